#pragma once
// The isolation tier: read-only looks at objects outside the app's own data
// that the user enrolled one by one (the allowlisted Info.plist keys of one
// app bundle, a bounded page of one own-plugin log). Every call is
// confirmed by the user; the store checks the call, makes a plan, checks
// everything again when the confirmation comes back, reads exactly the
// enrolled file and writes an audit entry. Off unless the "isolation"
// module is switched on.
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/NotificationCenter.h"

#include <QMap>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <mutex>
#include <optional>

namespace hvai {

inline const QString kToolIsolationErrorDomain = QStringLiteral("Lumbra.ToolIsolation");

class HVAIToolIsolation {
public:
    static HVAIToolIsolation& shared();
    explicit HVAIToolIsolation(const QString& directory);
    ~HVAIToolIsolation();
    HVAIToolIsolation(const HVAIToolIsolation&) = delete;
    HVAIToolIsolation& operator=(const HVAIToolIsolation&) = delete;

    QVariantList targets() const;
    bool save(const QVariantList& targets, fw::Error* error = nullptr);
    bool enroll(const QString& path, const QString& kind, const QString& pluginID, fw::Error* error = nullptr);
    void remove(const QString& targetID);
    QVariantList availableTargets(const QString& kind) const;
    QVariantList schemas() const;
    std::optional<QVariantMap> prepare(const QVariantMap& call, fw::Error* error = nullptr);
    std::optional<QVariantMap> execute(const QVariantMap& plan, bool approved, fw::Error* error = nullptr);
    QVariantList audit() const;
    void record(const QVariantMap& plan, const QString& status);
    void revokePlans();

    // Test seam: the clock of plan expiry.
    void setClockForTesting(std::function<double()> now) { now_ = std::move(now); }

private:
    double now() const;
    QString directory_;
    mutable std::recursive_mutex lock_;
    QMap<QString, QVariantMap> plans_;
    fw::ScopedObserver observer_;
    std::function<double()> now_;
};

}  // namespace hvai
