#pragma once
// The Linux sandbox's persistent environments: the runtime's state, the
// space its files and snapshots take, the built-in root's digest, the
// maintenance plan waiting for the next launch, the shared environment and
// the kept older ones, and the snapshots that can be restored. The page
// never changes an environment itself: it records plans that the runtime
// carries out at the next launch before the kernel starts, except deleting
// a snapshot, which the runtime does at once.

#include "Platform/UIKit/TableView.h"

#include <QVariantMap>

namespace hvai {

class LumbraEnvironmentPage final : public fw::ui::TableViewController {
    Q_OBJECT

public:
    LumbraEnvironmentPage(QString session, QString projectRoot);
    QString className() const override { return QStringLiteral("LumbraEnvironmentPage"); }

    const QString& session() const { return session_; }
    const QString& projectRoot() const { return projectRoot_; }
    const QVariantMap& inventory() const { return inventory_; }
    // True once an inventory has arrived since the last refresh began.
    bool loaded() const { return loaded_; }

    void refresh();
    // The confirmation that schedules one plan.
    void confirm(const QString& operation, const QString& key, const QString& snapshot);

    int numberOfSections(fw::ui::TableView*) override { return 4; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    QString titleForHeader(fw::ui::TableView*, int section) override;
    QString titleForFooter(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    QVariantList list(const char* key) const;
    QString environmentTitle(const QString& key) const;
    void maintainEnvironment(const QVariantMap& environment, QWidget* anchor);
    void snapshotActions(const QVariantMap& snapshot, QWidget* anchor);
    void deleteSnapshot(const QString& identifier);

    QString session_, projectRoot_;
    QVariantMap inventory_;
    bool loaded_ = false;
};

// The environment page for a session and its project folder (either may be
// empty).
fw::ui::ViewController* HVAIZIVEnvironmentController(const QString& session, const QString& projectRoot);

}  // namespace hvai
