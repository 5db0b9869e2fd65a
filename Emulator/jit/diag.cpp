#include "Emulator/jit/diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/jit_internal.h"
#include "Emulator/kernel/memory.h"

namespace {

struct jit_diag_switches g_switches;
std::once_flag g_once;

bool first_is_1(const char* name) {
    const char* v = getenv(name);
    return v && v[0] == '1';
}

void load() {
    struct jit_diag_switches s = {};
    s.pc_trace = getenv("ZIV_PC_TRACE_FILE") != nullptr;
    s.pc_trace_lo = 0xEE900000ull;
    s.pc_trace_hi = 0xEE940000ull;
    if (const char* r = getenv("ZIV_PC_TRACE_RANGE")) {
        unsigned long long lo = 0, hi = 0;
        if (sscanf(r, "%llx-%llx", &lo, &hi) == 2 && lo != 0) {
            s.pc_trace_lo = lo;
            s.pc_trace_hi = hi;
        }
    }
    s.pc_hist = first_is_1("ZIV_PC_HIST");
    s.pc_hist_fine = first_is_1("ZIV_PC_HIST_FINE");
    s.block_prof = getenv("ZIV_BLOCK_PROF_FILE") != nullptr;
    s.block_map = getenv("ZIV_BLOCK_MAP_FILE") != nullptr;
    s.dispatch_count = first_is_1("ZIV_DISPATCH_COUNT");
    s.nullpc = first_is_1("ZIV_NULLPC_DBG");
    g_switches = s;
}

uint64_t g_pc_trace[4096];
uint32_t g_pc_trace_n;
uint64_t pc_hist[65536];
uint64_t pc_hist_fine[131072];

constexpr uint64_t kProfSlots = 1ull << 21;
struct prof_slot {
    uint64_t key;
    uint64_t value;
};
prof_slot* g_prof;
std::mutex g_prof_alloc;

}  // namespace

uint64_t s_dispatch_iterations;

const struct jit_diag_switches& jit_diag() {
    std::call_once(g_once, load);
    return g_switches;
}

void jit_diag_reload() {
    jit_diag();
    load();
}

void diag_pc_trace(uint64_t pc) {
    const auto& s = jit_diag();
    if (pc < s.pc_trace_lo || pc >= s.pc_trace_hi) return;
    uint32_t i = __atomic_fetch_add(&g_pc_trace_n, 1, __ATOMIC_RELAXED);
    if (i < 4096) g_pc_trace[i] = pc;
}

