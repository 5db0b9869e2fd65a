// Whether this processor runs the instructions the gadgets were compiled
// for.  This file itself is compiled for plain x86-64 so that the question
// can be asked (and answered with a message) on any processor.
#include "Emulator/jit/cpu.h"

#if defined(__x86_64__) && JIT_HOST_ISA_V3
#include <cpuid.h>

#include <string>

namespace {

enum Reg { EBX, ECX };

struct Feature {
    unsigned leaf;
    Reg reg;
    unsigned bit;
    const char* name;
};

// The x86-64-v3 level (with v2 below it): what -march=x86-64-v3 lets the
// compiler use anywhere in a gadget.
constexpr Feature kFeatures[] = {
    {1, ECX, 0, "SSE3"},         {1, ECX, 9, "SSSE3"},        {1, ECX, 12, "FMA"},
    {1, ECX, 13, "CMPXCHG16B"},  {1, ECX, 19, "SSE4.1"},      {1, ECX, 20, "SSE4.2"},
    {1, ECX, 22, "MOVBE"},       {1, ECX, 23, "POPCNT"},      {1, ECX, 27, "OSXSAVE"},
    {1, ECX, 28, "AVX"},         {1, ECX, 29, "F16C"},        {7, EBX, 3, "BMI1"},
    {7, EBX, 5, "AVX2"},         {7, EBX, 8, "BMI2"},         {0x80000001u, ECX, 0, "LAHF-SAHF"},
    {0x80000001u, ECX, 5, "LZCNT"},
};

std::string Missing() {
    std::string missing;
    auto add = [&missing](const char* name) {
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    bool osxsave = false;
    for (const Feature& f : kFeatures) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        bool have = __get_cpuid_count(f.leaf, 0, &a, &b, &c, &d) && (((f.reg == EBX ? b : c) >> f.bit) & 1);
        if (f.leaf == 1 && f.bit == 27) {
            osxsave = have;
            continue;
        }
        if (!have) add(f.name);
    }
    // AVX registers are usable only where the system saves them.
    unsigned lo = 0, hi = 0;
    if (osxsave) __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) add("AVX state");
    return missing;
}

}  // namespace

const char* jit_host_missing_features() {
    static const std::string missing = Missing();
    return missing.empty() ? nullptr : missing.c_str();
}

#else

const char* jit_host_missing_features() { return nullptr; }

#endif

#ifdef JIT_HOST_ISA_PROBE
// Built and run by the configure step to choose the gadgets' level.
int main() { return jit_host_missing_features() ? 1 : 0; }
#endif
