#pragma once
#include "Emulator/jit/gadget.h"

GADGET(gadget_transfer);
GADGET(gadget_prebuilt_entry);
GADGET(gadget_check_highbits);
GADGET(gadget_watch_store);
GADGET(gadget_cbz_reg);
GADGET(gadget_cbnz_reg);
GADGET(gadget_cbz_stay_reg);
GADGET(gadget_cbnz_stay_reg);
GADGET(gadget_tbz_reg);
GADGET(gadget_tbnz_reg);
extern const uint64_t bcond_gadgets[16];
// The same for a B.cond whose target is its block's start.
extern const uint64_t bcond_loop_gadgets[16];
// The same for a copy of a loop body the block repeats.
extern const uint64_t bcond_stay_gadgets[16];
