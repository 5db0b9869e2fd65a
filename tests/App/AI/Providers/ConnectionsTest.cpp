/*
 * Drives HVAIConnections through its static calls and reads back what was kept: the record list,
 * the default and project choices in fw::Defaults, and the secrets in an in-memory keychain. Every
 * test runs on its own temporary home and store, so nothing saved by one reaches the next. The
 * usual step saves a record, fetches it again through Stored() and compares it as JSON text or
 * field by field, because save rewrites what it is given. Within a test the saves build on each
 * other, so the order of the steps matters.
 */
#include "App/AI/Providers/HVAIConnections.h"

#include "App/AI/Providers/HVAIModelCatalog.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/SecretStore.h"

#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

class ConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home is set before the defaults are reset, so that defaults loaded afterwards belong
        // to this test's directory and not to the previous one.
        qputenv("FERNWICK_HOME", home_.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        keychain_ = std::make_shared<fw::MemorySecretStore>();
        // The fixture keeps its own pointer to the store, which lets a test plant items, make an
        // operation fail or look at raw entries behind HVAIConnections.
        fw::SecretStore::setStandard(keychain_);
    }
    void TearDown() override { fw::SecretStore::setStandard(nullptr); }

    // The smallest record the tests save: no name, protocol or flags, so whatever else turns up in
    // the stored record was filled in by save.
    static QVariantMap Base(const QString& id = QStringLiteral("C1")) {
        return {{"id", id}, {"baseURL", "https://api.x.example/v1"}, {"model", "gpt-4o"}};
    }
    // Goes through the public list instead of the file, so it sees what callers see. An empty map
    // means that no record has this id.
    QVariantMap Stored(const QString& id = QStringLiteral("C1")) {
        for (const QVariant& r : HVAIConnections::all())
            if (r.toMap().value("id") == id) return r.toMap();
        return {};
    }

    QTemporaryDir home_;
    std::shared_ptr<fw::MemorySecretStore> keychain_;
};

}  // namespace

TEST_F(ConnectionsTest, SaveNormalisesTheRecord) {
    // Each field set below carries something save must clean up, and one exact JSON comparison
    // then shows both what survived and what was filled in.
    QVariantMap r = Base();
    r.insert("name", "");
    r.insert("protocol", "");
    r.insert("userAgent", "  fw/1  ");
    r.insert("balanceAdapter", "weird");
    // Of these six entries only "a" and "b" remain: the second "a" is a duplicate, one entry is
    // empty, one is 256 characters long and one is a number.
    r.insert("models", QVariantList{"a", "a", "", QString(256, 'm'), 5, "b"});
    // For s1 the unknown level and the repeated "high" go, leaving ["high"]. s2 has an unknown
    // wire and no levels, so the whole entry goes.
    r.insert("thinkingOverrides", QVariantMap{{"s1", PM(R"({"wire":"thinking_budget","levels":["high","bogus","high"]})")},
                                              {"s2", PM(R"({"wire":"nonsense","levels":[]})")}});
    // Only "unsupported" survives as an override here. "supported" is dropped as well as the
    // unknown "maybe", and the entry "e", which holds nothing, disappears.
    r.insert("capabilityOverrides", QVariantMap{{"k", PM(R"({"image":"unsupported","text":"supported","tools":"maybe"})")}, {"e", QVariantMap{}}});
    r.insert("customHeaders", QVariantMap{{"X-B", "2"}, {"X-A", "1"}});
    r.insert("source", "project");
    ASSERT_TRUE(HVAIConnections::save(r, QStringLiteral("sk-key")));
    QVariantMap s = Stored();
    // The revision is checked by length alone and taken out of the map, so that the rest can be
    // compared as fixed text.
    const QString revision = s.take("customHeadersRevision").toString();
    EXPECT_EQ(revision.size(), 36);
    // The empty name became the host of the base URL and the empty protocol became "chat". Header
    // values are absent: the record holds only the sorted names, and the values come back through
    // customHeaders(), so listing the records does not expose them.
    EXPECT_EQ(J(s), QStringLiteral(R"({"allowHTTP":false,"allowLANHTTP":false,"baseURL":"https:\/\/api.x.example\/v1","capabilityOverrides":{"k":{"image":"unsupported"}},"customHeaderNames":["X-A","X-B"],"id":"C1","model":"gpt-4o","models":["a","b"],"name":"api.x.example","omitStreamUsage":false,"protocol":"chat","thinkingOverrides":{"s1":{"levels":["high"],"wire":"thinking_budget"}},"toolsEnabled":1,"userAgent":"fw\/1"})"));
    EXPECT_EQ(HVAIConnections::secret("C1"), QStringLiteral("sk-key"));
    EXPECT_EQ(J(*HVAIConnections::customHeaders("C1")), QStringLiteral(R"({"X-A":"1","X-B":"2"})"));
    EXPECT_EQ(fw::Defaults::standard().string(kDefaultConnectionKey), QStringLiteral("C1"));
}

