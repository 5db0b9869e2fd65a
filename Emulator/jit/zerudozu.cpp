// Block cache, code-page marking, chaining and the dispatch loop.
#include "Emulator/jit/zerudozu.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ucontext.h>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/placement.h"
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/offload.h"
#include "Emulator/jit/jit_internal.h"
#include "Emulator/kernel/memory.h"

thread_local struct jit_frame* jit_frame_current;
thread_local int in_jit;
thread_local sigjmp_buf* host_copy_fault;

#if defined(__x86_64__)
// The load of each is the routine's first instruction: a fault there
// resumes at host_load_failed (see fault_handler), which answers false.
extern "C" const char host_load32_at[] __attribute__((visibility("hidden")));
extern "C" const char host_load64_at[] __attribute__((visibility("hidden")));
extern "C" const char host_load_failed[] __attribute__((visibility("hidden")));
asm(R"(
    .text
    .p2align 4
    .globl host_load32
    .type host_load32, @function
    .globl host_load32_at
    .hidden host_load32_at
host_load32:
    .cfi_startproc
host_load32_at:
    movl (%rdi), %eax
    movl %eax, (%rsi)
    movl $1, %eax
    ret
    .cfi_endproc
    .size host_load32, .-host_load32

    .p2align 4
    .globl host_load64
    .type host_load64, @function
    .globl host_load64_at
    .hidden host_load64_at
host_load64:
    .cfi_startproc
host_load64_at:
    movq (%rdi), %rax
    movq %rax, (%rsi)
    movl $1, %eax
    ret
    .cfi_endproc
    .size host_load64, .-host_load64

    .p2align 4
    .globl host_load_failed
    .hidden host_load_failed
    .type host_load_failed, @function
host_load_failed:
    .cfi_startproc
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size host_load_failed, .-host_load_failed
)");
#endif
thread_local uint64_t jit_saved_pc;
thread_local int ziv_thread_marker;

uint64_t st_wx_marks, st_wx_retries, st_wx_giveups;
thread_local uint64_t jit_block_entries;

[[noreturn]] void jit_check_failed(const char* text, const char* unit, int line, const char* function) {
    __assert_fail(text, unit, (unsigned)line, function);
}

// ---- lists ----
static inline void list_init(struct list* l) { l->next = l->prev = l; }
static inline bool list_null(const struct list* l) { return !l->next && !l->prev; }
static inline bool list_empty(const struct list* l) { return list_null(l) || l->next == l; }
static inline void list_add_head(struct list* head, struct list* node) {
    if (list_null(head)) list_init(head);
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}
static inline void list_unlink(struct list* node) {
    if (list_null(node)) return;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}
#define BLOCK_OF(node, field) \
    reinterpret_cast<struct code_block*>(reinterpret_cast<char*>(node) - offsetof(struct code_block, field))

// ---- switches ----
static bool env_first_is_1(const char* name) {
    const char* v = getenv(name);
    return v && v[0] == '1';
}
static bool sw_no_block_cache() {
    static const bool v = [] {
        const char* s = getenv("ZIV_NO_BLOCK_CACHE");
        return s && atoi(s) > 1;
    }();
    return v;
}
static bool sw_no_jit_reuse() {
    static const bool v = env_first_is_1("ZIV_NO_JIT_REUSE");
    return v;
}
static bool sw_no_chain() {
    static const bool v = env_first_is_1("ZIV_NO_CHAIN");
    return v;
}
static bool sw_no_retcache() {
    static const bool v = env_first_is_1("ZIV_NO_RETCACHE");
    return v;
}

// ---- the cache ----
static inline uint64_t hash_index(struct zerudozu* z, uint64_t pc) {
    return ((pc >> 19) ^ (pc >> 2) ^ pc) & (z->hash_size - 1);
}

void block_resize_hash(struct zerudozu* z, uint64_t size) {
    auto* fresh = static_cast<struct list*>(calloc(size, sizeof(struct list)));
    if (!fresh) return;
    struct list* old = z->hash;
    uint64_t old_size = z->hash_size;
    z->hash = fresh;
    z->hash_size = size;
    for (uint64_t i = 0; old && i < old_size; i++) {
        struct list* head = &old[i];
        if (list_null(head)) continue;
        while (head->next != head) {
            struct list* node = head->next;
            list_unlink(node);
            list_add_head(&fresh[hash_index(z, BLOCK_OF(node, hash_link)->start)], node);
        }
    }
    free(old);
}

struct zerudozu* zerudozu_new(struct mmu* m) {
    auto* z = static_cast<struct zerudozu*>(calloc(1, sizeof(struct zerudozu)));
    if (!z) return nullptr;
    z->mmu = m;
    block_resize_hash(z, 1024);
    z->page_buckets = static_cast<struct zerudozu_page_bucket*>(calloc(ZERUDOZU_PAGE_BUCKETS, sizeof(struct zerudozu_page_bucket)));
    list_init(&z->retired);
    list_init(&z->replaced);
    lock_init(&z->lock);
    wrlock_init(&z->retire_lock);
    return z;
}

void block_insert(struct zerudozu* z, struct code_block* b) {
    z->code_words += b->capacity;
    z->block_count += 1;
    // Grown fourfold: each growth reads every block's start again (a cache
    // miss per block), and doubling made a python start do that for some
    // 30 000 blocks on its way to 20 000; chains still average two at most.
    if (z->block_count >= 2 * z->hash_size) block_resize_hash(z, 4 * z->hash_size);
    list_add_head(&z->hash[hash_index(z, b->start)], &b->hash_link);
    list_add_head(&z->page_buckets[(b->start >> 12) & 0x3fff].heads[0], &b->page_link[0]);
    if (b->second_page != (b->start >> 12))
        list_add_head(&z->page_buckets[b->second_page & 0x3fff].heads[1], &b->page_link[1]);
}

