#import <UIKit/UIKit.h>

%hook UIViewController
- (void)viewDidAppear:(BOOL)animated {
    %orig;
    NSLog(@"Built on iPhone");
}
%end
