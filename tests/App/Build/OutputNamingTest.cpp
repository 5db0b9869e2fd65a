/*
 * Pins how build outputs get their names, from settings and project files to the final file name.
 * Settings fill gaps in the build options, the control file or the manifest supplies the values of
 * a naming context, and a template is expanded with that context and checked as a file name. When
 * one build makes packages for several schemes, names that clash are numbered. Settings come in
 * through a lookup function, so the tests hand over their own.
 */
#include "App/Build/OutputNaming.h"

#include "BuildTestSupport.h"

using namespace fw::build;
using namespace buildtest;

namespace {

// Holds the same number of keys, 12, that ContextReadsControlAndManifest expects from a context
// built from files. The values are those of a rootless package.
QVariantMap sampleContext() {
    return {{"name", "Tweak"}, {"product", "Tweak"}, {"version", "1.2"}, {"platform", "iphoneos"},
            {"packageArch", "arm64"}, {"scheme", "rootless"}, {"architecture", "iphoneos-arm64"},
            {"arch", "arm64"}, {"date", "20260501"}, {"time", "080000"}, {"package", "com.x"},
            {"author", "Me"}};
}

// Answers every key with an invalid QVariant, which means the setting is absent. That differs from
// a setting that exists but is empty.
DefaultsLookup noDefaults() { return [](const QString&) { return QVariant(); }; }

}  // namespace

// An empty error column marks a row that must succeed; the other rows must give an empty name and
// code 1.
TEST(OutputNaming, TemplatesExpandToSafeNames) {
    struct Case { QVariant pattern; const char* ext; QVariantMap overrides; QString expected; QString error; };
    const QString visible = "文件名应为可见名称，且展开后不超过180个UTF-8字节";
    const QString pathChars = "文件名模板含路径字符、控制符或未配对的大括号";
    // Forbidden characters inside a value turn into underscores, but in the template they are
    // errors. A value of "{x}" fails because braces left after expansion are refused, not expanded
    // again. With two unknown names the later one is reported. The 180-byte limit leaves out the
    // extension, and the character 0x4E2D takes three bytes, so 60 of them fit and 61 make 183.
    const Case cases[] = {
        {FWKDefaultOutputPattern("deb"), "deb", {}, "Tweak_1.2_iphoneos-arm64.deb", ""},
        {FWKDefaultOutputPattern("dylib"), "dylib", {}, "Tweak.dylib", ""},
        {"{name}.deb", "deb", {}, "Tweak.deb", ""},
        {"{name}.DEB", "deb", {}, "Tweak.deb", ""},
        {"  {name} ", "dylib", {}, "Tweak.dylib", ""},
        {"{name}", "dylib", {{"name", "a/b:c\\d\te"}}, "a_b_c_d_e.dylib", ""},
        {"{Name}", "deb", {}, "", "未知模板参数：Name"},
        {"{a}-{b}", "deb", {}, "", "未知模板参数：b"},
        {"{name", "deb", {}, "", pathChars},
        {"name}", "deb", {}, "", pathChars},
        {"x/{name}", "deb", {}, "", pathChars},
        {"{name}", "deb", {{"name", "{x}"}}, "", pathChars},
        {".{name}", "deb", {}, "", visible},
        {"", "deb", {}, "", "文件名模板不能为空"},
        {QVariant(3), "deb", {}, "", "文件名模板不能为空"},
        {QString(180, 'a'), "deb", {}, QString(180, 'a') + ".deb", ""},
        {QString(181, 'a'), "deb", {}, "", visible},
        {QString(60, QChar(0x4E2D)), "deb", {}, QString(60, QChar(0x4E2D)) + ".deb", ""},  // 180 bytes
        {QString(61, QChar(0x4E2D)), "deb", {}, "", visible},
    };
    for (const Case& c : cases) {
        // Built again for each row, so one row's overrides don't reach the next.
        QVariantMap ctx = sampleContext();
        for (auto it = c.overrides.begin(); it != c.overrides.end(); ++it) ctx[it.key()] = it.value();
        fw::Error e;
        EXPECT_EQ(FWKOutputFilename(c.pattern, c.ext, ctx, &e), c.expected) << c.pattern.toString().toStdString();
        // The error object is new for each row, so on success this also proves that no message was
        // left behind.
        EXPECT_EQ(e.message, c.error) << c.pattern.toString().toStdString();
        if (!c.error.isEmpty()) EXPECT_TRUE(e.is("OutputNaming", 1));
    }
}

