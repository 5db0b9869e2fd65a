// Staged binaries and the agent's binary and class dump tools, over real
// arm64 dylibs linked by ld64.lld, in a private home.
#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "App/MachO/bridge/HVAIClassDumpTools.h"
#include "App/Projects/DocumentStore.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "tests/App/MachO/TestImages.h"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <future>

using Bytes = machotest::Bytes;

namespace {

QByteArray qb(const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())); }

class BinaryTools : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        qputenv("FERNWICK_HOME", home.path().toUtf8());
    }
    void TearDown() override { qunsetenv("FERNWICK_HOME"); }
    QString stage(const Bytes& bytes, const QString& name = "libDemo.dylib") {
        fw::Error e;
        const auto r = HVAIBinaryStage(qb(bytes), name, &e);
        EXPECT_TRUE(r) << e.message.toStdString();
        return r ? r->value("binaryInputID").toString() : QString();
    }
    QString fails(const QString& id, const QVariantMap& args) {
        fw::Error e;
        EXPECT_FALSE(HVAIBinaryExecute(id, args, &e));
        return e.message;
    }
    QString folder(const QString& id) const { return holvane::binary::Root() + "/" + id; }
    QTemporaryDir home;
};

}  // namespace

TEST_F(BinaryTools, StagingKeepsAPrivateCheckedCopy) {
    fw::Error e;
    EXPECT_FALSE(HVAIBinaryStage(QByteArray(100, 'x'), "junk.dylib", &e));
    EXPECT_EQ(e.domain, "Holvane.Binary");
    EXPECT_FALSE(QDir(holvane::binary::Root()).exists() && !QDir(holvane::binary::Root()).isEmpty());

    const Bytes dylib = machotest::buildDylib(machotest::kSampleSource);
    const Bytes fat = machotest::makeFat({{0x0100000C, 0, dylib}});
    const QString id = stage(fat, "/some/where/Tweak.bin");
    ASSERT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
    fw::Files::WalkEntry attributes;
    ASSERT_TRUE(fw::Files::attributesOfItem(folder(id), &attributes));
    EXPECT_EQ(attributes.mode & 0777, 0700);
    EXPECT_EQ(fw::Files::readFile(folder(id) + "/input.dylib"), qb(fat));
    const QVariantMap meta = fw::JSON::read(fw::Files::readFile(folder(id) + "/metadata.json")).toMap();
    EXPECT_EQ(meta.keys(), QStringList({"name", "sha256"}));
    EXPECT_EQ(meta.value("name").toString(), "Tweak.bin");

    // No action is the overview; the id in the arguments must match exactly.
    const auto overview = HVAIBinaryExecute(id, {}, &e);
    ASSERT_TRUE(overview) << e.message.toStdString();
    EXPECT_EQ(overview->value("cpu").toString(), "arm64");
    EXPECT_EQ(fails(id, {{"binary_id", id.toLower()}}), "二进制标识不一致");
    EXPECT_EQ(fails("nope", {}), "二进制附件标识无效");
    const auto scan = HVAIBinaryExecute(id, {{"action", "obfuscation_scan"}}, &e);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->value("confidence").toString(), "none");

    // The slice is written beside the copy, and again over itself.
    for (int i = 0; i < 2; ++i) {
        const auto slice = HVAIBinarySliceURL(id, 0, &e);
        ASSERT_TRUE(slice) << e.message.toStdString();
        EXPECT_EQ(fw::Files::readFile(*slice), qb(dylib));
    }
    EXPECT_EQ(HVAIBinaryInputURL(id, &e).value_or(""), folder(id) + "/input.dylib");
    Bytes x86 = dylib;
    machotest::putLE32(x86, 4, 0x01000007);
    const QString intel = stage(x86);
    EXPECT_FALSE(HVAIBinarySliceURL(intel, 0, &e));
    EXPECT_EQ(e.message, "逆向引擎入口仅支持 ARM64 / arm64e 切片");
    Bytes encrypted = dylib;
    for (const auto& c : machotest::commands(encrypted))
        if (c.cmd == 0x2C) machotest::putLE32(encrypted, c.offset + 16, 1);
    EXPECT_FALSE(HVAIBinarySliceURL(stage(encrypted), 0, &e));
    EXPECT_EQ(e.message, "所选切片含加密范围，不能交给反编译引擎");

    // A changed copy, lost metadata or a linked folder stop every call.
    QByteArray changed = qb(fat);
    changed[changed.size() - 1] = char(changed.back() ^ 1);
    ASSERT_TRUE(fw::Files::writeAtomically(folder(id) + "/input.dylib", changed));
    EXPECT_EQ(fails(id, {{"action", "symbols"}}), "二进制副本已变化，请重新添加附件");
    QFile::remove(folder(id) + "/metadata.json");
    EXPECT_EQ(fails(id, {}), "二进制元数据损坏，请重新添加附件");
    const QString other = stage(dylib);
    const QString moved = home.path() + "/moved";
    ASSERT_TRUE(QDir().rename(folder(other), moved));
    ASSERT_TRUE(QFile::link(moved, folder(other)));
    EXPECT_EQ(fails(other, {}), "二进制目录不接受链接");

    const QVariantMap records{{"a", QVariantMap{{"binaryInputID", "not-a-uuid"}}}, {"b", QVariantMap{{"binaryInputID", intel}}}};
    EXPECT_EQ(HVAIBinarySelectedIDs(records), QSet<QString>{intel});
    EXPECT_TRUE(HVAIBinarySelectedIDs(QVariantList{records}).isEmpty());
    EXPECT_EQ(HVAIBinarySchemas().value(0).toMap().value("name").toString(), "binary_inspect");
    EXPECT_EQ(HVAIObfuscationSchemas().value(0).toMap().value("name").toString(), "binary_obfuscation_scan");
}

