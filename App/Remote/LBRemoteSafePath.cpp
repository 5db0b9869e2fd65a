#include "App/Remote/LBRemoteSafePath.h"

#include "Platform/Foundation/Files.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <sys/stat.h>

namespace lb {
namespace {

fw::Error refusal(const QString& message) { return fw::Error{kSafePathErrorDomain, 1, message, {}}; }

}  // namespace

bool RemoteAllowedRelativePath(const QString& relative) {
    static const QSet<QString> names{".git", ".theos", "build", ".build", "deriveddata", "packages", "node_modules",
                                     ".package-link-cache", ".tessarytrash", "__macosx", "credentials",
                                     "credentials.json", "secrets", "secrets.json", "token", "token.json",
                                     "tokens.json", "apikey", "apikey.json", "api_key", "api_key.json", "auth.json",
                                     ".git-credentials", ".netrc", ".ssh", ".aws", ".ds_store"};
    static const QSet<QString> extensions{"p12", "pfx", "pem", "key", "cer", "mobileprovision",
                                          "o",   "dylib", "deb", "ipa", "tmp", "swp"};
    if (relative.isEmpty() || relative.startsWith('/') || relative.contains('\\') || relative.contains(':'))
        return false;
    for (QChar c : relative)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    const QStringList parts = relative.split('/');
    for (const QString& part : parts) {
        const QString lower = part.toLower();
        if (lower == "." || lower == ".." || names.contains(lower) || lower.startsWith(".tessary-") ||
            lower.startsWith(".env") || lower.startsWith("build-") || lower.startsWith("snapshot-"))
            return false;
    }
    const QString last = parts.last().toLower();
    const qsizetype dot = last.lastIndexOf('.');
    if (dot >= 0 && extensions.contains(last.mid(dot + 1))) return false;
    return true;
}

std::optional<QString> RemoteSafePath(const QString& root, const QString& relative, bool allowFolder,
                                      fw::Error* error) {
    if (!RemoteAllowedRelativePath(relative)) {
        if (error) *error = refusal(QStringLiteral("路径越界、凭据或构建缓存不在 AI 工具允许范围内"));
        return std::nullopt;
    }
    const QString base = fw::Files::resolvingSymlinksInPath(root);
    const QString full = fw::Files::standardizingPath(base + '/' + relative);
    if (!full.startsWith(base + '/')) {
        if (error) *error = refusal(QStringLiteral("路径须位于当前项目内"));
        return std::nullopt;
    }
    const QStringList parts = full.mid(base.size() + 1).split('/');
    QString walk = base;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        walk += '/' + parts[i];
        struct stat st {};
        if (::lstat(walk.toLocal8Bit().constData(), &st) != 0) break;  // new components are fine
        const bool last = i + 1 == parts.size();
        if (S_ISLNK(st.st_mode) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) || (!last && !S_ISDIR(st.st_mode))) {
            if (error) *error = refusal(QStringLiteral("AI 工具不跟随符号链接或特殊文件"));
            return std::nullopt;
        }
        if (last && S_ISDIR(st.st_mode) && !allowFolder) {
            if (error) *error = refusal(QStringLiteral("此操作只接受普通文件"));
            return std::nullopt;
        }
    }
    return full;
}

bool RemoteContainsSecret(const QString& text) {
    if (text.isEmpty()) return false;
    static const QRegularExpression pattern(
        QStringLiteral(
            "-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----"
            "|github_pat_[A-Za-z0-9_]{12,}"
            "|gh[pousr]_[A-Za-z0-9]{20,}"
            "|sk-(?:proj-)?[A-Za-z0-9_\\-]{20,}"
            "|authorization\\s*[:=]\\s*[\"']?(?:bearer|basic)\\s+[A-Za-z0-9+/_.\\-]{12,}"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text).hasMatch();
}

}  // namespace lb
