#import "NSObject+VUZReflection.h"
#import "VUZRuntimeUtility.h"

@implementation NSObject (VUZReflection)

+ (NSArray<NSString *> *)flx_methodNames {
  return [VUZRuntimeUtility methodNamesOfClass:self];
}

+ (NSArray<NSString *> *)flx_propertyNames {
  return [VUZRuntimeUtility propertyNamesOfClass:self];
}

- (NSString *)flx_shortDescription {
  return [NSString stringWithFormat:@"<%@: %p>", NSStringFromClass([self class]), (__bridge void *)self];
}

- (NSDictionary<NSString *, id> *)flx_propertyValues {
  NSMutableDictionary<NSString *, id> *values = [NSMutableDictionary dictionary];
  for (NSString *name in [[self class] flx_propertyNames]) {
    @try {
      id value = [self valueForKey:name];
      values[name] = value ?: [NSNull null];
    } @catch (NSException *exception) {
      values[name] = [NSString stringWithFormat:@"<%@>", exception.name];
    }
  }
  return values;
}

@end
