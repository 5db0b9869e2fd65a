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

// Set around a guarded host access (host_guarded): a host SIGBUS outside
// translated code (a shared file map's page past the file's end) jumps
// here, and the access fails as a fault instead of the process.
extern thread_local sigjmp_buf* host_copy_fault;
// Host accesses behind guest pages that may have no bytes (the kernel's
// copies through guest memory, where Linux's copy fails with EFAULT).
// Runs body(touch), where touch(access) runs one host access under the
// guard: the guard covers no more than the access (a fault anywhere else
// is no guarded access's).  Answers 1 when an access faulted, else what
// body answers; nothing body changed is looked at after a fault.
template <class Body>
int host_guarded(Body&& body) {
    sigjmp_buf* const outer = host_copy_fault;
    sigjmp_buf at;
    if (sigsetjmp(at, 0)) {
        host_copy_fault = outer;
        return 1;
    }
    return body([&](auto&& access) {
        host_copy_fault = &at;
        access();
        host_copy_fault = outer;
    });
}
// One 4- or 8-byte word from host memory behind a guest page: false when
// the host page has no bytes.  On x86-64 a single load whose fault the
// host fault handler turns into the failure, so that it costs no more than
// the load (the translator reads every instruction so, often nine times
// over); elsewhere a guarded copy.
#if defined(__x86_64__)
extern "C" bool host_load32(const void* src, uint32_t* out);
extern "C" bool host_load64(const void* src, uint64_t* out);
#else
inline bool host_load32(const void* src, uint32_t* out) {
    return host_guarded([&](auto touch) {
               touch([&] { __builtin_memcpy(out, src, 4); });
               return 0;
           }) == 0;
}
inline bool host_load64(const void* src, uint64_t* out) {
    return host_guarded([&](auto touch) {
               touch([&] { __builtin_memcpy(out, src, 8); });
               return 0;
           }) == 0;
}
#endif
// Installs the host SIGSEGV/SIGBUS handler the guarded accesses and
// translated code rely on (once: every address space installs it when it
// is made, see mem_init).
void host_fault_handler_install();

struct zerudozu* zerudozu_new(struct mmu* m);
void zerudozu_free(struct zerudozu* z);
void zerudozu_invalidate_range(struct zerudozu* z, uint64_t first_page, uint64_t end_page);
void zerudozu_invalidate_page(struct zerudozu* z, uint64_t page);
void zerudozu_invalidate_all(struct zerudozu* z);
