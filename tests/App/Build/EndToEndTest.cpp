// Whole builds through the in-process tools of the bundle: Logos under the
// embedded Perl, cc1, the Mach-O linker, signature checks and packages.
#include "App/Build/CompilerController.h"
#include "App/Build/ImageChecks.h"
#include "App/Build/ToolRunner.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Records.h"

#include "EngineSupport.h"

#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <thread>

using namespace fw::build;
using namespace buildtest;

namespace {

// Each test gets a fresh fixture, so the folder and the two counters below start anew and tests
// share no projects or caches. A test writes a project with sample() or project(), runs it with
// build(), then reads what the engine left in its lastBuild folder. An engine is a local of the
// test body, so it is gone before tmp is removed.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A value set by the caller wins; the built bundle is the fallback. This comes before the
        // bundle root is asked for, and it guarantees that the variable is not empty when a test
        // saves it to put it back.
        if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE"))
            qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
        bundle = fw::AppPaths::bundleRoot();
        // GTEST_SKIP returns from SetUp, and a skip here keeps the test body from running, so a
        // machine without the tool frameworks reports skipped tests and not failed ones.
        for (const char* tool : {"clang", "lld", "perl"})
            if (!QFileInfo::exists(FWKToolFrameworkPath(tool)))
                GTEST_SKIP() << "tool framework missing: " << tool;
        ASSERT_TRUE(tmp.isValid());
    }
    // A copy of a bundle sample with a manifest of our own.
    QString sample(const QString& name, const QVariantMap& manifest) {
        // cp -R makes a copy under this name only while the target does not exist; with an
        // existing folder it would copy into it. One test can therefore take a given sample once.
        const QString root = tmp.path() + "/" + name;
        ProcResult cp = run("cp", {"-R", bundle + "/" + name, root});
        EXPECT_EQ(cp.exit, 0) << cp.out.toStdString();
        // Written after the copy, so the manifest left in the folder is the test's and not one
        // that came with the sample.
        writeFile(root + "/Quillfold.json", fw::JSON::write(manifest));
        return root;
    }
    // Keys of files are paths relative to the project root and may name subfolders, as
    // "Helpers/Helper.h" does. No folder is made here, neither root nor subfolder, so this relies
    // on writeFile to make them.
    QString project(const QMap<QString, QByteArray>& files, const QVariantMap& manifest) {
        // The first project of a test is p1, the next p2, so several projects can stand side by
        // side in one test.
        const QString root = tmp.path() + QStringLiteral("/p%1").arg(++projects);
        for (auto it = files.begin(); it != files.end(); ++it) writeFile(root + "/" + it.key(), it.value());
        writeFile(root + "/Quillfold.json", fw::JSON::write(manifest));
        return root;
    }
    // Without a cache path the build gets a new folder (cache1, cache2 and so on), so no object of
    // an earlier build can be resumed from it. Tests about resuming pass the same path to several
    // calls.
    EngineRun build(CompilerController& engine, const QString& root, const QString& cache = {}) {
        engine.importedProject = root;
        engine.checkpointCacheDirectory = cache.isEmpty() ? tmp.path() + QStringLiteral("/cache%1").arg(++caches) : cache;
        return buildAndWait(engine, 300);
    }
    QString bundle;
    QTemporaryDir tmp;
    int projects = 0, caches = 0;
};

// Reads the UUID from the load commands that otool prints, as a second opinion on what the engine
// recorded. The pattern takes upper-case hex digits and hyphens, 36 characters in all, and the
// first match counts; without a match the result is an empty string.
QString otoolUUID(const QString& path) {
    ProcResult r = run("llvm-otool-14", {"-l", path});
    return QRegularExpression("uuid ([0-9A-F-]{36})").match(QString::fromUtf8(r.out)).captured(1);
}

}  // namespace

