#pragma once
// HVClassDumpController: the page on which the user exports Objective-C
// headers by hand. A picked IPA or Mach-O file is copied into a private
// temporary folder, dumped on a background queue into a new ClassDump- job
// folder with a progress bar and a cancel path, zipped into
// Documents/ClassDumpExports, published as a readable copy, and every image
// found is listed. The share button builds a ZIP with a readable name.
// Nothing of the picked file is executed or uploaded.

#include "Platform/Foundation/Progress.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QProgressBar;

class HVClassDumpController : public fw::ui::ViewController, public fw::ui::TableDataSource {
    Q_OBJECT
public:
    HVClassDumpController();
    QString className() const override { return QStringLiteral("HVClassDumpController"); }

    // Called once, on the main queue, after a successful job with the index
    // plus "jobID" and "outputDirectory".
    std::function<void(const QVariantMap&)> completion;
    std::shared_ptr<fw::Progress> operation;
    QPointer<QProgressBar> bar;
    QPointer<fw::ui::Label> status;
    QPointer<fw::ui::Button> pick;
    QPointer<fw::ui::TableView> table;
    QPointer<fw::ui::BarButtonItem> shareItem;
    std::optional<QVariantMap> result;
    QString jobID;

    void close();
    void selectFile();
    void share();
    void documentPicked(const QStringList& paths);

    int numberOfSections(fw::ui::TableView*) override { return 1; }
    int numberOfRows(fw::ui::TableView*, int section) override;
    fw::ui::TableCell cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) override;

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    void finishJob(std::optional<QVariantMap> jobResult, const QString& error);
};

HVClassDumpController* HVAIClassDumpControllerWithCompletion(std::function<void(const QVariantMap&)> completion);
HVClassDumpController* HVAIClassDumpController();
