/*
 * Feeds real and hand-made archives to the extractor and checks both the unpacked tree and the way
 * failures are reported. Python scripts build the odd inputs, such as links, escaping paths or
 * false sizes, while the usual command line tools build the ordinary ones. A refusal is judged by
 * domain, code and message, and by a destination that must not exist afterwards. The codes checked
 * are 1 for a bad archive or destination, 2 for the passphrase, 3 for cancelling and 4 for limits.
 * Package tests at the end go through the same steps for Debian files.
 */
#include "App/Projects/FWKExtractArchive.h"

#include "Platform/Foundation/Files.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QDirIterator>

#include <gtest/gtest.h>

#include <sys/stat.h>

using fwtest::Python;
using fwtest::ReadFile;
using fwtest::RunTool;
using fwtest::TempDir;
using fwtest::WriteFile;

namespace {

// Builds an archive at argv[1] with Python's zipfile/tarfile.
void MakeWithPython(const QString& script, const QString& out) {
    // The script finds its output path in the variable out, and the common modules are already
    // imported. ASSERT_EQ needs a function returning void, and its failure ends only this helper,
    // not the test that called it.
    const fwtest::Run r = Python("import sys, zipfile, tarfile, io, os\nout = sys.argv[1]\n" + script, {out});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// Builds tar headers field by field, so a test can write entries that no ordinary folder would
// give, such as a device or a file named ".". Only regular files carry data; other kinds get size
// 0. The fixed mtime is compared again after extraction.
const char* kTarHelper =
    "def add(t, name, data=b'', kind=tarfile.REGTYPE, link='', mode=0o644):\n"
    "    info = tarfile.TarInfo(name)\n"
    "    info.type = kind\n"
    "    info.linkname = link\n"
    "    info.mode = mode\n"
    "    info.mtime = 1600000000\n"
    "    info.size = len(data) if kind == tarfile.REGTYPE else 0\n"
    "    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n";

// Returns the sorted relative paths below root, hidden entries included, so that metadata files
// which should have been skipped would show up. root must not end in a slash, because one
// character after it is cut off.
QStringList Tree(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next().mid(root.size() + 1);
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the result together with its error, so a test can look at several attempts side by side.
struct Outcome {
    bool ok;
    fw::Error error;
};

// Shortcut for tests that need neither progress nor cancelling. Limits left out are the defaults
// of ExtractLimits.
Outcome Extract(const QString& archive, const QString& dest, const QString& passphrase = {},
                const fwk::ExtractLimits& limits = {}) {
    Outcome o;
    o.ok = fwk::FWKExtractArchiveWithLimits(archive, dest, passphrase, nullptr, nullptr, limits, &o.error);
    return o;
}

}  // namespace

// An empty result and no result differ: "." and "./" name the root itself and give "", while
// nullopt means that the path is refused. Backslashes count as slashes, so "\abs" is absolute and
// "..\x" climbs. A ".." component is refused even where it would stay inside, as in a/../b, but
// a..b is an ordinary name. A colon is refused wherever it stands, which covers drive letters too.
TEST(CleanRelativePath, Table) {
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"a/b.m", "a/b.m"},          {"a\\b\\c.m", "a/b/c.m"}, {"./a//b/./c", "a/b/c"}, {".", ""},
        {"./", ""},                  {"", std::nullopt},       {"/abs", std::nullopt},   {"\\abs", std::nullopt},
        {"C:/x", std::nullopt},      {"a:b", std::nullopt},    {"a/../b", std::nullopt}, {"..\\x", std::nullopt},
        {"a\nb", std::nullopt},      {"a\x01", std::nullopt},  {"a..b/c", "a..b/c"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(fwk::CleanRelativePath(path), expected) << path.toStdString();
    EXPECT_TRUE(fwk::IgnoreMetadata("__MACOSX/a.m"));
    EXPECT_TRUE(fwk::IgnoreMetadata("src/.DS_Store"));
    EXPECT_TRUE(fwk::IgnoreMetadata("src/._a.m"));
    // The "._" counts only at the start of a name, so a._m is kept.
    EXPECT_FALSE(fwk::IgnoreMetadata("src/a._m"));
}

// In several cases a good entry comes before the bad one, as ok.txt does before ../evil.txt. They
// show that a refusal in the middle also removes what was already accepted. The messages name the
// cleaned path, Resources/icon.png for Resources/./icon.png, and for duplicates the second entry.
// Names that differ only in case or in Unicode composition count as the same file.
TEST(FWKExtractArchive, RefusalsLeaveNoDestination) {
    // name appears only in failure output; script is the Python text that writes the input.
    struct Case {
        const char* name;
        QString script;
        int code;
        const char* message;
    } cases[] = {
        {"dotdot", "z = zipfile.ZipFile(out, 'w'); z.writestr('ok.txt', 'x'); z.writestr('../evil.txt', 'x'); z.close()",
         1, "压缩包包含越界路径或无效文件名"},
        {"absolute", "z = zipfile.ZipFile(out, 'w'); z.writestr('/etc/evil', 'x'); z.close()", 1,
         "压缩包包含越界路径或无效文件名"},
        {"drive", "z = zipfile.ZipFile(out, 'w'); z.writestr('C:/evil.txt', 'x'); z.close()", 1,
         "压缩包包含越界路径或无效文件名"},
        {"backslash_dotdot", "z = zipfile.ZipFile(out, 'w'); z.writestr('a\\\\..\\\\..\\\\evil.txt', 'x'); z.close()", 1,
         "压缩包包含越界路径或无效文件名"},
        {"symlink",
         QString(kTarHelper) + "t = tarfile.open(out, 'w:gz'); add(t, 'src/a.m', b'x'); "
                               "add(t, 'Resources/./icon.png', kind=tarfile.SYMTYPE, link='/etc/passwd'); t.close()",
         1, "压缩包包含链接或特殊文件：Resources/icon.png。请使用普通源码文件重新压缩。"},
        {"hardlink",
         QString(kTarHelper) + "t = tarfile.open(out, 'w'); add(t, 'a.m', b'x'); "
                               "add(t, 'b.m', kind=tarfile.LNKTYPE, link='a.m'); t.close()",
         1, "压缩包包含链接或特殊文件：b.m。请使用普通源码文件重新压缩。"},
        {"fifo", QString(kTarHelper) + "t = tarfile.open(out, 'w'); add(t, 'pipe', kind=tarfile.FIFOTYPE); t.close()", 1,
         "压缩包包含链接或特殊文件：pipe。请使用普通源码文件重新压缩。"},
        {"device", QString(kTarHelper) + "t = tarfile.open(out, 'w'); add(t, 'dev/null', kind=tarfile.CHRTYPE); t.close()",
         1, "压缩包包含链接或特殊文件：dev/null。请使用普通源码文件重新压缩。"},
        {"case_duplicate", "z = zipfile.ZipFile(out, 'w'); z.writestr('src/Tweak.x', 'a'); z.writestr('SRC/tweak.X', 'b'); z.close()",
         1, "压缩包有重名文件：SRC/tweak.X"},
        {"unicode_duplicate",
         "z = zipfile.ZipFile(out, 'w'); z.writestr('caf\\u00e9.m', 'a'); z.writestr('cafe\\u0301.m', 'b'); z.close()", 1,
         "压缩包有重名文件：caf\u00e9.m"},  // names reach us composed
        {"empty_file_path", QString(kTarHelper) + "t = tarfile.open(out, 'w'); add(t, '.', b'data'); t.close()", 1,
         "压缩包包含空文件路径"},
        {"not_an_archive", "open(out, 'wb').write(b'just some text, no container\\n' * 20)", 1, "所选文件不是支持的压缩包"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        MakeWithPython(c.script, dir("input.bin"));
        // The destination lies one level down on purpose: from out/dest, ../evil.txt would land in
        // out/evil.txt, still inside the temporary folder, where the checks below can look for it.
        const Outcome o = Extract(dir("input.bin"), dir("out/dest"));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error.domain, "HolvaneArchive");
        EXPECT_EQ(o.error.code, c.code);
        EXPECT_EQ(o.error.message, QString::fromUtf8(c.message));
        EXPECT_FALSE(QFileInfo::exists(dir("out/dest")));
        EXPECT_FALSE(QFileInfo::exists(dir("evil.txt")));
        EXPECT_FALSE(QFileInfo::exists(dir("out/evil.txt")));
    }
}

// One archive mixes the harmless oddities: backslashes, doubled slashes, "." components, metadata
// files and an empty folder. proj/src has no entry of its own and must be made for its file. The
// expected tree holds both proj/src and proj/Src, so the test needs a case-sensitive file system.
TEST(FWKExtractArchive, ExtractsPlainTreesFaithfully) {
    TempDir dir;
    MakeWithPython(QString(kTarHelper) +
                       "t = tarfile.open(out, 'w:bz2')\n"
                       "add(t, 'proj', kind=tarfile.DIRTYPE, mode=0o755)\n"
                       "add(t, 'proj\\\\src\\\\Tweak.x', b'%hook X\\n%end\\n')\n"
                       "add(t, './proj//tools/./run.sh', b'#!/bin/sh\\n', mode=0o755)\n"
                       "add(t, 'proj/__MACOSX/junk', b'x')\n"
                       "add(t, '__MACOSX/proj/._Tweak.x', b'x')\n"
                       "add(t, 'proj/.DS_Store', b'x')\n"
                       "add(t, 'proj/src/._Tweak.x', b'x')\n"
                       "add(t, 'proj/empty', kind=tarfile.DIRTYPE)\n"
                       "add(t, 'proj/Src/tweak.x', kind=tarfile.DIRTYPE)\n"  // a folder is never a duplicate
                       "t.close()\n",
                   dir("p.tar.bz2"));
    // Pairs of entries and bytes, in the order in which the callback reports them.
    std::vector<std::pair<quint64, quint64>> reports;
    fw::Error error;
    ASSERT_TRUE(fwk::FWKExtractArchive(dir("p.tar.bz2"), dir("dest"), {}, nullptr,
                                       [&](quint64 e, quint64 b) { reports.push_back({e, b}); }, &error))
        << error.describe().toStdString();
    EXPECT_EQ(Tree(dir("dest")), (QStringList{"proj", "proj/Src", "proj/Src/tweak.x", "proj/empty", "proj/src",
                                              "proj/src/Tweak.x", "proj/tools", "proj/tools/run.sh"}));
    EXPECT_EQ(ReadFile(dir("dest/proj/src/Tweak.x")), "%hook X\n%end\n");
    QFileInfo script(dir("dest/proj/tools/run.sh")), source(dir("dest/proj/src/Tweak.x"));
    // The mask 0x7777 covers owner, user, group and others, so the comparison also proves that the
    // last two get nothing. The archive says 0755 and the script ends up as 0700, still
    // executable; the source file goes from 0644 to 0600.
    EXPECT_EQ(script.permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                                 QFile::WriteUser | QFile::ExeUser);
    EXPECT_EQ(source.permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    EXPECT_EQ(source.lastModified().toSecsSinceEpoch(), 1600000000);
    ASSERT_FALSE(reports.empty());
    // "%hook X\n%end\n" has 13 bytes and "#!/bin/sh\n" has 10. The four skipped metadata files of
    // one byte each are not counted.
    EXPECT_EQ(reports.back().second, quint64(23));  // all bytes written

    // A single compressed file is named after the archive without its extension.
    WriteFile(dir("notes.txt"), "plain notes\n");
    // gzip alone adds no container, so there is no entry list to take a name from. -k keeps the
    // plain file.
    ASSERT_EQ(RunTool("gzip", {"-k", dir("notes.txt")}).exitCode, 0);
    ASSERT_TRUE(fwk::FWKExtractArchive(dir("notes.txt.gz"), dir("single"), {}, nullptr, nullptr, &error))
        << error.describe().toStdString();
    EXPECT_EQ(Tree(dir("single")), QStringList{"notes.txt"});
    EXPECT_EQ(ReadFile(dir("single/notes.txt")), "plain notes\n");
}

// Python would mark such names as UTF-8, so the script replaces the method that encodes them. The
// GBK bytes travel as cp437 text, which has a character for each byte value, and come out
// unchanged in the file. GB18030 includes GBK, so reading them as GB18030 restores the names.
TEST(FWKExtractArchive, LegacyChineseNamesAreReadAsGB18030) {
    TempDir dir;
    // A zip made on a Chinese Windows: GBK name bytes, no UTF-8 flag.
    MakeWithPython("zipfile.ZipInfo._encodeFilenameFlags = lambda self: (self.filename.encode('cp437'), self.flag_bits)\n"
                   "z = zipfile.ZipFile(out, 'w')\n"
                   "z.writestr(zipfile.ZipInfo('\u4e2d\u6587/\u6e90\u7801.m'.encode('gbk').decode('cp437')), 'x')\n"
                   "z.close()",
                   dir("gbk.zip"));
    fw::Error error;
    ASSERT_TRUE(fwk::FWKExtractArchive(dir("gbk.zip"), dir("dest"), {}, nullptr, nullptr, &error))
        << error.describe().toStdString();
    EXPECT_EQ(Tree(dir("dest")), (QStringList{"中文", "中文/源码.m"}));
}

TEST(FWKExtractArchive, ArchivesOfTheUsualTools) {
    TempDir dir;
    WriteFile(dir("proj/Tweak.x"), "%hook SpringBoard\n%end\n");
    WriteFile(dir("proj/src/util.c"), "int util(void) { return 1; }\n");
    // The first word of a command is the program, the rest its arguments. proj is given as a
    // relative path, so the tools must run inside the temporary folder or the archives would hold
    // other paths.
    const std::pair<QString, QStringList> tools[] = {
        {"p.7z", {"7z", "a", "-bd", dir("p.7z"), "proj"}},
        {"p.zip", {"7z", "a", "-bd", "-tzip", dir("p.zip"), "proj"}},
        {"p.tar.xz", {"bsdtar", "-cJf", dir("p.tar.xz"), "proj"}},
        {"p.tar.lzma", {"bsdtar", "--lzma", "-cf", dir("p.tar.lzma"), "proj"}},
        {"p.cpio", {"bsdtar", "--format", "cpio", "-cf", dir("p.cpio"), "proj"}},
        {"p.tar.Z", {"bsdtar", "-cZf", dir("p.tar.Z"), "proj"}},
    };
    for (const auto& [name, command] : tools) {
        SCOPED_TRACE(name.toStdString());
        const fwtest::Run r = RunTool(command.first(), command.mid(1), dir.path());
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // Each archive needs its own destination, because an existing one is refused.
        const QString dest = dir("out-" + name);
        fw::Error error;
        ASSERT_TRUE(fwk::FWKExtractArchive(dir(name), dest, {}, nullptr, nullptr, &error)) << error.describe().toStdString();
        EXPECT_EQ(ReadFile(dest + "/proj/Tweak.x"), "%hook SpringBoard\n%end\n");
        EXPECT_EQ(ReadFile(dest + "/proj/src/util.c"), "int util(void) { return 1; }\n");
    }
    // A link made by the usual tool is refused like a crafted one.
    ASSERT_TRUE(QFile::link("Tweak.x", dir("proj/alias.x")));
    // The link points to a neighbour inside proj, so it would not lead out of the tree. Links are
    // refused whatever their target.
    ASSERT_EQ(RunTool("bsdtar", {"-czf", dir("linked.tgz"), "proj"}, dir.path()).exitCode, 0);
    fw::Error error;
    EXPECT_FALSE(fwk::FWKExtractArchive(dir("linked.tgz"), dir("linked"), {}, nullptr, nullptr, &error));
    EXPECT_EQ(error.message, "压缩包包含链接或特殊文件：proj/alias.x。请使用普通源码文件重新压缩。");
    EXPECT_FALSE(QFileInfo::exists(dir("linked")));
}

// The archive itself is fine, which leaves the existing folder as the only reason to refuse. The
// file in it must survive: the clean-up after a failure may not touch a folder that the call did
// not make.
TEST(FWKExtractArchive, ExistingDestinationIsLeftAlone) {
    TempDir dir;
    MakeWithPython("z = zipfile.ZipFile(out, 'w'); z.writestr('a.m', 'x'); z.close()", dir("a.zip"));
    WriteFile(dir("dest/keep.txt"), "mine");
    const Outcome o = Extract(dir("a.zip"), dir("dest"));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error.code, 1);
    EXPECT_EQ(o.error.message, "解压目标目录已存在");
    EXPECT_EQ(ReadFile(dir("dest/keep.txt")), "mine");
}

TEST(FWKExtractArchive, Passphrases) {
    TempDir dir;
    WriteFile(dir("src/secret.m"), "int secret;\n");
    // Two kinds of ZIP encryption: zip -P writes the traditional one, 7z with -mem=AES256 the AES
    // one. Both must lead to the same codes.
    ASSERT_EQ(RunTool("zip", {"-q", "-r", "-P", "opensesame", dir("enc.zip"), "src"}, dir.path()).exitCode, 0);
    ASSERT_EQ(RunTool("7z", {"a", "-bd", "-popensesame", "-mem=AES256", dir("aes.zip"), "src"}, dir.path()).exitCode, 0);
    for (const char* archive : {"enc.zip", "aes.zip"}) {
        SCOPED_TRACE(archive);
        // No passphrase and a wrong one share code 2, so a caller can ask again in both cases
        // without reading the message.
        Outcome none = Extract(dir(archive), dir("none"));
        EXPECT_FALSE(none.ok);
        EXPECT_EQ(none.error.code, 2) << none.error.describe().toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir("none")));
        // The library's English stays only as the detail of a Chinese reason.
        EXPECT_TRUE(none.error.message.startsWith("压缩包已加密，密码未填写或不正确（")) << none.error.message.toStdString();
        Outcome wrong = Extract(dir(archive), dir("wrong"), "nope");
        EXPECT_FALSE(wrong.ok);
        EXPECT_EQ(wrong.error.code, 2) << wrong.error.describe().toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir("wrong")));
        Outcome right = Extract(dir(archive), dir("right"), "opensesame");
        ASSERT_TRUE(right.ok) << right.error.describe().toStdString();
        EXPECT_EQ(ReadFile(dir("right/src/secret.m")), "int secret;\n");
        // The next archive unpacks to the same place and would otherwise fail on the existing
        // folder.
        fw::Files::removeRecursively(dir("right"));
    }
    // 7-Zip's AES is not something the library can decrypt: a plain refusal, not a passphrase prompt.
    ASSERT_EQ(RunTool("7z", {"a", "-bd", "-popensesame", dir("enc.7z"), "src"}, dir.path()).exitCode, 0);
    // The passphrase is the right one, and still the code is 1 and not 2, since asking again could
    // not help.
    Outcome sevenZip = Extract(dir("enc.7z"), dir("seven"), "opensesame");
    EXPECT_FALSE(sevenZip.ok);
    EXPECT_EQ(sevenZip.error.code, 1) << sevenZip.error.describe().toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir("seven")));
}

