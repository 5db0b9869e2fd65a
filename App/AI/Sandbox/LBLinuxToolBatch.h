#pragma once
// "Install everything" of the Linux tools page: a list of catalogue
// packages, the two offline tool sets and the iOS 26.0 SDK installed one
// item at a time. What is already installed is skipped, a failure is
// counted and the batch goes on, no item starts while another tool
// operation of the shared environment is busy, and a cancel lets the
// current item finish. There is one batch for the whole app; its record
// lives on the main queue and outlives the page that started it.

#include "App/AI/Sandbox/HVAIZIVRuntime.h"

#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace hvai {

inline const QString kLBLinuxBatchErrorDomain = QStringLiteral("LBLinuxBatch");

class LBLinuxToolBatch {
public:
    static LBLinuxToolBatch& shared();

    // What the batch asks of the runtime and of SDK preparation; the shared
    // runtime and the app's SDK preparation unless replaced.
    struct Services {
        std::function<void(const QString& session, std::function<void(const QVariantMap& inventory)> completion)> toolInventory;
        // An item ("apk:…", "developer-tools" or "reverse-tools") installed
        // for the session; the completion runs on the main queue.
        std::function<void(const QString& item, const QString& session, ZIVResultBlock completion)> install;
        // Prepares SDK 26.0 (off the main thread); "" with the error set
        // when it failed.
        std::function<QString(fw::Error* error)> prepareSDK;
    };
    static Services defaultServices();
    void setServices(Services services);

    // The items still missing, in install order: the catalogue packages
    // whose inventory entry is not installed, then the two tool sets, then
    // "sdk26" when the SDK is not ready.
    QStringList pending(const QVariantMap& inventory, bool sdkInstalled) const;
    // Main thread only. False, changing nothing, while a batch runs, for an
    // empty list or for an item that is none of the above. `skipped` counts
    // the missing items the caller left out because they cannot be had
    // here; the record keeps it for the final report.
    bool start(const QStringList& items, const QString& session, int skipped = 0);
    // A copy of the batch record {running, items, index, failed, cancelled,
    // skipped, current, started, deadline, error}, or {running: false}.
    QVariantMap status(const QString& session) const;
    // No further item starts; the current one runs to its end.
    void cancelPending(const QString& session);

    // Seconds a started install may keep the environment busy before the
    // batch stops waiting for it (the install itself goes on).
    static constexpr double kInstallWindow = 1900;

private:
    LBLinuxToolBatch();
    void step(quint64 generation);
    void later(quint64 generation);
    void advance(quint64 generation, const fw::Error& error);
    void end(const QString& error = QString());
    void inventoryArrived(quint64 generation, const QVariantMap& inventory);

    Services services_;
    QVariantMap record_;
    // Marks the batch a late answer belongs to: one from a batch that ended
    // (by its time-out) never acts on the next.
    quint64 generation_ = 0;
};

}  // namespace hvai
