/*
 * Drives the editor against real files in a temporary project: typing, autosave, drafts, conflicts
 * with changes on disk, reloading and highlighting. A save goes through when the file still holds
 * the content the edit started from; otherwise the editor keeps its text, reports a conflict and
 * leaves the file alone until one of the two ways out is called. Autosave and retries run on
 * timers, so tests that depend on them spin the event loop with runUntil. Drafts and editor state
 * live in hidden .tessary- files in the project root, which the tests also read and plant
 * directly.
 */
#include "App/Editor/TessaryEditor.h"

#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using fwk::TessaryEditor;

// Runs the main queue and its timers until done() holds (or a generous cap
// passes, which then fails the following expectations).
template <typename F>
void runUntil(F done) {
    QDeadlineTimer cap(20000);
    while (!done() && !cap.hasExpired()) {
        // Both are needed: processEvents fires Qt timers such as the autosave pause,
        // drainMainQueue runs blocks posted to the main queue.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        fw::drainMainQueue();
        QThread::msleep(2);
    }
}

QByteArray bytesOf(const QString& path) { return fw::Files::readFile(path); }

// Creates missing parent folders first. A failing ASSERT here leaves just this helper, not the
// calling test.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(fw::Files::writeAtomically(path, bytes)) << path.toStdString();
}

// Lists files directly in root, not in subfolders. QDir::Hidden is needed because the backups and
// refused drafts start with a dot.
QStringList entries(const QString& root, const QString& prefix) {
    return QDir(root).entryList({prefix + "*"}, QDir::Files | QDir::Hidden);
}

// Gives each test its own small project and records what the editor would have shown: alerts as
// "title|text" and the number of conflict prompts.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The temporary folder may be reached through a symbolic link; the canonical path keeps
        // later path comparisons from depending on that.
        root = QFileInfo(dir.path()).canonicalFilePath();
        write(root + "/Tweak.x", "%hook SpringBoard\n%end\n");
        write(root + "/Sources/Hooks.xm", "%ctor { %init; }\n");
        write(root + "/Makefile", "TWEAK_NAME = Quiet\n");
        write(root + "/control", "Package: com.example.quiet\nName: Quiet Bar\n");
    }
    // The callbacks capture the fixture, so an editor must not outlive its test. presentConflict
    // just counts and never answers, which leaves the conflict open until the test resolves it.
    std::unique_ptr<TessaryEditor> makeEditor() {
        auto editor = std::make_unique<TessaryEditor>(root);
        editor->message = [this](const QString& title, const QString& text) { alerts << title + "|" + text; };
        editor->presentConflict = [this] { ++conflicts; };
        return editor;
    }
    QTemporaryDir dir;
    QString root;
    QStringList alerts;
    int conflicts = 0;
};

TEST_F(EditorTest, TypingSavesAfterPauseAndRemovesDraft) {
    auto editor = makeEditor();
    editor->openFile("Tweak.x");
    ASSERT_EQ(editor->text(), "%hook SpringBoard\n%end\n");
    EXPECT_EQ(editor->status(), "已保存于本机");
    // Stands for a keystroke: the call carries the whole new text. It marks the editor dirty at
    // once, while the write waits for a pause in typing.
    editor->textViewDidChange("%hook SpringBoard\n// 改了\n%end\n");
    EXPECT_TRUE(editor->dirty());
    EXPECT_EQ(editor->status(), "正在保存…");
    runUntil([&] { return !editor->dirty(); });
    EXPECT_EQ(bytesOf(root + "/Tweak.x"), QString("%hook SpringBoard\n// 改了\n%end\n").toUtf8());
    EXPECT_EQ(editor->status(), "已保存于本机");
    EXPECT_EQ(editor->statusColor(), TessaryEditor::StatusColor::Secondary);
    EXPECT_TRUE(QFile::exists(root + "/.tessary-state.json"));
    editor.reset();  // lets the draft queue finish its removal
    EXPECT_FALSE(QFile::exists(root + "/.tessary-draft.json"));
}

