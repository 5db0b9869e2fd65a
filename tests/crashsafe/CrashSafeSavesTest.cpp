// Saves killed at random points: a child process saves one kind of file
// over and over, telling the parent each save it finished; the parent kills
// it with SIGKILL at a random moment and checks that what is on disk is the
// last finished save or the one under way, whole, and that the store opens.

#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Backup/LBBackup.h"
#include "App/Git/FWKGitService.h"
#include "App/Projects/ProjectFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <functional>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The test binary plays both roles: run plainly it is the parent, and started again with
// `--crash-child` it becomes a process that saves without end. Each case seeds its files and hands
// `repeat` a check; `repeat` calls `runAndKill`, which spawns the child, reads its version numbers
// from a pipe and kills it, and then the check reads the disk. The two processes share only the
// pipe, the files and the environment, so FERNWICK_HOME must be set before the spawn. The checks
// rest on one order: a version is reported only after its save returned, so the disk may be one
// version ahead of the last report but not behind it.
extern char** environ;

namespace {

constexpr int kFd = 3;  // the child's report pipe

// A document whose two ends name its version: a torn write shows as ends
// that disagree or a missing end.
QByteArray versioned(int v, int kib) {
    QByteArray body = "BEGIN " + QByteArray::number(v) + "\n";
    // The number fills the body too, so different versions differ throughout. For 100001 a line is
    // 6 * 31 + 1 = 187 bytes, and the loop stops at the first line that reaches the asked size.
    const QByteArray line = QByteArray::number(v).repeated(31) + "\n";
    while (body.size() < kib * 1024) body += line;
    return body + "END " + QByteArray::number(v) + "\n";
}

int versionOf(const QByteArray& bytes) {
    // An empty file fails here, and so does one cut inside its last line; both give -1, which the
    // callers treat as torn. Version 0 is valid, as the seed files carry it.
    if (!bytes.startsWith("BEGIN ") || !bytes.endsWith("\n")) return -1;
    const int v = bytes.mid(6, bytes.indexOf('\n') - 6).toInt();
    return bytes == versioned(v, (bytes.size() + 1023) / 1024 - 1) || bytes.endsWith("END " + QByteArray::number(v) + "\n")
               ? v
               : -1;
}

void report(int v) {
    const QByteArray line = QByteArray::number(v) + "\n";
    // Leaves by `_exit`, so no destructors or exit handlers run; the parent sees an exit instead
    // of its SIGKILL and counts the child as died.
    if (::write(kFd, line.constData(), size_t(line.size())) < 0) ::_exit(3);
}

QVariantMap sessionRecord(const QString& id, int v) {
    QVariantList messages;
    // The count runs from 1 to 40 with the version, so saves both grow and shrink the session:
    // 100001 gives 2 messages, 100039 gives 40 and 100040 gives 1 again.
    for (int i = 0; i < v % 40 + 1; ++i)
        messages << QVariantMap{{"role", i % 2 ? "assistant" : "user"},
                                {"content", QString::fromLatin1(versioned(v, 1))}};
    return {{"id", id}, {"title", QStringLiteral("v%1").arg(v)}, {"messages", messages}};
}

// ---- the children -----------------------------------------------------------

// Versions count on from `base`, so no child writes what an earlier one did.
[[noreturn]] void child(const QString& kind, const QString& dir, int base) {
    for (int v = base + 1;; ++v) {
        bool ok = true;
        if (kind == "document") {
            const QString path = dir + "/Tweak.x";
            ok = fwk::FWKWriteDocument(path, fw::Files::readFile(path), QString::fromLatin1(versioned(v, 64)), nullptr);
        } else if (kind == "manifest") {
            // The `&&` fixes the order: the control file is written only after the manifest write
            // succeeded. The manifest case relies on this when it lets control lag by one version.
            ok = fwk::JSONWrite(QVariantMap{{"version", v}, {"body", QString::fromLatin1(versioned(v, 32))}},
                                dir + "/" + fwk::kManifestFileName) &&
                 fwk::FWKWriteDocument(dir + "/control", fw::Files::readFile(dir + "/control"),
                                       QString::fromLatin1(versioned(v, 4)), nullptr);
        } else if (kind == "session") {
            ok = hvai::HVAISessions::save(sessionRecord(dir, v), QStringLiteral("general"));
        } else if (kind == "persona") {
            hvai::HVAIPersonaStore store(dir + "/personas.json", QString());
            const QList<hvai::HVAIPersona> existing = store.personas();
            // The first save ever finds no persona and passes no id with mode "append". Later
            // rounds, including those of later children, pass the id of the persona found, and the
            // check then expects exactly one persona in the store.
            const std::optional<QString> id =
                existing.isEmpty() ? std::nullopt : std::optional<QString>(existing.first().identifier());
            ok = store.setEnabled(v % 2 == 0) &&
                 store.saveName(QStringLiteral("p%1").arg(v), QString::fromLatin1(versioned(v, 8)),
                                existing.isEmpty() ? QStringLiteral("append") : existing.first().mode(), id, nullptr);
        } else if (kind == "backup") {
            ok = LBBackupCreate(QString::fromLocal8Bit(qgetenv("FERNWICK_HOME")), {"projects", "settings"}, "", false,
                                {}, nullptr)
                     .has_value();
        } else if (kind == "git") {
            QFile f(dir + "/repo/Tweak.x");
            // This file is only the input of the commit, so it is rewritten in place. A kill here
            // may leave it torn, but the next round truncates it before staging.
            ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(versioned(v, 16)) > 0;
            // QFile buffers writes, so the file must be closed before git reads it from disk.
            f.close();
            fwk::FWKGitService git(dir + "/repo");
            fw::Error error;
            ok = ok && git.stage({QStringLiteral("Tweak.x")}, false, &error) &&
                 !git.commit(QStringLiteral("v%1").arg(v), QStringLiteral("t"), QStringLiteral("t@example.com"), &error)
                      .isEmpty();
            if (!ok) std::fprintf(stderr, "git: %s\n", qPrintable(error.message));  // shown when the case fails
        }
        if (!ok) ::_exit(2);
        report(v);
    }
}

// ---- the parent -------------------------------------------------------------

struct Kill {
    // This is the version number of that save, not a count: the third save of the first child
    // gives 100003. It stays 0 when no report arrived.
    int last = 0;      // the last save the child finished
    bool died = false;  // the child stopped by itself (a failed save)
};

// Starts the child, waits for its first finished save, lets it run for a
// random time and kills it.
Kill runAndKill(const QString& kind, const QString& dir, int base, std::mt19937& random) {
    int fds[2];
    // Close-on-exec keeps both original descriptors out of the child; the copy made on `kFd` lacks
    // the flag and survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {0, true};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kFd);
    const QByteArray self = QCoreApplication::applicationFilePath().toLocal8Bit();
    // Named locals keep the bytes alive while `argv` points into them. With the program and the
    // flag they make the five arguments `main` tests for.
    const QByteArray k = kind.toLatin1(), d = dir.toLocal8Bit(), b = QByteArray::number(base);
    char* argv[] = {const_cast<char*>(self.constData()), const_cast<char*>("--crash-child"), const_cast<char*>(k.constData()),
                    const_cast<char*>(d.constData()), const_cast<char*>(b.constData()), nullptr};
    pid_t pid = 0;
    // `posix_spawn` returns an error number rather than setting errno. Passing `environ` gives the
    // child the FERNWICK_HOME set in `SetUp`.
    const int spawned = posix_spawn(&pid, self.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Kill kill;
    if (spawned != 0) {
        ::close(fds[0]);
        kill.died = true;
        return kill;
    }
    QByteArray pending;
    // Returns false at end of pipe or on a read error, and true once nothing more is waiting. Only
    // the first poll waits; after that the timeout is 0, so the call just drains. A line cut by
    // the buffer stays in `pending` until its rest arrives.
    const auto readReports = [&](int timeoutMs) {
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) > 0) {
            char buf[256];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, n);
            qsizetype nl;
            while ((nl = pending.indexOf('\n')) >= 0) {
                kill.last = pending.left(nl).toInt();
                pending.remove(0, nl + 1);
            }
            timeoutMs = 0;
        }
        return true;
    };
    // Waits at most 200 * 50 ms = 10 seconds for a first report, and stops early if the child has
    // closed the pipe by ending.
    for (int waited = 0; kill.last == 0 && waited < 200; ++waited)
        if (!readReports(50)) break;
    // In microseconds, so the kill falls up to 15 ms after the first report was read.
    std::uniform_int_distribution<int> delay(0, 15000);
    ::usleep(useconds_t(delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Drained after `waitpid`, when the child can write no more. Reports sent between the last
    // read and the kill would otherwise be missed, and the disk could then seem several saves
    // ahead of `last`.
    readReports(0);
    while (readReports(0) && !pending.isEmpty()) {}
    ::close(fds[0]);
    // A child that left with code 2 or 3, or fell to another signal before the kill, keeps that
    // status, because a later SIGKILL does not change how it ended.
    kill.died = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return kill;
}

// Unset, non-numeric, zero and negative values all give the default of 200.
int kills() { return qEnvironmentVariableIntValue("FERNWICK_CRASH_KILLS") > 0 ? qEnvironmentVariableIntValue("FERNWICK_CRASH_KILLS") : 200; }

class CrashSafeSaves : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("FERNWICK_HOME", QFile::encodeName(home.path()));
        dir = home.path() + "/work";
        QDir().mkpath(dir);
    }
    // Kills the child `kills()` times; `check` sees the finished count.
    void repeat(const QString& kind, const std::function<void(int last)>& check) {
        // The fixed seed repeats the same delays in each run, though where a save stands at that
        // moment still depends on the machine.
        std::mt19937 random(20261219);
        int progressed = 0;
        // An ASSERT inside `check` returns only from that lambda, so the loop itself must look for
        // the failure to stop.
        for (int i = 0; i < kills() && !HasFatalFailure(); ++i) {
            // Bases lie 100000 apart, so the first child starts at 100001 and the second at
            // 200001; a version on disk tells which child wrote it.
            const Kill k = runAndKill(kind, dir, (i + 1) * 100000, random);
            ASSERT_FALSE(k.died) << kind.toStdString() << ": the child stopped by itself";
            progressed += k.last > 0;
            check(k.last);
        }
        // Several checks skip their version comparison when `last` is 0, so at least one child
        // must have finished a save for the case to prove anything.
        EXPECT_GT(progressed, 0);
    }
    QTemporaryDir home;
    QString dir;
};

}  // namespace

