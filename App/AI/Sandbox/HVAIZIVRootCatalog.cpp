/*
 * Resolves a session's chosen root archive to a file whose digest matches, and fetches the
 * versions the app doesn't ship. Lookups go from an identifier through Entry to ArchiveLocation,
 * and Verified hashes the file before its path is given out. A download runs Start, then the HTTP
 * callbacks, then Install or Interrupted, and both of those end in Finish. The steps share one
 * Job: its byte counts must match the partial file, because the resume file records them for the
 * next attempt. State holds the current job, and its mutex lets other threads ask which identifier
 * is being downloaded.
 */
#include "App/AI/Sandbox/HVAIZIVRootCatalog.h"

#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/ZIVRootDigest.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace hvai {

namespace {

constexpr qint64 kMaxArchiveBytes = 33554432;  // 32 MiB
// Bounds the small JSON resume file, not the partial archive it describes.
constexpr qint64 kMaxResumeBytes = 1048576;    // 1 MiB
const QString kDefaultHost = QStringLiteral("dl-cdn.alpinelinux.org");

fw::Error CatalogError(const QString& message) { return fw::Error(kHVAIRootCatalogErrorDomain, 1, message); }

bool Fail(fw::Error* error, const QString& message) { return fw::fail(error, CatalogError(message)); }

fw::Error PosixError(int err, const QString& path) {
    return fw::Error(fw::Files::kErrorDomain, err, fw::ErrnoText(err), {{QStringLiteral("path"), path}});
}

// The release server's address for a path; the host is a setting, the
// scheme and the paths are not.
QString ReleaseURL(const QString& path) {
    QString host = fw::Defaults::standard().string(kHVAIRootCatalogHostKey).trimmed();
    QUrl url(QStringLiteral("https://") + host + path);
    // Anything in the setting that changes more than host and port falls back to the default host.
    // "host:8443" is kept, while "host/x" puts "/x" before the path and "user@host" adds a user
    // name, so both are dropped.
    if (host.isEmpty() || !url.isValid() || url.host().isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty() ||
        url.path() != path || url.hasQuery() || url.hasFragment())
        url = QUrl(QStringLiteral("https://") + kDefaultHost + path);
    return url.toString();
}

QString BundledArchivePath() {
    return QDir(fw::AppPaths::bundleRoot()).filePath(QStringLiteral("zIV/alpine-minirootfs-3.21.0-aarch64.tar.gz"));
}

QString Text(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toString(); }

// Public methods that build file names from an identifier look it up here first, so only
// identifiers from the list become part of a path.
std::optional<QVariantMap> Entry(const QString& identifier) {
    for (const QVariant& v : HVAIZIVRootCatalog::catalog())
        if (Text(v.toMap(), "id") == identifier) return v.toMap();
    return std::nullopt;
}

// Calls catalogDirectory, so asking for a name also creates the folder. The result is empty when
// that folder is refused, and callers have to allow for it.
QString CacheFile(const QString& identifier, const QString& suffix) {
    const QString dir = HVAIZIVRootCatalog::catalogDirectory();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(identifier + suffix);
}

QString ArchiveLocation(const QVariantMap& entry) {
    if (entry.value(QStringLiteral("bundled")).toBool()) return BundledArchivePath();
    return CacheFile(Text(entry, "id"), QStringLiteral(".tar.gz"));
}

// A regular file reached through no link whose digest is the pinned one.
bool Verified(const QString& path, const QVariantMap& entry) {
    // Comparing the resolved path with the given one also rejects a link in a parent folder, not
    // just at the file itself.
    if (path.isEmpty() || !fw::Files::isRegularFile(path) || fw::Files::resolvedPath(path) != path) return false;
    const QString digest = fw::Sha256HexOfFile(path);
    // An empty digest is refused outright; otherwise it would equal the empty text of an entry
    // that has no sha256.
    return !digest.isEmpty() && digest == Text(entry, "sha256");
}

QString SelectionKey(const QString& sessionKey) { return QStringLiteral("LumbraRootVersion-") + sessionKey; }

// What arrived of a download lives in the app's tmp folder, one file per
// version; the resume file only describes it.
QString PartialPath(const QString& identifier) {
    const QString dir = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("LumbraRootDownloads"));
    // An empty result leaves the job without a partial file, and Start then ends the download
    // before sending any request.
    if (!fw::Files::createDirectories(dir, nullptr, 0700) || fw::Files::resolvedPath(dir) != dir) return {};
    return QDir(dir).filePath(identifier + QStringLiteral(".part"));
}