// The header export holds the publishing lock and publishes inside it: the
// lock must let the same thread in again, and a second export is answered
// from the first.
TEST_F(BinaryTools, HeaderExportReentersThePublishingLockAndIsReused) {
    const QString id = stage(machotest::buildDylib(machotest::kSampleSource), "libDemo.dylib");
    auto exportOnce = [&] {
        return std::async(std::launch::async, [id] {
            std::lock_guard<std::recursive_mutex> outer(fwk::FWKDocumentPublishingLock());
            fw::Error e;
            return HVAIBinaryExecute(id, {{"action", "headers"}}, &e);
        });
    };
    auto first = exportOnce();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto made = first.get();
    ASSERT_TRUE(made);
    EXPECT_GT(made->value("headers").toLongLong(), 0);
    EXPECT_TRUE(made->contains("limitations"));
    EXPECT_TRUE(made->value("zipAvailable").toBool());
    EXPECT_TRUE(HVAIClassDumpExportURL(id));
    const QString published = fw::AppPaths::documents() + "/" + fwk::kHeaderExportsFolderName;
    EXPECT_FALSE(QDir(published).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    const QByteArray index = fw::Files::readFile(*holvane::classdump::JobRoot(id) + "/index.json");
    auto second = exportOnce();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto reused = second.get();
    ASSERT_TRUE(reused);
    EXPECT_FALSE(reused->contains("limitations"));
    EXPECT_EQ(reused->value("note").toString(), "复用同一哈希输入的已有导出；请检查每个镜像的状态与限制。");
    EXPECT_EQ(fw::Files::readFile(*holvane::classdump::JobRoot(id) + "/index.json"), index);

    // Header folders cleared while the ZIP stays (storage cleans them apart):
    // the next export dumps again and replaces the ZIP instead of failing.
    ASSERT_TRUE(fw::Files::removeRecursively(*holvane::classdump::JobRoot(id)));
    fw::Error again;
    const auto dumped = HVAIBinaryExecute(id, {{"action", "headers"}}, &again);
    ASSERT_TRUE(dumped) << again.message.toStdString();
    EXPECT_TRUE(dumped->contains("limitations"));
    EXPECT_EQ(dumped->value("headers"), made->value("headers"));
    const auto redone = HVAIBinaryExecute(id, {{"action", "headers"}}, &again);
    ASSERT_TRUE(redone) << again.message.toStdString();
    EXPECT_FALSE(redone->contains("limitations"));  // the new index and ZIP are reused
    EXPECT_TRUE(HVAIClassDumpExportURL(id));
}

class ClassDumpTools : public BinaryTools {
protected:
    QString ipa(const Bytes& main, const QString& name = "App.IPA") {
        const QString stageDir = home.path() + "/stage";
        QDir(stageDir).removeRecursively();
        QDir().mkpath(stageDir + "/Payload/App.app");
        fw::Files::writeAtomically(stageDir + "/Payload/App.app/App", qb(main));
        const QString out = home.path() + "/" + name;
        QFile::remove(out);
        EXPECT_EQ(machotest::run("bsdtar --format zip -cf '" + out.toStdString() + "' -C " + stageDir.toStdString() + " Payload"), "");
        return out;
    }
    QString input(const QString& path) {
        fw::Error e;
        const auto a = HVAIClassDumpStage(path, &e);
        EXPECT_TRUE(a) << e.message.toStdString();
        return a ? a->value("classDumpInputID").toString() : QString();
    }
    std::optional<QVariantMap> read(const QString& job, const QVariantMap& args, QString* error = nullptr) {
        fw::Error e;
        auto r = HVAIClassDumpRead(job, args, &e);
        if (error) *error = e.message;
        return r;
    }
};

TEST_F(ClassDumpTools, StageExportReuseAndChangedCopy) {
    const QString path = ipa(machotest::buildDylib(machotest::kSampleSource));
    fw::Error e;
    const auto attachment = HVAIClassDumpStage(path, &e);
    ASSERT_TRUE(attachment) << e.message.toStdString();
    EXPECT_EQ(attachment->size(), 7);
    const QString id = attachment->value("classDumpInputID").toString();
    EXPECT_TRUE(attachment->value("content").toString().contains("input_id: " + id));
    const QString root = *holvane::classdump::InputRoot(id);
    EXPECT_EQ(fw::JSON::read(fw::Files::readFile(root + "/metadata.json")).toMap().keys(), QStringList({"bytes", "name", "sha256"}));
    QDir().mkpath(home.path() + "/dir.ipa");
    for (const QString& bad : {home.path() + "/dir.ipa", home.path() + "/notes.txt"}) {
        fw::Files::writeAtomically(home.path() + "/notes.txt", "hi");
        EXPECT_FALSE(HVAIClassDumpStage(bad, &e));
        EXPECT_EQ(e.message, "请选择 4 GB 内的普通 IPA 文件");
        EXPECT_EQ(e.domain, "Holvane.ClassDumpExecution");
    }

    QStringList messages;
    auto progress = [&](double, const QString& m) { messages << m; };
    const auto first = HVAIClassDumpExecute(id, nullptr, progress, &e);
    ASSERT_TRUE(first) << e.message.toStdString();
    EXPECT_EQ(first->size(), 14);
    EXPECT_FALSE(first->value("reused").toBool());
    EXPECT_EQ(first->value("name").toString(), "App.IPA");
    EXPECT_EQ(first->value("zipName").toString(), id + ".zip");
    ASSERT_EQ(first->value("binaries").toList().size(), 1);
    EXPECT_TRUE(first->value("binaries").toList()[0].toMap().contains("skippedCount"));
    EXPECT_TRUE(messages.contains("正在打包头文件 ZIP"));

    // The ZIP removed by the user is made again; the dump is reused.
    QFile::remove(*HVAIClassDumpExportURL(id));
    messages.clear();
    const auto again = HVAIClassDumpExecute(id, nullptr, progress, &e);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->value("reused").toBool());
    EXPECT_TRUE(HVAIClassDumpExportURL(id));
    messages.clear();
    ASSERT_TRUE(HVAIClassDumpExecute(id, nullptr, progress, &e));
    EXPECT_EQ(messages, QStringList{"头文件与 ZIP 已生成"});

    // An index of an older parser is set aside with its ZIP and made anew.
    const QString job = *holvane::classdump::JobRoot(id);
    QVariantMap index = fw::JSON::read(fw::Files::readFile(job + "/index.json")).toMap();
    index["parserRevision"] = 96;
    ASSERT_TRUE(fw::Files::writeAtomically(job + "/index.json", fw::JSON::write(index)));
    const auto fresh = HVAIClassDumpExecute(id, nullptr, {}, &e);
    ASSERT_TRUE(fresh) << e.message.toStdString();
    EXPECT_FALSE(fresh->value("reused").toBool());
    EXPECT_EQ(QDir(fw::AppPaths::documents()).entryList({"ClassDump-" + id + ".previous-*"}, QDir::Dirs | QDir::Hidden).size(), 1);
    EXPECT_EQ(QDir(fw::AppPaths::documents() + "/ClassDumpExports").entryList({id + ".zip.previous-*"}).size(), 1);

    fw::Progress cancelled;
    cancelled.cancel();
    EXPECT_FALSE(HVAIClassDumpExecute(id, &cancelled, {}, &e));
    EXPECT_EQ(e.message, "已停止导出");
    QByteArray bytes = fw::Files::readFile(root + "/input.ipa");
    bytes[10] = char(bytes[10] ^ 1);
    ASSERT_TRUE(fw::Files::writeAtomically(root + "/input.ipa", bytes));
    EXPECT_FALSE(HVAIClassDumpExecute(id, nullptr, {}, &e));
    EXPECT_EQ(e.message, "IPA 副本已变化或操作已停止，请重新添加附件");
    EXPECT_FALSE(HVAIClassDumpExecute("0", nullptr, {}, &e));
    EXPECT_EQ(e.message, "所选 IPA 附件已丢失，请重新添加");
}

