// Browser workspace actions on a real project folder: reads and the tree
// under the path rules, confirmed saves with their version check and
// backups, copies and moves, chunked uploads and a project import, and the
// refusals a hostile or stale browser meets.
#include "App/Projects/FWKGitLease.h"
#include "App/Remote/LBRemoteWorkspace.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"

#include "tests/App/MachO/TestImages.h"
#include "tests/support/FolderPermissions.h"
#include "tests/support/Spin.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <QDateTime>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <sys/stat.h>

using namespace lb;

namespace {

QString sha(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class Actions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        docs = dir.filePath("Documents");
        root = docs + "/Projects/Tweak";
        QDir().mkpath(root + "/Sources");
        write("Sources/Tweak.x", "%hook SpringBoard\n%end\n");
        ws.fileQueue = &files;
        ws.documents = docs;
        ws.projectList = [this] {
            QVariantList list{QVariantMap{{"id", "P1"}, {"name", "Tweak"}, {"root", root}}};
            for (const QString& name : QDir(docs).entryList({"Imported-*"}, QDir::Dirs))
                list.append(QVariantMap{{"id", name}, {"name", name}, {"root", docs + "/" + name}});
            return list;
        };
    }
    // Staged uploads go with the stop.
    void TearDown() override { queue.sync([&] { ws.stop(); }); }
    void write(const QString& relative, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(root + "/" + relative).absolutePath());
        ASSERT_TRUE(fw::Files::writeAtomically(root + "/" + relative, bytes));
    }
    QByteArray read(const QString& relative) { return fw::Files::readFile(root + "/" + relative); }
    QVariantMap record(const QString& id) {
        QVariantMap r;
        queue.sync([&] { r = ws.record(id).value_or(LBRemoteJob()); });
        return r;
    }
    // Submits a job and waits until it has finished or waits for the browser.
    QVariantMap run(const QString& action, const QVariantMap& arguments, const QString& device = "D1",
                    const QString& project = "P1") {
        QVariantMap view;
        const QVariantMap body{{"action", action}, {"projectID", project}, {"arguments", arguments}};
        queue.sync([&] { view = ws.submit(body, device); });
        if (view.contains("error")) return view;
        const QString id = view.value("id").toString();
        SpinUntil([&] { return record(id).value("state").toString() != "running"; }, 20000);
        return record(id);
    }
    // Accepts the parked step and waits for the outcome.
    QVariantMap confirm(const QVariantMap& job, bool accepted = true, const QString& device = "D1") {
        const QString id = job.value("id").toString();
        EXPECT_EQ(job.value("state").toString(), "awaiting_confirmation") << job.value("error").toString().toStdString();
        queue.sync([&] { ws.confirm(id, job.value("nonce").toString(), accepted, device); });
        SpinUntil([&] { return record(id).value("state").toString() != "running"; }, 20000);
        return record(id);
    }
    QVariantMap confirmed(const QString& action, const QVariantMap& arguments) {
        return confirm(run(action, arguments));
    }
    QString error(const QVariantMap& job) {
        return job.contains("error") ? job.value("error").toString() : QString();
    }

    QTemporaryDir dir;
    QString docs, root;
    fw::SerialQueue queue{"test.remote.actions"};
    fw::SerialQueue files{"test.remote.files"};
    LBRemoteWorkspace ws{queue};
};

}  // namespace

