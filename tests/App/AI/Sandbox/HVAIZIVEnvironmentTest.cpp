// The sandbox folder's environments, snapshots and maintenance plans on real
// trees: roots imported from archives with owners, devices and links, copied
// and checked by exporting them again, and the crash points of every plan.
#include <gtest/gtest.h>

#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/ZIVRootImport.h"
#include "Emulator/fs/meta.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/UUID.h"
#include "tests/support/FolderPermissions.h"
#include "tests/support/Spin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <archive.h>
#include <archive_entry.h>
#include <sqlite3.h>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using hvai::HVAIZIVEnvironment;

namespace {

const QString kOther = QString(64, QLatin1Char('a'));
const QString kOther2 = QString(64, QLatin1Char('b'));

// A small root: folders, a program, a hard-linked pair, a link, a device
// node and a file owned by someone else.
QString MakeArchive(const QString& dir, qint64 bigBytes = 0) {
    const QString path = dir + "/root.tar";
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, QFile::encodeName(path).constData());
    auto add = [&](const char* name, mode_t type, int perm, const QByteArray& body = {}, const char* link = nullptr,
                   int uid = 0, int major = 0, int minor = 0, const char* hard = nullptr) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, perm);
        archive_entry_set_uid(e, uid);
        archive_entry_set_gid(e, uid);
        if (link) archive_entry_set_symlink(e, link);
        if (hard) archive_entry_set_hardlink(e, hard);
        if (type == AE_IFCHR) archive_entry_set_rdevmajor(e, major), archive_entry_set_rdevminor(e, minor);
        archive_entry_set_size(e, hard ? 0 : body.size());
        archive_write_header(a, e);
        if (!body.isEmpty() && !hard) archive_write_data(a, body.constData(), body.size());
        archive_entry_free(e);
    };
    add("bin", AE_IFDIR, 0755);
    add("bin/tool", AE_IFREG, 0755, "#!/bin/sh\necho tool\n");
    add("bin/alias", AE_IFREG, 0755, {}, nullptr, 0, 0, 0, "bin/tool");
    add("bin/sh", AE_IFLNK, 0777, {}, "tool");
    add("dev", AE_IFDIR, 0755);
    add("dev/null", AE_IFCHR, 0666, {}, nullptr, 0, 1, 3);
    add("home", AE_IFDIR, 0755);
    add("home/user.txt", AE_IFREG, 0600, "private", nullptr, 1000);
    if (bigBytes) add("home/big.bin", AE_IFREG, 0644, QByteArray(bigBytes, 'x'));
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

// An environment root in the current layout, imported from the archive.
void MakeRoot(const QString& root, const QString& archive, const QByteArray& marker = "digest") {
    ASSERT_TRUE(QDir().mkpath(root));
    char err[256] = {};
    ASSERT_EQ(metafs_import_root(QFile::encodeName(root).constData(), QFile::encodeName(archive).constData(), err, sizeof(err)), 0) << err;
    ASSERT_TRUE(fw::Files::writeAtomically(root + "/.lumbra-rootfs-v1", marker));
}

// `bsdtar -tvf` of the root exported with its metadata: what the guest
// would see (types, modes, owners, devices, links and sizes).
QString Listing(const QString& root) {
    const QString out = root + ".export.tar.gz";
    QFile::remove(out);
    char err[256] = {};
    if (metafs_export_root(QFile::encodeName(root).constData(), QFile::encodeName(out).constData(), err, sizeof(err)) != 0)
        return QStringLiteral("export failed: ") + err;
    QProcess p;
    p.start("bsdtar", {"-tvf", out});
    p.waitForFinished();
    QFile::remove(out);
    QStringList lines;
    // Drop the dates (a copy's times are compared on their own).
    for (const QString& l : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QStringList f = l.simplified().split(' ');
        if (f.size() > 8) f.erase(f.begin() + 5, f.begin() + 8);
        // Names without the "./" in front; the root's own entry left out.
        if (f.size() > 5 && (f[5] == "./" || f[5] == ".")) continue;
        for (QString& part : f)
            if (part.startsWith("./")) part.remove(0, 2);
        lines << f.join(' ');
    }
    return lines.join('\n');
}

QVariantMap Plan(const QString& base) { return fw::PlistReadFile(base + "/pending-maintenance.plist").toMap(); }

QStringList Names(const QString& dir) { return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name); }

struct Base : ::testing::Test {
    QTemporaryDir tmp;
    QString base, archive, shared;
    void SetUp() override {
        base = fw::Files::resolvedPath(tmp.path()) + "/zIV-v1";
        ASSERT_TRUE(QDir().mkpath(base));
        archive = MakeArchive(tmp.path());
        shared = base + "/" + HVAIZIVEnvironment::sharedKey();
    }
    QString Message(const std::function<bool(fw::Error*)>& call) {
        fw::Error e;
        EXPECT_FALSE(call(&e));
        return e.message;
    }
    QVariantList Snapshots() { return HVAIZIVEnvironment::inventoryAtBase(base).value("snapshots").toList(); }
};

TEST_F(Base, EmptyBaseAndABaseReachedThroughALink) {
    QVariantMap inv = HVAIZIVEnvironment::inventoryAtBase(base);
    EXPECT_TRUE(inv.value("sessions").toList().isEmpty());
    EXPECT_TRUE(inv.value("snapshots").toList().isEmpty());
    EXPECT_TRUE(inv.value("pending").toMap().isEmpty());
    EXPECT_EQ(inv.value("version").toString(), QString("Lumbra Linux 3.21.0"));
    ASSERT_TRUE(HVAIZIVEnvironment::prepareSharedAtBase(base, nullptr));
    QVariantMap record = fw::PlistReadFile(base + "/shared-environment.plist").toMap();
    EXPECT_EQ(record.value("state").toString(), QString("complete"));
    EXPECT_EQ(record.value("sourceKey").toString(), QString());

    const QString link = tmp.path() + "/link";
    ASSERT_EQ(::symlink(QFile::encodeName(base).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(HVAIZIVEnvironment::inventoryAtBase(link).value("bytes").toLongLong(), 0);
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::prepareSharedAtBase(link, e); }), QString("共享环境目录不安全，旧数据已保留。"));
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::applyPendingAtBase(link, e); }), QString("环境目录不可维护。"));
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::cancelPendingAtBase(link, e); }), QString("环境目录无效。"));
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::deleteSnapshot(fw::UUID::string(), link, e); }), QString("快照路径无效，未删除。"));
    // Applying without a plan changes nothing.
    const QStringList before = Names(base);
    EXPECT_TRUE(HVAIZIVEnvironment::applyPendingAtBase(base, nullptr));
    EXPECT_EQ(Names(base), before);
}

