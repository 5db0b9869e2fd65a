#pragma once
// Digests, message authentication, key derivation, symmetric ciphers,
// secure random bytes and P-256 signing over OpenSSL 3 (our stand-in for
// CommonCrypto and the key parts of Security).
//
// Hex digests are lower-case, as every record and fingerprint in the app
// expects. Failing functions return an empty value and fill the optional
// Error (domain "Crypto", CommonCrypto-style codes below); file readers
// report POSIX errors in "NSPOSIXErrorDomain" with the errno as code.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace fw {

inline const QString kCryptoErrorDomain = QStringLiteral("Crypto");
enum CryptoStatus : int {
    kCryptoParamError = -4300,      // wrong key / IV / tag length, bad arguments
    kCryptoMemoryFailure = -4302,   // the library could not set up a context
    kCryptoDecodeError = -4304,     // bad padding, failed authentication, malformed key
    kCryptoRNGFailure = -4309,      // the system random generator failed
};

// --- Digests ---------------------------------------------------------------

QByteArray Sha256(const QByteArray& data);          // 32 raw bytes
QString Sha256Hex(const QByteArray& data);          // 64 lower-case hex digits
QString Sha256Hex(const QString& text);             // of the text's UTF-8 bytes
QByteArray Md5(const QByteArray& data);             // 16 raw bytes
QString Md5Hex(const QByteArray& data);             // 32 lower-case hex digits

// Incremental SHA-256 for data that arrives in pieces (copies, downloads).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(const char* data, qsizetype size);
    void update(const QByteArray& data) { update(data.constData(), data.size()); }
    // The digest of everything fed so far; the hasher starts over afterwards.
    QByteArray finish();
    QString finishHex() { return QString::fromLatin1(finish().toHex()); }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The file's SHA-256, read in 64 KiB chunks (never loaded whole). Empty
// with an error when the file cannot be opened or read.
QString Sha256HexOfFile(const QString& path, Error* error = nullptr);
// Same over an open descriptor, from its current offset to the end; the
// descriptor stays open (callers that must not follow links open it
// themselves with O_NOFOLLOW).
QString Sha256HexOfFd(int fd, Error* error = nullptr);

// --- Authentication and key derivation ------------------------------------

QByteArray HmacSha256(const QByteArray& key, const QByteArray& data);  // 32 bytes
// Incremental HMAC-SHA256 for data read in chunks (large files).
class HmacSha256Stream {
public:
    explicit HmacSha256Stream(const QByteArray& key);
    ~HmacSha256Stream();
    HmacSha256Stream(const HmacSha256Stream&) = delete;
    HmacSha256Stream& operator=(const HmacSha256Stream&) = delete;

    void update(const char* data, qsizetype size);
    void update(const QByteArray& data) { update(data.constData(), data.size()); }
    // The 32-byte tag; empty when the library failed. Call once.
    QByteArray finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// PBKDF2 with HMAC-SHA256; `rounds` >= 1, `length` >= 1.
QByteArray Pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int rounds,
                            int length, Error* error = nullptr);
// Compares in time independent of where the bytes differ (MACs, tokens).
bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b);

// --- Symmetric ciphers -----------------------------------------------------

// AES-256 in CBC mode with PKCS#7 padding: 32-byte key, 16-byte IV.
// Decryption fails with kCryptoDecodeError on bad padding or a length that
// is not a whole number of blocks.
QByteArray Aes256CbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain,
                            Error* error = nullptr);
QByteArray Aes256CbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher,
                            Error* error = nullptr);

// Streaming AES-256-CBC with PKCS#7 padding (a CCCryptor's shape): feed
// chunks of any size to update() and write what it returns; finish() adds
// the padding block (encrypting) or checks and strips it (decrypting, then
// kCryptoDecodeError on bad padding).
class Aes256CbcCryptor {
public:
    static std::unique_ptr<Aes256CbcCryptor> create(bool encrypt, const QByteArray& key, const QByteArray& iv,
                                                    Error* error = nullptr);
    ~Aes256CbcCryptor();
    Aes256CbcCryptor(const Aes256CbcCryptor&) = delete;
    Aes256CbcCryptor& operator=(const Aes256CbcCryptor&) = delete;

    // False with an error when the library failed; `out` gets the bytes
    // that are complete so far.
    bool update(const char* data, qsizetype size, QByteArray* out, Error* error = nullptr);
    bool update(const QByteArray& data, QByteArray* out, Error* error = nullptr) {
        return update(data.constData(), data.size(), out, error);
    }
    bool finish(QByteArray* out, Error* error = nullptr);

private:
    Aes256CbcCryptor();
    struct State;
    std::unique_ptr<State> state_;
    bool encrypt_ = true;
};

// Overwrites the bytes (keys, passwords) with zeros in a way the compiler
// keeps. Only this copy is wiped: QByteArray copies share until written.
void SecureWipe(QByteArray& bytes);

// AES-GCM with a 16-, 24- or 32-byte key, a 12-byte nonce and a 16-byte tag.
// Seal returns the cipher text and stores the tag; Open fails with
// kCryptoDecodeError when the tag does not authenticate key, nonce, AAD and
// cipher text, and then returns no plain text at all.
QByteArray AesGcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain,
                      const QByteArray& aad, QByteArray* tag, Error* error = nullptr);
QByteArray AesGcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& cipher,
                      const QByteArray& aad, const QByteArray& tag, Error* error = nullptr);

// --- Random ------------------------------------------------------------------

// `count` bytes from the system's cryptographic generator; empty with
// kCryptoRNGFailure when it fails.
QByteArray RandomBytes(int count, Error* error = nullptr);

// --- P-256 (ECDSA over SHA-256) ------------------------------------------------

// Keys travel in the platform's external representations: a public key is
// the uncompressed point (0x04 || X || Y, 65 bytes); a private key is the
// public point followed by the secret scalar (97 bytes).
QByteArray P256CreatePrivateKey(Error* error = nullptr);
QByteArray P256PublicKey(const QByteArray& privateKey, Error* error = nullptr);
// The private key as PKCS#8 DER, for TLS libraries that load keys that way.
QByteArray P256PrivateKeyPkcs8(const QByteArray& privateKey, Error* error = nullptr);
// ECDSA over the SHA-256 of `message`; the signature is the DER SEQUENCE of
// r and s (X9.62).
QByteArray P256Sign(const QByteArray& privateKey, const QByteArray& message, Error* error = nullptr);
bool P256Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

}  // namespace fw
