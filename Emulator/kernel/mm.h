// The reference-counted address space of a guest process.
#pragma once

#include <cstdint>
#include "Emulator/kernel/memory.h"

struct fd;

struct mm {
    uint32_t refcount;  // atomic
    struct mem mem;
    uint64_t vdso;
    uint64_t start_brk, brk;
    uint64_t argv_start, argv_end;
    uint64_t auxv_start, auxv_end;
    uint64_t stack_start;
    struct fd* exe;
    uint64_t load_bias, entry;
    // The span of the program's executable segments (statm's text).
    uint64_t start_code, end_code;
    // The largest size and resident count any reading of the process's
    // figures saw (atomic, pages): no more is kept of its peaks.
    uint64_t peak_size, peak_resident;
};

int64_t do_mmap(uint64_t addr, uint64_t len, int prot, int flags, int fd, int64_t offset);