// The shared database's check before a launch's mount passes again without
// reading it while it is unchanged, but a database damaged in place (its
// size and modification time put back) is checked again and refused.
TEST_F(Base, SharedDatabaseDamagedAfterItsCheckIsRefused) {
    MakeRoot(shared, archive);
    // No log yet: the check's own open creates an empty one, which holds
    // no pages either, so the first pass is already kept, and the second
    // finds it.
    ASSERT_FALSE(QFileInfo::exists(shared + "/fsmeta.db-wal"));
    const QString stamp = fw::AppPaths::caches() + "/Lumbra/zIV-verified/" + fw::Sha256Hex("database:" + shared + "/fsmeta.db");
    QFile::remove(stamp);
    ASSERT_TRUE(HVAIZIVEnvironment::prepareSharedAtBase(base, nullptr));
    EXPECT_TRUE(QFileInfo(stamp).isFile()) << stamp.toStdString();
    const QByteArray kept = fw::Files::readFile(stamp);
    ASSERT_TRUE(HVAIZIVEnvironment::prepareSharedAtBase(base, nullptr));
    EXPECT_EQ(fw::Files::readFile(stamp), kept);
    const QByteArray db = QFile::encodeName(shared + "/fsmeta.db");
    struct stat before;
    ASSERT_EQ(::stat(db.constData(), &before), 0);
    ASSERT_GE(before.st_size, 8192);
    QThread::msleep(20);  // past the file system's clock step, so the change time moves
    const int fd = ::open(db.constData(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const QByteArray junk(4096, '\xab');
    ASSERT_EQ(::pwrite(fd, junk.constData(), (size_t)junk.size(), 4096), (ssize_t)junk.size());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::prepareSharedAtBase(base, e); }),
              QString("共享环境不完整，已保留数据；请从环境管理恢复快照，不会自动重装覆盖。"));
}

// The check a launch starts ahead decides nothing by itself: a damaged
// shared database it read is still refused by the preparation.
TEST_F(Base, CheckStartedAheadNeverPassesADamagedDatabase) {
    ASSERT_TRUE(fw::Files::writeAtomically(base + "/shared-environment.plist",
                                           fw::PlistWrite(QVariantMap{{"format", 1}, {"state", "complete"}})));
    MakeRoot(shared, archive);
    ASSERT_TRUE(HVAIZIVEnvironment::prepareSharedAtBase(base, nullptr));  // as a launch before this one
    QThread::msleep(20);  // past the file system's clock step, so the change time moves
    const int fd = ::open(QFile::encodeName(shared + "/fsmeta.db").constData(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const QByteArray junk(4096, '\xab');
    ASSERT_EQ(::pwrite(fd, junk.constData(), (size_t)junk.size(), 4096), (ssize_t)junk.size());
    ::close(fd);
    HVAIZIVEnvironment::checkSharedAhead(base);
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::prepareSharedAtBase(base, e); }),
              QString("共享环境不完整，已保留数据；请从环境管理恢复快照，不会自动重装覆盖。"));
}

// The old environment with most tools becomes the shared one; equal scores
// go to the name sorting first.
TEST_F(Base, MigrationMovesTheRichestOldEnvironmentIntoPlace) {
    MakeRoot(base + "/" + kOther2, archive);
    MakeRoot(base + "/" + kOther, archive);
    ASSERT_TRUE(QDir().mkpath(base + "/" + kOther2 + "/data/usr/bin"));
    fw::Files::writeAtomically(base + "/" + kOther2 + "/data/usr/bin/git", "x");
    const QString expected = Listing(base + "/" + kOther2);
    ASSERT_TRUE(HVAIZIVEnvironment::prepareSharedAtBase(base, nullptr));
    EXPECT_FALSE(QFileInfo::exists(base + "/" + kOther2));
    EXPECT_TRUE(HVAIZIVEnvironment::validRoot(shared));
    EXPECT_EQ(Listing(shared), expected);
    QVariantMap record = fw::PlistReadFile(base + "/shared-environment.plist").toMap();
    EXPECT_EQ(record.value("state").toString(), QString("complete"));
    EXPECT_EQ(record.value("sourceKey").toString(), kOther2);
    // Once complete it never runs again, and a broken shared environment
    // is refused rather than replaced.
    QFile::remove(shared + "/fsmeta.db");
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::prepareSharedAtBase(base, e); }),
              QString("共享环境不完整，已保留数据；请从环境管理恢复快照，不会自动重装覆盖。"));
    EXPECT_TRUE(QFileInfo::exists(base + "/" + kOther));

    QTemporaryDir second;
    const QString b2 = fw::Files::resolvedPath(second.path());
    MakeRoot(b2 + "/" + kOther2, archive);
    MakeRoot(b2 + "/" + kOther, archive);
    ASSERT_TRUE(HVAIZIVEnvironment::prepareSharedAtBase(b2, nullptr));
    EXPECT_FALSE(QFileInfo::exists(b2 + "/" + kOther));
    EXPECT_TRUE(QFileInfo::exists(b2 + "/" + kOther2));
}

// A backup copies the environment whole: the export of the snapshot equals
// the environment's (owners, modes, the device node, the link), the hard
// link stays one file, and a restore brings it back after changes.
TEST_F(Base, BackupAndRestoreKeepEveryFileAsItWas) {
    MakeRoot(shared, archive);
    const QString original = Listing(shared);
    ASSERT_TRUE(original.contains("crw-rw-rw- 0 0 0 1,3 dev/null")) << original.toStdString();
    ASSERT_TRUE(original.contains("1000 1000 7 home/user.txt")) << original.toStdString();
    ASSERT_TRUE(HVAIZIVEnvironment::schedule("backup", HVAIZIVEnvironment::sharedKey(), {}, base, nullptr));
    EXPECT_EQ(Plan(base).value("operation").toString(), QString("backup"));
    ASSERT_TRUE(HVAIZIVEnvironment::applyPendingAtBase(base, nullptr));
    EXPECT_FALSE(QFileInfo::exists(base + "/pending-maintenance.plist"));
    QVariantList snaps = Snapshots();
    ASSERT_EQ(snaps.size(), 1);
    const QString id = snaps[0].toMap().value("id").toString();
    EXPECT_EQ(snaps[0].toMap().value("sessionKey").toString(), HVAIZIVEnvironment::sharedKey());
    // tool and alias, the link sh (a file holding its target), null,
    // user.txt, fsmeta.db, the marker, snapshot.plist
    EXPECT_EQ(snaps[0].toMap().value("files").toInt(), 8) << Names(base + "/snapshots/" + snaps[0].toMap().value("id").toString() + "/rootfs").join(' ').toStdString();
    const QString copy = base + "/snapshots/" + id + "/rootfs";
    EXPECT_EQ(Listing(copy), original);
    struct stat a, b;
    ASSERT_EQ(::lstat(QFile::encodeName(copy + "/data/bin/tool").constData(), &a), 0);
    ASSERT_EQ(::lstat(QFile::encodeName(copy + "/data/bin/alias").constData(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(fw::Files::readFile(copy + "/data/bin/sh"), QByteArray("tool"));
    // Folders keep their times too, though their entries were written later.
    for (const char* dir : {"/data", "/data/bin", "/data/home"}) {
        struct stat from, to;
        ASSERT_EQ(::lstat(QFile::encodeName(shared + dir).constData(), &from), 0);
        ASSERT_EQ(::lstat(QFile::encodeName(copy + dir).constData(), &to), 0);
        EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec) << dir;
        EXPECT_EQ(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec) << dir;
    }

    // The environment changes; the restore puts the snapshot back and
    // keeps a safety copy of what it replaced.
    fw::Files::writeAtomically(shared + "/data/home/new.txt", "later");
    ASSERT_TRUE(HVAIZIVEnvironment::schedule("restore", HVAIZIVEnvironment::sharedKey(), id, base, nullptr));
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::deleteSnapshot(id, base, e); }),
              QString("请先完成或取消维护安排，再删除快照。"));
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::schedule("backup", HVAIZIVEnvironment::sharedKey(), {}, base, e); }),
              QString("已有待执行维护，请先完成或取消。"));
    ASSERT_TRUE(HVAIZIVEnvironment::applyPendingAtBase(base, nullptr));
    EXPECT_EQ(Listing(shared), original);
    EXPECT_FALSE(QFileInfo::exists(shared + "/data/home/new.txt"));
    snaps = Snapshots();
    ASSERT_EQ(snaps.size(), 2);
    EXPECT_TRUE(QFileInfo::exists(base + "/snapshots/" + snaps[0].toMap().value("id").toString() + "/rootfs/data/home/new.txt"));
    for (const QString& n : Names(base)) EXPECT_FALSE(n.endsWith(".previous") || n.startsWith(".restore-")) << n.toStdString();

    // Deleting a snapshot removes it; another id is refused.
    ASSERT_TRUE(HVAIZIVEnvironment::deleteSnapshot(id, base, nullptr));
    EXPECT_EQ(Snapshots().size(), 1);
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::deleteSnapshot(id, base, e); }), QString("快照已变化或不完整，未删除。"));
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::deleteSnapshot("../x", base, e); }), QString("快照路径无效，未删除。"));
}

