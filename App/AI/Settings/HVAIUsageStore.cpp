/*
 * Keeps the state and token counts of each model request on disk. begin, update and finish queue
 * changes to a record in active_, and persist copies it to pending_; flush appends what is pending
 * to the journal, and compact folds the journal into one JSON file per id. read runs those steps
 * first, then loads the files through a cache and returns the records newest first. The changing
 * members are used on the serial queue only and so need no lock, while a file lock on the journal
 * keeps two stores on one folder apart.
 */
#include "App/AI/Settings/HVAIUsageStore.h"

#include "App/AI/Settings/HVAIUsage.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <cmath>

namespace hvai {

namespace {

constexpr qint64 kMaxRecordBytes = 16384;
// Counted in UTF-16 units: four such fields take at most 6144 bytes of UTF-8 before JSON escaping,
// which leaves room under kMaxRecordBytes.
constexpr int kMaxConnectionText = 512;
const QString kWriteFailed = QStringLiteral("用量记录未能写入本机存储，请检查可用空间。");

// Changes gathered in the journal before the record files are rewritten.
constexpr qint64 kCompactLines = 512;

// Replaces the file through a renamed temporary; the caller syncs the file
// system once for a whole batch.
bool WriteRecordFile(const QString& path, const QByteArray& bytes) {
    // The temporary sits in the target's own folder because rename replaces a file atomically only
    // within one file system. Its .tmp suffix keeps a leftover out of read.
    const QString temp = QFileInfo(path).absolutePath() +
                         QStringLiteral("/.usage-%1.tmp").arg(QRandomGenerator::global()->generate64(), 16, 16, QChar(u'0'));
    const QByteArray nativeTemp = QFile::encodeName(temp);
    const int fd = ::open(nativeTemp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = fw::Files::writeAll(fd, bytes.constData(), bytes.size());
    // close comes first so that the descriptor is released in every case and a late write error is
    // seen. The rename runs only after both succeeded, so a failure leaves the old file whole.
    if (::close(fd) != 0 || !written || ::rename(nativeTemp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(nativeTemp.constData());
        return false;
    }
    return true;
}

// The journal open and locked against another store on the same folder.
class Journal {
public:
    // Waits until any other holder lets go. The lock belongs to this open descriptor, so a second
    // Journal on the same path blocks even within one process; a method must let its Journal go
    // out of scope before calling another that opens one.
    Journal(const QString& path, int flags) {
        fd_ = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Journal() {
        if (fd_ >= 0) ::close(fd_);
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The same limits as UCount, applied to counts read back from a file.
bool ValidCount(const QVariant& v) {
    if (!fw::IsNumber(v)) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d >= 0 && d <= 1e15 && std::floor(d) == d;
}

}  // namespace

HVAIUsageStore& HVAIUsageStore::shared() {
    // The store and its queue live for the process: runs on worker and
    // timer threads still report usage while the process exits. When the
    // application object goes (or at exit without one), what is queued
    // reaches the journal.
    static HVAIUsageStore* store = [] {
        auto* made = new HVAIUsageStore(QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("Lumbra/AIUsage-v1")));
        if (QCoreApplication::instance())
            qAddPostRoutine(flushShared);
        else
            std::atexit(flushShared);
        return made;
    }();
    return *store;
}

// Work queued earlier runs before this block on the serial queue, so its changes are in pending_
// when flush runs.
void HVAIUsageStore::flushShared() {
    HVAIUsageStore& store = shared();
    store.queue_->sync([&store] { store.flush(); });
}

HVAIUsageStore::HVAIUsageStore(const QString& directory)
    : directory_(directory), queue_(std::make_unique<fw::SerialQueue>(QStringLiteral("app.lumbra.usage"))) {}

HVAIUsageStore::~HVAIUsageStore() {
    // Changes still queued reach the journal; the files follow at next use.
    queue_->sync([this] { flush(); });
    // Destroyed by hand while the other members still exist: queue_ is declared before the maps,
    // so it would otherwise outlive the state its blocks use.
    queue_.reset();
}

// Callers take the empty result as a refusal and skip the record.
QString HVAIUsageStore::file(const QString& id) const {
    if (!fw::UUID::isValid(id)) return {};
    return QDir(directory_).filePath(id + QStringLiteral(".json"));
}

// The record is built on the caller's thread, so startedAt is the time of the call and not the
// time the queue gets to it.
void HVAIUsageStore::begin(const QString& id, const QString& project, const QString& session,
                           const QVariantMap& connection, const QString& wire) {
    const QString path = file(id);
    if (path.isEmpty()) return;
    QVariantMap record{{"id", id},
                       {"project", project.isEmpty() ? QStringLiteral("general") : project},
                       {"session", session},
                       {"wire", wire.isEmpty() ? QStringLiteral("chat") : wire},
                       {"startedAt", fw::TimeIntervalSince1970()},
                       {"status", QStringLiteral("running")},
                       {"counts", QVariantMap()}};
    for (const char* key : {"id", "name", "protocol", "model"}) {
        const QVariant value = connection.value(key);
        if (fw::IsString(value)) record.insert(QStringLiteral("connection_") + key, value.toString().left(kMaxConnectionText));
    }
    queue_->async([this, id, path, record] {
        recover();
        // The first begin of an id wins. A finished record has left active_ but is still found in
        // pending_, the journal or its file, so a repeated id cannot reset it.
        if (active_.contains(id) || pending_.contains(id) || journaled_.contains(id) || fw::Files::exists(path)) return;
        active_.insert(id, record);
        persist(record);
    });
}

void HVAIUsageStore::update(const QString& id, const QVariant& usage) {
    queue_->async([this, id, usage] {
        auto it = active_.find(id);
        if (it == active_.end()) return;
        const QVariantMap fresh = HVAINormalizeUsage(usage, fw::Str(it->value("wire")));
        QVariantMap counts = fw::Dict(it->value("counts"));
        // Counts only grow: output 120 followed by a report of 80 stays 120, and a key missing
        // from the new report keeps its value.
        for (auto c = fresh.begin(); c != fresh.end(); ++c)
            counts.insert(c.key(), std::max(counts.value(c.key()).toULongLong(), c.value().toULongLong()));
        it->insert("counts", counts);
        persist(*it);
    });
}

void HVAIUsageStore::finish(const QString& id, const QString& status) {
    if (id.isEmpty()) return;
    queue_->async([this, id, status] {
        auto it = active_.find(id);
        if (it == active_.end()) return;
        static const QStringList& kept = *new QStringList{"completed", "failed", "stopped"};
        // Any status outside the list is stored as interrupted.
        it->insert("status", kept.contains(status) ? status : QStringLiteral("interrupted"));
        it->insert("finishedAt", fw::TimeIntervalSince1970());
        persist(*it);
        active_.erase(it);
    });
}

void HVAIUsageStore::persist(const QVariantMap& record) {
    const QString id = fw::Str(record.value("id"));
    if (file(id).isEmpty()) return;
    // Keyed by id, so several changes before a flush leave one journal line with the latest state.
    pending_.insert(id, record);
    // Every change queued before the flush runs shares its one sync.
    if (flushQueued_) return;
    flushQueued_ = true;
    queue_->async([this] { flush(); });
}

bool HVAIUsageStore::appendJournal(const QByteArray& lines) {
    if (!fw::Files::createDirectories(directory_, nullptr, 0700)) return false;
    const QString path = QDir(directory_).filePath(QStringLiteral(".journal"));
    // Must be asked before the open below creates the file. A new name also needs its folder
    // synced, or the journal itself could be missing after a power loss.
    const bool created = !fw::Files::exists(path);
    Journal journal(path, O_RDWR | O_CREAT | O_APPEND);
    if (!journal) return false;
    QByteArray out = lines;
    // A line torn by a crash must not swallow the first new one.
    struct stat st;
    char last = '\n';
    // Without the extra newline, half a record and the next whole one would form a single
    // unreadable line. An empty journal leaves last as a newline, so nothing is added.
    if (fstat(journal.fd(), &st) == 0 && st.st_size > 0 && ::pread(journal.fd(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        out.prepend('\n');
    if (!fw::Files::writeAll(journal.fd(), out.constData(), out.size()) || ::fdatasync(journal.fd()) != 0) return false;
    if (created) {
        const int dir = ::open(QFile::encodeName(directory_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return true;
}

void HVAIUsageStore::flush() {
    // Cleared before the early return, so that the next persist can queue a flush again.
    flushQueued_ = false;
    if (pending_.isEmpty()) return;
    recover();
    QByteArray lines;
    for (const QVariantMap& record : pending_) {
        const QByteArray bytes = fw::JSON::write(record, fw::JSON::None);
        if (!bytes.isEmpty()) lines += bytes + '\n';
    }
    // Some lines may have reached the journal before the failure. Writing them again does no harm,
    // since compact keeps the last line of each id.
    if (!appendJournal(lines)) {
        // Kept for the next change to try again.
        writeError_ = kWriteFailed;
        return;
    }
    writeError_.reset();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) journaled_.insert(it.key());
    journalLines_ += pending_.size();
    pending_.clear();
    // With 500 lines counted, 12 more pending records reach 512 and start a compaction. The lock
    // taken by appendJournal is already released here.
    if (journalLines_ >= kCompactLines) compact();
}

// Brings the record files up to the journal's last state of each record,
// syncs them once and empties the journal. The journal stays whole when
// any file could not be written.
bool HVAIUsageStore::compact() {
    const QString path = QDir(directory_).filePath(QStringLiteral(".journal"));
    if (!fw::Files::exists(path)) {
        journaled_.clear();
        journalLines_ = 0;
        return true;
    }
    Journal journal(path, O_RDWR);
    if (!journal) return false;
    QByteArray bytes;
    char chunk[65536];
    for (;;) {
        // The offset is the number of bytes gathered so far, so a short read simply continues on
        // the next pass.
        const ssize_t n = ::pread(journal.fd(), chunk, sizeof chunk, bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        bytes.append(chunk, int(n));
    }
    if (bytes.isEmpty()) {
        journaled_.clear();
        journalLines_ = 0;
        return true;
    }
    // Later lines replace earlier ones: a running line followed by a completed line for the same
    // id writes only the completed state.
    QMap<QString, QByteArray> latest;
    for (const QByteArray& line : bytes.split('\n')) {
        const QVariantMap record = fw::JSON::read(line).toMap();
        const QString id = fw::Str(record.value("id"));
        if (!file(id).isEmpty()) latest.insert(id, line);  // a torn or foreign line is passed over
    }
    bool ok = true;
    for (auto it = latest.begin(); it != latest.end(); ++it) {
        // The write stands left of &&, so the remaining records are still tried after one fails.
        ok = WriteRecordFile(file(it.key()), it.value()) && ok;
        // A rewrite with the same size and modification time would otherwise pass for unchanged in
        // read.
        cache_.remove(it.key() + QStringLiteral(".json"));
    }
    // The files must be on disk before the journal is emptied, as it holds the only durable copy
    // until then. syncfs on the journal covers them because they share its folder.
    if (!ok || ::syncfs(journal.fd()) != 0) {
        writeError_ = kWriteFailed;
        return false;
    }
    if (::ftruncate(journal.fd(), 0) != 0) return false;
    ::fdatasync(journal.fd());
    journaled_.clear();
    journalLines_ = 0;
    return true;
}

void HVAIUsageStore::recover() {
    if (recovered_) return;
    // Set before the attempt, so a failed compaction is not repeated here; read and waitForIdle
    // call compact themselves.
    recovered_ = true;
    compact();
}

void HVAIUsageStore::read(ReadCompletion completion) {
    queue_->async([this, completion = std::move(completion)] {
        recover();
        flush();
        compact();
        QVariantList records;
        std::optional<QString> message = writeError_;
        qulonglong damaged = 0;
        QDir dir(directory_);
        // A folder that does not exist yet means no records and is not an error; something else at
        // that path is.
        if (!dir.exists()) {
            if (fw::Files::exists(directory_)) message = QStringLiteral("无法读取用量记录。");
        } else {
            const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
            QHash<QString, Cached> seen;
            for (const QFileInfo& entry : entries) {
                // The second test refuses names with a further dot, such as a.b.json, whose
                // complete suffix is b.json.
                if (entry.suffix() != QLatin1String("json") || entry.completeSuffix() != QLatin1String("json")) continue;
                // A file unchanged since the last read is not parsed again.
                Cached cached{entry.size(), entry.lastModified().toMSecsSinceEpoch(), std::nullopt};
                const auto hit = cache_.constFind(entry.fileName());
                // Damaged files are cached too, with no record, so they are counted on each read
                // without being parsed again.
                if (hit != cache_.constEnd() && hit->size == cached.size && hit->modified == cached.modified) {
                    cached = *hit;
                } else if (entry.size() <= kMaxRecordBytes) {
                    const QVariant parsed = fw::JSON::read(fw::Files::readFile(entry.filePath(), nullptr, kMaxRecordBytes));
                    const QVariantMap object = parsed.toMap();
                    const QVariant id = object.value("id");
                    // The id inside must match the file name, so a copy under another name is not
                    // counted as a second request.
                    const bool valid = parsed.typeId() == QMetaType::QVariantMap && fw::IsString(id) &&
                                       QFileInfo(file(id.toString())).fileName() == entry.fileName() &&
                                       !file(id.toString()).isEmpty() && fw::IsNumber(object.value("startedAt")) &&
                                       object.value("counts").typeId() == QMetaType::QVariantMap;
                    if (valid) {
                        QVariantMap record = object;
                        const QVariantMap stored = object.value("counts").toMap();
                        QVariantMap counts;
                        for (const QString& key : HVAIUsageCountKeys())
                            if (ValidCount(stored.value(key))) counts.insert(key, stored.value(key).toULongLong());
                        record.insert("counts", counts);
                        for (const char* key : {"project", "session", "wire", "status", "connection_id", "connection_name",
                                                "connection_protocol", "connection_model"})
                            if (!fw::IsString(record.value(key))) record.insert(key, QString());
                        cached.record = HVAIUsageDerived(record);
                    }
                }
                // Only files in this listing are carried over, so entries for deleted files drop
                // out when cache_ is replaced.
                seen.insert(entry.fileName(), cached);
                if (!cached.record) {
                    ++damaged;
                    continue;
                }
                // A running record that this store does not hold as active never reached finish
                // here. Only the returned copy says interrupted; the file and the cache keep the
                // stored status.
                if (cached.record->value("status").toString() == QLatin1String("running") &&
                    !active_.contains(fw::Str(cached.record->value("id")))) {
                    QVariantMap record = *cached.record;
                    record.insert("status", QStringLiteral("interrupted"));
                    records.append(record);
                } else {
                    records.append(*cached.record);
                }
            }
            cache_ = std::move(seen);
        }
        // Newest first, sorted on keys taken once per record.
        std::vector<std::pair<double, qsizetype>> order;
        order.reserve(size_t(records.size()));
        for (qsizetype i = 0; i < records.size(); ++i) order.emplace_back(records[i].toMap().value("startedAt").toDouble(), i);
        // The stable sort keeps records with equal start times in listing order.
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        QVariantList sorted;
        sorted.reserve(records.size());
        for (const auto& [key, index] : order) sorted.append(records[index]);
        records = std::move(sorted);
        // An earlier message, such as a failed write, is kept behind the damage count.
        if (damaged)
            message = QStringLiteral("已跳过 %1 条损坏记录。%2").arg(damaged).arg(message.value_or(QString()));
        completion(records, message);
    });
}

void HVAIUsageStore::waitForIdle() {
    queue_->sync([this] {
        recover();
        flush();
        compact();
    });
}

}  // namespace hvai
