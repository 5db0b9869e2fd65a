// System-register, barrier, hint and cache-maintenance instructions, and
// the host floating-point environment the FP gadgets run in.
#include "Emulator/jit/gadgets_sys.h"

#include <sys/random.h>
#include <ctime>
#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/jit_internal.h"
#include "Emulator/jit/simd.h"

// ---- host FP environment ----
static thread_local uint32_t host_saved_csr;

#if defined(__x86_64__)
static uint32_t csr_for(uint32_t fpcr) {
    static const uint32_t rc[4] = {0x0000, 0x4000, 0x2000, 0x6000};  // RN, RP, RM, RZ
    uint32_t csr = 0x1f80 | rc[(fpcr >> 22) & 3];
    if (fpcr & (1u << 24)) csr |= 0x8040;  // flush to zero, inputs too
    return csr;
}
static uint32_t host_flags_to_fpsr(uint32_t csr, uint32_t fpcr) {
    uint32_t r = 0;
    if (csr & 0x01) r |= 1u << 0;   // invalid -> IOC
    if (csr & 0x04) r |= 1u << 1;   // divide by zero -> DZC
    if (csr & 0x08) r |= 1u << 2;   // overflow -> OFC
    if (csr & 0x10) r |= 1u << 3;   // underflow -> UFC
    if (csr & 0x20) r |= 1u << 4;   // inexact -> IXC
    if ((csr & 0x02) && (fpcr & (1u << 24))) r |= 1u << 7;  // input denormal -> IDC
    return r;
}
#endif

void jit_host_fp_enter(struct jit_frame* f) {
#if defined(__x86_64__)
    host_saved_csr = _mm_getcsr();
    _mm_setcsr(csr_for(f->cpu.fpcr));
#else
    (void)f;
    host_saved_csr = 0;
    feclearexcept(FE_ALL_EXCEPT);
#endif
}

static void fold_flags(struct jit_frame* f) {
#if defined(__x86_64__)
    uint32_t csr = _mm_getcsr();
    f->cpu.fpsr |= host_flags_to_fpsr(csr, f->cpu.fpcr);
    _mm_setcsr(csr & ~0x3fu);
#else
    int e = fetestexcept(FE_ALL_EXCEPT);
    uint32_t r = 0;
    if (e & FE_INVALID) r |= 1;
    if (e & FE_DIVBYZERO) r |= 2;
    if (e & FE_OVERFLOW) r |= 4;
    if (e & FE_UNDERFLOW) r |= 8;
    if (e & FE_INEXACT) r |= 16;
    f->cpu.fpsr |= r;
    feclearexcept(FE_ALL_EXCEPT);
#endif
}

void jit_host_fp_leave(struct jit_frame* f) {
    fold_flags(f);
#if defined(__x86_64__)
    _mm_setcsr(host_saved_csr);
#endif
}

GADGET_CC uint32_t jit_read_fpsr(struct jit_frame* f) {
    fold_flags(f);
    return f->cpu.fpsr;
}

GADGET_CC void jit_write_fpsr(struct jit_frame* f, uint32_t v) {
    fold_flags(f);
    f->cpu.fpsr = v;
}

static void write_fpcr(struct jit_frame* f, uint32_t v) {
    fold_flags(f);
    f->cpu.fpcr = v;
#if defined(__x86_64__)
    _mm_setcsr(csr_for(v));
#endif
}

GADGET_CC uint32_t host_fp_flags_save() {
#if defined(__x86_64__)
    return _mm_getcsr();
#else
    fexcept_t e;
    fegetexceptflag(&e, FE_ALL_EXCEPT);
    return (uint32_t)e;
#endif
}

GADGET_CC void host_fp_flags_restore(uint32_t saved) {
#if defined(__x86_64__)
    _mm_setcsr(saved);
#else
    fexcept_t e = (fexcept_t)saved;
    fesetexceptflag(&e, FE_ALL_EXCEPT);
#endif
}

// ---- gadgets ----
// Operand word: bits 0-4 Rt, bits 8-15 system register selector.
enum SysReg : unsigned {
    SR_NZCV = 1, SR_FPCR, SR_FPSR, SR_TPIDR, SR_CTR, SR_DCZID, SR_CNTVCT, SR_CNTFRQ, SR_ZERO, SR_MIDR,
    SR_RNDR, SR_ISAR0, SR_PFR0,
};

// ID_AA64ISAR0_EL1 for what the translator implements: AES with PMULL,
// SHA-1, SHA-256 and SHA-512, CRC32, LSE atomics, SHA-3, SM3, SM4, RNDR.
constexpr uint64_t ISAR0 = (2ull << 4) | (1ull << 8) | (2ull << 12) | (1ull << 16) | (2ull << 20) | (1ull << 32) |
                           (1ull << 36) | (1ull << 40) | (1ull << 60);

