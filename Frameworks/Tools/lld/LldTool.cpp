// The lld tool framework: LLD 14's Mach-O linker as a function of the app's
// own process.  It exports lld::macho::link and
// lld::CommonLinkerContext::destroy (the build calls the pair for every link:
// without destroy the next link of the process sees the previous one's
// symbols) and a main that does both on the tool thread's streams.
//
// LLD's own link() is renamed to linkUnsafe() in our copy of its archive; the
// link() exported here runs it inside a crash recovery context, so a crash or
// an exit inside the linker (a truncated object, an internal error) fails the
// link instead of ending the app, whichever entry the caller uses.

#include "Frameworks/Tools/clang/ThreadStream.h"
#include "Platform/ToolSession/ToolSession.h"

#include <lld/Common/CommonLinkerContext.h>
#include <lld/Common/Driver.h>
#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/CrashRecoveryContext.h>
#include <llvm/Support/PrettyStackTrace.h>

#include <mutex>
#include <vector>

namespace lld::macho {
bool linkUnsafe(llvm::ArrayRef<const char*> args, llvm::raw_ostream& stdoutOS, llvm::raw_ostream& stderrOS,
                bool exitEarly, bool disableOutput);
}

namespace {
// The linker keeps its state in process globals: one link at a time.
std::mutex gLinkLock;
}  // namespace

__attribute__((visibility("default"))) bool lld::macho::link(llvm::ArrayRef<const char*> args,
                                                             llvm::raw_ostream& stdoutOS,
                                                             llvm::raw_ostream& stderrOS, bool exitEarly,
                                                             bool disableOutput) {
  static std::once_flag once;
  std::call_once(once, [] { llvm::CrashRecoveryContext::Enable(); });
  std::lock_guard<std::mutex> lock(gLinkLock);
  bool linked = false;
  const void* prettyStack = llvm::SavePrettyStackState();
  llvm::CrashRecoveryContext crc;
  bool finished = crc.RunSafely([&] { linked = linkUnsafe(args, stdoutOS, stderrOS, exitEarly, disableOutput); });
  if (!finished) {
    llvm::RestorePrettyStackState(prettyStack);
    stderrOS << "ld64.lld: the linker stopped early (status " << (crc.RetCode != 0 ? crc.RetCode : 1) << ")\n";
    stderrOS.flush();
    return false;
  }
  return linked;
}

extern "C" __attribute__((visibility("default"))) int main(int argc, char** argv) {
  std::vector<const char*> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.push_back(argv[i]);
  if (args.empty()) args.push_back("ld64.lld");
  fw::tools::ThreadStream out(ios_stdout());
  fw::tools::ThreadStream err(ios_stderr());
  bool linked = lld::macho::link(args, out, err, /*exitEarly=*/false, /*disableOutput=*/false);
  lld::CommonLinkerContext::destroy();
  return linked ? 0 : 1;
}
