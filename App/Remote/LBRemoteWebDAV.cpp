/*
 * Answers the WebDAV requests for one project folder. respond drops expired locks, turns the URL
 * path into a file path inside the root, and serves OPTIONS, PROPFIND, GET and HEAD before the
 * write gate. Changes must then pass the read-only flag, the build check, the write lease, the
 * lock token and the ETag conditions, in that order, before a file is touched. Overwritten and
 * deleted content goes to a backup folder in the project. The lock table is shared state, guarded
 * by one recursive mutex that respond holds for the whole request.
 */
#include "App/Remote/LBRemoteWebDAV.h"

#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectFiles.h"
#include "App/Remote/LBRemoteSafePath.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTimeZone>
#include <QUrl>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lb {
namespace {

constexpr qint64 kServeLimit = 33554432;  // 32 MiB
constexpr qint64 kTextLimit = 1048576;     // 1 MiB
const QString kBackups = QStringLiteral(".tessary-remote-backups");


// The defaults describe a path where nothing exists, which is also what a failed lstat yields.
struct Item {
    bool exists = false;
    bool folder = false;
    bool regular = false;
    qint64 size = 0;
    double modified = 0;
};

Item stat(const QString& path) {
    Item item;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither folder nor regular and respond
    // refuses it with 403 instead of reaching its destination.
    if (::lstat(path.toLocal8Bit().constData(), &st) != 0) return item;
    item.exists = true;
    item.folder = S_ISDIR(st.st_mode);
    item.regular = S_ISREG(st.st_mode);
    item.size = st.st_size;
    item.modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    return item;
}

// Built from size and modification time without reading the content: 12 bytes changed at
// 1700000000.25 give 12-1700000000.250000. The quotes are added by the callers.
QString entityTag(const Item& item) {
    return QStringLiteral("%1-%2").arg(item.size).arg(QString::number(item.modified, 'f', 6));
}

QString httpDate(double seconds) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000), QTimeZone::utc());
    // The locale is fixed because HTTP dates need English day and month names whatever language
    // the device uses. Zero gives Thu, 01 Jan 1970 00:00:00 GMT.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(t, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

// The listing cannot tell a folder it may not read from an empty one.
bool listable(const QString& path) {
    DIR* opened = ::opendir(QFile::encodeName(path).constData());
    if (!opened) return false;
    ::closedir(opened);
    return true;
}

// A folder that cannot be listed counts as one with entries: it is neither
// deleted nor copied as if it were empty.
bool isEmptyFolder(const QString& path) {
    return listable(path) &&
           QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
}

}  // namespace

LBRemoteReply Response(int status, const QString& body, const QVariantMap& headers) {
    return {{"status", status}, {"type", "application/xml; charset=utf-8"}, {"body", body.toUtf8()}, {"headers", headers}};
}

QString XML(const QString& text) {
    QString out = text;
    // The ampersand must go first; otherwise the ones brought in by the other replacements would
    // be escaped again, turning &lt; into &amp;lt;.
    out.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;").replace('"', "&quot;").replace('\'', "&apos;");
    return out;
}

LBRemoteWebDAV::LBRemoteWebDAV() : now(fw::TimeIntervalSince1970) {}

QVariantMap LBRemoteWebDAV::locks() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return locks_;
}

void LBRemoteWebDAV::setLocks(const QVariantMap& locks) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    locks_ = locks;
}

// Maps a URL path to a file path, or to nothing if it is refused. /docs/a%20b/ is decoded, loses
// its closing slash and is checked as docs/a b below the root; /a%zz fails at the escape check.
std::optional<QString> LBRemoteWebDAV::path(const QString& requestPath, const QString& root, fw::Error* error) const {
    if (requestPath.contains('?') || requestPath.contains('#')) return std::nullopt;
    const QByteArray raw = requestPath.toUtf8();
    // Every "%" must start a valid escape and the result must be UTF-8.
    for (qsizetype i = 0; i < raw.size(); ++i)
        if (raw[i] == '%' && (i + 2 >= raw.size() || !isxdigit(uchar(raw[i + 1])) || !isxdigit(uchar(raw[i + 2]))))
            return std::nullopt;
    const auto decoded = fw::Text::decodeUTF8(QByteArray::fromPercentEncoding(raw));
    // Tested after decoding, so slashes written as %2F count too. A double slash is refused rather
    // than collapsed.
    if (!decoded || !decoded->startsWith('/') || decoded->contains("//")) return std::nullopt;
    QString p = *decoded;
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    // The root is returned as given, which lets respond recognise it by plain comparison.
    if (p == "/") return root;
    return RemoteSafePath(root, p.mid(1), true, error);
}

