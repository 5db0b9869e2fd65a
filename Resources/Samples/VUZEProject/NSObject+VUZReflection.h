/*
 * Declares an NSObject category: name lists per class, description and values per instance.
 */
#import <Foundation/Foundation.h>

@interface NSObject (VUZReflection)
+ (NSArray<NSString *> *)flx_methodNames;
+ (NSArray<NSString *> *)flx_propertyNames;
- (NSString *)flx_shortDescription;
- (NSDictionary<NSString *, id> *)flx_propertyValues;
@end
