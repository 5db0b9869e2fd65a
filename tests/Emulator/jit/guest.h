// Test support: builds tiny static aarch64 programs and runs them under the
// JIT with a minimal ELF loader and system-call stub, or under qemu-aarch64.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Emulator/jit/cpu.h"
#include "Emulator/jit/tlb.h"
#include "Emulator/kernel/memory.h"

namespace guest {

// Whether this build runs under the address sanitizer: blocks then come
// from its malloc, which pads them and keeps freed memory in quarantine,
// so how much memory blocks take and where they lie say nothing there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GUEST_ADDRESS_SANITIZED 1
#endif
#endif
#ifdef GUEST_ADDRESS_SANITIZED
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif

// Assembles and links `source` (GNU assembler syntax, entry `_start`) into a
// static executable in a fresh temporary folder; returns its path or "" and
// the tool output in *log.
std::string build_program(const std::string& source, std::string* log, const std::string& extra_flags = "");

// Output of `qemu-aarch64 -cpu max path` on standard output; exit status in *status.
std::string run_qemu(const std::string& path, int* status);

struct Result {
    std::string out;      // bytes written to fd 1
    int exit_code = -1;   // argument of exit / exit_group
    int last_interrupt = 0;
    uint64_t fault_addr = 0;
    uint64_t fault_insn_pc = 0;
    uint64_t fault_block_pc = 0;
    uint64_t pc = 0;
    bool fault_is_write = false;
    std::string error;    // set when the run stopped for anything but exit
};

// One guest address space with a loaded program.
struct Process {
    struct mem mem;
    uint64_t entry = 0;
    uint64_t stack_top = 0;
    uint64_t initial_sp = 0;  // set by set_args; otherwise stack_top - 256
    uint64_t phdr = 0, phnum = 0, brk = 0;
    std::string stdin_data;   // what reads from fd 0 return
    std::string path;         // of the program load read
    // A hang guard: a guest thread that comes back from translated code
    // (periodic stops and system calls alike) more often than this ends
    // the run with an error naming the program, where a translation that
    // made a loop endless would run until the test's own time limit. The
    // tests' programs come back a few hundred times at most; 0 is no bound.
    uint64_t max_returns = 50000;
    Process();
    ~Process();
    bool load(const std::string& path, std::string* error);
    // Builds the Linux start-up stack (argc, argv, an empty environment and
    // the auxiliary vector) for a program that reads it.
    void set_args(const std::vector<std::string>& argv);
    // Copies in or out of guest memory (0 success).
    int read(uint64_t addr, void* buf, size_t n);
    int write(uint64_t addr, const void* buf, size_t n);
};

// Runs the loaded program on the calling thread (threads created by clone
// run on host threads of their own) until exit, a fault or an undefined
// instruction.  `on_interrupt`, when set, sees every interrupt first and may
// return true to stop.
Result run(Process& p, const std::function<bool(int, cpu_state&)>& on_interrupt = nullptr);

// Convenience: build + load + run; Result.error carries build errors.
Result run_source(const std::string& source);

// Makes `m` the calling thread's current address space for the kernel hooks.
void set_current_mem(struct mem* m);

// The symbol value of `name` in an ELF file (0 when absent).
uint64_t symbol_address(const std::string& path, const std::string& name);
// Every symbol of an ELF file by name.
std::map<std::string, uint64_t> symbol_table(const std::string& path);

}  // namespace guest
