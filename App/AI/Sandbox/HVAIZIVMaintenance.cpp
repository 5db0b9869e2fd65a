// The environment page's and the root catalogue's way to the shared
// environment's maintenance: everything runs on the runtime queue, one at a
// time with boots and preparations, and answers on the main queue.

#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "App/AI/Sandbox/ZIVRootDigest.h"
#include "App/AI/Sandbox/ZIVRootImport.h"
#include "Emulator/fs/meta.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace hvai {

namespace {

fw::Error ZIVError(const QString& message) { return fw::Error(kZIVErrorDomain, 1, message); }

// Hands a result to the caller on the main queue. A default-constructed error stands for success,
// and a caller that passed no completion is skipped here, so the methods below need no check of
// their own.
void Answer(const ZIVErrorBlock& completion, const fw::Error& error) {
    if (completion) fw::DispatchQueue::main().async([completion, error] { completion(error); });
}

// The new snapshot of a catalogue version; any error leaves nothing behind.
fw::Error StageRootVersion(const QVariantMap& entry, const QString& archive, const QString& base) {
    const QString key = HVAIZIVEnvironment::sharedKey();
    const QString snapshots = base + QStringLiteral("/snapshots");
    const QString id = fw::UUID::string();
    const QString folder = snapshots + QLatin1Char('/') + id, rootfs = folder + QStringLiteral("/rootfs");
    fw::Error error;
    // Must be read before the first createDirectories below, which makes the missing parent
    // folders as well. Afterwards it would be impossible to tell whether the snapshots folder was
    // already there.
    const bool hadSnapshots = QFileInfo::exists(snapshots);
    // Captures `error` by reference and returns its value at the time of the call, so a failing
    // step first fills `error` and then returns remove(), which deletes the half-made snapshot and
    // passes the reason on.
    auto remove = [&] {
        fw::Files::removeRecursively(folder);
        // A snapshots folder made for this one goes with it (only if empty).
        if (!hadSnapshots) QDir().rmdir(snapshots);
        return error;
    };
    // A snapshots path that resolves to something else, as through a symbolic link, is refused
    // before a folder is made. That is why this exit returns directly instead of going through
    // remove().
    if (snapshots != fw::Files::resolvedPath(snapshots))
        return ZIVError(QStringLiteral("版本暂存目录不安全"));
    if (!fw::Files::createDirectories(folder, &error, 0700)) return remove();
    if (!fw::Files::createDirectories(rootfs + QStringLiteral("/data"), &error, 0700)) return remove();
    QString message;
    if (!ZIVImportRoot(archive, rootfs, &message)) {
        error = ZIVError(QStringLiteral("版本导入失败：%1").arg(message.isEmpty() ? QStringLiteral("原因不明") : message));
        return remove();
    }
    // The marker holds the bare digest text of the catalogue entry, with no line end. It is
    // written after the import has succeeded, so a tree whose import failed does not get one.
    if (!fw::Files::writeAtomically(rootfs + QStringLiteral("/.lumbra-rootfs-v1"), entry.value(QStringLiteral("sha256")).toString().toUtf8(),
                                    &error, 0644))
        return remove();
    const QByteArray plist = fw::PlistWrite(QVariantMap{{QStringLiteral("sessionKey"), key},
                                                        {QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc()},
                                                        {QStringLiteral("reason"), QStringLiteral("official-version")},
                                                        {QStringLiteral("version"), entry.value(QStringLiteral("id")).toString()}},
                                            fw::PlistFormat::Binary);
    // An empty array means the property list could not be encoded. The write gets no error
    // pointer, so both failures share the message set below.
    if (plist.isEmpty() || !fw::Files::writeAtomically(folder + QStringLiteral("/snapshot.plist"), plist, nullptr, 0600)) {
        error = ZIVError(QStringLiteral("版本元数据无法保存"));
        return remove();
    }
    // Comes last because scheduling makes the snapshot the target of a restore: the tree, the
    // marker and the metadata have to be complete by then. If scheduling fails, the finished
    // snapshot is deleted again.
    if (!HVAIZIVEnvironment::schedule(QStringLiteral("restore"), key, id, base, &error)) return remove();
    return fw::Error();
}

}  // namespace

