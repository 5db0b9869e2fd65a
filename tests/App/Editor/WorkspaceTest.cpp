/*
 * Checks what the editor remembers about a project between launches: open tabs, the selected file,
 * and the selection and scroll position per file. One editor writes .tessary-workspace.json,
 * FWKReadWorkspace turns it back into checked state, and restoreWorkspace followed by openFile
 * brings it into a second editor. The reader drops single bad entries but gives nothing at all
 * when the document itself has the wrong form. Positions are checked against the text when a file
 * opens, as the file may have become shorter.
 */
#include "App/Editor/TessaryEditor.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = QFileInfo(dir.path()).canonicalFilePath();
        QDir(root).mkpath("Sources");
        // Each file holds two lines of 9 characters, 18 in all; the clamping test relies on that
        // length.
        for (const char* file : {"Tweak.x", "Sources/A.xm", "Sources/B.h", "control"})
            ASSERT_TRUE(fw::Files::writeAtomically(root + "/" + file, QByteArray("line one\nline two\n")));
    }
    // Reads the raw file, so the written form is checked apart from FWKReadWorkspace.
    QVariantMap workspaceFile() const {
        return fw::JSON::read(fw::Files::readFile(root + "/.tessary-workspace.json")).toMap();
    }
    QTemporaryDir dir;
    QString root;
};

TEST_F(WorkspaceTest, TabsAndPositionsRoundTrip) {
    {
        fwk::TessaryEditor editor(root);
        editor.openFile("Tweak.x");
        // Set directly, as the view would. Opening another file has to store both values under
        // Tweak.x, and coming back has to restore them.
        editor.selection = {5, 3};
        editor.contentOffsetY = 40;
        editor.openFile("Sources/A.xm");
        editor.openFile("Sources/B.h");
        editor.closeFile("Sources/B.h");  // the last tab: its left neighbour opens
        EXPECT_EQ(editor.filename(), "Sources/A.xm");
        editor.openFile("Tweak.x");
        EXPECT_EQ(editor.selection, (fwk::TextRange{5, 3}));
        EXPECT_EQ(editor.contentOffsetY, 40);
        // The file is read right after this block with no turn of the event loop, so the state
        // must be on disk by then.
        editor.background();
    }
    const QVariantMap file = workspaceFile();
    EXPECT_EQ(file.value("opened").toStringList(), (QStringList{"Tweak.x", "Sources/A.xm"}));
    EXPECT_EQ(file.value("selected").toString(), "Tweak.x");

    auto state = fwk::FWKReadWorkspace(root);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->opened, (QStringList{"Tweak.x", "Sources/A.xm"}));
    EXPECT_EQ(state->selected, "Tweak.x");
    EXPECT_EQ(state->positions.value("Tweak.x").location, 5u);
    EXPECT_TRUE(state->positions.contains("Sources/B.h"));  // entries are never dropped

    fwk::TessaryEditor again(root);
    again.restoreWorkspace(*state);
    // The restored positions take effect when a file opens, so the selection is checked after this
    // call.
    again.openFile(state->selected);
    EXPECT_EQ(again.selection, (fwk::TextRange{5, 3}));
    EXPECT_EQ(again.opened(), (QStringList{"Tweak.x", "Sources/A.xm"}));

    // Closing everything falls back to the control file.
    again.closeAllFiles();
    EXPECT_EQ(again.filename(), "control");
    EXPECT_EQ(again.opened(), QStringList{"control"});
}

TEST_F(WorkspaceTest, ReaderDropsBadEntries) {
    ASSERT_TRUE(fw::Files::writeAtomically(root + "/Big.x", QByteArray(2 * 1024 * 1024 + 1, 'x')));
    // Of the opened list two names survive: 7 is no string, two paths point outside the project,
    // Missing.x does not exist, Sources is a folder, Big.x is one byte over 2 MiB, and the second
    // Tweak.x is a duplicate.
    const QByteArray json = R"({
        "opened": ["Tweak.x", 7, "/etc/hosts", "../x", "Missing.x", "Sources", "Big.x", "Tweak.x", "Sources/A.xm"],
        "selected": "Missing.x",
        "positions": {"Tweak.x": {"location": 2, "length": 1, "y": 0.5},
                      "Sources/A.xm": {"location": 2, "length": 1},
                      "Sources/B.h": {"location": "2", "length": 1, "y": 0},
                      "control": 3}
    })";
    ASSERT_TRUE(fw::Files::writeAtomically(root + "/.tessary-workspace.json", json));
    auto state = fwk::FWKReadWorkspace(root);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->opened, (QStringList{"Tweak.x", "Sources/A.xm"}));
    // The stored selection does not exist, so the first surviving tab takes its place.
    EXPECT_EQ(state->selected, "Tweak.x");
    // A position needs all three numbers: A.xm lacks y, B.h has its location as a string, and
    // control is not an object.
    EXPECT_EQ(state->positions.keys(), QStringList{"Tweak.x"});

    for (const QByteArray& bad : {QByteArray(R"({"opened": "Tweak.x"})"), QByteArray("[1]"), QByteArray("{")}) {
        ASSERT_TRUE(fw::Files::writeAtomically(root + "/.tessary-workspace.json", bad));
        EXPECT_FALSE(fwk::FWKReadWorkspace(root)) << bad.toStdString();
    }
    QFile::remove(root + "/.tessary-workspace.json");
    EXPECT_FALSE(fwk::FWKReadWorkspace(root));
}

TEST_F(WorkspaceTest, SelectionIsClampedToShorterText) {
    fwk::TessaryEditor editor(root);
    // Position 15 lies inside the 18 characters, but 15 + 40 = 55 does not, so the length is cut
    // to 18 - 15 = 3.
    editor.documentPositions.insert("Tweak.x", {15, 40, 0});
    editor.openFile("Tweak.x");
    EXPECT_EQ(editor.selection, (fwk::TextRange{15, 3}));  // text length 18
    // The workspace is written on the next turn of the main queue.
    QDeadlineTimer cap(20000);
    while (!QFile::exists(root + "/.tessary-workspace.json") && !cap.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        fw::drainMainQueue();
    }
    EXPECT_EQ(workspaceFile().value("selected").toString(), "Tweak.x");
}

}  // namespace
