#import <Foundation/Foundation.h>

// Counts events by name; safe to use from several threads.
@interface SMOCounter : NSObject
+ (instancetype)sharedCounter;
- (NSUInteger)increment:(NSString *)name;
- (NSDictionary<NSString *, NSNumber *> *)snapshot;
@end
