/*
 * Manages IPA attachments and their header exports under the documents folder, with one UUID
 * naming the input folder, the job and the ZIP. HVAIClassDumpStage copies a picked IPA into a
 * private folder and records its SHA-256. HVAIClassDumpExecute checks the copy against that hash,
 * reuses or makes the dump, packs it and publishes the result. HVAIClassDumpRead then lists,
 * searches or reads the exported files in pages, and needs a job whose index.json exists.
 */
#include "App/MachO/bridge/HVAIClassDumpTools.h"

#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/Projects/DocumentStore.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace holvane::classdump;

namespace {

constexpr qint64 kMaxIPA = 4294967296LL;
const QString kInputs = QStringLiteral("AIClassDumpInputs");

fw::Error Failure(const QString& message) {
    return fw::Error(QStringLiteral("Holvane.ClassDumpExecution"), 1, message);
}
// Returns nullopt_t, so a function with any optional result can set the error and leave in one
// statement.
std::nullopt_t Fail(fw::Error* error, const fw::Error& e) {
    if (error) *error = e;
    return std::nullopt;
}

// Reduces each image record to what the result needs: plain strings and numbers are kept, and the
// lists of renamed and skipped headers shrink to their lengths. Three entries in renamed_headers
// become renamedCount 3, and a missing list becomes 0. Values of another type are dropped.
QVariantList Summaries(const QVariant& binaries) {
    QVariantList out;
    if (binaries.typeId() != QMetaType::QVariantList) return out;
    for (const QVariant& b : binaries.toList()) {
        if (b.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap r = b.toMap();
        QVariantMap s;
        for (const char* key : {"binary", "status", "message", "headers", "classes", "categories"}) {
            const QVariant v = r.value(QLatin1String(key));
            if (fw::IsString(v) || fw::IsNumber(v)) s.insert(QLatin1String(key), v);
        }
        for (const auto& [from, to] : {std::pair{"renamed_headers", "renamedCount"}, std::pair{"skipped_headers", "skippedCount"}}) {
            const QVariant v = r.value(QLatin1String(from));
            s.insert(QLatin1String(to), v.typeId() == QMetaType::QVariantList ? qint64(v.toList().size()) : qint64(0));
        }
        out.append(s);
    }
    return out;
}

// The caller's error object doubles as the failure signal for the read, so pass one that is still
// empty. With a null error only the decoding result is looked at.
std::optional<QString> Utf8(const QString& path, fw::Error* error) {
    const QByteArray bytes = fw::Files::readFile(path, error);
    if (error && !error->isNull()) return std::nullopt;
    std::optional<QString> text = fw::Text::decodeUTF8(bytes);
    if (!text && error) *error = fw::Error(QStringLiteral("NSCocoaErrorDomain"), 261, QStringLiteral("文件不是 UTF-8 文本"));
    return text;
}

// index.json counts only at the top of the job, since the whole relative path is compared; headers
// count at any depth.
bool Eligible(const QString& relative) {
    return relative.endsWith(QLatin1String(".h")) || relative == QLatin1String("index.json");
}

// Every item below folder in a fixed order (names sorted, folders entered
// where they stand), links reported but never entered.
void Walk(const QString& folder, const QString& relative, const std::function<bool(const QString&, bool link)>& visit,
          bool& stop) {
    const QFileInfoList items = QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                           QDir::Name);
    for (const QFileInfo& item : items) {
        // A deeper level may have set the shared flag, so it is looked at before each item and the
        // stop travels up through all levels.
        if (stop) return;
        const QString rel = relative.isEmpty() ? item.fileName() : relative + QLatin1Char('/') + item.fileName();
        // Folders are reported too, before their contents; the visitor has to sort them out
        // itself.
        if (!visit(rel, item.isSymLink())) {
            stop = true;
            return;
        }
        if (!item.isSymLink() && item.isDir()) Walk(item.filePath(), rel, visit, stop);
    }
}

}  // namespace

namespace holvane::classdump {

std::optional<QString> InputRoot(const QVariant& id) {
    // The id becomes a path component, so anything UUID() rejects is turned away before the path
    // is built.
    if (!UUID(id)) return std::nullopt;
    return Docs() + QLatin1Char('/') + kInputs + QLatin1Char('/') + id.toString();
}

// Hashes in 64 KiB pieces, so a file of several gigabytes never has to fit in memory. Gives
// nullopt on a read error or when cancelled.
std::optional<QString> Hash(const QString& path, const fw::Progress* token) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    fw::Sha256Hasher hasher;
    while (!(token && token->isCancelled())) {
        const QByteArray piece = file.read(65536);
        if (piece.isEmpty()) break;
        hasher.update(piece);
    }
    // read returns an empty array both at the end and on an error, and a cancelled loop stops
    // midway. Without this test the hash of a partial file would pass for the real one.
    if (file.error() != QFileDevice::NoError || (token && token->isCancelled())) return std::nullopt;
    return QString::fromLatin1(hasher.finish().toHex());
}

