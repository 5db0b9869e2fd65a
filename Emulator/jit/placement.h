// Internal to the JIT: allocation of frames and blocks (see placement.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include "Emulator/jit/cpu.h"

// A zeroed frame at the start of a page (nullptr when out of memory);
// freed with free().
struct jit_frame* jit_frame_new();
// Memory for a block of `bytes` bytes whose first `hot_words` words are
// in use, placed away from the frame's page offsets, with its
// placement_shift set (nullptr when out of memory).  The rest is
// uninitialised.  Given back with code_block_free.
struct code_block* code_block_place(size_t bytes, uint32_t hot_words);
// The largest block the slabs place; a larger one is allocated on its own.
constexpr size_t CODE_BLOCK_LARGEST_SLOT = 32768;
void code_block_free(struct code_block* b);
// How much of the blocks' address range has been cut into slabs so far (0
// where blocks come from malloc): it grows only when no slab given back
// can serve a block.
size_t code_block_slab_bytes_taken();
// How far past `block` the block must start so that its hot part of
// `hot_bytes` bytes (see code_block_hot_bytes) avoids the frame's page
// offsets (0 where it does, or where no place would).
uintptr_t code_block_shift(uintptr_t block, size_t hot_bytes);
size_t code_block_hot_bytes(uint32_t words);