// A folder of the environment that cannot be listed would be missing from
// the snapshot: the backup fails and makes none, the environment stays.
TEST_F(Base, BackupFailsWhenAFolderCannotBeListed) {
    MakeRoot(shared, archive);
    const QString original = Listing(shared);
    ASSERT_TRUE(HVAIZIVEnvironment::schedule("backup", HVAIZIVEnvironment::sharedKey(), {}, base, nullptr));
    const QByteArray home = QFile::encodeName(shared + "/data/home");
    struct stat st;
    ASSERT_EQ(::lstat(home.constData(), &st), 0);
    ASSERT_EQ(::chmod(home.constData(), 0300), 0);  // reachable, not listable
    fw::Error error;
    bool applied = true;
    {
        testsupport::FolderPermissionsHold hold;
        applied = HVAIZIVEnvironment::applyPendingAtBase(base, &error);
    }
    ASSERT_EQ(::chmod(home.constData(), st.st_mode & 07777), 0);
    EXPECT_FALSE(applied);
    EXPECT_EQ(error.message, QString("快照包含异常文件或复制校验失败，原环境已保留。"));
    EXPECT_TRUE(Snapshots().isEmpty());
    EXPECT_EQ(Listing(shared), original);
    // Listable again, the backup holds the folder's file.
    ASSERT_TRUE(HVAIZIVEnvironment::applyPendingAtBase(base, nullptr));
    ASSERT_EQ(Snapshots().size(), 1);
    EXPECT_EQ(fw::Files::readFile(base + "/snapshots/" + Snapshots()[0].toMap().value("id").toString() + "/rootfs/data/home/user.txt").size(), 7);
}

TEST_F(Base, SchedulingRefusesWhatCannotBeCarriedOut) {
    MakeRoot(shared, archive);
    MakeRoot(base + "/" + kOther, archive);
    ASSERT_TRUE(HVAIZIVEnvironment::schedule("backup", kOther, {}, base, nullptr));
    ASSERT_TRUE(HVAIZIVEnvironment::applyPendingAtBase(base, nullptr));
    const QString otherSnapshot = Snapshots()[0].toMap().value("id").toString();
    struct Case {
        QString operation, key, snapshot, message;
    } cases[] = {
        {"format", HVAIZIVEnvironment::sharedKey(), {}, "环境或操作无效，请刷新后重试。"},
        {"backup", "ABC", {}, "环境或操作无效，请刷新后重试。"},
        {"backup", kOther2, {}, "环境或操作无效，请刷新后重试。"},  // no such environment
        {"restore", HVAIZIVEnvironment::sharedKey(), "not-a-uuid", "快照ID无效。"},
        {"restore", HVAIZIVEnvironment::sharedKey(), otherSnapshot, "快照不属于该会话或已损坏。"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::schedule(c.operation, c.key, c.snapshot, base, e); }), c.message)
            << c.operation.toStdString();
    EXPECT_FALSE(QFileInfo::exists(base + "/pending-maintenance.plist"));

    // A plan whose snapshot changed after scheduling fails and keeps the
    // environment, the new safety snapshot and the plan.
    ASSERT_TRUE(HVAIZIVEnvironment::schedule("restore", kOther, otherSnapshot, base, nullptr));
    QVariantMap record = fw::PlistReadFile(base + "/snapshots/" + otherSnapshot + "/snapshot.plist").toMap();
    record.insert("sessionKey", HVAIZIVEnvironment::sharedKey());
    fw::Files::writeAtomically(base + "/snapshots/" + otherSnapshot + "/snapshot.plist", fw::PlistWrite(record, fw::PlistFormat::Binary));
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::applyPendingAtBase(base, e); }), QString("快照不属于该会话或已损坏。"));
    EXPECT_TRUE(HVAIZIVEnvironment::validRoot(base + "/" + kOther));
    EXPECT_EQ(Snapshots().size(), 2);
    EXPECT_EQ(Plan(base).value("operation").toString(), QString("restore"));
    ASSERT_TRUE(HVAIZIVEnvironment::cancelPendingAtBase(base, nullptr));
    EXPECT_FALSE(QFileInfo::exists(base + "/pending-maintenance.plist"));
}

