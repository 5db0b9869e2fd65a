/*
 * Packs a session into a ZIP and turns such a ZIP back into a session record with its files in
 * place. Export writes a manifest, then the record stripped of credential keys, then the files
 * that the record's text mentions. Import checks the manifest, stages every entry in a temporary
 * folder, and gives the session and its files new UUIDs through one remap table. It then moves the
 * files under the target home, rewrites those that name others, and returns the record without
 * storing it. Both directions share the entry names, size limits and list of allowed folders, so a
 * change to these must suit both.
 */
#include "App/AI/Sessions/HVAISessionArchive.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace hvai {
namespace {

// 33554432 is 32 * 1024 * 1024 and the total below is 512 * 1024 * 1024. The error texts further
// down quote both numbers and the file limit, so they have to change together.
constexpr qint64 kRecordLimit = 33554432;        // session.json, both ways
constexpr qint64 kTotalLimit = 536870912;        // all entries together
constexpr int kResourceFileLimit = 10000;
constexpr int kAcceptedEntryLimit = 10002;        // manifest + record + resources
// Counts every path the export looks at, including folders and skipped links, so a huge tree of
// small or unusable items ends the walk too.
constexpr int kVisitLimit = 30000;
constexpr qint64 kWalkMilliseconds = 60000;
// How many leading entries are searched for the manifest. The export writes it first, so a longer
// search would only slow the refusal of foreign ZIPs.
constexpr int kManifestSearch = 16;
constexpr qint64 kManifestMaxBytes = 65535;
constexpr size_t kChunk = 65536;

const QString kManifestName = QStringLiteral("LumbraSession.json");
const QString kRecordName = QStringLiteral("session.json");
const QString kResourcesPrefix = QStringLiteral("resources/");
const QString kGrantsRoot = QStringLiteral("Library/Application Support/HolvaneAI/DirectoryGrants");
// Not anchored, so it finds a UUID anywhere inside a longer text or path.
const QString kUUIDPattern = QStringLiteral("[0-9A-Fa-f]{8}-(?:[0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}");
// Job folders are named with one of these prefixes followed by a UUID and lie directly in
// Documents, outside the fixed roots.
const QStringList& kJobPrefixes = *new QStringList{QStringLiteral("ClassDump-"), QStringLiteral("Build-")};

const QString kExportFailed = QStringLiteral("会话导出失败：资源不可读、处理超时或超过 512 MiB / 10000 文件上限。");
const QString kNotAnArchive = QStringLiteral("不是有效的 Lumbra 会话 ZIP。");
const QString kBadArchive = QStringLiteral("会话 ZIP 损坏、包含不安全路径或超出导入限额。");
const QString kPlaceFailed = QStringLiteral("资源导入失败，已回滚本次文件复制。");

// Fills the error if the caller wants one and returns an empty optional, so a failing function can
// report and return in one statement.
template <class T>
std::optional<T> Err(fw::Error* error, const QString& message) {
    if (error) *error = fw::Error(kSessionArchiveErrorDomain, 1, message);
    return std::nullopt;
}

// Top-level keys of the record that the export removes. The import removes the same five again,
// since a ZIP may have been made or edited elsewhere.
const QStringList& CredentialKeys() {
    static const QStringList& keys = *new QStringList{QStringLiteral("grants"), QStringLiteral("approval"), QStringLiteral("apiKey"),
                                     QStringLiteral("secret"), QStringLiteral("Authorization")};
    return keys;
}

bool IsMap(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; }
bool IsList(const QVariant& v) { return v.typeId() == QMetaType::QVariantList; }

// archive_free serves readers and writers alike, so one deleter covers both.
struct ArchiveDeleter {
    void operator()(archive* a) const {
        if (a) archive_free(a);
    }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;
struct EntryDeleter {
    void operator()(archive_entry* e) const {
        if (e) archive_entry_free(e);
    }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

// The name without its last extension, as the file's identity in a grant
// folder ("X.plist" -> "X"); names starting with the only dot keep it.
QString DeletingExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

// Copies the value without the four keys at whatever depth they appear, so attachments nested
// inside messages go as well. Other values pass through unchanged.
QVariant ConversationOnly(const QVariant& value) {
    static const QStringList& dropped = *new QStringList{QStringLiteral("attachments"), QStringLiteral("pendingAttachments"),
                                        QStringLiteral("images"), QStringLiteral("runtimeCheckpoint")};
    if (IsMap(value)) {
        QVariantMap out;
        const QVariantMap in = value.toMap();
        for (auto it = in.cbegin(); it != in.cend(); ++it)
            if (!dropped.contains(it.key())) out.insert(it.key(), ConversationOnly(it.value()));
        return out;
    }
    if (IsList(value)) {
        QVariantList out;
        for (const QVariant& v : value.toList()) out.append(ConversationOnly(v));
        return out;
    }
    return value;
}

// Gathers all string values at any depth, but not the map keys, into one text to search. The line
// break before each keeps two neighbours from joining into a path or UUID that neither contains.
void CollectStrings(const QVariant& value, QString& text) {
    if (fw::IsString(value)) {
        text += QLatin1Char('\n');
        text += value.toString();
    } else if (IsMap(value)) {
        const QVariantMap m = value.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it) CollectStrings(it.value(), text);
    } else if (IsList(value)) {
        for (const QVariant& v : value.toList()) CollectStrings(v, text);
    }
}

QString ShortVersion(const QString& key) {
    const QString value = fw::Str(fw::AppPaths::bundleInfo(), key);
    return value.isEmpty() ? QStringLiteral("unknown") : value;
}

// The size has to be known here, because the header goes out before the data. Files are stored
// with owner-only permissions, whatever they had on disk.
bool WriteHeader(archive* a, const QString& name, qint64 size) {
    EntryPtr entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), name.toUtf8().constData());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), size);
    return archive_write_header(a, entry.get()) == ARCHIVE_OK;
}

