// libLLVM.framework: maps LLVM into the process (it depends on the shared
// LLVM library) so the tool frameworks loaded after it share that one copy.
#include <llvm/Support/Process.h>

extern "C" __attribute__((visibility("default"))) int main(int, char**) {
  // Referencing LLVM keeps the dependency even with --as-needed linkers.
  return llvm::sys::Process::getPageSizeEstimate() > 0 ? 0 : 1;
}
