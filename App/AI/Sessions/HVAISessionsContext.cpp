// Text files as chat context: everything here runs on the caller's thread
// and keeps no state.

#include "App/AI/Sessions/HVAISessions.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Regex.h"

#include <QFileInfo>
#include <QSet>

namespace hvai {
namespace {

// Counts files over the whole call, not per folder. Exactly 80 pass; the 81st refuses the call.
constexpr int kMaxFiles = 80;
// 256 * 1024 bytes. The test is strictly greater, so a file of exactly this size is accepted.
constexpr qint64 kMaxFileBytes = 262144;
// 768 * 1024 bytes, which is what three files of the largest allowed size add up to.
constexpr qint64 kMaxTotalBytes = 786432;

const QString kTooMany = QStringLiteral("附件超过 80 个文件，请缩小范围");

QString FileName(const QString& path) { return QFileInfo(path).fileName(); }

}  // namespace

// Tests each path component, so a match on a folder also excludes what lies below it:
// "src/build/notes.txt" is refused because of "build". The exact folder names are case-sensitive.
// The context root itself has an empty relative path, yields no components and is not excluded.
bool AIExcluded(const QString& relativePath) {
    static const QSet<QString>& names = *new QSet<QString>{QStringLiteral(".git"), QStringLiteral(".theos"), QStringLiteral("build"),
                                        QStringLiteral("Build"), QStringLiteral("DerivedData"), QStringLiteral("Frameworks"),
                                        QStringLiteral("node_modules"), QStringLiteral("Caches"), QStringLiteral("tmp"),
                                        QStringLiteral(".ssh")};
    static const QSet<QString>& extensions = *new QSet<QString>{
        QStringLiteral("p12"), QStringLiteral("pfx"), QStringLiteral("key"), QStringLiteral("pem"), QStringLiteral("cer"),
        QStringLiteral("mobileprovision"), QStringLiteral("ipa"), QStringLiteral("deb"), QStringLiteral("dylib"),
        QStringLiteral("a"), QStringLiteral("o"), QStringLiteral("zip"), QStringLiteral("7z"), QStringLiteral("rar"),
        QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("gif"), QStringLiteral("heic"),
        QStringLiteral("pdf"), QStringLiteral("xcassets")};
    const QStringList components = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& c : components) {
        if (names.contains(c)) return true;
        if (c.startsWith(QStringLiteral(".tessary-")) || c.startsWith(QStringLiteral(".env")) ||
            c.startsWith(QStringLiteral(".ai-")))
            return true;
        // These words match anywhere in a component and in any letter case, so a file named
        // "Tokenizer.cpp" is refused as well.
        const QString lower = c.toLower();
        if (lower.contains(QStringLiteral("credential")) || lower.contains(QStringLiteral("secret")) ||
            lower.contains(QStringLiteral("token")) || lower == QLatin1String("id_rsa") ||
            lower == QLatin1String("id_ed25519"))
            return true;
    }
    if (components.isEmpty()) return false;
    const QString last = components.last();
    // Takes the text after the last dot, lowercased: "app.tar.ZIP" gives "zip". A name whose
    // single dot is its first character counts as having no extension. Folders such as
    // "Assets.xcassets" match too.
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && extensions.contains(last.mid(dot + 1).toLower());
}

// Searches the whole text and ignores letter case. The last alternative accepts quotes, colons and
// spaces between the two words, so it finds a bearer value in a plain header line and in a JSON
// pair alike, provided at least 12 characters follow.
bool AISensitiveText(const QString& text) {
    static const QRegularExpression& pattern = *new QRegularExpression(
        QStringLiteral("github_pat_[A-Za-z0-9_]{12,}"
                       "|gh[pousr]_[A-Za-z0-9]{20,}"
                       "|sk-(?:proj-|ant-)?[A-Za-z0-9_-]{20,}"
                       "|-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----"
                       "|authorization[\"'\\s:]+bearer\\s+[A-Za-z0-9._-]{12,}"),
        QRegularExpression::CaseInsensitiveOption);
    return !text.isEmpty() && pattern.match(text).hasMatch();
}

