/*
 * Keeps the list of activities in a JSON file instead of in memory, so the file is the state and
 * the singleton holds just the lock, the test overrides and the journal. A request, update or end
 * takes mu_, reads the list back, changes one record, rewrites the whole file and then adds a
 * journal line. Reading drops ended records whose time has passed, so the next successful write
 * also clears them from disk. load is static and takes no lock, which lets a reader use it without
 * creating the centre.
 */
#include "Frameworks/HVTaskActivity/HVActivityCenter.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace {

// Limit passed to readFile when the state is loaded: 1024 * 1024 = 1,048,576 bytes.
constexpr qint64 kMaxStateFile = 1024 * 1024;

// Seconds since 1970 with a millisecond fraction, the unit of dismissAt: 1500 ms gives 1.5.
double Now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QVariantMap ToRecord(const HVActivityRecord& r) {
    return {{QStringLiteral("id"), r.id},
            {QStringLiteral("attributes"), r.attributes.toRecord()},
            {QStringLiteral("content"), r.content.toRecord()},
            {QStringLiteral("state"), r.state},
            {QStringLiteral("dismissAt"), r.dismissAt}};
}

std::optional<HVActivityRecord> FromRecord(const QVariant& v) {
    const QVariantMap m = fw::Dict(v);
    const auto attributes = HVTaskAttributes::decode(m.value(QStringLiteral("attributes")));
    const auto content = HVTaskAttributes::ContentState::decode(m.value(QStringLiteral("content")));
    const QString id = fw::Str(m, QStringLiteral("id"));
    // An entry that fails to decode or has no id is skipped instead of failing the whole load.
    // Since changes write back what was loaded, such an entry disappears from the file at the next
    // successful write.
    if (!attributes || !content || id.isEmpty()) return std::nullopt;
    HVActivityRecord r;
    r.id = id;
    r.attributes = *attributes;
    r.content = *content;
    // Anything other than "ended", including a missing state, is read as active, so the rest of
    // the code meets just these two values.
    r.state = fw::Str(m, QStringLiteral("state")) == QLatin1String("ended") ? QStringLiteral("ended") : QStringLiteral("active");
    r.dismissAt = fw::Num(m, QStringLiteral("dismissAt"));
    return r;
}

// Sets the error and gives the result in one step, for an id that update or end could not match.
// Code 2 keeps this apart from code 1, which request uses when activities are switched off.
bool Unknown(fw::Error* error) {
    return fw::fail(error, kHVTaskActivityErrorDomain, 2, QStringLiteral("实时活动已结束或不存在。"));
}

}  // namespace

HVActivityCenter& HVActivityCenter::shared() {
    // Never destroyed: an activity is ended from a global queue (see
    // HVTaskLiveActivity::finish), and the process may be on its way out
    // meanwhile (the app quitting right after a build). That block must
    // still find the lock and the journal, not their destroyed remains.
    static HVActivityCenter* center = new HVActivityCenter;
    return *center;
}

QString HVActivityCenter::stateFile() {
    return QDir(fw::AppPaths::containerRoot())
        .filePath(QStringLiteral("AppGroups/group.com.brantlow.holvane.share/LiveActivities/activities.json"));
}

QList<HVActivityRecord> HVActivityCenter::load(const QString& given, double now) {
    const QString path = given.isEmpty() ? stateFile() : given;
    // A negative time asks for the current clock; 0 is taken as a real moment.
    if (now < 0) now = Now();
    QList<HVActivityRecord> shown;
    if (!fw::Files::isRegularFile(path)) return shown;
    const QVariant doc = fw::JSON::read(fw::Files::readFile(path, nullptr, kMaxStateFile));
    for (const QVariant& v : fw::Arr(fw::Dict(doc), QStringLiteral("activities"))) {
        const auto r = FromRecord(v);
        if (!r) continue;
        // The state is tested first because active records normally carry dismissAt 0, which would
        // otherwise count as long past. The limit is inclusive: with dismissAt 100, an ended
        // record is shown at 99.9 and gone at 100.
        if (r->state == QLatin1String("ended") && r->dismissAt <= now) continue;
        shown << *r;
    }
    return shown;
}

QList<HVActivityRecord> HVActivityCenter::readLocked() { return load(stateFile()); }

// The caller must hold mu_ from its read until this returns, or another thread's change could be
// overwritten by the older list.
bool HVActivityCenter::writeLocked(const QList<HVActivityRecord>& records, fw::Error* error) {
    QVariantList list;
    for (const HVActivityRecord& r : records) list << ToRecord(r);
    const QByteArray json = fw::JSON::write(QVariantMap{{QStringLiteral("activities"), list}}, fw::JSON::SortedKeys, error);
    // An empty list still serialises to an object with an empty array, so no bytes at all means
    // serialising failed, and the existing file is left alone.
    if (json.isEmpty()) return false;
    const QString path = stateFile();
    if (!fw::Files::createDirectories(QFileInfo(path).path(), error, 0700)) return false;
    return fw::Files::writeAtomically(path, json, error, 0600);
}