TEST_F(EndToEnd, LogosTweakBuildsSignsAndPackagesEveryScheme) {
    if (!QFileInfo::exists(bundle + "/logos/bin/logos.pl")) GTEST_SKIP() << "no Logos script in the bundle";
    const QString root = sample("SampleLogosGenerated",
                                {{"name", "SampleLogosGenerated"},
                                 {"packageSchemes", QVariantList{"rootless", "rootful", "roothide"}}});
    CompilerController engine;
    EngineRun r = build(engine, root);
    // Taken after the build, since the record folder belongs to the latest run of the engine. All
    // the files checked below are read from it.
    const QString rec = engine.lastBuild;
    const QVariantMap report = readJSON(rec + "/report.json");
    // Fatal, because the rest of the test reads files that only a finished build leaves; the build
    // log is printed as the reason.
    ASSERT_TRUE(r.success) << readFile(rec + "/build.log").toStdString();
    EXPECT_EQ(report["success"], QVariant(true)) << "the outcome is a boolean whether or not it packaged";
    EXPECT_EQ(report["signatureVerified"], QVariant(true));
    QStringList stages;
    for (const QVariant& c : report["commands"].toList()) stages << c.toMap()["stage"].toString();
    // Two compiles, then one link for each of the three schemes. The rootless link carries the
    // plain name "link"; the two others add their scheme. The order is checked as well as the
    // names.
    EXPECT_EQ(stages, (QStringList{"compile", "compile", "link", "link-rootful", "link-roothide"}));
    EXPECT_EQ(report["logos"].toList().size(), 1);

    const QString dylibName = report["outputNaming"].toMap()["dylib"].toString();
    const QByteArray dylib = readFile(rec + "/" + dylibName);
    ASSERT_FALSE(dylib.isEmpty());
    EXPECT_TRUE(independentlySigned(dylib));
    EXPECT_FALSE(report["symbolProcessing"].toList().isEmpty()) << "release build strips symbols";
    // Each scheme's symbols under one name.
    const QStringList debug = QDir(rec + "/DebugSymbols").entryList(QDir::Files, QDir::Name);
    // The listing is sorted by name, which gives rootful, roothide, rootless (f before h before l)
    // and not the order of the manifest. The rootless entry contains the full dylib name, the
    // others just their scheme.
    EXPECT_EQ(debug, (QStringList{"rootful.dylib", "roothide.dylib", "rootless-" + dylibName})) << debug.join(' ').toStdString();

    const QVariantList images = readJSON(rec + "/symbols.json")["images"].toList();
    ASSERT_FALSE(images.isEmpty());
    EXPECT_EQ(images.first().toMap()["file"], dylibName);
    // Debuggers match symbols to an image by its UUID, so the recorded one has to be that of the
    // final dylib as an outside tool reads it, after stripping and signing.
    EXPECT_EQ(images.first().toMap()["uuid"].toString(), otoolUUID(rec + "/" + dylibName));

    // The roothide variant is linked apart from the main dylib, so its image format and signature
    // are checked on its own file.
    const QByteArray roothide = readFile(rec + "/.package-link-cache/roothide.dylib");
    fw::Error e;
    EXPECT_TRUE(FWKNativeRootHideImage(roothide, &e)) << e.message.toStdString();
    EXPECT_TRUE(independentlySigned(roothide));

    struct Scheme { const char* scheme; const char* arch; const char* dylibPath; };
    // In the order of packageSchemes in the manifest: the loop below pairs row i with package i of
    // the report, so a change of order in one needs the same change in the other.
    const Scheme schemes[] = {
        {"rootless", "iphoneos-arm64", "./var/jb/Library/MobileSubstrate/DynamicLibraries/SampleLogosGenerated.dylib"},
        {"rootful", "iphoneos-arm", "./Library/MobileSubstrate/DynamicLibraries/SampleLogosGenerated.dylib"},
        {"roothide", "iphoneos-arm64e", "./Library/MobileSubstrate/DynamicLibraries/SampleLogosGenerated.dylib"},
    };
    const QVariantList packages = report["packages"].toList();
    ASSERT_EQ(packages.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QString deb = rec + "/" + packages[i].toMap()["name"].toString();
        EXPECT_EQ(packages[i].toMap()["scheme"], schemes[i].scheme);
        ProcResult info = run("dpkg-deb", {"--info", deb});
        ProcResult contents = run("dpkg-deb", {"--contents", deb});
        EXPECT_EQ(info.exit, 0) << info.out.toStdString();
        EXPECT_EQ(contents.exit, 0);
        // The newline ends the match. Without it "iphoneos-arm" would also be found in
        // "iphoneos-arm64" and "iphoneos-arm64e", and a wrong architecture in the rootful package
        // would pass.
        EXPECT_TRUE(info.out.contains(QByteArray("Architecture: ") + schemes[i].arch + "\n")) << info.out.toStdString();
        EXPECT_TRUE(info.out.contains("Package: "));
        // The leading "./" anchors the path in the listing: "./Library/" does not occur in
        // "./var/jb/Library/", so a rootful or roothide package with the rootless layout fails
        // here.
        EXPECT_TRUE(contents.out.contains(schemes[i].dylibPath)) << contents.out.toStdString();
    }
    // The three packages and the dylib itself.
    EXPECT_EQ(report["namedArtifacts"].toList().size(), 4);
    const QVariantMap checkpoint = readJSON(rec + "/checkpoint.json");
    EXPECT_EQ(checkpoint["cancelRequested"], QVariant(false));
    // The report lists five commands, but the checkpoint counts three: the extra links for the
    // rootful and roothide packages are not among its completed commands.
    EXPECT_EQ(checkpoint["completedCommands"].toList().size(), 3);  // two compiles, one link
    ASSERT_GE(r.progress.size(), 3);
    EXPECT_EQ(r.progress.first().second, 0.0);
    // Progress is told before a command starts, as commands done over commands planned. With three
    // commands that gives 0/3, 1/3 and 2/3, so the last value is 2/3 and not 1.
    EXPECT_DOUBLE_EQ(r.progress.last().second, 2.0 / 3.0);
    EXPECT_EQ(r.progress.last().first, "正在链接所有对象…");
    EXPECT_FALSE(engine.lastPackage.isEmpty());
}