// Copies the picked file to a new private file: the source is opened
// without following a final link and must still be the same regular file
// (device and inode) that was examined.
bool CopyPicked(const QString& from, const fw::Files::WalkEntry& picked, const QString& to) {
    const int in = fw::Files::openNoFollow(from, O_RDONLY);
    struct stat st {};
    // The checks use the open descriptor and not the path, so they describe the very file that is
    // copied below, even if the path is replaced meanwhile.
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_dev) != picked.device ||
        quint64(st.st_ino) != picked.inode) {
        if (in >= 0) ::close(in);
        return false;
    }
    // O_EXCL refuses a target that already exists, so a copy never overwrites another file.
    const int out = fw::Files::openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = fw::Files::copyDescriptor(in, out) == 0;
    ::close(in);
    // Write errors may surface only at close, so a failed close makes the copy invalid and it is
    // removed.
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlink(QFile::encodeName(to).constData());
    return ok;
}

}  // namespace holvane::classdump

// Takes an absolute path to an .ipa file and returns the attachment entry for the conversation.
// Nothing is parsed yet; the id in the result is what HVAIClassDumpExecute expects.
std::optional<QVariantMap> HVAIClassDumpStage(const QString& path, fw::Error* error) {
    if (path.isEmpty() || !QFileInfo(path).isAbsolute()) return Fail(error, Failure(QStringLiteral("请选择本机 IPA 文件")));
    const QString id = fw::UUID::string();
    const QString folder = *InputRoot(id);
    const QString copy = folder + QStringLiteral("/input.ipa");
    const QString name = QFileInfo(path).fileName();
    // Every failure from here on goes through this lambda. The folder is named by a fresh UUID, so
    // the removal touches nothing but this call's own files, and it may run before the folder
    // exists.
    auto failed = [&](const fw::Error& e) {
        fw::Files::removeRecursively(folder);
        return Fail(error, e);
    };
    fw::Files::WalkEntry picked;
    if (!fw::Files::attributesOfItem(path, &picked) || !picked.isRegularFile ||
        QFileInfo(path).suffix().compare(QLatin1String("ipa"), Qt::CaseInsensitive) != 0 || picked.size > kMaxIPA)
        return failed(Failure(QStringLiteral("请选择 4 GB 内的普通 IPA 文件")));
    fw::Error e;
    if (!fw::Files::createDirectories(folder, &e, 0700)) return failed(e);
    // Copied through a descriptor opened without following a link, and
    // checked to be the regular file that was picked: a link swapped in
    // after the check above is not followed.
    if (!CopyPicked(path, picked, copy))
        return failed(fw::Error(fw::Files::kErrorDomain, EIO, QStringLiteral("无法复制所选 IPA")));
    // The copy is examined again together with its folder and the folder above, because the
    // earlier check concerned the source path only.
    fw::Files::WalkEntry copied;
    if (!Directory(folder) || !Directory(QFileInfo(folder).path()) || !fw::Files::attributesOfItem(copy, &copied) ||
        !copied.isRegularFile || copied.size > kMaxIPA)
        return failed(Failure(QStringLiteral("IPA 副本目录或大小不符")));
    // The hash is taken from the copy, since that is the file HVAIClassDumpExecute will hash and
    // compare.
    const auto digest = Hash(copy, nullptr);
    if (!digest) return failed(Failure(QStringLiteral("IPA 副本校验失败")));
    const QVariantMap metadata{{"name", name}, {"sha256", *digest}, {"bytes", picked.size}};
    // Written after the copy has been hashed. HVAIClassDumpExecute requires both files, so a
    // folder without metadata is treated as a lost attachment.
    if (!fw::Files::writeAtomically(folder + QStringLiteral("/metadata.json"), fw::JSON::write(metadata), &e)) return failed(e);
    fwk::FWKDocumentHide(Docs() + QLatin1Char('/') + kInputs);
    const QString content =
        QStringLiteral("本机 IPA 附件：%1。尚未执行解析。input_id: %2。用户请求导出头文件时调用 classdump_export；解压或检查原 IPA "
                       "时，用附件 id 调用 sandbox_import_attachment，然后 sandbox_execute。原 IPA 不上传给模型，无需重新导入或更换会话。")
            .arg(name, id);
    // "bytes" is the length of the descriptive text in UTF-8, while "originalBytes" is the size of
    // the IPA.
    return QVariantMap{{"kind", "text"},
                       {"path", name},
                       {"sourceName", QStringLiteral("IPA 本机附件")},
                       {"content", content},
                       {"bytes", qint64(content.toUtf8().size())},
                       {"originalBytes", picked.size},
                       {"classDumpInputID", id}};
}

