#include "App/AI/Attachments/HVAIAttachments.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include "tests/support/Spin.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

class Attachments : public ::testing::Test {
protected:
    void SetUp() override { qputenv("FERNWICK_HOME", home.path().toUtf8()); }
    QString put(const QString& name, const QByteArray& data) {
        const QString path = QDir(picked.path()).filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(fw::Files::writeAtomically(path, data));
        return path;
    }
    QString image(const QString& name, int w, int h) {
        QImage img(w, h, QImage::Format_RGB32);
        img.fill(QColor(20, 120, 220));
        const QString path = QDir(picked.path()).filePath(name);
        EXPECT_TRUE(img.save(path));
        return path;
    }
    // A small Debian package made by dpkg-deb.
    QString package() {
        const QString tree = QDir(picked.path()).filePath("pkgtree");
        QDir().mkpath(tree + "/DEBIAN");
        QDir().mkpath(tree + "/Library/Tweak");
        fw::Files::writeAtomically(tree + "/DEBIAN/control", "Package: com.example.tweak\nVersion: 1.0\nArchitecture: iphoneos-arm\nMaintainer: x\nDescription: y\n");
        fw::Files::writeAtomically(tree + "/Library/Tweak/Tweak.plist", "<plist/>");
        const QString deb = QDir(picked.path()).filePath("tweak.deb");
        EXPECT_EQ(QProcess::execute("dpkg-deb", {"-Zgzip", "--root-owner-group", "--build", tree, deb}), 0);
        QDir(tree).removeRecursively();
        return deb;
    }
    QTemporaryDir home, picked;
};

}  // namespace

TEST_F(Attachments, PickedFilesFoldersAndPackagesBecomeAttachments) {
    const QString png = image("photo.png", 3200, 2400);
    const QString text = put("notes.txt", "hello attachments\n");
    const QString pdf = put("manual.pdf", "%PDF-1.4\n");
    const QString zip = put("bundle.zip", "PK\x03\x04");
    const QString folder = QDir(picked.path()).filePath("folder");
    QDir().mkpath(folder + "/src");
    fw::Files::writeAtomically(folder + "/src/main.c", "int main(){}\n");
    const QString deb = package();

    QVariantList items;
    fw::Error error;
    bool done = false;
    HVAIImportAttachmentURLs({png, text, pdf, zip, folder, deb}, [&](const QVariantList& i, const fw::Error& e) {
        items = i;
        error = e;
        done = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return done; }, 20000));
    ASSERT_EQ(items.size(), 4) << error.message.toStdString();
    EXPECT_EQ(fw::Str(items[0].toMap(), "media"), QString("image"));
    EXPECT_EQ(fw::Str(items[1].toMap(), "media"), QString("text"));
    EXPECT_TRUE(fw::Str(items[1].toMap(), "sourceName").startsWith(QString("外部参考·")));
    EXPECT_EQ(fw::Str(items[2].toMap(), "sourceName"), QString("外部文件夹"));
    EXPECT_EQ(fw::Str(items[3].toMap(), "packageKind"), QString("deb"));
    EXPECT_EQ(fw::Str(items[3].toMap(), "path"), QString("tweak.deb"));
    // PDFs and archives are not copied: they go through their own tools.
    EXPECT_TRUE(error.message.startsWith(QString("已导入 4 项，2 项未导入。\nmanual.pdf：此类型请通过对应工具处理"))) << error.message.toStdString();
    EXPECT_TRUE(error.message.contains(QString("bundle.zip：此类型请通过对应工具处理")));

    // The unpacked package is listed through its grant.
    const auto listing = HVAIReadDirectoryReference(items[3].toMap(), {{"action", "list"}});
    ASSERT_TRUE(listing);
    QStringList names;
    for (const QVariant& i : fw::Arr(*listing, "items")) names << fw::Str(i.toMap(), "path");
    EXPECT_EQ(names, (QStringList{"DEBIAN", "Library"}));

    // Resolution: the photo is re-encoded within 1600 pixels, the text inlined, the grants validated.
    const auto resolved = HVAIResolveAttachments(items, &error);
    ASSERT_TRUE(resolved) << error.message.toStdString();
    const QVariantMap photo = resolved->value(0).toMap();
    EXPECT_EQ(fw::Str(photo, "mime"), QString("image/jpeg"));
    QImage sent;
    ASSERT_TRUE(sent.loadFromData(QByteArray::fromBase64(fw::Str(photo, "data").toLatin1())));
    EXPECT_EQ(sent.width(), 1600);
    EXPECT_EQ(fw::Str(resolved->value(1).toMap(), "content"), QString("hello attachments\n"));
    EXPECT_EQ(resolved->value(2).toMap(), items[2].toMap());

    // A copy changed after import is not sent.
    fw::Files::writeAtomically(*HVAIAttachmentLocalPath(items[1].toMap()), "changed\n");
    EXPECT_FALSE(HVAIResolveAttachments(items, &error));
    EXPECT_EQ(error.message, QString("附件副本已变化，请重新导入确认"));
}