// Works in two passes: first gather and limit the file list, then read and check the contents.
// Entries are returned after the last file has passed, so a refusal at any point yields an empty
// list.
QVariantList HVAISessions::contextForPaths(const QVariantList& paths, const QString& rootPath, fw::Error* error) {
    // The root is resolved the same way as each path below; otherwise a root reached through a
    // link would not be a prefix of its own files.
    const QString root = fw::Files::resolvingSymlinksInPath(fw::Files::standardizingPath(rootPath));
    // The trailing slash keeps "/work/app2" from passing as a child of "/work/app". For "/" it is
    // already there.
    const QString prefix = root == QLatin1String("/") ? root : root + QLatin1Char('/');
    auto failWith = [&](const QString& message) {
        fw::fail(error, AIStoreError(message));
        return QVariantList();
    };
    auto relativeOf = [&](const QString& path) { return path == root ? QString() : path.mid(prefix.size()); };

    QStringList collected;
    QSet<QString> seen;
    // A file picked on its own and again through its folder is attached, and counted, once.
    auto collect = [&](const QString& path) {
        if (seen.contains(path)) return;
        seen.insert(path);
        collected.append(path);
    };
    for (const QVariant& value : paths) {
        if (!fw::IsString(value)) return failWith(QStringLiteral("附件路径格式有误"));
        QString path = value.toString();
        if (!path.startsWith(QLatin1Char('/'))) path = root + QLatin1Char('/') + path;
        path = fw::Files::resolvingSymlinksInPath(fw::Files::standardizingPath(path));
        // Tested after ".." and links are resolved, so a link inside the root that points
        // elsewhere is refused by its real location.
        if (path != root && !path.startsWith(prefix)) return failWith(QStringLiteral("所选附件超出项目范围"));
        const QString relative = relativeOf(path);
        if (AIExcluded(relative)) return failWith(QStringLiteral("已排除敏感文件或构建产物：%1").arg(relative));
        if (!fw::Files::exists(path)) return failWith(QStringLiteral("所选附件已不存在"));
        if (!fw::Files::isDirectory(path)) {
            collect(path);
            continue;
        }
        bool tooMany = false;
        // A folder below that cannot be listed would silently leave its
        // files out of the context the user picked.
        fw::Error walkError;
        const bool walked = fw::Files::walk(path, [&](const fw::Files::WalkEntry& entry) {
            const QString name = FileName(entry.path);
            // Inside a picked folder, unwanted entries are passed over quietly, whereas the same
            // entry picked directly fails the call. Passing over links also keeps the walk from
            // following them out of the root.
            if (name.startsWith(QLatin1Char('.')) || entry.isSymlink || AIExcluded(relativeOf(entry.path)))
                return fw::Files::WalkAction::SkipChildren;
            if (entry.isDirectory) return fw::Files::WalkAction::Continue;
            collect(entry.path);
            if (collected.size() > kMaxFiles) {
                tooMany = true;
                return fw::Files::WalkAction::Stop;
            }
            return fw::Files::WalkAction::Continue;
        }, &walkError);
        // Tested before the walk's own result, so a stop made by the limit is reported as too many
        // files and not as a walk error.
        if (tooMany) return failWith(kTooMany);
        if (!walked) {
            fw::fail(error, walkError);
            return {};
        }
    }
    // Files picked one by one do not go through the limit in the walk, so the count is checked
    // again here.
    if (collected.size() > kMaxFiles) return failWith(kTooMany);

    QVariantList entries;
    qint64 total = 0;
    for (const QString& path : collected) {
        fw::Files::WalkEntry attributes;
        fw::Error e;
        if (!fw::Files::attributesOfItem(path, &attributes, &e)) {
            fw::fail(error, e);
            return {};
        }
        if (attributes.size > kMaxFileBytes)
            return failWith(QStringLiteral("%1 超过单文件 256 KB，请选取较小的上下文").arg(FileName(path)));
        // The read carries the limit too, because the file may have grown since its size was
        // taken.
        const QByteArray bytes = fw::Files::readFile(path, &e, kMaxFileBytes);
        if (e) {
            fw::fail(error, e);
            return {};
        }
        total += bytes.size();
        if (total > kMaxTotalBytes) return failWith(QStringLiteral("附件总量超过 768 KB，请减少附件；内容未截断"));
        const std::optional<QString> decoded = fw::Text::decodeUTF8(bytes);
        // A zero character is valid UTF-8 but marks the content as binary, so it is refused like
        // undecodable bytes.
        if (!decoded || decoded->contains(QChar(0)))
            return failWith(QStringLiteral("%1 不是 UTF-8 文本，请通过图片入口添加图片").arg(FileName(path)));
        const QString& text = *decoded;
        if (AISensitiveText(text)) return failWith(QStringLiteral("%1 含疑似密钥，已停止附加").arg(FileName(path)));
        entries.append(QVariantMap{{QStringLiteral("path"), relativeOf(path)},
                                   {QStringLiteral("content"), text},
                                   {QStringLiteral("bytes"), bytes.size()},
                                   {QStringLiteral("kind"), QStringLiteral("text")}});
    }
    return entries;
}

}  // namespace hvai
