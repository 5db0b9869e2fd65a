// Tweak projects in the shapes published projects use (tests/App/Build/corpus),
// each imported through the import flow and built for every package scheme;
// the products are read back with the LLVM tools and dpkg-deb.
#include "App/Build/CompilerController.h"
#include "App/Build/ToolRunner.h"
#include "App/Projects/ImportFlow.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/Window.h"

#include "EngineSupport.h"
#include "tests/support/Spin.h"

#include <QRegularExpression>
#include <QtEndian>

using namespace fw::build;
using namespace buildtest;

namespace {

// What one scheme's build of a project gave, for a project's own checks.
struct Built {
    QString root;        // the imported project
    QVariantMap report;  // report.json
    QString scheme;
    QByteArray image;    // the scheme's library
    QString commands;    // its load commands (llvm-otool-14 -l -L)
    QByteArray bound;    // llvm-nm-14 -m
    QByteArray info;     // dpkg-deb --info of the scheme's package
};

struct Project {
    const char* folder;
    const char* product;  // the name of the library in the package
    const char* hookImport;  // an import the library must have, or nullptr
    const char* registration;  // a symbol of a generated hook, or nullptr
    QStringList layout;  // files merged from layout/, below the scheme's prefix
    void (*check)(const Built&) = nullptr;
};

QStringList importNotes(const QString& root) {
    return fw::Strings(fw::Dict(fw::JSON::read(readFile(root + "/Quillfold.json"))).value("importNotes"));
}

QStringList compileCommands(const QVariantMap& report, const QString& stage) {
    QStringList out;
    for (const QVariant& c : report["commands"].toList())
        if (c.toMap()["stage"] == stage) out << c.toMap()["command"].toString();
    return out;
}

// Manual retain/release without -fobjc-arc, the Makefile's version, the
// library it names linked in every scheme, the flags left out named.
void checkMRC(const Built& b) {
    for (const QString& c : compileCommands(b.report, "compile")) EXPECT_FALSE(c.contains("-fobjc-arc")) << c.toStdString();
    EXPECT_TRUE(b.info.contains("Version: 2.3.1\n")) << b.info.toStdString();
    const char* substrate = b.scheme == "roothide" ? "@loader_path/.jbroot/usr/lib/libsubstrate.dylib"
                                                   : "@rpath/CydiaSubstrate.framework/CydiaSubstrate";
    EXPECT_TRUE(b.commands.contains(QString("name ") + substrate + " ")) << b.commands.toStdString();
    EXPECT_TRUE(QString::fromUtf8(b.bound).contains(QRegularExpression("_MSHookMessageEx \\(from (CydiaSubstrate|libsubstrate)\\)")))
        << b.bound.toStdString();
    EXPECT_TRUE(importNotes(b.root).contains("未使用的编译/链接参数：-fvisibility=hidden")) << importNotes(b.root).join('\n').toStdString();
}

// MSHookIvar, and ROOT_PATH and the scheme's definitions at file scope,
// compiled for each scheme with that scheme's values.
void checkIvar(const Built& b) {
    for (const char* sym : {"_class_getInstanceVariable", "_ivar_getOffset", "_object_getClass"})
        EXPECT_TRUE(b.bound.contains(sym)) << sym;
    const QByteArray prefs = "/var/mobile/Library/Preferences/com.example.ivartweak.plist";
    EXPECT_TRUE(b.image.contains("built for the " + b.scheme.toUtf8() + " scheme")) << b.scheme.toStdString();
    for (const char* other : {"rootless", "rootful", "roothide"})
        if (b.scheme != other) EXPECT_FALSE(b.image.contains(QByteArray("built for the ") + other + " scheme")) << other;
    EXPECT_EQ(b.image.contains("/var/jb" + prefs), b.scheme == "rootless");
    EXPECT_TRUE(b.image.contains(prefs));
    if (b.scheme != "rootless") EXPECT_EQ(compileCommands(b.report, "compile-" + b.scheme).size(), 1);
}

// What ordinary tweak sources use (touches, date formatting, regular
// expressions, the CoreFoundation string API, orientations, bridged casts)
// compiles against the bundled SDK and binds to the system's libraries.
void checkCoverage(const Built& b) {
    for (const char* sym : {"_CFStringCreateWithFormat", "_CFStringFind", "_CFStringAppendFormat",
                            "_OBJC_CLASS_$_NSDateFormatter", "_OBJC_CLASS_$_NSRegularExpression",
                            "_OBJC_CLASS_$_NSLocale", "_OBJC_CLASS_$_NSTimeZone"})
        EXPECT_TRUE(QString::fromUtf8(b.bound).contains(
            QRegularExpression(QRegularExpression::escape(sym) + " \\(from (Foundation|CoreFoundation)\\)")))
            << sym << "\n" << b.bound.toStdString();
}

// A header folder holding CoreImage/CoreImage.h next to the project's own
// headers: the SDK's header is the one UIKit gets.
void checkVendored(const Built& b) {
    const QStringList notes = importNotes(b.root);
    EXPECT_TRUE(notes.filter("Headers/CoreImage").size() == 1) << notes.join('\n').toStdString();
    EXPECT_TRUE(b.bound.contains("_kCIInputImageKey"));
}

const Project kCorpus[] = {
    {"Template", "Template", "_MSHookMessageEx", "_logos_method$_ungrouped$SpringBoard$applicationDidFinishLaunching$", {}},
    {"CtorNoInit", "QuietBadges", "_MSHookMessageEx", "_logos_method$_ungrouped$SBIconBadgeView$configureForIcon$infoProvider$", {}},
    {"Groups", "VersionHooks", "_MSHookMessageEx", "_logos_method$iOS16$SBDockView$setBackgroundAlpha$", {}},
    {"Directives", "Counters", "_MSHookFunction", "_logos_function$_ungrouped$strcmp", {}},
    {"CxxTweak", "CxxCache", "_MSHookMessageEx", "_logos_method$_ungrouped$UIViewController$setTitle$", {}},
    {"Prefs", "Dimmer", "_MSHookMessageEx", "_logos_method$_ungrouped$UIWindow$layoutSubviews",
     {"Library/PreferenceLoader/Preferences/Dimmer.plist", "Library/Application Support/Prefs/README.txt"}},
    {"folder-tweak", "folder-tweak", "_MSHookMessageEx", "_logos_method$_ungrouped$UILabel$setText$", {}},
    {"MRCTweak", "MRCTweak", "_MSHookMessageEx", "_logos_method$_ungrouped$UILabel$setText$", {}, checkMRC},
    {"IvarTweak", "IvarTweak", "_MSHookMessageEx", "_logos_method$_ungrouped$UILabel$layoutSubviews", {}, checkIvar},
    {"VendoredHeaders", "Vendored", "_MSHookMessageEx", "_logos_method$_ungrouped$UIImageView$setImage$", {},
     checkVendored},
    {"Coverage", "Coverage", "_MSHookMessageEx", "_logos_method$_ungrouped$UIWindow$touchesBegan$withEvent$", {},
     checkCoverage},
};

struct Scheme {
    QString name, arch, prefix, installName;
};

Scheme schemeFor(const QString& s, const QString& product) {
    if (s == "rootful") return {s, "iphoneos-arm", "./", "@rpath/" + product + ".dylib"};
    if (s == "roothide")
        return {s, "iphoneos-arm64e", "./",
                "@loader_path/.jbroot/Library/MobileSubstrate/DynamicLibraries/" + product + ".dylib"};
    return {s, "iphoneos-arm64", "./var/jb/", "@rpath/" + product + ".dylib"};
}

// The identifier of the ad-hoc signature's CodeDirectory.
QString signatureIdentifier(const QByteArray& image) {
    auto le = [&](qsizetype o) { return qFromLittleEndian<quint32>(image.constData() + o); };
    auto be = [&](qsizetype o) { return qFromBigEndian<quint32>(image.constData() + o); };
    if (image.size() < 32 || le(0) != 0xFEEDFACF) return {};
    qsizetype off = 32, sig = -1;
    for (quint32 i = 0, n = le(16); i < n && off + 16 <= image.size(); ++i) {
        if (le(off) == 0x1D) sig = le(off + 8);
        off += le(off + 4);
    }
    if (sig < 0 || sig + 20 > image.size()) return {};
    const qsizetype cd = sig + be(sig + 16);
    return QString::fromUtf8(image.constData() + cd + be(cd + 20));
}

class TweakCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE"))
            qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    }
    void SetUp() override {
        for (const char* tool : {"clang", "lld", "perl"})
            if (!QFileInfo::exists(FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
        ASSERT_TRUE(home.isValid());
        previousHome = qgetenv("FERNWICK_HOME");
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        fw::Defaults::standard().set("TessaryPackageSchemes", QVariantList{"rootless", "rootful", "roothide"});
        window = new fw::ui::Window();
        host = new fw::ui::ViewController();
        window->setRootViewController(host);
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        delete window;
        qputenv("FERNWICK_HOME", previousHome);
        fw::Defaults::resetStandardForTesting();
    }

    // What a user does: picks the project folder on the import screen.
    QString import(const QString& folder) {
        fwk::FWKProjectImporter importer;
        importer.presentationHost = host;
        QString delivered;
        importer.importCompletion = [&](const QString& p) { delivered = p; };
        if (archive.isEmpty()) importer.importURLs({folder});
        else importer.importArchiveURL(archive);
        EXPECT_TRUE(SpinUntil([&] { return !delivered.isEmpty(); }, 20000)) << importer.consoleText().toStdString();
        return delivered;
    }

    // Builds the corpus project and checks every product; returns the record.
    void buildAndCheck(const Project& p, const QString& corpus) {
        SCOPED_TRACE(p.folder);
        const QString source = corpus + "/" + p.folder;
        const QString root = import(source);
        ASSERT_FALSE(root.isEmpty());
        CompilerController engine;
        engine.importedProject = root;
        engine.checkpointCacheDirectory = home.path() + "/cache-" + p.folder;
        const EngineRun r = buildAndWait(engine, 300);
        const QString rec = engine.lastBuild;
        ASSERT_TRUE(r.success) << readFile(rec + "/build.log").toStdString();
        const QVariantMap report = readJSON(rec + "/report.json");
        const QVariantList variants = report["variants"].toList();
        // The library the build wrote is the one its install name names.
        EXPECT_EQ(report["outputNaming"].toMap()["dylib"].toString(), QString(p.product) + ".dylib");
        ASSERT_EQ(variants.size(), 3);
        const QByteArray filter = readFile(source + "/" + p.product + ".plist");
        for (const QVariant& v : variants) {
            const QVariantMap variant = v.toMap();
            const Scheme s = schemeFor(variant["scheme"].toString(), p.product);
            SCOPED_TRACE(s.name.toStdString());
            const QString dylib = rec + "/" + variant["dylib"].toString();

            // Load commands: its own install name, the system libraries it was linked with.
            const QString commands = QString::fromUtf8(run("llvm-otool-14", {"-l", "-L", dylib}).out);
            EXPECT_TRUE(commands.contains(QRegularExpression("LC_ID_DYLIB\\s+cmdsize \\d+\\s+name " +
                                                             QRegularExpression::escape(s.installName) + " ")))
                << commands.toStdString();
            for (const char* lib : {"/usr/lib/libobjc.A.dylib", "Foundation.framework/Foundation", "/usr/lib/libSystem.B.dylib"})
                EXPECT_TRUE(commands.contains(lib)) << lib;
            EXPECT_TRUE(commands.contains("LC_CODE_SIGNATURE"));

            // Imports and the generated hooks.
            const QByteArray symbols = run("llvm-nm-14", {dylib}).out;
            if (p.hookImport) EXPECT_TRUE(symbols.contains(QByteArray("U ") + p.hookImport)) << symbols.toStdString();
            if (p.registration) EXPECT_TRUE(symbols.contains(p.registration)) << symbols.toStdString();
            if (QByteArray(p.folder) == "CxxTweak") {
                // The C++ library's own code is bound to libc++, not looked up anywhere.
                const QByteArray bound = run("llvm-nm-14", {"-m", dylib}).out;
                for (const char* sym : {"__ZNSt3__15mutex4lockEv", "__ZNSt3__15mutex6unlockEv"})
                    EXPECT_TRUE(bound.contains(QByteArray(sym) + " (from libc++)")) << sym << "\n" << bound.toStdString();
                EXPECT_TRUE(commands.contains("/usr/lib/libc++.1.dylib"));
            }
            EXPECT_TRUE(symbols.contains("_logos_init_group__ungrouped"));

            // The signature, read again, names the file.
            const QByteArray image = readFile(dylib);
            EXPECT_TRUE(independentlySigned(image));
            EXPECT_EQ(signatureIdentifier(image), QString(p.product) + ".dylib");

            // The package, read back.
            const QString deb = rec + "/" + variant["deb"].toString();
            const QByteArray info = run("dpkg-deb", {"--info", deb}).out;
            EXPECT_TRUE(info.contains("Architecture: " + s.arch.toUtf8() + "\n")) << info.toStdString();
            const QString contents = QString::fromUtf8(run("dpkg-deb", {"--contents", deb}).out);
            const QString folder = s.prefix + "Library/MobileSubstrate/DynamicLibraries/";
            EXPECT_TRUE(contents.contains(folder + p.product + ".dylib")) << contents.toStdString();
            EXPECT_TRUE(contents.contains(folder + p.product + ".plist"));
            for (const QString& f : p.layout) EXPECT_TRUE(contents.contains(s.prefix + f)) << f.toStdString();
            const QString out = home.path() + "/x-" + p.folder + "-" + s.name;
            ASSERT_EQ(run("dpkg-deb", {"-x", deb, out}).exit, 0);
            EXPECT_EQ(readFile(out + "/" + folder + p.product + ".plist"), filter) << "the filter is packaged as it was";
            // The library in the package is the one that was checked.
            EXPECT_EQ(readFile(out + "/" + folder + p.product + ".dylib"), image);
            if (p.check)
                p.check({root, report, s.name, image, commands, run("llvm-nm-14", {"-m", dylib}).out, info});
        }
    }

    QString archive;  // imported instead of the project folder when set
    QTemporaryDir home;
    QByteArray previousHome;
    fw::ui::Window* window = nullptr;
    fw::ui::ViewController* host = nullptr;
};

}  // namespace

