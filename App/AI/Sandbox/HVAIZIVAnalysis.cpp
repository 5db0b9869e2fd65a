// Static analysis of a selected Mach-O copy with the reverse tool set's
// radare2, run as a session process that writes its answer to a guest file.

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UUID.h"

namespace hvai {

namespace {

fw::Error ZIVError(const QString& message) { return fw::Error(kZIVErrorDomain, 1, message); }

// One analysis the caller may ask for. The name is matched against the request and also becomes
// the output file's base name, the extension its suffix, and address says whether the request must
// carry one.
struct Operation {
    const char* name;
    const char* commands;  // %1: the address
    bool address;
    const char* extension;
};

// To add an analysis, add a row here; lookup, address check and output name follow from it. A row
// that uses %1 needs address set to true, or the placeholder is filled with an empty string.
const Operation kOperations[] = {
    {"decompile", "af @ %1;pdg @ %1", true, "c"},  {"functions", "aa;aflj", false, "json"},
    {"cfg", "af @ %1;agfj @ %1", true, "json"},    {"xrefs", "aa;axtj @ %1", true, "json"},
    {"disassemble", "pdj 128 @ %1", true, "json"}, {"strings", "izj", false, "json"},
    {"imports", "iij", false, "json"},             {"sections", "iSj", false, "json"},
    {"pcode", "s %1;pdgsd 32", true, "txt"},
};

// Single-quotes a value for the shell. A quote inside closes the string, is added in double quotes
// and opens it again: it's becomes 'it'"'"'s'.
QString Quote(const QString& value) { return QLatin1Char('\'') + QString(value).replace(QLatin1Char('\''), QStringLiteral("'\"'\"'")) + QLatin1Char('\''); }

// A hexadecimal address, optionally with a 0x prefix and surrounding white
// space, that fits 64 bits.
std::optional<quint64> Address(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    QString text = value.toString().trimmed();
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) text = text.mid(2);
    // Sixteen hexadecimal digits are exactly 64 bits, so leading zeros count towards the limit as
    // well.
    if (text.isEmpty() || text.size() > 16) return std::nullopt;
    bool ok = false;
    const quint64 v = text.toULongLong(&ok, 16);
    if (!ok) return std::nullopt;
    return v;
}

// Delivers a failure on the main queue in a later turn, unlike the argument checks below, which
// answer before analyzeBinaryFile returns.
void Fail(const ZIVResultBlock& completion, const fw::Error& error) {
    if (completion) fw::DispatchQueue::main().async([completion, error] { completion(std::nullopt, error); });
}

}  // namespace

