// Allocations (malloc and calloc) made on a thread after it has made
// `malloc_budget` more of them fail (-1: none fails), for the paths that
// must fail before they change anything. Included by one file of a test
// binary: it replaces the binary's malloc and calloc. (Only over glibc, and
// not under the address sanitizer, which owns malloc.)
#pragma once
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MALLOC_OF_THE_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MALLOC_OF_THE_SANITIZER) || !defined(__GLIBC__)
#define FAILING_MALLOC 0
#else
#define FAILING_MALLOC 1
static thread_local long malloc_budget = -1;
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) {
    if (malloc_budget == 0) return nullptr;
    if (malloc_budget > 0) malloc_budget--;
    return __libc_malloc(size);
}
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* calloc(size_t count, size_t size) {
    if (malloc_budget == 0) return nullptr;
    if (malloc_budget > 0) malloc_budget--;
    return __libc_calloc(count, size);
}
#endif
