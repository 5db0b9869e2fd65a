/*
 * Checks the argument lists built for the compiler and the linker, then the build log and the tool
 * runner's answer when a tool is absent. One helper fills a set of inputs with short fixed paths,
 * and the command tests change the field or option they are about. Several checks use positions in
 * the list, since search paths are tried in order. Adding an argument near the front therefore
 * shifts the expected indexes.
 */
#include "App/Build/BuildCommands.h"
#include "App/Build/ToolRunner.h"

#include "BuildTestSupport.h"

#include <QRegularExpression>

using namespace fw::build;
using namespace buildtest;

namespace {

// None of these paths has to exist, as the commands are only assembled as text. The file is both
// the single source and the single compile entry, so index 0 names it and its object becomes
// source-000.o.
BuildCommandInputs inputs(const QString& file, const QVariantMap& options = {}) {
    BuildCommandInputs in;
    in.projectRoot = "/p";
    in.buildFolder = "/d/Build-1";
    in.options = options;
    in.sources = {"/p/src/" + file};
    in.compileList = {"/p/src/" + file};
    in.sdkVersion = "16.4";
    in.deploymentTarget = "15.0";
    in.sdkRoot = "/sdk";
    in.cxxSdkRoot = "/sdkcxx";
    in.clangInclude = "/b/ClangInclude";
    in.include = "/b/Include";
    in.vendorFrameworks = "/b/VendorFrameworks";
    in.scheme = "rootless";
    in.cpu = "arm64";
    in.productName = "Tweak";
    in.dylibName = "Tweak.dylib";
    return in;
}

qsizetype countOf(const QStringList& l, const QString& s) { return l.count(s); }

}  // namespace

TEST(BuildCommands, CompileCommandFollowsTheSourceKind) {
    const QStringList m = FWKCompileCommand(inputs("a.m"), 0);
    EXPECT_EQ(m.mid(0, 5), (QStringList{"clang", "-cc1", "-fdiagnostics-parseable-fixits", "-triple", "arm64-apple-ios15.0"}));
    EXPECT_EQ(m[33], "/sdk/System/Library/Frameworks");
    // The project answers quoted includes first, angle includes after the SDK.
    EXPECT_EQ(m.mid(28, 4), (QStringList{"-iquote", "/p", "-idirafter", "/p"}));
    const QStringList tail = {"objective-c", "/p/src/a.m", "-o", "/d/Build-1/source-000.o"};
    EXPECT_EQ(m.mid(m.size() - 4), tail);
    EXPECT_TRUE(m.contains("-fobjc-arc"));
    EXPECT_TRUE(m.contains("-fobjc-runtime=ios-15.0"));
    EXPECT_TRUE(m.contains("-O2"));
    // With no cStandard given, Objective-C gets no -std and the compiler's own default applies.
    EXPECT_FALSE(m.join(' ').contains("-std="));

    const QStringList cpp = FWKCompileCommand(inputs("a.cpp", {{"cStandard", "c11"}, {"cxxStandard", "c++20"}}), 0);
    // The C++ headers come right after -cc1, ahead of the SDK's, because the C++ library wraps C
    // headers such as stddef.h and has to be found first.
    EXPECT_EQ(cpp[2], "-internal-isystem");
    EXPECT_EQ(cpp[3], "/sdkcxx/usr/include/c++/v1");
    EXPECT_TRUE(cpp.contains("-std=c++20"));
    EXPECT_FALSE(cpp.contains("-std=c11"));
    EXPECT_FALSE(cpp.contains("-fobjc-arc"));

    const QStringList mm = FWKCompileCommand(inputs("a.mm", {{"objcArc", false}, {"optimization", "debug"}}), 0);
    EXPECT_EQ(countOf(mm, "-fexceptions"), 2);
    EXPECT_FALSE(mm.contains("-fobjc-arc"));
    // The default when cxxStandard is not set. The debug setting likewise turns -O2 into -O0.
    EXPECT_TRUE(mm.contains("-std=gnu++17"));
    EXPECT_TRUE(mm.contains("-O0"));
    EXPECT_EQ(mm[mm.indexOf("-x") + 1], "objective-c++");

    // Reference counting goes off only for false or the number 0, as the
    // manifest's readers accept either.
    struct Arc { QVariant value; bool arc; };
    for (const Arc& k : {Arc{false, false}, Arc{0, false}, Arc{0.0, false}, Arc{true, true}, Arc{1, true},
                         Arc{2, true}, Arc{QStringLiteral("false"), true}, Arc{QVariant(), true}}) {
        // An invalid variant means the key is left out altogether, which keeps reference counting
        // on. So does the text false, being neither a bool nor a number.
        QVariantMap options;
        if (k.value.isValid()) options.insert("objcArc", k.value);
        EXPECT_EQ(FWKCompileCommand(inputs("a.m", options), 0).contains("-fobjc-arc"), k.arc)
            << "objcArc=" << k.value.toString().toStdString();
    }

    const QStringList c = FWKCompileCommand(inputs("a.c", {{"cStandard", "gnu11"}}), 0);
    EXPECT_TRUE(c.contains("-std=gnu11"));
    EXPECT_EQ(c[c.indexOf("-x") + 1], "c");

    BuildCommandInputs e = inputs("a.m");
    e.cpu = "arm64e";
    e.sdkVersion = "26.0";
    const QStringList a12 = FWKCompileCommand(e, 0);
    // The triple takes the deployment target, 15.0, and not the SDK version, 26.0.
    EXPECT_EQ(a12[4], "arm64e-apple-ios15.0");
    EXPECT_EQ(a12[7], "apple-a12");
    EXPECT_TRUE(a12.contains("-DTARGET_OS_MACCATALYST=0"));
    EXPECT_TRUE(a12.contains("/sdk/System/Library/SubFrameworks"));
}

