/*
 * Declares stateless class methods that take a Class and return arrays of strings, plus one that
 * turns a type encoding into text.
 */
#import <Foundation/Foundation.h>
#import <objc/runtime.h>

// Small wrappers over the Objective-C runtime's introspection calls.
@interface VUZRuntimeUtility : NSObject
+ (NSArray<NSString *> *)methodNamesOfClass:(Class)cls;
+ (NSArray<NSString *> *)propertyNamesOfClass:(Class)cls;
+ (NSArray<NSString *> *)ivarDescriptionsOfClass:(Class)cls;
+ (NSArray<NSString *> *)superclassChainOfClass:(Class)cls;
+ (NSString *)readableTypeForEncoding:(const char *)encoding;
@end
