/*
 * Turns guest addresses into host pointers through a per-thread table of entries, and builds the C
 * loads, stores, atomics and structure moves on top of that. The accesses go through c_lookup,
 * which answers from an entry or falls into tlb_handle_miss, and that asks the mmu's translate and
 * fills the entry. Entries are tied to the mmu's count of changes, so a change of the mappings
 * makes older entries miss. A tlb is made by tlb_new, bound to an address space by tlb_refresh and
 * listed in its registry by tlb_attach, through which other threads mark it stale or poke its
 * thread. Callers must hand tlb_free a tlb that no thread runs with any more.
 */
#include "Emulator/jit/tlb.h"

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <array>
#include <type_traits>
#include <utility>

#include "Emulator/jit/jit_internal.h"
#include "Emulator/jit/zerudozu.h"
#include "Emulator/kernel/memory.h"

// The empty tag has bit 0 set while a page address has its low 12 bits clear, so no lookup matches
// it. A tag of zero would not do: it is the address of guest page 0.
static void entry_empty(struct tlb_entry& e) {
    e.read_tag = e.write_tag = TLB_EMPTY_TAG;
    e.host_offset = 0;
    e.changes = 0;
}

// Clears just the logged entries while the log is complete, else all 8192. A tlb straight from
// calloc has fill_log_ok false, so its zeroed tags get the full pass here before they could pass
// for page 0.
static void entries_empty(struct tlb* t) {
    if (t->fill_log_ok) {
        for (uint32_t i = 0; i < t->fill_log_len; i++) entry_empty(t->entries[t->fill_log[i]]);
    } else {
        for (auto& e : t->entries) entry_empty(e);
    }
    t->fill_log_ok = true;
    t->fill_log_len = 0;
}

// Called for each fill, so an index filled twice takes two slots, which only means it is cleared
// twice. The log holds 512; the 513th fill since the last emptying drops fill_log_ok, and the next
// entries_empty then clears the whole table.
static void note_filled(struct tlb* t, unsigned index) {
    constexpr uint32_t capacity = sizeof t->fill_log / sizeof t->fill_log[0];
    if (t->fill_log_len < capacity)
        t->fill_log[t->fill_log_len++] = (uint16_t)index;
    else
        t->fill_log_ok = false;
}

// A thread's TLB is 290 KiB, which a fresh one zeroes (calloc) and then
// marks empty entry by entry at its first refresh: a thread that runs for
// a few hundred microseconds spent a sixth of its start on that.  So the
// TLBs of ended threads are kept for the next ones, their entries emptied
// through the fill log (a short-lived thread fills few) and the rest set
// as a fresh TLB has it.
static pthread_mutex_t spare_lock = PTHREAD_MUTEX_INITIALIZER;
// Both are guarded by spare_lock. The first spare_count slots hold tlbs already made fresh, and
// the one freed last is handed out first.
static struct tlb* spare[8];
static unsigned spare_count;

// The entries must be emptied first, since that reads the fill log, which the second memset wipes.
// The two memsets go around `entries`, because zeroed tags are not empty ones.
static void tlb_make_fresh(struct tlb* t) {
    entries_empty(t);
    // The second memset starts at jump_cache and is taken to lie behind the entries; moving the
    // fields in the struct breaks this function unless the order holds.
    static_assert(offsetof(struct tlb, entries) < offsetof(struct tlb, jump_cache));
    memset(t, 0, offsetof(struct tlb, entries));
    memset(reinterpret_cast<char*>(t) + offsetof(struct tlb, jump_cache), 0,
           sizeof(struct tlb) - offsetof(struct tlb, jump_cache));
    // (The entries are empty, which the log says.)
    t->fill_log_ok = true;
    t->fill_log_len = 0;
}

// A spare comes back with its entries already empty and its log valid, a calloc'ed one with
// neither, so a tlb needs tlb_refresh before its first lookup in either case.
struct tlb* tlb_new() {
    pthread_mutex_lock(&spare_lock);
    struct tlb* t = spare_count ? spare[--spare_count] : nullptr;
    pthread_mutex_unlock(&spare_lock);
    if (t) return t;
    return static_cast<struct tlb*>(calloc(1, sizeof(struct tlb)));
}

void tlb_free(struct tlb* t) {
    if (!t) return;
    // Detaching comes before anything is wiped or freed: it needs attached_mmu and the registry
    // link, and once it returns no registry walk can reach t.
    tlb_detach(t);
    free(t->frame);
    t->frame = nullptr;
    // (Made fresh only where it is kept: one going back to the heap needs
    // none of that.)
    pthread_mutex_lock(&spare_lock);
    // The test and the push share one hold of the lock, so two threads ending together cannot both
    // take the last slot. The ninth tlb goes back to the heap.
    const bool kept = spare_count < sizeof spare / sizeof spare[0];
    if (kept) {
        tlb_make_fresh(t);
        spare[spare_count++] = t;
    }
    pthread_mutex_unlock(&spare_lock);
    if (!kept) free(t);
}

