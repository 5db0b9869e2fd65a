// Address spaces, the mapping system calls, and the accounting of anonymous
// guest memory with the memory brake.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"

static std::atomic<uint64_t> g_mm_seq{0};

struct mm* mm_new() {
    auto* m = (struct mm*)calloc(1, sizeof(struct mm));
    if (!m) return nullptr;
    m->refcount = 1;
    mem_init(&m->mem);
    m->mem.seq = ++g_mm_seq;
    return m;
}

struct mm* mm_copy(struct mm* src) {
    auto* m = (struct mm*)malloc(sizeof(struct mm));
    if (!m) return nullptr;
    memcpy((void*)m, (const void*)src, sizeof(struct mm));
    m->refcount = 1;
    mem_init(&m->mem);
    m->mem.seq = ++g_mm_seq;
    // A child's peaks are its own, from its start (as Linux's are).
    m->peak_size = m->peak_resident = 0;
    if (m->exe) fd_retain(m->exe);
    mem_lock_write_backoff(&src->mem);
    const int err = pt_copy_on_write(&src->mem, &m->mem, 0, MEM_PAGES);
    write_wrunlock(&src->mem.lock);
    if (err < 0) {
        // (What was copied goes with it: fork answers ENOMEM.)
        mm_release(m);
        return nullptr;
    }
    return m;
}

struct mm* mm_retain(struct mm* m) {
    __atomic_add_fetch(&m->refcount, 1, __ATOMIC_SEQ_CST);
    return m;
}

void mm_release_from(struct mm* m, const char* caller) {
    if (ziv_verbose_trace_enabled)
        ziv_printk("[zIV][MM-RELEASE-ENTER] pid=%d mm=%p seq=%llu refcount_before=%u, caller=%s\n", current_pid(),
                   (void*)m, (unsigned long long)m->mem.seq, m->refcount, caller);
    if (__atomic_sub_fetch(&m->refcount, 1, __ATOMIC_SEQ_CST) != 0) return;
    if (ziv_verbose_trace_enabled)
        ziv_printk("[zIV][MM-RELEASE] pid=%d mm=%p seq=%llu refcount\u21920, caller=%s\n", current_pid(), (void*)m,
                   (unsigned long long)m->mem.seq, caller);
    if (m->exe) fd_close(m->exe);
    mem_destroy(&m->mem);
    free(m);
}

void mm_release(struct mm* m) { mm_release_from(m, "unknown"); }

void mem_release_fd(struct fd* f) { fd_close(f); }
struct fd* mem_retain_fd(struct fd* f) { return fd_retain(f); }
int64_t mem_read_file(struct fd* f, void* buf, uint64_t size, uint64_t off) {
    return f->ops->pread ? f->ops->pread(f, buf, size, (int64_t)off) : -EIO;
}
int mem_map_file_page(struct fd* f, struct mem* mem, uint64_t page, uint64_t off, uint32_t flags) {
    return f->ops->mmap ? f->ops->mmap(f, mem, page, 1, (int64_t)off, (int)flags, 2 /* MAP_PRIVATE */) : -ENODEV;
}

void mem_lock_write_backoff(struct mem* m) { write_wrlock(&m->lock); }

// ---- anonymous page accounting and the memory brake ----

int64_t anon_page_count = 0;
static std::atomic<int64_t> anon_page_limit{131072};
static thread_local int64_t anon_precharged_pages = 0;
static std::atomic<uint64_t> brake_limit{0}, brake_avail{0}, brake_sample_ms{0};
static std::atomic<int> brake_engaged{0};
static std::atomic<void (*)()> refresh_hook{nullptr};
static std::atomic<uint64_t> last_brake_report_ms{0};
static std::atomic<int64_t> last_cap_report_count{-100000};
static std::atomic<bool> negative_reported{false};

static uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void ziv_set_memory_status(uint64_t limit, uint64_t avail, bool critical) {
    if (limit == 0) return;
    bool was = brake_engaged.load();
    bool engaged = critical || avail * 10 < limit || (was && avail * 100 < limit * 15);
    brake_limit = limit;
    brake_avail = avail;
    brake_engaged = engaged;
    brake_sample_ms = now_ms();
    if (engaged != was)
        ziv_printk("mem: brake %s \u2014 footprint %lu MB / limit %lu MB (avail %lu MB)%s\n",
                   engaged ? "ENGAGED" : "released", (unsigned long)((limit - avail) >> 20),
                   (unsigned long)(limit >> 20), (unsigned long)(avail >> 20),
                   critical ? " [OS pressure critical]" : "");
}

void ziv_set_memory_refresh_hook(void (*hook)()) { refresh_hook = hook; }
uint64_t ziv_memory_sample_age_ms() {
    const uint64_t at = brake_sample_ms.load();
    return at ? now_ms() - at : UINT64_MAX;
}
void ziv_set_anon_page_limit(int64_t pages) {
    if (pages > 0) anon_page_limit = pages < 131072 ? pages : 131072;
}
bool ziv_footprint_mode() { return brake_sample_ms.load() != 0; }

