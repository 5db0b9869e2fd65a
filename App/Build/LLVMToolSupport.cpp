/*
 * Runs LLVM tool entry points, handed in as untyped addresses, inside the calling process. The
 * link call wraps the caller's two stdio files as LLVM streams for its duration, while the
 * compiler call passes its arguments straight through. The recovery wrapper is separate and takes
 * a plain function with one argument, so a crash inside it ends that call and not the process.
 */
#include "App/Build/LLVMToolSupport.h"

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/CrashRecoveryContext.h>
#include <llvm/Support/raw_ostream.h>

#include <mutex>

namespace fw::build::llvmsupport {

namespace {

// An LLVM output stream that appends to a C stdio stream, so the linker's
// diagnostics land in the tool run's own output and error files.
class FileStream final : public llvm::raw_ostream {
public:
    explicit FileStream(FILE* f) : file_(f) { SetUnbuffered(); }
    // The flush belongs here because write_impl is virtual and can no longer be reached from the
    // base class destructor.
    ~FileStream() override { flush(); }

private:
    void write_impl(const char* ptr, size_t size) override {
        if (file_) fwrite(ptr, 1, size, file_);
        pos_ += size;
    }
    uint64_t current_pos() const override { return pos_; }

    FILE* file_;
    uint64_t pos_ = 0;
};

}  // namespace

bool RunRecovering(void (*fn)(void*), void* arg, int* status) {
    static std::once_flag once;
    std::call_once(once, [] { llvm::CrashRecoveryContext::Enable(); });
    llvm::CrashRecoveryContext context;
    if (context.RunSafely([&] { fn(arg); })) return true;
    // A recorded code of 0 becomes 1, so a false result never comes with a zero status.
    if (status) *status = context.RetCode ? context.RetCode : 1;
    return false;
}

bool RunMachOLink(void* linkSymbol, void* destroySymbol, const char* const* argv,
                  unsigned long argc, FILE* out, FILE* err) {
    using Link = bool (*)(llvm::ArrayRef<const char*>, llvm::raw_ostream&, llvm::raw_ostream&,
                          bool, bool);
    using Destroy = void (*)();
    FileStream outStream(out), errStream(err);
    bool ok = reinterpret_cast<Link>(linkSymbol)(
        llvm::ArrayRef<const char*>(const_cast<const char**>(argv), argc), outStream, errStream,
        /*exitEarly=*/false, /*disableOutput=*/false);
    outStream.flush();
    errStream.flush();
    // Destroying comes last because it frees lld's global state; the link result is already held
    // in ok.
    if (destroySymbol) reinterpret_cast<Destroy>(destroySymbol)();
    return ok;
}

int RunCc1(void* cc1Symbol, const char* const* argv, unsigned long argc, const char* argv0) {
    using Cc1 = int (*)(llvm::ArrayRef<const char*>, const char*, void*);
    return reinterpret_cast<Cc1>(cc1Symbol)(
        llvm::ArrayRef<const char*>(const_cast<const char**>(argv), argc), argv0, cc1Symbol);
}

}  // namespace fw::build::llvmsupport