// An empty entry is complete once its header is written. A short count from the writer is a
// failure.
bool AddBytes(archive* a, const QString& name, const QByteArray& bytes) {
    if (!WriteHeader(a, name, bytes.size())) return false;
    if (bytes.isEmpty()) return true;
    return archive_write_data(a, bytes.constData(), size_t(bytes.size())) == la_ssize_t(bytes.size());
}

// Takes the size from the file's attributes for the header, then copies the contents in chunks. A
// file that grows in between makes the writer accept less than it is given, which ends the copy as
// a failure.
bool AddFile(archive* a, const QString& name, const QString& path) {
    fw::Files::WalkEntry attributes;
    if (!fw::Files::attributesOfItem(path, &attributes) || !attributes.isRegularFile) return false;
    const int fd = fw::Files::openNoFollow(path, O_RDONLY);
    if (fd < 0) return false;
    bool ok = WriteHeader(a, name, attributes.size);
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.get(), kChunk);
        // An interrupted read has delivered nothing and is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = archive_write_data(a, buffer.get(), size_t(n)) == la_ssize_t(n);
    }
    ::close(fd);
    return ok;
}

// A grant plist may travel only in its Documents-relative form pointing
// into the exported attachment archives; a bookmark never leaves the device.
bool TravellingGrant(const QVariantMap& grant) {
    // The path has to start with the folder name and its slash, and must not climb out through
    // "..". A single bookmark key rules the grant out, even when the path is fine.
    const QVariant relative = grant.value(QStringLiteral("documentsRelative"));
    return fw::IsString(relative) && relative.toString().startsWith(QStringLiteral("AttachmentArchives/")) &&
           SessionArchiveSafePath(relative.toString()) && !grant.contains(QStringLiteral("bookmark"));
}

// Finds the files a session refers to and writes them to the open archive. No list of attachments
// is consulted: the record's strings are joined into one text, and a file belongs to the session
// when its path or its UUID occurs there. Made for a single run(), as the counters are not reset.
class ResourceWriter {
public:
    ResourceWriter(archive* a, QString home, const QVariantMap& record, qint64 recordBytes)
        : archive_(a), home_(std::move(home)), total_(recordBytes) {
        CollectStrings(record, reference_);
    }

