/*
 * Exercises the backup format end to end, from files in a temporary home to a finished backup and
 * back through inspection. Backups made by LBBackupCreate are opened with bsdtar and, when
 * encrypted, with a second decryptor built directly on OpenSSL, so a mistake shared by the app's
 * own writer and reader still shows. Damaged ciphertext and hand-made archives then go the other
 * way, into lb::CryptFile and LBBackupInspect, and the tests compare the exact error text and look
 * for temporary folders left behind. Inspection that succeeds leaves its unpacked tree on disk, so
 * a test must remove the tree's parent folder itself.
 */
#include "BackupFixture.h"

#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// An independent reading of the encrypted format with OpenSSL alone:
// "LUMBAK01", salt, IV, AES-256-CBC cipher text, HMAC-SHA256 over all of it;
// keys from PBKDF2-HMAC-SHA256 (600000 rounds, 64 bytes).
std::optional<QByteArray> IndependentDecrypt(const QByteArray& file, const QByteArray& password) {
    // 88 is the smallest possible file: 8 bytes of magic, 16 of salt, 16 of IV, one 16-byte cipher
    // block and a 32-byte tag. The check also keeps the size arithmetic below from going negative.
    if (file.size() < 88 || !file.startsWith("LUMBAK01")) return std::nullopt;
    const QByteArray salt = file.mid(8, 16), iv = file.mid(24, 16);
    // The 72 bytes taken off are the 40 before the cipher text and the 32 of the tag after it, so
    // an 88-byte file leaves exactly one block of 16.
    const QByteArray cipher = file.mid(40, file.size() - 72), tag = file.right(32);
    unsigned char keys[64];
    // One derivation yields both keys: bytes 0 to 31 decrypt and bytes 32 to 63 authenticate.
    // Swapping the halves would make the tag check fail for a correct password.
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(), reinterpret_cast<const unsigned char*>(salt.constData()),
                          salt.size(), 600000, EVP_sha256(), 64, keys) != 1)
        return std::nullopt;
    unsigned char mac[32];
    unsigned int macLength = 0;
    // The tag covers the magic, salt and IV as well as the cipher text, and it is compared before
    // anything is decrypted. A wrong password therefore ends here, not at the padding check.
    const QByteArray signedPart = file.left(file.size() - 32);
    HMAC(EVP_sha256(), keys + 32, 32, reinterpret_cast<const unsigned char*>(signedPart.constData()), size_t(signedPart.size()), mac, &macLength);
    if (macLength != 32 || QByteArray(reinterpret_cast<char*>(mac), 32) != tag) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL may write up to one block more than it was given during an update, hence the 16
    // spare bytes.
    QByteArray plain(cipher.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    // AES-256 reads just the first 32 bytes of keys. The final call checks and strips the padding,
    // so it has to succeed too before the result counts.
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys, reinterpret_cast<const unsigned char*>(iv.constData())) == 1 &&
                    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                                      reinterpret_cast<const unsigned char*>(cipher.constData()), cipher.size()) == 1 &&
                    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    // Cuts off the spare room and the padding. For an empty payload the single block is all
    // padding, both counts are 0 and the result is an empty array, which is distinct from nullopt.
    plain.resize(n1 + n2);
    return plain;
}

// Keeps the order of the archive, which the tests depend on when they look at the first or last
// name. A failing bsdtar is reported as a test failure but the names read so far are still
// returned.
QStringList TarListing(const QString& path) {
    int code = 0;
    QStringList names = Program("bsdtar", {"-tf", path}, &code).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(code, 0);
    return names;
}

}  // namespace

class BackupFileTest : public BackupFixture {
protected:
    // Mixes content that must be carried with content that must not: the build folder and the
    // symbolic link have to turn up in the manifest's skipped list, and the GitAccounts key has to
    // be missing from the saved settings. A failed assertion in here ends this helper only, not
    // the test that called it.
    void makeContent() {
        file("Documents/Projects/Demo/Makefile", "TWEAK_NAME = Demo\n");
        file("Documents/Projects/Demo/Tweak.x", "%hook SpringBoard\n%end\n");
        file("Documents/Projects/Demo/build/Demo.dylib", QByteArray(4096, 'd'));
        ASSERT_EQ(symlink("/etc/passwd", (home + "/Documents/Projects/Demo/passwd").toUtf8().constData()), 0);
        file("Library/Application Support/LumbraAgent/mcp.json", R"({"servers":[]})");
        fw::Defaults::standard().set("TessaryTheme", 2);
        fw::Defaults::standard().set("GitAccounts", QVariantList{"not backed up"});
    }
    QString tar(const QString& backup) {
        const QString copy = dir.filePath("payload.tgz");
        QFile::remove(copy);
        QFile::copy(backup, copy);
        return copy;
    }
};

