/*
 * Runs a bundled tool inside the process on a thread made for it, and writes time-stamped log
 * lines. runToolOutput looks up the entry points of the tool's framework, fills a ToolRun on its
 * own stack and hands it to ios_runOnThread. On that thread invokeTool binds session, streams and
 * environment, then callTool enters the tool under crash recovery. FinishTool settles the status
 * and closes the session, and the status travels back to runToolOutput in the ToolRun.
 */
#include "App/Build/ToolRunner.h"

#include "App/Build/BuildFiles.h"
#include "App/Build/LLVMToolSupport.h"
#include "Platform/ToolSession/ToolSession.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QMutex>
#include <QStringDecoder>

#include <dlfcn.h>

#include <cstdarg>
#include <vector>

namespace fw::build {

namespace {

// Mangled names of the entries the tool frameworks export.
constexpr const char* kCc1Main = "_Z8cc1_mainN4llvm8ArrayRefIPKcEES2_Pv";
constexpr const char* kMachOLink =
    "_ZN3lld5macho4linkEN4llvm8ArrayRefIPKcEERNS1_11raw_ostreamES7_bb";
constexpr const char* kLinkerDestroy = "_ZN3lld19CommonLinkerContext7destroyEv";
constexpr const char* kResetOptions = "_ZN4llvm2cl25ResetAllOptionOccurrencesEv";
constexpr const char* kRemoveFatalHandler = "_ZN4llvm26remove_fatal_error_handlerEv";

// Stands for "no status set yet". It lets FinishTool tell a tool that ended its thread early from
// one whose result was stored.
constexpr int kUnknownStatus = -999;

using MainEntry = int (*)(int, char**);

// Lives on runToolOutput's stack, and its address also serves as the session's identity. The call
// made depends on which pointer is set: cc1 first, then link, otherwise main.
struct ToolRun {
    MainEntry main = nullptr;
    void* cc1 = nullptr;
    void* link = nullptr;
    void* destroy = nullptr;
    int argc = 0;
    char** argv = nullptr;
    FILE* input = nullptr;
    FILE* output = nullptr;
    FILE* error = nullptr;
    int status = kUnknownStatus;
    QByteArray sysroot, appdir, perl5lib;
};

QMutex gLoadLock;

// Writes one unstamped line and flushes it at once, so it is in the log before the tool starts.
// The format may hold at most one %s; without one the extra argument is ignored.
void note(FILE* stream, const char* format, const char* text = "") {
    if (!stream) return;
    fprintf(stream, format, text);
    fflush(stream);
}

void* loadFramework(const QString& name, QString* loaderError) {
    QMutexLocker lock(&gLoadLock);
    const QByteArray path = FWKToolFrameworkPath(name).toUtf8();
    // Loaded once and never unloaded: LLVM's global state stays between runs.
    void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) *loaderError = QString::fromUtf8(dlerror());
    return handle;
}

// Runs after the tool returns and also when it ends its thread early
// through ios_exit: the status falls back to the session's recorded one,
// what the tool wrote reaches its file, the linker's context is reset and
// the run's session is closed.
struct FinishTool {
    ToolRun* run;
    ~FinishTool() {
        // Has to come before the session is closed, since the recorded status is read from it.
        if (run->status == kUnknownStatus) run->status = ios_getCommandStatus();
        if (run->output) fflush(run->output);
        if (run->error) fflush(run->error);
        if (run->destroy) {
            // A link that crashed never reached the context's clean-up; without
            // it the next link of the process fails with stale state.
            int ignored = 0;
            // The result goes to a throwaway variable, so a crash during the clean-up cannot
            // change the status of the link itself.
            llvmsupport::RunRecovering([](void* d) { reinterpret_cast<void (*)()>(d)(); }, run->destroy, &ignored);
        }
        ios_switchSession(nullptr);
        ios_closeSession(run);
    }
};

void callTool(void* arg) {
    auto* run = static_cast<ToolRun*>(arg);
    if (run->cc1) {
        using Reset = void (*)();
        // Option values live in LLVM's global state, which survives between runs, so the previous
        // command line is cleared first. The lookup searches all loaded images and is skipped if
        // the symbol is absent.
        if (auto reset = reinterpret_cast<Reset>(dlsym(RTLD_DEFAULT, kResetOptions))) reset();
        // The program name travels apart from the arguments: a list of 5 entries gives 4 arguments
        // starting at argv[1], with argv[0] passed last.
        run->status = llvmsupport::RunCc1(run->cc1, run->argv + 1, size_t(run->argc - 1),
                                          run->argv[0]);
        if (auto remove = reinterpret_cast<Reset>(dlsym(RTLD_DEFAULT, kRemoveFatalHandler))) remove();
    } else if (run->link) {
        bool ok = llvmsupport::RunMachOLink(run->link, nullptr, run->argv, size_t(run->argc),
                                            run->output, run->error);
        // The linker answers with a bool, turned here into an exit status: true gives 0, false
        // gives 1.
        run->status = ok ? 0 : 1;
    } else {
        run->status = run->main(run->argc, run->argv);
    }
}

void* invokeTool(void* arg) {
    auto* run = static_cast<ToolRun*>(arg);
    // The session is switched first, so that the streams, variables and status set below belong to
    // this run.
    ios_switchSession(run);
    ios_setStreams(run->input, run->output, run->error);
    thread_stdin = run->input;
    thread_stdout = run->output;
    thread_stderr = run->error;
    ios_setenv("SYSROOT", run->sysroot.constData(), 1);
    ios_setenv("APPDIR", run->appdir.constData(), 1);
    ios_setenv("PERL5LIB", run->perl5lib.constData(), 1);
    ios_setCommandStatus(0);
    // Declared before the tool is entered, so its destructor covers each way out of the call.
    FinishTool finish{run};
    int recovered = 1;
    if (!llvmsupport::RunRecovering(callTool, run, &recovered)) run->status = recovered;
    return nullptr;
}

}  // namespace

