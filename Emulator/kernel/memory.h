// Guest page table and guest memory access: four-level table of 4096-byte
// guest pages over host memory, reservations (lazy anonymous memory), the
// translation used by the JIT's TLB (mem_ptr) and the kernel's copy routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include "Emulator/jit/cpu.h"
#include "Emulator/jit/diag.h"
#include "Emulator/kernel/sync.h"

#ifndef PAGE_BITS
#define PAGE_BITS 12
#endif
#ifndef PAGE_SIZE
#define PAGE_SIZE 4096ull
#endif
#define PAGE(addr) ((uint64_t)(addr) >> PAGE_BITS)
#define PGOFFSET(addr) ((uint64_t)(addr) & (PAGE_SIZE - 1))

constexpr uint64_t MEM_PAGES = 1ull << 36;

// Page flags (low three bits: guest protection read 1, write 2, exec 4).
enum : uint32_t {
    P_READ = 0x1,
    P_WRITE = 0x2,
    P_EXEC = 0x4,
    P_RWX = 0x7,
    P_GROWSDOWN = 0x8,
    P_COW = 0x10,
    P_DEBUG_COPY = 0x20,  // the process's own copy, made for a debugger's write
    P_ANONYMOUS = 0x40,
    P_SHARED = 0x80,
    P_CODE = 0x100,
    // Maps made with MAP_NORESERVE, and with MAP_STACK (no huge pages), are
    // of kinds of their own: listed apart from their neighbours, as Linux
    // lists them.
    P_NORESERVE = 0x200,
    P_NOHUGE = 0x400,
    P_MAP_KIND = P_NORESERVE | P_NOHUGE,
};

// Translation types. A read by the process itself needs some access to
// the page (write-only and execute-only pages read as on arm64 Linux); a
// debugger's read (ptrace, /proc/PID/mem) reaches pages without any.
enum { MEM_READ = 0, MEM_WRITE = 1, MEM_WRITE_PTRACE = 2, MEM_READ_PTRACE = 3 };

struct fd;
struct task;
struct zerudozu;

// What the JIT sees of an address space.
struct mmu_ops {
    void* (*translate)(struct mmu* m, uint64_t addr, int type);
    void* (*translate_write_nofault)(struct mmu* m, uint64_t addr);
};

struct mmu {
    const struct mmu_ops* ops;
    struct zerudozu* zerudozu;
    uint64_t changes;  // atomic; bumped after every change of mappings or flags
    pthread_mutex_t registry_lock;
    pthread_t registry_walker;
    struct list registry;  // attached tlbs (their registry_link)
    // atomic; bumped with `changes` by every change that may put other
    // bytes behind a mapped page (a map, an unmap, a copy), not by a change
    // of flags or code marks alone
    uint64_t contents;
};

struct page_data {
    void* data;            // host block
    uint64_t size;         // bytes
    uint32_t refcount;     // atomic
    struct fd* fd;         // retained file of a file mapping, else null
    uint64_t file_offset;
    const char* name;      // "[vdso]", "[vvar]" or null
    // The host block is the host's own private map of the file: dropping a
    // page of it on the host reads the file again, as Linux does.
    bool host_file_map;
    // The block maps the host file (dev, ino) itself, so that a cut of that
    // file made by the process leaves no page of it past the new end in any
    // thread's TLB (see mem_file_cut).
    bool host_file_known;
    uint64_t host_dev, host_ino;
    // The block is a page of a private file map that the kernel copied
    // itself (a store after a fork): host_file_known names its file, whose
    // cut drops the copy, as Linux drops a private copy of a page the file
    // loses.
    bool file_copy;
    // The inode of a shared anonymous object as the maps list shows it, a
    // deleted file's of the shared memory device (see show_maps), given it
    // when it is first listed: 0 until then. Atomic.
    uint64_t listed_inode;
};

