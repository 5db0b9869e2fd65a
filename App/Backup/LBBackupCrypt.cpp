/*
 * Encrypts or decrypts one backup file with a key derived from a password, then authenticates it.
 * The output is a 40-byte header, AES-256-CBC ciphertext and a 32-byte HMAC-SHA256 tag over both.
 * Encryption is a single pass that feeds each ciphertext piece to the MAC as it is written.
 * Decryption reads the file twice: once to check the tag, then again to decrypt, so the
 * destination is created only after the password and contents have proved right.
 */
#include "App/Backup/LBBackup.h"

#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kRounds = 600000;
constexpr qint64 kHeader = 40;
constexpr qint64 kTag = 32;
constexpr qint64 kChunk = 64 * 1024;
constexpr int kMaxPassword = 4096;

// Retries when a signal interrupts the read. Otherwise returns what read gives: a count that may
// be below want, 0 at end of file, or -1 on error.
qint64 ReadSome(int fd, char* buffer, qint64 want) {
    for (;;) {
        const ssize_t n = read(fd, buffer, size_t(want));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Reads exactly want bytes, or fails.
bool ReadExactly(int fd, char* buffer, qint64 want) {
    // One read may deliver only part of the request, so the loop goes on until want is reached.
    // End of file before that counts as failure.
    qint64 got = 0;
    while (got < want) {
        const qint64 n = ReadSome(fd, buffer + got, want - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

}  // namespace

namespace lb {

bool CryptFile(const QString& source, const QString& destination, const QString& password, bool encrypt,
               const LBProgress& progress, fw::Error* error) {
    QByteArray keys, aesKey, macKey;
    int in = -1, out = -1;
    bool created = false;
    // Every exit after this point goes through here. The destination is unlinked only if this call
    // created it, so a file that was already there survives the failed O_EXCL open.
    const auto finish = [&](bool ok, const QString& message = {}) {
        fw::SecureWipe(keys);
        fw::SecureWipe(aesKey);
        fw::SecureWipe(macKey);
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (!ok && created) unlink(destination.toUtf8().constData());
        if (!ok) Fail(error, message);
        return ok;
    };

    in = fw::Files::openNoFollow(source, O_RDONLY);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return finish(false, QStringLiteral("备份文件不可读。"));

    QByteArray header(kHeader, '\0');
    if (encrypt) {
        fw::Error randomError;
        const QByteArray random = fw::RandomBytes(32, &randomError);
        if (random.size() != 32) return finish(false, QStringLiteral("无法生成加密随机数。"));
        // Header layout: 8 magic bytes, then 16 of salt and 16 of IV, both cut from the same 32
        // random bytes and stored in clear for decryption to read back.
        header = kMagic + random;
    } else {
        // The smallest accepted file is 40 + 16 + 32 = 88 bytes: header, one AES block and tag.
        if (st.st_size < kHeader + 16 + kTag || !ReadExactly(in, header.data(), kHeader) || !header.startsWith(kMagic))
            return finish(false, QStringLiteral("不是受支持的加密备份。"));
    }
    const QByteArray salt = header.mid(8, 16);
    const QByteArray iv = header.mid(24, 16);

    const QByteArray secret = password.toUtf8();
    if (secret.isEmpty() || secret.size() > kMaxPassword) return finish(false, QStringLiteral("请输入备份密码。"));
    // One derivation yields 64 bytes: the first half becomes the AES key, the second the MAC key.
    // Changing the rounds or the split makes existing backups unreadable, since neither is
    // recorded in the header.
    keys = fw::Pbkdf2HmacSha256(secret, salt, kRounds, 64);
    if (keys.size() != 64) return finish(false, QStringLiteral("密码派生失败。"));
    aesKey = keys.left(32);
    macKey = keys.mid(32);
    fw::HmacSha256Stream mac(macKey);
    mac.update(header);

    QByteArray buffer(kChunk, '\0');
    // When encrypting, this is the plaintext length seen by fstat. A source that shrinks meanwhile
    // fails, and bytes appended later are not read.
    const qint64 cipherLength = encrypt ? qint64(st.st_size) : qint64(st.st_size) - kHeader - kTag;
    if (!encrypt) {
        // Authenticate everything before a single byte is decrypted.
        qint64 left = cipherLength;
        while (left > 0) {
            if (progress && progress->isCancelled()) return finish(false, QStringLiteral("已取消。"));
            const qint64 n = ReadSome(in, buffer.data(), std::min(left, kChunk));
            if (n <= 0) return finish(false, QStringLiteral("备份内容不完整。"));
            mac.update(buffer.constData(), n);
            left -= n;
        }
        const QByteArray computed = mac.finish();
        QByteArray stored(kTag, '\0');
        if (!ReadExactly(in, stored.data(), kTag)) return finish(false, QStringLiteral("备份内容不完整。"));
        if (computed.size() != kTag || !fw::ConstantTimeEquals(computed, stored))
            return finish(false, QStringLiteral("密码错误或备份被修改；没有恢复任何数据。"));
        // The first pass left the offset behind the tag; go back to the first ciphertext byte.
        if (lseek(in, kHeader, SEEK_SET) != kHeader) return finish(false, QStringLiteral("备份读取失败。"));
    }

    out = fw::Files::openNoFollow(destination, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) return finish(false, QStringLiteral("无法创建备份临时文件。"));
    created = true;
    if (encrypt && !fw::Files::writeAll(out, header.constData(), kHeader)) return finish(false, QStringLiteral("备份写入失败。"));

    fw::Error cryptorError;
    auto cryptor = fw::Aes256CbcCryptor::create(encrypt, aesKey, iv, &cryptorError);
    if (!cryptor) return finish(false, QStringLiteral("加密初始化失败。"));

    qint64 left = cipherLength, read = 0;
    QByteArray output;
    while (left > 0) {
        if (progress && progress->isCancelled()) return finish(false, QStringLiteral("已取消。"));
        const qint64 n = ReadSome(in, buffer.data(), std::min(left, kChunk));
        if (n <= 0) return finish(false, QStringLiteral("备份读取失败。"));
        left -= n;
        read += n;
        output.clear();
        if (!cryptor->update(buffer.constData(), n, &output) || !fw::Files::writeAll(out, output.constData(), output.size()))
            return finish(false, QStringLiteral("备份转换或写入失败。"));
        if (encrypt) {
            mac.update(output);
            // Only a progress of 1000 units is reported to. Encryption takes the stretch from 0.9
            // to 0.999: halfway through the file gives 0.9 + 0.0495 = 0.9495.
            if (progress && progress->totalUnitCount() == 1000)
                Report(progress, QStringLiteral("正在加密备份"), 0.9 + 0.099 * double(read) / double(std::max<qint64>(1, cipherLength)));
        }
    }
    output.clear();
    if (!cryptor->finish(&output) || !fw::Files::writeAll(out, output.constData(), output.size()))
        return finish(false, QStringLiteral("备份加密或解密失败。"));
    if (encrypt) {
        // The final cipher output must enter the MAC before the tag is taken, because decryption
        // authenticates all the ciphertext up to the tag.
        mac.update(output);
        const QByteArray tag = mac.finish();
        if (tag.size() != kTag || !fw::Files::writeAll(out, tag.constData(), kTag)) return finish(false, QStringLiteral("备份写入失败。"));
    }
    if (fsync(out) != 0) return finish(false, QStringLiteral("备份写入磁盘失败。"));
    return finish(true);
}

}  // namespace lb
