// Session archives against real files: exports read back with bsdtar and
// unzip, imports into a second home folder, and crafted hostile archives
// (path escapes, links, duplicates, oversized members, bad manifests).

#include "App/AI/Sessions/HVAISessionArchive.h"
#include "SessionTestSupport.h"
#include "tests/support/FolderPermissions.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QProcess>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hvai;
using namespace sessiontest;

namespace {

// Home-relative, no leading slash. The tests use it twice: under a home folder to place files, and
// behind "resources/" to name archive members, so both sides of an import or export follow one
// constant.
const QString kAttachmentsRoot = QStringLiteral("Library/Application Support/HolvaneAI/Attachments");
const QString kGrantsRoot = QStringLiteral("Library/Application Support/HolvaneAI/DirectoryGrants");

// Blocks until the tool exits or 60 seconds pass and returns standard output alone. If the tool
// cannot start, the result is an empty string, which the callers then see as an archive without
// entries.
QString RunTool(const QString& program, const QStringList& args, int* status = nullptr) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    if (status) *status = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Keeps the order in which the members are stored, because the export test checks positions 0 and
// 1. SkipEmptyParts drops the empty piece after the final newline, which would otherwise count as
// an entry.
QStringList Entries(const QString& zip) {
    return RunTool(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), zip}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// unzip -p sends the member's bytes, without names or headers, to standard output, so they can be
// parsed directly. A member that does not exist leaves nothing to parse, so check that the map is
// not empty before testing that keys are absent from it.
QVariantMap EntryJSON(const QString& zip, const QString& name) {
    QProcess p;
    p.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zip, name});
    p.waitForFinished(60000);
    return fw::JSON::read(p.readAllStandardOutput()).toMap();
}

void WritePlist(const QString& path, const QVariantMap& value) {
    WriteRaw(path, fw::PlistWrite(value));
}

// Any key at any depth.
bool HasKeyDeep(const QVariant& v, const QString& key) {
    // The depth matters because a message's attachments sit inside a list inside the record: the
    // walk goes from the record map to the "messages" list, then to a message map, where
    // "attachments" is a key.
    if (v.typeId() == QMetaType::QVariantMap) {
        const QVariantMap m = v.toMap();
        if (m.contains(key)) return true;
        for (const QVariant& child : m) if (HasKeyDeep(child, key)) return true;
    } else if (v.typeId() == QMetaType::QVariantList) {
        for (const QVariant& child : v.toList()) if (HasKeyDeep(child, key)) return true;
    }
    // Reached by scalars, and by containers whose children all came back without the key.
    return false;
}

// A ZIP written entry by entry, hostile shapes included.
class ZipCraft {
public:
    // Opens the output file at once. Members are appended in call order, and that order is part of
    // what the tests exercise, since import treats a late manifest differently from an early one.
    explicit ZipCraft(const QString& path) : a_(archive_write_new()) {
        archive_write_set_format_zip(a_);
        archive_write_open_filename(a_, QFile::encodeName(path).constData());
    }
    // The ZIP's central directory is written when the archive is closed, so the file can be read
    // only after this has run. That is why callers build archives inside a small block or as a
    // temporary that dies at the end of the statement.
    ~ZipCraft() { close(); }
    // Appends one regular file under exactly the given name, with no check for "..", a leading
    // slash or an earlier member of the same name. Returns the object itself so that members can
    // be chained.
    ZipCraft& file(const QString& name, const QByteArray& data) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, name.toUtf8().constData());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0600);
        // The size has to be set before the header goes out, because the data that follows is
        // measured against it.
        archive_entry_set_size(e, data.size());
        archive_write_header(a_, e);
        if (!data.isEmpty()) archive_write_data(a_, data.constData(), data.size());
        archive_entry_free(e);
        return *this;
    }
    // A link is described by its header alone: the target travels in the entry, and no size is set
    // and no data call follows.
    ZipCraft& symlink(const QString& name, const QString& target) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, name.toUtf8().constData());
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, target.toUtf8().constData());
        archive_write_header(a_, e);
        archive_entry_free(e);
        return *this;
    }
    // The defaults give a manifest that import accepts. The wrong-format case replaces only the
    // tag, and the path-prefix test replaces only the home, so each varies a single thing.
    ZipCraft& manifest(const QString& format = kSessionArchiveFormat, const QString& home = QStringLiteral("/old/home")) {
        return file(QStringLiteral("LumbraSession.json"),
                    fw::JSON::write(QVariantMap{{QStringLiteral("format"), format},
                                                {QStringLiteral("sourceHome"), home},
                                                {QStringLiteral("title"), QStringLiteral("t")},
                                                {QStringLiteral("includesAttachments"), true}}));
    }
    ZipCraft& session(const QVariantMap& record) { return file(QStringLiteral("session.json"), fw::JSON::write(record)); }
    void close() {
        // Makes a second call harmless: a_ is cleared after the free, so an explicit close()
        // followed by the destructor releases the archive once.
        if (!a_) return;
        archive_write_close(a_);
        archive_write_free(a_);
        a_ = nullptr;
    }

