/*
 * Wraps OpenSSL, and Qt for short SHA-256 inputs, behind functions that take and return byte
 * arrays. One-shot calls check their arguments, set up a context held by a small owning struct,
 * run it and copy the result out, so early returns release the context. The streaming classes keep
 * their context in a private State between update() and finish(). P-256 functions that receive a
 * key rebuild and check it through importP256() first. Most failures go through cryptoFail(),
 * which fills the error and yields an empty array.
 */
#include "Platform/Foundation/Crypto.h"

#include <QCryptographicHash>
#include <QFile>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fw {

namespace {

// Gives OpenSSL a readable, non-null address for empty input. The length is passed separately, so
// this byte does not become part of the data.
const unsigned char kEmpty[1] = {0};

const unsigned char* bytes(const QByteArray& b) {
    return b.isEmpty() ? kEmpty : reinterpret_cast<const unsigned char*>(b.constData());
}

// Returns an empty array so that callers can report and return in one statement. Callers that
// return a bool or a pointer ignore the value.
QByteArray cryptoFail(Error* error, int code, const QString& message) {
    fail(error, kCryptoErrorDomain, code, message);
    return {};
}

QByteArray digest(const EVP_MD* md, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes(data), size_t(data.size()), out, &length, md, nullptr) != 1) return {};
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

// Owns a cipher context for one scope. The allocation can fail, so users test ctx before the first
// call; freeing null is harmless. Do not copy it, since both copies would free the same context.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Starts empty and takes over the key that importP256() or key generation puts in it. A key left
// behind by a failed check in importP256() is released here too.
struct PKey {
    EVP_PKEY* key = nullptr;
    ~PKey() { EVP_PKEY_free(key); }
};

struct MdCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

constexpr int kPointSize = 65;
constexpr int kScalarSize = 32;

QString posixMessage(int err) { return fw::ErrnoText(err); }

// Builds an EC key on P-256 from the point (and the scalar for a private
// key) and checks that the parts belong together, so a corrupt stored key
// fails here instead of producing signatures nobody can verify.
bool importP256(const QByteArray& point, const QByteArray* scalar, PKey& out) {
    // Accepts the uncompressed form alone: the marker byte 0x04, then 32 bytes each for X and Y,
    // 65 in total. The size is tested first, so point[0] is not read from an empty array.
    if (point.size() != kPointSize || point[0] != '\x04') return false;
    if (scalar && scalar->size() != kScalarSize) return false;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return false;
    BIGNUM* priv = nullptr;
    bool ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.constData(),
                                               size_t(point.size())) == 1;
    if (ok && scalar) {
        // The builder refers to this number until OSSL_PARAM_BLD_to_param() has run, so it must
        // not be freed before then.
        priv = BN_bin2bn(bytes(*scalar), kScalarSize, nullptr);
        ok = priv && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1;
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
    ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
         EVP_PKEY_fromdata(ctx, &out.key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out.key, nullptr);
        // A private key gets the pairwise check, which proves that the scalar produces the point.
        // A public key has no scalar to compare, so its point is validated instead. Both report
        // success as exactly 1.
        ok = check && (scalar ? EVP_PKEY_pairwise_check(check) : EVP_PKEY_public_check(check)) == 1;
        EVP_PKEY_CTX_free(check);
    }
    // Reached on success and on failure after the builder exists, so some of these pointers may be
    // null, which the free functions accept. The scalar is wiped as it is freed because it is
    // secret.
    OSSL_PARAM_free(params);
    BN_clear_free(priv);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

// Splits the stored 97 bytes into the 65-byte point and the 32-byte scalar that follows it.
// Checking the total first guarantees that both slices have their full size.
bool importP256Private(const QByteArray& key, PKey& out) {
    if (key.size() != kPointSize + kScalarSize) return false;
    const QByteArray scalar = key.mid(kPointSize);
    return importP256(key.left(kPointSize), &scalar, out);
}

// Reads the public point back from a key. An encoding of another length, such as the 33-byte
// compressed form, gives an empty array, so callers can rely on 65 bytes or nothing.
QByteArray publicPoint(EVP_PKEY* key) {
    unsigned char buf[kPointSize];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &length) != 1 ||
        length != size_t(kPointSize))
        return {};
    return QByteArray(reinterpret_cast<const char*>(buf), kPointSize);
}

}  // namespace

