// download_file and extract_archive through the toolbox: the web guard on
// downloads, no redirects, size limits, never a partial or replaced target;
// archives checked entry by entry and published as a whole.
#include "ToolboxTestSupport.h"
#include "WebTestSupport.h"

#include "Platform/Foundation/AppPaths.h"

#include <QDirIterator>

using namespace hvai;

class ToolboxDownloadTest : public ToolboxFixture {
protected:
    void SetUp() override {
        ToolboxFixture::SetUp();
        secrets_ = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(secrets_);
        HVAISetWebNetworkForTesting(HVAIWebNetworkForTesting{
            [](const QString& address, int) { return address == QLatin1String("127.0.0.1"); }, true,
            TestCA()->filePath("ca.pem")});
    }
    void TearDown() override {
        HVAISetWebNetworkForTesting(std::nullopt);
        fw::SecretStore::setStandard(nullptr);
        ToolboxFixture::TearDown();
    }
    // A zip built by the zip tool from a folder of the given files.
    QString Zip(const QString& name, const QMap<QString, QByteArray>& files, const QStringList& links = {}) {
        const QString staging = homePath() + "/zip-" + name;
        for (auto it = files.begin(); it != files.end(); ++it) WriteFile(staging + "/" + it.key(), it.value());
        for (const QString& l : links) QFile::link("/etc/hosts", staging + "/" + l);
        QProcess p;
        QDir().mkpath(At("vendor"));
        p.setWorkingDirectory(staging);
        p.start("zip", QStringList{"-qry", At("vendor/" + name), "."});
        p.waitForFinished(30000);
        return "vendor/" + name;
    }
    std::shared_ptr<fw::MemorySecretStore> secrets_;
};

TEST_F(ToolboxDownloadTest, DownloadsThroughTheGuard) {
    Site site;
    const QByteArray payload = QByteArray("PK fake archive bytes ") + QByteArray(100000, 'p');
    site.page("/lib.zip", payload, "application/zip");
    site.on("/redirect.zip", [&site](Connection& c, const ServerRequest&) {
        c.respond(302, "", {{"Location", site.url("/lib.zip").toUtf8()}});
    });
    site.on("/huge.zip", [](Connection& c, const ServerRequest&) {
        c.write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 31457280\r\nConnection: close\r\n\r\n");
        c.hungUp(5000);
    });
    site.on("/unannounced.zip", [](Connection& c, const ServerRequest&) {
        c.write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n");
        const QByteArray chunk(1 << 20, 'z');
        for (int i = 0; i < 21 && c.write(chunk); ++i) {}
    });
    QDir().mkpath(At("vendor"));

    Outcome ok = Run("d1", "download_file", {{"url", site.url("/lib.zip")}, {"path", "vendor/lib.zip"}});
    ASSERT_TRUE(ok.result) << ok.error.describe().toStdString();
    EXPECT_EQ(ReadFile(At("vendor/lib.zip")), payload);
    EXPECT_EQ(fw::Int(*ok.result, "bytes"), payload.size());
    EXPECT_EQ(fw::Str(*ok.result, "sha256"), HVAIDigest(payload));
    EXPECT_EQ(Status(), QStringList{"?? vendor/lib.zip"});

    Outcome redirected = Run("d2", "download_file", {{"url", site.url("/redirect.zip")}, {"path", "vendor/r.zip"}});
    EXPECT_EQ(redirected.error.message, "下载地址发生重定向，请使用最终 HTTPS 地址重新预览批准");
    EXPECT_EQ(Run("d3", "download_file", {{"url", site.url("/huge.zip")}, {"path", "vendor/h.zip"}}).error.message, "下载超过 20 MB 上限");
    EXPECT_EQ(Run("d4", "download_file", {{"url", site.url("/unannounced.zip")}, {"path", "vendor/u.zip"}}).error.message,
              "下载超过 20 MB 上限");
    // The guard applies to downloads: a private address is refused before any plan.
    EXPECT_EQ(Prepare("d5", "download_file", {{"url", "https://10.0.0.1/x.zip"}, {"path", "vendor/p.zip"}}).error.message,
              "网页工具仅访问公开 HTTPS 地址，不携带网址中的账号密码或访问本机服务");

    // A target that appeared while the plan waited is never replaced.
    Outcome plan = Prepare("d6", "download_file", {{"url", site.url("/lib.zip")}, {"path", "vendor/late.zip"}});
    ASSERT_TRUE(plan.result);
    WriteFile(At("vendor/late.zip"), "mine");
    EXPECT_EQ(Execute(*plan.result).error.message, "下载目标在预览后已出现，已停止覆盖");
    EXPECT_EQ(ReadFile(At("vendor/late.zip")), "mine");

    // Nothing else was left behind.
    EXPECT_EQ(Status(), (QStringList{"?? vendor/late.zip", "?? vendor/lib.zip"}));
    EXPECT_EQ(fw::Str(box_->ledger()["d2"].toMap(), "state"), "failed-or-interrupted");
}

TEST_F(ToolboxDownloadTest, ExtractionIsCheckedAndPublishedWhole) {
    const QString good = Zip("good.zip", {{"include/Lib.h", "int lib(void);\n"}, {"src/lib.c", "int lib(void) { return 1; }\n"}});
    Outcome ok = Run("x1", "extract_archive", {{"path", good}, {"destination", "vendor/lib"}});
    ASSERT_TRUE(ok.result) << ok.error.describe().toStdString();
    EXPECT_EQ(ReadFile(At("vendor/lib/include/Lib.h")), "int lib(void);\n");
    EXPECT_EQ(fw::Str(*ok.result, "message"), "解压已完成，未执行下载的程序或脚本");

    const QString bad = Zip("bad.zip", {{"src/a.c", "int a;\n"}, {".git/config", "[core]\n"}});
    EXPECT_EQ(Run("x2", "extract_archive", {{"path", bad}, {"destination", "vendor/bad"}}).error.message,
              "压缩包包含敏感、缓存或链接路径，未导入项目");
    EXPECT_FALSE(QFile::exists(At("vendor/bad")));
    const QString secret = Zip("secret.zip", {{"cert.p12", "x"}});
    EXPECT_EQ(Run("x3", "extract_archive", {{"path", secret}, {"destination", "vendor/secret"}}).error.message,
              "压缩包包含敏感、缓存或链接路径，未导入项目");
    const QString linked = Zip("link.zip", {{"a.c", "x"}}, {"hosts"});
    Outcome withLink = Run("x4", "extract_archive", {{"path", linked}, {"destination", "vendor/link"}});
    EXPECT_FALSE(withLink.result);
    EXPECT_TRUE(withLink.error.message.startsWith("压缩包包含链接或特殊文件")) << withLink.error.message.toStdString();
    EXPECT_FALSE(QFile::exists(At("vendor/link")));

    // Changed after the preview.
    const QString changing = Zip("changing.zip", {{"a.c", "x"}});
    Outcome plan = Prepare("x5", "extract_archive", {{"path", changing}, {"destination", "vendor/changing"}});
    ASSERT_TRUE(plan.result);
    WriteFile(At(changing), "not the same archive");
    EXPECT_EQ(Execute(*plan.result).error.message, "压缩包在预览后已变化");
    EXPECT_EQ(Prepare("x6", "extract_archive", {{"path", good}, {"destination", "vendor/lib"}}).error.message,
              "解压目标目录已存在，请选择新目录");

    // No unpacking folder is left in the app's temporary directory.
    EXPECT_TRUE(QDir(fw::AppPaths::tmp()).entryList({"HVAI-Extract-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}