namespace {

// Runs `f` on this thread without the permission override of root (the
// tests run as root), so a folder of mode 000 is unreadable as it is for
// the app's user. Capabilities belong to the thread: they come back after.
template <class F>
void WithoutRootOverride(F f) {
    // Version 3 of the interface splits the capabilities over two 32-bit words, so the kernel
    // fills two data structures. The pid of 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    // A user other than root has no override to give up, so the function runs as it is.
    if (geteuid() != 0 || syscall(SYS_capget, &header, saved) != 0) return f();
    __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
    // Both capabilities have numbers below 32 and so sit in the first word. Only the effective set
    // is reduced; the permitted set stays whole, which is what lets the thread raise them again
    // afterwards.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // If the reduction fails, the assertion returns before f runs, so f is not tried with root's
    // override still in force.
    ASSERT_EQ(syscall(SYS_capset, &header, reduced), 0);
    f();
    syscall(SYS_capset, &header, saved);
}

}  // namespace

// One unreadable folder must fail the whole backup instead of being passed over, because a backup
// that silently lacks files would look complete. The error has to name the folder, and neither a
// backup nor a work folder may remain.
TEST_F(BackupFileTest, AFolderThatCannotBeReadFailsTheBackupNamingIt) {
    makeContent();
    file("Documents/Projects/Demo/Locked/Private.x", "%hook A\n%end\n");
    const QString locked = home + "/Documents/Projects/Demo/Locked";
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0), 0);
    // Declared outside the lambda so the result outlives it. The mode is put back before the
    // expectations, so the folder is readable again for the second backup even when one of them
    // fails.
    std::optional<QVariantMap> created;
    fw::Error error;
    WithoutRootOverride([&] { created = LBBackupCreate(home, {"projects", "settings"}, "", false, {}, &error); });
    ::chmod(QFile::encodeName(locked).constData(), 0700);
    EXPECT_FALSE(created);
    EXPECT_TRUE(error.message.contains("Documents/Projects/Demo/Locked")) << error.message.toStdString();
    EXPECT_TRUE(QDir(home + "/Documents/LumbraBackups").entryList({"*.lumbrabak"}, QDir::Files).isEmpty());
    EXPECT_TRUE(leftovers("lumbra-backup-").isEmpty());
    // Readable again, the same backup holds the folder's file.
    const auto again = LBBackupCreate(home, {"projects", "settings"}, "", false, {}, &error);
    ASSERT_TRUE(again) << error.describe().toStdString();
    EXPECT_TRUE(TarListing(again->value("url").toUrl().toLocalFile()).contains("Documents/Projects/Demo/Locked/Private.x"));
}

