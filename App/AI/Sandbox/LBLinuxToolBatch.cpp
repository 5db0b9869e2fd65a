/*
 * Works through a list of installs one at a time, as a state machine on the main thread whose
 * state is a single map. start fills the record, step takes the item at the index and asks for a
 * fresh inventory, inventoryArrived waits, skips, installs or concludes, and advance moves the
 * index and schedules the next step. Answers from other threads are posted back to the main queue
 * with the generation they belong to, and stale ones are dropped. The "started" flag tells the
 * look before an install from the polls after it.
 */
#include "App/AI/Sandbox/LBLinuxToolBatch.h"

#include "App/AI/Sandbox/LBLinuxPackages.h"
#include "App/Build/BuildFiles.h"
#include "App/Build/SDKPreparation.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"

#include <QCoreApplication>
#include <QThread>

namespace hvai {

namespace {

const QString kDeveloper = QStringLiteral("developer-tools");
const QString kReverse = QStringLiteral("reverse-tools");
const QString kSDK = QStringLiteral("sdk26");

bool OnMainThread() { return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(); }

bool BatchItem(const QString& item) { return item == kDeveloper || item == kReverse || item == kSDK || LBLinuxPackage(item); }

// Any other state, including the empty one of an entry without a state, counts as idle.
bool BusyState(const QString& state) {
    return state == QLatin1String("checking") || state == QLatin1String("downloading") || state == QLatin1String("installing") ||
           state == QLatin1String("uninstalling");
}

fw::Error BatchError(int code, const QString& message) { return fw::Error(kLBLinuxBatchErrorDomain, code, message); }

}  // namespace

LBLinuxToolBatch& LBLinuxToolBatch::shared() {
    static LBLinuxToolBatch* batch = new LBLinuxToolBatch();  // lives for the process
    return *batch;
}

LBLinuxToolBatch::LBLinuxToolBatch() : services_(defaultServices()) {}

LBLinuxToolBatch::Services LBLinuxToolBatch::defaultServices() {
    Services s;
    s.toolInventory = [](const QString& session, std::function<void(const QVariantMap&)> completion) {
        HVAIZIVRuntime::shared().toolInventory(session, std::move(completion));
    };
    s.install = [](const QString& item, const QString& session, ZIVResultBlock completion) {
        HVAIZIVRuntime& runtime = HVAIZIVRuntime::shared();
        // Whatever is not a tool set goes out as a catalogue package. The SDK does not come this
        // way, because step handles it first.
        if (item == kDeveloper) runtime.installDeveloperTools(session, std::move(completion));
        else if (item == kReverse) runtime.installReverseTools(session, std::move(completion));
        else runtime.installPackage(item, session, std::move(completion));
    };
    s.prepareSDK = [](fw::Error* error) {
        return fw::build::FWKPrepareSelectedSDK(fw::build::BundlePath(), fw::AppPaths::caches(), QStringLiteral("26.0"), error);
    };
    return s;
}

void LBLinuxToolBatch::setServices(Services services) { services_ = std::move(services); }

QStringList LBLinuxToolBatch::pending(const QVariantMap& inventory, bool sdkInstalled) const {
    QStringList items;
    for (const QVariant& row : LBLinuxPackages()) items << row.toMap().value(QStringLiteral("id")).toString();
    items << kDeveloper << kReverse;
    QStringList out;
    for (const QString& item : items)
        if (!fw::Flag(inventory.value(item).toMap(), QStringLiteral("installed"))) out << item;
    if (!sdkInstalled) out << kSDK;
    return out;
}

bool LBLinuxToolBatch::start(const QStringList& items, const QString&, int skipped) {
    Q_ASSERT_X(OnMainThread(), "LBLinuxToolBatch::start", "batch state belongs to main thread");
    // Checked before the record is touched, so a refused start keeps a running batch's progress or
    // the last batch's report.
    if (record_.value(QStringLiteral("running")).toBool() || items.isEmpty()) return false;
    QStringList distinct;
    // One unknown item refuses the whole list. Repeats collapse to their first place: git, jq, git
    // runs as git, jq, and the index counts those two.
    for (const QString& item : items) {
        if (!BatchItem(item)) return false;
        if (!distinct.contains(item)) distinct << item;
    }
    record_ = {{QStringLiteral("running"), true},
               {QStringLiteral("items"), distinct},
               {QStringLiteral("index"), 0},
               {QStringLiteral("failed"), 0},
               {QStringLiteral("skipped"), qMax(0, skipped)},
               {QStringLiteral("cancelled"), false}};
    // The new generation makes every answer still under way for an earlier batch stale. step runs
    // at once, so "current" is already set when start returns.
    step(++generation_);
    return true;
}

QVariantMap LBLinuxToolBatch::status(const QString&) const {
    // A finished batch stays readable, with its counts and last error, until the next start
    // replaces the record.
    return record_.isEmpty() ? QVariantMap{{QStringLiteral("running"), false}} : record_;
}

void LBLinuxToolBatch::cancelPending(const QString& session) {
    if (!OnMainThread()) return fw::DispatchQueue::main().async([this, session] { cancelPending(session); });
    // Only a mark: step and inventoryArrived act on it before an install begins, and a started
    // item is still followed to its result.
    if (record_.value(QStringLiteral("running")).toBool()) record_.insert(QStringLiteral("cancelled"), true);
}

void LBLinuxToolBatch::end(const QString& error) {
    record_.insert(QStringLiteral("running"), false);
    for (const char* key : {"current", "started", "deadline"}) record_.remove(QLatin1String(key));
    // Without a message, an error that advance stored earlier stays in the record.
    if (!error.isEmpty()) record_.insert(QStringLiteral("error"), error);
}

void LBLinuxToolBatch::later(quint64 generation) {
    // This second is both the polling interval of an install and the pause between two items.
    fw::DispatchQueue::main().after(1.0, [this, generation] { step(generation); });
}

void LBLinuxToolBatch::step(quint64 generation) {
    if (generation != generation_ || !record_.value(QStringLiteral("running")).toBool()) return;
    const QStringList items = record_.value(QStringLiteral("items")).toStringList();
    const int index = record_.value(QStringLiteral("index")).toInt();
    const bool started = record_.value(QStringLiteral("started")).toBool();
    if (index >= items.size() || (record_.value(QStringLiteral("cancelled")).toBool() && !started)) return end();
    const QString item = items.at(index);
    record_.insert(QStringLiteral("current"), item);
    if (item == kSDK) {
        // The preparation's own completion moves the batch on, so a repeated step must not launch
        // it again. The SDK item asks for no inventory and has no deadline.
        if (started) return;
        record_.insert(QStringLiteral("started"), true);
        // Copied on the main thread, so the worker does not read services_ while setServices may
        // replace it.
        const auto prepare = services_.prepareSDK;
        fw::DispatchQueue::global(fw::QoS::Utility).async([this, generation, prepare] {
            fw::Error error;
            const QString folder = prepare ? prepare(&error) : QString();
            // An empty folder without an error still counts as a failure; otherwise advance would
            // take the item as done.
            if (folder.isEmpty() && !error) error = BatchError(1, QStringLiteral("SDK 安装未完成"));
            fw::DispatchQueue::main().async([this, generation, error] { advance(generation, error); });
        });
        return;
    }
    services_.toolInventory(HVAIZIVRuntime::environmentKey(), [this, generation](const QVariantMap& inventory) {
        fw::DispatchQueue::main().async([this, generation, inventory] { inventoryArrived(generation, inventory); });
    });
}

void LBLinuxToolBatch::inventoryArrived(quint64 generation, const QVariantMap& inventory) {
    if (generation != generation_ || !record_.value(QStringLiteral("running")).toBool()) return;
    const QString item = record_.value(QStringLiteral("current")).toString();
    const QVariantMap entry = inventory.value(item).toMap();
    const bool installed = fw::Flag(entry, QStringLiteral("installed"));
    bool busy = false;
    // Looks at every entry, not just the current item, because the tools share one environment.
    for (const QVariant& v : inventory) busy |= BusyState(v.toMap().value(QStringLiteral("state")).toString());
    if (record_.value(QStringLiteral("started")).toBool()) {
        if (busy) {
            // Ends the whole batch, not just this item: the environment is still busy, so the next
            // item could not start either.
            if (fw::SystemUptime() > record_.value(QStringLiteral("deadline")).toDouble())
                return end(QStringLiteral("安装等待超时；当前任务仍可在工具页面查看，未启动后续安装。"));
            return later(generation);
        }
        if (installed) return advance(generation, fw::Error());
        // Idle but not installed after a start means the install failed; the entry's own error
        // text is preferred.
        const QString message = entry.value(QStringLiteral("error")).toString();
        return advance(generation, BatchError(2, message.isEmpty() ? QStringLiteral("工具安装未成功") : message));
    }
    // A cancel can arrive between step's check and this answer, so it is checked again before
    // anything is installed.
    if (record_.value(QStringLiteral("cancelled")).toBool()) return end();
    // An install started elsewhere runs: this batch waits its turn.
    if (busy) return later(generation);
    if (installed) return advance(generation, fw::Error());
    // Set before the call, so the next inventory is read as a poll of this install and not as a
    // reason to start it again.
    record_.insert(QStringLiteral("started"), true);
    record_.insert(QStringLiteral("deadline"), fw::SystemUptime() + kInstallWindow);
    services_.install(item, HVAIZIVRuntime::environmentKey(), [this, generation](const std::optional<QVariantMap>&, const fw::Error& error) {
        fw::DispatchQueue::main().async([this, generation, error] {
            // Success of the call is not taken as proof: the batch goes back to polling, and the
            // inventory decides.
            if (error) advance(generation, error);
            else later(generation);
        });
    });
}

void LBLinuxToolBatch::advance(quint64 generation, const fw::Error& error) {
    if (generation != generation_ || !record_.value(QStringLiteral("running")).toBool()) return;
    if (error) {
        record_.insert(QStringLiteral("failed"), record_.value(QStringLiteral("failed")).toInt() + 1);
        // A later failure overwrites the text, so the record holds the count of all failures but
        // only the last message.
        record_.insert(QStringLiteral("error"), error.message.isEmpty() ? QStringLiteral("安装失败") : error.message);
    }
    record_.insert(QStringLiteral("index"), record_.value(QStringLiteral("index")).toInt() + 1);
    // If "started" stayed, the next item would be judged as already under way and never installed.
    // After the last item, the following step finds the index past the end and finishes the batch.
    for (const char* key : {"current", "started", "deadline"}) record_.remove(QLatin1String(key));
    later(generation);
}

}  // namespace hvai