// --- Digests -------------------------------------------------------------------

// Short inputs (keys, names, lines) are hashed by Qt's own code: OpenSSL's
// first digest in a process starts its providers and reads its
// configuration, about 2 ms, which a session key asked for at start-up
// would pay for a few bytes. Long inputs keep OpenSSL's faster code.
constexpr qsizetype kShortDigestInput = 16 * 1024;

QByteArray Sha256(const QByteArray& data) {
    // The limit is inclusive: 16384 bytes go to Qt and 16385 to OpenSSL. Both compute the same
    // digest, so moving the limit changes speed but not results.
    if (data.size() <= kShortDigestInput) return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    return digest(EVP_sha256(), data);
}
QString Sha256Hex(const QByteArray& data) { return QString::fromLatin1(Sha256(data).toHex()); }
QString Sha256Hex(const QString& text) { return Sha256Hex(text.toUtf8()); }
QByteArray Md5(const QByteArray& data) { return digest(EVP_md5(), data); }
QString Md5Hex(const QByteArray& data) { return QString::fromLatin1(Md5(data).toHex()); }

struct Sha256Hasher::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() = default;

// Sizes of zero or less are ignored; a negative one would turn into a huge count when cast to
// size_t.
void Sha256Hasher::update(const char* data, qsizetype size) {
    if (size > 0) EVP_DigestUpdate(state_->ctx, data, size_t(size));
}

QByteArray Sha256Hasher::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, out, &length);
    // A finalised context cannot take more data until it is initialised again. This is what lets
    // the same hasher begin a second digest.
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

QString Sha256HexOfFd(int fd, Error* error) {
    Sha256Hasher hasher;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0) {
            // A read interrupted by a signal has delivered nothing, so it is repeated without
            // touching the hash.
            if (errno == EINTR) continue;
            // Saved at once because later library calls may change errno.
            const int err = errno;
            fail(error, QStringLiteral("NSPOSIXErrorDomain"), err, posixMessage(err));
            return {};
        }
        // End of file. An empty file still yields the 64 digits of the digest of no data, so an
        // empty string from here means failure.
        if (n == 0) break;
        hasher.update(buffer.constData(), n);
    }
    return hasher.finishHex();
}

QString Sha256HexOfFile(const QString& path, Error* error) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Failing to open adds the path to the error. A read that fails later is reported by
        // Sha256HexOfFd(), which knows just the descriptor.
        fail(error, QStringLiteral("NSPOSIXErrorDomain"), err, posixMessage(err),
             {{QStringLiteral("path"), path}});
        return {};
    }
    QString hex = Sha256HexOfFd(fd, error);
    ::close(fd);
    return hex;
}

// --- Authentication and key derivation --------------------------------------------

QByteArray HmacSha256(const QByteArray& key, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), bytes(key), int(key.size()), bytes(data), size_t(data.size()), out, &length))
        return {};
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

// The context is created from mac, so mac must stay declared before ctx. The flag ok tells whether
// the stream can still produce a tag: it is set by a successful initialisation and cleared by a
// failed update or by finish().
struct HmacSha256Stream::State {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    bool ok = false;
    ~State() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

HmacSha256Stream::HmacSha256Stream(const QByteArray& key) : state_(std::make_unique<State>()) {
    // A writable array because the parameter constructor takes a non-const pointer. The size 0
    // passed with it tells OpenSSL to measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    state_->ok = state_->ctx && EVP_MAC_init(state_->ctx, bytes(key), size_t(key.size()), params) == 1;
}

HmacSha256Stream::~HmacSha256Stream() = default;

void HmacSha256Stream::update(const char* data, qsizetype size) {
    // Once a step has failed, later chunks are skipped and finish() returns empty, so a tag that
    // misses some of the data is not handed out.
    if (state_->ok && size > 0)
        state_->ok = EVP_MAC_update(state_->ctx, reinterpret_cast<const unsigned char*>(data), size_t(size)) == 1;
}

QByteArray HmacSha256Stream::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (!state_->ok || EVP_MAC_final(state_->ctx, out, &length, sizeof out) != 1) return {};
    // Ends the stream: later updates do nothing and a second finish() returns empty. Unlike
    // Sha256Hasher, it does not start over.
    state_->ok = false;
    return QByteArray(reinterpret_cast<const char*>(out), qsizetype(length));
}

