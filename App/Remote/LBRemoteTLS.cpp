/*
 * Keeps small secrets in the platform secret store and builds the TLS identity with which a
 * listener serves one IPv4 address. prepareAddress drives the work: it loads or creates the
 * private key, reuses the cached certificate if it still fits, and otherwise has
 * LBRemoteCreateCertificate write and sign a new one byte by byte in DER. The key goes to the
 * secret store, while the certificate goes to a JSON file in the given directory. The accessors of
 * LBRemoteTLS have a usable result only after prepareAddress has returned true.
 */
#include "App/Remote/LBRemoteTLS.h"

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/SecretStore.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QTimeZone>

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace lb {
namespace {

// Wraps content as tag, length, value. Up to 127 bytes the length is one byte; above that comes a
// count byte with the top bit set, then the length in big-endian order. For 300 bytes the loop
// yields 01 2C, so the header reads tag, 82, 01, 2C.
QByteArray DER(quint8 tag, const QByteArray& content) {
    QByteArray out(1, char(tag));
    const qsizetype n = content.size();
    if (n <= 127) {
        out.append(char(n));
    } else {
        QByteArray length;
        for (quint64 v = quint64(n); v; v >>= 8) length.prepend(char(v & 0xff));
        out.append(char(0x80 | length.size()));
        out.append(length);
    }
    return out + content;
}

// The parts must already be DER and are joined in the given order, which is the field order a
// parser expects. An empty list gives the two bytes 30 00.
QByteArray Seq(std::initializer_list<QByteArray> parts) {
    QByteArray joined;
    for (const auto& p : parts) joined += p;
    return DER(0x30, joined);
}

QByteArray OID(const char* hex) { return DER(0x06, QByteArray::fromHex(hex)); }
// The leading zero byte is the count of unused bits at the end; whole bytes leave none unused.
QByteArray Bits(const QByteArray& bytes) { return DER(0x03, QByteArray(1, '\0') + bytes); }

// This ASN.1 time type carries a two-digit year, so the value is formatted in UTC with a closing
// Z.
QByteArray Time(double seconds) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000), QTimeZone::utc());
    return DER(0x17, t.toString(QStringLiteral("yyMMddHHmmss'Z'")).toLatin1());
}

QByteArray Name() {
    return Seq({DER(0x31, Seq({OID("550403"), DER(0x0C, QByteArray("Lumbra Remote"))}))});
}


using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key readKey(const QByteArray& der) {
    // The d2i functions advance the pointer they are given, so they get a local copy. A null Key
    // means the bytes did not parse.
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    return Key(d2i_AutoPrivateKey(nullptr, &p, long(der.size())), EVP_PKEY_free);
}

// The certificate parses and belongs to the key: the stand-in for making a
// platform identity from a certificate and a key.
bool identityFrom(const QByteArray& certificate, const QByteArray& keyDer) {
    const auto* p = reinterpret_cast<const unsigned char*>(certificate.constData());
    X509* x509 = d2i_X509(nullptr, &p, long(certificate.size()));
    if (!x509) {
        // OpenSSL keeps errors in a per-thread queue; it is emptied here so that a failed parse
        // does not show up in a later, unrelated TLS call.
        ERR_clear_error();
        return false;
    }
    Key key = readKey(keyDer);
    // Parsing alone is not enough: a certificate made for an earlier key parses well but would
    // fail in the handshake.
    const bool ok = key && X509_check_private_key(x509, key.get()) == 1;
    X509_free(x509);
    ERR_clear_error();
    return ok;
}

// Gives the SHA-256 as 32 upper-case hex pairs with colons between them, 95 characters in all, a
// form a person can compare by eye.
QString fingerprintOf(const QByteArray& der) {
    const QByteArray hex = fw::Sha256(der).toHex().toUpper();
    QStringList pairs;
    for (qsizetype i = 0; i < hex.size(); i += 2) pairs << QString::fromLatin1(hex.mid(i, 2));
    return pairs.join(':');
}

}  // namespace

// In this file -1 means a malformed address, -2 an unusable key, -3 no random serial, -4 a failed
// signature, -5 failed key generation and -6 a certificate that does not match its key. Other
// codes are secret-store statuses passed through.
fw::Error TLSError(long code) {
    return fw::Error{kRemoteTLSErrorDomain, code,
                     QStringLiteral("本机 TLS 身份准备失败（%1），请检查签名与钥匙串权限").arg(code), {}};
}

