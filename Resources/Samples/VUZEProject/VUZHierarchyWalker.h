#import <UIKit/UIKit.h>

// Collects the windows and view controllers currently on screen.
@interface VUZHierarchyWalker : NSObject
+ (NSArray<UIWindow *> *)visibleWindows;
+ (NSArray<UIViewController *> *)viewControllersFrom:(UIViewController *)root;
+ (UIViewController *)topViewController;
@end
