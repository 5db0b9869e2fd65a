#include "App/Projects/ProjectManifest.h"
#include "App/Projects/ProjectSourceList.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using fwtest::ReadFile;
using fwtest::TempDir;
using fwtest::WriteFile;

TEST(ProjectManifest, ValidationMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"{}", nullptr},
        {"[]", "Quillfold.json 应为 JSON 对象"},
        {"[{\"name\": \"x\"}]", "Quillfold.json 应为 JSON 对象"},
        {"{\"packageSchemes\": []}", "packageSchemes 至少选择一项"},
        {"{\"packageSchemes\": \"rootless\"}", "packageSchemes 应为数组"},
        {"{\"packageSchemes\": [\"rootless\", \"jailed\"]}", "包类型无效"},
        {"{\"sources\": [\"a.m\", 3]}", "sources 只能包含字符串"},
        {"{\"frameworks\": {}}", "frameworks 应为数组"},
        {"{\"optimization\": 2}", "optimization 应为字符串"},
        {"{\"outputPattern-deb\": null}", "outputPattern-deb 应为字符串"},
        {"{\"name\": \"a/b\"}", "项目名称不应包含路径字符"},
        {"{\"name\": \"Fine\", \"package\": 1, \"exportDylib\": true, \"objcArc\": 0}", nullptr},
        {"{\"package\": \"yes\"}", "package 应为布尔值"},
        {"{\"collectErrors\": [true]}", "collectErrors 应为布尔值"},
        // The type check comes before the scheme check.
        {"{\"packageSchemes\": [1], \"name\": 5}", "packageSchemes 只能包含字符串"},
        {"{\"unknownKey\": {\"nested\": 1}, \"resources\": \"not checked\"}", nullptr},
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        TempDir dir;
        WriteFile(dir("Quillfold.json"), json);
        const auto result = fwk::ValidateProjectOptions(dir.path(), false);
        if (message) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, QString::fromUtf8(message));
        } else {
            EXPECT_FALSE(result) << result->toStdString();
        }
    }
    TempDir none;
    EXPECT_FALSE(fwk::ValidateProject(none.path()));
    EXPECT_TRUE(fwk::Config(none.path()).isEmpty());

    // A syntax error reports the parser's own description, not the object message.
    TempDir broken;
    WriteFile(broken("Quillfold.json"), "{\"name\": ");
    const auto message = fwk::ValidateProject(broken.path());
    ASSERT_TRUE(message);
    EXPECT_NE(*message, "Quillfold.json 应为 JSON 对象");
    EXPECT_FALSE(message->isEmpty());
    EXPECT_TRUE(fwk::Config(broken.path()).isEmpty());
}

TEST(ProjectManifest, SourceCheck) {
    TempDir outside;
    WriteFile(outside("Out.m"), "");
    TempDir dir;
    WriteFile(dir("Tweak.XM"), "");
    WriteFile(dir("src/a.m"), "");
    WriteFile(dir("notes.txt"), "");
    QDir().mkpath(dir("Folder.m"));
    ASSERT_TRUE(QFile::link(outside("Out.m"), dir("Link.m")));
    const std::pair<const char*, const char*> cases[] = {
        {"Tweak.XM", nullptr},
        {"src/../src/a.m", nullptr},
        {"../outside/x.m", "源码路径不存在或超出工程：../outside/x.m"},
        {"Folder.m", "源码路径不存在或超出工程：Folder.m"},
        {"Link.m", "源码路径不存在或超出工程：Link.m"},
        {"missing.m", "源码路径不存在或超出工程：missing.m"},
        {"notes.txt", "尚未支持的源码类型：notes.txt"},
    };
    for (const auto& [source, message] : cases) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(fwk::JSONWrite(QVariantMap{{"sources", QVariantList{QString(source)}}}, dir("Quillfold.json")));
        const auto result = fwk::ValidateProject(dir.path());
        if (message) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, QString::fromUtf8(message));
        } else {
            EXPECT_FALSE(result) << result->toStdString();
        }
        EXPECT_FALSE(fwk::ValidateProjectOptions(dir.path(), false));
    }
}

TEST(ProjectManifest, ChildStaysInsideTheRoot) {
    TempDir outside;
    TempDir dir;
    QDir().mkpath(dir("a/b"));
    ASSERT_TRUE(QFile::link(outside.path(), dir("escape")));
    const QString base = fw::Files::resolvedPath(dir.path());
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"", std::nullopt},
        {".", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"..", std::nullopt},
        {"a/../../x", std::nullopt},
        {"escape/file", std::nullopt},
        {"a/b/../b/c.m", base + "/a/b/c.m"},
        {"new/file.m", base + "/new/file.m"},
    };
    for (const auto& [rel, expected] : cases) EXPECT_EQ(fwk::Child(dir.path(), rel), expected) << rel;
}

