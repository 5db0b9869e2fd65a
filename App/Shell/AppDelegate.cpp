#include "App/Shell/AppDelegate.h"
#include "App/Shell/AppServices.h"

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/Backup/LBBackupRestore.h"
#include "App/AI/Attachments/HVAIDirectoryPage.h"
#include "App/AI/Attachments/HVAIInspectArtifact.h"
#include "App/AI/Attachments/HVAIReferencePages.h"
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Chat/HVAIModelConfiguration.h"
#include "App/AI/Chat/HVAIModelPicker.h"
#include "App/AI/Chat/HVAISessionEntry.h"
#include "App/AI/Chat/HVChildApprovalQueue.h"
#include "App/AI/Personas/HVAIPersonaPages.h"
#include "App/AI/Runtime/HVAIRunSupport.h"
#include "App/Editor/TessaryEditor.h"

#include "App/Shell/FWKNavigationController.h"
#include "App/Shell/HVAIAudioBackground.h"
#include "App/Shell/HVAIBackgroundCoordinator.h"
#include "App/Shell/HVAINotifications.h"
#include "App/Shell/HVScreenAwake.h"
#include "App/Shell/Neighbours.h"
#include "App/Shell/ReceivedItems.h"
#include "App/Shell/SecretStorageNotice.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"
#include "App/AI/Runtime/HVAISubtaskPage.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVRootCatalog.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVSandboxTools.h"
#include "App/AI/Sandbox/LBResourceStore.h"
#include "App/AI/Sandbox/Screens/LumbraAgentOperations.h"
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"
#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Context/HVAISessionResourceIndex.h"
#include "App/AI/Sessions/HVAISentAttachments.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Tools/HVAIBuildCache.h"
#include "App/AI/Tools/HVAIToolContext.h"
#include "App/AI/Tools/HVAIBrowserPage.h"
#include "App/AI/Tools/HVAIToolSwitchPages.h"
#include "App/AI/MCP/HVAIMCPPage.h"
#include "App/AI/MCP/HVAIMCPToolFamily.h"
#include "App/AI/Runtime/HVAIMachOToolFamily.h"
#include "App/AI/MCP/HVAIZIVStdioHost.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "App/AI/Settings/HVAIWebAuthentication.h"
#include "App/Build/CompilerController.h"
#include "App/Build/TessaryDiagnostics.h"
#include "App/Build/TessaryScreenServices.h"
#include "App/Home/FWKArticle.h"
#include "App/Home/FWKLinks.h"
#include "App/Home/TessaryHome.h"
#include "App/Home/HVReceiveController.h"
#include "App/Home/TessaryProjectSettings.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Build/HVAIBuildQueue.h"
#include "App/Editor/EditorServices.h"
#include "App/Git/FWKGitAutomation.h"
#include "App/Git/HVGitDiff.h"
#include "App/Git/HVGitKit.h"
#include "App/Git/HVGitPanel.h"
#include "App/Projects/DocumentStore.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Projects/ImportFlow.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/SingleInstance.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <memory>

using namespace fw::ui;

namespace {

std::unique_ptr<AppDelegate>& delegateSlot() {
    static std::unique_ptr<AppDelegate> d;
    return d;
}

void requireScene(Window* w) {
    if (!w) fw::AssertionFailure(QStringLiteral("A connected UIWindowScene is required before startup"));
}

Color windowTint() { return Color(QColor::fromRgbF(0.45f, 0.30f, 0.10f, 1), QColor::fromRgbF(0.93f, 0.77f, 0.52f, 1)); }

class RestoringScreen final : public ViewController {
public:
    QString className() const override { return QStringLiteral("RestoringScreen"); }
protected:
    void loadView() override {
        auto* v = new QWidget();
        setBackgroundColor(v, Color::systemBackground());
        auto* layout = new QVBoxLayout(v);
        layout->addStretch();
        auto* spinner = new ActivityIndicator();
        spinner->startAnimating();
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
        layout->addSpacing(20);
        auto* label = new QLabel(QStringLiteral("正在恢复 Lumbra 数据，请勿关闭应用"));
        setTextStyle(label, TextStyle::Body);
        layout->addWidget(label, 0, Qt::AlignHCenter);
        layout->addStretch();
        setView(v);
    }
};

}  // namespace

ViewController* HVRestoringScreen() { return new RestoringScreen(); }

AppDelegate& AppDelegate::shared() {
    auto& d = delegateSlot();
    if (!d) d = std::make_unique<AppDelegate>();
    return *d;
}

void AppDelegate::resetForTesting() { delegateSlot().reset(); }

