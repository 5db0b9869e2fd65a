#pragma once
// The app as scripts/run starts it (the same launch, offscreen), reached
// from its root: the project list of the first tab.

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/Build/ToolRunner.h"
#include "App/Home/TessaryHome.h"
#include "App/Home/TessaryProjectScan.h"
#include "App/Shell/AppDelegate.h"
#include "tests/support/ShellNeighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellSupport.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include "tests/support/Spin.h"

#include <gtest/gtest.h>

class HomeLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && outside.isValid());
        qputenv("FERNWICK_HOME", homePath().toUtf8());
        fw::Defaults::resetStandardForTesting();
        ShellResetDefaultsForTesting();
        HVNeighbours() = HVNeighbourLog();
        fwk::TessaryResetScanCacheForTesting();
        AppDelegate& app = AppDelegate::shared();
        app.didFinishLaunchingWithOptions();
        LumbraSceneDelegate::shared().willConnect({});
        window = app.window();
        ASSERT_TRUE(window);
        // A phone-sized window: the workspace is collapsed into one stack.
        window->resize(480, 860);
        auto* tabs = qobject_cast<HVTessaryTabs*>(window->rootViewController());
        ASSERT_TRUE(tabs);
        split = qobject_cast<HVWorkspaceSplit*>(tabs->viewControllers().value(0));
        ASSERT_TRUE(split);
        ASSERT_TRUE(SpinUntil([&] { return split->isCollapsed(); }, 3000));
        nav = split->listNavigation();
        list = qobject_cast<TessaryHome*>(nav->viewControllers().value(0));
        ASSERT_TRUE(list);
        Spin(50);
    }
    void TearDown() override {
        for (const QString& path : immutable) QProcess::execute("chattr", {"-i", path});
        delete window;
        AppDelegate::resetForTesting();
        Spin(20);
        // The Linux sessions the pages started finish preparing before the
        // home goes; otherwise they fill a removed home again.
        hvai::HVAIZIVRuntime::shared().drainForTesting();
        fw::Defaults::resetStandardForTesting();
        qunsetenv("FERNWICK_HOME");
    }

    // The data folder as FERNWICK_HOME names it (a link in some tests).
    virtual QString homePath() const { return home.path(); }
    QString projects() const { return QDir(homePath()).filePath("Documents/Projects"); }
    QString documents() const { return QDir(homePath()).filePath("Documents"); }
    fw::ui::ViewController* top() const { return nav->topViewController(); }
    QPushButton* button(fw::ui::ViewController* vc, const QString& id) const {
        return vc->view()->findChild<QPushButton*>(id);
    }
    // Waits for the list's next applied scan.
    bool reloaded(TessaryHome*, const std::function<bool()>& condition) {
        return SpinUntil([&] { return condition(); }, 8000);
    }
    int rowOf(TessaryHome* page, const QString& path) const { return int(page->shownProjects().indexOf(path)); }
    // Makes a folder unwritable even for root (the tests run as root).
    bool makeImmutable(const QString& path) {
        if (QProcess::execute("chattr", {"+i", path}) != 0) return false;
        immutable << path;
        return true;
    }
    // Whether the bundle carries the compiler and linker a real build needs.
    static bool buildToolsPresent() {
        for (const char* tool : {"clang", "lld"})
            if (!QFileInfo::exists(fw::build::FWKToolFrameworkPath(tool))) return false;
        return true;
    }
    // A project of one source that builds a library only (quick to build).
    QString libraryProject(const QString& folder, const QString& name) const {
        const QString root = projects() + "/" + folder;
        QDir().mkpath(root);
        fw::Files::writeAtomically(root + "/Quillfold.json",
                                   fw::JSON::write(QVariantMap{{"name", name}, {"sources", QVariantList{"Tweak.m"}}, {"package", false}}));
        fw::Files::writeAtomically(root + "/Tweak.m", "int " + name.toLower().toUtf8() + "(void) { return 1; }\n");
        return root;
    }
    void screenshot(const QString& name) {
        const QString dir = QString(FERNWICK_BINARY_DIR) + "/screenshots";
        QDir().mkpath(dir);
        Spin(80);
        fw::ui::saveScreenshot(window, dir + "/" + name + ".png");
    }

    QTemporaryDir home, outside;
    fw::ui::RecordingPresenter presenter;
    fw::sys::ScriptedPickerBackend pickers;
    fw::ui::Window* window = nullptr;
    HVWorkspaceSplit* split = nullptr;
    fw::ui::NavigationController* nav = nullptr;
    TessaryHome* list = nullptr;
    QStringList immutable;
};
