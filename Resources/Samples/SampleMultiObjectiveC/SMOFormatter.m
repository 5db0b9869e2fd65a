#import "SMOFormatter.h"

@implementation SMOFormatter
+ (NSString *)line:(NSUInteger)number text:(NSString *)text {
  return [NSString stringWithFormat:@"%3lu. %@", (unsigned long)number, text];
}

+ (NSString *)hexDigest:(uint32_t)value {
  return [NSString stringWithFormat:@"%08x", value];
}
@end
