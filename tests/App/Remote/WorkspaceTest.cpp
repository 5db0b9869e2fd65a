/*
 * Drives a remote workspace through the life of its jobs on a hand-set clock: a job is added, may
 * be parked until its device confirms it, and ends completed, failed or cancelled. The fixture
 * gives each test its own queue, workspace and run counter, and the counter shows whether a parked
 * action really ran. The later tests cover the scrubbing of results, download links bound to one
 * device, and what is cleaned up when a device is revoked or the workspace stops. Time passes only
 * when a test adds seconds to the clock.
 */
#include "App/Remote/LBRemoteWorkspace.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace lb;

namespace {

class Workspace : public ::testing::Test {
protected:
    // The lambda reads the member at each call, so adding to clock moves the workspace's time at
    // once.
    void SetUp() override { ws.now = [this] { return clock; }; }
    // Parks a job behind a confirmation. The action counts its run and finishes the job itself, so
    // runs rises only when a confirmation is accepted. The id is captured by value because the
    // closure outlives this call.
    QString awaiting(const QString& device, const QString& action = "save") {
        const QString id = ws.add(action, "P1", {{"action", action}, {"secret", "x"}}, device);
        ws.await(id, {{"summary", QStringLiteral("保存文件")}, {"path", "a.x"}}, [this, id] {
            ++runs;
            ws.finish(id, QVariantMap{{"sha256", "abc"}}, std::nullopt);
        });
        return id;
    }
    // The record is dereferenced directly, so the id must belong to a job that exists.
    QString nonceOf(const QString& id) { return ws.record(id)->value("nonce").toString(); }

    // Declared before ws, which is built from it; members are destroyed in reverse, so the queue
    // also outlives the workspace.
    fw::SerialQueue queue{"test.remote.workspace"};
    LBRemoteWorkspace ws{queue};
    double clock = 1'800'000'000;
    int runs = 0;
};

}  // namespace

TEST_F(Workspace, ConfirmationWindowAndSingleUseNonce) {
    const QString id = awaiting("D1");
    const QVariantMap shown = ws.job(id, "D1");
    EXPECT_EQ(shown.value("state").toString(), "awaiting_confirmation");
    // The view handed to a device omits these two keys, though awaiting() added the job with a
    // secret entry among its arguments.
    EXPECT_FALSE(shown.contains("device"));
    EXPECT_FALSE(shown.contains("request"));
    EXPECT_EQ(shown.value("nonce").toString().size(), 64);
    EXPECT_EQ(shown.value("confirmation").toMap().value("path").toString(), "a.x");

    const QString nonce = nonceOf(id);
    // 119 seconds is still inside the window, while the second job below is refused after 121.
    clock += 119;
    // A wrong device, a wrong nonce, a used nonce and a late one all get the same text, so the
    // reply does not tell which check failed. The two bad attempts here do not use up the nonce
    // either: the right pair still succeeds afterwards.
    EXPECT_EQ(ws.confirm(id, nonce, true, "D2").value("error").toString(), QStringLiteral("确认无效或已过期"));
    // A nonce differing in its first character (never equal to the real one).
    const QString wrong = QString(nonce.startsWith('0') ? "1" : "0") + nonce.mid(1);
    EXPECT_EQ(ws.confirm(id, wrong, true, "D1").value("error").toString(), QStringLiteral("确认无效或已过期"));
    const QVariantMap done = ws.confirm(id, nonce, true, "D1");
    EXPECT_EQ(done.value("state").toString(), "completed");
    EXPECT_EQ(done.value("result").toMap().value("sha256").toString(), "abc");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ws.confirm(id, nonce, true, "D1").value("error").toString(), QStringLiteral("确认无效或已过期"));
    EXPECT_EQ(runs, 1);

    const QString late = awaiting("D1");
    const QString lateNonce = nonceOf(late);
    clock += 121;
    EXPECT_EQ(ws.confirm(late, lateNonce, true, "D1").value("error").toString(), QStringLiteral("确认无效或已过期"));
    // The late attempt leaves the job cancelled, and the job's own error says that nothing was
    // executed, unlike the general text returned by confirm().
    const QVariantMap lapsed = ws.job(late, "D1");
    EXPECT_EQ(lapsed.value("state").toString(), "cancelled");
    EXPECT_EQ(lapsed.value("error").toString(), QStringLiteral("确认已过期，未执行"));
    EXPECT_EQ(runs, 1);
}

