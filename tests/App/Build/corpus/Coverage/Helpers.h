/*
 * Declares five free functions over dates, strings, counts and view controllers.
 */
#import <UIKit/UIKit.h>

NSString *CoverageStamp(NSDate *date);
BOOL CoverageIsNumber(NSString *text);
NSString *CoverageLabel(int count);
BOOL CoverageLandscape(UIViewController *controller);
NSDictionary *CoverageFlags(void);