// The reverse of path. The path must be the root or lie below it, since the root's length plus one
// slash is cut off blindly. Each segment is encoded on its own so that the separators stay
// slashes: folder a b below the root becomes /a%20b/, and the root itself a single slash.
QString LBRemoteWebDAV::href(const QString& path, const QString& root, bool directory) const {
    const QString relative = path == root ? QString() : path.mid(root.size() + 1);
    QStringList parts;
    for (const QString& c : relative.split('/', Qt::SkipEmptyParts))
        parts << QString::fromLatin1(QUrl::toPercentEncoding(c, QByteArray(), QByteArray()));
    const QString joined = parts.join('/');
    // Both values go in with one arg call; with chained calls the %20 of an encoded name would be
    // taken for a placeholder.
    return QStringLiteral("/%1%2").arg(joined, directory && !joined.isEmpty() ? "/" : "");
}

LBRemoteReply LBRemoteWebDAV::respond(const LBRemoteRequest& request, const QString& root, bool readOnly,
                                      const QString& origin) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const double t = now();
    // Purging on every request means the lock checks below need only ask whether an entry exists,
    // not whether it has expired.
    for (auto it = locks_.begin(); it != locks_.end();)
        it = it.value().toMap().value("expires").toDouble() < t ? locks_.erase(it) : std::next(it);

    const QString method = request.value("method").toString();
    const QVariantMap headers = request.value("headers").toMap();
    // Answered before the path is resolved, so a client can ask for the abilities even on a path
    // that would be refused.
    if (method == "OPTIONS")
        return Response(200, {}, {{"Allow", "OPTIONS, PROPFIND, GET, HEAD, PUT, MKCOL, MOVE, COPY, DELETE, LOCK, UNLOCK"},
                                  {"DAV", "1, 2"},
                                  {"MS-Author-Via", "DAV"}});

    const auto resolved = path(request.value("path").toString(), root);
    if (!resolved) return Response(403);
    const QString target = *resolved;
    const Item item = stat(target);
    // A path that does not exist passes, because PUT, MKCOL and LOCK may name something new.
    if (item.exists && !item.folder && !item.regular) return Response(403);

    if (method == "PROPFIND") {
        if (!item.exists) return Response(404);
        // A missing Depth header means infinity in WebDAV, so such a request is refused like an
        // explicit one; a walk of the whole tree is not offered.
        const QString depth = headers.value("depth", "infinity").toString();
        if (depth != "0" && depth != "1")
            return Response(403, "<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
        QStringList items{target};
        if (item.folder && depth == "1") {
            // Without this check an unreadable folder would look empty to the client.
            if (!listable(target)) return Response(403);
            const QStringList names = QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                                             QDir::System, QDir::Unsorted);
            // Counted before the path filter below, so hidden and refused names count towards the
            // limit too.
            if (names.size() > 2000) return Response(507);
            for (const QString& name : names) {
                const QString full = target + "/" + name;
                const QString relative = full.mid(root.size() + 1);
                // An entry that the path check refuses is left out silently; one bad name does not
                // fail the listing.
                if (RemoteSafePath(root, relative, true)) items << full;
            }
        }
        QString body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
        for (const QString& p : items) {
            // Read again for each entry, since a file may have vanished since the listing; that
            // one, or a link, is skipped.
            const Item i = stat(p);
            if (!i.folder && !i.regular) continue;
            body += QStringLiteral(
                        "<D:response><D:href>%1</D:href><D:propstat><D:prop><D:displayname>%2</D:displayname>"
                        "<D:resourcetype>%3</D:resourcetype><D:getcontentlength>%4</D:getcontentlength>"
                        "<D:getlastmodified>%5</D:getlastmodified><D:getetag>&quot;%6&quot;</D:getetag>"
                        "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                        "</D:locktype></D:lockentry></D:supportedlock></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                        "</D:propstat></D:response>")
                        .arg(XML(href(p, root, i.folder)), XML(QFileInfo(p).fileName()),
                             i.folder ? "<D:collection/>" : "", QString::number(i.size),
                             httpDate(i.modified > 0 ? i.modified : t), XML(i.folder ? "directory" : entityTag(i)));
        }
        body += "</D:multistatus>";
        return Response(207, body);
    }

    if (method == "GET" || method == "HEAD") {
        if (!item.exists || item.folder) return Response(404);
        // Checked on the size from lstat, before the file is loaded into memory.
        if (item.size > kServeLimit) return Response(413);
        const QByteArray bytes = fw::Files::readFile(target);
        if (bytes.size() < kTextLimit) {
            const auto text = fw::Text::decodeUTF8(bytes);
            if (text && RemoteContainsSecret(*text)) return Response(403);
        }
        // The tag comes from the state seen before the read. If the file changed in between, the
        // client holds the older tag and a later If-Match fails rather than overwriting the newer
        // content.
        return {{"status", 200},
                {"type", "application/octet-stream"},
                {"body", bytes},
                {"headers", QVariantMap{{"ETag", "\"" + entityTag(item) + "\""}}}};
    }

    // Write gate.
    if (readOnly) return Response(403);
    // LOCK and UNLOCK pass this gate as well, so they also get 423 during a build.
    if (fwk::FWKGitLease::isBuilding(root)) return Response(423);
    // The lease stays in scope until respond returns, so it covers the checks and the change
    // together.
    const fwk::Lease lease = fwk::FWKGitLease::tryWrite();
    if (!lease) return Response(423);
    if (locks_.contains(target)) {
        const QString token = locks_.value(target).toMap().value("token").toString();
        // Searched as a substring because the headers wrap the token in brackets and may carry
        // more than the token.
        if (!headers.value("if").toString().contains(token) && !headers.value("lock-token").toString().contains(token))
            return Response(423);
    }

    if (method == "LOCK") {
        // With a lock already present, the gate above has checked the token, so this is a renewal:
        // the token stays and the time starts again.
        const QString token = locks_.contains(target) ? locks_.value(target).toMap().value("token").toString()
                                                      : "opaquelocktoken:" + fw::UUID::string();
        // A lock covers exactly one path, so a lock on a whole tree is refused.
        if (headers.value("depth").toString() == "infinity") return Response(403);
        // The key is the resolved file path, so different spellings of one URL share a lock. It
        // lapses 600 seconds after this request, matching the timeout in the reply.
        locks_[target] = QVariantMap{{"token", token}, {"expires", t + 600}};
        const QString body = QStringLiteral(
                                 "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
                                 "<D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
                                 "<D:depth>0</D:depth><D:timeout>Second-600</D:timeout><D:locktoken><D:href>%1</D:href>"
                                 "</D:locktoken><D:lockroot><D:href>%2</D:href></D:lockroot></D:activelock>"
                                 "</D:lockdiscovery></D:prop>")
                                 .arg(XML(token), XML(request.value("path").toString()));
        return Response(item.exists ? 200 : 201, body, {{"Lock-Token", "<" + token + ">"}, {"Timeout", "Second-600"}});
    }
    if (method == "UNLOCK") {
        if (!locks_.contains(target)) return Response(409);
        // Needs no token check of its own; the gate above has already made it.
        locks_.remove(target);
        return Response(204);
    }
    // The root may be locked and unlocked, but not replaced, deleted or moved.
    if (target == root) return Response(403);

    const QString tag = item.exists ? "\"" + entityTag(item) + "\"" : QString();
    if (headers.contains("if-match")) {
        const QString match = headers.value("if-match").toString();
        // A file that does not exist has an empty tag, so a concrete If-Match value fails for it.
        if (match != "*" && (tag.isEmpty() || match != tag)) return Response(412);
    }
    if (headers.value("if-none-match").toString() == "*" && item.exists) return Response(412);

    if (method == "MKCOL") {
        if (item.exists) return Response(405);
        // mkdir makes one level, so a missing parent folder ends in 409.
        return Response(::mkdir(target.toLocal8Bit().constData(), 0755) == 0 ? 201 : 409);
    }

    if (method == "PUT") {
        if (item.folder) return Response(405);
        const QByteArray body = request.value("body").toByteArray();
        std::optional<QString> text;
        // A body that is too large or not UTF-8 leaves text empty and takes the raw byte path
        // below when it replaces a file.
        if (body.size() <= kTextLimit) text = fw::Text::decodeUTF8(body);
        if (text && RemoteContainsSecret(*text)) return Response(403);
        if (item.exists) {
            fw::Error error;
            const QByteArray old = fw::Files::readFile(target, &error);
            // The error is tested, not the bytes, since an empty file is valid old content.
            if (!error.domain.isEmpty()) return Response(409);
            const QString backups = root + "/" + kBackups;
            // The backup must be complete before the target is touched; if it fails, the old file
            // stays as it is.
            if (!fw::Files::createDirectories(backups, nullptr, 0700) ||
                !fw::Files::writeAtomically(backups + "/" + fw::UUID::string(), old, nullptr, 0600))
                return Response(409);
            bool ok;
            if (text) {
                ok = fwk::FWKWriteDocument(target, old, *text, &error);
            } else {
                // Only over the bytes the backup holds: a writer that came in
                // between wins and this request fails.
                ok = fw::Files::readFile(target) == old && fw::Files::writeAtomically(target, body, nullptr) &&
                     fw::Files::readFile(target) == body;
            }
            return Response(ok ? 204 : 409);
        }
        // O_EXCL makes the open fail if a file has appeared since the lstat, so nothing is
        // overwritten without a backup.
        const int fd = fw::Files::openNoFollow(target, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return Response(409);
        const bool ok = fw::Files::writeAll(fd, body.constData(), body.size()) && ::fsync(fd) == 0;
        ::close(fd);
        // A partly written new file is removed, so that a retry does not meet it as existing
        // content.
        if (!ok) ::unlink(target.toLocal8Bit().constData());
        return Response(ok ? 201 : 409);
    }

    if (method == "DELETE") {
        if (!item.exists) return Response(404);
        if (item.folder && !isEmptyFolder(target)) return Response(409);
        const QString backups = root + "/" + kBackups;
        fw::Files::createDirectories(backups);
        // Deleting is a move into the backup folder under a fresh UUID, so equal names do not
        // collide and the content can be recovered.
        const bool moved = fw::Files::renameNoReplace(target, backups + "/" + fw::UUID::string());
        locks_.remove(target);
        return Response(moved ? 204 : 409);
    }

    if (method == "COPY" || method == "MOVE") {
        if (!item.exists) return Response(404);
        const QUrl url(headers.value("destination").toString());
        if (!headers.contains("destination") || !url.isValid()) return Response(403);
        if (!url.host().isEmpty()) {
            // A port is added only if the URL names one, so the destination must spell its origin
            // exactly as the given origin does.
            const QString port = url.port() >= 0 ? ":" + QString::number(url.port()) : QString();
            if (QStringLiteral("%1://%2%3").arg(url.scheme(), url.host(), port) != origin) return Response(502);
        }
        // The path is handed over still encoded because path decodes it. Decoding twice would turn
        // a%2520b into a b instead of the name a%20b.
        const auto destination = path(QString::fromUtf8(url.path(QUrl::FullyEncoded).toUtf8()), root);
        // The slash in the prefix matters: moving a to a/b is refused, while moving a to ab is
        // allowed.
        if (!destination || *destination == root || destination->startsWith(target + "/")) return Response(403);
        if (item.folder && !isEmptyFolder(target)) return Response(409);
        // An existing destination is never replaced, and naming the source itself as destination
        // ends here too.
        if (stat(*destination).exists) return Response(412);
        // Asked separately because a path can be locked before a file exists there.
        if (locks_.contains(*destination)) return Response(423);
        // Each of the three ways fails if the destination has appeared since the check above, so a
        // late arrival is not overwritten.
        bool ok;
        if (method == "MOVE")
            ok = fw::Files::renameNoReplace(target, *destination);
        else if (item.folder)
            ok = ::mkdir(destination->toLocal8Bit().constData(), 0755) == 0;
        else
            ok = QFile::copy(target, *destination);
        return Response(ok ? 201 : 409);
    }
    // An unknown method gets here only after the write gate, so a read-only share answers it with
    // 403 instead.
    return Response(405);
}

}  // namespace lb
