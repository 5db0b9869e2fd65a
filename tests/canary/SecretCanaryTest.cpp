// Canary secrets stored through every path a secret takes into the app (a
// connection's API key and header, an OAuth sign-in, a git token, an MCP
// server's header and environment, a web search key, the backup password
// and a backup holding secrets, the remote pairing code, a paired device's
// token, WebDAV credentials and the TLS identity key), with the desktop
// keyring as the store: none may then be found in any file under the
// container, in the clear or encoded.
//
// The test never prints a secret, so a failing run leaves none in the log.
//
// `test_canary --scan <folder or file>...` looks for the canaries of
// canaries.txt, in the same encodings, in whatever it is given; the test
// run ends with it over every test container and the run's log.

#include "App/AI/MCP/HVAIMCP.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIOAuth.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "App/Backup/LBBackup.h"
#include "App/Backup/LBBackupRestore.h"
#include "App/Git/FWKGitService.h"
#include "App/Remote/LBRemoteAccess.h"
#include "App/Remote/LBRemoteService.h"
#include "App/Remote/LBRemoteTLS.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/SecretStore.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PrivateKeyring.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include <cstdio>
#include <functional>
#include <map>

namespace {

using Canaries = std::map<QString, QString>;  // path -> secret

Canaries readCanaries() {
    Canaries out;
    for (const QByteArray& line : fw::Files::readFile(QStringLiteral(FERNWICK_CANARIES)).split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() == 2 && !line.startsWith('#')) out[QString::fromLatin1(parts[0])] = QString::fromLatin1(parts[1]);
    }
    return out;
}

// The secret as it could sit in a file: in the clear, as hex, or inside
// base64 (plain or URL-safe) of a longer text at any of the three offsets.
// The base64 needles leave out the groups that bytes around the secret
// would change.
QList<QByteArray> needles(const QByteArray& secret) {
    QList<QByteArray> out{secret, secret.toHex()};
    for (int pad = 0; pad < 3; ++pad) {
        const QByteArray encoded = (QByteArray(pad, '\0') + secret).toBase64(QByteArray::OmitTrailingEquals);
        const qsizetype groups = (pad + secret.size()) / 3;  // whole groups; the first holds the padding
        const QByteArray middle = encoded.mid(4, (groups - 1) * 4);
        if (middle.size() < 16) continue;
        out << middle << QByteArray(middle).replace('+', '-').replace('/', '_');
    }
    return out;
}

struct Hit {
    QString file, what;
};

// Every file under the folders (or the files given) that holds a needle;
// links are not followed.
QList<Hit> findSecrets(const QStringList& places, const std::map<QString, QByteArray>& secrets) {
    std::vector<std::pair<QString, QByteArray>> all;
    for (const auto& [what, secret] : secrets)
        for (const QByteArray& n : needles(secret)) all.emplace_back(what, n);
    QStringList files;
    for (const QString& place : places) {
        if (QFileInfo(place).isFile()) {
            files << place;
            continue;
        }
        QDirIterator it(place, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) files << it.next();
    }
    QList<Hit> hits;
    for (const QString& file : files) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        for (const auto& [what, needle] : all)
            if (bytes.contains(needle)) {
                hits.append({file, what});
                break;
            }
    }
    return hits;
}

void wait(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    if (!done()) loop.exec();
}

class FakeWebSession : public hvai::HVAIWebAuthSession {
public:
    bool start() override { return true; }
    void cancel() override {}
};