struct pt_entry {
    struct page_data* data;  // null: unmapped
    uint64_t offset;         // byte offset within data->data
    uint32_t flags;          // atomic where P_CODE is involved
    // How far (in pages, modulo 2^32) the page's map has moved since it was
    // made, where it was moved with pages touched: the listing of maps keeps
    // private anonymous neighbours apart where this differs, as Linux keeps
    // a moved map's place in its memory.
    uint32_t moved_by;
};

// Pages held without page-table entries: lazy anonymous memory, or the
// pages of a file map that lie past the file's end (beyond a margin) when
// it is made, or past its first gigabyte, whose entries are made when
// touched (see pt_map_file).
struct reservation {
    uint64_t start;  // page
    uint64_t count;  // pages
    uint32_t flags;
    struct reservation* next;
    struct page_data* pd;  // a file map's host block (a reference), else null
    uint64_t offset;       // byte offset of the first page within pd->data
    uint32_t moved_by;     // as a pt_entry's
};

struct mem {
    void** pgdir;
    uint32_t pgdir_used;
    struct mmu mmu;
    uint64_t search_hint;
    struct reservation* reservations;
    struct wrlock lock;
    pthread_mutex_t other_lock;
    uint64_t seq;
    uint32_t cut_busy;  // cuts walking this space (see mem_file_cut), under their lock
    // The host files the space has mapped since it was made (its parent's
    // with them), by a bit their identity picks: a cut of a file whose bit
    // is clear passes the space over. Atomic words.
    uint64_t files_mapped[16];
    // The stack region (see grow_stack) last grown: its lowest page and its
    // top, good while `changes` is what it was then (any unmap, move or
    // change of flags may have cut the region; a map into free space cannot
    // change where a region ends). Under the write lock.
    bool stack_known;
    uint64_t stack_low, stack_top, stack_changes;
};

extern uint64_t real_page_size;
extern const struct mmu_ops mem_mmu_ops;

inline struct mem* mmu_mem(struct mmu* m) {
    return reinterpret_cast<struct mem*>(reinterpret_cast<char*>(m) - offsetof(struct mem, mmu));
}

void mem_init(struct mem* mem);
void mem_destroy(struct mem* mem);
struct pt_entry* mem_pt(struct mem* mem, uint64_t page);
void mem_next_page(struct mem* mem, uint64_t* page);

// Mapping primitives (caller holds mem->lock for writing).
int pt_map(struct mem* mem, uint64_t start, uint64_t pages, void* host, uint64_t offset, uint32_t flags);
// The same for a file map's host block, entries made for the first `eager`
// pages only: the rest are held in a reservation over the same block, a
// page's entries made when it is touched while its host page can be read
// (a page past the file's end gets none: the access faults, SIGBUS). A map
// of a terabyte of a small file would otherwise take hours and gigabytes of
// tables; its pages are the file's all the same once it grows.
// `file` names the host file the block maps (null: none), see mem_file_cut.
struct host_file_id {
    uint64_t dev, ino;
};
int pt_map_file(struct mem* mem, uint64_t start, uint64_t pages, void* host, uint64_t offset, uint32_t flags,
                uint64_t eager, const struct host_file_id* file = nullptr);
