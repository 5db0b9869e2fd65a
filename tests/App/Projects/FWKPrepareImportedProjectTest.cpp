/*
 * Checks how an unpacked source folder becomes a project: first finding the project folders in it,
 * then writing or completing Quillfold.json from a Makefile, a folder scan or an existing
 * manifest. Each test builds a small tree in a temporary folder, calls the importer and reads the
 * manifest back from disk, so what was saved is checked and not just what was returned. Refused
 * imports must leave the folder's manifest as it was, and choices the importer could not carry
 * over must turn up as notes stored with the project.
 */
#include "App/Projects/FWKPrepareImportedProject.h"

#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFile;

namespace {

// Gives each file a one-line comment as its content, which is enough here because the importer is
// judged on names and places, not on the code inside.
void Touch(const TempDir& dir, std::initializer_list<const char*> files) {
    for (const char* f : files) WriteFile(dir(f), QByteArray("// ") + f + "\n");
}

// Reads the manifest from disk, so a test sees what the import saved even where the returned map
// says the same.
QVariantMap Manifest(const QString& root) { return fw::Dict(fw::JSON::read(ReadFile(root + "/Quillfold.json"))); }

QStringList Relatives(const QVariantList& projects) {
    QStringList out;
    for (const QVariant& p : projects) out << fw::Str(p.toMap(), "relative");
    return out;
}

}  // namespace

// The rows cover descent through a lone folder, a project at the root, siblings, and a marker file
// with nothing to build. In the sibling row Proj2 sorts before Proj10 because 2 is less than 10,
// and its nested sample folder is not listed as a project of its own although it has a control
// file.
TEST(FWKArchiveProjects, Detection) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        QStringList relatives;
        // Expected source counts, in the order of relatives. Proj2 counts 2, its own Tweak.xm and
        // the nested sample/s.m. The root row with skipped folders counts 1: only src/a.m, as
        // build, packages, .theos, .xcodeproj and .framework folders are passed over. A count of 0
        // is valid for a folder that has a manifest.
        QList<qint64> sources;
        // Left empty for projects at the root, where the name is not compared.
        QStringList names;
    } cases[] = {
        {"single_folder_descent",
         {"Outer/Inner/src/Tweak.x", "Outer/Inner/src/b.m", "Outer/Inner/README.md", "__MACOSX/Outer/._x", ".DS_Store",
          "Outer/.hidden-notes"},
         {"Outer/Inner"},
         {2},
         {"Inner"}},
        {"root_project", {"Makefile", "Tweak.x"}, {"压缩包根目录"}, {1}, {}},
        {"two_projects_in_finder_order",
         {"pack/Proj10/control", "pack/Proj10/a.m", "pack/Proj2/control", "pack/Proj2/Tweak.xm",
          "pack/Proj2/sample/control", "pack/Proj2/sample/s.m"},
         {"pack/Proj2", "pack/Proj10"},
         {2, 1},
         {"Proj2", "Proj10"}},
        {"marker_without_sources_searched_further",
         {"outer/Makefile", "outer/docs/readme.txt", "outer/manifest-only/Quillfold.json"},
         {"outer/manifest-only"},
         {0},
         {"Named"}},
        {"skipped_folders_do_not_count",
         {"src/a.m", "build/b.m", "packages/c.m", ".theos/d.m", "App.xcodeproj/e.m", "Lib.framework/f.m"},
         {"压缩包根目录"},
         {1},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* f : c.files) WriteFile(dir(f), "x");
        // The placeholder content "x" is not JSON, so this row needs a real manifest for its name
        // to be read; the project is then called Named and not after its folder manifest-only.
        if (QString(c.name) == "marker_without_sources_searched_further")
            WriteFile(dir("outer/manifest-only/Quillfold.json"), "{\"name\": \"Named\"}");
        fw::Error error;
        const auto projects = fwk::FWKArchiveProjects(dir.path(), nullptr, &error);
        ASSERT_TRUE(projects) << error.describe().toStdString();
        EXPECT_EQ(Relatives(*projects), c.relatives);
        // Bounded by both lists: a wrong project count has already been reported above, and must
        // not turn into an index past the end.
        for (int i = 0; i < projects->size() && i < c.sources.size(); ++i) {
            const QVariantMap p = projects->at(i).toMap();
            EXPECT_EQ(fw::Int(p, "sources"), c.sources[i]);
            if (!c.names.isEmpty()) EXPECT_EQ(fw::Str(p, "name"), c.names[i]);
            const QString rel = fw::Str(p, "relative");
            // The root project's relative value is a label for display, not a path, so it cannot
            // be joined to the folder.
            EXPECT_EQ(fw::Str(p, "root"), rel == "压缩包根目录" ? dir.path() : dir(rel));
        }
    }

    TempDir text;
    WriteFile(text("notes/readme.txt"), "hello");
    fw::Error error;
    EXPECT_FALSE(fwk::FWKArchiveProjects(text.path(), nullptr, &error));
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(error.message, "压缩包中没有识别到 Objective-C、C/C++ 或 Logos 源码工程");
    // The same folder that gave code 5 must give code 3 once the progress is cancelled, so a
    // caller can tell a stopped search from an empty one.
    fw::Progress cancelled;
    cancelled.cancel();
    EXPECT_FALSE(fwk::FWKArchiveProjects(text.path(), &cancelled, &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.message, "已取消工程识别");
}

