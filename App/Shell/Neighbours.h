#pragma once
// The screens and services of other subsystems that the shell starts or
// routes to. Each is the least the shell needs of it until that subsystem
// exists in full: the session list is a plain titled page, and the
// services below answer without effect.

#include "Platform/Foundation/Error.h"
#include "App/Home/TessaryHome.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "Platform/UIKit/TableView.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

// Implemented by pages that hold unsaved work (the editor): false keeps
// the page where it is (it shows its own reason).
class FWKSaving {
public:
    virtual ~FWKSaving() = default;
    virtual bool save() = 0;
};

// The settings hub lives with the home pages.
#include "App/Home/TessarySettings.h"
// The update check at launch.
#include "App/Home/LBAppUpdate.h"


// Open and associate go to the chat screen through the session list's
// opener and associator (installed by the chat at launch).
void OpenAISession(fw::ui::NavigationController* nav, const QVariantMap& session, fw::ui::ViewController* editor);
void AssociateAISession(fw::ui::NavigationController* nav, const QVariantMap& session, const QVariantMap& project);
fw::ui::ViewController* HVAIBuildQueueController();

// Launch services.
void LBRemoteServiceShared();
bool LBBackupApplyPending(const QString& home, fw::Error* error);
// Received files: a file URL opened in the app (true when intake took it)
// and the drain of pending transfers, both through received-file intake.
bool HVRouteIncomingFile(fw::ui::ViewController* root, const QString& url);
void HVRouteIncomingDrain(fw::ui::ViewController* root);
