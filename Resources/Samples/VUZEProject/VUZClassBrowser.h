#import <UIKit/UIKit.h>

// Lists the classes loaded in the process, filtered by a prefix.
@interface VUZClassBrowser : UIViewController <UITableViewDataSource, UITableViewDelegate>
- (instancetype)initWithPrefix:(NSString *)prefix;
@property (nonatomic, readonly, copy) NSArray<NSString *> *classNames;
@end
