#pragma once
// The activity widget: draws the Live Activity of HVTaskAttributes from its
// content state alone, as the lock-screen presentation and the Dynamic
// Island presentations (expanded, compact, minimal). Tapping any of them
// opens "holvane://ai". HVActivityWidgets is the program's window: it shows
// the activity the activity centre publishes and follows its file.

#include "Frameworks/HVTaskActivity/HVActivityCenter.h"
#include "Frameworks/HVTaskActivity/HVTaskAttributes.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QFileSystemWatcher;
class QTimer;

namespace fw::ui {
class ActivityIndicator;
class ImageView;
class Label;
}  // namespace fw::ui

inline const QString kHVActivityWidgetURL = QStringLiteral("holvane://ai");

// "AI 会话" below 2, else "%lld 个会话处理中" with the count.
QString HVActivityCountText(qint64 count);
// "已处理 %lld 步" with the steps.
QString HVActivityStepsText(qint64 steps);

class HVActivityWidget : public QWidget {
    Q_OBJECT
public:
    enum class Presentation { LockScreen, Expanded, Compact, Minimal };
    explicit HVActivityWidget(Presentation presentation, QWidget* parent = nullptr);

    Presentation presentation() const { return presentation_; }
    void setState(const HVTaskAttributes::ContentState& state);
    const HVTaskAttributes::ContentState& state() const { return state_; }

    // Where a tap goes (the widget URL); tests record it.
    std::function<void(const QUrl&)> onOpenURL;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void build();
    Presentation presentation_;
    HVTaskAttributes::ContentState state_;
    QPointer<fw::ui::ImageView> symbol_;
    QPointer<fw::ui::ImageView> trailingSymbol_;
    QPointer<fw::ui::Label> title_;
    QPointer<fw::ui::Label> stage_;
    QPointer<fw::ui::Label> count_;
    QPointer<fw::ui::Label> steps_;
    QPointer<fw::ui::ActivityIndicator> progress_;
};

class HVActivityWidgets : public QWidget {
    Q_OBJECT
public:
    // path: the centre's state file (empty: the standard one).
    explicit HVActivityWidgets(const QString& path = {}, QWidget* parent = nullptr);
    // Reads the file again and shows the newest activity (or none).
    void refresh();
    bool hasActivity() const { return hasActivity_; }
    QList<HVActivityWidget*> presentations() const;
    std::function<void(const QUrl&)> onOpenURL;

private:
    QString path_;
    bool hasActivity_ = false;
    QList<HVActivityWidget*> views_;
    QPointer<QWidget> empty_;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* timer_ = nullptr;
};