TEST_F(CrashSafeSaves, EditorSaveIsOldOrNew) {
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/Tweak.x", versioned(0, 64)));
    repeat("document", [&](int last) {
        const int v = versionOf(fw::Files::readFile(dir + "/Tweak.x"));
        ASSERT_GE(v, 0) << "a torn or empty document";
        // After report 100007 the file may hold 100007 or 100008. With no report it may still hold
        // the seed or an earlier child's version, so only wholeness is checked.
        if (last > 0) ASSERT_TRUE(v == last || v == last + 1) << "document " << v << " after save " << last;
    });
}

TEST_F(CrashSafeSaves, ManifestAndControlAreOldOrNew) {
    ASSERT_TRUE(fwk::JSONWrite(QVariantMap{{"version", 0}, {"body", QString::fromLatin1(versioned(0, 32))}},
                               dir + "/" + fwk::kManifestFileName));
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/control", versioned(0, 4)));
    repeat("manifest", [&](int last) {
        const QVariantMap manifest = fw::JSON::read(fw::Files::readFile(dir + "/" + fwk::kManifestFileName)).toMap();
        ASSERT_TRUE(manifest.contains("version")) << "a torn or empty manifest";
        const int v = manifest.value("version").toInt();
        ASSERT_EQ(versionOf(manifest.value("body").toString().toLatin1()), v);
        const int control = versionOf(fw::Files::readFile(dir + "/control"));
        ASSERT_GE(control, 0) << "a torn or empty control file";
        // Without a report the two files may come from different children, say manifest 200001
        // beside control 100057, and the comparisons below would fail wrongly.
        if (last == 0) return;
        // The manifest is written first: the control file is at most one save behind it.
        ASSERT_TRUE(v == last || v == last + 1) << "manifest " << v << " after save " << last;
        ASSERT_TRUE(control == v || control == v - 1) << "control " << control << " beside manifest " << v;
    });
}

