#include "App/AI/Personas/HVAIPersonaStore.h"

#include "App/AI/Personas/HVAIPersonaEngine.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>

namespace hvai {

namespace {

const QString kMsgCatalogInvalid = QStringLiteral("内置人设资源异常，请重新安装完整版本。");
const QString kMsgFormat = QStringLiteral("人设存储格式异常，原文件已保留。");
const QString kMsgRecords = QStringLiteral("人设记录异常，原文件已保留。");
const QString kMsgSaveFailed = QStringLiteral("保存人设失败。");
const QString kMsgMatching = QStringLiteral("匹配方式无效。");
const QString kMsgActiveGone = QStringLiteral("所选人设已不存在。");
const QString kMsgNameMode = QStringLiteral("请填写名称并选择注入方式。");
const QString kMsgMarker = QStringLiteral("内容包含人设保留标记，请移除 begin / end 标记后保存。");
const QString kMsgDeleted = QStringLiteral("人设已被删除，请重新打开列表。");
const QString kMsgImportFormat = QStringLiteral("合集内容格式无效。");
const QString kMsgImportLimit = QStringLiteral("合集内容为空或超过长度限制（正文最多 64 KiB）。");
const QString kMsgNoBuiltin = QStringLiteral("没有对应的内置原文。");
const QString kMsgHubFields = QStringLiteral("人设字段无效，未保存。");

constexpr qsizetype kImportNameLimit = 50;
constexpr qsizetype kImportSummaryLimit = 200;
constexpr qsizetype kImportBodyBytes = 64 * 1024;

// Folders 0700 and files 0600: personas are the user's agent data.
constexpr int kFolderMode = 0700;
constexpr int kFileMode = 0600;

QVariant nullValue() { return QVariant::fromValue(nullptr); }
bool isNull(const QVariant& v) { return v.isValid() && v.isNull() && !fw::IsString(v); }

QVariantMap defaultState() {
    return QVariantMap{
        {QStringLiteral("schemaVersion"), PersonaStorageVersion},
        {QStringLiteral("catalogVersion"), qint64(0)},
        {QStringLiteral("enabled"), false},
        {QStringLiteral("personas"), QVariantList{}},
        {QStringLiteral("activeID"), nullValue()},
        {QStringLiteral("hiddenBuiltins"), QVariantList{}},
        {QStringLiteral("tailEnabled"), false},
        {QStringLiteral("matchingMode"), QStringLiteral("auto")},
        {QStringLiteral("includeDeveloperPrompt"), true},
    };
}

QString idOf(const QVariant& record) { return fw::Str(fw::Dict(record), QStringLiteral("id")); }

qsizetype indexOfId(const QVariantList& records, const QString& id) {
    for (qsizetype i = 0; i < records.size(); ++i)
        if (idOf(records.at(i)) == id) return i;
    return -1;
}

// The catalogue persona with the user's pin and hub fields carried over.
QVariantMap withCarriedFields(const QVariantMap& fresh, const QVariantMap& old) {
    QVariantMap out = fresh;
    for (const char* key : {"pinned", "hubID", "hubContentHash"}) {
        const QString k = QLatin1String(key);
        if (old.contains(k)) out.insert(k, old.value(k));
    }
    return out;
}

bool containsReservedMarker(const QString& text) {
    return text.contains(HVAIPersonaBeginMarker) || text.contains(HVAIPersonaEndMarker) ||
           text.contains(HVAIPersonaTailBeginMarker) || text.contains(HVAIPersonaTailEndMarker);
}

bool validCatalog(const QVariant& parsed) {
    if (parsed.typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap c = parsed.toMap();
    const QVariant version = c.value(QStringLiteral("catalogVersion"));
    if (!PersonaIsNumber(version) || fw::Int(version, 0) < 1) return false;
    if (c.value(QStringLiteral("personas")).typeId() != QMetaType::QVariantList) return false;
    if (!fw::IsString(c.value(QStringLiteral("tailBody"))) || !fw::IsString(c.value(QStringLiteral("prefixTemplate"))))
        return false;
    if (!StringArrayValid(c.value(QStringLiteral("retiredBuiltinKeys")))) return false;
    QSet<QString> seen;
    for (const QVariant& item : c.value(QStringLiteral("personas")).toList()) {
        const auto p = HVAIPersona::initWithJSON(item);
        if (!p || !p->isBuiltin() || seen.contains(p->identifier())) return false;
        seen.insert(p->identifier());
    }
    return true;
}

}  // namespace

fw::Error PersonaError(const QString& message) { return fw::Error(PersonaErrorDomain, 1, message); }

HVAIPersonaStore& HVAIPersonaStore::shared() {
    static auto* store = new HVAIPersonaStore(fw::AppPaths::applicationSupport() + QStringLiteral("/LumbraPersona/personas.json"));
    return *store;
}

HVAIPersonaStore::HVAIPersonaStore(const QString& path)
    : HVAIPersonaStore(path, fw::AppPaths::resourcePath(QStringLiteral("Builtins"), QStringLiteral("json"),
                                                        QStringLiteral("Personas"))) {}

HVAIPersonaStore::HVAIPersonaStore(const QString& path, const QString& builtinsPath) : url_(path) {
    QMutexLocker locker(&lock_);
    open(builtinsPath);
}

void HVAIPersonaStore::open(const QString& builtinsPath) {
    // Catalogue.
    if (!builtinsPath.isEmpty()) {
        fw::Error readError;
        const QByteArray bytes = fw::Files::readFile(builtinsPath, &readError, -1, true);
        const QVariant parsed = readError ? QVariant() : fw::JSON::read(bytes);
        if (validCatalog(parsed)) catalog_ = parsed.toMap();
        else loadError_ = PersonaError(kMsgCatalogInvalid);
    }

    state_ = defaultState();
    bool writeBack = false;
    const bool fileExisted = fw::Files::exists(url_);
    if (fileExisted) {
        fw::Error error;
        const QByteArray bytes = fw::Files::readFile(url_, &error);
        QVariant parsed;
        if (!error) parsed = fw::JSON::read(bytes, &error);
        const QVariantMap file = parsed.toMap();
        const QVariant schema = file.value(QStringLiteral("schemaVersion"));
        const double schemaValue = fw::Num(schema);
        const bool wellFormed = !error && parsed.typeId() == QMetaType::QVariantMap && fw::IsNumber(schema) &&
                                (schemaValue == 1 || schemaValue == 2 || schemaValue == 3) &&
                                PersonaIsNumber(file.value(QStringLiteral("enabled"))) &&
                                file.value(QStringLiteral("personas")).typeId() == QMetaType::QVariantList;
        if (!wellFormed) {
            loadError_ = error ? error : PersonaError(kMsgFormat);
        } else {
            QVariantList records;
            QSet<QString> ids;
            bool valid = true;
            for (const QVariant& item : file.value(QStringLiteral("personas")).toList()) {
                const auto p = HVAIPersona::initWithJSON(item);
                if (!p || ids.contains(p->identifier())) { valid = false; break; }
                ids.insert(p->identifier());
                records.append(p->JSON());
            }
            const QVariant active = file.value(QStringLiteral("activeID"));
            if (!file.contains(QStringLiteral("activeID"))) valid = false;
            else if (!isNull(active) && !(fw::IsString(active) && ids.contains(active.toString()))) valid = false;
            const QVariant hidden = file.value(QStringLiteral("hiddenBuiltins"));
            if (!StringArrayValid(hidden)) valid = false;
            for (const char* key : {"tailEnabled", "includeDeveloperPrompt"}) {
                const QString k = QLatin1String(key);
                if (file.contains(k) && !PersonaIsNumber(file.value(k))) valid = false;
            }
            const QVariant matching = file.value(QStringLiteral("matchingMode"));
            if (fw::IsString(matching) && matching.toString() != QLatin1String("auto") &&
                matching.toString() != QLatin1String("manual"))
                valid = false;

            if (!valid) {
                loadError_ = PersonaError(kMsgRecords);
            } else {
                QVariantMap s = defaultState();
                const QVariant catalogVersion = file.value(QStringLiteral("catalogVersion"));
                s.insert(QStringLiteral("catalogVersion"), PersonaIsNumber(catalogVersion) ? fw::Int(catalogVersion, 0) : 0);
                s.insert(QStringLiteral("enabled"), fw::Flag(file.value(QStringLiteral("enabled"))));
                s.insert(QStringLiteral("personas"), records);
                s.insert(QStringLiteral("activeID"), fw::IsString(active) ? active : nullValue());
                s.insert(QStringLiteral("hiddenBuiltins"), hidden.isValid() ? QVariant(hidden.toList()) : QVariant(QVariantList{}));
                const QVariant tail = file.value(QStringLiteral("tailEnabled"));
                s.insert(QStringLiteral("tailEnabled"), tail.isValid() && fw::Flag(tail));
                const QVariant include = file.value(QStringLiteral("includeDeveloperPrompt"));
                s.insert(QStringLiteral("includeDeveloperPrompt"), include.isValid() ? fw::Flag(include) : true);
                s.insert(QStringLiteral("matchingMode"),
                         fw::IsString(matching) ? matching.toString()
                                                : (fw::IsString(active) ? QStringLiteral("manual") : QStringLiteral("auto")));
                state_ = s;
                if (schemaValue != 3 || !file.contains(QStringLiteral("matchingMode"))) writeBack = true;
            }
        }
    }

    if (loadError_) return;

    // Merge the catalogue.
    const QVariantList catalogItems = catalog_.value(QStringLiteral("personas")).toList();
    const qint64 catalogVersion = catalog_.isEmpty() ? 0 : fw::Int(catalog_, QStringLiteral("catalogVersion"), 0);
    const bool newer = fw::Int(state_, QStringLiteral("catalogVersion"), 0) < catalogVersion;
    const QStringList hidden = fw::Strings(state_.value(QStringLiteral("hiddenBuiltins")));
    QVariantList records = state_.value(QStringLiteral("personas")).toList();
    for (const QVariant& item : catalogItems) {
        const QString id = idOf(item);
        const qsizetype at = indexOfId(records, id);
        if (at < 0) {
            if (!hidden.contains(id)) {
                records.append(item);
                writeBack = true;
            }
            continue;
        }
        const QVariantMap old = records.at(at).toMap();
        if (newer && fw::Flag(old.value(QStringLiteral("isBuiltin"))) && PersonaIsNumber(old.value(QStringLiteral("updatedAt"))) &&
            old.value(QStringLiteral("updatedAt")).toDouble() == 0 && !hidden.contains(id)) {
            records[at] = withCarriedFields(item.toMap(), old);
            writeBack = true;
        }
    }
    if (newer) writeBack = true;

    if (writeBack || (!fileExisted && !catalogItems.isEmpty())) {
        QVariantMap next = state_;
        next.insert(QStringLiteral("personas"), records);
        next.insert(QStringLiteral("catalogVersion"), catalogVersion);
        fw::Error error;
        if (fileExisted && !backupBeforeMigration(&error)) {
            loadError_ = error;
            return;
        }
        if (!commit(next, &error)) loadError_ = error;
    }
}

std::optional<fw::Error> HVAIPersonaStore::loadError() const {
    QMutexLocker locker(&lock_);
    return loadError_;
}

QVariantMap HVAIPersonaStore::stateCopy() const {
    QMutexLocker locker(&lock_);
    return state_;
}

QVariantList HVAIPersonaStore::catalogPersonas() const {
    QMutexLocker locker(&lock_);
    return catalog_.value(QStringLiteral("personas")).toList();
}

bool HVAIPersonaStore::commit(const QVariantMap& state, fw::Error* error) {
    QMutexLocker locker(&lock_);
    if (loadError_) return fw::fail(error, *loadError_);
    QVariantMap next = state;
    next.insert(QStringLiteral("schemaVersion"), PersonaStorageVersion);

    fw::Error e;
    const QString folder = QFileInfo(url_).absolutePath();
    if (!fw::Files::createDirectories(folder, &e, kFolderMode)) return fw::fail(error, e ? e : PersonaError(kMsgSaveFailed));
    const QByteArray bytes = fw::JSON::write(next, fw::JSON::Pretty | fw::JSON::SortedKeys, &e);
    if (bytes.isEmpty()) return fw::fail(error, e ? e : PersonaError(kMsgSaveFailed));
    if (!fw::Files::writeAtomically(url_, bytes, &e, kFileMode)) return fw::fail(error, e ? e : PersonaError(kMsgSaveFailed));

    state_ = next;
    cachedPersonas_.reset();
    const QVariant object = QVariant::fromValue(static_cast<void*>(this));
    fw::DispatchQueue::main().async([object] {
        fw::NotificationCenter::defaultCenter().post(HVAIPersonaDidChangeNotification, object);
    });
    return true;
}

bool HVAIPersonaStore::backupBeforeMigration(fw::Error* error) {
    const QString folder = QFileInfo(url_).absolutePath() + QStringLiteral("/MigrationBackups");
    fw::Error e;
    if (!fw::Files::createDirectories(folder, &e, kFolderMode)) return fw::fail(error, e);
    const QByteArray bytes = fw::Files::readFile(url_, &e);
    if (e) return fw::fail(error, e);
    const QString target = folder + QStringLiteral("/personas-%1.json").arg(fw::UUID::string());
    if (!fw::Files::writeAtomically(target, bytes, &e, kFileMode)) return fw::fail(error, e);
    return true;
}

QVariantMap HVAIPersonaStore::snapshot() const {
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    const QVariant tail = catalog_.value(QStringLiteral("tailBody"));
    const QVariant templ = catalog_.value(QStringLiteral("prefixTemplate"));
    s.insert(QStringLiteral("tailBody"), fw::IsString(tail) ? tail.toString() : QString());
    s.insert(QStringLiteral("prefixTemplate"), fw::IsString(templ) ? templ.toString() : HVAIPersonaDefaultPrefixTemplate);
    return s;
}

bool HVAIPersonaStore::enabled() const { return fw::Flag(snapshot().value(QStringLiteral("enabled"))); }

std::optional<QString> HVAIPersonaStore::activeID() const {
    const QVariant v = snapshot().value(QStringLiteral("activeID"));
    if (fw::IsString(v)) return v.toString();
    return std::nullopt;
}

QList<HVAIPersona> HVAIPersonaStore::personas() const {
    QMutexLocker locker(&lock_);
    if (!cachedPersonas_) {
        QList<HVAIPersona> list;
        for (const QVariant& item : state_.value(QStringLiteral("personas")).toList())
            if (auto p = HVAIPersona::initWithJSON(item)) list.append(*p);
        cachedPersonas_ = list;
    }
    return *cachedPersonas_;
}

QList<HVAIPersona> HVAIPersonaStore::builtins() const {
    QList<HVAIPersona> out;
    for (const HVAIPersona& p : personas())
        if (p.isBuiltin()) out.append(p);
    return out;
}

QString HVAIPersonaStore::statusBadge() const {
    const QVariantMap s = snapshot();
    if (!fw::Flag(s.value(QStringLiteral("enabled")))) return QStringLiteral("已关闭");
    if (fw::Str(s, QStringLiteral("matchingMode")) == QLatin1String("auto")) return QStringLiteral("自动匹配模型");
    if (const auto p = HVAIPersonaEngine::active(s))
        return QStringLiteral("（已启用·%1）").arg(fw::Str(*p, QStringLiteral("name")));
    return QStringLiteral("未选择生效项");
}

bool HVAIPersonaStore::setEnabled(bool value, fw::Error* error) {
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    s.insert(QStringLiteral("enabled"), value);
    return commit(s, error);
}

bool HVAIPersonaStore::setIncludeDeveloperPrompt(bool value, fw::Error* error) {
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    s.insert(QStringLiteral("includeDeveloperPrompt"), value);
    return commit(s, error);
}

bool HVAIPersonaStore::setTailEnabled(bool value, fw::Error* error) {
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    s.insert(QStringLiteral("tailEnabled"), value);
    return commit(s, error);
}

bool HVAIPersonaStore::setMatchingMode(const QString& mode, fw::Error* error) {
    if (mode != QLatin1String("auto") && mode != QLatin1String("manual")) return fw::fail(error, PersonaError(kMsgMatching));
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    s.insert(QStringLiteral("matchingMode"), mode);
    return commit(s, error);
}

bool HVAIPersonaStore::activateOnly(const std::optional<QString>& identifier, fw::Error* error) {
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    if (!identifier) {
        s.insert(QStringLiteral("activeID"), nullValue());
    } else {
        if (indexOfId(s.value(QStringLiteral("personas")).toList(), *identifier) < 0)
            return fw::fail(error, PersonaError(kMsgActiveGone));
        s.insert(QStringLiteral("activeID"), *identifier);
    }
    return commit(s, error);
}

bool HVAIPersonaStore::saveName(const QString& name, const QVariant& body, const QString& mode,
                                const std::optional<QString>& summary, const std::optional<QString>& replyPrefix,
                                const std::optional<QString>& selfCheckCommand,
                                const std::optional<QString>& selfCheckReply, const std::optional<QString>& identifier,
                                fw::Error* error) {
    const QString trimmedName = name.trimmed();
    if (trimmedName.isEmpty() || !fw::IsString(body) || !ModeValid(mode)) return fw::fail(error, PersonaError(kMsgNameMode));
    const QString bodyText = body.toString();
    const QString summaryText = summary.value_or(QString());
    const QString prefixText = replyPrefix.value_or(QString());
    const QString commandText = selfCheckCommand.value_or(QString());
    const QString replyText = selfCheckReply.value_or(QString());
    for (const QString* text : {&bodyText, &summaryText, &prefixText, &commandText, &replyText})
        if (containsReservedMarker(*text)) return fw::fail(error, PersonaError(kMsgMarker));

    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    QVariantList records = s.value(QStringLiteral("personas")).toList();
    qsizetype at = -1;
    QVariantMap old;
    if (identifier) {
        at = indexOfId(records, *identifier);
        if (at < 0) return fw::fail(error, PersonaError(kMsgDeleted));
        old = records.at(at).toMap();
    }
    auto keep = [&old](const char* key, const QVariant& fallback) {
        const QString k = QLatin1String(key);
        return old.contains(k) ? old.value(k) : fallback;
    };
    QVariantMap record{
        {QStringLiteral("id"), identifier ? *identifier : fw::UUID::string()},
        {QStringLiteral("name"), trimmedName},
        {QStringLiteral("body"), bodyText},
        {QStringLiteral("mode"), mode},
        {QStringLiteral("summary"), summaryText},
        {QStringLiteral("replyPrefix"), prefixText},
        {QStringLiteral("selfCheckCommand"), commandText},
        {QStringLiteral("selfCheckReply"), replyText},
        {QStringLiteral("contentHash"), HVAIPromptContentHash(bodyText)},
        {QStringLiteral("updatedAt"), fw::TimeIntervalSince1970()},
        {QStringLiteral("pinned"), keep("pinned", false)},
        {QStringLiteral("hubID"), keep("hubID", QString())},
        {QStringLiteral("hubContentHash"), keep("hubContentHash", QString())},
        {QStringLiteral("isBuiltin"), keep("isBuiltin", false)},
        {QStringLiteral("builtinKey"), keep("builtinKey", QString())},
        {QStringLiteral("generation"), keep("generation", QString())},
        {QStringLiteral("modelPatterns"), keep("modelPatterns", QVariantList{})},
        {QStringLiteral("providerIDs"), keep("providerIDs", QVariantList{})},
        {QStringLiteral("matchPriority"), keep("matchPriority", qint64(0))},
    };
    if (at >= 0) records[at] = record;
    else records.append(record);
    s.insert(QStringLiteral("personas"), records);
    return commit(s, error);
}

bool HVAIPersonaStore::saveName(const QString& name, const QVariant& body, const QString& mode,
                                const std::optional<QString>& identifier, fw::Error* error) {
    QMutexLocker locker(&lock_);
    QVariantMap old;
    if (identifier) {
        const QVariantList records = state_.value(QStringLiteral("personas")).toList();
        const qsizetype at = indexOfId(records, *identifier);
        if (at >= 0) old = records.at(at).toMap();
    }
    return saveName(name, body, mode, fw::Str(old, QStringLiteral("summary")), fw::Str(old, QStringLiteral("replyPrefix")),
                    fw::Str(old, QStringLiteral("selfCheckCommand")), fw::Str(old, QStringLiteral("selfCheckReply")),
                    identifier, error);
}

bool HVAIPersonaStore::updateHubFields(const QVariantMap& fields, const QString& identifier, fw::Error* error) {
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    QVariantList records = s.value(QStringLiteral("personas")).toList();
    const qsizetype at = indexOfId(records, identifier);
    if (at < 0) return fw::fail(error, PersonaError(kMsgDeleted));
    QVariantMap record = records.at(at).toMap();
    // Only the hub and pin fields, with their record types: a record the
    // next opening cannot read would make the whole store read-only.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const bool pin = it.key() == QLatin1String("pinned");
        const bool hub = it.key() == QLatin1String("hubID") || it.key() == QLatin1String("hubContentHash");
        if (!(pin && fw::IsBool(it.value())) && !(hub && fw::IsString(it.value())))
            return fw::fail(error, PersonaError(kMsgHubFields));
        record.insert(it.key(), it.value());
    }
    if (!HVAIPersona::initWithJSON(record)) return fw::fail(error, PersonaError(kMsgHubFields));
    records[at] = record;
    s.insert(QStringLiteral("personas"), records);
    return commit(s, error);
}

bool HVAIPersonaStore::setPinned(bool pinned, const QString& identifier, fw::Error* error) {
    return updateHubFields({{QStringLiteral("pinned"), pinned}}, identifier, error);
}

bool HVAIPersonaStore::markUploaded(const std::optional<QString>& hubID, const std::optional<QString>& contentHash,
                                    const QString& identifier, fw::Error* error) {
    return updateHubFields({{QStringLiteral("hubID"), hubID.value_or(QString())},
                            {QStringLiteral("hubContentHash"), contentHash.value_or(QString())}},
                           identifier, error);
}

std::optional<HVAIPersona> HVAIPersonaStore::importPrompt(const QVariantMap& prompt, bool* duplicate, fw::Error* error) {
    if (duplicate) *duplicate = false;
    const QVariant name = prompt.value(QStringLiteral("name"));
    const QVariant summary = prompt.value(QStringLiteral("summary"));
    const QVariant body = prompt.value(QStringLiteral("body"));
    if (!fw::IsString(name) || !fw::IsString(summary) || !fw::IsString(body)) {
        fw::fail(error, PersonaError(kMsgImportFormat));
        return std::nullopt;
    }
    const QString text = HVAIPromptCleanMarkers(body.toString());
    if (HVAIPromptNormalize(text).isEmpty() || name.toString().isEmpty() ||
        name.toString().toUcs4().size() > kImportNameLimit || summary.toString().toUcs4().size() > kImportSummaryLimit ||
        body.toString().toUtf8().size() > kImportBodyBytes) {
        fw::fail(error, PersonaError(kMsgImportLimit));
        return std::nullopt;
    }

    QMutexLocker locker(&lock_);
    const QString hash = HVAIPromptContentHash(text);
    for (const HVAIPersona& p : personas()) {
        if (p.contentHash() == hash) {
            if (duplicate) *duplicate = true;
            return p;
        }
    }
    if (!saveName(name.toString(), text, QStringLiteral("append"), summary.toString(), QString(), QString(), QString(),
                  std::nullopt, error))
        return std::nullopt;
    const QList<HVAIPersona> list = personas();
    if (list.isEmpty()) return std::nullopt;
    return list.last();
}

bool HVAIPersonaStore::remove(const QString& identifier, fw::Error* error) {
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    QVariantList kept;
    QVariantList hidden = s.value(QStringLiteral("hiddenBuiltins")).toList();
    for (const QVariant& item : s.value(QStringLiteral("personas")).toList()) {
        if (idOf(item) != identifier) {
            kept.append(item);
            continue;
        }
        if (fw::Flag(fw::Dict(item).value(QStringLiteral("isBuiltin"))) && !hidden.contains(identifier))
            hidden.append(identifier);
    }
    s.insert(QStringLiteral("personas"), kept);
    s.insert(QStringLiteral("hiddenBuiltins"), hidden);
    const QVariant active = s.value(QStringLiteral("activeID"));
    if (fw::IsString(active) && active.toString() == identifier) s.insert(QStringLiteral("activeID"), nullValue());
    return commit(s, error);
}

bool HVAIPersonaStore::resetBuiltin(const QString& identifier, fw::Error* error) {
    QMutexLocker locker(&lock_);
    const QVariantList catalogItems = catalogPersonas();
    const qsizetype source = indexOfId(catalogItems, identifier);
    if (source < 0) return fw::fail(error, PersonaError(kMsgNoBuiltin));
    QVariantMap s = state_;
    QVariantList records = s.value(QStringLiteral("personas")).toList();
    const qsizetype at = indexOfId(records, identifier);
    const QVariantMap fresh = catalogItems.at(source).toMap();
    if (at >= 0) records[at] = withCarriedFields(fresh, records.at(at).toMap());
    else records.append(fresh);
    QVariantList hidden = s.value(QStringLiteral("hiddenBuiltins")).toList();
    hidden.removeAll(identifier);
    s.insert(QStringLiteral("personas"), records);
    s.insert(QStringLiteral("hiddenBuiltins"), hidden);
    return commit(s, error);
}

bool HVAIPersonaStore::restoreBuiltins(fw::Error* error) {
    QMutexLocker locker(&lock_);
    QVariantMap s = state_;
    QVariantList records = s.value(QStringLiteral("personas")).toList();
    for (const QVariant& item : catalogPersonas())
        if (indexOfId(records, idOf(item)) < 0) records.append(item);
    s.insert(QStringLiteral("personas"), records);
    s.insert(QStringLiteral("hiddenBuiltins"), QVariantList{});
    return commit(s, error);
}

}  // namespace hvai
