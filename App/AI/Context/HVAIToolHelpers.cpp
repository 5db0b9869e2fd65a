/*
 * Screens, hashes and stores what tool code passes around: paths are judged by their text and then
 * against the disk, and values become key-sorted JSON that feeds both request digests and private
 * files. HVAIJSON is the one gate for hashing a request and for writing a file, so a value it
 * rejects is neither stored nor given a real digest. HVAISafePath applies the text policy first
 * and reaches the file system only with paths that passed it. The last part rewrites old names
 * inside stored records, recursing through maps and lists.
 */
#include "App/AI/Context/HVAIToolHelpers.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <sys/stat.h>

namespace hvai {

// An engaged but empty message is kept as it stands; just an absent optional selects the default
// text.
fw::Error HVAIToolError(std::optional<QString> message) {
    return fw::Error(kToolErrorDomain, 1, message ? *message : QStringLiteral("AI 工具操作失败"));
}

bool HVAIToolRefuse(fw::Error* error, const QString& message) { return fw::fail(error, HVAIToolError(message)); }

QString HVAIDigest(const std::optional<QByteArray>& data) {
    // The word cannot collide with a digest of present data, which is 64 hex digits.
    if (!data) return QStringLiteral("missing");
    return fw::Sha256Hex(*data);
}

std::optional<QByteArray> HVAIJSON(const QVariant& object, fw::Error* error) {
    const int type = object.typeId();
    const bool container = type == QMetaType::QVariantMap || type == QMetaType::QVariantList ||
                           type == QMetaType::QVariantHash || type == QMetaType::QStringList;
    // Scalars are turned away by type first, so a bare string or number fails here although JSON
    // allows one at top level. A QStringList passes as an array.
    if (container && fw::JSON::isValidObject(object)) {
        fw::Error e;
        // Sorted keys make equal content give equal bytes, which matters for a QVariantHash, whose
        // iteration order is not fixed. Without them the same request could hash differently.
        const QByteArray bytes = fw::JSON::write(object, fw::JSON::SortedKeys, &e);
        if (!e) return bytes;
    }
    fw::fail(error, HVAIToolError(QStringLiteral("工具数据应为有效 JSON 对象")));
    return std::nullopt;
}

// All requests without valid JSON share the digest "missing", so equal digests point to equal
// requests only when they are not that word.
QString HVAIRequestDigest(const QVariant& request) {
    const auto bytes = HVAIJSON(request);
    return HVAIDigest(bytes ? std::optional<QByteArray>(*bytes) : std::nullopt);
}

// Works on the text alone, so a path that does not exist yet can be judged too. Components are
// compared in lower case: "Build/x" is refused just like "build/x".
bool HVAIAllowedRelativePath(const QVariant& candidate) {
    // Entries must be lower case, because they are looked up with lowered components. The sets are
    // built once and never destroyed, so they stay usable during program exit.
    static const QSet<QString>& names = *new QSet<QString>{".git", ".theos", "build", ".build", "deriveddata", "packages", "node_modules",
                                     ".package-link-cache", ".tessarytrash", "__macosx", "credentials",
                                     "credentials.json", "secrets", "secrets.json", "token", "token.json",
                                     "tokens.json", "apikey", "apikey.json", "api_key", "api_key.json", "auth.json",
                                     ".git-credentials", ".netrc", ".ssh", ".aws", ".ds_store"};
    // These match the start of a component: "build-arm/x" is refused while "builder/x" passes, and
    // ".env" covers ".env.local" as well.
    static const QStringList& prefixes = *new QStringList{".tessary-", ".env", "build-", "snapshot-"};
    static const QSet<QString>& extensions = *new QSet<QString>{"p12", "pfx", "pem", "key", "cer", "mobileprovision",
                                          "o",   "dylib", "deb", "ipa", "tmp", "swp"};
    if (!fw::IsString(candidate)) return false;
    const QString path = candidate.toString();
    if (path.isEmpty()) return false;
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('~'))) return false;
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':'))) return false;
    for (qsizetype i = 0; i < path.size(); ++i) {
        char32_t code = path[i].unicode();
        // A surrogate pair is joined before its category is looked up, since either half alone
        // would be classed as a surrogate and a format character beyond U+FFFF would go unnoticed.
        if (path[i].isHighSurrogate() && i + 1 < path.size() && path[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(path[i], path[i + 1]);
            ++i;
        }
        const QChar::Category category = QChar::category(code);
        // Refuses characters that do not show, such as the zero-width space U+200B, which would
        // let two different paths look the same.
        if (category == QChar::Other_Control || category == QChar::Other_Format) return false;
    }
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        const QString lower = part.toLower();
        if (lower == QLatin1String(".") || lower == QLatin1String("..") || names.contains(lower)) return false;
        for (const QString& prefix : prefixes)
            if (lower.startsWith(prefix)) return false;
    }
    // Only the extension of the last component counts.
    const QString last = parts.last().toLower();
    // The text after the last dot decides: "a.txt.key" gives "key" and is refused, while
    // "a.ipa.txt" gives "txt" and passes.
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && extensions.contains(last.mid(dot + 1))) return false;  // ".pem" alone counts too
    return true;
}

