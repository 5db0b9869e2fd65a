#import <UIKit/UIKit.h>
#import "SMOGreeter.h"
#import "SMOCounter.h"
#import "SMOFormatter.h"
#include "checksum.h"

// Several Objective-C sources and a C source linked into one tweak.

__attribute__((constructor)) static void SMOLoaded(void) {
  @autoreleasepool {
    SMOGreeter *greeter = [[SMOGreeter alloc] initWithNames:@[ @"SpringBoard", @"fernwick" ]];
    NSString *text = [greeter greeting];
    const char *utf8 = text.UTF8String;
    uint32_t sum = smo_checksum(utf8, strlen(utf8));
    NSUInteger loads = [[SMOCounter sharedCounter] increment:@"load"];
    NSLog(@"[SampleMultiObjectiveC] %@ (checksum %@, load %lu)", text, [SMOFormatter hexDigest:sum],
          (unsigned long)loads);
  }
}
