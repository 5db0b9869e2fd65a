#pragma once
// The project's source-control page: one table screen for the basic and the
// advanced main page and for the list pages "提交历史", "分支" and
// "合并冲突". The page runs at most one git operation at a time through
// run() (work on the git queue, a progress header and a cancel button while
// it runs, the answer back on the main queue) and reloads its data on every
// appearance, after each change and when an automatic archive of its project
// was made. HVGitMergeEditor is the sheet in which a conflict is merged by
// hand. HVGitClone (the clone page) is a page of the same kind.

#include "App/Git/FWKGitService.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QProgressBar>
#include <QVariant>

#include <functional>
#include <memory>

namespace fwk {

class HVGitDiff;
class HVGitGuideView;

class HVGitPanel : public fw::ui::TableViewController {
    Q_OBJECT
public:
    using Work = std::function<QVariant(fw::Error* error)>;
    using Done = std::function<void(const QVariant& result)>;

    explicit HVGitPanel(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    ~HVGitPanel() override;
    QString className() const override { return QStringLiteral("HVGitPanel"); }

    std::shared_ptr<FWKGitService> git;
    std::function<void()> changed;
    QString mode;
    bool advanced = false;
    QVariantMap snapshot;
    QVariantList items;
    bool busy = false;
    bool refreshing = false;
    bool refreshPending = false;

    QVariantList files() const;

    // ---- state, loading and the runner
    void run(const QString& title, Work work, Done done);
    void mutate(const QString& title, std::function<bool(fw::Error* error)> work);
    virtual void reload();
    void cancel();
    QLabel* progressLabel() const { return progressLabel_; }
    QProgressBar* progressBar() const { return progressBar_; }

    // ---- taps and file actions
    void pushMode(const QString& list);
    void openAdvanced();
    void stage(const QVariantMap& file, bool remove);
    void showDiff(const QString& path, const QString& revision, bool staged);
    void restoreRevision(const QString& revision);
    void restore(const QString& path, const QString& revision, fw::ui::ViewController* host);
    void commit();
    // The file row's menu: select, unselect, staged diff.
    std::vector<fw::ui::MenuAction> fileMenu(int index);

    // ---- branches, conflicts, menus
    void branchMenu(const QVariantMap& branch);
    void newBranch();
    void syncMenu();
    void menu();
    void conflict(const QVariantMap& entry);
    void manualConflict(const QVariantMap& entry, fw::ui::ViewController* host);

    // ---- remotes, accounts, upload, download, sync
    void basicMenu();
    void remote();
    void githubAccount();
    void accountForOrigin(const QString& origin);
    void browseGitHub(const QVariantMap& account);
    void manualRemote();
    void transfer(const QString& operation);
    void chooseUpstream();
    void publishNewBranch();
    void synchronize();
    void showFailure(const fw::Error& error);
    // The text of the failure alert: a cancelled operation's own text, else
    // the error's message.
    virtual QString failureText(const fw::Error& error) const;

    // Data source.
    int numberOfSections(fw::ui::TableView* table) override;
    int numberOfRows(fw::ui::TableView* table, int section) override;
    QString titleForHeader(fw::ui::TableView* table, int section) override;
    QString titleForFooter(fw::ui::TableView* table, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    std::vector<fw::ui::MenuAction> contextMenu(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void willDisplayCell(fw::ui::TableView* table, QWidget* cell, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;
    // The right bar items of the page when no operation runs.
    virtual void restoreItems();
    void redraw();
    bool isTop() const;
    // The table header when no operation runs.
    virtual QWidget* makeGuide();
    // The git settings page the page opens (project: this project's).
    virtual fw::ui::ViewController* settingsController(bool project);

private:
    void createProgress();
    void archiveChanged(const fw::Notification& note);
    void lock(bool locked);

    QPointer<QWidget> progressHeader_;
    QPointer<QLabel> progressLabel_;
    QPointer<QProgressBar> progressBar_;
    fw::ObserverToken observer_{};
    bool observing_ = false;
};

HVGitPanel* FWKGitController(const QString& root, std::function<void()> changed);

class HVGitMergeEditor : public fw::ui::ViewController {
    Q_OBJECT
public:
    HVGitMergeEditor();
    QString className() const override { return QStringLiteral("HVGitMergeEditor"); }
    QVariantMap conflict;
    QPointer<fw::ui::TextView> text;
    std::function<void(const QString& merged)> save;

    void done();
    void close();

protected:
    void viewDidLoad() override;
};

class HVGitClone : public HVGitPanel {
    Q_OBJECT
public:
    HVGitClone();
    QString className() const override { return QStringLiteral("HVGitClone"); }
    QString projects;
    std::function<void(const QString& folder)> completion;

    void begin();
    void reload() override;
    // The name rule of the clone form.
    static bool validName(const QString& name);

    int numberOfSections(fw::ui::TableView* table) override;
    int numberOfRows(fw::ui::TableView* table, int section) override;
    QString titleForHeader(fw::ui::TableView* table, int section) override;
    QString titleForFooter(fw::ui::TableView* table, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void restoreItems() override;
    // The target of a failed clone no longer exists: credentials of a clone
    // come from the stored repository credential or the default account,
    // which the global settings manage.
    fw::ui::ViewController* settingsController(bool project) override;
    // A cancelled clone keeps nothing, which the engine's own message says.
    QString failureText(const fw::Error& error) const override { return error.message; }
};

HVGitClone* FWKGitCloneController(const QString& projects, std::function<void(const QString& folder)> completion);

}  // namespace fwk
