#import "VUZHierarchyWalker.h"

@implementation VUZHierarchyWalker

+ (NSArray<UIWindow *> *)visibleWindows {
  NSMutableArray<UIWindow *> *windows = [NSMutableArray array];
  for (UIWindow *window in [UIApplication sharedApplication].windows) {
    if (!window.hidden && window.alpha > 0.01) [windows addObject:window];
  }
  return windows;
}

+ (NSArray<UIViewController *> *)viewControllersFrom:(UIViewController *)root {
  if (!root) return @[];
  NSMutableArray<UIViewController *> *all = [NSMutableArray arrayWithObject:root];
  for (UIViewController *child in root.childViewControllers) {
    [all addObjectsFromArray:[self viewControllersFrom:child]];
  }
  if (root.presentedViewController) {
    [all addObjectsFromArray:[self viewControllersFrom:root.presentedViewController]];
  }
  return all;
}

+ (UIViewController *)topViewController {
  UIViewController *top = [UIApplication sharedApplication].keyWindow.rootViewController;
  while (top.presentedViewController) top = top.presentedViewController;
  if ([top isKindOfClass:[UINavigationController class]]) {
    top = ((UINavigationController *)top).visibleViewController ?: top;
  }
  return top;
}

@end
