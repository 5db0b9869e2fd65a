#pragma once
// The sandbox pages through the app's own launch: a project created from
// the list, its editor's terminal button, the web terminal page on the
// project's session. Pages further on are reached from there.

#include "HomeLaunchFixture.h"
#include "TerminalScript.h"

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Home/TessaryCreate.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/WebKit/WebView.h"

class SandboxLaunch : public HomeLaunch {
protected:
    // Creates the project and opens its terminal page; false on the way.
    bool openTerminal(const QString& name) {
        QPushButton* b = button(list, "home-create");
        if (!b) return false;
        b->click();
        if (!SpinUntil([&] { return qobject_cast<TessaryCreate*>(top()); })) return false;
        auto* form = qobject_cast<TessaryCreate*>(top());
        form->fields[0]->setText(name);
        form->fields[1]->setText("com.example." + name.toLower());
        form->navigationItem()->rightBarButtonItems().first()->trigger();
        if (!SpinUntil([&] { return qobject_cast<fwk::TessaryEditor*>(top()) != nullptr; }, 20000)) return false;
        editor = qobject_cast<fwk::TessaryEditor*>(top());
        fw::ui::BarButtonItem* terminal = nullptr;
        for (fw::ui::BarButtonItem* item : editor->navigationItem()->rightBarButtonItems())
            if (item->accessibilityIdentifier() == QLatin1String("project-linux-terminal")) terminal = item;
        if (!terminal) return false;
        terminal->trigger();
        if (!SpinUntil([&] { return qobject_cast<hvai::LumbraTerminalPage*>(top()) != nullptr; }, 10000)) return false;
        page = qobject_cast<hvai::LumbraTerminalPage*>(top());
        return SpinUntil([&] { return page->ready(); }, 20000);
    }
    // Runs a command in the shared Linux environment and waits for its
    // output (or the runtime's error).
    QString guest(const QString& command, const QString& session = QStringLiteral("tools-setup"), int seconds = 120) {
        QString out;
        bool done = false;
        hvai::HVAIZIVRuntime::shared().execute(command, session, seconds, {}, [&](const std::optional<QVariantMap>& r, const fw::Error& e) {
            out = r ? r->value(QStringLiteral("output")).toString() : e.describe();
            done = true;
        });
        EXPECT_TRUE(SpinUntil([&] { return done; }, (seconds + 10) * 1000));
        return out;
    }
    QVariant eval(const QString& script) { return Eval(page->web(), script); }
    QString screen() { return Screen(page->web()); }
    void type(const QString& text) { Type(page->web(), text); }
    bool shows(const QString& text, int ms = 30000) {
        return SpinUntil([&] { return screen().contains(text); }, ms);
    }

    fwk::TessaryEditor* editor = nullptr;
    hvai::LumbraTerminalPage* page = nullptr;
};
