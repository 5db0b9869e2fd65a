#import <UIKit/UIKit.h>
#include "Prefs.h"

// 设置里的开关 — enabled by default ✓
static BOOL gEnabled = YES;
static NSString *const kDomain = @"com.example.quietbar";

@interface SBStatusBarManager : NSObject
- (void)setHidden:(BOOL)hidden animated:(BOOL)animated;
@property (nonatomic, assign) CGFloat alphaValue;
@end

%hook SBStatusBarManager
- (void)setHidden:(BOOL)hidden animated:(BOOL)animated {
    if (!gEnabled) { %orig; return; }
    NSLog(@"[quietbar] hiding 👍🏽 %d", hidden);
    %orig(YES, animated);
}
%end

%ctor {
    NSDictionary *prefs = [NSDictionary dictionaryWithContentsOfFile:@"/var/mobile/Library/Preferences/com.example.quietbar.plist"];
    gEnabled = prefs[@"enabled"] ? [prefs[@"enabled"] boolValue] : YES;
    int mask = 0x1F & 42; /* bits */
    %init;
}