// ID_AA64PFR0_EL1: EL0 and EL1 in AArch64 state, FP and AdvSIMD with half
// precision.
constexpr uint64_t PFR0 = 0x11 | (1ull << 16) | (1ull << 20);

constexpr uint64_t CNTFRQ = 24000000;

__attribute__((noinline)) GADGET_CC static uint64_t counter_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * CNTFRQ + (uint64_t)ts.tv_nsec * (CNTFRQ / 1000000) / 1000;
}

// Random words come from getrandom in batches: RNDR is used for seeds and
// keys, and a guest reading it in a loop should not make a call per read.
__attribute__((noinline)) GADGET_CC static bool host_random64(uint64_t* out) {
    static thread_local uint64_t pool[32];
    static thread_local unsigned left = 0;
    if (!left) {
        ssize_t n = getrandom(pool, sizeof(pool), 0);
        if (n != (ssize_t)sizeof(pool)) return false;
        left = 32;
    }
    *out = pool[--left];
    pool[left] = 0;
    return true;
}

GADGET(gadget_mrs) {
    uint64_t v = 0;
    switch (fld(ip[0], 8, 8)) {
        case SR_NZCV: v = f->cpu.nzcv; break;
        case SR_FPCR: v = f->cpu.fpcr; break;
        case SR_FPSR: v = jit_read_fpsr(f); break;
        case SR_TPIDR: v = f->cpu.tpidr_el0; break;
        case SR_CTR: v = 0x8444c004; break;
        case SR_DCZID: v = 4; break;
        case SR_CNTVCT: v = counter_now(); break;
        case SR_CNTFRQ: v = CNTFRQ; break;
        case SR_MIDR: v = 0x410fd083; break;
        case SR_ISAR0: v = ISAR0; break;
        case SR_PFR0: v = PFR0; break;
        case SR_RNDR: {
            // From the host's random source; NZCV 0 reports success, Z set
            // (value 0) that none could be had, as the hardware does.
            if (host_random64(&v)) {
                f->cpu.nzcv = 0;
            } else {
                v = 0;
                f->cpu.nzcv = 0x40000000;
            }
            break;
        }
        default: v = 0; break;
    }
    wx(f, fld(ip[0], 0, 5), v);
    NEXT(1);
}

// MRS of TPIDR_EL0 on its own: thread-local accesses read it all the time,
// and the general gadget's switch and calls make it save registers.
GADGET(gadget_mrs_tpidr) {
    wx(f, fld(ip[0], 0, 5), f->cpu.tpidr_el0);
    NEXT(1);
}

GADGET(gadget_msr_nzcv) {
    f->cpu.nzcv = (uint32_t)rx(f, fld(ip[0], 0, 5)) & 0xf0000000u;
    NEXT(1);
}
// Writable bits: FPCR AHP, DN, FZ, RMode, FZ16 and the vector length and
// stride fields kept for AArch32; FPSR the cumulative flags,
// QC and the condition bits.
constexpr uint32_t FPCR_MASK = 0x07ff0000u;
constexpr uint32_t FPSR_MASK = 0xf800009fu;

GADGET(gadget_msr_fpcr) {
    write_fpcr(f, (uint32_t)rx(f, fld(ip[0], 0, 5)) & FPCR_MASK);
    NEXT(1);
}
GADGET(gadget_msr_fpsr) {
    jit_write_fpsr(f, (uint32_t)rx(f, fld(ip[0], 0, 5)) & FPSR_MASK);
    NEXT(1);
}
GADGET(gadget_msr_tpidr) {
    f->cpu.tpidr_el0 = rx(f, fld(ip[0], 0, 5));
    NEXT(1);
}

GADGET(gadget_barrier) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    NEXT(0);
}

GADGET(gadget_clrex) {
    f->cpu.excl_addr = ~0ull;
    NEXT(0);
}

GADGET(gadget_nop) { NEXT(0); }

// DC ZVA: zero the 64-byte block holding x[Rt] (which never crosses a
// page).  The slow member, with the block's address in `addr`, takes TLB
// misses and faults: their calls kept in the fast member would make it
// save registers on every run.
static GADGET(gadget_dc_zva_slow) {
    void* p = tlb_probe<true>(t, addr);
    if (!p) return mem_fault(f, ip, t, 1);
    memset(p, 0, 64);
    NEXT(1);
}

GADGET(gadget_dc_zva) {
    uint64_t a = rx(f, fld(ip[0], 0, 5)) & GUEST_ADDR_MASK & ~63ull;
    void* p;
    if (__builtin_expect(!tlb_fast<true, 64>(t, a, &p), 0))
        [[clang::musttail]] return gadget_dc_zva_slow(GADGET_FREE f, ip, t, value, a SLOTS);
    memset(p, 0, 64);
    NEXT(1);
}

