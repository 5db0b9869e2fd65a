/*
 * Covers the step that strips symbols for release: which options ask for it, the symbol index of
 * an image, the comparison of a stripped image with the full one, the provenance record and the
 * complete relink. Images are linked from one small C sample, and UUIDs and symbols are compared
 * with what the llvm tools report. The same sample with 42 replaced by 43 supplies code that
 * differs and has to be refused. The complete relink must leave the full image under DebugSymbols,
 * even when the result is refused.
 */
#include "App/Build/ReleaseSymbols.h"
#include "App/Build/ToolRunner.h"

#include "BuildTestSupport.h"

#include <QRegularExpression>
#include <QtEndian>

#include <random>

#include <sys/stat.h>

using namespace fw::build;
using namespace buildtest;

namespace {

// Answers every key with an invalid QVariant, so the built-in defaults apply.
DefaultsLookup noDefaults() { return [](const QString&) { return QVariant(); }; }

// Gives an empty string if the tool prints no uuid line, because a failed match captures nothing.
QString otoolUUID(const QString& path) {
    ProcResult r = run("llvm-otool-14", {"-l", path});
    QRegularExpressionMatch m = QRegularExpression("uuid ([0-9A-F-]{36})").match(QString::fromUtf8(r.out));
    return m.captured(1);
}

}  // namespace

// With no options the level is -O2 and symbols are stripped. The debug profile turns stripping off
// by itself, a keep policy does so at any level it is paired with here, and the unknown name
// "fast" falls back to -O2.
TEST(ReleaseSymbols, ProfilesAndPolicies) {
    struct Case { QVariantMap options; QString level; bool strip; };
    const Case cases[] = {
        {{}, "-O2", true},
        {{{"optimization", "release-size"}}, "-Os", true},
        {{{"optimization", "debug"}}, "-O0", false},
        {{{"optimization", "-O3"}, {"symbolPolicy", "keep"}}, "-O3", false},
        {{{"optimization", "fast"}}, "-O2", true},
        {{{"optimization", "-Oz"}}, "-Oz", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HVResolvedOptimization(c.options, noDefaults()), c.level);
        EXPECT_EQ(HVShouldStripSymbols(c.options, noDefaults()), c.strip);
    }
    // Here the setting, not an option, picks the profile.
    auto defaults = [](const QString& k) { return k == "TessaryOptimization" ? QVariant("debug") : QVariant(); };
    EXPECT_EQ(HVResolvedOptimization({}, defaults), "-O0");
    // An empty range that starts right at the end still lies inside, while one starting a step
    // later doesn't. In the last call 2 + UINT64_MAX wraps round to 1, so a check that adds offset
    // and length would wrongly accept it.
    EXPECT_TRUE(Span(10, 10, 0));
    EXPECT_FALSE(Span(10, 11, 0));
    EXPECT_FALSE(Span(10, 2, UINT64_MAX));
}

TEST(ReleaseSymbols, IndexMatchesTheSystemTools) {
    QTemporaryDir tmp;
    const QString path = makeDylib(tmp.path(), "T", kSampleC, {"-install_name", "@rpath/T.dylib"});
    const QByteArray image = readFile(path);
    QVariantMap index = HVBinaryIndex(image);
    EXPECT_EQ(index["uuid"].toString(), otoolUUID(path));
    EXPECT_EQ(index["bytes"].toLongLong(), image.size());
    EXPECT_EQ(index["symbolication"], "nearest text symbol; no source-line inference");
    // Every defined text symbol from llvm-nm, relative to the image base 0.
    ProcResult nm = run("llvm-nm-14", {"--defined-only", path});
    QMap<QString, qint64> expected;
    for (const QByteArray& line : nm.out.split('\n')) {
        QList<QByteArray> f = line.split(' ');
        // T and t mark global and local text symbols. A line without exactly three fields has no
        // address, type and name to read, so it is passed over.
        if (f.size() == 3 && (f[1] == "T" || f[1] == "t")) expected[QString::fromUtf8(f[2])] = f[0].toLongLong(nullptr, 16);
    }
    // Stops here if llvm-nm gave nothing, since two empty maps would compare equal further down.
    ASSERT_TRUE(expected.contains("_answer"));
    QMap<QString, qint64> got;
    // Starts below zero so that a symbol at offset 0 passes. Equal neighbours are allowed, but
    // each range has to end after it starts.
    qint64 last = -1;
    for (const QVariant& s : index["symbols"].toList()) {
        QVariantMap m = s.toMap();
        got[m["name"].toString()] = m["offset"].toLongLong();
        EXPECT_GE(m["offset"].toLongLong(), last);
        EXPECT_GT(m["end"].toLongLong(), m["offset"].toLongLong());
        last = m["offset"].toLongLong();
    }
    EXPECT_EQ(got, expected);

    // 31 bytes is one short of the header. The 64 zero bytes are long enough but carry no Mach-O
    // magic. Both give an empty map.
    EXPECT_TRUE(HVBinaryIndex(image.left(31)).isEmpty());
    EXPECT_TRUE(HVBinaryIndex(QByteArray(64, '\0')).isEmpty());
}

