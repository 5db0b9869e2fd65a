#import <Foundation/NSObject.h>

NS_ASSUME_NONNULL_BEGIN

// Turns values into text and back.
@interface NSFormatter : NSObject <NSCopying, NSCoding>
- (nullable NSString *)stringForObjectValue:(nullable id)obj;
@end

NS_ASSUME_NONNULL_END