QString FWKToolFrameworkPath(const QString& name) {
    return QDir(BundleFrameworksPath()).filePath(QStringLiteral("%1.framework/%1").arg(name));
}

int runToolOutput(const QStringList& arguments, FILE* input, FILE* output, FILE* error) {
    if (arguments.isEmpty()) return 127;
    const QString first = arguments.first();
    // The first argument picks the framework and is also passed on as argv[0].
    const QString framework = first == "clang" ? "clang" : first == "perl" ? "perl" : "lld";
    QString loaderError;
    void* handle = loadFramework(framework, &loaderError);
    if (!handle) {
        FWKLog(output, "%s\n", loaderError.toUtf8().constData());
        return 127;
    }
    ToolRun run;
    run.main = reinterpret_cast<MainEntry>(dlsym(handle, "main"));
    // Read right away, because the dlsym calls below can replace the pending message. It is
    // reported only after the checks for the tool's own entries.
    QString mainError = run.main ? QString() : QString::fromUtf8(dlerror());
    run.argc = int(arguments.size());
    run.input = input;
    run.output = output;
    run.error = error;
    if (framework == "clang") {
        run.cc1 = dlsym(handle, kCc1Main);
        if (!run.cc1) {
            note(error, "Missing LLVM 14 cc1 entry: %s\n", dlerror());
            return 127;
        }
        note(error, "clang entry: cc1_main (preserve LLVM global state)\n");
    } else if (framework == "lld") {
        run.link = dlsym(handle, kMachOLink);
        run.destroy = dlsym(handle, kLinkerDestroy);
        if (!run.link || !run.destroy) {
            note(error, "Missing reusable Mach-O linker entry\n");
            return 127;
        }
        note(error, "lld entry: macho::link (canExitEarly=false)\n");
    }
    if (!run.main) {
        note(error, "Missing compiler entry: %s\n", mainError.toUtf8().constData());
        return 127;
    }

    // The copies own the bytes that argv points to, so both vectors must outlive the tool's run.
    std::vector<QByteArray> copies;
    copies.reserve(size_t(arguments.size()));
    std::vector<char*> argv;
    for (const QString& a : arguments) {
        copies.push_back(a.toUtf8());
        argv.push_back(copies.back().data());
    }
    // The closing null is not counted in argc: 3 arguments give argc 3 and 4 pointers.
    argv.push_back(nullptr);
    run.argv = argv.data();
    run.appdir = run.sysroot = BundlePath().toUtf8();
    run.perl5lib = QDir(BundlePath()).filePath("Perl").toUtf8();

    int created = ios_runOnThread(invokeTool, &run, fw::toolsession::kToolStackSize);
    // A non-zero value means the thread was not started, so run.status holds nothing of use.
    if (created != 0) return created;
    return run.status;
}

int runTool(const QStringList& arguments, FILE* input, FILE* log) {
    return runToolOutput(arguments, input, log, log);
}

void FWKLogText(FILE* stream, const QByteArray& utf8) {
    if (!stream) return;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(utf8);
    // One invalid sequence replaces the whole text with a fixed message, not just the line it is
    // in.
    if (decoder.hasError()) text = QStringLiteral("日志编码错误");
    const QByteArray stamp =
        QLocale(QLocale::C).toString(QDateTime::currentDateTime(), QStringLiteral("HH:mm:ss.zzz")).toUtf8();
    qsizetype start = 0;
    const qsizetype n = text.size();
    auto emitLine = [&](qsizetype end) {
        QByteArray line = text.mid(start, end - start).toUtf8();
        fprintf(stream, "[%s] %s\n", stamp.constData(), line.constData());
    };
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == '\n' || c == '\r' || c == QChar(0x2028) || c == QChar(0x2029)) {
            emitLine(i);
            // Takes CR LF as one break: "a\r\nb" gives two lines, while "a\n\nb" gives three, the
            // middle one empty.
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    // Writes a last line that has no break after it. Empty text writes nothing.
    if (start < n) emitLine(n);
    fflush(stream);
}

void FWKLog(FILE* stream, const char* format, ...) {
    if (!stream) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf only measures and uses up its list, so it gets a copy and the original
    // stays valid for the second.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    QByteArray bytes;
    if (length >= 0) {
        // One byte more than the length leaves room for the terminating null, which is cut off
        // again below.
        bytes.resize(length + 1);
        vsnprintf(bytes.data(), size_t(length) + 1, format, args);
        bytes.resize(length);
    }
    va_end(args);
    if (length < 0) bytes = QByteArray("\xff");  // decodes as an encoding error
    FWKLogText(stream, bytes);
}

}  // namespace fw::build
