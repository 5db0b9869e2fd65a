#pragma once
// C interface of the class dump engine: Objective-C header text from the
// bytes of one arm64 Mach-O file (thin, FAT or FAT64), entirely in memory.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives one declaration (not zero-terminated, valid only during the call).
// Return nonzero for the next one, zero to stop the dump.
typedef int (*hv_classdump_callback)(const uint8_t* bytes, size_t length, void* context);

int hv_classdump_visit_bytes(const uint8_t* bytes, size_t length, void* context, hv_classdump_callback callback,
                             char** error);
char* hv_classdump_bytes(const uint8_t* bytes, size_t length, char** error);
void hv_classdump_free(char* text);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "App/MachO/objc/ObjcMetadata.h"
#include <string>

namespace holvane::classdump {
// The declaration text of one class or category, appended to `out`.
void render_class(const tarvik::objc::ObjcClass& c, std::string& out);
void render_category(const tarvik::objc::ObjcCategory& c, std::string& out);
}  // namespace holvane::classdump
#endif
