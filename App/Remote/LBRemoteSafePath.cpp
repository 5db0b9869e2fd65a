/*
 * Puts a stricter name filter in front of the agent's path helpers: RemoteHidden() is asked first,
 * and the helpers decide about what it lets through.
 */
#include "App/Remote/LBRemoteSafePath.h"

#include "App/AI/Context/HVAIToolHelpers.h"

#include <QFileInfo>
#include <QSet>

namespace lb {

namespace {

// Beyond the agent's rules, remote clients never see build snapshots, also
// when hidden (".Snapshot-…"), nor private key files.
bool RemoteHidden(const QString& relative) {
    static const QSet<QString> names{"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
    static const QSet<QString> extensions{"p8", "keystore", "jks"};
    // Every component is tested, so a hidden folder also hides what lies beneath it:
    // "src/.Snapshot-3/a.c" fails at its second part.
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QString lower = part.toLower();
        if (names.contains(lower)) return true;
        while (lower.startsWith(QLatin1Char('.'))) lower.remove(0, 1);
        if (lower.startsWith(QLatin1String("snapshot-")) || lower.startsWith(QLatin1String("build-"))) return true;
        // The suffix is what follows the last dot of the lower-cased part, so "Key.P8" matches
        // "p8".
        if (extensions.contains(QFileInfo(lower).suffix())) return true;
    }
    return false;
}

}  // namespace

bool RemoteAllowedRelativePath(const QString& relative) {
    return !RemoteHidden(relative) && hvai::HVAIAllowedRelativePath(relative);
}

std::optional<QString> RemoteSafePath(const QString& root, const QString& relative, bool allowFolder,
                                      fw::Error* error) {
    if (RemoteHidden(relative)) {
        if (error) *error = fw::Error{kSafePathErrorDomain, 1, QStringLiteral("该文件不对远程客户端开放"), {}};
        return std::nullopt;
    }
    return hvai::HVAISafePath(root, relative, allowFolder, error);
}

bool RemoteContainsSecret(const QString& text) { return hvai::HVAIContainsSecret(text); }

}  // namespace lb
