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

/* Whether the hooking library writes what it does to the system log. */
extern bool MSDebug;

#ifdef __OBJC__
/* Replaces the implementation of `selector` on `_class`; the previous one is
 * stored in *result.  A selector inherited from a superclass gets its own
 * method on `_class` first, so the superclass is unaffected. */
void MSHookMessageEx(Class _class, SEL selector, IMP replacement, IMP *result);
/* Hooks every method `hook` has onto `target`, the originals going to
 * `old`'s methods of the same selectors. */
void MSHookClassPair(Class target, Class hook, Class old);
#endif

__END_DECLS

#ifdef __OBJC__
/* The original of a message hook by its older name: returns it. */
static _disused inline IMP MSHookMessage(Class _class, SEL selector, IMP replacement) {
  IMP result = NULL;
  MSHookMessageEx(_class, selector, replacement, &result);
  return result;
}
#endif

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

#if defined(__OBJC__) && defined(__cplusplus)
/* The instance variable `name` of `self`, as an lvalue of the given type:
 *   UILabel *&label = MSHookIvar<UILabel *>(self, "_label");
 * (with automatic reference counting: __strong UILabel *&label = …).
 * An object without that variable gives a reference to nothing; sources
 * check the class first, as with the runtime functions themselves. */
template <typename Type_>
static _finline Type_ &MSHookIvar(id self, const char *name) {
  Ivar ivar = self ? class_getInstanceVariable(object_getClass(self), name) : NULL;
  // Through void *, which automatic reference counting accepts for a
  // pointer to an object pointer as well.
  void *pointer = ivar ? static_cast<void *>(static_cast<char *>((__bridge void *)self) + ivar_getOffset(ivar)) : NULL;
  return *static_cast<Type_ *>(pointer);
}
#endif

/* Hook declarations by name: MSHook(int, name, args) declares the original
 * pointer _name and the replacement $name; MSHake(name) gives both to
 * MSHookFunction. */
#define MSHook(type, name, args...) \
  _disused static type (*_##name)(args); \
  static type $##name(args)

#define MSHake(name) &$##name, &_##name

#endif