// What a dump cut short leaves (a job folder without index.json) is cleared
// by the next export instead of blocking it.
TEST_F(ClassDumpTools, AnInterruptedJobFolderDoesNotBlockTheNextExport) {
    const QString id = input(ipa(machotest::buildDylib(machotest::kSampleSource)));
    const QString job = *holvane::classdump::JobRoot(id);
    ASSERT_TRUE(fw::Files::createDirectories(job + "/App") && fw::Files::writeAtomically(job + "/App/Half.h", "@interface"));
    fw::Error e;
    const auto exported = HVAIClassDumpExecute(id, nullptr, {}, &e);
    ASSERT_TRUE(exported) << e.message.toStdString();
    EXPECT_FALSE(exported->value("reused").toBool());
    EXPECT_FALSE(QFileInfo::exists(job + "/App/Half.h"));
    EXPECT_TRUE(QFileInfo::exists(job + "/index.json"));
    EXPECT_TRUE(HVAIClassDumpExportURL(id));
}

// Staging copies the file that was checked: a link put in its place is
// not followed, and a ZIP that cannot be opened leaves no file.
TEST_F(ClassDumpTools, StagingFollowsNoSwappedLinkAndAFailedZipLeavesNothing) {
    const QString path = ipa(machotest::buildDylib(machotest::kSampleSource));
    const QString secret = home.path() + "/secret.txt";
    ASSERT_TRUE(fw::Files::writeAtomically(secret, "not for the model"));
    fw::Files::WalkEntry picked;
    ASSERT_TRUE(fw::Files::attributesOfItem(path, &picked));
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(secret, path));
    const QString copy = home.path() + "/copy.ipa";
    EXPECT_FALSE(holvane::classdump::CopyPicked(path, picked, copy));
    EXPECT_FALSE(QFileInfo::exists(copy));

    const QString folder = home.path() + "/headers";
    ASSERT_TRUE(fw::Files::createDirectories(folder) && fw::Files::writeAtomically(folder + "/A.h", "@interface A @end"));
    fw::Error error;
    const QString zip = home.path() + "/missing-folder/out.zip";
    EXPECT_FALSE(HVAIClassDumpZip(folder, zip, &error));
    EXPECT_FALSE(QFileInfo::exists(zip));
    const QString unreadable = home.path() + "/no-such-folder";
    EXPECT_FALSE(HVAIClassDumpZip(unreadable, home.path() + "/out.zip", &error));
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/out.zip"));
}

