// Internal to the JIT: shared between the loop, the generator and gadgets.
#pragma once

#include <cstdint>
#include "Emulator/jit/cpu.h"
#include "Emulator/jit/tlb.h"
#include "Emulator/jit/zerudozu.h"

// The C library's assertion report (declared here because NDEBUG builds
// hide it).
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));

// Translator consistency checks: a failure is a bug in the translator, so
// the process stops with the standard assertion report.
[[noreturn]] void jit_check_failed(const char* text, const char* unit, int line, const char* function);

// The tlb whose code this thread runs (for the host fault handler).
extern thread_local struct tlb* jit_running_tlb;

struct code_block* code_block_compile(uint64_t pc, struct tlb* t);
void block_insert(struct zerudozu* z, struct code_block* b);
void block_resize_hash(struct zerudozu* z, uint64_t size);

extern uint64_t st_wx_marks, st_wx_retries, st_wx_giveups;
// Blocks entered from the loop on this thread (chained transfers and
// return-cache hits do not count).
extern thread_local uint64_t jit_block_entries;

// Host floating-point environment around a run: the guest's cumulative
// exception flags are collected from the host's on the way out.
void jit_host_fp_enter(struct jit_frame* f);
void jit_host_fp_leave(struct jit_frame* f);
// Reads FPSR with the host flags accumulated so far folded in.
GADGET_CC uint32_t jit_read_fpsr(struct jit_frame* f);
GADGET_CC void jit_write_fpsr(struct jit_frame* f, uint32_t v);
