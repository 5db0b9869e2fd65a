#pragma once
// One usage record per model request the agent sends: a small JSON file per
// record under Application Support, written on the store's own serial queue
// so a running agent never waits for the disk. The store never estimates:
// a request whose provider reports nothing keeps empty counts.
//
// Every change is first appended to the folder's hidden journal
// (".journal", one record state a line), with one fdatasync for all the
// changes queued meanwhile; the record files are brought up to date from
// the journal in batches (written, then one file-system sync, then the
// journal is emptied), before every read, and on the first use of a folder
// after a crash. A change is durable once its journal line is synced.

#include "Platform/Foundation/Dispatch.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace hvai {

class HVAIUsageStore {
public:
    using ReadCompletion = std::function<void(const QVariantList& records, const std::optional<QString>& message)>;

    static HVAIUsageStore& shared();
    explicit HVAIUsageStore(const QString& directory);
    ~HVAIUsageStore();

    // The record file of an id, "" when the id is not a UUID text.
    QString file(const QString& id) const;

    void begin(const QString& id, const QString& project, const QString& session, const QVariantMap& connection,
               const QString& wire);
    void update(const QString& id, const QVariant& usage);
    void finish(const QString& id, const QString& status);
    // The completion runs on the store's queue, never on the main thread.
    void read(ReadCompletion completion);

    const QString& directory() const { return directory_; }
    fw::DispatchQueue& queue() { return *queue_; }
    // Waits until every call made before has been carried out and the
    // record files are up to date (tests and benchmarks; never from the main
    // thread of a running app).
    void waitForIdle();

private:
    // Writes what the shared store's queue holds to the journal.
    static void flushShared();
    struct Cached {
        qint64 size = 0, modified = 0;
        std::optional<QVariantMap> record;  // cleaned and derived; nothing: damaged
    };
    void persist(const QVariantMap& record);
    void flush();
    bool compact();
    void recover();
    bool appendJournal(const QByteArray& lines);

    QString directory_;
    std::unique_ptr<fw::SerialQueue> queue_;
    // Queue only, all of them.
    QMap<QString, QVariantMap> active_;
    std::optional<QString> writeError_;
    QMap<QString, QVariantMap> pending_;     // changed, not yet in the journal
    QSet<QString> journaled_;                // in the journal, maybe not in files yet
    qint64 journalLines_ = 0;
    bool flushQueued_ = false, recovered_ = false;
    QHash<QString, Cached> cache_;           // parsed record files by name
};

}  // namespace hvai