// A chained word goes back to what it held before it was chained; a copy
// of its block's first word goes too (a return would only have found it
// stale).
static void chain_link_undo(const struct chain_link* k) {
    if (k->initial & CHAIN_LINK_COPY) __atomic_store_n(k->slot + CALL_COPY_AT, 0, __ATOMIC_RELAXED);
    __atomic_store_n(k->slot, k->initial & ~CHAIN_LINK_COPY, __ATOMIC_RELEASE);
}

static void block_disconnect(struct zerudozu* z, struct code_block* b) {
    if (!list_null(&b->hash_link)) {
        z->code_words -= b->capacity;
        z->block_count -= 1;
    }
    list_unlink(&b->hash_link);
    list_unlink(&b->page_link[0]);
    list_unlink(&b->page_link[1]);
    struct list* head = &b->chained_in;
    if (!list_null(head)) {
        while (head->next != head) {
            struct list* node = head->next;
            chain_link_undo(reinterpret_cast<struct chain_link*>(reinterpret_cast<char*>(node) - offsetof(struct chain_link, link)));
            list_unlink(node);
        }
    }
    // The block's own words go back to their unchained values as well: a
    // thread may still be running it (code that rewrote its own page, which
    // retires the block being run), and its transfers must then reach the
    // loop instead of another retired block — nothing resets words chained
    // to a block from one retired before it, and a return cache entry leads
    // to the return word of the call's block.
    for (uint32_t i = 0; i < b->link_count; i++) {
        list_unlink(&b->links[i].link);
        chain_link_undo(&b->links[i]);
    }
}

static void block_retire(struct zerudozu* z, struct code_block* b) {
    block_disconnect(z, b);
    b->retired = true;
    list_add_head(&z->retired, &b->retired_link);
}

// The replaced blocks join the retired ones when every thread's caches are
// about to be cleared (the generation changes).
static void retire_replaced(struct zerudozu* z) {
    while (!list_empty(&z->replaced)) {
        struct list* node = z->replaced.next;
        list_unlink(node);
        list_add_head(&z->retired, node);
    }
}

static void free_retired(struct zerudozu* z) {
    while (!list_empty(&z->retired)) {
        struct list* node = z->retired.next;
        list_unlink(node);
        code_block_free(BLOCK_OF(node, retired_link));
    }
}

void zerudozu_free(struct zerudozu* z) {
    if (!z) return;
    // Every block goes and no thread runs any: the chains between them go
    // with them, without undoing each (which touched every block's links
    // and the words they patched, at every program's exit).
    for (uint64_t i = 0; i < z->hash_size; i++) {
        struct list* head = &z->hash[i];
        if (list_null(head)) continue;
        for (struct list* n = head->next; n != head;) {
            struct list* next = n->next;
            code_block_free(BLOCK_OF(n, hash_link));
            n = next;
        }
    }
    retire_replaced(z);
    free_retired(z);
    free(z->page_buckets);
    free(z->hash);
    wrlock_destroy(&z->retire_lock);
    lock_destroy(&z->lock);
    free(z);
}

static bool retire_list(struct zerudozu* z, struct list* head, int which, uint64_t first, uint64_t end, bool all) {
    bool any = false;
    if (list_null(head)) return false;
    struct list* node = head->next;
    while (node != head) {
        struct list* next = node->next;
        struct code_block* b = BLOCK_OF(node, page_link[which]);
        uint64_t page = which == 0 ? b->start >> 12 : b->second_page;
        if (all || (page >= first && page < end)) {
            block_retire(z, b);
            any = true;
        }
        node = next;
    }
    return any;
}

void zerudozu_invalidate_range(struct zerudozu* z, uint64_t first, uint64_t end) {
    if (!z) return;
    lock(&z->lock);
    bool any = false;
    if (end > first && end - first >= ZERUDOZU_PAGE_BUCKETS) {
        for (unsigned i = 0; i < ZERUDOZU_PAGE_BUCKETS; i++)
            for (int w = 0; w < 2; w++) any |= retire_list(z, &z->page_buckets[i].heads[w], w, first, end, false);
    } else {
        for (uint64_t p = first; p < end; p++)
            for (int w = 0; w < 2; w++)
                any |= retire_list(z, &z->page_buckets[p & 0x3fff].heads[w], w, p, p + 1, false);
    }
    if (any) {
        retire_replaced(z);
        __atomic_add_fetch(&z->generation, 1, __ATOMIC_RELEASE);
    }
    unlock(&z->lock);
}

void zerudozu_invalidate_page(struct zerudozu* z, uint64_t page) {
    if (!z) return;
    struct zerudozu_page_bucket* b = &z->page_buckets[page & 0x3fff];
    if (list_null(&b->heads[0]) && list_null(&b->heads[1])) return;
    zerudozu_invalidate_range(z, page, page + 1);
}

void zerudozu_invalidate_all(struct zerudozu* z) {
    if (!z) return;
    lock(&z->lock);
    for (unsigned i = 0; i < ZERUDOZU_PAGE_BUCKETS; i++)
        for (int w = 0; w < 2; w++) retire_list(z, &z->page_buckets[i].heads[w], w, 0, 0, true);
    retire_replaced(z);
    __atomic_add_fetch(&z->generation, 1, __ATOMIC_RELEASE);
    unlock(&z->lock);
}

