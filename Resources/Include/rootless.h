/* Paths of a jailbroken file system, whatever the package scheme.
 *
 * A rootful jailbreak keeps its files at "/", a rootless one below "/var/jb",
 * and a roothide one below a hidden root whose path changes per install.
 * ROOT_PATH("/Library/x") names the file below the root of the jailbreak the
 * tweak was installed into:
 *   - built with THEOS_PACKAGE_INSTALL_PREFIX defined (for example with
 *     -DTHEOS_PACKAGE_INSTALL_PREFIX=\"/var/jb\"), that prefix, fixed;
 *   - otherwise the prefix is read once, at run time, from where the tweak
 *     itself lies: the part of its path before
 *     "/Library/MobileSubstrate/DynamicLibraries/" (or "/usr/lib/TweakInject/"),
 *     which is "" when rootful, "/var/jb" when rootless and the hidden root
 *     when roothide. One build thus serves all three schemes.
 *
 *   ROOT_PATH(cPath)          const char *   (C string in, C string out)
 *   ROOT_PATH_NS(path)        NSString *     (NSString or C string in)
 *   ROOT_PATH_NS_VAR(path)    NSString *     (same, for variables)
 *   JBROOT_PATH_CSTRING(cPath), JBROOT_PATH_NSSTRING(path): the same, by
 *   the names roothide-aware sources use.
 *   ROOTLESS_PREFIX()         const char *   the prefix itself ("" when rootful)
 */
#ifndef ROOTLESS_H_
#define ROOTLESS_H_

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#ifdef THEOS_PACKAGE_INSTALL_PREFIX
static __attribute__((unused)) const char *_rootless_prefix(void) { return THEOS_PACKAGE_INSTALL_PREFIX; }
#else
static __attribute__((unused)) const char *_rootless_prefix(void) {
  static char *prefix;
  if (prefix) return prefix;
  Dl_info info;
  const char *image = dladdr((const void *)&_rootless_prefix, &info) && info.dli_fname ? info.dli_fname : "";
  static const char *const markers[] = {"/Library/MobileSubstrate/DynamicLibraries/", "/usr/lib/TweakInject/",
                                        "/Library/Frameworks/", "/usr/lib/"};
  size_t length = 0;
  int found = 0;
  for (size_t i = 0; i < sizeof(markers) / sizeof(markers[0]) && !found; i++) {
    const char *at = strstr(image, markers[i]);
    if (at) {
      length = (size_t)(at - image);
      found = 1;
    }
  }
  if (!found && strncmp(image, "/var/jb/", 8) == 0) length = 7;
  char *copy = (char *)malloc(length + 1);
  if (!copy) return "";
  memcpy(copy, image, length);
  copy[length] = '\0';
  prefix = copy;
  return prefix;
}
#endif

/* A new C string: the prefix followed by cPath (never freed; ROOT_PATH keeps
 * one per call site for constant paths). */
static __attribute__((unused)) const char *_rootless_join(const char *cPath) {
  const char *prefix = _rootless_prefix();
  if (!cPath) return NULL;
  size_t a = strlen(prefix), b = strlen(cPath);
  char *joined = (char *)malloc(a + b + 1);
  if (!joined) return cPath;
  memcpy(joined, prefix, a);
  memcpy(joined + a, cPath, b + 1);
  return joined;
}

#define ROOTLESS_PREFIX() _rootless_prefix()
#define ROOT_PATH(cPath)                                       \
  ({                                                           \
    static const char *_rootless_cached;                       \
    const char *_rootless_result;                              \
    if (__builtin_constant_p(cPath)) {                         \
      if (!_rootless_cached) _rootless_cached = _rootless_join(cPath); \
      _rootless_result = _rootless_cached;                     \
    } else {                                                   \
      _rootless_result = _rootless_join(cPath);                \
    }                                                          \
    _rootless_result;                                          \
  })
#define JBROOT_PATH_CSTRING(cPath) ROOT_PATH(cPath)

#ifdef __OBJC__
#import <Foundation/Foundation.h>
/* Either form sources use: ROOT_PATH_NS("/Library/x") or ROOT_PATH_NS(@"/Library/x"). */
static __attribute__((unused, overloadable)) NSString *_rootless_ns(NSString *path) {
  return path ? [[NSString stringWithUTF8String:_rootless_prefix()] stringByAppendingString:path] : nil;
}
static __attribute__((unused, overloadable)) NSString *_rootless_ns(const char *cPath) {
  return cPath ? _rootless_ns([NSString stringWithUTF8String:cPath]) : nil;
}
#define ROOT_PATH_NS(path) _rootless_ns(path)
#define ROOT_PATH_NS_VAR(path) _rootless_ns(path)
#define JBROOT_PATH_NSSTRING(path) _rootless_ns(path)
#endif

#endif