TEST_F(Workspace, RefusalCancelAndLateResults) {
    const QString refused = awaiting("D1");
    // Passing false is an answer too: it ends the job with a finish time and without calling the
    // action.
    const QVariantMap r = ws.confirm(refused, nonceOf(refused), false, "D1");
    EXPECT_EQ(r.value("state").toString(), "cancelled");
    EXPECT_TRUE(r.contains("finishedAt"));
    EXPECT_EQ(runs, 0);

    const QString running = ws.add("git", "P1", {}, "D1");
    // To another device the job does not exist, for cancelling as well as for reading, and the
    // attempt leaves it running for its owner.
    EXPECT_EQ(ws.cancel(running, "D2").value("error").toString(), QStringLiteral("任务不存在"));
    EXPECT_EQ(ws.job(running, "D2").value("error").toString(), QStringLiteral("任务不存在"));
    EXPECT_EQ(ws.cancel(running, "D1").value("state").toString(), "cancelled");
    // Cancelled is final: neither a late result nor a late request for confirmation may change the
    // record.
    ws.finish(running, QVariantMap{{"late", true}}, std::nullopt);  // dropped
    EXPECT_FALSE(ws.record(running)->contains("result"));
    ws.await(running, {{"summary", "x"}}, [this] { ++runs; });  // dropped too
    EXPECT_EQ(ws.record(running)->value("state").toString(), "cancelled");

    // Asking does not end a build: the owner's editor is asked to stop it,
    // its answer is kept with the job, and the job runs on until the build
    // has ended.
    QStringList asked;
    // Answers at once through the completion. The lambda holds asked by reference, so the queues
    // have to be flushed before this test returns.
    ws.services.adapter = [&](const QString& owner, const QString& action, const QVariantMap&, LBRemoteWorkspace::Completion done) {
        asked << owner + " " + action;
        done(QVariantMap{{"cancelRequested", true}}, std::nullopt);
    };
    const QString build = ws.add("build", "P1", {}, "D1");
    const QVariantMap b = ws.cancel(build, "D1");
    EXPECT_EQ(b.value("state").toString(), "running");
    EXPECT_TRUE(b.value("cancelRequested").toBool());
    // The empty sync block returns only after the blocks queued ahead of it, so an answer put on
    // the serial queue during the drain is stored before the checks.
    fw::drainMainQueue();
    queue.sync([] {});
    EXPECT_EQ(asked, QStringList{"D1/P1 cancel_build"});
    EXPECT_TRUE(ws.record(build)->value("cancellation").toMap().value("cancelRequested").toBool());
    EXPECT_EQ(ws.record(build)->value("state").toString(), "running");

    const QString failed = ws.add("read", "P1", {}, "D1");
    ws.finish(failed, std::nullopt, QStringLiteral("文件不存在"));
    EXPECT_EQ(ws.job(failed, "D1").value("error").toString(), QStringLiteral("文件不存在"));
    // Cancelling a job that has already failed keeps its state. It has no result, and a missing
    // value converts to an empty map.
    const QVariantMap unchanged = ws.cancel(failed, "D1");
    EXPECT_EQ(unchanged.value("state").toString(), "failed");
    EXPECT_EQ(unchanged.value("result").toMap(), QVariantMap());
}

TEST_F(Workspace, CleanScrubsSecretsFromResults) {
    // Key names match whatever their case and separators, but only as whole names: API_Key and
    // private-key go, while api_keys stays.
    const QVariantMap input{
        {"API_Key", "k"},    {"Set-Cookie", "c"}, {"private-key", "p"}, {"Root", "/abs"},
        {"api_keys", "kept"}, {"projects", QVariantList{QVariantMap{{"id", "1"}, {"name", "A"}, {"root", "/x"}}}},
        {"nested", QVariantList{QVariantList{"Authorization: Bearer abcdefghijklmnopq"}, 5, true}},
        {"missing", QVariant()},
    };
    const QVariantMap out = Clean(input).toMap();
    EXPECT_EQ(out.keys(), (QStringList{"api_keys", "missing", "nested", "projects"}));
    // The rule reaches into maps inside lists, so root is dropped here as Root was at the top
    // level.
    EXPECT_EQ(out.value("projects").toList().first().toMap(), (QVariantMap{{"id", "1"}, {"name", "A"}}));
    const QVariantList nested = out.value("nested").toList();
    // A credential two lists deep is found by its text, as it has no telling key, and the whole
    // string is replaced. The number beside it keeps its value.
    EXPECT_EQ(nested.first().toList().first().toString(), QStringLiteral("[已隐藏疑似凭据]"));
    EXPECT_EQ(nested.at(1).toInt(), 5);
    // A null value keeps its key instead of vanishing from the map.
    EXPECT_TRUE(out.value("missing").isNull());
}