TEST_F(EditorTest, ChangeOnDiskMakesConflictAndKeepMineBacksUp) {
    auto editor = makeEditor();
    editor->openFile("Tweak.x");
    editor->textViewDidChange("mine\n");
    write(root + "/Tweak.x", "%hook SpringBoard\n%end!\n");  // one byte differs from the start
    // The first save finds the foreign change and prompts; the second fails as well but must not
    // prompt again, as the first prompt has not been answered.
    EXPECT_FALSE(editor->save());
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(conflicts, 1);  // one alert while it is on screen
    EXPECT_EQ(editor->status(), "外部修改冲突 · 当前编辑已保留");
    EXPECT_EQ(editor->statusColor(), TessaryEditor::StatusColor::Red);
    EXPECT_EQ(bytesOf(root + "/Tweak.x"), "%hook SpringBoard\n%end!\n");
    EXPECT_TRUE(editor->dirty());

    // Resolves the conflict for the editor's side: "mine\n" goes to the file, and the version it
    // replaces survives in a hidden .bak file.
    editor->keepMyChanges();
    EXPECT_FALSE(editor->dirty());
    EXPECT_EQ(bytesOf(root + "/Tweak.x"), "mine\n");
    const QStringList backups = entries(root, ".tessary-conflict-");
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(backups[0].endsWith(".bak"));
    EXPECT_EQ(bytesOf(root + "/" + backups[0]), "%hook SpringBoard\n%end!\n");
}

TEST_F(EditorTest, SaveCopyAndReloadKeepsBothVersions) {
    struct Case {
        const char* file;
        const char* prefix;
        const char* suffix;
    };
    // The copy keeps the extension at its end. Makefile has none, so its copy ends in a bare dot.
    const Case cases[] = {{"Sources/Hooks.xm", "Hooks-conflict-", ".xm"}, {"Makefile", "Makefile-conflict-", "."}};
    for (const Case& c : cases) {
        auto editor = makeEditor();
        editor->openFile(c.file);
        editor->textViewDidChange("my text\n");
        write(root + "/" + c.file, "their text\n");
        // The failed save puts the editor into conflict. saveCopyAndReload then resolves it for
        // the disk's side: the disk text is loaded and the typed text goes to a copy.
        EXPECT_FALSE(editor->save());
        editor->saveCopyAndReload();
        EXPECT_FALSE(editor->dirty()) << c.file;
        EXPECT_EQ(editor->text(), "their text\n");
        EXPECT_EQ(editor->filename(), c.file);
        // Sources/Hooks.xm is the telling case: its copy is looked for in root, not in Sources.
        const QStringList copies = entries(root, c.prefix);  // in the project folder itself
        ASSERT_EQ(copies.size(), 1) << c.file;
        EXPECT_TRUE(copies[0].endsWith(c.suffix)) << copies[0].toStdString();
        EXPECT_EQ(bytesOf(root + "/" + copies[0]), "my text\n");
        EXPECT_EQ(editor->status(), "当前编辑已另存：" + copies[0]);
    }
}

TEST_F(EditorTest, DraftSurvivesRelaunch) {
    {
        auto editor = makeEditor();
        editor->openFile("Sources/Hooks.xm");
        editor->textViewDidChange("%ctor { %init(Draft); }\n");
        // Writes the draft now instead of waiting for its timer.
        editor->flushDraft();
    }  // closes without saving, as a crash after the draft would
    // Proves that closing did not save, so the new text can come from nowhere but the draft.
    ASSERT_EQ(bytesOf(root + "/Sources/Hooks.xm"), "%ctor { %init; }\n");
    const QVariantMap draft = fwk::FWKReadDraft(root);
    ASSERT_EQ(draft.value("file").toString(), "Sources/Hooks.xm");

    auto editor = makeEditor();
    // Has to be set before openFile, which takes the text from the draft when the file matches and
    // then clears it, so that the draft is applied once.
    editor->pendingDraft = draft;
    editor->openFile("Sources/Hooks.xm");
    EXPECT_EQ(editor->text(), "%ctor { %init(Draft); }\n");
    EXPECT_TRUE(editor->dirty());
    EXPECT_EQ(editor->status(), "已恢复草稿 · 等待保存");
    EXPECT_TRUE(editor->pendingDraft.isEmpty());
    // Goes through without a conflict because the file has not changed since the draft recorded
    // its base.
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(bytesOf(root + "/Sources/Hooks.xm"), "%ctor { %init(Draft); }\n");
}

TEST_F(EditorTest, RestoredDraftConflictsWhenDiskMovedOn) {
    // A base that is no longer on disk, and one that is not Base64 at all.
    for (const char* base : {"JWN0b3IgeyB9Cg==", "%%%not base64"}) {
        write(root + "/.tessary-draft.json",
              fw::JSON::write(QVariantMap{{"file", "Tweak.x"}, {"text", "draft\n"}, {"base", base}}));
        auto editor = makeEditor();
        editor->pendingDraft = fwk::FWKReadDraft(root);
        editor->openFile("Tweak.x");
        EXPECT_EQ(editor->text(), "draft\n");
        EXPECT_FALSE(editor->save()) << base;
        EXPECT_EQ(editor->status(), "外部修改冲突 · 当前编辑已保留");
        EXPECT_EQ(bytesOf(root + "/Tweak.x"), "%hook SpringBoard\n%end\n");
    }
}

