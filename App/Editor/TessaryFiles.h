#pragma once
// The project files page (every file of a project with its kind, time and
// folder; search, two sort orders, open, share, rename, delete) and
// ChangeProjectFile, the rename or delete of one project file under the
// project lock that keeps the manifest's explicit file references in step.
// FileSymbol, FileColor and BuildDate are the small shared rules of this
// page and the build results page.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/TableView.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>

#include <functional>
#include <optional>

namespace fwk {

// Renames (newPath set) or deletes (nothing) a regular file of the project.
bool ChangeProjectFile(const QString& root, const QString& path, const std::optional<QString>& newPath, fw::Error* error);

QString FileSymbol(const QString& path);
fw::ui::Color FileColor(const QString& path);
QString BuildDate(const std::optional<QDateTime>& date);

class TessaryFiles : public fw::ui::TableViewController {
    Q_OBJECT
public:
    TessaryFiles();
    QString className() const override { return QStringLiteral("TessaryFiles"); }

    QString root;
    std::function<void(const QString& path)> selection;
    std::function<void(const QString& old, const std::optional<QString>& renamed)> changed;
    bool readOnly = false;
    QStringList files;
    QStringList visibleFiles;
    QHash<QString, QDateTime> modificationDates;
    fw::ui::SegmentedControl* sortControl = nullptr;
    fw::ui::SearchController* fileSearch = nullptr;
    QString pendingFile;
    // True once the first scan has been taken over.
    bool loaded = false;

    void sortChanged();
    void sortFilesByModification();
    void updateFileTitle();
    void updateSearchResults();
    void finishSelection(const QString& path);
    void fileChanged(const QString& old, const std::optional<QString>& renamed);
    void shareFile(const QString& path);
    void renameFile(const QString& path);
    void renameConfirmed(const QString& path, const QString& name);
    void deleteFile(const QString& path);

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(visibleFiles.size()); }
    fw::ui::TableCell cellForRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    fw::ui::SwipeConfiguration trailingActions(fw::ui::TableView* table, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    void message(const QString& title, const QString& text);
};

}  // namespace fwk