TEST_F(CrashSafeSaves, SessionSaveLeavesAReadableSession) {
    const QVariantMap created = hvai::HVAISessions::create(QStringLiteral("general"), QStringLiteral("t"));
    dir = created.value("id").toString();  // the child saves this session
    repeat("session", [&](int last) {
        const auto loaded = hvai::HVAISessions::loadSession(dir, QStringLiteral("general"));
        ASSERT_TRUE(loaded.has_value()) << "the session no longer loads";
        if (last == 0) return;
        const QString title = loaded->value("title").toString();
        ASSERT_TRUE(title == QStringLiteral("v%1").arg(last) || title == QStringLiteral("v%1").arg(last + 1))
            << title.toStdString() << " after save " << last;
    });
}

TEST_F(CrashSafeSaves, PersonaStoreOpensAfterEveryKill) {
    repeat("persona", [&](int last) {
        hvai::HVAIPersonaStore store(dir + "/personas.json", QString());
        ASSERT_FALSE(store.loadError().has_value()) << store.loadError()->message.toStdString();
        if (last == 0) return;
        const QList<hvai::HVAIPersona> personas = store.personas();
        ASSERT_EQ(personas.size(), 1);
        const int v = personas.first().name().mid(1).toInt();
        ASSERT_TRUE(v == last || v == last + 1) << "persona p" << v << " after save " << last;
        // Name and body come from the same save, so a mismatch would mean a mix of two.
        ASSERT_EQ(versionOf(personas.first().body().toLatin1()), v);
    });
}

