// Git preferences: global settings, project override, push consents,
// accounts with keychain tokens, the credential choice and the archive log.

#include "App/Git/FWKGitPreferences.h"

#include "App/Git/FWKGitService.h"
#include "App/Git/GitSupport.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QUrl>

namespace fwk {

using namespace git;

namespace {
const QString kSettingsFile = QStringLiteral(".tessary-git-settings.json");
const QString kEventsFile = QStringLiteral(".tessary-git-events.json");
const QString kGlobalKey = QStringLiteral("GitGlobalSettings");
const QString kAccountsKey = QStringLiteral("GitAccounts");
const QString kConsentsKey = QStringLiteral("GitLocalPushConsents");

const QStringList kStringKeys = {"name", "email", "template", "pushURL", "pushBranch", "authMode", "authURL",
                                 "account"};
const QStringList kNumberKeys = {"override", "enabled", "afterSave", "afterBuild", "protect", "delay", "push"};
const QStringList kMergedKeys = {"name", "email", "enabled", "afterSave", "afterBuild", "protect", "delay",
                                 "template"};

bool IsNumberOrBool(const QVariant& v) { return fw::IsNumber(v) || fw::IsBool(v); }
}  // namespace

namespace git {

QVariant ReadJSON(const QString& path) {
    fw::Error e;
    const QByteArray data = fw::Files::readFile(path, &e, -1, true);
    if (e) return {};
    fw::Error parse;
    QVariant value = fw::JSON::read(data, &parse);
    if (parse) return {};
    return value;
}

bool WriteJSON(const QVariant& value, const QString& path, fw::Error* error) {
    fw::Error e;
    const QByteArray data = fw::JSON::write(value, fw::JSON::Pretty, &e);
    if (e) return fw::fail(error, e);
    return fw::Files::writeAtomically(path, data, error);
}

bool WriteSideFile(const QVariant& value, const QString& root, const QString& name, fw::Error* error) {
    // Only a real metadata folder of this project is touched; a link or a
    // ".git" file pointing elsewhere is left alone (the record is still written).
    const QString meta = root + QStringLiteral("/.git");
    if (fw::Files::isDirectory(meta) && !fw::Files::isSymlink(meta)) {
        const QString exclude = meta + QStringLiteral("/info/exclude");
        const QByteArray rule = QByteArrayLiteral(".tessary-*");
        // An exclude file that exists but cannot be read is left alone: the
        // rule written over it would take the repository's own rules away.
        fw::Error readError;
        const bool exists = fw::Files::exists(exclude);
        const QByteArray current = exists ? fw::Files::readFile(exclude, &readError, -1, true) : QByteArray();
        bool present = false;
        for (const QByteArray& line : current.split('\n')) present = present || line.trimmed() == rule;
        if (!present && !readError && !fw::Files::isSymlink(meta + QStringLiteral("/info")) && !fw::Files::isSymlink(exclude) &&
            fw::Files::createDirectories(meta + QStringLiteral("/info"), nullptr)) {
            QByteArray next = current;
            if (!next.isEmpty() && !next.endsWith('\n')) next += '\n';
            next += "# Lumbra local state\n" + rule + '\n';
            fw::Files::writeAtomically(exclude, next, nullptr);
        }
    }
    return WriteJSON(value, root + QLatin1Char('/') + name, error);
}

}  // namespace git

QVariantMap FWKGitPreferences::validSettings(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap in = value.toMap();
    QVariantMap out;
    for (const QString& key : kStringKeys)
        if (in.contains(key) && fw::IsString(in.value(key))) out.insert(key, in.value(key));
    for (const QString& key : kNumberKeys)
        if (in.contains(key) && IsNumberOrBool(in.value(key))) out.insert(key, in.value(key));
    return out;
}

QVariantMap FWKGitPreferences::global() {
    auto& defaults = fw::Defaults::standard();
    QVariantMap out{
        {"name", defaults.string(QStringLiteral("GitAuthor"))},
        {"email", defaults.string(QStringLiteral("GitEmail"))},
        {"enabled", false},
        {"afterSave", true},
        {"afterBuild", true},
        {"protect", true},
        {"delay", 30},
        {"template", QStringLiteral("存档 {project} · {trigger} · {date}")},
        {"push", false},
    };
    const QVariantMap stored = validSettings(defaults.object(kGlobalKey));
    for (auto it = stored.begin(); it != stored.end(); ++it) out.insert(it.key(), it.value());
    // Automatic upload is a project decision only.
    out.insert(QStringLiteral("push"), false);
    return out;
}

void FWKGitPreferences::saveGlobal(const QVariantMap& settings) {
    QVariantMap copy = settings;
    copy.remove(QStringLiteral("push"));
    fw::Defaults::standard().set(kGlobalKey, copy);
}

QVariantMap FWKGitPreferences::project(const QString& root) {
    return validSettings(ReadJSON(root + '/' + kSettingsFile));
}

QString FWKGitPreferences::consentKey(const QString& root) {
    const QString documents = fw::AppPaths::documents();
    if (root.startsWith(documents + '/')) return root.mid(documents.size() + 1);
    return fw::Files::resolvingSymlinksInPath(root);
}

bool FWKGitPreferences::saveProject(const QVariantMap& settings, const QString& root, fw::Error* error) {
    Lease lease = FWKGitLease::tryWrite();
    if (!lease) return Fail(error, QStringLiteral("Git 正在处理，请稍后保存设置。"));
    const QVariantMap filtered = validSettings(settings);
    if (!WriteJSON(filtered, root + '/' + kSettingsFile, error)) return false;
    if (!fw::Flag(filtered, QStringLiteral("push"))) {
        auto& defaults = fw::Defaults::standard();
        QVariantMap consents = defaults.dictionary(kConsentsKey);
        if (consents.remove(consentKey(root))) defaults.set(kConsentsKey, consents);
    }
    return true;
}

void FWKGitPreferences::confirmPushURL(const QString& url, const QString& branch, const QString& root) {
    auto& defaults = fw::Defaults::standard();
    QVariantMap consents = defaults.dictionary(kConsentsKey);
    consents.insert(consentKey(root), QVariantMap{{"url", url.isNull() ? QString("") : url},
                                                  {"branch", branch.isNull() ? QString("") : branch}});
    defaults.set(kConsentsKey, consents);
}

FWKGitEffectiveSettings FWKGitPreferences::effective(const QString& root) {
    QVariantMap out = global();
    const QVariantMap proj = project(root);
    const bool overrides = fw::Flag(proj, QStringLiteral("override"));
    if (overrides)
        for (const QString& key : kMergedKeys)
            if (proj.contains(key)) out.insert(key, proj.value(key));
    out.insert(QStringLiteral("source"), overrides ? QStringLiteral("项目覆盖") : QStringLiteral("全局继承"));
    const QVariantMap consent =
        fw::Dict(fw::Defaults::standard().dictionary(kConsentsKey).value(consentKey(root)));
    const bool consented = !consent.isEmpty() && proj.contains("pushURL") && proj.contains("pushBranch") &&
                           fw::IsString(consent.value("url")) && fw::IsString(consent.value("branch")) &&
                           consent.value("url").toString() == proj.value("pushURL").toString() &&
                           consent.value("branch").toString() == proj.value("pushBranch").toString();
    out.insert(QStringLiteral("push"), (fw::Flag(proj, QStringLiteral("push")) && consented) ? 1 : 0);
    out.insert(QStringLiteral("pushURL"), fw::Str(proj, QStringLiteral("pushURL")));
    out.insert(QStringLiteral("pushBranch"), fw::Str(proj, QStringLiteral("pushBranch")));
    return out;
}

QString FWKGitPreferences::origin(const QString& url) {
    const QUrl u(url);
    if (u.host().isEmpty()) return {};
    QString out = u.scheme().toLower() + QStringLiteral("://") + u.host().toLower();
    if (u.port() >= 0) out += ':' + QString::number(u.port());
    return out;
}

QString FWKGitPreferences::repositoryKey(const QString& url) { return CredentialKey(url); }

QVariantList FWKGitPreferences::accounts() {
    QVariantList out;
    for (const QVariant& v : fw::Defaults::standard().array(kAccountsKey))
        if (v.typeId() == QMetaType::QVariantMap) out.append(v);
    return out;
}

QString FWKGitPreferences::secretURL(const QVariantMap& account) {
    return QStringLiteral("%1/.holvane-account/%2").arg(fw::Str(account, "origin"), fw::Str(account, "id"));
}

bool FWKGitPreferences::saveAccount(const QVariantMap& account, const QString& token, fw::Error* error) {
    const QString normalised = origin(fw::Str(account, "origin"));
    const QString username = fw::Str(account, "username");
    if (!normalised.startsWith(QLatin1String("https://")) || username.isEmpty())
        return Fail(error, QStringLiteral("请填写 HTTPS 服务地址和账号。"));
    QString id = fw::Str(account, "id");
    if (id.isEmpty()) id = fw::UUID::string();
    const bool isDefault = fw::Flag(account, "default");
    const QVariantMap record{{"id", id}, {"origin", normalised}, {"username", username}, {"default", isDefault}};
    const QString secret = secretURL(record);
    if (token.isEmpty() && fw::Str(FWKGitService::credentialForURL(secret), "token").isEmpty())
        return Fail(error, QStringLiteral("新账号需要填写 PAT。"));
    if (!token.isEmpty() && !FWKGitService::saveCredentialForURL(secret, username, token, error)) return false;
    QVariantList list;
    for (const QVariant& v : accounts()) {
        QVariantMap other = v.toMap();
        if (fw::Str(other, "id") == id) {
            if (secretURL(other) != secret) FWKGitService::deleteCredentialForURL(secretURL(other));
            continue;
        }
        if (isDefault && fw::Str(other, "origin") == normalised) other.insert("default", false);
        list.append(other);
    }
    list.append(record);
    return fw::Defaults::standard().set(kAccountsKey, list, error);
}

void FWKGitPreferences::deleteAccount(const QString& accountID) {
    QVariantList list;
    for (const QVariant& v : accounts()) {
        const QVariantMap other = v.toMap();
        if (fw::Str(other, "id") == accountID) {
            FWKGitService::deleteCredentialForURL(secretURL(other));
            continue;
        }
        list.append(other);
    }
    fw::Defaults::standard().set(kAccountsKey, list);
}

QVariantMap FWKGitPreferences::credential(const QString& url, const QString& root) {
    const QVariantMap proj = project(root);
    const bool hasMode = proj.contains("authMode");
    const QString mode = hasMode ? fw::Str(proj, "authMode") : QStringLiteral("inherit");
    if (mode == QLatin1String("none")) return {};
    if (mode != QLatin1String("inherit") && CredentialKey(url) != fw::Str(proj, "authURL")) return {};
    if (mode == QLatin1String("repository")) return FWKGitService::credentialForURL(url);
    if (mode == QLatin1String("inherit") && !hasMode) {
        const QVariantMap own = FWKGitService::credentialForURL(url);
        if (!fw::Str(own, "token").isEmpty()) return own;
    }
    const QString wanted = origin(url);
    const bool byID = mode == QLatin1String("account");
    for (const QVariant& v : accounts()) {
        const QVariantMap account = v.toMap();
        if (fw::Str(account, "origin") != wanted) continue;
        if (byID ? fw::Str(account, "id") != fw::Str(proj, "account") : !fw::Flag(account, "default")) continue;
        const QString token = fw::Str(FWKGitService::credentialForURL(secretURL(account)), "token");
        if (token.isEmpty()) return {};
        return QVariantMap{{"username", fw::Str(account, "username")}, {"token", token}};
    }
    return {};
}

QVariantList FWKGitPreferences::records(const QString& root) {
    QVariantList out;
    for (const QVariant& v : fw::Arr(ReadJSON(root + '/' + kEventsFile)))
        if (v.typeId() == QMetaType::QVariantMap) out.append(v);
    return out;
}

void FWKGitPreferences::record(const QVariantMap& event, const QString& root) {
    Lease lease = FWKGitLease::acquire();
    QVariantList list = records(root);
    QVariantMap copy = event;
    copy.insert(QStringLiteral("date"), Now());
    list.prepend(copy);
    while (list.size() > 100) list.removeLast();
    WriteJSON(list, root + '/' + kEventsFile, nullptr);
}

}  // namespace fwk