class SecretCanary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(fwtest::StartPrivateKeyring(), "");
        // The container is the program's own (kept after the run for the
        // scan at the end); it starts empty.
        container = QString::fromLocal8Bit(qgetenv("FERNWICK_HOME"));
        ASSERT_FALSE(container.isEmpty());
        QDir(container).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(container));
        qunsetenv("FERNWICK_SECRET_STORE");
        fw::SecretStore::setStandard(nullptr);
        ASSERT_EQ(fw::SecretStore::standardBackend(), "keyring");
        canaries = readCanaries();
        ASSERT_EQ(canaries.size(), 10u);
        for (const auto& [what, secret] : canaries) secrets[what] = secret.toUtf8();
    }
    QString canary(const char* what) const { return canaries.at(QString::fromLatin1(what)); }

    // A Google connection signs in against a loopback token endpoint that
    // hands out canary tokens.
    void signIn() {
        const QByteArray answer = fw::JSON::write(QVariantMap{{"access_token", canary("oauth-access")},
                                                              {"refresh_token", canary("oauth-refresh")},
                                                              {"expires_in", 3600}});
        fwtest::LoopbackServer server([&](fwtest::Connection& c) {
            fwtest::ServerRequest r;
            while (c.readRequest(&r)) c.respond(r.path == "/token" ? 200 : 404, r.path == "/token" ? answer : "{}");
        });
        QTemporaryDir catalog;
        fw::Files::writeAtomically(catalog.filePath("Providers.json"),
                                   QStringLiteral(R"({"schemaVersion":1,"providers":[
            {"id":"gemini","wireProtocol":"gemini","baseURL":"https://generativelanguage.googleapis.com/v1beta",
             "oauth":{"kind":"google","authorizationURL":"https://accounts.example/auth","tokenURL":"http://127.0.0.1:%1/token","scope":"s"}}]})")
                                       .arg(server.port())
                                       .toUtf8());
        qputenv("LUMBRA_PROVIDER_RESOURCES", QFile::encodeName(catalog.path()));
        hvai::HVAIResetCatalogsForTesting();
        QUrl authURL;
        std::function<void(const QUrl&, const fw::Error&)> done;
        hvai::HVAIOAuth::setWebAuthFactory([&](const QUrl& url, const QString&, auto finish) {
            authURL = url;
            done = finish;
            return std::make_shared<FakeWebSession>();
        });
        const QVariantMap google{{"id", "G1"}, {"protocol", "gemini"}, {"authMethod", "oauth"},
                                 {"baseURL", "https://generativelanguage.googleapis.com/v1beta/"},
                                 {"oauthClientID", "123-abc.apps.googleusercontent.com"}};
        std::optional<QVariantMap> result;
        fw::Error error;
        hvai::HVAIOAuth::shared().login(google, [&](std::optional<QVariantMap> r, const fw::Error& e) {
            result = r;
            error = e;
        });
        ASSERT_TRUE(done) << error.message.toStdString();
        const QString state = QUrlQuery(authURL).queryItemValue("state");
        done(QUrl(QStringLiteral("com.googleusercontent.apps.123-abc:/oauthredirect?state=%1&code=C0DE").arg(state)), {});
        wait([&] { return result.has_value() || !error.isNull(); });
        ASSERT_TRUE(result) << error.message.toStdString();
        QString token;
        hvai::HVAIOAuth::shared().credential(google, [&](const QString& t, const fw::Error&) { token = t; });
        wait([&] { return !token.isEmpty(); });
        EXPECT_TRUE(token == canary("oauth-access")) << "the signed-in token";
        hvai::HVAIOAuth::setWebAuthFactory(nullptr);
        qunsetenv("LUMBRA_PROVIDER_RESOURCES");
        hvai::HVAIResetCatalogsForTesting();
    }

    QString container;
    Canaries canaries;
    std::map<QString, QByteArray> secrets;  // also the random secrets the app makes
};

}  // namespace