// ---- compiling ----
static struct code_block* compile_laid_out(uint64_t pc, struct tlb* t, const uint64_t* layout, uint32_t layout_count,
                                           uint32_t round) {
    struct gen_state state;
    if (!gen_start(pc, &state)) return nullptr;
    state.layout = layout;
    state.layout_count = layout_count;
    state.layout_round = round;
    // A prebuilt block stands in for code only where that code could be
    // fetched; elsewhere translation faults at the fetch.
    if (native_offload_prebuilt_active() && tlb_fetchable(t, pc)) {
        if (prebuilt_function fn = native_offload_prebuilt_lookup(pc)) {
            gen_prebuilt_block(&state, reinterpret_cast<uint64_t>(fn));
            if (!state.overflow) gen_end(&state);
            if (state.overflow) {
                gen_abandon(&state);
                return nullptr;
            }
            return state.block;
        }
    }
    for (;;) {
        int more = gen_step(&state, t);
        if (state.overflow) break;
        if (!more) break;
        if (state.ip_end - pc > 4080) {
            gen_exit(&state);
            break;
        }
    }
    if (state.overflow || state.fetch_failed) {
        gen_abandon(&state);
        return nullptr;
    }
    if (!(state.ip_end <= pc + 4096)) jit_check_failed("state.ip_end <= pc + PAGE_SIZE", "zerudozu", __LINE__, "code_block_compile");
    gen_end(&state);
    if (state.overflow) {
        gen_abandon(&state);
        return nullptr;
    }
    return state.block;
}

struct code_block* code_block_compile(uint64_t pc, struct tlb* t) { return compile_laid_out(pc, t, nullptr, 0, 0); }

static uint64_t changes_now(struct mmu* m) { return __atomic_load_n(&m->changes, __ATOMIC_ACQUIRE); }

static struct code_block* compile_marked(struct zerudozu* z, struct mmu* m, uint64_t pc, struct tlb* t,
                                         const uint64_t* layout = nullptr, uint32_t layout_count = 0, uint32_t round = 0) {
    uint64_t P = pc >> 12;
    int rc = mmu_mark_code_page(m, P);
    int retries = 0;
    while (rc >= 0) {
        if (rc > 0) __atomic_add_fetch(&st_wx_marks, 1, __ATOMIC_RELAXED);
        uint64_t c0 = changes_now(m);
        struct code_block* b = compile_laid_out(pc, t, layout, layout_count, round);
        if (!b) return nullptr;
        uint64_t E = b->second_page;
        bool discard;
        if (E != P && mmu_mark_code_page(m, E) > 0) {
            discard = true;
        } else {
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            bool intact = changes_now(m) == c0 && mmu_code_page_intact(m, P) && (E == P || mmu_code_page_intact(m, E));
            if (intact) return b;
            if (retries >= 16) {
                __atomic_add_fetch(&st_wx_giveups, 1, __ATOMIC_RELAXED);
                return b;
            }
            __atomic_add_fetch(&st_wx_retries, 1, __ATOMIC_RELAXED);
            discard = true;
        }
        if (discard) {
            block_disconnect(z, b);
            code_block_free(b);
            retries++;
            rc = mmu_mark_code_page(m, P);
        }
    }
    return compile_laid_out(pc, t, layout, layout_count, round);
}

// ---- chaining ----
static void try_chain(struct zerudozu* z, struct code_block* L, struct code_block* X) {
    if (!L || L->retired || X->retired || !L->link_count) return;
    // Blocks in probation are entered and left through the loop, which
    // counts the ways they run.
    if (__atomic_load_n(&L->probation, __ATOMIC_RELAXED) || __atomic_load_n(&X->probation, __ATOMIC_RELAXED)) return;
    // A chained transfer would bypass the loop's symbol lookup, so a handler
    // that declined once would never be asked again.
    if (native_offload_sym_active() && native_offload_sym_bound(X->start)) return;
    if (!trylock(&z->lock)) return;
    if (!L->retired && !X->retired) {
        for (uint32_t i = 0; i < L->link_count; i++) {
            struct chain_link* k = &L->links[i];
            uint64_t w = __atomic_load_n(k->slot, __ATOMIC_RELAXED);
            if ((w & SUCCESSOR_UNCHAINED) && (w & GUEST_ADDR_MASK) == X->start) {
                // The copy first: a call that finds the word chained finds
                // it filled (or, raced, a return finds it wrong and reads
                // the block's own).
                if (k->initial & CHAIN_LINK_COPY) __atomic_store_n(k->slot + CALL_COPY_AT, X->words[0], __ATOMIC_RELAXED);
                __atomic_store_n(k->slot, reinterpret_cast<uint64_t>(&X->words[0]), __ATOMIC_RELEASE);
                list_add_head(&X->chained_in, &k->link);
            }
        }
    }
    unlock(&z->lock);
}

// ---- host fault trampoline ----
static struct sigaction old_segv, old_bus;

static bool guest_addr_of_host(struct tlb* t, uintptr_t host, uint64_t* guest) {
    for (unsigned i = 0; i < TLB_ENTRIES; i++) {
        struct tlb_entry* e = &t->entries[i];
        if (e->read_tag == TLB_EMPTY_TAG) continue;
        uint64_t g = host - e->host_offset;
        if ((g & ~0xfffull) == e->read_tag || (g & ~0xfffull) == e->write_tag) {
            *guest = g;
            return true;
        }
    }
    return false;
}

