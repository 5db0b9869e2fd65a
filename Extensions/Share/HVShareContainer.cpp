/*
 * Finds the app-group folder that the app and its share extension can both use. Resolve reads each
 * bundle's group list through Groups, which takes a property list or hands a Mach-O to
 * HVShareSignedEntitlements; HVShareResolveGroups then intersects the lists and asks a lookup for
 * each candidate's folder. HVShareContainer keeps just the URL of that record, while
 * HVShareContainerDiagnostics drops it. The process-wide extension flag affects the reported
 * identifier and build, not which group is chosen.
 */
#include "Extensions/Share/HVShareContainer.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Bounds both the file Groups reads and the input of HVShareSignedEntitlements, so a file accepted
// by the first is not too large for the second.
constexpr quint64 kMaxExecutable = 64ull * 1024 * 1024;
constexpr quint64 kMaxSignature = 0x100000;
constexpr int kMaxGroupLength = 255;

std::atomic<int>& extensionFlag() {
    // -1: not decided yet, then the program's name tells.
    static std::atomic<int> flag{-1};
    return flag;
}

// Does no bounds check: the caller must already have shown that offset + 4 lies inside data. Fat
// headers and signature blobs are big-endian, whereas the Mach-O header and load commands go
// through Read32.
quint32 ReadBig32(const QByteArray& data, quint64 offset) {
    return qFromBigEndian<quint32>(data.constData() + offset);
}
quint64 ReadBig64(const QByteArray& data, quint64 offset) {
    return qFromBigEndian<quint64>(data.constData() + offset);
}

// An empty path or a missing Info.plist gives an empty map, so Resolve can still build its record
// for an absent bundle.
QVariantMap InfoOf(const QString& bundlePath) {
    if (bundlePath.isEmpty()) return {};
    const QString info = QDir(bundlePath).filePath(QStringLiteral("Info.plist"));
    if (!fw::Files::isRegularFile(info)) return {};
    return fw::Dict(fw::PlistReadFile(info));
}

QString AppBundlePath() { return fw::AppPaths::bundleRoot(); }
QString ExtensionBundlePath() { return QDir(AppBundlePath()).filePath(kHVShareExtensionPlace); }

}  // namespace