static uint64_t mmu_changes(struct mmu* m) { return __atomic_load_n(&m->changes, __ATOMIC_ACQUIRE); }

// Remembers the last executable page under its number plus one, so address 0 is kept as 1 and a
// zeroed fetch_page matches nothing. A refusal is not remembered: the page table is asked again
// next time.
bool tlb_fetchable(struct tlb* t, uint64_t address) {
    struct mmu* m = t->mmu;
    if (!m) return true;
    // (The count is read before the look, so an answer is never kept
    // under a count that a change made meanwhile left behind.)
    const uint64_t changes = mmu_changes(m), page = (address >> 12) + 1;
    if (t->fetch_page == page && t->fetch_mmu == m && t->fetch_changes == changes) return true;
    if (!mmu_page_executable(m, address)) return false;
    t->fetch_mmu = m;
    t->fetch_page = page;
    t->fetch_changes = changes;
    // The host bytes belonged to the page kept before, or to an older count; tlb_fetch_insn_slow
    // sets them again after a read that worked.
    t->fetch_host = nullptr;
    return true;
}

bool tlb_fetch_insn_slow(struct tlb* t, uint64_t address, uint32_t* out) {
    struct mmu* m = t->mmu;
    const uint64_t page = (address >> 12) + 1;
    if (!tlb_fetchable(t, address)) return false;
    // This is the count tlb_fetchable found the page executable under, not a new reading, so a
    // change between that check and the read shows in the comparison below.
    const uint64_t changes = m ? t->fetch_changes : 0;
    const void* p = tlb_read_ptr(t, address);
    // (The read is guarded: a file map's page past the file's end has no
    // bytes, and its fetch faults as the guest's.)
    if (!p || !host_load32(p, out)) return false;
    // (Kept only where nothing changed since the page was found
    // executable, so that the bytes are of the page that was.)
    if (m && m->ops == &mem_mmu_ops && t->fetch_page == page && mmu_changes(m) == changes) {
        const struct pt_entry* e = mem_pt(mmu_mem(m), PAGE(address));
        if (e && e->data) {
            // Backs up to the start of the page, so that tlb_fetch_page can serve any address in
            // it: for address 0x5008 and p at H + 8, H is kept.
            t->fetch_host = static_cast<const char*>(p) - (address & 0xfff);
            t->fetch_count = &m->changes;
        }
    }
    return true;
}

// Brings t in step with m before it is used. A new address space drops all that was derived from
// the old one; the same one with an unmoved count costs a single comparison; a moved count empties
// the entries but keeps the jump cache and the frame.
void tlb_refresh(struct tlb* t, struct mmu* m) {
    if (t->mmu != m) {
        memset(t->jump_cache, 0, sizeof t->jump_cache);
        t->jump_cache_generation = 0;
        free(t->frame);
        t->frame = nullptr;
        // Makes the next fixed_word that reaches its cached answers see another owner and clear
        // them, since host addresses kept for the old address space say nothing about this one.
        t->own_mmu = nullptr;
        t->fetch_page = 0;
        t->fetch_host = nullptr;
    } else if (t->changes_seen == (uint32_t)mmu_changes(m)) {
        return;
    }
    t->mmu = m;
    // The count is noted before the entries are emptied, so a change that comes in between leaves
    // changes_seen behind and causes one more emptying, not a missed one.
    t->changes_seen = (uint32_t)mmu_changes(m);
    entries_empty(t);
}

// Empties the entries even when the count has not moved, which tlb_refresh would not do. The jump
// cache, the frame and the kept fetch page stay as they are.
void tlb_flush(struct tlb* t) {
    if (t->mmu) t->changes_seen = (uint32_t)mmu_changes(t->mmu);
    entries_empty(t);
}