// The words pointer of the gadget that a host fault stopped, taken from
// the faulting context: the convention hands it on in one register (rdi),
// where the gadgets keep it up to their tail call; a slow member that
// calls out keeps it in another register across the call, so any register
// pointing into the running block's words (past its first gadget's
// pointer, which no gadget's own words pointer is) names it.  A gadget
// with a frame of its own (unoptimised builds) may hold it only there:
// then the nearest such word on the stack.  0: none.  (The stack words
// read are other frames', redzones included: not the sanitizer's business.)
__attribute__((no_sanitize("address"))) static uint64_t faulting_words(const struct code_block* b, void* ctx) {
#if defined(__x86_64__)
    if (!b) return 0;
    const greg_t* regs = static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs;
    const uint64_t lo = reinterpret_cast<uint64_t>(&b->words[0]), hi = reinterpret_cast<uint64_t>(&b->words[b->capacity]);
    auto in = [&](greg_t r) { return static_cast<uint64_t>(r) > lo && static_cast<uint64_t>(r) <= hi; };
    if (in(regs[REG_RDI])) return static_cast<uint64_t>(regs[REG_RDI]);
    static const int others[] = {REG_RBX, REG_RBP, REG_R12, REG_R13, REG_R14, REG_R15, REG_RAX,
                                 REG_RCX, REG_RDX, REG_RSI, REG_R8,  REG_R9,  REG_R10, REG_R11};
    for (int r : others)
        if (in(regs[r])) return static_cast<uint64_t>(regs[r]);
    // (The frames of the gadget and of what it called lie within these
    // bytes above the stack pointer, and the loop's frames above them.)
    const uint64_t* sp = reinterpret_cast<const uint64_t*>(regs[REG_RSP]);
    for (unsigned i = 0; i < 256; i++)
        if (in(static_cast<greg_t>(sp[i]))) return sp[i];
#else
    (void)b;
    (void)ctx;
#endif
    return 0;
}

static void fault_handler(int sig, siginfo_t* info, void* ctx) {
#if defined(__x86_64__)
    // A guarded single load: it answers false (a page with no bytes, or
    // none at all), whoever runs it.
    {
        greg_t* const regs = static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs;
        const auto ip = static_cast<uintptr_t>(regs[REG_RIP]);
        if (ip == reinterpret_cast<uintptr_t>(host_load32_at) || ip == reinterpret_cast<uintptr_t>(host_load64_at)) {
            regs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(host_load_failed));
            return;
        }
    }
#endif
    // A guarded kernel access first: it may run inside translated code's
    // frame too (a TLB fill making a copy-on-write copy looks at the page).
    if (sig == SIGBUS && host_copy_fault) {
        sigjmp_buf* to = host_copy_fault;
        host_copy_fault = nullptr;
        siglongjmp(*to, 1);
    }
    struct jit_frame* f = jit_frame_current;
    if (in_jit && f) {
        struct tlb* t = jit_running_tlb;
        uint64_t guest;
        if (t && guest_addr_of_host(t, reinterpret_cast<uintptr_t>(info->si_addr), &guest)) {
            f->cpu.fault_addr = guest;
            int write = 0;
#if defined(__x86_64__)
            write = (static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#endif
            f->cpu.fault_is_write = (uint8_t)write;
            f->exit_code_ptr = faulting_words(f->last_block, ctx);
            in_jit = 0;
            siglongjmp(f->crash_jmp, 2);
        }
        in_jit = 0;
        siglongjmp(f->crash_jmp, 1);
    }
    struct sigaction* old = sig == SIGSEGV ? &old_segv : &old_bus;
    if (old->sa_flags & SA_SIGINFO) {
        old->sa_sigaction(sig, info, ctx);
    } else if (old->sa_handler == SIG_DFL || old->sa_handler == SIG_IGN) {
        sigaction(sig, old, nullptr);
        raise(sig);
    } else {
        old->sa_handler(sig);
    }
}

void host_fault_handler_install() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = fault_handler;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &old_segv);
        sigaction(SIGBUS, &sa, &old_bus);
    });
}

thread_local struct tlb* jit_running_tlb;

// ---- the loop ----
static void clear_caches(struct tlb* t, struct zerudozu* z) {
    memset(t->jump_cache, 0, sizeof t->jump_cache);
    t->jump_cache_generation = __atomic_load_n(&z->generation, __ATOMIC_ACQUIRE);
    if (t->frame) {
        return_stack_clear(t->frame);
        memset(t->frame->branch_cache, 0, sizeof t->frame->branch_cache);
        t->frame->caches_generation = t->jump_cache_generation;
    }
}

// Whether the run left from the words of block b (exit_code_ptr, which
// the loop clears before each run, points into them).
static bool left_from(const struct jit_frame* f, const struct code_block* b) {
    uint64_t C = f->exit_code_ptr;
    return C > reinterpret_cast<uint64_t>(&b->words[0]) && C <= reinterpret_cast<uint64_t>(&b->words[b->capacity]);
}

// The guest address a load or store instruction at pc accesses first,
// with the registers as `cpu` holds them, and whether it only loads;
// false for any other instruction (and for forms this is not needed for).
static bool access_address(const struct cpu_state* cpu, uint64_t pc, uint32_t insn, uint64_t* out, bool* load) {
    // (Pairs and vector registers: bit 22; a general register's single
    // access loads with any opc but 0.)
    *load = (insn & (1u << 22)) || ((insn & 0x3b000000) == 0x18000000) ||
            ((insn & 0x3a000000) != 0x28000000 && !(insn & (1u << 26)) && (insn & (1u << 23)));
    auto xs = [cpu](unsigned n) { return n == 31 ? cpu->sp : cpu->regs[n]; };
    auto sext = [](uint64_t v, unsigned bits) { return (uint64_t)((int64_t)(v << (64 - bits)) >> (64 - bits)); };
    const unsigned rn = (insn >> 5) & 31;
    if ((insn & 0x3b000000) == 0x18000000) {  // literal
        *out = pc + (sext((insn >> 5) & 0x7ffff, 19) << 2);
        return true;
    }
    if ((insn & 0x3b000000) == 0x39000000) {  // unsigned immediate
        unsigned scale = insn >> 30;
        if ((insn & (1u << 26)) && (insn & (1u << 23))) scale = 4;
        *out = xs(rn) + ((uint64_t)((insn >> 10) & 0xfff) << scale);
        return true;
    }
    if ((insn & 0x3b200000) == 0x38000000) {  // 9-bit offset: unscaled, pre- or post-index
        *out = xs(rn) + (((insn >> 10) & 3) == 1 ? 0 : sext((insn >> 12) & 0x1ff, 9));
        return true;
    }
    if ((insn & 0x3b200c00) == 0x38200800) {  // register offset
        unsigned scale = insn >> 30;
        if ((insn & (1u << 26)) && (insn & (1u << 23))) scale = 4;
        const unsigned rm = (insn >> 16) & 31, option = (insn >> 13) & 7;
        uint64_t m = rm == 31 ? 0 : cpu->regs[rm];
        if (option == 2) m = (uint32_t)m;
        else if (option == 6) m = (uint64_t)(int64_t)(int32_t)m;
        else if (option != 3 && option != 7) return false;
        *out = xs(rn) + (m << ((insn >> 12) & 1 ? scale : 0));
        return true;
    }
    if ((insn & 0x3a000000) == 0x28000000) {  // pair
        const unsigned opc = insn >> 30;
        const unsigned scale = (insn & (1u << 26)) ? 2 + opc : opc == 2 ? 3 : 2;
        *out = xs(rn) + (((insn >> 23) & 3) == 1 ? 0 : sext((insn >> 15) & 0x7f, 7) << scale);
        return true;
    }
    return false;
}