// A write that fails in the middle of the copy (the file-size limit stands
// in for a full disk) leaves no snapshot folder, the environment as it was
// and the plan in place, and names the file that could not be written.
TEST_F(Base, AFailedCopyLeavesNothingHalfWritten) {
    MakeRoot(shared, MakeArchive(tmp.path(), 2 << 20));
    const QString original = Listing(shared);
    ASSERT_TRUE(HVAIZIVEnvironment::schedule("reset", HVAIZIVEnvironment::sharedKey(), {}, base, nullptr));
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {1 << 20, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    fw::Error error;
    const bool applied = HVAIZIVEnvironment::applyPendingAtBase(base, &error);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(applied);
    EXPECT_EQ(error.domain, fw::Files::kErrorDomain);
    EXPECT_TRUE(error.message.contains("big.bin")) << error.message.toStdString();
    EXPECT_TRUE(Names(base + "/snapshots").isEmpty());
    EXPECT_EQ(Listing(shared), original);
    EXPECT_EQ(Plan(base).value("operation").toString(), QString("reset"));

    // Anything but files, folders, links and pipes is refused the same way.
    // (bound by a short relative name: the folder's path is too long for one)
    const QString sock = shared + "/data/home/socket";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "socket");
    const QString here = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(shared + "/data/home"));
    const int bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    QDir::setCurrent(here);
    ASSERT_EQ(bound, 0);
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::applyPendingAtBase(base, e); }),
              QString("快照包含异常文件或复制校验失败，原环境已保留。"));
    ::close(fd);
    EXPECT_TRUE(Names(base + "/snapshots").isEmpty());
    ::unlink(QFile::encodeName(sock).constData());

    // With room again the reset goes through: a safety snapshot, and no
    // environment left under the key (a fresh one is unpacked at boot).
    ASSERT_TRUE(HVAIZIVEnvironment::applyPendingAtBase(base, &error)) << error.describe().toStdString();
    EXPECT_FALSE(QFileInfo::exists(shared));
    ASSERT_EQ(Snapshots().size(), 1);
    EXPECT_EQ(Listing(base + "/snapshots/" + Snapshots()[0].toMap().value("id").toString() + "/rootfs"), original);
}

// An activation swaps the kept environment with the shared one; a crash
// after any of its steps is finished at the next launch.
TEST_F(Base, InterruptedActivationFinishesAtTheNextLaunch) {
    const QString E = base + "/" + kOther, P = base + "/.shared-previous";
    for (int crashAfter = 0; crashAfter < 4; crashAfter++) {
        fw::Files::removeRecursively(shared);
        fw::Files::removeRecursively(E);
        fw::Files::removeRecursively(P);
        QFile::remove(base + "/pending-maintenance.plist");
        MakeRoot(shared, archive, "shared");
        MakeRoot(E, archive, "kept");
        ASSERT_TRUE(HVAIZIVEnvironment::schedule("activate", kOther, {}, base, nullptr));
        if (crashAfter >= 1) ASSERT_TRUE(fw::Files::renameNoReplace(shared, P));
        if (crashAfter >= 2) ASSERT_TRUE(fw::Files::renameNoReplace(E, shared));
        if (crashAfter >= 3) {
            QVariantMap plan = Plan(base);
            plan.insert("phase", "swapped");
            fw::Files::writeAtomically(base + "/pending-maintenance.plist", fw::PlistWrite(plan, fw::PlistFormat::Binary));
        }
        if (crashAfter >= 1)
            EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::cancelPendingAtBase(base, e); }),
                      QString("环境切换已开始，不能取消；请重启后完成恢复。"));
        ASSERT_TRUE(HVAIZIVEnvironment::applyPendingAtBase(base, nullptr)) << crashAfter;
        EXPECT_EQ(fw::Files::readFile(shared + "/.lumbra-rootfs-v1"), QByteArray("kept")) << crashAfter;
        EXPECT_EQ(fw::Files::readFile(E + "/.lumbra-rootfs-v1"), QByteArray("shared")) << crashAfter;
        EXPECT_FALSE(QFileInfo::exists(P));
        EXPECT_FALSE(QFileInfo::exists(base + "/pending-maintenance.plist"));
    }
    EXPECT_EQ(Message([&](fw::Error* e) {
                  return HVAIZIVEnvironment::schedule("activate", HVAIZIVEnvironment::sharedKey(), {}, base, e) &&
                         HVAIZIVEnvironment::applyPendingAtBase(base, e);
              }),
              QString("已经是共享环境。"));
}

TEST_F(Base, InterruptedDeletionFinishesAndCannotBeCancelled) {
    const QString E = base + "/" + kOther;
    MakeRoot(E, archive);
    ASSERT_TRUE(HVAIZIVEnvironment::schedule("delete", kOther, {}, base, nullptr));
    ASSERT_TRUE(fw::Files::renameNoReplace(E, E + ".delete"));
    EXPECT_EQ(Message([&](fw::Error* e) { return HVAIZIVEnvironment::cancelPendingAtBase(base, e); }),
              QString("环境删除已开始，不能取消；请重启后继续完成清理。"));
    ASSERT_TRUE(HVAIZIVEnvironment::applyPendingAtBase(base, nullptr));
    EXPECT_EQ(Names(base), QStringList());
}

// A folder of an earlier build (the guest's files beside the database and
// the marker) is moved into "data" by renames, keeping every file's
// metadata, also when the move was interrupted half-way.
TEST_F(Base, FlatEnvironmentOfAnEarlierBuildIsKept) {
    for (bool interrupted : {false, true}) {
        fw::Files::removeRecursively(shared);
        ASSERT_TRUE(QDir().mkpath(shared));
        char err[256] = {};
        // The earlier layout: the guest's files and the database in one folder.
        const QString made = base + "/.made-flat";
        fw::Files::removeRecursively(made);
        ASSERT_EQ(metafs_import_root(QFile::encodeName(made).constData(), QFile::encodeName(archive).constData(), err, sizeof(err)), 0);
        QDir().rmdir(shared);
        ASSERT_TRUE(fw::Files::renameNoReplace(made + "/data", shared));
        ASSERT_TRUE(fw::Files::renameNoReplace(made + "/fsmeta.db", shared + "/fsmeta.db"));
        fw::Files::removeRecursively(made);
        fw::Files::writeAtomically(shared + "/.lumbra-rootfs-v1", "digest");
        fw::Files::writeAtomically(shared + "/home/mine.txt", "user data");
        const QString staging = base + "/.upgrade-" + HVAIZIVEnvironment::sharedKey();
        if (interrupted) {
            ASSERT_TRUE(QDir().mkdir(staging));
            ASSERT_TRUE(fw::Files::renameNoReplace(shared, staging + "/data"));
            ASSERT_TRUE(fw::Files::renameNoReplace(staging + "/data/fsmeta.db", staging + "/fsmeta.db"));
        }
        ASSERT_TRUE(HVAIZIVEnvironment::upgradeFlatRootAtBase(HVAIZIVEnvironment::sharedKey(), base, nullptr));
        EXPECT_TRUE(HVAIZIVEnvironment::validRoot(shared));
        EXPECT_FALSE(QFileInfo::exists(staging));
        EXPECT_FALSE(QFileInfo::exists(shared + "/data/fsmeta.db"));
        EXPECT_EQ(fw::Files::readFile(shared + "/data/home/mine.txt"), QByteArray("user data"));
        const QString listing = Listing(shared);
        EXPECT_TRUE(listing.contains("crw-rw-rw- 0 0 0 1,3 dev/null")) << listing.toStdString();
        EXPECT_TRUE(listing.contains("1000 1000 7 home/user.txt")) << listing.toStdString();
        // A current root is left alone.
        ASSERT_TRUE(HVAIZIVEnvironment::upgradeFlatRootAtBase(HVAIZIVEnvironment::sharedKey(), base, nullptr));
        EXPECT_EQ(Listing(shared), listing);
    }
}

}  // namespace

