/*
 * Builds .deb packages in memory from library bytes, a filter plist and control text, then lets
 * dpkg-deb read them back, so the archive is judged by the tool that will handle it. The
 * Architecture field ties the parts together: it stands for the install scheme and so decides
 * whether files go below var/jb. Packages pass through contents(), which writes them to out.deb in
 * the fixture's temporary folder and returns the listing; some tests then unpack that same file.
 * The refusal tests compare the error's code and message instead. Project folders with layout
 * files and resources are created below the same temporary folder.
 */
#include "App/Build/DebPackage.h"

#include "BuildTestSupport.h"
#include "Platform/Foundation/Plist.h"
#include "tests/support/FolderPermissions.h"

#include <QFileDevice>

#include <sys/stat.h>

using namespace fw::build;
using namespace buildtest;

namespace {

// Packaging takes the library as plain bytes, so a few fixed bytes and filler do and no dylib has
// to be built.
const QByteArray kLibrary = QByteArray("\xcf\xfa\xed\xfe", 4) + QByteArray(600, 'L');

// Passing {} gives a plist whose Filter is present but empty, which is one of the refused inputs.
QByteArray filterPlist(const QVariantMap& filter = {{"Bundles", QVariantList{"com.apple.springboard"}}}) {
    return fw::PlistWrite(QVariantMap{{"Filter", filter}});
}

// Tests derive broken or odd variants by replacing text in this, so the exact lines and the
// newline at the end matter to them.
QString control(const QString& arch = "iphoneos-arm64") {
    return "Package: com.example.tweak\nName: Tweak\nVersion: 1.2\nArchitecture: " + arch +
           "\nMaintainer: Me\nDescription: A tweak\n";
}

class DebPackage : public ::testing::Test {
protected:
    // Writes the package and returns `dpkg-deb --contents` (paths only) and --info.
    QStringList contents(const QByteArray& deb, QByteArray* info = nullptr) {
        // The name is fixed: each call overwrites the package before it, and the shell commands in
        // the tests read the file by this name.
        const QString path = tmp.path() + "/out.deb";
        writeFile(path, deb);
        ProcResult list = run("dpkg-deb", {"--contents", path});
        EXPECT_EQ(list.exit, 0) << list.out.toStdString();
        if (info) {
            ProcResult i = run("dpkg-deb", {"--info", path});
            EXPECT_EQ(i.exit, 0) << i.out.toStdString();
            *info = i.out;
        }
        QStringList paths;
        for (const QByteArray& line : list.out.split('\n')) {
            if (line.isEmpty()) continue;
            QString l = QString::fromUtf8(line);
            // Keeps the mode and the path and drops owner, size and date between them, which gives
            // entries like "-rwxr-xr-x ./usr/bin/tool". The search includes the blank before "./",
            // and the + 1 steps over it.
            paths << l.section(' ', 0, 0) + " " + l.mid(l.indexOf(" ./") + 1);
        }
        return paths;
    }
    QString project() {
        const QString root = tmp.path() + "/proj";
        QDir().mkpath(root);
        return root;
    }
    QTemporaryDir tmp;
};

}  // namespace

