// Shared by the suite's programs: the work size from the first argument
// (so a quick run can shrink it) and a result line that qemu and the JIT
// must print alike.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static inline long work_arg(int argc, char** argv, long dflt) {
    return argc > 1 ? atol(argv[1]) : dflt;
}

static inline void report(const char* name, uint64_t v) { printf("%s %016llx\n", name, (unsigned long long)v); }