private:
    // Owned by this object from the constructor until close(); null means closed, and nothing may
    // be added after that.
    archive* a_;
};

// Fixture with two homes. SetUp fills source_ with files that an export must take and look-alikes
// that it must leave; the tests export from there, or craft a ZIP in work_, and import into
// target_, which starts empty. Exports land outside these folders, so Export() notes each one and
// TearDown() deletes it.
class SessionArchive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(source_.isValid() && target_.isValid() && work_.isValid());
        home_ = source_.path();
        // Attachment with a symbolic link beside the file, an unreferenced
        // attachment, two grants (one travels, one holds a bookmark), the
        // archived folder the travelling grant points to, and a build record.
        attachment_ = fw::UUID::string();
        archived_ = fw::UUID::string();
        build_ = fw::UUID::string();
        grantTravels_ = fw::UUID::string();
        grantBookmark_ = fw::UUID::string();
        WriteRaw(home_ + "/" + kAttachmentsRoot + "/" + attachment_ + "/notes.txt", "notes");
        // The link lies inside a referenced attachment folder, so only its type can keep it out of
        // the export. The expected entry list has notes.txt from this folder and no "link".
        ASSERT_EQ(::symlink("/etc/passwd", (home_ + "/" + kAttachmentsRoot + "/" + attachment_ + "/link").toUtf8().constData()), 0);
        // Same layout under a UUID that no record mentions; it would show up in the entry list if
        // the export took the whole attachments folder.
        WriteRaw(home_ + "/" + kAttachmentsRoot + "/" + fw::UUID::string() + "/other.txt", "unrelated");
        // The file number 1 and device number 2 are made up. The import test later compares the
        // file number with the real inode, so copying the plist unchanged would fail there.
        WritePlist(home_ + "/" + kGrantsRoot + "/" + grantTravels_ + ".plist",
                   {{QStringLiteral("documentsRelative"), QStringLiteral("AttachmentArchives/") + archived_},
                    {QStringLiteral("fileNumber"), 1}, {QStringLiteral("deviceNumber"), 2}});
        WritePlist(home_ + "/" + kGrantsRoot + "/" + grantBookmark_ + ".plist",
                   {{QStringLiteral("bookmark"), QByteArray("bookmark-bytes")}});
        WriteRaw(home_ + "/Documents/AttachmentArchives/" + archived_ + "/src/main.m", "int main(){}");
        WriteRaw(home_ + "/Documents/Build-" + build_ + "/report.json", "{}");
        // A second build folder that the record does not name, the counterpart of the unreferenced
        // attachment.
        WriteRaw(home_ + "/Documents/Build-" + fw::UUID::string() + "/report.json", "{}");
    }

    // Builds a record that touches each export rule: a path, a grant that can travel, a grant that
    // cannot, inline image data, credentials and state tied to this device. It uses home_ and the
    // UUIDs from SetUp, so it is valid only after SetUp has run.
    QVariantMap RichRecord() const {
        const QString attachmentPath = home_ + "/" + kAttachmentsRoot + "/" + attachment_ + "/notes.txt";
        // The build folder is referenced only by this text, and in lower case while the folder
        // keeps the case of build_. The export finds it only if it scans message text and ignores
        // case.
        QVariantMap user = Message(QStringLiteral("user"), QStringLiteral("see build ") + build_.toLower());
        user.insert(QStringLiteral("attachments"),
                    QVariantList{QVariantMap{{QStringLiteral("path"), attachmentPath}},
                                 QVariantMap{{QStringLiteral("directoryGrant"), grantTravels_}},
                                 QVariantMap{{QStringLiteral("directoryGrant"), grantBookmark_},
                                             {QStringLiteral("sourceName"), QStringLiteral("外部")}}});
        user.insert(QStringLiteral("images"), QVariantList{QVariantMap{{QStringLiteral("data"), QStringLiteral("AAAA")}}});
        QVariantMap record = Record(fw::UUID::string(), {user});
        // These two fields must be gone from session.json in both kinds of export.
        record.insert(QStringLiteral("apiKey"), QStringLiteral("sk-live"));
        record.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer zzz"));
        // From here on, most fields belong to the old device. Import drops them, except that
        // workspaceID is kept, state becomes "idle", and pendingAttachments is not checked after
        // import.
        record.insert(QStringLiteral("runtimeCheckpoint"), QVariantMap{{QStringLiteral("savedAt"), 1}});
        record.insert(QStringLiteral("pendingAttachments"), QVariantList{QVariantMap{{QStringLiteral("path"), attachmentPath}}});
        record.insert(QStringLiteral("connectionID"), QStringLiteral("conn"));
        record.insert(QStringLiteral("permissionPreferences"), QVariantMap{{QStringLiteral("x"), 1}});
        record.insert(QStringLiteral("remoteRevision"), 3);
        record.insert(QStringLiteral("projectRoot"), QStringLiteral("/p"));
        record.insert(QStringLiteral("associatedProjectID"), QStringLiteral("p"));
        record.insert(QStringLiteral("workspaceID"), QStringLiteral("ws"));
        record.insert(QStringLiteral("state"), QStringLiteral("running"));
        return record;
    }

    // Exports from home_ and returns the ZIP path, or an empty string on failure. It uses EXPECT
    // because a fatal ASSERT cannot be used in a function that returns a value, so callers have to
    // check for the empty string.
    QString Export(const QVariantMap& record, bool attachments) {
        fw::Error error;
        const std::optional<QString> zip = HVAISessionArchiveExportWithAttachments(record, home_, attachments, &error);
        EXPECT_TRUE(zip) << error.describe().toStdString();
        // The ZIP's parent folder is recorded, not the ZIP alone, so the whole folder is removed.
        // The import test also uses the number of recorded folders as the expected content of the
        // temporary folder.
        if (zip) folders_ << QFileInfo(*zip).absolutePath();
        return zip.value_or(QString());
    }

    // Runs even after a fatal assertion in the test body. A folder left behind would upset the
    // import test, which compares the temporary folder's total count with its own exports.
    void TearDown() override {
        for (const QString& f : folders_) fw::Files::removeRecursively(f);
    }

    // Crafted ZIPs go into work_ and not target_, so a test can require target_ to be completely
    // empty after a refused import.
    QTemporaryDir source_, target_, work_;
    QString home_, attachment_, archived_, build_, grantTravels_, grantBookmark_;
    QStringList folders_;
};

}  // namespace

