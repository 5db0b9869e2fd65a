/* Message sending. Cast objc_msgSend to the method's real type before calling. */
#ifndef _OBJC_MESSAGE_H
#define _OBJC_MESSAGE_H

#include <objc/objc.h>
#include <objc/runtime.h>

struct objc_super {
  __unsafe_unretained _Nonnull id receiver;
  __unsafe_unretained _Nonnull Class super_class;
};

__BEGIN_DECLS
OBJC_EXPORT void objc_msgSend(void);
OBJC_EXPORT void objc_msgSendSuper(void);
OBJC_EXPORT void objc_msgSendSuper2(void);
OBJC_EXPORT void method_invoke(void);
OBJC_EXPORT void _objc_msgForward(void);
__END_DECLS

#endif
