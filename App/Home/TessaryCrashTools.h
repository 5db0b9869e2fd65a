#pragma once
// TessaryCrashTools: offline crash analysis. The user picks an Apple JSON
// crash report, symbolicated here against the symbol archives of local
// builds, or a symbol archive (symbols.json), stored so later reports can
// be matched against it. Nothing leaves the device.

#include "Platform/UIKit/TableView.h"

#include <QByteArray>
#include <QString>

class TessaryCrashTools : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit TessaryCrashTools(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("TessaryCrashTools"); }

    void importCrash();
    void documentPicked(const QStringList& paths);

protected:
    void viewDidLoad() override;
};

// What importing these bytes gives: a stored symbol archive's note, or the
// analysis of a crash report against the build records in documents.
QString TessaryCrashImport(const QByteArray& bytes, const QString& documents);