TEST(FWKExtractArchive, SizeAndEntryLimits) {
    TempDir dir;
    // Three files of 1000 bytes that deflate to far less, so limits of 999 and 2999 can only be
    // exceeded by the unpacked sizes.
    MakeWithPython("z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
                   "z.writestr('a.bin', b'a' * 1000); z.writestr('b.bin', b'b' * 1000); z.writestr('c.bin', b'c' * 1000)\n"
                   "z.close()",
                   dir("three.zip"));
    // The limits are given as entries, bytes per file and bytes in total. A value equal to its
    // limit passes and one more fails: 3 entries are fine with a limit of 3 and refused with 2.
    // The entry message carries the number that was passed in, while the size message is a fixed
    // text.
    struct Case {
        fwk::ExtractLimits limits;
        bool ok;
        const char* message;
    } cases[] = {
        {{100000, 1000, 3000}, true, nullptr},  // exactly at both limits
        {{100000, 999, 1ull << 32}, false, "解压限制：单文件 1 GB，工程总计 4 GB"},
        {{100000, 1000, 2999}, false, "解压限制：单文件 1 GB，工程总计 4 GB"},
        {{3, 1000, 3000}, true, nullptr},
        {{2, 1000, 3000}, false, "压缩包条目超过 2 个"},
    };
    for (const Case& c : cases) {
        // Folds two limits into one number for the failure output: 1000 bytes and 3 entries give
        // 1000003.
        SCOPED_TRACE(c.limits.maxFileBytes * 1000 + c.limits.maxEntries);
        const QString dest = dir("dest");
        const Outcome o = Extract(dir("three.zip"), dest, {}, c.limits);
        EXPECT_EQ(o.ok, c.ok) << o.error.describe().toStdString();
        if (!c.ok) {
            EXPECT_EQ(o.error.code, 4);
            EXPECT_EQ(o.error.message, QString::fromUtf8(c.message));
            EXPECT_FALSE(QFileInfo::exists(dest));
        }
        // Frees the destination for the next round; after a refusal there is nothing to remove.
        fw::Files::removeRecursively(dest);
    }
    const Outcome defaults = Extract(dir("three.zip"), dir("defaults"));
    EXPECT_TRUE(defaults.ok);

    // The real 1 GiB cap, seen in the recorded size before anything is
    // written: one byte more is refused at once; exactly 1 GiB passes the
    // check and then fails only because the data is not there.
    for (qint64 size : {(1ll << 30) + 1, 1ll << 30}) {
        SCOPED_TRACE(size);
        // Writes only a tar header that claims the size, followed by 4096 zero bytes, so the test
        // needs no gigabyte on disk.
        MakeWithPython(QString("info = tarfile.TarInfo('huge.bin'); info.size = %1\n"
                               "f = open(out, 'wb'); f.write(info.tobuf(tarfile.USTAR_FORMAT)); f.write(b'\\0' * 4096)")
                           .arg(size),
                       dir("huge.tar"));
        const Outcome o = Extract(dir("huge.tar"), dir("huge"));
        EXPECT_FALSE(o.ok);
        // 1073741825 bytes exceed the cap and give code 4; 1073741824 pass it, and the missing
        // data then gives code 1.
        EXPECT_EQ(o.error.code, size > (1ll << 30) ? 4 : 1) << o.error.describe().toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir("huge")));
    }
}