QByteArray Pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int rounds, int length,
                            Error* error) {
    // Checked before the output is allocated, since length also sets the size of that buffer.
    if (rounds < 1 || length < 1)
        return cryptoFail(error, kCryptoParamError, QStringLiteral("PBKDF2 needs at least one round and one byte"));
    QByteArray out(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytes(password)), int(password.size()), bytes(salt),
                          int(salt.size()), rounds, EVP_sha256(), length,
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("PBKDF2 failed"));
    return out;
}

bool ConstantTimeEquals(const QByteArray& a, const QByteArray& b) {
    // Arrays of different length are unequal at once, so the running time depends on the lengths
    // but not on the contents. Two empty arrays count as equal.
    if (a.size() != b.size()) return false;
    return a.isEmpty() || CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// --- Symmetric ciphers ---------------------------------------------------------------

namespace {

// Shared by the one-shot encrypt and decrypt functions. Decrypting the 16 bytes made from an empty
// plain text succeeds with an empty array, so callers that must tell this from failure look at the
// error.
QByteArray cbc(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& input, Error* error) {
    if (key.size() != 32 || iv.size() != 16)
        return cryptoFail(error, kCryptoParamError, QStringLiteral("AES-256-CBC needs a 32-byte key and a 16-byte IV"));
    // Padding adds at least one byte, so even an empty plain text encrypts to one block. Empty
    // input therefore cannot be valid cipher text.
    if (!encrypt && (input.isEmpty() || input.size() % 16 != 0))
        return cryptoFail(error, kCryptoDecodeError, QStringLiteral("Cipher text is not a whole number of AES blocks"));
    CipherCtx c;
    if (!c.ctx) return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("Cipher context unavailable"));
    if (EVP_CipherInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1)
        return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("Cipher set-up failed"));
    // Leaves room for one extra block. Encrypting 20 bytes allocates 36: the update writes 16, the
    // final call writes the padded 16, and truncating leaves 32.
    QByteArray out(input.size() + 16, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(c.ctx, o, &n1, bytes(input), int(input.size())) != 1 ||
        EVP_CipherFinal_ex(c.ctx, o + n1, &n2) != 1) {
        // When decrypting, the buffer may already hold plain text from the update, so it is wiped
        // before being released.
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return cryptoFail(error, kCryptoDecodeError,
                          encrypt ? QStringLiteral("Encryption failed") : QStringLiteral("Bad padding or wrong key"));
    }
    out.truncate(n1 + n2);
    return out;
}

// Chooses the AES variant from the key length in bytes. Null for other lengths lets callers reject
// the key before OpenSSL reads from it.
const EVP_CIPHER* gcmCipher(qsizetype keySize) {
    switch (keySize) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
    }
}

}  // namespace

struct Aes256CbcCryptor::State {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~State() { EVP_CIPHER_CTX_free(ctx); }
};

Aes256CbcCryptor::Aes256CbcCryptor() : state_(std::make_unique<State>()) {}
Aes256CbcCryptor::~Aes256CbcCryptor() = default;

// The way to obtain a cryptor: the constructor is private and leaves the context without a key. A
// non-null result is initialised and ready for update(); null means that the error was filled.
std::unique_ptr<Aes256CbcCryptor> Aes256CbcCryptor::create(bool encrypt, const QByteArray& key, const QByteArray& iv,
                                                           Error* error) {
    if (key.size() != 32 || iv.size() != 16) {
        cryptoFail(error, kCryptoParamError, QStringLiteral("AES-256-CBC needs a 32-byte key and a 16-byte IV"));
        return nullptr;
    }
    std::unique_ptr<Aes256CbcCryptor> c(new Aes256CbcCryptor);
    c->encrypt_ = encrypt;
    if (!c->state_->ctx ||
        EVP_CipherInit_ex(c->state_->ctx, EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1) {
        cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("Cipher set-up failed"));
        return nullptr;
    }
    return c;
}

bool Aes256CbcCryptor::update(const char* data, qsizetype size, QByteArray* out, Error* error) {
    // Replaces what out held, so the caller must store each piece before the next call. Output
    // lags behind input: encrypting 10 bytes gives 0, and 10 more give 16 with 4 held back. The
    // extra 16 bytes cover a held block completed by this chunk.
    out->resize(size + 16);
    int n = 0;
    if (EVP_CipherUpdate(state_->ctx, reinterpret_cast<unsigned char*>(out->data()), &n,
                         reinterpret_cast<const unsigned char*>(size > 0 ? data : ""), int(size)) != 1) {
        out->clear();
        cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("Cipher update failed"));
        return false;
    }
    out->truncate(n);
    return true;
}

