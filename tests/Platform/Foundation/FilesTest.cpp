/*
 * Checks the file helpers and the path helpers against a real file system. The fixture gives a
 * test its own temporary folder, and the small helpers put, get, modeOf and entries prepare it and
 * look at it without going through the code under test. A test lays out files, links and modes,
 * makes one call, then checks both the returned Error or errno and what is left on disk. The
 * atomic write hook and the environment variables are shared by the whole process, so they are put
 * back after use. The plain tests at the end cover sorting and the container and bundle paths.
 */
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "tests/support/FolderPermissions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fw;

namespace {

// ASSERT_TRUE leaves only this helper when the open fails; the calling test goes on, and its own
// checks then fail.
void put(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

// The marker keeps a file that cannot be opened apart from an empty one, so a comparison with ""
// proves that the file exists.
QByteArray get(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Uses lstat, so a link gives its own mode. The mask drops the file type and keeps the permission,
// set-id and sticky bits; -1 equals no mode and stands for a failed call.
int modeOf(const QString& path) {
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Hidden and System are needed to see dot files, dangling links and fifos, so a temporary file
// left behind shows up whatever its name. QDir sorts by name here, which lets tests compare whole
// lists.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

class FilesTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    QString path(const char* name) const { return tmp.path() + "/" + name; }
    // The hook is static state of Files. Clearing it here keeps a hook set by one test from firing
    // in the writes of the next.
    void TearDown() override { Files::setAtomicWriteHookForTesting(nullptr); }
};

}  // namespace

TEST_F(FilesTest, AtomicWriteReplacesContentAndKeepsTheMode) {
    const QString f = path("config.json");
    put(f, "old");
    // The mode is set by hand because the one put leaves depends on the umask. 0640 must survive
    // the write without a mode argument below, although the name then refers to newly written
    // content.
    ASSERT_EQ(chmod(QFile::encodeName(f).constData(), 0640), 0);
    Error e;
    ASSERT_TRUE(Files::writeAtomically(f, "new contents", &e)) << e.describe().toStdString();
    EXPECT_EQ(get(f), "new contents");
    EXPECT_EQ(modeOf(f), 0640);
    // An explicit mode is applied exactly, replacing the old one.
    ASSERT_TRUE(Files::writeAtomically(f, "secret", &e, 0600));
    EXPECT_EQ(modeOf(f), 0600);
    // A file that did not exist, with no bytes to write: it must still be created, and get tells
    // "" from a missing file.
    ASSERT_TRUE(Files::writeAtomically(path("fresh"), "", &e, 0600));
    EXPECT_EQ(get(path("fresh")), "");
    EXPECT_EQ(entries(tmp.path()), (QStringList{"config.json", "fresh"}));  // no temporary files left
}

TEST_F(FilesTest, CrashBetweenWriteAndRenameLeavesTheOldFile) {
    // The crashing child runs this test afresh in a new process; it is told
    // this process's folder so that it crashes while writing this file (and
    // removes the folder its own fixture made, which its exit would leave).
    static const char kShared[] = "FW_FILES_TEST_CRASH_DIR";
    // The threadsafe style starts the test program again, and the child reaches the death
    // statement by running this body from the top. The inherited variable is how it knows that it
    // is the child, so the parent must set it before EXPECT_EXIT.
    const bool child = !qEnvironmentVariableIsEmpty(kShared);
    if (!child) qputenv(kShared, tmp.path().toUtf8());
    const QString shared = qEnvironmentVariable(kShared);
    const QString f = shared + "/state.json";
    // Only the parent writes the old state; the child has the same path in f through the shared
    // folder, while its own tmp is a different one.
    if (!child) put(f, "old state");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Files::setAtomicWriteHookForTesting([own = tmp.path()](const QString&) {
                QDir(own).removeRecursively();
                // _exit ends the process without running destructors, so neither the fixture nor
                // writeAtomically gets to tidy up, as in a real crash. The code 3 shows that the
                // hook was reached and not some other exit.
                _exit(3);
            });
            Files::writeAtomically(f, "half-done new state");
        },
        ::testing::ExitedWithCode(3), "");
    // Without this, a repeated run of the test in this process would take itself for the child.
    qunsetenv(kShared);
    EXPECT_EQ(get(f), "old state");
    // The stale temporary file is there; the next write still succeeds.
    EXPECT_EQ(entries(tmp.path()).size(), 2);
    ASSERT_TRUE(Files::writeAtomically(f, "next"));
    EXPECT_EQ(get(f), "next");
}