TEST_F(SessionArchive, ExportWithAttachmentsCarriesReferencedFilesOnly) {
    const QString zip = Export(RichRecord(), true);
    ASSERT_FALSE(zip.isEmpty());
    EXPECT_EQ(QFileInfo(zip).fileName(), QStringLiteral("Lumbra会话.zip"));
    const QStringList entries = Entries(zip);
    // Stops the test before the indexing below could run past the end of a short list.
    ASSERT_GE(entries.size(), 2);
    EXPECT_EQ(entries[0], QStringLiteral("LumbraSession.json"));
    EXPECT_EQ(entries[1], QStringLiteral("session.json"));
    // The first two members have a fixed order; the resources come from folder walks, so both
    // lists are sorted before they are compared.
    QStringList resources = entries.mid(2);
    resources.sort();
    // The exact comparison also proves what stayed behind: the symbolic link, the unrelated
    // attachment, the second build folder and the plist that holds a bookmark.
    QStringList expected = {
        "resources/Documents/AttachmentArchives/" + archived_ + "/src/main.m",
        "resources/Documents/Build-" + build_ + "/report.json",
        "resources/" + kAttachmentsRoot + "/" + attachment_ + "/notes.txt",
        "resources/" + kGrantsRoot + "/" + grantTravels_ + ".plist",
    };
    expected.sort();
    EXPECT_EQ(resources, expected);

    const QVariantMap manifest = EntryJSON(zip, QStringLiteral("LumbraSession.json"));
    // Counting the keys catches any additional field that would leak into the manifest.
    EXPECT_EQ(manifest.size(), 4);
    EXPECT_EQ(fw::Str(manifest, QStringLiteral("format")), QStringLiteral("lumbra-session/1"));
    EXPECT_EQ(fw::Str(manifest, QStringLiteral("sourceHome")), home_);
    EXPECT_TRUE(manifest.value(QStringLiteral("includesAttachments")).toBool());
    const QVariantMap session = EntryJSON(zip, QStringLiteral("session.json"));
    for (const char* key : {"apiKey", "Authorization", "grants", "approval", "secret"})
        EXPECT_FALSE(session.contains(QLatin1String(key))) << key;
    EXPECT_TRUE(session.contains(QStringLiteral("pendingAttachments")));
    const QVariantMap info = fw::Dict(session, QStringLiteral("exportInfo"));
    EXPECT_EQ(fw::Int(info, QStringLiteral("contextPolicyVersion")), 271);
    EXPECT_EQ(fw::Str(info, QStringLiteral("redaction")), QStringLiteral("credential_fields_excluded"));
    // Every entry is a plain 0600 file.
    const QString listing = RunTool(QStringLiteral("unzip"), {QStringLiteral("-Z"), zip});
    // In this listing each member's line begins with its mode, where the leading "-" marks a
    // regular file. The filter skips the header and summary lines.
    for (const QString& line : listing.split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("resources/")) || line.contains(QStringLiteral(".json")))
            EXPECT_TRUE(line.startsWith(QStringLiteral("-rw-------"))) << line.toStdString();
}