// FWKControlForScheme writes the architecture of the scheme into the control text, and the
// packager takes the folder from there: only iphoneos-arm64 puts the dylib below ./var/jb.
// FWKPackageScheme has to read the same scheme back out of that text.
TEST_F(DebPackage, SchemeLayoutsAreAcceptedByDpkg) {
    struct Case { const char* scheme; const char* arch; const char* dylib; };
    const Case cases[] = {
        {"rootless", "iphoneos-arm64", "./var/jb/Library/MobileSubstrate/DynamicLibraries/Tweak.dylib"},
        {"rootful", "iphoneos-arm", "./Library/MobileSubstrate/DynamicLibraries/Tweak.dylib"},
        {"roothide", "iphoneos-arm64e", "./Library/MobileSubstrate/DynamicLibraries/Tweak.dylib"},
    };
    for (const Case& c : cases) {
        fw::Error e;
        QByteArray deb = FWKDebPackageWithMetadata(kLibrary, "Tweak", filterPlist(),
                                                   FWKControlForScheme(control(), c.scheme), &e);
        ASSERT_FALSE(deb.isEmpty()) << e.message.toStdString();
        // The Debian format wants debian-binary as the first archive member. Its content "2.0\n"
        // is four bytes, as the size field says, and time and owner are written as 0, so this
        // start is the same for each package.
        EXPECT_TRUE(deb.startsWith("!<arch>\ndebian-binary   0           0     0     644     4         `\n2.0\n"));
        QByteArray info;
        QStringList paths = contents(deb, &info);
        EXPECT_TRUE(paths.contains(QStringLiteral("-rwxr-xr-x ") + c.dylib)) << paths.join('\n').toStdString();
        // The filter has to sit beside the dylib under the same base name. The library is packed
        // as executable, the plist is not.
        QString plist = QString(c.dylib).replace(".dylib", ".plist");
        EXPECT_TRUE(paths.contains("-rw-r--r-- " + plist));
        EXPECT_TRUE(info.contains(QByteArray("Architecture: ") + c.arch)) << info.toStdString();
        EXPECT_TRUE(info.contains("Package: com.example.tweak"));
        EXPECT_EQ(FWKPackageScheme({}, FWKControlForScheme(control(), c.scheme)), c.scheme);
    }
    // The generated metadata of a project without control.
    fw::Error e;
    // An empty control text is allowed here: the metadata is generated, with the product name in
    // lower case at the end of the package id.
    QByteArray deb = FWKDebPackageForScheme(kLibrary, "MyTweak", "", "rootful", &e);
    QByteArray info;
    QStringList paths = contents(deb, &info);
    EXPECT_TRUE(info.contains("Package: local.quillfold.mytweak"));
    // The newline is part of the check, as "iphoneos-arm" alone would also be found in
    // iphoneos-arm64.
    EXPECT_TRUE(info.contains("Architecture: iphoneos-arm\n"));
    // Unpacks the file that contents() has just written, to read the filter that was generated for
    // the empty filter argument's place in the package.
    ProcResult x = run("bash", {"-c", "cd " + tmp.path() + " && dpkg-deb -x out.deb x && cat x/Library/MobileSubstrate/DynamicLibraries/MyTweak.plist"});
    EXPECT_TRUE(x.out.contains("com.example.target")) << x.out.toStdString();
}

TEST_F(DebPackage, ControlRewriteAndSchemeDetection) {
    // The old Architecture line goes whatever its case, and the new one is added at the end. The
    // blank line has to go too, since it would end the control paragraph. The indented line stays,
    // as it continues the description.
    EXPECT_EQ(FWKControlForScheme("Package: a\r\n\r\narchitecture: x\nDescription: d\n more\n", "roothide"),
              "Package: a\nDescription: d\n more\nArchitecture: iphoneos-arm64e\n");
    // Blanks and tabs around the value are ignored, but with a carriage return behind it the value
    // is not recognised and the scheme falls back to rootless. A packageScheme option wins over
    // whatever the control text says.
    EXPECT_EQ(FWKPackageScheme({}, "Architecture: iphoneos-arm\r\n"), "rootless");
    EXPECT_EQ(FWKPackageScheme({}, "architecture:\tiphoneos-arm \n"), "rootful");
    EXPECT_EQ(FWKPackageScheme({{"packageScheme", "roothide"}}, "Architecture: iphoneos-arm\n"), "roothide");
    fw::Error e;
    // Packaging itself accepts control text with Windows line ends and writes it without them.
    QByteArray deb = FWKDebPackageWithMetadata(kLibrary, "Tweak", filterPlist(),
                                               QString(control()).replace("\n", "\r\n"), &e);
    ASSERT_FALSE(deb.isEmpty()) << e.message.toStdString();
    QByteArray info;
    contents(deb, &info);
    EXPECT_FALSE(info.contains('\r'));
}