TEST_F(SecretCanary, NoSecretPathLeavesItsSecretInTheContainer) {
    fw::Error error;
    // A connection's API key and secret header.
    ASSERT_TRUE(hvai::HVAIConnections::save({{"id", "C1"}, {"name", "Canary"}, {"protocol", "chat"},
                                             {"baseURL", "https://api.example/v1"}, {"model", "m"},
                                             {"customHeaders", QVariantMap{{"X-Canary", canary("connection-header")}}}},
                                            canary("connection-key"), &error))
        << error.message.toStdString();
    EXPECT_TRUE(hvai::HVAIConnections::secret("C1") == canary("connection-key")) << "the API key";
    EXPECT_TRUE(hvai::HVAIConnections::customHeaders("C1").value_or(QVariantMap()).value("X-Canary").toString() ==
                canary("connection-header"))
        << "the header";

    // OAuth tokens of a sign-in.
    ASSERT_NO_FATAL_FAILURE(signIn());

    // A git token.
    ASSERT_TRUE(fwk::FWKGitService::saveCredentialForURL("https://git.example/me/tweak.git", "me", canary("git-token"), &error))
        << error.message.toStdString();
    EXPECT_TRUE(fwk::FWKGitService::credentialForURL("https://git.example/me/tweak.git").value("token").toString() ==
                canary("git-token"))
        << "the git token";

    // An MCP server's header and a local one's environment.
    const QVariantMap mcp{{"mcpServers",
                           QVariantMap{{"remote", QVariantMap{{"url", "https://mcp.example/mcp"},
                                                              {"headers", QVariantMap{{"Authorization", "Bearer " + canary("mcp-header")}}}}},
                                       {"local", QVariantMap{{"transport", "stdio"}, {"command", "/usr/bin/env"},
                                                             {"env", QVariantMap{{"TOKEN", canary("mcp-env")}}}}}}}};
    hvai::HVAIMCP::resetForTesting();
    ASSERT_TRUE(hvai::HVAIMCP::shared().importJSON(QString::fromUtf8(fw::JSON::write(mcp)), &error)) << error.message.toStdString();
    EXPECT_EQ(hvai::HVAIMCP::shared().servers().size(), 2);

    // A web search key.
    ASSERT_TRUE(hvai::HVAIWebTools::setSecret(canary("web-key"), "search", &error)) << error.message.toStdString();
    EXPECT_TRUE(hvai::HVAIWebTools::secret("search") == canary("web-key")) << "the web search key";

    // The remote pairing code, a device paired with it, WebDAV credentials
    // and the server's TLS identity key.
    ASSERT_TRUE(lb::LBRemoteSetSecret(lb::LBRemoteService::kFixedAccount, canary("pairing-code"), &error));
    lb::LBRemoteAccess access(container + "/Library/Application Support/Remote/devices.json");
    access.now = [] { return 1.0e9; };
    ASSERT_TRUE(access.setFixedCode(canary("pairing-code"), &error)) << error.message.toStdString();
    const QVariantMap paired = access.beginPair({{"code", canary("pairing-code")}, {"name", "Phone"}}, "127.0.0.1");
    ASSERT_EQ(paired.value("status").toInt(), 200) << paired.value("error").toMap().value("code").toString().toStdString();
    secrets["device-token"] = paired.value("token").toString().toUtf8();
    const auto dav = access.issueDAV("P1", false, &error);
    ASSERT_TRUE(dav) << error.message.toStdString();
    secrets["webdav-password"] = dav->value("password").toString().toUtf8();
    lb::LBRemoteTLS tls(container + "/Library/Application Support/Remote/TLS", "canary.remote.identity");
    ASSERT_TRUE(tls.prepareAddress("127.0.0.1", &error)) << error.message.toStdString();
    QByteArray key;
    ASSERT_EQ(fw::SecretStore::standard().copyKey("canary.remote.identity", &key), fw::errSecSuccess);
    secrets["tls-key"] = key;

    // The backup password, and a backup that holds the secrets.
    ASSERT_TRUE(LBBackupSavePassword(canary("backup-password"), &error)) << error.message.toStdString();
    const auto backup = LBBackupCreate(container, {"providers", "mcp"}, LBBackupRememberedPassword(), true, {}, &error);
    ASSERT_TRUE(backup) << error.message.toStdString();
    ASSERT_TRUE(QFileInfo::exists(backup->value("url").toUrl().toLocalFile()));

    for (const auto& [what, secret] : secrets) ASSERT_GE(secret.size(), 12) << what.toStdString();
    for (const Hit& hit : findSecrets({container}, secrets))
        ADD_FAILURE() << "the " << hit.what.toStdString() << " secret is in " << hit.file.toStdString();
}

TEST(SecretCanaryNeedles, FindTheSecretInTheClearOrEncodedInsideLongerText) {
    const QByteArray secret = "fwcanaryExample0123456789";
    const std::map<QString, QByteArray> secrets{{"example", secret}};
    QTemporaryDir dir;
    int n = 0;
    const auto put = [&](const QByteArray& bytes) {
        QFile f(dir.filePath(QString::number(n++)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    for (const QByteArray& prefix : {QByteArray(), QByteArray("{"), QByteArray("{\"")}) {
        put("x" + (prefix + secret + "\"}").toBase64() + "y");
        put((prefix + secret).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }
    put("token=" + secret + "&");
    put(secret.toHex());
    EXPECT_EQ(findSecrets({dir.path()}, secrets).size(), n);
    put("fwcanaryExample012345678");  // one character short
    EXPECT_EQ(findSecrets({dir.path()}, secrets).size(), n - 1);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 2 && QByteArray(argv[1]) == "--scan") {
        std::map<QString, QByteArray> secrets;
        for (const auto& [what, secret] : readCanaries()) secrets[what] = secret.toUtf8();
        QStringList places;
        for (int i = 2; i < argc; ++i) places << QString::fromLocal8Bit(argv[i]);
        const QList<Hit> hits = findSecrets(places, secrets);
        for (const Hit& hit : hits)
            std::fprintf(stderr, "canary secret (%s) found in %s\n", qPrintable(hit.what), qPrintable(hit.file));
        std::printf("canary scan: %lld secrets looked for, %lld files hold one\n", qlonglong(secrets.size()),
                    qlonglong(hits.size()));
        return hits.isEmpty() ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