TEST_F(Workspace, DownloadLinksBelongToOneDeviceForFiveMinutes) {
    QTemporaryDir dir;
    const QString file = dir.filePath("out.deb");
    ASSERT_TRUE(fw::Files::writeAtomically(file, "deb"));
    const QVariantMap link = ws.registerDownload(file, std::nullopt, "D1");
    EXPECT_EQ(link.value("name").toString(), "out.deb");
    const QString id = link.value("url").toString().mid(QStringLiteral("/api/v1/download/").size());
    ASSERT_EQ(id.size(), 64);
    // Unlike a confirmation nonce, a link can be used again until it expires.
    for (int i = 0; i < 2; ++i) {
        const LBRemoteReply reply = ws.download(id, "D1");
        EXPECT_EQ(reply.value("status").toInt(), 200);
        EXPECT_EQ(reply.value("filePath").toString(), file);
        EXPECT_EQ(reply.value("headers").toMap().value("Content-Disposition").toString(), "attachment");
    }
    EXPECT_EQ(ws.download(id, "D2").value("status").toInt(), 404);
    QFile::remove(file);
    // The path now holds a symlink, so the still valid link is answered with a changed-type
    // message instead of being followed.
    ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), file));
    EXPECT_TRUE(ws.download(id, "D1").value("body").toByteArray().contains("类型已变化"));
    // The symlink is still in place, yet the answer now speaks of expiry, so age is judged before
    // the file.
    clock += 301;
    EXPECT_TRUE(ws.download(id, "D1").value("body").toByteArray().contains("下载链接已过期"));
}

TEST_F(Workspace, TemporaryFoldersOfDownloadsGoWithTheirLinks) {
    QTemporaryDir dir;
    const auto folder = [&](const QString& name) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(fw::Files::createDirectories(path) && fw::Files::writeAtomically(path + "/project.zip", "zip"));
        return path;
    };
    const QString expired = folder("RemoteExport-1"), revoked = folder("RemoteExport-2"), stopped = folder("RemoteClassDump-3");
    // The last argument ties the folder to the link, so the folder is deleted when the link goes.
    const QString first = ws.registerDownload(expired + "/project.zip", std::nullopt, "D1", expired).value("url").toString();
    clock += 200;
    ws.registerDownload(revoked + "/project.zip", std::nullopt, "D2", revoked);
    ws.registerDownload(stopped + "/project.zip", std::nullopt, "D1", stopped);
    clock += 101;  // only the first link is past its five minutes
    // Passing the limit deletes nothing by itself: the first link is 301 seconds old and its
    // folder still stands. The next download call removes it, while the links aged 101 seconds
    // keep theirs.
    EXPECT_TRUE(QFile::exists(expired + "/project.zip"));
    EXPECT_EQ(ws.download(first.section('/', -1), "D1").value("status").toInt(), 404);
    EXPECT_FALSE(QFile::exists(expired));
    EXPECT_TRUE(QFile::exists(revoked + "/project.zip"));
    ws.revoke(QString("D2"));
    EXPECT_FALSE(QFile::exists(revoked));
    EXPECT_TRUE(QFile::exists(stopped + "/project.zip"));
    ws.stop();
    EXPECT_FALSE(QFile::exists(stopped));
}

TEST_F(Workspace, RevokeAndStopDropADevicesState) {
    QTemporaryDir dir;
    const QString upload1 = dir.filePath("u1"), upload2 = dir.filePath("u2");
    ASSERT_TRUE(fw::Files::writeAtomically(upload1, "1"));
    ASSERT_TRUE(fw::Files::writeAtomically(upload2, "2"));
    // Both accessors give access to the live tables, so the test can seed them directly. Owner
    // keys have the form device/project.
    ws.uploads()["a"] = QVariantMap{{"device", "D1"}, {"path", upload1}};
    ws.uploads()["b"] = QVariantMap{{"device", "D2"}, {"path", upload2}};
    ws.owners()["D1/P1"] = QVariantMap{{"remoteAutosaveGrant", "g"}, {"vuzeSessionGrants", QVariantMap{{"s", true}}}, {"editor", 1}};
    ws.owners()["D2/P1"] = QVariantMap{{"remoteAutosaveGrant", "g"}};
    const QString mine = awaiting("D1"), theirs = awaiting("D2");
    // Points at the other device's upload, which survives the revocation, so the 404 below comes
    // from the lost link and not from a missing file.
    const QString link = ws.registerDownload(upload2, QString("x"), "D1").value("url").toString().section('/', -1);

    ws.revoke(QString("D1"));
    EXPECT_EQ(ws.record(mine)->value("state").toString(), "cancelled");
    EXPECT_EQ(ws.record(theirs)->value("state").toString(), "awaiting_confirmation");
    EXPECT_FALSE(QFile::exists(upload1));
    EXPECT_TRUE(QFile::exists(upload2));
    // Only the two grants are taken away; the rest of the owner's entry stays.
    EXPECT_EQ(ws.owners().value("D1/P1").toMap(), (QVariantMap{{"editor", 1}}));
    EXPECT_TRUE(ws.owners().value("D2/P1").toMap().contains("remoteAutosaveGrant"));
    EXPECT_EQ(ws.download(link, "D1").value("status").toInt(), 404);

    // Stopping does for the remaining device what revoking did for the first, and also moves the
    // generation on by one.
    const quint64 before = ws.generation();
    ws.stop();
    EXPECT_EQ(ws.generation(), before + 1);
    EXPECT_EQ(ws.record(theirs)->value("state").toString(), "cancelled");
    EXPECT_FALSE(QFile::exists(upload2));
    EXPECT_TRUE(ws.uploads().isEmpty());
}