// Each case spoils one input and leaves the others valid, so the code names the check that refused
// it: 1 for library or product name, 2 for the filter, 3 for a missing control field, 4 for the
// architecture.
TEST_F(DebPackage, InvalidInputsFailWithTheirCode) {
    struct Case { const char* what; QByteArray lib; QString product; QByteArray filter; QString control; qint64 code; QString message; };
    const Case cases[] = {
        {"empty library", {}, "Tweak", filterPlist(), control(), 1, "包名或产物无效"},
        {"space in name", kLibrary, "My Tweak", filterPlist(), control(), 1, "包名或产物无效"},
        {"long name", kLibrary, QString(65, 'a'), filterPlist(), control(), 1, "包名或产物无效"},
        {"empty filter", kLibrary, "Tweak", filterPlist({}), control(), 2, "过滤 plist 需要非空的 Filter 字典"},
        {"garbage filter", kLibrary, "Tweak", "nope", control(), 2, "过滤 plist 需要非空的 Filter 字典"},
        {"no version", kLibrary, "Tweak", filterPlist(), QString(control()).replace("Version: 1.2\n", ""), 3,
         "control 缺少字段：version"},
        {"bad arch", kLibrary, "Tweak", filterPlist(), control("arm64"), 4,
         "Architecture 需为 iphoneos-arm64（无根）、iphoneos-arm（有根）或 iphoneos-arm64e（隐根）"},
    };
    for (const Case& c : cases) {
        // A new error for each case, so that a code left by the one before cannot pass for this
        // one's.
        fw::Error e;
        EXPECT_TRUE(FWKDebPackageWithMetadata(c.lib, c.product, c.filter, c.control, &e).isEmpty()) << c.what;
        EXPECT_EQ(e.domain, "Compiler") << c.what;
        EXPECT_EQ(e.code, c.code) << c.what;
        EXPECT_EQ(e.message, c.message) << c.what;
    }
    // 64 characters is the longest product name allowed; 65 is refused above. The error pointer
    // may be null.
    EXPECT_TRUE(FWKDebPackageWithMetadata(kLibrary, QString(64, 'a'), filterPlist(), control(), nullptr).size() > 0);
}