TEST_F(TweakCorpus, EveryProjectBuildsForEveryScheme) {
    const QString corpus = FERNWICK_TEST_DATA_DIR "/corpus";
    for (const Project& p : kCorpus) buildAndCheck(p, corpus);
}

// The template as the template tool leaves it, its "theos" link included,
// packed and imported as an archive: the link is left out and named.
TEST_F(TweakCorpus, TheTemplateArchiveWithItsTheosLinkImportsAndBuilds) {
    const QString staging = home.path() + "/staging";
    QDir().mkpath(staging);
    ASSERT_EQ(run("cp", {"-R", FERNWICK_TEST_DATA_DIR "/corpus/Template", staging + "/Template"}).exit, 0);
    ASSERT_TRUE(QFile::link("/opt/theos", staging + "/Template/theos"));
    archive = home.path() + "/Template.tar.gz";
    ASSERT_EQ(run("bsdtar", {"-czf", archive, "-C", staging, "Template"}).exit, 0);
    ASSERT_TRUE(run("bsdtar", {"-tvf", archive}).out.contains("theos -> /opt/theos"));
    static const Project templ = {"Template", "Template", "_MSHookMessageEx",
                                  "_logos_method$_ungrouped$SpringBoard$applicationDidFinishLaunching$", {},
                                  [](const Built& b) {
                                      EXPECT_TRUE(importNotes(b.root).contains("压缩包中的符号链接未导入：Template/theos"))
                                          << importNotes(b.root).join('\n').toStdString();
                                      EXPECT_FALSE(QFileInfo(b.root + "/theos").exists() ||
                                                   QFileInfo(b.root + "/theos").isSymLink());
                                  }};
    buildAndCheck(templ, staging);
}

