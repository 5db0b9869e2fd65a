/*
 * Stores model connections in two places: the records as one list in Defaults, and the API key and
 * custom header values in the SecretStore under the connection's id. save builds a new record from
 * the fields it knows, compares identities to decide which learned results may stay, and writes
 * the secrets before the list, with undo steps in between. effectiveForProject picks the record
 * for a project or the default one, choices that setConnection makes and remove clears. One
 * recursive lock guards the list and those choices; reading a secret does not take it.
 */
#include "App/AI/Providers/HVAIConnections.h"

#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIOAuth.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/Foundation/UUID.h"

#include <mutex>

namespace hvai {

namespace {

// Recursive because effectiveForProject and setConnection call all() while holding it, and all()
// locks again; a plain mutex would deadlock there.
std::recursive_mutex& StoreLock() {
    static std::recursive_mutex mu;
    return mu;
}

// Allocated once and not destroyed, so it stays usable during shutdown. These names are the keys
// that save keeps in capabilities and testResults.
const QStringList& kCapabilities = *new QStringList{"text", "stream", "image", "tools", "thinking"};

QStringList AcceptedWires() {
    QStringList wires = HVAIThinkingWires(QStringLiteral("chat"));
    wires << "anthropic_budget" << "anthropic_adaptive" << "gemini_budget" << "gemini_level";
    return wires;
}

// The fallback stands in for a missing or non-text value, not for an empty one: with fallback
// "apiKey", a record without the key gives "apiKey" and a stored "" stays "".
QString OrEmpty(const QVariantMap& r, const char* key, const char* fallback = "") {
    const QVariant v = r.value(QLatin1String(key));
    return fw::IsString(v) ? v.toString() : QLatin1String(fallback);
}

// Decides whether earlier capabilities and test results still apply to a connection. Display
// names, model lists and overrides do not count. A missing text field equals an empty one, and a
// missing authMethod equals "apiKey", so a record that lacks these fields does not look changed.
bool SameIdentity(const QVariantMap& a, const QVariantMap& b) {
    for (const char* key : {"model", "baseURL", "protocol"})
        if (OrEmpty(a, key) != OrEmpty(b, key)) return false;
    if (OrEmpty(a, "authMethod", "apiKey") != OrEmpty(b, "authMethod", "apiKey")) return false;
    for (const char* key : {"oauthClientID", "userAgent", "customHeadersRevision"})
        if (OrEmpty(a, key) != OrEmpty(b, key)) return false;
    for (const char* key : {"allowHTTP", "allowLANHTTP"})
        if (fw::Flag(a, QLatin1String(key)) != fw::Flag(b, QLatin1String(key))) return false;
    return true;
}

}  // namespace

QVariantList HVAIConnections::all() {
    std::lock_guard<std::recursive_mutex> lock(StoreLock());
    return fw::Defaults::standard().array(kConnectionsKey);
}

QString HVAIConnections::secret(const QString& connectionID) {
    if (connectionID.isEmpty()) return {};
    return fw::SecretStore::standard().string(kConnectionKeyService, connectionID);
}

// Tells "no headers" from "cannot read them": a missing entry gives an empty map, while a keychain
// failure or unreadable data gives nullopt with error set. What was read goes through the same
// validation as in save.
std::optional<QVariantMap> HVAIConnections::customHeaders(const QString& connectionID, fw::Error* error) {
    if (connectionID.isEmpty()) return QVariantMap();
    QByteArray data;
    const int status = fw::SecretStore::standard().copy(kConnectionHeadersService, connectionID, &data);
    if (status == fw::errSecItemNotFound) return QVariantMap();
    if (status != fw::errSecSuccess) {
        fw::fail(error, HVAIError(status, QStringLiteral("无法读取请求头钥匙串，请解锁设备并检查签名权限。")));
        return std::nullopt;
    }
    const QVariant parsed = fw::JSON::read(data);
    if (!parsed.isValid()) {
        fw::fail(error, HVAIError(5, QStringLiteral("请求头钥匙串数据无效，请重新配置。")));
        return std::nullopt;
    }
    return HVAIValidatedCustomHeaders(parsed, error);
}

// key has three meanings: nullopt leaves the stored key alone, an empty string deletes it, and
// other text replaces it. customHeaders works alike: absent keeps the stored headers, an empty map
// removes them. The input checks come before the first keychain write, so a refused record changes
// nothing. If no default connection is set, the saved one becomes the default.
bool HVAIConnections::save(const QVariantMap& given, const std::optional<QString>& key, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> lock(StoreLock());
    fw::Defaults& defaults = fw::Defaults::standard();
    fw::SecretStore& keychain = fw::SecretStore::standard();

    // 1. Identity.
    const QVariant idValue = given.value(QStringLiteral("id"));
    if (!fw::IsString(idValue) || idValue.toString().isEmpty() || idValue.toString().size() > 128)
        return fw::fail(error, HVAIError(10, QStringLiteral("连接 ID 无效，请重新创建连接")));
    const QString id = idValue.toString();

    // 2. Headers.
    std::optional<QVariantMap> headers;
    if (given.contains(QStringLiteral("customHeaders"))) {
        headers = HVAIValidatedCustomHeaders(given.value(QStringLiteral("customHeaders")), error);
        if (!headers) return false;
    }

    // 3-8. Plain fields.
    QVariantMap rec;
    for (const char* k : {"id", "name", "protocol", "baseURL", "model"}) {
        const QString name = QLatin1String(k);
        // Missing and null fields become empty text, but a number or a list is refused, so all
        // five fields are present as strings in the record.
        if (!given.contains(name) || !given.value(name).isValid() || given.value(name).isNull()) {
            rec.insert(name, QString());
        } else if (!fw::IsString(given.value(name))) {
            return fw::fail(error, HVAIError(11, QStringLiteral("连接设置包含非文本字段")));
        } else {
            rec.insert(name, given.value(name).toString());
        }
    }
    // These are optional: a non-text value is left out without an error, whereas authMethod with
    // an unknown text fails the save below.
    for (const char* k : {"authMethod", "oauthClientID", "oauthProjectID"})
        if (fw::IsString(given.value(QLatin1String(k)))) rec.insert(QLatin1String(k), given.value(QLatin1String(k)));
    if (rec.contains(QStringLiteral("authMethod"))) {
        const QString method = rec.value(QStringLiteral("authMethod")).toString();
        if (method != QLatin1String("apiKey") && method != QLatin1String("oauth"))
            return fw::fail(error, HVAIError(11, QStringLiteral("鉴权方式无效")));
    }
    if (Str(rec, QStringLiteral("protocol")).isEmpty()) rec.insert(QStringLiteral("protocol"), QStringLiteral("chat"));
    rec.insert(QStringLiteral("allowLANHTTP"), fw::Flag(given, QStringLiteral("allowLANHTTP")));
    // Tools are on unless switched off: a record without the field stores 1, one with false stores
    // 0.
    rec.insert(QStringLiteral("toolsEnabled"),
               qint64(given.contains(QStringLiteral("toolsEnabled")) ? (fw::Flag(given, QStringLiteral("toolsEnabled")) ? 1 : 0) : 1));
    const auto userAgent = HVAIUserAgent(given, error);
    if (!userAgent) return false;
    if (!userAgent->isEmpty()) rec.insert(QStringLiteral("userAgent"), *userAgent);
    rec.insert(QStringLiteral("allowHTTP"), fw::Flag(given, QStringLiteral("allowHTTP")));
    rec.insert(QStringLiteral("omitStreamUsage"), fw::Flag(given, QStringLiteral("omitStreamUsage")));
    const QString adapter = Str(given, QStringLiteral("balanceAdapter"));
    if (adapter == QLatin1String("auto") || adapter == QLatin1String("off") || adapter == QLatin1String("sub2api"))
        rec.insert(QStringLiteral("balanceAdapter"), adapter);

    // 9. Address.
    QVariantMap probe = rec;
    // The address is tested with allowHTTP forced on for connections without OAuth, so that flag
    // alone cannot stop their save. rec keeps the flag as given, and effectiveForProject tests the
    // address with that value.
    if (Str(rec, QStringLiteral("authMethod")) != QLatin1String("oauth")) probe.insert(QStringLiteral("allowHTTP"), true);
    if (!HVAIEndpoint(probe, false, error).isValid()) return false;

    // 10. Name.
    if (Str(rec, QStringLiteral("name")).isEmpty()) {
        const QString host = QUrl(Str(rec, QStringLiteral("baseURL")).trimmed()).host();
        rec.insert(QStringLiteral("name"), host.isEmpty() ? QStringLiteral("模型连接") : host);
    }

    // 11. Models.
    QStringList models;
    // Keeps the given order and the first of any duplicates: ["a", "", "a", 5, "b"] becomes ["a",
    // "b"]. The cap of 10000 counts accepted names, not entries read.
    for (const QVariant& m : fw::Arr(given, QStringLiteral("models"))) {
        if (models.size() >= 10000) break;
        if (!fw::IsString(m)) continue;
        const QString s = m.toString();
        if (s.isEmpty() || s.size() > 255 || models.contains(s)) continue;
        models.append(s);
    }
    rec.insert(QStringLiteral("models"), QVariantList(models.cbegin(), models.cend()));

    // 12. Discovery note.
    if (fw::IsString(given.value(QStringLiteral("modelDiscovery"))))
        rec.insert(QStringLiteral("modelDiscovery"), given.value(QStringLiteral("modelDiscovery")).toString().left(2000));

    // 13. Thinking overrides.
    if (given.value(QStringLiteral("thinkingOverrides")).typeId() == QMetaType::QVariantMap) {
        const QStringList wires = AcceptedWires();
        QVariantMap out;
        const QVariantMap in = given.value(QStringLiteral("thinkingOverrides")).toMap();
        // QVariantMap iterates in key order, so when more than 200 entries qualify, those with the
        // smallest keys stay. Skipped entries do not use up the limit.
        for (auto it = in.cbegin(); it != in.cend() && out.size() < 200; ++it) {
            if (it.key().size() > 4096 || it.value().typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap entry = it.value().toMap();
            const QString wire = Str(entry, QStringLiteral("wire"));
            if (!wires.contains(wire)) continue;
            QStringList levels;
            for (const QString& level : fw::Strings(entry.value(QStringLiteral("levels"))))
                if (HVAIEffortLevels().contains(level) && !levels.contains(level)) levels.append(level);
            out.insert(it.key(), QVariantMap{{"wire", wire}, {"levels", QVariantList(levels.cbegin(), levels.cend())}});
        }
        rec.insert(QStringLiteral("thinkingOverrides"), out);
    }

    // 14. Model metadata.
    const QString metadataScope = HVAIModelMetadataScope(given);
    // Metadata belongs to the scope it was learned under. If the scope computed from the given
    // fields differs from the one that came with the data, both are left out of the new record.
    if (Str(given, QStringLiteral("modelMetadataScope")) == metadataScope &&
        fw::IsString(given.value(QStringLiteral("modelMetadataScope"))) &&
        given.value(QStringLiteral("modelMetadata")).typeId() == QMetaType::QVariantMap) {
        QVariantMap out;
        qint64 total = 0;
        const QVariantMap in = given.value(QStringLiteral("modelMetadata")).toMap();
        for (auto it = in.cbegin(); it != in.cend() && out.size() < 2000; ++it) {
            if (it.key().isEmpty() || it.key().size() > 255) continue;
            const QVariantMap reduced = HVAISanitizeModelMetadata(it.value());
            const qint64 size = fw::JSON::write(reduced).size() + it.key().toUtf8().size();
            // The budget of 512 KiB covers the JSON and the UTF-8 key of the kept models. At a
            // total of 524000, an entry of 300 bytes would make 524300, so the loop stops there
            // and the later keys are left out too.
            if (total + size > 524288) break;
            if (reduced.isEmpty()) continue;
            out.insert(it.key(), reduced);
            total += size;
        }
        rec.insert(QStringLiteral("modelMetadata"), out);
        rec.insert(QStringLiteral("modelMetadataScope"), metadataScope);
    }

    // 15. Capability overrides.
    if (given.value(QStringLiteral("capabilityOverrides")).typeId() == QMetaType::QVariantMap) {
        QVariantMap out;
        const QVariantMap in = given.value(QStringLiteral("capabilityOverrides")).toMap();
        for (auto it = in.cbegin(); it != in.cend() && out.size() < 200; ++it) {
            if (it.key().size() > 4096 || it.value().typeId() != QMetaType::QVariantMap) continue;
            QVariantMap kept;
            for (const char* cap : {"image", "tools"}) {
                const QString v = Str(it.value().toMap(), QLatin1String(cap));
                if (v == QLatin1String("supported") || v == QLatin1String("unsupported")) kept.insert(QLatin1String(cap), v);
            }
            if (!kept.isEmpty()) out.insert(it.key(), kept);
        }
        rec.insert(QStringLiteral("capabilityOverrides"), out);
    }

    // 16-17. Header facts.
    QVariantList list = defaults.array(kConnectionsKey);
    QList<QVariantMap> stored;
    for (const QVariant& r : list)
        if (Str(r.toMap(), QStringLiteral("id")) == id) stored.append(r.toMap());
    // These two fields are taken from the stored record and not from the caller, whose copy is
    // ignored.
    for (const QVariantMap& s : stored)
        for (const char* k : {"customHeaderNames", "customHeadersRevision"})
            if (s.contains(QLatin1String(k))) rec.insert(QLatin1String(k), s.value(QLatin1String(k)));
    if (headers) {
        QStringList names = headers->keys();
        std::sort(names.begin(), names.end());
        rec.insert(QStringLiteral("customHeaderNames"), QVariantList(names.cbegin(), names.cend()));
        // Saving with headers makes a new revision even if they are unchanged, so SameIdentity
        // fails against a stored record and its old capabilities and test results are dropped. The
        // record gets the header names; the values go to the keychain in step 23.
        rec.insert(QStringLiteral("customHeadersRevision"), fw::UUID::string());
    }

    // 18. Identity test.
    bool identity = true;
    // With no stored record the loop does not run and identity stays true, so a new connection can
    // bring along results gathered before its first save.
    for (const QVariantMap& s : stored) identity = identity && SameIdentity(s, rec);

    // 19. Capabilities.
    const QString capabilityScope = HVAICapabilityScope(rec);
    if (identity && given.value(QStringLiteral("capabilities")).typeId() == QMetaType::QVariantMap &&
        (!given.contains(QStringLiteral("capabilitiesScope")) ||
         Str(given, QStringLiteral("capabilitiesScope")) == capabilityScope)) {
        QVariantMap out;
        const QVariantMap in = given.value(QStringLiteral("capabilities")).toMap();
        for (const QString& cap : kCapabilities) {
            const QString v = Str(in, cap);
            // "unsupported" is stored as "unknown": {"image": "unsupported"} becomes {"image":
            // "unknown"}. In capabilityOverrides, by contrast, "unsupported" is kept.
            if (v == QLatin1String("supported")) out.insert(cap, v);
            else if (v == QLatin1String("unsupported") || v == QLatin1String("unknown")) out.insert(cap, QStringLiteral("unknown"));
        }
        rec.insert(QStringLiteral("capabilities"), out);
        rec.insert(QStringLiteral("capabilitiesScope"), capabilityScope);
    }

    // 20. Test results.
    if (identity && !key && given.value(QStringLiteral("testResults")).typeId() == QMetaType::QVariantMap) {
        const QString currentKey = secret(id);
        QVariantMap out;
        const QVariantMap in = given.value(QStringLiteral("testResults")).toMap();
        for (const QString& cap : kCapabilities) {
            if (in.value(cap).typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap entry = in.value(cap).toMap();
            const QString state = Str(entry, QStringLiteral("state"));
            if (state != QLatin1String("pass") && state != QLatin1String("fail") && state != QLatin1String("unknown")) continue;
            out.insert(cap, QVariantMap{{"state", state},
                                        {"detail", Str(entry, QStringLiteral("detail")).left(1200)},
                                        {"diagnostics", HVAISanitizeProbeDiagnostics(entry.value(QStringLiteral("diagnostics")), currentKey)}});
        }
        rec.insert(QStringLiteral("testResults"), out);
        if (fw::IsNumber(given.value(QStringLiteral("testedAt"))))
            rec.insert(QStringLiteral("testedAt"), given.value(QStringLiteral("testedAt")));
    }

    // 21. A new key invalidates everything learned.
    if (key) {
        // An empty key, which means deletion, counts as new too. The thinking and capability
        // overrides stay.
        for (const char* k : {"capabilities", "capabilitiesScope", "testResults", "modelMetadata", "modelMetadataScope"})
            rec.remove(QLatin1String(k));
    }

    // 22. Key. What was stored before is kept so that a later failure
    // (headers, the record list) can put it back: a failed save never
    // leaves a new key beside the old record.
    QByteArray previousKey;
    const bool hadKey = key && keychain.copy(kConnectionKeyService, id, &previousKey) == fw::errSecSuccess;
    auto restoreKey = [&] {
        if (!key) return;
        if (hadKey)
            keychain.set(kConnectionKeyService, id, previousKey, fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        else
            keychain.remove(kConnectionKeyService, id);
    };
    QByteArray previousHeaders;
    const bool hadHeaders = headers && keychain.copy(kConnectionHeadersService, id, &previousHeaders) == fw::errSecSuccess;
    auto restoreHeaders = [&] {
        if (!headers) return;
        if (hadHeaders)
            keychain.set(kConnectionHeadersService, id, previousHeaders, fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        else
            keychain.remove(kConnectionHeadersService, id);
    };
    // Deleting a key that does not exist counts as done. A failure here needs no undo, since
    // nothing else has been written yet.
    if (key && key->isEmpty()) {
        const int status = keychain.remove(kConnectionKeyService, id);
        if (status != fw::errSecSuccess && status != fw::errSecItemNotFound)
            return fw::fail(error, HVAIError(status, QStringLiteral("钥匙串密钥删除失败；设置未保存")));
    } else if (key) {
        if (key->size() > 16384) return fw::fail(error, HVAIError(12, QStringLiteral("密钥过长")));
        const int status = keychain.set(kConnectionKeyService, id, key->toUtf8(),
                                        fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        if (status != fw::errSecSuccess)
            return fw::fail(error, HVAIError(status, QStringLiteral("钥匙串保存失败（%1）；设置未保存，请检查签名权限").arg(status)));
    }

    // 23. Headers.
    if (headers) {
        int status;
        if (headers->isEmpty()) {
            status = keychain.remove(kConnectionHeadersService, id);
            if (status == fw::errSecItemNotFound) status = fw::errSecSuccess;
        } else {
            status = keychain.set(kConnectionHeadersService, id, fw::JSON::write(*headers),
                                  fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        }
        if (status != fw::errSecSuccess) {
            restoreHeaders();
            restoreKey();
            return fw::fail(error, HVAIError(status, QStringLiteral("请求头钥匙串保存失败；连接设置未保存。")));
        }
    }

    // 24. List.
    bool replaced = false;
    // An existing record keeps its position in the list; a new one goes to the end.
    for (QVariant& r : list) {
        if (Str(r.toMap(), QStringLiteral("id")) == id) {
            r = rec;
            replaced = true;
            break;
        }
    }
    if (!replaced) list.append(rec);
    // The list is written after the secrets because it makes the new settings visible; if that
    // fails, both secrets are put back to match the old record.
    if (!defaults.set(kConnectionsKey, list, error)) {
        restoreHeaders();
        restoreKey();
        return false;
    }

    // 25. Default.
    if (defaults.string(kDefaultConnectionKey).isEmpty() ||
        !fw::IsString(defaults.object(kDefaultConnectionKey)))
        defaults.set(kDefaultConnectionKey, id);
    return true;
}

// The order matters: logout is given the full record, so it runs before the record leaves the
// list. It is also called without the lock held, so it does not keep other callers of the store
// waiting.
void HVAIConnections::remove(const QString& connectionID) {
    fw::SecretStore& keychain = fw::SecretStore::standard();
    keychain.remove(kConnectionHeadersService, connectionID);
    // Signing out drops the local OAuth credential and, where the provider
    // allows it, revokes the grant.
    for (const QVariant& r : all())
        if (Str(r.toMap(), QStringLiteral("id")) == connectionID)
            HVAIOAuth::shared().logout(r.toMap(), [](std::optional<QVariantMap>, const fw::Error&) {});

    std::lock_guard<std::recursive_mutex> lock(StoreLock());
    fw::Defaults& defaults = fw::Defaults::standard();
    // Read again under the lock, since the list may have changed after all() returned.
    QVariantList list = defaults.array(kConnectionsKey);
    QVariantList kept;
    for (const QVariant& r : list)
        if (Str(r.toMap(), QStringLiteral("id")) != connectionID) kept.append(r);
    defaults.set(kConnectionsKey, kept);
    keychain.remove(kConnectionKeyService, connectionID);
    // No other connection is promoted: until one is chosen or saved, effectiveForProject finds no
    // default.
    if (defaults.string(kDefaultConnectionKey) == connectionID) defaults.remove(kDefaultConnectionKey);
    QVariantMap projects = defaults.dictionary(kProjectConnectionsKey);
    // erase returns the next entry, so the iterator is advanced by hand only when nothing was
    // erased. Projects that used this connection fall back to the default.
    for (auto it = projects.begin(); it != projects.end();) {
        if (Str(it.value()) == connectionID) it = projects.erase(it);
        else ++it;
    }
    defaults.set(kProjectConnectionsKey, projects);
}

// A project's own choice comes before the default. If the chosen id has no record, the result is
// nullopt; the default is not tried in that case.
std::optional<QVariantMap> HVAIConnections::effectiveForProject(const QString& projectID) {
    std::lock_guard<std::recursive_mutex> lock(StoreLock());
    fw::Defaults& defaults = fw::Defaults::standard();
    QString wanted;
    bool fromProject = false;
    if (!projectID.isEmpty()) {
        wanted = Str(defaults.dictionary(kProjectConnectionsKey).value(projectID));
        fromProject = !wanted.isEmpty();
    }
    if (!fromProject) wanted = Str(defaults.object(kDefaultConnectionKey));
    if (wanted.isEmpty()) return std::nullopt;
    for (const QVariant& r : all()) {
        QVariantMap record = r.toMap();
        if (Str(record, QStringLiteral("id")) != wanted) continue;
        // source and endpoint are added to the returned copy and not stored; save would leave them
        // out if the record came back to it.
        record.insert(QStringLiteral("source"), fromProject ? QStringLiteral("project") : QStringLiteral("global"));
        // An unusable address does not hide the record: it is returned without a newly computed
        // "endpoint".
        const QUrl endpoint = HVAIEndpoint(record, false);
        if (endpoint.isValid() && !endpoint.isEmpty())
            record.insert(QStringLiteral("endpoint"), endpoint.toString(QUrl::FullyEncoded));
        return record;
    }
    return std::nullopt;
}

// An empty connectionID clears a choice, and an empty projectID means the default: ("a", "p")
// binds project p to a, ("", "p") unbinds it, ("a", "") sets the default and ("", "") removes it.
// An id without a record is ignored.
void HVAIConnections::setConnection(const QString& connectionID, const QString& projectID) {
    std::lock_guard<std::recursive_mutex> lock(StoreLock());
    fw::Defaults& defaults = fw::Defaults::standard();
    if (!connectionID.isEmpty()) {
        bool known = false;
        for (const QVariant& r : all()) known = known || Str(r.toMap(), QStringLiteral("id")) == connectionID;
        if (!known) return;
    }
    if (!projectID.isEmpty()) {
        QVariantMap projects = defaults.dictionary(kProjectConnectionsKey);
        if (connectionID.isEmpty()) projects.remove(projectID);
        else projects.insert(projectID, connectionID);
        defaults.set(kProjectConnectionsKey, projects);
    } else if (connectionID.isEmpty()) {
        defaults.remove(kDefaultConnectionKey);
    } else {
        defaults.set(kDefaultConnectionKey, connectionID);
    }
}

}  // namespace hvai
