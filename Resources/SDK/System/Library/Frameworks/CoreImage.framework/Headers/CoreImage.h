/* CoreImage: images as recipes, filters and the context that renders them
 * (the part tweaks touch through UIKit). */
#ifndef __COREIMAGE_COREIMAGE__
#define __COREIMAGE_COREIMAGE__

#import <Foundation/Foundation.h>
#import <CoreGraphics/CoreGraphics.h>

NS_ASSUME_NONNULL_BEGIN

@interface CIImage : NSObject <NSCopying, NSSecureCoding>
+ (CIImage *)imageWithCGImage:(CGImageRef)image;
- (instancetype)initWithCGImage:(CGImageRef)image;
@property (nonatomic, readonly) CGRect extent;
@end

@interface CIFilter : NSObject <NSCopying, NSSecureCoding>
+ (nullable CIFilter *)filterWithName:(NSString *)name;
@property (nonatomic, copy) NSString *name;
@property (nonatomic, readonly, nullable) CIImage *outputImage;
- (void)setValue:(nullable id)value forKey:(NSString *)key;
- (void)setDefaults;
@end

@interface CIContext : NSObject
+ (CIContext *)context;
- (nullable CGImageRef)createCGImage:(CIImage *)image fromRect:(CGRect)fromRect CF_RETURNS_RETAINED;
@end

FOUNDATION_EXPORT NSString *const kCIInputImageKey;
FOUNDATION_EXPORT NSString *const kCIInputRadiusKey;

NS_ASSUME_NONNULL_END

#endif
