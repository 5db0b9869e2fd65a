#import "FLXExplorer.h"
#import "FLXClassBrowser.h"
#import "FLXHierarchyWalker.h"
#import "FLXObjectViewer.h"
#import "UIView+FLXHierarchy.h"

@implementation FLXExplorer {
  __weak UIViewController *_presented;
}

+ (instancetype)sharedExplorer {
  static FLXExplorer *shared;
  static dispatch_once_t once;
  dispatch_once(&once, ^{
    shared = [[FLXExplorer alloc] init];
  });
  return shared;
}

- (BOOL)isShowing {
  return _presented != nil;
}

- (void)toggle {
  if (_presented) {
    [_presented dismissViewControllerAnimated:YES completion:nil];
    _presented = nil;
    return;
  }
  UIViewController *top = [FLXHierarchyWalker topViewController];
  if (!top) return;
  UIAlertController *menu = [UIAlertController alertControllerWithTitle:@"FLX Explorer"
                                                                message:nil
                                                         preferredStyle:UIAlertControllerStyleActionSheet];
  __weak typeof(self) weakSelf = self;
  [menu addAction:[UIAlertAction actionWithTitle:@"Show top view controller"
                                           style:UIAlertActionStyleDefault
                                         handler:^(UIAlertAction *action) {
                                           [weakSelf present:[[FLXObjectViewer alloc] initWithObject:top] over:top];
                                         }]];
  [menu addAction:[UIAlertAction actionWithTitle:@"Browse UIKit classes"
                                           style:UIAlertActionStyleDefault
                                         handler:^(UIAlertAction *action) {
                                           [weakSelf present:[[FLXClassBrowser alloc] initWithPrefix:@"UI"] over:top];
                                         }]];
  [menu addAction:[UIAlertAction actionWithTitle:@"Log view hierarchy"
                                           style:UIAlertActionStyleDefault
                                         handler:^(UIAlertAction *action) {
                                           for (UIWindow *window in [FLXHierarchyWalker visibleWindows]) {
                                             NSLog(@"[FLX]\n%@", [window flx_hierarchyDescription]);
                                           }
                                         }]];
  [menu addAction:[UIAlertAction actionWithTitle:@"Close" style:UIAlertActionStyleCancel handler:nil]];
  [top presentViewController:menu animated:YES completion:nil];
}

- (void)present:(UIViewController *)controller over:(UIViewController *)host {
  UINavigationController *nav = [[UINavigationController alloc] initWithRootViewController:controller];
  [host presentViewController:nav animated:YES completion:nil];
  _presented = nav;
}

@end
