#pragma once
// The app's navigation controller: applies the user's theme, leaves the
// bottom bar to the root tabs, posts LumbraWorkspaceNavigationChanged after
// every change of its stack and times every push into a trace file in
// Documents.

#include "Platform/UIKit/NavigationController.h"

#include <QPointer>

inline const QString LumbraWorkspaceNavigationChanged = QStringLiteral("LumbraWorkspaceNavigationChanged");
inline const QString kNavigationTraceFileName = QStringLiteral("navigation-performance.log");
constexpr qint64 kNavigationTraceLimit = 262144;

class FWKNavigationController : public fw::ui::NavigationController {
    Q_OBJECT
public:
    explicit FWKNavigationController(fw::ui::ViewController* root = nullptr, QObject* parent = nullptr);
    ~FWKNavigationController() override;

    void applyTessaryAppearance();
    void appearancePreferenceChanged();
    void pushViewController(fw::ui::ViewController* vc, bool animated = true) override;
    fw::ui::ViewController* popViewController(bool animated = true) override;
    QList<fw::ui::ViewController*> popToRootViewController(bool animated = true) override;
    QList<fw::ui::ViewController*> popToViewController(fw::ui::ViewController* vc, bool animated = true) override;
    void setViewControllers(const QList<fw::ui::ViewController*>& vcs, bool animated = false) override;
    void notifyWorkspaceNavigation();

    fw::ui::ViewController* workspaceObservedTop() const { return observedTop_; }
    quint64 workspaceObservedDepth() const { return observedDepth_; }

    QString className() const override { return QStringLiteral("FWKNavigationController"); }

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidLayoutSubviews() override;

private:
    QPointer<fw::ui::ViewController> observedTop_;
    quint64 observedDepth_ = 0;
    quint64 defaultsObserver_ = 0;
};

// Appends one line "%.3f %@\n" (uptime, message) to the trace file on the
// trace queue, deleting a file above the size limit first.
void FWKNavigationTrace(const QString& message);
// Waits until every queued trace line is written (tests).
void FWKNavigationTraceFlush();