TEST_F(EndToEnd, RepeatedBuildsGiveIdenticalObjectsAndTheCacheServesThem) {
    const QString root = sample("SampleMultiObjectiveC", {{"name", "Multi"}, {"package", false}});
    CompilerController engine;
    QList<QByteArray> first;
    QString firstRecord;
    // No cache path is given, so the three builds use three empty caches and really compile. Equal
    // bytes then show that the compiler's output is repeatable, and not that an object was copied.
    for (int i = 0; i < 3; ++i) {
        EngineRun r = build(engine, root);
        ASSERT_TRUE(r.success) << readFile(engine.lastBuild + "/build.log").toStdString();
        QList<QByteArray> objects;
        // Sorted by name, so that objects of different builds are compared pair by pair.
        for (const QString& o : QDir(engine.lastBuild).entryList({"source-*.o"}, QDir::Files, QDir::Name))
            objects << readFile(engine.lastBuild + "/" + o);
        // Guards the comparison: two empty lists would count as equal.
        ASSERT_FALSE(objects.isEmpty());
        if (i == 0) { first = objects; firstRecord = engine.lastBuild; }
        else EXPECT_EQ(objects, first) << "build " << i + 1;
    }
    // Same cache folder: every compile is served from the cache.
    const QString cache = tmp.path() + "/shared-cache";
    // This build fills the shared cache; the next one has to find its objects there.
    ASSERT_TRUE(build(engine, root, cache).success);
    EngineRun again = build(engine, root, cache);
    ASSERT_TRUE(again.success);
    const QVariantList commands = readJSON(engine.lastBuild + "/report.json")["commands"].toList();
    for (const QVariant& c : commands)
        if (c.toMap()["stage"] == "compile") EXPECT_EQ(c.toMap()["reusedCheckpoint"], QVariant(true));
    EXPECT_TRUE(readFile(engine.lastBuild + "/build.log").contains("RESUMED verified object checkpoint"));
    // One changed byte recompiles that source.
    writeFile(root + "/checksum.c", readFile(root + "/checksum.c") + "\n");
    ASSERT_TRUE(build(engine, root, cache).success);
    // The check covers the compile commands of the whole report, not just the one for checksum.c:
    // none of them may be marked as resumed after the change.
    for (const QVariant& c : readJSON(engine.lastBuild + "/report.json")["commands"].toList())
        if (c.toMap()["stage"] == "compile") EXPECT_EQ(c.toMap()["reusedCheckpoint"], QVariant(false));
}

// A header a source includes, in the project or in the bundle's Include/,
// changed to an error: the build compiles that source again and fails; no
// object from before is taken for it.
TEST_F(EndToEnd, AChangedHeaderIsCompiledAgainNeverResumed) {
    // A bundle of our own whose Include/ the test may change.
    const QString own = tmp.path() + "/bundle";
    QDir().mkpath(own);
    // Links stand in for the large rest of the bundle. Include is left out because a write through
    // a link would change the real bundle; it is copied in the next step.
    for (const QString& entry : QDir(bundle).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        if (entry != "Include") ASSERT_TRUE(QFile::link(bundle + "/" + entry, own + "/" + entry));
    ASSERT_EQ(run("cp", {"-R", bundle + "/Include", own + "/Include"}).exit, 0);
    // Kept so that tests which run later in the same process get the earlier bundle back. The new
    // value has to be set before the engine is made and builds.
    const QByteArray previous = qgetenv("FERNWICK_BUNDLE");
    qputenv("FERNWICK_BUNDLE", own.toUtf8());
    const QString root = project({{"Tweak.m", "#import <substrate.h>\n#import \"Helpers/Helper.h\"\n"
                                              "int answer(void) { return HELPER_VALUE; }\n"},
                                  {"Helpers/Helper.h", "#define HELPER_VALUE 42\n"}},
                                 {{"name", "Stale"}, {"package", false}});
    const QString cache = tmp.path() + "/stale-cache";
    CompilerController engine;
    // The project has a single source, so the first compile record decides. The report is read at
    // the time of the call and so belongs to the latest build; a report without a compile counts
    // as not reused.
    auto compileReused = [&] {
        for (const QVariant& c : readJSON(engine.lastBuild + "/report.json")["commands"].toList())
            if (c.toMap()["stage"] == "compile") return c.toMap()["reusedCheckpoint"].toBool();
        return false;
    };
    // Runs a build that has to fail, and checks that report, compile record and log agree on it.
    // The trace names the header in question, as both calls share these lines.
    auto expectFailure = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(build(engine, root, cache).success);
        const QVariantMap report = readJSON(engine.lastBuild + "/report.json");
        EXPECT_EQ(report["success"], QVariant(false));
        EXPECT_FALSE(compileReused());
        const QByteArray log = readFile(engine.lastBuild + "/build.log");
        EXPECT_TRUE(log.contains("构建失败")) << log.toStdString();
        EXPECT_FALSE(log.contains("构建成功"));
    };
    ASSERT_TRUE(build(engine, root, cache).success) << readFile(engine.lastBuild + "/build.log").toStdString();
    EXPECT_FALSE(compileReused());
    // The counterpart to the failures below: it proves that the cache does serve this project, so
    // a later "not reused" comes from the changed header and not from a cache that never hits.
    ASSERT_TRUE(build(engine, root, cache).success);
    EXPECT_TRUE(compileReused()) << "nothing changed: the object is resumed";

    const QByteArray helper = readFile(root + "/Helpers/Helper.h");
    writeFile(root + "/Helpers/Helper.h", "#error the project header changed\n");
    expectFailure("project header");
    writeFile(root + "/Helpers/Helper.h", helper);
    // The project is sound again before the next change, so the second failure can come from the
    // bundle header alone. It also shows that the failed build has not spoiled the shared cache.
    ASSERT_TRUE(build(engine, root, cache).success);

    const QString substrate = own + "/Include/substrate.h";
    const QByteArray original = readFile(substrate);
    // Removing the file first also covers an entry that cp -R kept as a link: the write then
    // creates a plain file in place of following the link.
    QFile::remove(substrate);  // a copy of the bundle's file, never the bundle's own
    // The whole header stays in front of the error, so its declarations still parse and the added
    // line is what breaks the compile.
    writeFile(substrate, original + "\n#error the bundle header changed\n");
    expectFailure("bundle header");
    writeFile(substrate, original);
    ASSERT_TRUE(build(engine, root, cache).success);
    qputenv("FERNWICK_BUNDLE", previous);
}

