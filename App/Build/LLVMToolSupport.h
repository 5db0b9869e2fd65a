#pragma once
// The LLVM side of the tool runner, kept apart because LLVM is built
// without RTTI: crash recovery around a tool call and the linker's output
// streams over the tool run's own files.

#include <cstdio>

namespace fw::build::llvmsupport {

// Runs fn(arg) inside an llvm::CrashRecoveryContext: a crash or an exit
// through LLVM's Process::Exit returns here. Returns true when fn returned
// normally; otherwise false with *status set to LLVM's recorded code.
bool RunRecovering(void (*fn)(void*), void* arg, int* status);

using LinkEntry = bool (*)(const char* const* argv, unsigned long argc, void* out, void* err,
                           bool exitEarly, bool disableOutput);

// Calls lld::macho::link (by its address) with streams over `out` and
// `err`, then lld::CommonLinkerContext::destroy (when given). Returns the
// linker's result.
bool RunMachOLink(void* linkSymbol, void* destroySymbol, const char* const* argv,
                  unsigned long argc, FILE* out, FILE* err);

// Calls our cc1_main(ArrayRef<const char*> argv, const char* argv0, void* mainAddr).
int RunCc1(void* cc1Symbol, const char* const* argv, unsigned long argc, const char* argv0);

}  // namespace fw::build::llvmsupport
