#import <UIKit/UIKit.h>

// The radius the tweak blurs with.
static const CGFloat kVendoredBlurRadius = 12.0;
