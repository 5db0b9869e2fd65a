#pragma once
// FWKArticle: a read-only reader for help texts and licences: a header
// card (symbol, kicker, title, subtitle), then chapters of paragraphs with
// optional step numbers and link rows that open web pages. A contents
// button jumps to a chapter.

#include "Platform/UIKit/TableView.h"

#include <QVariantList>
#include <QVariantMap>

class FWKArticle : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit FWKArticle(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("FWKArticle"); }

    QString articleTitle;
    QString subtitle;
    QString symbol;
    QVariantList chapters;
    bool licenseLayout = false;
    // Per chapter: {"text", "number"} paragraph rows and {"link"} rows.
    QList<QVariantList> rows;

    void contents();
    static QList<QVariantList> deriveRows(const QVariantList& chapters, bool licenseLayout);

    int numberOfSections(fw::ui::TableView*) override { return int(chapters.size()) + 1; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    QWidget* viewForHeader(fw::ui::TableView*, int section) override;
    double heightForHeader(fw::ui::TableView*, int section) override { return section == 0 ? 12 : -1; }
    double heightForFooter(fw::ui::TableView*, int) override { return 12; }
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;
};

FWKArticle* FWKHelpArticle(const QString& title, const QString& subtitle, const QString& symbol, const QVariantList& chapters);
// The bundle's HelpArticles/articles.json entry for the title, else a
// licence article (texts naming "许可：" and "来源："), else a reference article.
FWKArticle* FWKHelpTextArticle(const QString& title, const QString& text);
