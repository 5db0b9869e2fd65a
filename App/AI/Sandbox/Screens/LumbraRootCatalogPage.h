#pragma once
// The official root file system versions: whether each one's archive is
// here and verified, downloading the downloadable one, deleting a
// download, and asking the runtime to prepare a version and switch the
// shared environment to it at the next launch.

#include "Platform/UIKit/TableView.h"

#include <QVariantMap>

namespace hvai {

class LumbraRootCatalogPage final : public fw::ui::TableViewController {
    Q_OBJECT

public:
    explicit LumbraRootCatalogPage(QString session);
    QString className() const override { return QStringLiteral("LumbraRootCatalogPage"); }

    const QString& session() const { return session_; }
    bool downloading() const { return downloading_; }
    double progress() const { return progress_; }
    const QVariantMap& cache() const { return cache_; }
    void cancel();

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    fw::ui::SwipeConfiguration trailingActions(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    void refreshEntry(const QString& identifier);
    void remove(const QString& identifier);
    void prepare(const QVariantMap& entry);
    void schedule(const QString& identifier);

    QString session_;
    QVariantMap cache_;  // identifier -> cache information
    bool downloading_ = false;
    double progress_ = 0;
};

fw::ui::ViewController* HVAIZIVRootCatalogController(const QString& session);

}  // namespace hvai
