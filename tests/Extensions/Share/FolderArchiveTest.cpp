/*
 * Packs real folders with HVShareFolderArchive and reads the ZIPs back with unzip and bsdtar, so
 * the format is judged by independent readers. The tests build their trees under the fixture's
 * work folder, and those that expect a failure compare its message through failureOf. An archive
 * that succeeds lies in a folder of its own under tmp in the home folder, and the test that made
 * it removes that folder. The read hook belongs to the process and not to a test, which is why
 * TearDown clears it.
 */
#include "Extensions/Share/HVShareFolderArchive.h"
#include "ShareFixture.h"

#include <sys/stat.h>
#include <unistd.h>

class ShareFolderArchiveTest : public ShareFixture {
protected:
    void TearDown() override {
        // Without this the hook would outlive its test, and later archives would still run a
        // lambda that appends to a file of the finished test.
        HVShareFolderArchiveSetReadHookForTesting(nullptr);
        ShareFixture::TearDown();
    }
    // With -Z1, unzip prints bare entry names one per line. Sorting them keeps the comparison
    // independent of the order in which entries were written.
    QStringList listing(const QString& zip) {
        int code = 0;
        QStringList names = RunProgram("unzip", {"-Z1", zip}, &code).split('\n', Qt::SkipEmptyParts);
        EXPECT_EQ(code, 0);
        names.sort();
        return names;
    }
    // The default name matters to the hook test: it becomes the root inside the archive, so
    // log.txt is reported as F/log.txt whatever the folder on disk is called.
    fw::Error failureOf(const QString& folder, const QString& name = "F") {
        fw::Error error;
        EXPECT_TRUE(HVShareFolderArchive(QUrl::fromLocalFile(folder), name, &error).isEmpty());
        return error;
    }
};

TEST_F(ShareFolderArchiveTest, WritesTheFolderAsAZipOthersRead) {
    file("Proj/Makefile", "all:\n");
    file("Proj/src/Tweak.x", QByteArray(200000, 'h'));
    file(QStringLiteral("Proj/说明.txt"), "中文");
    // An empty folder shows up in no file's path, so it survives only if it gets an entry of its
    // own, Proj/empty/ below.
    QDir().mkpath(work.filePath("Proj/empty"));
    fw::Error error;
    const QUrl zip = HVShareFolderArchive(QUrl::fromLocalFile(work.filePath("Proj")), "Proj", &error);
    ASSERT_FALSE(zip.isEmpty()) << error.describe().toStdString();
    const QString path = zip.toLocalFile();
    EXPECT_EQ(QFileInfo(path).fileName(), "Proj.zip");
    EXPECT_TRUE(QFileInfo(path).path().startsWith(home.filePath("tmp/LumbraFolder-")));
    // RunProgram passes this process's environment on to its child. In a plain C locale bsdtar
    // would escape the Chinese name and the list below would not match.
    qputenv("LC_ALL", "C.UTF-8");
    QStringList names = RunProgram("bsdtar", {"-tf", path}).split('\n', Qt::SkipEmptyParts);
    qunsetenv("LC_ALL");
    names.sort();
    EXPECT_EQ(names, (QStringList{"Proj/", "Proj/Makefile", "Proj/empty/", "Proj/src/", "Proj/src/Tweak.x",
                                  QStringLiteral("Proj/说明.txt")}));
    EXPECT_EQ(RunProgram("unzip", {"-p", path, "Proj/src/Tweak.x"}).toUtf8(), QByteArray(200000, 'h'));
    // bsdtar reads it too and sees the private permissions.
    const QString verbose = RunProgram("bsdtar", {"-tvf", path});
    EXPECT_TRUE(verbose.contains("-rw-------")) << verbose.toStdString();
    QDir(QFileInfo(path).path()).removeRecursively();
}

TEST_F(ShareFolderArchiveTest, UnusableNamesBecomeSharedFolder) {
    file("D/a", "1");
    // Each of these is unfit as a single path component. The name is replaced as a whole, so a/b
    // does not become b, and the replacement also names the root entry inside the ZIP.
    for (const QString& name : {QString(), QString(".."), QString("a/b"), QString("a\\b"), QString("a\nb")}) {
        const QUrl zip = HVShareFolderArchive(QUrl::fromLocalFile(work.filePath("D")), name);
        ASSERT_FALSE(zip.isEmpty());
        EXPECT_EQ(QFileInfo(zip.toLocalFile()).fileName(), "SharedFolder.zip");
        EXPECT_EQ(listing(zip.toLocalFile()), (QStringList{"SharedFolder/", "SharedFolder/a"}));
        QDir(QFileInfo(zip.toLocalFile()).path()).removeRecursively();
    }
}

