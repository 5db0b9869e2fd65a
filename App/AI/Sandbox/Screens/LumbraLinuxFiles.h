#pragma once
// The file browser of one session's Linux sandbox: one guest folder per
// page, text files opened in the sandbox editor, new folders and empty text
// files, batch copy, move and rename inside /workspace, search by name and
// path, and the reviewed write-back of a whole folder of text files into the
// session's project. Every file step is a request to the runtime's file
// service; the project changes only through the toolbox after review.

#include "Platform/UIKit/TableView.h"

#include <QVariantList>

#include <memory>

namespace hvai {

class LumbraLinuxEditor;

class LumbraLinuxFiles final : public fw::ui::TableViewController {
    Q_OBJECT

public:
    LumbraLinuxFiles(QString session, QString root, QString path);
    ~LumbraLinuxFiles() override;
    QString className() const override { return QStringLiteral("LumbraLinuxFiles"); }

    const QString& session() const { return session_; }
    const QString& root() const { return root_; }
    const QString& path() const { return path_; }
    const QVariantList& items() const { return items_; }
    const QString& status() const { return status_; }
    bool busy() const { return busy_; }
    bool selecting() const { return selecting_; }
    LumbraLinuxEditor* reviewer() const { return reviewer_.get(); }

    void reload();
    void parent();
    void add();
    void selectFiles();
    void finishSelection();
    void batchMenu();
    void searchFiles();
    void reviewDirectory();
    void importFile();

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int) override { return int(items_.size()); }
    QString titleForFooter(fw::ui::TableView*, int) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;
    void didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) override;

protected:
    void viewDidLoad() override;

private:
    void updateTitle();
    void redraw();
    void create(const QString& kind);
    void openFile(const QVariantMap& item, QWidget* anchor);
    void batch(const QString& operation, const QStringList& paths);
    void restoreButtons();

    QString session_, root_, path_, status_;
    QVariantList items_, directoryFiles_;
    bool busy_ = false, selecting_ = false;
    std::unique_ptr<LumbraLinuxEditor> reviewer_;
};

// The browser page of the session's sandbox at /workspace.
fw::ui::ViewController* HVAIZIVFilesController(const QString& session, const QString& projectRoot);

}  // namespace hvai
