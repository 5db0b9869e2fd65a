// Exact-replacement patches: edits applied in memory to each named file's
// current text, and the recovery record a failed batch teaches the model with.
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"


namespace hvai {
namespace {

// PatchFailure puts this text in each recovery record by default, and it goes to the model
// unchanged. It speaks of candidate_lines_basis by name, so renaming that key means editing this
// text too.
const QString kInstruction = QStringLiteral(
    "从最新 read_file 返回的 content 原样复制 before，保留空格、制表符和换行。包含所属 %hook/@implementation 或唯一相邻代码；"
    "勿复制 UI 折行、行号、Markdown 围栏。更换调用 ID 不会解决内容不匹配。提案失败整批未写文件；若 candidate_lines_basis 是 "
    "unapplied_proposal_buffer，行号来自尚未应用的前序修改，仅作定位线索。不要调用 apply_approved_patch，也不要扩大成猜测的整文件覆盖。");
// Takes the place of kInstruction for patch_no_change. There the old text was found, so advice on
// copying it more exactly would not help.
const QString kNoChangeInstruction = QStringLiteral(
    "本批提案没有净变化；没有生成 proposal_id，也没有修改文件。若仍需修改，请重读当前文件并提出 before 与 after "
    "不同的最小变更；不要重复提交同一补丁。不能仅据此认定用户目标已完成。");

qint64 LineAt(const QString& text, qsizetype offset) { return text.left(offset).count(QLatin1Char('\n')) + 1; }

// Packs what the model needs for a second try into a record and hangs it on the error under
// kPatchRecoveryKey. disk is the file as read, while searched is that text after the earlier edits
// of the batch. The callers ignore the return value and return nullopt themselves.
bool PatchFailure(fw::Error* error, const QString& code, const QString& message, const QString& path,
                  const QString& disk, const QString& searched, const QString& before,
                  const QList<qsizetype>& matches, bool truncated, qint64 editIndex) {
    // The digest is of the disk text even when the search ran on the buffer, because the buffer
    // exists nowhere the model could read it. The basis is chosen by comparing the two texts, so
    // it stays "disk" until an earlier edit has changed this same file.
    QVariantMap r{{"code", code},
                  {"path", path},
                  {"edit_index", editIndex},
                  {"file_sha256", HVAIDigest(disk.toUtf8())},
                  {"candidate_lines_basis", searched == disk ? "disk" : "unapplied_proposal_buffer"},
                  {"match_count", qint64(matches.size())},
                  {"matches_truncated", truncated},
                  {"file_changed", false},
                  {"next_tool", "read_file"},
                  {"instruction", kInstruction}};
    QList<qint64> candidates;
    auto addCandidate = [&](qint64 line) {
        // Two matches on one line give one candidate, and the list stops at eight.
        if (candidates.size() < 8 && !candidates.contains(line)) candidates.append(line);
    };
    for (qsizetype m : matches) addCandidate(LineAt(searched, m));
    // Guessing at near misses is only for a failed search. An ambiguous patch already has its
    // lines from the loop above, and patch_no_change passes an empty before.
    if (matches.isEmpty() && !before.isEmpty()) {
        QString normalText = searched, normalBefore = before;
        normalText.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        normalBefore.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        // The hint needs both conditions: folding CRLF changed one of the texts, and the folded
        // search then succeeds. A file holding "a;\r\nb;" searched for "a;\nb;" gets it, but a
        // wrong indent does not.
        if ((normalText != searched || normalBefore != before) && normalText.contains(normalBefore))
            r.insert("difference_hint", "line_endings");
        // Tries the lines of before in order and stops at the first one that occurs in the text,
        // so the candidates all come from one line.
        for (const QString& piece : before.split(QLatin1Char('\n'))) {
            const QString line = piece.trimmed();
            // Short lines such as "}" or "return;" (seven characters) turn up in too many places
            // to locate anything.
            if (line.size() < 8) continue;
            for (qsizetype m : PatchMatches(searched, line)) addCandidate(LineAt(searched, m));
            if (!candidates.isEmpty()) break;
        }
    }
    QVariantList lines;
    for (qint64 c : candidates) lines.append(c);
    r.insert("candidate_lines", lines);
    // Starts five lines above the first candidate to show some context. Candidate 40 gives 35,
    // candidate 3 is clamped to 1, and no candidate means the top of the file.
    r.insert("suggested_read", QVariantMap{{"path", path},
                                           {"start_line", candidates.isEmpty() ? qint64(1) : std::max<qint64>(1, candidates.first() - 5)},
                                           {"line_count", qint64(100)}});
    if (code == QLatin1String("patch_no_change")) r.insert("instruction", kNoChangeInstruction);
    // The numeric code is 1 for each patch failure, so callers must tell the cases apart by "code"
    // inside the record.
    return fw::fail(error, kPatchErrorDomain, 1, message, {{kPatchRecoveryKey, r}});
}

}  // namespace

// Gives the whole text or nullopt with error set. Patches, configuration changes and deletions all
// read through here, so its limits apply to them too.
std::optional<QString> ReadText(const QString& path, fw::Error* error) {
    fw::Files::WalkEntry attributes;
    if (!fw::Files::attributesOfItem(path, &attributes, error)) return std::nullopt;
    // The size comes from the attributes, which lets a large file be refused before its contents
    // are loaded.
    if (attributes.size > 524288) {
        fw::fail(error, HVAIToolError(QStringLiteral("文件超过 512 KB；请先选择较小文件或在编辑器拆分上下文")));
        return std::nullopt;
    }
    fw::Error readError;
    const QByteArray bytes = fw::Files::readFile(path, &readError, 524289);
    if (readError) {
        fw::fail(error, readError);
        return std::nullopt;
    }
    // The mark is kept: the digest shown to the agent and checked before an
    // edit is of these bytes, and a write-back must not drop it.
    const std::optional<QString> text = fw::Text::decodeUTF8KeepingMark(bytes);
    if (!text) {
        fw::fail(error, HVAIToolError(QStringLiteral("只读取 UTF-8 文本；二进制文件不作为代码发送")));
        return std::nullopt;
    }
    // One suspected key refuses the whole file. Nothing is masked, since masked text would no
    // longer match the file in an exact replacement.
    if (HVAIContainsSecret(*text)) {
        fw::fail(error, HVAIToolError(QStringLiteral("文件含疑似密钥，已停止读取；请移除敏感内容后重新选择")));
        return std::nullopt;
    }
    return text;
}

// Returns offsets in rising order and counts overlaps: "aa" in "aaa" is found at 0 and 1, which
// makes such a patch ambiguous.
QList<qsizetype> PatchMatches(const QString& text, const QString& needle, bool* truncated) {
    QList<qsizetype> out;
    if (truncated) *truncated = false;
    // An empty needle would match at every position, so it counts as no match.
    if (needle.isEmpty()) return out;
    for (qsizetype at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1)) {
        // The flag is set only when a 21st match turns up. Exactly 20 matches leave it false.
        if (out.size() == 20) {
            if (truncated) *truncated = true;
            break;
        }
        out.append(at);
    }
    return out;
}