void diag_block_profile(const struct code_block* b) {
    if (!g_prof) {
        std::lock_guard<std::mutex> g(g_prof_alloc);
        if (!g_prof) g_prof = static_cast<prof_slot*>(calloc(kProfSlots, sizeof(prof_slot)));
        if (!g_prof) return;
    }
    uint64_t key = b->start;
    uint64_t h = (key * 0x9E3779B97F4A7C15ull) >> 43;
    for (uint64_t i = 0; i < 64; i++) {
        prof_slot* s = &g_prof[(h + i) % kProfSlots];
        uint64_t k = __atomic_load_n(&s->key, __ATOMIC_ACQUIRE);
        if (k == key) {
            __atomic_add_fetch(&s->value, 256, __ATOMIC_RELAXED);
            return;
        }
        if (k == 0) {
            uint64_t expected = 0;
            if (__atomic_compare_exchange_n(&s->key, &expected, key, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                uint64_t insns = (b->end - b->start) / 4;
                __atomic_add_fetch(&s->value, 256 + (insns < 255 ? insns : 255), __ATOMIC_RELAXED);
                return;
            }
            if (expected == key) {
                __atomic_add_fetch(&s->value, 256, __ATOMIC_RELAXED);
                return;
            }
        }
    }
}

void diag_block_map(const struct code_block* b) {
    static std::mutex guard;
    static FILE* out;
    static std::string opened;
    std::lock_guard<std::mutex> g(guard);
    // A new path (set between runs) starts a new map.
    const char* path = getenv("ZIV_BLOCK_MAP_FILE");
    if (path && opened != path) {
        if (out) fclose(out);
        out = fopen(path, "w");
        opened = path;
    }
    if (!out) return;
    // Flushed line by line: the program may end without running exit
    // handlers, and the map is read while it runs.
    fprintf(out, "%llx %llx %llx %llx %d\n", (unsigned long long)b->start, (unsigned long long)b->end,
            (unsigned long long)(uintptr_t)&b->words[0], (unsigned long long)(uintptr_t)&b->words[b->capacity],
            ziv_current_pid());
    fflush(out);
}

void diag_pc_hist(const struct code_block* b) {
    uint64_t span = b->end - b->start;
    uint64_t weight = (span > 4 ? span : 4) / 4;
    if (b->start < (1ull << 32)) __atomic_add_fetch(&pc_hist[b->start >> 16], weight, __ATOMIC_RELAXED);
    if (jit_diag().pc_hist_fine && b->start >= 0xEEE00000ull && b->start < 0xF0E00000ull)
        __atomic_add_fetch(&pc_hist_fine[(b->start - 0xEEE00000ull) >> 8], weight, __ATOMIC_RELAXED);
}

void diag_nullpc(const struct cpu_state* cpu) {
    fprintf(stderr, "[NULLPC] lr(x30)=0x%llx sp=0x%llx x0=0x%llx x1=0x%llx x2=0x%llx x16=0x%llx x17=0x%llx\n",
            (unsigned long long)cpu->regs[30], (unsigned long long)cpu->sp, (unsigned long long)cpu->regs[0],
            (unsigned long long)cpu->regs[1], (unsigned long long)cpu->regs[2], (unsigned long long)cpu->regs[16],
            (unsigned long long)cpu->regs[17]);
}

void dump_pc_trace() {
    if (!jit_diag().pc_trace) return;
    const char* path = getenv("ZIV_PC_TRACE_FILE");
    FILE* f = path ? fopen(path, "w") : nullptr;
    if (!f) return;
    uint32_t n = __atomic_load_n(&g_pc_trace_n, __ATOMIC_RELAXED);
    if (n > 4096) n = 4096;
    for (uint32_t i = 0; i < n; i++) fprintf(f, "0x%llx\n", (unsigned long long)g_pc_trace[i]);
    fclose(f);
    fprintf(stderr, "[pc_trace] wrote %d PCs to %s\n", (int)n, path);
}

void dump_pc_hist() {
    const auto& s = jit_diag();
    if (!s.pc_hist) return;
    uint64_t total = 0;
    for (uint64_t v : pc_hist) total += v;
    if (total == 0) return;
    if (const char* dir = getenv("ZIV_PC_HIST_DIR")) {
        char path[4096];
        snprintf(path, sizeof path, "%s/hist.%d.%llu", dir, ziv_current_pid(), (unsigned long long)total);
        if (FILE* f = fopen(path, "w")) {
            if (s.pc_hist_fine) {
                for (unsigned i = 0; i < 131072; i++)
                    if (pc_hist_fine[i])
                        fprintf(f, "%llx %llu\n", 0xEEE00000ull + 256ull * i, (unsigned long long)pc_hist_fine[i]);
            } else {
                for (unsigned i = 0; i < 65536; i++)
                    if (pc_hist[i]) fprintf(f, "%d %llu\n", (int)i, (unsigned long long)pc_hist[i]);
            }
            fclose(f);
        }
    }
    fprintf(stderr, "=== PC histogram (insn-weighted, dispatched blocks, total=%llu) ===\n", (unsigned long long)total);
    for (unsigned i = 0; i < 65536; i++) {
        if (!pc_hist[i] || pc_hist[i] * 1000 < total) continue;
        fprintf(stderr, "  0x%08x-0x%08x  %8llu  %6.2f%%\n", i << 16, (i << 16) + 0xFFFF, (unsigned long long)pc_hist[i],
                100.0 * (double)pc_hist[i] / (double)total);
    }
    fflush(stderr);
}

void dump_block_prof() {
    const char* path = getenv("ZIV_BLOCK_PROF_FILE");
    if (!path || !g_prof) return;
    FILE* f = fopen(path, "w");
    if (!f) return;
    unsigned long long n = 0;
    for (uint64_t i = 0; i < kProfSlots; i++) {
        if (!g_prof[i].key) continue;
        fprintf(f, "%llx %llu %llu\n", (unsigned long long)g_prof[i].key, (unsigned long long)(g_prof[i].value & 0xff),
                (unsigned long long)(g_prof[i].value >> 8));
        n++;
    }
    fclose(f);
    fprintf(stderr, "[block_prof] wrote %llu blocks to %s\n", n, path);
}

void dump_wx_stats() {
    const char* v = getenv("ZIV_WX_STATS");
    if (!v || v[0] != '1') return;
    fprintf(stderr, "[wx] marks=%llu clears=%llu retries=%llu giveups=%llu\n",
            (unsigned long long)__atomic_load_n(&st_wx_marks, __ATOMIC_RELAXED),
            (unsigned long long)__atomic_load_n(&st_wx_clears, __ATOMIC_RELAXED),
            (unsigned long long)__atomic_load_n(&st_wx_retries, __ATOMIC_RELAXED),
            (unsigned long long)__atomic_load_n(&st_wx_giveups, __ATOMIC_RELAXED));
}

// ---- watched stores ----
struct watch_record watch_ring[WATCH_RING_SIZE];
uint32_t watch_ring_n;
uint64_t g_watch_lo, g_watch_hi, g_watch_lo2, g_watch_hi2;
uint64_t g_watch_field;
uint32_t g_watch_field_hit_count;
uint64_t g_watch_field_regs[32], g_watch_field_last_regs[32];
uint8_t g_trace_highbits;

namespace {

bool watch_in_range(uint64_t a) {
    if (g_watch_hi == 0) return true;
    if (a >= g_watch_lo && a < g_watch_hi) return true;
    return g_watch_hi2 != 0 && a >= g_watch_lo2 && a < g_watch_hi2;
}

void watch_append(uint64_t addr, uint64_t cpu_pc, uint64_t x9, uint32_t kind) {
    uint32_t n = __atomic_fetch_add(&watch_ring_n, 1, __ATOMIC_RELAXED);
    struct watch_record& r = watch_ring[n % WATCH_RING_SIZE];
    r.addr = addr;
    r.block_pc = jit_saved_pc;
    r.cpu_pc = cpu_pc;
    r.x9 = x9;
    r.field = g_watch_field ? mem_watch_peek32(g_watch_field) : 0;
    r.kind = kind;
}

const char* watch_kind_text(uint32_t kind) { return kind == 0 ? "(jit)" : kind == 1 ? "(C)" : "(mem_ptr)"; }

}  // namespace

void watch_record_memptr(uint64_t addr) { watch_append(addr, 0, 0, 2); }

void c_watch_write_hit(uint64_t addr) {
    if (watch_in_range(addr)) watch_append(addr, 0, 0, 1);
}

void jit_watch_write_hit(struct jit_frame* f, uint64_t addr) {
    if (!watch_in_range(addr)) return;
    watch_append(addr, f ? f->cpu.pc : 0, f ? f->cpu.regs[9] : 0, 0);
    if (!f || !g_watch_field || g_watch_field != addr) return;
    if (g_watch_field_hit_count++ == 0) memcpy(g_watch_field_regs, f->cpu.regs, 31 * sizeof(uint64_t));
    memcpy(g_watch_field_last_regs, f->cpu.regs, 31 * sizeof(uint64_t));
    g_watch_field_last_regs[31] = f->cpu.pc;
    g_watch_field_regs[31] = f->cpu.pc;
}

void dump_watch_hits(uint64_t lo, uint64_t hi) {
    uint32_t n = __atomic_load_n(&watch_ring_n, __ATOMIC_RELAXED);
    uint32_t shown = n < WATCH_RING_SIZE ? n : WATCH_RING_SIZE;
    fprintf(stderr, "[watch] %u total hits, showing last %u in [0x%llx,0x%llx)\n", n, shown, (unsigned long long)lo,
            (unsigned long long)hi);
    for (uint32_t i = n - shown; i != n; i++) {
        const struct watch_record& r = watch_ring[i % WATCH_RING_SIZE];
        if (hi != 0 && (r.addr < lo || r.addr >= hi)) continue;
        fprintf(stderr, "[watch] #%u addr=0x%llx block_pc=0x%llx cpu_pc=0x%llx field=0x%x %s\n", i,
                (unsigned long long)r.addr, (unsigned long long)r.block_pc, (unsigned long long)r.cpu_pc, r.field,
                watch_kind_text(r.kind));
    }
}

void dump_watch_hits_for(uint64_t a) {
    uint32_t n = __atomic_load_n(&watch_ring_n, __ATOMIC_RELAXED);
    uint32_t shown = n < WATCH_RING_SIZE ? n : WATCH_RING_SIZE;
    fprintf(stderr, "[watch-for] scanning %u hits for stores to [0x%llx,0x%llx)\n", shown, (unsigned long long)a,
            (unsigned long long)(a + 8));
    int found = 0;
    for (uint32_t i = n - shown; i != n; i++) {
        const struct watch_record& r = watch_ring[i % WATCH_RING_SIZE];
        // Stores of up to 16 bytes beginning up to 8 bytes below the qword
        // can overlap it.
        uint64_t lo = a >= 8 ? a - 8 : 0;
        if (r.addr < lo || r.addr >= a + 16) continue;
        fprintf(stderr, "[watch-for] #%u addr=0x%llx block_pc=0x%llx x9=0x%llx %s\n", i, (unsigned long long)r.addr,
                (unsigned long long)r.block_pc, (unsigned long long)r.x9, watch_kind_text(r.kind));
        found++;
    }
    fprintf(stderr, "[watch-for] %d stores overlapping the qword\n", found);
}

void jit_highbit_alert(struct jit_frame*) {}
void dump_stage_trace() {}
bool stage_trace_on() { return false; }

#if defined(FERNWICK_JIT_SUCCESSOR_PROFILE)
// The targets of each gadget exit with their counts, written at exit to
// the file $FERNWICK_SUCCESSOR_PROFILE names, for likely_successors.py.
// A profiling build only: the tables are not locked (threads may lose a
// count now and then).
//
// Each jump also goes through models of the host's indirect predictor,
// indexed by the exit and the last ten targets before it (an AMD Zen 3
// tells paths apart by about that many jumps: a loop whose jumps repeat
// with a period of twelve it mispredicted, one of ten it did not): a table
// of 1,024 targets and one of 16,384.  A jump a model gets wrong is a miss
// of its exit in that model; one that an unbounded table indexed by the
// last sixteen targets, which never loses an entry, also gets wrong is a
// miss no capacity cures (the path before it does not tell the target: a
// data-dependent choice), which compares do not cure either.  Which table
// stands for the host depends on the program (likely_successors.py): the
// exits of short loops, which the host predicts well, gain nothing from
// compares and only pay.
namespace {
struct predictor_model {
    unsigned bits, history;
};
constexpr predictor_model kModels[] = {{10, 10}, {14, 10}};
constexpr size_t kModelCount = sizeof(kModels) / sizeof(kModels[0]), kLongest = 16;
struct successor_count {
    uint64_t target;
    uint32_t exit;
    uint64_t n, misses[kModelCount], unpredictable;
};
struct predicted {
    uint64_t context, target;
};
constexpr size_t kSuccessorSlots = 1u << 18, kUnboundedSlots = 1u << 22;
successor_count* successor_counts;
predicted* predictor[kModelCount];
predicted* unbounded;
size_t unbounded_used;
// The last targets, newest first.
uint64_t recent[kLongest];
void write_successor_profile() {
    const char* path = getenv("FERNWICK_SUCCESSOR_PROFILE");
    FILE* out = path ? fopen(path, "a") : nullptr;
    if (!out) return;
    // Addresses are relative to this function's, which the script finds in
    // the program's symbols.
    fprintf(out, "anchor %llx\n", (unsigned long long)reinterpret_cast<uintptr_t>(&write_successor_profile));
    for (size_t i = 0; i < kSuccessorSlots; i++) {
        const successor_count& c = successor_counts[i];
        if (!c.n) continue;
        fprintf(out, "%08x %llx %llu", c.exit, (unsigned long long)c.target, (unsigned long long)c.n);
        for (uint64_t m : c.misses) fprintf(out, " %llu", (unsigned long long)m);
        fprintf(out, " %llu\n", (unsigned long long)c.unpredictable);
    }
    fclose(out);
}
// The unbounded model's entry for `context`: open addressing, so two paths
// never share an entry (the table is far larger than the paths a run takes).
predicted& unbounded_entry(uint64_t context) {
    for (uint64_t h = context >> 42;; h++) {
        predicted& p = unbounded[h & (kUnboundedSlots - 1)];
        if (!p.target || p.context == context) return p;
    }
}
}  // namespace

void jit_profile_successor(uint32_t exit, uint64_t target) {
    if (!successor_counts) {
        successor_counts = static_cast<successor_count*>(calloc(kSuccessorSlots, sizeof(successor_count)));
        for (size_t m = 0; m < kModelCount; m++)
            predictor[m] = static_cast<predicted*>(calloc(size_t(1) << kModels[m].bits, sizeof(predicted)));
        unbounded = static_cast<predicted*>(calloc(kUnboundedSlots, sizeof(predicted)));
        atexit(write_successor_profile);
    }
    // contexts[h]: the exit and the last h targets.
    uint64_t contexts[kLongest + 1];
    contexts[0] = exit * 0x9E3779B97F4A7C15ull;
    for (size_t h = 0; h < kLongest; h++) contexts[h + 1] = (contexts[h] ^ recent[h]) * 0xC2B2AE3D27D4EB4Full;
    bool miss[kModelCount];
    for (size_t m = 0; m < kModelCount; m++) {
        uint64_t context = contexts[kModels[m].history];
        predicted& p = predictor[m][context >> (64 - kModels[m].bits)];
        miss[m] = p.context != context || p.target != target;
        p = {context, target};
    }
    predicted& u = unbounded_entry(contexts[kLongest]);
    // A first visit is a miss of any size: the large model counts it as
    // unpredictable only once it has seen the path go elsewhere.  (Past
    // three quarters full it takes no new paths, so the probe ends.)
    bool unpredictable = u.target && u.target != target;
    if (u.target || unbounded_used < kUnboundedSlots / 4 * 3) {
        unbounded_used += !u.target;
        u = {contexts[kLongest], target};
    }
    for (size_t h = kLongest - 1; h > 0; h--) recent[h] = recent[h - 1];
    recent[0] = target;
    for (uint64_t h = (target * 0x9E3779B97F4A7C15ull ^ exit * 0xC2B2AE3D27D4EB4Full) >> 46;; h++) {
        successor_count& c = successor_counts[h & (kSuccessorSlots - 1)];
        if (c.n && (c.target != target || c.exit != exit)) continue;
        c.target = target;
        c.exit = exit;
        c.n++;
        for (size_t m = 0; m < kModelCount; m++) c.misses[m] += miss[m];
        c.unpredictable += unpredictable;
        return;
    }
}
#endif