// A batch counts what it copied: past 128 MB the rest of the batch is
// refused by name, what came before stays imported, and a file that failed
// to stage takes no room from the others.
TEST_F(Attachments, ABatchOverItsLimitKeepsWhatWasImported) {
    QStringList paths;
    paths << put("refused.txt", "Authorization: Bearer abcdefghijklmnop1234\n" + QByteArray(20 * 1048576 - 64, 'k'));
    for (int i = 0; i < 6; ++i) paths << put(QString("part%1.txt").arg(i), QByteArray(20 * 1048576, 'a' + i));
    paths << put("small.txt", QByteArray(8 * 1048576, 's'));
    paths << put("last.txt", QByteArray(1048576, 'l'));

    QVariantList items;
    fw::Error error;
    bool done = false;
    HVAIImportAttachmentURLs(paths, [&](const QVariantList& i, const fw::Error& e) {
        items = i;
        error = e;
        done = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return done; }, 60000));
    // 6 × 20 MB + 8 MB fit; the refused file did not count, the last MB is over.
    ASSERT_EQ(items.size(), 7) << error.message.toStdString();
    for (const QVariant& item : items) EXPECT_TRUE(HVAIAttachmentLocalPath(item.toMap())) << fw::Str(item.toMap(), "path").toStdString();
    EXPECT_EQ(error.message, QString("已导入 7 项，2 项未导入。\nrefused.txt：文本编码不符或含疑似密钥，未导入\n"
                                     "last.txt：本批本机导入量超过 128 MB，请分批选择；已成功导入的文件保留"));
}

TEST_F(Attachments, ResolutionKeepsTheTextAndOverallLimitsWithoutCutting) {
    QVariantList refs;
    for (int i = 0; i < 4; ++i) {
        const auto r = Stage(QByteArray(262144, 'a' + i), QString("part%1.txt").arg(i), "src");
        ASSERT_TRUE(r);
        refs.append(*r);
    }
    fw::Error error;
    auto resolved = HVAIResolveAttachments(refs, &error);
    ASSERT_TRUE(resolved) << error.message.toStdString();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(resolved->value(i).toMap().contains("content")) << i;
    EXPECT_FALSE(resolved->value(3).toMap().contains("content"));  // read on demand instead
    const auto big = Stage(QByteArray(262145, 'z'), "big.txt", "src");
    resolved = HVAIResolveAttachments(QVariantList{*big}, &error);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->value(0).toMap().contains("content"));
    // Inline text is never cut: over the limit the send is refused.
    const QVariantList inlineText{QVariantMap{{"kind", "text"}, {"path", "a"}, {"content", QString(786432, 'x')}},
                                  QVariantMap{{"kind", "text"}, {"path", "b"}, {"content", "y"}}};
    EXPECT_FALSE(HVAIResolveAttachments(inlineText, &error));
    EXPECT_EQ(error.message, QString("将发送内容超过文本 768 KB 或总计 4 MB，请移除部分附件；内容未截断"));
    QVariantList many;
    for (int i = 0; i < 81; ++i) many.append(QVariantMap{{"kind", "text"}, {"path", "p"}, {"content", "c"}});
    EXPECT_FALSE(HVAIResolveAttachments(many, &error));
    EXPECT_EQ(error.message, QString("附件超过 80 项"));
    // Credential-looking text is refused at staging.
    EXPECT_FALSE(Stage("Authorization: Bearer abcdefghijklmnop1234\n", "log.txt", "src", &error));
    EXPECT_EQ(error.message, QString("文本编码不符或含疑似密钥，未导入"));
}