// The bytes a load or store reaches (of those access_address works out).
static uint64_t access_size(uint32_t insn) {
    const unsigned opc = insn >> 30;
    const bool vector = insn & (1u << 26);
    if ((insn & 0x3a000000) == 0x28000000)  // pair
        return 2 * (vector ? 4ull << opc : opc == 2 ? 8 : 4);
    if ((insn & 0x3b000000) == 0x18000000)  // literal
        return vector ? 4ull << opc : opc == 1 ? 8 : 4;
    if (vector && (insn & (1u << 23))) return 16;
    return 1ull << opc;
}

// Finds the instruction of block b (the one that was running: the block
// cache may hold another for its start by now, laid out again or
// translated anew, or none) that the run left from: for a fault, the one
// that faulted (in fault_insn_pc).  Where b renames registers in loop
// copies and the run left from inside one, every register is put back in
// its own slot as the copy held them before the instruction the exit
// names (the faulting one, or for any other exit the pc it left to).  b
// stays allocated: retired blocks are freed only while no thread runs
// translated code.
//
// A host fault (host: the words pointer is the stopped gadget's) inside
// a gadget that does several instructions names the first access among
// them whose bytes hold the faulting address: the registers are as the
// instructions before the faulting one left them, so its address is
// worked out right, and one that ran before it and loaded the next one's
// base (a load through the pointer it loaded) mostly no longer seems to
// reach it. (An earlier access that moved its base onto the faulting
// bytes, a post-indexed pair or a load through a pointer at offset 0,
// still does: the registers alone cannot tell the two apart.) Failing
// that, the first access to the faulting page (the accesses run in order,
// and a gadget that runs a whole loop leaves its registers as of an
// earlier round), or where the addresses cannot be worked out, the first
// access: the instructions before it are done, as the gadget's slow
// member leaves them when that access cannot be done.
static void locate_exit(struct jit_frame* f, const struct code_block* b, struct tlb* t, bool fault, bool host = false) {
    uint64_t C = f->exit_code_ptr, S = b->start;
    if (!left_from(f, b)) return;
    uint64_t target = (C - reinterpret_cast<uint64_t>(&b->words[0])) / 8;
    struct gen_state st;
    // (Registers left renamed would be the guest's from here on.)
    auto lost = [&] {
        if (b->renamed_leaves) jit_check_failed("a run left renamed loop copies where they cannot be put back", "zerudozu", __LINE__, "locate_exit");
    };
    if (!gen_start(S, &st)) return lost();
    // The block is translated again as it was laid out, renaming loop
    // copies only where it did.
    st.renamed_refused = !b->renamed;
    if (b->layout) {
        st.layout = b->layout + 1;
        st.layout_count = (uint32_t)b->layout[0];
        st.layout_round = (uint32_t)(b->layout[0] >> 32);
    }
    uint64_t found = 0;
    bool put = false;
    for (;;) {
        uint64_t before_ip = st.ip;
        uint32_t before_size = st.size;
        int copy = gen_renamed_copy(&st);
        int more = gen_step(&st, t);
        // (The block's first step sets the copies up.)
        if (!before_size) copy = gen_renamed_copy(&st);
        if (st.overflow) break;
        if (st.size > before_size && st.size >= target) {
            found = before_ip;
            if (host && st.ip > before_ip + 4 && st.ip - before_ip <= 64) {
                uint64_t first = 0, first_at = 0, holding = 0, same_page = 0, same_page_at = 0;
                bool first_known = false, stores = false;
                for (uint64_t a = before_ip; a < st.ip; a += 4) {
                    uint32_t insn;
                    if (!gen_peek_next_insn(a, t, &insn)) break;
                    if (((insn >> 25) & 5) != 4) continue;
                    uint64_t at = 0;
                    bool load = false;
                    // (Registers renamed in loop copies are not yet back
                    // in their slots.)
                    const bool known = !b->renamed_leaves && access_address(&f->cpu, a, insn, &at, &load);
                    if (!known || !load) stores = true;
                    if (!first) {
                        first = a;
                        first_known = known;
                        first_at = at;
                    }
                    if (known && !holding && f->cpu.fault_addr - at < access_size(insn)) holding = a;
                    if (known && !same_page && ((at ^ f->cpu.fault_addr) & ~0xfffull) == 0) {
                        same_page = a;
                        same_page_at = at;
                    }
                }
                if (holding) {
                    found = holding;
                } else if (same_page) {
                    // A gadget that runs a whole loop and writes its
                    // registers only when it leaves stopped in a later
                    // round than the registers say: the fault is that of
                    // the round they are of (its access lies in the same
                    // page, whose bytes were gone by then).
                    found = same_page;
                    f->cpu.fault_addr = same_page_at;
                } else if (first) {
                    found = first;
                    // Where the round the registers are of began in
                    // another page (a scan that went on into the page
                    // cut), a gadget without stores has done nothing the
                    // guest sees since then: its first access's own
                    // address, which has bytes, makes the kernel run it
                    // again from there, and the access to the cut page
                    // then faults the ordinary way.
                    if (!stores && first_known) f->cpu.fault_addr = first_at;
                }
            }
            put = !b->renamed_leaves || gen_renamed_put_back(&st, copy, fault ? found : f->cpu.pc, f->cpu.regs);
            break;
        }
        if (!more || st.ip_end - S > 4080) break;
    }
    gen_abandon(&st);
    if (!put) lost();
    if (!fault) return;
    f->cpu.fault_block_pc = S;
    f->cpu.fault_insn_pc = found;
}

