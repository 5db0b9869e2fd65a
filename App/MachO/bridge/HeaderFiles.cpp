/*
 * Turns one binary image into a folder of header files and a result record. Dump sets up a
 * per-image state and hands its address to the engine; ReceiveDeclaration brings each delivered
 * declaration back to that state, where Split derives the name and SafeName makes it usable on
 * disk. The state counts what was written and keeps an error of its own, which Dump reads after
 * the engine returns to tell a job-stopping error from a failure of this image alone. The byte
 * total belongs to the caller and runs on from image to image, so a failed image gives its share
 * back.
 */
#include "App/MachO/bridge/HeaderFiles.h"

#include "App/MachO/bridge/ClassDump.h"
#include "App/MachO/bridge/ClassDumpPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"

#include <QSet>

#include <cerrno>
#include <functional>

namespace holvane::classdump {

namespace {

const QString kInterfacePattern = QStringLiteral("^@interface\\s+([^\\s(;]+)(?:\\s*\\(([^)]*)\\))?");

struct ImageState {
    QString folder;
    const fw::Progress* token = nullptr;
    QSet<QString> used;   // lower-cased names written so far
    QVariantList renamed;
    QVariantList skipped;
    qint64 headers = 0;
    qint64 categories = 0;
    fw::Error raised;
    // Points at the caller's running total, so the cap applies to the job and not to one image.
    quint64* jobBytes = nullptr;

    bool stop(const fw::Error& e) {
        raised = e;
        return false;
    }

    bool handle(const uint8_t* bytes, size_t length) {
        if (token && token->isCancelled()) return stop(Error(QStringLiteral("已取消头文件导出")));
        const auto text = fw::Text::decodeUTF8(QByteArrayView(reinterpret_cast<const char*>(bytes), qsizetype(length)));
        QList<DeclarationEntry> entries;
        if (text) entries = Split(*text);
        // One call must carry exactly one declaration; text that does not decode leaves the list
        // empty and fails the same check.
        if (entries.size() != 1) return stop(Error(QStringLiteral("解析器返回了无效声明")));
        const DeclarationEntry& entry = entries.first();

        QString chosen = entry.filename;
        const QString stem = entry.filename.chopped(2);  // without ".h"
        // Names are compared in lower case because Foo.h and foo.h are one file on a
        // case-insensitive volume. With Foo.h taken, foo.h becomes foo-2.h, and the next clash
        // foo-3.h.
        for (quint64 n = 2; used.contains(chosen.toLower()); ++n)
            chosen = QStringLiteral("%1-%2.h").arg(stem).arg(n);

        // Testing length by itself first keeps the sum from wrapping around; a total of exactly
        // the cap still passes.
        if (length > kMaxHeaderOutput || *jobBytes + length > kMaxHeaderOutput)
            return stop(Error(QStringLiteral("头文件总输出超过 512 MB")));

        // The folder is made only once there is a header to write, so an image without
        // declarations creates none.
        if (headers == 0) {
            fw::Error mk;
            if (!fw::Files::createDirectories(folder, &mk)) return stop(mk);
        }
        fw::Error writeError;
        // Wraps the engine's buffer without copying, so the buffer must stay valid until the write
        // returns. These raw bytes go to disk, not the text Split collected.
        const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(length));
        if (fw::Files::writeAtomically(folder + QLatin1Char('/') + chosen, data, &writeError)) {
            if (entry.originalFilename != chosen)
                renamed.append(QVariantMap{{QStringLiteral("original"), entry.originalFilename},
                                           {QStringLiteral("exported"), chosen}});
            // Done only after a successful write, so a skipped header uses up neither a name nor
            // bytes of the cap.
            used.insert(chosen.toLower());
            *jobBytes += length;
            ++headers;
            if (entry.category) ++categories;
            return true;
        }
        // A name the file system refuses costs only this header, which turns a finished image's
        // status into partial; other write errors stop the job.
        if (InvalidFileName(writeError)) {
            skipped.append(QVariantMap{{QStringLiteral("filename"), entry.originalFilename},
                                       {QStringLiteral("reason"), QStringLiteral("文件名无效或路径过长")}});
            return true;
        }
        return stop(writeError);
    }
};

}  // namespace

int ReceiveDeclaration(const uint8_t* bytes, size_t length, void* context) {
    // The context must be the ImageState that Dump passed in; a 0 goes back when handle has stored
    // an error in raised.
    auto* state = static_cast<ImageState*>(context);
    return state->handle(bytes, length) ? 1 : 0;
}

