/*
 * Checks digests, HMAC, PBKDF2, AES in CBC and GCM mode, random bytes and P-256 signatures against
 * published vectors, round trips and the openssl tool. The one-shot functions serve as the
 * reference for the streaming classes, which must give the same bytes however the input is cut.
 * Failures follow one pattern: the result is empty, null or false and the Error carries the code,
 * with kCryptoParamError for unusable arguments and kCryptoDecodeError for data that does not
 * decode or verify. Keys and payloads are fixed where a failure has to repeat exactly and random
 * where any value must work.
 */
#include "Platform/Foundation/Crypto.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

using namespace fw;

namespace {

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }
QString hexOf(const QByteArray& b) { return QString::fromLatin1(b.toHex()); }

// input is a QByteArray because one case consists of NUL bytes and needs an explicit length; the
// digests are lower-case hex.
struct DigestCase {
    const char* name;
    QByteArray input;
    const char* sha256;
    const char* md5;
};

}  // namespace

TEST(Crypto, DigestsMatchPublishedVectors) {
    const DigestCase cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "8215ef0796a20bcaaae116d3876c664a"},
        {"nul bytes", QByteArray("\0\0\0", 3), "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c",
         "693e9af84d3dfcc71e640e005bdc5e2e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sha256Hex(c.input), QString::fromLatin1(c.sha256));
        EXPECT_EQ(Md5Hex(c.input), QString::fromLatin1(c.md5));
        // Streaming in odd-sized pieces gives the same digest.
        Sha256Hasher h;
        // Pieces of 7 never line up with the 64-byte block: the 56-byte input arrives as eight of
        // them. For the empty input the loop does not run, so finishHex must also work on a hasher
        // that was never fed.
        for (qsizetype i = 0; i < c.input.size(); i += 7) h.update(c.input.mid(i, 7));
        EXPECT_EQ(h.finishHex(), QString::fromLatin1(c.sha256));
    }
    // Every length digests alike, short (Qt's code) or long (OpenSSL's),
    // on both sides of a block and of the switch between the two.
    QByteArray bytes;
    // The i / 7 term slowly shifts the pattern, which would otherwise repeat every 256 bytes and
    // could hide blocks that are skipped or swapped.
    for (int i = 0; i < 100000; i++) bytes += char((i * 131 + i / 7) & 0xff);
    // SHA-256 adds one marker byte and an 8-byte length: 55 bytes fill a block exactly (55 + 1 + 8
    // = 64), while 56 need a second one.
    for (qsizetype n : {1, 55, 56, 63, 64, 65, 16383, 16384, 16385, 100000}) {
        SCOPED_TRACE(n);
        Sha256Hasher streamed;
        streamed.update(bytes.left(n));
        EXPECT_EQ(Sha256Hex(bytes.left(n)), streamed.finishHex());
    }
    EXPECT_EQ(Sha256Hex(QByteArray(1000000, 'a')), QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
    // Text is hashed as UTF-8.
    EXPECT_EQ(Sha256Hex(QStringLiteral("接收文件")), Sha256Hex(QStringLiteral("接收文件").toUtf8()));
    // A hasher starts over after finish().
    Sha256Hasher h;
    // The first result is dropped on purpose. The second finish must give the digest of no input,
    // the same value as the "empty" row above, and not the one for "abc".
    h.update(QByteArray("abc"));
    h.finish();
    EXPECT_EQ(h.finishHex(), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Crypto, FileDigestStreamsAndReportsErrors) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Larger than one read chunk and not a multiple of it.
    QByteArray data;
    for (int i = 0; i < 200000; ++i) data.append(char(i * 31 + 7));
    const QString path = dir.filePath(QStringLiteral("blob.bin"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();

    // A successful call must leave the Error null, which the next check relies on to tell the two
    // outcomes apart.
    Error error;
    EXPECT_EQ(Sha256HexOfFile(path, &error), Sha256Hex(data));
    EXPECT_TRUE(error.isNull());

    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor is moved to offset 100 and the digest must cover only what follows, 199900 of
    // the 200000 bytes. Callers with a partly read descriptor have to rewind it to digest the
    // whole file.
    ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
    EXPECT_EQ(Sha256HexOfFd(fd), Sha256Hex(data.mid(100)));
    ::close(fd);

    // POSIX lets a directory be opened for reading and refuses the read itself with EISDIR, so the
    // two rows stand for different kinds of failure. Both must keep the errno value as the code.
    struct { const char* name; QString path; int err; } failures[] = {
        {"missing", dir.filePath(QStringLiteral("nope")), ENOENT},
        {"directory", dir.path(), EISDIR},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        Error e;
        EXPECT_TRUE(Sha256HexOfFile(c.path, &e).isEmpty());
        EXPECT_EQ(e.domain, QStringLiteral("NSPOSIXErrorDomain"));
        EXPECT_EQ(e.code, c.err);
        EXPECT_FALSE(e.message.isEmpty());
    }
}

TEST(Crypto, HmacAndPbkdf2MatchPublishedVectors) {
    // RFC 4231 cases 1 and 2, and the empty key / empty message.
    EXPECT_EQ(hexOf(HmacSha256(QByteArray(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hexOf(HmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key and an empty message are valid input and still give a full 32-byte code.
    EXPECT_EQ(hexOf(HmacSha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");

    // PBKDF2 builds its output in blocks of 32 bytes, each derived on its own. The 64-byte row
    // therefore begins with the 32 bytes of the first row, and its second half checks the block
    // counter.
    struct { int rounds; int length; const char* expected; } cases[] = {
        {1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {1, 64, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"
                "4dbf3a2f3dad3377264bb7b8e8330d4efc7451418617dabef683735361cdc18c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rounds);
        EXPECT_EQ(hexOf(Pbkdf2HmacSha256("password", "salt", c.rounds, c.length)), c.expected);
    }
    Error error;
    // Zero rounds is refused as a parameter error; no key comes back.
    EXPECT_TRUE(Pbkdf2HmacSha256("p", "s", 0, 32, &error).isEmpty());
    EXPECT_EQ(error.code, kCryptoParamError);

    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    // Two empty values count as equal, and in the last check below a shorter value is unequal even
    // though it is a prefix of the other.
    EXPECT_TRUE(ConstantTimeEquals({}, {}));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

TEST(Crypto, AesCbcKnownAnswerRoundTripsAndRejectsBadInput) {
    // NIST SP 800-38A F.2.5, first block; PKCS#7 adds one block of padding.
    const QByteArray key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = hex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = hex("6bc1bee22e409f96e93d7e117393172a");
    const QByteArray cipher = Aes256CbcEncrypt(key, iv, plain);
    // The published vector has no padding, so only the first 16 bytes can be compared with it. The
    // other 16 are the encrypted padding block.
    ASSERT_EQ(cipher.size(), 32);
    EXPECT_EQ(hexOf(cipher.left(16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    EXPECT_EQ(Aes256CbcDecrypt(key, iv, cipher), plain);

    // Padding adds between 1 and 16 bytes: 0 and 15 give 16, 16 and 17 give 32, and 1000 gives
    // 1008. Length 0 decrypts to an empty array, which is also what a failure returns, so callers
    // that accept empty plaintext have to look at the Error.
    for (int length : {0, 1, 15, 16, 17, 1000}) {
        SCOPED_TRACE(length);
        const QByteArray p = RandomBytes(length);
        const QByteArray c = Aes256CbcEncrypt(key, iv, p);
        EXPECT_EQ(c.size(), (length / 16 + 1) * 16);
        EXPECT_EQ(Aes256CbcDecrypt(key, iv, c), p);
    }

    // Writing to the copy detaches it, so key stays as it was. A wrong key can produce valid
    // padding by chance; since key, IV and data are constants, the outcome here is the same on
    // each run.
    QByteArray wrongKey = key;
    wrongKey[0] = char(wrongKey[0] ^ 1);
    // The first two rows break the arguments and expect the parameter code. The others have
    // well-sized arguments but data that is not whole blocks, is empty or does not end in valid
    // padding, and expect the decode code.
    struct { const char* name; QByteArray key, iv, input; int code; } bad[] = {
        {"short key", key.left(16), iv, cipher, kCryptoParamError},
        {"short iv", key, iv.left(8), cipher, kCryptoParamError},
        {"partial block", key, iv, cipher.left(20), kCryptoDecodeError},
        {"empty", key, iv, {}, kCryptoDecodeError},
        {"wrong key", wrongKey, iv, cipher, kCryptoDecodeError},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        Error e;
        EXPECT_TRUE(Aes256CbcDecrypt(c.key, c.iv, c.input, &e).isEmpty());
        EXPECT_EQ(e.domain, kCryptoErrorDomain);
        EXPECT_EQ(e.code, c.code);
    }
}

TEST(Crypto, AesGcmAuthenticatesEverything) {
    // McGrew & Viega, test case 2 (AES-128, zero key and nonce).
    QByteArray tag;
    const QByteArray c = AesGcmSeal(QByteArray(16, 0), QByteArray(12, 0), QByteArray(16, 0), {}, &tag);
    EXPECT_EQ(hexOf(c), "0388dace60b6a392f328c2b971b2fe78");
    EXPECT_EQ(hexOf(tag), "ab6e47d42cec13bdf53a67b21257bddf");

    const QByteArray key = RandomBytes(32), nonce = RandomBytes(12);
    const QByteArray plain = "secret payload", aad = "header";
    const QByteArray cipher = AesGcmSeal(key, nonce, plain, aad, &tag);
    // The untouched message has to open first, otherwise the refusals below would prove nothing.
    EXPECT_EQ(AesGcmOpen(key, nonce, cipher, aad, tag), plain);

    // Takes its argument by value and inverts the top bit of the first byte, so the caller's array
    // stays intact. The array must not be empty.
    auto flip = [](QByteArray b) { b[0] = char(b[0] ^ 0x80); return b; };
    // Each row changes one of the three parts and keeps the other two. The additional data is not
    // encrypted, yet a different value must still make opening fail.
    struct { const char* name; QByteArray cipher, aad, tag; } tampered[] = {
        {"cipher", flip(cipher), aad, tag},
        {"aad", cipher, "other", tag},
        {"tag", cipher, aad, flip(tag)},
    };
    for (const auto& t : tampered) {
        SCOPED_TRACE(t.name);
        Error e;
        EXPECT_TRUE(AesGcmOpen(key, nonce, t.cipher, t.aad, t.tag, &e).isEmpty());
        EXPECT_EQ(e.code, kCryptoDecodeError);
    }
    Error e;
    // AES keys are 16, 24 or 32 bytes long, so 20 is a parameter error.
    EXPECT_TRUE(AesGcmSeal(RandomBytes(20), nonce, plain, {}, &tag, &e).isEmpty());
    EXPECT_EQ(e.code, kCryptoParamError);
}

TEST(Crypto, RandomBytes) {
    const QByteArray a = RandomBytes(32), b = RandomBytes(32);
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, b);
    Error e;
    // Asking for 0 bytes succeeds with an empty array and a null Error; -1 gives an empty array as
    // well, but with a code. Only the Error separates the two.
    EXPECT_TRUE(RandomBytes(0, &e).isEmpty());
    EXPECT_TRUE(e.isNull());
    EXPECT_TRUE(RandomBytes(-1, &e).isEmpty());
    EXPECT_EQ(e.code, kCryptoParamError);
}

TEST(Crypto, P256SignaturesVerifyHereAndWithOpenSsl) {
    const QByteArray priv = P256CreatePrivateKey();
    // The private key format is the 65-byte public point followed by the 32-byte scalar, 97 in
    // all. The point is the byte 04 for "uncompressed" and then two 32-byte coordinates.
    ASSERT_EQ(priv.size(), 97);
    const QByteArray pub = P256PublicKey(priv);
    ASSERT_EQ(pub.size(), 65);
    EXPECT_EQ(pub[0], '\x04');

    const QByteArray message = "tbsCertificate bytes";
    const QByteArray sig = P256Sign(priv, message);
    ASSERT_FALSE(sig.isEmpty());
    EXPECT_EQ(sig[0], '\x30');  // DER SEQUENCE of r and s
    EXPECT_TRUE(P256Verify(pub, message, sig));
    EXPECT_FALSE(P256Verify(pub, "other bytes", sig));
    // A valid signature must also fail under the public key of an unrelated pair.
    EXPECT_FALSE(P256Verify(P256PublicKey(P256CreatePrivateKey()), message, sig));

    // A stored key whose point does not belong to its scalar is refused.
    QByteArray mixed = P256CreatePrivateKey().left(65) + priv.mid(65);
    // mixed has the right length and a valid point, so only comparing the point with the scalar
    // can reveal the mismatch. The 40-byte key further down ends before its scalar begins.
    Error e;
    EXPECT_TRUE(P256Sign(mixed, message, &e).isEmpty());
    EXPECT_EQ(e.code, kCryptoDecodeError);
    EXPECT_TRUE(P256Sign(priv.left(40), message).isEmpty());

    // Interoperability: the openssl tool derives the same public key from
    // the PKCS#8 export and accepts the signature.
    QTemporaryDir dir;
    const QByteArray der = P256PrivateKeyPkcs8(priv);
    ASSERT_FALSE(der.isEmpty());
    // ASSERT_TRUE returns from the lambda only, not from the test. The QFile is closed at the end
    // of the lambda, so the bytes are on disk before openssl starts.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    write("key.der", der);
    write("msg", message);
    write("sig", sig);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    // Needs openssl on the PATH. Arguments are passed as a list without a shell, and the file
    // names are relative to the working directory set above.
    p.start("openssl", {"pkey", "-inform", "DER", "-in", "key.der", "-pubout", "-out", "pub.pem"});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // openssl hashes msg with SHA-256 itself and exits with 0 only if the signature verifies, so
    // P256Sign must take the message and not its digest.
    p.start("openssl", {"dgst", "-sha256", "-verify", "pub.pem", "-signature", "sig", "msg"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString();
    // PEM is base64 text, so the key is converted to DER to compare the raw point.
    p.start("openssl", {"pkey", "-pubin", "-in", "pub.pem", "-outform", "DER", "-out", "pub.der"});
    ASSERT_TRUE(p.waitForFinished(30000));
    QFile pubDer(dir.filePath("pub.der"));
    ASSERT_TRUE(pubDer.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pubDer.readAll().endsWith(pub));  // SubjectPublicKeyInfo ends with the point
}

TEST(Crypto, StreamingHmacAndCbcMatchOneShotForAnyChunking) {
    // Fixed inputs: the bad-padding check below must not depend on luck.
    const QByteArray key(32, 'k'), iv(16, 'i'), macKey(32, 'm');
    QByteArray data;
    // The largest product, 200002 * 7919, is about 1.58 billion and still fits in an int. The
    // length is 3 more than a multiple of 16, so the last block is a partial one and the
    // ciphertext has 200016 bytes.
    for (int i = 0; i < 200003; ++i) data.append(char((i * 7919) >> 3));
    const QByteArray cipher = Aes256CbcEncrypt(key, iv, data);
    // 1, 15 and 17 cut across the 16-byte blocks, 16 and 65536 line up with them, and 300000
    // passes the whole input in one call.
    for (int chunk : {1, 15, 16, 17, 65536, 300000}) {
        SCOPED_TRACE(chunk);
        HmacSha256Stream mac(macKey);
        auto enc = Aes256CbcCryptor::create(true, key, iv);
        ASSERT_TRUE(enc);
        QByteArray streamed, out;
        for (qsizetype i = 0; i < data.size(); i += chunk) {
            const QByteArray piece = data.mid(i, chunk);
            mac.update(piece);
            // update replaces the contents of out, so the caller must collect it after each call.
            // It may be empty while a block is still incomplete, as with pieces of one byte.
            ASSERT_TRUE(enc->update(piece, &out));
            streamed += out;
        }
        ASSERT_TRUE(enc->finish(&out));
        streamed += out;
        EXPECT_EQ(streamed, cipher);
        EXPECT_EQ(mac.finish(), HmacSha256(macKey, data));

        auto dec = Aes256CbcCryptor::create(false, key, iv);
        QByteArray plain;
        for (qsizetype i = 0; i < cipher.size(); i += chunk) {
            ASSERT_TRUE(dec->update(cipher.mid(i, chunk), &out));
            plain += out;
        }
        // The final plaintext block comes out of finish, because its padding can only be removed
        // once it is known to be the last.
        ASSERT_TRUE(dec->finish(&out));
        EXPECT_EQ(plain + out, data);
    }
    // Bad padding shows at the end of a streamed decryption.
    QByteArray wrongKey = key;
    wrongKey[5] = char(wrongKey[5] ^ 0x40);
    auto dec = Aes256CbcCryptor::create(false, wrongKey, iv);
    QByteArray out;
    // update succeeds even with the wrong key and hands out plaintext, since CBC has nothing to
    // check before the padding. A caller must not treat streamed output as valid until finish has
    // returned true.
    ASSERT_TRUE(dec->update(cipher, &out));
    Error e;
    EXPECT_FALSE(dec->finish(&out, &e));
    EXPECT_EQ(e.code, kCryptoDecodeError);
    // A key of 31 bytes makes create return null, so the pointer has to be tested before use.
    EXPECT_FALSE(Aes256CbcCryptor::create(true, key.left(31), iv, &e));
    EXPECT_EQ(e.code, kCryptoParamError);

    QByteArray secret = "password";
    SecureWipe(secret);
    // Wiping overwrites the 8 bytes with zeros and keeps the length.
    EXPECT_EQ(secret, QByteArray(8, '\0'));
}
