#import <UIKit/UIKit.h>

// Entry point of the explorer: shows the menu over the current screen.
@interface VUZExplorer : NSObject
+ (instancetype)sharedExplorer;
- (void)toggle;
@property (nonatomic, readonly, getter=isShowing) BOOL showing;
@end