// Checks a backup without a password purely with outside tools first: the gzip signature, the
// member order, the file modes and the digests. Only then is it handed to the app's own
// inspection.
TEST_F(BackupFileTest, APlainBackupIsAGzipTarOthersRead) {
    makeContent();
    auto progress = fw::Progress::make();
    fw::Error error;
    const auto r = LBBackupCreate(home, {"projects", "mcp", "settings"}, "", false, progress, &error);
    ASSERT_TRUE(r) << error.describe().toStdString();
    const QString path = r->value("url").toUrl().toLocalFile();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith("Lumbra-"));
    // The path is compared with the canonical home, since the temporary directory may itself be
    // reached through a symbolic link.
    EXPECT_TRUE(path.startsWith(QFileInfo(home).canonicalFilePath() + "/Documents/LumbraBackups/"));
    EXPECT_EQ(r->value("encrypted").toInt(), 0);
    EXPECT_TRUE(Read(path).startsWith("\x1f\x8b"));
    EXPECT_EQ(progress->completedUnitCount(), 1000);
    EXPECT_EQ(progress->userInfo().value(kLBBackupStage).toString(), "备份已完成");

    const QStringList names = TarListing(path);
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.first(), "manifest.json");
    // Sorting makes the comparison independent of the order in which folders were walked; the
    // manifest's place at the front was checked just above.
    QStringList sorted = names;
    sorted.sort();
    EXPECT_EQ(sorted, (QStringList{"Documents/Projects/Demo/Makefile", "Documents/Projects/Demo/Tweak.x",
                                   "Library/Application Support/LumbraAgent/mcp.json", "manifest.json",
                                   "preferences/settings.json"}));
    EXPECT_TRUE(Program("bsdtar", {"-tvf", path}).contains("-rw-------"));

    const QVariantMap manifest = fw::Dict(fw::JSON::read(Program("bsdtar", {"-xOf", path, "manifest.json"}).toUtf8()));
    EXPECT_EQ(fw::Str(manifest, "format"), "lumbrabak/1");
    // A skipped folder is one entry: build is listed, the Demo.dylib inside it is not. The link is
    // listed under its own name and its target is not followed.
    EXPECT_EQ(fw::Strings(manifest["skipped"]),
              (QStringList{"Documents/Projects/Demo/build", "Documents/Projects/Demo/passwd"}));
    EXPECT_FALSE(fw::Flag(manifest, "includesSecrets"));
    EXPECT_EQ(fw::Str(manifest, "secretsSHA256"), "");
    // Recomputes each digest from the bytes bsdtar extracts. Going through a QString and back to
    // UTF-8 is lossless here because these members are plain text; a binary member would not
    // survive it.
    for (const QVariant& v : fw::Arr(manifest, "files")) {
        const QVariantMap f = v.toMap();
        const QByteArray bytes = Program("bsdtar", {"-xOf", path, fw::Str(f, "path")}).toUtf8();
        EXPECT_EQ(fw::Sha256Hex(bytes), fw::Str(f, "sha256")) << fw::Str(f, "path").toStdString();
    }
    // The exact text proves that GitAccounts was left out, not merely that the theme was kept.
    EXPECT_EQ(Program("bsdtar", {"-xOf", path, "preferences/settings.json"}), R"({"TessaryTheme":2})");
    EXPECT_TRUE(leftovers("lumbra-backup-").isEmpty());

    // The inspection of the same file passes and unpacks it.
    const auto inspected = LBBackupInspect(path, "", {}, &error);
    ASSERT_TRUE(inspected) << error.describe().toStdString();
    EXPECT_FALSE(inspected->value("encrypted").toBool());
    EXPECT_EQ(Read(inspected->value("tree").toString() + "/Documents/Projects/Demo/Tweak.x"), "%hook SpringBoard\n%end\n");
    // The tree lies inside a work folder of its own, so the parent is what has to be removed.
    QDir(QFileInfo(inspected->value("tree").toString()).path()).removeRecursively();
}

