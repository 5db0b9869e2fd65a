#pragma once
// The permission policy of one agent session on one project: the preset the
// user chose, the files a scoped session may touch and the one-time
// approvals of reviewed previews. Judges every project tool plan before it
// runs. Every entry point takes the policy's own recursive lock.

#include "Platform/Foundation/Error.h"

#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kRuntimePolicyErrorDomain = QStringLiteral("Holvane.AI.RuntimePolicy");

const QStringList& HVAIPermissionPresets();
bool FullPreset(const QString& preset);
bool ReadTool(const QString& name);
bool KnownTool(const QString& name);
// SHA-256 hex of the plan's sorted-key JSON; nothing past 4 MiB.
std::optional<QString> Fingerprint(const QVariant& plan);

class HVAIRuntimePolicy {
public:
    HVAIRuntimePolicy(const QString& root, const QString& projectID, const QString& sessionID);

    QString preset() const;
    QStringList paths() const;
    QString root() const { return root_; }
    QString projectID() const { return projectID_; }
    QString sessionID() const;
    bool revoked() const;

    bool configurePreset(const QString& preset, const QVariant& paths, const QString& sessionID, fw::Error* error = nullptr);
    QVariantMap decisionForPlan(const QVariant& plan);
    bool grantReviewedPlan(const QVariant& plan, const QString& sessionID, fw::Error* error = nullptr);
    bool consumeReviewedPlan(const QVariant& plan, fw::Error* error = nullptr);
    void clearReviewedPlans();
    void revoke();
    bool allowsSessionTerminalAutomation();

    bool safePath(const QVariant& path, bool requireExisting, bool allowDirectory, fw::Error* error = nullptr) const;
    std::optional<QString> invalidPlan(const QVariant& plan) const;
    bool separate(const QVariantMap& plan) const;
    static bool destructiveReplacement(const QVariantMap& edit);

private:
    bool rootIntact() const;

    mutable QRecursiveMutex lock_;
    QString root_;
    QString projectID_;
    QString sessionID_;
    QString preset_ = QStringLiteral("assisted");
    QStringList paths_;
    bool revoked_ = false;
    QVariantMap grants_;
};

}  // namespace hvai
