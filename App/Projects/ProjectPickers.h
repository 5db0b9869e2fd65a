#pragma once
// The two table screens of the import: walking the app's Documents folder
// to open one folder as a project, and choosing one of several projects
// found in an archive. They report through their callbacks only.

#include "Platform/UIKit/TableView.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace fwk {

class FWKLocalFolders : public fw::ui::TableViewController {
    Q_OBJECT
public:
    FWKLocalFolders();
    QString directory;
    QString boundary;
    QVariantList entries;  // {"name", "directory"}
    std::function<void(const QString& folder)> selected;

    void choose();
    void cancel();
    QString emptyText() const { return emptyText_; }
    fw::ui::BarButtonItem* openButton() const { return open_; }
    QString className() const override { return QStringLiteral("FWKLocalFolders"); }

protected:
    void viewDidLoad() override;

private:
    void load();
    QString emptyText_;
    fw::ui::BarButtonItem* open_ = nullptr;
};

class FWKArchiveProjectList : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit FWKArchiveProjectList(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QVariantList projects;
    std::function<void(const QVariantMap& project)> selected;
    std::function<void()> cancelled;
    bool completed = false;

    void choose(int row);
    void cancel();
    QString className() const override { return QStringLiteral("FWKArchiveProjectList"); }

protected:
    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;
};

}  // namespace fwk
