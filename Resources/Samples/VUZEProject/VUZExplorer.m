#import "VUZExplorer.h"
#import "VUZClassBrowser.h"
#import "VUZHierarchyWalker.h"
#import "VUZObjectViewer.h"
#import "UIView+VUZHierarchy.h"

@implementation VUZExplorer {
  __weak UIViewController *_presented;
}

+ (instancetype)sharedExplorer {
  static VUZExplorer *shared;
  static dispatch_once_t once;
  dispatch_once(&once, ^{
    shared = [[VUZExplorer alloc] init];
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
  UIViewController *top = [VUZHierarchyWalker topViewController];
  if (!top) return;
  UIAlertController *menu = [UIAlertController alertControllerWithTitle:@"VUZ Explorer"
                                                                message:nil
                                                         preferredStyle:UIAlertControllerStyleActionSheet];
  __weak typeof(self) weakSelf = self;
  [menu addAction:[UIAlertAction actionWithTitle:@"Show top view controller"
                                           style:UIAlertActionStyleDefault
                                         handler:^(UIAlertAction *action) {
                                           [weakSelf present:[[VUZObjectViewer alloc] initWithObject:top] over:top];
                                         }]];
  [menu addAction:[UIAlertAction actionWithTitle:@"Browse UIKit classes"
                                           style:UIAlertActionStyleDefault
                                         handler:^(UIAlertAction *action) {
                                           [weakSelf present:[[VUZClassBrowser alloc] initWithPrefix:@"UI"] over:top];
                                         }]];
  [menu addAction:[UIAlertAction actionWithTitle:@"Log view hierarchy"
                                           style:UIAlertActionStyleDefault
                                         handler:^(UIAlertAction *action) {
                                           for (UIWindow *window in [VUZHierarchyWalker visibleWindows]) {
                                             NSLog(@"[VUZ]\n%@", [window flx_hierarchyDescription]);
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