GADGET(gadget_ic_ivau) {
    c_ic_ivau(t, rx(f, fld(ip[0], 0, 5)) & GUEST_ADDR_MASK);
    NEXT(1);
}

int gen_system(struct gen_state* s, uint32_t insn) {
    unsigned L = (insn >> 21) & 1, op0 = (insn >> 19) & 3, op1 = (insn >> 16) & 7, crn = (insn >> 12) & 15,
             crm = (insn >> 8) & 15, op2 = (insn >> 5) & 7, rt = insn & 31;
    if (op0 == 0) {
        if (crn == 2 && rt == 31 && L == 0) return 1;  // hints: NOP, YIELD, BTI, PAC hints ...
        if (crn == 3 && rt == 31 && L == 0) {
            if (op2 == 2) {
                gen(s, G(gadget_clrex));
                return 1;
            }
            if (op2 == 4 || op2 == 5 || op2 == 6 || op2 == 7) {
                gen(s, G(gadget_barrier));
                s->loop_unrepeatable = true;
                // After an ISB the instructions that follow are fetched
                // anew: code this block rewrote (and invalidated) further
                // on must run as rewritten, so the block ends here and the
                // loop looks the next instruction up again.
                if (op2 == 6) {
                    gen_exit(s);
                    return 0;
                }
                return 1;
            }
            return gen_undefined(s);
        }
        if (crn == 4 && rt == 31 && L == 0) return 1;  // MSR (immediate): PSTATE fields without user effect
        return gen_undefined(s);
    }
    if (op0 == 1) {
        // SYS: cache maintenance.
        if (L == 0 && op1 == 3 && crn == 7) {
            // DC GVA only sets allocation tags, which this machine does not
            // keep; DC GZVA also zeroes like DC ZVA.
            if (crm == 4 && op2 == 3) return 1;
            if (crm == 4 && (op2 == 1 || op2 == 4)) {
                gen(s, G(gadget_dc_zva));
                gen(s, rt);
                return 1;
            }
            if (crm == 5 && op2 == 1) {
                gen(s, G(gadget_ic_ivau));
                gen(s, rt);
                s->loop_unrepeatable = true;
                return 1;
            }
            if (op2 == 1 && (crm == 10 || crm == 11 || crm == 12 || crm == 13 || crm == 14)) return 1;
        }
        return gen_undefined(s);
    }
    unsigned key = (op0 << 14) | (op1 << 11) | (crn << 7) | (crm << 3) | op2;
    auto KEY = [](unsigned a, unsigned b, unsigned c, unsigned d, unsigned e) {
        return (a << 14) | (b << 11) | (c << 7) | (d << 3) | e;
    };
    if (L) {
        unsigned sel = 0;
        if (key == KEY(3, 3, 4, 2, 0)) sel = SR_NZCV;
        else if (key == KEY(3, 3, 4, 4, 0)) sel = SR_FPCR;
        else if (key == KEY(3, 3, 4, 4, 1)) sel = SR_FPSR;
        else if (key == KEY(3, 3, 13, 0, 2)) sel = SR_TPIDR;
        else if (key == KEY(3, 3, 0, 0, 1)) sel = SR_CTR;
        else if (key == KEY(3, 3, 0, 0, 7)) sel = SR_DCZID;
        else if (key == KEY(3, 3, 14, 0, 2) || key == KEY(3, 3, 14, 0, 1)) sel = SR_CNTVCT;
        else if (key == KEY(3, 3, 14, 0, 0)) sel = SR_CNTFRQ;
        else if (key == KEY(3, 0, 0, 0, 0)) sel = SR_MIDR;
        else if (key == KEY(3, 3, 2, 4, 0) || key == KEY(3, 3, 2, 4, 1)) sel = SR_RNDR;
        else if (key == KEY(3, 0, 0, 6, 0)) sel = SR_ISAR0;
        else if (key == KEY(3, 0, 0, 4, 0)) sel = SR_PFR0;
        else if (op0 == 3 && op1 == 0 && crn == 0) sel = SR_ZERO;  // ID registers the kernel would emulate
        if (!sel) return gen_undefined(s);
        gen(s, sel == SR_TPIDR ? G(gadget_mrs_tpidr) : G(gadget_mrs));
        gen(s, rt | (sel << 8));
        return 1;
    }
    uint64_t g = 0;
    if (key == KEY(3, 3, 4, 2, 0)) g = G(gadget_msr_nzcv);
    else if (key == KEY(3, 3, 4, 4, 0)) g = G(gadget_msr_fpcr);
    else if (key == KEY(3, 3, 4, 4, 1)) g = G(gadget_msr_fpsr);
    else if (key == KEY(3, 3, 13, 0, 2)) g = G(gadget_msr_tpidr);
    if (!g) return gen_undefined(s);
    gen(s, g);
    gen(s, rt);
    return 1;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_sys
#include "Emulator/jit/likely_successor_aliases.h"
