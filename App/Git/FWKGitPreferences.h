#pragma once
// What git remembers outside the repositories: the global settings (user
// default "GitGlobalSettings"), the per-project override file
// ".tessary-git-settings.json", the consents to automatic upload
// ("GitLocalPushConsents"), the service accounts ("GitAccounts", tokens
// only in the keychain), the credential choice for a remote and the
// project's archive log ".tessary-git-events.json". Nothing is cached:
// every call reads the defaults or the files again.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace fwk {

using FWKGitEffectiveSettings = QVariantMap;
using FWKGitAccount = QVariantMap;
using FWKGitEvent = QVariantMap;

class FWKGitPreferences {
public:
    static QVariantMap global();
    static void saveGlobal(const QVariantMap& settings);
    static QVariantMap project(const QString& root);
    static bool saveProject(const QVariantMap& settings, const QString& root, fw::Error* error);
    static void confirmPushURL(const QString& url, const QString& branch, const QString& root);
    static FWKGitEffectiveSettings effective(const QString& root);

    static QString origin(const QString& url);
    static QString repositoryKey(const QString& url);

    static QVariantList accounts();
    static QString secretURL(const QVariantMap& account);
    static bool saveAccount(const QVariantMap& account, const QString& token, fw::Error* error);
    static void deleteAccount(const QString& accountID);
    static QVariantMap credential(const QString& url, const QString& root);

    static QVariantList records(const QString& root);
    static void record(const QVariantMap& event, const QString& root);

    // The filter every stored settings dictionary passes.
    static QVariantMap validSettings(const QVariant& value);
    // The key of a project in "GitLocalPushConsents".
    static QString consentKey(const QString& root);
};

namespace git {
// The JSON value of a file, or an invalid QVariant.
QVariant ReadJSON(const QString& path);
// Pretty-printed JSON, written atomically.
bool WriteJSON(const QVariant& value, const QString& path, fw::Error* error);
// A side file of the app in the project folder (".tessary-" names), written
// like WriteJSON. The repository's own exclude list (never the project's
// .gitignore) first learns to ignore such files, so that other git clients
// do not see the app's local state as untracked project files.
bool WriteSideFile(const QVariant& value, const QString& root, const QString& name, fw::Error* error);
}  // namespace git

}  // namespace fwk
