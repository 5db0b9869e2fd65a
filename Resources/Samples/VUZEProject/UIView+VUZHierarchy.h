/*
 * Declares a UIView category of three argument-free queries about view nesting.
 */
#import <UIKit/UIKit.h>

@interface UIView (VUZHierarchy)
- (NSUInteger)flx_depth;
- (NSArray<UIView *> *)flx_allSubviews;
- (NSString *)flx_hierarchyDescription;
@end