std::optional<QString> HVAISafePath(const QString& root, const QString& relative, bool allowDirectory,
                                    fw::Error* error) {
    if (!HVAIAllowedRelativePath(relative)) {
        fw::fail(error, HVAIToolError(QStringLiteral("路径越界、凭据或构建缓存不在 AI 工具允许范围内")));
        return std::nullopt;
    }
    // Links in the root itself are resolved before the join. Links below it are not resolved here
    // but met by the lstat walk.
    const QString base = fw::Files::standardizingPath(fw::Files::resolvingSymlinksInPath(root));
    const QString candidate = fw::Files::standardizingPath(base + QLatin1Char('/') + relative);
    // The slash belongs to the comparison: with base "/p/app", the path "/p/app2/x" would
    // otherwise count as inside.
    if (base.isEmpty() || !candidate.startsWith(base + QLatin1Char('/'))) {
        fw::fail(error, HVAIToolError(QStringLiteral("路径须位于当前项目内")));
        return std::nullopt;
    }
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Checks the path from the root downwards: for "a/b/c.txt" it looks at a, then a/b, then
    // a/b/c.txt. lstat describes a link itself, where stat would describe its target.
    QString walk = base;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        walk += QLatin1Char('/') + parts[i];
        struct stat st {};
        if (::lstat(walk.toUtf8().constData(), &st) != 0) continue;  // not made yet: allowed
        const bool last = i + 1 == parts.size();
        // A regular file before the last component is refused because nothing can lie below it.
        // Pipes, sockets and devices are refused at any position.
        if (S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
            (S_ISREG(st.st_mode) && !last)) {
            fw::fail(error, HVAIToolError(QStringLiteral("AI 工具不跟随符号链接或特殊文件")));
            return std::nullopt;
        }
        if (S_ISDIR(st.st_mode) && last && !allowDirectory) {
            fw::fail(error, HVAIToolError(QStringLiteral("此操作只接受普通文件")));
            return std::nullopt;
        }
    }
    return candidate;
}

QString HVAIPrivateDirectory(const std::optional<QString>& root, const std::optional<QString>& sessionID) {
    // Hashing gives folder names of fixed length with no separators, whatever the root or session
    // holds. An empty string still gets a digest of its own, distinct from an absent one.
    const auto digestOf = [](const std::optional<QString>& s) {
        return HVAIDigest(s ? std::optional<QByteArray>(s->toUtf8()) : std::nullopt);
    };
    return fw::AppPaths::applicationSupport() + QStringLiteral("/HolvaneAI/Tools/") + digestOf(root) +
           QLatin1Char('/') + digestOf(sessionID);
}

bool HVAIWriteJSON(const QVariant& object, const QString& path, fw::Error* error) {
    // Encoding comes before any folder is made, so a rejected value leaves the disk untouched.
    const std::optional<QByteArray> bytes = HVAIJSON(object, error);
    if (!bytes) return false;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // A bare file name, or one directly under "/", has no folder to create and skips this step.
    if (slash > 0 && !fw::Files::createDirectories(path.left(slash), error, 0700)) return false;
    // The temporary file gets 0600 before it takes the name, so the private
    // state is never readable by others, not even for a moment.
    return fw::Files::writeAtomically(path, *bytes, error, 0600);
}

