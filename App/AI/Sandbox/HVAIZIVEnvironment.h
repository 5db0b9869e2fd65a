#pragma once
// The Linux sandbox's folders in Application Support ("Lumbra/zIV-v1"): the
// one shared environment every session mounts, environments kept from
// earlier layouts or set aside by maintenance, snapshots, the migration
// record and at most one pending maintenance plan.
//
// An environment root is a folder holding "data" (the guest's files),
// "fsmeta.db" (their Linux metadata, keyed by host inode) and the marker
// ".lumbra-rootfs-v1" (the digest of the archive it came from). Nothing
// here touches a mounted environment: the page records a plan and the
// runtime carries it out at the next launch before the kernel mounts
// anything. Every step is ordered so that a failure or a crash leaves each
// copy of the data in place; no environment or snapshot is overwritten.
//
// Class methods only, no state in memory; every method except basePath and
// sharedKey runs under one lock.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

inline const QString kZIVEnvironmentErrorDomain = QStringLiteral("Lumbra.ZIV.Environment");

// What the environment needs of the root file system catalogue: its entries
// ({id, sha256, ...}), the version selected for a key ("" for none),
// selecting one, and the verified local archive of a key's selected version.
struct HVAIZIVRootCatalogAccess {
    std::function<QVariantList()> catalog;
    std::function<QString(const QString& key)> selection;
    std::function<bool(const QString& version, const QString& key, fw::Error* error)> select;
    std::function<std::optional<QString>(const QString& key, fw::Error* error)> archive;
};

class HVAIZIVEnvironment {
public:
    // Application Support (links resolved) + "Lumbra/zIV-v1".
    static QString basePath();
    // The fixed key of the shared environment (64 lower-case hex).
    static QString sharedKey();

    // Turns the per-session environments of an earlier design into the one
    // shared environment, once; YES when the shared environment is ready to
    // be used or to be created. It is prepareSharedLeavingCheckAtBase then,
    // when the check is owed, checkSharedAtBase, under one hold of the lock.
    static bool prepareSharedAtBase(const QString& base, fw::Error* error);
    // The same, except that an existing shared environment's database check
    // is left out (checkOwed set): checkSharedAtBase makes it, and must pass
    // before anything opens that database, so that a launch can do the work
    // that needs no environment while the check started ahead goes on.
    static bool prepareSharedLeavingCheckAtBase(const QString& base, bool* checkOwed, fw::Error* error);
    // The check of the shared environment's database before its mount
    // (waiting for the one started ahead), with its message on failure.
    static bool checkSharedAtBase(const QString& base, fw::Error* error);
    // Starts the shared database's check on a thread of its own, so that it
    // runs while the launch does its other work; the verdict is still
    // checkSharedAtBase's (which waits for this one and takes its verdict
    // only for the same unchanged files).
    // Nothing is started while maintenance or a migration is pending.
    static void checkSharedAhead(const QString& base);
    // {version, bytes, sessions, snapshots, pending}; never fails.
    static QVariantMap inventoryAtBase(const QString& base);
    // Records a plan: "backup", "reset", "restore" (with a snapshot id),
    // "delete" or "activate" of the environment under key.
    static bool schedule(const QString& operation, const QString& key, const QString& snapshot, const QString& base,
                         fw::Error* error);
    static bool deleteSnapshot(const QString& snapshot, const QString& base, fw::Error* error);
    // YES when no plan remains (a deletion or activation once begun stays).
    static bool cancelPendingAtBase(const QString& base, fw::Error* error);
    // Carries out the pending plan; YES when there was none or it is done.
    static bool applyPendingAtBase(const QString& base, fw::Error* error);

    // Earlier builds kept the guest's files, the metadata database and the
    // marker side by side in the environment folder. Moves such a folder
    // under key into the current layout (the files into "data") by renames
    // only, resumable after a crash; YES when nothing is left to move.
    static bool upgradeFlatRootAtBase(const QString& key, const QString& base, fw::Error* error);

    // A folder key: 64 characters of "0123456789abcdef".
    static bool isKey(const QString& key);
    // data a folder, fsmeta.db and the marker single-link regular files.
    static bool validRoot(const QString& root);
    // Copies a valid root to a new folder: links and hard links kept, the
    // metadata database's entries moved to the copies' inodes; the copy is
    // checked and removed again when anything failed.
    static bool copyRoot(const QString& source, const QString& destination, fw::Error* error);

    // The root file system catalogue, installed by the catalogue itself (the
    // inventory names versions by its digests; root versions come from it).
    static void setRootCatalog(const HVAIZIVRootCatalogAccess& access);
    static HVAIZIVRootCatalogAccess rootCatalog();
};


}  // namespace hvai
