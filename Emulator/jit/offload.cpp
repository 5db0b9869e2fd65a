#include "Emulator/jit/offload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Emulator/jit/tlb.h"
#include "Emulator/kernel/memory.h"

namespace {

struct sym_entry {
    const char* library;
    const char* symbol;
    uint64_t hint;
    nsym_handler handler;
    void* context;
    uint64_t address;
};

struct prebuilt_entry {
    const char* library;
    const char* symbol;
    uint64_t address;
    prebuilt_function function;
};

// Registration completes before guest threads run, so the tables are read
// without locks; the counts are published with release stores so a reader
// never sees a half-filled entry.
sym_entry g_syms[NSYM_MAX];
uint64_t g_sym_hits[NSYM_MAX];
int g_sym_count;
prebuilt_entry g_prebuilt[PREBUILT_MAX];
uint64_t g_prebuilt_hits[PREBUILT_MAX];
int g_prebuilt_count;

bool stats_on() {
    static const bool on = getenv("ZIV_OFFLOAD_STATS") != nullptr;
    return on;
}

int add_symbol(const char* library, const char* symbol, uint64_t address, nsym_handler handler, void* context) {
    int n = __atomic_load_n(&g_sym_count, __ATOMIC_ACQUIRE);
    if (n >= NSYM_MAX || !symbol || !handler) return -1;
    g_syms[n] = {library, symbol, address, handler, context, address};
    __atomic_store_n(&g_sym_count, n + 1, __ATOMIC_RELEASE);
    return n;
}

// Copies through the TLB in chunks of at most a page; a chunk that
// straddles two pages goes through the cross-page copy.
int copy(struct tlb* t, uint64_t a, char* host, size_t length, bool write) {
    while (length) {
        size_t chunk = length < 4096 ? length : 4096;
        if ((a & 0xfff) + chunk > 4096) {
            int ok = write ? __tlb_write_cross_page(t, a, host, (unsigned)chunk)
                           : __tlb_read_cross_page(t, a, host, (unsigned)chunk);
            if (!ok) return 0;
        } else {
            void* p = write ? tlb_write_ptr(t, a) : tlb_read_ptr(t, a);
            if (!p) return 0;
            if (write)
                memcpy(p, host, chunk);
            else
                memcpy(host, p, chunk);
        }
        a += chunk;
        host += chunk;
        length -= chunk;
    }
    return 1;
}

}  // namespace

int native_offload_add_symbol(const char* library, const char* symbol, nsym_handler handler, void* context) {
    return add_symbol(library, symbol, 0, handler, context);
}

int native_offload_add_symbol_hinted(const char* library, const char* symbol, uint64_t guest_address,
                                     nsym_handler handler, void* context) {
    return add_symbol(library, symbol, guest_address, handler, context);
}

void native_offload_bind_symbol(const char* library, const char* symbol, uint64_t guest_address) {
    if (!symbol) return;
    int n = __atomic_load_n(&g_sym_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++) {
        sym_entry& e = g_syms[i];
        if (e.address || strcmp(e.symbol, symbol) != 0) continue;
        if (library && e.library && strcmp(e.library, library) != 0) continue;
        __atomic_store_n(&e.address, guest_address, __ATOMIC_RELEASE);
    }
}

// Asked at every pass through the dispatch loop: one load.  (There are no
// built-in handlers to add first.)
bool native_offload_sym_active() { return __atomic_load_n(&g_sym_count, __ATOMIC_ACQUIRE) > 0; }

bool native_offload_sym_bound(uint64_t pc) {
    if (pc == 0) return false;  // unbound entries hold 0
    int n = __atomic_load_n(&g_sym_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (__atomic_load_n(&g_syms[i].address, __ATOMIC_ACQUIRE) == pc) return true;
    return false;
}

bool native_offload_sym_dispatch(uint64_t pc, struct jit_frame* f, struct tlb* t) {
    if (pc == 0) return false;
    int n = __atomic_load_n(&g_sym_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++) {
        sym_entry& e = g_syms[i];
        if (__atomic_load_n(&e.address, __ATOMIC_ACQUIRE) != pc) continue;
        // A function on a page that lost PROT_EXEC (or never had it) is
        // not run: the call goes on to translation, which faults at the
        // fetch as it does for any code there.
        if (!tlb_fetchable(t, pc)) return false;
        struct nsym_context call = {f, t, 0, 0};
        if (e.handler(&call, e.context, t) == 1) return false;
        if (g_sym_hits[i]++ == 0 && stats_on())
            fprintf(stderr, "[offload:sym] first hit: %s:%s @ %llx\n", e.library ? e.library : "?", e.symbol,
                    (unsigned long long)pc);
        f->cpu.pc = (call.redirect == 1 ? call.redirect_pc : f->cpu.regs[30]) & GUEST_ADDR_MASK;
        return true;
    }
    return false;
}

uint64_t nsym_arg(struct nsym_context* call, int i) { return i >= 0 && i <= 7 ? call->frame->cpu.regs[i] : 0; }
void nsym_set_ret(struct nsym_context* call, uint64_t value) { call->frame->cpu.regs[0] = value; }

int nsym_read(struct nsym_context* call, uint64_t guest_address, void* buf, size_t length) {
    return copy(call->tlb, guest_address, static_cast<char*>(buf), length, false);
}
int nsym_write(struct nsym_context* call, uint64_t guest_address, const void* buf, size_t length) {
    return copy(call->tlb, guest_address, const_cast<char*>(static_cast<const char*>(buf)), length, true);
}

int native_offload_add_prebuilt(const char* library, const char* symbol, uint64_t guest_address,
                                prebuilt_function function) {
    int n = __atomic_load_n(&g_prebuilt_count, __ATOMIC_ACQUIRE);
    if (n >= PREBUILT_MAX || !function) return -1;
    g_prebuilt[n] = {library, symbol, guest_address, function};
    __atomic_store_n(&g_prebuilt_count, n + 1, __ATOMIC_RELEASE);
    return n;
}

bool native_offload_prebuilt_active() { return __atomic_load_n(&g_prebuilt_count, __ATOMIC_ACQUIRE) > 0; }

prebuilt_function native_offload_prebuilt_lookup(uint64_t guest_address) {
    int n = __atomic_load_n(&g_prebuilt_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++) {
        prebuilt_entry& e = g_prebuilt[i];
        if (e.address != guest_address) continue;
        if (g_prebuilt_hits[i]++ == 0 && stats_on())
            fprintf(stderr, "[offload:prebuilt] first hit: %s:%s @ %llx\n", e.library ? e.library : "?",
                    e.symbol ? e.symbol : "?", (unsigned long long)guest_address);
        return e.function;
    }
    return nullptr;
}

uint64_t native_offload_sym_hits(int index) { return index >= 0 && index < NSYM_MAX ? g_sym_hits[index] : 0; }
uint64_t native_offload_prebuilt_hits(int index) {
    return index >= 0 && index < PREBUILT_MAX ? g_prebuilt_hits[index] : 0;
}