    bool run() {
        // Must come before the UUID search, because it adds folder paths to the text whose UUIDs
        // have to be found as well.
        collectGrantTargets();
        for (const QRegularExpressionMatch& m : fw::Regex::allMatches(reference_, kUUIDPattern))
            identifiers_.insert(m.captured(0).toLower());
        QStringList candidates;
        QSet<QString> seen;
        // The set stops a path from being written twice; the list keeps the order in which paths
        // were found.
        auto consider = [&](const QString& relative) {
            if (!seen.contains(relative) && referenced(relative)) {
                seen.insert(relative);
                candidates.append(relative);
            }
        };
        // Looks at the direct children of each root. A child that matches is taken with everything
        // below it.
        for (const QString& root : SessionArchiveRoots())
            for (const QString& name : children(home_ + QLatin1Char('/') + root)) consider(root + QLatin1Char('/') + name);
        for (const QString& name : children(home_ + QStringLiteral("/Documents")))
            for (const QString& prefix : kJobPrefixes)
                if (name.startsWith(prefix)) consider(QStringLiteral("Documents/") + name);

        // visit() reads this clock, so it has to run before the first call. The time spent
        // choosing candidates does not count.
        clock_.start();
        for (const QString& candidate : candidates) {
            const QString path = home_ + QLatin1Char('/') + candidate;
            fw::Files::WalkEntry entry;
            // A path whose attributes cannot be read still counts as a visit but is not exported,
            // and the export goes on.
            if (!fw::Files::attributesOfItem(path, &entry)) {
                if (!visit(path, candidate, nullptr)) return false;
                continue;
            }
            if (!visit(path, candidate, &entry)) return false;
            // A plain file was already written by visit() above. Links are not followed, so only a
            // real folder is walked.
            if (!entry.isDirectory || entry.isSymlink) continue;
            bool ok = true;
            // A folder below that cannot be listed would leave its files out
            // of an archive that claims the session's attachments.
            const bool walked = fw::Files::walk(path, [&](const fw::Files::WalkEntry& child) {
                // The callback can stop the walk but not say why, so ok carries the refusal out to
                // the check after it.
                if (!visit(child.path, candidate + QLatin1Char('/') + child.relativePath, &child)) {
                    ok = false;
                    return fw::Files::WalkAction::Stop;
                }
                return child.isSymlink ? fw::Files::WalkAction::SkipChildren : fw::Files::WalkAction::Continue;
            }, nullptr);
            if (!ok || !walked) return false;
        }
        return true;
    }

private:
    // Hidden and system entries are asked for explicitly, since Qt leaves them out by default. A
    // missing folder gives an empty list, not an error.
    static QStringList children(const QString& folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    void collectGrantTargets() {
        const QString folder = home_ + QLatin1Char('/') + kGrantsRoot;
        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            // A grant counts as used when its file name without extension occurs in the record's
            // text.
            if (!reference_.contains(DeletingExtension(name))) continue;
            const QVariantMap grant = fw::Dict(fw::PlistReadFile(folder + QLatin1Char('/') + name));
            const QVariant relative = grant.value(QStringLiteral("documentsRelative"));
            if (fw::IsString(relative) && relative.toString().startsWith(QStringLiteral("AttachmentArchives/")) &&
                SessionArchiveSafePath(relative.toString())) {
                // Adds the granted folder's path to the search text. For
                // "AttachmentArchives/<UUID>" the UUID then enters identifiers_, and referenced()
                // accepts the folder of that name below Documents even if the record itself never
                // names it.
                reference_ += QLatin1Char('\n');
                reference_ += relative.toString();
            }
        }
    }

    // Accepts a path found literally in the text, or one with a component that is a known UUID,
    // bare, with an extension or after a job prefix. So "<UUID>.plist" and "Build-<UUID>" both
    // match once the UUID appears in the record. Both sides are in lower case, as UUIDs are
    // written either way.
    bool referenced(const QString& relative) const {
        if (reference_.contains(relative)) return true;
        for (const QString& component : relative.split(QLatin1Char('/'))) {
            if (identifiers_.contains(DeletingExtension(component).toLower())) return true;
            for (const QString& prefix : kJobPrefixes)
                if (component.startsWith(prefix) && identifiers_.contains(component.mid(prefix.size()).toLower()))
                    return true;
        }
        return false;
    }

    // One path of the walk; false fails the export.
    bool visit(const QString& path, const QString& relative, const fw::Files::WalkEntry* entry) {
        // The limits come first so that skipped paths count too. True means written or
        // deliberately skipped; false comes from a limit or a failed write and ends the export.
        if (++visits_ > kVisitLimit || clock_.elapsed() > kWalkMilliseconds) return false;
        if (!entry || entry->isSymlink || !entry->isRegularFile) return true;
        // The two paths differ when a link lies somewhere on the way, and such a file is left out.
        // This relies on home_ being resolved already; otherwise a link above the home would
        // exclude every file.
        if (fw::Files::resolvedPath(path) != fw::Files::standardizingPath(path)) return true;
        // A grant that may not travel is skipped quietly. The import then finds no grant of that
        // name among its files and marks the reference as unavailable.
        if (relative.startsWith(kGrantsRoot + QLatin1Char('/')) && !TravellingGrant(fw::Dict(fw::PlistReadFile(path))))
            return true;
        // The size is added before the file is written, so a file that would pass the total is
        // refused before any of it is copied.
        total_ += entry->size;
        if (total_ > kTotalLimit || ++files_ > kResourceFileLimit) return false;
        return AddFile(archive_, kResourcesPrefix + relative, path);
    }

    archive* archive_;
    QString home_;
    // The searchable text: the record's strings plus the folder paths of its grants.
    QString reference_;
    // UUIDs found in reference_, in lower case.
    QSet<QString> identifiers_;
    QElapsedTimer clock_;
    // Starts with the size of the record, so the total limit covers the record and its files
    // together.
    qint64 total_;
    int files_ = 0;
    int visits_ = 0;
};

// ------------------------------------------------------------ import helpers

// One rewrite of imported text. A path entry (the exporting device's home)
// is replaced only where it stands as a whole path prefix, so a short or
// hostile home such as "/v" leaves "/var" and every other text alone.
struct RemapEntry {
    // The text to find and its replacement. Entries are applied in table order, each to the result
    // of the one before, so their order matters.
    QString first, second;
    bool path = false;
};
using RemapTable = QList<RemapEntry>;