// Shrinks (or grows) the host file open as host_fd (`file`, when known: it
// is asked of the host else) to `size`, as ftruncate does (0, or -1 with
// errno). Where the cut takes pages that address spaces
// map, each of them is first brought out of translated code and its TLBs
// made stale, and until the host file is cut no TLB takes those pages
// again: an access to one then misses, waits for the cut (mem_cut_wait) and
// faults as a page past the file's end (SIGBUS), with the exact state of
// the instruction, never as a host fault inside translated code.
int mem_file_cut(int host_fd, uint64_t size, const struct host_file_id* file = nullptr);
// Waits for a cut under way that takes the page of addr (none under way:
// one load), and returns the count of cuts begun so far: a fault that a
// cut refused an entry (or a copy) for is run again, which is not a fault
// repeating while this count moves. Called with no address space's lock
// held.
uint64_t mem_cut_wait(struct mem* mem, uint64_t addr);
// The host block behind a page, mapped or held in a file map's
// reservation, with the page's byte offset in it; null for neither.
struct page_data* mem_page_data(struct mem* mem, uint64_t page, uint64_t* offset);
// Whether the page of addr has no entry but lies in a file map's
// reservation whose flags allow an access needing `need` (P_READ stands
// for any access).
bool mem_file_reserved(struct mem* mem, uint64_t addr, uint32_t need);
// Whether every page of the range is mapped or reserved.
bool mem_range_covered(struct mem* mem, uint64_t start, uint64_t pages);
// The first mapped page of [start, end), else end.
uint64_t mem_first_mapped(struct mem* mem, uint64_t start, uint64_t end);
// Gives the reserved pages [start, start + pages) of r the protection
// `prot` (the reservation's kind kept).
int mem_reservation_protect(struct mem* mem, struct reservation* r, uint64_t start, uint64_t pages, uint32_t prot);
// huge_pages: back the pages with host huge pages where the host allows it
// (for large private data the guest walks: its host TLB misses drop). The
// guest is charged for every page it maps either way, so this never takes
// the host past the anonymous page cap.
int pt_map_nothing(struct mem* mem, uint64_t start, uint64_t pages, uint32_t flags, bool huge_pages = false);
int pt_map_lazy(struct mem* mem, uint64_t start, uint64_t pages, uint32_t flags);
// Holds [start, start + pages) in a reservation over pd's bytes from
// `offset` on (a reference taken): the pages of a shared object mapped
// again. Pages at or past the block's size have no bytes: any access to
// one is SIGBUS, as past a file's end.
// Gives the pages [start, start + pages) (entries and the reservations
// wholly inside) the moved_by of `like`'s map: for a map grown in place.
void mem_moved_like(struct mem* mem, uint64_t start, uint64_t pages, uint64_t like);
int pt_map_reserved_block(struct mem* mem, uint64_t start, uint64_t pages, uint32_t flags, struct page_data* pd,
                          uint64_t offset);
typedef bool (*pt_cluster_ok_t)(struct mem* mem, uint64_t page, void* arg);
int pt_map_cluster(struct mem* mem, uint64_t page, uint32_t flags, pt_cluster_ok_t ok, void* ok_arg, uint64_t* committed);
// Unmaps the range, whatever is in it; -ENOMEM, nothing changed, where a
// reservation reaching past both its ends cannot be split (no memory).
int pt_unmap_always(struct mem* mem, uint64_t start, uint64_t pages);
int pt_unmap(struct mem* mem, uint64_t start, uint64_t pages);
bool pt_is_hole(struct mem* mem, uint64_t start, uint64_t pages);
int pt_set_flags(struct mem* mem, uint64_t start, uint64_t pages, uint32_t flags);
// Moves the pages [from, from + pages) to [to, to + pages), which nothing
// holds: their entries (host blocks, flags, copy-on-write marks, charges)
// and the reservations over them, no byte copied; the old place is left
// empty and every thread's TLB stale. With `share`, the old place keeps
// them and the new one is a second mapping of the same host blocks (for
// shared maps). With `left` (flags, P_ANONYMOUS among them), the old place
// is left as fresh lazy anonymous memory of those flags instead. 0 or
// -ENOMEM, nothing changed then.
int pt_move(struct mem* mem, uint64_t from, uint64_t to, uint64_t pages, bool share = false, uint32_t left = 0);
int pt_copy_on_write(struct mem* src, struct mem* dst, uint64_t start, uint64_t pages);
// A free place for `pages` (ENOMEM's MEM_PAGES where none is), below the
// stack area and clear of the guard gap below any stack.
uint64_t pt_find_hole(struct mem* mem, uint64_t pages);
// Whether a hint's range may be taken as it is: free, and not within the
// guard gap below a stack.
bool pt_hint_fits(struct mem* mem, uint64_t start, uint64_t pages);
uint64_t pt_find_hole_for_reservation(struct mem* mem, uint64_t pages);
struct reservation* mem_find_reservation(struct mem* mem, uint64_t page);
bool reservation_cluster_ok(struct mem* mem, uint64_t page, void* r);
int mem_remove_reservations(struct mem* mem, uint64_t start, uint64_t pages);
void mem_changed_pub(struct mem* mem);

