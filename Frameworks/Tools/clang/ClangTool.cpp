// The clang tool framework: clang's front end (cc1) as a function of the
// app's own process.  The build calls cc1_main once per source; LLVM's global
// state (registered targets, command-line options) stays loaded between
// calls, so every run resets what a run may leave behind.

#include "Frameworks/Tools/clang/ThreadStream.h"
#include "Platform/ToolSession/ToolSession.h"

#include <clang/Basic/Diagnostic.h>
#include <clang/Basic/DiagnosticFrontend.h>
#include <clang/Basic/DiagnosticOptions.h>
#include <clang/Basic/Stack.h>
#include <clang/CodeGen/ObjectFilePCHContainerOperations.h>
#include <clang/Driver/Compilation.h>
#include <clang/Driver/Driver.h>
#include <clang/Driver/Job.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/CompilerInvocation.h>
#include <clang/Frontend/FrontendAction.h>
#include <clang/Frontend/TextDiagnosticBuffer.h>
#include <clang/Frontend/TextDiagnosticPrinter.h>
#include <clang/FrontendTool/Utils.h>
#include <clang/StaticAnalyzer/Core/AnalyzerOptions.h>
#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/CrashRecoveryContext.h>
#include <llvm/Support/ErrorHandling.h>
#include <llvm/Support/Host.h>
#include <llvm/Support/PrettyStackTrace.h>
#include <llvm/Support/Process.h>
#include <llvm/Support/Signals.h>
#include <llvm/Support/TargetSelect.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define FW_LEAK_CHECKED 1
#endif

int cc1_main(llvm::ArrayRef<const char*> argv, const char* argv0, void* mainAddr);

namespace {

// LLVM's option registry and fatal-error handler are process-wide, so only
// one compile runs at a time.
std::mutex gCompileLock;

void initializeLLVMOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    llvm::InitializeAllTargets();
    llvm::InitializeAllTargetMCs();
    llvm::InitializeAllAsmPrinters();
    llvm::InitializeAllAsmParsers();
    // Crashes and LLVM's exit paths inside a recovery context unwind to it
    // instead of ending the app.
    llvm::CrashRecoveryContext::Enable();
  });
}

struct FatalState {
  llvm::raw_ostream* err = nullptr;
  clang::DiagnosticsEngine* diags = nullptr;
};

// A backend fatal error: report it like clang does, then leave the compile
// through the recovery context (Process::Exit unwinds to RunSafely).
void fatalErrorHandler(void* userData, const char* reason, bool genCrashDiag) {
  auto* state = static_cast<FatalState*>(userData);
  if (state->diags) {
    state->diags->Report(clang::diag::err_fe_error_backend) << reason;
  } else if (state->err) {
    *state->err << "fatal error: error in backend: " << reason << "\n";
  }
  if (state->err) state->err->flush();
#ifdef FW_LEAK_CHECKED
  // `reason` is the text of a string that report_fatal_error made in its own
  // frame, which leaving through the recovery context never destroys (LLVM
  // lets nothing free it: the handler must not return).  Only that block is
  // kept out of the leak check.
  __lsan_ignore_object(reason);
#endif
  llvm::sys::RunInterruptHandlers();
  llvm::sys::Process::Exit(genCrashDiag ? 70 : 1);
}

// One compile's front-end objects.  A fatal error leaves the compile through
// the recovery context, past the frames that would free them, so they live
// in cc1_main's frame, which frees them after an abandoned compile too.
struct Compile {
  std::unique_ptr<clang::CompilerInstance> instance;
  std::unique_ptr<clang::FrontendAction> action;

  ~Compile() {
    if (instance) {
      // What ending the source file does, for a compile that never got
      // there: Sema and the consumer refer to the AST context, the
      // consumer writes into the output files, the action owns the
      // LLVM context the consumer's module lives in.  Half-written
      // outputs are removed.
      instance->setSema(nullptr);
      instance->setASTContext(nullptr);
      instance->setASTConsumer(nullptr);
      instance->clearOutputFiles(/*EraseFiles=*/true);
    }
    action.reset();
    instance.reset();
  }
};