TEST_F(SessionArchive, ConversationOnlyExport) {
    const QString zip = Export(RichRecord(), false);
    ASSERT_FALSE(zip.isEmpty());
    EXPECT_EQ(Entries(zip), (QStringList{"LumbraSession.json", "session.json"}));
    EXPECT_FALSE(EntryJSON(zip, QStringLiteral("LumbraSession.json")).value(QStringLiteral("includesAttachments")).toBool());
    const QVariantMap session = EntryJSON(zip, QStringLiteral("session.json"));
    // Without this, an unreadable session.json would give an empty map, and each check for an
    // absent key below would pass for the wrong reason.
    ASSERT_FALSE(session.isEmpty());
    // The search has to be deep because "attachments" and "images" sit inside the messages, not at
    // the top of the record.
    for (const char* key : {"attachments", "pendingAttachments", "images", "runtimeCheckpoint", "apiKey"})
        EXPECT_FALSE(HasKeyDeep(session, QLatin1String(key))) << key;

    // With attachments asked for but nothing local referenced: still two entries.
    const QString plain = Export(Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("hi"))}), true);
    EXPECT_EQ(Entries(plain).size(), 2);
}

TEST_F(SessionArchive, ExportRefusals) {
    fw::Error error;
    QVariantMap noMessages = Record(QStringLiteral("S"));
    noMessages.remove(QStringLiteral("messages"));
    // Taken before the first refusal and compared after the last, so a working folder abandoned by
    // either failed export is noticed.
    const int before = QDir(fw::AppPaths::tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
    EXPECT_FALSE(HVAISessionArchiveExportWithAttachments(noMessages, home_, true, &error));
    EXPECT_EQ(error.message, QStringLiteral("会话数据无效。"));
    EXPECT_TRUE(error.is(QStringLiteral("Lumbra.SessionArchive"), 1));
    // A record whose session.json would pass 32 MiB.
    const QVariantMap huge = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QString(33554432, QLatin1Char('x')))});
    // The message text alone is 33554432 bytes, exactly 32 MiB; the JSON around it takes the file
    // over the limit.
    EXPECT_FALSE(HVAISessionArchiveExportWithAttachments(huge, home_, false, &error));
    EXPECT_EQ(error.message, QStringLiteral("会话记录超过 32 MiB 导出上限。"));
    EXPECT_EQ(QDir(fw::AppPaths::tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), before);
}