// Files reach the package in two ways: the layout folder is packed without being named in the
// options, hidden files included, and the resources list maps a file or a whole folder to a
// destination.
TEST_F(DebPackage, ResourcesAndLayoutLandAtTheirPackagePaths) {
    const QString root = project();
    writeFile(root + "/layout/Library/PreferenceLoader/Preferences/T.plist", "p");
    writeFile(root + "/layout/.hidden", "h");
    writeFile(root + "/bin/tool", "#!/bin/sh\n");
    // On disk only the owner has any rights, yet the package lists the tool as -rwxr-xr-x: the
    // execute bit is carried over and the rest of the mode is set by the packager.
    QFile::setPermissions(root + "/bin/tool", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeFile(root + "/scripts/postinst", "#!/bin/sh\n");
    writeFile(root + "/res/a/b.txt", "b");
    // The folder part is 60 + 1 + 40 = 101 characters, more than the 100 of a tar name field, so
    // the path fits only when it is split at a slash between prefix and name.
    const QString longDir = QString(60, 'd') + "/" + QString(40, 'e');
    writeFile(root + "/long.txt", "l");
    // The control text below is rootful, so the var/jb/ in front of the tool's destination is
    // dropped and it lands in ./usr/bin. DEBIAN/postinst goes to the control part of the package
    // and not among the installed files.
    QVariantMap options{{"resources", QVariantList{
        QVariantMap{{"source", "bin/tool"}, {"destination", "var/jb/usr/bin/tool"}},
        QVariantMap{{"source", "scripts/postinst"}, {"destination", "DEBIAN/postinst"}},
        QVariantMap{{"source", "scripts/postinst"}, {"destination", "DEBIAN/control"}},
        QVariantMap{{"source", "res"}, {"destination", "usr/share/res"}},
        QVariantMap{{"source", "long.txt"}, {"destination", longDir + "/long.txt"}},
    }}};
    fw::Error e;
    QByteArray deb = FWKDebPackageWithResources(kLibrary, "Tweak", filterPlist(), control("iphoneos-arm"), root,
                                                options, &e);
    ASSERT_FALSE(deb.isEmpty()) << e.message.toStdString();
    QStringList paths = contents(deb);
    for (const QString& expected : {QStringLiteral("-rwxr-xr-x ./usr/bin/tool"),
                                    QStringLiteral("-rw-r--r-- ./Library/PreferenceLoader/Preferences/T.plist"),
                                    QStringLiteral("-rw-r--r-- ./.hidden"),
                                    QStringLiteral("-rw-r--r-- ./usr/share/res/a/b.txt"),
                                    "-rw-r--r-- ./" + longDir + "/long.txt"})
        EXPECT_TRUE(paths.contains(expected)) << expected.toStdString() << "\n" << paths.join('\n').toStdString();
    writeFile(tmp.path() + "/out.deb", deb);
    // dpkg can run a maintainer script only if it is executable, so postinst has to come out as
    // 755 although no execute bit was set on its source here.
    ProcResult ctl = run("bash", {"-c", "cd " + tmp.path() + " && rm -rf c && dpkg-deb -e out.deb c && stat -c '%a %n' c/postinst && ls c"});
    EXPECT_TRUE(ctl.out.contains("755 c/postinst")) << ctl.out.toStdString();
}

// One bad resource fails the whole package, and all these faults share code 6, so the message is
// what tells them apart.
TEST_F(DebPackage, ResourceFaultsAreRefused) {
    const QString root = project();
    writeFile(root + "/x", "x");
    writeFile(root + "/README", "r");
    QFile::link("/etc/hostname", root + "/outside");
    const QString clash = QStringLiteral("资源重复、目录与文件冲突、路径过长或超过打包限制（单文件 64 MB / 总计 128 MB）");
    auto res = [](QString s, QString d) { return QVariant(QVariantMap{{"source", s}, {"destination", d}}); };
    struct Case { const char* what; QVariant resources; QString message; };
    // "library folder" clashes because the dylib's own path needs Library to be a folder. "file
    // then child" makes x a file and a folder at once. The long cases have a single component of
    // 101 or 120 characters, with no slash inside it where tar could split the name.
    const Case cases[] = {
        {"not an array", QVariantMap{}, "resources 应为 source/destination 对象数组"},
        {"no destination", QVariantList{QVariantMap{{"source", "x"}}}, "资源需明确 source 和 destination"},
        {"missing", QVariantList{res("nope", "a")}, "资源不存在：nope"},
        {"link out", QVariantList{res("outside", "a")}, "资源路径含链接、特殊文件或超出项目"},
        {"dotdot", QVariantList{res("x", "../a")}, "资源路径含链接、特殊文件或超出项目"},
        {"absolute", QVariantList{res("x", "/a")}, "资源路径含链接、特殊文件或超出项目"},
        {"debian readme", QVariantList{res("README", "DEBIAN/README")}, "DEBIAN 中含未支持的维护文件"},
        {"duplicate", QVariantList{res("x", "a"), res("README", "a")}, clash},
        {"file then child", QVariantList{res("x", "x"), res("README", "x/y")}, clash},
        {"library folder", QVariantList{res("x", "Library")}, clash},
        {"long name", QVariantList{res("x", QString(101, 'n'))}, clash},
        {"long folder", QVariantList{res("x", QString(120, 'f') + "/x")}, clash},
    };
    for (const Case& c : cases) {
        fw::Error e;
        EXPECT_TRUE(FWKDebPackageWithResources(kLibrary, "Tweak", filterPlist(), control("iphoneos-arm"), root,
                                               {{"resources", c.resources}}, &e).isEmpty()) << c.what;
        EXPECT_EQ(e.code, 6) << c.what;
        EXPECT_EQ(e.message, c.message) << c.what;
    }
    // A link inside layout breaks the path rule too.
    QDir().mkpath(root + "/layout");
    // The target is an ordinary file of the project, so it is the link itself that is refused and
    // not where it leads.
    QFile::link(root + "/x", root + "/layout/link");
    fw::Error e;
    EXPECT_TRUE(FWKDebPackageWithResources(kLibrary, "Tweak", filterPlist(), control(), root, {}, &e).isEmpty());
    EXPECT_EQ(e.message, "资源路径含链接、特殊文件或超出项目");
}

// A folder of layout or of a folder resource that cannot be listed would be
// missing from the package: packaging fails, naming it, and gives no bytes.
TEST_F(DebPackage, FolderThatCannotBeListedFailsThePackage) {
    const QString root = project();
    writeFile(root + "/layout/Library/Prefs/T.plist", "p");
    writeFile(root + "/res/a/b.txt", "b");
    struct Case { const char* what; QString folder; QVariantMap options; };
    const Case cases[] = {
        {"layout", root + "/layout/Library/Prefs", {}},
        {"folder resource", root + "/res/a",
         {{"resources", QVariantList{QVariantMap{{"source", "res"}, {"destination", "usr/share/res"}}}}}},
    };
    // The mode is put back in each round. The layout folder is packed in both cases, so a Prefs
    // folder left locked would make the second case fail for the first one's reason.
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(c.folder.toUtf8().constData(), 0300), 0) << c.what;  // reachable, not listable
        fw::Error e;
        QByteArray deb;
        {
            // The inner block ends the hold right after packaging, before the folder gets its mode
            // back and the results are checked.
            testsupport::FolderPermissionsHold hold;
            ASSERT_TRUE(hold.held());
            deb = FWKDebPackageWithResources(kLibrary, "Tweak", filterPlist(), control("iphoneos-arm"), root, c.options, &e);
        }
        ::chmod(c.folder.toUtf8().constData(), 0755);
        EXPECT_TRUE(deb.isEmpty()) << c.what << ": " << contents(deb).join('\n').toStdString();
        // The message gives the folder's own name, Prefs or a, and not its path. What follows the
        // colon is left open here.
        EXPECT_TRUE(e.message.startsWith(QStringLiteral("无法读取文件夹“%1”：").arg(QFileInfo(c.folder).fileName())))
            << c.what << ": " << e.message.toStdString();
    }
    // Readable again, both land in the package.
    fw::Error e;
    const QVariantMap options{{"resources", QVariantList{QVariantMap{{"source", "res"}, {"destination", "usr/share/res"}}}}};
    const QByteArray deb = FWKDebPackageWithResources(kLibrary, "Tweak", filterPlist(), control("iphoneos-arm"), root, options, &e);
    ASSERT_FALSE(deb.isEmpty()) << e.message.toStdString();
    const QStringList paths = contents(deb);
    EXPECT_TRUE(paths.contains("-rw-r--r-- ./Library/Prefs/T.plist")) << paths.join('\n').toStdString();
    EXPECT_TRUE(paths.contains("-rw-r--r-- ./usr/share/res/a/b.txt")) << paths.join('\n').toStdString();
}