namespace {

using hvai::HVAIZIVRuntime;

fw::Error Wait(const std::function<void(hvai::ZIVErrorBlock)>& call) {
    bool done = false;
    fw::Error out;
    call([&](const fw::Error& e) {
        out = e;
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 60000));
    return out;
}

QVariantMap Inventory() {
    bool done = false;
    QVariantMap out;
    HVAIZIVRuntime::shared().environmentInventory([&](const QVariantMap& m) {
        out = m;
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 60000));
    return out;
}

// A catalogue of two versions whose archives are the bundled root (or a
// file that is none); the selection lives in the test.
struct Catalogue {
    QString selected = "3.21.0";
    QString brokenArchive;
    QStringList selections;
    hvai::HVAIZIVRootCatalogAccess access() {
        hvai::HVAIZIVRootCatalogAccess a;
        a.catalog = [] {
            return QVariantList{QVariantMap{{"id", "3.21.0"}, {"sha256", HVAIZIVRuntime::available() ? "built-in" : ""}},
                                QVariantMap{{"id", "3.22.0"}, {"sha256", QString(64, 'e')}},
                                QVariantMap{{"id", "broken"}, {"sha256", QString(64, 'd')}},
                                QVariantMap{{"id", "unreachable"}, {"sha256", QString(64, 'c')}}};
        };
        a.selection = [this](const QString&) { return selected; };
        a.select = [this](const QString& v, const QString&, fw::Error*) {
            selected = v;
            selections << v;
            return true;
        };
        a.archive = [this](const QString&, fw::Error* e) -> std::optional<QString> {
            if (selected == "unreachable") {
                fw::fail(e, "Lumbra.RootCatalog", 1, "版本下载失败");
                return std::nullopt;
            }
            return selected == "broken" ? brokenArchive : HVAIZIVRuntime::archivePath();
        };
        return a;
    }
};

}  // namespace

// A root archive that cannot be unpacked is explained in the user's words;
// the C libraries' English stays only as the detail.
TEST(ZIVMaintenance, ARootThatCannotBeUnpackedSaysWhyInChinese) {
    QTemporaryDir tmp;
    fw::Files::writeAtomically(tmp.filePath("garbage.tar.gz"), "garbage");
    struct Case {
        const char* archive;
        QString reason;  // the start of the message
    };
    const Case cases[] = {
        {"missing.tar.gz", QStringLiteral("归档无法读取：") + fw::ErrnoText(ENOENT)},
        {"garbage.tar.gz", QStringLiteral("归档无法读取或已损坏")},
    };
    for (const Case& c : cases) {
        const QString root = tmp.filePath(QStringLiteral("root-") + c.archive);
        QString message;
        EXPECT_FALSE(hvai::ZIVImportRoot(tmp.filePath(c.archive), root, &message)) << c.archive;
        EXPECT_TRUE(message.startsWith(c.reason)) << c.archive << ": " << message.toStdString();
    }

    // A root that cannot take the files: a full disk and a read-only one
    // are write failures, whatever the archive is.
    if (geteuid() != 0) GTEST_SKIP() << "mounting small file systems needs root";
    QProcess tar;
    tar.setWorkingDirectory(tmp.path());
    ASSERT_TRUE(QDir().mkpath(tmp.filePath("tree/bin")));
    fw::Files::writeAtomically(tmp.filePath("tree/bin/big"), QByteArray(512 * 1024, 'x'));
    tar.start("tar", {"czf", "root.tar.gz", "-C", "tree", "."});
    ASSERT_TRUE(tar.waitForFinished() && tar.exitCode() == 0);
    for (const auto& [options, code] : {std::pair<QString, int>{"size=256k", ENOSPC}, {"ro,size=256k", EROFS}}) {
        const QString disk = tmp.filePath("disk-" + QString::number(code));
        ASSERT_TRUE(QDir().mkpath(disk));
        ASSERT_EQ(QProcess::execute("mount", {"-t", "tmpfs", "-o", options, "tmpfs", disk}), 0) << options.toStdString();
        QString message;
        EXPECT_FALSE(hvai::ZIVImportRoot(tmp.filePath("root.tar.gz"), disk + "/root", &message)) << options.toStdString();
        EXPECT_EQ(message, QStringLiteral("写入失败：") + fw::ErrnoText(code)) << options.toStdString();
        EXPECT_EQ(QProcess::execute("umount", {disk}), 0);
    }
}

// The runtime's side of maintenance: the inventory of the app's own sandbox
// folder, and root versions that fail before anything is scheduled.
TEST(ZIVMaintenance, InventoryAndRootVersionsThatCannotBeStaged) {
    QVariantMap inv = Inventory();
    EXPECT_EQ(inv.value("available").toBool(), HVAIZIVRuntime::available());
    EXPECT_EQ(inv.value("archiveSHA256").toString().size(), 64);
    EXPECT_TRUE(inv.value("maintenanceRequiresRestart").toBool());
    EXPECT_TRUE(inv.contains("booted") && inv.contains("sessions") && inv.contains("snapshots") && inv.contains("pending"));
    const int snapshotsBefore = inv.value("snapshots").toList().size();

    QTemporaryDir tmp;
    Catalogue catalogue;
    catalogue.brokenArchive = tmp.path() + "/not-an-archive.tar.gz";
    fw::Files::writeAtomically(catalogue.brokenArchive, "garbage");
    HVAIZIVEnvironment::setRootCatalog(catalogue.access());
    EXPECT_EQ(Wait([](auto b) { HVAIZIVRuntime::shared().scheduleRootVersion("9.9.9", "s", b); }).message, QString("版本不在官方固定目录中"));
    EXPECT_EQ(Wait([](auto b) { HVAIZIVRuntime::shared().scheduleRootVersion("unreachable", "s", b); }).message, QString("版本下载失败"));
    const fw::Error broken = Wait([](auto b) { HVAIZIVRuntime::shared().scheduleRootVersion("broken", "s", b); });
    EXPECT_TRUE(broken.message.startsWith("版本导入失败：归档无法读取或已损坏")) << broken.message.toStdString();
    EXPECT_EQ(broken.domain, hvai::kZIVErrorDomain);
    // The selection is back where it was, and no snapshot was left.
    EXPECT_EQ(catalogue.selected, QString("3.21.0"));
    EXPECT_EQ(catalogue.selections, QStringList({"unreachable", "3.21.0", "broken", "3.21.0"}));
    EXPECT_EQ(Inventory().value("snapshots").toList().size(), snapshotsBefore);
    for (const QString& n : Names(HVAIZIVEnvironment::basePath() + "/snapshots"))
        EXPECT_TRUE(QFileInfo::exists(HVAIZIVEnvironment::basePath() + "/snapshots/" + n + "/snapshot.plist")) << n.toStdString();
    // In a sandbox folder that had no snapshots, a failed stage leaves none.
    {
        QTemporaryDir home;
        const QByteArray saved = qgetenv("FERNWICK_HOME");
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        const fw::Error failed = Wait([](auto b) { HVAIZIVRuntime::shared().scheduleRootVersion("broken", "s", b); });
        const QString base = HVAIZIVEnvironment::basePath();
        qputenv("FERNWICK_HOME", saved);
        EXPECT_TRUE(failed.message.startsWith("版本导入失败：")) << failed.message.toStdString();
        EXPECT_TRUE(QFileInfo(base).isDir());
        EXPECT_EQ(Names(base), QStringList());
    }
    HVAIZIVEnvironment::setRootCatalog({});
}