// One Makefile exercises most of the mapping at once: flags joined to their value and split from
// it, repeats across variables, paths leaving the project, and settings that have to be left to
// the user.
TEST(FWKPrepareImportedProject, GeneratesTheManifestFromTheMakefile) {
    TempDir dir;
    Touch(dir, {"Tweak.x", "Sources/Helper.m", "Sources/Helper.h", "include/Shared.h", "Prefix.h", "control",
                "Demo.plist", "build/Ignored.h"});
    WriteFile(dir("Makefile"),
              "TARGET := iphone:clang:latest:15.0\n"
              "include $(THEOS)/makefiles/common.mk\n"
              "TWEAK_NAME = Demo\n"
              "Demo_FILES = Tweak.x $(wildcard Sources/*.m) Tweak.x\n"
              "ADDITIONAL_CFLAGS = -DDEBUG=1 -Wno-deprecated\n"
              "Demo_CFLAGS = -fno-objc-arc -D VERSION=2 -I. -I include -I../outside -include Prefix.h -std=c11\n"
              "Demo_CCFLAGS = -std=gnu++20 -Os -w -Wno-deprecated\n"
              "Demo_FRAMEWORKS = UIKit CoreGraphics\n"
              "Demo_PRIVATE_FRAMEWORKS = Preferences\n"
              "Demo_LIBRARIES = substrate\n"
              "Demo_LDFLAGS = -lsqlite3 -framework Security -lsubstrate\n"
              "Demo_INSTALL_PATH = $(THEOS_PACKAGE_INSTALL_PREFIX)/Library\n"
              "LOGOS_DEFAULT_GENERATOR = internal\n"
              "include $(THEOS_MAKE_PATH)/tweak.mk\n");
    fw::Error error;
    const auto result = fwk::FWKPrepareImportedProject(dir.path(), "演示", &error);
    ASSERT_TRUE(result) << error.describe().toStdString();
    EXPECT_EQ(fw::Int(*result, "generatedManifest"), 1);
    EXPECT_EQ(fw::Str(*result, "name"), "演示");
    const QVariantMap m = Manifest(dir.path());
    EXPECT_EQ(fw::Str(m, "name"), "演示");
    EXPECT_EQ(fw::Str(m, "productName"), "Demo");
    // The Makefile lists Tweak.x twice, with the wildcard between. The first place is kept and the
    // repeat dropped, and the wildcard adds Sources/Helper.m but not the header beside it.
    EXPECT_EQ(fw::Strings(m.value("sources")), (QStringList{"Tweak.x", "Sources/Helper.m"}));
    EXPECT_EQ(fw::Strings(result->value("sources")), (QStringList{"Tweak.x", "Sources/Helper.m"}));
    // Covers both spellings, -DDEBUG=1 as one word and -D VERSION=2 as two, with ADDITIONAL_CFLAGS
    // ahead of the target's own flags.
    EXPECT_EQ(fw::Strings(m.value("defines")), (QStringList{"DEBUG=1", "VERSION=2"}));
    // Both -I. and the split -I include are kept, while -I../outside is dropped because it leaves
    // the project. No flag names Sources; it is there as a folder that holds a header. The build
    // folder also holds one, yet stays out.
    EXPECT_EQ(fw::Strings(m.value("includeDirectories")), (QStringList{".", "Sources", "include"}));
    EXPECT_EQ(fw::Strings(m.value("forcedIncludes")), QStringList{"Prefix.h"});
    // -Wno-deprecated stands in both ADDITIONAL_CFLAGS and Demo_CCFLAGS but is listed once; -w
    // comes from the C++ flags alone.
    EXPECT_EQ(fw::Strings(m.value("warningFlags")), (QStringList{"-Wno-deprecated", "-w"}));
    EXPECT_EQ(fw::Str(m, "cStandard"), "c11");
    EXPECT_EQ(fw::Str(m, "cxxStandard"), "gnu++20");
    EXPECT_EQ(fw::Str(m, "optimization"), "-Os");
    // The type is checked first because a missing key would also read as false, and that would
    // hide a lost -fno-objc-arc.
    EXPECT_TRUE(fw::IsBool(m.value("objcArc")) && !m.value("objcArc").toBool());
    // Foundation leads although the Makefile does not name it. Public frameworks follow, then
    // private ones, then Security from the -framework pair in the linker flags.
    EXPECT_EQ(fw::Strings(m.value("frameworks")),
              (QStringList{"Foundation", "UIKit", "CoreGraphics", "Preferences", "Security"}));
    // -lsubstrate repeats the entry of Demo_LIBRARIES and adds nothing, so only sqlite3 is
    // appended from the linker flags.
    EXPECT_EQ(fw::Strings(m.value("libraries")), (QStringList{"substrate", "sqlite3"}));
    EXPECT_EQ(fw::Str(m, "logosGenerator"), "internal");
    EXPECT_TRUE(fw::IsNumber(m.value("package")));
    // Packaging is on because there is a control file and a single plist, Demo.plist. The project
    // further down has a control file but two plists, and gets 0.
    EXPECT_EQ(fw::Int(m, "package"), 1);
    EXPECT_TRUE(fw::IsBool(m.value("collectErrors")) && m.value("collectErrors").toBool());
    EXPECT_FALSE(m.contains("packageSchemes"));
    const QStringList notes = fw::Strings(m.value("importNotes"));
    EXPECT_TRUE(notes.contains("已在本机解析常用 Make 变量、wildcard 和静态配置；SCHEME 按 rootless 选择。"
                               "未执行 make、shell、配方或安装命令；未识别的编译/链接参数请核对。"));
    // Demo_INSTALL_PATH uses THEOS_PACKAGE_INSTALL_PREFIX, which this Makefile does not set, so
    // its value cannot be worked out and the user is asked for it. TARGET is plain text and needs
    // no such note.
    EXPECT_TRUE(notes.contains("待手动补充的 Make 变量：Demo_INSTALL_PATH"));
    EXPECT_FALSE(notes.contains("待手动补充的 Make 变量：TARGET"));

    // Two filter plists: not packaged by default. No Makefile: sources from the folder scan.
    TempDir plain;
    Touch(plain, {"b10.m", "b2.m", "control", "One.plist", "Two.plist"});
    const auto scanned = fwk::FWKPrepareImportedProject(plain.path(), "", &error);
    ASSERT_TRUE(scanned) << error.describe().toStdString();
    const QVariantMap pm = Manifest(plain.path());
    // Digits compare as numbers, so b2.m comes before b10.m; a plain text sort would reverse them.
    EXPECT_EQ(fw::Strings(pm.value("sources")), (QStringList{"b2.m", "b10.m"}));
    EXPECT_EQ(fw::Int(pm, "package"), 0);
    // With an empty suggested name and no Makefile, the project is named after its folder.
    EXPECT_EQ(fw::Str(pm, "name"), QFileInfo(plain.path()).fileName());
    EXPECT_EQ(fw::Strings(pm.value("frameworks")), (QStringList{"Foundation", "UIKit"}));
    // Why it is not packaged is said in the notes the import shows.
    EXPECT_EQ(fw::Strings(pm.value("importNotes")),
              QStringList{"找到多个 plist（One.plist、Two.plist）：无法确定过滤 plist，构建只生成动态库，不打包。"});
}