TEST_F(ConnectionsTest, ValidationFailuresLeaveEverythingAsItWas) {
    ASSERT_TRUE(HVAIConnections::save(Base(), std::nullopt));
    // The whole list is kept as text, so a rejected save that added C2 or altered C1 in any field
    // would show up in the comparison below.
    const QString before = J(HVAIConnections::all());
    QVariantMap longID = Base(QString(129, 'i'));
    QVariantMap nonText = Base("C2");
    nonText.insert("model", 5);
    QVariantMap badAuth = Base("C2");
    badAuth.insert("authMethod", "password");
    QVariantMap oauthHTTP = Base("C2");
    oauthHTTP.insert("authMethod", "oauth");
    oauthHTTP.insert("baseURL", "http://api.x.example");
    // allowHTTP is set on purpose: an OAuth connection is refused over plain HTTP even when the
    // record permits it.
    oauthHTTP.insert("allowHTTP", true);
    QVariantMap badHeaders = Base("C2");
    badHeaders.insert("customHeaders", QVariantMap{{"Content-Type", "x"}});
    QVariantMap badUA = Base("C2");
    badUA.insert("userAgent", "a\nb");
    // Each case breaks one rule, so the code tells which check fired: 10 for an id of 129
    // characters, 11 for a field of the wrong type or an unknown authMethod, 1 for the address, 5
    // for the headers, 4 for the user agent and 12 for a key of 16385 characters.
    const std::tuple<QVariantMap, std::optional<QString>, int> cases[] = {
        {longID, std::nullopt, 10},
        {nonText, std::nullopt, 11},
        {badAuth, std::nullopt, 11},
        {oauthHTTP, std::nullopt, 1},
        {badHeaders, std::nullopt, 5},
        {badUA, std::nullopt, 4},
        {Base("C2"), QString(16385, 'k'), 12},
    };
    for (const auto& [record, key, code] : cases) {
        fw::Error error;
        EXPECT_FALSE(HVAIConnections::save(record, key, &error)) << code;
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.domain, QStringLiteral("Holvane.AI"));
        EXPECT_EQ(J(HVAIConnections::all()), before);
    }
    // The limits themselves are accepted; an API-key connection may save a plain HTTP address.
    QVariantMap http = Base(QString(128, 'i'));
    // No allowHTTP is given, yet the save succeeds. The flag is enforced when HVAIEndpoint builds
    // the request URL, which answers such a record with code 1.
    http.insert("baseURL", "http://api.x.example");
    EXPECT_TRUE(HVAIConnections::save(http, QString(16384, 'k')));
    EXPECT_EQ(HVAIConnections::secret(QString(128, 'i')).size(), 16384);

    // Keychain failures carry the keychain status.
    keychain_->failNext(fw::MemorySecretStore::Op::Update, fw::errSecInteractionNotAllowed);
    fw::Error error;
    EXPECT_FALSE(HVAIConnections::save(Base("C3"), QStringLiteral("k"), &error));
    EXPECT_EQ(error.code, fw::errSecInteractionNotAllowed);
    EXPECT_EQ(error.message, QStringLiteral("钥匙串保存失败（-25308）；设置未保存，请检查签名权限"));
    // An unreadable keychain has to be an error. If it came back as an empty map, a caller would
    // take the connection for one without headers.
    keychain_->failNext(fw::MemorySecretStore::Op::Copy, fw::errSecInteractionNotAllowed);
    EXPECT_FALSE(HVAIConnections::customHeaders("C1", &error));
    EXPECT_EQ(error.message, QStringLiteral("无法读取请求头钥匙串，请解锁设备并检查签名权限。"));
    // Planted directly in the store, because save would never write header data that is not JSON.
    keychain_->add(kConnectionHeadersService, "C1", "not json");
    EXPECT_FALSE(HVAIConnections::customHeaders("C1", &error));
    EXPECT_EQ(error.code, 5);
    // A missing entry is no failure: the result holds an empty map, which is why it can be
    // dereferenced here.
    EXPECT_TRUE(HVAIConnections::customHeaders("nobody")->isEmpty());
}