TEST_F(ShareFolderArchiveTest, RefusesLinksSpecialFilesAndNonFolders) {
    file("L/inner/ok.txt", "x");
    file("outside/secret", "s");
    // The link sits one level down, so checking only the top of the tree would miss it.
    ASSERT_EQ(symlink(work.filePath("outside").toUtf8().constData(), work.filePath("L/inner/link").toUtf8().constData()), 0);
    EXPECT_EQ(failureOf(work.filePath("L")).message,
              "文件夹含符号链接或特殊文件，请移除后重试。不会跟随链接读取其他目录。");
    EXPECT_EQ(failureOf(work.filePath("L")).domain, "Lumbra.ShareFolder");

    QDir().mkpath(work.filePath("P"));
    // A plain open of a FIFO for reading waits for a writer, so the type has to be found out
    // before any such open or the test would hang.
    ASSERT_EQ(mkfifo(work.filePath("P/fifo").toUtf8().constData(), 0600), 0);
    EXPECT_EQ(failureOf(work.filePath("P")).message,
              "文件夹含符号链接或特殊文件，请移除后重试。不会跟随链接读取其他目录。");

    // A link given as the shared folder itself counts as an unreadable folder, like the plain file
    // below, and gets another message than a link found inside.
    ASSERT_EQ(symlink(work.filePath("outside").toUtf8().constData(), work.filePath("top").toUtf8().constData()), 0);
    EXPECT_EQ(failureOf(work.filePath("top")).message, "无法读取分享的文件夹，请先下载到本机。");
    EXPECT_EQ(failureOf(file("plain")).message, "无法读取分享的文件夹，请先下载到本机。");
    // Failed copies leave no work folder behind.
    EXPECT_TRUE(QDir(home.filePath("tmp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(ShareFolderArchiveTest, EntryAndDepthLimitsHoldExactly) {
    // 9999 files plus the folder itself: 10000 entries.
    QDir().mkpath(work.filePath("Many"));
    // The files stay empty, so only the entry count can reach its limit here, not the size.
    for (int i = 0; i < 9999; ++i) {
        QFile f(work.filePath(QString("Many/%1").arg(i)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QUrl zip = HVShareFolderArchive(QUrl::fromLocalFile(work.filePath("Many")), "Many");
    EXPECT_FALSE(zip.isEmpty());
    if (!zip.isEmpty()) QDir(QFileInfo(zip.toLocalFile()).path()).removeRecursively();
    file("Many/one-more");
    EXPECT_EQ(failureOf(work.filePath("Many")).message, "文件夹超过 10000 项 / 512 MiB，或处理时间过长。请分批分享。");

    // 128 components including the shared folder's own name.
    QString deep = "Deep";
    // The loop adds 127 parts to Deep, which makes exactly 128. The extra /d further down is the
    // 129th and must fail.
    for (int i = 1; i < 128; ++i) deep += "/d";
    QDir().mkpath(work.filePath(deep));
    fw::Error error;
    const QUrl deepZip = HVShareFolderArchive(QUrl::fromLocalFile(work.filePath("Deep")), "Deep", &error);
    EXPECT_FALSE(deepZip.isEmpty()) << error.describe().toStdString();
    if (!deepZip.isEmpty()) QDir(QFileInfo(deepZip.toLocalFile()).path()).removeRecursively();
    QDir().mkpath(work.filePath(deep + "/d"));
    EXPECT_EQ(failureOf(work.filePath("Deep"), "Deep").message, "文件夹层级或名称过长，请缩短后重试。");
}

TEST_F(ShareFolderArchiveTest, AFileChangedWhileItIsReadFailsTheCopy) {
    const QString target = file("C/log.txt", "first");
    // The file grows from 5 to 14 bytes while the archive is being made. QFile closes when the
    // lambda returns, so the new bytes are written out before the archiver goes on.
    HVShareFolderArchiveSetReadHookForTesting([target](const QString& relative) {
        if (relative != "F/log.txt") return;
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(" and more");
    });
    EXPECT_EQ(failureOf(work.filePath("C")).message, "分享期间文件发生变化，请等修改完成后重试。");
}