TEST_F(SessionArchive, ImportRemapsIdentitiesAndPlacesFiles) {
    const QVariantMap original = RichRecord();
    const QString zip = Export(original, true);
    ASSERT_TRUE(HVAISessionArchiveRecognizes(zip));
    const QString home = target_.path();
    QDir().mkpath(home + "/Documents");
    fw::Error error;
    const std::optional<QVariantMap> first = HVAISessionArchiveImport(zip, home, &error);
    ASSERT_TRUE(first) << error.describe().toStdString();
    // The same ZIP is imported twice into one home. This works only if each import draws fresh
    // identities; reused ones would collide with the files of the first.
    const std::optional<QVariantMap> second = HVAISessionArchiveImport(zip, home, &error);
    ASSERT_TRUE(second) << error.describe().toStdString();

    const QString oldID = fw::Str(original, QStringLiteral("id"));
    EXPECT_NE(fw::Str(*first, QStringLiteral("id")), oldID);
    EXPECT_NE(fw::Str(*first, QStringLiteral("id")), fw::Str(*second, QStringLiteral("id")));
    EXPECT_EQ(fw::Str(*first, QStringLiteral("storageProjectID")), QStringLiteral("general"));
    EXPECT_EQ(fw::Str(*first, QStringLiteral("state")), QStringLiteral("idle"));
    EXPECT_EQ(first->value(QStringLiteral("createdAt")), first->value(QStringLiteral("updatedAt")));
    for (const char* key : {"connectionID", "permissionPreferences", "runtimeCheckpoint", "remoteRevision", "projectRoot",
                            "associatedProjectID", "apiKey", "Authorization"})
        EXPECT_FALSE(first->contains(QLatin1String(key))) << key;
    // workspaceID is the exception among the fields tied to the old setup: it comes through
    // unchanged.
    EXPECT_EQ(fw::Str(*first, QStringLiteral("workspaceID")), QStringLiteral("ws"));
    EXPECT_TRUE(first->contains(QStringLiteral("exportInfo")));

    // The attachment path now points into the new home under a new UUID.
    const QVariantMap user = fw::Arr(*first, QStringLiteral("messages")).value(0).toMap();
    const QVariantList attachments = fw::Arr(user, QStringLiteral("attachments"));
    ASSERT_EQ(attachments.size(), 3);
    // The old path began with the source home and held attachment_. Both parts must have changed,
    // and reading the file proves that the rewritten path matches where the bytes were put.
    const QString newPath = fw::Str(attachments[0].toMap(), QStringLiteral("path"));
    EXPECT_TRUE(newPath.startsWith(home + "/" + kAttachmentsRoot + "/")) << newPath.toStdString();
    EXPECT_FALSE(newPath.contains(attachment_));
    EXPECT_EQ(ReadFile(newPath), QByteArray("notes"));
    // The travelling grant was carried and renamed; the bookmark grant was not.
    const QString newGrant = fw::Str(attachments[1].toMap(), QStringLiteral("directoryGrant"));
    ASSERT_FALSE(newGrant.isEmpty());
    EXPECT_NE(newGrant, grantTravels_);
    const QVariantMap grantPlist = fw::Dict(fw::PlistReadFile(home + "/" + kGrantsRoot + "/" + newGrant + ".plist"));
    const QString relative = fw::Str(grantPlist, QStringLiteral("documentsRelative"));
    // The folder's numbers and creation time on this device, nothing else.
    const auto born = fw::Files::birthTime(home + "/Documents/" + relative);
    // The keys are documentsRelative, fileNumber and deviceNumber, plus birthTime where the file
    // system reports one, hence 4 or 3.
    EXPECT_EQ(grantPlist.size(), born ? 4 : 3);
    if (born) EXPECT_EQ(fw::Int(grantPlist, QStringLiteral("birthTime")), *born);
    EXPECT_TRUE(relative.startsWith(QStringLiteral("AttachmentArchives/")));
    EXPECT_FALSE(relative.contains(archived_));
    struct stat st {};
    ASSERT_EQ(::stat((home + "/Documents/" + relative).toUtf8().constData(), &st), 0);
    // The archive carried the number 1, so a match with the real inode shows that the grant was
    // rebuilt for the folder on this device.
    EXPECT_EQ(fw::Int(grantPlist, QStringLiteral("fileNumber")), qint64(st.st_ino));
    // The attachment whose grant could not travel stays in the list, keeping its name but marked
    // unavailable, so the user can see what has to be authorised again.
    const QVariantMap detached = attachments[2].toMap();
    EXPECT_FALSE(detached.contains(QStringLiteral("directoryGrant")));
    EXPECT_EQ(fw::Str(detached, QStringLiteral("access")), QStringLiteral("unavailable"));
    EXPECT_EQ(fw::Str(detached, QStringLiteral("importNotice")), QStringLiteral("外部文件夹需在本机重新授权"));
    EXPECT_EQ(fw::Str(detached, QStringLiteral("sourceName")), QStringLiteral("外部"));
    // The build UUID, named in lower case in the text, was carried under a
    // new folder name; the lower-case mention is left as it was written.
    EXPECT_EQ(QDir(home + "/Documents").entryList({QStringLiteral("Build-*")}, QDir::Dirs).size(), 2);
    // The two folders counted above are one from each import, and neither may keep the archived
    // UUID.
    EXPECT_FALSE(QFileInfo::exists(home + "/Documents/Build-" + build_));
    // Nothing of either import is left in the temporary folder.
    EXPECT_EQ(QDir(fw::AppPaths::tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), folders_.size());
}

