// Optional JIT diagnostics, each switched on by an environment variable:
// a trace of dispatched program counters, an instruction-weighted histogram
// of executed blocks, a block profile, dispatch counting, null-pc reports
// and the code-marking counters.
#pragma once

#include <cstdint>
#include "Emulator/jit/cpu.h"

struct jit_diag_switches {
    bool pc_trace;             // ZIV_PC_TRACE_FILE set
    uint64_t pc_trace_lo, pc_trace_hi;
    bool pc_hist, pc_hist_fine;
    bool block_prof;           // ZIV_BLOCK_PROF_FILE set
    bool block_map;            // ZIV_BLOCK_MAP_FILE set
    bool dispatch_count;
    bool nullpc;
};

// Cached on first use.
const struct jit_diag_switches& jit_diag();
// Reads the environment again (tests).
void jit_diag_reload();

extern uint64_t s_dispatch_iterations;

// Hooks of the dispatch loop.
void diag_pc_trace(uint64_t pc);
void diag_block_profile(const struct code_block* b);
void diag_pc_hist(const struct code_block* b);
void diag_nullpc(const struct cpu_state* cpu);
// One line per translated block: its guest start and end, the host range
// of its words and the guest process it was translated for.  A host profile that records the gadgets' operand
// pointer (their second argument) names the guest block each sample ran,
// including chained runs the dispatch loop never sees.  The end covers the
// block's straight part only: code it took in past a followed branch lies
// elsewhere in the guest.  A later line for the same host words replaces
// an earlier one (a freed block's memory is reused).
void diag_block_map(const struct code_block* b);

void dump_pc_trace();
void dump_pc_hist();
void dump_block_prof();
void dump_wx_stats();

// ---- watched stores ----
struct watch_record {
    uint64_t addr;      // guest address stored to
    uint64_t block_pc;  // start of the block being run
    uint64_t cpu_pc;
    uint64_t x9;
    uint32_t field;     // content of g_watch_field at the store (0: unset)
    uint32_t kind;      // 0 translated code, 1 C, 2 write translation
};
static_assert(sizeof(watch_record) == 40);
constexpr uint32_t WATCH_RING_SIZE = 8192;

extern struct watch_record watch_ring[WATCH_RING_SIZE];
extern uint32_t watch_ring_n;
// Two half-open ranges [lo, hi); hi = 0 leaves a range unset.
extern uint64_t g_watch_lo, g_watch_hi, g_watch_lo2, g_watch_hi2;
extern uint64_t g_watch_field;
extern uint32_t g_watch_field_hit_count;
extern uint64_t g_watch_field_regs[32], g_watch_field_last_regs[32];
// 1: the generator checks the registers' upper halves after every instruction.
extern uint8_t g_trace_highbits;

// Whether any watch setting is on (the store hooks test this first).
inline bool watch_armed() { return (g_watch_hi | g_watch_hi2 | g_watch_field) != 0; }
// Whether a guest page is one of the two watched ones: those of the two
// ranges' starts.
inline bool watch_page(uint64_t page) {
    return (g_watch_hi && page == g_watch_lo >> 12) || (g_watch_hi2 && page == g_watch_lo2 >> 12);
}

void watch_record_memptr(uint64_t addr);
void c_watch_write_hit(uint64_t addr);
void jit_watch_write_hit(struct jit_frame* f, uint64_t addr);
void dump_watch_hits(uint64_t lo, uint64_t hi);
void dump_watch_hits_for(uint64_t a);

// Called with the frame whose registers have a non-zero upper half.
void jit_highbit_alert(struct jit_frame* f);
void dump_stage_trace();
bool stage_trace_on();
