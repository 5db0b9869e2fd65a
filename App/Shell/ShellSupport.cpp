/*
 * Forwards the shell's calls to the defaults, notification, thread and UUID services of the
 * platform layer. Each defaults call picks its store at that moment: the test store once one has
 * been made, otherwise the standard one.
 */
#include "App/Shell/ShellSupport.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>

#include <memory>

namespace {
// Tests point the shell at a store of their own; the app uses the standard one.
std::unique_ptr<fw::Defaults>& testDefaults() {
    static std::unique_ptr<fw::Defaults> d;
    return d;
}
fw::Defaults& defaults() { return testDefaults() ? *testDefaults() : fw::Defaults::standard(); }
}  // namespace

QVariant ShellDefaultsValue(const QString& key) { return defaults().object(key); }

void ShellSetDefaultsValue(const QString& key, const QVariant& value) { defaults().set(key, value); }

void ShellResetDefaultsForTesting() {
    // The path is worked out here, so a test has to change its home folder before this call. A
    // further call replaces the earlier test store.
    testDefaults() = std::make_unique<fw::Defaults>(
        QDir(fw::AppPaths::preferences()).filePath(fw::Defaults::kStandardFileName));
}

void ShellPost(const QString& name, const void* object, const QVariantMap& userInfo) {
    // The object travels as a bare pointer and nothing here keeps it alive. Null is sent as an
    // invalid QVariant, not as a null void*.
    fw::NotificationCenter::defaultCenter().post(
        name, object ? QVariant::fromValue(const_cast<void*>(object)) : QVariant(), userInfo);
}

quint64 ShellObserve(const QString& name, std::function<void(const QVariantMap&)> observer) {
    return fw::NotificationCenter::defaultCenter().addObserver(
        name, QVariant(), fw::NotificationCenter::Delivery::Main,
        [observer = std::move(observer)](const fw::Notification& n) { observer(n.userInfo); });
}

void ShellRemoveObserver(quint64 token) { fw::NotificationCenter::defaultCenter().removeObserver(token); }

void ShellAssertMain(const char* rule) { fw::AssertMainThread(rule); }

QString ShellUUID() { return fw::UUID::string(); }

void ShellRegisterDefaults(const QVariantMap& values) { defaults().registerDefaults(values); }
