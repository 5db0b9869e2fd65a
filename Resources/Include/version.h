/* Which iOS a tweak runs on, by the version of CoreFoundation the system
 * carries (each iOS release ships a higher one), for branches such as
 *
 *   if (IS_IOS_OR_NEWER(iOS_15_0)) { ... }
 *   if (IS_IOS_BETWEEN_EEX(iOS_13_0, iOS_14_0)) { ... }   (13.x only)
 *
 * The constants are the CoreFoundation versions of those releases' first
 * builds; a constant is left as the SDK defines it where it already does.
 */
#ifndef FERNWICK_VERSION_H_
#define FERNWICK_VERSION_H_

#include <CoreFoundation/CoreFoundation.h>

#ifndef kCFCoreFoundationVersionNumber_iOS_7_0
#define kCFCoreFoundationVersionNumber_iOS_7_0 847.20
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_8_0
#define kCFCoreFoundationVersionNumber_iOS_8_0 1140.10
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_9_0
#define kCFCoreFoundationVersionNumber_iOS_9_0 1240.10
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_10_0
#define kCFCoreFoundationVersionNumber_iOS_10_0 1348.00
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_11_0
#define kCFCoreFoundationVersionNumber_iOS_11_0 1443.00
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_12_0
#define kCFCoreFoundationVersionNumber_iOS_12_0 1556.00
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_13_0
#define kCFCoreFoundationVersionNumber_iOS_13_0 1665.15
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_14_0
#define kCFCoreFoundationVersionNumber_iOS_14_0 1751.108
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_15_0
#define kCFCoreFoundationVersionNumber_iOS_15_0 1854.0
#endif
#ifndef kCFCoreFoundationVersionNumber_iOS_16_0
#define kCFCoreFoundationVersionNumber_iOS_16_0 1946.10
#endif

#define iOS_7_0 kCFCoreFoundationVersionNumber_iOS_7_0
#define iOS_8_0 kCFCoreFoundationVersionNumber_iOS_8_0
#define iOS_9_0 kCFCoreFoundationVersionNumber_iOS_9_0
#define iOS_10_0 kCFCoreFoundationVersionNumber_iOS_10_0
#define iOS_11_0 kCFCoreFoundationVersionNumber_iOS_11_0
#define iOS_12_0 kCFCoreFoundationVersionNumber_iOS_12_0
#define iOS_13_0 kCFCoreFoundationVersionNumber_iOS_13_0
#define iOS_14_0 kCFCoreFoundationVersionNumber_iOS_14_0
#define iOS_15_0 kCFCoreFoundationVersionNumber_iOS_15_0
#define iOS_16_0 kCFCoreFoundationVersionNumber_iOS_16_0

/* At least / at most the given release; between two, both included
 * (IS_IOS_BETWEEN) or the end excluded (IS_IOS_BETWEEN_EEX). */
#define IS_IOS_OR_NEWER(version) (kCFCoreFoundationVersionNumber >= (version))
#define IS_IOS_OR_OLDER(version) (kCFCoreFoundationVersionNumber <= (version))
#define IS_IOS_BETWEEN(start, end) \
  (kCFCoreFoundationVersionNumber >= (start) && kCFCoreFoundationVersionNumber <= (end))
#define IS_IOS_BETWEEN_EEX(start, end) \
  (kCFCoreFoundationVersionNumber >= (start) && kCFCoreFoundationVersionNumber < (end))

#endif
