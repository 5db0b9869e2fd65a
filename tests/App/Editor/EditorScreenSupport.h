#pragma once
// Driving the editor's screens headless: a project copied from the bundle's
// samples into this test process's Documents, a window with a navigation
// controller, the recording presenter and waiting on the main queue.

#include "tests/support/Spin.h"
#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(" | ").toStdString() << ']'; }
QT_END_NAMESPACE

namespace editortest {

// Runs the main queue and its timers until done() holds or seconds pass.
template <typename F>
bool runUntil(F done, int seconds = 20) {
    return SpinUntil(done, seconds * 1000);
}

inline void pump(int milliseconds = 50) { Spin(milliseconds); }

inline void writeText(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(fw::Files::writeAtomically(path, bytes)) << path.toStdString();
}

// Points the app at the build's bundle; a build without one (the sanitizer
// build makes no bundle) gets the source tree's samples as its resources.
inline QString bundleSample(const QString& name) {
    const QString given = QString::fromUtf8(qgetenv("FERNWICK_BUNDLE"));
    if (given.isEmpty() || !QFileInfo::exists(given + "/" + name))
        qputenv("FERNWICK_BUNDLE", QFileInfo::exists(FERNWICK_BINARY_DIR "/bin/bundle/" + name)
                                       ? QByteArray(FERNWICK_BINARY_DIR "/bin/bundle")
                                       : QByteArray(FERNWICK_SOURCE_DIR "/Resources/Samples"));
    return QString::fromUtf8(qgetenv("FERNWICK_BUNDLE")) + "/" + name;
}

// A copy of one of the source tree's samples in Documents/Projects with a manifest.
inline QString copySample(const QString& sample, const QString& name, const QVariantMap& manifest) {
    const QString root = QDir(fwk::Projects()).filePath(name);
    const QString source = QStringLiteral(FERNWICK_SOURCE_DIR "/Resources/Samples/") + sample;
    QDir().mkpath(root);
    for (const QString& file : QDir(source).entryList(QDir::Files))
        fw::Files::writeAtomically(root + "/" + file, fw::Files::readFile(source + "/" + file));
    fwk::JSONWrite(manifest, root + "/Quillfold.json");
    return QFileInfo(root).canonicalFilePath();
}

// One editor on screen in a window of a phone's size.
struct Screen {
    fw::ui::RecordingPresenter presenter;
    fw::ui::Window window;
    fw::ui::NavigationController* nav = nullptr;
    QPointer<fwk::TessaryEditor> editor;

    explicit Screen(const QString& root, QSize size = {420, 860}) {
        auto* e = new fwk::TessaryEditor;
        e->setRoot(root);
        editor = e;
        nav = new fw::ui::NavigationController(e);
        window.setRootViewController(nav);
        window.resize(size);
        window.makeKeyAndVisible();
        pump(100);
    }
    // Types at the end of the shown text through the text view.
    void typeAtEnd(const QString& text) {
        QTextCursor cursor = editor->editor->textCursor();
        cursor.movePosition(QTextCursor::End);
        editor->editor->setTextCursor(cursor);
        editor->editor->textCursor().insertText(text);
    }
    bool highlighted() { return !editor->syntaxSpans().isEmpty(); }
    QString screenshot(const QString& name) {
        const QString path = QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/editor-") + name + ".png";
        QDir().mkpath(QFileInfo(path).path());
        pump(30);
        fw::ui::saveScreenshot(&window, path);
        return path;
    }
};

}  // namespace editortest
