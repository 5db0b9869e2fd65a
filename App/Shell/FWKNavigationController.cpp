/*
 * Keeps listeners told of stack changes and the theme in step with the user's setting, and times
 * pushes on the way. The stack overrides run the base operation first and then
 * notifyWorkspaceNavigation(), so listeners see the finished stack. A comparison in the layout
 * pass catches changes that came by another route. Theme updates run at load, before each
 * appearance and after a defaults change. Trace lines are stamped by the caller but written on one
 * serial queue.
 */
#include "App/Shell/FWKNavigationController.h"

#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/TabBarController.h"
#include "Platform/UIKit/Window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace fw::ui;

namespace {

// Created by the first trace. File access goes through this queue alone, so the size check,
// removal and append for one line never interleave with those for another.
fw::SerialQueue& traceQueue() {
    static fw::SerialQueue queue(QStringLiteral("com.brantlow.holvane.navigation.trace"));
    return queue;
}

}  // namespace

void FWKNavigationTrace(const QString& message) {
    // Uptime is read here, before queueing, so the stamp tells when the event happened and not
    // when the line reached the file.
    const QByteArray line = QStringLiteral("%1 %2\n").arg(ShellRuntime().uptime(), 0, 'f', 3).arg(message).toUtf8();
    const QString documents = fw::AppPaths::documents();
    traceQueue().async([line, documents] {
        if (documents.isEmpty()) return;
        const QString path = QDir(documents).filePath(kNavigationTraceFileName);
        QFileInfo info(path);
        // The check precedes the append, so a file of exactly 262144 bytes still grows by one
        // line; the next call finds it over the limit and starts a new one.
        if (info.exists() && info.size() > kNavigationTraceLimit) QFile::remove(path);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;  // trace failures stay silent
        file.write(line);
        file.close();
    });
}

// An empty block run synchronously on a serial queue returns only after the lines queued before it
// are done.
void FWKNavigationTraceFlush() { traceQueue().sync([] {}); }

FWKNavigationController::FWKNavigationController(ViewController* root, QObject* parent)
    : NavigationController(root, parent) {}

FWKNavigationController::~FWKNavigationController() {
    // The id stays 0 when the view never loaded, since viewDidLoad() is where the observer is
    // registered.
    if (defaultsObserver_) ShellRemoveObserver(defaultsObserver_);
}

// Each setter runs only on a real difference, so repeated calls cost little. Without a window only
// the controller is updated; viewWillAppear() calls this again.
void FWKNavigationController::applyTessaryAppearance() {
    const InterfaceStyle style = TessaryInterfaceStyle();
    if (overrideUserInterfaceStyle() != style) setOverrideUserInterfaceStyle(style);
    if (Window* w = window())
        if (w->overrideUserInterfaceStyle() != style) w->setOverrideUserInterfaceStyle(style);
}

void FWKNavigationController::appearancePreferenceChanged() {
    // The controller may be destroyed before the queued call runs; the QPointer is then null and
    // the call does nothing.
    QPointer<FWKNavigationController> self(this);
    ShellRuntime().async([self] {
        if (self) self->applyTessaryAppearance();
    });
}

void FWKNavigationController::viewDidLoad() {
    NavigationController::viewDidLoad();
    applyTessaryAppearance();
    QPointer<FWKNavigationController> self(this);
    // The payload is ignored, so every posting of this notification leads to a theme check,
    // whichever setting changed.
    defaultsObserver_ = ShellObserve(fw::Defaults::kDidChangeNotification, [self](const QVariantMap&) {
        if (self) self->appearancePreferenceChanged();
    });
    setBarTintColor(Color::label());
}

void FWKNavigationController::viewWillAppear(bool animated) {
    NavigationController::viewWillAppear(animated);
    applyTessaryAppearance();
}

void FWKNavigationController::viewDidAppear(bool animated) {
    NavigationController::viewDidAppear(animated);
    notifyWorkspaceNavigation();
}

void FWKNavigationController::viewDidLayoutSubviews() {
    NavigationController::viewDidLayoutSubviews();
    ViewController* top = topViewController();
    const quint64 depth = static_cast<quint64>(count());
    // Depth matters as well as the top: going from [A, B, C] to [A, C] keeps C on top while the
    // depth falls from 3 to 2.
    if (top != observedTop_.data() || depth != observedDepth_) {
        // Stored before posting, so a listener that reads the observed values gets the new ones.
        observedTop_ = top;
        observedDepth_ = depth;
        notifyWorkspaceNavigation();
    }
}

// Posts at once and, during a transition, again from the coordinator's callback, so listeners can
// read the stack anew if the transition was cancelled.
void FWKNavigationController::notifyWorkspaceNavigation() {
    ShellPost(LumbraWorkspaceNavigationChanged, this);
    if (TransitionCoordinator* c = transitionCoordinator()) {
        QPointer<FWKNavigationController> self(this);
        c->animateAlongside([self](bool) {
            if (self) ShellPost(LumbraWorkspaceNavigationChanged, self.data());
        });
    }
}

void FWKNavigationController::pushViewController(ViewController* vc, bool animated) {
    if (!vc) return;
    if (tabBarController()) vc->setHidesBottomBarWhenPushed(false);
    HVShellRuntime& rt = ShellRuntime();
    const double start = rt.uptime();
    // The later callbacks hold only this name and the start time, so they don't depend on the
    // controller still existing.
    const QString name = vc->className();
    FWKNavigationTrace(QStringLiteral("push %1 begin").arg(name));
    NavigationController::pushViewController(vc, animated);
    notifyWorkspaceNavigation();
    // Evaluated at each call: a start of 12.000 and an uptime of 12.0345 give "34.5".
    auto ms = [start] { return QString::number((ShellRuntime().uptime() - start) * 1000.0, 'f', 1); };
    FWKNavigationTrace(QStringLiteral("push %1 returned %2ms").arg(name, ms()));
    rt.async([name, ms] { FWKNavigationTrace(QStringLiteral("push %1 next-main-turn %2ms").arg(name, ms())); });
    if (TransitionCoordinator* c = transitionCoordinator()) {
        c->animateAlongside([name, ms](bool cancelled) {
            FWKNavigationTrace(QStringLiteral("push %1 transition-ended %2ms cancelled=%3").arg(name, ms()).arg(cancelled ? 1 : 0));
        });
    }
}

ViewController* FWKNavigationController::popViewController(bool animated) {
    // The notice follows even when the base call removes nothing.
    ViewController* popped = NavigationController::popViewController(animated);
    notifyWorkspaceNavigation();
    return popped;
}

QList<ViewController*> FWKNavigationController::popToRootViewController(bool animated) {
    QList<ViewController*> popped = NavigationController::popToRootViewController(animated);
    notifyWorkspaceNavigation();
    return popped;
}

QList<ViewController*> FWKNavigationController::popToViewController(ViewController* vc, bool animated) {
    QList<ViewController*> popped = NavigationController::popToViewController(vc, animated);
    notifyWorkspaceNavigation();
    return popped;
}

void FWKNavigationController::setViewControllers(const QList<ViewController*>& vcs, bool animated) {
    // Same bottom bar rule as for a push, applied before the base call takes over the list.
    if (tabBarController())
        for (ViewController* vc : vcs)
            if (vc) vc->setHidesBottomBarWhenPushed(false);
    NavigationController::setViewControllers(vcs, animated);
    notifyWorkspaceNavigation();
}
