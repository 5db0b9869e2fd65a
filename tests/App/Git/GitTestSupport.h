#pragma once
// Shared pieces of the git engine tests: a project folder in a temporary
// directory, file helpers, the git command-line tool as an independent
// check, and a clean slate of git user defaults and keychain items.

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"
#include "tests/support/FolderPermissions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace gittest {

using testsupport::FolderPermissionsHold;

inline void Write(const QString& path, const QByteArray& bytes, int mode = -1) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    if (mode >= 0) ::chmod(path.toUtf8().constData(), mode_t(mode));
}

inline QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline int Mode(const QString& path) {
    struct stat st {};
    return ::lstat(path.toUtf8().constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

struct Git {
    int code = -1;
    QString out;
};

// Runs the git tool in dir; the output is trimmed.
inline Git RunGit(const QString& dir, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("git"), args);
    Git g;
    if (!p.waitForStarted(10000)) return g;
    p.closeWriteChannel();
    p.waitForFinished(60000);
    g.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    g.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    if (g.code != 0) g.out += QString::fromUtf8(p.readAllStandardError());
    return g;
}

inline QString GitOut(const QString& dir, const QStringList& args) {
    const Git g = RunGit(dir, args);
    EXPECT_EQ(g.code, 0) << args.join(' ').toStdString() << ": " << g.out.toStdString();
    return g.out;
}

inline void ResetGitDefaults() {
    auto& d = fw::Defaults::standard();
    for (const char* key : {"GitGlobalSettings", "GitAccounts", "GitLocalPushConsents", "GitAuthor", "GitEmail"})
        d.remove(QString::fromLatin1(key));
    QList<fw::SecretItem> items;
    auto& store = fw::SecretStore::standard();
    if (store.items(fwk::kGitKeychainService, &items) == 0)
        for (const auto& item : items) store.remove(item.service, item.account);
}

// A project folder "Project" in a fresh temporary directory, with a
// repository made by the engine (optionally).
class ProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        QDir().mkpath(root);
        ResetGitDefaults();
        fwk::FWKGitService::setLocalRemotesAllowedForTesting(false);
    }
    void TearDown() override { fwk::FWKGitService::setLocalRemotesAllowedForTesting(false); }

    QString path(const QString& rel) const { return root + '/' + rel; }
    void write(const QString& rel, const QByteArray& bytes, int mode = -1) { Write(path(rel), bytes, mode); }
    QByteArray read(const QString& rel) const { return Read(path(rel)); }

    // An engine repository with the given files committed (by the engine).
    void initWith(const QMap<QString, QByteArray>& files) {
        fw::Error e;
        ASSERT_TRUE(service.initialize(&e)) << e.describe().toStdString();
        if (files.isEmpty()) return;
        QStringList paths;
        for (auto it = files.begin(); it != files.end(); ++it) {
            write(it.key(), it.value());
            paths << it.key();
        }
        paths << QStringLiteral(".gitignore");
        ASSERT_TRUE(service.stage(paths, false, &e)) << e.describe().toStdString();
        ASSERT_FALSE(service.commit(QStringLiteral("first"), QStringLiteral("Ann"), QStringLiteral("ann@example.com"), &e).isEmpty())
            << e.describe().toStdString();
    }
    QString commitAll(const QString& message) {
        EXPECT_EQ(RunGit(root, {"add", "-A"}).code, 0);
        EXPECT_EQ(RunGit(root, {"commit", "-q", "-m", message}).code, 0);
        return GitOut(root, {"rev-parse", "HEAD"});
    }

    QTemporaryDir tmp;
    QString root = tmp.path() + QStringLiteral("/Project");
    fwk::FWKGitService service{root};
};

}  // namespace gittest
