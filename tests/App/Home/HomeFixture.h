/*
 * Gives each test its own home directory and freshly reset app state, then drives the launched
 * window through its tabs. SetUp points FERNWICK_HOME at a temporary directory before it resets
 * the shared objects, and TearDown takes the window and delegate down before it clears the
 * variable. A test calls launch() first, which fills window and tabs. openSettings() then fills
 * settingsNav, which openRow() uses without checking it for null.
 */
#pragma once
// Home page tests start the app as scripts/run does (the delegate's launch,
// offscreen) and reach each page from the root tabs.

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/Home/FWKArticle.h"
#include "App/Home/TessarySettings.h"
#include "App/Shell/AppDelegate.h"
#include "tests/support/ShellNeighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include "tests/support/Spin.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        SetShellRuntime(nullptr);
        ShellResetDefaultsForTesting();
        HVNeighbours() = HVNeighbourLog();
        // Set after the new log is assigned, because that assignment would overwrite the flag.
        HVNeighbours().skipRemoteService = true;
        fw::sys::Application::shared().resetForTesting();
        presenter = std::make_unique<fw::ui::RecordingPresenter>();
    }
    void TearDown() override {
        presenter.reset();
        // When a test never launched, window is still null and this delete does nothing.
        delete window;
        AppDelegate::resetForTesting();
        Spin(10);
        // The Linux sessions the pages started finish preparing before the
        // home goes; otherwise they fill a removed home again.
        hvai::HVAIZIVRuntime::shared().drainForTesting();
        fw::sys::Application::shared().resetForTesting();
        qunsetenv("FERNWICK_HOME");
    }

    // The real launch, then the settings tab.
    void launch() {
        AppDelegate& app = AppDelegate::shared();
        app.didFinishLaunchingWithOptions();
        LumbraSceneDelegate::shared().willConnect({});
        window = app.window();
        window->resize(1100, 760);
        Spin(30);
        tabs = qobject_cast<HVTessaryTabs*>(window->rootViewController());
        // A failed assertion here returns from launch() only, so the calling test runs on with
        // tabs null.
        ASSERT_TRUE(tabs);
    }
    TessarySettings* openSettings() {
        tabs->setSelectedIndex(2);
        Spin(20);
        settingsNav = qobject_cast<fw::ui::NavigationController*>(tabs->selectedViewController());
        // An empty stack gives null from value(0), and the cast passes that null on.
        return settingsNav ? qobject_cast<TessarySettings*>(settingsNav->viewControllers().value(0)) : nullptr;
    }
    // Taps the hub's row and returns the page it pushed (or nullptr).
    fw::ui::ViewController* openRow(TessarySettings* hub, const QString& id) {
        settingsNav->popToRootViewController(false);
        Spin(10);
        const auto ip = hub->indexPathOf(id);
        if (!ip) return nullptr;
        // The push is recognised by the stack growing, for example from 1 to 2, so the count is
        // taken before the tap.
        const int before = settingsNav->count();
        hub->tableView()->tapRow(*ip);
        if (!SpinUntil([&] { return settingsNav->count() > before; }, 3000)) return nullptr;
        return settingsNav->topViewController();
    }
    QString shot(const QString& name) {
        const QString dir = QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/home");
        QDir().mkpath(dir);
        const QString path = dir + "/" + name + ".png";
        fw::ui::saveScreenshot(window, path);
        return path;
    }

    // Removed with the fixture object, which is after TearDown has drained the sessions.
    QTemporaryDir home;
    fw::ui::Window* window = nullptr;
    HVTessaryTabs* tabs = nullptr;
    fw::ui::NavigationController* settingsNav = nullptr;
    std::unique_ptr<fw::ui::RecordingPresenter> presenter;
};
