#import <UIKit/UIKit.h>

// A table of an object's class chain, properties, ivars and methods.
@interface VUZObjectViewer : UIViewController <UITableViewDataSource, UITableViewDelegate>
- (instancetype)initWithObject:(id)object;
@property (nonatomic, readonly, strong) id object;
@end
