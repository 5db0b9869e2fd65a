#pragma once
// Driving the git pages headless: a project repository (GitTestSupport.h),
// a window with a navigation controller, the recording presenter, the
// in-memory keychain and waiting on the main queue.

#include "tests/support/Spin.h"
#include "App/Git/HVGitDiff.h"
#include "App/Git/HVGitKit.h"
#include "App/Git/HVGitPanel.h"
#include "App/Git/HVGitSettings.h"
#include "GitTestSupport.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <memory>

namespace pagetest {

template <typename F>
bool RunUntil(F done, int seconds = 30) {
    return SpinUntil(done, seconds * 1000);
}

inline void Pump(int milliseconds = 60) { Spin(milliseconds); }

class PageTest : public gittest::ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        memory = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(memory);
        QVariantMap global = fwk::FWKGitPreferences::global();
        global.insert("name", QStringLiteral("Ann"));
        global.insert("email", QStringLiteral("ann@example.com"));
        fwk::FWKGitPreferences::saveGlobal(global);
    }
    void TearDown() override {
        window.setRootViewController(nullptr);
        // Let queued git work finish and every screen let go be deleted.
        auto drained = std::make_shared<std::atomic<bool>>(false);
        fwk::FWKGitService::queue().async([drained] { drained->store(true); });
        RunUntil([drained] { return drained->load(); });
        for (int i = 0; i < 3; ++i) {
            Pump(20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        fw::SecretStore::setStandard(nullptr);
        ProjectTest::TearDown();
    }

    void show(fw::ui::ViewController* root) {
        nav = new fw::ui::NavigationController(root);
        window.setRootViewController(nav);
        window.resize(420, 860);
        window.makeKeyAndVisible();
        Pump(100);
    }

    // Waits until a panel has neither a load nor an operation running.
    bool settle(fwk::HVGitPanel* page) {
        Pump(30);
        return RunUntil([page] { return page && !page->busy && !page->refreshing; });
    }

    fwk::HVGitPanel* topPanel() const { return qobject_cast<fwk::HVGitPanel*>(nav->topViewController()); }

    // The row of a table screen whose title is text (section -1: none).
    static fw::ui::IndexPath find(fw::ui::TableViewController* page, const QString& text) {
        fw::ui::TableView* table = page->tableView();
        for (int s = 0; s < page->numberOfSections(table); ++s)
            for (int r = 0; r < page->numberOfRows(table, s); ++r)
                if (page->cellForRow(table, {s, r}).text == text) return {s, r};
        return {-1, -1};
    }
    static QStringList titles(fw::ui::TableViewController* page, int section) {
        QStringList out;
        fw::ui::TableView* table = page->tableView();
        for (int r = 0; r < page->numberOfRows(table, section); ++r) out << page->cellForRow(table, {section, r}).text;
        return out;
    }
    void tapRow(fw::ui::TableViewController* page, const QString& text) {
        const fw::ui::IndexPath ip = find(page, text);
        ASSERT_GE(ip.section, 0) << text.toStdString();
        page->didSelectRow(page->tableView(), ip);
        Pump(40);
    }

    // The topmost presentation still on screen.
    QString topTitle() const { return presenter.top() ? presenter.top()->title : QString(); }
    QString topMessage() const { return presenter.top() ? presenter.top()->message : QString(); }
    QStringList topActions() const { return presenter.top() ? presenter.top()->actions : QStringList(); }
    bool tap(const QString& title) {
        const bool ok = presenter.tap(title);
        Pump(60);
        return ok;
    }
    // The form on top of the presented sheet, if any.
    fwk::HVGitForm* form() const {
        auto* sheet = qobject_cast<fw::ui::NavigationController*>(presenter.topViewController());
        return sheet ? qobject_cast<fwk::HVGitForm*>(sheet->topViewController()) : nullptr;
    }
    void submit(const QStringList& values) {
        fwk::HVGitForm* f = form();
        ASSERT_NE(f, nullptr) << "no form on screen";
        // A null text leaves the field as it is.
        for (int i = 0; i < values.size(); ++i)
            if (!values[i].isNull()) f->setValue(i, values[i]);
        f->save();
        Pump(80);
    }

    QString screenshot(const QString& name) {
        const QString file = QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/git-") + name + ".png";
        QDir().mkpath(QFileInfo(file).path());
        Pump(30);
        fw::ui::saveScreenshot(&window, file);
        return file;
    }

    std::shared_ptr<fw::MemorySecretStore> memory;
    fw::ui::RecordingPresenter presenter;
    fw::ui::Window window;
    fw::ui::NavigationController* nav = nullptr;
};

}  // namespace pagetest
