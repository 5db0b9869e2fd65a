#import <Foundation/NSValue.h>

typedef struct _NSRange {
  NSUInteger location;
  NSUInteger length;
} NSRange;
typedef NSRange *NSRangePointer;

NS_INLINE NSRange NSMakeRange(NSUInteger loc, NSUInteger len) {
  NSRange r;
  r.location = loc;
  r.length = len;
  return r;
}
NS_INLINE NSUInteger NSMaxRange(NSRange range) { return range.location + range.length; }
NS_INLINE BOOL NSLocationInRange(NSUInteger loc, NSRange range) {
  return (!(loc < range.location) && (loc - range.location) < range.length) ? YES : NO;
}
NS_INLINE BOOL NSEqualRanges(NSRange range1, NSRange range2) {
  return (range1.location == range2.location && range1.length == range2.length);
}
FOUNDATION_EXPORT NSString *NSStringFromRange(NSRange range);
