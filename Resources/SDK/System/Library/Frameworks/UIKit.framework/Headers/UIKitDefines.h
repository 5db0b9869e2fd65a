#import <Foundation/Foundation.h>
#ifdef __cplusplus
#define UIKIT_EXTERN extern "C" __attribute__((visibility("default")))
#else
#define UIKIT_EXTERN extern __attribute__((visibility("default")))
#endif
#define UIKIT_STATIC_INLINE static inline
#define UI_APPEARANCE_SELECTOR
#define NS_EXTENSION_UNAVAILABLE_IOS(...)
#define UIKIT_EXTERN_CLASS_AVAILABLE(...)
