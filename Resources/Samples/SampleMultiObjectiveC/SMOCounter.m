#import "SMOCounter.h"

@implementation SMOCounter {
  NSMutableDictionary<NSString *, NSNumber *> *_counts;
  NSLock *_lock;
}

+ (instancetype)sharedCounter {
  static SMOCounter *shared;
  static dispatch_once_t once;
  dispatch_once(&once, ^{
    shared = [[self alloc] init];
  });
  return shared;
}

- (instancetype)init {
  if ((self = [super init])) {
    _counts = [NSMutableDictionary dictionary];
    _lock = [[NSLock alloc] init];
  }
  return self;
}

- (NSUInteger)increment:(NSString *)name {
  [_lock lock];
  NSUInteger value = _counts[name].unsignedIntegerValue + 1;
  _counts[name] = @(value);
  [_lock unlock];
  return value;
}

- (NSDictionary<NSString *, NSNumber *> *)snapshot {
  [_lock lock];
  NSDictionary *copy = [_counts copy];
  [_lock unlock];
  return copy;
}
@end