bool LBRemoteSetSecret(const QString& account, const std::optional<QString>& value, fw::Error* error) {
    auto& store = fw::SecretStore::standard();
    int status;
    if (value && !value->isEmpty()) {
        const QByteArray data = value->toUtf8();
        // Update comes first and add follows only when the item is missing, so an existing account
        // is overwritten rather than refused as a duplicate.
        status = store.update(kRemoteSecretService, account, data, fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        if (status == fw::errSecItemNotFound)
            status = store.add(kRemoteSecretService, account, data, fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    } else {
        status = store.remove(kRemoteSecretService, account);
        // Deleting what is not there counts as success, so clearing a secret can be repeated.
        if (status == fw::errSecItemNotFound) status = fw::errSecSuccess;
    }
    if (status != fw::errSecSuccess) {
        if (error) *error = TLSError(status);
        return false;
    }
    return true;
}

// Every store failure reads as no value, so a caller cannot tell a missing secret from one that
// could not be read.
std::optional<QString> LBRemoteGetSecret(const QString& account) {
    QByteArray data;
    if (fw::SecretStore::standard().copy(kRemoteSecretService, account, &data) != fw::errSecSuccess) return std::nullopt;
    return QString::fromUtf8(data);
}

std::optional<QByteArray> LBRemoteCreateCertificate(const QByteArray& privateKeyDer, const QString& address,
                                                    fw::Error* error) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &parsed) != 1) {
        if (error) *error = TLSError(-1);
        return std::nullopt;
    }
    Key key = readKey(privateKeyDer);
    QByteArray publicKey;
    if (key) {
        // The first call only reports the size, the second fills the buffer. A failure at either
        // step leaves publicKey empty, which the check below turns into -2; past that check the
        // key is known to be non-null.
        size_t length = 0;
        if (EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", nullptr, 0, &length) == 1) {
            publicKey.resize(qsizetype(length));
            if (EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key",
                                                reinterpret_cast<unsigned char*>(publicKey.data()), length,
                                                &length) != 1)
                publicKey.clear();
        }
    }
    ERR_clear_error();
    if (publicKey.isEmpty()) {
        if (error) *error = TLSError(-2);
        return std::nullopt;
    }
    fw::Error randomError;
    QByteArray serial = fw::RandomBytes(16, &randomError);
    if (serial.size() != 16) {
        if (error) *error = TLSError(-3);
        return std::nullopt;
    }
    // Clearing the top bit keeps the DER integer positive, and setting the lowest bit keeps the
    // first byte from being zero, so the 16 bytes need no padding. 80 becomes 01 and FE becomes
    // 7F.
    serial[0] = char((quint8(serial[0]) & 0x7f) | 0x01);

    const double t = fw::TimeIntervalSince1970();
    const QByteArray algorithm = Seq({OID("2A8648CE3D040302")});
    const QByteArray addressBytes(reinterpret_cast<const char*>(&parsed.s_addr), 4);  // network order
    const QByteArray extensions = DER(
        0xA3, Seq({Seq({OID("551D13"), DER(0x01, QByteArray(1, char(0xff))), DER(0x04, Seq({}))}),
                   Seq({OID("551D0F"), DER(0x01, QByteArray(1, char(0xff))), DER(0x04, DER(0x03, QByteArray::fromHex("0780")))}),
                   Seq({OID("551D25"), DER(0x04, Seq({OID("2B06010505070301")}))}),
                   Seq({OID("551D11"), DER(0x04, Seq({DER(0x87, addressBytes)}))})}));
    const QByteArray tbs = Seq({DER(0xA0, DER(0x02, QByteArray(1, char(2)))),
                                DER(0x02, serial),
                                algorithm,
                                Name(),
                                Seq({Time(t - 300), Time(t + 7776000)}),
                                Name(),
                                Seq({Seq({OID("2A8648CE3D0201"), OID("2A8648CE3D030107")}), Bits(publicKey)}),
                                extensions});

    QByteArray signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(tbs.constData()), size_t(tbs.size())) == 1) {
        // The size query gives an upper bound; an ECDSA signature in DER varies in length, so the
        // buffer is cut to the size the second call reports.
        signature.resize(qsizetype(length));
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(tbs.constData()), size_t(tbs.size())) == 1)
            signature.truncate(qsizetype(length));
        else
            signature.clear();
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (signature.isEmpty()) {
        if (error) *error = TLSError(-4);
        return std::nullopt;
    }
    // The algorithm stands both inside the signed part and beside the signature, and X.509
    // requires the two to be equal.
    return Seq({tbs, algorithm, Bits(signature)});
}

