#pragma once
// The AI session list: every session or those of one project, pinned first
// and newest first, with search, create, rename, pin, delete, association
// with a project and export. Store calls of every list page run one at a
// time on the "holvane.ai.home" queue; the page lives on the main thread.

#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/TableView.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace fw::ui {
class SearchController;
class BarButtonItem;
}  // namespace fw::ui

class HVAISessionHome : public fw::ui::TableViewController {
    Q_OBJECT
public:
    using ProjectsCallback = std::function<QVariantList()>;
    using OpenCallback = std::function<void(const QVariantMap& session)>;
    using AssociateCallback = std::function<void(const QVariantMap& session, const QVariantMap& project)>;
    HVAISessionHome(const QString& scope, ProjectsCallback projects, OpenCallback open, AssociateCallback associate);
    ~HVAISessionHome() override;
    QString className() const override { return QStringLiteral("HVAISessionHome"); }

    QString scope;  // empty: every session
    ProjectsCallback projects;
    OpenCallback open;
    AssociateCallback associate;
    QVariantList records;
    QVariantList visible;
    quint64 revision = 0;
    fw::ui::SearchController* search = nullptr;
    fw::ui::BarButtonItem* createButton = nullptr;

    void reload();
    void filter();
    void refreshLiveIndicators();
    void create();
    void change(const QVariantMap& changes, const QVariantMap& record);
    void renameSession(const QVariantMap& record);
    void deleteSession(const QVariantMap& record);
    void associateRecord(const QVariantMap& record);
    void requestExport(const QVariantMap& record);

    // Data source.
    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(visible.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* t, fw::ui::IndexPath ip) override;
    fw::ui::SwipeConfiguration trailingActions(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    std::vector<fw::ui::MenuAction> contextMenu(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    QString projectName(const QVariantMap& record) const;
    std::shared_ptr<fw::DispatchTimer> liveTimer_;
    quint64 importObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The serial queue of the session list pages.
fw::DispatchQueue& HomeQueue();

HVAISessionHome* HVAISessionHomeController(const QString& scope, HVAISessionHome::ProjectsCallback projects,
                                           HVAISessionHome::OpenCallback open, HVAISessionHome::AssociateCallback associate);

// Exports one session as an archive: the choice of attachments, then the
// archive built in the background and handed to the share sheet.
void HVAISessionArchiveShare(fw::ui::ViewController* host, const QVariantMap& record);

// Where opening a session leads: the chat screen installs its opener at
// launch; without one, opening does nothing.
using HVAISessionOpener = std::function<void(fw::ui::ViewController* from, const QVariantMap& session, fw::ui::ViewController* editor)>;
using HVAISessionAssociator = std::function<void(fw::ui::ViewController* from, const QVariantMap& session, const QVariantMap& project)>;
void HVAISetSessionOpener(HVAISessionOpener opener);
void HVAISetSessionAssociator(HVAISessionAssociator associator);
void HVAIOpenSession(fw::ui::ViewController* from, const QVariantMap& session, fw::ui::ViewController* editor);
void HVAIAssociateSession(fw::ui::ViewController* from, const QVariantMap& session, const QVariantMap& project);
