#import "Helpers.h"

NSString *CoverageStamp(NSDate *date) {
	NSDateFormatter *formatter = [[NSDateFormatter alloc] init];
	formatter.locale = [NSLocale localeWithLocaleIdentifier:@"en_US_POSIX"];
	formatter.timeZone = [NSTimeZone localTimeZone];
	formatter.dateFormat = @"yyyy-MM-dd HH:mm";
	NSString *text = [formatter stringFromDate:date];
	NSDate *back = [formatter dateFromString:text];
	return back ? text : [NSDateFormatter localizedStringFromDate:date dateStyle:NSDateFormatterShortStyle
	                                                    timeStyle:NSDateFormatterNoStyle];
}

BOOL CoverageIsNumber(NSString *text) {
	NSError *error = nil;
	NSRegularExpression *digits = [NSRegularExpression regularExpressionWithPattern:@"^[0-9]+$"
	                                                                         options:NSRegularExpressionCaseInsensitive
	                                                                           error:&error];
	NSRange all = NSMakeRange(0, text.length);
	NSTextCheckingResult *match = [digits firstMatchInString:text options:0 range:all];
	return match != nil && match.range.location != NSNotFound &&
	       [digits numberOfMatchesInString:text options:0 range:all] == 1 &&
	       [[digits stringByReplacingMatchesInString:text options:0 range:all withTemplate:@"#"] isEqualToString:@"#"];
}

// The CoreFoundation string API, bridged both ways.
NSString *CoverageLabel(int count) {
	CFStringRef base = CFStringCreateWithFormat(kCFAllocatorDefault, NULL, CFSTR("%d item(s)"), count);
	CFMutableStringRef label = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, base);
	CFStringAppend(label, CFSTR(" ·"));
	CFStringAppendCString(label, " done", kCFStringEncodingUTF8);
	if (CFStringCompare(base, CFSTR("0 ITEM(S)"), kCFCompareCaseInsensitive) == kCFCompareEqualTo)
		CFStringReplaceAll(label, CFSTR("nothing"));
	CFRange found = CFStringFind(label, CFSTR("item"), 0);
	if (found.location != kCFNotFound && CFStringHasPrefix(label, CFSTR("1")) && CFStringHasSuffix(label, CFSTR("done")))
		CFStringAppendFormat(label, NULL, CFSTR(" (%d)"), (int)CFStringGetIntValue(CFSTR("1")) +
		                                                      (int)CFStringGetDoubleValue(CFSTR("0.5")));
	CFRelease(base);
	return CFBridgingRelease(label);
}

BOOL CoverageLandscape(UIViewController *controller) {
	UIInterfaceOrientationMask mask = controller.supportedInterfaceOrientations;
	UIDeviceOrientation device = [UIDevice currentDevice].orientation;
	return (mask & UIInterfaceOrientationMaskLandscape) != 0 && UIDeviceOrientationIsLandscape(device) &&
	       UIInterfaceOrientationIsLandscape(controller.preferredInterfaceOrientationForPresentation);
}

NSDictionary *CoverageFlags(void) {
	// Toll-free bridged values as sources write them.
	id loop = (id)CFRunLoopGetMain();
	NSString *constant = (NSString *)CFSTR("constant");
	CFStringRef back = (__bridge CFStringRef)constant;
	return @{@"on": (__bridge id)kCFBooleanTrue, @"off": (id)kCFBooleanFalse, @"loop": loop,
	         @"length": @(CFStringGetLength(back))};
}
