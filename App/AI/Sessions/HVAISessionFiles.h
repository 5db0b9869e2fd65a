#pragma once
// The local files of one AI session (attachments, generated files, header
// exports, builds, project files) from the session resource index: filter
// by category, search, open text, share, browse folders (granted ones
// too) and jump to the message a file came from. Browsing only: nothing is
// sent to the model.

#include "Platform/UIKit/TableView.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace fw::ui {
class SearchController;
class SegmentedControl;
class BarButtonItem;
}  // namespace fw::ui

namespace hvai {

class HVAISessionFiles : public fw::ui::TableViewController {
    Q_OBJECT
public:
    HVAISessionFiles();
    ~HVAISessionFiles() override;
    QString className() const override { return QStringLiteral("HVAISessionFiles"); }

    QVariantMap session;
    QString projectRoot;
    std::optional<QString> directory;
    QVariantMap directoryGrant;
    QString boundary;
    QVariantList items;
    QVariantList filtered;
    std::function<void(const QString& messageID)> locateMessage;
    QString category;
    QString sourceMessageID;
    quint64 refreshGeneration = 0;
    fw::ui::SegmentedControl* categories = nullptr;
    fw::ui::SearchController* search = nullptr;
    fw::ui::BarButtonItem* refreshButton = nullptr;

    void refresh();
    void filter();
    void categoryChanged();
    void openEntry(int row);

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(filtered.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QString titleForFooter(fw::ui::TableView*, int) override;
    void didSelectRow(fw::ui::TableView* t, fw::ui::IndexPath ip) override;
    std::vector<fw::ui::MenuAction> contextMenu(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    bool validateGrant();
    void share(const QString& path);
    quint64 observer_ = 0;
};

HVAISessionFiles* HVAISessionFilesController(const QVariantMap& session, const QString& projectRoot);
HVAISessionFiles* HVAISessionFilesControllerWithNavigation(const QVariantMap& session, const QString& projectRoot,
                                                           std::function<void(const QString& messageID)> locate);

}  // namespace hvai