// What clang's ExecuteCompilerInvocation does, with the frontend action held
// by the caller.  The informational runs (-help, -version, the analyzer's
// lists) create no action and go through clang's own function.
bool executeInvocation(Compile& compile) {
  clang::CompilerInstance& ci = *compile.instance;
  const clang::AnalyzerOptions& analyzer = *ci.getAnalyzerOpts();
  if (ci.getFrontendOpts().ShowHelp || ci.getFrontendOpts().ShowVersion || analyzer.ShowCheckerHelp ||
      analyzer.ShowCheckerHelpAlpha || analyzer.ShowCheckerHelpDeveloper || analyzer.ShowCheckerOptionList ||
      analyzer.ShowCheckerOptionAlphaList || analyzer.ShowCheckerOptionDeveloperList ||
      analyzer.ShowEnabledCheckerList || analyzer.ShowConfigOptionsList)
    return clang::ExecuteCompilerInvocation(&ci);

  ci.LoadRequestedPlugins();
  // -mllvm options.
  const std::vector<std::string>& llvmArgs = ci.getFrontendOpts().LLVMArgs;
  if (!llvmArgs.empty()) {
    std::vector<const char*> argv{"clang (LLVM option parsing)"};
    for (const std::string& a : llvmArgs) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    llvm::cl::ParseCommandLineOptions(static_cast<int>(argv.size() - 1), argv.data());
  }
  if (ci.getDiagnostics().hasErrorOccurred()) return false;
  compile.action = clang::CreateFrontendAction(ci);
  if (!compile.action) return false;
  return ci.ExecuteAction(*compile.action);
}

int runCompile(Compile& compile, const std::vector<const char*>& args, const char* argv0, void* mainAddr,
               llvm::raw_ostream& err, FatalState& fatal) {
  compile.instance = std::make_unique<clang::CompilerInstance>();
  clang::CompilerInstance* clang = compile.instance.get();
  clang->getPCHContainerOperations()->registerWriter(std::make_unique<clang::ObjectFilePCHContainerWriter>());
  clang->getPCHContainerOperations()->registerReader(std::make_unique<clang::ObjectFilePCHContainerReader>());

  bool ok = false;
  {
    // Argument errors are buffered until the real diagnostics engine
    // exists, so they are printed with the invocation's own diagnostic
    // options.
    llvm::IntrusiveRefCntPtr<clang::DiagnosticIDs> diagIDs(new clang::DiagnosticIDs());
    llvm::IntrusiveRefCntPtr<clang::DiagnosticOptions> diagOpts(new clang::DiagnosticOptions());
    auto* buffer = new clang::TextDiagnosticBuffer;
    clang::DiagnosticsEngine argDiags(diagIDs, &*diagOpts, buffer);
    ok = clang::CompilerInvocation::CreateFromArgs(clang->getInvocation(), args, argDiags, argv0);

    if (clang->getHeaderSearchOpts().UseBuiltinIncludes && clang->getHeaderSearchOpts().ResourceDir.empty())
      clang->getHeaderSearchOpts().ResourceDir = clang::CompilerInvocation::GetResourcesPath(argv0, mainAddr);

    // Diagnostics go to the tool thread's error stream, never to fd 2.
    clang->createDiagnostics(new clang::TextDiagnosticPrinter(err, &clang->getDiagnosticOpts()), true);
    if (!clang->hasDiagnostics()) return 1;
    // The "N errors generated." summary and -v output, too.
    clang->setVerboseOutputStream(err);
    fatal.diags = &clang->getDiagnostics();
    buffer->FlushDiagnostics(clang->getDiagnostics());
  }
  if (!ok) {
    clang->getDiagnosticClient().finish();
    fatal.diags = nullptr;
    return 1;
  }
  // A long-lived process must free each compile's AST and state.
  clang->getFrontendOpts().DisableFree = false;
  ok = executeInvocation(compile);
  fatal.diags = nullptr;
  return ok ? 0 : 1;
}

}  // namespace

