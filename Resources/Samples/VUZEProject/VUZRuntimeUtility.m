#import "VUZRuntimeUtility.h"

@implementation VUZRuntimeUtility

+ (NSArray<NSString *> *)methodNamesOfClass:(Class)cls {
  unsigned int count = 0;
  Method *methods = class_copyMethodList(cls, &count);
  NSMutableArray<NSString *> *names = [NSMutableArray arrayWithCapacity:count];
  for (unsigned int i = 0; i < count; i++) {
    [names addObject:NSStringFromSelector(method_getName(methods[i]))];
  }
  free(methods);
  return [names sortedArrayUsingSelector:@selector(compare:)];
}

+ (NSArray<NSString *> *)propertyNamesOfClass:(Class)cls {
  unsigned int count = 0;
  objc_property_t *properties = class_copyPropertyList(cls, &count);
  NSMutableArray<NSString *> *names = [NSMutableArray arrayWithCapacity:count];
  for (unsigned int i = 0; i < count; i++) {
    [names addObject:@(property_getName(properties[i]))];
  }
  free(properties);
  return names;
}

+ (NSArray<NSString *> *)ivarDescriptionsOfClass:(Class)cls {
  unsigned int count = 0;
  Ivar *ivars = class_copyIvarList(cls, &count);
  NSMutableArray<NSString *> *out = [NSMutableArray arrayWithCapacity:count];
  for (unsigned int i = 0; i < count; i++) {
    const char *name = ivar_getName(ivars[i]);
    const char *type = ivar_getTypeEncoding(ivars[i]);
    [out addObject:[NSString stringWithFormat:@"%@ %s (+%ld)", [self readableTypeForEncoding:type],
                                              name ? name : "?", (long)ivar_getOffset(ivars[i])]];
  }
  free(ivars);
  return out;
}

+ (NSArray<NSString *> *)superclassChainOfClass:(Class)cls {
  NSMutableArray<NSString *> *chain = [NSMutableArray array];
  for (Class c = cls; c; c = class_getSuperclass(c)) {
    [chain addObject:NSStringFromClass(c)];
  }
  return chain;
}

+ (NSString *)readableTypeForEncoding:(const char *)encoding {
  if (!encoding || !*encoding) return @"?";
  switch (encoding[0]) {
    case 'c': return @"char";
    case 'i': return @"int";
    case 's': return @"short";
    case 'l': return @"long";
    case 'q': return @"long long";
    case 'C': return @"unsigned char";
    case 'I': return @"unsigned int";
    case 'S': return @"unsigned short";
    case 'L': return @"unsigned long";
    case 'Q': return @"unsigned long long";
    case 'f': return @"float";
    case 'd': return @"double";
    case 'B': return @"BOOL";
    case 'v': return @"void";
    case '*': return @"char *";
    case '#': return @"Class";
    case ':': return @"SEL";
    case '@': {
      size_t len = strlen(encoding);
      if (len > 3 && encoding[1] == '"') {
        return [[NSString alloc] initWithBytes:encoding + 2 length:len - 3 encoding:NSUTF8StringEncoding];
      }
      return @"id";
    }
    default: return @(encoding);
  }
}

@end