// The same corpus against a real iPhoneOS SDK, put in place the way the
// README says (scripts/use-sdk), in a bundle of its own.
TEST_F(TweakCorpus, EveryProjectBuildsAgainstARealSDK) {
    const QString real = qEnvironmentVariable("FERNWICK_REAL_SDK");
    if (real.isEmpty())
        GTEST_SKIP() << "no real iPhoneOS SDK on this machine: set FERNWICK_REAL_SDK to an iPhoneOS16.4.sdk folder "
                        "(or an archive of one) to build the corpus against it";
    const QString bundle = fw::AppPaths::bundleRoot();
    const QString own = home.path() + "/bundle";
    QDir().mkpath(own);
    for (const QString& entry : QDir(bundle).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        if (entry != "SDK.zip" && entry != "SDKResource.plist")
            ASSERT_TRUE(QFile::link(bundle + "/" + entry, own + "/" + entry)) << entry.toStdString();
    qputenv("FW_MAKEZIP", FERNWICK_BINARY_DIR "/bin/fw_makezip");
    ProcResult use = run(FERNWICK_SOURCE_DIR "/scripts/use-sdk", {real, own});
    ASSERT_EQ(use.exit, 0) << use.out.toStdString();
    const QByteArray previous = qgetenv("FERNWICK_BUNDLE");
    qputenv("FERNWICK_BUNDLE", own.toUtf8());
    const QString corpus = FERNWICK_TEST_DATA_DIR "/corpus";
    for (const Project& p : kCorpus) buildAndCheck(p, corpus);
    qputenv("FERNWICK_BUNDLE", previous);
}