TEST_F(EditorTest, InvalidDraftsAreMovedAside) {
    // Spaces between JSON tokens are legal, so this padding makes a draft that is refused for its
    // size and not for its syntax.
    const QByteArray big(17 * 1024 * 1024, ' ');
    // In order: too large, an absolute path, a path that leaves the project, a base that is not a
    // string, no text, an array at the top level, and no JSON at all.
    const QList<QByteArray> drafts = {
        "{\"file\": \"Tweak.x\", \"text\": \"x\"" + big + "}",
        R"({"file": "/etc/passwd", "text": "x"})",
        R"({"file": "../outside.x", "text": "x"})",
        R"({"file": "Tweak.x", "text": "x", "base": 7})",
        R"({"file": "Tweak.x"})",
        R"(["file", "text"])",
        "not json",
    };
    for (const QByteArray& bytes : drafts) {
        write(root + "/.tessary-draft.json", bytes);
        EXPECT_TRUE(fwk::FWKReadDraft(root).isEmpty()) << bytes.left(60).toStdString();
        // A refused draft is renamed and not deleted, so its text can still be recovered and the
        // next launch does not meet it again.
        EXPECT_FALSE(QFile::exists(root + "/.tessary-draft.json"));
    }
    // Seven refusals in quick succession must leave seven files, so the new names may not collide.
    EXPECT_EQ(entries(root, ".tessary-draft-invalid-").size(), drafts.size());
    // A draft of a file that does not exist yet is fine.
    write(root + "/.tessary-draft.json", R"({"file": "New/File.x", "text": "x"})");
    EXPECT_EQ(fwk::FWKReadDraft(root).value("file").toString(), "New/File.x");
    EXPECT_TRUE(fwk::FWKReadDraft(dir.filePath("missing")).isEmpty());
}

TEST_F(EditorTest, BusyLockRetriesUntilReleased) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, release = false;
    // Plays a running Git operation: takes the lease, reports it through held, and keeps it until
    // release is set. The lock is declared after the lease, so the mutex is freed first when the
    // thread ends.
    std::thread git([&] {
        auto lease = fwk::FWKGitLease::acquire();
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        // Without this wait the save below could run before the thread owns the lease, and would
        // succeed. The predicate also covers a notification sent before the wait began.
        changed.wait(lock, [&] { return held; });
    }
    auto editor = makeEditor();
    editor->openFile("Tweak.x");
    editor->textViewDidChange("while git works\n");
    // The save must give up at once and not block the main thread. These are EXPECTs because an
    // early return would destroy a thread not yet joined, which ends the process.
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(editor->status(), "Git 正在处理，稍后重试保存");
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    git.join();
    // Nobody calls save again; the editor's own retry has to write the text once the lease is
    // free.
    runUntil([&] { return !editor->dirty(); });
    EXPECT_EQ(bytesOf(root + "/Tweak.x"), "while git works\n");
}

TEST_F(EditorTest, SaveFailuresKeepTheText) {
    auto editor = makeEditor();
    editor->openFile("Tweak.x");
    editor->textViewDidChange("kept\n");
    // A missing file counts as a failed save and not as a conflict, so no prompt is counted below.
    QFile::remove(root + "/Tweak.x");
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(editor->status(), "保存失败，请导出源码或重试");
    EXPECT_EQ(editor->statusColor(), TessaryEditor::StatusColor::Red);
    EXPECT_EQ(conflicts, 0);
    EXPECT_TRUE(editor->dirty());
    EXPECT_EQ(editor->text(), "kept\n");
    EXPECT_FALSE(QFile::exists(root + "/Tweak.x"));  // a save never creates the file
}

TEST_F(EditorTest, RecheckDiskReloadsOnlyWhenClean) {
    auto editor = makeEditor();
    editor->openFile("Tweak.x");
    write(root + "/Tweak.x", "changed elsewhere\n");
    // While busy is set the recheck leaves the text alone; the same call after it is cleared loads
    // the new content.
    editor->busy = true;
    editor->recheckDisk();
    EXPECT_EQ(editor->text(), "%hook SpringBoard\n%end\n");
    editor->busy = false;
    editor->recheckDisk();
    EXPECT_EQ(editor->text(), "changed elsewhere\n");
    EXPECT_EQ(editor->status(), "已载入磁盘最新版本");

    editor->textViewDidChange("dirty now\n");
    write(root + "/Tweak.x", "again\n");
    // Unsaved typing wins over a changed file: the recheck does not touch it.
    editor->recheckDisk();
    EXPECT_EQ(editor->text(), "dirty now\n");

    // A second editor is used because the first one is dirty, and a dirty editor does not reload.
    auto clean = makeEditor();
    clean->openFile("Makefile");
    // With the file gone the recheck leaves no file shown.
    QFile::remove(root + "/Makefile");
    clean->recheckDisk();
    EXPECT_TRUE(clean->filename().isEmpty());
    EXPECT_EQ(clean->opened(), QStringList{"Makefile"});  // its tab stays
}