// ---- probation ----
// A block with side exits is laid out, at first, from its code alone: it
// goes on past each conditional branch and leaves when the branch is taken
// (or goes on at the target, where gen_goes_on_at_target sees the loop
// close there).  Where a branch is taken on most runs the block leaves
// there on most runs, and each of those costs a transfer and an entry of
// the block it leaves to: a shell's scan of its operator table left four
// blocks per table entry so.  So the first entries of a block with side
// exits that could be turned around pass the loop, which counts them and
// the runs that left through each such exit; a branch taken on more than
// two thirds of them is turned around, the block is translated again going
// on at its target, and the new part's branches are counted in turn.
constexpr uint32_t kProbationEntries = 16;

// Counts the side exit of L (in probation) that a run leaving to pc took.
__attribute__((noinline)) static void probation_exit(struct zerudozu* z, struct code_block* L, uint64_t pc) {
    lock(&z->lock);
    if (struct block_probation* p = L->probation)
        for (uint32_t i = 0; i < p->exit_count; i++)
            if (p->exit_dest[i] == pc) {
                p->taken[i]++;
                break;
            }
    unlock(&z->lock);
}

// Counts an entry of X (in probation); at the last, ends the probation, and
// returns the block laid out again when a side exit was taken on most runs.
__attribute__((noinline)) static struct code_block* probation_entry(struct zerudozu* z, struct mmu* m, struct code_block* X,
                                                                    struct tlb* t, unsigned jc) {
    lock(&z->lock);
    struct block_probation* p = X->probation;
    if (!p || X->retired || ++p->entries < kProbationEntries) {
        unlock(&z->lock);
        return X;
    }
    uint64_t layout[GEN_LAYOUT_MAX];
    uint32_t count = 0, round = 0;
    if (X->layout) {
        count = (uint32_t)X->layout[0];
        round = (uint32_t)(X->layout[0] >> 32);
        memcpy(layout, X->layout + 1, count * sizeof(uint64_t));
    }
    bool turned = false;
    for (uint32_t i = 0; i < p->exit_count; i++) {
        if (p->taken[i] * 3 <= p->entries * 2) continue;
        uint64_t branch = p->exit_branch[i];
        uint32_t k = 0;
        while (k < count && layout[k] != branch) k++;
        // (One turned already stays a side exit where the block has no
        // room to go on at its target.)
        if (k < count || count == GEN_LAYOUT_MAX) continue;
        layout[count++] = branch;
        turned = true;
    }
    __atomic_store_n(&X->probation, nullptr, __ATOMIC_RELAXED);
    struct code_block* Y = turned ? compile_marked(z, m, X->start, t, layout, count, round + 1) : nullptr;
    if (Y) {
        block_disconnect(z, X);
        X->retired = true;
        list_add_head(&z->replaced, &X->retired_link);
        block_insert(z, Y);
        if (jit_diag().block_map) diag_block_map(Y);
        if (!sw_no_block_cache()) t->jump_cache[jc] = Y;
        X = Y;
    }
    unlock(&z->lock);
    return X;
}

// (No page to share: see tlb_fast_memo.  The chain hands on registers the
// convention keeps for the caller, r12..r15, with other values in them; see
// SLOT_FREE.)
static inline int64_t block_enter(struct code_block* b, struct jit_frame* f, struct tlb* t) {
    int64_t r = reinterpret_cast<Gadget>(b->words[0])(GADGET_FREE_ZERO f, &b->words[1], t, 0, 0, 0, 0, MEMO_NO_PAGE, 0);
    __asm__ volatile("" ::: "r12", "r13", "r14", "r15");
    return r;
}

// The flags a loop's compare-and-branch left for the loop (see
// gen_loop_flags_deferred), written before anything else sees nzcv.
static void settle_deferred_flags(struct jit_frame* f) {
    if (__builtin_expect(f->deferred_bits == 0, 1)) return;
    uint32_t nzcv;
    if (f->deferred_bits == 64)
        sub_flags<true>(f->deferred_a, f->deferred_b, &nzcv);
    else
        sub_flags<false>(f->deferred_a, f->deferred_b, &nzcv);
    f->cpu.nzcv = nzcv;
    f->deferred_bits = 0;
}

