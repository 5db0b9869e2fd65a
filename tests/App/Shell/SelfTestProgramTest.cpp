// The self-test launch of the real program on a machine without a display.

#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Files.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(SelfTestProgram, RepeatBuildsOfTheLogosSampleRunHeadlessAndLeaveAPackage) {
    QTemporaryDir home;
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With these three gone the program can neither find a display nor be told to use a
    // display-free Qt platform, so it has to run headless by its own means.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("FERNWICK_HOME", home.path());
    app.setProcessEnvironment(env);
    app.start(QString(FERNWICK_BINARY_DIR) + "/bin/fernwick",
              {"--self-test-project", "--generated-logos", "--repeat-builds"});
    // The limit of four minutes covers all ten builds, which run in this one process.
    ASSERT_TRUE(app.waitForFinished(240000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    const QByteArray out = app.readAllStandardOutput();
    EXPECT_TRUE(out.contains("构建成功")) << out.right(2000).toStdString();

    const QDir docs(QDir(home.path()).filePath("Documents"));
    const QVariantList results = fw::JSON::read(fw::Files::readFile(docs.filePath("repeat-builds.json"))).toList();
    // This has to stop the test on a mismatch, because the loop below indexes ten entries.
    ASSERT_EQ(results.size(), 10);
    // The sequence is meant to contain failures: i = 1 and i = 3, the second and fourth builds,
    // must report failure and the other eight success.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(results[i].toMap()["success"].toBool(), i != 1 && i != 3) << "build " << i + 1;

    // The first build's record holds the packaged .deb.
    const QString first = results[0].toMap()["build"].toString();
    ASSERT_FALSE(first.isEmpty());
    const QStringList debs = QDir(first).entryList({"*.deb"}, QDir::Files);
    ASSERT_FALSE(debs.isEmpty());
    QProcess info;
    // dpkg-deb exits with zero only if it can read the archive, so this checks the package itself
    // and not just its file name.
    info.start("dpkg-deb", {"--info", QDir(first).filePath(debs.first())});
    ASSERT_TRUE(info.waitForFinished());
    EXPECT_EQ(info.exitCode(), 0);

    // Without a display and without the self-test switches the app refuses.
    QProcess plain;
    plain.setProcessEnvironment(env);
    plain.start(QString(FERNWICK_BINARY_DIR) + "/bin/fernwick", {});
    // The limit makes a program that starts anyway and keeps running fail here instead of blocking
    // the suite.
    ASSERT_TRUE(plain.waitForFinished(30000));
    EXPECT_NE(plain.exitCode(), 0);
    EXPECT_TRUE(plain.readAllStandardError().contains("no display"));
}