// The log says what the build did: packaging only when on, the signature
// line only after a signed library, the SDK unpacked only the first time;
// the report's outcome is a boolean, and a missing package says why.
TEST_F(EndToEnd, LogLinesSayWhatTheBuildDid) {
    CompilerController engine;
    const QString cache = tmp.path() + "/log-cache";
    // Packaging is switched off with the number 0 here and with false in the next project; both
    // have to read as off.
    const QString plain = project({{"a.c", "int a(void) { return 1; }\n"}}, {{"name", "Plain"}, {"package", 0}});
    ASSERT_TRUE(build(engine, plain, cache).success);
    // Built twice on purpose: the log and report read below are those of the second run, when the
    // SDK is already unpacked.
    ASSERT_TRUE(build(engine, plain, cache).success);
    QByteArray log = readFile(engine.lastBuild + "/build.log");
    QVariantMap report = readJSON(engine.lastBuild + "/report.json");
    EXPECT_TRUE(log.contains("package enabled=no")) << log.toStdString();
    EXPECT_FALSE(log.contains("准备本地 SDK")) << "the SDK was unpacked by the first build";
    EXPECT_TRUE(log.contains("签名状态："));
    EXPECT_TRUE(log.contains("未生成安装包：项目缺少 control 文件"));
    // The type is checked by itself, since a number in the report could still pass for true when
    // it is merely compared.
    EXPECT_EQ(report["success"].typeId(), QMetaType::Bool);
    EXPECT_EQ(report["packageSkippedReason"], "项目缺少 control 文件，仅生成动态库。");

    // The undeclared name stops the build at the compile, so there is no library that a signature
    // line could speak of.
    const QString broken = project({{"a.c", "int a(void) { return nope; }\n"}}, {{"name", "Broken"}, {"package", false}});
    EXPECT_FALSE(build(engine, broken, cache).success);
    log = readFile(engine.lastBuild + "/build.log");
    EXPECT_FALSE(log.contains("签名状态：")) << "no library was signed";
    EXPECT_EQ(readJSON(engine.lastBuild + "/report.json")["success"], QVariant(false));

    // Two filter plists leave open which one belongs in the package. The build has to fail and
    // name both files, and must not pick one.
    const QString two = project({{"Tweak.x", "%hook SpringBoard\n%end\n"},
                                 {"control", "Package: com.example.two\nName: Two\nVersion: 1.0\nArchitecture: iphoneos-arm\n"
                                             "Maintainer: Example\nDescription: two plists\n"},
                                 {"B.plist", "{ Filter = { Bundles = ( \"com.apple.springboard\" ); }; }\n"},
                                 {"A.plist", "{ Filter = { Bundles = ( \"com.apple.springboard\" ); }; }\n"}},
                                {{"name", "Two"}, {"package", true}});
    EXPECT_FALSE(build(engine, two, cache).success);
    report = readJSON(engine.lastBuild + "/report.json");
    EXPECT_EQ(report["packageError"], "找到多个 plist（A.plist、B.plist）：无法确定哪一个是过滤 plist，请只在项目根目录保留一个。");
    log = readFile(engine.lastBuild + "/build.log");
    EXPECT_TRUE(log.contains("package enabled=yes"));
    EXPECT_FALSE(log.contains("Bundle ID"));
}

