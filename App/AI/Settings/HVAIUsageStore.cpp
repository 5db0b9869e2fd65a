#include "App/AI/Settings/HVAIUsageStore.h"

#include "App/AI/Settings/HVAIUsage.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace hvai {

namespace {

constexpr qint64 kMaxRecordBytes = 16384;
constexpr int kMaxConnectionText = 512;
const QString kWriteFailed = QStringLiteral("用量记录未能写入本机存储，请检查可用空间。");

double Now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

bool ValidCount(const QVariant& v) {
    if (!fw::IsNumber(v)) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d >= 0 && d <= 1e15 && std::floor(d) == d;
}

}  // namespace

HVAIUsageStore& HVAIUsageStore::shared() {
    static HVAIUsageStore store(QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("Lumbra/AIUsage-v1")));
    return store;
}

HVAIUsageStore::HVAIUsageStore(const QString& directory)
    : directory_(directory), queue_(std::make_unique<fw::SerialQueue>(QStringLiteral("app.lumbra.usage"))) {}

HVAIUsageStore::~HVAIUsageStore() { queue_.reset(); }

QString HVAIUsageStore::file(const QString& id) const {
    if (!fw::UUID::isValid(id)) return {};
    return QDir(directory_).filePath(id + QStringLiteral(".json"));
}

void HVAIUsageStore::begin(const QString& id, const QString& project, const QString& session,
                           const QVariantMap& connection, const QString& wire) {
    const QString path = file(id);
    if (path.isEmpty()) return;
    QVariantMap record{{"id", id},
                       {"project", project.isEmpty() ? QStringLiteral("general") : project},
                       {"session", session},
                       {"wire", wire.isEmpty() ? QStringLiteral("chat") : wire},
                       {"startedAt", Now()},
                       {"status", QStringLiteral("running")},
                       {"counts", QVariantMap()}};
    for (const char* key : {"id", "name", "protocol", "model"}) {
        const QVariant value = connection.value(key);
        if (fw::IsString(value)) record.insert(QStringLiteral("connection_") + key, value.toString().left(kMaxConnectionText));
    }
    queue_->async([this, id, path, record] {
        if (active_.contains(id) || fw::Files::exists(path)) return;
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
        static const QStringList kept{"completed", "failed", "stopped"};
        it->insert("status", kept.contains(status) ? status : QStringLiteral("interrupted"));
        it->insert("finishedAt", Now());
        persist(*it);
        active_.erase(it);
    });
}

void HVAIUsageStore::persist(const QVariantMap& record) {
    const QString path = file(fw::Str(record.value("id")));
    if (path.isEmpty()) return;
    bool ok = fw::Files::createDirectories(directory_, nullptr, 0700);
    if (ok) {
        fw::Error error;
        const QByteArray bytes = fw::JSON::write(record, fw::JSON::None, &error);
        ok = !bytes.isEmpty() && fw::Files::writeAtomically(path, bytes, nullptr, 0600);
    }
    if (ok)
        writeError_.reset();
    else
        writeError_ = kWriteFailed;
}

void HVAIUsageStore::read(ReadCompletion completion) {
    queue_->async([this, completion = std::move(completion)] {
        QVariantList records;
        std::optional<QString> message = writeError_;
        qulonglong damaged = 0;
        QDir dir(directory_);
        if (!dir.exists()) {
            if (fw::Files::exists(directory_)) message = QStringLiteral("无法读取用量记录。");
        } else {
            const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
            for (const QFileInfo& entry : entries) {
                if (entry.suffix() != QLatin1String("json") || entry.completeSuffix() != QLatin1String("json")) continue;
                if (entry.size() > kMaxRecordBytes) {
                    ++damaged;
                    continue;
                }
                const QVariant parsed = fw::JSON::read(fw::Files::readFile(entry.filePath(), nullptr, kMaxRecordBytes));
                const QVariantMap object = parsed.toMap();
                const QVariant id = object.value("id");
                const bool valid = parsed.typeId() == QMetaType::QVariantMap && fw::IsString(id) &&
                                   QFileInfo(file(id.toString())).fileName() == entry.fileName() &&
                                   !file(id.toString()).isEmpty() && fw::IsNumber(object.value("startedAt")) &&
                                   object.value("counts").typeId() == QMetaType::QVariantMap;
                if (!valid) {
                    ++damaged;
                    continue;
                }
                QVariantMap record = object;
                const QVariantMap stored = object.value("counts").toMap();
                QVariantMap counts;
                for (const QString& key : HVAIUsageCountKeys())
                    if (ValidCount(stored.value(key))) counts.insert(key, stored.value(key).toULongLong());
                record.insert("counts", counts);
                for (const char* key : {"project", "session", "wire", "status", "connection_id", "connection_name",
                                        "connection_protocol", "connection_model"})
                    if (!fw::IsString(record.value(key))) record.insert(key, QString());
                if (record.value("status").toString() == QLatin1String("running") && !active_.contains(id.toString()))
                    record.insert("status", QStringLiteral("interrupted"));
                records.append(HVAIUsageDerived(record));
            }
        }
        std::stable_sort(records.begin(), records.end(), [](const QVariant& a, const QVariant& b) {
            return a.toMap().value("startedAt").toDouble() > b.toMap().value("startedAt").toDouble();
        });
        if (damaged)
            message = QStringLiteral("已跳过 %1 条损坏记录。%2").arg(damaged).arg(message.value_or(QString()));
        completion(records, message);
    });
}

void HVAIUsageStore::waitForIdle() { queue_->sync([] {}); }

}  // namespace hvai
