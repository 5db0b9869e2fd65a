#import <Foundation/NSObject.h>

NS_ASSUME_NONNULL_BEGIN

@protocol NSLocking
- (void)lock;
- (void)unlock;
@end

@interface NSLock : NSObject <NSLocking>
- (BOOL)tryLock;
@end

@interface NSRecursiveLock : NSObject <NSLocking>
- (BOOL)tryLock;
@end

NS_ASSUME_NONNULL_END
