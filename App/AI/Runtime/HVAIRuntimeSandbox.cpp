// The dispatcher's Linux sandbox branches: runtime operations (processes,
// files, preview, the local-page browser, tool installs, binary analysis)
// and commands and transfers (execute, import of an attachment, export of a
// guest file). Every answer is dropped when the run that asked is gone.
#include "App/AI/Runtime/HVProjectAIRuntime.h"

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Runtime/HVAIRunSupport.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Tools/HVAIToolContext.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace hvai {
namespace {

// Never destroyed: run-loop jobs may still reach it while the process exits.
HVProjectAIRuntime::SandboxService& Sandbox() {
    // Shared by all runs in the process. updateSandboxService fills in the hooks, and runSandbox
    // checks that the needed ones are set before it goes on.
    static auto* service = new HVProjectAIRuntime::SandboxService;
    return *service;
}

QString CallName(const QVariantMap& call) { return fw::Str(call, QStringLiteral("name")); }
QVariantMap CallArgs(const QVariantMap& call) { return fw::Dict(call, QStringLiteral("arguments")); }

const QString kProcessPrefix = QStringLiteral("sandbox_process_");

// The runtime operation of a tool of the first group, or "" for the commands
// and transfers.
QString Operation(const QString& name) {
    // sandbox_process_start becomes start. The rest of the name is not compared with a list here;
    // runSandboxOperation passes it on to performProcess.
    if (name.startsWith(kProcessPrefix)) return name.mid(kProcessPrefix.size());
    static const QStringList& operations = *new QStringList{"sandbox_preview", "sandbox_files", "sandbox_install_tools", "sandbox_reverse", "sandbox_browser"};
    // Dropping 8 characters removes "sandbox_", so sandbox_install_tools becomes install_tools.
    return operations.contains(name) ? name.mid(8) : QString();
}

// One hexadecimal number, an optional 0x in either case, white space around.
std::optional<quint64> HexAddress(const QVariant& value) {
    if (!fw::IsString(value)) return std::nullopt;
    QString text = value.toString().trimmed();
    // " 0X1000 " is trimmed, loses its prefix and is read as 4096.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) text = text.mid(2);
    // Sixteen hexadecimal digits fill exactly 64 bits, so a longer text could not fit.
    if (text.isEmpty() || text.size() > 16) return std::nullopt;
    // toULongLong would itself accept a sign or another 0x, so each character is checked first:
    // 0x0x10 stops at the second x.
    for (QChar c : text)
        if (!c.isDigit() && !(c.toLower() >= u'a' && c.toLower() <= u'f')) return std::nullopt;
    bool ok = false;
    const quint64 address = text.toULongLong(&ok, 16);
    return ok ? std::optional<quint64>(address) : std::nullopt;
}

bool InExecutableSection(const QVariantMap& overview, quint64 address) {
    for (const QVariant& s : fw::Arr(overview, QStringLiteral("sections"))) {
        const QVariantMap section = s.toMap();
        // The executable mark may come as a number or as a flag; a section is skipped only if
        // neither says yes.
        if (section.value(QStringLiteral("executable")).toLongLong() == 0 && !fw::Flag(section, QStringLiteral("executable"))) continue;
        const quint64 start = section.value(QStringLiteral("address")).toULongLong();
        const quint64 size = section.value(QStringLiteral("size")).toULongLong();
        // Subtracting avoids the overflow that start + size could have near the top of the range.
        // With start 0x1000 and size 0x200, 0x11FF is inside and 0x1200 is not; an empty section
        // holds no address.
        if (address >= start && address - start < size) return true;
    }
    return false;
}

}  // namespace

// No value means that no schema hook is set, which callers can tell apart from an empty list.
std::optional<QVariantList> SandboxSchemas() {
    if (!Sandbox().schemas) return std::nullopt;
    return Sandbox().schemas();
}

// The change runs at once, on the caller's thread and on the shared object itself, with no lock
// taken here.
void HVProjectAIRuntime::updateSandboxService(const std::function<void(SandboxService&)>& change) { change(Sandbox()); }

bool HVProjectAIRuntime::sandboxOperationInstalled(const QVariantMap& call) const {
    const SandboxService& s = Sandbox();
    const QString operation = Operation(CallName(call));
    // Preview needs two hooks, since runSandboxOperation hands the answer of the first to the
    // second.
    if (operation == QLatin1String("preview")) return s.preview && s.readPreview;
    if (operation == QLatin1String("browser")) return bool(s.browserAction);
    if (operation == QLatin1String("install_tools")) return bool(s.installDeveloperTools);
    if (operation == QLatin1String("reverse"))
        return fw::Str(CallArgs(call), QStringLiteral("operation")) == QLatin1String("install") ? bool(s.installReverseTools)
                                                                                                 : bool(s.analyzeBinaryFile);
    return true;  // processes, files, commands and transfers are the runtime's own
}

// Sorts a call in steps: unknown tool, unavailable hook, command or transfer, then runtime
// operation. Refusals come before any question, so the user is not asked about a call that fails
// these checks.
void HVProjectAIRuntime::runSandbox(const QVariantMap& call, int index) {
    const QString name = CallName(call);
    const QVariantMap args = CallArgs(call);
    const QString operation = Operation(name);
    // Operation returns an empty string both for the three commands and transfers and for unknown
    // tools, so those three are named here.
    const bool known = !operation.isEmpty() || name == QLatin1String("sandbox_execute") ||
                       name == QLatin1String("sandbox_import_attachment") || name == QLatin1String("sandbox_export_file");
    if (!known) return recordCall(call, std::nullopt, AIError(QStringLiteral("此工具尚未注册。")), index);
    // Nobody is asked to approve work that cannot be done here.
    if (!sandboxOperationInstalled(call)) {
        startTool(call);
        completedCalls_.insert(fw::Str(call, QStringLiteral("id")));
        return recordCall(call, std::nullopt, AIError(QStringLiteral("此 Linux 操作尚不可用")), index);
    }
    if (operation.isEmpty()) {
        // The result is passed along so that runSandboxTransfer knows this call relied on
        // automation and can check that it still holds.
        const bool automated = terminalAutomation();
        if (!automated && !approval_) return recordCall(call, std::nullopt, AIError(QStringLiteral("Linux 操作需要确认")), index);
        return runSandboxTransfer(call, index, automated);
    }
    const QString browserOperation = fw::Str(args, QStringLiteral("operation"));
    // Only screenshot depends on the model taking images; observe goes on without this test.
    if (operation == QLatin1String("browser") && browserOperation == QLatin1String("screenshot") && !HVAIImagesAllowed(connection_))
        return recordCall(call, std::nullopt, AIError(QStringLiteral("当前模型已禁用图片，请调整模型能力配置或使用 observe")), index);
    // One step serves the direct, the automated and the approved path. It captures copies of the
    // call and receives the runtime as an argument instead of holding this.
    auto execute = executionStep(call, index, [operation, call, index](HVProjectAIRuntime& self) {
        self.runSandboxOperation(operation, call, index);
    });
    // These are names already cut by Operation: list and read stand for sandbox_process_list and
    // sandbox_process_read, while preview and files are whole tools.
    static const QStringList& never = *new QStringList{"list", "read", "preview", "files"};
    if (never.contains(operation) || (operation == QLatin1String("browser") && browserOperation == QLatin1String("observe")))
        return execute();
    // Browser actions other than observe ask even when terminal automation is granted.
    if (operation != QLatin1String("browser") && terminalAutomation()) return execute();
    // Tools without a process id (installs, analysis) show none.
    const QString detail = operation == QLatin1String("start") ? fw::Str(args, QStringLiteral("command")) : fw::Str(args, QStringLiteral("process_id"));
    ask(call, index, QStringLiteral("当前会话 Linux 进程操作：%1\n%2").arg(operation, detail), QStringLiteral("Linux 进程控制需要确认"),
        QStringLiteral("用户取消 Linux 进程操作"), execute);
}

// Calls the hooks without testing them, so sandboxOperationInstalled must have passed before. Each
// branch hands done to the work it starts, which answers through it later.
void HVProjectAIRuntime::runSandboxOperation(const QString& operation, const QVariantMap& call, int index) {
    const QVariantMap args = CallArgs(call);
    const SandboxService& s = Sandbox();
    ResultCompletion done = continuation(call, index, true);
    HVAIZIVRuntime& runtime = HVAIZIVRuntime::shared();
    if (operation == QLatin1String("files")) {
        QString fileOperation = fw::Str(args, QStringLiteral("operation"));
        // The tool says read where the runtime's file operation is called read_range; other names
        // go through unchanged.
        if (fileOperation == QLatin1String("read")) fileOperation = QStringLiteral("read_range");
        return runtime.fileOperation(fileOperation, fw::Str(args, QStringLiteral("path")), args, sessionID_, done);
    }
    if (operation == QLatin1String("preview")) {
        const LiveRun live = liveRun();
        const QString session = sessionID_;
        // Copied out of the service, so the callback uses this hook even if updateSandboxService
        // replaces it meanwhile.
        auto read = s.readPreview;
        return s.preview(fw::Str(args, QStringLiteral("process_id")), int(fw::Int(args, QStringLiteral("port"))), fw::Str(args, QStringLiteral("path")),
                         session, [live, session, read, done](const std::optional<QVariantMap>& result, const fw::Error& error) {
                             auto self = live.lock();
                             // The run has ended, so the answer is dropped: done is not called and
                             // the page is not read.
                             if (!self) return;
                             if (!result || !error.isNull()) return done(result, error);
                             read(*result, session, done);
                         });
    }
    if (operation == QLatin1String("browser")) return s.browserAction(args, sessionID_, done);
    if (operation == QLatin1String("install_tools")) return s.installDeveloperTools(sessionID_, done);
    if (operation == QLatin1String("reverse")) {
        if (fw::Str(args, QStringLiteral("operation")) == QLatin1String("install")) return s.installReverseTools(sessionID_, done);
        return runSandboxAnalysis(call, done);
    }
    runtime.performProcess(operation, args, sessionID_, done);
}

// Checks the request on the calling thread, inspects the binary on a worker and returns to the
// main thread to start the analysis. An answer that comes back after the run has ended is dropped.
void HVProjectAIRuntime::runSandboxAnalysis(const QVariantMap& call, ResultCompletion done) {
    const QVariantMap args = CallArgs(call);
    const QString binary = fw::Str(args, QStringLiteral("binary_id"));
    // The ID comes from the call's arguments, so it must be among the binaries attached to this
    // run.
    if (!attachedIDs("binaryIDs").contains(binary)) return done(std::nullopt, AIError(QStringLiteral("请先附加用户选择的二进制文件")));
    // A negative slice becomes 0 before the cast; -1 would otherwise turn into the largest 64-bit
    // number.
    const quint64 slice = quint64(std::max<qint64>(0, fw::Int(args, QStringLiteral("slice"))));
    // Kept apart from the parsed address: leaving the address out is allowed, while one that is
    // given but unreadable is an error.
    const bool hasAddress = args.contains(QStringLiteral("address"));
    const auto address = HexAddress(args.value(QStringLiteral("address")));
    const LiveRun live = liveRun();
    // Copied before the jump, so the worker does not touch the shared service.
    auto analyze = Sandbox().analyzeBinaryFile;
    // The overview and the slice read the staged copy: off the main thread.
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([live, binary, slice, hasAddress, address, args, analyze, done] {
        fw::Error error;
        std::optional<QString> file;
        const auto overview = HVAIBinaryExecute(binary, {{"action", "overview"}, {"slice", qint64(slice)}}, &error);
        // A failed overview keeps its own error; the text about encryption is filled in only when
        // no error was set.
        if (!overview || fw::Flag(*overview, QStringLiteral("encrypted"))) {
            if (error.isNull()) error = AIError(QStringLiteral("映像包含加密范围，不能反编译加密代码，请提供可读取副本"));
        } else if (hasAddress && (!address || !InExecutableSection(*overview, *address))) {
            error = AIError(QStringLiteral("地址不在可执行节中"));
        } else {
            // The slice is fetched only after the checks pass, so an empty file below means that
            // error holds the reason.
            file = HVAIBinarySliceURL(binary, slice, &error);
        }
        // The run is locked and its session read only back on the main thread; the worker just
        // carries the weak handle along.
        fw::DispatchQueue::main().async([live, file, error, args, analyze, done] {
            auto self = live.lock();
            if (!self) return;
            if (!file) return done(std::nullopt, error);
            analyze(*file, args, self->sessionID_, done);
        });
    });
}

// Runs a command, an import or an export through one reply step, called directly under automation
// and otherwise by the user's answer.
void HVProjectAIRuntime::runSandboxTransfer(const QVariantMap& call, int index, bool automated) {
    const QString name = CallName(call);
    const QVariantMap args = CallArgs(call);
    if (name == QLatin1String("sandbox_execute")) {
        // A read that was already answered returns from the cache, with no question and no new
        // command.
        if (auto cached = cachedTerminalReadResultForCall(call)) {
            completedCalls_.insert(fw::Str(call, QStringLiteral("id")));
            return recordCall(call, cached, {}, index);
        }
    }
    const LiveRun live = liveRun();
    auto reply = [live, call, index, automated, name, args](bool approved) {
        auto self = live.lock();
        if (!self) return;
        fw::Error error;
        // automated is a value taken earlier, so the present state is asked again. A call the user
        // approved by hand does not depend on it.
        if (!approved || (automated && !self->terminalAutomation())) error = AIError(QStringLiteral("用户取消了 Linux 操作"));
        else self->preflightCall(call, &error);
        if (!error.isNull()) return self->recordCall(call, std::nullopt, error, index);
        self->startTool(call);
        ResultCompletion done = self->continuation(call, index, true);
        if (name == QLatin1String("sandbox_export_file"))
            return HVAIZIVRuntime::shared().exportFile(fw::Str(args, QStringLiteral("path")), self->sessionID_, done);
        if (name == QLatin1String("sandbox_import_attachment")) {
            // The references are filtered at this point, after the approval, so an attachment that
            // lost its validity while the question was open is refused.
            const QVariantMap usable = HVAIToolValidReferences(self->attachmentReferences_);
            const QString id = fw::Str(args, QStringLiteral("id"));
            if (!usable.contains(id)) return done(std::nullopt, AIError(QStringLiteral("附件不在当前会话的有效授权清单中")));
            HVAIStageSandboxAttachment(usable.value(id).toMap(), args.value(QStringLiteral("path")),
                                       [live, automated, done](const std::optional<QString>& staged, const fw::Error& error) {
                                           if (!staged) return done(std::nullopt, error);
                                           // The staging folder goes on every path from here.
                                           const QString folder = QFileInfo(*staged).absolutePath();
                                           auto self = live.lock();
                                           if (!self) {
                                               QDir(folder).removeRecursively();
                                               return;
                                           }
                                           // Staging finishes later, and automation may have been
                                           // withdrawn in the meantime; the copy then never
                                           // reaches the sandbox.
                                           if (automated && !self->terminalAutomation()) {
                                               QDir(folder).removeRecursively();
                                               return done(std::nullopt, AIError(QStringLiteral("终端会话授权已撤销")));
                                           }
                                           HVAIZIVRuntime::shared().importFile(
                                               QUrl::fromLocalFile(*staged), QFileInfo(*staged).fileName(), self->sessionID_,
                                               [folder, done](const std::optional<QVariantMap>& result, const fw::Error& e) {
                                                   // The import reads from this folder, so it can go
                                                   // only once the import has answered, whether that
                                                   // worked or not.
                                                   QDir(folder).removeRecursively();
                                                   done(result, e);
                                               });
                                       });
            return;
        }
        // A command not recognised as a read may change files, and cached reads would then answer
        // with old content. The cache is cleared before the command starts.
        if (!HVAITerminalReadRange(call)) self->clearTerminalReadCache();
        double timeout = args.contains(QStringLiteral("timeout")) ? fw::Num(args, QStringLiteral("timeout")) : 120.0;
        // A missing timeout gives 120, 0 is raised to 1 and 900 is cut to 600.
        timeout = std::clamp(timeout, 1.0, 600.0);
        HVAIZIVRuntime::shared().execute(fw::Str(args, QStringLiteral("command")), self->sessionID_, timeout, nullptr, done);
    };
    if (automated) return reply(true);
    QString summary;
    if (name == QLatin1String("sandbox_execute"))
        summary = QStringLiteral("在当前会话的 Linux 沙盒执行（不挂载原项目）：\n%1").arg(fw::Str(args, QStringLiteral("command")));
    else if (name == QLatin1String("sandbox_export_file"))
        summary = QStringLiteral("导出 Linux 普通文件副本到本会话文件（不写入原项目）：%1").arg(fw::Str(args, QStringLiteral("path")));
    else
        summary = QStringLiteral("复制所选附件到当前会话 Linux 沙盒；保留原文件。");
    // The request gets an ID of its own, separate from the call's. Its edits are empty because
    // these operations have no diff to show.
    const QVariantMap request{{"id", fw::UUID::string()}, {"request", call}, {"summary", summary}, {"edits", QVariantList()}};
    // The runtime passed to this callback is ignored, since reply locks the live handle itself and
    // does nothing if the run is gone.
    awaitApproval(request, [reply](HVProjectAIRuntime&, bool approved, const auto&) { reply(approved); });
}

}  // namespace hvai
