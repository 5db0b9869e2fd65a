/*
 * Declares an object initialised with names that returns a greeting string.
 */
#import <Foundation/Foundation.h>

@interface SMOGreeter : NSObject
- (instancetype)initWithNames:(NSArray<NSString *> *)names;
- (NSString *)greeting;
@end
