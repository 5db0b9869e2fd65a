#pragma once
// Restores: scheduled from an inspected backup, applied at the next launch
// before the interface starts, as one transaction with a journal and
// rollback copies; and the remembered backup password.

#include "App/Backup/LBBackup.h"

#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// Copies the inspected tree into "Library/Application Support/LumbraRestore"
// and writes pending.json for the chosen categories.
bool LBBackupSchedule(const QString& home, const QVariantMap& inspection, const QStringList& categories,
                      fw::Error* error = nullptr);

namespace backup {
// True when nothing is pending or the pending restore was applied; false
// with the error when it failed (live data then rolled back, the restore
// stays scheduled for the next launch). The launch sequence calls it once.
bool LBBackupApplyPending(const QString& home, fw::Error* error = nullptr);
}  // namespace backup

// Gives up a scheduled restore (one that keeps failing at launch): its
// stage with the backup's decrypted files and secrets and its pending.json
// are removed; live data is not touched.
bool LBBackupCancelPending(const QString& home, fw::Error* error = nullptr);

// The remembered password ("" when none or unreadable), and storing it
// (an empty password deletes it). Only a real keychain (the desktop's
// Secret Service) remembers it: the file store would keep it in the clear,
// so without a keychain nothing is remembered and saving fails saying so.
bool LBBackupCanRememberPassword();
QString LBBackupRememberedPassword();
bool LBBackupSavePassword(const QString& password, fw::Error* error = nullptr);

namespace lb {
QString Support(const QString& home);
QVariant Rebase(const QVariant& value, const QString& sourceHome, const QString& home);
}  // namespace lb
