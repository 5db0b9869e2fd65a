/*
 * Gives each test fresh temporary folders and points FERNWICK_HOME and FERNWICK_BUNDLE at two of
 * them, while input files go to the third, work. SetUp grants the same group to the app and the
 * extension, and pending() builds its path from that group name, so the two must stay in step. A
 * derived fixture that overrides SetUp or TearDown has to call the ones here.
 */
#pragma once
// A temporary container root and bundle for the share tests, with the
// entitlements of both executables written as the build writes them.

#include "Platform/Foundation/Files.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QString. It makes failures show text instead of a list of characters.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Names go in unescaped, so they must not contain characters such as & or <. An empty list gives
// an empty array, not a missing key.
inline QByteArray GroupsPlist(const QStringList& groups) {
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>com.apple.security.application-groups</key><array>";
    for (const QString& g : groups) xml += "<string>" + g.toUtf8() + "</string>";
    xml += "</array></dict></plist>\n";
    return xml;
}

// ASSERT_TRUE needs a function returning void, and a failure leaves only this function, so the
// caller runs on. An existing file is truncated.
inline void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

// A missing file and an empty one look the same to the caller.
inline QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs a program to its end; returns its standard output (exit code out).
inline QString RunProgram(const QString& program, const QStringList& args, int* code = nullptr,
                   const QString& workingDirectory = {}) {
    QProcess p;
    if (!workingDirectory.isEmpty()) p.setWorkingDirectory(workingDirectory);
    p.start(program, args);
    p.waitForFinished(60000);
    // A crash is reported as -1, which cannot be mistaken for a normal exit code.
    if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

class ShareFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && bundle.isValid() && work.isValid());
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        qputenv("FERNWICK_BUNDLE", bundle.path().toUtf8());
        setGroups({"group.com.brantlow.holvane.share"}, {"group.com.brantlow.holvane.share"});
    }
    void TearDown() override {
        qunsetenv("FERNWICK_HOME");
        qunsetenv("FERNWICK_BUNDLE");
    }
    QString appBundle() const { return bundle.path(); }
    QString extensionBundle() const { return bundle.filePath("PlugIns/HolvaneShare.appex"); }
    void setGroups(const QStringList& app, const QStringList& extension) {
        WriteFile(bundle.filePath("Entitlements.plist"), GroupsPlist(app));
        WriteFile(extensionBundle() + "/Entitlements.plist", GroupsPlist(extension));
    }
    // Only names the path; nothing here creates the folder.
    QString pending() const {
        return home.filePath("AppGroups/group.com.brantlow.holvane.share/HolvaneShare/Pending");
    }
    QString file(const QString& relative, const QByteArray& data = "data") {
        const QString path = work.filePath(relative);
        WriteFile(path, data);
        return path;
    }

    QTemporaryDir home, bundle, work;
};
