/*
 * Fetches the files of a bundled manifest into one directory and hands out a path only after size
 * and SHA-256 match. fetch opens one job per identifier and first looks for a verified copy;
 * failing that, StartDownload streams into a partial file, Verify hashes and renames it, and
 * Finish answers all waiters. Jobs belong to the main queue, and after each hop between threads
 * the code checks that its job is still the current one. Statuses have their own mutex, so they
 * can be read from other threads.
 */
#include "App/AI/Sandbox/LBResourceStore.h"

#include "App/Build/SDKPreparation.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UUID.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace hvai {

namespace {

fw::Error ResourceError(const QString& message) { return fw::Error(kLBResourceErrorDomain, 1, message); }

bool OnMainThread() { return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(); }

// The fingerprint of a file whose digest matched, by path.
struct Fingerprint {
    quint64 inode = 0;
    qint64 size = 0, mtime = 0;
    QString digest;
    // While all four values are equal, the file is not hashed again. The digest is compared too,
    // so a changed manifest entry forces a new check of the same file.
    bool operator==(const Fingerprint& o) const { return inode == o.inode && size == o.size && mtime == o.mtime && digest == o.digest; }
};
// Guards gVerified, which lives in memory only: the first check of a file in each run hashes it in
// full.
std::mutex gVerifiedLock;
QHash<QString, Fingerprint> gVerified;

}  // namespace

// What one fetch owns from its check to its end. Callbacks hold it by shared pointer, so it
// outlives its removal from the job table, and its address tells it from a later job with the same
// id.
struct LBResourceJob {
    QString id;
    QVariantMap entry;
    QList<LBResourceCompletion> callbacks;
    std::shared_ptr<fw::HttpTask> task;
    // Set while a partial file exists that Finish has to delete; empty before the file is created
    // and after its rename.
    QString partial;
    int fd = -1;
    qint64 written = 0;
    // Stays 0 until a response arrives; onData writes only when it is 200.
    int status = 0;
};
using ResourceJobRef = std::shared_ptr<LBResourceJob>;

// Held by shared pointer so that queued blocks keep it alive. The mutex covers the statuses only;
// the jobs need none as long as they are touched on the main queue alone.
struct LBResourceStore::State {
    std::mutex mu;
    QHash<QString, QVariantMap> statuses;
    QHash<QString, ResourceJobRef> jobs;  // main queue only
};

LBResourceStore& LBResourceStore::shared() {
    static LBResourceStore* store = new LBResourceStore();  // lives for the process
    return *store;
}

LBResourceStore::LBResourceStore() : d_(std::make_shared<State>()) {}

