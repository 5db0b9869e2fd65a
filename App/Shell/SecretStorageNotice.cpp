/*
 * Looks up the secret backend on a utility queue and, if it is the file one, moves to the main
 * queue to write a line to stderr and post a user notification. A flag in the defaults makes later
 * calls end early.
 */
#include "App/Shell/SecretStorageNotice.h"

#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/System/UserNotifications.h"

#include <cstdio>

namespace {
const QString kShownKey = QStringLiteral("FernwickSecretsInFilesNoticeShown");
}

void ShellNoteSecretStorage() {
    fw::DispatchQueue::global(fw::QoS::Utility).async([] {
        if (fw::SecretStore::standardBackend() != QLatin1String("file")) return;
        fw::DispatchQueue::main().async([] {
            fw::Defaults& defaults = fw::Defaults::standard();
            // Tested on the main queue, so overlapping calls run one after the other and the
            // second finds the flag set.
            if (defaults.boolean(kShownKey)) return;
            // Stored before anything is shown, so a store that fails can't bring the same notice
            // back at each launch.
            if (!defaults.set(kShownKey, true)) return;  // said at the next launch instead
            std::fprintf(stderr, "fernwick: no desktop keyring (Secret Service) answered; API keys and tokens are "
                                 "kept in private files (0600) under Library/Keychains of the data folder.\n");
            fw::sys::NotificationRequest request;
            request.identifier = QStringLiteral("fernwick.secrets.files");
            request.title = QStringLiteral("密钥保存在本机文件中");
            request.body = QStringLiteral("没有可用的桌面密钥环（Secret Service），API 密钥和令牌保存在仅当前用户可读的文件中。"
                                          "启用密钥环后，下次启动时会自动移入密钥环。");
            fw::sys::UserNotificationCenter::current().add(request);
        });
    });
}
