#pragma once
// The share extension's screen: takes the shared items in (receive), shows
// progress and the outcome, opens the app through HVShareLauncher once the
// job lies in the shared container, offers manual export when there is no
// container, and shows a copyable diagnostics report.

#include "Extensions/Share/HVShareItemProvider.h"
#include "Extensions/Share/HVShareLauncher.h"
#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

inline const QString kHVShareErrorDomain = QStringLiteral("Holvane.Share");

// Whether the provider can deliver a file URL, a folder or data.
bool HVShareProviderHasFile(const HVShareItemProvider& provider);
// A local readable copy: done(url, name, {}) or ({}, {}, error), exactly
// once; the URL is valid only while done runs.
void HVShareLoadFile(const std::shared_ptr<HVShareItemProvider>& provider,
                     std::function<void(const QUrl& url, const QString& name, const fw::Error& error)> done);

class ShareViewController : public fw::ui::ViewController {
    Q_OBJECT
public:
    explicit ShareViewController(std::shared_ptr<HVShareExtensionContext> context, QObject* parent = nullptr);
    ~ShareViewController() override;

    // The primary open method ("modernResponder"). On Linux the app is
    // reached by starting "fernwick <url>" (the running instance takes the
    // URL over its single-instance socket); FERNWICK_SHARE_OPENER names
    // another program to start instead. Tests replace it.
    HVShareLauncher::OpenMethod primaryOpen;

    // Intake state (guarded: per-item steps run on provider threads).
    QString receivePhase() const;
    QList<QStringList> providerTypes() const;
    quint64 files() const;
    quint64 bytes() const;
    fw::Error failure() const;
    QString temporary() const;
    QList<QUrl> exportURLs() const;
    QString readyJob() const;

    bool appeared() const { return appeared_; }
    bool finishing() const { return finishing_; }
    quint64 presentationGeneration() const { return presentationGeneration_; }
    std::shared_ptr<HVShareLauncher> launcher() const { return launcher_; }

    fw::ui::Label* status() const { return status_; }
    fw::ui::ImageView* receiveIcon() const { return receiveIcon_; }
    fw::ui::Button* diagnostic() const { return diagnostic_; }
    fw::ui::Button* openButton() const { return openButton_; }
    fw::ui::Button* exportButton() const { return exportButton_; }
    fw::ui::Button* done() const { return done_; }
    fw::ui::ActivityIndicator* spinner() const { return spinner_; }

    void receive();
    void showRecovery();
    void showDiagnostics();
    QVariantMap diagnosticsReport() const;
    void openHost();
    void doneShare();
    void exportFiles();
    void documentPickerWasCancelled();
    void documentPickerDidPick(const QStringList& paths);

protected:
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    void finalStep(const QString& base, const QString& staging, const QString& job, bool container);
    void launcherUpdated(const QVariantMap& snapshot);
    void setStatusText(const QString& text);

    std::shared_ptr<HVShareExtensionContext> context_;
    std::shared_ptr<HVShareLauncher> launcher_;
    bool appeared_ = false;
    bool finishing_ = false;
    quint64 presentationGeneration_ = 0;

    // Shared with the per-item steps, which may outlive a call.
    struct State {
        mutable std::mutex mu;
        QString receivePhase;
        QList<QStringList> providerTypes;
        quint64 files = 0;
        quint64 bytes = 0;
        fw::Error failure;
        QString temporary;
        QList<QUrl> exportURLs;
        QList<QUrl> staged;
        QString readyJob;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();

    QPointer<fw::ui::Label> status_;
    QPointer<fw::ui::ImageView> receiveIcon_;
    QPointer<fw::ui::Button> diagnostic_;
    QPointer<fw::ui::Button> openButton_;
    QPointer<fw::ui::Button> exportButton_;
    QPointer<fw::ui::Button> done_;
    QPointer<fw::ui::ActivityIndicator> spinner_;
};