TEST(BuildCommands, OptionsAreFilteredAndConfinedToTheProject) {
    const QVariantMap options{
        {"includeDirectories", QVariantList{"/abs", "../out", ".", "inc"}},
        {"defines", QVariantList{"A=1", 3, "B"}},
        {"warningFlags", QVariantList{"-Wall", "Werror", "-w", "-fno-x"}},
        {"prefixHeader", "Prefix.pch"},
        {"forcedIncludes", QVariantList{"../x.h", "f.h"}},
    };
    // Comparing one joined run of text checks order as well as presence. The filters drop /abs and
    // ../out as outside the project, the number 3, Werror for its lacking dash and -fno-x as no
    // warning flag; a single dot becomes /p and inc becomes /p/inc.
    const QString joined = FWKCompileCommand(inputs("a.m", options), 0).join(' ');
    EXPECT_TRUE(joined.contains("-iquote /p/src -idirafter /p/src -iquote /p/src -idirafter /p/src "
                                "-internal-isystem /sdk/usr/include/libxml2 -iquote /p -idirafter /p -iquote /p/inc -idirafter /p/inc "
                                "-D THEOS_PACKAGE_SCHEME_ROOTLESS=1 -D THEOS_PACKAGE_INSTALL_PREFIX=\"/var/jb\" -D A=1 -D B -Wall -w "
                                "-include /p/Prefix.pch -include /p/f.h -debug-info-kind=standalone"))
        << joined.toStdString();
    EXPECT_FALSE(joined.contains("/abs"));
    EXPECT_FALSE(joined.contains("out"));
}