bool AppDelegate::didFinishLaunchingWithOptions() {
    AppInstallServices();
    return true;
}

bool AppDelegate::startInterfaceWithOptions(const QVariantMap& options) {
    if (interfaceStarted_) return true;
    interfaceStarted_ = true;
    const QString home = fw::AppPaths::containerRoot();
    const QString marker = QDir(home).filePath(QStringLiteral("Library/Application Support/LumbraRestore/pending.json"));
    if (!fw::Files::exists(marker)) return finishLaunching(options);

    restoringData_ = true;
    requireScene(window_);
    window_->setRootViewController(HVRestoringScreen());
    window_->makeKeyAndVisible();
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([this, options, home] {
        fw::Error error;
        const bool ok = LBBackupApplyPending(home, &error);
        (void)ok;  // the completion looks at the error alone
        fw::DispatchQueue::main().async([this, options, error] { restoreCompleted(options, error, !error.isNull()); });
    });
    return true;
}

void AppDelegate::restoreCompleted(const QVariantMap& options, const fw::Error& error, bool failed) {
    restoringData_ = false;
    QVariantMap copy = options;
    if (pendingRestoreURL_) copy[kLaunchOptionsURLKey] = *pendingRestoreURL_;
    pendingRestoreURL_.reset();
    finishLaunching(copy);
    if (failed && window_ && window_->rootViewController()) {
        // A restore that fails is tried again at the next launch; the user
        // may give it up instead, which also removes its decrypted stage.
        // The message is the restore's own reason: a failure at the last
        // step leaves the data restored, so no claim of a rollback here.
        auto* alert = new AlertController(QStringLiteral("数据恢复未完成"), error.message, AlertController::Style::Alert);
        alert->addAction(AlertAction(QStringLiteral("知道了"), AlertAction::Style::Default));
        const QString home = fw::AppPaths::containerRoot();
        QPointer<fw::ui::Window> window = window_;
        alert->addAction(AlertAction(QStringLiteral("取消恢复"), AlertAction::Style::Destructive, [home, window] {
            fw::Error cancelError;
            if (LBBackupCancelPending(home, &cancelError) || !window || !window->rootViewController()) return;
            auto* failure = new AlertController(QStringLiteral("未能取消恢复"), cancelError.message, AlertController::Style::Alert);
            failure->addAction(AlertAction(QStringLiteral("知道了"), AlertAction::Style::Default));
            window->rootViewController()->present(failure, true);
        }));
        window_->rootViewController()->present(alert, true);
    }
}

void FWKReportInterruptedBuilds(const QString& documents) {
    QDir dir(documents);
    const QVariantMap report{{QStringLiteral("success"), false},
                             {QStringLiteral("interrupted"), true},
                             {QStringLiteral("commands"), QVariantList()},
                             {QStringLiteral("packageError"), kInterruptedBuildMessage}};
    const QByteArray bytes = fw::JSON::write(report);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (!name.startsWith(QLatin1String("Build-"))) continue;
        const QString record = dir.filePath(name);
        if (!fw::Files::isDirectory(record)) continue;
        if (!fw::Files::exists(QDir(record).filePath(QStringLiteral(".build-in-progress.json")))) continue;
        const QString reportPath = QDir(record).filePath(QStringLiteral("report.json"));
        if (fw::Files::exists(reportPath)) continue;
        fw::Files::writeAtomically(reportPath, bytes);  // failures are retried at the next launch
    }
}

