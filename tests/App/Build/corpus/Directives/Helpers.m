#import "Helpers.h"
NSString *CountersDescribe(NSInteger count) {
	return [NSString stringWithFormat:@"%ld taps", (long)count];
}