TEST_F(SessionArchive, HostileArchivesAreRefused) {
    const QVariantMap record = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("hi"))});
    QVariantMap badProcess = record;
    badProcess.insert(QStringLiteral("processRecords"), QVariantList{QStringLiteral("x")});
    const QString att = "resources/" + kAttachmentsRoot + "/";
    // Given when the archive is not recognised as a session at all, which covers the manifest
    // cases; the other message is for a recognised archive whose contents are refused.
    const QString notArchive = QStringLiteral("不是有效的 Lumbra 会话 ZIP。");
    const QString bad = QStringLiteral("会话 ZIP 损坏、包含不安全路径或超出导入限额。");
    // Each case spoils one thing in an otherwise acceptable archive, so the message can be tied to
    // that cause. The sizes sit at the limits: a manifest of 65536 bytes is already refused, and
    // 33554433 bytes is one more than 32 MiB.
    struct Case {
        const char* label;
        std::function<void(ZipCraft&)> build;
        QString message;
    } cases[] = {
        {"wrong format tag", [&](ZipCraft& z) { z.manifest(QStringLiteral("lumbra-session/2")).session(record); }, notArchive},
        {"empty manifest", [&](ZipCraft& z) { z.file(QStringLiteral("LumbraSession.json"), {}).session(record); }, notArchive},
        {"manifest of 65536 bytes",
         [&](ZipCraft& z) { z.file(QStringLiteral("LumbraSession.json"), QByteArray(65536, ' ')).session(record); }, notArchive},
        {"manifest after 16 entries",
         [&](ZipCraft& z) {
             // Sixteen members, f0 to f15, push the manifest to position 17. Their names are
             // acceptable, so only the position can cause the refusal.
             for (int i = 0; i < 16; ++i) z.file(att + QStringLiteral("f%1").arg(i), "x");
             z.manifest().session(record);
         },
         notArchive},
        {"dot-dot escape", [&](ZipCraft& z) { z.manifest().session(record).file(att + "../../../../evil", "x"); }, bad},
        {"absolute name", [&](ZipCraft& z) { z.manifest().session(record).file(QStringLiteral("/tmp/evil"), "x"); }, bad},
        {"backslash", [&](ZipCraft& z) { z.manifest().session(record).file(att + "a\\b", "x"); }, bad},
        {"outside resource roots",
         [&](ZipCraft& z) { z.manifest().session(record).file(QStringLiteral("resources/Documents/Projects/x.m"), "x"); }, bad},
        {"job folder without UUID",
         [&](ZipCraft& z) { z.manifest().session(record).file(QStringLiteral("resources/Documents/Build-abc/x"), "x"); }, bad},
        {"unknown top-level entry", [&](ZipCraft& z) { z.manifest().session(record).file(QStringLiteral("extra.txt"), "x"); }, bad},
        {"duplicate name", [&](ZipCraft& z) { z.manifest().session(record).file(att + "a", "1").file(att + "a", "2"); }, bad},
        {"symbolic link", [&](ZipCraft& z) { z.manifest().session(record).symlink(att + "l", QStringLiteral("/etc/passwd")); }, bad},
        {"oversized session.json",
         [&](ZipCraft& z) { z.manifest().file(QStringLiteral("session.json"), QByteArray(33554433, ' ')); }, bad},
        {"no session.json", [&](ZipCraft& z) { z.manifest(); }, bad},
        {"process record not an object", [&](ZipCraft& z) { z.manifest().session(badProcess); }, bad},
    };
    for (const Case& c : cases) {
        const QString path = work_.path() + "/hostile.zip";
        QFile::remove(path);
        {
            // The block ends the writer's life before the import opens the file, so the ZIP on
            // disk is complete.
            ZipCraft z(path);
            c.build(z);
        }
        fw::Error error;
        EXPECT_FALSE(HVAISessionArchiveImport(path, target_.path(), &error)) << c.label;
        EXPECT_EQ(error.message, c.message) << c.label;
        // Several cases hold valid members ahead of the bad one, such as the first copy of a
        // duplicate name, so an empty home shows that nothing was placed before the refusal. It
        // also lets the next case share the same target.
        EXPECT_TRUE(QDir(target_.path()).isEmpty()) << c.label;
    }
    // A truncated archive and a file that is no ZIP at all.
    const QString good = work_.path() + "/good.zip";
    // The data has to resist compression. Repeated bytes would shrink to almost nothing, and
    // halving the file would then no longer cut deep into this member.
    QByteArray noise(200000, Qt::Uninitialized);
    quint32 seed = 12345;
    // A linear congruential generator that keeps the top byte of each 32-bit state; unsigned
    // overflow wraps as intended. The first step from 12345 gives 3554416254, whose top byte is
    // 211. The fixed seed makes every run use the same bytes.
    for (char& c : noise) c = char((seed = seed * 1103515245u + 12345u) >> 24);
    { ZipCraft(good).manifest().session(record).file(att + "big", noise); }
    // The intact archive must import first, into a separate home, so that the later refusal can be
    // due only to the truncation.
    EXPECT_TRUE(HVAISessionArchiveImport(good, work_.path() + "/home"));
    QFile f(good);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Halving removes the end of the file, where a ZIP keeps its central directory, and cuts into
    // the large member as well.
    ASSERT_TRUE(f.resize(f.size() / 2));
    f.close();
    fw::Error error;
    EXPECT_FALSE(HVAISessionArchiveImport(good, target_.path(), &error));
    EXPECT_FALSE(HVAISessionArchiveRecognizes(work_.path() + "/missing.zip"));
    WriteRaw(work_.path() + "/plain.txt", "just text");
    EXPECT_FALSE(HVAISessionArchiveRecognizes(work_.path() + "/plain.txt"));
}