TEST_F(Actions, ReadSaveConflictAndBackups) {
    const QVariantMap opened = run("read", {{"path", "Sources/Tweak.x"}});
    ASSERT_EQ(opened.value("state").toString(), "completed") << error(opened).toStdString();
    const QVariantMap text = opened.value("result").toMap();
    EXPECT_EQ(text.value("text").toString(), "%hook SpringBoard\n%end\n");
    EXPECT_EQ(text.value("sha256").toString(), sha(read("Sources/Tweak.x")));

    // The summary shows what is replaced; nothing is written before the confirmation.
    const QVariantMap parked = run("save", {{"path", "Sources/Tweak.x"}, {"text", "// new\n"}, {"sha256", text.value("sha256")}});
    EXPECT_EQ(parked.value("confirmation").toMap().value("beforeHash").toString(), text.value("sha256").toString());
    EXPECT_EQ(read("Sources/Tweak.x"), "%hook SpringBoard\n%end\n");
    const QVariantMap saved = confirm(parked);
    ASSERT_EQ(saved.value("state").toString(), "completed") << error(saved).toStdString();
    EXPECT_EQ(read("Sources/Tweak.x"), "// new\n");
    EXPECT_EQ(saved.value("result").toMap().value("sha256").toString(), sha("// new\n"));
    const QString backup = saved.value("result").toMap().value("backupID").toString();
    EXPECT_EQ(backup.size(), 36);

    // A second browser still holding the old hash is refused and changes nothing.
    const QVariantMap stale = confirmed("save", {{"path", "Sources/Tweak.x"}, {"text", "// theirs\n"}, {"sha256", text.value("sha256")}});
    EXPECT_EQ(stale.value("state").toString(), "failed");
    EXPECT_TRUE(error(stale).startsWith(QStringLiteral("409：")));
    EXPECT_EQ(read("Sources/Tweak.x"), "// new\n");
    EXPECT_EQ(error(confirmed("save", {{"path", "Sources/Tweak.x"}, {"text", "x"}})),
              QStringLiteral("409：文件已被电脑或其他客户端修改，请重新读取并对比"));

    const QVariantList backups = run("backups", {{"path", "Sources/Tweak.x"}}).value("result").toMap().value("backups").toList();
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(backups[0].toMap().value("id").toString(), backup);
    EXPECT_TRUE(run("backups", {}).value("result").toMap().value("backups").toList().isEmpty());
    const QVariantMap old = run("backup_read", {{"path", "Sources/Tweak.x"}, {"backupID", backup}});
    EXPECT_EQ(old.value("result").toMap().value("text").toString(), "%hook SpringBoard\n%end\n");
    EXPECT_EQ(error(run("backup_read", {{"path", "Other.x"}, {"backupID", backup}})), QStringLiteral("备份不存在或内容受保护"));
    EXPECT_EQ(error(run("backup_read", {{"path", "Sources/Tweak.x"}, {"backupID", "../x"}})), QStringLiteral("备份ID无效"));

    // A new file is made with "missing"; the same request again meets the file.
    const QVariantMap created = confirmed("save", {{"path", "Sources/New.x"}, {"text", "a"}, {"sha256", "missing"}});
    EXPECT_EQ(created.value("result").toMap().value("backupID").toString(), "");
    EXPECT_EQ(read("Sources/New.x"), "a");
    EXPECT_TRUE(error(confirmed("save", {{"path", "Sources/New.x"}, {"text", "b"}, {"sha256", "missing"}})).startsWith(QStringLiteral("409：")));

    // Credentials and oversized text are refused before any backup is made.
    const QString refused = QStringLiteral("写入限 1MB UTF-8 文本，且不得包含凭据");
    const QString current = sha("a");
    EXPECT_EQ(error(confirmed("save", {{"path", "Sources/New.x"}, {"text", "-----BEGIN RSA PRIVATE KEY-----\nx"}, {"sha256", current}})), refused);
    EXPECT_EQ(error(confirmed("save", {{"path", "Sources/New.x"}, {"text", QString(1048577, 'x')}, {"sha256", current}})), refused);
    EXPECT_EQ(confirmed("save", {{"path", "Sources/New.x"}, {"text", QString(1048576, 'x')}, {"sha256", current}}).value("state").toString(), "completed");
    EXPECT_EQ(error(confirmed("upload", {{"path", "bin.dat"}, {"data", QString::fromLatin1(QByteArray("\xff\xfe", 2).toBase64())}, {"sha256", "missing"}})), refused);
    const QVariantMap uploaded = confirmed("upload", {{"path", "notes.txt"}, {"data", QString::fromLatin1(QByteArray("hi\n").toBase64())}, {"sha256", "missing"}});
    EXPECT_EQ(uploaded.value("state").toString(), "completed") << error(uploaded).toStdString();
    EXPECT_EQ(read("notes.txt"), "hi\n");
    EXPECT_EQ(QDir(root + "/.tessary-remote-backups").entryList({"*.json"}, QDir::Files | QDir::Hidden).size(), 2);

    // A declined save writes nothing.
    const QVariantMap declined = confirm(run("save", {{"path", "notes.txt"}, {"text", "no"}, {"sha256", sha("hi\n")}}), false);
    EXPECT_EQ(declined.value("state").toString(), "cancelled");
    EXPECT_EQ(read("notes.txt"), "hi\n");
}

