#pragma once
// TessaryCreate: the new-project form. Five fields (name, package id,
// author, version, target bundle id) and a template choice (Objective-C,
// Logos, pure dynamic library); "创建" writes the project into a hidden
// staging folder inside Projects, renames it into place and replaces the
// form by the new project's editor.

#include "Platform/UIKit/TableView.h"

#include <QList>
#include <QString>

namespace fw::ui {
class SegmentedControl;
class TextField;
}  // namespace fw::ui

class TessaryCreate : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit TessaryCreate(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("TessaryCreate"); }

    QList<fw::ui::TextField*> fields;
    fw::ui::SegmentedControl* kind = nullptr;

    void createProject();

protected:
    void viewDidLoad() override;
};

// The Debian package identifier rule of the project settings (lower case).
bool TessaryPackageIdentifierOK(const QString& identifier);