TEST_F(SessionArchive, FailedPlacementRollsBack) {
    const QVariantMap record = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("hi"))});
    const QString home = target_.path();
    const QString att = "resources/" + kAttachmentsRoot + "/";
    // A file without UUID that already exists here.
    WriteRaw(home + "/" + kAttachmentsRoot + "/fixed.txt", "mine");
    const QString clash = work_.path() + "/clash.zip";
    const QString uuid = fw::UUID::string();
    { ZipCraft(clash).manifest().session(record).file(att + uuid + "/a.txt", "a").file(att + "fixed.txt", "theirs"); }
    fw::Error error;
    EXPECT_FALSE(HVAISessionArchiveImport(clash, home, &error));
    EXPECT_EQ(error.message, QStringLiteral("资源导入失败，已回滚本次文件复制。"));
    EXPECT_EQ(ReadFile(home + "/" + kAttachmentsRoot + "/fixed.txt"), QByteArray("mine"));
    int files = 0;
    fw::Files::walk(home, [&](const fw::Files::WalkEntry& e) { files += e.isRegularFile; return fw::Files::WalkAction::Continue; });
    // Only the user's fixed.txt may remain. A count of 2 would mean that a.txt, listed before the
    // clash, survived the rollback. Folders are not counted.
    EXPECT_EQ(files, 1);

    // A grant that carries a bookmark never becomes a local grant.
    const QString grant = work_.path() + "/grant.zip";
    const QString folder = fw::UUID::string();
    { ZipCraft(grant).manifest().session(record)
          .file("resources/Documents/AttachmentArchives/" + folder + "/x.m", "x")
          .file("resources/" + kGrantsRoot + "/" + fw::UUID::string() + ".plist",
                fw::PlistWrite(QVariantMap{{QStringLiteral("documentsRelative"), "AttachmentArchives/" + folder},
                                           {QStringLiteral("bookmark"), QByteArray("b")}})); }
    // documentsRelative is valid here and its folder is in the archive, so the bookmark key is
    // what makes the import fail, and x.m must be rolled back with it.
    EXPECT_FALSE(HVAISessionArchiveImport(grant, home, &error));
    EXPECT_EQ(error.message, QStringLiteral("资源导入失败，已回滚本次文件复制。"));
    files = 0;
    fw::Files::walk(home, [&](const fw::Files::WalkEntry& e) { files += e.isRegularFile; return fw::Files::WalkAction::Continue; });
    EXPECT_EQ(files, 1);
}