namespace {

fw::Error Prepare(const QString& session) {
    return Wait([&](hvai::ZIVErrorBlock b) { HVAIZIVRuntime::shared().prepareSession(session, b); });
}

QString Guest(const QString& command, const QString& session = QStringLiteral("layout-test")) {
    bool done = false;
    QString out;
    HVAIZIVRuntime::shared().execute(command, session, 60, nullptr, [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
        out = r ? r->value("output").toString() : QStringLiteral("error: ") + e.message;
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done; }, 60000));
    return out;
}

}  // namespace

// The kernel boots on a root of its own; sessions see only the shared
// environment, mounted at /sessions/<key>, with its devices, terminals,
// proc and the resolver configuration, and no way up to the kernel's root.
TEST(ZIVLayout, SessionsLiveInTheSharedEnvironmentBelowTheKernelRoot) {
    ASSERT_FALSE(Prepare("layout-test")) << Prepare("layout-test").describe().toStdString();
    const QString base = HVAIZIVEnvironment::basePath();
    EXPECT_TRUE(HVAIZIVEnvironment::validRoot(base + "/kernel"));
    EXPECT_TRUE(HVAIZIVEnvironment::validRoot(base + "/" + HVAIZIVEnvironment::sharedKey()));
    EXPECT_EQ(HVAIZIVRuntime::environmentFolder(), base + "/" + HVAIZIVEnvironment::sharedKey() + "/data");
    const QString key = HVAIZIVRuntime::sessionKey("layout-test");
    EXPECT_TRUE(QFileInfo(HVAIZIVRuntime::environmentFolder() + "/workspace/sessions/" + key).isDir());
    EXPECT_TRUE(QDir(base + "/kernel/data/workspace/sessions").isEmpty());

    const QString out = Guest(
        "ls -a / | grep -c fsmeta; ls -A /sessions | wc -l; cd /; cd ../..; pwd; readlink /proc/self/exe; "
        "ls -d /proc/self/fd; head -n 1 /etc/resolv.conf; grep -c '^nameserver ' /etc/resolv.conf; "
        "stat -c '%n %t,%T' /dev/null /dev/ptmx; tty; cd /workspace/sessions/" + key + " && echo in-session-folder");
    const QStringList lines = QString(out).remove('\r').split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 10) << out.toStdString();
    EXPECT_EQ(lines[0], "0");
    EXPECT_EQ(lines[1], "0");  // the root's own empty folder, not the kernel's
    EXPECT_EQ(lines[2], "/");
    EXPECT_EQ(lines[3], "/bin/busybox");
    EXPECT_EQ(lines[4], "/proc/self/fd");
    EXPECT_EQ(lines[5], "options timeout:3 attempts:2");
    EXPECT_GE(lines[6].toInt(), 1);
    EXPECT_EQ(lines[7], "/dev/null 1,3");
    EXPECT_EQ(lines[8], "/dev/ptmx 5,2");
    EXPECT_TRUE(lines[9].startsWith("/dev/pts/")) << out.toStdString();
    EXPECT_EQ(lines.value(10), "in-session-folder");
    EXPECT_EQ(HVAIZIVRuntime::deviceDNS().left(28), QByteArray("options timeout:3 attempts:2"));
    EXPECT_EQ(HVAIZIVRuntime::resolverConfiguration({{"fd00::1", true}, {"10.0.0.2", false}, {"10.0.0.3", false}}),
              QByteArray("options timeout:3 attempts:2\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver fd00::1\n"));
    EXPECT_EQ(HVAIZIVRuntime::resolverConfiguration({}), QByteArray("options timeout:3 attempts:2\nnameserver 1.1.1.1\n"));
}

// A root version goes into a new snapshot of the shared environment and its
// restore waits for the next launch; the plan can be cancelled and the
// snapshot deleted, and the running environment is never touched.
TEST(ZIVMaintenance, RootVersionIsStagedAndScheduledForTheNextLaunch) {
    ASSERT_FALSE(Prepare("layout-test"));
    Catalogue catalogue;
    HVAIZIVEnvironment::setRootCatalog(catalogue.access());
    const QString before = Guest("ls /workspace/sessions | wc -l");
    ASSERT_FALSE(Wait([](auto b) { HVAIZIVRuntime::shared().scheduleRootVersion("3.22.0", "any", b); }));
    EXPECT_EQ(catalogue.selected, QString("3.21.0"));
    QVariantMap inv = Inventory();
    const QVariantMap pending = inv.value("pending").toMap();
    EXPECT_EQ(pending.value("operation").toString(), QString("restore"));
    EXPECT_EQ(pending.value("sessionKey").toString(), HVAIZIVEnvironment::sharedKey());
    const QString id = pending.value("snapshot").toString();
    const QString folder = HVAIZIVEnvironment::basePath() + "/snapshots/" + id;
    EXPECT_EQ(fw::Files::readFile(folder + "/rootfs/.lumbra-rootfs-v1"), QString(64, 'e').toUtf8());
    const QVariantMap record = fw::PlistReadFile(folder + "/snapshot.plist").toMap();
    EXPECT_EQ(record.value("reason").toString(), QString("official-version"));
    EXPECT_EQ(record.value("version").toString(), QString("3.22.0"));
    EXPECT_EQ(QFileInfo(folder + "/snapshot.plist").permissions() & 0x0077, 0);
    bool listed = false;
    for (const QVariant& s : inv.value("snapshots").toList()) listed |= s.toMap().value("id").toString() == id;
    EXPECT_TRUE(listed);
    for (const QVariant& s : inv.value("sessions").toList())
        if (s.toMap().value("shared").toBool()) EXPECT_TRUE(s.toMap().value("valid").toBool());
    EXPECT_EQ(Guest("ls /workspace/sessions | wc -l"), before);

    // A second plan waits for the first; cancelling clears it, and then the
    // snapshot can go.
    EXPECT_EQ(Wait([](auto b) { HVAIZIVRuntime::shared().scheduleMaintenance("backup", HVAIZIVEnvironment::sharedKey(), {}, b); }).message,
              QString("已有待执行维护，请先完成或取消。"));
    EXPECT_EQ(Wait([&](auto b) { HVAIZIVRuntime::shared().deleteEnvironmentSnapshot(id, b); }).message,
              QString("请先完成或取消维护安排，再删除快照。"));
    ASSERT_FALSE(Wait([](auto b) { HVAIZIVRuntime::shared().cancelMaintenance(b); }));
    EXPECT_TRUE(Inventory().value("pending").toMap().isEmpty());
    ASSERT_FALSE(Wait([&](auto b) { HVAIZIVRuntime::shared().deleteEnvironmentSnapshot(id, b); }));
    EXPECT_FALSE(QFileInfo::exists(folder));
    HVAIZIVEnvironment::setRootCatalog({});
}

