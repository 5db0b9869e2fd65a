// The root version catalogue: the stored choice per environment key, the
// verified-archive test, and downloads from a loopback HTTPS release server
// of our own (the next version's archive made by scripts/guest-root) with
// resume, refusal of redirects, wrong digests and oversized transfers.
#include <gtest/gtest.h>

#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVRootCatalog.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/HttpClient.h"
#include "tests/App/AI/Sandbox/RootReleaseServer.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>


using hvai::HVAIZIVRootCatalog;
using ziv_test::kNextPath;
using ziv_test::ReleaseServer;

namespace {

const QString kKey = QString(64, QLatin1Char('a'));
struct Outcome {
    bool done = false;
    int calls = 0;
    fw::Error error;
    QList<double> fractions;
};

class RootCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedHome_ = qgetenv("FERNWICK_HOME");
        qputenv("FERNWICK_HOME", home_.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        server_.serveCatalogue();
        ASSERT_FALSE(server_.archive.isEmpty()) << "scripts/guest-root makes the next version's archive";
    }
    void TearDown() override {
        server_.release = true;
        HVAIZIVRootCatalog::shared().cancelDownload();
        SpinUntil([] { return HVAIZIVRootCatalog::shared().downloadingIdentifier().isEmpty(); }, 10000);
        qputenv("FERNWICK_HOME", savedHome_);
        fw::Defaults::resetStandardForTesting();
        fw::HttpClient::shared().setDefaultExtraCAFile({});
    }
    static void start(const QString& id, Outcome& o) {
        HVAIZIVRootCatalog::shared().download(
            id, [&o](double f) { o.fractions << f; },
            [&o](const fw::Error& e) {
                o.error = e;
                o.calls++;
                o.done = true;
            });
    }
    static Outcome download(const QString& id) {
        Outcome o;
        start(id, o);
        EXPECT_TRUE(SpinUntil([&] { return o.done; }, 30000));
        Spin(50);  // a second completion would arrive here
        return o;
    }
    static QString file(const char* suffix) {
        return QDir(HVAIZIVRootCatalog::catalogDirectory()).filePath(QStringLiteral("alpine-3.22.0") + QLatin1String(suffix));
    }
    static bool cached(const char* id) { return HVAIZIVRootCatalog::cacheInfo(QLatin1String(id)).value("cached").toBool(); }

    QTemporaryDir home_;
    QByteArray savedHome_;
    ReleaseServer server_;
};

