#include "App/Remote/LBRemoteAccess.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <QFileInfo>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace lb;

namespace {

class Access : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    void make() {
        access = std::make_unique<LBRemoteAccess>(path());
        access->now = [this] { return clock; };
    }
    QString path() const { return dir.filePath("LumbraRemote/devices.json"); }
    QVariantMap pair(const QVariant& code, const QString& peer = "192.168.1.2", QVariantMap extra = {}) {
        extra.insert("code", code);
        if (!extra.contains("name")) extra.insert("name", "Browser");
        return access->beginPair(extra, peer);
    }
    QString errorCode(const QVariantMap& result) { return result.value("error").toMap().value("code").toString(); }

    QTemporaryDir dir;
    double clock = 1'800'000'000;
    std::unique_ptr<LBRemoteAccess> access;
};

}  // namespace

TEST_F(Access, RandomCodeLivesFiveMinutesAndServesOnePairing) {
    access->rotateCode();
    const QString code = access->pairingCode();
    EXPECT_EQ(code.size(), 8);
    clock += 300;  // up to the expiry second
    const auto first = pair(code);
    EXPECT_EQ(first.value("status").toInt(), 200);
    EXPECT_EQ(first.value("token").toString().size(), 64);
    EXPECT_EQ(errorCode(pair(code, "192.168.1.3")), "invalid_code");

    access->rotateCode();
    clock += 301;
    EXPECT_EQ(errorCode(pair(access->pairingCode())), "invalid_code");
}

TEST_F(Access, FixedCodesAreValidatedAndReusable) {
    const struct {
        QVariant code;
        bool ok;
    } cases[] = {{"123456", true}, {"123456789012", true}, {"12345", false}, {"1234567890123", false},
                 {"12345a", false}, {123456, false}, {"１２３４５６", false}};
    for (const auto& c : cases) {
        fw::Error error;
        EXPECT_EQ(access->setFixedCode(c.code, &error), c.ok) << c.code.toString().toStdString();
        if (!c.ok) {
            EXPECT_EQ(error.code, 2);
            EXPECT_EQ(error.message, QStringLiteral("授权码需为 6–12 位数字"));
        }
    }
    ASSERT_TRUE(access->setFixedCode(QString("424242")));
    EXPECT_EQ(pair("424242", "10.0.0.1").value("status").toInt(), 200);
    EXPECT_EQ(pair("424242", "10.0.0.2").value("status").toInt(), 200);
    EXPECT_TRUE(access->fixedCode());
}