// Maintainer scripts run as root wherever the package is installed: a build
// that packs them says so in its report and its log; one without says nothing.
TEST_F(EndToEnd, MaintainerScriptsInThePackageAreWarnedAbout) {
    CompilerController engine;
    const QByteArray control = "Package: com.example.scripts\nName: Scripts\nVersion: 1.0\nArchitecture: iphoneos-arm\n"
                               "Maintainer: Example\nDescription: scripts\n";
    const QByteArray filter = "{ Filter = { Bundles = ( \"com.apple.springboard\" ); }; }\n";
    // The resources put two files into DEBIAN/, but only postinst is a script that dpkg runs;
    // triggers is plain data. The pair shows that the warning goes by the kind of file and not by
    // the folder alone.
    const QString root = project({{"a.c", "int a(void) { return 1; }\n"},
                                  {"control", control},
                                  {"Scripts.plist", filter},
                                  {"debian/postinst", "#!/bin/sh\necho installed\n"},
                                  {"debian/triggers", "interest-noawait /x\n"}},
                                 {{"name", "Scripts"}, {"package", true}, {"packageSchemes", QVariantList{"rootless"}},
                                  {"resources", QVariantList{
                                      QVariantMap{{"source", "debian/postinst"}, {"destination", "DEBIAN/postinst"}},
                                      QVariantMap{{"source", "debian/triggers"}, {"destination", "DEBIAN/triggers"}}}}});
    ASSERT_TRUE(build(engine, root).success) << readFile(engine.lastBuild + "/build.log").toStdString();
    const QVariantMap report = readJSON(engine.lastBuild + "/report.json");
    const QString warning = QStringLiteral("安装包含维护脚本（postinst）：安装或卸载时会以 root 权限运行，请确认其内容可信。");
    // The whole list is compared, so a second warning, for instance one about triggers, would fail
    // the test.
    EXPECT_EQ(report["warnings"].toStringList(), QStringList{warning});
    EXPECT_EQ(report["maintainerScripts"].toStringList(), QStringList{"postinst"});
    EXPECT_TRUE(readFile(engine.lastBuild + "/build.log").contains(("警告：" + warning).toUtf8()));
    const QString deb = engine.lastBuild + "/" + report["package"].toMap().value("name").toString();
    // Asks the package itself: the script that the report warns about has to be among its control
    // files.
    ProcResult info = run("dpkg-deb", {"--info", deb});
    EXPECT_TRUE(info.out.contains("postinst")) << info.out.toStdString();

    // The same project without the two resources. The report must then lack the "warnings" key
    // altogether; an empty list would not do.
    const QString plain = project({{"a.c", "int a(void) { return 1; }\n"}, {"control", control}, {"Scripts.plist", filter}},
                                  {{"name", "Scripts"}, {"package", true}, {"packageSchemes", QVariantList{"rootless"}}});
    ASSERT_TRUE(build(engine, plain).success) << readFile(engine.lastBuild + "/build.log").toStdString();
    EXPECT_FALSE(readJSON(engine.lastBuild + "/report.json").contains("warnings"));
    EXPECT_FALSE(readFile(engine.lastBuild + "/build.log").contains("维护脚本"));
}

TEST_F(EndToEnd, CompileErrorsSkipTheLink) {
    const QMap<QString, QByteArray> files{{"a.c", "int a(void) { return 1; }\n"},
                                          {"b.c", "int b(void) { return nope; }\n"},
                                          {"c.c", "this is not C\n"}};
    // Only true or the number 1 collects every failure; 2 is not true.
    struct Case { QVariant collect; int records; };
    // The sources are compiled in the order a, b, c, and b.c is the first to fail. Without
    // collecting, the build stops there with two records; with it c.c is tried as well, which
    // makes three. A link would add one more record, so the counts also show that none was run.
    for (const Case& c : {Case{false, 2}, Case{true, 3}, Case{1, 3}, Case{1.0, 3}, Case{2, 2}, Case{0, 2}}) {
        const QString root = project(files, {{"name", "Broken"}, {"package", false},
                                             {"sources", QVariantList{"a.c", "b.c", "c.c"}},
                                             {"collectErrors", c.collect}});
        CompilerController engine;
        EngineRun r = build(engine, root);
        EXPECT_FALSE(r.success);
        const QVariantMap report = readJSON(engine.lastBuild + "/report.json");
        const QVariantList commands = report["commands"].toList();
        EXPECT_EQ(commands.size(), c.records) << "collectErrors=" << c.collect.toString().toStdString();
        for (const QVariant& cmd : commands) EXPECT_EQ(cmd.toMap()["stage"], "compile");
        EXPECT_EQ(report["signatureVerified"], QVariant(false));
        // b.c is compiled in both modes, so its error has to be in the log whatever collectErrors
        // says.
        EXPECT_TRUE(readFile(engine.lastBuild + "/build.log").contains("use of undeclared identifier 'nope'"));
    }
}

TEST_F(EndToEnd, FatalCompilerErrorFailsTheBuildAndTheProcessGoesOn) {
    const QString bad = project({{"f.c", "#pragma clang __debug llvm_fatal_error\nint f;\n"}},
                                {{"name", "Fatal"}, {"package", false}});
    CompilerController engine;
    EXPECT_FALSE(build(engine, bad).success);
    const QVariantList commands = readJSON(engine.lastBuild + "/report.json")["commands"].toList();
    // The compile that died is still recorded, with an exit code other than 0, and no link follows
    // it.
    ASSERT_EQ(commands.size(), 1);
    EXPECT_NE(commands.first().toMap()["exit"].toInt(), 0);
    const QString good = project({{"g.c", "int g(void) { return 2; }\n"}}, {{"name", "Good"}, {"package", false}});
    // The same engine and process build again, which shows that the fatal error left the
    // in-process compiler usable.
    EXPECT_TRUE(build(engine, good).success) << readFile(engine.lastBuild + "/build.log").toStdString();
}