TEST_F(RootCatalogTest, SelectionFallsBackToTheBundledVersionAndChoicesNeedAVerifiedArchive) {
    const QVariantList list = HVAIZIVRootCatalog::catalog();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toMap().value("id").toString(), "alpine-3.21.0");
    EXPECT_TRUE(list[0].toMap().value("bundled").toBool());
    EXPECT_EQ(list[1].toMap().value("url").toString(), server_.server.url(QLatin1String(kNextPath)).toString());
    EXPECT_NE(list[0].toMap().value("sha256"), list[1].toMap().value("sha256"));
    EXPECT_EQ(list[1].toMap().value("sha256").toString().size(), 64);

    fw::Defaults& defaults = fw::Defaults::standard();
    // Nothing stored, an invalid key, a version the list no longer has.
    EXPECT_EQ(HVAIZIVRootCatalog::selection(kKey).value("id").toString(), "alpine-3.21.0");
    EXPECT_EQ(HVAIZIVRootCatalog::selection(QStringLiteral("ABC")).value("id").toString(), "alpine-3.21.0");
    defaults.set(QStringLiteral("LumbraRootVersion-") + kKey, QStringLiteral("alpine-3.1.0"));
    EXPECT_EQ(HVAIZIVRootCatalog::selection(kKey).value("id").toString(), "alpine-3.21.0");
    defaults.set(QStringLiteral("LumbraRootVersion-") + kKey, QVariant());

    // The bundled archive passes the same test as a downloaded one.
    const QVariantMap bundled = HVAIZIVRootCatalog::cacheInfo(QStringLiteral("alpine-3.21.0"));
    EXPECT_TRUE(bundled.value("cached").toBool());
    EXPECT_TRUE(bundled.value("bundled").toBool());
    EXPECT_GT(bundled.value("bytes").toLongLong(), 0);
    EXPECT_TRUE(HVAIZIVRootCatalog::cacheInfo(QStringLiteral("debian")).isEmpty());
    EXPECT_FALSE(cached("alpine-3.22.0"));
    fw::Error error;
    EXPECT_TRUE(HVAIZIVRootCatalog::archive(kKey, &error).endsWith("zIV/alpine-minirootfs-3.21.0-aarch64.tar.gz"));

    struct Case {
        QString id, key, message;
    } cases[] = {
        {"alpine-3.22.0", kKey.left(63) + "A", "会话标识无效"},
        {"alpine-9.0", kKey, "版本不在内置官方目录中"},
        {"alpine-3.22.0", kKey, "rootfs 缺失或官方固定哈希不符；未切换环境。"},
    };
    for (const Case& c : cases) {
        error = {};
        EXPECT_FALSE(HVAIZIVRootCatalog::select(c.id, c.key, &error)) << c.id.toStdString();
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.domain, "Lumbra.RootCatalog");
    }
    // The refused choice left nothing stored; a wrong file under the
    // archive's name, or a link to the right one, is no archive either.
    EXPECT_FALSE(defaults.hasStoredValue(QStringLiteral("LumbraRootVersion-") + kKey));
    ASSERT_TRUE(HVAIZIVRootCatalog::select(QStringLiteral("alpine-3.21.0"), kKey, &error));
    QFile wrong(file(".tar.gz"));
    ASSERT_TRUE(wrong.open(QIODevice::WriteOnly));
    wrong.write("not the archive");
    wrong.close();
    EXPECT_FALSE(HVAIZIVRootCatalog::select(QStringLiteral("alpine-3.22.0"), kKey, &error));
    QFile::remove(file(".tar.gz"));
    QFile real(home_.filePath("elsewhere.tar.gz"));
    ASSERT_TRUE(real.open(QIODevice::WriteOnly));
    real.write(server_.archive);
    real.close();
    ASSERT_TRUE(QFile::link(real.fileName(), file(".tar.gz")));
    EXPECT_FALSE(cached("alpine-3.22.0"));
    EXPECT_FALSE(HVAIZIVRootCatalog::select(QStringLiteral("alpine-3.22.0"), kKey, &error));
    EXPECT_EQ(defaults.string(QStringLiteral("LumbraRootVersion-") + kKey), "alpine-3.21.0");
}