TEST(ProjectManifest, NameOK) {
    const std::pair<QString, bool> cases[] = {
        {QString(99, 'a'), true}, {QString(100, 'a'), false}, {"", false},      {"a/b", false},
        {"a\\b", false},          {".", false},               {"..", false},    {"a\nb", false},
        {"a\tb", false},          {"名字 v2.0", true},         {"...", true},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(fwk::NameOK(name), ok) << name.toStdString();
}

TEST(ProjectManifest, ControlFieldsKeepKeysAsWrittenAndTheLaterValue) {
    const QVariantMap fields = fwk::ControlFields(
        "Package: com.example.tweak\n"
        "Name:\t Tweak \t\n"
        " Indented: kept: as is\n"
        "no colon here\n"
        "Version: 1.0\n"
        "Version: 1.1\n"
        "Empty:\n");
    const QVariantMap expected{{"Package", "com.example.tweak"}, {"Name", "Tweak"}, {" Indented", "kept: as is"},
                               {"Version", "1.1"}, {"Empty", ""}};
    EXPECT_EQ(fields, expected);
}

TEST(ProjectManifest, ProjectNames) {
    struct Case {
        const char* folder;
        const char* control;
        const char* manifest;
        const char* expected;
    } cases[] = {
        {"Plain", "Package: x\nName:\nname: lower\nName:   Real Name \t\n", "{\"name\": \"Manifest\"}", "Real Name"},
        {"Plain", "Package: x\n", "{\"name\": \"Manifest\"}", "Manifest"},
        {"Imported-1234", nullptr, "{\"name\": 3}", "导入工程"},
        {"Folder", nullptr, nullptr, "Folder"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const QString root = dir(c.folder);
        QDir().mkpath(root);
        if (c.control) WriteFile(root + "/control", c.control);
        if (c.manifest) WriteFile(root + "/Quillfold.json", c.manifest);
        EXPECT_EQ(fwk::ProjectName(root), QString::fromUtf8(c.expected)) << c.folder;
    }
}

TEST(ProjectManifest, JSONWriteAndMarkSaved) {
    TempDir dir;
    const QVariantMap object{{"name", "Demo"}, {"sources", QVariantList{"a/b.m"}}, {"package", 1}};
    ASSERT_TRUE(fwk::JSONWrite(object, dir("Quillfold.json")));
    EXPECT_EQ(fwk::Config(dir.path()), object);
    EXPECT_TRUE(ReadFile(dir("Quillfold.json")).contains("\n"));  // pretty-printed
    fw::Error error;
    EXPECT_FALSE(fwk::JSONWrite(QVariantMap{{"x", 1}}, dir("missing/folder/f.json"), &error));
    EXPECT_TRUE(error);

    QString heard;
    fwk::SetProjectSavedHandler([&](const QString& root) { heard = root; });
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    fwk::MarkSaved(dir.path());
    fwk::SetProjectSavedHandler(nullptr);
    EXPECT_EQ(heard, dir.path());
    const QVariantMap state = fw::Dict(fw::JSON::read(ReadFile(dir(".tessary-state.json"))));
    ASSERT_TRUE(fw::IsNumber(state.value("lastSaved")));
    EXPECT_GE(fw::Num(state, "lastSaved"), before);
    EXPECT_EQ(state.size(), 1);
    fwk::MarkSaved(dir("not-there"));  // never fails towards the caller
}

TEST(ProjectSourceList, SourcePaths) {
    TempDir dir;
    const QString root = fw::Files::standardizingPath(dir.path());
    WriteFile(dir("B.m"), "");
    WriteFile(dir("a.m"), "");
    WriteFile(dir("notes.txt"), "");
    WriteFile(dir("sub/c.m"), "");
    EXPECT_EQ(fwk::sourcePaths(root), (QStringList{root + "/B.m", root + "/a.m"}));
    // "sources" that is not an array is ignored.
    WriteFile(dir("Quillfold.json"), "{\"sources\": \"sub/c.m\"}");
    EXPECT_EQ(fwk::sourcePaths(root), (QStringList{root + "/B.m", root + "/a.m"}));

    WriteFile(dir("Tweak.XM"), "");
    WriteFile(dir("Tweak.h"), "");
    QDir().mkpath(dir("Tweak.x"));
    WriteFile(dir("Quillfold.json"),
              "{\"sources\": [\"../Other.m\", \"/abs/a.m\", 4, \"Tweak.x\", \"gone.m\", \"Tweak.h\", \"Tweak.XM\","
              " \"sub/c.m\", \"Tweak.XM\", \".\"]}");
    EXPECT_EQ(fwk::sourcePaths(root), (QStringList{root + "/Tweak.XM", root + "/sub/c.m", root + "/Tweak.XM"}));

    for (const char* text : {"", "[1]", "{"}) {
        WriteFile(dir("Quillfold.json"), text);
        EXPECT_TRUE(fwk::projectConfig(root).isEmpty()) << text;
    }
}
