#import <Foundation/NSObject.h>

NS_ASSUME_NONNULL_BEGIN

@interface NSOperation : NSObject
- (void)start;
- (void)main;
- (void)cancel;
@property (readonly, getter=isCancelled) BOOL cancelled;
@end

@interface NSOperationQueue : NSObject
@property (class, readonly, strong) NSOperationQueue *mainQueue;
@property (class, readonly, strong, nullable) NSOperationQueue *currentQueue;
- (void)addOperation:(NSOperation *)op;
#ifdef __BLOCKS__
- (void)addOperationWithBlock:(void (^)(void))block;
#endif
@property NSInteger maxConcurrentOperationCount;
@end

NS_ASSUME_NONNULL_END
