// procfs: the /proc file system. Nothing is stored; every file's text is
// generated from kernel state when it is read.
#pragma once

#include <cstddef>
#include <cstdint>

// A growable text buffer the generators append to.
struct proc_data {
    char* data;
    size_t size;  // tidemark
    size_t capacity;
};

void proc_buf_append(struct proc_data* d, const void* bytes, size_t length);
void proc_printf(struct proc_data* d, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Shown by /proc/ziv/version; the embedding application may point it at its
// own text (empty by default).
extern const char* proc_ziv_version;

// Hooks of the embedding application behind /proc/ziv/.defaults,
// /proc/ziv/defaults and /proc/ziv/documents. The kernel never sets them; a
// missing hook counts as failing. Every text and data block a hook returns
// is malloc'd and freed by the kernel.
extern char** (*get_all_defaults_keys)();  // null-terminated
extern char* (*get_friendly_name)(const char* key);
extern char* (*get_underlying_name)(const char* friendly_name);
extern bool (*get_user_default)(const char* key, char** data, size_t* length);
extern bool (*set_user_default)(const char* key, const char* data, size_t length);
extern bool (*remove_user_default)(const char* key);
extern char* (*get_documents_directory)();