// Characters that may continue a path. One of them next to a match means that the match is part of
// a longer path.
bool PathCharacter(QChar c) {
    return c.isLetterOrNumber() || QStringLiteral("._-~/+@%").contains(c);
}

// With "/v" to "/h", the text "/v/a /var" becomes "/h/a /var": the first match is followed by a
// slash, the second by a letter that continues the name. The text to find must not be empty, or
// the search would never advance; the import passes homes of at least two characters.
QString ReplacePathPrefix(QString s, const QString& from, const QString& to) {
    qsizetype at = 0;
    while ((at = s.indexOf(from, at)) >= 0) {
        const qsizetype end = at + from.size();
        const bool starts = at == 0 || !PathCharacter(s[at - 1]);
        const bool ends = end == s.size() || s[end] == QLatin1Char('/') || !PathCharacter(s[end]);
        if (starts && ends) {
            s.replace(at, from.size(), to);
            // Goes on behind the inserted text, so a new home that contains the old one is not
            // replaced again.
            at += to.size();
        } else {
            at = end;
        }
    }
    return s;
}

// Lets the first entry for a text win, which keeps the session's own new id when its UUID also
// appears in file names. The comparison is case-sensitive.
bool HasKey(const RemapTable& table, const QString& key) {
    for (const auto& pair : table)
        if (pair.first == key) return true;
    return false;
}

// Applies the table to strings at every depth, map keys included, since a map may be keyed by an
// id or a path. Numbers and other values come back unchanged.
QVariant Rewrite(const QVariant& value, const RemapTable& table) {
    if (fw::IsString(value)) {
        QString s = value.toString();
        for (const auto& pair : table) s = pair.path ? ReplacePathPrefix(s, pair.first, pair.second) : s.replace(pair.first, pair.second);
        return s;
    }
    if (IsList(value)) {
        QVariantList out;
        for (const QVariant& v : value.toList()) out.append(Rewrite(v, table));
        return out;
    }
    if (IsMap(value)) {
        QVariantMap out;
        const QVariantMap in = value.toMap();
        for (auto it = in.cbegin(); it != in.cend(); ++it)
            out.insert(Rewrite(it.key(), table).toString(), Rewrite(it.value(), table));
        return out;
    }
    return value;
}

// Works from the innermost values outwards and replaces each grant reference whose plist did not
// come with the archive by a notice that access must be given again. The names in carriedGrants
// are those from the archive, so this has to run before Rewrite() changes the ids.
QVariant DetachExternal(const QVariant& value, const QSet<QString>& carriedGrants) {
    if (IsList(value)) {
        QVariantList out;
        for (const QVariant& v : value.toList()) out.append(DetachExternal(v, carriedGrants));
        return out;
    }
    if (!IsMap(value)) return value;
    QVariantMap out;
    const QVariantMap in = value.toMap();
    for (auto it = in.cbegin(); it != in.cend(); ++it) out.insert(it.key(), DetachExternal(it.value(), carriedGrants));
    const auto grant = out.constFind(QStringLiteral("directoryGrant"));
    if (grant != out.cend() && (!fw::IsString(*grant) || !carriedGrants.contains(grant->toString()))) {
        out.remove(QStringLiteral("directoryGrant"));
        out.insert(QStringLiteral("access"), QStringLiteral("unavailable"));
        out.insert(QStringLiteral("importNotice"), QStringLiteral("外部文件夹需在本机重新授权"));
    }
    return out;
}

// Decides which paths below resources/ may be placed. "Documents/AIClassDumpInputs/a" passes
// through the roots and "Documents/Build-<UUID>/log" through the job prefixes, while a file
// directly in Documents is refused. The third part is required, so a job name alone, without a
// file below it, does not pass.
bool Allowed(const QString& rest) {
    if (!SessionArchiveSafePath(rest)) return false;
    for (const QString& root : SessionArchiveRoots())
        if (rest.startsWith(root + QLatin1Char('/'))) return true;
    const QStringList parts = rest.split(QLatin1Char('/'));
    if (parts.size() <= 2 || parts[0] != QLatin1String("Documents")) return false;
    for (const QString& prefix : kJobPrefixes)
        if (parts[1].startsWith(prefix) && fw::UUID::isValid(parts[1].mid(prefix.size()))) return true;
    return false;
}

ArchivePtr OpenZipReader(const QString& path) {
    ArchivePtr a(archive_read_new());
    if (!a) return nullptr;
    // Enables ZIP alone, so other archive formats fail to open here although libarchive could read
    // them.
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), QFile::encodeName(path).constData(), kChunk) != ARCHIVE_OK) return nullptr;
    return a;
}

// A warning still leaves a usable header; the end of the archive and real errors do not.
bool HeaderOK(int status) { return status == ARCHIVE_OK || status == ARCHIVE_WARN; }