TEST_F(Access, PairingRequestChecks) {
    ASSERT_TRUE(access->setFixedCode(QString("424242")));
    const struct {
        const char* label;
        QVariantMap extra;
        QString code;
        QString permission;
    } cases[] = {
        {"workspace true", {{"workspace", true}}, "", "overview:read"},  // asked for, not granted
        {"workspace 0", {{"workspace", 0}}, "", "overview:read"},
        {"no workspace", {}, "", "overview:read"},
        {"workspace text", {{"workspace", "yes"}}, "invalid_permission", ""},
        {"empty name", {{"name", ""}}, "invalid_device", ""},
        {"65 characters", {{"name", QString(65, 'n')}}, "invalid_device", ""},
        {"64 characters", {{"name", QString(64, 'n')}}, "", "overview:read"},
        {"line feed", {{"name", "a\nb"}}, "invalid_device", ""},
        {"format character", {{"name", QString("a") + QChar(0x200B) + "b"}}, "invalid_device", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto result = pair("424242", QString("10.0.1.%1").arg(++n), c.extra);
        EXPECT_EQ(errorCode(result), c.code) << c.label;
        if (c.code.isEmpty()) {
            const auto session = access->authenticateCookie("LumbraRemoteSession=" + result.value("token").toString(),
                                                            "LumbraRemoteSession");
            ASSERT_TRUE(session) << c.label;
            EXPECT_EQ(session->value("permission").toString(), c.permission) << c.label;
        }
    }
}

TEST_F(Access, FailedCodesAreLimitedPerAddressAndForTheWholeListener) {
    ASSERT_TRUE(access->setFixedCode(QString("424242")));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(errorCode(pair("00000000", "10.0.0.9")), "invalid_code");
    EXPECT_EQ(errorCode(pair("424242", "10.0.0.9")), "rate_limited");  // even with the right code
    // Successful pairings do not count, from any address.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pair("424242", "10.0.3.2").value("status").toInt(), 200);
    // Cycling source addresses does not help a guesser: twenty misses in
    // all close the window for every address, the right code included.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(errorCode(pair("00000000", QString("127.0.0.%1").arg(i + 2))), "invalid_code");
    EXPECT_EQ(errorCode(pair("00000000", "127.0.1.1")), "rate_limited");
    EXPECT_EQ(errorCode(pair("424242", "10.0.3.1")), "rate_limited");
    clock += 61;
    EXPECT_EQ(pair("424242", "10.0.0.9").value("status").toInt(), 200);
    // The refusals are in the audit log, counted rather than one by one.
    int refused = 0, limited = 0, entries = 0;
    for (const QVariant& e : access->events()) {
        const QVariantMap m = e.toMap();
        if (m.value("event") == "pair_refused") refused += m.value("count").toInt(), ++entries;
        if (m.value("event") == "pair_rate_limited") limited += m.value("count").toInt(), ++entries;
    }
    EXPECT_EQ(refused, 20);
    EXPECT_EQ(limited, 3);
    EXPECT_LE(entries, 4);
}

TEST_F(Access, ARandomCodeIsReplacedAfterTenMisses) {
    access->rotateCode();
    const QString first = access->pairingCode();
    ASSERT_EQ(first.size(), 8);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(errorCode(pair("x", QString("10.0.4.%1").arg(i))), "invalid_code");
    const QString second = access->pairingCode();
    EXPECT_NE(second, first);
    EXPECT_EQ(errorCode(pair(first, "10.0.5.1")), "invalid_code");
    EXPECT_EQ(pair(second, "10.0.5.2").value("status").toInt(), 200);
    int rotations = 0;
    for (const QVariant& e : access->events()) rotations += e.toMap().value("event") == "pair_code_rotated" ? 1 : 0;
    EXPECT_EQ(rotations, 1);
}

TEST_F(Access, WorkspaceNeedsTheUsersConfirmationOnTheDevice) {
    ASSERT_TRUE(access->setFixedCode(QString("424242")));
    const auto permission = [&](const QVariantMap& result) {
        return access->authenticateCookie("S=" + result.value("token").toString(), "S")->value("permission").toString();
    };
    const auto asked = pair("424242", "10.0.0.1", {{"workspace", true}});
    EXPECT_EQ(asked.value("data").toMap().value("workspace").toString(), "pending");
    EXPECT_EQ(permission(asked), "overview:read");
    const auto other = pair("424242", "10.0.0.2", {{"workspace", true}, {"name", "Other"}});
    QVariantList pending = access->pending();
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(pending[0].toMap().value("deviceID"), asked.value("data").toMap().value("deviceID"));

    // The device's dialog names the address the request came from.
    EXPECT_EQ(pending[1].toMap().value("peer").toString(), "10.0.0.2");

    EXPECT_TRUE(access->approve(pending[0].toMap().value("id").toString(), true));
    EXPECT_EQ(permission(asked), "workspace");
    // A browser the user does not know keeps neither a session nor a device slot.
    EXPECT_TRUE(access->approve(pending[1].toMap().value("id").toString(), false));
    EXPECT_FALSE(access->authenticateCookie("S=" + other.value("token").toString(), "S"));
    EXPECT_EQ(access->devices().size(), 1);
    EXPECT_TRUE(access->pending().isEmpty());
    EXPECT_FALSE(access->approve(pending[0].toMap().value("id").toString(), true));  // answered once
    // The upgrade is stored with the grant.
    make();
    EXPECT_EQ(permission(asked), "workspace");
    ASSERT_TRUE(access->setFixedCode(QString("424242")));

    // A request expires, and goes with a revoked device.
    const auto late = pair("424242", "10.0.0.3", {{"workspace", true}});
    const auto gone = pair("424242", "10.0.0.4", {{"workspace", true}});
    ASSERT_EQ(access->pending().size(), 2);
    ASSERT_TRUE(access->revoke(gone.value("data").toMap().value("deviceID").toString()));
    ASSERT_EQ(access->pending().size(), 1);
    const QString id = access->pending()[0].toMap().value("id").toString();
    clock += LBRemoteAccess::kRequestSeconds + 1;
    EXPECT_TRUE(access->pending().isEmpty());
    EXPECT_FALSE(access->approve(id, true));
    EXPECT_EQ(permission(late), "overview:read");
}

TEST_F(Access, SessionsFromCookies) {
    ASSERT_TRUE(access->setFixedCode(QString("424242")));
    const QString token = pair("424242").value("token").toString();
    const QString cookie = "LumbraRemoteSession=" + token;
    const auto session = access->authenticateCookie("theme=dark; " + cookie, "LumbraRemoteSession");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->value("csrf").toString(), access->csrfForToken(token));
    EXPECT_EQ(session->value("csrf").toString().size(), 64);
    EXPECT_NE(session->value("csrf").toString(), LBRemoteHash(token));
    EXPECT_EQ(access->devices().first().toMap().value("online").toInt(), 1);

    for (const QString& header : {cookie + "; " + cookie, "LumbraRemoteSession=" + token.left(63),
                                  "LumbraRemoteSession=" + token + "0", QString("LumbraRemoteSession=") + QString(64, 'a')})
        EXPECT_FALSE(access->authenticateCookie(header, "LumbraRemoteSession")) << header.toStdString();

    clock += 2592000;  // the grant expires
    EXPECT_FALSE(access->authenticateCookie(cookie, "LumbraRemoteSession"));
    EXPECT_TRUE(access->devices().isEmpty());
}

