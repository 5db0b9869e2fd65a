// The lld tool framework: LLD 14's Mach-O linker as a function of the app's
// own process.  It exports lld::macho::link and
// lld::CommonLinkerContext::destroy (the build calls the pair for every link:
// without destroy the next link of the process sees the previous one's
// symbols) and a main that does both on the tool thread's streams.

#include "Frameworks/Tools/clang/ThreadStream.h"
#include "Platform/ToolSession/ToolSession.h"

#include <lld/Common/CommonLinkerContext.h>
#include <lld/Common/Driver.h>
#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/CrashRecoveryContext.h>
#include <llvm/Support/PrettyStackTrace.h>

#include <mutex>
#include <vector>

namespace {

// The linker keeps its state in process globals: one link at a time.
std::mutex gLinkLock;

int link(int argc, char** argv) {
  static std::once_flag once;
  std::call_once(once, [] { llvm::CrashRecoveryContext::Enable(); });
  std::vector<const char*> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.push_back(argv[i]);
  if (args.empty()) args.push_back("ld64.lld");

  fw::tools::ThreadStream out(ios_stdout());
  fw::tools::ThreadStream err(ios_stderr());
  std::lock_guard<std::mutex> lock(gLinkLock);
  bool linked = false;
  const void* prettyStack = llvm::SavePrettyStackState();
  llvm::CrashRecoveryContext crc;
  bool finished = crc.RunSafely([&] {
    linked = lld::macho::link(args, out, err, /*exitEarly=*/false, /*disableOutput=*/false);
  });
  lld::CommonLinkerContext::destroy();
  int status = linked ? 0 : 1;
  if (!finished) {
    llvm::RestorePrettyStackState(prettyStack);
    status = crc.RetCode != 0 ? crc.RetCode : 1;
    err << "ld64.lld: the linker stopped early (status " << status << ")\n";
  }
  out.flush();
  err.flush();
  return status;
}

}  // namespace

// Keeps both entry points in the image even though main is their only user.
__attribute__((used)) static const void* const kExportedEntries[] = {
    reinterpret_cast<const void*>(&lld::macho::link),
    reinterpret_cast<const void*>(&lld::CommonLinkerContext::destroy),
};

extern "C" __attribute__((visibility("default"))) int main(int argc, char** argv) { return link(argc, argv); }
