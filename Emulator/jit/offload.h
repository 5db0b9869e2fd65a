// Native offload: host code standing in for guest functions, keyed by guest
// address.  Symbol handlers are consulted by the dispatch loop before any
// block lookup and may decline; prebuilt functions become one-gadget blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include "Emulator/jit/cpu.h"

// What a handler sees of the call it stands in for.
struct nsym_context {
    struct jit_frame* frame;
    struct tlb* tlb;
    int32_t redirect;      // 1: continue at redirect_pc instead of x30
    uint64_t redirect_pc;
};

// Returns 1 to decline (the guest function then runs as translated code);
// any other value means the call was handled.
using nsym_handler = int (*)(struct nsym_context* call, void* context, struct tlb* t);
// A prebuilt replacement: reads x0-x7 of the frame, sets x0.
using prebuilt_function = void (*)(struct jit_frame* f, struct tlb* t);

constexpr int NSYM_MAX = 64;
constexpr int PREBUILT_MAX = 4096;

int native_offload_add_symbol(const char* library, const char* symbol, nsym_handler handler, void* context);
int native_offload_add_symbol_hinted(const char* library, const char* symbol, uint64_t guest_address,
                                     nsym_handler handler, void* context);
void native_offload_bind_symbol(const char* library, const char* symbol, uint64_t guest_address);
bool native_offload_sym_active();
// True when some entry is bound to the guest address.
bool native_offload_sym_bound(uint64_t pc);
bool native_offload_sym_dispatch(uint64_t pc, struct jit_frame* f, struct tlb* t);

uint64_t nsym_arg(struct nsym_context* call, int i);
void nsym_set_ret(struct nsym_context* call, uint64_t value);
int nsym_read(struct nsym_context* call, uint64_t guest_address, void* buf, size_t length);
int nsym_write(struct nsym_context* call, uint64_t guest_address, const void* buf, size_t length);

int native_offload_add_prebuilt(const char* library, const char* symbol, uint64_t guest_address,
                                prebuilt_function function);
bool native_offload_prebuilt_active();
prebuilt_function native_offload_prebuilt_lookup(uint64_t guest_address);

// Hit counters (diagnostic).
uint64_t native_offload_sym_hits(int index);
uint64_t native_offload_prebuilt_hits(int index);
