#pragma once
// Feedback: the editor sheet (a text of 10 to 200 characters and up to 3
// photos) and what the settings hub posts: the text as a markdown message,
// then each photo, one by one, to the group-robot webhook. Delivered parts
// are not sent again on a retry.
//
// The webhook is a setting: the user default "TessaryFeedbackEndpoint" (a
// whole address), else the robot address with the key under
// "TessaryFeedbackWebhookKey". Nothing is built in: with neither set the
// editor says feedback is not set up, and nothing is sent.

#include "Platform/UIKit/Controls.h"

#include <QDateTime>
#include "Platform/UIKit/ViewController.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class QHBoxLayout;
class QPushButton;

inline constexpr qint64 kFeedbackPhotoLimit = 2 * 1024 * 1024;

unsigned TessaryFeedbackLength(const QString& text);
std::optional<QByteArray> TessaryFeedbackImageData(const QString& file);
QString TessaryDeviceName();
// The hardware name the kernel reports (uname's machine: "aarch64",
// "x86_64", a phone's model identifier); empty when it cannot be read.
QString TessaryMachineName();
// The address feedback goes to; empty (not valid) when none is set up.
QUrl TessaryFeedbackEndpoint();
// What the feedback page says when no address is set up, and where to set it.
QString TessaryFeedbackNotSetUpText();
// The markdown of the text message.
QString TessaryFeedbackMarkdown(const QString& draft, const QDateTime& now);

class TessaryFeedbackEditor : public fw::ui::ViewController {
    Q_OBJECT
public:
    TessaryFeedbackEditor();
    QString className() const override { return QStringLiteral("TessaryFeedbackEditor"); }

    QString draft;
    QList<QByteArray> photos;
    QPointer<fw::ui::TextView> input;
    QPointer<fw::ui::Label> counter;
    QPointer<QWidget> photoStrip;
    QPointer<QPushButton> addPhoto;
    bool loadingPhotos = false;
    // Whether a feedback address is set up; without one nothing can be sent.
    bool configured = true;
    std::function<void(const QString&)> changed;
    std::function<void(const QList<QByteArray>&)> photosChanged;
    std::function<void()> submit;

    void cancel();
    void send();
    void pickPhotos();
    void refreshPhotos();
    void textViewDidChange();
    // Picked image files, prepared off the main thread, then merged.
    void picked(const QStringList& files);
    bool canSend() const;

protected:
    void viewDidLoad() override;

private:
    fw::ui::BarButtonItem* sendItem_ = nullptr;
};