// Serves both recognition and import. Anything but a readable manifest with the expected format
// among the first 16 entries gives nullopt, and nothing is written to disk.
std::optional<QVariantMap> Manifest(const QString& path) {
    ArchivePtr a = OpenZipReader(path);
    if (!a) return std::nullopt;
    archive_entry* entry = nullptr;
    for (int i = 0; i < kManifestSearch; ++i) {
        if (!HeaderOK(archive_read_next_header(a.get(), &entry))) return std::nullopt;
        const char* name = archive_entry_pathname_utf8(entry);
        const qint64 size = archive_entry_size(entry);
        // An entry with another name or an unfit size is passed over, and the next header call
        // skips its data. The size is checked before the buffer is allocated.
        if (!name || QString::fromUtf8(name) != kManifestName || size < 1 || size > kManifestMaxBytes) continue;
        QByteArray bytes(size, Qt::Uninitialized);
        qint64 got = 0;
        // One read may return less than asked. Data that ends before the declared size means a
        // damaged archive.
        while (got < size) {
            const la_ssize_t n = archive_read_data(a.get(), bytes.data() + got, size_t(size - got));
            if (n <= 0) return std::nullopt;
            got += n;
        }
        const QVariant manifest = fw::JSON::read(bytes);
        if (!IsMap(manifest) || fw::Str(manifest.toMap(), QStringLiteral("format")) != kSessionArchiveFormat)
            return std::nullopt;
        return manifest.toMap();
    }
    return std::nullopt;
}

// Copies the current entry's data into a new file; false when the data
// does not match its declared size or cannot be stored.
bool StageEntry(archive* a, const QString& target, qint64 declared) {
    // Expects the archive to stand on the entry's data, right after its header, and a name that
    // has already been checked.
    if (!fw::Files::createDirectories(QFileInfo(target).absolutePath(), nullptr, 0700)) return false;
    // O_EXCL refuses an existing file. On a volume that ignores case, two entries differing only
    // in case therefore fail instead of overwriting each other.
    const int fd = fw::Files::openNoFollow(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    qint64 count = 0;
    bool ok = true;
    while (ok) {
        const la_ssize_t n = archive_read_data(a, buffer.get(), kChunk);
        if (n < 0) ok = false;
        if (n <= 0) break;
        count += n;
        // Tested before the write, so an entry declared as 100 bytes never puts more than 100 on
        // disk, however much its data unpacks to.
        if (count > declared) {
            ok = false;
            break;
        }
        // write() may store part of a chunk, so the loop continues from the first byte not yet
        // stored.
        for (la_ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(fd, buffer.get() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
    }
    ::close(fd);
    return ok && count == declared;
}

// Checks the shape, not the meaning. messages must be a list of maps; the other keys may be
// missing, but must have the right type when present, as later code reads them without asking.
bool ValidRecord(const QVariant& value) {
    if (!IsMap(value)) return false;
    const QVariantMap record = value.toMap();
    const QVariant messages = record.value(QStringLiteral("messages"));
    if (!IsList(messages)) return false;
    for (const QVariant& m : messages.toList())
        if (!IsMap(m)) return false;
    for (const char* key : {"title", "draft", "modelID", "reasoningEffort", "projectName"})
        if (record.contains(QLatin1String(key)) && !fw::IsString(record.value(QLatin1String(key)))) return false;
    for (const char* key : {"processRecords", "pendingAttachments"})
        if (record.contains(QLatin1String(key)) && !IsList(record.value(QLatin1String(key)))) return false;
    for (const QVariant& p : fw::Arr(record, QStringLiteral("processRecords")))
        if (!IsMap(p)) return false;
    return true;
}

bool MoveOrCopy(const QString& from, const QString& to) {
    fw::Error error;
    if (fw::Files::renameNoReplace(from, to, &error)) return true;
    // EXDEV says that the temporary folder and the home lie on different volumes, where a rename
    // is impossible and a copy is needed. Other errors, such as an existing target, are final.
    // QFile::copy does not overwrite either.
    if (error.code != EXDEV) return false;
    return QFile::copy(from, to) && (QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner), true);
}

// Rewrites one placed file whose contents name other carried files; false
// only for a grant plist that cannot travel.
bool RewritePlaced(const QString& target, const QString& relative, const QString& targetHome, const RemapTable& table) {
    const QString name = QFileInfo(target).fileName();
    const QString inner = QLatin1Char('/') + relative;
    if (name == QLatin1String("metadata.json") &&
        (inner.contains(QStringLiteral("/Binaries/")) || inner.contains(QStringLiteral("/AIClassDumpInputs/")))) {
        fw::Error error;
        const QVariant value = fw::JSON::read(fw::Files::readFile(target), &error, fw::JSON::FragmentsAllowed);
        // A metadata file that cannot be parsed stays as it was placed and does not fail the
        // import.
        if (!error && value.isValid())
            fw::Files::writeAtomically(target, fw::JSON::write(Rewrite(value, table), fw::JSON::FragmentsAllowed), nullptr, 0600);
        return true;
    }
    if (name == QLatin1String(".lumbra-export.plist")) {
        fw::PlistFormat format = fw::PlistFormat::XML;
        const QVariant value = fw::PlistReadFile(target, nullptr, &format);
        if (IsMap(value)) {
            // Written back in the format it was read in, XML or binary.
            const QByteArray bytes = fw::PlistWrite(Rewrite(value, table), format);
            if (!bytes.isEmpty()) fw::Files::writeAtomically(target, bytes, nullptr, 0600);
        }
        return true;
    }
    if (!inner.contains(QStringLiteral("/DirectoryGrants/"))) return true;
    const QVariantMap grant = fw::Dict(fw::PlistReadFile(target));
    if (!TravellingGrant(grant)) return false;
    const QString relativeFolder = Rewrite(grant.value(QStringLiteral("documentsRelative")), table).toString();
    if (!SessionArchiveSafePath(relativeFolder)) return false;
    // The folder must already be in the target home, so this can succeed only after all files have
    // been placed.
    fw::Files::WalkEntry folder;
    const QString folderPath = targetHome + QStringLiteral("/Documents/") + relativeFolder;
    if (!fw::Files::attributesOfItem(folderPath, &folder) || !folder.isDirectory) return false;
    // Built anew instead of edited, so no other key from the archive survives. Inode, device and
    // birth time are taken from the folder on this machine, because the values of the exporting
    // device cannot match here.
    QVariantMap rewritten;
    rewritten.insert(QStringLiteral("documentsRelative"), relativeFolder);
    rewritten.insert(QStringLiteral("fileNumber"), QVariant::fromValue<qint64>(qint64(folder.inode)));
    rewritten.insert(QStringLiteral("deviceNumber"), QVariant::fromValue<qint64>(qint64(folder.device)));
    if (const auto born = fw::Files::birthTime(folderPath)) rewritten.insert(QStringLiteral("birthTime"), *born);
    const QByteArray bytes = fw::PlistWrite(rewritten);
    return !bytes.isEmpty() && fw::Files::writeAtomically(target, bytes, nullptr, 0600);
}

}  // namespace

// Accepts "a/b" and refuses "/a", "a//b", "a/", "./a", "a/../b" and anything with a backslash. The
// test is on the text alone; links on disk are checked where files are read or placed.
bool SessionArchiveSafePath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))) return false;
    for (const QString& component : path.split(QLatin1Char('/')))
        if (component.isEmpty() || component == QLatin1String("..") || component == QLatin1String(".")) return false;
    return true;
}