// 67108864 is 64 * 1024 * 1024, the limit for one file, and a file of exactly that size is still
// packed. resize() sets the length without the test having to write the data.
TEST_F(DebPackage, ResourceSizeLimitIsInclusive) {
    const QString root = project();
    QFile f(root + "/big");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(67108864));
    f.close();
    fw::Error e;
    QVariantMap options{{"resources", QVariantList{QVariantMap{{"source", "big"}, {"destination", "big"}}}}};
    EXPECT_FALSE(FWKDebPackageWithResources(kLibrary, "Tweak", filterPlist(), control(), root, options, &e).isEmpty())
        << e.message.toStdString();
    // One byte more, 67108865 in all, and the same options are refused.
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("x");
    f.close();
    EXPECT_TRUE(FWKDebPackageWithResources(kLibrary, "Tweak", filterPlist(), control(), root, options, &e).isEmpty());
    EXPECT_EQ(e.code, 6);
}

// The older plist syntax is parsed only to check the filter. The package gets the bytes as they
// were given and not a converted copy, hence the comparison of the unpacked file with the input.
TEST_F(DebPackage, OldAsciiFilterIsAcceptedAndStoredAsItWas) {
    const QByteArray ascii = "{ Filter = { Bundles = ( \"com.apple.springboard\" ); }; }\n";
    fw::Error e;
    QByteArray deb = FWKDebPackageWithMetadata(kLibrary, "Tweak", ascii, control(), &e);
    ASSERT_FALSE(deb.isEmpty()) << e.message.toStdString();
    const QString path = tmp.path() + "/ascii.deb", out = tmp.path() + "/x";
    writeFile(path, deb);
    ASSERT_EQ(run("dpkg-deb", {"-x", path, out}).exit, 0);
    EXPECT_EQ(readFile(out + "/var/jb/Library/MobileSubstrate/DynamicLibraries/Tweak.plist"), ascii);
    // An ASCII filter without bundles is still refused with the filter message.
    EXPECT_TRUE(FWKDebPackageWithMetadata(kLibrary, "Tweak", "{ Filter = {}; }", control(), &e).isEmpty());
    EXPECT_EQ(e.code, 2);
}
