/* Log lines for tweaks, through NSLog (Objective-C) or the system log's C
 * interface, each with the level, the file and the line:
 *
 *   HBLogDebug(@"value %d", v);   only when built with DEBUG defined
 *   HBLogInfo(...), HBLogWarn(...), HBLogError(...)
 *
 * In Objective-C the format is an NSString literal; in C a C string literal.
 */
#ifndef FERNWICK_HBLOG_H_
#define FERNWICK_HBLOG_H_

#ifdef __OBJC__
#import <Foundation/Foundation.h>
#define HB_LOG_LINE(level, format, ...) \
  NSLog(@"[%s] %s:%d " format, level, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#else
#include <stdio.h>
#define HB_LOG_LINE(level, format, ...) \
  fprintf(stderr, "[%s] %s:%d " format "\n", level, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#endif

#ifdef DEBUG
#define HBLogDebug(format, ...) HB_LOG_LINE("Debug", format, ##__VA_ARGS__)
#else
#define HBLogDebug(format, ...) ((void)0)
#endif
#define HBLogInfo(format, ...) HB_LOG_LINE("Info", format, ##__VA_ARGS__)
#define HBLogWarn(format, ...) HB_LOG_LINE("Warning", format, ##__VA_ARGS__)
#define HBLogError(format, ...) HB_LOG_LINE("Error", format, ##__VA_ARGS__)

#endif