// What the first boot of a process does with the sandbox folder: a root
// left without its marker is refused and kept byte for byte, a plan that
// cannot be carried out stops the boot (and is tried again), and a backup
// scheduled earlier is taken before the kernel mounts anything.
TEST(ZIVMaintenance, TheFirstBootCarriesOutThePlan) {
    if (HVAIZIVRuntime::shared().status("boot-test").value("booted").toBool())
        GTEST_SKIP() << "needs a process that has not booted yet (ctest runs each case in its own)";
    {
        QTemporaryDir home;
        const QByteArray saved = qgetenv("FERNWICK_HOME");
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        const QString kernel = HVAIZIVEnvironment::basePath() + "/kernel";
        ASSERT_TRUE(QDir().mkpath(kernel + "/data"));
        fw::Files::writeAtomically(kernel + "/data/keep.txt", "mine");
        const fw::Error refused = Prepare("boot-test");
        qputenv("FERNWICK_HOME", saved);
        EXPECT_EQ(refused.message, QString("沙盒初始化未完成，已保留原目录；请在终端页面重试或检查存储空间。"));
        EXPECT_EQ(Names(kernel), QStringList{"data"});
        EXPECT_EQ(fw::Files::readFile(kernel + "/data/keep.txt"), QByteArray("mine"));
    }
    const QString base = HVAIZIVEnvironment::basePath(), env = base + "/" + HVAIZIVEnvironment::sharedKey();
    ASSERT_TRUE(QDir().mkpath(base));
    if (!HVAIZIVEnvironment::validRoot(env)) {
        QDir().mkpath(env);
        char err[256] = {};
        ASSERT_EQ(metafs_import_root(QFile::encodeName(env).constData(), QFile::encodeName(HVAIZIVRuntime::archivePath()).constData(), err,
                                     sizeof(err)), 0);
        fw::Files::writeAtomically(env + "/.lumbra-rootfs-v1", Inventory().value("archiveSHA256").toString().toUtf8());
    }
    fw::Files::writeAtomically(base + "/pending-maintenance.plist",
                               fw::PlistWrite(QVariantMap{{"operation", "format"}, {"sessionKey", "x"}}, fw::PlistFormat::Binary));
    for (int attempt = 0; attempt < 2; attempt++)
        EXPECT_EQ(Prepare("boot-test").message, QString("维护记录无效；原数据保留，请取消待办后重试。"));
    EXPECT_FALSE(HVAIZIVRuntime::shared().status("boot-test").value("booted").toBool());
    ASSERT_FALSE(Wait([](auto b) { HVAIZIVRuntime::shared().cancelMaintenance(b); }));

    const QStringList before = Names(base + "/snapshots");
    ASSERT_FALSE(Wait([](auto b) { HVAIZIVRuntime::shared().scheduleMaintenance("backup", HVAIZIVEnvironment::sharedKey(), {}, b); }));
    ASSERT_FALSE(Prepare("boot-test"));
    EXPECT_TRUE(HVAIZIVRuntime::shared().status("boot-test").value("booted").toBool());
    EXPECT_FALSE(QFileInfo::exists(base + "/pending-maintenance.plist"));
    QStringList made;
    for (const QString& n : Names(base + "/snapshots"))
        if (!before.contains(n)) made << n;
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(fw::PlistReadFile(base + "/snapshots/" + made[0] + "/snapshot.plist").toMap().value("reason").toString(), QString("backup"));
    EXPECT_EQ(Guest("echo alive", "boot-test"), QString("alive\r\n"));
    ASSERT_FALSE(Wait([&](auto b) { HVAIZIVRuntime::shared().deleteEnvironmentSnapshot(made[0], b); }));
}

// One launch of the app as a case below sees it: this program started again
// with FW_ZIV_LAUNCH set (main.cpp) on a home of the case's own. It prepares
// a session (the first preparation carries out a pending plan and boots the
// kernel), runs FW_ZIV_LAUNCH in the guest, then schedules FW_ZIV_SCHEDULE
// through the runtime: "root-version ARCHIVE" stages that archive as the
// catalogue's version 3.22.0, "OPERATION KEY" is a maintenance plan. Each
// step prints one line: "prepare …", "guest …", "schedule …". A refused
// preparation is followed by what the environment and tools pages read:
// "inventory booted 0|1" and "tools installed ID…|-; error MESSAGE…".
int ZIVLaunchProbe() {
    auto said = [](const fw::Error& e) { return e ? e.message : QStringLiteral("ok"); };
    const fw::Error prepared = Prepare("launch-test");
    printf("prepare %s\n", qPrintable(said(prepared)));
    if (prepared) {
        printf("inventory booted %d\n", Inventory().value("booted").toBool() ? 1 : 0);
        bool done = false;
        QStringList installed, errors;
        HVAIZIVRuntime::shared().toolInventory("launch-test", [&](const QVariantMap& tools) {
            for (auto it = tools.cbegin(); it != tools.cend(); ++it) {
                if (it.value().toMap().value("installed").toBool()) installed << it.key();
                const QString error = it.value().toMap().value("error").toString();
                if (!errors.contains(error)) errors << error;
            }
            done = true;
        });
        SpinUntil([&] { return done; }, 60000);
        printf("tools installed %s; error %s\n", installed.isEmpty() ? "-" : qPrintable(installed.join(' ')), qPrintable(errors.join(" | ")));
        fflush(stdout);
        return 1;
    }
    printf("guest %s\n", qPrintable(Guest(qEnvironmentVariable("FW_ZIV_LAUNCH"), "launch-test").remove('\r')));
    const QStringList plan = qEnvironmentVariable("FW_ZIV_SCHEDULE").split(' ', Qt::SkipEmptyParts);
    if (plan.size() == 2 && plan[0] == "root-version") {
        const QString archive = plan[1];
        hvai::HVAIZIVRootCatalogAccess a;
        a.catalog = [archive] { return QVariantList{QVariantMap{{"id", "3.22.0"}, {"sha256", fw::Sha256HexOfFile(archive)}}}; };
        a.selection = [](const QString&) { return QString(); };
        a.select = [](const QString&, const QString&, fw::Error*) { return true; };
        a.archive = [archive](const QString&, fw::Error*) -> std::optional<QString> { return archive; };
        HVAIZIVEnvironment::setRootCatalog(a);
        printf("schedule %s\n", qPrintable(said(Wait([](auto b) { HVAIZIVRuntime::shared().scheduleRootVersion("3.22.0", "launch-test", b); }))));
    } else if (plan.size() == 2) {
        printf("schedule %s\n", qPrintable(said(Wait([&](auto b) { HVAIZIVRuntime::shared().scheduleMaintenance(plan[0], plan[1], {}, b); }))));
    }
    fflush(stdout);
    return 0;
}