// An empty path or a missing file counts as removed, so a cleanup can be repeated. Callers pass a
// null error where a leftover file should not change the outcome.
bool RemoveIfPresent(const QString& path, fw::Error* error) {
    if (path.isEmpty() || !fw::Files::exists(path)) return true;
    if (::unlink(QFile::encodeName(path).constData()) == 0) return true;
    return fw::fail(error, PosixError(errno, path));
}

}  // namespace

// ------------------------------------------------------------ the list

QVariantList HVAIZIVRootCatalog::catalog() {
    // Entries are built on each call, so a changed host setting shows in the next call's URLs.
    auto entry = [](const char* id, const char* version, bool bundled, const char* path, const char* sha) {
        return QVariantMap{{QStringLiteral("id"), QLatin1String(id)},
                           {QStringLiteral("version"), QLatin1String(version)},
                           {QStringLiteral("bundled"), bundled},
                           {QStringLiteral("url"), ReleaseURL(QLatin1String(path))},
                           {QStringLiteral("sha256"), QLatin1String(sha)}};
    };
    // Order matters: selection falls back to the first entry, so moving entries changes the
    // version of every session without a valid stored choice. Each path must stay paired with the
    // digest of that same archive.
    return {entry("alpine-3.21.0", "3.21.0", true, "/alpine/v3.21/releases/aarch64/alpine-minirootfs-3.21.0-aarch64.tar.gz",
                  kZIVRootArchiveSHA256),
            entry("alpine-3.22.0", "3.22.0", false, "/alpine/v3.22/releases/aarch64/alpine-minirootfs-3.22.0-aarch64.tar.gz",
                  kZIVNextRootArchiveSHA256)};
}

// Links above the support folder are resolved first and so are allowed; from there down the path
// must resolve to itself. That is tested before creation, so no folder is made through a link, and
// again afterwards.
QString HVAIZIVRootCatalog::catalogDirectory() {
    const QString support = fw::Files::resolvedPath(fw::AppPaths::applicationSupport());
    if (support.isEmpty()) return {};
    const QString dir = QDir(support).filePath(QStringLiteral("Lumbra/RootArchives"));
    if (fw::Files::resolvedPath(dir) != dir) return {};
    // The chmod covers a folder that already existed with a wider mode.
    if (!fw::Files::createDirectories(dir, nullptr, 0700) || ::chmod(QFile::encodeName(dir).constData(), 0700) != 0) return {};
    return fw::Files::resolvedPath(dir) == dir ? dir : QString();
}

// Accepts exactly 64 lowercase hex digits, the length of a SHA-256 in hex. The runtime's key for
// an empty session, "missing", has 7 characters and is refused.
bool HVAIZIVRootCatalog::sessionKeyValid(const QString& key) {
    if (key.size() != 64) return false;
    for (QChar c : key)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')))) return false;
    return true;
}

QVariantMap HVAIZIVRootCatalog::cacheInfo(const QString& identifier) {
    const std::optional<QVariantMap> e = Entry(identifier);
    if (!e) return {};
    const QString path = ArchiveLocation(*e);
    fw::Files::WalkEntry attributes;
    // The size is reported even when the digest differs, so a damaged archive shows as cached
    // false with bytes above zero.
    const qint64 bytes = !path.isEmpty() && fw::Files::attributesOfItem(path, &attributes) ? attributes.size : 0;
    return {{QStringLiteral("cached"), Verified(path, *e)},
            {QStringLiteral("bytes"), bytes},
            {QStringLiteral("bundled"), e->value(QStringLiteral("bundled")).toBool()}};
}

QVariantMap HVAIZIVRootCatalog::selection(const QString& sessionKey) {
    const QVariantList list = catalog();
    if (sessionKeyValid(sessionKey)) {
        const QString chosen = fw::Defaults::standard().string(SelectionKey(sessionKey));
        // The stored identifier is matched against the current list, so one that is no longer
        // listed gives the default instead of an unknown version.
        for (const QVariant& v : list)
            if (Text(v.toMap(), "id") == chosen) return v.toMap();
    }
    return list.first().toMap();
}