TEST_F(Actions, RestoreBringsABackupBackUnderTheSameChecks) {
    const QByteArray first = read("Sources/Tweak.x");
    const QVariantMap saved = confirmed("save", {{"path", "Sources/Tweak.x"}, {"text", "// second\n"}, {"sha256", sha(first)}});
    ASSERT_EQ(saved.value("state").toString(), "completed") << error(saved).toStdString();
    const QString backup = saved.value("result").toMap().value("backupID").toString();
    const QString old = run("backup_read", {{"path", "Sources/Tweak.x"}, {"backupID", backup}}).value("result").toMap().value("text").toString();
    ASSERT_EQ(old.toUtf8(), first);

    // The confirmation names the action; the restored text replaces the file and the replaced text is kept.
    const QVariantMap parked = run("restore", {{"path", "Sources/Tweak.x"}, {"text", old}, {"sha256", sha("// second\n")}});
    EXPECT_EQ(parked.value("confirmation").toMap().value("summary").toString(), "restore");
    EXPECT_EQ(read("Sources/Tweak.x"), "// second\n");
    const QVariantMap restored = confirm(parked);
    ASSERT_EQ(restored.value("state").toString(), "completed") << error(restored).toStdString();
    EXPECT_EQ(read("Sources/Tweak.x"), first);
    const QString kept = restored.value("result").toMap().value("backupID").toString();
    EXPECT_EQ(run("backup_read", {{"path", "Sources/Tweak.x"}, {"backupID", kept}}).value("result").toMap().value("text").toString(),
              "// second\n");
    EXPECT_EQ(run("backups", {{"path", "Sources/Tweak.x"}}).value("result").toMap().value("backups").toList().size(), 2);

    // A restore over a file changed meanwhile is refused like a save.
    write("Sources/Tweak.x", "// phone\n");
    EXPECT_TRUE(error(confirmed("restore", {{"path", "Sources/Tweak.x"}, {"text", old}, {"sha256", sha(first)}})).startsWith(QStringLiteral("409：")));
    EXPECT_EQ(read("Sources/Tweak.x"), "// phone\n");
}

TEST_F(Actions, PathsEscapingTheProjectAndHiddenFilesAreRefused) {
    write(".env", "TOKEN=1\n");
    write(".git/config", "[core]\n");
    write(".Snapshot-1234/Tweak.x", "old\n");
    write("keys/id_rsa", "k\n");
    write("secret.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
    ASSERT_TRUE(fw::Files::writeAtomically(dir.filePath("outside.txt"), "outside\n"));
    ASSERT_TRUE(QFile::link(dir.filePath("outside.txt"), root + "/link.txt"));
    ASSERT_TRUE(QFile::link(dir.path(), root + "/linkdir"));

    QStringList listed;
    for (const QVariant& e : run("tree", {}).value("result").toMap().value("entries").toList())
        listed << e.toMap().value("path").toString();
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"Sources", "Sources/Tweak.x", "keys", "secret.txt"}));

    for (const QString& path : {QString("../outside.txt"), QString("Sources/../../outside.txt"), QString("/etc/passwd"),
                                QString("link.txt"), QString("linkdir/outside.txt"), QString(".env"), QString(".git/config"),
                                QString(".Snapshot-1234/Tweak.x"), QString("keys/id_rsa")}) {
        EXPECT_EQ(run("read", {{"path", path}}).value("state").toString(), "failed") << path.toStdString();
        EXPECT_EQ(confirmed("save", {{"path", path}, {"text", "x"}, {"sha256", "missing"}}).value("state").toString(), "failed")
            << path.toStdString();
    }
    EXPECT_EQ(fw::Files::readFile(dir.filePath("outside.txt")), "outside\n");
    EXPECT_EQ(error(run("read", {{"path", "secret.txt"}})), QStringLiteral("文件含疑似凭据，已隐藏内容"));
    EXPECT_EQ(error(run("download", {{"path", "secret.txt"}})), QStringLiteral("文件含疑似凭据"));

    // Shape errors are refused at admission; names no handler knows, and
    // projects that do not exist, fail the job.
    QVariantMap refused;
    queue.sync([&] { refused = ws.submit({{"action", "read"}, {"projectID", "P1"}, {"arguments", QVariantMap{{"path", 3}}}}, "D1"); });
    EXPECT_EQ(refused.value("error").toString(), QStringLiteral("字段类型应为字符串"));
    EXPECT_EQ(error(run("format_disk", {})), QStringLiteral("未注册的远程操作"));
    EXPECT_EQ(error(run("read", {{"path", "Sources/Tweak.x"}}, "D1", "P9")), QStringLiteral("请选择现有项目，外部路径须先通过电脑导入"));
}