TEST(ReleaseSymbols, StrippedRelinkKeepsRuntimeSections) {
    QTemporaryDir tmp;
    const QString full = makeDylib(tmp.path(), "T", kSampleC, {"-install_name", "@rpath/T.dylib"});
    writeFile(tmp.path() + "/other.c", QByteArray(kSampleC).replace("42", "43"));
    const QString stripped = tmp.path() + "/S.dylib";
    // Links the same object file again, now with -S, which leaves out debug information, so code
    // and runtime data should match the full image.
    ProcResult l = run("ld64.lld-14", {"-dylib", "-arch", "arm64", "-platform_version", "ios", "15.0", "16.4",
                                "-adhoc_codesign", "-install_name", "@rpath/T.dylib", "-S", tmp.path() + "/T.o",
                                tmp.path() + "/libSystem.tbd", "-o", stripped});
    ASSERT_EQ(l.exit, 0) << l.out.toStdString();
    const QByteArray fullBytes = readFile(full), strippedBytes = readFile(stripped);
    ASSERT_LE(strippedBytes.size(), fullBytes.size());
    fw::Error e;
    auto index = HVReleaseSymbolIndex(fullBytes, strippedBytes, &e);
    ASSERT_TRUE(index.has_value()) << e.message.toStdString();
    // The index carries both identities: uuid belongs to the image that ships and debugUUID to the
    // full copy, whose symbols are used.
    EXPECT_EQ((*index)["uuid"].toString(), otoolUUID(stripped));
    EXPECT_EQ((*index)["debugUUID"].toString(), otoolUUID(full));
    EXPECT_EQ((*index)["symbols"], HVBinaryIndex(fullBytes)["symbols"]);
    EXPECT_EQ((*index)["runtimeSectionsVerified"], QVariant(true));

    const QString other = makeDylib(tmp.path(), "other", QByteArray(kSampleC).replace("42", "43"),
                                    {"-install_name", "@rpath/T.dylib"});
    // The install name is the same in both images, so the changed constant in the code is what has
    // to be noticed.
    EXPECT_FALSE(HVReleaseSymbolIndex(fullBytes, readFile(other), &e).has_value());
    EXPECT_TRUE(e.is("Lumbra.Symbols", 1));
    EXPECT_EQ(e.message, "发布裁剪后的代码、运行数据或异常展开段与完整副本不一致，已停止导出和打包。");
    // A header of zeros gives no value, which keeps an unreadable image apart from one that merely
    // has no such sections.
    EXPECT_FALSE(RuntimeSections(QByteArray(32, '\0')).has_value());
}

// Four of the eight files must stay out: the README, the file in .git, the hidden source and the
// link to a header outside the project. Tweak.x is passed in and also lies in the tree, yet is
// listed once.
TEST(ReleaseSymbols, ProvenanceListsProjectInputs) {
    QTemporaryDir tmp, outside;
    const QString root = tmp.path();
    writeFile(root + "/Tweak.x", "x");
    writeFile(root + "/Makefile", "m");
    writeFile(root + "/control", "c");
    writeFile(root + "/src/a.m", "a");
    writeFile(root + "/src/README.md", "r");
    writeFile(root + "/.git/config.json", "g");
    writeFile(root + "/src/.hidden.m", "h");
    writeFile(outside.path() + "/secret.h", "s");
    QFile::link(outside.path() + "/secret.h", root + "/link.h");
    QVariantMap p = HVBuildProvenance(root, {root + "/Tweak.x"}, {{"sdkVersion", "16.4"}},
                                      "/docs/Build-ABC", noDefaults());
    QStringList files;
    for (const QVariant& i : p["inputs"].toList()) files << i.toMap()["file"].toString();
    // Sorted here, so the test doesn't depend on the order of the listing.
    files.sort();
    EXPECT_EQ(files, (QStringList{"Makefile", "Tweak.x", "control", "src/a.m"}));
    // The build ID is the last part of the build folder's path.
    EXPECT_EQ(p["buildID"], "Build-ABC");
    EXPECT_EQ(p["sdk"], "iPhoneOS 16.4 (embedded)");
    EXPECT_EQ(p["optimization"], "-O2");
    EXPECT_EQ(p["stripSymbols"], QVariant(true));
    EXPECT_EQ(p["inputs"].toList().first().toMap()["sha256"].toString().size(), 64);
}