// Brings a staged IPA to a finished export and may be called again for the same id: a current dump
// and an existing ZIP are reused, so a repeated call does only the steps still undone. The hash of
// the input is checked each time.
std::optional<QVariantMap> HVAIClassDumpExecute(const QString& id, const fw::Progress* token,
                                                const HVAIClassDumpProgress& progress, fw::Error* error) {
    // One export at a time in the process. A second caller waits here, which keeps two runs from
    // renaming or filling the same job folder.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    auto report = [&](double fraction, const QString& message) {
        if (progress) progress(fraction, message);
    };
    const auto root = InputRoot(id);
    const QString inputs = Docs() + QLatin1Char('/') + kInputs;
    if (!root || !Directory(inputs) || !Directory(*root) || !Regular(*root + QStringLiteral("/metadata.json")) ||
        !Regular(*root + QStringLiteral("/input.ipa")))
        return Fail(error, Failure(QStringLiteral("所选 IPA 附件已丢失，请重新添加")));
    if (token && token->isCancelled()) return Fail(error, Failure(QStringLiteral("已停止导出")));
    const QString input = *root + QStringLiteral("/input.ipa");
    const QVariant metadataValue = fw::JSON::read(fw::Files::readFile(*root + QStringLiteral("/metadata.json")));
    const QVariantMap metadata = metadataValue.toMap();
    // A cancelled hash gives nullopt as well, which is why the message below covers both a changed
    // copy and a stop.
    const auto digest = Hash(input, token);
    if (metadataValue.typeId() != QMetaType::QVariantMap || !fw::IsString(metadata.value("sha256")) || !digest ||
        *digest != metadata.value("sha256").toString())
        return Fail(error, Failure(QStringLiteral("IPA 副本已变化或操作已停止，请重新添加附件")));

    // Dereferenced without a test: the id has passed InputRoot by now, and JobRoot is expected to
    // accept the same ids.
    const QString job = *JobRoot(id);
    std::optional<QVariantMap> index;
    if (Directory(job) && Regular(job + QStringLiteral("/index.json"))) {
        const QVariant v = fw::JSON::read(fw::Files::readFile(job + QStringLiteral("/index.json")));
        if (v.typeId() == QMetaType::QVariantMap) index = v.toMap();
    }
    // A job folder without a readable index is what a dump cut short (a
    // crash, a kill) leaves: its headers are incomplete and nothing refers
    // to it, so it goes and the export starts again.
    if (!index && fw::Files::exists(job)) {
        fw::Error e;
        if (!fw::Files::removeRecursively(job, &e)) return Fail(error, e);
    }
    const std::optional<QString> earlierZip = HVAIClassDumpExportURL(id);
    QString asideJob, asideZip;
    // A dump by an older parser is redone. A missing parserRevision reads as 0 and so counts as
    // older too.
    if (index && index->value("parserRevision").toLongLong() < kParserRevision) {
        const QString suffix = QStringLiteral(".previous-") + fw::UUID::string();
        fw::Error e;
        // The old job is renamed and not deleted, so that it can come back if the new dump fails.
        // The rename also frees the name, which HVAIClassDumpFile needs because it refuses an
        // existing output folder.
        if (!fw::Files::renameNoReplace(job, job + suffix, &e)) return Fail(error, e);
        asideJob = job + suffix;
        // The ZIP has to go along with its folder: the Regular(zip) test further down keeps an
        // archive found under that name, and old headers would then be published beside a new
        // index.
        if (earlierZip) {
            if (!fw::Files::renameNoReplace(*earlierZip, *earlierZip + suffix, &e)) {
                // Folder and ZIP move together or not at all, so the first rename is undone when
                // the second fails.
                fw::Files::renameNoReplace(asideJob, job);
                return Fail(error, e);
            }
            asideZip = *earlierZip + suffix;
        }
        index.reset();
    }
    // Recorded before the dump fills index, since afterwards a reused index and a fresh one look
    // the same.
    const bool reused = bool(index);
    if (!index) {
        fw::Error e;
        index = HVAIClassDumpFile(input, job, token, progress, &e);
        if (!index) {
            // A failed dump removes its output folder, so the old name is free again and the
            // rename without replacing can succeed.
            if (!asideJob.isEmpty()) fw::Files::renameNoReplace(asideJob, job);
            if (!asideZip.isEmpty()) fw::Files::renameNoReplace(asideZip, *earlierZip);
            return Fail(error, e);
        }
    }
    const QString exports = Docs() + QLatin1Char('/') + kExportsFolder;
    fw::Error e;
    if (!fw::Files::createDirectories(exports, &e) || !Directory(exports)) return Fail(error, e);
    // Stopping here loses no parsing work: the job folder already has its index.json, so the next
    // call finds it and goes on to the ZIP.
    if (token && token->isCancelled())
        return Fail(error, Failure(QStringLiteral("已停止；已生成的头文件保留，下次可继续导出 ZIP")));
    const QString zip = exports + QLatin1Char('/') + id + QStringLiteral(".zip");
    if (!Regular(zip)) {
        report(0.98, QStringLiteral("正在打包头文件 ZIP"));
        if (!HVAIClassDumpZip(job, zip, &e)) return Fail(error, e);
    }
    const QVariantList binaries = Summaries(index->value("binaries"));
    fwk::FWKDocumentHide(inputs);
    fwk::FWKDocumentHide(job);
    // The metadata is read from disk and its name may be absent, so publishing and the result each
    // have a fallback.
    const QString name = fw::Str(metadata, QStringLiteral("name"));
    fwk::FWKDocumentPublishHeaders(Docs(), id, name.isEmpty() ? QStringLiteral("应用") : name, zip);
    report(1, QStringLiteral("头文件与 ZIP 已生成"));
    return QVariantMap{{"partial", index->value("partial", false)},
                       {"incompleteImages", index->value("incompleteImages", 0)},
                       {"skippedHeaders", index->value("skippedHeaders", 0)},
                       {"jobID", id},
                       {"input_id", id},
                       {"name", name.isEmpty() ? QStringLiteral("input.ipa") : name},
                       {"headers", index->value("headers", 0)},
                       {"bytes", index->value("bytes", 0)},
                       {"binaries", binaries},
                       {"limitations", index->value("limitations", QString())},
                       {"reused", reused},
                       {"zipAvailable", true},
                       {"zipName", id + QStringLiteral(".zip")},
                       {"note", QStringLiteral("已在本机生成头文件和 ZIP；点击执行结果中的分享按钮导出。使用 classdump_headers 和 jobID 按需读取。")}};
}

