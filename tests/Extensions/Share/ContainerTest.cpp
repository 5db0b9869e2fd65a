/*
 * Checks how the app and its share extension agree on a common container folder. Mach-O images are
 * built in memory, field by field, to test which signed entitlements are read and which malformed
 * files yield none. The group tests then pass plain lists and a lookup callback to the functions
 * that intersect the groups and pick one. The fixture tests at the end join these steps, with
 * entitlements set for both bundles and real folders under a temporary home.
 */
#include "Extensions/Share/HVShareContainer.h"
#include "ShareFixture.h"

#include "Platform/Foundation/Records.h"

#include <QtEndian>

namespace {

// The Mach-O header and load commands are written little-endian with this; the signature blobs and
// the universal header are big-endian and use PutBE().
void PutLE(QByteArray& b, quint32 v) {
    char c[4];
    qToLittleEndian(v, c);
    b.append(c, 4);
}
void PutBE(QByteArray& b, quint32 v) {
    char c[4];
    qToBigEndian(v, c);
    b.append(c, 4);
}

// The defaults give a signed 64-bit image that grants "group.a". A test changes one field at a
// time, so a refusal can be traced to that field.
struct MachOOptions {
    bool sign = true;
    bool thin32 = false;
    quint32 entitlementsMagic = 0xFADE7171;
    quint32 indexCount = 0;          // 0: the real count
    quint32 signatureSizeField = 0;  // 0: the real size
    QByteArray payload = GroupsPlist({"group.a"});
};

// A 64-bit Mach-O with one ordinary load command and, when signed, a code
// signature holding an entitlements blob.
QByteArray MachO(const MachOOptions& o = {}) {
    const quint32 commandsSize = 24 + (o.sign ? 16 : 0);
    // The header takes 32 bytes. A signed image has 24 + 16 bytes of commands, so its signature
    // starts at 32 + 40 + 8 = 80.
    const quint32 signatureOffset = 32 + commandsSize + 8;  // a little padding
    QByteArray entitlements;
    PutBE(entitlements, o.entitlementsMagic);
    // The blob's length counts its own 8 bytes of magic and length as well as the payload.
    PutBE(entitlements, quint32(8 + o.payload.size()));
    entitlements += o.payload;
    QByteArray super;
    const quint32 count = 2;
    PutBE(super, 0xFADE0CC0);
    // The total covers a 12-byte header, two index entries of 8 bytes, the entitlements and the
    // 4-byte dummy word. The entitlements therefore start at 28 and the dummy word follows right
    // after them.
    PutBE(super, quint32(12 + count * 8 + entitlements.size() + 4));
    // An override changes only the stated count; the blob still holds two entries and its offsets
    // stay correct.
    PutBE(super, o.indexCount ? o.indexCount : count);
    PutBE(super, 0);  // the code directory slot, pointing at a dummy word
    PutBE(super, quint32(12 + count * 8 + entitlements.size()));
    // Slot 5 is the entitlements slot, and its offset is counted from the start of the signature,
    // not of the file.
    PutBE(super, 5);
    PutBE(super, 12 + count * 8);
    super += entitlements;
    PutBE(super, 0xFADE0C02);

    QByteArray b;
    // Only the magic changes for thin32; the rest keeps the 64-bit layout, so the magic alone has
    // to cause the refusal.
    PutLE(b, o.thin32 ? 0xFEEDFACE : 0xFEEDFACF);
    PutLE(b, 0x0100000C);
    PutLE(b, 0);
    PutLE(b, 2);
    PutLE(b, o.sign ? 2 : 1);
    PutLE(b, commandsSize);
    PutLE(b, 0);
    PutLE(b, 0);
    PutLE(b, 0x32);  // an ordinary command of 24 bytes
    PutLE(b, 24);
    b += QByteArray(16, '\0');
    if (o.sign) {
        // The code signature command: its own size of 16, then the file offset and the size of the
        // signature.
        PutLE(b, 0x1D);
        PutLE(b, 16);
        PutLE(b, signatureOffset);
        PutLE(b, o.signatureSizeField ? o.signatureSizeField : quint32(super.size()));
    }
    // These 8 bytes are the padding counted in signatureOffset; both must change together or the
    // load command points at the wrong place.
    b += QByteArray(8, '\0');
    if (o.sign) b += super;
    return b;
}

QByteArray Fat(const QList<QByteArray>& slices) {
    QByteArray b;
    PutBE(b, 0xCAFEBABE);
    PutBE(b, quint32(slices.size()));
    // The header is 8 bytes plus 20 for each slice, rounded up to 16: one slice gives 28 and so
    // 32, two give 48, which stays.
    quint32 offset = 8 + 20 * quint32(slices.size());
    offset = (offset + 15) & ~15u;
    QByteArray body;
    for (const QByteArray& s : slices) {
        PutBE(b, 0x0100000C);
        PutBE(b, 0);
        // The body's size is taken before the slice is appended, which makes it the slice's own
        // start. Padding after each slice keeps the next offset a multiple of 16, matching the
        // alignment field of 4 (2 to the 4th).
        PutBE(b, offset + quint32(body.size()));
        PutBE(b, quint32(s.size()));
        PutBE(b, 4);
        body += s;
        while (body.size() % 16) body += '\0';
    }
    while (quint32(b.size()) < offset) b += '\0';
    return b + body;
}

QStringList Groups(const QVariantMap& entitlements) {
    return fw::Strings(entitlements.value("com.apple.security.application-groups"));
}

}  // namespace

