#pragma once
// Document and folder pickers, the share sheet and the pasteboard.
//
// DocumentPickerViewController (our UIDocumentPickerViewController) is a
// screen: present it like any other. Once it is on screen it asks the
// process-wide `PickerBackend` for the user's choice; when the answer comes
// it dismisses itself and then calls `onPick(paths)` (absolute paths) or
// `onCancel()`. Modes: Open (files; `allowsMultipleSelection`), OpenFolder,
// ExportCopy (the user picks a folder, the `exportPaths` are copied into it;
// an existing name gets " 2", " 3", ... before its extension; `onPick` gets
// the copies).
//
// The default backend is a QFileDialog inside the picker's sheet. Tests install a
// `ScriptedPickerBackend`: it records every request and answers from a queue
// (`answer(paths)` / `cancel()` when the queue was empty at request time).
//
// ActivityViewController is the share sheet: items are file paths or texts.
// It offers "存储到文件" (save a copy through the export picker),
// "在文件夹中显示" (opens the folder of the first file through
// Application::openURL; not for files in the app's temporary folder, which
// their owners remove once the sheet completes) and "拷贝" (texts to the
// pasteboard), and "取消".
// `perform(activity)` runs one of them ("saveToFiles", "openFolder",
// "copy"); `onComplete(activity, completed)` is told afterwards. Presenters
// record it as a share request with its items.
//
// Pasteboard::general(): `string()` / `setString()` on the clipboard (an
// in-process copy stands in where the platform has no clipboard).

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/ViewController.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <deque>
#include <functional>
#include <optional>

namespace fw::sys {

struct PickerRequest {
    enum class Mode { Open, OpenFolder, ExportCopy };
    Mode mode = Mode::Open;
    QString title;
    QStringList nameFilters;  // e.g. "*.zip"; empty: any file
    bool allowsMultipleSelection = false;
    QString directory;        // where the dialog starts
};

class PickerBackend {
public:
    virtual ~PickerBackend() = default;
    static PickerBackend& current();
    static void install(PickerBackend* backend);  // nullptr: the file dialog
    // Calls done exactly once with the chosen paths (empty: cancelled).
    // host: the picker's view (the default backend shows its dialog there).
    virtual void run(const PickerRequest& request, QWidget* host, std::function<void(QStringList)> done);
};

class ScriptedPickerBackend : public PickerBackend {
public:
    ScriptedPickerBackend();
    ~ScriptedPickerBackend() override;
    void run(const PickerRequest& request, QWidget* host, std::function<void(QStringList)> done) override;
    // Queued answers, used in order by the next requests.
    void enqueue(QStringList paths) { queue_.push_back(std::move(paths)); }
    // Answers the pending request (false: none is pending).
    bool answer(const QStringList& paths);
    bool cancel() { return answer({}); }
    bool hasPending() const { return bool(pending_); }
    const std::vector<PickerRequest>& requests() const { return requests_; }

private:
    std::deque<QStringList> queue_;
    std::function<void(QStringList)> pending_;
    std::vector<PickerRequest> requests_;
    PickerBackend* previous_ = nullptr;
};

class DocumentPickerViewController : public ui::ViewController {
    Q_OBJECT
public:
    explicit DocumentPickerViewController(PickerRequest request, QObject* parent = nullptr);
    static DocumentPickerViewController* forExporting(const QStringList& paths, QObject* parent = nullptr);
    const PickerRequest& request() const { return request_; }
    QStringList exportPaths;
    std::function<void(const QStringList& paths)> onPick;
    std::function<void()> onCancel;
    QVariantMap presentationSummary() const override;

protected:
    void viewDidAppear(bool animated) override;
    void loadView() override;

private:
    void finish(const QStringList& paths);
    PickerRequest request_;
    bool asked_ = false;
    bool finished_ = false;
};

// Copies files into folder without replacing anything; returns the copies
// (empty with the error filled on the first failure; copies made before it
// are removed).
QStringList CopyIntoFolder(const QStringList& paths, const QString& folder, Error* error = nullptr);

class ActivityViewController : public ui::ViewController {
    Q_OBJECT
public:
    explicit ActivityViewController(QVariantList items, QObject* parent = nullptr);
    const QVariantList& items() const { return items_; }
    QStringList filePaths() const;
    QStringList texts() const;
    std::function<void(const QString& activity, bool completed)> onComplete;
    // Runs an activity as the user's tap would ("saveToFiles", "openFolder",
    // "copy", "cancel"); false when it does not apply to the items.
    bool perform(const QString& activity);
    QVariantMap presentationSummary() const override;
    void backdropTapped() override { perform(QStringLiteral("cancel")); }

protected:
    void loadView() override;

private:
    void complete(const QString& activity, bool completed);
    QVariantList items_;
    bool done_ = false;
};

class Pasteboard {
public:
    static Pasteboard& general();
    QString string() const;
    void setString(const QString& text);
    bool hasStrings() const { return !string().isEmpty(); }

private:
    QString fallback_;
};

}  // namespace fw::sys