// Host pointer for the byte at addr, or null.  Caller holds the read lock
// (it may be dropped and retaken inside; it is held again on return).
void* mem_ptr(struct mem* mem, uint64_t addr, int type);
// A store the kernel makes into a page in place (the page may hold code the
// process runs): call mem_store_done with the page number after it, so that
// blocks another thread translated from the old bytes meanwhile are dropped too.
void mem_store_done(struct mem* mem, uint64_t page, bool had_code);
// An atomic update of the 32-bit word at addr made for the process:
// update(word, arg) runs on the host word and returns the old value into
// *old. The word's page may be one whose host page cannot be touched (a
// shared file map's page past the file's end), so the update runs under the
// same guard as the kernel's copies and fails as a fault would. Caller
// holds the read lock. 0, or 1 for a fault.
int mem_update_word(struct mem* mem, uint64_t addr, uint32_t (*update)(uint32_t* word, void* arg), void* arg,
                    uint32_t* old);
int mem_segv_reason(struct mem* mem, uint64_t addr);

void* mem_mmu_translate(struct mmu* m, uint64_t addr, int type);
void* mem_mmu_translate_write_nofault(struct mmu* m, uint64_t addr);
// -1 unmapped, 0 already marked, 1 newly marked (changes bumped, tlbs stale).
int mmu_mark_code_page(struct mmu* m, uint64_t page);
int mmu_code_page_intact(struct mmu* m, uint64_t page);
// Whether instructions may be fetched from the page of addr (mapped with
// PROT_EXEC).
bool mmu_page_executable(struct mmu* m, uint64_t addr);

// What stands in memory, as the host holds it: a page counts as resident
// when the host page behind it does (a page never written, or dropped with
// MADV_DONTNEED, does not; nor does an anonymous page only reserved, while
// a file map's reserved page counts as the host holds the file's page).
// The caller holds the read lock. One byte per page of [first, first +
// pages), 1 or 0:
void mem_residency(struct mem* mem, uint64_t first, uint64_t pages, uint8_t* out);
// and the count of the whole address space's resident pages.
// Pages the host holds in memory, and (in *shared, when given) how many of
// them belong to shared mappings or are a private file mapping's pages
// still holding the file (as Linux counts statm's shared field), and (in
// *shmem) how many of those are shared anonymous memory's.
uint64_t mem_resident_pages(struct mem* mem, uint64_t* shared = nullptr, uint64_t* shmem = nullptr);

// Whether the host page behind e holds bytes of this address space's own,
// which nothing but its stores changes: an anonymous page, or a file map's
// page the host has already copied for a write. A private file map's page
// never written is still the file's page, which a write to the file, a
// shared map of it or its truncation changes in place. False where the
// host does not tell.
bool mem_page_content_own(const struct pt_entry* e);

// Whether the host page behind the mapped page of addr can be read: a
// file map's page past the file's end cannot (Linux raises SIGBUS
// there). The caller holds the read lock.
bool mem_host_readable(struct mem* mem, uint64_t addr);

// Kernel copies through guest memory: 0 success, 1 fault (a host page that
// cannot be read included).
int user_read_task(struct task* task, uint64_t addr, void* buf, size_t size);
int user_write_task(struct task* task, uint64_t addr, const void* buf, size_t size);
int user_write_task_ptrace(struct task* task, uint64_t addr, const void* buf, size_t size);
int user_read_task_ptrace(struct task* task, uint64_t addr, void* buf, size_t size);
int user_read(uint64_t addr, void* buf, size_t size);
int user_write(uint64_t addr, const void* buf, size_t size);
// How many bytes from addr on, of at most size, the kernel may write (read)
// for the current process: the run of pages up to the first one a copy
// would fault on. Nothing is committed for a page merely reserved, so a
// large buffer costs no memory until it is written (a stack grows into the
// page below it, as a copy into it would make it grow). A read copies only
// into this much, as Linux answers a short count where some bytes could be
// copied and moves nothing when none could.
size_t user_accessible(uint64_t addr, size_t size, bool write);
int user_read_string(uint64_t addr, char* buf, size_t max);
int user_write_string(uint64_t addr, const char* text);
// The same copies against a given mem (the caller holds its read lock).
int mem_read(struct mem* mem, uint64_t addr, void* buf, size_t size, int type = MEM_READ);
int mem_write(struct mem* mem, uint64_t addr, const void* buf, size_t size, int type);