TEST_F(RootCatalogTest, DownloadVerifiesInstallsOnceAndThenServesFromTheCache) {
    Outcome bundled = download(QStringLiteral("alpine-3.21.0"));
    EXPECT_EQ(bundled.error.message, "请选择可下载的官方版本");
    EXPECT_EQ(download(QStringLiteral("alpine-9")).error.message, "请选择可下载的官方版本");

    Outcome first;
    start(QStringLiteral("alpine-3.22.0"), first);
    // A second request while one runs is refused at once; the first goes on.
    Outcome second;
    start(QStringLiteral("alpine-3.22.0"), second);
    EXPECT_TRUE(second.done);
    EXPECT_EQ(second.error.message, "已有版本下载，请先等待或取消");
    fw::Error error;
    EXPECT_FALSE(HVAIZIVRootCatalog::removeArchive(QStringLiteral("alpine-3.22.0"), &error));
    EXPECT_EQ(error.message, "内置资源或正在下载的归档不可删除");
    ASSERT_TRUE(SpinUntil([&] { return first.done; }, 30000));
    Spin(50);
    EXPECT_FALSE(first.error) << first.error.describe().toStdString();
    EXPECT_EQ(first.calls, 1);
    ASSERT_FALSE(first.fractions.isEmpty());
    EXPECT_DOUBLE_EQ(first.fractions.last(), 1.0);
    EXPECT_TRUE(cached("alpine-3.22.0"));
    EXPECT_FALSE(QFile::exists(file(".resume")));
    EXPECT_FALSE(QFile::exists(file(".tar.gz.staging")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(HVAIZIVRootCatalog::catalogDirectory()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Verified now: no traffic, and the choice can be stored.
    const int requests = server_.archiveRequests();
    EXPECT_FALSE(download(QStringLiteral("alpine-3.22.0")).error);
    EXPECT_EQ(server_.archiveRequests(), requests);
    ASSERT_TRUE(HVAIZIVRootCatalog::select(QStringLiteral("alpine-3.22.0"), kKey, &error)) << error.describe().toStdString();
    EXPECT_EQ(HVAIZIVRootCatalog::archive(kKey, &error), file(".tar.gz"));

    EXPECT_FALSE(HVAIZIVRootCatalog::removeArchive(QStringLiteral("alpine-3.21.0"), &error));
    EXPECT_TRUE(HVAIZIVRootCatalog::removeArchive(QStringLiteral("alpine-3.22.0"), &error));
    EXPECT_FALSE(QFile::exists(file(".tar.gz")));
    EXPECT_TRUE(HVAIZIVRootCatalog::removeArchive(QStringLiteral("alpine-3.22.0"), &error));  // nothing left: still fine
    EXPECT_TRUE(HVAIZIVRootCatalog::archive(kKey, &error).isEmpty());
}

TEST_F(RootCatalogTest, FailedTransfersInstallNothingAndFinishOnce) {
    struct Case {
        ReleaseServer::Mode mode;
        QString message;
    } cases[] = {
        {ReleaseServer::Redirect, "HTTP 状态或官方 SHA-256 校验失败，未安装下载内容。"},
        {ReleaseServer::Corrupt, "HTTP 状态或官方 SHA-256 校验失败，未安装下载内容。"},
        {ReleaseServer::Endless, "rootfs 下载超过32 MiB，已停止"},
    };
    for (const Case& c : cases) {
        server_.mode = c.mode;
        const Outcome o = download(QStringLiteral("alpine-3.22.0"));
        EXPECT_EQ(o.error.message, c.message) << c.mode;
        EXPECT_EQ(o.calls, 1);
        EXPECT_FALSE(QFile::exists(file(".tar.gz"))) << c.mode;
        EXPECT_FALSE(QFile::exists(file(".resume"))) << c.mode;
        EXPECT_FALSE(QFile::exists(file(".tar.gz.staging"))) << c.mode;
    }
    // Without an announced length the fraction stays 0 until the end.
    server_.mode = ReleaseServer::Unannounced;
    const Outcome o = download(QStringLiteral("alpine-3.22.0"));
    EXPECT_FALSE(o.error) << o.error.describe().toStdString();
    ASSERT_FALSE(o.fractions.isEmpty());
    for (double f : o.fractions) EXPECT_EQ(f, 0.0);
    EXPECT_TRUE(cached("alpine-3.22.0"));
}

TEST_F(RootCatalogTest, CancelKeepsResumeDataAndTheNextDownloadContinues) {
    HVAIZIVRootCatalog::shared().cancelDownload();  // idle: nothing happens
    server_.mode = ReleaseServer::Stall;
    Outcome o;
    start(QStringLiteral("alpine-3.22.0"), o);
    // Everything the server sent before it stalled has arrived.
    const double sent = 100000.0 / server_.archive.size();
    ASSERT_TRUE(SpinUntil([&] { return !o.fractions.isEmpty() && o.fractions.last() >= sent; }, 20000));
    HVAIZIVRootCatalog::shared().cancelDownload();
    ASSERT_TRUE(SpinUntil([&] { return o.done; }, 10000));
    EXPECT_EQ(o.error.message, "下载已取消，可再次选择继续下载");
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(file(".resume")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    server_.mode = ReleaseServer::Whole;
    const Outcome resumed = download(QStringLiteral("alpine-3.22.0"));
    EXPECT_FALSE(resumed.error) << resumed.error.describe().toStdString();
    const auto requests = server_.server.requests();
    EXPECT_EQ(requests.back().header("Range"), "bytes=100000-");
    EXPECT_EQ(requests.back().header("If-Range"), "\"v1\"");
    EXPECT_TRUE(cached("alpine-3.22.0"));
    EXPECT_FALSE(QFile::exists(file(".resume")));
}

TEST_F(RootCatalogTest, UnusableResumeDataStartsFromTheBeginning) {
    const QString bigger = home_.filePath("big.resume");
    for (int variant = 0; variant < 2; variant++) {
        server_.mode = ReleaseServer::Stall;
        server_.release = false;
        Outcome o;
        start(QStringLiteral("alpine-3.22.0"), o);
        ASSERT_TRUE(SpinUntil([&] { return !o.fractions.isEmpty() && o.fractions.last() > 0; }, 20000));
        HVAIZIVRootCatalog::shared().cancelDownload();
        ASSERT_TRUE(SpinUntil([&] { return o.done; }, 10000));
        ASSERT_TRUE(QFile::exists(file(".resume")));
        if (variant == 0) {
            // Over 1 MiB.
            QFile f(file(".resume"));
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write(QByteArray(1048577, ' '));
        } else {
            // A link to a resume file.
            ASSERT_TRUE(QFile::rename(file(".resume"), bigger));
            ASSERT_TRUE(QFile::link(bigger, file(".resume")));
        }
        server_.mode = ReleaseServer::Whole;
        const Outcome again = download(QStringLiteral("alpine-3.22.0"));
        EXPECT_FALSE(again.error) << variant;
        EXPECT_TRUE(server_.server.requests().back().header("Range").isEmpty()) << variant;
        fw::Error error;
        ASSERT_TRUE(HVAIZIVRootCatalog::removeArchive(QStringLiteral("alpine-3.22.0"), &error));
        EXPECT_FALSE(fw::Files::exists(file(".resume")));
    }
}

// The sandbox's inventory names an environment by the catalogue version
// whose digest its root was imported from.
TEST_F(RootCatalogTest, TheInventoryNamesEnvironmentsByTheirCatalogueVersion) {
    hvai::HVAIZIVEnvironment::setRootCatalog(HVAIZIVRootCatalog::environmentAccess());
    const QString base = fw::Files::resolvedPath(home_.path()) + "/base";
    const QVariantList list = HVAIZIVRootCatalog::catalog();
    const QString digests[] = {list[1].toMap().value("sha256").toString(), list[0].toMap().value("sha256").toString()};
    for (int i = 0; i < 2; i++) {
        const QString root = base + "/" + QString(64, QLatin1Char(i ? 'b' : 'a'));
        ASSERT_TRUE(QDir().mkpath(root + "/data"));
        QFile db(root + "/fsmeta.db");
        ASSERT_TRUE(db.open(QIODevice::WriteOnly));
        ASSERT_TRUE(fw::Files::writeAtomically(root + "/.lumbra-rootfs-v1", digests[i].toUtf8()));
    }
    const QVariantList sessions = hvai::HVAIZIVEnvironment::inventoryAtBase(base).value("sessions").toList();
    hvai::HVAIZIVEnvironment::setRootCatalog({});
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0].toMap().value("version").toString(), "Lumbra Linux 3.22.0");
    EXPECT_EQ(sessions[1].toMap().value("version").toString(), "Lumbra Linux 3.21.0");
}

}  // namespace
