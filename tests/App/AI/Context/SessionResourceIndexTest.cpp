#include "App/AI/Context/HVAISessionResourceIndex.h"

#include "ContextTestSupport.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>
#include <utime.h>

using namespace hvai;

namespace {

void Write(const QString& path, const QByteArray& bytes, time_t mtime = 0) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    if (mtime) {
        struct utimbuf times {mtime, mtime};
        ::utime(path.toUtf8().constData(), &times);
    }
}

QStringList Describe(const QVariantList& entries) {
    QStringList out;
    for (const QVariant& v : entries) {
        const QVariantMap e = v.toMap();
        out << e["category"].toString() + "|" + e["source"].toString() + "|" + e["name"].toString();
    }
    return out;
}

}  // namespace

TEST(SessionResourceIndex, SessionModeFindsWhatTheSessionLeft) {
    const QString documents = fw::AppPaths::documents();
    const QString root = documents + "/Projects/Demo";
    fw::Files::removeRecursively(documents);
    Write(root + "/Quillfold.json", "{\"name\":\"演示项目\"}", 1000);
    Write(root + "/Sources/Tweak.x", "x", 2000);
    Write(root + "/Notes.txt", "n", 2500);
    const QString attachmentName = fw::UUID::string() + ".txt";
    Write(fw::AppPaths::applicationSupport() + "/HolvaneAI/Attachments/" + attachmentName, "copy", 3000);
    const QString build = "Build-" + fw::UUID::string();
    Write(documents + "/" + build + "/a.deb", "deb", 4000);
    Write(documents + "/" + build + "/report.json", "{}", 4000);

    const QVariantMap attachment{{"path", "docs/readme.txt"}};
    const QVariantMap message{
        {"messageID", "M1"}, {"timestamp", 500.0}, {"attachments", QVariantList{attachment, QVariantMap{{"path", "b.txt"}}}},
        {"localAttachmentReferences",
         QVariantMap{{"r1", QVariantMap{{"path", "docs/readme.txt"}, {"content", "preview text"},
                                        {"localSnapshot", QVariantMap{{"storageName", attachmentName}}}}}}},
        {"images", QVariantList{QVariantMap{{"data", "AAA"}}, QVariantMap{{"data", "BBB"}}}}};
    const QVariantMap second{{"messageID", "M2"}, {"timestamp", 600.0}, {"images", QVariantList{QVariantMap{{"data", "CCC"}}}}};
    const QVariantList records{
        QVariantMap{{"status", "completed"}, {"assistantMessageID", "A1"}, {"startedAt", 700.0}, {"name", "build_project"},
                    {"result", QVariantMap{{"buildID", build},
                                           {"artifacts", QVariantList{QVariantMap{{"name", "a.deb"}}, QVariantMap{{"name", "report.json"}}}}}}},
        QVariantMap{{"status", "completed"}, {"messageID", "A2"}, {"name", "create_file"},
                    {"result", QVariantMap{{"path", "Sources/Tweak.x"}, {"files", QVariantList{"Notes.txt", "../escape.txt"}}}}},
        QVariantMap{{"status", "failed"}, {"name", "create_file"}, {"result", QVariantMap{{"path", "Notes.txt"}}}},
        QVariantMap{{"status", "completed"}, {"name", "build_project"}, {"result", QVariantMap{{"buildID", "Build-nope"}}}},
    };
    const QVariantMap record{{"id", "S"}, {"messages", QVariantList{message, second}}, {"processRecords", records}};
    const QVariantList entries = HVAISessionResourceIndex(record, root);

    EXPECT_EQ(Describe(entries), (QStringList{
        "构建|构建|构建结果 · " + build.left(14),
        "项目|项目|Demo",
        "构建|构建|a.deb",
        "参考附件|附件|readme.txt",
        "生成|生成|Notes.txt",
        "生成|生成|Tweak.x",
        "图片|附件|图片 1",
        "参考附件|附件|b.txt",
        "图片|附件|图片 1",
        "图片|附件|图片 2",
    }));
    const QVariantMap local = entries[3].toMap();
    EXPECT_TRUE(local["localPath"].toString().endsWith(attachmentName));
    EXPECT_EQ(local["previewItem"].toMap()["preview"], "preview text");
    EXPECT_FALSE(local.contains("timeLabel"));
    const QVariantMap remote = entries[7].toMap();
    EXPECT_EQ(remote["modified"], 500.0);
    EXPECT_EQ(remote["timeLabel"], "记录于");
    EXPECT_FALSE(remote.contains("localPath"));
    EXPECT_EQ(entries[5].toMap()["messageID"], "A2");

    // A project outside Documents gives neither project files nor the project.
    QTemporaryDir outside;
    Write(outside.path() + "/Sources/Tweak.x", "x");
    for (const QString& line : Describe(HVAISessionResourceIndex(record, outside.path())))
        EXPECT_FALSE(line.startsWith("项目") || line.startsWith("生成")) << line.toStdString();
}

TEST(SessionResourceIndex, FolderModeStaysInsideItsBoundary) {
    QTemporaryDir dir;
    const QString boundary = dir.path() + "/grant";
    Write(boundary + "/sub/one.txt", "1", 100);
    Write(boundary + "/sub/.hidden", "h");
    Write(boundary + "/sub/file10.txt", "10", 100);
    Write(boundary + "/sub/file2.txt", "2", 100);
    QDir().mkpath(boundary + "/sub/inner");
    Write(dir.path() + "/secret.txt", "s");
    ASSERT_EQ(::symlink((dir.path() + "/secret.txt").toUtf8().constData(), (boundary + "/sub/link.txt").toUtf8().constData()), 0);

    const QVariantList entries = HVAISessionResourceIndex({}, "", boundary + "/sub", boundary, QString("M9"));
    QStringList names;
    for (const QVariant& e : entries) names << e.toMap()["name"].toString();
    EXPECT_EQ(names, (QStringList{"inner", "file2.txt", "file10.txt", "one.txt"}));
    EXPECT_EQ(entries[1].toMap()["category"], "附件");
    EXPECT_EQ(entries[1].toMap()["messageID"], "M9");
    EXPECT_TRUE(HVAISessionResourceIndex({}, "", dir.path(), boundary, std::nullopt).isEmpty());
}

TEST(SessionResourceIndex, FolderDisplayNames) {
    QTemporaryDir dir;
    Write(dir.path() + "/Imported-X/receipt.json", "{\"name\":\"收到的工程\"}");
    Write(dir.path() + "/Imported-Y/b.txt", "");
    Write(dir.path() + "/Imported-Y/a.txt", "");
    Write(dir.path() + "/Imported-Y/index.json", "{}");
    QDir().mkpath(dir.path() + "/ClassDump-Z");
    EXPECT_EQ(HVAIAttachmentFolderName(dir.path() + "/Imported-X"), "收到的工程");
    EXPECT_EQ(HVAIAttachmentFolderName(dir.path() + "/Imported-Y"), "导入文件 · a.txt、b.txt");
    EXPECT_EQ(HVAIAttachmentFolderName(dir.path() + "/ClassDump-Z"), "导出头文件");
    EXPECT_EQ(HVAIAttachmentFolderName(dir.path() + "/Incoming"), "外部分享文件");
    EXPECT_EQ(HVAIAttachmentFolderName(dir.path() + "/plain"), "plain");
}