TEST_F(Access, GrantsFileKeepsHashesOnlyAndSurvivesRestart) {
    ASSERT_TRUE(access->setFixedCode(QString("424242")));
    const QString token = pair("424242").value("token").toString();
    const QByteArray bytes = fw::Files::readFile(path());
    EXPECT_FALSE(bytes.contains(token.toLatin1()));
    EXPECT_FALSE(bytes.contains("lastSeen"));
    struct stat st {};
    ASSERT_EQ(::stat(path().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFileInfo(path()).absolutePath().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    make();  // a restart: grant back, offline, no code
    EXPECT_EQ(access->pairingCode(), "");
    ASSERT_EQ(access->devices().size(), 1);
    EXPECT_EQ(access->devices().first().toMap().value("online").toInt(), 0);
    EXPECT_TRUE(access->authenticateCookie("LumbraRemoteSession=" + token, "LumbraRemoteSession"));
}

TEST_F(Access, LoadingSkipsBadEntriesAndCapsAt32) {
    clock = double(QDateTime::currentSecsSinceEpoch());  // loading reads the wall clock
    QVariantList entries;
    const QString hash(64, 'a');
    entries << QVariantMap{{"id", "short"}, {"name", "n"}, {"hash", QString(63, 'a')}, {"expiresAt", clock + 100}};
    entries << QVariantMap{{"id", "old"}, {"name", "n"}, {"hash", hash}, {"expiresAt", clock - 1}};
    for (int i = 0; i < 40; ++i)
        entries << QVariantMap{{"id", QString("id%1").arg(i)}, {"name", "n"}, {"hash", hash}, {"expiresAt", clock + 100}};
    ASSERT_TRUE(fw::Files::createDirectories(QFileInfo(path()).absolutePath()));
    ASSERT_TRUE(fw::Files::writeAtomically(path(), fw::JSON::write(entries)));
    make();
    ASSERT_EQ(access->records().size(), 32);
    EXPECT_EQ(access->records().first().toMap().value("id").toString(), "id0");

    ASSERT_TRUE(fw::Files::writeAtomically(path(), QByteArray(65537, ' ')));
    make();
    EXPECT_TRUE(access->records().isEmpty());
}

TEST_F(Access, DeviceLimitCountsWebDAVGrants) {
    ASSERT_TRUE(access->setFixedCode(QString("424242")));
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(access->issueDAV("P", false));
    const auto credential = access->issueDAV("P", true);
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->value("username").toString(), "lumbra");
    EXPECT_EQ(credential->value("password").toString().size(), 64);
    EXPECT_EQ(errorCode(pair("424242")), "device_limit");
    EXPECT_FALSE(access->issueDAV("P", false));
    clock += 86400;  // WebDAV credentials last one day
    EXPECT_TRUE(access->devices().isEmpty());
}

TEST_F(Access, RevokeAndFailedSaveLeaveGrantsConsistent) {
    ASSERT_TRUE(access->setFixedCode(QString("424242")));
    const auto result = pair("424242");
    const QString id = result.value("data").toMap().value("deviceID").toString();
    ASSERT_TRUE(access->revoke(id));
    EXPECT_FALSE(access->authenticateCookie("LumbraRemoteSession=" + result.value("token").toString(), "LumbraRemoteSession"));

    // A store whose folder cannot be made: pairing fails and keeps nothing.
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LBRemoteAccess broken(dir.filePath("blocked/devices.json"));
    ASSERT_TRUE(broken.setFixedCode(QString("424242")));
    const auto failed = broken.beginPair({{"code", "424242"}, {"name", "B"}}, "10.0.0.1");
    EXPECT_EQ(failed.value("status").toInt(), 503);
    EXPECT_EQ(errorCode(failed), "storage_failed");
    EXPECT_TRUE(broken.records().isEmpty());
    EXPECT_EQ(broken.pairingCode(), "424242");
}

TEST_F(Access, AuditLogAndNoPendingRequests) {
    for (int i = 0; i < 201; ++i) access->record(QString("e%1").arg(i));
    EXPECT_EQ(access->events().size(), 200);
    EXPECT_EQ(access->events().first().toMap().value("event").toString(), "e1");
    EXPECT_TRUE(access->pending().isEmpty());
    EXPECT_FALSE(access->approve("x", true));
    const auto claim = access->claimPair("x", "y");
    EXPECT_EQ(claim.value("status").toInt(), 403);
    EXPECT_EQ(errorCode(claim), "invalid_pair");
}

TEST(RemoteRandom, TokensAndCodes) {
    const auto a = LBRemoteRandom(), b = LBRemoteRandom();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(*a).hasMatch());
    EXPECT_EQ(LBRemoteHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    LBRemoteAccess::setRandomForTesting([] { return std::optional<QString>("000000000001" + QString(52, '0')); });
    QTemporaryDir dir;
    LBRemoteAccess access(dir.filePath("d.json"));
    access.rotateCode();
    EXPECT_EQ(access.pairingCode(), "00000001");  // leading zeros kept
    LBRemoteAccess::setRandomForTesting([] { return std::nullopt; });
    access.rotateCode();
    EXPECT_EQ(access.pairingCode(), "");
    EXPECT_EQ(access.beginPair({{"code", ""}, {"name", "n"}}, "1.2.3.4").value("status").toInt(), 403);
    ASSERT_TRUE(access.setFixedCode(QString("424242")));
    EXPECT_EQ(access.beginPair({{"code", "424242"}, {"name", "n"}}, "1.2.3.4").value("error").toMap().value("code"),
              "entropy_unavailable");
    LBRemoteAccess::setRandomForTesting(nullptr);
}