TEST_F(Attachments, AGrantedFolderMovedOrRevokedAndLinksOutOfItAreRefused) {
    const QString folder = QDir(picked.path()).filePath("granted");
    QDir().mkpath(folder + "/inner");
    fw::Files::writeAtomically(folder + "/inner/a.txt", "a");
    const QString outside = QDir(picked.path()).filePath("outside");
    QDir().mkpath(outside);
    fw::Files::writeAtomically(outside + "/private.txt", "do not read");
    ASSERT_TRUE(QFile::link(outside, folder + "/escape"));
    ASSERT_TRUE(QFile::link(outside + "/private.txt", folder + "/inner/leak.txt"));

    fw::Error error;
    const auto grant = HVAIAuthorizeDirectory(folder, "test", &error);
    ASSERT_TRUE(grant) << error.message.toStdString();
    EXPECT_FALSE(HVAIAuthorizeDirectory(folder + "/escape", "test", &error));
    EXPECT_EQ(error.message, QString("请选择实际文件夹，符号链接不作为授权目录"));
    // Links out of the grant are neither listed nor followed.
    auto listing = HVAIReadDirectoryReference(*grant, {{"path", "inner"}});
    ASSERT_TRUE(listing);
    ASSERT_EQ(fw::Arr(*listing, "items").size(), 1);
    EXPECT_EQ(fw::Str(fw::Arr(*listing, "items")[0].toMap(), "path"), QString("inner/a.txt"));
    struct Case {
        const char* path;
        const char* message;
    };
    for (const Case& c : {Case{"escape", "目录授权不跟随符号链接"}, Case{"inner/../../outside", "路径超出授权范围或属于敏感/缓存文件"},
                          Case{".git", "路径超出授权范围或属于敏感/缓存文件"}}) {
        EXPECT_FALSE(HVAIReadDirectoryReference(*grant, {{"path", c.path}}, &error)) << c.path;
        EXPECT_EQ(error.message, QString::fromUtf8(c.message)) << c.path;
    }
    // Moved away, or replaced by another folder of the same name.
    const QString moved = QDir(picked.path()).filePath("moved");
    ASSERT_TRUE(QDir().rename(folder, moved));
    EXPECT_FALSE(HVAIReadDirectoryReference(*grant, {{"action", "validate"}}, &error));
    EXPECT_EQ(error.message, QString("授权目录已移动、删除或被替换，请重新选择"));
    QDir().mkpath(folder);
    EXPECT_FALSE(HVAIResolveAttachments(QVariantList{*grant}, &error));
    EXPECT_EQ(error.message, QString("授权目录已移动、删除或被替换，请重新选择"));
    // Revoked.
    const auto fresh = HVAIAuthorizeDirectory(folder, "test", &error);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(HVAIReadDirectoryReference(*fresh, {{"action", "validate"}}));
    ASSERT_TRUE(HVAIRevokeDirectory(*fresh));
    EXPECT_FALSE(HVAIReadDirectoryReference(*fresh, {{"action", "validate"}}, &error));
    EXPECT_EQ(error.message, QString("目录授权已撤销或丢失，请重新选择文件夹"));
}

TEST_F(Attachments, AFolderDeletedAndMadeAgainAtTheSamePathIsAnotherFolder) {
    const QString folder = QDir(picked.path()).filePath("again");
    ASSERT_TRUE(QDir().mkpath(folder));
    fw::Error error;
    const auto grant = HVAIAuthorizeDirectory(folder, "test", &error);
    ASSERT_TRUE(grant) << error.message.toStdString();
    ASSERT_TRUE(HVAIReadDirectoryReference(*grant, {{"action", "validate"}}));
    ASSERT_TRUE(HVAIDirectoryGuestSnapshot(*grant, QString(), true));
    // Deleted and made again: ext4 often hands the freed inode number to the
    // new folder at once. Where it did not, the grant is given the new
    // folder's numbers, as such a reuse would; only the creation time differs.
    ASSERT_TRUE(QDir().rmdir(folder));
    ASSERT_TRUE(QDir().mkdir(folder));
    if (!fw::Files::birthTime(folder)) GTEST_SKIP() << "the file system keeps no creation times";
    const QString grantFile = QDir(fw::AppPaths::applicationSupport())
                                  .filePath("HolvaneAI/DirectoryGrants/" + fw::Str(*grant, "directoryGrant") + ".plist");
    auto storedGrant = [](const QString& file) { return fw::PlistRead(fw::Files::readFile(file)).toMap(); };
    fw::Files::WalkEntry now;
    ASSERT_TRUE(fw::Files::attributesOfItem(folder, &now));
    QVariantMap reused = storedGrant(grantFile);
    reused["fileNumber"] = qint64(now.inode);
    ASSERT_TRUE(fw::Files::writeAtomically(grantFile, fw::PlistWrite(reused, fw::PlistFormat::Binary)));
    EXPECT_FALSE(HVAIReadDirectoryReference(*grant, {{"action", "validate"}}, &error));
    EXPECT_EQ(error.message, QString("授权目录已移动、删除或被替换，请重新选择"));
    EXPECT_FALSE(HVAIDirectoryGuestSnapshot(*grant, QString(), true));

    // A grant stored before creation times were kept is still read and
    // compares the numbers alone.
    const auto fresh = HVAIAuthorizeDirectory(folder, "test", &error);
    ASSERT_TRUE(fresh);
    const QString file = QDir(fw::AppPaths::applicationSupport())
                             .filePath("HolvaneAI/DirectoryGrants/" + fw::Str(*fresh, "directoryGrant") + ".plist");
    QVariantMap stored = storedGrant(file);
    ASSERT_TRUE(stored.contains("birthTime"));
    stored.remove("birthTime");
    ASSERT_TRUE(fw::Files::writeAtomically(file, fw::PlistWrite(stored, fw::PlistFormat::Binary)));
    EXPECT_TRUE(HVAIReadDirectoryReference(*fresh, {{"action", "validate"}}));
    EXPECT_TRUE(HVAIDirectoryGuestSnapshot(*fresh, QString(), true));
}