// The Makefile's own choices, and what the import leaves out said in the notes.
TEST(FWKPrepareImportedProject, KeepsTheMakefilesChoicesAndNamesWhatItLeavesOut) {
    // In the first row only -fvisibility=hidden and the -Wl option are reported as unused, while
    // -Wall and -lz are not. The last row shows that a bundle, a tool or subprojects beside one
    // tweak are left out with a note, whereas a second tweak or a library makes the import fail,
    // as RefusalsWriteNothing checks.
    struct Case {
        const char* name;
        QByteArray makefile;
        bool arc;
        QString version;  // empty: none kept
        QStringList notes;  // each must be among the notes
    } cases[] = {
        {"manual retain/release by default",
         "PACKAGE_VERSION = 2.3.1\nTWEAK_NAME = T\nT_FILES = Tweak.x\nT_CFLAGS = -fvisibility=hidden -Wall\n"
         "T_LDFLAGS = -Wl,-segalign,4000 -lz\n",
         false, "2.3.1", {"未使用的编译/链接参数：-fvisibility=hidden -Wl,-segalign,4000"}},
        {"ARC when asked", "TWEAK_NAME = T\nT_FILES = Tweak.x\nT_CFLAGS = -fobjc-arc\n", true, "", {}},
        {"a version Theos computes", "PACKAGE_VERSION = $(THEOS_PACKAGE_BASE_VERSION)\nTWEAK_NAME = T\nT_FILES = Tweak.x\n",
         false, "", {"PACKAGE_VERSION 无法在本机求值，包版本沿用 control 的 Version。"}},
        {"an aggregate Makefile",
         "SUBPROJECTS = prefs daemon\nTOOL_NAME = helper\nBUNDLE_NAME = Prefs\nTWEAK_NAME = T\nT_FILES = Tweak.x\n", false, "",
         {"Makefile 的 SUBPROJECTS（prefs、daemon）未构建：只构建 T。", "Makefile 的 BUNDLE_NAME（Prefs）未构建：只构建 T。",
          "Makefile 的 TOOL_NAME（helper）未构建：只构建 T。"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Headers/CoreImage/CoreImage.h has the same name as a system framework header. If the
        // project folder were searched before the SDK, an include of CoreImage/CoreImage.h would
        // find this file instead.
        Touch(dir, {"Tweak.x", "control", "T.plist", "Headers/Own.h", "Headers/CoreImage/CoreImage.h"});
        WriteFile(dir("Makefile"), c.makefile);
        fw::Error error;
        ASSERT_TRUE(fwk::FWKPrepareImportedProject(dir.path(), "", &error)) << error.describe().toStdString();
        const QVariantMap m = Manifest(dir.path());
        EXPECT_TRUE(fw::IsBool(m.value("objcArc")));
        EXPECT_EQ(m.value("objcArc").toBool(), c.arc);
        // When the version cannot be worked out the key must be absent, not empty; the package
        // then keeps the Version of the control file.
        EXPECT_EQ(m.contains("packageVersion"), !c.version.isEmpty());
        if (!c.version.isEmpty()) EXPECT_EQ(fw::Str(m, "packageVersion"), c.version);
        const QStringList notes = fwk::FWKImportNotes(dir.path());
        for (const QString& n : c.notes) EXPECT_TRUE(notes.contains(n)) << n.toStdString() << "\n" << notes.join('\n').toStdString();
        // Header folders found by walking the project are searched after the SDK, and said so.
        EXPECT_EQ(notes.filter("项目中的头文件目录（Headers、Headers/CoreImage）在 SDK 之后搜索").size(), 1);
    }
    TempDir kept;
    Touch(kept, {"Tweak.x"});
    ASSERT_TRUE(fwk::FWKPrepareImportedProject(kept.path(), "", nullptr));
    // Notes are kept with the project, so the import comes first and the added note is then read
    // back behind those it stored.
    ASSERT_TRUE(fwk::FWKAddImportNotes(kept.path(), {"压缩包中的符号链接未导入：theos"}, nullptr));
    EXPECT_EQ(fwk::FWKImportNotes(kept.path()).last(), "压缩包中的符号链接未导入：theos");
}

TEST(FWKPrepareImportedProject, ExistingManifests) {
    TempDir dir;
    Touch(dir, {"Tweak.x", "Other.m"});
    // The "./" in the source path and the unknown key custom show whether the importer rewrites
    // anything: a complete manifest must come back byte for byte, with the path not tidied.
    const QByteArray complete = "{\"name\": \"Keep\", \"sources\": [\"./Tweak.x\"], \"custom\": {\"a\": 1}}";
    WriteFile(dir("Quillfold.json"), complete);
    WriteFile(dir("Makefile"), "TWEAK_NAME = A B\n");  // never read when a manifest exists
    fw::Error error;
    // Read on its own, that Makefile would be refused for naming two tweaks, so success here means
    // the manifest alone decided. Its name also wins over the suggested one.
    auto result = fwk::FWKPrepareImportedProject(dir.path(), "Suggested", &error);
    ASSERT_TRUE(result) << error.describe().toStdString();
    EXPECT_EQ(fw::Int(*result, "generatedManifest"), 0);
    EXPECT_EQ(fw::Str(*result, "name"), "Keep");
    EXPECT_EQ(fw::Strings(result->value("sources")), QStringList{"./Tweak.x"});
    EXPECT_EQ(ReadFile(dir("Quillfold.json")), complete);

    // This manifest lacks name and sources. The import fills in just those, the name from the
    // suggestion and the sources from a folder scan, and carries the other keys over.
    WriteFile(dir("Quillfold.json"), "{\"productName\": \"P\", \"custom\": [1, 2]}");
    result = fwk::FWKPrepareImportedProject(dir.path(), "Suggested", &error);
    ASSERT_TRUE(result) << error.describe().toStdString();
    EXPECT_EQ(fw::Str(*result, "name"), "Suggested");
    const QVariantMap m = Manifest(dir.path());
    EXPECT_EQ(fw::Strings(m.value("sources")), (QStringList{"Other.m", "Tweak.x"}));
    EXPECT_EQ(fw::Str(m, "productName"), "P");
    EXPECT_EQ(m.value("custom").toList().size(), 2);
    // Default frameworks go into a newly generated manifest only; an existing one that leaves them
    // out is not given any.
    EXPECT_FALSE(m.contains("frameworks"));
}

// Manifest rows fail on a wrong type, an unsupported value or an unusable source path; Makefile
// rows fail on several targets, expressions that cannot be resolved, or missing sources. All of
// them share one domain and code, so the message is what tells them apart.
TEST(FWKPrepareImportedProject, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        const char* manifest;  // nullptr: none
        const char* makefile;  // nullptr: none
        const char* message;
    } cases[] = {
        {"not_object", "[1]", nullptr, "Quillfold.json 应为 JSON 对象"},
        {"sources_type", "{\"sources\": \"Tweak.x\"}", nullptr, "sources 应为数组"},
        {"element_type", "{\"frameworks\": [\"UIKit\", 3]}", nullptr, "frameworks 应只包含字符串"},
        {"string_type", "{\"cStandard\": 11}", nullptr, "cStandard 应为字符串"},
        {"schemes_empty", "{\"packageSchemes\": []}", nullptr, "packageSchemes 至少选择一项"},
        {"schemes_bad", "{\"packageSchemes\": [\"rootless\", \"x\"]}", nullptr, "packageSchemes 包类型无效"},
        {"scheme_bad", "{\"packageScheme\": \"jailed\"}", nullptr, "packageScheme 值不受支持"},
        {"arch_bad", "{\"cpuArchitecture\": \"armv7\"}", nullptr, "cpuArchitecture 值不受支持"},
        {"bool_bad", "{\"objcArc\": \"no\"}", nullptr, "objcArc 应为布尔值"},
        {"missing_source", "{\"sources\": [\"Gone.m\"]}", nullptr, "工程源码路径无效：Gone.m"},
        {"link_source", "{\"sources\": [\"Link.x\"]}", nullptr, "工程源码路径无效：Link.x"},
        {"escaping_source", "{\"sources\": [\"../Tweak.x\"]}", nullptr, "工程源码路径无效：../Tweak.x"},
        {"header_source", "{\"sources\": [\"Tweak.h\"]}", nullptr, "工程源码路径无效：Tweak.h"},
        {"empty_sources", "{\"sources\": []}", nullptr, "工程没有配置可编译的源码文件"},
        {"two_tweaks", nullptr, "TWEAK_NAME = A B\nA_FILES = Tweak.x\n", "Makefile 包含多个构建目标，请分别导入并配置 Quillfold.json。"},
        {"tweak_and_library", nullptr, "TWEAK_NAME = A\nLIBRARY_NAME = L\nA_FILES = Tweak.x\n",
         "Makefile 包含多个构建目标，请分别导入并配置 Quillfold.json。"},
        {"unresolved_files", nullptr, "TWEAK_NAME = A\nA_FILES = $(shell find . -name '*.x')\n",
         "Makefile 源列表含尚未支持的表达式，请在 Quillfold.json 中明确配置 sources；未执行 shell 或自定义命令。"},
        {"unresolved_name", nullptr, "TWEAK_NAME = $(THEOS_NAME)\n",
         "Makefile 源列表含尚未支持的表达式，请在 Quillfold.json 中明确配置 sources；未执行 shell 或自定义命令。"},
        {"empty_files", nullptr, "TWEAK_NAME = A\nA_FILES =\n", "工程没有配置可编译的源码文件"},
        {"makefile_source_missing", nullptr, "TWEAK_NAME = A\nA_FILES = Tweak.x Missing.m\n", "工程源码路径无效：Missing.m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Touch(dir, {"Tweak.x", "Tweak.h", "Real.x"});
        // The link points to a file inside the project, so Link.x is refused for being a link and
        // not for where it leads.
        ASSERT_TRUE(QFile::link(dir("Real.x"), dir("Link.x")));
        if (c.manifest) WriteFile(dir("Quillfold.json"), c.manifest);
        if (c.makefile) WriteFile(dir("Makefile"), c.makefile);
        fw::Error error;
        EXPECT_FALSE(fwk::FWKPrepareImportedProject(dir.path(), "N", &error));
        EXPECT_EQ(error.domain, "HolvaneArchive");
        EXPECT_EQ(error.code, 5);
        EXPECT_EQ(error.message, QString::fromUtf8(c.message));
        // A refused import leaves an existing manifest with the same bytes, and creates none where
        // there was none.
        if (c.manifest)
            EXPECT_EQ(ReadFile(dir("Quillfold.json")), QByteArray(c.manifest));
        else
            EXPECT_FALSE(QFileInfo::exists(dir("Quillfold.json")));
    }
    // Errors of the Makefile reader pass through unchanged.
    TempDir dir;
    // A Makefile that includes itself stops the reader before any target is chosen. The
    // HolvaneMakefile domain sets this apart from the importer's own HolvaneArchive errors.
    WriteFile(dir("Makefile"), "include Makefile\n");
    fw::Error error;
    EXPECT_FALSE(fwk::FWKPrepareImportedProject(dir.path(), "", &error));
    EXPECT_EQ(error.domain, "HolvaneMakefile");
}