// A folder of the project that cannot be listed leaves its files out of
// the tree: the tree fails naming it instead of passing for the whole one.
TEST_F(Actions, ATreeWithAFolderThatCannotBeListedFails) {
    write("Sources/Hidden/Kept.x", "kept\n");
    const QByteArray locked = QFile::encodeName(root + "/Sources/Hidden");
    ASSERT_EQ(::chmod(locked.constData(), 0300), 0);  // reachable, not listable
    std::unique_ptr<testsupport::FolderPermissionsHold> hold;
    files.sync([&] { hold = std::make_unique<testsupport::FolderPermissionsHold>(); });
    const QVariantMap tree = run("tree", {});
    files.sync([&] { hold.reset(); });
    ::chmod(locked.constData(), 0755);
    EXPECT_EQ(tree.value("state").toString(), "failed");
    EXPECT_TRUE(error(tree).startsWith(QStringLiteral("无法读取文件夹“Hidden”"))) << error(tree).toStdString();
    // Listable again, the tree is whole.
    QStringList listed;
    for (const QVariant& e : run("tree", {}).value("result").toMap().value("entries").toList())
        listed << e.toMap().value("path").toString();
    EXPECT_TRUE(listed.contains("Sources/Hidden/Kept.x")) << listed.join(' ').toStdString();
}

TEST_F(Actions, CopyMoveDownloadAndTheProjectLock) {
    const QString digest = sha(read("Sources/Tweak.x"));
    EXPECT_EQ(error(confirmed("copy", {{"path", "Sources/Tweak.x"}, {"destination", "Sources/Tweak.x"}, {"sha256", digest}})),
              QStringLiteral("目标已存在，未覆盖"));
    EXPECT_EQ(error(confirmed("move", {{"path", "Sources/Tweak.x"}, {"destination", "B.x"}, {"sha256", sha("old")}})),
              QStringLiteral("409：源文件已变化"));
    EXPECT_EQ(confirmed("copy", {{"path", "Sources/Tweak.x"}, {"destination", "Copy.x"}, {"sha256", digest}}).value("state").toString(), "completed");
    EXPECT_EQ(confirmed("move", {{"path", "Copy.x"}, {"destination", "Sources/Moved.x"}, {"sha256", digest}}).value("state").toString(), "completed");
    EXPECT_FALSE(QFile::exists(root + "/Copy.x"));
    EXPECT_EQ(read("Sources/Moved.x"), read("Sources/Tweak.x"));

    const QVariantMap link = run("download", {{"path", "Sources/Moved.x"}}).value("result").toMap();
    const QString downloadID = link.value("url").toString().section('/', -1);
    LBRemoteReply served;
    queue.sync([&] { served = ws.download(downloadID, "D1"); });
    EXPECT_EQ(served.value("filePath").toString(), root + "/Sources/Moved.x");
    queue.sync([&] { served = ws.download(downloadID, "D2"); });
    EXPECT_EQ(served.value("status").toInt(), 404);

    // The project as a ZIP, without its secret files.
    write(".env", "TOKEN=1\n");
    const QVariantMap exported = run("export_project", {});
    ASSERT_EQ(exported.value("state").toString(), "completed") << error(exported).toStdString();
    queue.sync([&] { served = ws.download(exported.value("result").toMap().value("url").toString().section('/', -1), "D1"); });
    QProcess list;
    list.start("unzip", {"-l", served.value("filePath").toString()});
    ASSERT_TRUE(list.waitForFinished(20000));
    const QByteArray listing = list.readAllStandardOutput();
    EXPECT_TRUE(listing.contains("Sources/Moved.x")) << listing.constData();
    EXPECT_FALSE(listing.contains(".env"));

    // While another writer holds the project lock, a confirmed save fails at once.
    const QVariantMap parked = run("save", {{"path", "Sources/Tweak.x"}, {"text", "x"}, {"sha256", digest}});
    {
        auto lease = fwk::FWKGitLease::tryWrite();
        ASSERT_TRUE(lease);
        EXPECT_EQ(error(confirm(parked)), QStringLiteral("项目正被构建或 Git 使用，请稍后重试"));
    }
    EXPECT_EQ(read("Sources/Tweak.x"), "%hook SpringBoard\n%end\n");

    // Automatic saves need the grant the browser turned on.
    EXPECT_EQ(error(run("save", {{"path", "Sources/Tweak.x"}, {"text", "auto"}, {"sha256", digest}, {"automatic", true}})),
              QStringLiteral("自动保存授权已结束，请重新开启开关"));
    EXPECT_EQ(confirm(run("editor_autosave", {{"enabled", true}})).value("result").toMap().value("enabled").toBool(), true);
    EXPECT_TRUE(run("editor_autosave_status", {}).value("result").toMap().value("enabled").toBool());
    EXPECT_EQ(run("save", {{"path", "Sources/Tweak.x"}, {"text", "auto"}, {"sha256", digest}, {"automatic", true}}).value("state").toString(), "completed");
    EXPECT_EQ(read("Sources/Tweak.x"), "auto");
    run("editor_autosave", {{"enabled", false}});
    EXPECT_FALSE(run("editor_autosave_status", {}).value("result").toMap().value("enabled").toBool());
}