TEST_F(ConnectionsTest, LearnedResultsFollowTheIdentity) {
    // Adds fresh test outcomes to a copy of the record, with one unusable value in each group, so
    // the same helper serves both the clean-up checks and the later drops.
    const auto learned = [](QVariantMap r) {
        r.insert("capabilities", QVariantMap{{"text", "supported"}, {"image", "unsupported"}, {"tools", "bogus"}});
        r.insert("testResults", QVariantMap{{"text", QVariantMap{{"state", "pass"}, {"detail", QString(1300, 'd')},
                                                                 {"diagnostics", QVariantMap{{"reason", "key sk-key here"}}}}},
                                            {"image", QVariantMap{{"state", "weird"}}}});
        r.insert("testedAt", 1700000000);
        return r;
    };
    // The key is saved on its own first. Saving a key throws learned results away, so they have to
    // arrive in a second save that passes std::nullopt, which leaves the key alone.
    ASSERT_TRUE(HVAIConnections::save(Base(), QStringLiteral("sk-key")));
    ASSERT_TRUE(HVAIConnections::save(learned(Stored()), std::nullopt));
    QVariantMap s = Stored();
    // A learned "unsupported" for image is stored as "unknown", and the unrecognised value for
    // tools is left out.
    EXPECT_EQ(J(s.value("capabilities")), QStringLiteral(R"({"image":"unknown","text":"supported"})"));
    EXPECT_EQ(s.value("capabilitiesScope").toString(), HVAICapabilityScope(s));
    EXPECT_EQ(s.value("testResults").toMap().value("text").toMap().value("detail").toString().size(), 1200);
    // The text contains the key stored by the first save. It is masked although this save was not
    // handed any key.
    EXPECT_EQ(J(s.value("testResults").toMap().value("text").toMap().value("diagnostics")), QStringLiteral(R"({"reason":"key [REDACTED] here"})"));
    EXPECT_FALSE(s.value("testResults").toMap().contains("image"));

    // Changes outside the identity keep them; identity changes, new headers and a new key drop them.
    const std::pair<const char*, QVariant> keeps[] = {{"name", "N"}, {"models", QVariantList{"x"}}, {"toolsEnabled", 0}};
    // The changes pile up in the same record, and the learned results stored before the loop must
    // live through all three saves.
    for (const auto& [key, value] : keeps) {
        QVariantMap r = Stored();
        r.insert(key, value);
        ASSERT_TRUE(HVAIConnections::save(r, std::nullopt));
        EXPECT_TRUE(Stored().contains("testResults")) << key;
    }
    const std::pair<const char*, QVariant> drops[] = {
        {"model", "gpt-4.1"}, {"baseURL", "https://other.example"}, {"protocol", "responses"}, {"allowHTTP", true},
        {"userAgent", "ua"},  {"oauthClientID", "x"}, {"customHeaders", QVariantMap{{"X-A", "1"}}}};
    for (const auto& [key, value] : drops) {
        // The previous round dropped the learned results, so each round puts them back first. The
        // ASSERT after it keeps the round from passing merely because there was nothing to drop.
        ASSERT_TRUE(HVAIConnections::save(learned(Stored()), std::nullopt));
        ASSERT_TRUE(Stored().contains("testResults"));
        QVariantMap r = Stored();
        r.insert(key, value);
        ASSERT_TRUE(HVAIConnections::save(r, std::nullopt));
        EXPECT_FALSE(Stored().contains("testResults")) << key;
        EXPECT_FALSE(Stored().contains("capabilities")) << key;
    }
    // Re-saving identical headers is a change too.
    ASSERT_TRUE(HVAIConnections::save(learned(Stored()), std::nullopt));
    QVariantMap same = Stored();
    // These are the same name and value that the last round of the loop stored, so only the act of
    // passing customHeaders can cause the drop.
    same.insert("customHeaders", QVariantMap{{"X-A", "1"}});
    ASSERT_TRUE(HVAIConnections::save(same, std::nullopt));
    EXPECT_FALSE(Stored().contains("testResults"));

    // Model metadata needs its scope; an empty key deletes the key and everything learned.
    QVariantMap withMeta = learned(Stored());
    withMeta.insert("modelMetadata", QVariantMap{{"gpt-4o", PM(R"({"supported_parameters":["tools"]})")}, {"empty", QVariantMap{}}});
    // A scope that does not match the record marks the metadata as belonging to another setup, and
    // save discards it.
    withMeta.insert("modelMetadataScope", QStringLiteral("stale"));
    ASSERT_TRUE(HVAIConnections::save(withMeta, std::nullopt));
    EXPECT_FALSE(Stored().contains("modelMetadata"));
    // With the scope computed from the record itself the metadata stays, reduced to capabilities:
    // "tools" among the supported parameters becomes tools "supported". The entry without content
    // is dropped. The key gpt-4o is kept although the loop above has moved the record to gpt-4.1.
    withMeta.insert("modelMetadataScope", HVAIModelMetadataScope(withMeta));
    ASSERT_TRUE(HVAIConnections::save(withMeta, std::nullopt));
    EXPECT_EQ(J(Stored().value("modelMetadata")), QStringLiteral(R"({"gpt-4o":{"capabilities":{"tools":"supported"}}})"));
    // An empty key differs from std::nullopt: it removes the stored key, and even the learned
    // results passed in this same save are not kept.
    ASSERT_TRUE(HVAIConnections::save(learned(Stored()), QString()));
    s = Stored();
    for (const char* key : {"capabilities", "capabilitiesScope", "testResults", "modelMetadata", "modelMetadataScope"})
        EXPECT_FALSE(s.contains(key)) << key;
    EXPECT_EQ(HVAIConnections::secret("C1"), QString());
}

