#include "App/Build/SDKPreparation.h"

#include "App/Build/BuildFiles.h"
#include "BuildTestSupport.h"
#include "Platform/Foundation/Plist.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace fw::build;
using namespace buildtest;

namespace {

class SDKPreparation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        bundle = tmp.path() + "/bundle";
        caches = tmp.path() + "/caches";
        const QString src = tmp.path() + "/sdksrc";
        writeFile(src + "/SDKSettings.plist", fw::PlistWrite(QVariantMap{{"Version", "16.4"}}));
        writeFile(src + "/usr/include/stdio.h", "int printf(const char*, ...);\n");
        QDir().mkpath(bundle);
        ProcResult z = run("zip", {"-qr", bundle + "/SDK.zip", "."}, src);
        ASSERT_EQ(z.exit, 0) << z.out.toStdString();
        digest = SHA256Hex(readFile(bundle + "/SDK.zip"));
        writeFile(bundle + "/SDKResource.plist", fw::PlistWrite(QVariantMap{{"sha256", digest}}));
    }
    static qulonglong inode(const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
    }
    QTemporaryDir tmp;
    QString bundle, caches, digest;
};

}  // namespace

TEST(SDKSettings, ValidatesVersionAndTarget) {
    auto none = [](const QString&) { return QVariant(); };
    struct Case { QVariantMap options; QString error; };
    const Case cases[] = {
        {{}, ""},
        {{{"deploymentTarget", "15.0.1"}}, ""},
        {{{"sdkVersion", "26.0"}, {"deploymentTarget", "16.5"}}, ""},
        {{{"deploymentTarget", "15"}}, "最低系统版本格式如 15.0、16.4 或 26.0"},
        {{{"deploymentTarget", "100.0"}}, "最低系统版本格式如 15.0、16.4 或 26.0"},
        {{{"deploymentTarget", "16.5"}}, "最低系统版本应在 15.0 到 16.4 之间；这是当前内嵌工具链支持范围。"},
        {{{"deploymentTarget", "14.9"}}, "最低系统版本应在 15.0 到 16.4 之间；这是当前内嵌工具链支持范围。"},
        {{{"sdkVersion", 16.4}}, "SDK 请选择 iOS 16.4 或 26.0"},
        {{{"sdkVersion", "17.0"}}, "SDK 请选择 iOS 16.4 或 26.0"},
    };
    for (const Case& c : cases) {
        fw::Error e;
        auto s = FWKSDKBuildSettings(c.options, none, &e);
        EXPECT_EQ(s.has_value(), c.error.isEmpty()) << c.error.toStdString();
        EXPECT_EQ(e.message, c.error);
        if (!c.error.isEmpty()) EXPECT_TRUE(e.is("HolvaneSDK", 4));
    }
    auto s = FWKSDKBuildSettings({}, none, nullptr);
    EXPECT_EQ(*s, (QVariantMap{{"sdkVersion", "16.4"}, {"deploymentTarget", "15.0"}}));
}

TEST_F(SDKPreparation, UnpacksOnceForConcurrentCallers) {
    std::vector<std::thread> threads;
    QString paths[4];
    qulonglong inodes[4] = {};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            paths[i] = FWKPrepareSelectedSDK(bundle, caches, "16.4", nullptr);
            inodes[i] = inode(paths[i]);
        });
    for (auto& t : threads) t.join();
    const QString expected = caches + "/HolvaneSDK/" + digest;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(paths[i], expected);
        EXPECT_EQ(inodes[i], inodes[0]) << "unpacked more than once";
    }
    EXPECT_EQ(readFile(expected + "/.complete"), digest.toUtf8());
    EXPECT_EQ(QDir(caches + "/HolvaneSDK").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{digest});
    EXPECT_TRUE(FWKSDKIsInstalled(bundle, caches, "16.4"));

    // A marker with a trailing line feed does not count: unpacked again.
    writeFile(expected + "/.complete", digest.toUtf8() + "\n");
    EXPECT_EQ(FWKPrepareSDK(bundle, caches, nullptr), expected);
    EXPECT_NE(inode(expected), inodes[0]);
}