// The number follows the scheme's place in the list: the first keeps the plain name, the second
// gets -2 and the third -3.
TEST(OutputNaming, VariantsAreNumberedOnClashes) {
    const QVariantMap ctx = sampleContext();
    const QStringList schemes = {"rootless", "roothide"};
    fw::Error e;
    EXPECT_EQ(FWKVariantOutputFilename("{name}", "deb", ctx, schemes, "rootless", &e), "Tweak.deb");
    EXPECT_EQ(FWKVariantOutputFilename("{name}", "deb", ctx, schemes, "roothide", &e), "Tweak-2.deb");
    // The default pattern contains the architecture, and roothide's ends in arm64e, so the two
    // names differ and no number is added.
    EXPECT_EQ(FWKVariantOutputFilename(FWKDefaultOutputPattern("deb"), "deb", ctx, schemes, "roothide", &e),
              "Tweak_1.2_iphoneos-arm64e.deb");
    QVariantMap mixed = ctx;
    mixed["name"] = "T";
    // Names differing only in case clash too.
    EXPECT_EQ(FWKVariantOutputFilename("{name}{scheme}", "deb", QVariantMap(mixed), {"rootless", "rootful", "roothide"},
                                       "roothide", &e), "Troothide.deb");
    EXPECT_EQ(FWKVariantOutputFilename("x", "deb", ctx, {"rootless", "rootful", "roothide"}, "roothide", &e),
              "x-3.deb");
    // Asking for a scheme outside the list is an error, not a fallback to another one.
    EXPECT_TRUE(FWKVariantOutputFilename("{name}", "deb", ctx, schemes, "rootful", &e).isEmpty());
    EXPECT_EQ(e.message, "构建包类型未包含当前目标");
    // The number, like the extension, is added on top of the 180 bytes the template may fill.
    EXPECT_EQ(FWKVariantOutputFilename(QString(180, 'a'), "deb", ctx, schemes, "roothide", &e),
              QString(180, 'a') + "-2.deb");
}

// A value given in the options wins over a setting, and a setting wins over the built-in default.
TEST(OutputNaming, EffectiveOptionsFillDefaults) {
    QVariantMap o = FWKEffectiveBuildOptions({}, noDefaults());
    EXPECT_EQ(o["exportDylib"], QVariant(true));
    EXPECT_EQ(o["package"], QVariant(true));
    EXPECT_EQ(o["cxxStandard"], "gnu++17");
    EXPECT_EQ(o["packageSchemes"], QVariant(QVariantList{"rootless"}));
    EXPECT_EQ(o["packageScheme"], "rootless");
    EXPECT_EQ(o["outputPattern-deb"], FWKDefaultOutputPattern("deb"));
    EXPECT_EQ(o["outputPattern-dylib"], "{product}");

    QVariantMap defaults{{"TessaryPackageSchemes", QVariantList{"roothide", "rootless", "roothide"}},
                         {"TessaryCxxStandard", "c++20"}, {"TessaryOutputPattern-deb", ""},
                         {"TessaryExportDylib", false}};
    auto lookup = [&](const QString& k) { return defaults.value(k); };
    o = FWKEffectiveBuildOptions({{"name", "N"}, {"outputPattern-dylib", ""}}, lookup);
    // The setting lists roothide, rootless, roothide; the result drops the repeat and puts
    // rootless first. The single packageScheme is still roothide, so it isn't simply the first
    // entry of the cleaned list.
    EXPECT_EQ(o["packageSchemes"].toStringList(), (QStringList{"rootless", "roothide"}));
    EXPECT_EQ(o["packageScheme"], "roothide");
    EXPECT_EQ(o["cxxStandard"], "c++20");
    EXPECT_EQ(o["outputPattern-deb"], "");  // an empty setting is used unchanged
    // An empty pattern in the options gives way to the default, unlike the empty setting above.
    EXPECT_EQ(o["outputPattern-dylib"], "{product}");
    EXPECT_EQ(o["exportDylib"], QVariant(false));
    EXPECT_EQ(o["name"], "N");

    // A single scheme in the options replaces the whole list from the settings. The unknown
    // standard falls to gnu++17, not to the c++20 of the settings.
    o = FWKEffectiveBuildOptions({{"packageScheme", "rootful"}, {"cxxStandard", "c++99"}}, lookup);
    EXPECT_EQ(o["packageSchemes"].toStringList(), QStringList{"rootful"});
    EXPECT_EQ(o["cxxStandard"], "gnu++17");
    // Unknown schemes are dropped and nothing takes their place, so the list may be empty, while
    // packageScheme falls back to rootless.
    o = FWKEffectiveBuildOptions({{"packageSchemes", QVariantList{"bogus"}}}, lookup);
    EXPECT_TRUE(o["packageSchemes"].toStringList().isEmpty());
    EXPECT_EQ(o["packageScheme"], "rootless");
}

