#pragma once
// TessaryHome: the project list. One screen class serves three pages:
// the home page of the first tab (welcome header, the three most recently
// saved projects, a link to all of them), the all-projects page (search,
// multi-selection, the way into the trash) and the trash page (restore).
// Every page lists projects from a background scan ordered by last save;
// opening, moving to and from the trash and sharing are operations of the
// same screen (TessaryHomeOpen.cpp, TessaryHomeTrash.cpp,
// TessaryHomeShare.cpp). A project is its folder's absolute path.

#include "App/Home/TessaryProjectScan.h"
#include "Platform/UIKit/TableView.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

namespace fwk {
class FWKGitLease;
class FWKProjectImporter;
class TessaryEditor;
}  // namespace fwk

namespace fw::ui {
class NavigationController;
class SearchController;
}  // namespace fw::ui

class QWidget;

class TessaryHome : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit TessaryHome(fw::ui::TableStyle style = fw::ui::TableStyle::Grouped);
    ~TessaryHome() override;
    QString className() const override { return QStringLiteral("TessaryHome"); }

    // Set before the view loads.
    bool allProjects = false;
    bool trashMode = false;

    bool selectionMode = false;
    bool sharingProject = false;
    quint64 reloadGeneration = 0;
    QStringList recent;
    QStringList visibleProjects;
    QHash<QString, quint64> projectFileCounts;
    QHash<QString, QDateTime> saveDates;
    QHash<QString, QString> projectNames;
    QSet<QString> dynamicLibraries;
    QSet<QString> selectedProjects;
    fw::ui::SearchController* projectSearch = nullptr;
    QString pendingProject;
    QPointer<fwk::TessaryEditor> loadingEditor;
    fwk::FWKProjectImporter* importer = nullptr;

    // ---- list
    void reloadProjects();
    void applyProjectFilter();
    void updateProjectActions();
    void toggleSelection();
    void toggleProject(const QString& path);
    void selectAllProjects();
    void showAllProjects();
    void showTrash();
    void createProject();
    void editProject(const QString& path);
    void updateSearchResults();
    // The list shown by this page (recent, or the search result).
    const QStringList& shownProjects() const { return allProjects ? visibleProjects : recent; }
    // Told after every applied scan result (tests, the benchmark).
    std::function<void()> onReloaded;

    // ---- opening
    void openSelectedProject(const QString& path);
    void didDismissSearchController();
    void openProject();
    void importLocalProject();
    void openProjectTerminal();
    // The open in progress marker on the navigation view (tag 8048).
    static constexpr int kOpenOverlayTag = 8048;
    QWidget* openOverlay() const;

    // ---- trash
    void deleteProject(const QString& path);
    void deleteProjectConfirmed(const QString& path);
    void deleteSelectedProjects();
    void restoreProject(const QString& path);

    // ---- sharing
    void shareProject(const QString& path);
    void shareProject(const QString& path, bool sourceOnly);

    // Table data source.
    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    double heightForRow(fw::ui::TableView*, fw::ui::IndexPath) override { return 76; }
    QString titleForHeader(fw::ui::TableView*, int) override { return {}; }
    QString titleForFooter(fw::ui::TableView*, int) override;
    QWidget* viewForHeader(fw::ui::TableView*, int) override;
    double heightForHeader(fw::ui::TableView*, int) override;
    fw::ui::SwipeConfiguration trailingActions(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    fw::ui::SwipeConfiguration leadingActions(fw::ui::TableView*, fw::ui::IndexPath) override { return {}; }
    void didSelectRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidLayoutSubviews() override;

private:
    // Runs work with the project lock; retried for a second before the
    // busy alert (with busyText) is shown.
    void withProjectLease(const QString& busyText, std::function<void(std::unique_ptr<fwk::FWKGitLease>)> work,
                          int attempts = 20);
    void moveToTrash(const QString& path, std::unique_ptr<fwk::FWKGitLease> lease);
    void moveBack(const QString& path, const QVariantMap& info, const QString& name, std::unique_ptr<fwk::FWKGitLease> lease);
    void applyListing(quint64 generation, const fwk::TessaryProjectListing& listing);
    void takeListing(const fwk::TessaryProjectListing& listing);
    QString displayName(const QString& path) const;
    QWidget* makeWelcomeHeader();
    QWidget* welcome_ = nullptr;
    QElapsedTimer drawn_;  // since the rows were last drawn from a scan
    quint64 foregroundObserver_ = 0;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Opens a project folder in the editor on that navigation stack at once,
// without the list's overlay (received projects, the agent).
void TessaryOpenProject(fw::ui::NavigationController* nav, const QString& root);

// Puts a project folder's name at the front of TessaryRecent (at most 20).
void RecordRecent(const QString& path);
