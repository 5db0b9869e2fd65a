#pragma once
// One usage record per model request the agent sends: a small JSON file per
// record under Application Support, written on the store's own serial queue
// so a running agent never waits for the disk. The store never estimates:
// a request whose provider reports nothing keeps empty counts.

#include "Platform/Foundation/Dispatch.h"

#include <QMap>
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
    // Waits until every call made before has been carried out (tests and
    // benchmarks; never from the main thread of a running app).
    void waitForIdle();

private:
    void persist(const QVariantMap& record);

    QString directory_;
    std::unique_ptr<fw::SerialQueue> queue_;
    QMap<QString, QVariantMap> active_;      // queue only
    std::optional<QString> writeError_;      // queue only
};

}  // namespace hvai