// Serves one job in three ways: "list" (the default) gives paths and sizes, "search" gives
// matching lines and "read" gives a range of lines. Unknown keys and wrong types are rejected
// before the disk is touched.
std::optional<QVariantMap> HVAIClassDumpRead(const QString& jobID, const QVariant& arguments, fw::Error* error) {
    auto fail = [error](const char* message) { return Fail(error, Error(QString::fromUtf8(message))); };
    if (arguments.typeId() != QMetaType::QVariantMap) return fail("参数必须为对象");
    const QVariantMap args = arguments.toMap();
    // job_id is accepted among the arguments, but the job is chosen by the jobID parameter alone.
    static const QStringList known{"action", "path", "query", "offset", "start_line", "line_count", "job_id"};
    QMap<QString, qint64> numbers;
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!known.contains(it.key())) return fail("包含未知参数");
        const QVariant v = it.value();
        if (it.key() == QLatin1String("offset") || it.key() == QLatin1String("start_line") || it.key() == QLatin1String("line_count")) {
            const double d = v.toDouble();
            const qint64 low = it.key() == QLatin1String("offset") ? 0 : 1;
            const qint64 high = it.key() == QLatin1String("line_count") ? 120 : 200000;
            // A bool is turned away by its type because it would convert to 0 or 1 and pass as a
            // number. Fractions such as 1.5 fail the floor test. offset starts at 0, line numbers
            // at 1, and line_count ends at 120.
            if (v.typeId() == QMetaType::Bool || !fw::IsNumber(v) || !std::isfinite(d) || d != std::floor(d) || d < low || d > high)
                return fail("分页与行号参数应为范围内整数");
            numbers.insert(it.key(), qint64(d));
        } else if (!fw::IsString(v)) {
            return fail("操作、路径和搜索文字应为字符串");
        }
    }
    const auto root = JobRoot(jobID);
    if (!root || !Directory(*root) || !RegularInside(*root, QStringLiteral("index.json"), false)) return fail("头文件任务不存在");
    const QString action = args.contains("action") ? args.value("action").toString() : QStringLiteral("list");
    QString path = args.value("path").toString();
    if (!path.isEmpty()) {
        // Once this has passed, the later *Clean(path) for a non-empty path cannot be
        // empty-handed.
        const auto clean = Clean(path);
        if (!clean) return fail("路径无效");
    }
    if (action == QLatin1String("read")) {
        const auto clean = path.isEmpty() ? std::nullopt : Clean(path);
        if (!clean || !(clean->endsWith(QLatin1String(".h")) || path == QLatin1String("index.json")) ||
            !RegularInside(*root, path, false))
            return fail("仅可读取本次导出的头文件与索引");
        fw::Error e;
        const auto text = Utf8(*root + QLatin1Char('/') + *clean, &e);
        if (!text) return Fail(error, e);
        // A final newline adds an empty last line: "a\nb\n" has total_lines 3.
        const QStringList lines = text->split(QLatin1Char('\n'));
        const qint64 total = lines.size();
        const qint64 start = numbers.value("start_line", 1);
        const qint64 count = std::clamp<qint64>(numbers.value("line_count", 100), 1, 120);
        // Starting past the end is an empty page and not an error.
        if (total < start) return QVariantMap{{"path", path}, {"text", QString()}, {"total_lines", total}, {"limited", false}};
        QString taken;
        qint64 bytes = 0, next = start;
        for (qint64 n = start; n < start + count && n <= total; ++n) {
            const QString& line = lines[int(n - 1)];
            const qint64 size = line.toUtf8().size();
            if (bytes + size > 16384) break;
            bytes += size + 1;
            taken += line + QLatin1Char('\n');
            next = n + 1;
        }
        return QVariantMap{{"path", path},        {"text", taken},  {"start_line", start},
                           {"total_lines", total}, {"next_line", next}, {"limited", qint64(next <= total ? 1 : 0)}};
    }
    if (action != QLatin1String("list") && action != QLatin1String("search")) return fail("操作应为 list、read 或 search");
    const QString query = args.value("query").toString();
    if (action == QLatin1String("search") && (query.isEmpty() || query.size() > 256)) return fail("搜索文字需要 1–256 个字符");
    const QString base = path.isEmpty() ? QString() : *Clean(path);
    if (!path.isEmpty() && !RegularInside(*root, path, true)) return fail("目录不存在");
    const qint64 offset = numbers.value("offset", 0);
    const qint64 startLine = std::max<qint64>(1, numbers.value("start_line", 1));
    // index counts eligible files from the start of the walk and becomes next_offset; scanned
    // counts only those handled in this call.
    qint64 index = 0, scanned = 0, nextLine = 1;
    bool limited = false, first = true;
    QVariantList items;
    bool stop = false;
    Walk(base.isEmpty() ? *root : *root + QLatin1Char('/') + base, base,
         [&](const QString& relative, bool link) {
             if (link) return true;
             if (!Eligible(relative) || !RegularInside(*root, relative, false)) return true;
             // The position is counted before the offset test, so a file has the same number on
             // each call as long as the folder is unchanged. With 2500 files, "list" returns 1000
             // and next_offset 1000, then 1000 and 2000, then 500 with limited false.
             const qint64 position = index++;
             if (position < offset) return true;
             // This cap matters for "search", as "list" stops at 1000 items. The file that exceeds
             // it has not been searched, so index steps back and the next call begins with it.
             if (++scanned > 5000) {
                 limited = true;
                 --index;
                 return false;
             }
             if (action == QLatin1String("list")) {
                 fw::Files::WalkEntry attributes;
                 const qint64 size = fw::Files::attributesOfItem(*root + QLatin1Char('/') + relative, &attributes) ? attributes.size : 0;
                 items.append(QVariantMap{{"path", relative}, {"bytes", size}});
                 if (items.size() >= 1000) {
                     limited = true;
                     return false;
                 }
                 return true;
             }
             // A file that is not valid UTF-8 becomes an empty text: it yields no match but does
             // not end the search.
             const QStringList lines = Utf8(*root + QLatin1Char('/') + relative, nullptr).value_or(QString()).split(QLatin1Char('\n'));
             const qint64 from = first ? startLine : 1;
             first = false;
             for (qint64 n = from; n <= lines.size(); ++n) {
                 const QString& line = lines[int(n - 1)];
                 if (!line.contains(query, Qt::CaseInsensitive)) continue;
                 items.append(QVariantMap{{"path", relative}, {"line", n}, {"text", line.left(500)}});
                 if (items.size() >= 100) {
                     limited = true;
                     --index;
                     nextLine = n + 1;
                     return false;
                 }
             }
             return true;
         },
         stop);
    return QVariantMap{{"jobID", jobID},         {"items", items},      {"limited", limited},
                       {"scanned_files", scanned}, {"next_offset", index}, {"next_line", nextLine}};
}