TEST_F(Actions, ChunkedUploadsAndAProjectImport) {
    // A project archive, sent in two chunks.
    const QString source = dir.filePath("src/MyTweak");
    QDir().mkpath(source);
    ASSERT_TRUE(fw::Files::writeAtomically(source + "/Tweak.x", "%hook A\n%end\n"));
    ASSERT_TRUE(fw::Files::writeAtomically(source + "/Makefile", "TWEAK_NAME = MyTweak\nMyTweak_FILES = Tweak.x\ninclude $(THEOS_MAKE_PATH)/tweak.mk\n"));
    ASSERT_TRUE(fw::Files::writeAtomically(source + "/control", "Package: com.example.mytweak\nName: MyTweak\nVersion: 1.0\nArchitecture: iphoneos-arm64\n"));
    QProcess zip;
    zip.setWorkingDirectory(dir.filePath("src"));
    zip.start("zip", {"-qr", dir.filePath("p.zip"), "MyTweak"});
    ASSERT_TRUE(zip.waitForFinished(20000));
    const QByteArray archive = fw::Files::readFile(dir.filePath("p.zip"));
    ASSERT_GT(archive.size(), 20);
    const QByteArray first = archive.left(10), rest = archive.mid(10);

    const QVariantMap opened = run("input_chunk", {{"offset", 0}, {"data", QString::fromLatin1(first.toBase64())}, {"name", "p.zip"}});
    const QString inputID = opened.value("result").toMap().value("inputID").toString();
    ASSERT_FALSE(inputID.isEmpty()) << error(opened).toStdString();
    EXPECT_EQ(opened.value("result").toMap().value("bytes").toInt(), 10);
    EXPECT_FALSE(opened.contains("request"));
    const QVariantMap skipped = run("input_chunk", {{"inputID", inputID}, {"offset", 5}, {"data", "QUJD"}});
    EXPECT_EQ(error(skipped), QStringLiteral("上传偏移不匹配或数值溢出"));
    EXPECT_EQ(skipped.value("result").toMap().value("bytes").toInt(), 10);
    EXPECT_EQ(error(run("input_chunk", {{"inputID", inputID}, {"offset", 10}, {"data", "QUJD"}}, "D2")), QStringLiteral("上传标识无效"));
    EXPECT_EQ(error(run("input_chunk", {{"inputID", inputID}, {"offset", 10}, {"data", QString::fromLatin1(QByteArray(524289, 'x').toBase64())}})),
              QStringLiteral("每块最多512KB，同时最多8个临时输入"));
    EXPECT_EQ(run("input_chunk", {{"offset", 1.5}}).value("error").toString(), QStringLiteral("上传偏移需为有效的非负整数"));
    const QVariantMap done = run("input_chunk", {{"inputID", inputID}, {"offset", 10}, {"data", QString::fromLatin1(rest.toBase64())}});
    EXPECT_EQ(done.value("result").toMap().value("bytes").toLongLong(), archive.size());

    EXPECT_EQ(error(run("import_project", {{"inputID", inputID}, {"name", "a/b"}})), QStringLiteral("项目名称无效"));
    EXPECT_EQ(error(run("import_project", {{"inputID", inputID}, {"name", "Mine"}}, "D2")), QStringLiteral("上传输入不存在或不属于当前设备"));
    const QVariantMap imported = confirmed("import_project", {{"inputID", inputID}, {"name", "Mine"}});
    ASSERT_EQ(imported.value("state").toString(), "completed") << error(imported).toStdString();
    const QString folder = imported.value("result").toMap().value("id").toString();
    ASSERT_TRUE(folder.startsWith("Imported-")) << folder.toStdString();
    EXPECT_EQ(fw::Files::readFile(docs + "/" + folder + "/Tweak.x"), "%hook A\n%end\n");
    EXPECT_TRUE(QFile::exists(docs + "/" + folder + "/Quillfold.json"));
    queue.sync([&] { EXPECT_FALSE(ws.uploads().contains(inputID)); });

    // A first chunk that does not start at 0 is refused and leaves nothing staged.
    EXPECT_EQ(error(run("input_chunk", {{"offset", 3}, {"data", "QQ=="}})), QStringLiteral("上传偏移不匹配或数值溢出"));
    queue.sync([&] { EXPECT_TRUE(ws.uploads().isEmpty()); });
    EXPECT_TRUE(QDir(fw::AppPaths::tmp()).entryList({"RemoteInput-*"}, QDir::Files).isEmpty());

    // Eight staged uploads at most; a discarded one frees its place.
    QStringList ids;
    for (int i = 0; i < 8; ++i)
        ids << run("input_chunk", {{"offset", 0}, {"data", "QQ=="}}).value("result").toMap().value("inputID").toString();
    EXPECT_EQ(error(run("input_chunk", {{"offset", 0}, {"data", "QQ=="}})), QStringLiteral("每块最多512KB，同时最多8个临时输入"));
    // The eight are this device's: another browser still stages its own.
    EXPECT_EQ(run("input_chunk", {{"offset", 0}, {"data", "QQ=="}}, "D2").value("state").toString(), "completed");
    EXPECT_EQ(run("input_chunk", {{"inputID", ids[0]}, {"offset", 1}, {"data", "QQ=="}}).value("state").toString(), "completed");
    run("input_discard", {{"inputID", ids[0]}});
    EXPECT_EQ(run("input_chunk", {{"offset", 0}, {"data", "QQ=="}}).value("state").toString(), "completed");
}

