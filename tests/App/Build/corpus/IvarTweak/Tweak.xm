#import <UIKit/UIKit.h>
#import <substrate.h>
#import <rootless.h>
#import <version.h>
#import <HBLog.h>

// Where the preferences live, fixed when the tweak is built for its scheme.
static const char *const kPreferencesPath = ROOT_PATH("/var/mobile/Library/Preferences/com.example.ivartweak.plist");

#if defined(THEOS_PACKAGE_SCHEME_ROOTLESS)
static const char *const kBuiltFor = "built for the rootless scheme";
#elif defined(THEOS_PACKAGE_SCHEME_ROOTHIDE)
static const char *const kBuiltFor = "built for the roothide scheme";
#else
static const char *const kBuiltFor = "built for the rootful scheme";
#endif

%hook UILabel
- (void)layoutSubviews {
	%orig;
	__strong UIColor *&colour = MSHookIvar<UIColor *>(self, "_textColor");
	if (IS_IOS_OR_NEWER(iOS_15_0) && colour == nil) colour = [UIColor labelColor];
	HBLogDebug(@"laid out %@", self);
	HBLogInfo(@"%s; preferences at %s", kBuiltFor, kPreferencesPath);
}
%end