TEST(BuildCommands, LinkCommandPerScheme) {
    BuildCommandInputs in = inputs("a.m", {{"frameworks", QVariantList{"CoreGraphics"}}, {"libraries", QVariantList{"substrate"}}});
    const QStringList l = FWKLinkCommand(in, {"/d/Build-1/source-000.o"});
    // The deployment target comes first and the SDK version second, as the linker expects after
    // the platform name.
    EXPECT_EQ(l.mid(0, 8), (QStringList{"ld64.lld", "-dylib", "-arch", "arm64", "-platform_version", "ios", "15.0", "16.4"}));
    EXPECT_EQ(l[l.indexOf("-rpath") + 1], "/var/jb/Library/Frameworks");
    EXPECT_EQ(l[l.indexOf("-install_name") + 1], "@rpath/Tweak.dylib");
    const QStringList end = {"-adhoc_codesign", "-framework", "CoreGraphics", "-lsubstrate",
                             "/d/Build-1/source-000.o", "-o", "/d/Build-1/Tweak.dylib"};
    EXPECT_EQ(l.mid(l.size() - 7), end);
    in.scheme = "roothide";
    const QStringList h = FWKLinkCommand(in, {"/o.o"});
    // @loader_path is resolved from the loading library's own folder, so this scheme needs no
    // fixed prefix, unlike /var/jb for rootless.
    EXPECT_EQ(h[h.indexOf("-rpath") + 1], "@loader_path/.jbroot/Library/Frameworks");
    EXPECT_EQ(h[h.indexOf("-install_name") + 1], "@loader_path/.jbroot/Library/MobileSubstrate/DynamicLibraries/Tweak.dylib");
    EXPECT_EQ(h[h.indexOf("-F") + 1], "/b/VendorFrameworks/roothide");
    // The bundle's libraries serve every scheme; roothide's own come first.
    EXPECT_EQ(l[l.indexOf("-L") + 1], "/b/VendorFrameworks/lib");
    EXPECT_EQ(h[h.indexOf("-L") + 1], "/b/VendorFrameworks/roothide");
    EXPECT_GT(h.indexOf("/b/VendorFrameworks/lib"), h.indexOf("/b/VendorFrameworks/roothide"));
}

TEST(BuildLog, LinesShareOneTimeStamp) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/log";
    FILE* f = fopen(QFile::encodeName(path).constData(), "w+");
    ASSERT_TRUE(f);
    FWKLog(f, "a %d\nb\n", 1);
    FWKLog(f, "%s", "");
    // CR LF counts as one break, and a lone CR and U+2028 break too, so this one call gives the
    // four lines x, y, z and w.
    FWKLog(f, "x\r\ny\rz\xe2\x80\xa8w");
    // Bytes that are not UTF-8 are replaced by a fixed message instead of spoiling the log file.
    FWKLog(f, "%s", "\xff\xfe");
    FWKLog(nullptr, "ignored");
    fclose(f);
    const QStringList lines = QString::fromUtf8(readFile(path)).split('\n');
    QRegularExpression stamp(QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d)\\] (.*)$"));
    QStringList texts, stamps;
    for (const QString& l : lines) {
        if (l.isEmpty()) continue;
        auto m = stamp.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.toStdString();
        stamps << m.captured(1);
        texts << m.captured(2);
    }
    EXPECT_EQ(texts, (QStringList{"a 1", "b", "x", "y", "z", "w", "日志编码错误"}));
    EXPECT_EQ(stamps[0], stamps[1]);
    // Entries 2 to 5 are x to w, so the time is taken once per call and not per line.
    EXPECT_EQ(stamps[2], stamps[5]);
}

TEST(ToolRunner, MissingFrameworkGives127WithTheLoaderText) {
    QTemporaryDir tmp;
    const QByteArray saved = qgetenv("FERNWICK_BUNDLE");
    // An empty folder as the bundle means no framework can be found, so all four names take the
    // failure path.
    qputenv("FERNWICK_BUNDLE", tmp.path().toUtf8());
    const QString path = tmp.path() + "/out";
    FILE* out = fopen(QFile::encodeName(path).constData(), "w+");
    for (const char* tool : {"clang", "perl", "ld64.lld", "anything"})
        EXPECT_EQ(runToolOutput({tool, "x"}, nullptr, out, out), 127) << tool;
    // Closing flushes the buffered text before it is read back.
    fclose(out);
    qputenv("FERNWICK_BUNDLE", saved);
    const QString text = QString::fromUtf8(readFile(path));
    EXPECT_TRUE(text.contains("clang.framework/clang")) << text.toStdString();
    EXPECT_TRUE(text.contains("perl.framework/perl"));
    // ld64.lld accounts for one mention and the unknown name anything for the other.
    EXPECT_EQ(text.count("lld.framework/lld"), 2) << "unknown tools select the linker";
}