TEST_F(SDKPreparation, DamagedResourcesAreReported) {
    struct Case { const char* what; std::function<void()> damage; qint64 code; QString message; };
    const Case cases[] = {
        {"upper-case digest", [&] { writeFile(bundle + "/SDKResource.plist",
                                      fw::PlistWrite(QVariantMap{{"sha256", digest.toUpper()}})); },
         1, "内置 SDK 清单损坏，请重新安装软件。"},
        {"digest mismatch", [&] { writeFile(bundle + "/SDKResource.plist",
                                    fw::PlistWrite(QVariantMap{{"sha256", QString(64, 'a')}})); },
         2, "内置 SDK 校验失败，请重新安装软件。"},
        {"no stdio.h", [&] {
             const QString src = tmp.path() + "/bad";
             writeFile(src + "/SDKSettings.plist", fw::PlistWrite(QVariantMap{{"Version", "16.4"}}));
             QFile::remove(bundle + "/SDK.zip");
             run("zip", {"-qr", bundle + "/SDK.zip", "."}, src);
             writeFile(bundle + "/SDKResource.plist",
                       fw::PlistWrite(QVariantMap{{"sha256", SHA256Hex(readFile(bundle + "/SDK.zip"))}}));
         }, 3, "内置 SDK 缺少必要头文件。"},
    };
    for (const Case& c : cases) {
        c.damage();
        fw::Error e;
        EXPECT_TRUE(FWKPrepareSelectedSDK(bundle, caches, "16.4", &e).isEmpty()) << c.what;
        EXPECT_TRUE(e.is("HolvaneSDK", c.code)) << c.what << " " << e.describe().toStdString();
        EXPECT_EQ(e.message, c.message) << c.what;
    }
    const QStringList left = QDir(caches + "/HolvaneSDK").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_TRUE(left.isEmpty()) << left.join(',').toStdString();
    fw::Error e;
    EXPECT_TRUE(FWKPrepareSelectedSDK(bundle, caches, "17.0", &e).isEmpty());
    EXPECT_EQ(e.message, "内置 SDK 版本不受支持");
    // SDK 26.0 without its archive and manifest is not offered by this app
    // (not a damaged install); with a damaged manifest it is.
    EXPECT_TRUE(FWKPrepareSelectedSDK(bundle, caches, "26.0", &e).isEmpty());
    EXPECT_TRUE(e.is("HolvaneSDK", 4)) << e.describe().toStdString();
    EXPECT_EQ(e.message, "内置 SDK 版本不受支持");
    EXPECT_FALSE(FWKSDKIsInstalled(bundle, caches, "26.0"));
    writeFile(bundle + "/SDK26Resource.plist", "not a property list");
    EXPECT_TRUE(FWKPrepareSelectedSDK(bundle, caches, "26.0", &e).isEmpty());
    EXPECT_TRUE(e.is("HolvaneSDK", 1)) << e.describe().toStdString();
    EXPECT_EQ(e.message, "内置 SDK 清单损坏，请重新安装软件。");
    writeFile(bundle + "/SDK26Resource.plist", fw::PlistWrite(QVariantMap{{"sha256", QString(64, 'b')}}));
    EXPECT_TRUE(FWKPrepareSelectedSDK(bundle, caches, "26.0", &e).isEmpty());
    EXPECT_EQ(e.message, "请先从“安装工具”下载 iOS 26.0 SDK。");
    EXPECT_FALSE(FWKSDKIsInstalled(bundle, caches, "26.0"));
}

