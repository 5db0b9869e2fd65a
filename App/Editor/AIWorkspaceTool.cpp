/*
 * Carries out the workspace actions of an AI agent: it lists, creates, clones and selects
 * projects, cancels a running operation, and passes other actions to the open editor. New projects
 * are built on the git queue in a hidden staging folder and renamed into place once complete. Back
 * on the main thread, finish opens an editor on the project and stores it in the context, where
 * later actions find it. The context also holds the progress and git service of the running
 * operation, through which a cancel reaches it.
 */
#include "App/Editor/AIWorkspaceTool.h"

#include "App/Editor/TessaryEditor.h"
#include "App/Git/FWKGitService.h"
#include "App/Projects/FWKPrepareImportedProject.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <algorithm>

namespace fwk {

namespace {

fw::Error workspaceError(qint64 code, const QString& text) { return fw::Error(kWorkspaceErrorDomain, code, text); }

// 3072 in the Cocoa error domain is the code for a cancellation by the user, which lets callers
// tell it from a failure.
fw::Error cancelledError(const QString& text) {
    return fw::Error(QStringLiteral("NSCocoaErrorDomain"), 3072, text);
}

// Without the agent's identity service the project key names a project.
std::optional<QString> projectIdentity(const QString& root) {
    // The service may return no identity: the listing then drops the project, and finish leaves
    // projectID out of its result.
    if (TessaryServices().projectID) return TessaryServices().projectID(root);
    const QString prefix = Docs() + QLatin1Char('/');
    // A folder "Imported-A" directly below Docs() gets the key "Imported-A"; a root outside Docs()
    // keeps its full path.
    return root.startsWith(prefix) ? root.mid(prefix.size()) : root;
}

// One choice for create_project: the bundle folder to copy and the values written over its
// manifest. With noPackage set, the manifest gets package = false.
struct Template {
    QString name;
    QString folder;
    QStringList sources;
    QStringList frameworks;
    bool noPackage;
};

// "objectivec" and "dylib" copy the same folder with the same sources and frameworks; they differ
// only in noPackage.
const QList<Template>& templates() {
    static const QList<Template> list = {
        {QStringLiteral("logos"), QStringLiteral("SampleProject"), {QStringLiteral("Tweak.xm")},
         {QStringLiteral("Foundation"), QStringLiteral("UIKit"), QStringLiteral("CydiaSubstrate")}, false},
        {QStringLiteral("objectivec"), QStringLiteral("SampleObjectiveC"), {QStringLiteral("Test.m")},
         {QStringLiteral("Foundation"), QStringLiteral("UIKit")}, false},
        {QStringLiteral("dylib"), QStringLiteral("SampleObjectiveC"), {QStringLiteral("Test.m")},
         {QStringLiteral("Foundation"), QStringLiteral("UIKit")}, true},
    };
    return list;
}

// Copies a folder tree of regular files and folders (the bundle's template).
bool copyTree(const QString& source, const QString& destination, fw::Error* error) {
    if (!fw::Files::isDirectory(source))
        return fw::fail(error, QStringLiteral("Holvane.Files"), 1, QStringLiteral("模板不存在：") + QFileInfo(source).fileName());
    if (!fw::Files::createDirectories(destination, error)) return false;
    bool ok = true;
    // The first failure stops the walk and leaves its error for the caller. Entries that are
    // neither folders nor regular files are passed over without failing the copy.
    fw::Files::walk(source, [&](const fw::Files::WalkEntry& entry) {
        const QString target = destination + QLatin1Char('/') + entry.relativePath;
        if (entry.isDirectory) ok = fw::Files::createDirectories(target, error);
        else if (entry.isRegularFile) ok = fw::Files::writeAtomically(target, fw::Files::readFile(entry.path), error);
        return ok ? fw::Files::WalkAction::Continue : fw::Files::WalkAction::Stop;
    });
    return ok;
}

bool acceptableName(const QVariant& value) {
    if (!fw::IsString(value)) return false;
    const QString name = value.toString();
    // A leading dot is refused because HVAIInternalProjects skips such folders, so the project
    // could never be listed or selected.
    return NameOK(name) && name.size() <= 80 && !name.startsWith(QLatin1Char('.'));
}

bool acceptableURL(const QVariant& value) {
    if (!fw::IsString(value)) return false;
    // Strict parsing makes malformed text invalid instead of letting Qt correct it.
    const QUrl url(value.toString(), QUrl::StrictMode);
    return url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userName().isEmpty() && url.password().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

// Ends a create, clone or select on the main thread and calls the completion once, with either a
// result or an error.
void finish(const LBTessaryWorkspaceContextRef& context, const std::shared_ptr<fw::Progress>& progress, const QString& root,
            const QString& name, const std::optional<fw::Error>& error, const HVAIResult& completion) {
    // A later operation may have put its own progress into the context. Its progress and git
    // service must then stay, or it could no longer be cancelled.
    if (context->workspaceProgress == progress) {
        context->workspaceProgress.reset();
        context->workspaceGit.reset();
    }
    // A recorded error takes precedence. The cancel check also catches a request that came after
    // the worker had finished its steps.
    if (error || progress->isCancelled()) {
        completion(std::nullopt, error ? *error : cancelledError(QString()));
        return;
    }
    auto* editor = new TessaryEditor;
    // The root is set before the view is loaded, so the editor knows its project from the start.
    editor->setRoot(root);
    editor->loadViewIfNeeded();
    context->editor = editor;
    QVariantMap result{{QStringLiteral("root"), root},
                       {QStringLiteral("name"), name.isEmpty() ? QFileInfo(root).fileName() : name}};
    if (const std::optional<QString> id = projectIdentity(root)) result.insert(QStringLiteral("projectID"), *id);
    completion(result, std::nullopt);
}

}  // namespace

// Collects the folders of Projects() and, from Docs(), only those named "Imported-…". The disk is
// read afresh on each call, so moved or deleted projects drop out.
QVariantList HVAIInternalProjects() {
    struct Entry {
        QString folder;
        bool importedOnly;
    };
    QVariantList projects;
    for (const Entry& entry : {Entry{Projects(), false}, Entry{Docs(), true}}) {
        for (const QString& name : QDir(entry.folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted)) {
            // The filter above asks for hidden folders too, so dot names are dropped here. This
            // also keeps the ".creating-" staging folders of unfinished projects out of the list.
            if (name.startsWith(QLatin1Char('.'))) continue;
            if (entry.importedOnly && !name.startsWith(QLatin1String("Imported-"))) continue;
            const std::optional<QString> root = Child(entry.folder, name);
            if (!root || !fw::Files::isDirectory(*root)) continue;
            const std::optional<QString> id = projectIdentity(*root);
            if (!id) continue;
            projects.append(QVariantMap{{QStringLiteral("id"), *id}, {QStringLiteral("name"), ProjectName(*root)},
                                        {QStringLiteral("root"), *root}});
        }
    }
    // Finder order (Qt's collator ignores its numeric mode here).
    std::stable_sort(projects.begin(), projects.end(), [&](const QVariant& a, const QVariant& b) {
        // Projects with equal names keep the order in which the folders were read, as the sort is
        // stable.
        return fw::Files::finderCompare(a.toMap().value(QStringLiteral("name")).toString(),
                                        b.toMap().value(QStringLiteral("name")).toString()) < 0;
    });
    return projects;
}

// Cancel and list answer before returning; create, clone and select answer later on the main
// thread. What remains goes to the editor, or fails with code 1 when no project is open.
void AIWorkspaceTool(const LBTessaryWorkspaceContextRef& context, const QString& action, const QVariantMap& arguments,
                     HVAIResult completion) {
    if (action == QLatin1String("cancel_workspace")) {
        // Cancelling only sets flags, which the worker checks between its steps, and it succeeds
        // even when nothing is running. The completion of the cancelled operation still comes,
        // from finish.
        if (context->workspaceProgress) context->workspaceProgress->cancel();
        if (context->workspaceGit) context->workspaceGit->setCancelled(true);
        completion(QVariantMap(), std::nullopt);
        return;
    }
    if (action == QLatin1String("list_projects")) {
        QVariantList list;
        for (const QVariant& value : HVAIInternalProjects()) {
            const QVariantMap project = value.toMap();
            // The project_id given out here is the value that select_project expects back.
            list.append(QVariantMap{{QStringLiteral("project_id"), project.value(QStringLiteral("id"))},
                                    {QStringLiteral("name"), project.value(QStringLiteral("name"))}});
        }
        completion(QVariantMap{{QStringLiteral("projects"), list}}, std::nullopt);
        return;
    }
    if (action == QLatin1String("create_project") || action == QLatin1String("clone_project") ||
        action == QLatin1String("select_project")) {
        auto progress = fw::Progress::make(1);
        progress->setCancellable(true);
        // Stored before the work is queued, so a cancel that comes while it still waits in the
        // queue is not lost. It takes the place of an earlier operation's progress.
        context->workspaceProgress = progress;
        const QString bundle = fw::AppPaths::bundleRoot();
        FWKGitService::queue().async([context, action, arguments, progress, completion, bundle] {
            QString name = fw::Str(arguments, QStringLiteral("name"));
            QString root;
            std::optional<fw::Error> error;
            if (action == QLatin1String("select_project")) {
                const QVariant wanted = arguments.value(QStringLiteral("project_id"));
                for (const QVariant& value : HVAIInternalProjects()) {
                    const QVariantMap project = value.toMap();
                    // The type is checked as well, because comparing variants may convert between
                    // types, and a number could match an id made of digits.
                    if (project.value(QStringLiteral("id")) == wanted && fw::IsString(wanted)) {
                        root = project.value(QStringLiteral("root")).toString();
                        name = project.value(QStringLiteral("name")).toString();
                    }
                }
                if (root.isEmpty()) error = workspaceError(2, QStringLiteral("项目已移动或不存在，请重新列出项目"));
            } else if (!acceptableName(arguments.value(QStringLiteral("name")))) {
                error = workspaceError(3, QStringLiteral("请输入有效项目名"));
            } else {
                root = QDir(Projects()).filePath(name);
                // Staging lies beside the final folder, so the last step is a plain rename. For
                // "Demo" the work happens in ".creating-<UUID>" and "Demo" appears only when
                // complete.
                const QString staging = QDir(Projects()).filePath(QStringLiteral(".creating-") + fw::UUID::string());
                bool success = false;
                // Refuses a taken name before any copying or cloning. The rename below guards
                // again, since the folder may appear in the meantime.
                if (fw::Files::exists(root)) {
                    error = workspaceError(4, QStringLiteral("同名项目已存在，未覆盖"));
                } else {
                    fw::Error stepError;
                    if (action == QLatin1String("clone_project")) {
                        if (!acceptableURL(arguments.value(QStringLiteral("url")))) {
                            error = workspaceError(5, QStringLiteral("仓库地址须为不含凭据的 HTTPS URL"));
                        } else {
                            auto git = std::make_shared<FWKGitService>(staging);
                            // The context's fields are used on the main thread, so the service is
                            // registered there. Copying the flag catches a cancel that came before
                            // the service existed. The git queue waits here for the main thread,
                            // which therefore must never wait for the git queue.
                            fw::DispatchQueue::main().sync([context, git, progress] {
                                context->workspaceGit = git;
                                git->setCancelled(progress->isCancelled());
                            });
                            // The import step runs only on a finished clone, and its failure also
                            // fails the operation.
                            success = git->cloneURL(fw::Str(arguments, QStringLiteral("url")), &stepError) &&
                                      FWKPrepareImportedProject(staging, name, &stepError).has_value();
                        }
                    } else {
                        const QString wanted = fw::Str(arguments, QStringLiteral("template"));
                        const auto& list = templates();
                        const auto found = std::find_if(list.begin(), list.end(), [&](const Template& t) { return t.name == wanted; });
                        if (found == list.end()) {
                            error = workspaceError(6, QStringLiteral("请选择有效模板"));
                        } else if (copyTree(bundle + QLatin1Char('/') + found->folder, staging, &stepError)) {
                            // Starts from the configuration read from the copied template, so keys
                            // not set below keep their values.
                            QVariantMap manifest = Config(staging);
                            manifest.insert(QStringLiteral("name"), name);
                            manifest.insert(QStringLiteral("productName"), QStringLiteral("LumbraTweak"));
                            manifest.insert(QStringLiteral("sources"), QVariantList(found->sources.cbegin(), found->sources.cend()));
                            manifest.insert(QStringLiteral("frameworks"),
                                            QVariantList(found->frameworks.cbegin(), found->frameworks.cend()));
                            // Written only for templates without a package; the others keep what
                            // the configuration says.
                            if (found->noPackage) manifest.insert(QStringLiteral("package"), false);
                            success = JSONWrite(manifest, staging + QLatin1Char('/') + kManifestFileName, &stepError);
                        }
                    }
                    // A specific error such as 5 or 6 wins over the error of a step.
                    if (!error && stepError) error = stepError;
                    // Checked after the long work and before the rename, so a cancelled project
                    // never reaches its final folder. It replaces other errors, as an aborted
                    // clone may also report a failure of its own.
                    if (progress->isCancelled()) {
                        success = false;
                        error = cancelledError(QStringLiteral("项目操作已取消"));
                    }
                    if (success && !error) {
                        fw::Error moveError;
                        // The rename refuses an existing target, so another project is never
                        // overwritten. MarkSaved follows it because it needs the final path.
                        if (fw::Files::renameNoReplace(staging, root, &moveError)) MarkSaved(root);
                        else error = moveError;
                    } else {
                        fw::Files::removeRecursively(staging);
                        // Covers a step that failed without giving an error, so the caller still
                        // gets a reason.
                        if (!error) error = workspaceError(7, QStringLiteral("项目创建失败"));
                    }
                }
            }
            // The context and the editor's views belong to the main thread, so the outcome is
            // handed back there.
            fw::DispatchQueue::main().async([context, progress, root, name, error, completion] {
                finish(context, progress, root, name, error, completion);
            });
        });
        return;
    }
    if (context->editor) {
        context->editor->aiTool(action, arguments, std::move(completion));
        return;
    }
    completion(std::nullopt, workspaceError(1, QStringLiteral("请先创建、克隆或选择项目")));
}

// Entry point for callers on the main thread. The assertion matters because the context is read
// and changed without a lock.
void LBTessaryWorkspace(const LBTessaryWorkspaceContextRef& context, const QString& action, const QVariantMap& arguments,
                        HVAIResult completion) {
    fw::AssertMainThread("Tessary workspace adapter runs on main");
    AIWorkspaceTool(context, action, arguments, std::move(completion));
}

// Gives a snapshot of the open editor's build, or an empty map when there is no context or editor.
QVariantMap LBTessaryWorkspaceState(const LBTessaryWorkspaceContextRef& context) {
    fw::AssertMainThread("Tessary build state runs on main");
    if (!context || !context->editor) return {};
    TessaryEditor* editor = context->editor.get();
    QString log = editor->consoleText();
    // Keeps the end of the log, where the newest output is: of 30000 characters the first 6000 are
    // dropped.
    if (log.size() > 24000) log = log.right(24000);
    const QString record = editor->engine() ? editor->engine()->lastBuild : QString();
    return {{QStringLiteral("busy"), editor->busy},
            {QStringLiteral("log"), log},
            {QStringLiteral("buildID"), record.isEmpty() ? QString() : QFileInfo(record).fileName()},
            {QStringLiteral("result"), editor->aiBuildResult()}};
}

}  // namespace fwk