// Hashes the file on every call. When the chosen version fails the check the call fails too; it
// does not fall back to the bundled archive, so a session isn't moved to another version
// unnoticed.
QString HVAIZIVRootCatalog::archive(const QString& sessionKey, fw::Error* error) {
    const QVariantMap entry = selection(sessionKey);
    const QString path = ArchiveLocation(entry);
    if (Verified(path, entry)) return path;
    Fail(error, QStringLiteral("rootfs 缺失或官方固定哈希不符；未切换环境。"));
    return {};
}

bool HVAIZIVRootCatalog::select(const QString& identifier, const QString& sessionKey, fw::Error* error) {
    if (!sessionKeyValid(sessionKey)) return Fail(error, QStringLiteral("会话标识无效"));
    if (!Entry(identifier)) return Fail(error, QStringLiteral("版本不在内置官方目录中"));
    fw::Defaults& defaults = fw::Defaults::standard();
    const QString key = SelectionKey(sessionKey);
    const QVariant previous = defaults.hasStoredValue(key) ? defaults.object(key) : QVariant();
    // The choice is stored before it is checked because archive() reads it back through
    // selection(). If the archive is missing or differs, the previous value is written back, and
    // `error` keeps the reason from archive().
    if (!defaults.set(key, identifier, error)) return false;
    if (!archive(sessionKey, error).isEmpty()) return true;
    defaults.set(key, previous);
    return false;
}

bool HVAIZIVRootCatalog::removeArchive(const QString& identifier, fw::Error* error) {
    const std::optional<QVariantMap> e = Entry(identifier);
    if (!e || e->value(QStringLiteral("bundled")).toBool() || shared().downloadingIdentifier() == identifier)
        return Fail(error, QStringLiteral("内置资源或正在下载的归档不可删除"));
    // Stops at the first file that can't be removed. Files already gone count as removed, so a
    // second call carries on with the rest.
    for (const QString& suffix : {QStringLiteral(".tar.gz"), QStringLiteral(".resume"), QStringLiteral(".tar.gz.staging")})
        if (!RemoveIfPresent(CacheFile(identifier, suffix), error)) return false;
    // What arrived of a stopped download goes with its resume file.
    return RemoveIfPresent(PartialPath(identifier), error);
}

HVAIZIVRootCatalogAccess HVAIZIVRootCatalog::environmentAccess() {
    HVAIZIVRootCatalogAccess access;
    access.catalog = [] { return catalog(); };
    access.selection = [](const QString& key) { return Text(selection(key), "id"); };
    access.select = [](const QString& version, const QString& key, fw::Error* error) { return select(version, key, error); };
    access.archive = [](const QString& key, fw::Error* error) -> std::optional<QString> {
        const QString path = archive(key, error);
        // The catalogue reports failure as an empty path; this interface expects no value instead.
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    };
    return access;
}

// ------------------------------------------------------------ the downloader

struct HVAIZIVRootCatalog::State {
    // One download: its task, entry and blocks; `terminal` once finished.
    struct Job {
        QVariantMap entry;
        QString id;
        std::shared_ptr<fw::HttpTask> task;
        HVAIZIVRootProgress progress;
        HVAIZIVRootCompletion completion;
        bool terminal = false;
        bool cancelled = false;
        int fd = -1;
        // Stays 0 until an answer arrives, so Interrupted treats a transfer that ended earlier as
        // having nothing to resume.
        int status = 0;
        qint64 offset = 0;     // bytes kept from an earlier attempt
        qint64 received = 0;   // bytes of this answer
        qint64 expected = -1;  // whole archive, when announced
        QString validator;     // ETag or Last-Modified, for a later resume
        QString partial;
    };
    mutable std::mutex mu;
    std::shared_ptr<Job> job;  // main thread; `mu` guards its id for other threads
    QString downloadingId;
};

HVAIZIVRootCatalog& HVAIZIVRootCatalog::shared() {
    static HVAIZIVRootCatalog* catalog = new HVAIZIVRootCatalog();  // lives for the process
    return *catalog;
}

HVAIZIVRootCatalog::HVAIZIVRootCatalog() : d_(std::make_shared<State>()) {}

QString HVAIZIVRootCatalog::downloadingIdentifier() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->downloadingId;
}