// Reads and parses the manifest on each call; a file that cannot be opened gives an empty list, so
// no identifier is known.
QVariantList LBResourceStore::catalog() {
    QFile f(QDir(fw::AppPaths::bundleRoot()).filePath(QStringLiteral("DownloadResources.json")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QVariant v = fw::JSON::read(f.readAll());
    QVariantList out;
    for (const QVariant& e : v.toList()) {
        const QVariantMap m = e.toMap();
        const QString file = m.value(QStringLiteral("file")).toString();
        // The name must be a bare file name, as it is joined to the download directory: "a/b.zip"
        // differs from its fileName "b.zip" and is dropped. ".." equals its own fileName and needs
        // its own test. A positive size also keeps the later progress division off zero. A bad row
        // is skipped alone; the others stay.
        if (file.isEmpty() || file != QFileInfo(file).fileName() || file == QLatin1String("..") ||
            m.value(QStringLiteral("sha256")).toString().size() != 64 || m.value(QStringLiteral("bytes")).toLongLong() <= 0)
            continue;
        out << m;
    }
    return out;
}

std::optional<QVariantMap> LBResourceStore::entry(const QString& identifier) {
    for (const QVariant& e : catalog())
        if (e.toMap().value(QStringLiteral("id")).toString() == identifier) return e.toMap();
    return std::nullopt;
}

QString LBResourceStore::directory() {
    return QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("Lumbra/DownloadedResources"));
}

std::optional<QString> LBResourceStore::verifiedPath(const QString& identifier, fw::Error* error) {
    const std::optional<QVariantMap> e = entry(identifier);
    const QString path = e ? QDir(directory()).filePath(e->value(QStringLiteral("file")).toString()) : QString();
    struct stat st {};
    // The missing entry is tested first, because the last test reads from it. lstat does not
    // follow a link in the last component, and the resolved path must equal the plain one, which
    // rules out linked folders above it. A wrong size is caught here without hashing.
    if (!e || ::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        fw::Files::resolvedPath(path) != path || st.st_size != e->value(QStringLiteral("bytes")).toLongLong()) {
        if (error) *error = ResourceError(QStringLiteral("资源尚未下载或文件不完整，请在“安装工具”中下载后重试。"));
        return std::nullopt;
    }
    // The time is kept in nanoseconds, so 2 s and 5 ns become 2000000005 and two writes within one
    // second can still be told apart.
    const Fingerprint print{(quint64)st.st_ino, (qint64)st.st_size, (qint64)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                            e->value(QStringLiteral("sha256")).toString()};
    // Held while hashing, so two callers asking for the same new file hash it once; callers for
    // other files wait meanwhile.
    std::lock_guard<std::mutex> g(gVerifiedLock);
    // A path not yet cached yields an empty digest, which cannot equal the 64 characters the
    // catalogue requires.
    if (gVerified.value(path) == print) return path;
    if (fw::Sha256HexOfFile(path) == print.digest) {
        gVerified.insert(path, print);
        return path;
    }
    // A mismatch is not cached, so the next call hashes the file again.
    if (error) *error = ResourceError(QStringLiteral("资源 SHA-256 校验失败，请删除下载并重试。"));
    return std::nullopt;
}

namespace {

void SetStatus(LBResourceStore::State& d, const QString& id, const QString& state, double progress, const QString& message) {
    {
        std::lock_guard<std::mutex> g(d.mu);
        d.statuses.insert(id, QVariantMap{{QStringLiteral("state"), state},
                                          {QStringLiteral("progress"), progress},
                                          {QStringLiteral("error"), message}});
    }
    // Posted after the lock is released, so an observer can call status without a deadlock. It may
    // then read a newer status than the one that caused the post.
    fw::DispatchQueue::main().async([id] { fw::NotificationCenter::defaultCenter().post(LBResourceStatusChanged, id); });
}

void CloseJobFile(LBResourceJob& job) {
    if (job.fd >= 0) ::close(job.fd);
    // The -1 makes a second call harmless; without it, a descriptor number reused in the meantime
    // could be closed.
    job.fd = -1;
}

// Ends the identifier's job (main queue): every waiter gets the path or the
// error, in call order.
void Finish(LBResourceStore::State& d, const QString& id, const QString& path, const fw::Error& error) {
    // Taken out of the table before anything else: a second Finish finds nothing, and callbacks
    // still on their way fail the Current test. Each waiter is therefore answered once.
    const ResourceJobRef job = d.jobs.take(id);
    if (!job) return;
    if (job->task) job->task->cancel();
    CloseJobFile(*job);
    // After a successful rename the name is already cleared, so this deletes only unfinished
    // downloads.
    if (!job->partial.isEmpty()) QFile::remove(job->partial);
    if (error) SetStatus(d, id, QStringLiteral("failed"), 0, error.message);
    else SetStatus(d, id, QStringLiteral("downloaded"), 1, QString());
    for (const LBResourceCompletion& callback : job->callbacks)
        if (callback) callback(error ? QString() : path, error);
}

// Compares the job itself, not just its id: after a cancel and a new fetch the same id leads to
// another job, which the old callbacks must not touch.
bool Current(LBResourceStore::State& d, const ResourceJobRef& job) { return d.jobs.value(job->id) == job; }

// Size and digest of the downloaded file, then its move to the final name.
void Verify(std::shared_ptr<LBResourceStore::State> d, ResourceJobRef job) {
    SetStatus(*d, job->id, QStringLiteral("verifying"), 1, QString());
    const QString partial = job->partial;
    const qint64 bytes = job->entry.value(QStringLiteral("bytes")).toLongLong();
    const QString digest = job->entry.value(QStringLiteral("sha256")).toString();
    // Works on copies, because the job's fields belong to the main queue. Hashing here keeps a
    // large file from blocking that queue.
    fw::DispatchQueue::global(fw::QoS::Utility).async([d, job, partial, bytes, digest] {
        const bool match = QFileInfo(partial).size() == bytes && fw::Sha256HexOfFile(partial) == digest;
        fw::DispatchQueue::main().async([d, job, partial, match] {
            // The job was cancelled during hashing, so a matching file must not be moved into
            // place either.
            if (!Current(*d, job)) {
                QFile::remove(partial);
                return;
            }
            if (!match) return Finish(*d, job->id, QString(), ResourceError(QStringLiteral("下载资源大小或 SHA-256 不符，未安装；可重试。")));
            const QString final = QDir(LBResourceStore::directory()).filePath(job->entry.value(QStringLiteral("file")).toString());
            ::chmod(QFile::encodeName(partial).constData(), 0600);
            QFile::remove(final);
            // Both names lie in the same directory, so the final name appears with the complete
            // file and never with part of it.
            if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(final).constData()) != 0)
                return Finish(*d, job->id, QString(), fw::Error(QStringLiteral("NSPOSIXErrorDomain"), errno, fw::ErrnoText(errno)));
            job->partial.clear();
            Finish(*d, job->id, final, fw::Error());
        });
    });
}

