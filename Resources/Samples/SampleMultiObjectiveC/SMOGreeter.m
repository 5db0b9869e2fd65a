#import "SMOGreeter.h"
#import "SMOFormatter.h"

@implementation SMOGreeter {
  NSArray<NSString *> *_names;
}

- (instancetype)initWithNames:(NSArray<NSString *> *)names {
  if ((self = [super init])) {
    _names = [names copy];
  }
  return self;
}

- (NSString *)greeting {
  NSMutableArray<NSString *> *lines = [NSMutableArray array];
  [_names enumerateObjectsUsingBlock:^(NSString *name, NSUInteger idx, BOOL *stop) {
    [lines addObject:[SMOFormatter line:idx + 1 text:[@"Hello, " stringByAppendingString:name]]];
  }];
  return [lines componentsJoinedByString:@"\n"];
}
@end
