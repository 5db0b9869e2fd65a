#import "UIView+VUZHierarchy.h"
#import "NSObject+VUZReflection.h"

@implementation UIView (VUZHierarchy)

- (NSUInteger)flx_depth {
  NSUInteger depth = 0;
  for (UIView *v = self.superview; v; v = v.superview) depth++;
  return depth;
}

- (NSArray<UIView *> *)flx_allSubviews {
  NSMutableArray<UIView *> *all = [NSMutableArray array];
  for (UIView *child in self.subviews) {
    [all addObject:child];
    [all addObjectsFromArray:[child flx_allSubviews]];
  }
  return all;
}

- (NSString *)flx_hierarchyDescription {
  NSMutableString *text = [NSMutableString string];
  NSUInteger base = [self flx_depth];
  NSArray<UIView *> *views = [@[ self ] arrayByAddingObjectsFromArray:[self flx_allSubviews]];
  for (UIView *view in views) {
    NSString *indent = [@"" stringByPaddingToLength:([view flx_depth] - base) * 2 withString:@" " startingAtIndex:0];
    [text appendFormat:@"%@%@ %@\n", indent, [view flx_shortDescription], NSStringFromCGRect(view.frame)];
  }
  return text;
}

@end