namespace {

using JobRef = std::shared_ptr<HVAIZIVRootCatalog::State::Job>;

// Resetting the descriptor makes a second call harmless. Install and Interrupted close the file
// before they use it, and Finish calls this again.
void CloseJobFile(HVAIZIVRootCatalog::State::Job& job) {
    if (job.fd >= 0) ::close(job.fd);
    job.fd = -1;
}

// Ends the download once: later reports of the same task change nothing.
void Finish(HVAIZIVRootCatalog::State& d, const JobRef& job, const fw::Error& error) {
    if (job->terminal) return;
    // Set before the task is cancelled, so a callback that arrives during or after the cancel
    // fails the Current test.
    job->terminal = true;
    CloseJobFile(*job);
    // The completion is moved out and runs last, after the mutex is released and the job cleared.
    // It can then start another download without being told one is running, or ask for
    // downloadingIdentifier without locking the mutex twice.
    HVAIZIVRootCompletion completion = std::move(job->completion);
    job->completion = nullptr;
    job->progress = nullptr;
    if (job->task) job->task->cancel();
    job->task.reset();
    {
        std::lock_guard<std::mutex> g(d.mu);
        if (d.job == job) {
            d.job.reset();
            d.downloadingId.clear();
        }
    }
    if (completion) completion(error);
}

// Reads d.job without the mutex, so it belongs on the main thread, where the job is set and
// cleared.
bool Current(HVAIZIVRootCatalog::State& d, const JobRef& job) { return d.job == job && !job->terminal; }

// What a later download continues from: the URL, the bytes kept and the
// server's validator. Small by design.
void WriteResume(const JobRef& job) {
    const QString resume = CacheFile(job->id, QStringLiteral(".resume"));
    // Must equal the size of the partial file, since ResumeOffset compares the two exactly. With
    // 1000 bytes kept earlier and 500 received now, it records 1500.
    const qint64 kept = job->offset + job->received;
    if (resume.isEmpty() || kept <= 0) return;
    const QByteArray data = fw::JSON::write(QVariantMap{{QStringLiteral("url"), Text(job->entry, "url")},
                                                        {QStringLiteral("bytes"), kept},
                                                        {QStringLiteral("validator"), job->validator}});
    fw::Files::writeAtomically(resume, data, nullptr, 0600);
}

// The bytes a resume file vouches for, 0 when it is unusable.
qint64 ResumeOffset(const JobRef& job, QString* validator) {
    const QString resume = CacheFile(job->id, QStringLiteral(".resume"));
    fw::Files::WalkEntry attributes;
    if (resume.isEmpty() || !fw::Files::isRegularFile(resume) || fw::Files::resolvedPath(resume) != resume ||
        !fw::Files::attributesOfItem(resume, &attributes) || attributes.size > kMaxResumeBytes)
        return 0;
    const QVariantMap m = fw::JSON::read(fw::Files::readFile(resume, nullptr, kMaxResumeBytes)).toMap();
    const qint64 bytes = m.value(QStringLiteral("bytes")).toLongLong();
    fw::Files::WalkEntry part;
    // The URL must match too, so changing the host setting discards the earlier progress. A
    // partial file longer or shorter than the recorded count gives 0, and the download starts from
    // the beginning.
    if (Text(m, "url") != Text(job->entry, "url") || bytes <= 0 || job->partial.isEmpty() ||
        !fw::Files::isRegularFile(job->partial) || !fw::Files::attributesOfItem(job->partial, &part) || part.size != bytes)
        return 0;
    *validator = Text(m, "validator");
    return bytes;
}

void Progress(HVAIZIVRootCatalog::State& d, const JobRef& job) {
    const qint64 written = job->offset + job->received;
    // Tests both the bytes on disk and the announced size, so an oversized archive is stopped when
    // its headers arrive. Exactly 33554432 bytes still passes. The partial and resume files go as
    // well, so the next attempt doesn't continue an oversized one.
    if (written > kMaxArchiveBytes || job->expected > kMaxArchiveBytes) {
        ::unlink(QFile::encodeName(job->partial).constData());
        RemoveIfPresent(CacheFile(job->id, QStringLiteral(".resume")), nullptr);
        return Finish(d, job, CatalogError(QStringLiteral("rootfs 下载超过32 MiB，已停止")));
    }
    // Without an announced size the fraction stays 0. Otherwise kept bytes count: 1000 kept and
    // 500 received of 3000 gives 0.5.
    if (job->progress) job->progress(job->expected < 1 ? 0.0 : (double)written / (double)job->expected);
}

// The whole archive arrived: only a verified copy takes the archive's name.
void Install(HVAIZIVRootCatalog::State& d, const JobRef& job) {
    CloseJobFile(*job);
    fw::Error error;
    const QString staging = CacheFile(job->id, QStringLiteral(".tar.gz.staging"));
    const QString final = CacheFile(job->id, QStringLiteral(".tar.gz"));
    // The digest covers the whole partial file, including bytes kept from earlier attempts, so a
    // wrongly joined resume is rejected here.
    const bool accepted = (job->status == 200 || job->status == 206) && fw::Sha256HexOfFile(job->partial) == Text(job->entry, "sha256");
    if (!accepted) {
        error = CatalogError(QStringLiteral("HTTP 状态或官方 SHA-256 校验失败，未安装下载内容。"));
    } else if (staging.isEmpty()) {
        error = CatalogError(QStringLiteral("rootfs 缺失或官方固定哈希不符；未切换环境。"));
    } else {
        // QFile::copy doesn't overwrite, so a staging file left by an earlier attempt would make
        // the copy fail.
        RemoveIfPresent(staging, nullptr);
        if (!QFile::copy(job->partial, staging)) error = PosixError(EIO, staging);
        else if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(final).constData()) != 0)
            error = PosixError(errno, final);
    }
    if (error) RemoveIfPresent(staging, nullptr);
    ::unlink(QFile::encodeName(job->partial).constData());
    // Removed on failure too: after a digest mismatch the next download starts from byte 0 instead
    // of extending bad data.
    RemoveIfPresent(CacheFile(job->id, QStringLiteral(".resume")), nullptr);
    Finish(d, job, error);
}

