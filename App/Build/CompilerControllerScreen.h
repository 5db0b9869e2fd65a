#pragma once
// The self-test screen of the build engine: a bare build console with run,
// import and export, shown when the app starts with "--self-test" or
// "--self-test-project".

#include "App/Build/CompilerController.h"
#include "Platform/UIKit/ViewController.h"

#include <QStringList>

namespace fw::ui {
class TextView;
}

namespace fw::build {

class CompilerControllerScreen : public ui::ViewController, public CompilerControllerView {
    Q_OBJECT
public:
    explicit CompilerControllerScreen(QStringList launchArguments = {}, QObject* parent = nullptr);
    ~CompilerControllerScreen() override;

    CompilerController& engine() { return engine_; }
    // The import side of the engine (the import flow installs it): the
    // left bar button and "--self-test-project" call these.
    std::function<void()> importSource;
    std::function<void(const QString& folder)> importURLs;

    // Shares the files of the engine's last build record.
    void exportResult();

    ui::BarButtonItem* runItem() const { return run_; }
    ui::BarButtonItem* importItem() const { return import_; }
    ui::BarButtonItem* exportItem() const { return export_; }

    // CompilerControllerView
    void setConsoleText(const QString& text) override;
    QString consoleText() const override;
    void setRunEnabled(bool enabled) override;
    void setImportEnabled(bool enabled) override;
    void setExportEnabled(bool enabled) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    CompilerController engine_;
    QStringList arguments_;
    ui::TextView* console_ = nullptr;
    ui::BarButtonItem* run_ = nullptr;
    ui::BarButtonItem* import_ = nullptr;
    ui::BarButtonItem* export_ = nullptr;
};

}  // namespace fw::build
