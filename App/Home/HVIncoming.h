#pragma once
// Received-file intake: files that the share program leaves in the shared
// container, transfer files saved by hand into Documents and file URLs
// opened in the app are queued, taken one at a time, copied into a folder
// of their own under Documents/Incoming with a receipt.json, classified by
// content and handed to routing: a session archive is imported as a new AI
// session, every other file opens the received-file page.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace fw::ui {
class ViewController;
}

inline const QString kIncomingErrorDomain = QStringLiteral("Holvane.Incoming");
inline constexpr qint64 kIncomingSizeLimit = 4294967296LL;  // 4 GiB, inclusive

// Queues a file URL (not the one being staged, at most 20, no repeats) and
// starts intake. True when the URL is now queued or being staged.
bool HVIncomingReceive(fw::ui::ViewController* presenter, const QString& url);
// Queues the pending transfers (manual ones in Documents, then the shared
// container's jobs) and starts intake.
void HVIncomingDrain(fw::ui::ViewController* presenter);

// Copies the file into Documents/Incoming/<id>/ and writes its receipt;
// the receipt as presented into "接收文件" (or as written). Blocking.
std::optional<QVariantMap> HVIncomingStage(const QString& url, fw::Error* error);
// {"kind", "detail", "name", "bytes", "path"} of a regular file. Blocking.
std::optional<QVariantMap> HVIncomingIdentify(const QString& path, fw::Error* error);
// What routing does with a staged receipt.
void HVIncomingPresent(fw::ui::ViewController* presenter, const QVariantMap& receipt);

// The top of a controller's hierarchy (presented, selected tab, top of a
// navigation stack) and the one-button alert of the received-file pages.
fw::ui::ViewController* HVIncomingTop(fw::ui::ViewController* controller);
void HVIncomingAlert(fw::ui::ViewController* controller, const QString& title, const QString& message);

// Intake state (tests).
int HVIncomingQueuedCount();
bool HVIncomingStaging();
void HVIncomingResetForTesting();
