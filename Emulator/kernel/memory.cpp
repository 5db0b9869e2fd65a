#include "Emulator/kernel/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "Emulator/jit/tlb.h"
#include "Emulator/jit/zerudozu.h"

static uint64_t get_real_page_size() {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? (uint64_t)v : 4096;
}
uint64_t real_page_size = get_real_page_size();

uint64_t st_wx_clears;
static uint64_t st_anon_mmaps, st_anon_pages_mapped;
static uint64_t st_cluster_calls, st_cluster_full, st_cluster_single, st_cluster_why_mapped, st_cluster_why_flags,
    st_cluster_why_nocluster, st_cluster_why_enomem, st_cluster_pages_committed;
static int64_t reservation_denied_reported;

#define ATOMIC_INC(x, n) __atomic_add_fetch(&(x), (n), __ATOMIC_RELAXED)

static const int kLevelShift[3] = {27, 18, 9};

const struct mmu_ops mem_mmu_ops = {mem_mmu_translate, mem_mmu_translate_write_nofault};

// A change of flags or code marks only: the bytes behind every page stay.
static void flags_changed(struct mem* mem) {
    __atomic_add_fetch(&mem->mmu.changes, 1, __ATOMIC_ACQ_REL);
    mmu_tlbs_stale(&mem->mmu);
}
static void changes_bump(struct mem* mem) {
    __atomic_add_fetch(&mem->mmu.contents, 1, __ATOMIC_ACQ_REL);
    flags_changed(mem);
}

void mem_changed_pub(struct mem* mem) { changes_bump(mem); }

// ---- cuts of mapped files ----
// The host files some host block maps, with how many blocks map each: a
// cut of a file none maps (nearly every cut: a log, a build's output) is
// one look here. Blocks are counted, not address spaces: a fork shares its
// parent's blocks, and a cut of a mapped file, which is rare, goes to every
// address space (see mem_file_cut).
namespace {
struct file_id_hash {
    size_t operator()(const host_file_id& f) const { return (size_t)(f.dev * 0x9e3779b97f4a7c15ull ^ f.ino); }
};
struct file_id_eq {
    bool operator()(const host_file_id& a, const host_file_id& b) const { return a.dev == b.dev && a.ino == b.ino; }
};
using mapped_file_counts = std::unordered_map<host_file_id, uint64_t, file_id_hash, file_id_eq>;
}  // namespace
static pthread_mutex_t mapped_files_lock = PTHREAD_MUTEX_INITIALIZER;
// (Never freed: blocks are released until the very end.)
static mapped_file_counts& mapped_files() {
    static auto* counts = new mapped_file_counts;
    return *counts;
}

// One cut at a time goes through the address spaces, and the cut under way
// is published here for the TLB's fill (cut_pending set, the others
// written before it): the file's pages from cut_end on get no TLB entry
// until the host file is cut.
static pthread_mutex_t cut_lock = PTHREAD_MUTEX_INITIALIZER;
static int cut_pending;
static uint64_t cuts_begun;  // atomic
static host_file_id cut_file;
static uint64_t cut_end;

// Every address space, for a cut to go through. A space being walked is not
// destroyed until the walk leaves it (cut_busy).
static pthread_mutex_t spaces_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t spaces_cond = PTHREAD_COND_INITIALIZER;
static std::vector<struct mem*>& spaces() {
    static auto* all = new std::vector<struct mem*>;
    return *all;
}

// The files of the cuts under way of files no block maps (under
// mapped_files_lock; a few at a time): such a cut is made without that
// lock, and a block of its file is counted only once it is done (see
// mem_file_cut). Waiters for one are counted, so that a cut with none
// wakes nobody.
static std::vector<host_file_id>& quick_cuts() {
    static auto* cuts = new std::vector<host_file_id>;
    return *cuts;
}
static bool quick_cut_of(const host_file_id& f) {
    for (const host_file_id& c : quick_cuts())
        if (file_id_eq()(c, f)) return true;
    return false;
}
static pthread_cond_t quick_cut_done = PTHREAD_COND_INITIALIZER;
static int quick_cut_waiters;

static void file_block_counted(const host_file_id& f, int64_t n) {
    pthread_mutex_lock(&mapped_files_lock);
    auto& counts = mapped_files();
    if (n > 0) {
        // Its entries are made once it is counted: none holds a page of
        // the file that a quick cut under way takes.
        while (quick_cut_of(f)) {
            quick_cut_waiters++;
            pthread_cond_wait(&quick_cut_done, &mapped_files_lock);
            quick_cut_waiters--;
        }
        counts[f] += (uint64_t)n;
    } else if (auto it = counts.find(f); it != counts.end() && (it->second -= (uint64_t)-n) == 0) {
        counts.erase(it);
    }
    pthread_mutex_unlock(&mapped_files_lock);
}

static unsigned file_bit(const host_file_id& f) { return (unsigned)(file_id_hash()(f) >> 7) % (16 * 64); }
static void file_mapped_in(struct mem* mem, const host_file_id& f) {
    const unsigned bit = file_bit(f);
    __atomic_or_fetch(&mem->files_mapped[bit / 64], 1ull << (bit % 64), __ATOMIC_SEQ_CST);
}
static bool may_map_file(struct mem* mem, const host_file_id& f) {
    const unsigned bit = file_bit(f);
    return __atomic_load_n(&mem->files_mapped[bit / 64], __ATOMIC_SEQ_CST) & (1ull << (bit % 64));
}

// Where a page of a file map lies in its file (a block's file offset is
// that of its host page).
static uint64_t page_file_pos(const struct pt_entry* e);

// Drops the space's translations of the pages the cut under way takes,
// and its own copies of those pages (see page_data's file_copy).
static void drop_cut_pages(struct mem* mem);

// Whether the page is one the cut under way takes (cut_pending seen set).
static bool page_being_cut(const struct pt_entry* e) {
    const struct page_data* pd = e->data;
    return pd->host_file_known && pd->host_dev == cut_file.dev && pd->host_ino == cut_file.ino &&
           page_file_pos(e) + PAGE_SIZE > cut_end;
}

int mem_file_cut(int host_fd, uint64_t size, const struct host_file_id* known) {
    host_file_id file;
    if (known) {
        file = *known;
    } else {
        struct stat st;
        if (fstat(host_fd, &st) != 0 || !S_ISREG(st.st_mode)) return ftruncate(host_fd, (off_t)size);
        file = {(uint64_t)st.st_dev, (uint64_t)st.st_ino};
    }
    pthread_mutex_lock(&mapped_files_lock);
    if (!mapped_files().count(file)) {
        // A quick cut: the host's (which may be slow: a large file, a
        // network folder) is made without the lock, so that maps of other
        // files and every release of a block go on meanwhile; a map of this
        // file made meanwhile is counted, and gets entries, after the cut
        // (its TLB fills then find the pages cut).
        auto& quick = quick_cuts();
        quick.push_back(file);
        pthread_mutex_unlock(&mapped_files_lock);
        const int r = ftruncate(host_fd, (off_t)size);
        const int err = errno;
        pthread_mutex_lock(&mapped_files_lock);
        for (size_t i = 0; i < quick.size(); i++) {
            if (!file_id_eq()(quick[i], file)) continue;
            quick[i] = quick.back();
            quick.pop_back();
            break;
        }
        if (quick_cut_waiters) pthread_cond_broadcast(&quick_cut_done);
        pthread_mutex_unlock(&mapped_files_lock);
        errno = err;
        return r;
    }
    pthread_mutex_unlock(&mapped_files_lock);
    pthread_mutex_lock(&cut_lock);
    // A file that grows loses no page: no space need stop for it.
    struct stat st;
    if (fstat(host_fd, &st) == 0 && (uint64_t)st.st_size <= size) {
        const int r = ftruncate(host_fd, (off_t)size);
        const int err = errno;
        pthread_mutex_unlock(&cut_lock);
        errno = err;
        return r;
    }
    __atomic_add_fetch(&cuts_begun, 1, __ATOMIC_SEQ_CST);
    // Pages with bytes before the end stay (their tail is zeros after the
    // cut); the host cuts whole host pages from there on.
    cut_file = file;
    cut_end = (size + real_page_size - 1) / real_page_size * real_page_size;
    __atomic_store_n(&cut_pending, 1, __ATOMIC_SEQ_CST);
    // Each space's threads leave translated code for its write lock, and
    // their TLBs are emptied at their next probe. A fill from then on under
    // the read lock sees the cut published and refuses the file's pages past
    // cut_end (mem_mmu_translate). (A space made meanwhile, by a fork, has
    // only fills of that kind, and so has one that maps the file only
    // after its bit was looked at.)
    // One space is held at a time, and only while its lock is taken: a
    // thread that destroys a space while it holds another's lock never
    // waits for a walk that waits for that lock. (A space destroyed since
    // the list was taken is passed over; one made at its address since is
    // walked, to no harm.)
    pthread_mutex_lock(&spaces_lock);
    const std::vector<struct mem*> walk = spaces();
    pthread_mutex_unlock(&spaces_lock);
    for (struct mem* m : walk) {
        pthread_mutex_lock(&spaces_lock);
        const auto& all = spaces();
        const bool live = std::find(all.begin(), all.end(), m) != all.end() && may_map_file(m, file);
        if (live) m->cut_busy++;
        pthread_mutex_unlock(&spaces_lock);
        if (!live) continue;
        write_wrlock(&m->lock);
        flags_changed(m);
        // A block linked straight to one of a cut page's blocks goes on
        // into it without the fetch check: those blocks go too.
        drop_cut_pages(m);
        write_wrunlock(&m->lock);
        pthread_mutex_lock(&spaces_lock);
        m->cut_busy--;
        pthread_cond_broadcast(&spaces_cond);
        pthread_mutex_unlock(&spaces_lock);
    }
    const int r = ftruncate(host_fd, (off_t)size);
    const int err = errno;
    __atomic_store_n(&cut_pending, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&cut_lock);
    errno = err;
    return r;
}

uint64_t mem_cut_wait(struct mem* mem, uint64_t addr) {
    if (__atomic_load_n(&cut_pending, __ATOMIC_SEQ_CST)) {
        // Only an access to a page the cut takes was refused for it: any
        // other fault goes on (a cut is a walk of every space that maps
        // the file, and a fault of a process that has nothing to do with it
        // does not wait for that). (A refused fetch faults at the pc.)
        read_wrlock(&mem->lock);
        const struct pt_entry* at = mem_pt(mem, PAGE(addr));
        const bool taken = at && page_being_cut(at);
        read_wrunlock(&mem->lock);
        if (taken) {
            pthread_mutex_lock(&cut_lock);
            pthread_mutex_unlock(&cut_lock);
        }
    }
    return __atomic_load_n(&cuts_begun, __ATOMIC_ACQUIRE);
}

void mem_init(struct mem* mem) {
    mem->pgdir = static_cast<void**>(calloc(512, sizeof(void*)));
    mem->pgdir_used = 0;
    mem->search_hint = 0;
    mem->reservations = nullptr;
    mem->seq = 0;
    mem->mmu.ops = &mem_mmu_ops;
    mem->mmu.changes = 0;
    mem->mmu.contents = 0;
    mem->stack_known = false;
    pthread_mutex_init(&mem->mmu.registry_lock, nullptr);
    mem->mmu.registry_walker = 0;
    mem->mmu.registry.next = mem->mmu.registry.prev = &mem->mmu.registry;
    // Every guarded access through the space (a system call's copy, a
    // debugger's, the translator's fetch) and every run of its translated
    // code needs the host fault handler that brings a host fault back: it
    // is there before the space has a page.
    host_fault_handler_install();
    mem->mmu.zerudozu = zerudozu_new(&mem->mmu);
    wrlock_init(&mem->lock);
    // Threads running translated code hold the read side until they stop:
    // a writer waiting for the lock makes them stop.
    mem->lock.nudge_readers = [](void* arg) { mmu_poke_attached(static_cast<struct mmu*>(arg)); };
    mem->lock.nudge_arg = &mem->mmu;
    pthread_mutex_init(&mem->other_lock, nullptr);
    mem->cut_busy = 0;
    memset(mem->files_mapped, 0, sizeof mem->files_mapped);
    pthread_mutex_lock(&spaces_lock);
    spaces().push_back(mem);
    pthread_mutex_unlock(&spaces_lock);
}

