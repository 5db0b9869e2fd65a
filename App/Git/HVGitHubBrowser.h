#pragma once
// The repository browser: the repositories a service account can see
// (through HVGitHubRepositories), filtered by name, or a new private one;
// the choice goes back to the source-control page through connect.

#include "App/Git/HVGitHubRepositories.h"
#include "Platform/UIKit/TableView.h"

#include <functional>
#include <memory>

namespace fwk {

class HVGitHubBrowser : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVGitHubBrowser(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVGitHubBrowser"); }

    QVariantMap account;
    std::function<void(const QVariantMap& repository, const QVariantMap& account)> connect;
    std::shared_ptr<HVGitHubRepositories> client;
    QVariantList repositories;
    QVariantList filtered;
    QPointer<fw::ui::SearchController> search;
    bool busy = false;

    QString token() const;
    void loadRepositories();
    void create();
    void connectRepository(const QVariantMap& repository);
    void setWorking(bool working);
    void updateSearchResults();

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(filtered.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
};

}  // namespace fwk
