// One key press in the editor screen, from the key event until the text
// view has laid out and painted the change (the events it posted are run
// too): on a minified line of about 1.9 MB and, for comparison, in a file
// of 20 000 short lines. Counter key_ms = the time per key press.

#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTextCursor>

#include <benchmark/benchmark.h>

namespace {

struct Project {
    QTemporaryDir home;
    QString root;
    Project() {
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        root = fwk::Projects() + "/Typing";
        QDir().mkpath(root);
        fwk::JSONWrite(QVariantMap{{"name", "Typing"}, {"package", false}, {"sources", QVariantList{"Main.m"}}},
                       root + "/Quillfold.json");
        fw::Files::writeAtomically(root + "/Main.m", "int main(void) { return 0; }\n");
        QByteArray line;
        while (line.size() < 1900000) line += "a=b+1;c(d,e);";
        fw::Files::writeAtomically(root + "/min.js", line + "\n");
        QByteArray lines;
        for (int i = 0; i < 20000; ++i) lines += "    value = compute(value, " + QByteArray::number(i) + ");\n";
        fw::Files::writeAtomically(root + "/Many.m", lines);
    }
};

Project& project() {
    static Project p;
    return p;
}

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void Type(benchmark::State& state, const char* file, int position) {
    Project& p = project();
    fw::ui::Window window;
    auto* editor = new fwk::TessaryEditor;
    editor->setRoot(p.root);
    window.setRootViewController(new fw::ui::NavigationController(editor));
    window.resize(420, 860);
    window.makeKeyAndVisible();
    settle(200);
    editor->openFile(file);
    settle(3000);
    if (editor->filename() != file) {
        state.SkipWithError("the file did not open");
        return;
    }
    QTextCursor cursor = editor->editor->textCursor();
    cursor.setPosition(position);
    editor->editor->setTextCursor(cursor);
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QApplication::sendEvent(editor->editor, &press);
        editor->editor->viewport()->repaint();
        QApplication::processEvents();
        total += double(t.nsecsElapsed()) / 1e6;
        ++n;
    }
    state.counters["key_ms"] = total / n;
    // The typed text arrived where it was typed.
    const QString text = editor->editor->modelText();
    if (text.mid(position, n) != QString(n, QLatin1Char('x'))) state.SkipWithError("the keys did not land in place");
    settle(1500);  // the save the typing scheduled
}

void TypeOnALongLine(benchmark::State& state) { Type(state, "min.js", 900000); }
void TypeAmongShortLines(benchmark::State& state) { Type(state, "Many.m", 400000); }

}  // namespace

BENCHMARK(TypeOnALongLine)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(TypeAmongShortLines)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