TEST_F(ConnectionsTest, DefaultsProjectChoicesAndRemoval) {
    // The first saved connection becomes the default. Saving B afterwards does not take that
    // place, so the calls without a project answer A.
    ASSERT_TRUE(HVAIConnections::save(Base("A"), QStringLiteral("ka")));
    ASSERT_TRUE(HVAIConnections::save(Base("B"), QStringLiteral("kb")));
    EXPECT_EQ(HVAIConnections::effectiveForProject()->value("id").toString(), QStringLiteral("A"));
    EXPECT_EQ(HVAIConnections::effectiveForProject()->value("source").toString(), QStringLiteral("global"));
    EXPECT_EQ(HVAIConnections::effectiveForProject()->value("endpoint").toString(), QStringLiteral("https://api.x.example/v1/chat/completions"));

    HVAIConnections::setConnection("B", "P1");
    EXPECT_EQ(HVAIConnections::effectiveForProject("P1")->value("id").toString(), QStringLiteral("B"));
    EXPECT_EQ(HVAIConnections::effectiveForProject("P1")->value("source").toString(), QStringLiteral("project"));
    HVAIConnections::setConnection("nobody", "P1");  // unknown ids change nothing
    EXPECT_EQ(HVAIConnections::effectiveForProject("P1")->value("id").toString(), QStringLiteral("B"));

    // A choice naming a vanished connection gives nothing, not the default.
    QVariantMap projects = fw::Defaults::standard().dictionary(kProjectConnectionsKey);
    projects.insert("P2", "gone");
    fw::Defaults::standard().set(kProjectConnectionsKey, projects);
    EXPECT_FALSE(HVAIConnections::effectiveForProject("P2"));

    // Removal must clear every trace of B: the project choice, the key and this OAuth entry. P1
    // then has no choice of its own and falls back to the default A, unlike P2, whose choice still
    // names a missing id.
    keychain_->add(kOAuthService, "B", "{}");
    HVAIConnections::remove("B");
    EXPECT_FALSE(fw::Defaults::standard().dictionary(kProjectConnectionsKey).contains("P1"));
    EXPECT_EQ(HVAIConnections::effectiveForProject("P1")->value("id").toString(), QStringLiteral("A"));
    EXPECT_EQ(HVAIConnections::secret("B"), QString());
    QByteArray data;
    EXPECT_EQ(keychain_->copy(kOAuthService, "B", &data), fw::errSecItemNotFound);

    // A was the last connection, so the default is emptied, and the next save, of C, fills it
    // again.
    HVAIConnections::remove("A");
    EXPECT_FALSE(HVAIConnections::effectiveForProject());
    EXPECT_TRUE(fw::Defaults::standard().string(kDefaultConnectionKey).isEmpty());
    ASSERT_TRUE(HVAIConnections::save(Base("C"), std::nullopt));
    EXPECT_EQ(fw::Defaults::standard().string(kDefaultConnectionKey), QStringLiteral("C"));
    // An empty id clears the global choice although C still exists, whereas an unknown id would
    // change nothing.
    HVAIConnections::setConnection(QString());
    EXPECT_FALSE(HVAIConnections::effectiveForProject());
}