// Stores three credentials of different services but selects only providers and projects, so the
// test shows both that secrets travel and that the selection limits them.
TEST_F(BackupFileTest, AnEncryptedBackupWithSecretsOpensWithAnIndependentReader) {
    makeContent();
    ASSERT_EQ(secrets->add("com.brantlow.holvane.ai.connection.v1", "conn-1", "sk-live-123"), fw::errSecSuccess);
    ASSERT_EQ(secrets->add("com.brantlow.lumbra.mcp.headers.v1", "srv", "Bearer t"), fw::errSecSuccess);
    ASSERT_EQ(secrets->add("com.brantlow.holvane.git", "me", "ghp_not_carried"), fw::errSecSuccess);
    fw::Error error;
    // Asking for secrets without a password is refused before the backup folder is even created.
    EXPECT_FALSE(LBBackupCreate(home, {"providers"}, "", true, {}, &error));
    EXPECT_EQ(error.message, "包含密钥时必须启用密码加密。");
    EXPECT_FALSE(QFileInfo::exists(home + "/Documents/LumbraBackups"));

    // The password mixes Chinese characters and a space to pin down that the key is derived from
    // its UTF-8 bytes; the independent reader is given exactly those.
    const auto r = LBBackupCreate(home, {"providers", "projects"}, QStringLiteral("密码 pass"), true, {}, &error);
    ASSERT_TRUE(r) << error.describe().toStdString();
    const QString path = r->value("url").toUrl().toLocalFile();
    const QByteArray file = Read(path);
    ASSERT_TRUE(file.startsWith("LUMBAK01"));
    const auto payload = IndependentDecrypt(file, QStringLiteral("密码 pass").toUtf8());
    ASSERT_TRUE(payload);
    ASSERT_TRUE(payload->startsWith("\x1f\x8b"));
    const QString tgz = dir.filePath("decrypted.tgz");
    Write(tgz, *payload);
    const QStringList names = TarListing(tgz);
    EXPECT_EQ(names.last(), "secrets.json");
    const QVariantList items = fw::JSON::read(Program("bsdtar", {"-xOf", tgz, "secrets.json"}).toUtf8()).toList();
    ASSERT_EQ(items.size(), 1);  // the MCP service is not selected, git is never carried
    EXPECT_EQ(fw::Str(items[0].toMap(), "account"), "conn-1");
    // The value is stored as base64 in the JSON, so it has to be decoded before the comparison.
    EXPECT_EQ(QByteArray::fromBase64(fw::Str(items[0].toMap(), "data").toLatin1()), "sk-live-123");
    EXPECT_FALSE(IndependentDecrypt(file, "wrong"));

    // Inspection: the right password passes, a wrong one changes nothing.
    EXPECT_FALSE(LBBackupInspect(path, "wrong", {}, &error));
    EXPECT_EQ(error.message, "密码错误或备份被修改；没有恢复任何数据。");
    EXPECT_TRUE(leftovers("lumbra-restore-").isEmpty());
    const auto inspected = LBBackupInspect(path, QStringLiteral("密码 pass"), {}, &error);
    ASSERT_TRUE(inspected) << error.describe().toStdString();
    EXPECT_TRUE(inspected->value("encrypted").toBool());
    QDir(QFileInfo(inspected->value("tree").toString()).path()).removeRecursively();
}

// Seals an empty payload, then alters one byte in each region of the file in turn. The shortest
// valid file leaves no byte outside the five regions.
TEST_F(BackupFileTest, TheEncryptedFormatRefusesEveryChange) {
    const QString empty = dir.filePath("empty"), sealed = dir.filePath("sealed"), out = dir.filePath("out");
    Write(empty, "");
    fw::Error error;
    ASSERT_TRUE(lb::CryptFile(empty, sealed, "pw", true, {}, &error)) << error.describe().toStdString();
    const QByteArray bytes = Read(sealed);
    // The empty payload still takes one cipher block, as padding is added even to nothing: 8 + 16
    // + 16 + 16 + 32 = 88.
    ASSERT_EQ(bytes.size(), 88);
    ASSERT_TRUE(IndependentDecrypt(bytes, "pw"));
    EXPECT_EQ(*IndependentDecrypt(bytes, "pw"), "");

    // The offsets pick one byte from each region: 0 is in the magic, 10 in the salt (8 to 23), 30
    // in the IV (24 to 39), 45 in the cipher text (40 to 55) and 87 is the last byte of the tag.
    // Damage to length or magic is reported as an unsupported file; the other changes cannot be
    // told from a wrong password and share its message.
    struct Case {
        const char* name;
        QByteArray file;
        QString password;
        QString message;
    } cases[] = {
        {"87 bytes", bytes.left(87), "pw", "不是受支持的加密备份。"},
        {"magic", QByteArray(bytes).replace(0, 1, "M"), "pw", "不是受支持的加密备份。"},
        {"salt", QByteArray(bytes).replace(10, 1, QByteArray(1, bytes[10] ^ 1)), "pw", "密码错误或备份被修改；没有恢复任何数据。"},
        {"iv", QByteArray(bytes).replace(30, 1, QByteArray(1, bytes[30] ^ 0x80)), "pw", "密码错误或备份被修改；没有恢复任何数据。"},
        {"cipher", QByteArray(bytes).replace(45, 1, QByteArray(1, bytes[45] ^ 4)), "pw", "密码错误或备份被修改；没有恢复任何数据。"},
        {"tag", QByteArray(bytes).replace(87, 1, QByteArray(1, bytes[87] ^ 2)), "pw", "密码错误或备份被修改；没有恢复任何数据。"},
        {"password too long", bytes, QString(4097, 'p'), "请输入备份密码。"},
    };
    for (const Case& c : cases) {
        const QString input = dir.filePath("case");
        QFile::remove(input);
        Write(input, c.file);
        EXPECT_FALSE(lb::CryptFile(input, out, c.password, false, {}, &error)) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        // A failed run must leave no output. A leftover would also disturb the following cases,
        // since an existing destination is an error of its own.
        EXPECT_FALSE(QFileInfo::exists(out)) << c.name;
    }
    // The same length limit holds when encrypting, so no file can be made that its password could
    // not open again.
    EXPECT_FALSE(lb::CryptFile(empty, out, QString(4097, 'p'), true, {}, &error));
    EXPECT_EQ(error.message, "请输入备份密码。");

    // An existing destination is never replaced.
    Write(out, "keep me");
    EXPECT_FALSE(lb::CryptFile(sealed, out, "pw", false, {}, &error));
    EXPECT_EQ(error.message, "无法创建备份临时文件。");
    EXPECT_EQ(Read(out), "keep me");

    // Two encryptions of one payload share nothing.
    const QString again = dir.filePath("again");
    ASSERT_TRUE(lb::CryptFile(empty, again, "pw", true, {}, &error));
    const QByteArray other = Read(again);
    // Salt and IV are fresh for each run, so equal payloads under one password do not produce
    // recognisably equal files. The tag covers both and differs with them.
    EXPECT_NE(other.mid(8, 16), bytes.mid(8, 16));
    EXPECT_NE(other.mid(24, 16), bytes.mid(24, 16));
    EXPECT_NE(other.right(32), bytes.right(32));
}