TEST(ShareEntitlements, ReadsTheEmbeddedSignatureOrNothing) {
    MachOOptions unsigned_;
    unsigned_.sign = false;
    MachOOptions thin32;
    thin32.thin32 = true;
    MachOOptions badMagic;
    badMagic.entitlementsMagic = 0xFADE7172;
    MachOOptions manyIndexes;
    // One above the limit of 128; the signature size below is likewise one byte above 1 MiB.
    manyIndexes.indexCount = 129;
    MachOOptions hugeSignature;
    hugeSignature.signatureSizeField = 0x100001;
    MachOOptions arrayPlist;
    arrayPlist.payload = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>group.a</string></array></plist>";

    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList groups;
    } cases[] = {
        {"signed thin", MachO(), {"group.a"}},
        {"universal, first slice signed", Fat({MachO(), MachO(unsigned_)}), {"group.a"}},
        {"universal, only a later slice signed", Fat({MachO(unsigned_), MachO()}), {}},
        {"unsigned", MachO(unsigned_), {}},
        {"32-bit Mach-O", MachO(thin32), {}},
        {"shorter than 32 bytes", MachO().left(31), {}},
        {"wrong entitlements magic", MachO(badMagic), {}},
        {"more than 128 index entries", MachO(manyIndexes), {}},
        {"signature over 1 MiB", MachO(hugeSignature), {}},
        {"entitlements that are an array", MachO(arrayPlist), {}},
        {"truncated inside the signature", MachO().left(MachO().size() - 40), {}},
        {"over 64 MiB", MachO() + QByteArray(64 * 1024 * 1024, '\0'), {}},
    };
    // Refusal shows as an empty group list. The oversized case is a complete signed image followed
    // by 64 MiB of zeros, so its signature is intact and the length alone rules it out.
    for (const Case& c : cases) EXPECT_EQ(Groups(HVShareSignedEntitlements(c.bytes)), c.groups) << c.name;
}

TEST(ShareGroups, CommonGroupsAreFilteredSortedAndExpectedFirst) {
    const QString expected = kHVShareExpectedGroup;
    // "group." has 6 characters, so this name is 256 long and gets dropped, while the next one has
    // 255 and is kept.
    const QString long256 = "group." + QString(250, 'x');
    const QString long255 = "group." + QString(249, 'x');
    struct Case {
        const char* name;
        QVariant app, extension;
        QStringList common;
    } cases[] = {
        {"order", QVariantList{"group.b", "group.a", expected}, QVariantList{expected, "group.a", "group.b"},
         {expected, "group.a", "group.b"}},
        {"one side only", QVariantList{"group.a", "group.c"}, QVariantList{"group.a"}, {"group.a"}},
        {"filters", QVariantList{long256, long255, 7, "other.x", "group.a", "group.a"},
         QVariantList{long256, long255, "other.x", "group.a"}, {"group.a", long255}},
        {"case-sensitive order", QVariantList{"group.b", "group.B"}, QVariantList{"group.B", "group.b"},
         {"group.B", "group.b"}},
        {"not arrays", QString("group.a"), QVariantList{"group.a"}, {}},
    };
    // The "filters" row also drops the number 7, the name without the "group." prefix and the
    // repeated "group.a".
    for (const Case& c : cases) EXPECT_EQ(HVShareCommonGroups(c.app, c.extension), c.common) << c.name;
}