TEST_F(SDKPreparation, DownloadedSDK26IsUnpackedIntoItsOwnFolder) {
    const QString src = tmp.path() + "/sdk26";
    writeFile(src + "/SDKSettings.plist", fw::PlistWrite(QVariantMap{{"Version", "26.0"}}));
    writeFile(src + "/usr/include/stdio.h", "int printf(const char*, ...);\n");
    const QString archive = tmp.path() + "/downloads/sdk26.zip";
    QDir().mkpath(tmp.path() + "/downloads");
    ASSERT_EQ(run("zip", {"-qr", archive, "."}, src).exit, 0);
    const QString digest26 = SHA256Hex(readFile(archive));
    writeFile(bundle + "/SDK26Resource.plist", fw::PlistWrite(QVariantMap{{"sha256", digest26}}));
    std::atomic<int> fetches = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    SDKResourceStore store;
    store.directory = [&] { return tmp.path() + "/downloads"; };
    store.verifiedPath = [](const QString&) { return QString(); };
    store.fetch = [&](const QString& resource, std::function<void(QString, fw::Error)> done) {
        ++fetches;
        EXPECT_EQ(resource, "sdk26");
        std::thread([done, archive, released] {
            released.wait();
            done(archive, fw::Error());
        }).detach();
    };
    FWKSetSDKResourceStore(store);
    EXPECT_FALSE(FWKSDKIsInstalled(bundle, caches, "26.0"));
    fw::Error e;
    QString path;
    std::thread preparing([&] { path = FWKPrepareSelectedSDK(bundle, caches, "26.0", &e); });
    // While the preparation waits for its download, a removal is refused
    // at once rather than waiting behind it.
    while (fetches == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool removed = false;
    EXPECT_FALSE(FWKWithSDKPreparationLock([&] { removed = true; }));
    EXPECT_FALSE(removed);
    release.set_value();
    preparing.join();
    EXPECT_EQ(path, tmp.path() + "/downloads/SDK26Installed/" + digest26) << e.describe().toStdString();
    EXPECT_EQ(fetches, 1);
    EXPECT_TRUE(FWKWithSDKPreparationLock([&] { removed = true; }));
    EXPECT_TRUE(removed);
    EXPECT_TRUE(FWKSDKIsInstalled(bundle, caches, "26.0"));
    FWKSetSDKResourceStore({});
}

TEST_F(SDKPreparation, LinksInsideTheSDKAreKeptAndLinksLeavingItRefused) {
    // A real SDK links stubs and framework folders to one another.
    auto pack = [&](const QString& name, const std::function<void(const QString&)>& extra) {
        const QString src = tmp.path() + "/" + name;
        writeFile(src + "/SDKSettings.plist", fw::PlistWrite(QVariantMap{{"Version", "16.4"}}));
        writeFile(src + "/usr/include/stdio.h", "int printf(const char*, ...);\n");
        writeFile(src + "/usr/lib/libSystem.B.tbd", "stub");
        writeFile(src + "/F.framework/Versions/A/Headers/F.h", "int f;\n");
        extra(src);
        QFile::remove(bundle + "/SDK.zip");
        ASSERT_EQ(run("zip", {"-qry", bundle + "/SDK.zip", "."}, src).exit, 0);
        writeFile(bundle + "/SDKResource.plist",
                  fw::PlistWrite(QVariantMap{{"sha256", SHA256Hex(readFile(bundle + "/SDK.zip"))}}));
    };
    pack("real", [](const QString& src) {
        QFile::link("libSystem.B.tbd", src + "/usr/lib/libSystem.tbd");
        QFile::link("A", src + "/F.framework/Versions/Current");
        QFile::link("Versions/Current/Headers", src + "/F.framework/Headers");
    });
    fw::Error e;
    const QString root = FWKPrepareSelectedSDK(bundle, caches, "16.4", &e);
    ASSERT_FALSE(root.isEmpty()) << e.message.toStdString();
    EXPECT_TRUE(QFileInfo(root + "/usr/lib/libSystem.tbd").isSymLink());
    EXPECT_EQ(readFile(root + "/usr/lib/libSystem.tbd"), "stub");
    EXPECT_EQ(readFile(root + "/F.framework/Headers/F.h"), "int f;\n");

    const std::pair<const char*, std::function<void(const QString&)>> leaving[] = {
        {"up", [](const QString& src) { QFile::link("../../../../etc", src + "/usr/lib/etc"); }},
        {"absolute", [](const QString& src) { QFile::link("/etc/passwd", src + "/usr/lib/passwd"); }},
        {"dangling", [](const QString& src) { QFile::link("missing.tbd", src + "/usr/lib/gone.tbd"); }},
        // Each link alone stays inside; followed one after the other they leave.
        {"chain", [](const QString& src) {
             QDir().mkpath(src + "/a");
             QFile::link("..", src + "/a/up");
             QFile::link("a/up", src + "/b");
             QFile::link("b/..", src + "/c");
         }},
    };
    for (const auto& [name, extra] : leaving) {
        SCOPED_TRACE(name);
        QDir(caches).removeRecursively();
        pack(name, extra);
        fw::Error refused;
        EXPECT_TRUE(FWKPrepareSelectedSDK(bundle, caches, "16.4", &refused).isEmpty());
        EXPECT_TRUE(refused.message.contains("链接")) << refused.message.toStdString();
        // Nothing half-unpacked is left behind.
        EXPECT_TRUE(QDir(caches + "/HolvaneSDK").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
}
