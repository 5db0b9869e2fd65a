/*
 * Builds, recognises and finds transfer names. HVShareTransferName joins prefix, UUID, two dashes
 * and a shortened name; HVShareTransferOriginalName checks that same layout by position, so the
 * two must change together. HVShareTransferPending uses the parser as its filter on a folder's
 * entries.
 */
#include "Extensions/Share/HVShareTransfer.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>

namespace {

constexpr qsizetype kMaxExtensionUnits = 16;
constexpr qsizetype kMaxExtensionBytes = 32;
// The longest name takes 16 + 36 + 2 + 140 + 1 + 32 = 227 bytes, within the 255 that common Linux
// file systems allow for one component.
constexpr qsizetype kMaxBaseBytes = 140;
constexpr qint64 kMaxTransferBytes = 4294967296LL;
constexpr int kMaxPending = 20;
const QString kSubstitute = QStringLiteral("SharedFile");

// NSString's lastPathComponent: trailing slashes ignored; "/" stays "/".
QString LastPathComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    if (p == QLatin1String("/")) return p;
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

}  // namespace

QString HVShareTransferName(const QString& originalName, const QString& itemUUID) {
    if (originalName.isNull() || itemUUID.isNull() || !fw::UUID::isValid(itemUUID)) return {};
    QString name = LastPathComponent(originalName);
    if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) name = kSubstitute;

    QString base = name;
    QString extension;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "a.tar.gz" splits into "a.tar" and "gz"; "notes." stays whole. An extension over either
    // limit remains in the base and is shortened with it.
    if (dot > 0 && dot + 1 < name.size()) {
        const QString candidate = name.mid(dot + 1);
        if (candidate.size() <= kMaxExtensionUnits && fw::Text::utf8Length(candidate) <= kMaxExtensionBytes) {
            extension = candidate;
            base = name.left(dot);
        }
    }
    QString safe = fw::Text::prefixFittingUTF8(base, kMaxBaseBytes);
    if (safe.isEmpty()) safe = kSubstitute;
    if (!extension.isEmpty()) safe += QLatin1Char('.') + extension;
    // The three-argument arg() substitutes in one pass, so a "%1" inside the file's name stays as
    // it is.
    return QStringLiteral("%1%2--%3").arg(kHVShareTransferPrefix, itemUUID, safe);
}

QString HVShareTransferOriginalName(const QString& fileName) {
    if (fileName.isNull() || fileName != LastPathComponent(fileName) || fileName.contains(QLatin1Char('/'))) return {};
    const qsizetype prefix = kHVShareTransferPrefix.size();
    // 38 is the 36-character UUID plus "--"; at least one character must follow.
    if (!fileName.startsWith(kHVShareTransferPrefix) || fileName.size() <= prefix + 38) return {};
    if (!fw::UUID::isValid(fileName.mid(prefix, 36)) || fileName.mid(prefix + 36, 2) != QLatin1String("--")) return {};
    const QString rest = fileName.mid(prefix + 38);
    if (rest.isEmpty() || rest.startsWith(QLatin1Char('.')) || rest != LastPathComponent(rest) ||
        rest.contains(QLatin1Char('/')))
        return {};
    return rest;
}

QList<QUrl> HVShareTransferPending(const QString& folder) {
    QList<QUrl> found;
    QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) return found;
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::NoSort);
    for (const QString& name : names) {
        // The name is tested first, so attributes are read for well-formed names only.
        if (HVShareTransferOriginalName(name).isNull()) continue;
        const QString path = dir.filePath(name);
        fw::Files::WalkEntry attributes;
        if (!fw::Files::attributesOfItem(path, &attributes)) continue;
        if (!attributes.isRegularFile || attributes.size > kMaxTransferBytes) continue;
        found << QUrl::fromLocalFile(path);
        // Entries are unsorted, so with more than 20 the directory order decides which are
        // returned.
        if (found.size() >= kMaxPending) break;
    }
    return found;
}