void HVAIZIVRuntime::environmentInventory(std::function<void(const QVariantMap&)> completion) {
    ziv::Async([completion] {
        // Collected on the runtime queue, so the figures are not read in the middle of a boot or
        // another maintenance step. The finished map is then copied into the block for the main
        // queue.
        QVariantMap inventory = HVAIZIVEnvironment::inventoryAtBase(HVAIZIVEnvironment::basePath());
        inventory.insert(QStringLiteral("available"), available());
        inventory.insert(QStringLiteral("booted"), ziv::EnvironmentEntered());
        inventory.insert(QStringLiteral("archiveSHA256"), QString::fromLatin1(kZIVRootArchiveSHA256));
        inventory.insert(QStringLiteral("maintenanceRequiresRestart"), true);
        if (completion) fw::DispatchQueue::main().async([completion, inventory] { completion(inventory); });
    });
}

void HVAIZIVRuntime::scheduleMaintenance(const QString& action, const QString& key, const QString& snapshot, ZIVErrorBlock completion) {
    ziv::Async([=] {
        fw::Error error;
        // The outcome travels in `error` alone; it stays empty on success, and Answer passes it on
        // either way. The delete and cancel methods below work the same way.
        HVAIZIVEnvironment::schedule(action, key, snapshot, HVAIZIVEnvironment::basePath(), &error);
        Answer(completion, error);
    });
}

void HVAIZIVRuntime::deleteEnvironmentSnapshot(const QString& snapshot, ZIVErrorBlock completion) {
    ziv::Async([=] {
        fw::Error error;
        HVAIZIVEnvironment::deleteSnapshot(snapshot, HVAIZIVEnvironment::basePath(), &error);
        Answer(completion, error);
    });
}

void HVAIZIVRuntime::cancelMaintenance(ZIVErrorBlock completion) {
    ziv::Async([=] {
        fw::Error error;
        HVAIZIVEnvironment::cancelPendingAtBase(HVAIZIVEnvironment::basePath(), &error);
        Answer(completion, error);
    });
}

void HVAIZIVRuntime::scheduleRootVersion(const QString& version, const QString&, ZIVErrorBlock completion) {
    ziv::Async([=] {
        const HVAIZIVRootCatalogAccess catalog = HVAIZIVEnvironment::rootCatalog();
        QVariantMap entry;
        // Stays empty when the catalogue function is missing or no id matches, and the next check
        // refuses both cases alike. If an id occurs twice, the later entry is taken.
        if (catalog.catalog)
            for (const QVariant& e : catalog.catalog())
                if (e.toMap().value(QStringLiteral("id")).toString() == version) entry = e.toMap();
        if (entry.isEmpty() || !catalog.select || !catalog.archive) return Answer(completion, ZIVError(QStringLiteral("版本不在官方固定目录中")));
        const QString key = HVAIZIVEnvironment::sharedKey();
        // The selection only finds the version's archive: the one that was
        // chosen before stays chosen, and the running environment is kept.
        const QString previous = catalog.selection ? catalog.selection(key) : QString();
        fw::Error error;
        // These three calls belong together in this order: the archive lookup goes by the current
        // selection, so it has to run between choosing the version and putting the previous choice
        // back. The restore passes no error pointer, which keeps the lookup's own error for the
        // answer below.
        if (!catalog.select(version, key, &error)) return Answer(completion, error);
        const std::optional<QString> archive = catalog.archive(key, &error);
        catalog.select(previous, key, nullptr);
        if (!archive) return Answer(completion, error);
        const QString base = HVAIZIVEnvironment::basePath();
        fw::Files::createDirectories(base, nullptr, 0700);
        Answer(completion, StageRootVersion(entry, *archive, base));
    });
}

}  // namespace hvai