// Ends the stream and does not prepare the context for another one. When decrypting, update() has
// already returned plain text before the padding is checked here, so a false result means the
// earlier output must be discarded as well.
bool Aes256CbcCryptor::finish(QByteArray* out, Error* error) {
    out->resize(16);
    int n = 0;
    if (EVP_CipherFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out->data()), &n) != 1) {
        SecureWipe(*out);
        out->clear();
        cryptoFail(error, kCryptoDecodeError,
                   encrypt_ ? QStringLiteral("Encryption failed") : QStringLiteral("Bad padding or wrong key"));
        return false;
    }
    out->truncate(n);
    return true;
}

void SecureWipe(QByteArray& bytes) {
    // The size stays the same and the contents become zeros, so callers that want an empty array
    // clear it afterwards, as Aes256CbcCryptor::finish() does.
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

QByteArray Aes256CbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain, Error* error) {
    return cbc(true, key, iv, plain, error);
}

QByteArray Aes256CbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher, Error* error) {
    return cbc(false, key, iv, cipher, error);
}

QByteArray AesGcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain,
                      const QByteArray& aad, QByteArray* tag, Error* error) {
    const EVP_CIPHER* cipher = gcmCipher(key.size());
    // The nonce is used as given, and the caller must not use one twice with the same key, because
    // GCM loses its protection then.
    if (!cipher || nonce.size() != 12 || !tag)
        return cryptoFail(error, kCryptoParamError, QStringLiteral("AES-GCM needs a 16/24/32-byte key and a 12-byte nonce"));
    CipherCtx c;
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, n2 = 0;
    unsigned char t[16];
    // The order is fixed: key and nonce, then the additional data, then the text, and the tag
    // after the final step. A null output pointer marks input as additional data, which is
    // authenticated but not encrypted. The count it leaves in n is overwritten by the text's own
    // count.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, cipher, nullptr, bytes(key), bytes(nonce)) != 1 ||
        (!aad.isEmpty() && EVP_EncryptUpdate(c.ctx, nullptr, &n, bytes(aad), int(aad.size())) != 1) ||
        EVP_EncryptUpdate(c.ctx, o, &n, bytes(plain), int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, o + n, &n2) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, t) != 1)
        return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("AES-GCM encryption failed"));
    // GCM adds no padding, so the result is as long as the plain text. Sealing an empty text
    // succeeds with an empty array and a tag, and the tag is stored after the other steps have
    // succeeded.
    out.truncate(n + n2);
    *tag = QByteArray(reinterpret_cast<const char*>(t), 16);
    return out;
}

QByteArray AesGcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& cipherText,
                      const QByteArray& aad, const QByteArray& tag, Error* error) {
    const EVP_CIPHER* cipher = gcmCipher(key.size());
    if (!cipher || nonce.size() != 12 || tag.size() != 16)
        return cryptoFail(error, kCryptoParamError,
                          QStringLiteral("AES-GCM needs a 16/24/32-byte key, a 12-byte nonce and a 16-byte tag"));
    CipherCtx c;
    QByteArray out(cipherText.size() + 16, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, n2 = 0;
    // The control call takes a non-const pointer, so it gets a local copy instead of the caller's
    // tag.
    QByteArray t = tag;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, cipher, nullptr, bytes(key), bytes(nonce)) != 1 ||
        (!aad.isEmpty() && EVP_DecryptUpdate(c.ctx, nullptr, &n, bytes(aad), int(aad.size())) != 1) ||
        EVP_DecryptUpdate(c.ctx, o, &n, bytes(cipherText), int(cipherText.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, t.data()) != 1)
        return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("AES-GCM decryption failed"));
    // The expected tag must be set before this call, which does the comparison. Until it succeeds,
    // the bytes in out are unverified. A mismatch has its own code, apart from set-up failures
    // above.
    if (EVP_DecryptFinal_ex(c.ctx, o + n, &n2) != 1) {
        // Never hand out plain text that did not authenticate.
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return cryptoFail(error, kCryptoDecodeError, QStringLiteral("Authentication failed"));
    }
    out.truncate(n + n2);
    return out;
}