bool AppDelegate::finishLaunching(const QVariantMap& options) {
    LBRemoteServiceShared();
    HVAINotificationsRegister();
    if (!observing_) {
        observing_ = true;
        ShellObserve(HVAIOpenBuildQueue, [](const QVariantMap&) { AppDelegate::shared().openBuildQueueFromNotification(); });
        ShellObserve(HVAIOpenConversation,
                     [](const QVariantMap& info) { AppDelegate::shared().openAIFromNotification(info); });
    }
    ShellRegisterDefaults({{QStringLiteral("TessaryDeploymentTarget"), QStringLiteral("15.0")},
                                               {QStringLiteral("TessaryFont"), 14},
                                               {QStringLiteral("TessarySDKVersion"), QStringLiteral("16.4")},
                                               {QStringLiteral("TessaryTheme"), 1}});
    requireScene(window_);
    window_->setTintColor(windowTint());
    const QString documents = fw::AppPaths::documents();
    fw::DispatchQueue::global(fw::QoS::Utility).async([documents] { fwk::FWKPrepareDocumentPresentation(documents); });
    QFile::remove(QDir(documents).filePath(QStringLiteral("import.log")));
    QFile::remove(QDir(documents).filePath(QStringLiteral("picker-test.json")));
    FWKReportInterruptedBuilds(documents);

    ViewController* root = nullptr;
    const bool selfTest = arguments.contains(QStringLiteral("--self-test")) ||
                          arguments.contains(QStringLiteral("--self-test-project"));
    if (selfTest && selfTestRoot) root = new FWKNavigationController(selfTestRoot());
    else root = FWKTessaryRoot();
    window_->setRootViewController(root);
    window_->makeKeyAndVisible();
    LBAppUpdateOnLaunch(window_->rootViewController());
    ShellNoteSecretStorage();
    // Archives unpacked for chats whose grants are gone leave Documents, off
    // the main thread (a large folder takes a while to remove). Only folders
    // older than ten minutes go, so an archive being unpacked now is safe.
    fw::DispatchQueue::global(fw::QoS::Utility).async([] { hvai::HVAIPruneAttachmentArchives(); });

    const QVariant launchURL = options.value(kLaunchOptionsURLKey);
    if (launchURL.isValid()) {
        const QString url = launchURL.toString();
        ShellRuntime().async([url] { AppDelegate::shared().openURL(url); });
    }
    return true;
}

bool AppDelegate::openURL(const QString& url) {
    if (restoringData_) {
        pendingRestoreURL_ = url;
        return true;
    }
    ViewController* root = window_ ? window_->rootViewController() : nullptr;
    if (url.startsWith(QLatin1String("file:"))) {
        // Taken only when intake queued it (a full queue refuses).
        return HVRouteIncomingFile(root, url);
    }
    // Scheme and host are compared exactly as written (QUrl would lower-case
    // them, and "Holvane://ai" is not ours).
    const int colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    const QString scheme = url.left(colon);
    if (scheme != QLatin1String("holvane") && scheme != QLatin1String("lumbra")) return false;
    QString rest = url.mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//"))) return false;
    rest = rest.mid(2);
    const int end = rest.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    const QString host = end < 0 ? rest : rest.left(end);
    if (host == QLatin1String("ai")) {
        FWKOpenAIConversation(root, QString(), QString());
        return true;
    }
    if (host == QLatin1String("incoming")) {
        HVRouteIncomingDrain(root);
        return true;
    }
    return false;
}

void AppDelegate::applicationDidBecomeActive() {
    if (!restoringData_) HVRouteIncomingDrain(window_ ? window_->rootViewController() : nullptr);
}

void AppDelegate::openAIFromNotification(const QVariantMap& userInfo) {
    FWKOpenAIConversation(window_ ? window_->rootViewController() : nullptr,
                          userInfo.value(QStringLiteral("sessionID")).toString(),
                          userInfo.value(QStringLiteral("projectID")).toString());
}

void AppDelegate::openBuildQueueFromNotification() {
    ViewController* root = window_ ? window_->rootViewController() : nullptr;
    if (!root || root->presentedViewController()) return;
    if (auto* tabs = qobject_cast<TabBarController*>(root)) root = tabs->selectedViewController();
    if (NavigationController* nav = HVWorkspaceNavigation(root)) nav->pushViewController(HVAIBuildQueueController(), true);
}

LumbraSceneDelegate& LumbraSceneDelegate::shared() {
    static LumbraSceneDelegate d;
    return d;
}

void LumbraSceneDelegate::willConnect(const QStringList& urls) {
    AppDelegate& app = AppDelegate::shared();
    if (!app.window()) app.setWindow(new Window());
    window_ = app.window();
    app.startInterfaceWithOptions({});
    for (const QString& url : urls) app.openURL(url);
}

void LumbraSceneDelegate::openURLContexts(const QStringList& urls) {
    for (const QString& url : urls) AppDelegate::shared().openURL(url);
}

void LumbraSceneDelegate::sceneDidBecomeActive() { AppDelegate::shared().applicationDidBecomeActive(); }

void HVRouteSecondLaunches(fw::sys::SingleInstance& instance) {
    QObject::connect(&instance, &fw::sys::SingleInstance::urlsReceived, &instance, [](const QList<QUrl>& received) {
        QStringList urls;
        for (const QUrl& u : received) urls << u.toString(QUrl::FullyEncoded);
        LumbraSceneDelegate::shared().openURLContexts(urls);
    });
    QObject::connect(&instance, &fw::sys::SingleInstance::activationRequested, &instance, [] {
        if (Window* w = AppDelegate::shared().window()) {
            w->show();
            w->raise();
            w->activateWindow();
        }
    });
}