// Runs the edits in order against a buffer for each path and returns one record per changed file,
// in the order the paths were first named. The first failing edit drops the whole batch, and
// nothing is written to disk here.
std::optional<QVariantList> HVAIToolbox::patchEdits(const QVariant& editsValue, fw::Error* error) const {
    const QVariantList edits = fw::Arr(editsValue);
    if (edits.isEmpty() || edits.size() > 24) {
        fw::fail(error, HVAIToolError(QStringLiteral("一次补丁需要 1～24 项修改")));
        return std::nullopt;
    }
    QStringList order;
    QMap<QString, QVariantMap> records;
    for (qsizetype i = 0; i < edits.size(); ++i) {
        const QVariantMap e = fw::Dict(edits[i]);
        // With the three named keys required to be strings, a size of 3 also rules out extra keys.
        if (edits[i].typeId() != QMetaType::QVariantMap || e.size() != 3 || !fw::IsString(e.value("path")) ||
            !fw::IsString(e.value("before")) || !fw::IsString(e.value("after")) || e.value("before").toString().isEmpty()) {
            fw::fail(error, HVAIToolError(QStringLiteral("补丁必须提供 path、非空 before 和 after；新增文件使用 create_file")));
            return std::nullopt;
        }
        const QString path = e.value("path").toString();
        const auto target = HVAISafePath(root_, path, false, error);
        if (!target) return std::nullopt;
        // The file is read once, at its first edit. Later edits of that path work on the buffer,
        // so "before" and "hash" keep describing the file on disk.
        if (!records.contains(path)) {
            const auto text = ReadText(*target, error);
            if (!text) return std::nullopt;
            records.insert(path, HVAIFileEdit{{"path", path},
                                              {"before", *text},
                                              {"after", *text},
                                              {"hash", HVAIDigest(text->toUtf8())},
                                              {"kind", path == QLatin1String("Quillfold.json") ? "configuration" : "source"},
                                              {"exists", true},
                                              {"afterExists", true},
                                              {"line", qint64(1)}});
            order.append(path);
        }
        QVariantMap& record = records[path];
        // Searching "after" lets edits build on each other. If the first turns foo into bar, the
        // second must quote bar.
        const QString current = record.value("after").toString();
        const QString before = e.value("before").toString();
        bool truncated = false;
        const QList<qsizetype> matches = PatchMatches(current, before, &truncated);
        if (matches.size() == 1) {
            // Splices at the found offset, so the replacement text is taken literally.
            const QString changed = current.left(matches[0]) + e.value("after").toString() +
                                    current.mid(matches[0] + before.size());
            record.insert("after", changed);
            // Counted in the text before this edit. A later edit to the same file overwrites it,
            // so the record ends up with the last edit's line.
            record.insert("line", LineAt(current, matches[0]));
            // Tested after each edit and in UTF-8 bytes. A batch that passes the limit midway
            // fails even if a later edit would shrink the file again.
            if (changed.toUtf8().size() > 524288 || HVAIContainsSecret(changed)) {
                fw::fail(error, HVAIToolError(QStringLiteral("修改后文件超过 512 KB 或含疑似密钥")));
                return std::nullopt;
            }
            continue;
        }
        const QString disk = record.value("before").toString();
        if (matches.isEmpty()) {
            // Edit numbers in the record start at one. Zero is left for a failure of the batch as
            // a whole.
            PatchFailure(error, "patch_before_not_found",
                         QStringLiteral("%1：未找到提供的旧代码，请读取最新原文并保留空白与换行；本批未修改文件").arg(path), path,
                         disk, current, before, matches, truncated, i + 1);
        } else {
            // Since the search stops at 20, a truncated result reads "more than 20" in the
            // message.
            PatchFailure(error, "patch_ambiguous",
                         QStringLiteral("%1：旧代码匹配 %2%3 处，请加入所属类或唯一上下文；本批未修改文件")
                             .arg(path, truncated ? QStringLiteral("超过 ") : QString())
                             .arg(matches.size()),
                         path, disk, current, before, matches, truncated, i + 1);
        }
        return std::nullopt;
    }
    QVariantList out;
    qint64 total = 0;
    for (const QString& path : order) {
        const QVariantMap& r = records[path];
        // Edits can cancel out, as with A to B and then B to A. Such a file is left out of the
        // proposal.
        if (r.value("after").toString() == r.value("before").toString()) continue;
        // Counts both sides of each changed file, as the preview holds both. This is in UTF-16
        // units, not bytes.
        total += r.value("before").toString().size() + r.value("after").toString().size();
        if (total > 2097152) {
            fw::fail(error, HVAIToolError(QStringLiteral("补丁总预览超过 2 MB，请拆分修改")));
            return std::nullopt;
        }
        out.append(r);
    }
    if (!out.isEmpty()) return out;
    // order cannot be empty here, because at least one edit was accepted and each new path was
    // appended.
    const QString first = order.first();
    const QString disk = records[first].value("before").toString();
    PatchFailure(error, "patch_no_change", QStringLiteral("补丁没有实际变化；未生成提案、未修改文件，请勿重复提交"), first, disk,
                 disk, QString(), {}, false, 0);
    return std::nullopt;
}

}  // namespace hvai
