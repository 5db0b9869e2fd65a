#import <Foundation/NSObject.h>

@class NSString, NSArray<ObjectType>;

NS_ASSUME_NONNULL_BEGIN

@interface NSThread : NSObject
@property (class, readonly, strong) NSThread *currentThread;
@property (class, readonly) BOOL isMainThread;
@property (readonly) BOOL isMainThread;
@property (nullable, copy) NSString *name;
@property (class, readonly, copy) NSArray<NSString *> *callStackSymbols;
+ (void)sleepForTimeInterval:(NSTimeInterval)ti;
+ (void)detachNewThreadSelector:(SEL)selector toTarget:(id)target withObject:(nullable id)argument;
@end

NS_ASSUME_NONNULL_END
