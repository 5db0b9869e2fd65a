// Downloadable resources against a loopback HTTPS mirror of our own: one
// download per resource however many wait, the manifest's size and digest
// enforced before anything is kept, cancel and removal.
#include <gtest/gtest.h>

#include "App/AI/Sandbox/LBResourceStore.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "tests/App/AI/Sandbox/MirrorServer.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>


using hvai::LBResourceStore;

namespace {

// A bundle of the test's own holding "DownloadResources.json", and the
// client trusting the mirror's private certificate authority.
class ResourceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = qgetenv("FERNWICK_BUNDLE");
        savedHome_ = qgetenv("FERNWICK_HOME");
        qputenv("FERNWICK_BUNDLE", bundle_.path().toUtf8());
        // Cases of this program run side by side: downloads go to a
        // container of this case's own.
        qputenv("FERNWICK_HOME", home_.path().toUtf8());
        fw::HttpClient::shared().setDefaultExtraCAFile(fwtest::LoopbackCertificates()->filePath("ca.pem"));
        QDir(LBResourceStore::directory()).removeRecursively();
    }
    void TearDown() override {
        qputenv("FERNWICK_BUNDLE", saved_);
        qputenv("FERNWICK_HOME", savedHome_);
        fw::HttpClient::shared().setDefaultExtraCAFile({});
    }
    void catalog(const QVariantList& entries) {
        QFile f(bundle_.filePath("DownloadResources.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fw::JSON::write(entries));
    }
    static QVariantMap entry(const QString& id, const QByteArray& bytes, const QString& url) {
        return {{"id", id}, {"file", id + ".tar"}, {"sha256", fw::Sha256Hex(bytes)}, {"bytes", (qint64)bytes.size()}, {"url", url}};
    }
    struct Outcome {
        bool done = false;
        QString path;
        fw::Error error;
    };
    static void fetch(const QString& id, Outcome& o) {
        LBResourceStore::shared().fetch(id, [&o](const QString& path, const fw::Error& e) {
            o.path = path;
            o.error = e;
            o.done = true;
        });
    }
    static Outcome fetchNow(const QString& id) {
        Outcome o;
        fetch(id, o);
        EXPECT_TRUE(SpinUntil([&] { return o.done; }, 20000));
        return o;
    }
    static QByteArray contents(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir bundle_, home_;
    QByteArray saved_, savedHome_;
};

TEST_F(ResourceStoreTest, OneVerifiedDownloadServesEveryWaiter) {
    ziv_test::Mirror mirror;
    mirror.archive = QByteArray(300000, 'a') + "tail";
    catalog({entry("developer-tools", mirror.archive, mirror.url("/slow.tar"))});
    QStringList states;
    auto* center = &fw::NotificationCenter::defaultCenter();
    auto token = center->addObserver(hvai::LBResourceStatusChanged, [&](const fw::Notification&) {
        const QString s = LBResourceStore::shared().status("developer-tools").value("state").toString();
        if (states.isEmpty() || states.last() != s) states << s;
    });
    Outcome first, second;
    fetch("developer-tools", first);
    fetch("developer-tools", second);
    ASSERT_TRUE(SpinUntil([&] { return mirror.server.requests().size() == 1; }, 10000));
    mirror.release = true;
    ASSERT_TRUE(SpinUntil([&] { return first.done && second.done; }, 20000));
    ASSERT_FALSE(first.error) << first.error.describe().toStdString();
    EXPECT_EQ(first.path, second.path);
    EXPECT_EQ(contents(first.path), mirror.archive);
    EXPECT_EQ(mirror.server.requests().size(), 1u);
    EXPECT_EQ(mirror.server.requests()[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(QFileInfo(first.path).permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    SpinUntil([&] { return states.contains("downloaded"); }, 5000);
    EXPECT_EQ(states.first(), "checking");
    EXPECT_TRUE(states.contains("downloading"));
    EXPECT_TRUE(states.contains("verifying"));
    EXPECT_EQ(states.last(), "downloaded");

    // Present and intact: no request at all.
    Outcome again = fetchNow("developer-tools");
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(mirror.server.requests().size(), 1u);
    EXPECT_TRUE(LBResourceStore::verifiedPath("developer-tools"));
    // No partial file is left behind.
    EXPECT_EQ(QDir(LBResourceStore::directory()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    fw::Error error;
    ASSERT_TRUE(LBResourceStore::shared().remove("developer-tools", &error)) << error.describe().toStdString();
    EXPECT_FALSE(QFileInfo::exists(first.path));
    EXPECT_EQ(LBResourceStore::shared().status("developer-tools").value("state"), "notDownloaded");
    EXPECT_FALSE(LBResourceStore::shared().remove("no-such", &error));
    EXPECT_EQ(error.message, "资源标识无效");
    center->removeObserver(token);
}

// Every way a download can be wrong ends in a clear failure and keeps no
// file; a stored good copy is never replaced by a bad one.
TEST_F(ResourceStoreTest, RefusedDownloads) {
    ziv_test::Mirror mirror;
    mirror.archive = "archive bytes";
    QByteArray other = "other bytes!!";
    catalog({entry("good", mirror.archive, mirror.url("/archive.tar")),
             entry("plain", mirror.archive, QString(mirror.url("/archive.tar")).replace("https:", "http:")),
             entry("user", mirror.archive, QString(mirror.url("/archive.tar")).replace("https://", "https://me@")),
             entry("more", mirror.archive, mirror.url("/announced-more.tar")),
             entry("unannounced", mirror.archive, mirror.url("/unannounced.tar")),
             entry("moved", mirror.archive, mirror.url("/moved.tar")),
             entry("missing", mirror.archive, mirror.url("/none.tar")),
             QVariantMap{{"id", "good"}, {"file", "good.tar"}, {"sha256", fw::Sha256Hex(other)}, {"bytes", 13}, {"url", mirror.url("/archive.tar")}},
             QVariantMap{{"id", "bad-file"}, {"file", "../x.tar"}, {"sha256", fw::Sha256Hex(other)}, {"bytes", 13}, {"url", mirror.url("/archive.tar")}}});
    struct Case {
        const char* id;
        QString message;
    } cases[] = {
        {"plain", "下载清单无效；没有发起请求。"},
        {"user", "下载清单无效；没有发起请求。"},
        {"bad-file", "下载清单无效；没有发起请求。"},
        {"more", "下载大小超过固定清单，已拒绝安装。"},
        {"unannounced", "下载大小超过固定清单，已拒绝安装。"},
        {"moved", "官网资源下载失败 HTTP 302；请确认资源已部署后重试。"},
        {"missing", "官网资源下载失败 HTTP 404；请确认资源已部署后重试。"},
    };
    for (const Case& c : cases) {
        const size_t before = mirror.server.requests().size();
        Outcome o = fetchNow(c.id);
        EXPECT_TRUE(o.path.isEmpty()) << c.id;
        EXPECT_EQ(o.error.message, c.message) << c.id;
        EXPECT_EQ(o.error.domain, hvai::kLBResourceErrorDomain);
        if (c.message.startsWith("下载清单无效")) {
            EXPECT_EQ(mirror.server.requests().size(), before) << c.id;
            EXPECT_EQ(LBResourceStore::shared().status(c.id).value("state"), "notDownloaded") << c.id;
        } else {
            EXPECT_EQ(LBResourceStore::shared().status(c.id).value("state"), "failed") << c.id;
        }
    }
    EXPECT_EQ(QDir(LBResourceStore::directory()).entryList(QDir::Files | QDir::Hidden).size(), 0);

    // The first entry of an id wins; a download whose digest does not match
    // leaves the good stored copy as it was.
    Outcome good = fetchNow("good");
    ASSERT_FALSE(good.error) << good.error.describe().toStdString();
    catalog({QVariantMap{{"id", "good"}, {"file", "good.tar"}, {"sha256", fw::Sha256Hex(other)}, {"bytes", 13}, {"url", mirror.url("/archive.tar")}}});
    EXPECT_EQ(fetchNow("good").error.message, "下载资源大小或 SHA-256 不符，未安装；可重试。");
    EXPECT_EQ(contents(good.path), mirror.archive);
    fw::Error error;
    EXPECT_FALSE(LBResourceStore::verifiedPath("good", &error));
    EXPECT_EQ(error.message, "资源 SHA-256 校验失败，请删除下载并重试。");
}

TEST_F(ResourceStoreTest, CancelAndRemovalWhileDownloading) {
    ziv_test::Mirror mirror;
    mirror.archive = QByteArray(100000, 'z');
    catalog({entry("reverse-tools", mirror.archive, mirror.url("/slow.tar"))});
    Outcome o;
    fetch("reverse-tools", o);
    ASSERT_TRUE(SpinUntil([&] { return LBResourceStore::shared().status("reverse-tools").value("state") == "downloading"; }, 10000));
    fw::Error error;
    EXPECT_FALSE(LBResourceStore::shared().remove("reverse-tools", &error));
    EXPECT_EQ(error.message, "资源正在下载或校验，请先取消或等待完成。");
    LBResourceStore::shared().cancel("reverse-tools");
    ASSERT_TRUE(SpinUntil([&] { return o.done; }, 10000));
    EXPECT_EQ(o.error.message, "下载已取消，可点击重试。");
    EXPECT_EQ(LBResourceStore::shared().status("reverse-tools").value("state"), "failed");
    mirror.release = true;
    EXPECT_EQ(QDir(LBResourceStore::directory()).entryList(QDir::Files | QDir::Hidden).size(), 0);
    // A cancelled fetch can start again and completes.
    Outcome retry = fetchNow("reverse-tools");
    EXPECT_FALSE(retry.error) << retry.error.describe().toStdString();
}

}  // namespace