bool anon_pages_reserve(int64_t n) {
    if (brake_sample_ms.load() != 0) {
        if (now_ms() - brake_sample_ms.load() > 2000) {
            if (auto h = refresh_hook.load()) h();
            if (brake_sample_ms.load() == 0) goto allow;
        }
        if (brake_limit.load() && (uint64_t)n * 4096 > brake_limit.load()) return false;
        if (now_ms() - brake_sample_ms.load() > 2000) return false;
        if (brake_engaged.load()) return false;
    allow:
        __atomic_add_fetch(&anon_page_count, n, __ATOMIC_SEQ_CST);
        anon_precharged_pages = n;
        return true;
    }
    int64_t seen = __atomic_load_n(&anon_page_count, __ATOMIC_SEQ_CST);
    if (seen < 0) {
        if (!negative_reported.exchange(true))
            ziv_printk("mmap: BUG anon_page_count went NEGATIVE (%ld pages) \u2014 charge/uncharge asymmetry; the cap is now "
                       "granting free headroom. Clamping to 0.\n",
                       (long)seen);
        __atomic_compare_exchange_n(&anon_page_count, &seen, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    while (true) {
        int64_t cur = __atomic_load_n(&anon_page_count, __ATOMIC_SEQ_CST);
        if (cur + n > anon_page_limit.load()) return false;
        if (__atomic_compare_exchange_n(&anon_page_count, &cur, cur + n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    anon_precharged_pages = n;
    return true;
}

void anon_pages_charge_mapped(int64_t m) {
    int64_t extra = m - anon_precharged_pages;
    if (extra > 0) __atomic_add_fetch(&anon_page_count, extra, __ATOMIC_SEQ_CST);
    anon_precharged_pages = 0;
}
void anon_pages_precharged(int64_t v) { anon_precharged_pages = v; }
int64_t anon_pages_precharge_peek() { return anon_precharged_pages; }
void anon_pages_unreserve(int64_t n) { __atomic_sub_fetch(&anon_page_count, n, __ATOMIC_SEQ_CST); }

void anon_limit_report(const char* what, int64_t n) {
    if (brake_sample_ms.load() != 0) {
        uint64_t now = now_ms();
        if (now - last_brake_report_ms.load() < 2000) return;
        last_brake_report_ms = now;
        uint64_t limit = brake_limit, avail = brake_avail;
        ziv_printk("mmap: memory brake refused %s \u2014 requested %ld pages, app footprint %lu MB / limit %lu MB (avail %lu "
                   "MB)%s. Failing the guest allocation to keep the app below the jetsam line.\n",
                   what, (long)n, (unsigned long)((limit - avail) >> 20), (unsigned long)(limit >> 20),
                   (unsigned long)(avail >> 20), now - brake_sample_ms.load() > 2000 ? " [sampler stale \u2014 failing closed]" : "");
        return;
    }
    int64_t count = __atomic_load_n(&anon_page_count, __ATOMIC_SEQ_CST);
    int64_t last = last_cap_report_count.load();
    if (count - last < 4096 && last - count < 4096) return;
    last_cap_report_count = count;
    int64_t kb = (int64_t)real_page_size / 1024;
    int64_t lim = anon_page_limit.load();
    ziv_printk("mmap: anonymous page cap reached in %s \u2014 in use %ld pages (%ld MB host), requested %ld pages (%ld MB "
               "host), cap %ld pages (%ld MB host, ceiling %ld MB host). Failing the guest allocation instead of letting "
               "the host app be killed by jetsam.\n",
               what, (long)count, (long)(count * kb / 1024), (long)n, (long)(n * kb / 1024), (long)lim,
               (long)(lim * kb / 1024), (long)(131072 * kb / 1024));
}

// ---- mapping system calls ----

constexpr int MAP_SHARED_ = 1, MAP_PRIVATE_ = 2, MAP_FIXED_ = 0x10, MAP_ANONYMOUS_ = 0x20, MAP_GROWSDOWN_ = 0x100,
              MAP_NORESERVE_ = 0x4000, MAP_STACK_ = 0x20000, MAP_FIXED_NOREPLACE_ = 0x100000;

int64_t do_mmap(uint64_t addr, uint64_t len, int prot, int flags, int fdn, int64_t offset) {
    struct mem* mem = current->mem;
    if (len + 4095 < 4096) return -EINVAL;
    if (!(flags & MAP_ANONYMOUS_)) {
        fd_ref f(f_get(fdn));
        if (f && f->ops && dev_maps_as_anonymous(f.get())) {
            // As any file's map: open for reading, and for writing too
            // where the map is shared and writable.
            const uint32_t acc = f->flags & guest::O_ACCMODE_;
            if (acc == guest::O_WRONLY_) return -EACCES;
            if ((flags & MAP_SHARED_) && (prot & 2) && acc != guest::O_RDWR_) return -EACCES;
            if (offset < 0 || (offset & 4095) || (flags & MAP_GROWSDOWN_)) return -EINVAL;
            flags |= MAP_ANONYMOUS_;
        }
    }
    // Only private anonymous memory grows down, as a stack (see grow_stack);
    // a file's map or a shared object is refused the flag, as on Linux.
    if ((flags & MAP_GROWSDOWN_) && (flags & MAP_ANONYMOUS_) && (flags & MAP_SHARED_)) return -EINVAL;
    uint64_t pages = (len + 4095) / 4096;
    uint64_t page;
    bool search = addr == 0;
    // Fixed, but never over a map in use: the range must be free.
    if (flags & MAP_FIXED_NOREPLACE_) {
        if (addr & 4095) return -EINVAL;
        page = addr / 4096;
        if (page + pages >= MEM_PAGES) return -ENOMEM;
        if (!pt_is_hole(mem, page, pages)) return -EEXIST;
        flags |= MAP_FIXED_;
        search = false;
    }
    if (!search) {
        if (addr & 4095) return -EINVAL;
        page = addr / 4096;
        bool ok = addr < (1ull << 32) ? page + pages < 0xfffff : page + pages < MEM_PAGES;
        if (!ok) {
            if (flags & MAP_FIXED_) return -ENOMEM;
            search = true;
        } else if (!(flags & MAP_FIXED_) && !pt_hint_fits(mem, page, pages)) {
            search = true;
        }
    }
    bool big_reserve = len + 4095 >= (128ull << 20) && (flags & MAP_PRIVATE_) && (flags & MAP_ANONYMOUS_) &&
                       !(flags & MAP_SHARED_) && prot == 0;
    if (search) {
        page = big_reserve ? pt_find_hole_for_reservation(mem, pages) : pt_find_hole(mem, pages);
        if (page == MEM_PAGES) return -ENOMEM;
    }
    uint32_t pflags = (uint32_t)prot;
    if (flags & MAP_SHARED_) pflags |= P_SHARED;
    if ((flags & MAP_ANONYMOUS_) && (flags & MAP_NORESERVE_)) pflags |= P_NORESERVE;
    if ((flags & MAP_ANONYMOUS_) && (flags & MAP_STACK_)) pflags |= P_NOHUGE;
    if ((flags & MAP_ANONYMOUS_) && (flags & MAP_GROWSDOWN_)) pflags |= P_GROWSDOWN;
    if (flags & MAP_ANONYMOUS_) {
        if (len + 4095 >= 0x10001000ull && (flags & MAP_NORESERVE_)) {
            // Where the kernel picks the place, a large reserve-less map
            // goes on an aligned line; one asked for goes where asked.
            uint64_t a = pages < 0x40000 ? pages : 0x40000;
            uint64_t aligned = page / a * a;
            if (search && aligned >= 256 && pt_is_hole(mem, aligned, pages)) page = aligned;
            int err = pt_map_lazy(mem, page, pages, pflags);
            if (err < 0) return err;
        } else if (len + 4095 >= (128ull << 20) && prot == 0) {
            int err = pt_map_lazy(mem, page, pages, pflags);
            if (err < 0) return err;
        } else {
            if (prot != 0 && !anon_pages_reserve((int64_t)pages)) {
                anon_limit_report("mmap", (int64_t)pages);
                return -ENOMEM;
            }
            // Private writable data goes on huge pages (when large enough);
            // stacks do not: a thread touches only the top of its stack.
            const bool huge = (flags & MAP_PRIVATE_) && !(flags & (MAP_STACK_ | MAP_GROWSDOWN_)) && (prot & 2);
            int err = pt_map_nothing(mem, page, pages, pflags, huge);
            if (err < 0) {
                if (prot != 0) {
                    anon_pages_precharged(0);
                    anon_pages_unreserve((int64_t)pages);
                }
                return err;
            }
        }
    } else {
        fd_ref f(f_get(fdn));
        if (!f) return -EBADF;
        if (!f->ops || !f->ops->mmap) return -ENODEV;
        // File offsets are 64-bit, page-aligned and not negative.
        if (offset < 0 || (offset & 4095) || (flags & MAP_GROWSDOWN_)) return -EINVAL;
        int64_t off = offset;
        int err = f->ops->mmap(f.get(), mem, page, pages, off, (int)pflags, flags);
        if (err < 0) return err;
        if (struct page_data* pd = mem_page_data(mem, page, nullptr)) {
            pd->fd = fd_retain(f.get());
            pd->file_offset = (uint64_t)off;
        }
    }
    return (int64_t)(page * 4096);
}

int64_t sys_mmap64(int64_t addr, int64_t len, int64_t prot, int64_t flags, int64_t fd, int64_t offset) {
    if (len == 0 || (prot & ~7) || ((flags & MAP_SHARED_) && (flags & MAP_PRIVATE_))) return -EINVAL;
    struct mem* mem = current->mem;
    mem_lock_write_backoff(mem);
    int64_t r = do_mmap((uint64_t)addr, (uint64_t)len, (int)prot, (int)flags, (int)fd, offset);
    write_wrunlock(&mem->lock);
    return r;
}

int64_t sys_munmap(int64_t addr, int64_t len) {
    if ((addr & 4095) || len == 0) return -EINVAL;
    struct mem* mem = current->mem;
    mem_lock_write_backoff(mem);
    // (-ENOMEM where a map would be split in two and there is no memory for
    // the second: nothing is unmapped then, as on Linux.)
    int err = pt_unmap_always(mem, (uint64_t)addr / 4096, ((uint64_t)len + 4095) / 4096);
    write_wrunlock(&mem->lock);
    return err;
}

// How many of the pages [page, page + most) belong to the one map the first
// is part of (0 where it is in none): mapped alike (its kind and
// protection; anonymous memory committed or reserved, a file's pages made
// or held in its reservation) and, for a file map, all of one open file
// and in its order. *kind gets the map's flags.
static uint64_t one_map_pages(struct mem* mem, uint64_t page, uint64_t most, uint32_t* kind) {
    struct pt_entry* first = mem_pt(mem, page);
    struct reservation* held = first ? nullptr : mem_find_reservation(mem, page);
    if (!first && !held) return 0;
    const uint32_t fl = first ? first->flags : held->flags;
    const uint32_t mask = P_RWX | P_SHARED | P_ANONYMOUS | P_GROWSDOWN | P_MAP_KIND;
    *kind = fl;
    struct fd* file = nullptr;
    const struct page_data* block = nullptr;
    uint64_t want = 0;  // the file position (or, for the vdso, the offset) the next page must have
    auto in_order = [&](uint64_t p) {
        if (fl & P_ANONYMOUS) return true;
        uint64_t at = 0;
        const struct page_data* pd = mem_page_data(mem, p, &at);
        if (!pd) return false;
        // The vdso is a map of the image, page after page.
        const uint64_t pos = pd->fd ? pd->file_offset - pd->file_offset % real_page_size + at : at;
        if (p == page) {
            file = pd->fd;
            block = pd;
            want = pos;
        }
        return pos == want && (pd->fd ? pd->fd == file : pd == block && pd->name);
    };
    const uint64_t end = page + most < MEM_PAGES ? page + most : MEM_PAGES;
    uint64_t p = page;
    while (p < end) {
        if (struct pt_entry* e = mem_pt(mem, p)) {
            if ((e->flags & mask) != (fl & mask) || !in_order(p)) break;
            p++;
            want += PAGE_SIZE;
        } else if (struct reservation* res = mem_find_reservation(mem, p)) {
            // (A reservation's pages follow one another in its block.)
            if ((res->flags & mask) != (fl & mask) || !in_order(p)) break;
            const uint64_t to = mem_first_mapped(mem, p, res->start + res->count < end ? res->start + res->count : end);
            want += (to - p) * PAGE_SIZE;
            p = to;
        } else {
            break;
        }
    }
    return p - page;
}

// Maps [at, at + pages) as the continuation of the map whose last page is
// `last`, of kind `fl`: fresh anonymous memory (held, not committed, where
// the map's last page is held: a page of a reservation that was touched is
// held still), the rest of a shared anonymous object, or the file's next
// bytes.
static int64_t extend_map(struct mem* mem, uint64_t last, uint64_t at, uint64_t pages, uint32_t fl) {
    if (pages == 0) return 0;
    uint64_t off = 0;
    struct page_data* pd = mem_page_data(mem, last, &off);
    if ((fl & (P_ANONYMOUS | P_SHARED)) == (P_ANONYMOUS | P_SHARED) && pd) {
        // Shared anonymous memory is one object of the size it was made
        // with: a map of it goes on with the object's next pages, and past
        // the object's end with pages that have no bytes (SIGBUS), however
        // far the map is grown.
        return pt_map_reserved_block(mem, at, pages, fl & (P_RWX | P_SHARED | P_ANONYMOUS | P_MAP_KIND), pd,
                                     off + PAGE_SIZE);
    }
    if (fl & P_ANONYMOUS) {
        const uint32_t flags = fl & (P_RWX | P_SHARED | P_GROWSDOWN | P_MAP_KIND);
        int err = 0;
        if (mem_find_reservation(mem, last)) {
            err = pt_map_lazy(mem, at, pages, flags);
        } else {
            if ((flags & P_RWX) && !anon_pages_reserve((int64_t)pages)) {
                anon_limit_report("mremap", (int64_t)pages);
                return -ENOMEM;
            }
            const bool huge = (flags & P_WRITE) && !(flags & (P_SHARED | P_GROWSDOWN));
            err = pt_map_nothing(mem, at, pages, flags, huge);
            if (err < 0 && (flags & P_RWX)) {
                anon_pages_precharged(0);
                anon_pages_unreserve((int64_t)pages);
            }
        }
        // (The grown part goes on where the map is in its memory.)
        if (err == 0) mem_moved_like(mem, at, pages, last);
        return err;
    }
    struct fd* f = pd ? pd->fd : nullptr;
    if (!f || !f->ops || !f->ops->mmap) return -EFAULT;
    const uint64_t pos = pd->file_offset - pd->file_offset % real_page_size + off + 4096;
    int err = f->ops->mmap(f, mem, at, pages, (int64_t)pos, (int)(fl & (P_RWX | P_SHARED)),
                           fl & P_SHARED ? MAP_SHARED_ : MAP_PRIVATE_);
    if (err < 0) return err;
    if (struct page_data* grown = mem_page_data(mem, at, nullptr)) {
        grown->fd = fd_retain(f);
        grown->file_offset = pos;
    }
    return 0;
}

constexpr uint64_t MREMAP_MAYMOVE_ = 1, MREMAP_FIXED_ = 2, MREMAP_DONTUNMAP_ = 4;

static int64_t do_mremap(struct mm* mm, struct mem* mem, uint64_t addr, uint64_t old_len, uint64_t new_len, uint64_t flags,
                         uint64_t new_addr) {
    const uint64_t page = addr / 4096;
    uint64_t old_pages = old_len / 4096;
    const uint64_t new_pages = new_len / 4096;
    uint32_t fl = 0;
    // The new address is looked at first; then the first page must be in
    // a map, whatever else is asked.
    const bool moving = flags & (MREMAP_FIXED_ | MREMAP_DONTUNMAP_);
    if (moving) {
        if (new_addr & 4095) return -EINVAL;
        if (new_len > MEM_PAGES * 4096 || new_addr > MEM_PAGES * 4096 - new_len) return -EINVAL;
        if (addr + old_len > new_addr && new_addr + new_len > addr) return -EINVAL;
    }
    if (page >= MEM_PAGES || one_map_pages(mem, page, 1, &fl) == 0) return -EFAULT;
    if (!moving && new_pages <= old_pages) {
        // A shrink unmaps the rest, whatever is there, as Linux's does.
        int err = pt_unmap_always(mem, page + new_pages, old_pages - new_pages);
        return err < 0 ? err : (int64_t)addr;
    }
    // A zero length names no pages: a second mapping of the same memory,
    // which only a shared map has.
    const bool twin = old_pages == 0;
    if (twin && !(fl & P_SHARED)) return -EINVAL;
    if (twin && (flags & MREMAP_FIXED_)) {
        // What is at the new place goes first, even where that is the map
        // itself: the second mapping is then made of what is left of it
        // (none at all where its first page went).
        if (pt_unmap_always(mem, new_addr / 4096, new_pages) < 0) return -ENOMEM;
        if (one_map_pages(mem, page, 1, &fl) == 0) return -EFAULT;
    }
    const uint64_t kept = old_pages < new_pages || twin ? old_pages : new_pages;
    const uint64_t span = twin ? one_map_pages(mem, page, new_pages, &fl) : kept;
    if (!twin && one_map_pages(mem, page, kept, &fl) != kept) return -EFAULT;
    if (old_pages > new_pages) {
        // (Only a move to a fixed place gets here with a shrink. The place
        // is cleared first, so that a failure to clear it leaves the map
        // whole.)
        if (pt_unmap_always(mem, new_addr / 4096, new_pages) < 0) return -ENOMEM;
        if (pt_unmap_always(mem, page + new_pages, old_pages - new_pages) < 0) return -ENOMEM;
        old_pages = new_pages;
    }
    uint64_t to = page;
    if (!moving && !twin) {
        // In place where the pages after it are free; else elsewhere, where
        // that is allowed.
        const bool room = page + new_pages <= MEM_PAGES && pt_is_hole(mem, page + old_pages, new_pages - old_pages);
        if (!room && !(flags & MREMAP_MAYMOVE_)) return -ENOMEM;
        if (room) {
            int64_t err = extend_map(mem, page + old_pages - 1, page + old_pages, new_pages - old_pages, fl);
            return err < 0 ? err : (int64_t)addr;
        }
    } else if (!(flags & MREMAP_MAYMOVE_)) {
        // (A second mapping needs a place of its own.)
        return -ENOMEM;
    }
    if (flags & MREMAP_FIXED_) {
        to = new_addr / 4096;
        if (pt_unmap_always(mem, to, new_pages) < 0) return -ENOMEM;
    } else if ((flags & MREMAP_DONTUNMAP_) && new_addr && new_addr / 4096 + new_pages <= MEM_PAGES &&
               pt_hint_fits(mem, new_addr / 4096, new_pages)) {
        // (There the new address is a hint, taken where it is free.)
        to = new_addr / 4096;
    } else {
        // A large map only reserved goes where mmap puts such maps.
        const bool reserved = (fl & P_ANONYMOUS) && mem_find_reservation(mem, page) && new_len >= (128ull << 20);
        to = reserved ? pt_find_hole_for_reservation(mem, new_pages) : pt_find_hole(mem, new_pages);
        if (to == MEM_PAGES) return -ENOMEM;
    }
    // The new place's tail first (the only part that may fail after the
    // move), as the map's continuation; then the pages themselves.
    const uint64_t moved = twin ? span : old_pages;
    if (moved < new_pages) {
        int64_t err = extend_map(mem, page + moved - 1, to + moved, new_pages - moved, fl);
        if (err < 0) return err;
    }
    // DONTUNMAP leaves the old range mapping what it mapped: private
    // anonymous memory as fresh zero pages of the same kind, a private file
    // map as the file's pages again (the copies its stores made go with the
    // move), anything else (shared memory, the vdso's image) as the same
    // pages, a second mapping of them.
    const bool dontunmap = flags & MREMAP_DONTUNMAP_;
    const bool private_anon = (fl & (P_ANONYMOUS | P_SHARED)) == P_ANONYMOUS;
    const uint32_t left = dontunmap && private_anon ? P_ANONYMOUS | (fl & (P_RWX | P_MAP_KIND)) : 0;
    uint64_t at = 0;
    struct page_data* pd = mem_page_data(mem, page, &at);
    fd_ref file(dontunmap && !(fl & (P_ANONYMOUS | P_SHARED)) && pd && pd->fd ? fd_retain(pd->fd) : nullptr);
    const uint64_t pos = file ? pd->file_offset - pd->file_offset % real_page_size + at : 0;
    int err = pt_move(mem, page, to, moved, twin || (dontunmap && !private_anon), left);
    if (err == 0 && file) {
        err = file->ops->mmap(file.get(), mem, page, moved, (int64_t)pos, (int)(fl & P_RWX), MAP_PRIVATE_);
        if (err == 0)
            if (struct page_data* again = mem_page_data(mem, page, nullptr)) {
                again->fd = fd_retain(file.get());
                again->file_offset = pos;
            }
        if (err < 0) {
            // (Nothing is left at the new place: the old one keeps the
            // pages it shared with it.)
            pt_unmap_always(mem, to, moved);
        }
    }
    if (err < 0) {
        pt_unmap_always(mem, to + moved, new_pages - moved);
        return err;
    }
    // Signal handlers return through the vdso, wherever it went.
    if (!twin && mm && mm->vdso >= addr && mm->vdso < addr + moved * 4096) mm->vdso = mm->vdso - addr + to * 4096;
    return (int64_t)(to * 4096);
}

int64_t sys_mremap(int64_t addr, int64_t old_len_, int64_t new_len_, int64_t flags_, int64_t new_addr) {
    // Lengths are whole 64-bit sizes, rounded up to pages as Linux does (the
    // largest round up to 0, which names no pages).
    uint64_t old_len = (uint64_t)old_len_, new_len = (uint64_t)new_len_, flags = (uint64_t)flags_;
    if (flags & ~(MREMAP_MAYMOVE_ | MREMAP_FIXED_ | MREMAP_DONTUNMAP_)) return -EINVAL;
    if ((flags & MREMAP_FIXED_) && !(flags & MREMAP_MAYMOVE_)) return -EINVAL;
    if ((flags & MREMAP_DONTUNMAP_) && !(flags & MREMAP_MAYMOVE_)) return -EINVAL;
    new_len = (new_len + 4095) & ~4095ull;
    if ((addr & 4095) || new_len == 0) return -EINVAL;
    // Neither range may reach past the address space.
    const uint64_t space = MEM_PAGES * 4096;
    if (old_len > space || new_len > space || (uint64_t)addr > space - old_len) return -EINVAL;
    old_len = (old_len + 4095) & ~4095ull;
    // A range kept where it was is never resized (lengths compared in pages).
    if ((flags & MREMAP_DONTUNMAP_) && old_len != new_len) return -EINVAL;
    struct mem* mem = current->mem;
    mem_lock_write_backoff(mem);
    int64_t r = do_mremap(current->mm, mem, (uint64_t)addr, old_len, new_len, flags, (uint64_t)new_addr);
    write_wrunlock(&mem->lock);
    return r;
}

// Reserved pages that become accessible stay reserved with the new
// protection and are committed when touched. Committing them at once would
// turn every thread stack (a reservation of RLIMIT_STACK bytes made
// accessible by mprotect) into that much committed memory, and the fourth
// thread would already be refused by the anonymous page cap.
// The first page of [start, end) that belongs to a shared map of a file not
// open for writing, else end: such a map may never be made writable (a
// private one may, its writes stay its own).
static uint64_t first_shared_map_of_read_only_file(struct mem* mem, uint64_t start, uint64_t end) {
    auto read_only = [](const struct page_data* pd) {
        return pd->fd && (pd->fd->flags & guest::O_ACCMODE_) == guest::O_RDONLY_;
    };
    uint64_t first = end;
    for (struct reservation* r = mem->reservations; r; r = r->next)
        if (r->pd && (r->flags & P_SHARED) && read_only(r->pd) && r->start < first && r->start + r->count > start)
            first = r->start > start ? r->start : start;
    for (uint64_t p = start; p < first; mem_next_page(mem, &p)) {
        const struct pt_entry* e = mem_pt(mem, p);
        if (e && (e->flags & P_SHARED) && read_only(e->data)) return p;
    }
    return first;
}

static int reprotect_reserved(struct mem* mem, uint64_t start, uint64_t pages, uint32_t prot) {
    // As Linux, the maps before one that may not be made writable change,
    // and the call fails there (a hole before it fails the call first).
    const uint64_t refused =
        prot & P_WRITE ? first_shared_map_of_read_only_file(mem, start, start + pages) : start + pages;
    if (!mem_range_covered(mem, start, refused - start)) return -ENOMEM;
    if (refused < start + pages) {
        const int err = refused > start ? reprotect_reserved(mem, start, refused - start, prot) : 0;
        return err < 0 ? err : -EACCES;
    }
    uint64_t p = start;
    while (p < start + pages) {
        if (mem_pt(mem, p)) {
            uint64_t q = p;
            while (q < start + pages && mem_pt(mem, q)) q++;
            int err = pt_set_flags(mem, p, q - p, prot);
            if (err < 0) return err;
            p = q;
            continue;
        }
        struct reservation* r = mem_find_reservation(mem, p);
        const uint64_t r_end = r->start + r->count < start + pages ? r->start + r->count : start + pages;
        const uint64_t q = mem_first_mapped(mem, p, r_end);
        int err = mem_reservation_protect(mem, r, p, q - p, prot);
        if (err < 0) return err;
        p = q;
    }
    mem_changed_pub(mem);
    return 0;
}

int64_t sys_mprotect(int64_t addr, int64_t len, int64_t prot) {
    if ((addr & 4095) || (prot & ~7)) return -EINVAL;
    struct mem* mem = current->mem;
    mem_lock_write_backoff(mem);
    const uint64_t first = (uint64_t)addr / 4096, pages = ((uint64_t)len + 4095) / 4096;
    int r = reprotect_reserved(mem, first, pages, (uint32_t)prot);
    write_wrunlock(&mem->lock);
    return r;
}

// One byte per page of the range: 1 where the page is resident (see
// mem_residency), 0 where it is not or is anonymous memory only reserved. The length is a
// full 64-bit count; any page of the range left unmapped fails the whole
// call with ENOMEM.
int64_t sys_mincore(int64_t addr, int64_t len_, int64_t vec) {
    uint64_t len = (uint64_t)len_;
    if (addr & 4095) return -EINVAL;
    uint64_t first = (uint64_t)addr / 4096;
    if (first >= MEM_PAGES || len > (MEM_PAGES - first) * 4096) return -ENOMEM;
    uint64_t pages = len / 4096 + (len % 4096 != 0);
    if (pages == 0) return 0;
    struct mem* mem = current->mem;
    std::vector<uint8_t> resident;
    try {
        resident.resize(pages);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    read_wrlock(&mem->lock);
    if (!mem_range_covered(mem, first, pages)) {
        read_wrunlock(&mem->lock);
        return -ENOMEM;
    }
    mem_residency(mem, first, pages, resident.data());
    read_wrunlock(&mem->lock);
    if (user_write((uint64_t)vec, resident.data(), pages)) return -EFAULT;
    return 0;
}

int64_t sys_madvise(int64_t addr, int64_t len_, int64_t advice) {
    uint64_t len = (uint64_t)len_;
    if (addr & 4095) return -EINVAL;
    struct mem* mem = current->mem;
    uint64_t first = (uint64_t)addr / 4096;
    if (first >= MEM_PAGES || len > (MEM_PAGES - first) * 4096) return -ENOMEM;
    uint64_t pages = (len + 4095) / 4096;
    // A hole in the range is told (ENOMEM) after the mapped pages got the
    // advice, as Linux does.
    bool hole = false;
    read_wrlock(&mem->lock);
    hole = !mem_range_covered(mem, first, pages);
    read_wrunlock(&mem->lock);
    const int64_t done = hole ? -ENOMEM : 0;
    if (advice != 4) return done;
    static int no_dontneed = -1;
    if (no_dontneed < 0) {
        const char* e = getenv("ZIV_NO_DONTNEED");
        no_dontneed = e && e[0] == '1';
    }
    if (no_dontneed) return done;
    // A private anonymous page the process alone writes is zeroed in place
    // under the read lock, and a private file page the host maps is dropped
    // there; any other private page gets a block of its own (zeros, or the
    // file's bytes), under the write lock. Shared pages keep
    // their bytes: another mapping of the same memory still has them.
    auto in_place = [](const struct pt_entry* e) {
        if ((e->flags & (P_ANONYMOUS | P_WRITE | P_COW | P_CODE | P_SHARED)) == (P_ANONYMOUS | P_WRITE)) return true;
        // A private file map's page that is still the host's own map of
        // the file (copied for a store or not) and no fork shares: the host
        // drops it and reads the file again, its past-the-end pages staying
        // without bytes, as on Linux.
        return e->data->host_file_map && real_page_size == 4096 && !(e->flags & (P_COW | P_SHARED));
    };
    auto droppable = [](const struct pt_entry* e) { return e->data && !(e->flags & P_SHARED) && !e->data->name; };
    const uint64_t end = first + pages;
    bool zeroed = false, others = false;
    // Where guest pages are host pages, the host drops them too (they read
    // as zeros and stop counting as resident, as on Linux), a run of pages
    // adjacent in host memory at once; else the page is cleared.
    uint64_t run_page = 0, run_pages = 0;
    char* run_host = nullptr;
    bool run_file = false;
    auto drop_run = [&] {
        if (!run_pages) return;
        if (madvise(run_host, run_pages * 4096, MADV_DONTNEED) != 0 && !run_file)
            memset(run_host, 0, run_pages * 4096);
        // (Another thread may have translated them meanwhile.)
        for (uint64_t i = 0; i < run_pages; i++) {
            mem_store_done(mem, run_page + i, false);
            mem_watch_c_store((run_page + i) * 4096, 4096);
        }
        run_pages = 0;
    };
    read_wrlock(&mem->lock);
    for (uint64_t p = first; p < end; mem_next_page(mem, &p)) {
        struct pt_entry* e = mem_pt(mem, p);
        if (!e || !droppable(e)) continue;
        if (!in_place(e)) {
            others = true;
            continue;
        }
        char* host = (char*)e->data->data + e->offset;
        zeroed = true;
        if (real_page_size != 4096) {
            memset(host, 0, 4096);
            mem_store_done(mem, p, false);
            mem_watch_c_store(p * 4096, 4096);
            continue;
        }
        const bool file = e->data->host_file_map;
        if (run_pages && run_page + run_pages == p && run_host + run_pages * 4096 == host && run_file == file) {
            run_pages++;
            continue;
        }
        drop_run();
        run_page = p;
        run_host = host;
        run_pages = 1;
        run_file = file;
    }
    drop_run();
    read_wrunlock(&mem->lock);
    if (zeroed) mem_changed_pub(mem);
    if (!others) return done;
    const size_t size = real_page_size > 4096 ? real_page_size : 4096;
    int err = 0;
    mem_lock_write_backoff(mem);
    for (uint64_t p = first; p < end && err == 0; mem_next_page(mem, &p)) {
        struct pt_entry* e = mem_pt(mem, p);
        if (!e || !droppable(e) || in_place(e)) continue;
        void* fresh = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        err = pt_replace_private_page(mem, p, fresh == MAP_FAILED ? nullptr : fresh, PAGE_DROP_BYTES);
    }
    write_wrunlock(&mem->lock);
    return err ? err : done;
}

int64_t sys_brk(int64_t addr_) {
    uint64_t addr = (uint64_t)addr_;
    struct mm* m = current->mm;
    struct mem* mem = &m->mem;
    mem_lock_write_backoff(mem);
    if (addr >= m->start_brk) {
        uint64_t old_end = (m->brk + 4095) / 4096, new_end = (addr + 4095) / 4096;
        if (addr <= m->brk) {
            // (The break stays where it was if its pages cannot go.)
            if (new_end >= old_end || pt_unmap_always(mem, new_end, old_end - new_end) == 0) m->brk = addr;
        } else if (new_end == old_end) {
            m->brk = addr;
        } else {
            uint64_t n = new_end - old_end;
            if (pt_is_hole(mem, old_end, n)) {
                if (!anon_pages_reserve((int64_t)n)) {
                    anon_limit_report("brk", (int64_t)n);
                } else if (pt_map_nothing(mem, old_end, n, P_WRITE | P_READ) < 0) {
                    anon_pages_precharged(0);
                    anon_pages_unreserve((int64_t)n);
                } else {
                    m->brk = addr;
                }
            }
        }
    }
    int64_t r = (int64_t)m->brk;
    write_wrunlock(&mem->lock);
    return r;
}

int64_t sys_membarrier(int64_t cmd, int64_t flags) {
    if (flags != 0) return -EINVAL;
    switch (cmd) {
        case 1:
        case 2:
        case 8:
        case 32: __atomic_thread_fence(__ATOMIC_SEQ_CST); return 0;
        case 4:
        case 16:
        case 64: return 0;
        case 0: return 127;
        default: return -EINVAL;
    }
}

// A range with a page left unmapped fails with ENOMEM, as mincore does
// (programs and unwinders ask msync whether an address is mapped). With
// MS_SYNC the files of the range's shared maps are flushed to their disk;
// their bytes are the host's own maps of the files, so MS_ASYNC has
// nothing to start and MS_INVALIDATE nothing to drop.
int64_t sys_msync(int64_t addr, int64_t len_, int64_t flags) {
    constexpr int64_t kAsync = 1, kInvalidate = 2, kSync = 4;
    if ((flags & ~(kAsync | kInvalidate | kSync)) || (addr & 4095) || ((flags & kAsync) && (flags & kSync)))
        return -EINVAL;
    const uint64_t len = (uint64_t)len_;
    const uint64_t first = (uint64_t)addr / 4096;
    if (first >= MEM_PAGES || len > (MEM_PAGES - first) * 4096) return -ENOMEM;
    const uint64_t pages = len / 4096 + (len % 4096 != 0);
    if (pages == 0) return 0;
    struct mem* mem = current->mem;
    std::vector<struct fd*> files;
    read_wrlock(&mem->lock);
    if (!mem_range_covered(mem, first, pages)) {
        read_wrunlock(&mem->lock);
        return -ENOMEM;
    }
    if (flags & kSync) {
        for (uint64_t p = mem_first_mapped(mem, first, first + pages); p < first + pages;
             p = mem_first_mapped(mem, p + 1, first + pages)) {
            const struct pt_entry* e = mem_pt(mem, p);
            struct fd* f = e && e->data ? e->data->fd : nullptr;
            if (!f || !(e->flags & P_SHARED) || f->real_fd < 0) continue;
            if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(fd_retain(f));
        }
    }
    read_wrunlock(&mem->lock);
    int64_t result = 0;
    for (struct fd* f : files) {
        if (result == 0 && fdatasync(f->real_fd) < 0 && errno != EINVAL) result = errno_map();
        fd_close(f);
    }
    return result;
}
int64_t sys_mlock(int64_t, int64_t) { return 0; }
int64_t sys_mbind(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) { return 0; }
