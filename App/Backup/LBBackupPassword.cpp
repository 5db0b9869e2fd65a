/*
 * Saves, reads back and removes one backup password under a fixed service and account in the
 * secret store, so a new password replaces the previous one. Reading and saving both refuse a file
 * backend, while an empty password means removal and is let through on any backend.
 */
#include "App/Backup/LBBackupRestore.h"

#include "Platform/Foundation/SecretStore.h"

namespace {
const QString kService = QStringLiteral("com.brantlow.lumbra.backup.password.v1");
const QString kAccount = QStringLiteral("default");
}  // namespace

bool LBBackupCanRememberPassword() { return fw::SecretStore::standardBackend() != QLatin1String("file"); }

QString LBBackupRememberedPassword() {
    if (!LBBackupCanRememberPassword()) {
        // One left in the file store by an earlier version goes.
        fw::SecretStore::standard().remove(kService, kAccount);
        return {};
    }
    QByteArray data;
    // A missing item and a failed read both give an empty string, so the caller cannot tell them
    // apart.
    if (fw::SecretStore::standard().copy(kService, kAccount, &data) != fw::errSecSuccess) return {};
    const QString text = QString::fromUtf8(data);
    // Bytes that are no valid UTF-8 do not survive the round trip.
    if (text.toUtf8() != data) return {};
    return text;
}

bool LBBackupSavePassword(const QString& password, fw::Error* error) {
    fw::SecretStore& store = fw::SecretStore::standard();
    int status;
    if (!password.isEmpty() && !LBBackupCanRememberPassword())
        return fw::fail(error, QStringLiteral("Lumbra.Backup.Keychain"), fw::errSecNotAvailable,
                        QStringLiteral("未检测到系统钥匙串，备份密码不会以明文留在本机；本次仍可备份，下次需重新输入。"));
    if (!password.isEmpty()) {
        const QByteArray data = password.toUtf8();
        status = store.update(kService, kAccount, data);
        // Add runs only when the update finds no item, so a repeated save changes the existing
        // entry in place.
        if (status == fw::errSecItemNotFound)
            status = store.add(kService, kAccount, data, fw::kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
    } else {
        status = store.remove(kService, kAccount);
        // Removing an absent password counts as success, because the wanted state already holds.
        if (status == fw::errSecItemNotFound) status = fw::errSecSuccess;
    }
    if (status == fw::errSecSuccess) return true;
    return fw::fail(error, QStringLiteral("Lumbra.Backup.Keychain"), status,
                    QStringLiteral("备份密码未能保存到钥匙串；本次仍可备份，下次需重新输入。"));
}