// Checks the arguments, then chains three asynchronous steps: probe for radare2, import the input,
// start the process. The first failure ends the chain with its error. A successful answer means
// that the process was started, and names the file its result will go to.
void HVAIZIVRuntime::analyzeBinaryFile(const QUrl& input, const QVariantMap& arguments, const QString& session,
                                       ZIVResultBlock completion) {
    const QString name = arguments.value(QStringLiteral("operation")).toString();
    const Operation* op = nullptr;
    for (const Operation& o : kOperations)
        if (name == QLatin1String(o.name)) op = &o;
    // The type is checked too, because a byte array would convert to a matching string.
    if (!op || arguments.value(QStringLiteral("operation")).typeId() != QMetaType::QString) {
        if (completion) completion(std::nullopt, ZIVError(QStringLiteral("逆向操作无效")));
        return;
    }
    QString address;
    if (op->address) {
        const std::optional<quint64> a = Address(arguments.value(QStringLiteral("address")));
        // AArch64 instructions are four bytes wide and aligned, so 0x1000 passes and 0x1002 is
        // refused.
        if (!a || *a % 4 != 0) {
            if (completion) completion(std::nullopt, ZIVError(QStringLiteral("请使用已确认的对齐十六进制函数地址")));
            return;
        }
        // The address is written anew from the number, so the command text gets plain digits
        // whatever the caller typed: " 0X00001F40 " becomes 0x1f40.
        address = QStringLiteral("0x") + QString::number(*a, 16);
    }
    const QString commands = QString::fromLatin1(op->commands).arg(address) + QStringLiteral(";q!");
    const QString extension = QString::fromLatin1(op->extension);
    fileOperation(
        QStringLiteral("probe"), QStringLiteral("/opt/lumbra-reverse/usr/bin/radare2"), {}, session,
        [=](const std::optional<QVariantMap>& probe, const fw::Error& probeError) {
            if (!probe || probe->value(QStringLiteral("executable")).toInt() != 1)
                return Fail(completion, probeError ? probeError
                                                   : ZIVError(QStringLiteral("本会话尚未安装逆向工具包；先 sandbox_reverse(operation=install)，用 process_read 确认退出码为 0")));
            // Taken from the host file before the import, so it identifies what the user selected;
            // a URL that is not a local file gives an empty digest.
            const QString digest = input.isLocalFile() ? fw::Sha256HexOfFile(input.toLocalFile()) : QString();
            importFile(input, QStringLiteral("analysis-input.macho"), session, [=](const std::optional<QVariantMap>& imported, const fw::Error& importError) {
                if (!imported) return Fail(completion, importError);
                // A new folder per run keeps repeated analyses from overwriting each other's
                // results.
                const QString folder = QStringLiteral("/workspace/analysis/") + fw::UUID::string();
                const QString output = folder + QLatin1Char('/') + name + QLatin1Char('.') + extension;
                const QString diagnostic = folder + QStringLiteral("/diagnostic.txt");
                // The result goes to the output file and the errors to the diagnostic file. rc is
                // saved at once because printf would replace $?, and it is returned at the end so
                // the process exits with the analysis status. The five values go in with one arg
                // call, so a percent sign inside one of them is not taken for a placeholder.
                const QString command =
                    QStringLiteral("mkdir -p %1 || exit 1; R2_PREFIX=/opt/lumbra-reverse/usr R2_LIBR_PLUGINS=/opt/lumbra-reverse/usr/lib/radare2/6.2.6 "
                                   "SLEIGHHOME=/opt/lumbra-reverse/usr/lib/radare2/6.2.6/r2ghidra_sleigh timeout -s KILL 120 "
                                   "/opt/lumbra-reverse/lib/ld-musl-aarch64.so.1 --library-path /opt/lumbra-reverse/lib:/opt/lumbra-reverse/usr/lib "
                                   "/opt/lumbra-reverse/usr/bin/radare2 -N -q -e scr.color=0 -e scr.interactive=false -e bin.cache=true "
                                   "-e dir.plugins=/opt/lumbra-reverse/usr/lib/radare2/6.2.6 -c %2 %3 > %4 2> %5; rc=$?; "
                                   "printf 'LUMBRA_ANALYSIS_EXIT=%s\\n' \"$rc\"; head -c 1024 %5; exit \"$rc\"")
                        .arg(Quote(folder), Quote(commands), Quote(imported->value(QStringLiteral("path")).toString()), Quote(output),
                             Quote(diagnostic));
                // The outer limit of 130 is above the inner 120, which leaves room to print the
                // exit line and the head of the diagnostics after a kill.
                performProcess(QStringLiteral("start"), {{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 130}}, session,
                               [=](const std::optional<QVariantMap>& started, const fw::Error& startError) {
                                   if (!started) return Fail(completion, startError);
                                   QVariantMap result = *started;
                                   result.insert(QStringLiteral("output_path"), output);
                                   result.insert(QStringLiteral("engine"), QStringLiteral("radare2 6.2.6 + Ghidra native (r2ghidra)"));
                                   result.insert(QStringLiteral("operation"), name);
                                   result.insert(QStringLiteral("input_sha256"), digest);
                                   result.insert(QStringLiteral("note"),
                                                 QStringLiteral("任务已启动，尚未证明分析成功。用 process_read 确认退出码，再 sandbox_files read 读取结果。"
                                                                "反编译是近似 C，不是原始源码；空/null/错误 JSON 不能当成功。分析超时 120 秒，输入只读，"
                                                                "结果留在本会话 Linux；可导出分享。"));
                                   if (completion) completion(result, fw::Error());
                               });
            });
        });
}

}  // namespace hvai