TEST_F(SessionArchive, ResourceFileLimit) {
    const QString folder = fw::UUID::string();
    const QString base = home_ + "/" + kAttachmentsRoot + "/" + folder;
    QDir().mkpath(base);
    // Exactly 10000 empty files, the highest number that is still accepted; their size adds
    // nothing, so the 512 MiB limit plays no part.
    for (int i = 0; i < 10000; ++i) {
        QFile f(base + QStringLiteral("/f%1").arg(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Naming the folder's UUID in the text is enough to make the export include it; there is no
    // attachments entry.
    const QVariantMap record = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("files in ") + folder)});
    const QString zip = Export(record, true);
    ASSERT_FALSE(zip.isEmpty());
    // The 10000 resources plus the manifest and session.json, which do not count towards the
    // limit.
    EXPECT_EQ(Entries(zip).size(), 10002);
    ASSERT_TRUE(HVAISessionArchiveImport(zip, target_.path()));

    { QFile f(base + QStringLiteral("/f10000")); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }
    // Taken after the successful export, whose folder still exists, so only what the failing
    // export leaves would change the count.
    const int before = QDir(fw::AppPaths::tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
    fw::Error error;
    // Called directly because the Export() helper would report the expected failure as a test
    // failure.
    EXPECT_FALSE(HVAISessionArchiveExportWithAttachments(record, home_, true, &error));
    EXPECT_EQ(error.message, QStringLiteral("会话导出失败：资源不可读、处理超时或超过 512 MiB / 10000 文件上限。"));
    EXPECT_EQ(QDir(fw::AppPaths::tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), before);
}

// An attachment folder with a subfolder that cannot be listed would travel
// without that subfolder's files: the export fails instead and leaves no
// archive behind.
TEST_F(SessionArchive, ExportFailsWhenAnAttachmentFolderCannotBeListed) {
    const QString folder = fw::UUID::string();
    const QString base = home_ + "/" + kAttachmentsRoot + "/" + folder;
    WriteRaw(base + "/top.txt", "top\n");
    WriteRaw(base + "/inner/kept.txt", "inner\n");
    const QVariantMap record = Record(QStringLiteral("S"), {Message(QStringLiteral("user"), QStringLiteral("files in ") + folder)});
    const int before = QDir(fw::AppPaths::tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
    // Mode 0300 gives write and search permission without read permission: a file can still be
    // opened by name, but its name cannot be found by listing.
    ASSERT_EQ(::chmod(QFile::encodeName(base + "/inner").constData(), 0300), 0);  // reachable, not listable
    fw::Error error;
    // Declared outside the block so that the result outlives the hold and is examined only after
    // the permissions have been restored.
    std::optional<QString> zip;
    {
        testsupport::FolderPermissionsHold hold;
        zip = HVAISessionArchiveExportWithAttachments(record, home_, true, &error);
    }
    ::chmod(QFile::encodeName(base + "/inner").constData(), 0755);
    // Covers the case where the export wrongly succeeds: its folder is then still deleted in
    // TearDown().
    if (zip) folders_ << QFileInfo(*zip).absolutePath();
    EXPECT_FALSE(zip) << Entries(zip.value_or(QString())).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(error.message, QStringLiteral("会话导出失败：资源不可读、处理超时或超过 512 MiB / 10000 文件上限。"));
    EXPECT_EQ(QDir(fw::AppPaths::tmp()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), before);
    // Listable again, both files travel.
    const QString whole = Export(record, true);
    ASSERT_FALSE(whole.isEmpty());
    QStringList resources = Entries(whole).mid(2);
    resources.sort();
    // The same record now succeeds with both files, which shows that the earlier refusal came from
    // the folder's permissions and not from the record.
    EXPECT_EQ(resources, (QStringList{"resources/" + kAttachmentsRoot + "/" + folder + "/inner/kept.txt",
                                      "resources/" + kAttachmentsRoot + "/" + folder + "/top.txt"}));
}

TEST_F(SessionArchive, TheSourceHomeIsRewrittenOnlyAsAWholePathPrefix) {
    // A short home such as "/v" must not turn "/var" or "/vv" into the new
    // home's path; only "/v" itself and what lies below it move.
    const QVariantMap record = Record(fw::UUID::string(), {Message(QStringLiteral("user"), QStringLiteral("日志 /var/log/x，文件 /v/Documents/a.txt，另见 /vv 与 (/v)"))});
    // Crafted by hand because an export would write the long temporary path as the source home,
    // which could not show the danger of a short prefix.
    const QString zip = work_.path() + "/short-home.zip";
    { ZipCraft(zip).manifest(kSessionArchiveFormat, QStringLiteral("/v")).session(record); }
    const QString home = target_.path();
    fw::Error error;
    const std::optional<QVariantMap> imported = HVAISessionArchiveImport(zip, home, &error);
    ASSERT_TRUE(imported) << error.describe().toStdString();
    const QString text = fw::Str(fw::Dict(fw::Arr(*imported, QStringLiteral("messages")).value(0)), QStringLiteral("content"));
    // Four mentions, two outcomes: "/var/log/x" and "/vv" stay because a letter follows "/v",
    // while "/v/Documents/a.txt" and "(/v)" change because a slash or a closing bracket ends the
    // match. arg() fills both %1 markers with the new home.
    EXPECT_EQ(text, QStringLiteral("日志 /var/log/x，文件 %1/Documents/a.txt，另见 /vv 与 (%1)").arg(home)) << text.toStdString();
}
