#pragma once
// The app as scripts/run starts it (the same AppDelegate launch, offscreen),
// for page tests that reach their page from the root.

#include "App/Shell/AppDelegate.h"
#include "tests/support/ShellNeighbours.h"
#include "App/Shell/RootTabs.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "App/Home/TessarySettings.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

#include "tests/support/Spin.h"

// A fresh app state under `home` before a launch: defaults, neighbours
// (the remote service left out), application state and an in-memory
// keychain.
inline void ResetAppStateForLaunch(const QString& home, std::shared_ptr<fw::SecretStore> keychain = nullptr) {
    qputenv("FERNWICK_HOME", home.toUtf8());
    SetShellRuntime(nullptr);
    ShellResetDefaultsForTesting();
    fw::Defaults::resetStandardForTesting();
    HVNeighbours() = HVNeighbourLog();
    HVNeighbours().skipRemoteService = true;
    fw::sys::Application::shared().resetForTesting();
    fw::SecretStore::setStandard(keychain ? keychain : std::make_shared<fw::MemorySecretStore>());
}

// Takes down what LaunchAppForTesting started.
inline void EndAppLaunch(fw::ui::Window* window) {
    delete window;
    AppDelegate::resetForTesting();
    Spin(10);
    fw::SecretStore::setStandard(nullptr);
    fw::sys::Application::shared().resetForTesting();
    qunsetenv("FERNWICK_HOME");
}

// Launches the app in a regular-width window; its root tabs, or nullptr.
inline HVTessaryTabs* LaunchAppForTesting(fw::ui::Window** window) {
    AppDelegate& app = AppDelegate::shared();
    app.didFinishLaunchingWithOptions();
    LumbraSceneDelegate::shared().willConnect({});
    *window = app.window();
    (*window)->resize(1100, 760);
    Spin(30);
    return qobject_cast<HVTessaryTabs*>((*window)->rootViewController());
}

// Selects the settings tab; its navigation stack (the hub at its root), or nullptr.
inline fw::ui::NavigationController* SelectSettingsTab(HVTessaryTabs* tabs) {
    tabs->setSelectedIndex(2);
    Spin(20);
    auto* nav = qobject_cast<fw::ui::NavigationController*>(tabs->selectedViewController());
    if (!nav || !qobject_cast<TessarySettings*>(nav->viewControllers().value(0))) return nullptr;
    return nav;
}