uint32_t mem_watch_peek32_mem(struct mem* mem, uint64_t addr);
uint32_t mem_watch_peek32(uint64_t addr);

// The kernel's own stores into guest memory report to the store watch; when
// no watch is set this is one test.
void mem_watch_c_store_hit(uint64_t addr, uint64_t size);
inline void mem_watch_c_store(uint64_t addr, uint64_t size) {
    if (watch_armed()) mem_watch_c_store_hit(addr, size);
}

// The built-in vdso image, mapped into every program (never freed).
constexpr size_t VDSO_SIZE = 8192;
extern const unsigned char vdso_data[VDSO_SIZE];
// Offset of a dynamic symbol within the image, or 0 when it has none.
uint32_t vdso_symbol(const char* name);

void ziv_anon_mmap_stats(uint64_t* mmaps, uint64_t* pages);
void ziv_cluster_stats(uint64_t* calls, uint64_t* full, uint64_t* single, uint64_t* why_mapped, uint64_t* why_flags,
                       uint64_t* why_nocluster, uint64_t* why_enomem, uint64_t* pages_committed);
extern uint64_t st_wx_clears;

// ---- Provided by the kernel ----
// Task access (task code).
struct task* ziv_current_task();
struct mem* ziv_task_mem(struct task* t);   // null when the task has no address space
int ziv_task_pid(struct task* t);
uint64_t ziv_task_stack_limit(struct task* t);  // RLIMIT_STACK current; UINT64_MAX unlimited
// Anonymous-page accounting.
extern int64_t anon_page_count;  // atomic
bool anon_pages_reserve(int64_t n);
void anon_pages_charge_mapped(int64_t m);
void anon_pages_precharged(int64_t v);
int64_t anon_pages_precharge_peek();
void anon_pages_unreserve(int64_t n);
// The memory brake: the host's figures for the app (limit and what is still
// available, in bytes), fed by the runtime; the hook is called when the last
// sample is older than 2 s. The age is UINT64_MAX before the first sample.
void ziv_set_memory_status(uint64_t limit, uint64_t avail, bool critical);
void ziv_set_memory_refresh_hook(void (*hook)());
uint64_t ziv_memory_sample_age_ms();
// Releases the reference a file mapping holds.
void mem_release_fd(struct fd* fd);
struct fd* mem_retain_fd(struct fd* fd);
// Reads a mapped file's bytes at off (bytes read, 0 at its end, < 0 error).
int64_t mem_read_file(struct fd* fd, void* buf, uint64_t size, uint64_t off);
// Maps the page of a private file map anew from the file at off, with the
// page's flags (0 or -errno; the caller names the file in the page).
int mem_map_file_page(struct fd* fd, struct mem* mem, uint64_t page, uint64_t off, uint32_t flags);
// Gives a private page a block of its own (write lock held): `fresh`, a
// zeroed host block of max(real_page_size, 4096) bytes that the page takes
// over (unmapped on failure), filled with the page's bytes (keeping them, as
// a copy-on-write copy) or with the file's bytes of a private file page and
// zeros else (dropping them, as MADV_DONTNEED). A private file page's block
// stays the file's page. `fresh` may be null when dropping: the file's page
// again needs none, anything else answers -ENOMEM. 0 or -errno.
enum { PAGE_KEEP_BYTES = 0, PAGE_DROP_BYTES = 1 };
int pt_replace_private_page(struct mem* mem, uint64_t page, void* fresh, int fill);