TEST_F(Actions, DocumentsBrowserListsProbesAndReplacesWithBackups) {
    const QString documents = LBDocs();
    const QString received = documents + QStringLiteral("/接收文件");
    QDir().mkpath(received);
    QDir().mkpath(documents + "/Library");
    for (const QString& name : {QStringLiteral("接收文件/Tweak.deb"), QStringLiteral("接收文件/readme.txt"),
                                QStringLiteral(".hidden"), QStringLiteral("RemoteTestData"), QStringLiteral("接收文件/cert.pem"),
                                QStringLiteral("RemoteBrowserFixture.json")})
        ASSERT_TRUE(fw::Files::writeAtomically(documents + "/" + name, "old deb\n"));

    const QVariantMap top = run("sandbox_list", {}, "D1", "");
    ASSERT_EQ(top.value("state").toString(), "completed") << error(top).toStdString();
    QStringList names;
    for (const QVariant& e : top.value("result").toMap().value("entries").toList()) names << e.toMap().value("name").toString();
    EXPECT_TRUE(names.contains(QStringLiteral("接收文件")));
    for (const char* hidden : {".hidden", "RemoteTestData", "RemoteBrowserFixture.json"})
        EXPECT_FALSE(names.contains(hidden)) << hidden;
    names.clear();
    for (const QVariant& e : run("sandbox_list", {{"path", QStringLiteral("接收文件")}}, "D1", "").value("result").toMap().value("entries").toList())
        names << e.toMap().value("name").toString();
    EXPECT_EQ(names, (QStringList{"Tweak.deb", "readme.txt"}));
    for (const QString& path : {QString("Library"), QString(".git"), QString("a/.ssh"), QString("LumbraRemote")})
        EXPECT_EQ(error(run("sandbox_list", {{"path", path}}, "D1", "")), QStringLiteral("此目录属于应用私有配置")) << path.toStdString();
    EXPECT_EQ(error(run("sandbox_rename", {}, "D1", "")), QStringLiteral("文件浏览操作无效"));
    EXPECT_EQ(run("sandbox_read", {{"path", QStringLiteral("接收文件/readme.txt")}}, "D1", "").value("result").toMap().value("text").toString(), "old deb\n");

    const QVariantMap fresh = run("sandbox_upload_probe", {{"path", QStringLiteral("接收文件/new.txt")}}, "D1", "").value("result").toMap();
    EXPECT_EQ(fresh, (QVariantMap{{"exists", false}, {"sha256", "missing"}, {"bytes", 0}}));
    EXPECT_EQ(error(run("sandbox_upload_probe", {{"path", "gone/new.txt"}}, "D1", "")), QStringLiteral("目标文件夹已不存在，请刷新"));
    const QVariantMap existing = run("sandbox_upload_probe", {{"path", QStringLiteral("接收文件/Tweak.deb")}}, "D1", "").value("result").toMap();
    EXPECT_TRUE(existing.value("exists").toBool());
    EXPECT_EQ(existing.value("sha256").toString(), sha("old deb\n"));

    auto stage = [&](const QByteArray& bytes) {
        return run("input_chunk", {{"offset", 0}, {"data", QString::fromLatin1(bytes.toBase64())}}).value("result").toMap().value("inputID").toString();
    };
    // A browser that believed the file new meets it; nothing is replaced, the staged input is used up.
    const QString first = stage("\x01\x02 new deb");
    const QVariantMap stale = confirm(run("sandbox_upload", {{"path", QStringLiteral("接收文件/Tweak.deb")}, {"inputID", first}, {"sha256", "missing"}}, "D1", ""));
    EXPECT_EQ(error(stale), QStringLiteral("409：文件已被电脑或其他客户端修改，请刷新后重新上传"));
    EXPECT_EQ(fw::Files::readFile(received + "/Tweak.deb"), "old deb\n");
    queue.sync([&] { EXPECT_FALSE(ws.uploads().contains(first)); });

    const QString second = stage("\x01\x02 new deb");
    const QVariantMap parked = run("sandbox_upload", {{"path", QStringLiteral("接收文件/Tweak.deb")}, {"inputID", second}, {"sha256", existing.value("sha256")}}, "D1", "");
    EXPECT_EQ(parked.value("confirmation").toMap().value("summary").toString(), QStringLiteral("覆盖同名文件（原文件会备份）"));
    const QVariantMap replaced = confirm(parked);
    ASSERT_EQ(replaced.value("state").toString(), "completed") << error(replaced).toStdString();
    EXPECT_EQ(fw::Files::readFile(received + "/Tweak.deb"), "\x01\x02 new deb");
    const QString backupID = replaced.value("result").toMap().value("backupID").toString();
    EXPECT_EQ(fw::Files::readFile(documents + "/.tessary-remote-backups/" + backupID), "old deb\n");
    EXPECT_TRUE(QFile::exists(documents + "/.tessary-remote-backups/" + backupID + ".json"));
    QStringList leftovers = QDir(received).entryList({".RemoteIncoming-*"}, QDir::Files | QDir::Hidden);
    EXPECT_TRUE(leftovers.isEmpty());

    const QString third = stage("brand new\n");
    const QVariantMap created = confirm(run("sandbox_upload", {{"path", QStringLiteral("接收文件/new.txt")}, {"inputID", third}, {"sha256", "missing"}}, "D1", ""));
    EXPECT_EQ(created.value("result").toMap().value("backupID").toString(), "");
    EXPECT_EQ(fw::Files::readFile(received + "/new.txt"), "brand new\n");
}