TEST(FWKExtractArchive, CancelStopsWithinABlockAndCleansUp) {
    TempDir dir;
    // Random bytes hardly compress, so the file spans many blocks: 600000 bytes are more than nine
    // times 65536.
    MakeWithPython("z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED); z.writestr('big.bin', os.urandom(600000)); z.close()",
                   dir("big.zip"));
    fw::Progress progress;
    quint64 lastBytes = 0;
    fw::Error error;
    EXPECT_FALSE(fwk::FWKExtractArchive(
        dir("big.zip"), dir("dest"), {}, &progress,
        [&](quint64, quint64 bytes) {
            // The callback cancels at its first report but goes on recording. If extraction went
            // on for a second block, lastBytes would reach 131072 and the check against 65536
            // would fail.
            lastBytes = bytes;
            progress.cancel();
        },
        &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.message, "已取消解压");
    EXPECT_LE(lastBytes, quint64(65536));
    EXPECT_FALSE(QFileInfo::exists(dir("dest")));
}

TEST(FWKExtractArchive, CorruptArchiveIsRefused) {
    TempDir dir;
    // The local header takes 30 bytes and the name a.m another 3, so the compressed data starts at
    // offset 33 and byte 60 lies inside it. The directory of the ZIP stays readable, and the
    // damage shows only while unpacking.
    MakeWithPython("z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED); z.writestr('a.m', b'int a;\\n' * 5000); z.close()\n"
                   "data = bytearray(open(out, 'rb').read()); data[60] ^= 0xFF; data[80] ^= 0xFF\n"
                   "open(out, 'wb').write(bytes(data))",
                   dir("bad.zip"));
    const Outcome o = Extract(dir("bad.zip"), dir("dest"));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error.domain, "HolvaneArchive");
    EXPECT_EQ(o.error.code, 1) << o.error.describe().toStdString();
    // Said in Chinese; the library's English is at most the detail.
    EXPECT_TRUE(o.error.message.startsWith("压缩包已损坏或使用了尚未支持的")) << o.error.message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir("dest")));

    // A source that cannot be opened is the file system's failure.
    const Outcome missing = Extract(dir("no-such.zip"), dir("dest"));
    // The domain tells the two failures apart: here the code is an errno value, which must not be
    // read as one of the archive codes.
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error.domain, fw::Files::kErrorDomain);
    EXPECT_EQ(missing.error.code, ENOENT);
    EXPECT_TRUE(missing.error.message.endsWith(fw::ErrnoText(ENOENT))) << missing.error.message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir("dest")));
}