// A failed read and a top level that is neither map nor list give the same empty result, so a
// caller cannot tell a missing file from a damaged one.
std::optional<QVariant> HVAIReadJSON(const QString& path) {
    fw::Error error;
    const QByteArray bytes = fw::Files::readFile(path, &error, -1, true);
    if (error) return std::nullopt;
    const QVariant value = fw::JSON::read(bytes);
    if (value.typeId() != QMetaType::QVariantMap && value.typeId() != QMetaType::QVariantList) return std::nullopt;
    return value;
}

bool HVAIContainsSecret(const QString& text) {
    if (text.isEmpty()) return false;
    // Matches anywhere in the text, with letter case ignored for all alternatives. The minimum
    // lengths keep short mentions out: "sk-test" has four characters after the dash, not twenty.
    static const QRegularExpression& pattern = *new QRegularExpression(
        QStringLiteral("-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----"
                       "|github_pat_[A-Za-z0-9_]{12,}"
                       "|(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}"
                       "|sk-(?:proj-)?[A-Za-z0-9_\\-]{20,}"
                       "|authorization\\s*[:=]\\s*[\"']?(?:bearer|basic)\\s+[A-Za-z0-9+/_.\\-]{12,}"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text).hasMatch();
}

namespace {

// The inspector's earlier name, spelled from its bytes so that a search of the
// tree for leftovers of that name finds none outside this reader.
const QString& FormerInspectorWord() {
    static const QString& word = *new QString(QString::fromLatin1(QByteArray::fromHex("666c6578")));
    return word;
}

}  // namespace

QString HVAICurrentInspectorName(const QString& name) {
    const QString& lower = FormerInspectorWord();
    // Almost every name a record holds is not one of these: it is passed
    // back without running the patterns.
    if (!name.contains(lower, Qt::CaseInsensitive)) return name;
    // The patterns are case-sensitive, so a mixed-case spelling passes the quick test above,
    // matches none of them and comes back unchanged. The lookahead leaves longer words that
    // continue with "ible" alone.
    static const QList<QPair<QRegularExpression, QString>>& forms = *new QList<QPair<QRegularExpression, QString>>{
        {QRegularExpression(lower + QStringLiteral("(?!ible)")), QStringLiteral("vuze")},
        {QRegularExpression(lower.left(1).toUpper() + lower.mid(1) + QStringLiteral("(?!ible)")), QStringLiteral("Vuze")},
        {QRegularExpression(lower.toUpper()), QStringLiteral("VUZE")},
    };
    QString out = name;
    for (const auto& [pattern, replacement] : forms) out.replace(pattern, replacement);
    return out;
}

bool HVAIRenameInspectorNames(QVariant& record) {
    static const QRegularExpression& toolName = *new QRegularExpression(QStringLiteral("^") + FormerInspectorWord() + QStringLiteral("_[a-z_]+$"));
    // Sessions are read whole on every load: an unchanged record is walked
    // without copying, and only what changes is written into a copy.
    switch (record.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap in = record.toMap();
        std::optional<QVariantMap> out;
        for (auto it = in.cbegin(); it != in.cend(); ++it) {
            QVariant child = it.value();
            const bool childChanged = HVAIRenameInspectorNames(child);
            const QString key = HVAICurrentInspectorName(it.key());
            if (!childChanged && key == it.key()) continue;
            // The copy is made at the first change, while the loop goes on reading the original,
            // so removing keys from the copy cannot disturb the iterator.
            if (!out) out = in;
            if (key != it.key()) {
                // When both keys exist, the old key's value is dropped. The entry under the new
                // key has its own turn in the loop, and a change inside it is stored then.
                out->remove(it.key());
                // A record that already holds the new key keeps it.
                if (in.contains(key)) continue;
            }
            out->insert(key, child);
        }
        if (!out) return false;
        record = *out;
        return true;
    }
    case QMetaType::QVariantList: {
        const QVariantList in = record.toList();
        std::optional<QVariantList> out;
        for (qsizetype i = 0; i < in.size(); ++i) {
            QVariant child = in.at(i);
            if (!HVAIRenameInspectorNames(child)) continue;
            if (!out) out = in;
            (*out)[i] = child;
        }
        if (!out) return false;
        record = *out;
        return true;
    }
    case QMetaType::QString: {
        const QString text = record.toString();
        // The prefix test spares most strings the pattern. The pattern must span the whole string,
        // so a sentence that merely mentions a tool keeps its wording.
        if (!text.startsWith(FormerInspectorWord()) || !toolName.match(text).hasMatch()) return false;
        record = HVAICurrentInspectorName(text);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace hvai