// Leaf entry of a page; with `create`, missing tables are allocated.
static struct pt_entry* pt_lookup(struct mem* mem, uint64_t page, bool create) {
    if (page >= MEM_PAGES || !mem->pgdir) return nullptr;
    void** table = mem->pgdir;
    for (int level = 0; level < 3; level++) {
        unsigned idx = (page >> kLevelShift[level]) & 0x1ff;
        void* next = table[idx];
        if (!next) {
            if (!create) return nullptr;
            next = level < 2 ? calloc(512, sizeof(void*)) : calloc(512, sizeof(struct pt_entry));
            if (!next) return nullptr;
            table[idx] = next;
            if (level == 0) mem->pgdir_used++;
        }
        table = static_cast<void**>(next);
    }
    return reinterpret_cast<struct pt_entry*>(table) + (page & 0x1ff);
}

struct pt_entry* mem_pt(struct mem* mem, uint64_t page) {
    struct pt_entry* e = pt_lookup(mem, page, false);
    return e && e->data ? e : nullptr;
}

// How far the map at `page` (its entry, else its reservation) was moved
// from where it was made.
static uint32_t moved_by_at(struct mem* mem, uint64_t page) {
    if (struct pt_entry* e = mem_pt(mem, page)) return e->moved_by;
    if (struct reservation* r = mem_find_reservation(mem, page)) return r->moved_by;
    return 0;
}

// The first page of a block's reservation past the block's bytes (those
// pages have none).
static uint64_t reservation_bytes_end(const struct reservation* r) {
    return r->start + (r->pd->size > r->offset ? (r->pd->size - r->offset) / PAGE_SIZE : 0);
}

// Depth of the first missing table for a page: 0-2, or 3 when the leaf exists.
static int pt_missing_level(struct mem* mem, uint64_t page) {
    void** table = mem->pgdir;
    for (int level = 0; level < 3; level++) {
        void* next = table[(page >> kLevelShift[level]) & 0x1ff];
        if (!next) return level;
        table = static_cast<void**>(next);
    }
    return 3;
}

void mem_next_page(struct mem* mem, uint64_t* page) {
    (*page)++;
    while (*page < MEM_PAGES) {
        int level = pt_missing_level(mem, *page);
        if (level == 3) return;
        uint64_t span = 1ull << kLevelShift[level];
        *page = (*page & ~(span - 1)) + span;
    }
    *page = MEM_PAGES;
}

