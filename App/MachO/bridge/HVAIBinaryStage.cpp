#include "App/MachO/bridge/HVAIBinaryStage.h"

#include "App/MachO/HVAIBinaryParse.h"
#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/MachO/bridge/HVAIClassDumpFile.h"
#include "App/Projects/DocumentStore.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QFileInfo>

#include <sys/stat.h>

using namespace holvane::binary;

namespace {

constexpr qint64 kMaxInput = 67108864;

QString Folder(const QString& id) { return Root() + QLatin1Char('/') + id; }

bool IsLink(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

QVariantMap Metadata(const QString& folder) {
    const QVariant parsed = fw::JSON::read(fw::Files::readFile(folder + QStringLiteral("/metadata.json")));
    return parsed.typeId() == QMetaType::QVariantMap ? parsed.toMap() : QVariantMap();
}

QVariantMap Schema(const char* type, QVariantMap more = {}) {
    more.insert(QStringLiteral("type"), QString::fromLatin1(type));
    return more;
}

std::optional<QVariantMap> Headers(const QString& id, const QString& input, const QVariantMap& metadata, fw::Error* error) {
    // Held from the reuse test to the end of publishing, so that two exports
    // of one binary never dump into the same job folder; publishing below
    // takes the same (recursive) lock again.
    std::lock_guard<std::recursive_mutex> guard(fwk::FWKDocumentPublishingLock());
    const QString documents = fw::AppPaths::documents();
    const QString job = documents + QLatin1Char('/') + holvane::classdump::kJobPrefix + id;
    if (HVAIClassDumpExportURL(id)) {
        const QVariant index = fw::JSON::read(fw::Files::readFile(job + QStringLiteral("/index.json")));
        if (index.typeId() == QMetaType::QVariantMap) {
            const QVariantMap m = index.toMap();
            return QVariantMap{{"jobID", id},
                               {"headers", m.value("headers", 0)},
                               {"binaries", m.contains("binaries") ? m.value("binaries") : QVariantList()},
                               {"zipAvailable", true},
                               {"note", QStringLiteral("复用同一哈希输入的已有导出；请检查每个镜像的状态与限制。")}};
        }
    }
    fw::Files::removeRecursively(job);
    const auto index = HVAIClassDumpFile(input, job, nullptr, {}, error);
    if (!index) return std::nullopt;
    const QString exports = documents + QLatin1Char('/') + holvane::classdump::kExportsFolder;
    if (!fw::Files::createDirectories(exports, error)) return std::nullopt;
    const QString zip = exports + QLatin1Char('/') + id + QStringLiteral(".zip");
    // A ZIP whose job folder or index is gone (the storage page clears header
    // folders and exports separately) belongs to an earlier dump of this same
    // copy: the fresh dump replaces it rather than failing on it.
    if (!fw::Files::removeRecursively(zip, error)) return std::nullopt;
    if (!HVAIClassDumpZip(job, zip, error)) return std::nullopt;
    const QString name = fw::Str(metadata, QStringLiteral("name"));
    fwk::FWKDocumentPublishHeaders(documents, id, name.isEmpty() ? QStringLiteral("应用") : name, zip);
    return QVariantMap{{"jobID", id},
                       {"headers", index->value("headers", 0)},
                       {"binaries", index->contains("binaries") ? index->value("binaries") : QVariantList()},
                       {"limitations", index->value("limitations", QString())},
                       {"zipAvailable", true},
                       {"note", QStringLiteral("请检查每个镜像的导出状态。恢复声明，不是原始源码。可用 classdump_headers 按 job_id 读取。")}};
}

}  // namespace

namespace holvane::binary {
QString Root() { return fw::AppPaths::applicationSupport() + QStringLiteral("/HolvaneAI/Binaries"); }
QString Digest(const QByteArray& data) { return fw::Sha256Hex(data); }
}  // namespace holvane::binary

std::optional<QVariantMap> HVAIBinaryStage(const QByteArray& data, const QString& name, fw::Error* error) {
    if (!HVAIBinaryParse(data, QVariantMap{{"action", "overview"}}, error)) return std::nullopt;
    const QString id = fw::UUID::string();
    const QString folder = Folder(id);
    if (!fw::Files::createDirectories(folder, error, 0700)) return std::nullopt;
    const QString last = QFileInfo(name).fileName();
    const QVariantMap metadata{{"sha256", Digest(data)}, {"name", last}};
    if (!fw::Files::writeAtomically(folder + QStringLiteral("/input.dylib"), data, error) ||
        !fw::Files::writeAtomically(folder + QStringLiteral("/metadata.json"), fw::JSON::write(metadata), error)) {
        fw::Files::removeRecursively(folder);
        return std::nullopt;
    }
    return QVariantMap{{"binaryInputID", id}, {"name", last}};
}

std::optional<QVariantMap> HVAIBinaryExecute(const QString& id, const QVariantMap& arguments, fw::Error* error) {
    if (!Validate(arguments, error)) return std::nullopt;
    if (arguments.contains("binary_id") && arguments.value("binary_id").toString() != id)
        return Fail(error, QStringLiteral("二进制标识不一致"));
    if (!UUID(id)) return Fail(error, QStringLiteral("二进制附件标识无效"));
    const QString folder = Folder(id), input = folder + QStringLiteral("/input.dylib");
    for (const QString& path : {Root(), folder, input})
        if (IsLink(path)) return Fail(error, QStringLiteral("二进制目录不接受链接"));
    const QVariantMap metadata = Metadata(folder);
    if (!fw::IsString(metadata.value("sha256"))) return Fail(error, QStringLiteral("二进制元数据损坏，请重新添加附件"));
    fw::Files::WalkEntry attributes;
    if (!fw::Files::attributesOfItem(input, &attributes) || !attributes.isRegularFile ||
        attributes.size > kMaxInput)
        return Fail(error, QStringLiteral("本机二进制副本丢失或超出大小限制"));
    fw::Error readError;
    const QByteArray bytes = fw::Files::readFile(input, &readError, kMaxInput);
    if (!readError.isNull() || Digest(bytes) != metadata.value("sha256").toString())
        return Fail(error, QStringLiteral("二进制副本已变化，请重新添加附件"));
    if (arguments.value("action").toString() == QLatin1String("headers")) return Headers(id, input, metadata, error);
    return HVAIBinaryParse(bytes, arguments, error);
}

std::optional<QString> HVAIBinarySliceURL(const QString& id, quint64 slice, fw::Error* error) {
    const auto overview = HVAIBinaryExecute(id, QVariantMap{{"action", "overview"}, {"slice", qint64(slice)}}, error);
    if (!overview) return std::nullopt;
    const QString cpu = overview->value("cpu").toString();
    if (cpu != QLatin1String("arm64") && cpu != QLatin1String("arm64e"))
        return Fail(error, QStringLiteral("逆向引擎入口仅支持 ARM64 / arm64e 切片"));
    if (overview->value("encrypted").toBool()) return Fail(error, QStringLiteral("所选切片含加密范围，不能交给反编译引擎"));
    const QString folder = Folder(id);
    fw::Error readError;
    const QByteArray bytes = fw::Files::readFile(folder + QStringLiteral("/input.dylib"), &readError, kMaxInput);
    if (!readError.isNull() || Digest(bytes) != Metadata(folder).value("sha256").toString())
        return Fail(error, QStringLiteral("读取期间二进制副本已变化，请重新附加"));
    const auto view = Slice(View{reinterpret_cast<const uint8_t*>(bytes.constData()), uint64_t(bytes.size())}, slice, error);
    if (!view) return std::nullopt;
    const QString target = folder + QStringLiteral("/analysis-slice-%1.macho").arg(slice);
    if (IsLink(target)) return Fail(error, QStringLiteral("切片缓存不接受链接"));
    if (!fw::Files::writeAtomically(target, QByteArray(reinterpret_cast<const char*>(view->data), qsizetype(view->size)), error))
        return std::nullopt;
    return target;
}

std::optional<QString> HVAIBinaryInputURL(const QString& id, fw::Error* error) {
    if (!HVAIBinaryExecute(id, QVariantMap{{"action", "overview"}}, error)) return std::nullopt;
    return Folder(id) + QStringLiteral("/input.dylib");
}

QSet<QString> HVAIBinarySelectedIDs(const QVariant& value) {
    QSet<QString> ids;
    if (value.typeId() != QMetaType::QVariantMap) return ids;
    for (const QVariant& record : value.toMap()) {
        if (record.typeId() != QMetaType::QVariantMap) continue;
        const QVariant id = record.toMap().value("binaryInputID");
        if (UUID(id)) ids.insert(id.toString());
    }
    return ids;
}

QVariantList HVAIBinarySchemas() {
    static const QVariantList schemas{QVariantMap{
        {"name", "binary_inspect"},
        {"description",
         "Analyze ONLY selected local dylib binary_id. Read-only LLVM MC ARM64 disassembly, Mach-O overview/encryption ranges, "
         "symbols, ASCII strings, windowed ARM64 branch facts including conditional/compare/test branches and unresolved indirect "
         "transfers. functions lists symbol/LC_FUNCTION_STARTS entries; cfg returns bounded candidate blocks/edges; xrefs scans "
         "direct code references to address with instruction pagination (4096 instructions per call). headers exports ObjC "
         "declarations locally and returns jobID. decode performs bounded base64/hex decoding or XOR with a supplied key at "
         "slice-relative file_offset/byte_count, returning hex/text; not image decryption or key recovery. Hex decodes ASCII hex "
         "TEXT stored in file, not arbitrary raw machine bytes. byte_count must exclude trailing NUL; file_offset is a "
         "slice-relative FILE offset, not a virtual address. key_hex is a known XOR key of 1-64 bytes; hex text/key accept "
         "whitespace-separated even-length tokens with optional 0x prefixes. On validation errors correct the identified input "
         "only with evidence; do not repeat identical calls or invent a key/encoding. No arbitrary paths, execution, image "
         "decryption or complete decompilation. offset is item offset except disassemble/branches where it is instruction offset "
         "from address. Use next_offset with same action/address/slice/query. Encrypted instruction ranges are rejected."},
        {"parameters",
         QVariantMap{{"type", "object"},
                     {"additionalProperties", false},
                     {"required", QVariantList{"binary_id", "action"}},
                     {"properties",
                      QVariantMap{{"binary_id", Schema("string")},
                                  {"action", Schema("string", {{"enum", QVariantList{"overview", "symbols", "strings", "disassemble",
                                                                                     "branches", "headers", "decode", "functions",
                                                                                     "cfg", "xrefs"}}})},
                                  {"slice", Schema("integer", {{"minimum", 0}})},
                                  {"offset", Schema("integer", {{"minimum", 0}})},
                                  {"limit", Schema("integer", {{"minimum", 1}, {"maximum", 200}})},
                                  {"query", Schema("string")},
                                  {"address", Schema("string")},
                                  {"file_offset", Schema("integer", {{"minimum", 0}})},
                                  {"byte_count", Schema("integer", {{"minimum", 1}, {"maximum", 8192}})},
                                  {"encoding", Schema("string", {{"enum", QVariantList{"base64", "hex", "xor"}}})},
                                  {"key_hex", Schema("string")}}}}}}};
    return schemas;
}

QVariantList HVAIObfuscationSchemas() {
    static const QVariantList schemas{QVariantMap{
        {"name", "binary_obfuscation_scan"},
        {"description",
         "Read-only evidence scan for a selected staged ARM64/arm64e Mach-O. Detects LC_ENCRYPTION_INFO, high-entropy data, "
         "indirect dispatcher-like control flow and abnormal conditional-branch density. Heuristic findings require "
         "CFG/disassembly or sandbox_reverse confirmation; it never executes code or recovers unknown keys."},
        {"parameters", QVariantMap{{"type", "object"},
                                   {"additionalProperties", false},
                                   {"required", QVariantList{"binary_id"}},
                                   {"properties", QVariantMap{{"binary_id", Schema("string")},
                                                              {"slice", Schema("integer", {{"minimum", 0}})}}}}}}};
    return schemas;
}
