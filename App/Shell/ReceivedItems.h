#pragma once
// Carries out what the user chose for a received file: import it as a
// project and open it, or add it to an AI session's pending attachments
// and open that session's chat.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/NavigationController.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace fwk { class FWKProjectImporter; }

constexpr int kMaxPendingAttachments = 80;

fw::ui::NavigationController* HVReceiveNavigation(fw::ui::ViewController* vc);
void HVTessaryOpenReceivedProject(fw::ui::ViewController* presenter, const QString& folder);
void HVTessaryImportReceived(fw::ui::ViewController* presenter, const QString& fileURL, bool archive);
void HVTessaryReceiveAttachments(fw::ui::ViewController* presenter, const QVariantList& attachments,
                                 const std::optional<QVariantMap>& session);
// The import engine parked on a host (tests).
fwk::FWKProjectImporter* HVReceivedImporter(fw::ui::ViewController* host);

// The session store the hand-off uses (the AI sessions subsystem installs
// the real one; without it no session can be loaded or created).
struct HVReceiveSessionStore {
    std::function<std::optional<QVariantMap>(const QString& id, const QString& project)> load;
    std::function<std::optional<QVariantMap>(const QString& project, const QString& title)> create;
    std::function<bool(const QVariantMap& metadata, const QString& id, const QString& project, fw::Error*)> saveMetadata;
    std::function<void(const QString& project, const QString& id)> flush;
    std::function<void(fw::ui::NavigationController*, const QVariantMap& session)> open;
};
HVReceiveSessionStore& HVReceiveSessions();