// The target is a folder, which a file cannot replace. The listing afterwards must hold "taken"
// alone, which also shows that the failed write removed its temporary file.
TEST_F(FilesTest, FailedAtomicWriteLeavesEverythingAsItWas) {
    ASSERT_TRUE(QDir(tmp.path()).mkdir("taken"));
    put(path("taken/inner"), "keep");
    Error e;
    EXPECT_FALSE(Files::writeAtomically(path("taken"), "x", &e));
    EXPECT_EQ(e.domain, Files::kErrorDomain);
    EXPECT_EQ(e.code, EISDIR);
    EXPECT_TRUE(e.message.contains("taken"));
    EXPECT_EQ(get(path("taken/inner")), "keep");
    EXPECT_EQ(entries(tmp.path()), QStringList{"taken"});
    // The same Error is used again, so the second failure has to overwrite EISDIR with ENOENT,
    // here because the parent folder does not exist.
    EXPECT_FALSE(Files::writeAtomically(path("missing/file"), "x", &e));
    EXPECT_EQ(e.code, ENOENT);
    // The sentence shown to the user is in the app's language, not the C
    // library's English.
    EXPECT_TRUE(e.message.endsWith("：文件或文件夹不存在")) << e.message.toStdString();
    EXPECT_FALSE(e.message.contains("No such file"));
}

TEST(Files, SystemErrorsReadInTheAppsLanguage) {
    const std::pair<int, const char*> known[] = {{EACCES, "没有访问权限"}, {ENOSPC, "存储空间不足"},
                                                 {EEXIST, "已存在同名文件或文件夹"}, {EROFS, "文件系统只读"},
                                                 {EADDRINUSE, "地址已被占用"}, {ENOTEMPTY, "文件夹不为空"}};
    // The number is printed on a mismatch to tell which row failed. For EDOM, which is 33 on
    // Linux, the text below has to begin with "系统错误 33（".
    for (const auto& [err, text] : known) EXPECT_EQ(ErrnoText(err), QString::fromUtf8(text)) << err;
    // A number without a sentence of its own keeps the library's text after it.
    EXPECT_TRUE(ErrnoText(EDOM).startsWith(QStringLiteral("系统错误 %1（").arg(EDOM))) << ErrnoText(EDOM).toStdString();
}

// Qt's file devices report in English; what reaches the user is the
// errno's sentence, or the kind of failure when the call left none.
TEST_F(FilesTest, FileDeviceFailuresReadInTheAppsLanguage) {
    put(path("file"), "x");
    put(path("other"), "y");
    QDir(tmp.path()).mkdir("dir");
    QFile missing(path("missing"));
    ASSERT_FALSE(missing.open(QIODevice::ReadOnly));
    // errno is passed straight after the failed open, since a later library call could change it.
    EXPECT_EQ(Files::deviceErrorText(missing, errno), QString("文件或文件夹不存在"));
    QFile folder(path("dir"));
    ASSERT_FALSE(folder.open(QIODevice::WriteOnly));
    EXPECT_EQ(Files::deviceErrorText(folder, errno), ErrnoText(EISDIR));
    QFile taken(path("file"));
    // QFile::rename refuses a target that exists. The 0 passed next stands for a call that left no
    // errno, so the text falls back to the kind of failure, and it must differ from Qt's own
    // errorString.
    ASSERT_FALSE(taken.rename(path("other")));
    EXPECT_EQ(Files::deviceErrorText(taken, 0), QString("无法重命名"));
    EXPECT_NE(taken.errorString(), Files::deviceErrorText(taken, 0));
}

