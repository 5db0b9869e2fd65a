#pragma once
// Depth-1 child tasks of an agent session: the records (Application
// Support/Lumbra/Agent/subtasks.json, at most 100), the `subtask_task` tool
// (start, status, cancel, resume) and the execution of one attempt in a
// child run loop of its own whose result returns to the parent's
// transcript. Main thread only.

#include "Platform/Foundation/Error.h"

#include <QMap>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace hvai {

class HVProjectAIRuntime;

// Where the approvals of child runs go once the app installs its queue:
// the request, whether it still matters (the child still runs) and the
// child's reply. Without one they go to the parent run loop's owner.
using HVAIChildApprovalHandler = std::function<void(const QVariantMap& request, std::function<bool()> valid,
                                                    std::function<void(bool, const std::optional<QVariantList>&)> reply)>;
void HVAISetChildApprovalHandler(HVAIChildApprovalHandler handler);
const HVAIChildApprovalHandler& HVAICurrentChildApprovalHandler();

inline const QString kSubtaskErrorDomain = QStringLiteral("Lumbra.Subtask");

class HVAISubtasks {
public:
    using Completion = std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)>;

    static HVAISubtasks& shared();
    explicit HVAISubtasks(const QString& path);

    // The `subtask_task` call of a parent run loop.
    void perform(HVProjectAIRuntime& parent, const QVariantMap& arguments, Completion completion);
    // Stops every running task of the parent session.
    void cancelParent(const QString& parentSession);
    // Whether a running task of the parent session was stopped.
    bool cancel(const QString& taskID, const QString& parentSession);

    QVariantList records(const QString& parentSession) const;
    // Resume from the page: an attempt of this process left the parent to
    // return to, the task is not running and the parent has capacity.
    bool canResume(const QString& taskID, const QString& parentSession) const;
    bool resume(const QString& taskID, const QString& parentSession, fw::Error* error = nullptr);
    std::optional<QVariantMap> record(const QString& taskID) const;
    // Test seam: forget the records and load the file again (a restart).
    void reload();

private:
    void load();
    bool persist();
    int running(const QString& parent) const;
    bool startAttempt(const QString& taskID, std::weak_ptr<HVProjectAIRuntime> parent, fw::Error* error);
    void complete(const QString& taskID, const QString& attempt, const QVariantMap& result, const fw::Error& error);
    int indexOf(const QString& taskID) const;

    QString path_;
    QVariantList records_;
    QMap<QString, std::shared_ptr<HVProjectAIRuntime>> children_;
    QMap<QString, std::weak_ptr<HVProjectAIRuntime>> parents_;  // this process's attempts
};

}  // namespace hvai
