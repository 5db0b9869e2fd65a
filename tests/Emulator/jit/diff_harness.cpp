/*
 * Turns a family of assembly snippets into one guest program and compares what qemu and the JIT
 * make of it. For each snippet and input the program loads the general and vector registers, SP,
 * NZCV and a cleared FPSR from an input record, runs the snippet, and stores the resulting state
 * in a fixed-size output record. At its end it writes the records to stdout in one go, so both
 * runs yield a byte string of known length that is compared field by field. Inputs come from one
 * seeded generator, so a family gives the same program each time, while adding or reordering
 * snippets shifts the inputs of those after them.
 */
#include "diff_harness.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "block_gadgets.h"
#include "guest.h"

namespace difftest {
namespace {

// 31 * 8 bytes of general registers, 8 of NZCV at 248, then 32 * 16 of vector registers from 256.
// The offsets in the emitted loads are written out by hand and must follow this layout.
constexpr int kInputSize = 768;   // x0-x30, nzcv, v0-v31
// The fields end at 784 + 64 = 848; the rest is padding up to the record number at 1016. The
// emitted stores and field_name depend on the same offsets.
constexpr int kOutSize = 1024;    // x0-x30, sp, nzcv, fpsr, v0-v31, 64 bytes of scratch
constexpr int kOutV = 272;
constexpr int kOutScratch = 784;
// The record's own number, last: a snippet that writes over the records
// stored before it would leave them comparing nothing.
constexpr int kOutNumber = kOutSize - 8;

// SplitMix64: the state advances by a constant and the output is a mix of it, so any seed will do,
// zero included.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// A third edge values, a third single bytes, a third full 64-bit values. The low part of the draw
// picks the group and the bits from 8 up the edge: a draw of 0x603 is divisible by 3 and 0x603 >>
// 8 = 6 selects 63.
uint64_t int_value(Rng& r) {
    static const uint64_t edges[] = {0,
                                     1,
                                     2,
                                     3,
                                     31,
                                     32,
                                     63,
                                     64,
                                     0xff,
                                     0x7f,
                                     0x80,
                                     0xffff,
                                     0x7fffffff,
                                     0x80000000,
                                     0xffffffff,
                                     0x100000000,
                                     0x7fffffffffffffff,
                                     0x8000000000000000,
                                     0xffffffffffffffff,
                                     0xfffffffffffffffe,
                                     0x8000000000000001,
                                     0x00000000ffffffff,
                                     0xffffffff80000000,
                                     0x0123456789abcdef};
    uint64_t pick = r.next();
    if (pick % 3 == 0) return edges[(pick >> 8) % (sizeof edges / sizeof edges[0])];
    if (pick % 3 == 1) return r.next() & 0xff;
    return r.next();
}

uint32_t float_value(Rng& r) {
    static const uint32_t edges[] = {0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x7f800000, 0xff800000,
                                     0x7fc00000, 0x7f800001, 0xffc00001, 0x00000001, 0x807fffff, 0x7f7fffff,
                                     0x3f000000, 0x3fc00000, 0x40200000, 0x4f000000, 0xcf000000, 0x5f000000,
                                     0x4effffff, 0x40490fdb, 0x00800000, 0x3effffff, 0xbfc00000, 0x4b7fffff};
    uint64_t pick = r.next();
    if (pick % 2 == 0) return edges[(pick >> 8) % (sizeof edges / sizeof edges[0])];
    // A quotient of a numerator in -1000000..1000000 and a divisor in 1..1000, so the divisor is
    // never zero. Draws that reduce to 1500000 and 7 give 500000 / 8 = 62500.
    float f = (float)((int64_t)(r.next() % 2000001) - 1000000) / (float)(1 + r.next() % 1000);
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

uint64_t double_value(Rng& r) {
    static const uint64_t edges[] = {0x0000000000000000, 0x8000000000000000, 0x3ff0000000000000, 0xbff0000000000000,
                                     0x7ff0000000000000, 0xfff0000000000000, 0x7ff8000000000000, 0x7ff0000000000001,
                                     0xfff8000000000001, 0x0000000000000001, 0x800fffffffffffff, 0x7fefffffffffffff,
                                     0x3fe0000000000000, 0x3ff8000000000000, 0x4004000000000000, 0x41e0000000000000,
                                     0xc1e0000000000000, 0x43e0000000000000, 0x41dfffffffc00000, 0x400921fb54442d18,
                                     0x0010000000000000, 0x3fdfffffffffffff, 0x4330000000000000, 0xc3e0000000000000};
    uint64_t pick = r.next();
    if (pick % 2 == 0) return edges[(pick >> 8) % (sizeof edges / sizeof edges[0])];
    double d = (double)((int64_t)(r.next() % 2000000001) - 1000000000) / (double)(1 + r.next() % 100000);
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

// Halves: zeros, infinities, both kinds of NaN, subnormals, the largest
// and smallest normals, values near ties and random encodings.
uint16_t half_value(Rng& r) {
    static const uint16_t edges[] = {0x0000, 0x8000, 0x3c00, 0xbc00, 0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xfe01,
                                     0x0001, 0x83ff, 0x7bff, 0xfbff, 0x0400, 0x8400, 0x3800, 0x3e00, 0x4100,
                                     0x3bff, 0x3c01, 0x7800, 0x0200, 0x3555, 0x6400, 0x5a00, 0xc900, 0x1400,
                                     0x0801, 0x4248, 0xb800};
    uint64_t pick = r.next();
    if (pick % 2 == 0) return edges[(pick >> 8) % (sizeof edges / sizeof edges[0])];
    return (uint16_t)r.next();
}

// Fills the 16 bytes with whole lanes of one kind. The loop has no step of its own: each case must
// advance i by the size it wrote, or the loop would not end.
void fill_vector(Rng& r, Values kind, uint8_t* v) {
    for (int i = 0; i < 16;) {
        switch (kind) {
            case Values::Float: {
                uint32_t x = float_value(r);
                memcpy(v + i, &x, 4);
                i += 4;
                break;
            }
            case Values::Double: {
                uint64_t x = double_value(r);
                memcpy(v + i, &x, 8);
                i += 8;
                break;
            }
            case Values::Half: {
                uint16_t x = half_value(r);
                memcpy(v + i, &x, 2);
                i += 2;
                break;
            }
            case Values::Integer: {
                uint64_t x = int_value(r);
                memcpy(v + i, &x, 8);
                i += 8;
                break;
            }
            default: {
                uint64_t x = r.next();
                memcpy(v + i, &x, 8);
                i += 8;
                break;
            }
        }
    }
}

// Maps a record offset to the name shown in a report. Offset 408 is 136 bytes into the vectors,
// hence v8[byte 8], the register's upper half.
std::string field_name(int off) {
    if (off < 248) return "x" + std::to_string(off / 8);
    if (off < 256) return "sp";
    if (off < 264) return "nzcv";
    if (off < 272) return "fpsr";
    if (off < kOutScratch) return "v" + std::to_string((off - kOutV) / 16) + "[byte " + std::to_string((off - kOutV) % 16) + "]";
    return "memory+" + std::to_string(off - kOutScratch);
}

// n may be at most 8; a shorter field is zero-extended, as v starts at zero and the host is taken
// to be little-endian.
std::string hex_at(const std::string& s, int off, int n) {
    char buf[64];
    uint64_t v = 0;
    memcpy(&v, s.data() + off, n);
    snprintf(buf, sizeof buf, "%#llx", (unsigned long long)v);
    return buf;
}

}  // namespace

// Yields each form plain, then once per FPCR value, so 6 forms and 6 values give 42 snippets. FPCR
// is put back to zero after each, since the set-up between cases does not touch it and the next
// case would inherit the mode. Each value must be one that a single MOV can load.
std::vector<std::string> under_fpcr(const std::vector<std::string>& forms, const std::vector<const char*>& fpcrs) {
    std::vector<std::string> out;
    for (const auto& f : forms) {
        out.push_back(f);
        for (const char* v : fpcrs) out.push_back(std::string("mov x9, #") + v + "\nmsr fpcr, x9\n" + f + "\nmsr fpcr, xzr");
    }
    return out;
}

std::string run_family(const Family& fam) { return run_family(fam, {}); }

std::string run_family(const Family& fam, const std::vector<std::string>& gadgets) {
    Rng rng{fam.seed * 7919 + 17};
    std::ostringstream src, data;
    src << ".text\n.global _start\n_start:\n";
    data << ".data\n.balign 16\ninputs:\n";
    int record = 0;
    std::vector<std::string> labels;
    for (const std::string& insn : fam.insns) {
        for (int k = 0; k < fam.inputs_per_insn; k++, record++) {
            labels.push_back(insn);
            // Input record.
            data << "// " << record << "\n";
            for (int x = 0; x < 31; x++) data << ".quad " << int_value(rng) << "\n";
            // Four random bits placed at 31..28, where NZCV keeps its flags: a draw of 6 sets Z
            // and C.
            data << ".quad " << ((rng.next() & 0xf) << 28) << "\n";
            for (int v = 0; v < 32; v++) {
                uint8_t b[16];
                fill_vector(rng, fam.vector_values, b);
                uint64_t lo, hi;
                memcpy(&lo, b, 8);
                memcpy(&hi, b + 8, 8);
                data << ".quad " << lo << ", " << hi << "\n";
            }
            long in = (long)record * kInputSize, out = (long)record * kOutSize;
            src << "// case " << record << "\n";
            // x30 is the base for all loads of the input record, so it has to be the last register
            // to get its own value.
            src << "adrp x30, inputs+" << in << "\nadd x30, x30, :lo12:inputs+" << in << "\n";
            for (int v = 0; v < 32; v += 2) src << "ldp q" << v << ", q" << v + 1 << ", [x30, #" << 256 + v * 16 << "]\n";
            // NZCV and SP go through x0 and therefore come before the general registers. What
            // follows up to the snippet is ADRP, ADD, MOV and loads, none of which changes the
            // flags.
            src << "ldr x0, [x30, #248]\nmsr nzcv, x0\nmsr fpsr, xzr\n";
            src << "adrp x0, stack_area+2048\nadd x0, x0, :lo12:stack_area+2048\nmov sp, x0\n";
            for (int x = 0; x < 30; x += 2) src << "ldp x" << x << ", x" << x + 1 << ", [x30, #" << x * 8 << "]\n";
            src << "ldr x30, [x30, #240]\n";
            // The labels bracket just the snippet, so that the gadget check leaves out the set-up
            // and the stores around it.
            if (!gadgets.empty()) src << "snippet" << record << ":\n";
            src << insn << "\n";
            if (!gadgets.empty()) src << "snippet" << record << "_end:\n";
            // Storing needs a base register, but every register is part of the result. x0 is
            // parked in TPIDR_EL0 and fetched back once x1 has been stored; whatever the snippet
            // left in TPIDR_EL0 is lost unless it read it into a register.
            src << "msr tpidr_el0, x0\n";
            src << "adrp x0, outbuf+" << out << "\nadd x0, x0, :lo12:outbuf+" << out << "\n";
            for (int x = 1; x < 31; x += 2) {
                if (x == 29) {
                    src << "stp x29, x30, [x0, #232]\n";
                } else {
                    src << "stp x" << x << ", x" << x + 1 << ", [x0, #" << x * 8 << "]\n";
                }
            }
            src << "mrs x1, tpidr_el0\nstr x1, [x0]\n";
            src << "mov x1, sp\nstr x1, [x0, #248]\n";
            // Nothing since the snippet has set flags, so this is still its NZCV. An instruction
            // added above must keep to that.
            src << "mrs x1, nzcv\nstr x1, [x0, #256]\n";
            src << "mrs x1, fpsr\nstr x1, [x0, #264]\n";
            // Built from two 16-bit halves: record 70000 is 4464 plus 1 << 16.
            src << "movz x1, #" << (record & 0xffff) << "\nmovk x1, #" << (record >> 16) << ", lsl #16\nstr x1, [x0, #" << kOutNumber
                << "]\n";
            for (int v = 0; v < 32; v += 2) src << "stp q" << v << ", q" << v + 1 << ", [x0, #" << kOutV + v * 16 << "]\n";
            src << "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n";
            // Two STRs in place of an STP, whose offset for X registers reaches only 504, while
            // these start at 784. The scratch page is not reset between cases, so a wrong store
            // can also show up in the records after it.
            for (int b = 0; b < 64; b += 16) src << "ldp x2, x3, [x1, #" << b << "]\nstr x2, [x0, #" << kOutScratch + b << "]\nstr x3, [x0, #" << kOutScratch + b + 8 << "]\n";
        }
    }
    long total = (long)record * kOutSize;
    // write(1, outbuf, total), then exit(0). The size is loaded from the literal pool that .ltorg
    // places after the last instruction.
    src << "mov x0, #1\nadrp x1, outbuf\nadd x1, x1, :lo12:outbuf\nldr x2, =" << total << "\nmov x8, #64\nsvc #0\n";
    src << "mov x0, #0\nmov x8, #93\nsvc #0\n.ltorg\n";
    // One page of 512 doublewords, the first holding bytes 1 to 8. The stack page follows
    // directly, so an access that runs over the end of scratch still reaches mapped memory.
    data << ".balign 4096\nscratch:\n";
    for (int i = 0; i < 512; i++) data << ".quad " << (0x0807060504030201ull * (uint64_t)(i + 1)) << "\n";
    // SP starts in the middle of this page, leaving a snippet 2048 bytes on either side.
    data << ".balign 4096\nstack_area: .space 4096\n";
    data << ".bss\n.balign 4096\noutbuf: .space " << total << "\n";
    std::string log;
    std::string path = guest::build_program(src.str() + data.str(), &log);
    if (path.empty()) return "build failed: " + log.substr(0, 1500);
    int status;
    std::string expected = guest::run_qemu(path, &status);
    // A short output counts as a failure as well: the comparison below indexes both strings
    // without further bounds checks.
    if (status != 0 || (long)expected.size() != total)
        return "qemu failed (status " + std::to_string(status) + ", " + std::to_string(expected.size()) + " bytes)";
    guest::Process p;
    std::string err;
    if (!p.load(path, &err)) return err;
    guest::Result r = guest::run(p);
    if (!r.error.empty()) return "jit run stopped: " + r.error;
    if ((long)r.out.size() != total) return "jit wrote " + std::to_string(r.out.size()) + " bytes";
    std::ostringstream diffs;
    int reported = 0;
    if (!gadgets.empty() && gadgets.size() != fam.insns.size()) return "gadgets: one per snippet, or none";
    // The gadget map and the symbols are only gathered when gadgets are to be checked; otherwise
    // both stay empty.
    const guest::GadgetMap taken = gadgets.empty() ? guest::GadgetMap{} : guest::gadget_map(p);
    const auto symbols = gadgets.empty() ? std::map<std::string, uint64_t>{} : guest::symbol_table(path);
    auto symbol = [&](const std::string& name) {
        const auto it = symbols.find(name);
        return it == symbols.end() ? 0 : it->second;
    };
    // Reporting stops at about 40 lines, so that one broken instruction does not flood the test
    // log.
    for (int rec = 0; rec < record && reported < 40; rec++) {
        int base = rec * kOutSize;
        std::string insn = labels[rec];
        for (auto& c : insn)
            if (c == '\n') c = ';';
        // Checked on both sides, since a record overwritten in the same way by both runs would
        // compare equal and hide that the case tested nothing.
        for (const std::string* out : {&expected, &r.out}) {
            uint64_t number;
            memcpy(&number, out->data() + base + kOutNumber, 8);
            if (number != (uint64_t)rec) {
                diffs << fam.name << ": '" << insn << "' input " << rec % fam.inputs_per_insn << ": its record was written over"
                      << (out == &expected ? " under qemu" : " under the jit") << " (it holds " << hex_at(*out, base + kOutNumber, 8)
                      << ")\n";
                reported++;
            }
        }
        // Records run input by input within a snippet, so the division finds the snippet: with 6
        // inputs each, record 13 is input 1 of snippet 2. Every input has its own copy of the code
        // and is checked separately.
        if (const std::string& want = gadgets.empty() ? "" : gadgets[rec / fam.inputs_per_insn]; !want.empty()) {
            const uint64_t lo = symbol("snippet" + std::to_string(rec)), hi = symbol("snippet" + std::to_string(rec) + "_end");
            if (std::string e = guest::check_gadgets(taken.in(lo, hi), want); !e.empty()) {
                diffs << fam.name << ": '" << insn << "' input " << rec % fam.inputs_per_insn << ": " << e << "\n";
                reported++;
            }
        }
        // Goes by doublewords, so a vector register that differs in both halves gives two lines.
        // The padding after the scratch bytes is not compared.
        for (int off = 0; off < kOutScratch + 64; off += 8) {
            if (!fam.compare_fpsr && off == 264) continue;
            if (memcmp(expected.data() + base + off, r.out.data() + base + off, 8) == 0) continue;
            diffs << fam.name << ": '" << insn << "' input " << rec % fam.inputs_per_insn << ": " << field_name(off)
                  << " qemu " << hex_at(expected, base + off, 8) << " jit " << hex_at(r.out, base + off, 8) << "\n";
            if (++reported >= 40) break;
        }
    }
    return diffs.str();
}

}  // namespace difftest