LBRemoteTLS::LBRemoteTLS(QString directory, QString keyTag)
    : now(fw::TimeIntervalSince1970), directory_(std::move(directory)), keyTag_(std::move(keyTag)) {}

// Identity, certificate and fingerprint are assigned together at the very end, so a failed call
// leaves the result of the previous successful one in place.
bool LBRemoteTLS::prepareAddress(const QString& address, fw::Error* error) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &parsed) != 1) {
        if (error) *error = TLSError(-1);
        return false;
    }
    auto& store = fw::SecretStore::standard();
    const QByteArray tag = keyTag_.toUtf8();
    QByteArray keyDer;
    int status = store.copyKey(tag, &keyDer);
    // Only a missing key may lead to a new one. Any other store failure ends here, so a key that
    // is merely unreadable for the moment is not replaced.
    if (status != fw::errSecSuccess && status != fw::errSecItemNotFound) {
        if (error) *error = TLSError(status);
        return false;
    }
    if (status == fw::errSecItemNotFound || !readKey(keyDer)) {
        EVP_PKEY* generated = EVP_EC_gen("P-256");
        keyDer.clear();
        if (generated) {
            unsigned char* out = nullptr;
            const int n = i2d_PrivateKey(generated, &out);
            if (n > 0) keyDer = QByteArray(reinterpret_cast<const char*>(out), n);
            OPENSSL_free(out);
            EVP_PKEY_free(generated);
        }
        ERR_clear_error();
        if (keyDer.isEmpty()) {
            if (error) *error = TLSError(-5);
            return false;
        }
        // A stored key that did not parse still occupies the tag. The result is ignored because
        // the add below decides.
        store.removeKey(tag);
        status = store.addKey(tag, keyDer, fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        if (status != fw::errSecSuccess) {
            if (error) *error = TLSError(status);
            return false;
        }
    }

    const QString cachePath = directory_ + QStringLiteral("/certificate.json");
    const QVariantMap cache = fw::JSON::read(fw::Files::readFile(cachePath)).toMap();
    QByteArray der;
    // The cache serves only the same address and only before its renewal time; missing or
    // malformed JSON fails these tests and leads to a new certificate.
    if (cache.value("address").toString() == address && cache.value("renewAt").toDouble() > now() &&
        cache.value("der").typeId() == QMetaType::QString)
        der = QByteArray::fromBase64(cache.value("der").toString().toLatin1());
    // Checking against the current key also discards a cached certificate after the key was
    // regenerated.
    bool ok = !der.isEmpty() && identityFrom(der, keyDer);
    if (!ok) {
        const auto made = LBRemoteCreateCertificate(keyDer, address, error);
        if (made && identityFrom(*made, keyDer)) {
            fw::Error step;
            const QByteArray json = fw::JSON::write(
                QVariantMap{{"address", address}, {"renewAt", now() + 6912000}, {"der", QString::fromLatin1(made->toBase64())}},
                fw::JSON::None, &step);
            // Failing to store the certificate fails the whole call, although a valid one exists
            // in memory.
            if (!fw::Files::createDirectories(directory_, &step, 0700) || json.isEmpty() ||
                !fw::Files::writeAtomically(cachePath, json, &step, 0600)) {
                if (error) *error = step;
                return false;
            }
            der = *made;
            ok = true;
        } else if (made && error) {
            *error = TLSError(-6);
        }
    }
    if (!ok) {
        if (error && error->domain.isEmpty()) *error = TLSError(-6);
        return false;
    }
    identity_ = fw::net::TlsIdentity{der, keyDer};
    certificate_ = der;
    fingerprint_ = fingerprintOf(der);
    return true;
}

}  // namespace lb