namespace {

// An ar archive of the given members, written by hand so that malformed
// packages can be made.
const char* kArHelper =
    "def ar(out, members):\n"
    "    f = open(out, 'wb'); f.write(b'!<arch>\\n')\n"
    "    for name, data in members:\n"
    "        f.write(('%-16s%-12d%-6d%-6d%-8s%-10d' % (name, 0, 0, 0, '100644', len(data))).encode() + b'`\\n')\n"
    "        f.write(data)\n"
    "        if len(data) % 2: f.write(b'\\n')\n"
    "    f.close()\n"
    "def tgz(files):\n"
    "    buf = io.BytesIO(); t = tarfile.open(fileobj=buf, mode='w:gz')\n"
    "    for name, data in files:\n"
    "        info = tarfile.TarInfo(name); info.size = len(data); t.addfile(info, io.BytesIO(data))\n"
    "    t.close(); return buf.getvalue()\n"
    "control = tgz([('./control', b'Package: x\\n')])\n"
    "data = tgz([('./Library/x.dylib', b'MZ')])\n";

}  // namespace

// Packages built by dpkg-deb with three kinds of member compression must give the same tree: the
// control files under DEBIAN, the data files directly in the destination.
TEST(FWKExtractDebPackage, RealPackageExtracts) {
    TempDir dir;
    WriteFile(dir("pkg/DEBIAN/control"),
              "Package: com.example.demo\nName: Demo\nVersion: 1.0\nArchitecture: iphoneos-arm64\n"
              "Maintainer: Me <me@example.com>\nDescription: demo\n");
    WriteFile(dir("pkg/var/jb/Library/MobileSubstrate/DynamicLibraries/Demo.plist"), "{ Filter = {}; }");
    WriteFile(dir("pkg/var/jb/Library/MobileSubstrate/DynamicLibraries/Demo.dylib"), "binary");
    for (const char* compression : {"xz", "gzip", "none"}) {
        SCOPED_TRACE(compression);
        const QString deb = dir(QString("demo-%1.deb").arg(compression));
        const fwtest::Run r = RunTool("dpkg-deb", {"--root-owner-group", "-Z", compression, "--build", dir("pkg"), deb});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The parent folder out-xz, out-gzip or out-none does not exist yet, so the extractor has
        // to make it as well.
        const QString dest = dir(QString("out-%1/demo").arg(compression));
        fw::Error error;
        ASSERT_TRUE(fwk::FWKExtractDebPackage(deb, dest, nullptr, nullptr, &error)) << error.describe().toStdString();
        EXPECT_TRUE(ReadFile(dest + "/DEBIAN/control").startsWith("Package: com.example.demo\n"));
        EXPECT_EQ(ReadFile(dest + "/var/jb/Library/MobileSubstrate/DynamicLibraries/Demo.dylib"), "binary");
        // The mask 0x7000 picks the owner bits only, so this proves that the owner can read, write
        // and enter the new parent, and says nothing about group or others.
        EXPECT_EQ((QFileInfo(dir(QString("out-%1").arg(compression))).permissions() & 0x7000),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

// A package needs a version member that ends in a line break, exactly one data member and a
// control member. Three cases each break one of these rules and share a message. In the last case
// the data layer brings its own DEBIAN folder, where the control layer has to go; the message is
// the one for an existing destination, and nothing of the data layer may remain.
TEST(FWKExtractDebPackage, MalformedPackagesAreRefused) {
    struct Case {
        const char* name;
        const char* script;
        const char* message;
    } cases[] = {
        {"not_ar", "open(out, 'wb').write(b'PK\\x03\\x04 not a deb at all')", "不是有效的 Debian ar 包"},
        {"no_newline", "ar(out, [('debian-binary', b'2.0'), ('control.tar.gz', control), ('data.tar.gz', data)])",
         "Debian 包缺少有效版本、唯一内容层或控制层"},
        {"two_data",
         "ar(out, [('debian-binary', b'2.0\\n'), ('control.tar.gz', control), ('data.tar.gz', data), ('data.tar', data)])",
         "Debian 包缺少有效版本、唯一内容层或控制层"},
        {"no_control", "ar(out, [('debian-binary', b'2.0\\n'), ('data.tar.gz', data)])",
         "Debian 包缺少有效版本、唯一内容层或控制层"},
        {"data_has_DEBIAN",
         "ar(out, [('debian-binary', b'2.0\\n'), ('control.tar.gz', control), ('data.tar.gz', tgz([('DEBIAN/postinst', b'x')]))])",
         "解压目标目录已存在"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The helper text goes first because it defines ar, tgz and the ready-made control and
        // data members that the scripts use. Its ar function pads members of odd length with a
        // line break, as the format demands.
        MakeWithPython(QString(kArHelper) + c.script, dir("bad.deb"));
        fw::Error error;
        EXPECT_FALSE(fwk::FWKExtractDebPackage(dir("bad.deb"), dir("dest"), nullptr, nullptr, &error));
        EXPECT_EQ(error.domain, "HolvaneArchive");
        EXPECT_EQ(error.code, 1);
        EXPECT_EQ(error.message, QString::fromUtf8(c.message));
        EXPECT_FALSE(QFileInfo::exists(dir("dest")));
    }
    // zstd members are outside the supported filters: refused, nothing remains.
    TempDir dir;
    WriteFile(dir("pkg/DEBIAN/control"), "Package: z\nVersion: 1\nArchitecture: all\nMaintainer: m\nDescription: d\n");
    WriteFile(dir("pkg/file"), "x");
    // dpkg-deb has to support zstd here, or the test stops at this line.
    ASSERT_EQ(RunTool("dpkg-deb", {"--root-owner-group", "-Z", "zstd", "--build", dir("pkg"), dir("z.deb")}).exitCode, 0);
    fw::Error error;
    EXPECT_FALSE(fwk::FWKExtractDebPackage(dir("z.deb"), dir("dest"), nullptr, nullptr, &error));
    EXPECT_FALSE(QFileInfo::exists(dir("dest")));
    // The destination is never overwritten.
    WriteFile(dir("taken/keep"), "k");
    // z.deb could not be unpacked in any case, yet the message speaks of the destination: that
    // check comes before the contents are unpacked. The text differs from the one for plain
    // archives.
    EXPECT_FALSE(fwk::FWKExtractDebPackage(dir("z.deb"), dir("taken"), nullptr, nullptr, &error));
    EXPECT_EQ(error.message, "解包目标已存在，未覆盖原有文件，请使用新目录");
    EXPECT_EQ(ReadFile(dir("taken/keep")), "k");
}
