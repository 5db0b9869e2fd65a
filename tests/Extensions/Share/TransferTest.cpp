/*
 * Checks the names that carry a file through a transfer: a prefix, a UUID, two hyphens and a
 * cleaned form of the original name. HVShareTransferName builds such a name and
 * HVShareTransferOriginalName takes it apart, and one table holds them against each other.
 * HVShareTransferPending is then run on real folders to see which entries it lists.
 */
#include "Extensions/Share/HVShareTransfer.h"
#include "ShareFixture.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"

#include <unistd.h>

namespace {
// Lowercase, so the comparisons would fail if the UUID were rewritten in capitals.
const QString kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// One user-perceived character of 161 bytes: a letter with 80 accents.
QString Overlong() { return QString("e") + QString(80, QChar(0x0301)); }
QString Prefix() { return "Holvane-Receive-" + kUUID + "--"; }
}  // namespace

TEST(ShareTransferNames, SafeNamesKeepShortExtensionsAndCutWholeCharacters) {
    // Four emoji of 4 bytes and three joiners of 3 bytes make the 25.
    const QString emoji = QString::fromUtf8("👩‍👩‍👧‍👦");  // one character, 25 bytes
    // The base may take 140 bytes of UTF-8, cut between whole characters. 46 Chinese characters
    // are 138 bytes and a 47th would make 141. After 130 letters the 25-byte emoji does not fit,
    // and the walk ends there, so the cc behind it is dropped although it would fit.
    struct Case {
        const char* name;
        QString original;
        QString safe;
    } cases[] = {
        {"empty", "", "SharedFile"},
        {"hidden", ".profile", "SharedFile"},
        {"folder part", "dir/sub/tool.deb", "tool.deb"},
        {"last extension only", "archive.tar.gz", "archive.tar.gz"},
        {"17-character extension stays in the base", "a.abcdefghijklmnopq", "a.abcdefghijklmnopq"},
        {"33-byte extension stays in the base", "a." + QString(11, QChar(0x4E2D)), "a." + QString(11, QChar(0x4E2D))},
        {"200 letters", QString(200, 'a') + ".txt", QString(140, 'a') + ".txt"},
        {"100 Chinese characters", QString(100, QChar(0x6587)) + ".md", QString(46, QChar(0x6587)) + ".md"},
        {"a sequence that no longer fits stops the walk", QString(130, 'b') + emoji + "cc.txt", QString(130, 'b') + ".txt"},
        {"a first sequence over 140 bytes", Overlong() + ".png", "SharedFile.png"},
    };
    for (const Case& c : cases) {
        const QString name = HVShareTransferName(c.original, kUUID);
        EXPECT_EQ(name, Prefix() + c.safe) << c.name;
        // Taking the name apart gives back the cleaned name, not what the user's file was called.
        EXPECT_EQ(HVShareTransferOriginalName(name), c.safe) << c.name;
    }
    // The first-sequence case really is one cluster longer than the budget.
    EXPECT_EQ(fw::Text::graphemeCount(emoji), 1);
    EXPECT_EQ(fw::Text::graphemeCount(Overlong()), 1);
    EXPECT_GT(fw::Text::utf8Length(Overlong()), 140);
}

TEST(ShareTransferNames, RefusesBadUUIDsAndMalformedNames) {
    EXPECT_TRUE(HVShareTransferName("a.txt", "not-a-uuid").isNull());
    // A null name is refused, while the empty but non-null name in the table above becomes
    // SharedFile.
    EXPECT_TRUE(HVShareTransferName(QString(), kUUID).isNull());
    EXPECT_TRUE(HVShareTransferName("a.txt", kUUID).contains(kUUID));  // case kept
    // Each entry breaks one rule: a folder part, nothing after the hyphens, a single hyphen, a z
    // in the UUID, a leading dot, another prefix.
    const QStringList bad = {
        "dir/" + Prefix() + "a.txt",
        Prefix(),
        "Holvane-Receive-" + kUUID + "-a.txt",
        "Holvane-Receive-0f8fad5b-d9cb-469f-a165-70867728950z--a.txt",
        Prefix() + ".hidden",
        "Other-" + kUUID + "--a.txt",
    };
    for (const QString& name : bad) EXPECT_TRUE(HVShareTransferOriginalName(name).isNull()) << name.toStdString();
}

TEST(ShareTransferNames, PendingListsAtMostTwentyRegularTransferFiles) {
    QTemporaryDir dir;
    for (int i = 0; i < 25; ++i) WriteFile(dir.filePath(HVShareTransferName(QString("f%1.txt").arg(i), fw::UUID::string())), "x");
    EXPECT_EQ(HVShareTransferPending(dir.path()).size(), 20);

    QTemporaryDir mixed;
    const QString good = HVShareTransferName("good.txt", kUUID);
    WriteFile(mixed.filePath(good), "x");
    // The folder and the link both have well-formed names, so only their type can rule them out.
    // The link points to a good file, so it has to be judged itself and not by its target.
    QDir(mixed.path()).mkdir(HVShareTransferName("folder", kUUID));
    ASSERT_EQ(symlink(mixed.filePath(good).toUtf8().constData(),
                      mixed.filePath(HVShareTransferName("link.txt", kUUID)).toUtf8().constData()), 0);
    WriteFile(mixed.filePath("notes.txt"), "x");
    const QList<QUrl> found = HVShareTransferPending(mixed.path());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0], QUrl::fromLocalFile(mixed.filePath(good)));
    EXPECT_TRUE(HVShareTransferPending(mixed.filePath("missing")).isEmpty());
}
