#import <UIKit/UIControl.h>

NS_ASSUME_NONNULL_BEGIN

@class UIFont, UIColor;
@protocol UITextFieldDelegate;

@interface UITextField : UIControl
@property (nullable, nonatomic, copy) NSString *text;
@property (nullable, nonatomic, copy) NSString *placeholder;
@property (nullable, nonatomic, strong) UIFont *font;
@property (nullable, nonatomic, strong) UIColor *textColor;
@property (nullable, nonatomic, weak) id<UITextFieldDelegate> delegate;
@property (nonatomic, getter=isSecureTextEntry) BOOL secureTextEntry;
@end

@protocol UITextFieldDelegate <NSObject>
@optional
- (BOOL)textFieldShouldReturn:(UITextField *)textField;
- (void)textFieldDidEndEditing:(UITextField *)textField;
@end

NS_ASSUME_NONNULL_END