// Folders relative to the home whose contents may travel. The export searches them and the import
// accepts files below them, so a new root takes effect both ways. The first one has to stay equal
// to kGrantsRoot, on which the extra checks for grants depend.
const QStringList& SessionArchiveRoots() {
    static const QStringList& roots = *new QStringList{
        QStringLiteral("Library/Application Support/HolvaneAI/DirectoryGrants"),
        QStringLiteral("Library/Application Support/HolvaneAI/Attachments"),
        QStringLiteral("Library/Application Support/HolvaneAI/Binaries"),
        QStringLiteral("Documents/AIClassDumpInputs"),
        QStringLiteral("Documents/ClassDumpExports"),
        QStringLiteral("Documents/AttachmentArchives"),
        QStringLiteral("Documents/LumbraLinuxExports"),
    };
    return roots;
}

// ------------------------------------------------------------ export

std::optional<QString> HVAISessionArchiveExportWithAttachments(const QVariantMap& record, const QString& sourceHome,
                                                               bool includeAttachments, fw::Error* error) {
    if (!IsList(record.value(QStringLiteral("messages")))) return Err<QString>(error, QStringLiteral("会话数据无效。"));
    QVariantMap exported = includeAttachments ? record : ConversationOnly(record).toMap();
    // Runs for both kinds of export, as ConversationOnly() drops attachments but not credentials.
    for (const QString& key : CredentialKeys()) exported.remove(key);
    exported.insert(QStringLiteral("exportInfo"),
                    QVariantMap{{QStringLiteral("appVersion"), ShortVersion(QStringLiteral("CFBundleShortVersionString"))},
                                {QStringLiteral("appBuild"), ShortVersion(QStringLiteral("CFBundleVersion"))},
                                {QStringLiteral("contextPolicyVersion"), 271},
                                {QStringLiteral("redaction"), QStringLiteral("credential_fields_excluded")}});
    fw::Error jsonError;
    const QByteArray recordBytes = fw::JSON::write(exported, fw::JSON::None, &jsonError);
    if (jsonError || recordBytes.size() > kRecordLimit)
        return Err<QString>(error, QStringLiteral("会话记录超过 32 MiB 导出上限。"));

    // Each export gets a fresh folder, so the fixed file name cannot collide. On success the
    // folder stays, and removing it is up to the caller.
    const QString folder = fw::AppPaths::tmp() + QLatin1Char('/') + fw::UUID::string();
    const QString path = folder + QStringLiteral("/Lumbra会话.zip");
    const QVariant title = record.value(QStringLiteral("title"));
    const QByteArray manifest = fw::JSON::write(QVariantMap{
        {QStringLiteral("format"), kSessionArchiveFormat},
        {QStringLiteral("sourceHome"), sourceHome},
        {QStringLiteral("title"), fw::IsString(title) ? title.toString() : QStringLiteral("会话")},
        {QStringLiteral("includesAttachments"), includeAttachments}});

    bool ok = fw::Files::createDirectories(folder, nullptr, 0700);
    ArchivePtr writer(archive_write_new());
    ok = ok && writer && archive_write_set_format_zip(writer.get()) == ARCHIVE_OK &&
         archive_write_open_filename(writer.get(), QFile::encodeName(path).constData()) == ARCHIVE_OK;
    // Remembers whether the file was opened, since ok may turn false later and an opened archive
    // still has to be closed.
    const bool opened = ok;
    // The manifest goes first because Manifest() looks at the leading entries only.
    ok = ok && AddBytes(writer.get(), kManifestName, manifest) && AddBytes(writer.get(), kRecordName, recordBytes);
    if (ok && includeAttachments) {
        // Links above the home are resolved once here, so that visit() sees a difference only for
        // links inside it.
        const QString resolved = fw::Files::resolvingSymlinksInPath(sourceHome);
        ok = ResourceWriter(writer.get(), resolved, record, recordBytes.size()).run();
    }
    // Closing writes the ZIP's directory, without which the file cannot be read, so a failure here
    // fails the export.
    if (opened && archive_write_close(writer.get()) != ARCHIVE_OK) ok = false;
    // Releases the file before its folder is removed.
    writer.reset();
    if (!ok) {
        fw::Files::removeRecursively(folder);
        return Err<QString>(error, kExportFailed);
    }
    return path;
}