void StartDownload(std::shared_ptr<LBResourceStore::State> d, ResourceJobRef job) {
    // A fresh name for each job, so a retry does not meet the file of an earlier one; O_EXCL makes
    // the open fail if the name exists after all.
    const QString partial = QDir(LBResourceStore::directory()).filePath(QStringLiteral(".partial-") + fw::UUID::string());
    job->fd = ::open(QFile::encodeName(partial).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (job->fd < 0)
        return Finish(*d, job->id, QString(), fw::Error(QStringLiteral("NSPOSIXErrorDomain"), errno, fw::ErrnoText(errno)));
    job->partial = partial;
    const qint64 bytes = job->entry.value(QStringLiteral("bytes")).toLongLong();
    fw::HttpRequest request;
    request.url = QUrl(job->entry.value(QStringLiteral("url")).toString());
    // Asks for the body without compression, because the size limit, the progress and the digest
    // all refer to the file's own bytes.
    request.headers.append(qMakePair(QByteArray("Accept-Encoding"), QByteArray("identity")));
    request.idleTimeout = 60;
    request.totalTimeout = 1800;
    const fw::Error tooLarge = ResourceError(QStringLiteral("下载大小超过固定清单，已拒绝安装。"));
    fw::HttpCallbacks callbacks;
    callbacks.onRedirect = [](const fw::HttpResponse&, fw::HttpRequest&) { return false; };
    callbacks.onResponse = [d, job, bytes, tooLarge](const fw::HttpResponse& response) {
        if (!Current(*d, job)) return false;
        job->status = response.status;
        // Stops an oversized download before its body arrives. A smaller announced length passes,
        // since Verify checks the exact size. Other status codes also pass, so that the completion
        // can report them.
        if (response.status == 200 && response.expectedLength > bytes) {
            Finish(*d, job->id, QString(), tooLarge);
            return false;
        }
        return true;
    };
    callbacks.onData = [d, job, bytes, tooLarge](const QByteArray& chunk) {
        if (!Current(*d, job) || job->status != 200) return;
        job->written += chunk.size();
        // Checked before writing, so the partial file never grows past the manifest size: with
        // 1000 bytes allowed and 900 received, a chunk of 200 makes 1100 and ends the job
        // unwritten.
        if (job->written > bytes) return Finish(*d, job->id, QString(), tooLarge);
        // write may take only part of a chunk, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        for (qsizetype at = 0; at < chunk.size();) {
            ssize_t n = ::write(job->fd, chunk.constData() + at, (size_t)(chunk.size() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return Finish(*d, job->id, QString(), ResourceError(QStringLiteral("下载未完成：%1。可点击重试。").arg(fw::ErrnoText(errno))));
            at += n;
        }
        const double progress = (double)job->written / (double)bytes;
        double stored;
        {
            std::lock_guard<std::mutex> g(d->mu);
            stored = d->statuses.value(job->id).value(QStringLiteral("progress")).toDouble();
        }
        // Reports only steps of a hundredth or more, measured from the last published value: after
        // 0.50, a progress of 0.504 stays quiet and 0.52 is sent. Small chunks add up, and
        // observers are not called for each one.
        if (std::abs(progress - stored) >= 0.01) SetStatus(*d, job->id, QStringLiteral("downloading"), progress, QString());
    };
    callbacks.completion = [d, job](fw::Result<fw::HttpResult> result) {
        if (!Current(*d, job)) return;
        // Writing is over at this point; Verify opens the file again by its path.
        CloseJobFile(*job);
        if (!result)
            return Finish(*d, job->id, QString(), ResourceError(QStringLiteral("下载未完成：%1。可点击重试。").arg(result.error().message)));
        if (result.value().response.status != 200)
            return Finish(*d, job->id, QString(),
                          ResourceError(QStringLiteral("官网资源下载失败 HTTP %1；请确认资源已部署后重试。").arg(result.value().response.status)));
        Verify(d, job);
    };
    SetStatus(*d, job->id, QStringLiteral("downloading"), 0, QString());
    job->task = fw::HttpClient::shared().start(request, callbacks);
}

}  // namespace

QVariantMap LBResourceStore::status(const QString& identifier) {
    std::lock_guard<std::mutex> g(d_->mu);
    // Statuses are not stored on disk: after a launch, a file downloaded earlier still reads as
    // notDownloaded until a fetch has checked it.
    if (!d_->statuses.contains(identifier)) return {{QStringLiteral("state"), QStringLiteral("notDownloaded")}, {QStringLiteral("progress"), 0}};
    return d_->statuses.value(identifier);
}

void LBResourceStore::fetch(const QString& identifier, LBResourceCompletion completion) {
    auto d = d_;
    fw::DispatchQueue::main().async([d, identifier, completion] {
        // A second fetch of the same identifier joins the running job, so one download serves both
        // callers.
        if (const ResourceJobRef running = d->jobs.value(identifier)) {
            running->callbacks << completion;
            return;
        }
        const std::optional<QVariantMap> e = entry(identifier);
        const QUrl url = e ? QUrl(e->value(QStringLiteral("url")).toString()) : QUrl();
        // Refused before a job exists, so the status stays as it was. The address must be https
        // and carry no user name or password.
        if (!e || url.scheme() != QLatin1String("https") || !url.userName().isEmpty() || !url.password().isEmpty()) {
            if (completion) completion(QString(), ResourceError(QStringLiteral("下载清单无效；没有发起请求。")));
            return;
        }
        auto job = std::make_shared<LBResourceJob>();
        job->id = identifier;
        job->entry = *e;
        job->callbacks << completion;
        // Entered before the work leaves the main queue, so that a second fetch or a cancel during
        // the check already finds the job.
        d->jobs.insert(identifier, job);
        SetStatus(*d, identifier, QStringLiteral("checking"), 0, QString());
        fw::DispatchQueue::global(fw::QoS::Utility).async([d, job, identifier] {
            fw::Error error;
            std::optional<QString> path = verifiedPath(identifier);
            // With a verified copy on disk, neither the folder nor the space is looked at, and no
            // request is made.
            if (!path) {
                const QString dir = directory();
                const qint64 bytes = job->entry.value(QStringLiteral("bytes")).toLongLong();
                fw::Files::FileSystemSpace space;
                if (!QDir().mkpath(dir) || ::chmod(QFile::encodeName(dir).constData(), 0700) != 0)
                    error = fw::Error(QStringLiteral("NSCocoaErrorDomain"), 513, QStringLiteral("无法创建下载目录"));
                else if (fw::Files::resolvedPath(dir) != dir) error = ResourceError(QStringLiteral("下载目录不允许符号链接。"));
                else if (fw::Files::fileSystemSpace(dir, &space) && space.available < 2 * bytes + 33554432)
                    error = ResourceError(QStringLiteral("可用空间不足，请先清理存储后重试。"));
            }
            fw::DispatchQueue::main().async([d, job, path, error] {
                if (!Current(*d, job)) return;
                // An error is set only when no path was found, so at most one of the two is
                // present; with neither, the download starts.
                if (path || error) return Finish(*d, job->id, path.value_or(QString()), error);
                StartDownload(d, job);
            });
        });
    });
}

void LBResourceStore::cancel(const QString& identifier) {
    auto d = d_;
    fw::DispatchQueue::main().async([d, identifier] {
        // Waiters receive the error and the status becomes "failed"; without a running job nothing
        // changes.
        if (d->jobs.contains(identifier)) Finish(*d, identifier, QString(), ResourceError(QStringLiteral("下载已取消，可点击重试。")));
    });
}

bool LBResourceStore::remove(const QString& identifier, fw::Error* error) {
    Q_ASSERT_X(OnMainThread(), "LBResourceStore::remove", "Resource removal is serialized on main thread");
    // The main thread lets this read the jobs without a lock. A running job must be refused, as
    // its Verify could put the file back after the deletion.
    if (d_->jobs.contains(identifier))
        return fw::fail(error, kLBResourceErrorDomain, 1, QStringLiteral("资源正在下载或校验，请先取消或等待完成。"));
    const std::optional<QVariantMap> e = entry(identifier);
    if (!e) return fw::fail(error, kLBResourceErrorDomain, 1, QStringLiteral("资源标识无效"));
    const QString path = QDir(directory()).filePath(e->value(QStringLiteral("file")).toString());
    struct stat st {};
    // A file that is not there counts as removed. The cached fingerprint may stay, since
    // verifiedPath examines the disk before it consults the cache.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && ::unlink(QFile::encodeName(path).constData()) != 0)
        return fw::fail(error, QStringLiteral("NSPOSIXErrorDomain"), errno, fw::ErrnoText(errno));
    SetStatus(*d_, identifier, QStringLiteral("notDownloaded"), 0, QString());
    return true;
}

// Hands the store to SDK preparation as a set of functions. There an empty string stands for a
// file without a verified copy, and done must be callable because it is invoked without a test.
void LBInstallSDKResourceStore() {
    fw::build::SDKResourceStore store;
    store.directory = [] { return LBResourceStore::directory(); };
    store.verifiedPath = [](const QString& resource) { return LBResourceStore::verifiedPath(resource).value_or(QString()); };
    store.fetch = [](const QString& resource, std::function<void(QString, fw::Error)> done) {
        LBResourceStore::shared().fetch(resource, [done](const QString& path, const fw::Error& error) { done(path, error); });
    };
    store.offers = [](const QString& resource) { return LBResourceStore::entry(resource).has_value(); };
    fw::build::FWKSetSDKResourceStore(store);
}

}  // namespace hvai