// The transfer ended without the whole archive.
void Interrupted(HVAIZIVRootCatalog::State& d, const JobRef& job, const fw::Error& failure) {
    CloseJobFile(*job);
    const bool cancelled = job->cancelled || failure.is(fw::kURLErrorDomain, fw::kURLErrorCancelled);
    // Bytes are kept only if the last answer was 200 or 206.
    const bool resumable = job->offset + job->received > 0 && (job->status == 200 || job->status == 206);
    if (resumable) {
        WriteResume(job);
    } else {
        if (!cancelled) RemoveIfPresent(CacheFile(job->id, QStringLiteral(".resume")), nullptr);
        ::unlink(QFile::encodeName(job->partial).constData());
    }
    const QString final = CacheFile(job->id, QStringLiteral(".tar.gz"));
    if (!final.isEmpty() && fw::Files::exists(final)) ::chmod(QFile::encodeName(final).constData(), 0600);
    Finish(d, job, CatalogError(cancelled ? QStringLiteral("下载已取消，可再次选择继续下载")
                                          : QStringLiteral("下载中断；可再次选择继续，若续传数据失效请重新下载")));
}

// Opens the partial file, builds the request and hands the job to the HTTP callbacks. The job must
// already be in State, because each callback that uses it first checks that it is current. The
// callbacks hold shared references to both, which keeps them alive during the transfer.
void Start(std::shared_ptr<HVAIZIVRootCatalog::State> d, const JobRef& job) {
    QString validator;
    job->offset = ResumeOffset(job, &validator);
    job->validator = validator;
    // Resuming opens without O_TRUNC to keep the earlier bytes, and O_APPEND puts new ones after
    // them. A fresh start empties whatever partial file was left.
    const int flags = job->offset > 0 ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC);
    job->fd = job->partial.isEmpty() ? -1 : fw::Files::openNoFollow(job->partial, flags, 0600);
    if (job->fd < 0) return Interrupted(*d, job, fw::Error());

    fw::HttpRequest request;
    request.url = QUrl(Text(job->entry, "url"));
    // Asks for the archive's bytes as they are stored, so range offsets, lengths and the digest
    // all refer to the same data.
    request.headers.append(qMakePair(QByteArray("Accept-Encoding"), QByteArray("identity")));
    if (job->offset > 0) {
        // With 1500 bytes kept this asks for "bytes=1500-", which starts at the first missing byte
        // because offsets count from 0.
        request.headers.append(qMakePair(QByteArray("Range"), "bytes=" + QByteArray::number(job->offset) + "-"));
        // If the server's file has changed since, If-Range makes it send the whole file with
        // status 200 instead of a range that wouldn't fit the kept bytes.
        if (!job->validator.isEmpty()) request.headers.append(qMakePair(QByteArray("If-Range"), job->validator.toUtf8()));
    }
    request.totalTimeout = 180;
    fw::HttpCallbacks callbacks;
    // A redirect is never followed: its answer fails the status test.
    callbacks.onRedirect = [](const fw::HttpResponse&, fw::HttpRequest&) { return false; };
    callbacks.onResponse = [d, job](const fw::HttpResponse& response) {
        if (!Current(*d, job)) return false;
        job->status = response.status;
        if (response.status == 200 && job->offset > 0) {
            // The server sent the whole file again: start over.
            job->offset = 0;
            // The file was opened for appending, so after the truncation the next write lands at
            // byte 0.
            if (::ftruncate(job->fd, 0) != 0) return false;
        }
        if (response.status != 200 && response.status != 206) return true;  // body dropped, status test fails
        job->validator = QString::fromUtf8(response.header("ETag"));
        if (job->validator.isEmpty()) job->validator = QString::fromUtf8(response.header("Last-Modified"));
        // The announced length covers only this answer. A 206 announcing 3000 bytes after 1000
        // kept gives 4000; for a 200 the offset is already 0.
        job->expected = response.expectedLength < 0 ? -1 : job->offset + response.expectedLength;
        Progress(*d, job);
        // Progress may have finished the job over the size limit, so the job is tested again
        // before the transfer goes on.
        return Current(*d, job);
    };
    callbacks.onData = [d, job](const QByteArray& chunk) {
        if (!Current(*d, job) || (job->status != 200 && job->status != 206)) return;
        for (qsizetype at = 0; at < chunk.size();) {
            // A write may take only part of the chunk, so the loop continues from `at`. `received`
            // grows with each piece written, which keeps the count right for a resume if a later
            // piece fails.
            const ssize_t n = ::write(job->fd, chunk.constData() + at, (size_t)(chunk.size() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (job->task) job->task->cancel();
                return Interrupted(*d, job, fw::Error(fw::kURLErrorDomain, fw::kURLErrorUnknown, QString()));
            }
            at += n;
            job->received += n;
        }
        Progress(*d, job);
    };
    callbacks.completion = [d, job](fw::Result<fw::HttpResult> result) {
        // A job that has already finished, for example after a failed write or over the size
        // limit, ignores the task's own report.
        if (!Current(*d, job)) return;
        if (!result) return Interrupted(*d, job, result.error());
        Install(*d, job);
    };
    job->task = fw::HttpClient::shared().start(request, callbacks);
}

}  // namespace