TEST_F(ClassDumpTools, HeaderReadingPagesAndStaysInsideTheJob) {
    const QString id = input(ipa(machotest::buildDylib(machotest::kSampleSource)));
    fw::Error e;
    ASSERT_TRUE(HVAIClassDumpExecute(id, nullptr, {}, &e)) << e.message.toStdString();
    const QString job = *holvane::classdump::JobRoot(id);
    // A header of 10 lines ending in a line break, and one of 100 long lines.
    QDir().mkpath(job + "/Extra");
    QByteArray ten, wide;
    for (int i = 1; i <= 10; ++i) ten += "line " + QByteArray::number(i) + " NSObject\n";
    for (int i = 0; i < 100; ++i) wide += QByteArray(200, 'w') + "\n";
    fw::Files::writeAtomically(job + "/Extra/Ten.h", ten);
    fw::Files::writeAtomically(job + "/Extra/Wide.h", wide.left(wide.size() - 1));
    QFile::link(job + "/Extra", job + "/Linked");

    auto list = read(id, {{"action", "list"}});
    ASSERT_TRUE(list);
    QStringList paths;
    for (const QVariant& item : list->value("items").toList()) paths << item.toMap().value("path").toString();
    EXPECT_TRUE(paths.contains("index.json") && paths.contains("Extra/Ten.h"));
    for (const QString& p : paths) EXPECT_FALSE(p.startsWith("Linked")) << p.toStdString();
    EXPECT_FALSE(list->value("limited").toBool());
    EXPECT_EQ(list->value("next_offset").toLongLong(), paths.size());

    auto r = read(id, {{"action", "read"}, {"path", "Extra/Ten.h"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("total_lines").toLongLong(), 11);
    EXPECT_EQ(r->value("limited").toLongLong(), 0);
    r = read(id, {{"action", "read"}, {"path", "Extra/Ten.h"}, {"start_line", 11}});
    EXPECT_EQ(r->value("text").toString(), "\n");
    EXPECT_EQ(r->value("next_line").toLongLong(), 12);
    r = read(id, {{"action", "read"}, {"path", "Extra/Ten.h"}, {"start_line", 12}});
    EXPECT_EQ(r->keys(), QStringList({"limited", "path", "text", "total_lines"}));
    r = read(id, {{"action", "read"}, {"path", "Extra/Wide.h"}});
    EXPECT_EQ(r->value("next_line").toLongLong(), 82);
    EXPECT_EQ(r->value("limited").toLongLong(), 1);

    auto s = read(id, {{"action", "search"}, {"query", "nsobject"}, {"path", "Extra"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value("items").toList().size(), 10);

    struct Refusal {
        QVariantMap args;
        QString message;
    };
    const std::vector<Refusal> refusals = {
        {{{"action", "read"}, {"path", "Extra/Ten.h"}, {"line_count", 121}}, "分页与行号参数应为范围内整数"},
        {{{"action", "read"}, {"path", "Extra/Ten.h"}, {"start_line", 1.5}}, "分页与行号参数应为范围内整数"},
        {{{"action", "read"}, {"path", "Extra/Ten.h"}, {"start_line", true}}, "分页与行号参数应为范围内整数"},
        {{{"action", "list"}, {"colour", "red"}}, "包含未知参数"},
        {{{"action", 3}}, "操作、路径和搜索文字应为字符串"},
        {{{"action", "read"}, {"path", "Extra/../index.json"}}, "路径无效"},
        {{{"action", "read"}, {"path", "/etc/passwd"}}, "路径无效"},
        {{{"action", "read"}, {"path", "Linked/Ten.h"}}, "仅可读取本次导出的头文件与索引"},
        {{{"action", "read"}, {"path", "Extra"}}, "仅可读取本次导出的头文件与索引"},
        {{{"action", "search"}, {"query", ""}}, "搜索文字需要 1–256 个字符"},
        {{{"action", "list"}, {"path", "Nope"}}, "目录不存在"},
        {{{"action", "delete"}}, "操作应为 list、read 或 search"},
    };
    for (const Refusal& c : refusals) {
        QString error;
        EXPECT_FALSE(read(id, c.args, &error));
        EXPECT_EQ(error, c.message) << c.args.value("path").toString().toStdString();
    }
    EXPECT_FALSE(HVAIClassDumpRead(id, QVariantList{}, &e));
    EXPECT_EQ(e.message, "参数必须为对象");
    EXPECT_FALSE(HVAIClassDumpRead("00000000-0000-0000-0000-000000000000", QVariantMap{}, &e));
    EXPECT_EQ(e.message, "头文件任务不存在");
}
