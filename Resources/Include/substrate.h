/* Hooking library interface (substrate-style), used by tweaks and by the code
 * the Logos preprocessor generates.  The library itself is provided by the
 * device's jailbreak; tweaks link against it or look it up at load time. */
#ifndef SUBSTRATE_H_
#define SUBSTRATE_H_

#include <sys/cdefs.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#ifdef __OBJC__
#include <objc/runtime.h>
#include <objc/message.h>
#endif

#define _finline inline __attribute__((__always_inline__))
#define _disused __attribute__((__unused__))
#define _extern extern "C" __attribute__((__visibility__("default")))

__BEGIN_DECLS

typedef const void *MSImageRef;

/* Finds a loaded image by path (NULL when it is not loaded). */
MSImageRef MSGetImageByName(const char *file);
/* Looks a symbol up in an image (NULL image: every loaded image). */
void *MSFindSymbol(MSImageRef image, const char *name);
/* Replaces a C function; the original entry is stored in *result when given. */
void MSHookFunction(void *symbol, void *replace, void **result);
/* Writes code memory (for patches), returns 0 on success. */
int MSHookMemory(void *target, const void *data, size_t size);

#ifdef __OBJC__
/* Replaces the implementation of `selector` on `_class`; the previous one is
 * stored in *result.  A selector inherited from a superclass gets its own
 * method on `_class` first, so the superclass is unaffected. */
void MSHookMessageEx(Class _class, SEL selector, IMP replacement, IMP *result);
#endif

__END_DECLS

#ifdef __cplusplus
template <typename Type_>
static _finline void MSHookFunction(Type_ *symbol, Type_ *replace, Type_ **result) {
  MSHookFunction(reinterpret_cast<void *>(symbol), reinterpret_cast<void *>(replace),
                 reinterpret_cast<void **>(result));
}
template <typename Type_>
static _finline void MSHookFunction(Type_ *symbol, Type_ *replace) {
  MSHookFunction(symbol, replace, static_cast<Type_ **>(NULL));
}
#endif

#define MSHook(type, name, args...) \
  _disused static type (*_##name)(args); \
  static type $##name(args)

#define MSHake(name) &$##name, &_##name

#endif