namespace hvshare {

quint32 Read32(const QByteArray& data, qsizetype offset) {
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

// Subtracts instead of computing offset + length, which could wrap for 64-bit values taken from a
// file. With total 100 and offset 96, a length of 4 fits and 8 does not; a zero length at offset
// 100 fits.
bool Fits(quint64 total, quint64 offset, quint64 length) { return offset <= total && total - offset >= length; }

QVariantList Groups(const QString& bundlePath) {
    if (bundlePath.isEmpty()) return {};
    const QString path = QDir(bundlePath).filePath(QStringLiteral("Entitlements.plist"));
    fw::Files::WalkEntry attributes;
    // Type and size are checked before reading, so an oversized file is refused without being
    // loaded.
    if (!fw::Files::attributesOfItem(path, &attributes) || !attributes.isRegularFile ||
        quint64(attributes.size) > kMaxExecutable)
        return {};
    const QByteArray bytes = fw::Files::readFile(path, nullptr, qint64(kMaxExecutable));
    if (bytes.isEmpty()) return {};
    QVariantMap entitlements;
    // The length test must come first because Read32 needs four bytes. The 32-bit magic 0xFEEDFACE
    // is recognised too, so that such a file goes to the signature reader, which refuses it, and
    // is not tried as a property list.
    const bool machO = bytes.size() >= 4 && (bytes.startsWith("\xCA\xFE\xBA\xBE") || bytes.startsWith("\xCA\xFE\xBA\xBF") ||
                                             Read32(bytes, 0) == 0xFEEDFACFu || Read32(bytes, 0) == 0xFEEDFACEu);
    if (machO) {
        entitlements = HVShareSignedEntitlements(bytes);
    } else {
        const QVariant plist = fw::PlistRead(bytes);
        if (plist.typeId() == QMetaType::QVariantMap) entitlements = plist.toMap();
    }
    const QVariant groups = entitlements.value(kHVShareGroupsEntitlement);
    return groups.typeId() == QMetaType::QVariantList ? groups.toList() : QVariantList();
}

QUrl SystemContainerURL(const QString& group) {
    // The identifier becomes a folder name: refuse anything that could
    // name another place.
    if (group.isEmpty() || group == QLatin1String(".") || group == QLatin1String("..") ||
        group.contains(QLatin1Char('/')) || group.contains(QChar(0)))
        return {};
    // Asking for a container creates it, so each candidate that HVShareResolveGroups looks up gets
    // a folder, even after an earlier one was selected.
    const QString folder = QDir(fw::AppPaths::containerRoot()).filePath(QStringLiteral("AppGroups/") + group);
    if (!fw::Files::createDirectories(folder, nullptr, 0700)) return {};
    if (!fw::Files::isDirectory(folder)) return {};
    return QUrl::fromLocalFile(folder);
}

QVariantMap Resolve() {
    const bool inExtension = HVShareRunningInExtension();
    const QString app = AppBundlePath();
    const QString extension = ExtensionBundlePath();
    const QString running = inExtension ? extension : app;
    const QVariantList mainGroups = Groups(app);
    // Without an extension folder this list is empty, so nothing is common and the expected group
    // becomes the sole candidate.
    const QVariantList extensionGroups = fw::Files::isDirectory(extension) ? Groups(extension) : QVariantList();
    QVariantMap record = HVShareResolveGroups(mainGroups, extensionGroups, SystemContainerURL);
    record.insert(QStringLiteral("bundleID"), fw::Str(InfoOf(running), QStringLiteral("CFBundleIdentifier")));
    record.insert(QStringLiteral("mainBundleID"), fw::Str(InfoOf(app), QStringLiteral("CFBundleIdentifier")));
    record.insert(QStringLiteral("mainGroups"), mainGroups);
    record.insert(QStringLiteral("extensionGroups"), extensionGroups);
    return record;
}

}  // namespace hvshare

using hvshare::Fits;
using hvshare::Read32;

// Narrows step by step: fat slice, load commands, signature, index entry, entitlements blob.
// Offsets and lengths come from the input itself, so each is checked against its enclosing range
// before it is followed.
QVariantMap HVShareSignedEntitlements(const QByteArray& input) {
    const quint64 inputSize = quint64(input.size());
    // 32 bytes is the 64-bit Mach-O header, which makes the fixed reads at offsets 16 and 20
    // valid.
    if (inputSize < 32 || inputSize > kMaxExecutable) return {};
    QByteArray data = input;
    if (data.startsWith("\xCA\xFE\xBA\xBE") || data.startsWith("\xCA\xFE\xBA\xBF")) {
        const bool wide = quint8(data[3]) == 0xBF;
        const quint64 count = ReadBig32(data, 4);
        // A wide entry stores offset and size as 64-bit fields, a narrow one as 32-bit fields. Two
        // narrow entries need 8 + 2 * 20 = 48 bytes. Only the first slice is examined.
        const quint64 entrySize = wide ? 32 : 20;
        if (count < 1 || count > 32) return {};
        if (!Fits(inputSize, 8, count * entrySize)) return {};
        const quint64 offset = wide ? ReadBig64(data, 16) : ReadBig32(data, 16);
        const quint64 size = wide ? ReadBig64(data, 24) : ReadBig32(data, 20);
        if (!Fits(inputSize, offset, size) || size < 32) return {};
        // From here on offsets count from the start of the slice, as Mach-O file offsets do.
        data = input.mid(qsizetype(offset), qsizetype(size));
    }
    const quint64 total = quint64(data.size());
    if (Read32(data, 0) != 0xFEEDFACFu) return {};
    const quint64 commandCount = Read32(data, 16);
    const quint64 commandsSize = Read32(data, 20);
    if (commandCount > 10000 || !Fits(total, 32, commandsSize)) return {};
    const quint64 commandsEnd = 32 + commandsSize;

    quint64 at = 32;
    bool found = false;
    quint64 signatureOffset = 0, signatureSize = 0;
    for (quint64 i = 0; i < commandCount; ++i) {
        if (!Fits(commandsEnd, at, 8)) return {};
        const quint32 command = Read32(data, qsizetype(at));
        const quint64 size = Read32(data, qsizetype(at + 4));
        // A size below 8 would not cover the command's own header, and zero would leave the walk
        // on the same spot. From 32, a size of 24 moves on to 56.
        if (size < 8 || !Fits(commandsEnd, at, size)) return {};
        if (command == 0x1D) {
            if (size < 16) return {};
            signatureOffset = Read32(data, qsizetype(at + 8));
            signatureSize = Read32(data, qsizetype(at + 12));
            found = true;
            break;
        }
        at += size;
    }
    if (!found) return {};
    if (signatureSize < 12 || signatureSize > kMaxSignature || !Fits(total, signatureOffset, signatureSize)) return {};
    const quint64 blob = signatureOffset;
    if (ReadBig32(data, blob) != 0xFADE0CC0u) return {};
    const quint64 length = ReadBig32(data, blob + 4);
    const quint64 indexCount = ReadBig32(data, blob + 8);
    if (length < 12 || length > signatureSize || indexCount > 128) return {};
    // Offsets inside the signature count from its start and are checked against length. As length
    // is at most signatureSize, which fits in total, blob + offset stays inside data. Three
    // entries need 12 + 24 = 36 bytes.
    if (!Fits(length, 12, indexCount * 8)) return {};
    for (quint64 i = 0; i < indexCount; ++i) {
        const quint64 entry = blob + 12 + i * 8;
        // The first entry of this type decides: if its blob is malformed, the result is empty and
        // later entries are not tried.
        if (ReadBig32(data, entry) != 5) continue;
        const quint64 offset = ReadBig32(data, entry + 4);
        if (!Fits(length, offset, 8)) return {};
        if (ReadBig32(data, blob + offset) != 0xFADE7171u) return {};
        const quint64 blobLength = ReadBig32(data, blob + offset + 4);
        if (blobLength < 8 || !Fits(length, offset, blobLength)) return {};
        // The blob's length includes its own 8-byte header, so a length of 500 leaves 492 bytes of
        // property list.
        const QByteArray xml = data.mid(qsizetype(blob + offset + 8), qsizetype(blobLength - 8));
        const QVariant plist = fw::PlistRead(xml);
        return plist.typeId() == QMetaType::QVariantMap ? plist.toMap() : QVariantMap();
    }
    return {};
}

QStringList HVShareCommonGroups(const QVariant& mainGroups, const QVariant& extensionGroups) {
    if (mainGroups.typeId() != QMetaType::QVariantList || extensionGroups.typeId() != QMetaType::QVariantList) return {};
    const QVariantList first = mainGroups.toList();
    const QVariantList second = extensionGroups.toList();
    QStringList other;
    for (const QVariant& v : second)
        if (v.typeId() == QMetaType::QString) other << v.toString();
    QStringList kept;
    for (const QVariant& v : first) {
        if (v.typeId() != QMetaType::QString) continue;
        const QString group = v.toString();
        // The prefix is case-sensitive, and the length counts UTF-16 units.
        if (!group.startsWith(QLatin1String("group.")) || group.size() > kMaxGroupLength) continue;
        if (!other.contains(group) || kept.contains(group)) continue;
        kept << group;
    }
    // Sorting makes the result independent of the order in which the bundles list their groups:
    // group.b, group.a, group.b against group.a, group.b gives group.a, group.b.
    std::sort(kept.begin(), kept.end(), [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseSensitive) < 0; });
    const qsizetype expected = kept.indexOf(kHVShareExpectedGroup);
    // indexOf gives -1 when the group is absent and 0 when it already leads; neither needs a move.
    // The others keep their sorted order.
    if (expected > 0) kept.move(expected, 0);
    return kept;
}