static int dispatch_rounds(struct zerudozu* z, struct mmu* m, struct jit_frame* f, struct tlb* t, int* crashes) {
    int64_t r = INT_NONE;
    const struct jit_diag_switches& diag = jit_diag();
    while (r == INT_NONE) {
        uint32_t gen_now = __atomic_load_n(&z->generation, __ATOMIC_ACQUIRE);
        if (t->jump_cache_generation != gen_now) clear_caches(t, z);
        uint64_t pc = f->cpu.pc;
        if (diag.pc_trace) diag_pc_trace(pc);
        if (f->last_block && __atomic_load_n(&f->last_block->probation, __ATOMIC_RELAXED))
            probation_exit(z, f->last_block, pc);
        if (pc >> 48) {
            f->cpu.fault_addr = pc;
            f->cpu.fault_is_write = 0;
            f->cpu.pc = pc & GUEST_ADDR_MASK;
            return INT_GPF;
        }
        if (pc == HOST_RETURN_PC) return INT_HOST_RETURN;
        if (native_offload_sym_active()) {
            if (t->changes_seen != (uint32_t)changes_now(m)) {
                tlb_flush(t);
                clear_caches(t, z);
            }
            if (native_offload_sym_dispatch(pc, f, t)) {
                f->last_block = nullptr;
                uint8_t poked = __atomic_exchange_n(f->cpu.poke_flag_ptr, 0, __ATOMIC_ACQ_REL);
                if (poked) return INT_TIMER;
                if (count_transfer(f)) return INT_TIMER;
                continue;
            }
        }
        if (pc == 0 && diag.nullpc) diag_nullpc(&f->cpu);
        // A branch to an address that is no multiple of four: a pc
        // alignment fault, before anything is fetched there.
        if (__builtin_expect(pc & 3, 0)) {
            f->cpu.fault_addr = pc;
            f->cpu.fault_is_write = 0;
            f->cpu.fault_unaligned = 1;
            return INT_GPF;
        }
        if (pc == 0 || !tlb_read_ptr(t, pc)) {
            f->cpu.fault_addr = pc;
            f->cpu.fault_is_write = 0;
            return INT_GPF;
        }
        struct code_block* X = nullptr;
        unsigned jc = ((pc >> 12) ^ pc) & (JUMP_CACHE_SIZE - 1);
        bool fresh = sw_no_block_cache() || (sw_no_jit_reuse() && pc >= 0xC0000000ull && pc < 0xE0000000ull);
        if (!fresh && t->jump_cache[jc] && t->jump_cache[jc]->start == pc &&
            !__atomic_load_n(&t->jump_cache[jc]->retired, __ATOMIC_RELAXED)) {
            X = t->jump_cache[jc];
        } else {
            lock(&z->lock);
            if (!fresh) {
                struct list* head = &z->hash[hash_index(z, pc)];
                if (!list_null(head))
                    for (struct list* n = head->next; n != head; n = n->next)
                        if (BLOCK_OF(n, hash_link)->start == pc) {
                            X = BLOCK_OF(n, hash_link);
                            break;
                        }
            }
            if (!X) {
                X = fresh ? code_block_compile(pc, t) : compile_marked(z, m, pc, t);
                if (!X) {
                    // (The fetch at pc faulted, or translation ran out of
                    // memory.)
                    unlock(&z->lock);
                    f->cpu.fault_addr = pc;
                    f->cpu.fault_is_write = 0;
                    return INT_GPF;
                }
                block_insert(z, X);
                if (diag.block_map) diag_block_map(X);
            }
            if (!sw_no_block_cache()) t->jump_cache[jc] = X;
            unlock(&z->lock);
        }
        if (__atomic_load_n(&X->probation, __ATOMIC_RELAXED)) {
            // (A block translated afresh for every entry has nothing to
            // count.)
            if (fresh)
                X->probation = nullptr;
            else
                X = probation_entry(z, m, X, t, jc);
        }
        if (sw_no_retcache()) return_stack_clear(f);
        if (!sw_no_chain()) try_chain(z, f->last_block, X);
        // Register branches may enter the block directly next time, unless
        // that would bypass something the loop does for this address.
        if (!fresh && !sw_no_block_cache() && !sw_no_chain() && !__atomic_load_n(&X->probation, __ATOMIC_RELAXED) &&
            !(native_offload_sym_active() && native_offload_sym_bound(pc))) {
            // The block entered last goes first in its set, the other way
            // keeps the one it replaces.
            struct code_block** set = &f->branch_cache[branch_cache_index(pc)];
            if (set[0] != X) {
                set[1] = set[0];
                set[0] = X;
            }
        }
        f->last_block = X;
        jit_saved_pc = pc;
        if (diag.block_prof) diag_block_profile(X);
        if (diag.dispatch_count) __atomic_add_fetch(&s_dispatch_iterations, 1, __ATOMIC_RELAXED);
        f->periodic_exit = false;
        jit_frame_current = f;
        in_jit = 1;
        jit_block_entries++;
        f->exit_code_ptr = 0;
        r = block_enter(X, f, t);
        in_jit = 0;
        settle_deferred_flags(f);
        jit_frame_current = nullptr;
        f->cpu.fault_insn_pc = 0;
        if (r == INT_GPF) {
            // Chained transfers leave pc behind: a fault names the block it
            // stopped in by its start.
            f->cpu.pc = f->last_block->start;
            locate_exit(f, f->last_block, t, true);
            *crashes = 0;
        } else if (r != INT_HOST_CRASH) {
            // A load that left renamed loop copies to run alone (with the
            // pc at it) left the registers where the copy had them.
            if (f->last_block->renamed_leaves && left_from(f, f->last_block)) locate_exit(f, f->last_block, t, false);
            *crashes = 0;
        }
        if (t->changes_seen != (uint32_t)changes_now(m)) {
            tlb_flush(t);
            clear_caches(t, z);
            f->last_block = nullptr;
        }
        if (r == INT_NONE) {
            uint8_t poked = __atomic_exchange_n(f->cpu.poke_flag_ptr, 0, __ATOMIC_ACQ_REL);
            if (poked) {
                r = INT_TIMER;
            } else {
                // A gadget that left because its chained count reached the
                // period makes this a periodic stop too, so code that never
                // leaves its chained blocks still comes back to the kernel.
                if (count_transfer(f) || f->periodic_exit) r = INT_TIMER;
            }
        }
        if (diag.pc_hist && f->last_block) diag_pc_hist(f->last_block);
    }
    return (int)r;
}