TEST(OutputNaming, ContextReadsControlAndManifest) {
    QTemporaryDir tmp;
    const QString root = tmp.path();
    const QDateTime when(QDate(2026, 5, 1), QTime(8, 9, 10));
    struct Case { const char* what; QByteArray control; QByteArray manifest; QVariantMap expected; };
    // Author wins over Maintainer, which is used when Author is missing. A line that starts with a
    // space or tab continues the field above, so " Version: 9" sets nothing, and field names match
    // in any case. Without a control file the package name and version are made up from the
    // product, unless the manifest turns packaging off.
    const Case cases[] = {
        {"control", "Package: com.me.t\nName: Tweak\nVersion: 1.2\nAuthor: A\nMaintainer: M\n", "{}",
         {{"name", "Tweak"}, {"version", "1.2"}, {"package", "com.me.t"}, {"author", "A"}}},
        {"no version", "Name: Tweak\nMaintainer: M\r\n", "{}",
         {{"version", "unversioned"}, {"package", "unpackaged"}, {"author", "M"}}},
        {"continued and any case", "name: Lower\nDescription: d\n Version: 9\n\tPackage: no\nVERSION: 2.0\n", "{}",
         {{"name", "Lower"}, {"version", "2.0"}, {"package", "unpackaged"}}},
        {"generated", "", "{\"name\":\"Manifest\"}",
         {{"name", "Manifest"}, {"version", "1.0.0"}, {"package", "local.quillfold.myprod"}, {"author", "Unknown"}}},
        {"packaging off", "", "{\"package\":false,\"packageScheme\":\"roothide\"}",
         {{"name", "MyProd"}, {"version", "unversioned"}, {"package", "unpackaged"}, {"scheme", "roothide"},
          {"architecture", "iphoneos-arm64e"}, {"packageArch", "arm64e"}}},
    };
    for (const Case& c : cases) {
        // All rows share one folder, so a control file left by the row before would hide the
        // manifest.
        QFile::remove(root + "/control");
        if (!c.control.isEmpty()) writeFile(root + "/control", c.control);
        writeFile(root + "/Quillfold.json", c.manifest);
        QVariantMap ctx = FWKOutputContext(root, "MyProd", when, noDefaults());
        // Checked before any lookup, because operator[] on a non-const map inserts missing keys
        // and would change the count.
        EXPECT_EQ(ctx.size(), 12) << c.what;
        EXPECT_EQ(ctx["date"], "20260501");
        EXPECT_EQ(ctx["time"], "080910");
        EXPECT_EQ(ctx["product"], "MyProd");
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(ctx[it.key()], it.value()) << c.what << " " << it.key().toStdString();
    }
    // Starts from a rootless context, so all three fields tied to the scheme have to be replaced.
    QVariantMap hide = FWKNamingContextForScheme(sampleContext(), "rootful");
    EXPECT_EQ(hide["architecture"], "iphoneos-arm");
    EXPECT_EQ(hide["packageArch"], "arm");
    EXPECT_EQ(hide["scheme"], "rootful");
}