static void page_data_release(struct page_data* pd) {
    if (__atomic_sub_fetch(&pd->refcount, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (pd->host_file_known) file_block_counted({pd->host_dev, pd->host_ino}, -1);
    // The built-in vdso image lives in the library itself.
    if (pd->data && pd->data != vdso_data) munmap(pd->data, pd->size);
    if (pd->fd) mem_release_fd(pd->fd);
    free(pd);
}

static bool has_access(uint32_t flags) { return (flags & P_RWX) != 0; }

static void unmap_page(struct mem* mem, uint64_t page, struct pt_entry* e) {
    zerudozu_invalidate_page(mem->mmu.zerudozu, page);
    if ((e->flags & P_ANONYMOUS) && has_access(e->flags)) __atomic_sub_fetch(&anon_page_count, 1, __ATOMIC_RELAXED);
    struct page_data* pd = e->data;
    e->data = nullptr;
    page_data_release(pd);
}

static void reservation_free(struct reservation* r) {
    if (r->pd) page_data_release(r->pd);
    free(r);
}

// A map laid over pages takes them whole: their entries and whatever
// reservation holds them go first (a reservation left under the new map
// would still be found by what looks at reservations: the listing of maps,
// mprotect's test for a read-only file's shared map, its block's reference).
// (-ENOMEM, nothing changed, where a reservation could not be split.)
static int clear_range(struct mem* mem, uint64_t start, uint64_t pages) {
    return pt_is_hole(mem, start, pages) ? 0 : pt_unmap_always(mem, start, pages);
}

// Maps `pages` pages at `start` onto `host`, the first `eager` of them
// now and the rest as a reservation. With `clear`, what was mapped there
// goes first. Whole or not at all: what can fail (the page tables, the
// block's record, the reservation, the clearing) comes before any entry.
static int map_block(struct mem* mem, uint64_t start, uint64_t pages, void* host, uint64_t offset, uint32_t flags,
                     uint64_t eager, const struct host_file_id* file = nullptr, bool clear = false);

// (Entries only: the committing of a reserved page maps through here, and
// its reservation stays.)
int pt_map(struct mem* mem, uint64_t start, uint64_t pages, void* host, uint64_t offset, uint32_t flags) {
    return map_block(mem, start, pages, host, offset, flags, pages);
}

int pt_map_file(struct mem* mem, uint64_t start, uint64_t pages, void* host, uint64_t offset, uint32_t flags,
                uint64_t eager, const struct host_file_id* file) {
    if (host == MAP_FAILED) return -errno;
    int err = map_block(mem, start, pages, host, offset, flags, eager, file, true);
    if (err < 0) munmap(host, offset + pages * PAGE_SIZE);
    return err;
}

static int map_block(struct mem* mem, uint64_t start, uint64_t pages, void* host, uint64_t offset, uint32_t flags,
                     uint64_t eager, const struct host_file_id* file, bool clear) {
    if (host == MAP_FAILED) return -errno;
    if (eager > pages) eager = pages;
    if ((uintptr_t)host % real_page_size != 0 && host != vdso_data) {
        fprintf(stderr, "pt_map: host block %p is not aligned to the host page\n", host);
        abort();
    }
    // (A table made here and not used stays, empty: no harm.)
    for (uint64_t p = start; p < start + eager; p = (p | 0x1ff) + 1)
        if (!pt_lookup(mem, p, true)) return -ENOMEM;
    auto* pd = static_cast<struct page_data*>(calloc(1, sizeof(struct page_data)));
    if (!pd) return -ENOMEM;
    pd->data = host;
    pd->size = offset + pages * PAGE_SIZE;
    pd->refcount = 1;  // held by this function until every page is in
    if (file) {
        // (Counted before any entry is made: see mem_file_cut.)
        pd->host_file_known = true;
        pd->host_dev = file->dev;
        pd->host_ino = file->ino;
        file_block_counted(*file, 1);
        file_mapped_in(mem, *file);
    }
    struct reservation* r = nullptr;
    if (eager < pages) {
        r = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
        if (!r) {
            if (file) file_block_counted(*file, -1);
            free(pd);
            return -ENOMEM;
        }
    }
    if (clear && clear_range(mem, start, pages) < 0) {
        free(r);
        if (file) file_block_counted(*file, -1);
        free(pd);
        return -ENOMEM;
    }
    if (r) {
        __atomic_add_fetch(&pd->refcount, 1, __ATOMIC_RELAXED);
        *r = {start + eager, pages - eager, flags, mem->reservations, pd, offset + eager * PAGE_SIZE, 0};
        mem->reservations = r;
    }
    bool replaced = false;
    for (uint64_t i = 0; i < eager; i++) {
        uint64_t page = start + i;
        struct pt_entry* old = mem_pt(mem, page);
        // (A page replaced by one of its own stays where its map moved.)
        const uint32_t moved_by = old ? old->moved_by : 0;
        // An entry made over one replaces the entry only (a copy of its own,
        // a page of the file again): a reservation that holds the page
        // holds it still, and nothing here can fail.
        if (old) {
            unmap_page(mem, page, old);
            replaced = true;
        }
        struct pt_entry* e = pt_lookup(mem, page, true);  // (its table is made: cannot fail)
        __atomic_add_fetch(&pd->refcount, 1, __ATOMIC_RELAXED);
        e->data = pd;
        e->offset = offset + i * PAGE_SIZE;
        e->moved_by = moved_by;
        __atomic_store_n(&e->flags, flags, __ATOMIC_RELEASE);
    }
    page_data_release(pd);
    if (replaced) changes_bump(mem);
    return 0;
}

static constexpr uint64_t kHugePage = 2ull << 20;

// Pages without access are host pages that can only be read: the process's
// own reads are refused by the page's flags (page_ptr), and a debugger's
// forced read of a page nobody wrote finds zeros instead of a host fault. A
// read-only private block is not charged to the host's commit either.
static void* anon_host_block(uint64_t pages, uint32_t flags, bool huge_pages = false) {
    int prot = has_access(flags) ? PROT_READ | PROT_WRITE : PROT_READ;
    const uint64_t len = pages * PAGE_SIZE;
    if (!huge_pages || len < kHugePage || !has_access(flags))
        return mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Start the block on a huge-page line (map a huge page more, give back
    // the ends) so every whole 2 MiB of it can be one host TLB entry. The
    // host's own setting decides whether the advice is taken; the block is
    // right either way.
    void* raw = mmap(nullptr, len + kHugePage, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return raw;
    const uintptr_t lo = (uintptr_t)raw, at = (lo + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
    const uintptr_t hi = lo + len + kHugePage;
    if (at > lo) munmap(raw, at - lo);
    if (hi > at + len) munmap((void*)(at + len), hi - (at + len));
    madvise((void*)at, len, MADV_HUGEPAGE);
    return (void*)at;
}

int pt_map_nothing(struct mem* mem, uint64_t start, uint64_t pages, uint32_t flags, bool huge_pages) {
    if (pages == 0) return 0;
    flags &= ~P_DEBUG_COPY;  // fresh memory, whose host block may be read-only
    void* host = anon_host_block(pages, flags, huge_pages);
    if (host == MAP_FAILED) {
        anon_pages_precharged(0);
        return -ENOMEM;
    }
    // (What was mapped there goes only once the new map cannot fail.)
    int err = map_block(mem, start, pages, host, 0, flags | P_ANONYMOUS, pages, nullptr, true);
    if (err == 0 && has_access(flags)) {
        ATOMIC_INC(st_anon_mmaps, 1);
        ATOMIC_INC(st_anon_pages_mapped, pages);
    }
    if (err < 0) {
        munmap(host, pages * PAGE_SIZE);
        anon_pages_precharged(0);
        return err;
    }
    if (has_access(flags)) {
        __atomic_add_fetch(&anon_page_count, 0, __ATOMIC_RELAXED);
        anon_pages_charge_mapped(pages);
    } else {
        anon_pages_precharged(0);
    }
    return 0;
}

int pt_map_lazy(struct mem* mem, uint64_t start, uint64_t pages, uint32_t flags) {
    auto* r = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
    if (!r) return -ENOMEM;
    // Shared memory is one object for every map of it (a second mapping, a
    // forked child's): its pages are one host block from the start, which
    // nothing commits until touched, and each map's entries are made from
    // it as that map touches them.
    struct page_data* pd = nullptr;
    if (flags & P_SHARED) {
        void* host = mmap(nullptr, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
        pd = host == MAP_FAILED ? nullptr : static_cast<struct page_data*>(calloc(1, sizeof(struct page_data)));
        if (!pd) {
            if (host != MAP_FAILED) munmap(host, pages * PAGE_SIZE);
            free(r);
            return -ENOMEM;
        }
        pd->data = host;
        pd->size = pages * PAGE_SIZE;
        pd->refcount = 1;  // the reservation's
    }
    if (clear_range(mem, start, pages) < 0) {
        if (pd) page_data_release(pd);
        free(r);
        return -ENOMEM;
    }
    r->start = start;
    r->count = pages;
    r->flags = flags | P_ANONYMOUS;
    r->pd = pd;
    r->offset = 0;
    r->moved_by = 0;
    r->next = mem->reservations;
    mem->reservations = r;
    changes_bump(mem);
    return 0;
}

int pt_map_reserved_block(struct mem* mem, uint64_t start, uint64_t pages, uint32_t flags, struct page_data* pd,
                          uint64_t offset) {
    auto* r = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
    if (!r) return -ENOMEM;
    if (clear_range(mem, start, pages) < 0) {
        free(r);
        return -ENOMEM;
    }
    __atomic_add_fetch(&pd->refcount, 1, __ATOMIC_RELAXED);
    *r = {start, pages, flags, mem->reservations, pd, offset, 0};
    mem->reservations = r;
    changes_bump(mem);
    return 0;
}

struct reservation* mem_find_reservation(struct mem* mem, uint64_t page) {
    for (struct reservation* r = mem->reservations; r; r = r->next)
        if (page >= r->start && page < r->start + r->count) return r;
    return nullptr;
}

bool reservation_cluster_ok(struct mem* mem, uint64_t page, void* r) { return mem_find_reservation(mem, page) == r; }

static bool reservation_overlaps(struct mem* mem, uint64_t start, uint64_t pages, struct reservation** which) {
    for (struct reservation* r = mem->reservations; r; r = r->next) {
        if (r->start < start + pages && start < r->start + r->count) {
            if (which) *which = r;
            return true;
        }
    }
    return false;
}

// Commits `pages` fresh anonymous pages at page; returns 0 or an error.
static int commit_anon(struct mem* mem, uint64_t page, uint64_t pages, uint32_t flags) {
    void* host = anon_host_block(pages, flags);
    if (host == MAP_FAILED) return -ENOMEM;
    if (has_access(flags)) {
        ATOMIC_INC(st_anon_mmaps, 1);
        ATOMIC_INC(st_anon_pages_mapped, pages);
    }
    int err = pt_map(mem, page, pages, host, 0, flags | P_ANONYMOUS);
    if (err < 0) {
        munmap(host, pages * PAGE_SIZE);
        return err;
    }
    return 0;
}

int pt_map_cluster(struct mem* mem, uint64_t page, uint32_t flags, pt_cluster_ok_t ok, void* ok_arg,
                   uint64_t* committed) {
    ATOMIC_INC(st_cluster_calls, 1);
    uint64_t first = page, n = 1;
    if (real_page_size >= 8192) {
        uint64_t c = real_page_size / PAGE_SIZE;
        first = page & ~(c - 1);
        n = c;
        for (uint64_t p = first; p < first + c; p++) {
            if (mem_pt(mem, p)) {
                ATOMIC_INC(st_cluster_why_mapped, 1);
                first = page, n = 1;
                break;
            }
            if (ok && !ok(mem, p, ok_arg)) {
                ATOMIC_INC(st_cluster_why_flags, 1);
                first = page, n = 1;
                break;
            }
        }
    } else {
        ATOMIC_INC(st_cluster_why_nocluster, 1);
    }
    int64_t precharge = anon_pages_precharge_peek();
    int err = commit_anon(mem, first, n, flags);
    if (err < 0 && n > 1) {
        ATOMIC_INC(st_cluster_why_enomem, 1);
        anon_pages_precharged(precharge);
        first = page, n = 1;
        err = commit_anon(mem, first, n, flags);
    }
    if (err < 0) {
        if (committed) *committed = 0;
        return err;
    }
    if (has_access(flags))
        anon_pages_charge_mapped(n);
    else
        anon_pages_precharged(0);
    ATOMIC_INC(n == 1 ? st_cluster_single : st_cluster_full, 1);
    ATOMIC_INC(st_cluster_pages_committed, n);
    if (committed) *committed = n;
    return 0;
}

// A reservation reaching past both ends of the range splits in two: the
// piece it leaves above the range is allocated (or taken from `spare`)
// before anything changes, so that the call either does all of it or
// nothing (-ENOMEM).
static int remove_reservations(struct mem* mem, uint64_t start, uint64_t pages, struct reservation** spare) {
    uint64_t end = start + pages;
    struct reservation* split = nullptr;
    for (struct reservation* r = mem->reservations; r; r = r->next) {
        if (!(r->start < start && r->start + r->count > end)) continue;
        if (spare && *spare) {
            split = *spare;
            *spare = nullptr;
        } else {
            split = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
            if (!split) return -ENOMEM;
        }
        // (Reservations do not overlap: one at most holds the whole range.)
        break;
    }
    struct reservation** link = &mem->reservations;
    while (*link) {
        struct reservation* r = *link;
        uint64_t rs = r->start, re = r->start + r->count;
        if (re <= start || rs >= end) {
            link = &r->next;
            continue;
        }
        if (rs >= start && re <= end) {
            *link = r->next;
            reservation_free(r);
            continue;
        }
        if (rs < start && re > end) {
            struct reservation* tail = split;
            split = nullptr;
            tail->start = end;
            tail->count = re - end;
            tail->flags = r->flags;
            tail->pd = r->pd;
            tail->offset = r->offset + (end - rs) * PAGE_SIZE;
            tail->moved_by = r->moved_by;
            if (tail->pd) __atomic_add_fetch(&tail->pd->refcount, 1, __ATOMIC_RELAXED);
            tail->next = r->next;
            r->next = tail;
            r->count = start - rs;
            link = &tail->next;
            continue;
        }
        if (rs < start) {
            r->count = start - rs;
        } else {
            r->count = re - end;
            r->start = end;
            r->offset += (end - rs) * PAGE_SIZE;
        }
        link = &r->next;
    }
    return 0;
}

int mem_remove_reservations(struct mem* mem, uint64_t start, uint64_t pages) {
    return remove_reservations(mem, start, pages, nullptr);
}

int pt_unmap_always(struct mem* mem, uint64_t start, uint64_t pages) {
    if (pages == 0) return 0;
    if (mem_remove_reservations(mem, start, pages) < 0) return -ENOMEM;
    if (start + pages - 1 > mem->search_hint) mem->search_hint = start + pages - 1;
    const uint64_t end = start + pages < MEM_PAGES ? start + pages : MEM_PAGES;
    for (uint64_t page = start; page < end; mem_next_page(mem, &page)) {
        struct pt_entry* e = mem_pt(mem, page);
        if (e) unmap_page(mem, page, e);
    }
    changes_bump(mem);
    return 0;
}

int pt_unmap(struct mem* mem, uint64_t start, uint64_t pages) {
    for (uint64_t p = start; p < start + pages; p++)
        if (!mem_pt(mem, p)) return -1;
    return pt_unmap_always(mem, start, pages) < 0 ? -1 : 0;
}

bool pt_is_hole(struct mem* mem, uint64_t start, uint64_t pages) {
    if (reservation_overlaps(mem, start, pages, nullptr)) return false;
    // (mem_next_page stops at MEM_PAGES: a range reaching past it ends
    // there, where no page can be.)
    for (uint64_t p = start; p < start + pages && p < MEM_PAGES; mem_next_page(mem, &p))
        if (mem_pt(mem, p)) return false;
    return true;
}

// Pages whose translations must go, gathered into runs: each run is
// dropped by one range invalidation (at the latest when the call returns,
// whichever way it returns), not by a pass over the cache per page.
namespace {
struct dropped_pages {
    struct zerudozu* z;
    uint64_t first = 0, end = 0;
    void add(uint64_t page) {
        if (page != end || end == first) {
            flush();
            first = page;
        }
        end = page + 1;
    }
    void flush() {
        if (end > first) zerudozu_invalidate_range(z, first, end);
        first = end = 0;
    }
    ~dropped_pages() { flush(); }
};
}  // namespace

static void drop_cut_pages(struct mem* mem) {
    dropped_pages dropped{mem->mmu.zerudozu};
    std::vector<uint64_t> copies;
    for (uint64_t p = 0; p < MEM_PAGES; mem_next_page(mem, &p)) {
        const struct pt_entry* e = mem_pt(mem, p);
        if (!e || !e->data || !page_being_cut(e)) continue;
        dropped.add(p);
        if (e->data->file_copy) copies.push_back(p);
    }
    dropped.flush();
    // A copy is the file's page again (which has no bytes once the host
    // file is cut): what the process stored there goes.
    const size_t size = real_page_size > PAGE_SIZE ? real_page_size : PAGE_SIZE;
    for (uint64_t p : copies) {
        // (The file's page again needs no page of its own: without memory
        // for one, that is still tried.)
        void* fresh = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pt_replace_private_page(mem, p, fresh == MAP_FAILED ? nullptr : fresh, PAGE_DROP_BYTES) < 0)
            fprintf(stderr, "a copy of page %#llx outlives the cut of its file: no memory to drop it\n",
                    (unsigned long long)p);
    }
    if (!copies.empty()) changes_bump(mem);
}

int pt_set_flags(struct mem* mem, uint64_t start, uint64_t pages, uint32_t flags) {
    uint64_t end = start + pages;
    for (uint64_t p = start; p < end; p++)
        if (!mem_pt(mem, p) && !mem_find_reservation(mem, p)) return -ENOMEM;
    dropped_pages dropped{mem->mmu.zerudozu};
    for (uint64_t p = start; p < end; p++) {
        struct pt_entry* e = mem_pt(mem, p);
        if (e) {
            uint32_t old = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
            uint32_t nf = (old & (P_GROWSDOWN | P_COW | P_ANONYMOUS | P_SHARED | P_CODE | P_MAP_KIND)) | flags;
            if (old & P_ANONYMOUS) {
                if (!has_access(old) && has_access(flags)) __atomic_add_fetch(&anon_page_count, 1, __ATOMIC_RELAXED);
                if (has_access(old) && !has_access(flags)) __atomic_sub_fetch(&anon_page_count, 1, __ATOMIC_RELAXED);
            }
            bool adds = ((flags & P_READ) && !(old & P_READ)) || ((flags & P_WRITE) && !(old & P_WRITE));
            // The vdso image is never written through (its pages are
            // copy-on-write), and its host page is part of the library.
            if (adds && e->data->data != vdso_data) {
                uintptr_t host = (uintptr_t)e->data->data + e->offset;
                host &= ~(uintptr_t)(real_page_size - 1);
                int prot = PROT_READ | ((flags & P_WRITE) ? PROT_WRITE : 0);
                if (mprotect((void*)host, real_page_size, prot) != 0) return -errno;
            }
            __atomic_store_n(&e->flags, nf, __ATOMIC_RELEASE);
            // Code that ran from a page it can no longer be read from is
            // fetched again at the next transfer to it, and faults. (The
            // code mark is no guide: a block may be kept whose page lost it
            // while it was translated.)
            // Likewise code of a page that lost PROT_EXEC, and a page's
            // fault on fetching from it once it has it.
            if ((has_access(old) && !has_access(flags)) || ((old ^ flags) & P_EXEC)) dropped.add(p);
            continue;
        }
        if (!has_access(flags)) continue;
        uint64_t run = 0;
        while (p + run < end && !mem_pt(mem, p + run)) run++;
        if (!anon_pages_reserve(run)) return -ENOMEM;
        void* host = anon_host_block(run, P_READ | P_WRITE);
        if (host == MAP_FAILED) {
            anon_pages_precharged(0);
            anon_pages_unreserve(run);
            return -ENOMEM;
        }
        ATOMIC_INC(st_anon_mmaps, 1);
        ATOMIC_INC(st_anon_pages_mapped, run);
        int err = pt_map(mem, p, run, host, 0, flags | P_ANONYMOUS);
        if (err < 0) {
            munmap(host, run * PAGE_SIZE);
            anon_pages_precharged(0);
            anon_pages_unreserve(run);
            return err;
        }
        anon_pages_charge_mapped(run);
        p += run - 1;
    }
    dropped.flush();
    // New pages only ever get fresh host blocks here (pt_map).
    flags_changed(mem);
    return 0;
}

static bool host_touched(struct mem* mem, uint64_t first, uint64_t end);

int pt_move(struct mem* mem, uint64_t from, uint64_t to, uint64_t pages, bool share, uint32_t left) {
    if (pages == 0) return 0;
    const uint64_t end = from + pages;
    // Everything that can fail comes first: the reservations' pieces for
    // the new place, the piece a reservation reaching past both ends of the
    // range keeps above it, the reservation left behind, and the tables
    // that will hold the new place's entries.
    struct reservation* pieces = nullptr;
    struct reservation* split = nullptr;
    struct reservation* behind = nullptr;
    // Pages moved with any of them touched keep where they were made (so
    // that the listing keeps them apart from the maps they land beside);
    // untouched ones are as if made where they land.
    const uint32_t by = host_touched(mem, from, end) ? (uint32_t)(to - from) : 0;
    const bool keep = by != 0;
    const uint32_t was = moved_by_at(mem, from);  // the old place's, for what DONTUNMAP leaves there
    auto give_up = [&] {
        while (pieces) {
            struct reservation* n = pieces->next;
            free(pieces);
            pieces = n;
        }
        free(split);
        free(behind);
        return -ENOMEM;
    };
    for (struct reservation* r = mem->reservations; r; r = r->next) {
        const uint64_t lo = r->start > from ? r->start : from;
        const uint64_t hi = r->start + r->count < end ? r->start + r->count : end;
        if (lo >= hi) continue;
        auto* c = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
        if (!c) return give_up();
        *c = {lo - from + to, hi - lo, r->flags, pieces, r->pd, r->pd ? r->offset + (lo - r->start) * PAGE_SIZE : 0,
              keep ? r->moved_by + by : 0};
        pieces = c;
        if (!share && r->start < from && r->start + r->count > end) {
            split = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
            if (!split) return give_up();
        }
    }
    if (left) {
        behind = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
        if (!behind) return give_up();
    }
    for (uint64_t p = from; p < end; mem_next_page(mem, &p)) {
        if (!mem_pt(mem, p) || pt_lookup(mem, p - from + to, true)) continue;
        return give_up();
    }
    while (pieces) {
        struct reservation* c = pieces;
        pieces = c->next;
        if (c->pd) __atomic_add_fetch(&c->pd->refcount, 1, __ATOMIC_RELAXED);
        c->next = mem->reservations;
        mem->reservations = c;
    }
    // (The pieces just added lie outside [from, end).)
    if (!share) (void)remove_reservations(mem, from, pages, &split);  // (split is the spare: it cannot fail)
    free(split);
    int64_t counted = 0;
    for (uint64_t p = from; p < end; mem_next_page(mem, &p)) {
        struct pt_entry* e = mem_pt(mem, p);
        if (!e) continue;
        struct pt_entry* d = pt_lookup(mem, p - from + to, false);
        d->data = e->data;
        d->offset = e->offset;
        d->moved_by = keep ? e->moved_by + by : 0;
        // Nothing is translated at the new place yet.
        const uint32_t f = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & ~P_CODE;
        __atomic_store_n(&d->flags, f, __ATOMIC_RELEASE);
        if (share) {
            __atomic_add_fetch(&e->data->refcount, 1, __ATOMIC_RELAXED);
            if ((f & P_ANONYMOUS) && has_access(f)) counted++;
        } else {
            // The entry and its charge go with the page: the old place
            // holds nothing, and its translations go.
            zerudozu_invalidate_page(mem->mmu.zerudozu, p);
            e->data = nullptr;
        }
    }
    if (counted) __atomic_add_fetch(&anon_page_count, counted, __ATOMIC_RELAXED);
    if (behind) {
        *behind = {from, pages, left | P_ANONYMOUS, mem->reservations, nullptr, 0, was};
        mem->reservations = behind;
    } else if (!share && end - 1 > mem->search_hint) {
        mem->search_hint = end - 1;
    }
    changes_bump(mem);
    return 0;
}

int pt_copy_on_write(struct mem* src, struct mem* dst, uint64_t start, uint64_t pages) {
    uint64_t end = start + pages;
    int64_t counted = 0;
    int err = 0;
    for (uint64_t p = start; p < end && err == 0; mem_next_page(src, &p)) {
        struct pt_entry* e = mem_pt(src, p);
        if (!e) continue;
        if (mem_pt(dst, p)) pt_unmap_always(dst, p, 1);
        if (!(e->flags & P_SHARED)) __atomic_or_fetch(&e->flags, P_COW, __ATOMIC_ACQ_REL);
        struct pt_entry* d = pt_lookup(dst, p, true);
        if (!d) {
            err = -ENOMEM;
            break;
        }
        __atomic_add_fetch(&e->data->refcount, 1, __ATOMIC_RELAXED);
        d->data = e->data;
        d->offset = e->offset;
        d->moved_by = e->moved_by;
        uint32_t f = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & ~P_CODE;
        __atomic_store_n(&d->flags, f, __ATOMIC_RELEASE);
        if ((f & P_ANONYMOUS) && has_access(f)) counted++;
    }
    __atomic_add_fetch(&anon_page_count, counted, __ATOMIC_RELAXED);
    // (The child's pages are its parent's blocks.)
    for (size_t i = 0; i < 16; i++)
        __atomic_or_fetch(&dst->files_mapped[i], __atomic_load_n(&src->files_mapped[i], __ATOMIC_SEQ_CST),
                          __ATOMIC_SEQ_CST);
    // (A copy short of a page or a reservation is no copy: the caller
    // gives the whole space up, -ENOMEM.)
    for (struct reservation* r = src->reservations; r && err == 0; r = r->next) {
        auto* c = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
        if (!c) {
            err = -ENOMEM;
            break;
        }
        // A private file map's pages not yet touched are the file's pages
        // in both spaces, held in one host block: each space's first store
        // into one takes a copy of its own.
        if (r->pd && !(r->flags & P_SHARED)) r->flags |= P_COW;
        *c = *r;
        if (c->pd) __atomic_add_fetch(&c->pd->refcount, 1, __ATOMIC_RELAXED);
        c->next = dst->reservations;
        dst->reservations = c;
    }
    changes_bump(src);
    changes_bump(dst);
    return err;
}

// Linux's stack_guard_gap, in pages: a stack grows no nearer than this to
// the map below it, and no map is placed nearer than this below a stack.
constexpr uint64_t kStackGuardGap = 256;

// Whether a map of `pages` at `start` would end within the guard gap below
// a stack region (the first page mapped or held above it is a stack's
// lowest, less than the gap away): *low gets that page. Such a place is
// never picked for a map, nor a hint taken there, as Linux keeps the room
// for the stack to grow.
static bool in_guard_gap(struct mem* mem, uint64_t start, uint64_t pages, uint64_t* low) {
    const uint64_t end = start + pages;
    const uint64_t limit = std::min(end + kStackGuardGap, MEM_PAGES);
    uint64_t found = limit;
    uint32_t flags = 0;
    for (uint64_t p = end; p < limit; mem_next_page(mem, &p)) {
        if (const struct pt_entry* e = mem_pt(mem, p)) {
            found = p;
            flags = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
            break;
        }
    }
    for (struct reservation* r = mem->reservations; r; r = r->next)
        if (r->start >= end && r->start < found) {
            found = r->start;
            flags = r->flags;
        }
    if (found == limit || !(flags & P_GROWSDOWN)) return false;
    *low = found;
    return true;
}

bool pt_hint_fits(struct mem* mem, uint64_t start, uint64_t pages) {
    uint64_t low;
    return pt_is_hole(mem, start, pages) && !in_guard_gap(mem, start, pages, &low);
}

// Highest run of `pages` unmapped pages ending at or below `top`, all above page 256.
static uint64_t pt_find_hole_from(struct mem* mem, uint64_t pages, uint64_t top) {
    if (top < 257 || pages == 0) return MEM_PAGES;
    uint64_t run = 0;
    int64_t p = (int64_t)top;
    while (p > 256) {
        int level = pt_missing_level(mem, (uint64_t)p);
        if (level < 3) {
            uint64_t span = 1ull << kLevelShift[level];
            uint64_t base = (uint64_t)p & ~(span - 1);
            if (base < 257) base = 257;
            run += (uint64_t)p - base + 1;
            if (run >= pages) return (uint64_t)p - ((uint64_t)p - base + 1) + 1 + (run - pages);
            p = (int64_t)base - 1;
            continue;
        }
        if (mem_pt(mem, (uint64_t)p)) {
            run = 0;
        } else if (++run >= pages) {
            return (uint64_t)p;
        }
        p--;
    }
    return MEM_PAGES;
}

static uint64_t pt_find_hole_high(struct mem* mem, uint64_t pages) {
    const uint64_t slot = 1ull << 27;
    uint64_t run_start = MEM_PAGES, run = 0;
    for (uint64_t s = 0x100000 & ~(slot - 1); s < MEM_PAGES; s += slot) {
        uint64_t from = s < 0x100000 ? 0x100000 : s;
        uint64_t to = s + slot;
        if (to > 0xfffffffffull) to = 0xfffffffffull;
        bool free_slot = !mem->pgdir[(s >> 27) & 0x1ff] && !reservation_overlaps(mem, from, to - from, nullptr);
        if (!free_slot) {
            run = 0;
            run_start = MEM_PAGES;
            continue;
        }
        if (run_start == MEM_PAGES) run_start = from;
        run += to - from;
        if (run >= pages) return run_start;
    }
    return MEM_PAGES;
}

static uint64_t pt_find_hole_impl(struct mem* mem, uint64_t pages, bool for_reservation) {
    if (for_reservation) {
        uint64_t h = pt_find_hole_high(mem, pages);
        if (h != MEM_PAGES && !reservation_overlaps(mem, h, pages, nullptr)) return h;
    }
    // Ordinary mappings stay below page 0xefffd (the stack area starts there).
    const uint64_t default_top = 0xefffc;
    uint64_t top = default_top;
    if (mem->search_hint >= 1 && mem->search_hint <= default_top && mem->search_hint > pages + 256)
        top = mem->search_hint;
    for (int pass = 0; pass < 2; pass++) {
        for (int tries = 0; tries < 10; tries++) {
            uint64_t h = pt_find_hole_from(mem, pages, top);
            if (h == MEM_PAGES) break;
            struct reservation* r = nullptr;
            uint64_t low;
            if (reservation_overlaps(mem, h, pages, &r)) {
                if (r->start == 0) break;
                top = r->start - 1;
            } else if (in_guard_gap(mem, h, pages, &low)) {
                if (low <= kStackGuardGap) break;
                top = low - kStackGuardGap - 1;
            } else {
                mem->search_hint = h ? h - 1 : 0;
                return h;
            }
        }
        if (top >= default_top) break;
        top = default_top;
    }
    if (!for_reservation) {
        uint64_t h = pt_find_hole_high(mem, pages);
        if (h != MEM_PAGES && !reservation_overlaps(mem, h, pages, nullptr)) return h;
    }
    return MEM_PAGES;
}

uint64_t pt_find_hole(struct mem* mem, uint64_t pages) { return pt_find_hole_impl(mem, pages, false); }
uint64_t pt_find_hole_for_reservation(struct mem* mem, uint64_t pages) { return pt_find_hole_impl(mem, pages, true); }

static void pt_node_free(void** table, int level) {
    if (!table) return;
    if (level < 3)
        for (int i = 0; i < 512; i++) pt_node_free(static_cast<void**>(table[i]), level + 1);
    free(table);
}

void mem_destroy(struct mem* mem) {
    if (ziv_verbose_trace_enabled)
        fprintf(stderr, "[zIV][MEM-DESTROY] pid=%d mem=%p seq=%llu rwlock_val=%d holder_pid=%d\n", ziv_current_pid(),
                (void*)mem, (unsigned long long)mem->seq, mem->lock.val, mem->lock.pid);
    pthread_mutex_lock(&spaces_lock);
    while (mem->cut_busy) pthread_cond_wait(&spaces_cond, &spaces_lock);
    auto& all = spaces();
    for (size_t i = 0; i < all.size(); i++)
        if (all[i] == mem) {
            all[i] = all.back();
            all.pop_back();
            break;
        }
    pthread_mutex_unlock(&spaces_lock);
    write_wrlock(&mem->lock);
    // The translations go first, all at once: unmapped page by page, each
    // code page retired its blocks and undid their chains one by one (a
    // python start's 20 000 blocks, in some 500 passes over the cache).
    zerudozu_free(mem->mmu.zerudozu);
    mem->mmu.zerudozu = nullptr;
    pt_unmap_always(mem, 0, MEM_PAGES);
    while (mem->reservations) {
        struct reservation* r = mem->reservations;
        mem->reservations = r->next;
        reservation_free(r);
    }
    pt_node_free(mem->pgdir, 0);
    mem->pgdir = nullptr;
    write_wrunlock(&mem->lock);
    wrlock_destroy(&mem->lock);
    pthread_mutex_destroy(&mem->other_lock);
    pthread_mutex_destroy(&mem->mmu.registry_lock);
}

// Drop the read lock for the write lock and back.
static void to_write(struct mem* mem) {
    read_wrunlock(&mem->lock);
    __write_wrlock(&mem->lock, __FILE__, __LINE__);
}
static void to_read(struct mem* mem) {
    write_wrunlock(&mem->lock);
    read_wrlock(&mem->lock);
}

static bool next_mapped_above(struct mem* mem, uint64_t page, uint64_t* found) {
    uint64_t p = page;
    for (mem_next_page(mem, &p); p < MEM_PAGES; mem_next_page(mem, &p)) {
        if (mem_pt(mem, p)) {
            *found = p;
            return true;
        }
    }
    return false;
}

// The stack region (pages mapped P_GROWSDOWN: the main thread's stack, a
// MAP_GROWSDOWN map) that `page` lies below with nothing mapped or held
// between: *above gets its lowest page.
static bool stack_above(struct mem* mem, uint64_t page, uint64_t* above) {
    return next_mapped_above(mem, page, above) && (mem_pt(mem, *above)->flags & P_GROWSDOWN) &&
           !reservation_overlaps(mem, page, *above - page, nullptr);
}

// Whether the stack may take `page` as its lowest page for the map below
// it: the nearest map below (an entry or a reservation) lies at least the
// guard gap below, unless it is a stack itself or has no access, as Linux
// passes those over (a PROT_NONE guard, a thread's stack under another).
static bool clear_of_guard_gap(struct mem* mem, uint64_t page) {
    const uint64_t floor = page > kStackGuardGap ? page - kStackGuardGap : 0;
    // The highest entry below `page` down to the floor, a leaf table at a
    // time (a missing table is a run of nothing).
    uint64_t found = MEM_PAGES;
    for (uint64_t p = page; p > floor && found == MEM_PAGES;) {
        const uint64_t last = p - 1;
        const int level = pt_missing_level(mem, last);
        const uint64_t base = level < 3 ? last & ~((1ull << kLevelShift[level]) - 1) : last & ~0x1ffull;
        if (level == 3) {
            const struct pt_entry* leaf = pt_lookup(mem, base, false);
            for (uint64_t q = last + 1; q > base && q > floor; q--)
                if (leaf[q - 1 - base].data) {
                    found = q - 1;
                    break;
                }
        }
        p = base;
    }
    uint32_t flags = found != MEM_PAGES ? mem_pt(mem, found)->flags : 0;
    for (struct reservation* r = mem->reservations; r; r = r->next) {
        const uint64_t end = r->start + r->count;
        if (end <= page && end > floor && (found == MEM_PAGES || end - 1 > found)) {
            found = end - 1;
            flags = r->flags;
        }
    }
    return found == MEM_PAGES || (flags & P_GROWSDOWN) || !has_access(flags);
}

// The top of the stack region whose lowest page is `low` (the first page
// above it that is not the region's), or MEM_PAGES where it lies more than
// `most` pages above `page`. Known at once for the region last grown;
// walked to otherwise, only as far as `most` reaches. Read lock held.
static uint64_t stack_top(struct mem* mem, uint64_t low, uint64_t page, uint64_t most) {
    if (mem->stack_known && mem->stack_low == low &&
        mem->stack_changes == __atomic_load_n(&mem->mmu.changes, __ATOMIC_ACQUIRE))
        return mem->stack_top - page <= most ? mem->stack_top : MEM_PAGES;
    uint64_t top = low;
    while (top - page <= most && top < MEM_PAGES) {
        const struct pt_entry* e = mem_pt(mem, top);
        if (!e || !(__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & P_GROWSDOWN)) break;
        top++;
    }
    return top - page <= most ? top : MEM_PAGES;
}

// Whether the region above `page` (its lowest page *low) may grow down to
// it: within the limit (`most` pages from its top, *top then set when
// known) and clear of the guard gap.
static bool may_grow(struct mem* mem, uint64_t page, uint64_t most, uint64_t* low, uint64_t* top) {
    if (!stack_above(mem, page, low) || !clear_of_guard_gap(mem, page)) return false;
    *top = MEM_PAGES;
    if (most == UINT64_MAX) return true;
    *top = stack_top(mem, *low, page, most);
    return *top != MEM_PAGES;
}

// Grows the stack region above `page` down to it, for any access there: the
// process's own (the fault path) and a system call's check of its buffer and
// its copy alike, so that a call into stack pages not yet touched does what
// touching them first would. The region is one run of pages from its top
// down, as Linux's stack is one map: pages left out between would be a hole
// another map could take. It grows while its size from its top stays within
// RLIMIT_STACK, and not to within the guard gap of the map below it; else
// nothing grows, and the access faults (SIGSEGV for the process, EFAULT for
// a call). False where no region is there to grow or it may not. A growth
// costs what it adds: the region's top is kept from the last growth, not
// walked to again. Read lock held (dropped and taken again inside).
static bool grow_stack(struct mem* mem, uint64_t page) {
    struct task* t = ziv_current_task();
    const uint64_t limit = t ? ziv_task_stack_limit(t) : UINT64_MAX;
    const uint64_t most = limit == UINT64_MAX ? UINT64_MAX : (limit + 0x20000) / PAGE_SIZE;
    uint64_t above, top;
    if (!may_grow(mem, page, most, &above, &top)) return false;
    to_write(mem);
    bool grew = true;
    // (Another thread may have grown it, or mapped a page between, meanwhile.)
    if (!mem_pt(mem, page)) {
        grew = may_grow(mem, page, most, &above, &top);
        if (grew) {
            // The new pages are the region's, as its lowest page is mapped
            // (an executable stack stays executable).
            const struct pt_entry* low = mem_pt(mem, above);
            const uint32_t grown = (low->flags & (P_RWX | P_MAP_KIND)) | P_GROWSDOWN;
            const uint64_t n = above - page;
            const bool reserved = anon_pages_reserve((int64_t)n);
            if (n > 1 && reserved)
                pt_map_nothing(mem, page, n, grown);
            else {
                if (reserved && n > 1) anon_pages_unreserve((int64_t)n);
                pt_map_cluster(mem, page, grown, nullptr, nullptr, nullptr);
            }
            mem_moved_like(mem, page, n, above);
            // (Its top is known from here on only where it was walked to,
            // as without a limit nothing walks, and only where the whole
            // run was made: a page alone, where the memory cap had no room
            // for more, leaves a hole that ends the region at it.)
            mem->stack_known = top != MEM_PAGES && mem_pt(mem, page) && mem_pt(mem, above - 1);
            mem->stack_low = page;
            mem->stack_top = top;
            mem->stack_changes = __atomic_load_n(&mem->mmu.changes, __ATOMIC_ACQUIRE);
        }
    }
    to_read(mem);
    return grew;
}

// Whether the entry's host block is private memory that no other entry of
// any address space refers to (the caller holds the write lock, which a
// fork of this space also takes to share it).
static bool sole_private_owner(const struct pt_entry* e) {
    const struct page_data* pd = e->data;
    return pd && !pd->fd && !pd->name && pd->data != vdso_data && !(e->flags & P_SHARED) &&
           __atomic_load_n(&pd->refcount, __ATOMIC_ACQUIRE) == 1;
}

// had_code (for a write): whether the page held translated code when the
// write took it (see code_written).
// Clears the page's code mark, if it has one, and tells every thread that
// its translations may be stale. True when this call cleared it.
static bool take_code_mark(struct mem* mem, struct pt_entry* e) {
    if (!e || !(__atomic_load_n(&e->flags, __ATOMIC_SEQ_CST) & P_CODE)) return false;
    if (!(__atomic_fetch_and(&e->flags, ~P_CODE, __ATOMIC_SEQ_CST) & P_CODE)) return false;
    flags_changed(mem);
    return true;
}

// Entries for the pages of a file map's reservation around `page` (those
// of its 2 MiB line: one leaf table), made when it is touched: none when
// the host page behind `page` cannot be read (past the file's end, where
// the access faults), so that touching pages past the end makes nothing.
// The pages past the end among those made fault through their entries, as
// those of a map made at once do. Write lock held.
// Shared anonymous memory held this way (see pt_map_lazy) gets entries
// for the pages of the host page only, as private lazy memory does, and
// they are charged as they are made (the page alone where the cap has no
// room for the rest).
static void commit_file_pages(struct mem* mem, struct reservation* r, uint64_t page) {
    struct page_data* pd = r->pd;
    auto host_at = [&](uint64_t p) { return (char*)pd->data + r->offset + (p - r->start) * PAGE_SIZE; };
    // (The pages past the block's end have no bytes: see
    // pt_map_reserved_block.)
    const uint64_t ends = reservation_bytes_end(r);
    if (page >= ends) return;
    uint32_t probe;
    if (!host_load32(host_at(page), &probe)) return;
    const bool anon = r->flags & P_ANONYMOUS;
    const uint64_t span = !anon ? 512 : real_page_size > PAGE_SIZE ? real_page_size / PAGE_SIZE : 1;
    const uint64_t line = page & ~(span - 1);
    uint64_t lo = line > r->start ? line : r->start;
    uint64_t hi = line + span < r->start + r->count ? line + span : r->start + r->count;
    if (hi > ends) hi = ends;
    int64_t charged = 0;
    if (anon && has_access(r->flags)) {
        for (uint64_t p = lo; p < hi; p++) charged += !mem_pt(mem, p);
        if (!anon_pages_reserve(charged)) {
            lo = page, hi = page + 1, charged = 1;
            if (!anon_pages_reserve(1)) return;
        }
        anon_pages_precharged(0);
    }
    // A private map made writable after it was made: its host block is
    // made so too (the shared map of a file not open for writing never is).
    if (r->flags & P_WRITE) {
        const uintptr_t from = (uintptr_t)host_at(lo) & ~(uintptr_t)(real_page_size - 1);
        const uintptr_t to = ((uintptr_t)host_at(hi) + real_page_size - 1) & ~(uintptr_t)(real_page_size - 1);
        if (mprotect((void*)from, to - from, PROT_READ | PROT_WRITE) != 0) return;
    }
    for (uint64_t p = lo; p < hi; p++) {
        if (mem_pt(mem, p)) continue;
        struct pt_entry* e = pt_lookup(mem, p, true);
        if (!e) continue;
        __atomic_add_fetch(&pd->refcount, 1, __ATOMIC_RELAXED);
        e->data = pd;
        e->offset = r->offset + (p - r->start) * PAGE_SIZE;
        e->moved_by = r->moved_by;
        __atomic_store_n(&e->flags, r->flags, __ATOMIC_RELEASE);
        charged--;
    }
    if (charged > 0) anon_pages_unreserve(charged);
}

struct page_data* mem_page_data(struct mem* mem, uint64_t page, uint64_t* offset) {
    if (struct pt_entry* e = mem_pt(mem, page)) {
        if (offset) *offset = e->offset;
        return e->data;
    }
    struct reservation* r = mem_find_reservation(mem, page);
    if (!r || !r->pd) return nullptr;
    if (offset) *offset = r->offset + (page - r->start) * PAGE_SIZE;
    return r->pd;
}

bool mem_file_reserved(struct mem* mem, uint64_t addr, uint32_t need) {
    const uint64_t page = PAGE(addr);
    if (page >= MEM_PAGES || mem_pt(mem, page)) return false;
    struct reservation* r = mem_find_reservation(mem, page);
    if (!r || !r->pd) return false;
    return need == P_READ ? has_access(r->flags) : (r->flags & need) == need;
}

bool mem_range_covered(struct mem* mem, uint64_t start, uint64_t pages) {
    const uint64_t end = start + pages;
    for (uint64_t p = start; p < end;) {
        if (mem_pt(mem, p)) {
            p++;
            continue;
        }
        struct reservation* r = mem_find_reservation(mem, p);
        if (!r) return false;
        p = r->start + r->count;
    }
    return true;
}

uint64_t mem_first_mapped(struct mem* mem, uint64_t start, uint64_t end) {
    uint64_t p = start;
    while (p < end && p < MEM_PAGES && !mem_pt(mem, p)) mem_next_page(mem, &p);
    return p < end ? p : end;
}

int mem_reservation_protect(struct mem* mem, struct reservation* r, uint64_t start, uint64_t pages, uint32_t prot) {
    auto* n = static_cast<struct reservation*>(malloc(sizeof(struct reservation)));
    if (!n) return -ENOMEM;
    *n = {start, pages, prot | (r->flags & (P_SHARED | P_ANONYMOUS | P_COW | P_MAP_KIND)), nullptr, r->pd,
          r->pd ? r->offset + (start - r->start) * PAGE_SIZE : 0, r->moved_by};
    if (n->pd) __atomic_add_fetch(&n->pd->refcount, 1, __ATOMIC_RELAXED);
    if (mem_remove_reservations(mem, start, pages) < 0) {
        reservation_free(n);
        return -ENOMEM;
    }
    n->next = mem->reservations;
    mem->reservations = n;
    changes_bump(mem);
    return 0;
}

// (With `found`, the page's entry too, for the caller to look at without
// a second walk.)
static void* page_ptr(struct mem* mem, uint64_t addr, int type, bool* had_code,
                      const struct pt_entry** found = nullptr) {
    uint64_t page = PAGE(addr);
    if (page >= MEM_PAGES) return nullptr;
    struct pt_entry* e = mem_pt(mem, page);
    if (!e) {
        // A reserved page is its map's, whatever lies above it; the stack
        // grows only into pages nothing holds.
        if (struct reservation* reserved = mem_find_reservation(mem, page)) {
            // Nothing is committed for an access the page's flags refuse.
            if (type == MEM_READ && !has_access(reserved->flags)) return nullptr;
            if (type == MEM_WRITE && !(reserved->flags & P_WRITE)) return nullptr;
            to_write(mem);
            struct reservation* r = mem_find_reservation(mem, page);
            if (!mem_pt(mem, page) && r && r->pd) {
                commit_file_pages(mem, r, page);
            } else if (!mem_pt(mem, page) && r) {
                uint32_t flags = r->flags & ~P_GROWSDOWN;
                uint64_t c = real_page_size / PAGE_SIZE > 1 ? real_page_size / PAGE_SIZE : 1;
                if (anon_pages_reserve(c)) {
                    uint64_t committed = 0;
                    pt_map_cluster(mem, page, flags, reservation_cluster_ok, r, &committed);
                    if (c > committed) anon_pages_unreserve(c - committed);
                } else if (anon_pages_reserve(1)) {
                    if (c == 1) {
                        uint64_t committed = 0;
                        pt_map_cluster(mem, page, flags, reservation_cluster_ok, r, &committed);
                        if (committed == 0) anon_pages_unreserve(1);
                    } else if (commit_anon(mem, page, 1, flags) == 0) {
                        if (has_access(flags))
                            anon_pages_charge_mapped(1);
                        else
                            anon_pages_precharged(0);
                    } else {
                        anon_pages_precharged(0);
                        anon_pages_unreserve(1);
                    }
                } else {
                    int64_t old = __atomic_fetch_add(&reservation_denied_reported, 1, __ATOMIC_RELAXED);
                    if (old % 4096 == 0)
                        fprintf(stderr,
                                "mem: anon page cap refused lazy commit for pid=%d (page %#llx, %ld denials so far) — "
                                "guest gets SIGSEGV\n",
                                ziv_current_pid(), (unsigned long long)page, (long)(old + 1));
                }
                // (The pages committed are where their reservation moved.)
                if (r->moved_by) {
                    const uint64_t first = page & ~(c - 1);
                    for (uint64_t p = first; p < first + c; p++)
                        if (struct pt_entry* e = mem_pt(mem, p); e && mem_find_reservation(mem, p) == r)
                            e->moved_by = r->moved_by;
                }
            }
            to_read(mem);
        } else if (!grow_stack(mem, page)) {
            return nullptr;
        }
        e = mem_pt(mem, page);
    }
    if (type == MEM_WRITE || type == MEM_WRITE_PTRACE) {
        if ((g_watch_hi | g_watch_hi2) != 0 && watch_page(page)) watch_record_memptr(addr);
        if (!e) return nullptr;
        // A debugger's write into a private page the process cannot write goes to
        // a copy of its own (a file's page stays as it is, and the page's
        // host memory may be read-only), which the process still may not
        // write, nor read where it had no access; a page it has written
        // before is that copy already, and is written in place (taking the
        // write lock would wait for every sibling thread running translated
        // code to leave it).
        const uint32_t before = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
        const bool forced = type == MEM_WRITE_PTRACE && !(before & P_WRITE);
        // Not into a shared map, though: a copy would part the process from
        // the bytes it shares, and the shared bytes are not the debugger's to
        // write (Linux: EIO, whatever the file was opened for).
        if (forced && (before & P_SHARED)) return nullptr;
        // The copy is made of the page's bytes, which a private file map's
        // page past the file's end does not have: the write fails there.
        if (forced && !(before & P_DEBUG_COPY) && !mem_host_readable(mem, addr)) return nullptr;
        if (forced && !(before & P_DEBUG_COPY))
            __atomic_or_fetch(&e->flags, P_DEBUG_COPY | P_COW, __ATOMIC_ACQ_REL);
        else if (!forced && !(before & P_WRITE))
            return nullptr;
        zerudozu_invalidate_page(mem->mmu.zerudozu, page);
        if (take_code_mark(mem, e)) {
            if (had_code) *had_code = true;
            ATOMIC_INC(st_wx_clears, 1);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
        }
        // The copy is made under the write lock, and the read lock taken
        // back after it lets a sibling thread's fork in first, which marks
        // the page shared again: then it is copied again, or a valid
        // buffer written by a system call would answer EFAULT.
        for (int copies = 0; e && (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & P_COW) && copies < 1000; copies++) {
            // Nor does a private file map's page past the file's end (a fork
            // shared it): the store faults there (SIGBUS, see
            // handle_page_fault).
            if (!forced && !mem_host_readable(mem, addr)) return nullptr;
            const size_t fresh_size = real_page_size > PAGE_SIZE ? real_page_size : PAGE_SIZE;
            // A page no other entry shares any more (a parent writing after
            // its child exited) is written in place: its host address stays,
            // so translations made for reading stay right and nothing needs
            // flushing. The read lock's answer is a hint, checked again.
            void* fresh = nullptr;
            if (forced || !sole_private_owner(e)) {
                fresh = mmap(nullptr, fresh_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (fresh == MAP_FAILED) return nullptr;
            }
            to_write(mem);
            e = mem_pt(mem, page);
            if (e && (e->flags & P_COW) && !forced && sole_private_owner(e)) {
                __atomic_and_fetch(&e->flags, ~P_COW, __ATOMIC_ACQ_REL);
            } else if (e && (e->flags & P_COW)) {
                if (!fresh) fresh = mmap(nullptr, fresh_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (fresh == MAP_FAILED) {
                    to_read(mem);
                    return nullptr;
                }
                pt_replace_private_page(mem, page, fresh, PAGE_KEEP_BYTES);
                changes_bump(mem);
                fresh = nullptr;
            }
            if (fresh) munmap(fresh, fresh_size);
            to_read(mem);
            e = mem_pt(mem, page);
        }
    }
    if (!e) return nullptr;
    if (type == MEM_WRITE) {
        uint32_t f = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
        if (!(f & P_WRITE) || (f & P_COW)) return nullptr;
    }
    // A page mprotected to PROT_NONE keeps its host memory readable: its
    // flags alone refuse the read (the TLB fills through here, so every
    // translated load faults on it).
    if (type == MEM_READ && !has_access(__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE))) return nullptr;
    if (found) *found = e;
    return (char*)e->data->data + e->offset + PGOFFSET(addr);
}

void* mem_ptr(struct mem* mem, uint64_t addr, int type) { return page_ptr(mem, addr, type, nullptr); }

// Where a page of a private file mapping lies in its file, as the listing
// of mappings counts it (a block's file offset is that of its host page).
// (Shared maps keep the same.)
static uint64_t page_file_pos(const struct pt_entry* e) {
    return e->data->file_offset + e->offset - e->data->file_offset % real_page_size;
}

int pt_replace_private_page(struct mem* mem, uint64_t page, void* fresh, int fill) {
    const size_t size = real_page_size > PAGE_SIZE ? real_page_size : PAGE_SIZE;
    struct pt_entry* e = mem_pt(mem, page);
    if (!e || !e->data) {
        if (fresh) munmap(fresh, size);
        return 0;
    }
    // A private file page's own copy is still the file's page: named after
    // it, and read from it again when dropped.
    struct fd* file = !(e->flags & P_ANONYMOUS) && e->data->fd ? mem_retain_fd(e->data->fd) : nullptr;
    const uint64_t pos = file ? page_file_pos(e) : 0;
    const uint64_t at = pos % real_page_size;
    if (!fresh && fill == PAGE_KEEP_BYTES) {
        if (file) mem_release_fd(file);
        return -ENOMEM;
    }
    char* bytes = fresh ? static_cast<char*>(fresh) + at : nullptr;
    // A copy is of the file still, for its cuts. A page that a cut under
    // way takes gets none: the cut's walk of this space may be done already
    // (this space's lock is held), and the host file not cut yet.
    const bool of_file = file && fill == PAGE_KEEP_BYTES && e->data->host_file_known;
    const host_file_id id = of_file ? host_file_id{e->data->host_dev, e->data->host_ino} : host_file_id{};
    if (of_file && __atomic_load_n(&cut_pending, __ATOMIC_SEQ_CST) && page_being_cut(e)) {
        if (fresh) munmap(fresh, size);
        mem_release_fd(file);
        return -EFAULT;
    }
    if (fill == PAGE_KEEP_BYTES) {
        // (A truncation of the file since the caller looked leaves the page
        // without bytes: no copy then.)
        if (host_guarded([&](auto touch) {
                touch([&] { memcpy(bytes, (char*)e->data->data + e->offset, PAGE_SIZE); });
                return 0;
            })) {
            munmap(fresh, size);
            if (file) mem_release_fd(file);
            return -EFAULT;
        }
    } else if (file && mem_map_file_page(file, mem, page, pos, e->flags & ~(P_COW | P_DEBUG_COPY | P_CODE)) == 0) {
        // Dropped, a private file page is the file's page again (it follows
        // the file, and past the file's end it has no bytes), as on Linux.
        if (fresh) munmap(fresh, size);
        struct pt_entry* n = mem_pt(mem, page);
        n->data->fd = file;
        n->data->file_offset = pos;
        return 0;
    } else if (!fresh) {
        if (file) mem_release_fd(file);
        return -ENOMEM;
    } else if (file) {
        // (Zeros past the file's end.)
        uint64_t done = 0;
        while (done < PAGE_SIZE) {
            int64_t n = mem_read_file(file, bytes + done, PAGE_SIZE - done, pos + done);
            if (n <= 0) break;
            done += (uint64_t)n;
        }
    }
    uint32_t flags = e->flags & ~P_COW;
    if (fill == PAGE_DROP_BYTES) flags &= ~(P_DEBUG_COPY | P_CODE);
    // (The old page's charge goes when pt_map unmaps it.)
    const bool charged = (flags & P_ANONYMOUS) && has_access(flags);
    if (charged) __atomic_add_fetch(&anon_page_count, 1, __ATOMIC_RELAXED);
    // (Counted before the old block can go: a cut never finds the file
    // unmapped in between.)
    if (of_file) file_block_counted(id, 1);
    int err = pt_map(mem, page, 1, fresh, at, flags);
    if (err < 0) {
        if (charged) __atomic_sub_fetch(&anon_page_count, 1, __ATOMIC_RELAXED);
        if (of_file) file_block_counted(id, -1);
        munmap(fresh, size);
        if (file) mem_release_fd(file);
        return err;
    }
    if (file) {
        struct pt_entry* n = mem_pt(mem, page);
        n->data->fd = file;
        n->data->file_offset = pos - at;
        if (of_file) {
            n->data->host_dev = id.dev;
            n->data->host_ino = id.ino;
            n->data->file_copy = true;
            n->data->host_file_known = true;
        }
    }
    return 0;
}

// After the kernel stored into a page through page_ptr. The blocks
// translated from it were dropped before the store, but another thread of
// the process may have translated it again from the bytes as they were
// until the store ended (it marks the page first, then reads it): those
// blocks go now, every thread's next transfer to them is translated anew.
// Translation holds the cache's lock from reading the bytes to inserting
// the block, so one still under way when the store ended is dropped here
// too. A page nobody translated costs a fence and a load.
static void code_written(struct mem* mem, uint64_t page, bool had_code) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const bool marked = take_code_mark(mem, mem_pt(mem, page));
    if (!had_code && !marked) return;
    zerudozu_invalidate_range(mem->mmu.zerudozu, page, page + 1);
}

void mem_store_done(struct mem* mem, uint64_t page, bool had_code) { code_written(mem, page, had_code); }

// SEGV_ACCERR where the address is mapped (reserved pages included), else
// SEGV_MAPERR.
int mem_segv_reason(struct mem* mem, uint64_t addr) {
    return mem_pt(mem, PAGE(addr)) || mem_find_reservation(mem, PAGE(addr)) ? 2 : 1;
}

// The TLB's fill: a file's page with no bytes (past the file's end) gets
// no entry, so that the translated access that asked faults as itself,
// with the guest's state as at that instruction; an entry would leave the
// access to the host's fault, which finds only the block it was in.
void* mem_mmu_translate(struct mmu* m, uint64_t addr, int type) {
    const struct pt_entry* e;
    void* p = page_ptr(mmu_mem(m), addr, type, nullptr, &e);
    if (!p) return nullptr;
    // Nor a page a cut under way takes, whose bytes may go before the access
    // (the fault waits for the cut: mem_cut_wait). Looked at before the
    // probe: a cut published after this look walks this space once this
    // fill lets go of its lock, and makes the entry stale; looked at after
    // it, the cut might have ended, and the bytes gone, since the probe.
    if (__atomic_load_n(&cut_pending, __ATOMIC_ACQUIRE) && page_being_cut(e)) return nullptr;
    uint32_t probe;
    if (e->data->fd && !host_load32((const char*)p - PGOFFSET(addr), &probe)) return nullptr;
    return p;
}

void* mem_mmu_translate_write_nofault(struct mmu* m, uint64_t addr) {
    struct pt_entry* e = mem_pt(mmu_mem(m), PAGE(addr));
    if (!e) return nullptr;
    uint32_t f = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
    if (f & P_CODE) return nullptr;
    if ((f & (P_WRITE | P_COW)) != P_WRITE) return nullptr;
    return (char*)e->data->data + e->offset + PGOFFSET(addr);
}

int mmu_mark_code_page(struct mmu* m, uint64_t page) {
    struct mem* mem = mmu_mem(m);
    struct pt_entry* e = mem_pt(mem, page);
    if (!e) return -1;
    uint32_t old = __atomic_fetch_or(&e->flags, P_CODE, __ATOMIC_SEQ_CST);
    // The mark is seen before the page's bytes are read (a store that
    // misses it must have ended before the read: see code_written).
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (old & P_CODE) return 0;
    flags_changed(mem);
    return 1;
}

bool mmu_page_executable(struct mmu* m, uint64_t addr) {
    struct pt_entry* e = mem_pt(mmu_mem(m), PAGE(addr));
    return e && e->data && (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & P_EXEC);
}

// Calls each(page, resident) for every mapped page of [first, end), asking
// the host once per run of pages that lie one after another both in the
// guest and in host memory.
template <typename F> static void host_residency(struct mem* mem, uint64_t first, uint64_t end, F each) {
    const uintptr_t host_page = real_page_size;
    uint64_t run_page = 0, run_pages = 0;
    uintptr_t run_host = 0;
    std::vector<unsigned char> vec;
    auto flush = [&] {
        if (!run_pages) return;
        const uintptr_t base = run_host & ~(host_page - 1);
        const uintptr_t stop = (run_host + run_pages * PAGE_SIZE + host_page - 1) & ~(host_page - 1);
        vec.resize((stop - base) / host_page);
        // (Memory the host will not tell about counts as resident.)
        const bool told = mincore((void*)base, stop - base, vec.data()) == 0;
        for (uint64_t i = 0; i < run_pages; i++)
            each(run_page + i, !told || (vec[(run_host + i * PAGE_SIZE - base) / host_page] & 1));
        run_pages = 0;
    };
    for (uint64_t p = first; p < end; mem_next_page(mem, &p)) {
        struct pt_entry* e = mem_pt(mem, p);
        if (!e) continue;
        const uintptr_t host = (uintptr_t)e->data->data + e->offset;
        if (run_pages && run_page + run_pages == p && run_host + run_pages * PAGE_SIZE == host && run_pages < 65536) {
            run_pages++;
            continue;
        }
        flush();
        run_page = p;
        run_host = host;
        run_pages = 1;
    }
    flush();
}

// Whether any page of [first, end) with an entry is one the host holds
// (touched since it was mapped).
static bool host_touched(struct mem* mem, uint64_t first, uint64_t end) {
    bool any = false;
    host_residency(mem, first, end, [&](uint64_t, bool resident) { any = any || resident; });
    return any;
}

void mem_moved_like(struct mem* mem, uint64_t start, uint64_t pages, uint64_t like) {
    const uint32_t by = moved_by_at(mem, like);
    for (uint64_t p = start; p < start + pages; mem_next_page(mem, &p))
        if (struct pt_entry* e = mem_pt(mem, p)) e->moved_by = by;
    for (struct reservation* r = mem->reservations; r; r = r->next)
        if (r->start >= start && r->start + r->count <= start + pages) r->moved_by = by;
}

void mem_residency(struct mem* mem, uint64_t first, uint64_t pages, uint8_t* out) {
    memset(out, 0, pages);
    host_residency(mem, first, first + pages, [&](uint64_t page, bool resident) { out[page - first] = resident; });
    // A file map's pages still without entries are the file's pages all the
    // same: resident where the host holds the file's page, as on Linux.
    const uint64_t end = first + pages;
    const uintptr_t host_page = real_page_size;
    std::vector<unsigned char> vec;
    for (const struct reservation* r = mem->reservations; r; r = r->next) {
        if (!r->pd) continue;
        const uint64_t lo = r->start > first ? r->start : first;
        uint64_t hi = r->start + r->count < end ? r->start + r->count : end;
        const uint64_t ends = reservation_bytes_end(r);
        if (hi > ends) hi = ends;
        if (lo >= hi) continue;
        const uintptr_t at = (uintptr_t)r->pd->data + r->offset + (lo - r->start) * PAGE_SIZE;
        const uintptr_t base = at & ~(host_page - 1);
        const uintptr_t stop = (at + (hi - lo) * PAGE_SIZE + host_page - 1) & ~(host_page - 1);
        vec.assign((stop - base) / host_page, 0);
        if (mincore((void*)base, stop - base, vec.data()) != 0) continue;
        for (uint64_t p = lo; p < hi; p++)
            if (!mem_pt(mem, p)) out[p - first] = vec[(at + (p - lo) * PAGE_SIZE - base) / host_page] & 1;
    }
}

// Of the resident pages at host addresses [host, host + pages * 4096), how
// many the host holds as the file's own pages (of its page cache, not yet
// copied by a write). /proc/self/pagemap tells it per host page; where the
// host does not, a page counts as the file's while it cannot be written.
static int host_pagemap() {
    static int pagemap = -2;
    if (__atomic_load_n(&pagemap, __ATOMIC_ACQUIRE) == -2) {
        int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
        int expected = -2;
        if (!__atomic_compare_exchange_n(&pagemap, &expected, fd, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) && fd >= 0)
            close(fd);
    }
    return __atomic_load_n(&pagemap, __ATOMIC_ACQUIRE);
}

static uint64_t host_file_pages(uintptr_t host, uint64_t pages, bool writable) {
    const int fd = host_pagemap();
    const uintptr_t host_page = real_page_size;
    const uintptr_t first = host / host_page, last = (host + pages * PAGE_SIZE - 1) / host_page;
    std::vector<uint64_t> entries(last - first + 1);
    const size_t want = entries.size() * sizeof(uint64_t);
    if (fd < 0 || pread(fd, entries.data(), want, (off_t)(first * sizeof(uint64_t))) != (ssize_t)want)
        return writable ? 0 : pages;
    constexpr uint64_t kFileOrShared = 1ull << 61;
    uint64_t n = 0;
    for (uint64_t i = 0; i < pages; i++)
        if (entries[(host + i * PAGE_SIZE) / host_page - first] & kFileOrShared) n++;
    return n;
}

bool mem_page_content_own(const struct pt_entry* e) {
    if (!e || !e->data) return false;
    if (!e->data->fd) return true;
    const int fd = host_pagemap();
    const uintptr_t host = (uintptr_t)e->data->data + e->offset;
    uint64_t entry;
    if (fd < 0 || pread(fd, &entry, sizeof entry, (off_t)(host / real_page_size * sizeof entry)) != sizeof entry)
        return false;
    constexpr uint64_t kPresent = 1ull << 63, kFileOrShared = 1ull << 61;
    return (entry & (kPresent | kFileOrShared)) == kPresent;
}

uint64_t mem_resident_pages(struct mem* mem, uint64_t* shared, uint64_t* shmem) {
    uint64_t n = 0, in_shared = 0, in_shmem = 0;
    // Resident pages of private file maps, by runs adjacent in host memory
    // and alike in being writable.
    uintptr_t run_host = 0;
    uint64_t run_pages = 0;
    bool run_writable = false;
    auto flush = [&] {
        if (run_pages) in_shared += host_file_pages(run_host, run_pages, run_writable);
        run_pages = 0;
    };
    host_residency(mem, 0, MEM_PAGES, [&](uint64_t page, bool resident) {
        if (!resident) return;
        n++;
        if (!shared) return;
        // As Linux counts them: the pages of shared maps, and those of
        // private file maps that are still the file's (a program's code).
        const struct pt_entry* e = mem_pt(mem, page);
        if (e->flags & P_SHARED) {
            in_shared++;
            if (e->flags & P_ANONYMOUS) in_shmem++;
            return;
        }
        if (!e->data->fd) return;
        const uintptr_t host = (uintptr_t)e->data->data + e->offset;
        const bool writable = e->flags & P_WRITE;
        if (run_pages && run_host + run_pages * PAGE_SIZE == host && run_writable == writable && run_pages < 65536) {
            run_pages++;
            return;
        }
        flush();
        run_host = host;
        run_pages = 1;
        run_writable = writable;
    });
    flush();
    if (shared) *shared = in_shared;
    if (shmem) *shmem = in_shmem;
    return n;
}

int mmu_code_page_intact(struct mmu* m, uint64_t page) {
    struct pt_entry* e = mem_pt(mmu_mem(m), page);
    return e && (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & P_CODE) ? 1 : 0;
}


bool mem_host_readable(struct mem* mem, uint64_t addr) {
    uint64_t offset = 0;
    const struct page_data* pd = PAGE(addr) < MEM_PAGES ? mem_page_data(mem, PAGE(addr), &offset) : nullptr;
    if (!pd) return true;
    if (offset >= pd->size) return false;
    if (!pd->fd) return true;
    const volatile char* host = (const char*)pd->data + offset + PGOFFSET(addr);
    return host_guarded([&](auto touch) {
               touch([&] { (void)*host; });
               return 0;
           }) == 0;
}

int mem_read(struct mem* mem, uint64_t addr, void* buf, size_t size, int type) {
    return host_guarded([&](auto touch) {
        for (size_t done = 0; done < size;) {
            uint64_t a = addr + done;
            size_t chunk = PAGE_SIZE - PGOFFSET(a);
            if (chunk > size - done) chunk = size - done;
            void* p = mem_ptr(mem, a, type);
            if (!p) return 1;
            touch([&] { memcpy((char*)buf + done, p, chunk); });
            done += chunk;
        }
        return 0;
    });
}

int mem_write(struct mem* mem, uint64_t addr, const void* buf, size_t size, int type) {
    return host_guarded([&](auto touch) {
        for (size_t done = 0; done < size;) {
            uint64_t a = addr + done;
            size_t chunk = PAGE_SIZE - PGOFFSET(a);
            if (chunk > size - done) chunk = size - done;
            bool had_code = false;
            void* p = page_ptr(mem, a, type, &had_code);
            if (!p) return 1;
            touch([&] { memcpy(p, (const char*)buf + done, chunk); });
            code_written(mem, PAGE(a), had_code);
            mem_watch_c_store(a, chunk);
            done += chunk;
        }
        return 0;
    });
}

int mem_update_word(struct mem* mem, uint64_t addr, uint32_t (*update)(uint32_t* word, void* arg), void* arg,
                    uint32_t* old) {
    bool had_code = false;
    uint32_t* p = static_cast<uint32_t*>(page_ptr(mem, addr, MEM_WRITE, &had_code));
    if (!p) return 1;
    if (host_guarded([&](auto touch) {
            touch([&] { *old = update(p, arg); });
            return 0;
        }))
        return 1;
    code_written(mem, PAGE(addr), had_code);
    mem_watch_c_store(addr, 4);
    return 0;
}

static int user_copy(struct task* task, uint64_t addr, void* rbuf, const void* wbuf, size_t size, int type) {
    if (size == 0) return 0;
    struct mem* mem = task ? ziv_task_mem(task) : nullptr;
    if (!mem) return 1;
    read_wrlock(&mem->lock);
    int rc = rbuf ? mem_read(mem, addr, rbuf, size, type) : mem_write(mem, addr, wbuf, size, type);
    read_wrunlock(&mem->lock);
    return rc;
}

int user_read_task(struct task* task, uint64_t addr, void* buf, size_t size) {
    return user_copy(task, addr, buf, nullptr, size, MEM_READ);
}
int user_write_task(struct task* task, uint64_t addr, const void* buf, size_t size) {
    return user_copy(task, addr, nullptr, buf, size, MEM_WRITE);
}
int user_write_task_ptrace(struct task* task, uint64_t addr, const void* buf, size_t size) {
    return user_copy(task, addr, nullptr, buf, size, MEM_WRITE_PTRACE);
}
int user_read_task_ptrace(struct task* task, uint64_t addr, void* buf, size_t size) {
    return user_copy(task, addr, buf, nullptr, size, MEM_READ_PTRACE);
}
int user_read(uint64_t addr, void* buf, size_t size) { return user_read_task(ziv_current_task(), addr, buf, size); }
int user_write(uint64_t addr, const void* buf, size_t size) {
    return user_write_task(ziv_current_task(), addr, buf, size);
}

size_t user_accessible(uint64_t addr, size_t size, bool write) {
    struct task* t = ziv_current_task();
    struct mem* mem = t ? ziv_task_mem(t) : nullptr;
    if (!mem || !size) return 0;
    read_wrlock(&mem->lock);
    size_t ok = 0;
    while (ok < size) {
        const uint64_t a = addr + ok;
        const uint64_t page = PAGE(a);
        if (a < addr || page >= MEM_PAGES) break;
        const size_t span = PAGE_SIZE - PGOFFSET(a);
        bool good;
        if (const struct pt_entry* e = mem_pt(mem, page)) {
            const uint32_t flags = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
            // (A file map's page past the file's end faults too.)
            good = (write ? (flags & P_WRITE) != 0 : has_access(flags)) && mem_host_readable(mem, a);
        } else if (const struct reservation* r = mem_find_reservation(mem, page)) {
            good = write ? (r->flags & P_WRITE) != 0 : has_access(r->flags);
        } else {
            good = mem_ptr(mem, a, write ? MEM_WRITE : MEM_READ) != nullptr;
        }
        if (!good) break;
        ok += span < size - ok ? span : size - ok;
    }
    read_wrunlock(&mem->lock);
    return ok;
}

int user_read_string(uint64_t addr, char* buf, size_t max) {
    if (addr == 0) return 1;
    struct task* t = ziv_current_task();
    struct mem* mem = t ? ziv_task_mem(t) : nullptr;
    if (!mem) return 1;
    read_wrlock(&mem->lock);
    const int rc = host_guarded([&](auto touch) {
        for (size_t i = 0; i < max; i++) {
            const char* p = static_cast<const char*>(mem_ptr(mem, addr + i, MEM_READ));
            if (!p) return 1;
            char c = 0;
            touch([&] { c = *p; });
            buf[i] = c;
            if (c == '\0') break;
        }
        return 0;
    });
    read_wrunlock(&mem->lock);
    return rc;
}

int user_write_string(uint64_t addr, const char* text) {
    if (addr == 0) return 1;
    struct task* t = ziv_current_task();
    struct mem* mem = t ? ziv_task_mem(t) : nullptr;
    if (!mem) return 1;
    read_wrlock(&mem->lock);
    const int rc = host_guarded([&](auto touch) {
        for (size_t i = 0;; i++) {
            bool had_code = false;
            char* p = static_cast<char*>(page_ptr(mem, addr + i, MEM_WRITE, &had_code));
            if (!p) return 1;
            touch([&] { *p = text[i]; });
            code_written(mem, PAGE(addr + i), had_code);
            mem_watch_c_store(addr + i, 1);
            if (text[i] == '\0') break;
        }
        return 0;
    });
    read_wrunlock(&mem->lock);
    return rc;
}

uint32_t mem_watch_peek32_mem(struct mem* mem, uint64_t addr) {
    if (!mem) return 0xdead0001;
    struct pt_entry* e = mem_pt(mem, PAGE(addr));
    if (!e) return 0xdead0002;
    // (A shared file map's page past the file's end has no bytes.)
    uint32_t v = 0;
    if (host_guarded([&](auto touch) {
            touch([&] { memcpy(&v, (char*)e->data->data + e->offset + PGOFFSET(addr), sizeof v); });
            return 0;
        }))
        return 0xdead0003;
    return v;
}

uint32_t mem_watch_peek32(uint64_t addr) {
    struct task* t = ziv_current_task();
    struct mem* mem = t ? ziv_task_mem(t) : nullptr;
    if (!mem) return 0xdead0001;
    return mem_watch_peek32_mem(mem, addr);
}

// A store of `size` bytes at `addr` by the kernel, reported with the first
// byte that lies in a watched range (any byte counts when no range is set).
void mem_watch_c_store_hit(uint64_t addr, uint64_t size) {
    if (size == 0) return;
    uint64_t last = addr + size - 1;
    if (g_watch_hi == 0) {
        c_watch_write_hit(addr);
        return;
    }
    if (addr < g_watch_hi && last >= g_watch_lo)
        c_watch_write_hit(addr > g_watch_lo ? addr : g_watch_lo);
    else if (g_watch_hi2 != 0 && addr < g_watch_hi2 && last >= g_watch_lo2)
        c_watch_write_hit(addr > g_watch_lo2 ? addr : g_watch_lo2);
}

uint32_t vdso_symbol(const char* name) {
    const unsigned char* img = vdso_data;
    auto invalid = [] {
        fputs("invalid vdso. this should never happen.\n", stderr);
        abort();
    };
    uint64_t phoff;
    uint16_t phnum;
    memcpy(&phoff, img + 0x20, 8);
    memcpy(&phnum, img + 0x38, 2);
    const unsigned char* dyn = nullptr;
    for (uint16_t i = 0; i < phnum; i++) {
        const unsigned char* ph = img + phoff + (uint64_t)i * 56;
        uint32_t type;
        memcpy(&type, ph, 4);
        if (type != 2) continue;  // PT_DYNAMIC
        uint64_t off;
        memcpy(&off, ph + 8, 8);
        dyn = img + off;
        break;
    }
    if (!dyn) invalid();
    uint64_t hash = 0, strtab = 0, symtab = 0;
    for (;; dyn += 16) {
        uint64_t tag, val;
        memcpy(&tag, dyn, 8);
        memcpy(&val, dyn + 8, 8);
        if (tag == 0) break;
        if (tag == 4) hash = val;
        if (tag == 5) strtab = val;
        if (tag == 6) symtab = val;
    }
    if (!hash || !strtab || !symtab) invalid();
    uint32_t count;
    memcpy(&count, img + hash + 4, 4);  // nchain: one chain slot per symbol
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char* sym = img + symtab + (uint64_t)i * 24;
        uint32_t st_name;
        uint64_t st_value;
        memcpy(&st_name, sym, 4);
        memcpy(&st_value, sym + 8, 8);
        if (strcmp((const char*)img + strtab + st_name, name) == 0) return (uint32_t)st_value;
    }
    return 0;
}

void ziv_anon_mmap_stats(uint64_t* mmaps, uint64_t* pages) {
    if (mmaps) *mmaps = __atomic_load_n(&st_anon_mmaps, __ATOMIC_RELAXED);
    if (pages) *pages = __atomic_load_n(&st_anon_pages_mapped, __ATOMIC_RELAXED);
}

void ziv_cluster_stats(uint64_t* calls, uint64_t* full, uint64_t* single, uint64_t* why_mapped, uint64_t* why_flags,
                       uint64_t* why_nocluster, uint64_t* why_enomem, uint64_t* pages_committed) {
    uint64_t* outs[] = {calls, full, single, why_mapped, why_flags, why_nocluster, why_enomem, pages_committed};
    uint64_t* ins[] = {&st_cluster_calls,      &st_cluster_full,          &st_cluster_single,
                       &st_cluster_why_mapped, &st_cluster_why_flags,     &st_cluster_why_nocluster,
                       &st_cluster_why_enomem, &st_cluster_pages_committed};
    for (int i = 0; i < 8; i++)
        if (outs[i]) *outs[i] = __atomic_load_n(ins[i], __ATOMIC_RELAXED);
}
