#pragma once
// Showing differences: HVReviewPatch makes a unified patch of two texts held
// in memory (libgit2's buffer diff), and HVGitDiff is the page that shows a
// note and a patch, optionally with one action (apply a restore, resolve a
// conflict) supplied by the opener.
//
// The page builds the payload its renderer draws ({"patch", "note",
// "title", "compact", "dark", "conflict"}); the app's web renderer of the
// bundle page GitDiff/index.html comes through HVGitPageServices. Without
// one the page shows the note and the patch as plain text.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace fwk {

QString HVReviewPatch(const QString& oldText, const QString& newText, const QString& path);
// A file header line ("diff --git ", "--- ", "+++ ") with git's octal byte
// escapes decoded; every other line unchanged.
QString DisplayPatchHeader(const QString& line);

class HVGitDiff : public fw::ui::ViewController {
    Q_OBJECT
public:
    HVGitDiff();
    QString className() const override { return QStringLiteral("HVGitDiff"); }

    QString content;
    bool compact = false;
    std::function<void(double height)> contentHeightChanged;
    QString primaryLabel;
    std::function<void(HVGitDiff* page)> primary;
    QVariantMap conflict;
    bool loaded = false;

    // The action of the right bar button.
    void apply();
    // The note and the processed patch of content, and the whole payload.
    static void split(const QString& content, QString* note, QString* patch);
    static QString displayPatch(const QString& patch);
    QVariantMap payload() const;
    // The plain-text view when no web renderer is installed.
    fw::ui::TextView* textView() const { return text_; }

    // Called by the renderer: the render call ended (ok: without error),
    // and the document height of a compact page was measured.
    void renderFinished(bool ok);
    void heightMeasured(double height);
    // Set by the renderer: runs a script in the rendered page.
    std::function<void(const QString& script)> runScript;
    fw::ui::ActivityIndicator* loadingIndicator() const { return loading_; }
    QLabel* failureLabel() const { return failure_; }

    void traitCollectionDidChange() override;

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    QPointer<fw::ui::TextView> text_;
    QPointer<fw::ui::ActivityIndicator> loading_;
    QPointer<QLabel> failure_;
};

// The web renderer of the diff page (GitDiff/index.html of the bundle in a
// web view); the app installs it at launch with HVGitInstallWebDiff.
QWidget* HVGitDiffWebView(HVGitDiff* page, const QVariantMap& payload);
void HVGitInstallWebDiff();

}  // namespace fwk