TEST(ShareGroups, ResolutionTriesEveryCandidateAndSelectsTheFirstUsable) {
    const auto lookup = [](const QString& group) -> QUrl {
        if (group == "group.a") return QUrl("https://example.com/a");  // not a file URL
        if (group == "group.b" || group == "group.c") return QUrl::fromLocalFile("/tmp/" + group);
        return {};
    };
    const QVariantList both{"group.a", "group.b", "group.c"};
    // "group.a" gets a web address and is not usable, so "group.b" is selected; "group.c" is still
    // looked up and listed as usable.
    QVariantMap r = HVShareResolveGroups(both, both, lookup);
    EXPECT_EQ(fw::Strings(r["usableGroups"]), (QStringList{"group.b", "group.c"}));
    EXPECT_EQ(r["selectedGroup"].toString(), "group.b");
    EXPECT_EQ(r["containerURL"].toUrl(), QUrl::fromLocalFile("/tmp/group.b"));
    const QVariantList attempted = r["attemptedGroups"].toList();
    ASSERT_EQ(attempted.size(), 3);
    EXPECT_FALSE(fw::Flag(attempted[0].toMap(), "containerAvailable"));
    EXPECT_TRUE(fw::Flag(attempted[1].toMap(), "containerAvailable"));

    // Nothing in common: the expected group alone is tried, and with no
    // callback nothing is usable.
    r = HVShareResolveGroups(QVariantList{"group.a"}, QVariantList{"group.b"}, {});
    EXPECT_TRUE(r["commonGroups"].toList().isEmpty());
    ASSERT_EQ(r["attemptedGroups"].toList().size(), 1);
    EXPECT_EQ(fw::Str(r["attemptedGroups"].toList()[0].toMap(), "group"), kHVShareExpectedGroup);
    EXPECT_EQ(r["selectedGroup"].toString(), "");
    // The key stays in the result with a null value when no group is usable.
    EXPECT_TRUE(r.contains("containerURL"));
    EXPECT_TRUE(r["containerURL"].isNull());
}

class ShareContainerTest : public ShareFixture {};

TEST_F(ShareContainerTest, BothSidesFindTheSameFolderFromTheBundleEntitlements) {
    // The two sides list the same groups in opposite orders, so an equal result cannot come from
    // simply taking the first entry.
    setGroups({"group.z", kHVShareExpectedGroup}, {kHVShareExpectedGroup, "group.z"});
    HVShareSetRunningInExtension(true);
    const QUrl fromExtension = HVShareContainer();
    HVShareSetRunningInExtension(false);
    const QUrl fromApp = HVShareContainer();
    EXPECT_EQ(fromExtension, fromApp);
    EXPECT_EQ(fromApp.toLocalFile(), home.filePath("AppGroups/group.com.brantlow.holvane.share"));
    EXPECT_TRUE(fw::Files::isDirectory(fromApp.toLocalFile()));
    // Other users must have no read permission on the folder that was created.
    EXPECT_EQ(QFileInfo(fromApp.toLocalFile()).permissions() & QFile::ReadOther, 0);

    const QVariantMap d = HVShareContainerDiagnostics();
    // The diagnostics leave out the container's URL although one was found.
    EXPECT_FALSE(d.contains("containerURL"));
    EXPECT_EQ(fw::Strings(d["usableGroups"]), (QStringList{kHVShareExpectedGroup, "group.z"}));
    // The app's groups are reported in the order they were given, unlike usableGroups, which puts
    // the expected group first.
    EXPECT_EQ(fw::Strings(d["mainGroups"]), (QStringList{"group.z", kHVShareExpectedGroup}));
    EXPECT_TRUE(d["note"].toString().startsWith("attemptedGroups 列出"));
}

TEST_F(ShareContainerTest, MissingExtensionBundleLeavesTheExpectedGroupAlone) {
    setGroups({"group.z"}, {"group.z"});
    // Removed after setGroups(), so the extension's list comes back empty. The two sides then
    // share nothing, and "group.z" is not chosen although the app has it.
    QDir(extensionBundle()).removeRecursively();
    HVShareSetRunningInExtension(false);
    const QVariantMap d = HVShareContainerDiagnostics();
    EXPECT_TRUE(d["extensionGroups"].toList().isEmpty());
    EXPECT_EQ(d["selectedGroup"].toString(), kHVShareExpectedGroup);
}

TEST_F(ShareContainerTest, NoContainerWhenTheGroupsFolderCannotBeMade) {
    // A plain file takes the name of the folder that would hold the containers, so no directory
    // can be created below it.
    WriteFile(home.filePath("AppGroups"), "in the way");
    HVShareSetRunningInExtension(false);
    EXPECT_TRUE(HVShareContainer().isEmpty());
    // A group identifier that is no plain folder name never becomes a path.
    EXPECT_TRUE(hvshare::SystemContainerURL("group./../../x").isEmpty());
}
