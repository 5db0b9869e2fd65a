#import <Foundation/NSObjCRuntime.h>
typedef struct _NSZone NSZone;