// Links t in right behind the list head. It does not look whether t is already attached, so a tlb
// that moves to another address space must be detached first, or its single link would sit in two
// lists.
void tlb_attach(struct tlb* t, struct mmu* m) {
    pthread_mutex_lock(&m->registry_lock);
    struct list* head = &m->registry;
    t->registry_link.next = head->next;
    t->registry_link.prev = head;
    head->next->prev = &t->registry_link;
    head->next = &t->registry_link;
    m->registry_walker = 0;
    pthread_mutex_unlock(&m->registry_lock);
    t->attached_mmu = m;
    // Cleared only once t is in the registry and the lock is released. From here on a
    // mmu_tlbs_stale on m reaches this tlb.
    __atomic_store_n(&t->stale_mask, 0, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Does nothing for a tlb that is not attached, so tlb_free may follow an earlier detach. Walks
// hold the same lock, so when this returns none is still looking at t.
void tlb_detach(struct tlb* t) {
    struct mmu* m = t->attached_mmu;
    if (!m) return;
    pthread_mutex_lock(&m->registry_lock);
    t->registry_link.prev->next = t->registry_link.next;
    t->registry_link.next->prev = t->registry_link.prev;
    t->registry_link.next = t->registry_link.prev = nullptr;
    m->registry_walker = 0;
    pthread_mutex_unlock(&m->registry_lock);
    t->attached_mmu = nullptr;
}

// Calls fn on every tlb attached to m, under the registry's lock.
template <typename F> static void for_each_attached(struct mmu* m, F fn) {
    // fn runs with the lock held and must neither attach nor detach a tlb: both take this lock and
    // change the list being walked.
    pthread_mutex_lock(&m->registry_lock);
    m->registry_walker = pthread_self();
    // Ends at the head of the ring, or at a null link where the registry was never set up. The tlb
    // is found by stepping back from its embedded registry_link.
    for (struct list* l = m->registry.next; l && l != &m->registry; l = l->next)
        fn(reinterpret_cast<struct tlb*>(reinterpret_cast<char*>(l) - offsetof(struct tlb, registry_link)));
    m->registry_walker = 0;
    pthread_mutex_unlock(&m->registry_lock);
}

// Sets only the mask and leaves the entries alone, as those are the owning thread's to write. The
// mask stays up until the owner clears it in tlb_handle_miss or a new attach does.
void mmu_tlbs_stale(struct mmu* m) {
    for_each_attached(m, [](struct tlb* t) { __atomic_store_n(&t->stale_mask, TLB_STALE_MASK, __ATOMIC_RELEASE); });
}

void mmu_poke_attached(struct mmu* m) {
    // A thread that waits from inside its own run (a page it faulted on)
    // has no reason to stop afterwards.
    struct tlb* own = jit_running_tlb;
    // The flag is only raised here, and a tlb without one is passed over.
    for_each_attached(m, [own](struct tlb* t) {
        if (t != own && t->poke_flag) __atomic_store_n(t->poke_flag, 1, __ATOMIC_RELEASE);
    });
}

// Translates the page of addr, fills its entry and returns the host address of addr itself. On
// failure no entry is filled and fault_addr gets the full address, not the page's.
GADGET_CC void* tlb_handle_miss(struct tlb* t, uint64_t addr, int type) {
    struct mmu* m = t->mmu;
    uint64_t page = addr & ~0xfffull;
    void* host = nullptr;
    uint64_t checked = 0;
    // The answer of translate is good only if the count reads the same before and after it. If it
    // moved, the loop empties what was filled under the old count and asks again, nine times at
    // most.
    for (int attempt = 0; attempt < 9; attempt++) {
        // Cleared before the count is read: a thread that marks us stale afterwards leaves the
        // mask up, and the next inline probe misses again. Clearing it later could wipe out that
        // mark.
        __atomic_store_n(&t->stale_mask, 0, __ATOMIC_RELEASE);
        uint64_t c = mmu_changes(m);
        if ((uint32_t)c != t->changes_seen) entries_empty(t);
        t->changes_seen = (uint32_t)c;
        host = m->ops->translate(m, page, type);
        checked = mmu_changes(m);
        if (checked == c) break;
        // The ninth answer is taken even if the count moved, and changes_seen follows the count
        // the entry will carry.
        if (attempt == 8) t->changes_seen = (uint32_t)checked;
    }
    if (!host) {
        t->fault_addr = addr;
        return nullptr;
    }
    struct tlb_entry* e = &t->entries[tlb_index(addr)];
    // Logged for every fill, or the next emptying through the log would leave this entry standing.
    note_filled(t, tlb_index(addr));
    e->read_tag = page;
    // Unsigned wrap-around is meant, as the host address may be below the guest's. With page
    // 0x5000 at host 0x7f0000003000 the offset is 0x7effffffe000, and adding address 0x5010 gives
    // 0x7f0000003010.
    e->host_offset = reinterpret_cast<uint64_t>(host) - page;
    e->changes = checked;
    // A write translation serves reads as well. After a read, writes are let through only if the
    // page can be written without a fault at the very same host address; otherwise the write tag
    // stays empty, and the first write comes back here with type 1.
    if (type == 1) {
        e->write_tag = page;
    } else if (m->ops->translate_write_nofault && m->ops->translate_write_nofault(m, page) == host) {
        e->write_tag = page;
    } else {
        e->write_tag = TLB_EMPTY_TAG;
    }
    return static_cast<char*>(host) + (addr - page);
}

// A hit needs the tag for this kind of access and an entry filled at the present count. An entry
// left over from before a change therefore misses here even though nobody has emptied it yet.
static void* c_lookup(struct tlb* t, uint64_t addr, int type) {
    uint64_t page = addr & ~0xfffull;
    struct tlb_entry* e = &t->entries[tlb_index(addr)];
    uint64_t changes = mmu_changes(t->mmu);
    if ((type ? e->write_tag : e->read_tag) == page && e->changes == changes) {
        return reinterpret_cast<void*>(addr + e->host_offset);
    }
    return tlb_handle_miss(t, addr, type);
}

const uint64_t* tlb_changes_count(struct tlb* t) { return t && t->mmu ? &t->mmu->changes : nullptr; }

// The word at addr when it lies where no store reaches it (see
// tlb_word_fixed); the page is looked at in the page table, not through
// the TLB, so that nothing is filled or committed for the look.
static bool fixed_word(struct tlb* t, uint64_t addr, uint64_t* value, uint64_t* count) {
    struct mmu* m = t->mmu;
    *count = 0;
    if (!m) return false;
    *count = mmu_changes(m);
    // Only the page table of mem_mmu_ops can be read this way, and an aligned 8-byte word cannot
    // run into the next page.
    if (m->ops != &mem_mmu_ops || (addr & 7)) return false;
    struct pt_entry* e = mem_pt(mmu_mem(m), PAGE(addr));
    if (!e || !e->data) return false;
    uint32_t flags = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
    // Of these four flags exactly P_READ must be set; other flags do not matter.
    if ((flags & (P_READ | P_WRITE | P_SHARED | P_DEBUG_COPY)) != P_READ) return false;
    // (A truncation of the file since the load that brought us here leaves
    // the page without bytes.)
    if (!host_load64(static_cast<const char*>(e->data->data) + e->offset + PGOFFSET(addr), value)) return false;
    // An anonymous page's bytes are the address space's own: nothing but
    // its stores changes them, and the flags above keep those out.  A file
    // page's answer is the host's.
    if (!e->data->fd) return true;
    // The answers about file pages are dropped all at once when the contents count moves or
    // another mmu is asked about.
    const uint64_t contents = __atomic_load_n(&m->contents, __ATOMIC_ACQUIRE);
    if (t->own_mmu != m || t->own_changes != contents) {
        t->own_mmu = m;
        t->own_changes = contents;
        memset(t->own_host, 0, sizeof t->own_host);
    }
    const uintptr_t host = (uintptr_t)e->data->data + e->offset;
    // One slot per low six bits of the host page number: a page at 0x7f0000041000 goes to slot 1.
    // The whole address is compared, so two pages sharing a slot replace each other and are never
    // mixed up.
    const unsigned i = (unsigned)(host >> 12) & 63;
    if (t->own_host[i] == host) return t->own_answer[i];
    const bool own = mem_page_content_own(e);
    t->own_host[i] = host;
    t->own_answer[i] = own;
    return own;
}

// The count is filled in also when the answer is no, so the caller can note at which count the
// word was last found not fixed. It is 0 without an address space.
bool tlb_word_fixed(struct tlb* t, uint64_t addr, uint64_t expect, uint64_t* count) {
    uint64_t v;
    return fixed_word(t, addr, &v, count) && v == expect;
}

void* tlb_read_ptr(struct tlb* t, uint64_t addr) { return c_lookup(t, addr, 0); }
void* tlb_write_ptr(struct tlb* t, uint64_t addr) { return c_lookup(t, addr, 1); }

// Returns 1 on success and 0 on failure, the reverse of the c_ functions. Both pages are
// translated before a byte moves, so a failed store writes nothing. If the second page fails,
// fault_addr is its first byte.
static int cross_page(struct tlb* t, uint64_t addr, void* buf, unsigned size, int type) {
    void* p1 = c_lookup(t, addr, type);
    if (!p1) return 0;
    void* p2 = c_lookup(t, (addr & ~0xfffull) + 4096, type);
    if (!p2) return 0;
    // Eight bytes at 0x1ffc split into 4 up to the page's end and 4 from 0x2000. The check below
    // stops the program if the access does not cross, as size - part1 would be zero or wrap.
    unsigned part1 = 4096 - (unsigned)(addr & 0xfff);
    if (!(part1 < size)) __assert_fail("part1 < size", "tlb", __LINE__, type ? "__tlb_write_cross_page" : "__tlb_read_cross_page");
    if (type) {
        memcpy(p1, buf, part1);
        memcpy(p2, static_cast<char*>(buf) + part1, size - part1);
    } else {
        memcpy(buf, p1, part1);
        memcpy(static_cast<char*>(buf) + part1, p2, size - part1);
    }
    return 1;
}

GADGET_CC int __tlb_read_cross_page(struct tlb* t, uint64_t addr, void* dst, unsigned size) {
    return cross_page(t, addr, dst, size, 0);
}
GADGET_CC int __tlb_write_cross_page(struct tlb* t, uint64_t addr, const void* src, unsigned size) {
    // The const can be cast away because type 1 only reads from the buffer.
    return cross_page(t, addr, const_cast<void*>(src), size, 1);
}

// Whether an access of `size` bytes at addr runs into the next page.
static inline bool crosses_page(uint64_t addr, unsigned size) { return (addr & 0xfff) + size > 4096; }

template <typename T>
static int load_one(struct tlb* t, uint64_t addr, T* out) {
    // Eight bytes at page offset 4088 end exactly at 4096 and stay on the short path; at 4089 they
    // cross. The 1 or 0 of cross_page is turned into 0 or -1.
    if (crosses_page(addr, sizeof(T))) return cross_page(t, addr, out, sizeof(T), 0) ? 0 : -1;
    void* p = c_lookup(t, addr, 0);
    if (!p) return -1;
    memcpy(out, p, sizeof(T));
    return 0;
}
template <typename T>
static int store_one(struct tlb* t, uint64_t addr, T v) {
    // As in load_one, but with the lookups asking for write access; v is a copy, so cross_page can
    // take its address.
    if (crosses_page(addr, sizeof(T))) return cross_page(t, addr, &v, sizeof(T), 1) ? 0 : -1;
    void* p = c_lookup(t, addr, 1);
    if (!p) return -1;
    memcpy(p, &v, sizeof(T));
    return 0;
}

// A misaligned load is put together from single bytes, lowest address in the lowest bits: 0x11
// followed by 0x22 gives 0x2211 in the low half-word. *out is set only after all eight bytes were
// read.
int c_load64(struct tlb* t, uint64_t addr, uint64_t* out) {
    if (addr % 8 == 0) return load_one(t, addr, out);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        uint8_t b;
        if (load_one(t, addr + i, &b)) return -1;
        v |= (uint64_t)b << (8 * i);
    }
    *out = v;
    return 0;
}
int c_load32(struct tlb* t, uint64_t addr, uint32_t* out) { return load_one(t, addr, out); }
int c_load16(struct tlb* t, uint64_t addr, uint16_t* out) { return load_one(t, addr, out); }
int c_load8(struct tlb* t, uint64_t addr, uint8_t* out) { return load_one(t, addr, out); }
int c_load32_sx(struct tlb* t, uint64_t addr, uint64_t* out) {
    // Reading into a signed type makes the widening copy the sign: 0x80000000 becomes
    // 0xffffffff80000000. The other _sx loads work the same way.
    int32_t v;
    if (load_one(t, addr, &v)) return -1;
    *out = (uint64_t)(int64_t)v;
    return 0;
}
int c_load16_sx64(struct tlb* t, uint64_t addr, uint64_t* out) {
    int16_t v;
    if (load_one(t, addr, &v)) return -1;
    *out = (uint64_t)(int64_t)v;
    return 0;
}
int c_load8_sx64(struct tlb* t, uint64_t addr, uint64_t* out) {
    int8_t v;
    if (load_one(t, addr, &v)) return -1;
    *out = (uint64_t)(int64_t)v;
    return 0;
}
// Widens to 32 bits only: 0x8000 becomes 0xffff8000, and a caller holding a 64-bit register
// decides about its upper half.
int c_load16_sx32(struct tlb* t, uint64_t addr, uint32_t* out) {
    int16_t v;
    if (load_one(t, addr, &v)) return -1;
    *out = (uint32_t)(int32_t)v;
    return 0;
}
int c_load8_sx32(struct tlb* t, uint64_t addr, uint32_t* out) {
    int8_t v;
    if (load_one(t, addr, &v)) return -1;
    *out = (uint32_t)(int32_t)v;
    return 0;
}
int c_store64(struct tlb* t, uint64_t addr, uint64_t v) {
    if (addr % 8 == 0) return store_one(t, addr, v);
    // The mirror of the misaligned load: byte i takes bits 8*i to 8*i+7 of v, and each byte gets
    // its own lookup.
    for (int i = 0; i < 8; i++)
        if (store_one<uint8_t>(t, addr + i, (uint8_t)(v >> (8 * i)))) return -1;
    return 0;
}
int c_store32(struct tlb* t, uint64_t addr, uint32_t v) { return store_one(t, addr, v); }
int c_store16(struct tlb* t, uint64_t addr, uint16_t v) { return store_one(t, addr, v); }
int c_store8(struct tlb* t, uint64_t addr, uint8_t v) { return store_one(t, addr, v); }
int c_ldp64(struct tlb* t, uint64_t addr, uint64_t* a, uint64_t* b) {
    // The first value may already be in *a when the second load fails, so both count only on a
    // return of 0.
    return load_one(t, addr, a) || load_one(t, addr + 8, b) ? -1 : 0;
}
int c_ldp32(struct tlb* t, uint64_t addr, uint32_t* a, uint32_t* b) {
    return load_one(t, addr, a) || load_one(t, addr + 4, b) ? -1 : 0;
}
// Looking up the first and the last byte covers every page the pair touches: two 8-byte values at
// 0x1ff8 end at 0x2007, so pages 0x1000 and 0x2000 are both asked for write access.
template <typename T>
static int store_pair(struct tlb* t, uint64_t addr, T a, T b) {
    // Both halves are checked before either is written.
    if (!c_lookup(t, addr, 1) || !c_lookup(t, addr + 2 * sizeof(T) - 1, 1)) return -1;
    return store_one(t, addr, a) || store_one(t, addr + sizeof(T), b) ? -1 : 0;
}
int c_stp64(struct tlb* t, uint64_t addr, uint64_t a, uint64_t b) { return store_pair(t, addr, a, b); }
int c_stp32(struct tlb* t, uint64_t addr, uint32_t a, uint32_t b) { return store_pair(t, addr, a, b); }

// Applies op in a compare-and-swap loop and hands back the value from before. An unknown op leaves
// memory and *old untouched.
template <typename T>
static bool rmw(T* p, T operand, int op, T* old) {
    using S = std::make_signed_t<T>;
    T cur = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    for (;;) {
        T next;
        switch (op) {
            case 0: next = (T)(cur + operand); break;
            case 1: next = cur & (T)~operand; break;
            case 2: next = cur ^ operand; break;
            case 3: next = cur | operand; break;
            // Ops 4 and 5 compare as signed, 6 and 7 as unsigned. For bytes 0x80 and 0x01 the
            // signed maximum is 0x01 (-128 is less than 1), the unsigned one 0x80.
            case 4: next = (S)cur > (S)operand ? cur : operand; break;
            case 5: next = (S)cur < (S)operand ? cur : operand; break;
            case 6: next = cur > operand ? cur : operand; break;
            case 7: next = cur < operand ? cur : operand; break;
            case 8: next = operand; break;
            default: return false;
        }
        // On failure cur is reloaded with what memory now holds, so the next round computes from
        // the new value. On success cur is the value that was replaced.
        if (__atomic_compare_exchange_n(p, &cur, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
    }
    *old = cur;
    return true;
}

GADGET_CC int c_atomic_rmw(struct tlb* t, uint64_t addr, uint64_t operand, int size_code, int op, uint64_t* out) {
    if (!out || size_code < 0 || size_code > 3 || op < 0 || op > 8) return -1;
    // The host atomic needs one contiguous host address, and neighbouring guest pages may lie
    // apart. Such an operand gets -2, distinct from the -1 of a failed translation, and fault_addr
    // is not set.
    if (crosses_page(addr, 1u << size_code)) return -2;
    void* p = c_lookup(t, addr, 1);
    if (!p) return -1;
    bool ok = false;
    switch (size_code) {
        // The operand is cut to the element's width, and the old value goes to *out zero-extended.
        case 0: { uint8_t o; ok = rmw<uint8_t>((uint8_t*)p, (uint8_t)operand, op, &o); *out = o; break; }
        case 1: { uint16_t o; ok = rmw<uint16_t>((uint16_t*)p, (uint16_t)operand, op, &o); *out = o; break; }
        case 2: { uint32_t o; ok = rmw<uint32_t>((uint32_t*)p, (uint32_t)operand, op, &o); *out = o; break; }
        case 3: { uint64_t o; ok = rmw<uint64_t>((uint64_t*)p, operand, op, &o); *out = o; break; }
    }
    return ok ? 0 : -1;
}

template <typename T>
static bool cas(void* p, uint64_t expected, uint64_t desired, uint64_t* old) {
    // Expected is cut to the width first: 0x1ff compares as 0xff for a byte. After the exchange e
    // holds the former value either way, as a failure loads it and a success means it was equal.
    T e = (T)expected;
    bool swapped = __atomic_compare_exchange_n((T*)p, &e, (T)desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (old) *old = e;
    return swapped;
}

// The default case stands for size code 3, so callers check the range before they come here.
static bool cas_sized(void* p, uint64_t expected, uint64_t desired, int size_code, uint64_t* old) {
    switch (size_code) {
        case 0: return cas<uint8_t>(p, expected, desired, old);
        case 1: return cas<uint16_t>(p, expected, desired, old);
        case 2: return cas<uint32_t>(p, expected, desired, old);
        default: return cas<uint64_t>(p, expected, desired, old);
    }
}

GADGET_CC int c_atomic_cas(struct tlb* t, uint64_t addr, uint64_t expected, uint64_t desired, int size_code, uint64_t* out) {
    if (size_code < 0 || size_code > 3) return -1;
    if (crosses_page(addr, 1u << size_code)) return -2;
    void* p = c_lookup(t, addr, 1);
    if (!p) return -1;
    uint64_t old = 0;
    // The result of the swap is not reported: 0 means the access worked, and the caller compares
    // *out with its expected value to learn whether memory was changed.
    cas_sized(p, expected, desired, size_code, &old);
    if (out) *out = old;
    return 0;
}

// Joins the halves with lo in the low 64 bits, the half at the lower address on a little-endian
// host. p must be 16-byte aligned, which both callers check on the guest address.
static bool cas16(void* p, uint64_t exp_lo, uint64_t exp_hi, uint64_t new_lo, uint64_t new_hi, uint64_t* old_lo,
                  uint64_t* old_hi) {
    unsigned __int128 e = ((unsigned __int128)exp_hi << 64) | exp_lo;
    unsigned __int128 n = ((unsigned __int128)new_hi << 64) | new_lo;
    bool ok = __atomic_compare_exchange_n((unsigned __int128*)p, &e, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (old_lo) *old_lo = (uint64_t)e;
    if (old_hi) *old_hi = (uint64_t)(e >> 64);
    return ok;
}

GADGET_CC int c_atomic_cas128(struct tlb* t, uint64_t addr, uint64_t exp_lo, uint64_t exp_hi, uint64_t new_lo, uint64_t new_hi,
                    uint64_t* out_lo, uint64_t* out_hi) {
    if (!out_lo || !out_hi) return -1;
    // The alignment also keeps the operand within one page, so no crossing test is needed.
    if (addr % 16 != 0) return -2;
    void* p = c_lookup(t, addr, 1);
    if (!p) return -1;
    cas16(p, exp_lo, exp_hi, new_lo, new_hi, out_lo, out_hi);
    return 0;
}

// Carries out a store-exclusive as a compare-and-swap against the value the caller passes as
// expected: 0 when stored, 1 when memory held something else, -1 without a translation, -2 for a
// page crossing.
GADGET_CC int c_stxr_cas(struct tlb* t, uint64_t addr, uint64_t expected, uint64_t desired, int size_code) {
    if (size_code < 0 || size_code > 3) return -1;
    if (crosses_page(addr, 1u << size_code)) return -2;
    void* p = c_lookup(t, addr, 1);
    if (!p) return -1;
    return cas_sized(p, expected, desired, size_code, nullptr) ? 0 : 1;
}

GADGET_CC int c_stxp_cas(struct tlb* t, uint64_t addr, uint64_t e1, uint64_t e2, uint64_t n1, uint64_t n2, int size_code) {
    if (size_code == 3) {
        if (addr % 16 != 0) return -2;
        void* p = c_lookup(t, addr, 1);
        if (!p) return -1;
        return cas16(p, e1, e2, n1, n2, nullptr, nullptr) ? 0 : 1;
    }
    if (size_code == 2) {
        if (addr % 8 != 0) return -2;
        void* p = c_lookup(t, addr, 1);
        if (!p) return -1;
        // Two 32-bit registers are swapped as one 64-bit word, the first in the low half: e1 =
        // 0x11111111 and e2 = 0x22222222 compare as 0x2222222211111111. The cast keeps stray upper
        // bits of e1 out of the half of e2.
        return cas<uint64_t>(p, (e2 << 32) | (uint32_t)e1, (n2 << 32) | (uint32_t)n1, nullptr) ? 0 : 1;
    }
    return -1;
}

// The structure forms' element moves between the guest's interleaved bytes
// and the registers, for each form: with the count and sizes constants the
// copies are plain moves, where a copy of a size known only at run time is
// a call for every element (64 of them for an LD4 of bytes).
template <unsigned Count, unsigned Esize, bool Full>
static void deinterleave(struct jit_frame* f, unsigned first, const uint8_t* buf) {
    constexpr unsigned elems = (Full ? 16u : 8u) / Esize;
    for (unsigned i = 0; i < Count; i++) {
        // The register list wraps: two registers from 31 are v31 and v0.
        vreg* v = &f->cpu.vregs[(first + i) % 32];
        // A 64-bit form clears the upper half of each register it loads.
        if (!Full) memset(v->b + 8, 0, 8);
        // Element j of register i lies at position j * Count + i: with three registers of bytes,
        // element 2 of the second register is buf[7].
        for (unsigned j = 0; j < elems; j++) memcpy(v->b + j * Esize, buf + (j * Count + i) * Esize, Esize);
    }
}
template <unsigned Count, unsigned Esize, bool Full>
static void interleave(const struct jit_frame* f, unsigned first, uint8_t* buf) {
    constexpr unsigned elems = (Full ? 16u : 8u) / Esize;
    for (unsigned i = 0; i < Count; i++) {
        const vreg* v = &f->cpu.vregs[(first + i) % 32];
        for (unsigned j = 0; j < elems; j++) memcpy(buf + (j * Count + i) * Esize, v->b + j * Esize, Esize);
    }
}
// The moves of a form by its count (2-4), element size code (0-3) and Q.
using deinterleave_fn = void (*)(struct jit_frame*, unsigned, const uint8_t*);
using interleave_fn = void (*)(const struct jit_frame*, unsigned, uint8_t*);
// Takes apart the index that structure_form builds. Index 13 gives 13 / 8 + 2 = 3 registers, size
// code 13 / 2 % 4 = 2 (4-byte elements) and an odd bit for the full form. Change both together.
template <size_t... I>
static constexpr std::array<deinterleave_fn, sizeof...(I)> deinterleave_table(std::index_sequence<I...>) {
    return {{&deinterleave<I / 8 + 2, 1u << (I / 2 % 4), I % 2 != 0>...}};
}
template <size_t... I>
static constexpr std::array<interleave_fn, sizeof...(I)> interleave_table(std::index_sequence<I...>) {
    return {{&interleave<I / 8 + 2, 1u << (I / 2 % 4), I % 2 != 0>...}};
}
// Three registers of size code 2, full, give ((3 - 2) * 4 + 2) * 2 + 1 = 13. Arguments out of
// range would index past the 24 table entries, so both callers check them first.
static unsigned structure_form(unsigned count, unsigned size_code, bool full) {
    return ((count - 2) * 4 + size_code) * 2 + full;
}

GADGET_CC int c_simd_load_interleaved(struct jit_frame* f, struct tlb* t, uint64_t addr, unsigned first, unsigned count,
                            unsigned size_code, bool full) {
    unsigned elems = (full ? 16u : 8u) >> size_code;
    unsigned esize = 1u << size_code;
    unsigned bytes = count * elems * esize;
    if (size_code > 3 || count > 4 || count < 2 || bytes > 64) return -1;
    // All bytes are gathered here before a register is touched, so a load that fails on its second
    // page leaves the registers as they were.
    uint8_t buf[64];
    if ((addr & 0xfff) + bytes > 4096) {
        // Up to 64 bytes may straddle one boundary; copy the two parts.
        unsigned part1 = 4096 - (unsigned)(addr & 0xfff);
        void* p1 = c_lookup(t, addr, 0);
        if (!p1) return -1;
        void* p2 = c_lookup(t, addr + part1, 0);
        if (!p2) return -1;
        memcpy(buf, p1, part1);
        memcpy(buf + part1, p2, bytes - part1);
    } else {
        void* p = c_lookup(t, addr, 0);
        if (!p) return -1;
        memcpy(buf, p, bytes);
    }
    static constexpr auto table = deinterleave_table(std::make_index_sequence<3 * 4 * 2>());
    table[structure_form(count, size_code, full)](f, first, buf);
    return 0;
}

GADGET_CC int c_simd_store_interleaved(struct jit_frame* f, struct tlb* t, uint64_t addr, unsigned first, unsigned count,
                             unsigned size_code, bool full) {
    unsigned elems = (full ? 16u : 8u) >> size_code;
    unsigned esize = 1u << size_code;
    unsigned bytes = count * elems * esize;
    if (size_code > 3 || count > 4 || count < 2 || bytes > 64) return -1;
    uint8_t buf[64];
    static constexpr auto table = interleave_table(std::make_index_sequence<3 * 4 * 2>());
    table[structure_form(count, size_code, full)](f, first, buf);
    // Four full registers at 0x1fe0 are 64 bytes, 32 on each page. Both pages are looked up for
    // writing before the first copy, so a missing second page leaves the first unwritten.
    if ((addr & 0xfff) + bytes > 4096) {
        unsigned part1 = 4096 - (unsigned)(addr & 0xfff);
        void* p1 = c_lookup(t, addr, 1);
        if (!p1) return -1;
        void* p2 = c_lookup(t, addr + part1, 1);
        if (!p2) return -1;
        memcpy(p1, buf, part1);
        memcpy(p2, buf + part1, bytes - part1);
    } else {
        void* p = c_lookup(t, addr, 1);
        if (!p) return -1;
        memcpy(p, buf, bytes);
    }
    return 0;
}

// Drops the translated code of the whole page holding addr, given by its page number, and reports
// success also when there is no address space.
int c_ic_ivau(struct tlb* t, uint64_t addr) {
    if (t->mmu) zerudozu_invalidate_page(t->mmu->zerudozu, addr >> 12);
    return 0;
}