// --- Random ------------------------------------------------------------------------------

QByteArray RandomBytes(int count, Error* error) {
    if (count < 0) return cryptoFail(error, kCryptoParamError, QStringLiteral("Negative byte count"));
    QByteArray out(count, Qt::Uninitialized);
    // A count of zero skips the generator and returns an empty array without an error.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        return cryptoFail(error, kCryptoRNGFailure, QStringLiteral("The system random generator failed"));
    return out;
}

// --- P-256 -----------------------------------------------------------------------------------

QByteArray P256CreatePrivateKey(Error* error) {
    PKey key;
    key.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key.key) return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("P-256 key generation failed"));
    // Starting from null makes OpenSSL allocate the number, which this function then has to free.
    BIGNUM* priv = nullptr;
    QByteArray point = publicPoint(key.key);
    if (point.isEmpty() || EVP_PKEY_get_bn_param(key.key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
        return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("P-256 key export failed"));
    QByteArray scalar(kScalarSize, Qt::Uninitialized);
    // Pads with leading zeros to 32 bytes: a scalar of 5 becomes 31 zero bytes and then 05.
    // Without the padding, a scalar with a zero top byte would come out short and
    // importP256Private() would reject the stored key.
    const int ok = BN_bn2binpad(priv, reinterpret_cast<unsigned char*>(scalar.data()), kScalarSize);
    BN_clear_free(priv);
    if (ok != kScalarSize) return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("P-256 key export failed"));
    return point + scalar;
}

QByteArray P256PublicKey(const QByteArray& privateKey, Error* error) {
    PKey key;
    if (!importP256Private(privateKey, key))
        return cryptoFail(error, kCryptoDecodeError, QStringLiteral("Not a P-256 private key"));
    // The public key is already the first 65 bytes. The import above serves to confirm that it
    // belongs to the scalar.
    return privateKey.left(kPointSize);
}

QByteArray P256PrivateKeyPkcs8(const QByteArray& privateKey, Error* error) {
    PKey key;
    if (!importP256Private(privateKey, key))
        return cryptoFail(error, kCryptoDecodeError, QStringLiteral("Not a P-256 private key"));
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.key);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer and returns its length, so the buffer has
    // to be freed here.
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : -1;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0) return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("PKCS#8 export failed"));
    QByteArray out(reinterpret_cast<const char*>(der), length);
    // The encoding contains the private scalar, so OpenSSL's buffer is wiped as it is freed.
    OPENSSL_clear_free(der, size_t(length));
    return out;
}

QByteArray P256Sign(const QByteArray& privateKey, const QByteArray& message, Error* error) {
    PKey key;
    if (!importP256Private(privateKey, key))
        return cryptoFail(error, kCryptoDecodeError, QStringLiteral("Not a P-256 private key"));
    MdCtx md;
    size_t length = 0;
    if (!md.ctx || EVP_DigestSignInit(md.ctx, nullptr, EVP_sha256(), nullptr, key.key) != 1 ||
        EVP_DigestSign(md.ctx, nullptr, &length, bytes(message), size_t(message.size())) != 1)
        return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("Signing failed"));
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSign(md.ctx, reinterpret_cast<unsigned char*>(out.data()), &length, bytes(message),
                       size_t(message.size())) != 1)
        return cryptoFail(error, kCryptoMemoryFailure, QStringLiteral("Signing failed"));
    // DER drops unneeded leading bytes of r and s, so signatures vary in length. With room for 72
    // bytes and a signature of 71, the unused last byte is cut off here.
    out.truncate(qsizetype(length));
    return out;
}

bool P256Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
    PKey key;
    // A malformed key, a damaged signature and a genuine mismatch give the same false, with no
    // error to tell them apart.
    if (signature.isEmpty() || !importP256(publicKey, nullptr, key)) return false;
    MdCtx md;
    // The verify call can return negative values for errors, so the result is compared with 1 and
    // not used as a truth value.
    return md.ctx && EVP_DigestVerifyInit(md.ctx, nullptr, EVP_sha256(), nullptr, key.key) == 1 &&
           EVP_DigestVerify(md.ctx, bytes(signature), size_t(signature.size()), bytes(message),
                            size_t(message.size())) == 1;
}

}  // namespace fw