// A Documents folder that cannot be listed is not shown as empty.
TEST_F(Actions, DocumentsFolderThatCannotBeListedFails) {
    const QString locked = LBDocs() + QStringLiteral("/Locked");
    QDir().mkpath(locked);
    ASSERT_TRUE(fw::Files::writeAtomically(locked + "/kept.txt", "kept\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0300), 0);  // reachable, not listable
    std::unique_ptr<testsupport::FolderPermissionsHold> hold;
    files.sync([&] { hold = std::make_unique<testsupport::FolderPermissionsHold>(); });
    const QVariantMap listed = run("sandbox_list", {{"path", "Locked"}}, "D1", "");
    files.sync([&] { hold.reset(); });
    ::chmod(QFile::encodeName(locked).constData(), 0755);
    EXPECT_EQ(listed.value("state").toString(), "failed");
    EXPECT_TRUE(error(listed).startsWith(QStringLiteral("无法读取文件夹“Locked”"))) << error(listed).toStdString();
    const QVariantList entries = run("sandbox_list", {{"path", "Locked"}}, "D1", "").value("result").toMap().value("entries").toList();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().toMap().value("name").toString(), "kept.txt");
    QDir(locked).removeRecursively();
}

TEST_F(Actions, AnalysisAndClassDumpOfAStagedDylib) {
    const machotest::Bytes image = machotest::buildDylib(machotest::kSampleSource);
    ASSERT_FALSE(image.empty());
    const QByteArray bytes(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
    const QString inputID = run("input_chunk", {{"offset", 0}, {"data", QString::fromLatin1(bytes.toBase64())}, {"name", "Foo.dylib"}})
                                .value("result").toMap().value("inputID").toString();
    ASSERT_FALSE(inputID.isEmpty());

    const QVariantMap overview = run("analyze", {{"inputID", inputID}});
    ASSERT_EQ(overview.value("state").toString(), "completed") << error(overview).toStdString();
    EXPECT_FALSE(overview.value("result").toMap().isEmpty());
    // Another device's staged input is not read: its (absent) data is analysed instead.
    EXPECT_NE(run("analyze", {{"inputID", inputID}}, "D2").value("result").toMap(), overview.value("result").toMap());
    EXPECT_EQ(error(run("analyze", {{"data", "not base64!"}})), QStringLiteral("分析输入限 32MB"));

    const QVariantMap dumped = run("classdump", {{"inputID", inputID}, {"name", "Foo.dylib"}});
    ASSERT_EQ(dumped.value("state").toString(), "completed") << error(dumped).toStdString();
    EXPECT_EQ(dumped.value("result").toMap().value("analysis").toMap().value("headers").toInt(), 5);  // the sample's five headers
    EXPECT_DOUBLE_EQ(dumped.value("progress").toDouble(), 1.0);
    const QString link = dumped.value("result").toMap().value("download").toMap().value("url").toString();
    LBRemoteReply served;
    queue.sync([&] { served = ws.download(link.section('/', -1), "D1"); });
    const QString zip = served.value("filePath").toString();
    ASSERT_TRUE(zip.endsWith("headers.zip")) << zip.toStdString();
    QProcess list;
    list.start("unzip", {"-l", zip});
    ASSERT_TRUE(list.waitForFinished(20000));
    EXPECT_TRUE(list.readAllStandardOutput().contains("Foo.h"));
    // The job's folder holds the headers, not the uploaded binary, and goes
    // once its link has expired.
    const QString folder = QFileInfo(zip).path();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith("RemoteClassDump-"));
    EXPECT_FALSE(QFile::exists(folder + "/Foo.dylib"));
    const double later = QDateTime::currentMSecsSinceEpoch() / 1000.0 + LBRemoteWorkspace::kDownloadSeconds + 1;
    ws.now = [later] { return later; };
    queue.sync([&] { served = ws.download(link.section('/', -1), "D1"); });
    EXPECT_EQ(served.value("status").toInt(), 404);
    EXPECT_FALSE(QFile::exists(folder));
}

// A project deleted from the browser goes into the same trash as one
// deleted on the project list, with the record the trash page restores it
// from.
TEST_F(Actions, AProjectDeletedFromTheBrowserCarriesItsRestoreRecord) {
    const QVariantMap deleted = confirmed("project_delete", {});
    ASSERT_EQ(deleted.value("state").toString(), "completed") << error(deleted).toStdString();
    EXPECT_FALSE(QFile::exists(root));
    const QStringList entries = QDir(docs + "/.TessaryTrash").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(entries.size(), 1);
    const QString entry = docs + "/.TessaryTrash/" + entries.first();
    EXPECT_EQ(fw::Files::readFile(entry + "/Sources/Tweak.x"), "%hook SpringBoard\n%end\n");
    const QVariantMap info = QJsonDocument::fromJson(fw::Files::readFile(entry + "/.tessary-trash.json")).toVariant().toMap();
    EXPECT_EQ(info.value("originalName").toString(), "Tweak");
    EXPECT_EQ(info.value("parent").toString(), "Projects");
    EXPECT_NEAR(info.value("deletedAt").toDouble(), QDateTime::currentMSecsSinceEpoch() / 1000.0, 60);
}
