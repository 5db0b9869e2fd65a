#pragma once
// The workspace adapter: the one entry through which a chat without a
// project and remote access list, create, clone, open and work on the local
// projects. It keeps no state: the caller's context (LBTessaryWorkspaceContext)
// holds the open editor and the progress of a create, clone or open in
// flight. Main thread only; the file work runs on the git queue.

#include "App/Editor/EditorServices.h"
#include "App/Editor/TessaryEditor.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

namespace fw {
class Progress;
}

namespace fwk {

class FWKGitService;
class TessaryEditor;

inline const QString kWorkspaceErrorDomain = QStringLiteral("AI.Workspace");

struct LBTessaryWorkspaceContext {
    // The open editor of the selected project (kept alive by the context).
    fw::ui::Ref<TessaryEditor> editor;
    std::shared_ptr<fw::Progress> workspaceProgress;
    std::shared_ptr<FWKGitService> workspaceGit;
};
using LBTessaryWorkspaceContextRef = std::shared_ptr<LBTessaryWorkspaceContext>;

// The local projects {"id", "name", "root"}: the Projects folder's folders,
// then Documents' "Imported-" folders; hidden names skipped; by name.
QVariantList HVAIInternalProjects();

void AIWorkspaceTool(const LBTessaryWorkspaceContextRef& context, const QString& action, const QVariantMap& arguments,
                     HVAIResult completion);
// The same, asserting the main thread (remote access).
void LBTessaryWorkspace(const LBTessaryWorkspaceContextRef& context, const QString& action, const QVariantMap& arguments,
                        HVAIResult completion);
// {"busy", "log", "buildID", "result"} of the open editor; empty without one.
QVariantMap LBTessaryWorkspaceState(const LBTessaryWorkspaceContextRef& context);

}  // namespace fwk
