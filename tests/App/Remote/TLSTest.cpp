#include "App/Remote/LBRemoteHTTP.h"
#include "App/Remote/LBRemoteTLS.h"

#include "RemoteTestSupport.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace lb;
using namespace remote_test;

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const QByteArray& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())), X509_free);
}

}  // namespace

TEST(RemoteTLS, CertificateForTheAddress) {
    QTemporaryDir dir;
    LBRemoteTLS tls(dir.filePath("tls"), "test.remote.key");
    const double before = double(QDateTime::currentSecsSinceEpoch());
    fw::Error error;
    ASSERT_TRUE(tls.prepareAddress("127.0.0.1", &error)) << error.message.toStdString();
    const auto cert = parse(tls.certificate());
    ASSERT_TRUE(cert);

    // Self-signed with its own key, server authentication for the IP only.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    EXPECT_EQ(X509_verify(cert.get(), key), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_NE(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 1);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_get_version(cert.get()), 2);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    ASSERT_EQ(serial->length, 16);
    EXPECT_GE(serial->data[0], 0x01);
    EXPECT_LE(serial->data[0], 0x7F);
    EXPECT_EQ(serial->data[0] & 1, 1);

    const ASN1_TIME* notBefore = X509_get0_notBefore(cert.get());
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
    EXPECT_EQ(notBefore->type, V_ASN1_UTCTIME);
    EXPECT_EQ(notBefore->length, 13);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, notBefore, notAfter), 1);
    EXPECT_EQ(days * 86400 + seconds, 7776000 + 300);
    time_t lower = time_t(before) - 301, upper = time_t(before) + 60 - 300;
    EXPECT_GE(X509_cmp_time(notBefore, &lower), 0);
    EXPECT_LE(X509_cmp_time(notBefore, &upper), 0);

    X509_NAME* subject = X509_get_subject_name(cert.get());
    char cn[64] = {};
    X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Lumbra Remote");

    EXPECT_EQ(tls.fingerprint().size(), 95);
    EXPECT_TRUE(QRegularExpression("^([0-9A-F]{2}:){31}[0-9A-F]{2}$").match(tls.fingerprint()).hasMatch());
}

TEST(RemoteTLS, CacheReuseAndRenewal) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("tls");
    double now = 1'800'000'000;
    LBRemoteTLS tls(folder, "test.remote.cache");
    tls.now = [&] { return now; };
    ASSERT_TRUE(tls.prepareAddress("192.168.1.10"));
    const QByteArray first = tls.certificate();
    const QString cache = folder + "/certificate.json";
    const QVariantMap written = fw::JSON::read(fw::Files::readFile(cache)).toMap();
    EXPECT_EQ(written.value("address").toString(), "192.168.1.10");
    EXPECT_EQ(written.value("renewAt").toDouble(), now + 6912000);

    LBRemoteTLS again(folder, "test.remote.cache");
    again.now = [&] { return now + 100; };
    ASSERT_TRUE(again.prepareAddress("192.168.1.10"));
    EXPECT_EQ(again.certificate(), first);
    EXPECT_EQ(again.fingerprint(), tls.fingerprint());

    ASSERT_TRUE(again.prepareAddress("192.168.1.11"));
    EXPECT_NE(again.certificate(), first);
    EXPECT_EQ(X509_check_ip_asc(parse(again.certificate()).get(), "192.168.1.11", 0), 1);

    // Broken caches lead to a new certificate.
    for (const QByteArray& broken : {QByteArray("{"), QByteArray("{\"address\":\"192.168.1.11\",\"renewAt\":1e12}"),
                                     QByteArray("{\"address\":\"192.168.1.11\",\"renewAt\":1e12,\"der\":5}"),
                                     QByteArray("{\"address\":\"192.168.1.11\",\"renewAt\":1,\"der\":\"AA==\"}")}) {
        ASSERT_TRUE(fw::Files::writeAtomically(cache, broken));
        const QByteArray previous = again.certificate();
        ASSERT_TRUE(again.prepareAddress("192.168.1.11")) << broken.constData();
        EXPECT_NE(again.certificate(), previous) << broken.constData();
    }
}

TEST(RemoteTLS, RefusesNonIPv4AndKeepsState) {
    QTemporaryDir dir;
    LBRemoteTLS tls(dir.filePath("tls"), "test.remote.bad");
    ASSERT_TRUE(tls.prepareAddress("10.0.0.1"));
    const QString fingerprint = tls.fingerprint();
    for (const char* address : {"::1", "example.com", "10.0.1"}) {
        fw::Error error;
        EXPECT_FALSE(tls.prepareAddress(address, &error));
        EXPECT_EQ(error.code, -1);
        EXPECT_EQ(error.domain, "Lumbra.Remote.TLS");
        EXPECT_EQ(error.message, QStringLiteral("本机 TLS 身份准备失败（-1），请检查签名与钥匙串权限"));
    }
    EXPECT_EQ(tls.fingerprint(), fingerprint);
}

TEST(RemoteTLS, LocalSecrets) {
    EXPECT_TRUE(LBRemoteSetSecret("test.account", QString()));
    EXPECT_FALSE(LBRemoteGetSecret("test.account"));
    ASSERT_TRUE(LBRemoteSetSecret("test.account", QString("123456")));
    ASSERT_TRUE(LBRemoteSetSecret("test.account", QString("654321")));
    EXPECT_EQ(LBRemoteGetSecret("test.account").value_or(""), "654321");
    EXPECT_TRUE(LBRemoteSetSecret("test.account", std::nullopt));
    EXPECT_FALSE(LBRemoteGetSecret("test.account"));
}

// The listener speaks HTTPS with the prepared identity; an OpenSSL client
// that trusts only that certificate verifies it for the address.
TEST(RemoteTLS, ListenerServesHTTPSWithTheIdentity) {
    QTemporaryDir dir;
    LBRemoteTLS tls(dir.filePath("tls"), "test.remote.https");
    ASSERT_TRUE(tls.prepareAddress("127.0.0.1"));
    fw::SerialQueue queue("test.remote.https");
    auto http = LBRemoteHTTP::create(queue);
    http->tlsIdentity = tls.identity();
    http->handler = [](const LBRemoteRequest& r) {
        return LBRemoteReply{{"status", 200}, {"type", "text/plain"}, {"body", r.value("path").toByteArray()}};
    };
    const unsigned port = freePort();
    bool ok = false;
    queue.sync([&] { ok = http->startAddress("127.0.0.1", port); });
    ASSERT_TRUE(ok);
    QString origin;
    queue.sync([&] { origin = http->origin(); });
    EXPECT_EQ(origin, QStringLiteral("https://127.0.0.1:%1").arg(port));

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), parse(tls.certificate()).get());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, alpn, 9);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    const int fd = connectTo(port);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
    EXPECT_GE(SSL_version(ssl), TLS1_2_VERSION);
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &length);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(chosen), int(length)), "http/1.1");
    const QByteArray request = QStringLiteral("GET /secure HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n").arg(port).toLatin1();
    SSL_write(ssl, request.constData(), int(request.size()));
    QByteArray reply;
    char buffer[4096];
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyOf(reply), "/secure");
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);

    // A plain-text client gets nothing it could read as HTTP.
    const QByteArray plain = exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_FALSE(plain.startsWith("HTTP/1.1"));
    queue.sync([&] { http->stop(); });
}