TEST_F(CrashSafeSaves, BackupsAreWholeOrAbsent) {
    QDir().mkpath(home.path() + "/Documents/Projects/Demo");
    ASSERT_TRUE(fw::Files::writeAtomically(home.path() + "/Documents/Projects/Demo/Tweak.x", versioned(1, 256)));
    // The version is ignored: a kill may leave no archive, but one that bears the final suffix
    // must pass inspection.
    repeat("backup", [&](int) {
        const QDir backups(home.path() + "/Documents/LumbraBackups");
        for (const QString& name : backups.entryList({"*.lumbrabak"}, QDir::Files)) {
            fw::Error error;
            const auto inspected = LBBackupInspect(backups.filePath(name), "", {}, &error);
            ASSERT_TRUE(inspected.has_value()) << name.toStdString() << ": " << error.message.toStdString();
            // Inspection reports a tree on disk; its parent folder is removed so these do not pile
            // up over the kills.
            QDir(QFileInfo(inspected->value("tree").toString()).path()).removeRecursively();
            QFile::remove(backups.filePath(name));  // checked once
        }
    });
}

// Moves every lock file of a repository ten minutes into the past.
void AgeLocks(const QString& dotGit) {
    QDirIterator it(dotGit, {QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-600);
    while (it.hasNext()) {
        QFile lock(it.next());
        if (lock.open(QIODevice::ReadWrite)) lock.setFileTime(past, QFileDevice::FileModificationTime);
    }
}

TEST_F(CrashSafeSaves, GitCommitsLeaveAnIntactRepository) {
    QDir().mkpath(dir + "/repo");
    fwk::FWKGitService git(dir + "/repo");
    fw::Error error;
    ASSERT_TRUE(git.initialize(&error)) << error.message.toStdString();
    repeat("git", [&](int last) {
        // A commit killed midway leaves its lock behind, and the cleaner keeps
        // a lock that young (the user's own git may own it). Aged as though
        // the user came back later, it must go and the next commit succeed.
        AgeLocks(dir + "/repo/.git");
        QProcess fsck;
        // A killed commit can leave objects that nothing refers to yet. Those are normal, so
        // `--no-dangling` keeps them out of the output.
        fsck.start("git", {"-C", dir + "/repo", "fsck", "--no-dangling", "--no-progress"});
        ASSERT_TRUE(fsck.waitForFinished(30000));
        ASSERT_EQ(fsck.exitCode(), 0) << fsck.readAllStandardError().toStdString();
        // Before any commit `git log` would fail, so the subject is read only after a reported
        // one.
        if (last == 0) return;
        QProcess log;
        log.start("git", {"-C", dir + "/repo", "log", "-1", "--format=%s"});
        ASSERT_TRUE(log.waitForFinished(30000));
        const QString subject = QString::fromUtf8(log.readAllStandardOutput()).trimmed();
        ASSERT_TRUE(subject == QStringLiteral("v%1").arg(last) || subject == QStringLiteral("v%1").arg(last + 1))
            << subject.toStdString() << " after commit " << last;
    });
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Must come before the test framework starts, so that a child never runs the tests; `child`
    // does not return.
    if (argc == 5 && QByteArray(argv[1]) == "--crash-child")
        child(QString::fromLatin1(argv[2]), QString::fromLocal8Bit(argv[3]), QByteArray(argv[4]).toInt());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