std::optional<QString> HVAISessionArchiveExport(const QVariantMap& record, const QString& sourceHome, fw::Error* error) {
    return HVAISessionArchiveExportWithAttachments(record, sourceHome, true, error);
}

// ------------------------------------------------------------ import

bool HVAISessionArchiveRecognizes(const QString& path) { return Manifest(path).has_value(); }

std::optional<QVariantMap> HVAISessionArchiveImport(const QString& archivePath, const QString& targetHome,
                                                    fw::Error* error) {
    const std::optional<QVariantMap> manifest = Manifest(archivePath);
    if (!manifest) return Err<QVariantMap>(error, kNotAnArchive);
    const QString staging = fw::AppPaths::tmp() + QLatin1Char('/') + fw::UUID::string();
    if (!fw::Files::createDirectories(staging, nullptr, 0700)) return Err<QVariantMap>(error, kBadArchive);
    // Removes the staging folder on every return from here on. Files already moved to the home are
    // no longer in it.
    struct StagingCleanup {
        QString path;
        ~StagingCleanup() { fw::Files::removeRecursively(path); }
    } cleanup{staging};

    // Read and stage every entry; the first one that is refused spoils the
    // whole archive.
    QStringList accepted;
    QSet<QString> names;
    qint64 total = 0;
    bool good = false;
    {
        ArchivePtr a = OpenZipReader(archivePath);
        bool bad = !a;
        archive_entry* entry = nullptr;
        while (!bad) {
            const int status = archive_read_next_header(a.get(), &entry);
            if (status == ARCHIVE_EOF) {
                // Reaching the regular end is the one way to a good archive. Every break below
                // leaves good false, so a partly read archive is never imported.
                good = true;
                break;
            }
            if (!HeaderOK(status)) break;
            const char* raw = archive_entry_pathname_utf8(entry);
            const QString name = raw ? QString::fromUtf8(raw) : QString();
            const qint64 size = archive_entry_size(entry);
            const bool isResource = name.startsWith(kResourcesPrefix) && Allowed(name.mid(kResourcesPrefix.size()));
            // Plain, unencrypted files with a relative name not seen before are accepted. Folder
            // entries are refused too; StageEntry() creates the folders it needs from the file
            // names.
            if (!SessionArchiveSafePath(name) || names.contains(name) || archive_entry_filetype(entry) != AE_IFREG ||
                archive_entry_symlink(entry) || archive_entry_hardlink(entry) || archive_entry_is_encrypted(entry) ||
                size < 0 || size > kTotalLimit)
                break;
            // Adding cannot overflow, since size and total are each at most kTotalLimit here.
            // Record and manifest have the smaller limit because they are read into memory whole.
            if (accepted.size() >= kAcceptedEntryLimit ||
                (name != kRecordName && name != kManifestName && !isResource) ||
                (!isResource && size > kRecordLimit) || total + size > kTotalLimit)
                break;
            names.insert(name);
            accepted.append(name);
            total += size;
            if (!StageEntry(a.get(), staging + QLatin1Char('/') + name, size)) bad = true;
        }
    }
    fw::Error readError;
    const QVariant staged =
        good ? fw::JSON::read(fw::Files::readFile(staging + QLatin1Char('/') + kRecordName, &readError, kRecordLimit))
             : QVariant();
    if (!good || readError || !ValidRecord(staged)) return Err<QVariantMap>(error, kBadArchive);

    const QString newID = fw::UUID::string().toUpper();
    RemapTable table;
    const QVariantMap record = staged.toMap();
    const QVariant oldID = record.value(QStringLiteral("id"));
    // The session's id comes first in the table, so a file named after the session gets the
    // session's new id and not an unrelated one.
    if (fw::IsString(oldID) && fw::UUID::isValid(oldID.toString())) table.append({oldID.toString(), newID});
    const QVariant sourceHome = manifest->value(QStringLiteral("sourceHome"));
    // A home of one character, such as "/", is ignored because it would match nearly every path.
    // The entry stands before the UUIDs of the files, so that a UUID within the old home is still
    // intact when that home is searched for.
    if (fw::IsString(sourceHome) && sourceHome.toString().size() > 1 && !HasKey(table, sourceHome.toString()))
        table.append({sourceHome.toString(), targetHome, true});
    QStringList resources;
    QSet<QString> carriedGrants;
    const QString grantsPrefix = kResourcesPrefix + kGrantsRoot + QLatin1Char('/');
    for (const QString& name : accepted) {
        if (!name.startsWith(kResourcesPrefix)) continue;
        resources.append(name);
        // Kept under the old names, as DetachExternal() compares them with the record before it is
        // rewritten.
        if (name.startsWith(grantsPrefix))
            carriedGrants.insert(DeletingExtension(QFileInfo(name).fileName()));
        // New UUIDs keep the files apart from those of the original session, so one archive can be
        // imported twice, even on the device that exported it. Since the record is rewritten with
        // the same table, its references follow.
        for (const QRegularExpressionMatch& m : fw::Regex::allMatches(name, kUUIDPattern))
            if (!HasKey(table, m.captured(0))) table.append({m.captured(0), fw::UUID::string().toUpper()});
    }

    // Place the carried files; never over an existing file, never outside
    // the target home.
    const QString homeResolved = fw::Files::resolvingSymlinksInPath(targetHome);
    QList<QPair<QString, QString>> placed;  // target, rewritten relative path
    bool failed = false;
    for (const QString& name : resources) {
        // The path is checked again after the rewrite, because the replaced text could have
        // changed which folder it names.
        const QString rest = Rewrite(name.mid(kResourcesPrefix.size()), table).toString();
        const QString target = targetHome + QLatin1Char('/') + rest;
        const QString parent = QFileInfo(target).absolutePath();
        // The parent is resolved so that a link inside the home cannot lead the file out of it.
        // The slash after the home keeps a neighbour such as "/home/ab" from passing for
        // "/home/a".
        if (!Allowed(rest) || !fw::Files::resolvedPath(parent).startsWith(homeResolved + QLatin1Char('/')) ||
            !fw::Files::createDirectories(parent, nullptr, 0700) || fw::Files::exists(target) ||
            !MoveOrCopy(staging + QLatin1Char('/') + name, target)) {
            failed = true;
            break;
        }
        // Recorded only after the move succeeded, so undoing an import removes its own files and
        // leaves one that was already there.
        placed.append({target, rest});
    }
    // A second pass, because a grant is checked against its folder, which may come later in the
    // archive than the grant itself.
    for (const auto& item : placed) {
        if (!RewritePlaced(item.first, item.second, targetHome, table)) {
            failed = true;
            break;
        }
    }
    if (failed) {
        for (const auto& item : placed) QFile::remove(item.first);
        return Err<QVariantMap>(error, kPlaceFailed);
    }

    // Detaching runs on the old ids and rewriting follows; the other way round, no carried grant
    // would be recognised.
    QVariantMap imported = Rewrite(DetachExternal(record, carriedGrants), table).toMap();
    const double now = fw::TimeIntervalSince1970();
    // Set explicitly, since a missing or malformed old id never entered the table.
    imported.insert(QStringLiteral("id"), newID);
    imported.insert(QStringLiteral("storageProjectID"), QStringLiteral("general"));
    imported.insert(QStringLiteral("state"), QStringLiteral("idle"));
    imported.insert(QStringLiteral("createdAt"), now);
    imported.insert(QStringLiteral("updatedAt"), now);
    // These keys hold credentials, approvals or ties to projects, connections and runs of the
    // exporting device, which mean nothing here. The imported session starts idle in the general
    // project.
    for (const char* key : {"runtimeCheckpoint", "grants", "approval", "permissionPreferences", "connectionID",
                            "projectRoot", "associatedProjectID", "apiKey", "secret", "Authorization", "remoteRevision"})
        imported.remove(QLatin1String(key));
    return imported;
}

}  // namespace hvai