TEST_F(EndToEnd, CancelBetweenCommandsKeepsTheCheckpoint) {
    const QString root = project({{"a.c", "int a;\n"}, {"b.c", "#include \"gate.h\"\n"}, {"c.c", "int c;\n"}},
                                 {{"name", "Cancel"}, {"package", false}, {"sources", QVariantList{"a.c", "b.c", "c.c"}}});
    // The second compile reads a FIFO, so it cannot end before the test has
    // asked for the cancellation.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/gate.h").constData(), 0600), 0);
    CompilerController engine;
    std::thread writer;
    // The steps of build() are written out here because the test needs its own progress callback,
    // and that has to be in place before runProof().
    engine.importedProject = root;
    engine.checkpointCacheDirectory = tmp.path() + "/cancel-cache";
    // Shared with the callback, so a completion that comes after the test has given up still has
    // valid memory to write to.
    auto result = std::make_shared<EngineRun>();
    engine.buildCompletion = [result](bool ok) { result->done = true; result->success = ok; };
    engine.buildProgress = [&](const QString&, double f) {
        // Three compiles and a link give the fractions 0, 0.25, 0.5 and 0.75, so this range picks
        // the compile of b.c. The joinable() test keeps the writer from being started twice:
        // assigning to a running std::thread ends the process.
        if (f > 0.2 && f < 0.3 && !writer.joinable()) {  // the second of four commands
            // Asked for before the writer exists, so the request is in place before the blocked
            // compile can go on.
            engine.setCancelRequested(true);
            const QByteArray fifo = QFile::encodeName(root + "/gate.h");
            // A thread of its own, because fopen for writing blocks in turn until the compiler has
            // opened the other end. The path is captured by value, as the local it comes from is
            // gone when the callback returns.
            writer = std::thread([fifo] {
                FILE* f = fopen(fifo.constData(), "w");
                if (f) { fputs("int b;\n", f); fclose(f); }
            });
        }
    };
    engine.runProof();
    QDeadlineTimer deadline(120000);
    // The loop has to keep turning Qt's events and the main queue while the build runs, up to 20
    // ms of events at a time. After two minutes it gives up, and the assertion below reports it.
    while (!result->done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        fw::drainMainQueue();
    }
    // Joined before the first ASSERT: leaving the test with a joinable std::thread would end the
    // whole process.
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(result->done);
    EXPECT_FALSE(result->success);
    const QVariantMap checkpoint = readJSON(engine.lastBuild + "/checkpoint.json");
    // a.c and b.c. The compile under way when the cancellation came is allowed to finish and is
    // counted; c.c and the link do not start.
    EXPECT_EQ(checkpoint["completedCommands"].toList().size(), 2);
    EXPECT_EQ(checkpoint["cancelRequested"], QVariant(true));
    const QVariantMap report = readJSON(engine.lastBuild + "/report.json");
    EXPECT_EQ(report["cancelled"], QVariant(true));
    EXPECT_EQ(report["packageError"], "构建已取消；保留检查点供重新审批后续跑。");
    EXPECT_TRUE(readFile(engine.lastBuild + "/build.log").contains("BUILD CANCELLED at command boundary"));
}

