/*
 * Keeps the idle timer in step with a set of named owners and the app's active state, and passes
 * progress to an activity class loaded at run time. Owner changes hop to the main thread, edit the
 * set and recompute the timer, while app events recompute or release it without touching the set.
 * The live-activity functions share one lazily filled bridge record, which ends up holding either
 * the class or the reason it is absent.
 */
#include "App/Shell/HVScreenAwake.h"

#include "App/Shell/ShellRuntime.h"
#include "Frameworks/HVTaskActivity/HVTaskActivityABI.h"
#include "Platform/Foundation/AppPaths.h"

#include <QDir>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

std::unique_ptr<HVScreenAwake>& awakeSlot() {
    static std::unique_ptr<HVScreenAwake> instance;
    return instance;
}

struct Bridge {
    std::once_flag once;
    const HVTaskLiveActivityClass* cls = nullptr;
    QString error;
    bool hasError = false;
};

// Held by pointer because a once_flag cannot be rearmed: trying the load again takes a whole new
// Bridge.
std::unique_ptr<Bridge>& bridgeSlot() {
    static std::unique_ptr<Bridge> bridge = std::make_unique<Bridge>();
    return bridge;
}

const HVTaskLiveActivityClass* ActivityBridge() {
    Bridge& b = *bridgeSlot();
    // A failed load is remembered as well, so later calls return null at once instead of trying
    // dlopen again.
    std::call_once(b.once, [&b] {
        const QString path = QDir(fw::AppPaths::privateFrameworks())
                                 .filePath(QStringLiteral("HVTaskActivity.framework/HVTaskActivity"));
        void* handle = dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            using Lookup = const HVTaskLiveActivityClass* (*)(const char*);
            auto lookup = reinterpret_cast<Lookup>(dlsym(handle, "HVTaskActivityClassNamed"));
            b.cls = lookup ? lookup("HVTaskLiveActivity") : nullptr;
            if (!b.cls) {
                b.error = QStringLiteral("实时活动类未加载");
                b.hasError = true;
            }
        } else {
            // dlerror hands out its text once and then clears it, so it is read once and copied
            // into the bridge.
            const char* reason = dlerror();
            b.error = reason && *reason ? QString::fromUtf8(reason) : QStringLiteral("实时活动框架未加载");
            b.hasError = true;
            std::fprintf(stderr, "[AI Live Activity] %s\n", b.error.toUtf8().constData());
        }
    });
    return b.cls;
}

}  // namespace

HVScreenAwake& HVScreenAwake::shared() {
    auto& slot = awakeSlot();
    if (!slot) slot = std::make_unique<HVScreenAwake>();
    return *slot;
}

void HVScreenAwake::resetForTesting() { awakeSlot().reset(); }

HVScreenAwake::HVScreenAwake() {
    ShellRuntime().observeApplication([](HVAppEvent event) {
        // Goes through the slot instead of capturing this, so an event after resetForTesting
        // cannot reach a destroyed object.
        if (!awakeSlot()) return;
        if (event == HVAppEvent::WillResignActive) awakeSlot()->changed(false);
        else if (event == HVAppEvent::DidBecomeActive) awakeSlot()->changed(true);
    });
}

void HVScreenAwake::changed(bool becameActive) {
    if (becameActive) apply();
    else ShellRuntime().setIdleTimerDisabled(false);  // owners stay
}

// With "build" and "ai" both set, removing "build" leaves one reason and the timer stays disabled;
// removing "ai" as well enables it again.
void HVScreenAwake::apply() {
    HVShellRuntime& rt = ShellRuntime();
    rt.setIdleTimerDisabled(!reasons_.isEmpty() && rt.applicationState() == HVAppState::Active);
}

void HVScreenAwake::set(const QString& owner, bool on) {
    // Owners are a set, not a count: switching one on twice still takes a single off to remove it.
    if (on) reasons_.insert(owner);
    else reasons_.remove(owner);
    apply();
}

void HVScreenAwakeSet(const QString& owner, bool on) {
    HVShellRuntime& rt = ShellRuntime();
    if (!rt.isMainThread()) {
        rt.async([owner, on] { HVScreenAwakeSet(owner, on); });
        return;
    }
    HVScreenAwake::shared().set(owner, on);
}

void HVAILiveUpdate(const QString& stage, quint64 count, quint64 steps) {
    if (const HVTaskLiveActivityClass* cls = ActivityBridge())
        cls->update(stage.toUtf8().constData(), static_cast<std::int64_t>(count), static_cast<std::int64_t>(steps));
}

void HVAILiveEnd(bool success) {
    if (const HVTaskLiveActivityClass* cls = ActivityBridge()) cls->finish(success);
}

QString HVAILiveStatus() {
    if (const HVTaskLiveActivityClass* cls = ActivityBridge()) return QString::fromUtf8(cls->status());
    const Bridge& b = *bridgeSlot();
    return b.hasError ? b.error : QStringLiteral("当前系统未启用实时活动");
}

void HVAILiveResetForTesting() { bridgeSlot() = std::make_unique<Bridge>(); }