// Calls the step three times in one record folder: a relink that matches, one whose code differs
// and one that can't link.
TEST(ReleaseSymbols, ProcessingRelinksStripsAndKeepsTheFullCopy) {
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    if (!QFileInfo::exists(FWKToolFrameworkPath("lld"))) GTEST_SKIP() << "no linker framework";
    QTemporaryDir tmp;
    const QString rec = tmp.path();
    makeDylib(rec, "T", kSampleC, {"-install_name", "@rpath/T.dylib"});
    makeDylib(rec, "U", QByteArray(kSampleC).replace("42", "43"), {"-install_name", "@rpath/T.dylib"});
    // Every relink names T.dylib as its output, the very path where the full image lies, and only
    // the object file changes.
    auto linkArgs = [&](const QString& object) {
        return QStringList{"ld64.lld", "-dylib", "-arch", "arm64", "-platform_version", "ios", "15.0", "16.4",
                           "-adhoc_codesign", "-install_name", "@rpath/T.dylib", object,
                           rec + "/libSystem.tbd", "-o", rec + "/T.dylib"};
    };
    FILE* log = fopen(QFile::encodeName(rec + "/build.log").constData(), "w+");
    // Gives the linker an input stream that is at its end from the start.
    FILE* in = fopen("/dev/null", "r");
    // Read before the call, because the step puts the stripped image in this file's place.
    const QByteArray full = readFile(rec + "/T.dylib");
    QVariantMap index;
    QVariantList summaries;
    fw::Error e;
    ASSERT_TRUE(FWKProcessReleaseSymbols(linkArgs(rec + "/T.o"), "T.dylib", "rootless", rec, in, log, index,
                                         summaries, &e)) << e.message.toStdString();
    const QByteArray stripped = readFile(rec + "/T.dylib");
    EXPECT_LT(stripped.size(), full.size());
    EXPECT_EQ(readFile(rec + "/DebugSymbols/rootless-T.dylib"), full);
    EXPECT_FALSE(QFileInfo::exists(rec + "/T.dylib.release-tmp"));
    ASSERT_EQ(summaries.size(), 1);
    const QVariantMap s = summaries.first().toMap();
    EXPECT_EQ(s["debugFile"], "DebugSymbols/rootless-T.dylib");
    // Reports exactly the difference between the two files, so both sizes have to come from the
    // finished images.
    EXPECT_EQ(s["savedBytes"].toLongLong(), full.size() - stripped.size());
    EXPECT_EQ(index["T.dylib"].toMap()["uuid"].toString(), otoolUUID(rec + "/T.dylib"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(rec + "/DebugSymbols").constData(), &st), 0);
    // The mask drops the file type bits; 0700 leaves the folder to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A relink whose code differs from the full image is refused; the full copy stays.
    writeFile(rec + "/T.dylib", full);
    // The first call left a stripped image in T.dylib, so the full one is written back first; the
    // step takes whatever lies there as the full copy. U.o holds the 43 variant.
    EXPECT_FALSE(FWKProcessReleaseSymbols(linkArgs(rec + "/U.o"), "T.dylib", "rootful", rec, in, log, index,
                                          summaries, &e));
    EXPECT_EQ(e.message, "发布裁剪后的代码、运行数据或异常展开段与完整副本不一致，已停止导出和打包。");
    EXPECT_EQ(readFile(rec + "/DebugSymbols/rootful-T.dylib"), full);
    // After a refusal the output file still holds the full image, not the rejected relink.
    EXPECT_EQ(readFile(rec + "/T.dylib"), full);
    // A relink that fails reports the generic message with the tool status.
    EXPECT_FALSE(FWKProcessReleaseSymbols(linkArgs(rec + "/missing.o"), "T.dylib", "rootful", rec, in, log, index,
                                          summaries, &e));
    EXPECT_EQ(e.message, "发布符号裁剪失败，完整调试副本已保留；本次停止导出和打包。");
    EXPECT_EQ(e.code, 1);
    // The test owns both streams, and all three calls share them, so they are closed only now.
    fclose(in);
    fclose(log);
}

// Feeds randomly edited copies to the index and the section reader. The results are dropped, since
// any answer will do as long as the call returns.
TEST(ReleaseSymbols, DamagedImagesNeverReadOutsideTheirBytes) {
    QTemporaryDir tmp;
    const QByteArray image = readFile(makeDylib(tmp.path(), "T", kSampleC, {"-install_name", "@rpath/T.dylib"}));
    std::mt19937 random(7);
    for (int round = 0; round < 1500; ++round) {
        QByteArray damaged = image;
        for (int e = 0, n = 1 + int(random() % 4); e < n; ++e) {
            // Offsets start at 16, the command count, so the magic stays intact and the parser
            // gets past its first test. The highest write ends at byte 2019.
            const qsizetype at = 16 + qsizetype(random() % 2000);
            const quint32 values[] = {0, 1, 0xFFFFFFFF, 0x80000000, quint32(random()), quint32(image.size())};
            qToLittleEndian(values[random() % 6], damaged.data() + at);
        }
        // The cut comes after the edits, so the writes above always meet the full image. The new
        // length may be zero but is never the full one.
        if (random() % 4 == 0) damaged.truncate(qsizetype(random() % quint32(damaged.size())));
        HVBinaryIndex(damaged);
        RuntimeSections(damaged);
    }
    SUCCEED();
}