bool HVActivityCenter::areActivitiesEnabled() const {
    {
        // The lock covers the override alone; the environment is read after it is released.
        std::lock_guard<std::mutex> lock(mu_);
        if (enabledOverride_) return *enabledOverride_;
    }
    return qEnvironmentVariable("FERNWICK_LIVE_ACTIVITIES") != QLatin1String("0");
}

QList<HVActivityRecord> HVActivityCenter::activities() {
    std::lock_guard<std::mutex> lock(mu_);
    return readLocked();
}

std::optional<QString> HVActivityCenter::request(const HVTaskAttributes& attributes,
                                                 const HVTaskAttributes::ContentState& content, fw::Error* error) {
    std::lock_guard<std::mutex> lock(mu_);
    // An injected failure is used up by one request and is checked before the switch, so it is
    // reported even when activities are off.
    if (nextRequestFailure_) {
        if (error) *error = *nextRequestFailure_;
        nextRequestFailure_.reset();
        return std::nullopt;
    }
    // The switch is tested inline because mu_ is already held and is not recursive; calling
    // areActivitiesEnabled here would lock it twice.
    if (!(enabledOverride_.value_or(qEnvironmentVariable("FERNWICK_LIVE_ACTIVITIES") != QLatin1String("0")))) {
        fw::fail(error, kHVTaskActivityErrorDomain, 1, QStringLiteral("实时活动已关闭。"));
        return std::nullopt;
    }
    QList<HVActivityRecord> records = readLocked();
    HVActivityRecord r;
    r.id = fw::UUID::string();
    r.attributes = attributes;
    r.content = content;
    records << r;
    if (!writeLocked(records, error)) return std::nullopt;
    // Journalled after the write succeeds, so a failed operation leaves no line.
    journal_ << QStringLiteral("request ") + r.id;
    return r.id;
}

bool HVActivityCenter::update(const QString& id, const HVTaskAttributes::ContentState& content, fw::Error* error) {
    std::lock_guard<std::mutex> lock(mu_);
    QList<HVActivityRecord> records = readLocked();
    for (HVActivityRecord& r : records) {
        // An ended activity may still be listed while it waits for dismissal, but its content is
        // frozen: updating it falls through to the unknown-activity error.
        if (r.id != id || r.state != QLatin1String("active")) continue;
        r.content = content;
        if (!writeLocked(records, error)) return false;
        journal_ << QStringLiteral("update %1 %2").arg(id, content.stage);
        return true;
    }
    return Unknown(error);
}

bool HVActivityCenter::end(const QString& id, const std::optional<HVTaskAttributes::ContentState>& content,
                           HVActivityDismissal dismissal, fw::Error* error) {
    std::lock_guard<std::mutex> lock(mu_);
    QList<HVActivityRecord> records = readLocked();
    for (qsizetype i = 0; i < records.size(); ++i) {
        // The state is not checked, so an activity already ended can be ended again, to move its
        // dismissal time or remove it at once.
        if (records[i].id != id) continue;
        if (dismissal.immediate) {
            // Removal shifts the later indices, which is harmless because the loop returns in this
            // same pass. Any final content is ignored here, as no record remains to show it.
            records.removeAt(i);
        } else {
            if (content) records[i].content = *content;
            records[i].state = QStringLiteral("ended");
            records[i].dismissAt = dismissal.at;
        }
        if (!writeLocked(records, error)) return false;
        journal_ << QStringLiteral("end %1 %2").arg(id, dismissal.immediate ? QStringLiteral("immediate") : QStringLiteral("after"));
        return true;
    }
    return Unknown(error);
}

void HVActivityCenter::setEnabledForTesting(std::optional<bool> enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    // Passing nullopt hands the decision back to the environment variable.
    enabledOverride_ = enabled;
}

void HVActivityCenter::failNextRequestForTesting(const fw::Error& error) {
    std::lock_guard<std::mutex> lock(mu_);
    nextRequestFailure_ = error;
}

QStringList HVActivityCenter::journal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return journal_;
}

// Clears the in-memory state alone; activities already in the file stay listed.
void HVActivityCenter::resetForTesting() {
    std::lock_guard<std::mutex> lock(mu_);
    enabledOverride_.reset();
    nextRequestFailure_.reset();
    journal_.clear();
}
