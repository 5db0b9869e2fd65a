#pragma once
// The few Foundation services the shell's background code needs, in one
// place: user defaults, in-app notifications and the main-thread rule.

#include <QString>
#include <QVariant>
#include <QVariantMap>

QVariant ShellDefaultsValue(const QString& key);
void ShellSetDefaultsValue(const QString& key, const QVariant& value);
void ShellPost(const QString& name, const void* object = nullptr, const QVariantMap& userInfo = {});
// Stops the process with the rule's text when called off the main thread.
void ShellAssertMain(const char* rule);
#include <functional>
// Observes an in-app notification (delivered on the main thread) until the
// token is passed to ShellRemoveObserver.
quint64 ShellObserve(const QString& name, std::function<void(const QVariantMap& userInfo)> observer);
void ShellRemoveObserver(quint64 token);
// A new upper-case UUID string.
QString ShellUUID();
// Forgets cached defaults so a test can point FERNWICK_HOME elsewhere.
void ShellResetDefaultsForTesting();
void ShellRegisterDefaults(const QVariantMap& values);
