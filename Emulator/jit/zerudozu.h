// Block cache of one address space: translated blocks by start address and
// by page, chaining bookkeeping and the retired list.
#pragma once

#include <csetjmp>
#include <cstdint>
#include "Emulator/jit/cpu.h"
#include "Emulator/kernel/sync.h"

constexpr unsigned ZERUDOZU_PAGE_BUCKETS = 16384;

struct zerudozu_page_bucket {
    struct list heads[2];  // [0] blocks starting in the page, [1] blocks whose second_page it is
};

struct zerudozu {
    struct mmu* mmu;
    uint64_t code_words;
    uint64_t block_count;
    struct list* hash;
    uint64_t hash_size;
    struct list retired;
    // Blocks laid out again after their probation (see block_probation):
    // out of the cache, but a thread's jump cache may still name them, so
    // they join the retired ones only when the caches are cleared next.
    struct list replaced;
    struct zerudozu_page_bucket* page_buckets;
    uint32_t generation;
    uint32_t active_runs;
    struct lock lock;
    struct wrlock retire_lock;
};

// Set by the kernel around its own copies through guest memory: a host
// SIGBUS outside translated code (a shared file map's page past the file's
// end) jumps here, and the copy fails as a fault instead of the process.
extern thread_local sigjmp_buf* host_copy_fault;
// A copy from host memory behind a guest page under that guard: false when
// the host page has no bytes (the translator's fetch, the fixed-word
// look).
bool host_copy_guarded(void* dst, const void* src, size_t n);
// One 4- or 8-byte word from host memory behind a guest page: false when
// the host page has no bytes.  On x86-64 a single load whose fault the
// host fault handler turns into the failure, so that it costs no more than
// the load (the translator reads every instruction so, often nine times
// over); elsewhere host_copy_guarded.
#if defined(__x86_64__)
extern "C" bool host_load32(const void* src, uint32_t* out);
extern "C" bool host_load64(const void* src, uint64_t* out);
#else
inline bool host_load32(const void* src, uint32_t* out) { return host_copy_guarded(out, src, 4); }
inline bool host_load64(const void* src, uint64_t* out) { return host_copy_guarded(out, src, 8); }
#endif
// Installs the host SIGSEGV/SIGBUS handler the guarded reads and translated
// code rely on (once; a run of translated code installs it too).
void host_fault_handler_install();

struct zerudozu* zerudozu_new(struct mmu* m);
void zerudozu_free(struct zerudozu* z);
void zerudozu_invalidate_range(struct zerudozu* z, uint64_t first_page, uint64_t end_page);
void zerudozu_invalidate_page(struct zerudozu* z, uint64_t page);
void zerudozu_invalidate_all(struct zerudozu* z);
