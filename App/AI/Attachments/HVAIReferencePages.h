#pragma once
// The reference pickers (the places to pick from, then a searchable file
// tree of one place in which up to 80 files are ticked, or the folder shown
// is granted) and the preview of one attachment as the model receives it.

#include "Platform/UIKit/TableView.h"

#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace fw::ui {
class Label;
class SearchController;
}

namespace hvai {

using HVAIReferenceCompletion = std::function<void(const QVariantList& items)>;

class HVAIReferenceSources : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIReferenceSources(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIReferenceSources"); }
    QVariantList sources;  // {root, name, detail}
    HVAIReferenceCompletion completion;
    void close();

protected:
    void viewDidLoad() override;
};

class HVAIReferenceTree : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIReferenceTree(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIReferenceTree"); }
    QString root, source, prefix;
    std::optional<QVariantList> files;  // set by the creator on deeper levels
    QVariantList filtered;
    std::shared_ptr<QSet<QString>> selected;  // shared by every level of one place
    fw::ui::Label* summary = nullptr;
    bool loading = false;
    HVAIReferenceCompletion completion;

    void rebuildRows(const QString& query);
    void updateSummary();
    void importSelected();
    void selectRow(int index);

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void reloadTable();
    void finish(const QVariantList& items);
    QString searchText() const;
    fw::ui::SearchController* search_ = nullptr;
};

// The places to pick from: the current project, its latest build results,
// the other local projects and the app's Documents folder.
HVAIReferenceSources* HVAIAttachmentBrowser(const QString& currentRoot, const QVariantList& projects, HVAIReferenceCompletion completion);

class HVAIReferencePreview : public fw::ui::ViewController {
    Q_OBJECT
public:
    QString className() const override { return QStringLiteral("HVAIReferencePreview"); }
    QVariantMap entry;
    QWidget* content = nullptr;  // the picture or text shown once resolved

protected:
    void viewDidLoad() override;
};

HVAIReferencePreview* HVAIAttachmentPreview(const QVariantMap& item);

}  // namespace hvai
