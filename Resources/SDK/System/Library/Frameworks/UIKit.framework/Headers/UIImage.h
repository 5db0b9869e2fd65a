#import <UIKit/UIKitDefines.h>
#import <CoreGraphics/CoreGraphics.h>
#import <CoreImage/CoreImage.h>

NS_ASSUME_NONNULL_BEGIN

@interface UIImage : NSObject <NSSecureCoding>
+ (nullable UIImage *)imageNamed:(NSString *)name;
+ (nullable UIImage *)systemImageNamed:(NSString *)name;
+ (nullable UIImage *)imageWithContentsOfFile:(NSString *)path;
+ (nullable UIImage *)imageWithData:(NSData *)data;
@property (nonatomic, readonly) CGSize size;
@property (nonatomic, readonly) CGFloat scale;
@property (nullable, nonatomic, readonly) CGImageRef CGImage;
@property (nullable, nonatomic, readonly) CIImage *CIImage;
+ (UIImage *)imageWithCIImage:(CIImage *)ciImage;
@end

UIKIT_EXTERN NSData *_Nullable UIImagePNGRepresentation(UIImage *image);

NS_ASSUME_NONNULL_END