// The front end's entry, as clang's own driver calls it: the arguments after
// "-cc1" (a leading "-cc1" is accepted too), the program name and an address
// inside this image (used to find the resource folder when none is given).
__attribute__((visibility("default"))) int cc1_main(llvm::ArrayRef<const char*> argv, const char* argv0,
                                                    void* mainAddr) {
  initializeLLVMOnce();
  std::lock_guard<std::mutex> lock(gCompileLock);
  llvm::cl::ResetAllOptionOccurrences();

  std::vector<const char*> args;
  args.reserve(argv.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    const char* a = argv[i];
    if (!a) break;
    if (i == 0 && std::strcmp(a, "-cc1") == 0) continue;
    if (std::strcmp(a, "-disable-free") == 0) continue;
    args.push_back(a);
  }
  if (!argv0) argv0 = "clang";
  if (!mainAddr) mainAddr = reinterpret_cast<void*>(&cc1_main);

  fw::tools::ThreadStream err(ios_stderr());
  FatalState fatal;
  fatal.err = &err;
  int status = 1;
  const void* prettyStack = llvm::SavePrettyStackState();
  llvm::install_fatal_error_handler(fatalErrorHandler, &fatal);
  auto compile = std::make_unique<Compile>();
  bool finished = false;
  int retCode = 0;
  {
    llvm::CrashRecoveryContext crc;
    finished = crc.RunSafely([&] {
      status = runCompile(*compile, args, argv0, mainAddr, err, fatal);
      compile.reset();
    });
    retCode = crc.RetCode;
    // Leaving the scope runs what clang registered for an abandoned compile
    // (its parser refers to the preprocessor, which the compile owns).
  }
  if (!finished) {
    // The compile left through a crash or an exit: its stack frames (and the
    // pretty-stack entries on them) are gone; what it owned is freed here,
    // and a fault while freeing it leaves the rest behind.
    llvm::RestorePrettyStackState(prettyStack);
    fatal.diags = nullptr;
    llvm::CrashRecoveryContext teardown;
    if (!teardown.RunSafely([&] { compile.reset(); })) llvm::RestorePrettyStackState(prettyStack);
    status = retCode != 0 ? retCode : 1;
    err << "clang: the compiler stopped early (status " << status << ")\n";
  }
  llvm::remove_fatal_error_handler();
  err.flush();
  return status;
}

namespace {

// `clang -cc1 ...` runs the front end directly; any other command line goes
// through clang's driver and runs its front-end jobs here in process.
int driverMain(int argc, const char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "-cc1") == 0)
    return cc1_main(llvm::ArrayRef<const char*>(argv + 2, argv + argc), argv[0],
                    reinterpret_cast<void*>(&cc1_main));
  initializeLLVMOnce();
  fw::tools::ThreadStream err(ios_stderr());
  llvm::IntrusiveRefCntPtr<clang::DiagnosticOptions> diagOpts(new clang::DiagnosticOptions());
  llvm::IntrusiveRefCntPtr<clang::DiagnosticIDs> diagIDs(new clang::DiagnosticIDs());
  auto* printer = new clang::TextDiagnosticPrinter(err, &*diagOpts);
  clang::DiagnosticsEngine diags(diagIDs, &*diagOpts, printer);
  std::vector<const char*> args(argv, argv + argc);
  // The jobs' arguments point into strings the driver owns: it outlives the
  // compilation (declared first, destroyed last).
  std::optional<clang::driver::Driver> driver;
  std::unique_ptr<clang::driver::Compilation> compilation;
  {
    std::lock_guard<std::mutex> lock(gCompileLock);
    llvm::cl::ResetAllOptionOccurrences();
    driver.emplace(argv[0], llvm::sys::getDefaultTargetTriple(), diags, "clang in process");
    compilation.reset(driver->BuildCompilation(args));
  }
  if (!compilation || compilation->containsError()) return 1;
  for (const auto& job : compilation->getJobs()) {
    const auto& jobArgs = job.getArguments();
    if (jobArgs.empty() || std::strcmp(jobArgs[0], "-cc1") != 0) {
      err << "clang: only compile steps run in process; use the linker for '" << job.getExecutable() << "'\n";
      return 1;
    }
    std::vector<const char*> cc1(jobArgs.begin() + 1, jobArgs.end());
    int status = cc1_main(cc1, argv[0], reinterpret_cast<void*>(&cc1_main));
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int main(int argc, char** argv) {
  if (argc < 1 || !argv) return 64;
  return driverMain(argc, const_cast<const char**>(argv));
}
