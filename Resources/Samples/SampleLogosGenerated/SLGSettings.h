#import <Foundation/Foundation.h>

// Reads the tweak's preferences once.
@interface SLGSettings : NSObject
+ (instancetype)sharedSettings;
@property (nonatomic, readonly) BOOL enabled;
@property (nonatomic, readonly, copy) NSString *labelText;
@end
