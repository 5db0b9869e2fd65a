/* Paths of a jailbroken file system, for the package scheme being built.
 *
 * A rootful jailbreak keeps its files at "/", a rootless one below "/var/jb",
 * and a roothide one below a hidden root whose path changes per install.
 * Each scheme's objects are compiled with that scheme's definitions:
 *   rootful   THEOS_PACKAGE_INSTALL_PREFIX=""
 *   rootless  THEOS_PACKAGE_SCHEME_ROOTLESS=1, THEOS_PACKAGE_INSTALL_PREFIX="/var/jb"
 *   roothide  THEOS_PACKAGE_SCHEME_ROOTHIDE=1 (no fixed prefix)
 *
 * With a fixed prefix, ROOT_PATH("/Library/x") is a string literal (the
 * prefix joined to the path), so it also serves where a constant is needed,
 * such as a file-scope initialiser. Without one (roothide, or a compile
 * that names no scheme) the prefix is read once, at run time, from where
 * the tweak itself lies: the part of its path before
 * "/Library/MobileSubstrate/DynamicLibraries/" (or "/usr/lib/TweakInject/");
 * ROOT_PATH then is a call: in a function, or initialising a C++ variable
 * (a C file-scope initialiser needs the constant, so a fixed prefix).
 *
 *   ROOT_PATH(cPath)          const char *   (a C string literal)
 *   ROOT_PATH_VAR(cPath)      const char *   (any C string; a new string)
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

#if defined(THEOS_PACKAGE_INSTALL_PREFIX) && !defined(THEOS_PACKAGE_SCHEME_ROOTHIDE)
#define _ROOTLESS_FIXED_PREFIX 1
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

/* A new C string: the prefix followed by cPath (never freed). */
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
#define ROOT_PATH_VAR(cPath) _rootless_join(cPath)
#ifdef _ROOTLESS_FIXED_PREFIX
#define ROOT_PATH(cPath) THEOS_PACKAGE_INSTALL_PREFIX cPath
#else
/* The joined string of a path, made once per distinct literal (a call, so
 * it also initialises a C++ file-scope variable). */
#include <pthread.h>
static __attribute__((unused)) const char *_rootless_path(const char *cPath) {
  static struct { const char *path; const char *joined; } seen[128];
  static unsigned count;
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  const char *joined = NULL;
  pthread_mutex_lock(&lock);
  for (unsigned i = 0; i < count && !joined; i++)
    if (seen[i].path == cPath) joined = seen[i].joined;
  if (!joined) {
    joined = _rootless_join(cPath);
    if (count < sizeof(seen) / sizeof(seen[0])) {
      seen[count].path = cPath;
      seen[count].joined = joined;
      count++;
    }
  }
  pthread_mutex_unlock(&lock);
  return joined;
}
#define ROOT_PATH(cPath) _rootless_path(cPath)
#endif
#define JBROOT_PATH_CSTRING(cPath) ROOT_PATH_VAR(cPath)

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
