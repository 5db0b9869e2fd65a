/*
 * Names the preference domain, a two-value mode and a boolean preference reader.
 */
#pragma once
#define QB_DOMAIN "com.example.quietbar"
typedef NS_ENUM(NSInteger, QBMode) { QBModeOff = 0, QBModeOn = 1 };
extern BOOL QBPrefsBool(NSString *key, BOOL fallback);
