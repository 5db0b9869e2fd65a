#pragma once
// Package sources of the sandbox's apt, pip and npm: each known source is
// measured with an anonymous HEAD request from the app, and one can be
// applied to the session's Linux environment by a short guest command that
// keeps a backup of the configuration it replaces. Nothing is installed.

#include "Platform/UIKit/TableView.h"

#include <QHash>
#include <QVariantList>

#include <memory>
#include <optional>

namespace fw {
class HttpTask;
}

namespace hvai {

// The sources {group, name, url (probe), command}, in page order.
QVariantList MirrorSources();
// Tests point the page at sources of their own (an empty list: the real
// ones); only test programs link it.
void LumbraSetMirrorSourcesForTesting(const QVariantList& sources);

class LumbraMirrorPage final : public fw::ui::TableViewController {
    Q_OBJECT

public:
    explicit LumbraMirrorPage(QString session);
    ~LumbraMirrorPage() override;
    QString className() const override { return QStringLiteral("LumbraMirrorPage"); }

    const QVariantList& sources() const { return sources_; }
    QString result(const QString& url) const { return results_.value(url); }
    void probe();
    std::optional<QVariantMap> fastest(const QString& group) const;

    int numberOfSections(fw::ui::TableView*) override { return 3; }
    int numberOfRows(fw::ui::TableView*, int section) override { return int(rows(section).size()) + 1; }
    QString titleForHeader(fw::ui::TableView*, int section) override { return group(section); }
    QString titleForFooter(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    static QString group(int section);
    QVariantList rows(int section) const;
    void apply(const QVariantMap& source);

    QString session_;
    QVariantList sources_;
    QHash<QString, QString> results_;
    QHash<QString, double> latencies_;
    quint64 generation_ = 0;
    QList<std::shared_ptr<fw::HttpTask>> tasks_;
};

fw::ui::ViewController* HVAIZIVMirrorController(const QString& session);

}  // namespace hvai