void HVAIZIVRootCatalog::download(const QString& identifier, HVAIZIVRootProgress progress, HVAIZIVRootCompletion completion) {
    if (!downloadingIdentifier().isEmpty()) {
        if (completion) completion(CatalogError(QStringLiteral("已有版本下载，请先等待或取消")));
        return;
    }
    const std::optional<QVariantMap> e = Entry(identifier);
    if (!e || e->value(QStringLiteral("bundled")).toBool()) {
        if (completion) completion(CatalogError(QStringLiteral("请选择可下载的官方版本")));
        return;
    }
    // Hashes any existing archive first. A verified one completes at once without a request, while
    // a damaged one is downloaded again.
    if (cacheInfo(identifier).value(QStringLiteral("cached")).toBool()) {
        if (completion) completion(fw::Error());
        return;
    }
    auto job = std::make_shared<State::Job>();
    job->entry = *e;
    job->id = identifier;
    job->progress = std::move(progress);
    job->completion = std::move(completion);
    job->partial = PartialPath(identifier);
    {
        // Recorded before Start, since the callbacks compare against d_->job, and Start can itself
        // finish the job when the partial file can't be opened.
        std::lock_guard<std::mutex> g(d_->mu);
        d_->job = job;
        d_->downloadingId = identifier;
    }
    Start(d_, job);
}

void HVAIZIVRootCatalog::cancelDownload() {
    // Holds its own reference because Finish clears d_->job, and the job is still used here.
    const JobRef job = d_->job;
    if (!job || job->terminal) return;
    // Set before the cancel, so Interrupted reports a cancellation whichever error the task ends
    // with.
    job->cancelled = true;
    if (job->task) job->task->cancel();
}

}  // namespace hvai