// Builds archives that the app's own writer would not produce. The cases start from one valid
// manifest and one valid file and change a single thing, so the message shows which check caught
// it.
TEST_F(BackupFileTest, InspectionRefusesPayloadsThatDoNotMatchTheirManifest) {
    const QByteArray makefile = "all:\n";
    const QVariantMap entry{{"path", "Documents/Projects/D/Makefile"}, {"category", "projects"},
                            {"sha256", fw::Sha256Hex(makefile)}, {"bytes", makefile.size()}};
    // Returns the valid manifest as JSON with the given keys replaced, so a case names only what
    // it breaks.
    const auto manifest = [&](QVariantMap changes) {
        QVariantMap m{{"format", "lumbrabak/1"}, {"createdAt", 1.5},         {"sourceHome", "/home/u"},
                      {"categories", QVariantList{"projects"}}, {"files", QVariantList{entry}},
                      {"bytesByCategory", QVariantMap{}}, {"includesSecrets", false}, {"skipped", QVariantList{}},
                      {"secretsSHA256", ""}};
        for (auto it = changes.begin(); it != changes.end(); ++it) m[it.key()] = it.value();
        return fw::JSON::write(m);
    };
    const Member good("Documents/Projects/D/Makefile", makefile);
    const QString unpackFailure = "备份损坏、路径不安全、超过大小限制或已取消；没有恢复数据。";
    // The member cases keep a valid manifest and fail while unpacking, with one shared message.
    // The later ones unpack and fail on the manifest or on its match with the files. In "changed
    // byte" the text "all;" has the same length as "all:", so the size still agrees and only the
    // digest can reveal it.
    struct Case {
        const char* name;
        QList<Member> members;
        QString message;  // empty: passes
    } cases[] = {
        {"valid", {{"manifest.json", manifest({})}, good}, ""},
        {"dot-dot member", {{"manifest.json", manifest({})}, good, {"Documents/../x", "x"}}, unpackFailure},
        {"absolute member", {{"manifest.json", manifest({})}, good, {"/tmp/x", "x"}}, unpackFailure},
        {"link member", {{"manifest.json", manifest({})}, good, {"Documents/Projects/D/l", {}, "/etc/passwd"}}, unpackFailure},
        {"duplicate member", {{"manifest.json", manifest({})}, good, good}, unpackFailure},
        {"wrong format", {{"manifest.json", manifest({{"format", "lumbrabak/2"}})}, good}, "不支持此备份格式，请更新 Lumbra。"},
        {"relative source", {{"manifest.json", manifest({{"sourceHome", "home/u"}})}, good}, "备份缺少有效来源目录。"},
        {"unknown category", {{"manifest.json", manifest({{"categories", QVariantList{"projects", "x"}}})}, good}, "备份包含未知分类。"},
        {"category not listed", {{"manifest.json", manifest({{"categories", QVariantList{"files"}}})}, good}, "备份文件清单不合法。"},
        {"changed byte", {{"manifest.json", manifest({})}, {good.name, "all;\n"}}, "备份文件校验失败。"},
        {"secrets unencrypted", {{"manifest.json", manifest({{"includesSecrets", true}})}, good, {"secrets.json", "[]"}}, "密钥备份必须加密。"},
        {"unlisted secrets", {{"manifest.json", manifest({})}, good, {"secrets.json", "[]"}}, "备份存在清单以外的文件。"},
        {"extra member", {{"manifest.json", manifest({})}, good, {"Documents/Projects/D/extra", "e"}}, "备份存在清单以外的文件。"},
    };
    for (const Case& c : cases) {
        const QString payload = dir.filePath("crafted.lumbrabak");
        QFile::remove(payload);
        WritePayload(payload, c.members);
        fw::Error error;
        const auto r = LBBackupInspect(payload, "", {}, &error);
        if (c.message.isEmpty()) {
            ASSERT_TRUE(r) << c.name << " " << error.describe().toStdString();
            // The valid case leaves its tree behind; without this the check for leftovers below
            // would fail on it.
            QDir(QFileInfo(r->value("tree").toString()).path()).removeRecursively();
        } else {
            EXPECT_FALSE(r) << c.name;
            EXPECT_EQ(error.message, c.message) << c.name;
        }
        EXPECT_TRUE(leftovers("lumbra-restore-").isEmpty()) << c.name;
    }
}

