// The share program run as a process on real files, as the desktop would
// start it.
#include "ShareFixture.h"

#include "Platform/Foundation/UUID.h"

#include <QProcessEnvironment>
#include <QThread>

class ShareProgramTest : public ShareFixture {};

TEST_F(ShareProgramTest, StagesTheFilesAndStartsTheAppWithTheJob) {
    file("in/Tweak.x", "%hook X\n%end\n");
    file("in/Proj/control", "Package: x\n");
    file("in/Proj/src/main.m", "int main(){}\n");
    const QString record = work.filePath("opened.txt");
    const QString opener = work.filePath("fernwick-stand-in");
    // printf '%s' joins its arguments without separator or newline, so the record equals the
    // address only if that was the sole argument.
    WriteFile(opener, QString("#!/bin/sh\nprintf '%s' \"$@\" > '%1'\n").arg(record).toUtf8());
    QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FERNWICK_HOME", home.path());
    env.insert("FERNWICK_BUNDLE", bundle.path());
    env.insert("FERNWICK_SHARE_OPENER", opener);
    // Lets the program run its screen without a display server.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    // The two arguments are relative, so they are found only if the program resolves them against
    // its working directory.
    p.setWorkingDirectory(work.filePath("in"));
    p.start(QString(FERNWICK_BINARY_DIR) + "/bin/share", {"Tweak.x", "Proj"});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();

    // Hidden folders are listed too, so a leftover with a leading dot would raise the count above
    // one.
    const QStringList jobs = QDir(pending()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_TRUE(fw::UUID::isValid(jobs[0]));
    // The app is started detached, as the desktop starts it: the share
    // program may be gone before the stand-in has written down its address.
    for (int i = 0; i < 200 && ReadAll(record).isEmpty(); ++i) QThread::msleep(50);
    // The shell creates the record before printf fills it, so the loop treats an empty file as not
    // yet written. It waits at most 200 times 50 ms, about 10 s.
    EXPECT_EQ(QString::fromUtf8(ReadAll(record)), "holvane://incoming?job=" + jobs[0]);

    QString zip, tweak;
    const QString job = pending() + "/" + jobs[0];
    // Each shared item has a folder of its own below the job. Those folder names are not known
    // beforehand, so the files are found by their own names: Tweak.x unchanged, Proj as a ZIP.
    for (const QString& item : QDir(job).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QString& name : QDir(job + "/" + item).entryList(QDir::Files)) {
            if (name == "Proj.zip") zip = job + "/" + item + "/" + name;
            if (name == "Tweak.x") tweak = job + "/" + item + "/" + name;
        }
    }
    // Stops here if the ZIP was not found, so the archive tools are not run on an empty path.
    ASSERT_FALSE(zip.isEmpty());
    EXPECT_EQ(ReadAll(tweak), "%hook X\n%end\n");
    QStringList names = RunProgram("bsdtar", {"-tf", zip}).split('\n', Qt::SkipEmptyParts);
    names.sort();
    EXPECT_EQ(names, (QStringList{"Proj/", "Proj/control", "Proj/src/", "Proj/src/main.m"}));
    EXPECT_EQ(RunProgram("unzip", {"-p", zip, "Proj/src/main.m"}), "int main(){}\n");
    // The temporary ZIP work folder is gone.
    EXPECT_TRUE(QDir(home.filePath("tmp")).entryList(QStringList{"LumbraFolder-*"}, QDir::Dirs).isEmpty());
}