int cpu_step_to_interrupt(struct cpu_state* cpu, struct tlb* t) {
    struct mmu* m = cpu->mmu;
    struct zerudozu* z = m->zerudozu;
    read_wrlock(&z->retire_lock);
    if (!t->frame) {
        t->frame = jit_frame_new();
        if (!t->frame) {
            read_wrunlock(&z->retire_lock);
            return INT_GPF;
        }
        t->jump_cache_generation = ~__atomic_load_n(&z->generation, __ATOMIC_ACQUIRE);
    }
    uint32_t gen_now = __atomic_load_n(&z->generation, __ATOMIC_ACQUIRE);
    // A frame set aside for a nested run may have missed a clearing the
    // tlb's generation already records.
    if (t->jump_cache_generation != gen_now || t->frame->caches_generation != gen_now) clear_caches(t, z);
    struct jit_frame* f = t->frame;
    f->last_block = nullptr;
    f->cpu = *cpu;
    if (z->mmu != f->cpu.mmu) jit_check_failed("zerudozu->mmu == cpu->mmu", "zerudozu", __LINE__, "cpu_step_to_interrupt");
    if (!f->cpu.poke_flag_ptr) f->cpu.poke_flag_ptr = &cpu->poke_flag;
    jit_host_fp_enter(f);
    struct tlb* volatile saved_running = jit_running_tlb;
    jit_running_tlb = t;
    volatile int crashes = 0;
    int r;
    for (;;) {
        int jumped = sigsetjmp(f->crash_jmp, 0);
        if (jumped == 0) {
            int c = crashes;
            r = dispatch_rounds(z, m, f, t, &c);
            crashes = c;
            break;
        }
        jit_frame_current = nullptr;
        settle_deferred_flags(f);
        // (As for a fault the loop sees: pc is the start of the block that
        // was running.)
        if (f->last_block) f->cpu.pc = f->last_block->start;
        f->cpu.fault_insn_pc = 0;
        if (jumped == 2 && f->last_block && left_from(f, f->last_block)) {
            // A guest access reached host memory without access rights (a
            // file map's page the file was cut below since the TLB took
            // it): the fault names the instruction whose gadget it stopped,
            // as a fault its own probe found would.
            locate_exit(f, f->last_block, t, true, true);
            // (The entry that led to the host's fault goes: filled again,
            // a page without bytes gets none.)
            tlb_flush(t);
            r = INT_GPF;
            break;
        }
        // A host fault that leaves no word of the block to find the copy by
        // leaves registers that renamed loop copies held elsewhere where
        // they cannot be put back: neither a guest signal nor a run again
        // may see them.
        if (f->last_block && f->last_block->renamed_leaves)
            jit_check_failed("no host fault inside renamed loop copies", "zerudozu", __LINE__, "cpu_step_to_interrupt");
        if (jumped == 2) {
            r = INT_GPF;
            break;
        }
        tlb_flush(t);
        clear_caches(t, z);
        f->last_block = nullptr;
        if (crashes == 15) {
            crashes = 0;
            r = INT_GPF;
            break;
        }
        crashes = crashes + 1;
    }
    jit_running_tlb = saved_running;
    jit_host_fp_leave(f);
    uint8_t poke = cpu->poke_flag;
    *cpu = f->cpu;
    cpu->poke_flag = poke;
    read_wrunlock(&z->retire_lock);
    return r;
}

int cpu_run_to_interrupt(struct cpu_state* cpu, struct tlb* t) {
    ziv_thread_marker = 1;
    if (!cpu->poke_flag_ptr) cpu->poke_flag_ptr = &cpu->poke_flag;
    struct zerudozu* z = cpu->mmu->zerudozu;
    __atomic_add_fetch(&z->active_runs, 1, __ATOMIC_ACQ_REL);
    tlb_refresh(t, cpu->mmu);
    int r = cpu_step_to_interrupt(cpu, t);
    cpu->last_interrupt = r;
    __atomic_sub_fetch(&z->active_runs, 1, __ATOMIC_ACQ_REL);
    lock(&z->lock);
    bool empty = list_empty(&z->retired);
    unlock(&z->lock);
    if (empty) return r;
    if (write_wrtrylock(&z->retire_lock, __FILE__, __LINE__) != 0) return r;
    lock(&z->lock);
    free_retired(z);
    unlock(&z->lock);
    write_wrunlock(&z->retire_lock);
    return r;
}

void cpu_poke(struct cpu_state* cpu) {
    uint8_t* p = cpu->poke_flag_ptr ? cpu->poke_flag_ptr : &cpu->poke_flag;
    __atomic_store_n(p, 1, __ATOMIC_RELEASE);
}

uint64_t prebuilt_call(struct cpu_state* cpu, struct tlb* t, uint64_t guest_function) {
    struct jit_frame* saved = t->frame;
    t->frame = nullptr;
    struct cpu_state local = *cpu;
    local.pc = guest_function;
    local.regs[30] = HOST_RETURN_PC;
    for (;;) {
        int r = cpu_step_to_interrupt(&local, t);
        if (r == INT_HOST_RETURN) break;
        local.last_interrupt = r;
        handle_interrupt(r);
    }
    memcpy(cpu->regs, local.regs, 18 * sizeof(uint64_t));
    cpu->sp = local.sp;
    if (t->frame && t->frame != saved) free(t->frame);
    t->frame = saved;
    return local.regs[0];
}
