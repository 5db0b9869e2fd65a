#pragma once
// TessaryAbout: the app's version and the manual update check, the
// built-in help texts, the compatibility rule catalogue, each project's
// repair history, the toolchain and device facts, and the notices of the
// open-source components with their licence texts.

#include "Platform/UIKit/TableView.h"

#include <QVariantList>

class TessaryAbout : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit TessaryAbout(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("TessaryAbout"); }

    void showText(const QString& text, const QString& title);
    void chooseHistory();
    void historyForProject(const QString& root);
    void willDisplayCell(fw::ui::TableView*, QWidget* cell, fw::ui::IndexPath) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidLayoutSubviews() override;

private:
    void reload();
    // Looks up the release site's host again; the version row offers the
    // update check only while it resolves.
    void checkReleaseHost();
};

// The component records of ThirdPartyNotices/components.json (empty when
// missing or malformed).
QVariantList ThirdPartyComponents();
QString RuleCatalogText();
// The repair history text of one project.
QString TessaryRepairHistoryText(const QString& root);
// The article text of a component record.
QString TessaryComponentNotice(const QVariantMap& component);