TEST_F(EndToEnd, EarlyExitsAndExportChoices) {
    struct Case {
        const char* what;
        QMap<QString, QByteArray> files;
        QVariantMap manifest;
        // Gets the record folder, the parsed report and the view as the build left them. An ASSERT
        // in such a function leaves just that function, and the loop goes on with the next case.
        std::function<void(const QString& record, const QVariantMap& report, const RecordingView& view)> check;
    };
    const QByteArray c = "int f(void) { return 1; }\n";
    const Case cases[] = {
        {"Logos failure", {{"Tweak.x", "%hook SpringBoard\n- (void)x {\n"}}, {{"name", "L"}},
         [](const QString& rec, const QVariantMap& report, const RecordingView& view) {
             EXPECT_EQ(report["logos"].toList().first().toMap()["exit"].toInt(), 1);
             // The build ends before the compile stage, so the key is absent and not 0.
             EXPECT_FALSE(report.contains("sourceCount"));
             // The reason is on screen, and the fixed source can be built again at once.
             EXPECT_TRUE(view.text.startsWith("Logos 执行失败，请点击导出结果，保存 build.log 以便排查。\n\n"));
             EXPECT_TRUE(view.text.contains("Tweak.x:1:1: error: %hook SpringBoard is not closed with %end"))
                 << view.text.toStdString();
             EXPECT_TRUE(view.run && view.import && view.exportItem);
             const QByteArray log = readFile(rec + "/build.log");
             EXPECT_TRUE(log.contains("BUILD FAILED — Logos exit=1"));
             // The project's own path, as the compiler's diagnostics read: never the build's copy.
             EXPECT_TRUE(log.contains("\nTweak.x:1:1: error: %hook SpringBoard is not closed with %end")) << log.toStdString();
             // A slash before the name would mean that a longer path, such as that of the build's
             // copy, got into a diagnostic.
             EXPECT_FALSE(log.contains("/Tweak.x:1")) << log.toStdString();
         }},
        {"compile error", {{"f.c", "int f(void) {\n  return undefined_thing;\n}\n"}, {"g.c", c}}, {{"name", "C"}},
         [](const QString&, const QVariantMap& report, const RecordingView& view) {
             EXPECT_FALSE(fw::Flag(report, "success"));
             EXPECT_TRUE(view.text.startsWith("构建失败 · 2 个源码\n日志与产物已保存，可导出完整文件。\n\n"));
             EXPECT_TRUE(view.text.contains("f.c:2:10: error: use of undeclared identifier 'undefined_thing'"))
                 << view.text.toStdString();
             EXPECT_FALSE(view.text.contains("/f.c")) << "paths are shown relative to the project";
             EXPECT_TRUE(view.run && view.import && view.exportItem);
         }},
        {"naming failure", {{"f.c", c}}, {{"name", "N"}, {"outputPattern-dylib", "{bogus}"}},
         [](const QString&, const QVariantMap& report, const RecordingView& view) {
             EXPECT_EQ(report["outputNamingError"], "未知模板参数：bogus");
             // The whole text is compared: the screen shows the naming error alone, without the
             // usual heading or diagnostics.
             EXPECT_EQ(view.text, "未知模板参数：bogus");
             EXPECT_TRUE(view.run && view.import && view.exportItem);
         }},
        {"deb only", {{"f.c", c}}, {{"name", "D"}, {"exportDylib", false}},
         [](const QString& rec, const QVariantMap& report, const RecordingView&) {
             EXPECT_TRUE(fw::Flag(report, "success"));
             const QStringList named = report["namedArtifacts"].toStringList();
             ASSERT_EQ(named.size(), 1);
             EXPECT_TRUE(named.first().endsWith(".deb"));
             // With exportDylib off, no dylib may be left in the record folder, although the build
             // succeeds and delivers a package.
             EXPECT_TRUE(QDir(rec).entryList({"*.dylib"}).isEmpty());
         }},
        {"arm64e", {{"f.c", c}}, {{"name", "E"}, {"cpuArchitecture", "arm64e"}, {"package", false}},
         [](const QString& rec, const QVariantMap& report, const RecordingView&) {
             // The linker's output would be arm64 where arm64e was asked for. The build has to
             // fail with that reason and leave no dylib of the wrong architecture behind.
             EXPECT_FALSE(fw::Flag(report, "success"));
             EXPECT_TRUE(QDir(rec).entryList({"*.dylib"}).isEmpty());
             EXPECT_TRUE(readFile(rec + "/build.log").contains("链接器将 arm64e 输出为 arm64"));
         }},
        {"nothing requested", {{"f.c", c}}, {{"name", "Z"}, {"exportDylib", false}, {"package", false}},
         [](const QString& rec, const QVariantMap& report, const RecordingView&) {
             // With both outputs off there is nothing to deliver, which counts as a failure with a
             // hint to the settings and not as an empty success.
             EXPECT_FALSE(fw::Flag(report, "success"));
             EXPECT_EQ(report["packageError"], "请在构建设置至少勾选 dylib 或 deb。");
             EXPECT_TRUE(report["namedArtifacts"].toList().isEmpty());
             EXPECT_TRUE(QDir(rec).entryList({"*.dylib"}).isEmpty());
         }},
    };
    for (const Case& k : cases) {
        const QString root = project(k.files, k.manifest);
        CompilerController engine;
        RecordingView view;
        engine.setView(&view);
        // The result is not looked at here, because some cases succeed and others fail; the check
        // of the case decides from the report.
        build(engine, root);
        SCOPED_TRACE(k.what);
        k.check(engine.lastBuild, readJSON(engine.lastBuild + "/report.json"), view);
    }
}

// A build whose report cannot be stored leaves no record of its outcome:
// the editor and the agent find no report, so the screen and the caller
// must not hear of a success either.
TEST_F(EndToEnd, AReportThatCannotBeStoredIsNoSuccess) {
    const QString root = project({{"a.c", "int a(void) { return 1; }\n"}}, {{"name", "Unrecorded"}, {"package", false}});
    CompilerController engine;
    RecordingView view;
    engine.setView(&view);
    engine.importedProject = root;
    engine.checkpointCacheDirectory = tmp.path() + "/unrecorded-cache";
    // A folder where the report belongs: the report's write is refused, as
    // on a full disk, while everything before it is written.
    EngineRun r = buildAndWait(engine, 300, [&](const QString&, double) {
        // The inner folder keeps report.json from being an empty directory, which could be removed
        // or replaced more easily. mkpath succeeds on an existing path, so repeated progress calls
        // do no harm.
        QDir().mkpath(engine.lastBuild + "/report.json/held");
    });
    ASSERT_TRUE(r.done);
    // Confirms the premise: if the engine had managed to replace the folder with a report, the
    // checks below would test nothing.
    ASSERT_TRUE(QFileInfo(engine.lastBuild + "/report.json").isDir());
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(view.text.startsWith("构建失败 · 1 个源码\n构建报告未保存")) << view.text.toStdString();
    EXPECT_FALSE(view.text.contains("构建成功")) << view.text.toStdString();
    EXPECT_FALSE(view.text.contains("日志与产物已保存")) << view.text.toStdString();
    // The log is a file of its own and can still be written, so it has to carry the reason that
    // the report cannot.
    const QByteArray log = readFile(engine.lastBuild + "/build.log");
    EXPECT_TRUE(log.contains("构建报告未保存")) << log.toStdString();
    EXPECT_FALSE(log.contains("构建成功")) << log.toStdString();
    EXPECT_TRUE(view.run && view.import && view.exportItem);
}