TEST_F(ConnectionsTest, AFailedSaveTakesBackTheKeyAndHeadersItWrote) {
    ASSERT_TRUE(HVAIConnections::save(Base(), QStringLiteral("sk-old")));
    // The record list cannot be written: the unsaved key and headers go.
    fw::Files::setAtomicWriteHookForTesting([](const QString& temp) { ::unlink(QFile::encodeName(temp).constData()); });
    QVariantMap changed = Base();
    changed.insert("customHeaders", QVariantMap{{"X-New", "v"}});
    EXPECT_FALSE(HVAIConnections::save(changed, QStringLiteral("sk-new")));
    EXPECT_FALSE(HVAIConnections::save(Base("C2"), QStringLiteral("sk-other")));
    // The hook would stay in force for later writes, so it is removed as soon as both failing
    // saves are done.
    fw::Files::setAtomicWriteHookForTesting(nullptr);
    // C1 had a key, so the old one must be put back. C2 had none, so its entry must be gone.
    EXPECT_EQ(HVAIConnections::secret("C1"), QStringLiteral("sk-old"));
    EXPECT_TRUE(HVAIConnections::customHeaders("C1")->isEmpty());
    EXPECT_EQ(HVAIConnections::secret("C2"), QString());
    QByteArray left;
    // secret() gives an empty string for a missing key too, so the store is asked directly whether
    // an empty entry was left behind.
    EXPECT_EQ(keychain_->copy(kConnectionKeyService, "C2", &left), fw::errSecItemNotFound);
    // A header store failure takes back the key written just before it.
    keychain_->failNext(fw::MemorySecretStore::Op::Add, -25308);
    EXPECT_FALSE(HVAIConnections::save(changed, QStringLiteral("sk-third")));
    EXPECT_EQ(HVAIConnections::secret("C1"), QStringLiteral("sk-old"));
}
