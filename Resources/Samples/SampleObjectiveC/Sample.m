#import <Foundation/Foundation.h>
#import <UIKit/UIKit.h>

// A plain Objective-C tweak: one class, a constructor that logs when the
// library is loaded, ARC, blocks and literals.

@interface SOCGreeting : NSObject
@property (nonatomic, copy) NSString *name;
- (instancetype)initWithName:(NSString *)name;
- (NSString *)message;
@end

@implementation SOCGreeting
- (instancetype)initWithName:(NSString *)name {
  if ((self = [super init])) {
    _name = [name copy];
  }
  return self;
}

- (NSString *)message {
  NSArray<NSString *> *parts = @[ @"Hello", self.name ?: @"world" ];
  return [parts componentsJoinedByString:@", "];
}
@end

__attribute__((constructor)) static void SOCLoaded(void) {
  @autoreleasepool {
    SOCGreeting *greeting = [[SOCGreeting alloc] initWithName:@"SpringBoard"];
    void (^report)(void) = ^{
      NSLog(@"[SampleObjectiveC] %@ (iOS %@)", greeting.message, [UIDevice currentDevice].systemVersion);
    };
    report();
  }
}
