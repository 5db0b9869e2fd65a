/* Basic Objective-C types of the modern (arm64) runtime. */
#ifndef _OBJC_OBJC_H_
#define _OBJC_OBJC_H_

#include <sys/cdefs.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OBJC_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define OBJC_EXPORT extern __attribute__((visibility("default")))
#endif
#define OBJC_INLINE __inline
#define OBJC_ROOT_CLASS __attribute__((objc_root_class))
#if __has_feature(objc_arc)
#define OBJC_ARC_UNAVAILABLE __attribute__((unavailable("not available in automatic reference counting mode")))
#else
#define OBJC_ARC_UNAVAILABLE
#endif
#define OBJC_AVAILABLE(...)
#define OBJC_ISA_AVAILABILITY
#define OBJC_UNAVAILABLE(_msg) __attribute__((unavailable(_msg)))

#if !__OBJC__ || !defined(__OBJC2__)
#endif

typedef struct objc_class *Class;
struct objc_object {
  Class _Nonnull isa;
};
typedef struct objc_object *id;
typedef struct objc_selector *SEL;

/* arm64 calls implementations through casts of their real type. */
typedef void (*IMP)(void);

/* BOOL is the C99 bool on arm64. */
#define OBJC_BOOL_IS_BOOL 1
typedef bool BOOL;
#if __has_feature(objc_bool)
#define YES __objc_yes
#define NO __objc_no
#else
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#endif

#ifndef Nil
#define Nil ((Class)0)
#endif
#ifndef nil
#define nil ((id)0)
#endif

#ifndef __strong
#if !__has_feature(objc_arc)
#define __strong
#endif
#endif
#ifndef __unsafe_unretained
#if !__has_feature(objc_arc)
#define __unsafe_unretained
#endif
#endif
#ifndef __autoreleasing
#if !__has_feature(objc_arc)
#define __autoreleasing
#endif
#endif

OBJC_EXPORT const char *_Nonnull sel_getName(SEL _Nonnull sel);
OBJC_EXPORT SEL _Nonnull sel_registerName(const char *_Nonnull str);
OBJC_EXPORT SEL _Nonnull sel_getUid(const char *_Nonnull str);
OBJC_EXPORT BOOL sel_isEqual(SEL _Nonnull lhs, SEL _Nonnull rhs);
OBJC_EXPORT const char *_Nonnull object_getClassName(id _Nullable obj);
OBJC_EXPORT BOOL sel_isMapped(SEL _Nonnull sel);

#endif