// A generated source whose last buffered bytes cannot reach the disk is cut
// short: its Logos step fails, and the cut file is never compiled.
TEST_F(EndToEnd, AGeneratedSourceThatCannotBeWrittenFailsItsLogosStep) {
    if (!QFileInfo::exists(bundle + "/logos/bin/logos.pl")) GTEST_SKIP() << "no Logos script in the bundle";
    // Only b.x is written as a regular file. The manifest also lists a.x and c.x, which come into
    // being as FIFOs below, before the build starts.
    const QString root = project({{"b.x", "%hook SpringBoard\n- (void)b { %orig; }\n%end\n"}},
                                 {{"name", "Cut"}, {"package", false}, {"sources", QVariantList{"a.x", "b.x", "c.x"}}});
    // a.x and c.x are FIFOs: the first holds the build until the second
    // source's output file is set up, the second tells when its Logos step
    // has ended.
    for (const char* gate : {"a.x", "c.x"})
        ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/" + gate).constData(), 0600), 0);
    CompilerController engine;
    RecordingView view;
    engine.setView(&view);
    engine.importedProject = root;
    engine.checkpointCacheDirectory = tmp.path() + "/cut-cache";
    auto result = std::make_shared<EngineRun>();
    engine.buildCompletion = [result](bool ok) { result->done = true; result->success = ok; };
    engine.runProof();
    // The second generated file lands on a device that is always full: its
    // writes stay buffered until the close, which fails.
    const QString generated = engine.lastBuild + "/logos-001.m";
    ASSERT_TRUE(QFile::link("/dev/full", generated));
    // Atomic, because this thread sets it while the feeder reads it.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const QByteArray text = "%hook SpringBoard\n%end\n";
        // A plain open waits here until Logos opens a.x for reading. By the time the feeder
        // starts, the link to the full device is in place, so the build cannot get to b.x too
        // early.
        const int a = ::open(QFile::encodeName(root + "/a.x").constData(), O_WRONLY);
        if (a >= 0) {
            (void)!::write(a, text.constData(), size_t(text.size()));
            ::close(a);
        }
        while (!stop) {
            // With O_NONBLOCK the open fails at once while c.x has no reader, so the feeder can
            // look again every 10 ms and notice stop. The build is expected to end at b.x and
            // never open c.x; a blocking open would then hang the join below.
            const int c = ::open(QFile::encodeName(root + "/c.x").constData(), O_WRONLY | O_NONBLOCK);
            if (c < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Logos reads the third source, so the second's step is over:
            // the device goes, and a compile of the cut file cannot read it.
            QFile::remove(generated);
            (void)!::write(c, text.constData(), size_t(text.size()));
            ::close(c);
            break;
        }
    });
    QDeadlineTimer deadline(120000);
    while (!result->done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        fw::drainMainQueue();
    }
    // Set before the join, since it is what ends the feeder's polling when c.x is never read. Both
    // come before the ASSERTs, which could otherwise leave the test with a running thread.
    stop = true;
    feeder.join();
    ASSERT_TRUE(result->done);
    EXPECT_FALSE(result->success);
    const QVariantMap report = readJSON(engine.lastBuild + "/report.json");
    const QVariantList logos = report["logos"].toList();
    // a.x passed and b.x failed; c.x has no entry because the failure ends the Logos stage.
    ASSERT_EQ(logos.size(), 2) << fw::JSON::write(report).toStdString();
    EXPECT_EQ(logos[0].toMap()["exit"].toInt(), 0);
    EXPECT_EQ(logos[1].toMap()["source"], "b.x");
    EXPECT_NE(logos[1].toMap()["exit"].toInt(), 0);
    EXPECT_TRUE(report["commands"].toList().isEmpty()) << "nothing was compiled";
    EXPECT_TRUE(view.text.startsWith("Logos 执行失败")) << view.text.toStdString();
    const QByteArray log = readFile(engine.lastBuild + "/build.log");
    // The log has to give Perl's own reason. The error turns up at the flush of stdout, as the
    // short text fits in the buffer until then.
    EXPECT_TRUE(log.contains("Unable to flush stdout: No space left on device")) << log.toStdString();
}

// Perl runs inside the test process, so exit in a script has to end the script alone and come back
// as the return value.
TEST_F(EndToEnd, PerlExitStatusAndOutputAreKept) {
    writeFile(tmp.path() + "/exit3.pl", "print \"before exit\\n\"; exit 3;\n");
    const QString outPath = tmp.path() + "/out.txt";
    FILE* out = fopen(QFile::encodeName(outPath).constData(), "w");
    FILE* in = fopen("/dev/null", "r");
    // The same stream is passed for both outputs, so whatever the script prints ends up in the one
    // file.
    EXPECT_EQ(runToolOutput({"perl", tmp.path() + "/exit3.pl"}, in, out, out), 3);
    // Closed before the file is read, so that text still held in the stream's buffer is on disk.
    fclose(out);
    fclose(in);
    EXPECT_TRUE(readFile(outPath).contains("before exit"));
}
