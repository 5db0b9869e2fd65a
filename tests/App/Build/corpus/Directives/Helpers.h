/*
 * Declares one function that returns a string for a count.
 */
#import <Foundation/Foundation.h>
NSString *CountersDescribe(NSInteger count);