TEST_F(FilesTest, TypeTestsNeverFollowLinks) {
    put(path("file"), "x");
    QDir(tmp.path()).mkdir("dir");
    ASSERT_EQ(symlink("file", QFile::encodeName(path("link-file")).constData()), 0);
    ASSERT_EQ(symlink("dir", QFile::encodeName(path("link-dir")).constData()), 0);
    ASSERT_EQ(symlink("nowhere", QFile::encodeName(path("dangling")).constData()), 0);
    ASSERT_EQ(mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    struct Case { const char* name; bool exists, regular, directory, link; };
    // The flags describe the entry itself. "dangling" exists although its target does not,
    // "link-dir" is a link and not a directory, and the fifo exists without being any of the three
    // kinds.
    const Case cases[] = {
        {"file", true, true, false, false},     {"dir", true, false, true, false},
        {"link-file", true, false, false, true}, {"link-dir", true, false, false, true},
        {"dangling", true, false, false, true},  {"fifo", true, false, false, false},
        {"absent", false, false, false, false},
    };
    for (const Case& c : cases) {
        const QString p = path(c.name);
        EXPECT_EQ(Files::exists(p), c.exists) << c.name;
        EXPECT_EQ(Files::isRegularFile(p), c.regular) << c.name;
        EXPECT_EQ(Files::isDirectory(p), c.directory) << c.name;
        EXPECT_EQ(Files::isSymlink(p), c.link) << c.name;
    }
    // Reading refuses links (unless asked to follow), folders and fifos;
    // the fifo must not block the open.
    Error e;
    EXPECT_EQ(Files::readFile(path("file"), &e), "x");
    // readFile returns empty bytes on failure, just as for an empty file, so the code in e is what
    // tells the two apart.
    EXPECT_TRUE(Files::readFile(path("link-file"), &e).isEmpty());
    EXPECT_EQ(e.code, ELOOP);
    // The third argument is the size limit, here -1, and the fourth asks to follow links; the same
    // link that gave ELOOP now yields the content of its target.
    EXPECT_EQ(Files::readFile(path("link-file"), &e, -1, true), "x");
    EXPECT_TRUE(Files::readFile(path("fifo"), &e).isEmpty());
    EXPECT_TRUE(Files::readFile(path("dir"), &e).isEmpty());
    EXPECT_EQ(e.code, EISDIR);
    put(path("big"), QByteArray(100, 'a'));
    // The limit is inclusive and never shortens the result: 100 bytes are refused with EFBIG at a
    // limit of 99 and come back whole at 100.
    EXPECT_TRUE(Files::readFile(path("big"), &e, 99).isEmpty());
    EXPECT_EQ(e.code, EFBIG);
    EXPECT_EQ(Files::readFile(path("big"), &e, 100).size(), 100);
    // This call has no Error parameter; it returns -1 and leaves the reason in errno.
    int fd = Files::openNoFollow(path("link-file"), O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST(Files, StandardizingPathLikeNSString) {
    struct Case { QString in, out; };
    // Works on the text of the path. In an absolute path ".." removes the name before it, so
    // "/a/b/../c" gives "/a/c", and at the root it is dropped. A relative path keeps its "..", but
    // loses "." parts. Only "~" alone or before a slash becomes the home folder; "~x/y" stays as
    // it is.
    const Case cases[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../x", "/x"}, {"/", "/"},
        {"a/../b", "a/../b"},     {"./a/./b", "a/b"},    {"", ""},       {"~", QDir::homePath()},
        {"~/x/", QDir::homePath() + "/x"},               {"~x/y", "~x/y"},
    };
    for (const Case& c : cases) EXPECT_EQ(Files::standardizingPath(c.in), c.out) << c.in.toStdString();
}

TEST_F(FilesTest, ResolvedPathForPathsThatMayNotExist) {
    // The temporary folder may itself lie behind a link, so the expected results are built on its
    // canonical path and not on tmp.path().
    const QString real = QDir(tmp.path()).canonicalPath();
    QDir(tmp.path()).mkpath("real/sub");
    ASSERT_EQ(symlink("real/sub", QFile::encodeName(path("link")).constData()), 0);
    ASSERT_EQ(symlink("loop", QFile::encodeName(path("loop")).constData()), 0);
    struct Case { QString in, out; };
    // Links are resolved before ".." is applied: "link/../x" goes to real/sub, up to real, then to
    // real/x. Names that do not exist are kept, and a ".." after one cancels it, so
    // "real/./missing/../y" ends at real/y. A link that points to itself gives an empty result.
    const Case cases[] = {
        {path("link"), real + "/real/sub"},
        {path("link/new/file.txt"), real + "/real/sub/new/file.txt"},
        {path("link/../x"), real + "/real/x"},  // ".." of the link's target, not of the link
        {path("real/./missing/../y"), real + "/real/y"},
        {path("loop/x"), ""},
        // Paths that exist whole, and names of a file used as a folder.
        {path("link/../sub"), real + "/real/sub"},
        {path("real//sub/./"), real + "/real/sub"},
        {path("real/f.txt/"), real + "/real/f.txt"},
        {path("real/f.txt/.."), real + "/real"},
        {"/", "/"},
    };
    // The table holds only strings, so it is enough that f.txt exists before the loop runs.
    put(path("real/f.txt"), "f");
    for (const Case& c : cases) EXPECT_EQ(Files::resolvedPath(c.in), c.out) << c.in.toStdString();
    // Where resolvedPath gives up with an empty string, this variant falls back to the path tidied
    // as text.
    EXPECT_EQ(Files::resolvingSymlinksInPath(path("loop/x")), Files::standardizingPath(path("loop/x")));

    // Inside a folder is judged on the resolved paths: a link that leads out
    // is outside, a name that merely starts like the folder is not in it.
    QDir(tmp.path()).mkpath("box/in");
    QDir(tmp.path()).mkpath("boxes");
    ASSERT_EQ(symlink("../real", QFile::encodeName(path("box/out")).constData()), 0);
    struct Inside { QString path, folder; bool inside; };
    // The folder counts as inside itself, and a path need not exist yet. "box/out" resolves to
    // real and is outside, while "link" resolves to real/sub and is inside real. What cannot be
    // resolved, such as the loop, and an empty path or folder give false. "/" contains box.
    const Inside inside[] = {
        {path("box"), path("box"), true},
        {path("box/in"), path("box"), true},
        {path("box/in/not-yet/file"), path("box"), true},
        {path("box/in/../in"), path("box"), true},
        {path("box/out"), path("box"), false},
        {path("box/out/sub"), path("box"), false},
        {path("box/../real"), path("box"), false},
        {path("boxes"), path("box"), false},
        {path("link"), path("real"), true},
        {path("loop/x"), tmp.path(), false},
        {path("box"), "/", true},
        {"", path("box"), false},
        {path("box"), "", false},
    };
    for (const Inside& c : inside)
        EXPECT_EQ(Files::isInside(c.path, c.folder), c.inside) << c.path.toStdString() << " in " << c.folder.toStdString();
    Files::WalkEntry a;
    ASSERT_TRUE(Files::attributesOfItem(path("link"), &a));
    EXPECT_TRUE(a.isSymlink);  // the link itself, not the folder it names
    // The entry was default-constructed, so this checks that the call filled in more than the link
    // flag.
    EXPECT_GT(a.inode, 0u);
    Error e;
    EXPECT_FALSE(Files::attributesOfItem(path("absent"), &a, &e));
    EXPECT_EQ(e.code, ENOENT);
}

TEST_F(FilesTest, DescriptorCopiesAndWritesAreWholeOrSayWhy) {
    // The length, 614407 bytes, is odd, so the last block is a partial one for any even block
    // size.
    QByteArray bytes(600 * 1024 + 7, Qt::Uninitialized);  // more than one block
    // The product repeats every 256 bytes; the shifted index changes the pattern every 512. Byte 0
    // is 0 and byte 512 is 1, so neighbouring stretches differ and a repeated or misplaced piece
    // shows in the comparison.
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) ^ (i >> 9));
    put(path("from"), bytes);
    int in = Files::openNoFollow(path("from"), O_RDONLY);
    // O_EXCL makes the open fail if "to" is already there, so the copy starts from an empty file.
    int out = Files::openNoFollow(path("to"), O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_EQ(Files::copyDescriptor(in, out), 0);
    close(in);
    close(out);
    EXPECT_EQ(get(path("to")), bytes);

    // A full disk and a descriptor not open for writing are reported.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    // On Linux a write to /dev/full fails with ENOSPC, which gives the full disk without filling
    // one.
    ASSERT_GE(full, 0);
    // Cleared first, so that ENOSPC below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_FALSE(Files::writeAll(full, bytes.constData(), bytes.size()));
    EXPECT_EQ(errno, ENOSPC);
    in = Files::openNoFollow(path("from"), O_RDONLY);
    // The two helpers report differently: copyDescriptor returns the errno value itself, with 0
    // for success, while writeAll returns false and leaves the reason in errno.
    EXPECT_EQ(Files::copyDescriptor(in, full), ENOSPC);
    close(full);
    const int readOnly = Files::openNoFollow(path("to"), O_RDONLY);
    EXPECT_EQ(Files::copyDescriptor(in, readOnly), EBADF);
    close(readOnly);
    close(in);
    // With a length of 0 the descriptor is never used, so even -1 succeeds.
    EXPECT_TRUE(Files::writeAll(-1, "", 0));  // nothing to write
}

TEST_F(FilesTest, RenameNeverReplaces) {
    put(path("a"), "A");
    put(path("b"), "B");
    Error e;
    // A plain rename would silently replace b. Both contents are checked afterwards, because a
    // refusal must leave source and target as they were.
    EXPECT_FALSE(Files::renameNoReplace(path("a"), path("b"), &e));
    EXPECT_EQ(e.code, EEXIST);
    EXPECT_EQ(get(path("a")), "A");
    EXPECT_EQ(get(path("b")), "B");
    ASSERT_TRUE(Files::renameNoReplace(path("a"), path("c"), &e)) << e.describe().toStdString();
    EXPECT_EQ(get(path("c")), "A");
    EXPECT_FALSE(Files::exists(path("a")));
}

TEST_F(FilesTest, RemoveRecursivelyDoesNotFollowLinks) {
    QDir(tmp.path()).mkpath("outside");
    put(path("outside/precious"), "keep");
    QDir(tmp.path()).mkpath("tree/a/b");
    put(path("tree/a/b/f"), "x");
    // The links hold absolute targets, so they lead to the real outside folder and file; following
    // either one during the removal would delete "precious".
    ASSERT_EQ(symlink(QFile::encodeName(path("outside")).constData(), QFile::encodeName(path("tree/a/out")).constData()), 0);
    ASSERT_EQ(symlink(QFile::encodeName(path("outside/precious")).constData(), QFile::encodeName(path("tree/p")).constData()), 0);
    // A read-only folder inside is still removed.
    ASSERT_EQ(chmod(QFile::encodeName(path("tree/a/b")).constData(), 0500), 0);
    Error e;
    // Mode 0500 forbids deleting entries of b to an ordinary user, so the removal has to change
    // the mode on its way. The trailing slash checks that such a path is accepted too.
    ASSERT_TRUE(Files::removeRecursively(path("tree") + "/", &e)) << e.describe().toStdString();
    EXPECT_FALSE(Files::exists(path("tree")));
    EXPECT_EQ(get(path("outside/precious")), "keep");
    // A link given directly is removed itself.
    ASSERT_EQ(symlink(QFile::encodeName(path("outside")).constData(), QFile::encodeName(path("l")).constData()), 0);
    ASSERT_TRUE(Files::removeRecursively(path("l"), &e));
    EXPECT_FALSE(Files::exists(path("l")));
    EXPECT_EQ(get(path("outside/precious")), "keep");
    // Something already gone counts as removed and returns true; the root folder is refused.
    EXPECT_TRUE(Files::removeRecursively(path("never-existed"), &e));
    EXPECT_FALSE(Files::removeRecursively("/", &e));
}

TEST_F(FilesTest, CreateDirectoriesRefusesAFileInTheWay) {
    Error e;
    ASSERT_TRUE(Files::createDirectories(path("x/y/z"), &e, 0700));
    // The mode applies to the folders created on the way as well, not just to the last one. Asking
    // again for a tree that exists succeeds.
    EXPECT_EQ(modeOf(path("x/y")), 0700);
    EXPECT_TRUE(Files::createDirectories(path("x/y/z"), &e));
    put(path("x/file"), "");
    EXPECT_FALSE(Files::createDirectories(path("x/file/sub"), &e));
    EXPECT_EQ(e.code, ENOTDIR);
}

TEST_F(FilesTest, WalkNeverEntersLinksAndHonoursSkipAndStop) {
    QDir(tmp.path()).mkpath("outside/deep");
    put(path("outside/deep/f"), "x");
    QDir(tmp.path()).mkpath("root/a/b");
    QDir(tmp.path()).mkpath("root/skip/inner");
    put(path("root/a/b/file"), "12345");
    put(path("root/skip/inner/hidden"), "");
    ASSERT_EQ(symlink(QFile::encodeName(path("outside")).constData(), QFile::encodeName(path("root/a/link")).constData()), 0);
    QStringList seen;
    qint64 bytes = 0;
    Error e;
    ASSERT_TRUE(Files::walk(path("root"), [&](const Files::WalkEntry& w) {
        // Marks the kind in the text: "@" for a link, "/" for a folder, nothing for the rest. The
        // link is tested first, so a link to a folder gets "@".
        seen << w.relativePath + (w.isSymlink ? "@" : w.isDirectory ? "/" : "");
        if (w.isRegularFile) bytes += w.size;
        // SkipChildren still reports the folder itself: "skip/" is in the list, its "inner" is
        // not.
        return w.relativePath == "skip" ? Files::WalkAction::SkipChildren : Files::WalkAction::Continue;
    }, &e)) << e.describe().toStdString();
    // The order in which a walk meets entries is not part of the check. The root itself is not
    // reported, and "a/link@" has nothing below it.
    seen.sort();
    EXPECT_EQ(seen, (QStringList{"a/", "a/b/", "a/b/file", "a/link@", "skip/"}));
    EXPECT_EQ(bytes, 5);
    int visits = 0;
    // Stopping early is a success, so walk returns true after a single visit.
    EXPECT_TRUE(Files::walk(path("root"), [&](const Files::WalkEntry&) {
        ++visits;
        return Files::WalkAction::Stop;
    }));
    EXPECT_EQ(visits, 1);
    EXPECT_FALSE(Files::walk(path("absent"), [](const Files::WalkEntry&) { return Files::WalkAction::Continue; }, &e));
    EXPECT_EQ(e.code, ENOENT);
    Files::FileSystemSpace space;
    ASSERT_TRUE(Files::fileSystemSpace(tmp.path(), &space));
    EXPECT_GT(space.total, 0);
    EXPECT_LE(space.available, space.total);
}

// A folder whose entries cannot all be seen fails the walk naming it, after
// the rest was walked: one that cannot be listed, and one that can be listed
// but not searched (a tree after "chmod -R 644"), whose entries have no
// attributes to give.
TEST_F(FilesTest, WalkFailsNamingAFolderItCannotReadWhole) {
    // 0300 allows searching but not listing. 0444 and 0644 allow listing, but without the search
    // bit the attributes of "inner" cannot be read.
    struct Case {
        int mode;
        int code;
    } cases[] = {{0300, EACCES}, {0444, EACCES}, {0644, EACCES}};
    for (const Case& c : cases) {
        // Each round builds the tree anew, so nothing from the previous mode is carried over.
        QDir(path("root")).removeRecursively();
        QDir(tmp.path()).mkpath("root/shut");
        put(path("root/kept"), "k");
        put(path("root/shut/inner"), "i");
        ASSERT_EQ(chmod(QFile::encodeName(path("root/shut")).constData(), mode_t(c.mode)), 0);
        QStringList seen;
        Error e;
        // Starts as true, so only the result of walk can satisfy the EXPECT_FALSE below.
        bool walked = true;
        {
            testsupport::FolderPermissionsHold hold;
            walked = Files::walk(path("root"), [&](const Files::WalkEntry& w) {
                seen << w.relativePath;
                return Files::WalkAction::Continue;
            }, &e);
        }
        // The folder must be open again before the next round and the fixture remove the tree,
        // since its entries cannot be deleted while it is shut.
        chmod(QFile::encodeName(path("root/shut")).constData(), 0755);
        seen.sort();
        EXPECT_FALSE(walked) << c.mode;
        EXPECT_EQ(seen, (QStringList{"kept", "shut"})) << c.mode;
        EXPECT_EQ(e.code, c.code) << c.mode;
        // The error names the folder that failed, not the root the walk began at.
        EXPECT_EQ(Str(e.userInfo, "NSFilePath"), path("root/shut")) << c.mode;
        EXPECT_TRUE(e.message.startsWith("无法读取文件夹“shut”")) << e.message.toStdString();
    }
}

TEST(Files, FinderOrder) {
    // The list mixes the cases: 9 comes before 10 by value, "Ärger" sorts with the a's and not
    // after z, and "File2.txt" and "file02.txt" tie on the value 2, so the fixed order decides.
    QStringList names{"file10.txt", "File2.txt", "file1.txt", "b", "A", "a", "file02.txt", "10", "9", "file",
                      "Ärger", "zebra", "file1a"};
    Files::sortFinderOrder(names);
    // Numbers by value and before text, case ignored, letters by the
    // language's order; names that only differ in case or zeros in a fixed order.
    EXPECT_EQ(names, (QStringList{"9", "10", "A", "a", "Ärger", "b", "file", "file1.txt", "file1a", "File2.txt",
                                  "file02.txt", "file10.txt", "zebra"}));
}

TEST(AppPaths, ContainerAndBundleFollowTheEnvironment) {
    QTemporaryDir home, bundle;
    // Kept to restore the caller's settings at the end. They are read before the first qputenv.
    const QByteArray oldHome = qgetenv("FERNWICK_HOME"), oldBundle = qgetenv("FERNWICK_BUNDLE");
    qputenv("FERNWICK_HOME", home.path().toUtf8() + "/c");
    qputenv("FERNWICK_BUNDLE", bundle.path().toUtf8());
    // The folder "c" does not exist beforehand; asking for the container creates it, open to its
    // owner only.
    EXPECT_EQ(AppPaths::containerRoot(), home.path() + "/c");
    EXPECT_EQ(modeOf(AppPaths::containerRoot()), 0700);
    for (const QString& p : {AppPaths::documents(), AppPaths::applicationSupport(), AppPaths::caches(), AppPaths::tmp(),
                             AppPaths::preferences()})
        EXPECT_TRUE(Files::isDirectory(p)) << p.toStdString();
    EXPECT_EQ(AppPaths::applicationSupport(), home.path() + "/c/Library/Application Support");
    // Frameworks is never made in this test, so the path is returned whether or not it exists.
    EXPECT_EQ(AppPaths::privateFrameworks(), bundle.path() + "/Frameworks");
    QDir(bundle.path()).mkpath("Terminal");
    put(bundle.path() + "/Terminal/index.html", "<html>");
    put(bundle.path() + "/commands.plist", "");
    EXPECT_EQ(AppPaths::resourcePath("index", "html", "Terminal"), bundle.path() + "/Terminal/index.html");
    // The extension may be part of the name or given separately; both calls find the same file.
    EXPECT_EQ(AppPaths::resourcePath("commands.plist"), bundle.path() + "/commands.plist");
    EXPECT_EQ(AppPaths::resourcePath("commands", "plist"), bundle.path() + "/commands.plist");
    EXPECT_EQ(AppPaths::resourcePath("missing", "json"), QString());
    EXPECT_EQ(AppPaths::resourcePath("../x", "json"), QString());
    EXPECT_EQ(AppPaths::resourcePath("index", "html", "../Terminal"), QString());
    // Asked once before the file exists and again after: the empty answer must not be remembered.
    EXPECT_EQ(AppPaths::bundleShortVersion(), QString());  // no Info.plist yet
    put(bundle.path() + "/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleShortVersionString</key><string>2.4.1</string><key>CFBundleVersion</key><string>318</string>"
        "</dict></plist>");
    EXPECT_EQ(AppPaths::bundleShortVersion(), "2.4.1");
    EXPECT_EQ(AppPaths::bundleBuildVersion(), "318");
    EXPECT_EQ(fw::Str(AppPaths::bundleInfo(), "CFBundleVersion"), "318");
    // With the variable gone, the bundle root falls back to a folder beside the executable, so the
    // environment is looked at again on later calls.
    qunsetenv("FERNWICK_HOME");
    qunsetenv("FERNWICK_BUNDLE");
    EXPECT_EQ(AppPaths::bundleRoot(), AppPaths::executableDir() + "/bundle");
    if (!oldHome.isEmpty()) qputenv("FERNWICK_HOME", oldHome);
    if (!oldBundle.isEmpty()) qputenv("FERNWICK_BUNDLE", oldBundle);
}
