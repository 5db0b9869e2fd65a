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

void dump_pc_trace();
void dump_pc_hist();
void dump_block_prof();
void dump_wx_stats();
