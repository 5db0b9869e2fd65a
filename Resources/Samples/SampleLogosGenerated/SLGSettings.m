#import "SLGSettings.h"

@implementation SLGSettings
+ (instancetype)sharedSettings {
  static SLGSettings *shared;
  static dispatch_once_t once;
  dispatch_once(&once, ^{
    shared = [[SLGSettings alloc] init];
  });
  return shared;
}

- (instancetype)init {
  if ((self = [super init])) {
    NSUserDefaults *defaults = [[NSUserDefaults alloc] initWithSuiteName:@"com.fernwick.samplelogosgenerated"];
    id enabled = [defaults objectForKey:@"enabled"];
    _enabled = enabled ? [enabled boolValue] : YES;
    _labelText = [[defaults stringForKey:@"labelText"] copy] ?: @"Built by fernwick";
  }
  return self;
}
@end