TEST_F(EditorTest, OpenFileRefusals) {
    // 2 * 1024 * 1024 + 1 = 2097153 bytes, one more than the limit.
    write(root + "/Big.x", QByteArray(2 * 1024 * 1024 + 1, 'a'));
    // The byte e9 opens a three-byte sequence in UTF-8, and a newline cannot continue it, so
    // decoding has to fail.
    write(root + "/Latin1.x", "caf\xe9\n");
    auto editor = makeEditor();
    editor->openFile("Tweak.x");
    // The alerts arrive in the order of these names. The path that leaves the project gets the
    // same alert as the text that is not UTF-8.
    for (const char* file : {"Big.x", "Latin1.x", "../escape.x", "Missing.x"}) editor->openFile(file);
    ASSERT_EQ(alerts.size(), 4);
    EXPECT_EQ(alerts[0], "文件较大|当前编辑器最多打开 2 MB 文本；源码仍完整保留。");
    EXPECT_EQ(alerts[1], "读取文件出错|请选择 UTF-8 文本文件");
    EXPECT_EQ(alerts[2], "读取文件出错|请选择 UTF-8 文本文件");
    EXPECT_TRUE(alerts[3].startsWith("读取文件出错|"));
    EXPECT_EQ(editor->filename(), "Tweak.x");  // the shown file stays
}

TEST_F(EditorTest, SavingControlRefreshesTitleAndHighlightingIgnoresChanges) {
    auto editor = makeEditor();
    // The title is the Name field of the control file, here "Quiet Bar", although that file has
    // not been opened yet.
    EXPECT_EQ(editor->title(), "Quiet Bar");
    editor->openFile("control");
    editor->textViewDidChange("Package: com.example.quiet\nName: Louder Bar\n");
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(editor->title(), "Louder Bar");

    // While this flag is set, change notices are taken as the highlighter's own doing: the text is
    // not stored and the editor stays clean.
    editor->highlighting = true;
    editor->textViewDidChange("ignored");
    EXPECT_FALSE(editor->dirty());
    EXPECT_NE(editor->text(), "ignored");
}

TEST_F(EditorTest, HighlightAppliesOnlyCurrentResult) {
    auto editor = makeEditor();
    int ready = 0;
    editor->initialSyntaxReady = [&] { ++ready; };
    write(root + "/Sources/Hooks.xm", "static int gLevel = 42; // 级别\n%ctor { %init; }\n");
    editor->openFile("Sources/Hooks.xm");
    EXPECT_EQ(editor->languageLabel(), "LOGOS / OBJECTIVE-C++");
    runUntil([&] { return ready > 0; });
    EXPECT_FALSE(editor->syntaxSpans().isEmpty());

    // A result for an older text is dropped.
    const auto spans = editor->syntaxSpans();
    // An empty token list would wipe the spans if it were applied, so unchanged spans prove the
    // result was dropped. The file and revision are right here and the text is not.
    editor->applySyntax("Sources/Hooks.xm", "old text", editor->syntaxRevision(), {});
    EXPECT_EQ(editor->syntaxSpans(), spans);
    // Now the text is right and the revision is one behind; both have to match.
    editor->applySyntax("Sources/Hooks.xm", editor->text(), editor->syntaxRevision() - 1, {});
    EXPECT_EQ(editor->syntaxSpans(), spans);

    // Hidden: deferred, nothing applied.
    editor->editorVisible = false;
    // File, text and revision all match this time, so being hidden is what holds the result back.
    editor->applySyntax("Sources/Hooks.xm", editor->text(), editor->syntaxRevision(), {});
    EXPECT_TRUE(editor->syntaxDeferred());
    EXPECT_EQ(editor->syntaxSpans(), spans);
    editor->editorVisible = true;
    // With the editor visible again, a change of text starts a new pass, whose result replaces the
    // old spans.
    editor->textViewDidChange("@interface Foo : NSObject\n@end\n");
    runUntil([&] { return editor->syntaxSpans() != spans; });
    EXPECT_NE(editor->syntaxSpans(), spans);
    EXPECT_EQ(ready, 1);  // the one-shot block ran once
}

}  // namespace
