#pragma once
// The application's entry: the delegate and the scene delegate create the
// single window, apply a scheduled restore before anything else touches
// the app's data, run the launch tasks in their fixed order, install the
// root screen and route opened URLs and tapped notifications.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/ViewController.h"
#include "Platform/UIKit/Window.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>

inline const QString kLaunchOptionsURLKey = QStringLiteral("UIApplicationLaunchOptionsURLKey");
inline const QString kInterruptedBuildMessage =
    QStringLiteral("上次构建被系统或应用退出中断，请重新构建。原始日志已保留。");

class AppDelegate {
public:
    static AppDelegate& shared();
    static void resetForTesting();

    bool didFinishLaunchingWithOptions();
    bool startInterfaceWithOptions(const QVariantMap& options);
    bool finishLaunching(const QVariantMap& options);
    // The URL as written (routing compares scheme and host case-sensitively).
    bool openURL(const QString& url);
    void applicationDidBecomeActive();
    void openBuildQueueFromNotification();
    void openAIFromNotification(const QVariantMap& userInfo);

    fw::ui::Window* window() const { return window_; }
    void setWindow(fw::ui::Window* w) { window_ = w; }
    bool restoringData() const { return restoringData_; }
    std::optional<QString> pendingRestoreURL() const { return pendingRestoreURL_; }
    bool interfaceStarted() const { return interfaceStarted_; }

    // The process arguments (the self-test switches are read from them).
    QStringList arguments;
    // Makes the self-test screen; without one the normal root is used.
    std::function<fw::ui::ViewController*()> selfTestRoot;

private:
    void restoreCompleted(const QVariantMap& options, const fw::Error& error, bool failed);
    QPointer<fw::ui::Window> window_;
    bool restoringData_ = false;
    std::optional<QString> pendingRestoreURL_;
    bool interfaceStarted_ = false;
    bool observing_ = false;
};

class LumbraSceneDelegate {
public:
    static LumbraSceneDelegate& shared();
    // The scene connected: make or reuse the window, start the interface,
    // then route the URLs it was opened with.
    void willConnect(const QStringList& urls);
    void openURLContexts(const QStringList& urls);
    void sceneDidBecomeActive();
    fw::ui::Window* window() const { return window_; }
private:
    QPointer<fw::ui::Window> window_;
};

namespace fw::sys { class SingleInstance; }
// URLs of later launches go to the scene's router; the window comes up.
void HVRouteSecondLaunches(fw::sys::SingleInstance& instance);

// The restoring screen shown while a scheduled restore runs.
fw::ui::ViewController* HVRestoringScreen();
// Writes the interrupted-build report into every build record left
// unfinished by an earlier process.
void FWKReportInterruptedBuilds(const QString& documents);