// What a later launch of the app on home printed (ZIVLaunchProbe): the
// guest command run, then the maintenance plan made.
static std::string Launch(const QString& home, const QString& guest, const QString& schedule = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FERNWICK_HOME", home);
    env.insert("FW_ZIV_LAUNCH", guest);
    env.insert("FW_ZIV_SCHEDULE", schedule);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), {});
    EXPECT_TRUE(p.waitForFinished(120000));
    return p.readAllStandardOutput().toStdString();
}

// Plans carried out by real launches, each a new process on the same home:
// a root version staged by the runtime becomes the environment the guest
// sees at the next launch, an environment kept beside it is activated in its
// place, and after the deletion of the one set aside the environment still
// boots.
TEST(ZIVMaintenance, RootVersionActivationAndDeletionThroughTheNextLaunch) {
    const QString next = FERNWICK_SOURCE_DIR "/.cache/guest/alpine-minirootfs-3.22.0-aarch64.tar.gz";
    ASSERT_TRUE(QFileInfo::exists(next)) << "scripts/guest-root makes the next version's archive";
    QTemporaryDir home;
    auto launch = [&](const QString& guest, const QString& schedule = {}) { return Launch(home.path(), guest, schedule); };
    // The bundled root has no release file; the next version's names itself.
    const QString probe = "cat /etc/alpine-release 2>/dev/null || echo first; test -e /etc/mine && echo kept || echo gone";
    EXPECT_EQ(launch("echo mine > /etc/mine; " + probe, "root-version " + next), "prepare ok\nguest first\nkept\n\nschedule ok\n");

    const QByteArray saved = qgetenv("FERNWICK_HOME");
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    const QString base = HVAIZIVEnvironment::basePath(), kept = base + "/" + kOther;
    qputenv("FERNWICK_HOME", saved);
    EXPECT_EQ(Plan(base).value("operation").toString(), QString("restore"));
    // An environment kept beside the shared one, unpacked from the bundled
    // root as an earlier layout left it.
    MakeRoot(kept, HVAIZIVRuntime::archivePath(), fw::Sha256HexOfFile(HVAIZIVRuntime::archivePath()).toUtf8());

    EXPECT_EQ(launch(probe, "activate " + kOther), "prepare ok\nguest 3.22.0\ngone\n\nschedule ok\n");
    EXPECT_EQ(Plan(base).value("operation").toString(), QString("activate"));
    EXPECT_EQ(launch(probe, "delete " + kOther), "prepare ok\nguest first\ngone\n\nschedule ok\n");
    EXPECT_EQ(fw::Files::readFile(kept + "/data/etc/alpine-release"), QByteArray("3.22.0\n"));
    EXPECT_EQ(launch(probe), "prepare ok\nguest first\ngone\n\n");
    EXPECT_FALSE(QFileInfo::exists(kept));
    EXPECT_FALSE(QFileInfo::exists(kept + ".delete"));
    EXPECT_FALSE(QFileInfo::exists(base + "/pending-maintenance.plist"));
}

// The shared database's check goes on while the kernel boots, and still
// stands before anything opens that database: a launch on a damaged one
// (its size and modification time put back) is refused with the message
// and leaves it as it is, and the same launch on the repaired file runs.
// The refused launch has booted the kernel on its own root (gone, it is
// put back: the check was not made inside the boot), has not put the
// developer tools into the environment (their marker, taken away, stays
// away), and its pages show neither a started runtime nor a tool.
TEST(ZIVMaintenance, ALaunchOnADamagedSharedDatabaseIsRefusedBeforeItIsRead) {
    QTemporaryDir home;
    auto launch = [&](const QString& guest) { return Launch(home.path(), guest); };
    EXPECT_EQ(launch("echo mine > /etc/mine; echo written"), "prepare ok\nguest written\n\n");
    const QByteArray saved = qgetenv("FERNWICK_HOME");
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    const QString base = HVAIZIVEnvironment::basePath(), shared = base + "/" + HVAIZIVEnvironment::sharedKey();
    const QString toolMarker = hvai::HVAIZIVRuntime::environmentFolder() + "/usr/local/share/lumbra/developer-tools";
    const bool bundledTools = QFileInfo(hvai::HVAIZIVRuntime::developerToolsArchivePath()).isFile();
    const QByteArray db = QFile::encodeName(shared + "/fsmeta.db");
    qputenv("FERNWICK_HOME", saved);
    ASSERT_TRUE(toolMarker.startsWith(shared + "/data/")) << toolMarker.toStdString();
    ASSERT_TRUE(QFileInfo::exists(base + "/kernel/.lumbra-rootfs-v1"));
    ASSERT_TRUE(QDir(base + "/kernel").removeRecursively());
    if (bundledTools) {
        ASSERT_TRUE(QFileInfo::exists(toolMarker));
        ASSERT_TRUE(QFile::remove(toolMarker));
    }

    // Everything into the database file, so that the damaged page is the
    // one read; the root page of a table of the environment's metadata.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.constData(), &h), SQLITE_OK);
    sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT (SELECT page_size FROM pragma_page_size), max(rootpage) FROM sqlite_schema WHERE type = 'table'", -1,
                                 &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const off_t pageSize = sqlite3_column_int64(st, 0), at = (sqlite3_column_int64(st, 1) - 1) * pageSize;
    sqlite3_finalize(st);
    sqlite3_close(h);
    ASSERT_GT(pageSize, 0);

    struct stat before;
    ASSERT_EQ(::stat(db.constData(), &before), 0);
    const int fd = ::open(db.constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    QByteArray page(pageSize, '\0');
    ASSERT_EQ(::pread(fd, page.data(), (size_t)pageSize, at), (ssize_t)pageSize);
    const QByteArray junk(pageSize, '\xab');
    ASSERT_EQ(::pwrite(fd, junk.constData(), (size_t)pageSize, at), (ssize_t)pageSize);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    const QByteArray damaged = fw::Files::readFile(QFile::decodeName(db));

    const QString refused = "共享环境不完整，已保留数据；请从环境管理恢复快照，不会自动重装覆盖。";
    EXPECT_EQ(launch("cat /etc/mine"), ("prepare " + refused + "\ninventory booted 0\ntools installed -; error " + refused + "\n").toStdString());
    EXPECT_EQ(fw::Files::readFile(QFile::decodeName(db)), damaged);
    EXPECT_TRUE(QFileInfo::exists(base + "/kernel/.lumbra-rootfs-v1"));
    EXPECT_TRUE(QFileInfo::exists(base + "/kernel/fsmeta.db"));
    EXPECT_FALSE(QFileInfo::exists(toolMarker));

    ASSERT_EQ(::pwrite(fd, page.constData(), (size_t)pageSize, at), (ssize_t)pageSize);
    ::close(fd);
    EXPECT_EQ(launch("cat /etc/mine"), "prepare ok\nguest mine\n\n");
    EXPECT_EQ(QFileInfo::exists(toolMarker), bundledTools);
}