std::optional<QVariantMap> Dump(const uint8_t* bytes, size_t length, const QString& relativeFolder,
                                const QString& jobFolder, quint64& jobBytes, const fw::Progress* token,
                                fw::Error* error) {
    const QString folder = jobFolder + QLatin1Char('/') + relativeFolder;
    // Because an existing folder is refused here, the removal after a failure can only delete what
    // this call wrote.
    if (fw::Files::exists(folder)) {
        fw::fail(error, Error(QStringLiteral("IPA 中有重复导出路径，已停止以避免覆盖")));
        return std::nullopt;
    }
    const quint64 bytesBefore = jobBytes;
    ImageState state;
    state.folder = folder;
    state.token = token;
    state.jobBytes = &jobBytes;
    char* engineError = nullptr;
    const int ok = hv_classdump_visit_bytes(bytes, length, &state, ReceiveDeclaration, &engineError);
    // The message is copied into a QString before the engine's buffer is released.
    const QString message = engineError ? QString::fromUtf8(engineError) : QStringLiteral("解析失败");
    hv_classdump_free(engineError);

    if (ok) {
        return QVariantMap{
            {QStringLiteral("binary"), relativeFolder},
            {QStringLiteral("status"), state.skipped.isEmpty() ? QStringLiteral("success") : QStringLiteral("partial")},
            {QStringLiteral("headers"), state.headers},
            {QStringLiteral("classes"), state.headers - state.categories},
            {QStringLiteral("categories"), state.categories},
            {QStringLiteral("protocols"), qint64(0)},
            {QStringLiteral("renamed_headers"), state.renamed},
            {QStringLiteral("skipped_headers"), state.skipped},
        };
    }
    // A failed image leaves no partial output, and its bytes no longer count against the cap for
    // later images.
    fw::Files::removeRecursively(folder);
    jobBytes = bytesBefore;
    // An error raised by the callback (cancelled, cap reached, failed write) ends the whole job;
    // without one, the engine's message becomes this image's record and the job can go on.
    if (state.raised) {
        fw::fail(error, state.raised);
        return std::nullopt;
    }
    QString status = QStringLiteral("failed");
    if (message.startsWith(QLatin1String("ENCRYPTED"))) status = QStringLiteral("encrypted");
    else if (message.startsWith(QLatin1String("NO_OBJC_METADATA"))) status = QStringLiteral("no_objc_metadata");
    return QVariantMap{
        {QStringLiteral("binary"), relativeFolder},
        {QStringLiteral("status"), status},
        {QStringLiteral("message"), message},
        {QStringLiteral("headers"), qint64(0)},
    };
}

// Collects the blocks from an @interface line through its @end; lines outside a block are dropped,
// and a block without @end yields no entry.
QList<DeclarationEntry> Split(const QString& text) {
    const QRegularExpression re = fw::Regex::cached(kInterfacePattern);
    QList<DeclarationEntry> out;
    bool open = false;
    QString cls, cat, content;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!open) {
            const auto m = re.match(line);
            if (!m.hasMatch()) continue;
            open = true;
            cls = m.captured(1);
            // An unset group has start -1. Empty parentheses give an empty category too, so "Foo
            // ()" is filed as Foo.h, while "Foo (Bar)" becomes Foo+Bar.h.
            cat = m.capturedStart(2) >= 0 ? m.captured(2) : QString();
            content.clear();
        }
        content += line;
        content += QLatin1Char('\n');
        qsizetype a = 0, b = line.size();
        while (a < b && (line[a] == u' ' || line[a] == u'\t')) ++a;
        while (b > a && (line[b - 1] == u' ' || line[b - 1] == u'\t')) --b;
        if (QStringView(line).sliced(a, b - a) == QLatin1String("@end")) {
            const QString key = cat.isEmpty() ? cls : QStringLiteral("%1+%2").arg(cls, cat);
            out.append(DeclarationEntry{SafeName(key) + QStringLiteral(".h"), key + QStringLiteral(".h"), content,
                                        !cat.isEmpty()});
            open = false;
        }
    }
    return out;
}

// Works on UTF-16 units, so a character outside the basic plane turns into two underscores. A
// slash becomes one as well, which keeps the name a single path component: "a/b" gives "a_b".
QString SafeName(const QString& name) {
    QString result;
    result.reserve(name.size());
    for (QChar c : name) {
        const QChar::Category cat = c.category();
        // These range tests rely on the order of QChar::Category, where marks run straight into
        // numbers and the letter kinds are adjacent.
        const bool keep = (cat >= QChar::Mark_NonSpacing && cat <= QChar::Number_Other) ||
                          (cat >= QChar::Letter_Uppercase && cat <= QChar::Letter_Other) || c == u'_' || c == u'.' ||
                          c == u'+' || c == u'-';
        result += keep ? c : QChar(u'_');
    }
    if (result.isEmpty() || result == QLatin1String(".") || result == QLatin1String(".."))
        result = QStringLiteral("Unknown");
    const QByteArray utf8 = result.toUtf8();
    if (utf8.size() <= 180) return result;
    // Long names that share a beginning would be cut to the same text, so a hash of the whole
    // cleaned name is added to tell them apart.
    quint64 hash = 0xCBF29CE484222325ull;
    for (char ch : utf8) {
        hash ^= quint8(ch);
        hash *= 0x100000001B3ull;
    }
    // A dash and 16 zero-padded hex digits take 17 bytes, leaving 163 for the prefix and 180 in
    // all, before ".h" or a clash number is added.
    const QString suffix = QStringLiteral("-%1").arg(hash, 16, 16, QLatin1Char('0'));
    return fw::Text::prefixFittingUTF8(result, 180 - 17) + suffix;
}

bool InvalidFileName(const fw::Error& error) {
    if ((error.domain == QLatin1String("NSCocoaErrorDomain") && error.code == 514) ||
        (error.domain == fw::Files::kErrorDomain && error.code == ENAMETOOLONG))
        return true;
    // The cause may be wrapped in another error, so the nested one is rebuilt from its map and
    // tested the same way, level by level.
    const QVariant underlying = error.userInfo.value(QStringLiteral("NSUnderlyingError"));
    if (underlying.canConvert<QVariantMap>()) {
        const QVariantMap m = underlying.toMap();
        if (!m.isEmpty()) {
            fw::Error inner(m.value(QStringLiteral("domain")).toString(), m.value(QStringLiteral("code")).toLongLong(),
                            m.value(QStringLiteral("message")).toString(), m.value(QStringLiteral("userInfo")).toMap());
            return InvalidFileName(inner);
        }
    }
    return false;
}

}  // namespace holvane::classdump
