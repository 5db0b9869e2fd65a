// The likely-successor exits (ids, see gadget_exit_id) of gadgets that move
// the host stack pointer, saving registers there, or touch registers kept
// for the caller or upper vector halves: their compares may not jump from
// asm (see JIT_DIRECT_EXITS in gadget.h).  Sorted.  Which gadgets those
// are depends on the compiler and on the x86-64 level the gadgets are built
// for (FW_JIT_ISA).
//
// JitBuild.DirectExitsLeaveFromFramelessGadgetsOnly disassembles the built
// gadgets and prints the exits to add here when a gadget with likely
// targets comes to save registers (a changed gadget, new likely-successor
// tables, another compiler).  An id no exit has any more does no harm.
#pragma once

#include <cstdint>

inline constexpr uint32_t kFramedExits[] = {
    0x2032421fu,
    0x35fa5aebu,
    0x362679a1u,
    0x395830feu,
    0x3b8bfac8u,
    0x4e00239fu,
    0x5d15cec9u,
    0x6bb6bf1eu,
    0x73a919dbu,
    0x89bb0eaeu,
    0xa186faabu,
    0xabc67343u,
    0xad197df7u,
    0xb2c78e76u,
    0xb6d8d3e5u,
    0xc903a057u,
    0xce0049bbu,
    0xd9f0b6f7u,
};