// Cancels from inside the progress callback, at a known stage, so the outcome does not depend on
// timing.
TEST_F(BackupFileTest, CancellingLeavesNoBackupBehind) {
    file("Documents/Projects/Demo/big.bin", QByteArray(512 * 1024, 'b'));
    auto progress = fw::Progress::make();
    // Held weakly: the observer lives in the progress itself.
    progress->addObserver([weak = std::weak_ptr<fw::Progress>(progress)](const fw::Progress& p) {
        if (p.userInfo().value(kLBBackupStage).toString() != "正在复制与校验") return;
        if (auto held = weak.lock()) held->cancel();
    });
    fw::Error error;
    EXPECT_FALSE(LBBackupCreate(home, {"projects"}, "", false, progress, &error));
    EXPECT_EQ(error.message, "已取消备份。");
    EXPECT_TRUE(leftovers("lumbra-backup-").isEmpty());
    // A missing folder lists as empty too, so this holds whether or not the backup folder was
    // created before the cancellation.
    EXPECT_TRUE(QDir(home + "/Documents/LumbraBackups").entryList(QDir::Files).isEmpty());
}

// With no setting stored there is no preferences file to carry, yet the backup is still valid and
// holds its manifest. Choosing no category at all is different and is refused.
TEST_F(BackupFileTest, SettingsAloneWithoutKeysHoldsOnlyTheManifest) {
    fw::Error error;
    const auto r = LBBackupCreate(home, {"settings"}, "", false, {}, &error);
    ASSERT_TRUE(r) << error.describe().toStdString();
    const QString path = r->value("url").toUrl().toLocalFile();
    EXPECT_EQ(TarListing(path), QStringList{"manifest.json"});
    const QVariantMap manifest = r->value("manifest").toMap();
    EXPECT_TRUE(manifest["files"].toList().isEmpty());
    EXPECT_EQ(manifest["bytesByCategory"].toMap().value("settings").toInt(), 0);
    EXPECT_FALSE(LBBackupCreate(home, {}, "", false, {}, &error));
    EXPECT_EQ(error.message, "请选择至少一项备份内容。");
}
