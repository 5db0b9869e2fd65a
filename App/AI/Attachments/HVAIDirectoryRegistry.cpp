/*
 * Keeps folder grants in a plist that is read afresh on each call, and compares the identifiers
 * the running app was signed with. Adding and removing work under one lock: load and revalidate
 * the list, create or revoke the grant itself, then write the whole list back. The signing half
 * gathers the bundle id, the executable's entitlements and the embedded profile into a map of
 * findings, from which the warning text is derived. A finding may be null, meaning undecidable,
 * and null does not count as a mismatch.
 */
#include "App/AI/Attachments/HVAIDirectoryRegistry.h"

#include "App/AI/Attachments/HVAIAttachmentSupport.h"
#include "App/AI/Attachments/HVAIAttachments.h"
#include "Extensions/Share/HVShareContainer.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <mutex>

namespace hvai {

using fw::Str;

namespace {

// Recursive because add() and remove() hold the lock while they call entries(), which takes it
// again; a plain mutex would deadlock there.
std::recursive_mutex& RegistryLock() {
    static std::recursive_mutex lock;
    return lock;
}

fw::Error RError(const QString& message) { return fw::Error(kDirectoryRegistryDomain, 1, message); }

// The support directory is resolved first, so a link above it is already gone from the path and
// does not trip the link test in Persist().
QString RegistryPath() {
    return QDir(fw::Files::resolvingSymlinksInPath(fw::AppPaths::applicationSupport())).filePath(QStringLiteral("Lumbra/DirectoryRegistry.plist"));
}

bool Persist(const QVariantList& list, fw::Error* error) {
    const QString path = RegistryPath();
    // Only a link at the "Lumbra" folder or at the plist itself can make the two paths differ
    // here.
    if (fw::Files::resolvingSymlinksInPath(path) != path) return fw::fail(error, RError(QStringLiteral("目录登记文件不允许符号链接")));
    fw::Error e;
    const QByteArray bytes = fw::PlistWrite(list, fw::PlistFormat::Binary, &e);
    // The chain stops at the first failing step, so e describes that step. The folder is created
    // for the owner only, and so is the file.
    if (bytes.isEmpty() || !fw::Files::createDirectories(QFileInfo(path).absolutePath(), &e, 0700) ||
        !fw::Files::writeAtomically(path, bytes, &e, 0600))
        return fw::fail(error, e);
    return true;
}

}  // namespace

QVariantList HVAIDirectoryRegistry::entries() {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    QVariantList out;
    // Read through a link, as the file system would; only saving refuses it.
    const QVariant stored = fw::PlistRead(fw::Files::readFile(RegistryPath(), nullptr, 4 * detail::kMiB, true));
    // A variant that holds no list converts to an empty one, so the loop then does nothing.
    for (const QVariant& value : stored.toList()) {
        // The cap counts accepted entries; values skipped below use up no slot.
        if (out.size() >= 10) break;
        if (value.typeId() != QMetaType::QVariantMap) continue;
        QVariantMap entry = value.toMap();
        const QVariant id = entry.value("directoryGrant");
        if (!fw::IsString(id) || !fw::UUID::isValid(id.toString())) continue;
        // Overwrites whatever was stored under this key, since add() and remove() write these maps
        // back with it. An entry that fails validation stays in the list with 0, so it can still
        // be removed by its id.
        entry.insert("available", HVAIReadDirectoryReference(entry, {{"action", "validate"}}) ? 1 : 0);
        out.append(entry);
    }
    return out;
}

std::optional<QVariantMap> HVAIDirectoryRegistry::add(const QString& folder, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    QVariantList current = entries();
    // Entries that are no longer available count towards the limit too.
    if (current.size() >= 10) return fw::fail(error, RError(QStringLiteral("最多登记10个目录，请先撤销不用的目录。"))), std::nullopt;
    QString standard = fw::Files::standardizingPath(folder);
    const QString resolved = fw::Files::resolvingSymlinksInPath(standard);
    // The system's /var alias is not counted as a link.
    if (resolved != standard && standard.startsWith(QLatin1String("/var/"))) standard = QStringLiteral("/private") + standard;
    // The leading slash is tested on the caller's own string, so a relative path is refused
    // whatever standardizing made of it. With the alias handled above, "/var/x" resolving to
    // "/private/var/x" passes, while a link elsewhere in the path leaves the two strings
    // different.
    if (!folder.startsWith(u'/') || resolved != standard)
        return fw::fail(error, RError(QStringLiteral("请选择真实目录，不跟随符号链接。"))), std::nullopt;
    for (const QVariant& value : current) {
        const auto other = HVAIDirectoryBrowserURL(value.toMap());
        if (!other) continue;  // a grant that no longer opens blocks nothing
        const QString p = fw::Files::resolvingSymlinksInPath(*other);
        // The added slash makes the prefix test respect whole path components. With "/a/b"
        // registered, "/a/b", "/a/b/c" and "/a" are refused, but "/a/bc" is accepted.
        if (p == resolved || p.startsWith(resolved + u'/') || resolved.startsWith(p + u'/'))
            return fw::fail(error, RError(QStringLiteral("与已登记目录重叠，请使用现有授权。"))), std::nullopt;
    }
    // The grant has to exist before the list is saved, because the list stores the reference it
    // returns.
    const auto reference = HVAIAuthorizeDirectory(resolved, QStringLiteral("独立目录登记"), error);
    if (!reference) return std::nullopt;
    current.append(*reference);
    if (!Persist(current, error)) {
        // Takes the new grant back when the list could not name it. No error is passed, so the
        // caller still sees why saving failed.
        HVAIRevokeDirectory(*reference);
        return std::nullopt;
    }
    return reference;
}

// An id that is not in the list counts as already removed and returns true without writing.
bool HVAIDirectoryRegistry::remove(const QString& grantID, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    QVariantList current = entries();
    for (qsizetype i = 0; i < current.size(); ++i) {
        if (Str(current[i].toMap(), "directoryGrant") != grantID) continue;
        // Revoking comes before the list changes: if it fails, the entry stays registered and the
        // removal can be tried again.
        if (!HVAIRevokeDirectory(current[i].toMap(), error)) return false;
        current.removeAt(i);
        return Persist(current, error);
    }
    return true;
}

// ------------------------------------------------------------ signing

namespace {

QString String(const QVariant& v) { return fw::IsString(v) ? v.toString() : QString(); }

// Exact match, or a pattern with one trailing ".*". The stem keeps its dot, so "T.com.foo.*"
// allows "T.com.foo.app" but neither "T.com.foobar" nor "T.com.foo." with nothing after the dot.
bool Allows(const QString& pattern, const QString& identifier) {
    if (pattern.isEmpty() || identifier.isEmpty()) return false;
    if (pattern == identifier) return true;
    if (pattern.endsWith(QLatin1String(".*"))) {
        const QString stem = pattern.left(pattern.size() - 1);
        return !stem.contains(u'*') && identifier.startsWith(stem) && identifier.size() > stem.size();
    }
    return false;
}

// Uses lstat, so a symbolic link is refused like any other non-regular file. Nullopt covers a
// missing, oversized or unreadable file, while an empty file gives empty data.
std::optional<QByteArray> BoundedFile(const QString& path, qint64 maximum) {
    if (path.isEmpty()) return std::nullopt;
    struct stat st;
    if (!detail::LStat(path, &st) || !S_ISREG(st.st_mode) || st.st_size > maximum) return std::nullopt;
    fw::Error e;
    QByteArray data = fw::Files::readFile(path, &e, maximum);
    if (!e.isNull()) return std::nullopt;
    return data;
}

// The profile wraps a readable XML plist in a signed container. The plist is cut out by its tags
// and the signature is not checked, so the result is only what the profile claims.
QVariantMap ProfileMetadata(const QByteArray& data) {
    const qsizetype start = data.indexOf("<plist");
    const qsizetype end = start < 0 ? -1 : data.indexOf("</plist>", start);
    if (start < 0 || end < 0) return {};
    // 8 is the length of "</plist>". With the start at 60 and the closing tag at 1000, 948 bytes
    // are taken, closing tag included.
    const QVariant value = fw::PlistRead(data.mid(start, end + 8 - start));
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

QVariant Finding(bool decidable, bool value) { return decidable ? QVariant(value) : QVariant(); }

// Only a finding that is present and false counts. The team comparison is left out, because an
// identifier's prefix may differ from the team id.
bool Mismatch(const QVariantMap& f) {
    for (const char* key : {"profileMatchesBundleID", "applicationIdentifierMatchesBundleID", "profileAllowsSignedApplicationIdentifier"})
        if (!f.value(key).isNull() && f.value(key).isValid() && !f.value(key).toBool()) return true;
    return false;
}

}  // namespace

QVariantMap HVAIDirectorySigningChecks(const QString& bundleID, const QVariantMap& entitlements, const QVariantMap& profile) {
    const QString a = String(entitlements.value("application-identifier"));
    const QString t = String(entitlements.value("com.apple.developer.team-identifier"));
    const QVariantMap profileEntitlements = fw::Dict(profile, "Entitlements");
    const QString r = String(profileEntitlements.value("application-identifier"));
    QString prefix;
    // A declared prefix is preferred to guessing from the text. For "T1.com.foo.app" the prefix is
    // "T1" and the bundle part becomes "com.foo.app". Without a fitting declaration, the text
    // before the first dot is used.
    for (const QVariant& p : fw::Arr(profile, "ApplicationIdentifierPrefix")) {
        const QString candidate = String(p);
        if (!candidate.isEmpty() && r.startsWith(candidate + u'.')) {
            prefix = candidate;
            break;
        }
    }
    if (prefix.isEmpty() && r.indexOf(u'.') > 0) prefix = r.left(r.indexOf(u'.'));
    const QString profileBundle = prefix.isEmpty() ? QString() : r.mid(prefix.size() + 1);
    // Accepts a literal id, a bare "*" or one star after a final dot. Something like "com.*.app"
    // makes the bundle comparison null, not false.
    const bool validPattern = (!profileBundle.isEmpty() && !profileBundle.contains(u'*')) || profileBundle == QLatin1String("*") ||
                              (profileBundle.endsWith(QLatin1String(".*")) && profileBundle.count(u'*') == 1);
    const bool decoded = !entitlements.isEmpty();
    QVariantMap f;
    f.insert("signedEntitlementsMetadata", decoded ? "decoded_xml" : "unavailable_or_der_only");
    f.insert("applicationIdentifierPresent", decoded ? QVariant(a.isEmpty() ? 0 : 1) : QVariant());
    // The length test demands something in front of the dot: for "com.foo", "T1.com.foo" matches
    // and ".com.foo" does not.
    f.insert("applicationIdentifierMatchesBundleID",
             a.isEmpty() || bundleID.isEmpty() ? QVariant() : QVariant(a.endsWith(u'.' + bundleID) && a.size() > bundleID.size() + 1 ? 1 : 0));
    f.insert("teamMatchesApplicationIdentifier", Finding(!a.isEmpty() && !t.isEmpty(), a.startsWith(t + u'.')));
    f.insert("profileMetadataAvailable", profileEntitlements.isEmpty() ? 0 : 1);
    f.insert("profileAllowsSignedApplicationIdentifier", Finding(!r.isEmpty() && !a.isEmpty(), Allows(r, a)));
    f.insert("note", QStringLiteral("仅核对安装包声明的标识关系，不验证签名信任，不包含证书、密钥、设备标识或书签。null 表示无法判定。"));
    f.insert("bundleID", bundleID);
    // Rebuilds the full identifier from the profile's prefix, because the profile pattern includes
    // it: "T1.*" is tested against "T1.com.foo".
    f.insert("profileMatchesBundleID", Finding(validPattern && !bundleID.isEmpty(), Allows(r, prefix + u'.' + bundleID)));
    f.insert("profileBundleIdentifier", profileBundle);
    // Left empty for a wildcard, which is no usable bundle id; the warning then words its advice
    // differently.
    f.insert("suggestedBundleIdentifier", validPattern && !profileBundle.contains(u'*') ? profileBundle : QString());
    f.insert("signedApplicationIdentifier", a);
    f.insert("profileApplicationIdentifier", r);
    // Has to follow the three inserts that Mismatch() reads. The consistent status needs both
    // identifiers present, yet some single findings may still be null.
    const bool mismatch = Mismatch(f);
    f.insert("identityStatus", mismatch ? "mismatch" : (!a.isEmpty() && !r.isEmpty() ? "metadata_consistent" : "unknown"));
    f.insert("signingAdvice",
             mismatch ? QStringLiteral("重签名时必须使主应用 Bundle ID、application-identifier 和描述文件授权匹配；分享/灵动岛扩展也需各自匹配的描述文件。"
                                       "优先保留原 Bundle ID。更换 Bundle ID 会建立新沙盒，请先备份；App Group 可用不能替代标识校验。此异常尚不能单独证明目录选择失败的根因。")
                      : QStringLiteral("这里只核对签名元数据；应用标识前缀可能与 Team ID 不同，需以描述文件为准。"));
    return f;
}

QString HVAIDirectorySigningWarning(const QVariantMap& findings) {
    if (!Mismatch(findings)) return {};
    const QString bundle = Str(findings, "bundleID");
    QString text = QStringLiteral("检测到当前软件 Bundle ID 与签名或描述文件的应用标识不一致，可能导致系统文件夹点“打开”无反应。\n\n当前 Bundle ID：%1")
                       .arg(bundle.isEmpty() ? QStringLiteral("未读取到") : bundle);
    const QString suggested = Str(findings, "suggestedBundleIdentifier");
    // QString::arg replaces each occurrence of %1, so one argument fills both places.
    if (!suggested.isEmpty())
        text += QStringLiteral("\n描述文件对应的 Bundle ID：%1\n\n请在签名软件中把软件的 Bundle ID 改成 %1 后重新签名安装，不要带前面的 App ID 前缀。").arg(suggested);
    else
        text += QStringLiteral("\n\n请让签名软件同步软件 Bundle ID、签名应用标识和描述文件的授权范围。通配描述文件不需要改成字面上的 *。");
    text += QStringLiteral("\n\n分享和灵动岛扩展也需匹配。更改 Bundle ID 可能成为新应用，请先备份项目和会话。");
    return text;
}

QVariantMap HVAIDirectoryPickerDiagnostics() {
    const QVariantMap info = fw::AppPaths::bundleInfo();
    const QString bundleID = Str(info, "CFBundleIdentifier");
    // An executable over the limit is treated like one whose entitlements cannot be read, which
    // turns the findings about it null.
    const auto executable = BoundedFile(QCoreApplication::applicationFilePath(), 64 * detail::kMiB);
    const QVariantMap entitlements = executable ? HVShareSignedEntitlements(*executable) : QVariantMap();
    const auto profileData = BoundedFile(QDir(fw::AppPaths::bundleRoot()).filePath(QStringLiteral("embedded.mobileprovision")), 4 * detail::kMiB);
    QVariantMap d = HVAIDirectorySigningChecks(bundleID, entitlements, profileData ? ProfileMetadata(*profileData) : QVariantMap());
    d.insert("bundleID", bundleID);
    d.insert("embeddedProfilePresent", profileData ? 1 : 0);
    d.insert("supportsOpeningDocumentsInPlace", fw::Flag(info, "LSSupportsOpeningDocumentsInPlace"));
    d.insert("fileSharingEnabled", fw::Flag(info, "UIFileSharingEnabled"));
    return d;
}

}  // namespace hvai