QVariantMap HVShareResolveGroups(const QVariant& mainGroups, const QVariant& extensionGroups,
                                 const HVShareContainerLookup& lookup) {
    const QStringList common = HVShareCommonGroups(mainGroups, extensionGroups);
    // The fallback shows in the record as an empty commonGroups beside one attempted group.
    const QStringList candidates = common.isEmpty() ? QStringList{kHVShareExpectedGroup} : common;
    QVariantList attempted;
    QStringList usable;
    QString selected;
    QUrl selectedURL;
    for (const QString& group : candidates) {
        // Calling an empty std::function throws, so a missing lookup counts as no container.
        const QUrl url = lookup ? lookup(group) : QUrl();
        const bool available = url.isValid() && url.isLocalFile();
        attempted << QVariantMap{{QStringLiteral("group"), group}, {QStringLiteral("containerAvailable"), available}};
        if (!available) continue;
        usable << group;
        // The first available candidate wins, but the loop goes on so that usableGroups and
        // attemptedGroups cover the whole list.
        if (selected.isEmpty()) {
            selected = group;
            selectedURL = url;
        }
    }
    return {
        {QStringLiteral("commonGroups"), QVariant(common).toList()},
        {QStringLiteral("attemptedGroups"), attempted},
        {QStringLiteral("usableGroups"), QVariant(usable).toList()},
        {QStringLiteral("selectedGroup"), selected},
        {QStringLiteral("containerURL"), selected.isEmpty() ? QVariant::fromValue(nullptr) : QVariant(selectedURL)},
    };
}

QUrl HVShareContainer() {
    const QVariant url = hvshare::Resolve().value(QStringLiteral("containerURL"));
    // The type check turns the null value stored when nothing was selected into an empty URL.
    return url.typeId() == QMetaType::QUrl ? url.toUrl() : QUrl();
}

QVariantMap HVShareContainerDiagnostics() {
    QVariantMap record = hvshare::Resolve();
    record.remove(QStringLiteral("containerURL"));
    const QString running = HVShareRunningInExtension() ? ExtensionBundlePath() : AppBundlePath();
    record.insert(QStringLiteral("build"), fw::Str(InfoOf(running), QStringLiteral("CFBundleVersion")));
    record.insert(QStringLiteral("note"),
                  QStringLiteral("attemptedGroups 列出逐一查询的实际结果；usableGroups 仅列出系统返回了容器的组。没有读取证书、令牌或设备标识。"));
    return record;
}

// Overrides the decision by program name from then on; no call returns the flag to undecided.
void HVShareSetRunningInExtension(bool extension) { extensionFlag() = extension ? 1 : 0; }

bool HVShareRunningInExtension() {
    const int flag = extensionFlag();
    if (flag >= 0) return flag == 1;
    // The name-based answer is not stored, so the link is read on each call until the flag is set.
    const QString program = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).fileName();
    return program == QLatin1String("share");
}
