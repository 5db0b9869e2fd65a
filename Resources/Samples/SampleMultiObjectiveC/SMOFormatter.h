/*
 * Declares stateless class methods that turn numbers and text into strings.
 */
#import <Foundation/Foundation.h>

@interface SMOFormatter : NSObject
+ (NSString *)line:(NSUInteger)number text:(NSString *)text;
+ (NSString *)hexDigest:(uint32_t)value;
@end
