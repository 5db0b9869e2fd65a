/*
 * Gives each test a private world: a fresh home directory, defaults reset against it and a
 * credential store held in memory, put in place by SetUp and taken back by TearDown. The free
 * functions do the file and process work, and WritePayload builds archives directly with
 * libarchive so that tests can include names and links a normal backup would not contain. A
 * derived fixture has to run this SetUp first and this TearDown last.
 */
#pragma once
// A temporary home folder for backup tests, with helpers to make files,
// run programs and write crafted payloads.

#include "App/Backup/LBBackup.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/SecretStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this through the argument's namespace and prints a readable string when a
// comparison fails.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Creates missing parent folders and truncates an existing file. It returns nothing because
// ASSERT_TRUE needs a void function; a failure ends this helper, not its caller.
inline void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

// A file that cannot be opened reads as empty, so an empty result does not prove that the file
// exists.
inline QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Waits up to 60 seconds and returns standard output decoded as UTF-8, which suits text but not
// binary data. A crash is reported as code -1.
inline QString Program(const QString& program, const QStringList& args, int* code = nullptr) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// A gzip pax tar written member by member; a member without data is a
// link when target is set.
struct Member {
    Member(QString n, QByteArray d, QString link = {}, qint64 declared = -1)
        : name(std::move(n)), data(std::move(d)), symlink(std::move(link)), declaredSize(declared) {}
    QString name;
    QByteArray data;
    QString symlink;
    qint64 declaredSize = -1;  // -1: the data's size
};
inline void WritePayload(const QString& path, const QList<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.toUtf8().constData()), ARCHIVE_OK);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, m.name.toUtf8().constData());
        if (!m.symlink.isEmpty()) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.symlink.toUtf8().constData());
            archive_entry_set_perm(e, 0777);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0600);
            // A declared size of 0 or more replaces the real one in the header, which allows a
            // member whose header and data disagree.
            archive_entry_set_size(e, m.declaredSize >= 0 ? m.declaredSize : m.data.size());
        }
        archive_write_header(a, e);
        if (m.symlink.isEmpty()) archive_write_data(a, m.data.constData(), size_t(m.data.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

class BackupFixture : public ::testing::Test {
protected:
    // The variable is set before the defaults are reset, so anything read from then on sees the
    // temporary home.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        home = dir.filePath("home");
        QDir().mkpath(home + "/Documents");
        qputenv("FERNWICK_HOME", home.toUtf8());
        fw::Defaults::resetStandardForTesting();
        secrets = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(secrets);
    }
    // Undoes the process-wide changes, so the next test does not inherit this home or this store.
    void TearDown() override {
        fw::SecretStore::setStandard(nullptr);
        qunsetenv("FERNWICK_HOME");
        fw::Defaults::resetStandardForTesting();
    }
    QString file(const QString& relative, const QByteArray& data = "x") {
        Write(home + "/" + relative, data);
        return home + "/" + relative;
    }
    // Looks in the home's tmp folder, hidden entries and folders included. A missing tmp folder
    // gives an empty list.
    QStringList leftovers(const QString& prefix) const {
        return QDir(home + "/tmp").entryList({prefix + "*"}, QDir::AllEntries | QDir::Hidden);
    }
    QTemporaryDir dir;
    QString home;
    // Shared with the global store, so a test can add items or make the next operation fail.
    std::shared_ptr<fw::MemorySecretStore> secrets;
};
