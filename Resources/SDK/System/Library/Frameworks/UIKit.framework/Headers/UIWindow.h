#import <UIKit/UIView.h>

NS_ASSUME_NONNULL_BEGIN

@class UIViewController, UIScreen;
typedef CGFloat UIWindowLevel;
UIKIT_EXTERN const UIWindowLevel UIWindowLevelNormal;
UIKIT_EXTERN const UIWindowLevel UIWindowLevelAlert;
UIKIT_EXTERN const UIWindowLevel UIWindowLevelStatusBar;

@interface UIWindow : UIView
@property (nonatomic, strong) UIScreen *screen;
@property (nonatomic) UIWindowLevel windowLevel;
@property (nonatomic, readonly, getter=isKeyWindow) BOOL keyWindow;
@property (nullable, nonatomic, strong) UIViewController *rootViewController;
- (void)makeKeyWindow;
- (void)makeKeyAndVisible;
@end

NS_ASSUME_NONNULL_END
