#pragma once
// The executor of the agent's project tools for one project and one AI
// session: it declares the project tools' argument schemas, checks each call
// against them, lists the project files an agent may see, and holds the
// per-session state (plans, proposals, the ledger of executed calls, request
// fingerprints) the plan, apply and undo steps work on.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <optional>

namespace hvai {

class HVAIToolbox {
public:
    HVAIToolbox(const QString& root, const QString& projectID, const QString& sessionID);
    virtual ~HVAIToolbox();
    HVAIToolbox(const HVAIToolbox&) = delete;
    HVAIToolbox& operator=(const HVAIToolbox&) = delete;

    // The 28 project tool schemas, built once and shared.
    static const QVariantList& schemas();
    // The eleven project tools that write nothing (offered in ask mode).
    static const QStringList& readOnlyToolNames();

    // True when the call {id, name, arguments} may become a plan.
    bool validRequest(const QVariant& request, fw::Error* error = nullptr) const;
    // Sorted project-relative files under path ("" or "." for the root),
    // at most 1001 of them.
    std::optional<QStringList> files(const QString& path, fw::Error* error = nullptr) const;

    const QString& root() const { return root_; }
    const QString& projectID() const { return projectID_; }
    const QString& sessionID() const { return sessionID_; }
    const QString& privateRoot() const { return privateRoot_; }
    bool cancelled() const { return cancelled_.load(); }

protected:
    QString root_;
    QString projectID_;
    QString sessionID_;
    QString privateRoot_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace hvai
