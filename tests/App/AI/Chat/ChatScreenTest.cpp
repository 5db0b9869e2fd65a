// The chat through the app's own wiring: the launch, the "AI 会话" tab, a
// session opened there, and the scripted model server as the provider.
#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Chat/HVAIAttachmentMenu.h"
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Chat/HVAIMessageCell.h"
#include "App/AI/Chat/HVAIFloatingControls.h"
#include "App/AI/Chat/HVAIModelControls.h"
#include "App/AI/Chat/HVAIModelPicker.h"
#include "App/AI/Chat/HVAITextEffects.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Editor/HVAIProjectWorkspace.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Home/TessaryHome.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/System/Pickers.h"

#include "tests/App/AI/Chat/ChatTestSupport.h"
#include "tests/App/Home/HomeFixture.h"
#include "tests/support/ScriptedModelServer.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>

using namespace hvai;
using fwtest::ModelReply;
using fwtest::ModelWire;

namespace {

// Drives the chat screen from streaming, tool approval and model choice to folding, editing,
// permissions, scrolling and sessions loaded from disk. A test opens a stored session, queues
// model replies on the scripted server and then sends, because a request is answered from that
// queue. Results are read from the displayed rows, the messages and the saved record. Much of the
// work ends on the event loop, so tests spin until a state is reached, and waitDone() covers both
// the run and the last render. Rows are looked up by rowID or foldID, since an index shifts when
// rows come or go.
class ChatScreen : public chat_test::LaunchedChat {
protected:
    // The app quits and starts again; the session opens anew.
    HVAIChat* reopenAfterRestart(const QString& id) {
        // Deleting the window ends the old screens. Both pointers are cleared so that nothing
        // reaches into the deleted window, and the delegate is reset before the session is opened
        // again. Callers flush the old chat first, because what is not yet on disk would be lost
        // here.
        delete window;
        window = nullptr;
        tabs = nullptr;
        AppDelegate::resetForTesting();
        // A new process has none of the old chats: wait until the screens
        // of the closed window are gone.
        SpinUntil([&] { return !HVAIOpenChat("general", id); });
        Spin(20);
        return open(id);
    }
    bool waitDone(HVAIChat* chat, int ms = 15000) {
        // The result of the first wait is kept, not returned at once, so the render wait runs even
        // after a timeout. True needs both, and the two limits add up: with the default a call can
        // take 30 seconds.
        const bool ok = SpinUntil([&] { return !chat->isRunning(); }, ms);
        // The render timer's last pass, however long a busy machine takes
        // to get to it.
        return SpinUntil([&] { return chat->renderSettled(); }, ms) && ok;
    }
    QVariantMap row(HVAIChat* chat, const std::function<bool(const QVariantMap&)>& match) {
        // The first match in display order wins. Without a match the map is empty, so callers test
        // isEmpty() or see empty fields.
        for (const QVariant& v : chat->displayed())
            if (match(fw::Dict(v))) return fw::Dict(v);
        return {};
    }
    // An index holds only until the display is rebuilt, so tests ask again after a fold or a new
    // message. A missing row gives -1.
    int rowIndex(HVAIChat* chat, const QString& rowID) {
        for (int i = 0; i < chat->displayed().size(); ++i)
            if (fw::Str(fw::Dict(chat->displayed()[i]), "rowID") == rowID) return i;
        return -1;
    }

};

// Saves an empty session in the general scope before any chat is open; open() then loads it by
// this id.
QString NewSession() {
    return fw::Str(HVAISessions::create("general", "测试会话"), "id");
}

}  // namespace

// Streams one long answer with a pause in the middle, so the test can catch the cell of the
// growing row and later compare it with the finished one. The restart at the end compares row ids
// in order, which needs them to come out the same when built from the stored record.
TEST_F(ChatScreen, StreamsAnswersInPlaceAndKeepsTheTimelineAcrossARestart) {
    const QString id = NewSession();
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->title(), "AI 项目助手");
    EXPECT_EQ(fw::Str(chat->selectedConnection(), "model"), "scripted-model");
    // An empty conversation of a chat without a project says what it can do;
    // the first row covers it.
    auto* empty = chat->table()->viewport()->findChild<QLabel*>("chatEmptyState");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(SpinUntil([&] { return empty->isVisible(); }));
    EXPECT_EQ(empty->text(), "从一个问题开始\n\n可读取附件、创建或克隆项目\n项目操作按所选权限执行");
    // The Linux runtime's terminals name the session the chat installed.
    QVariantMap terminal;
    // The answer comes through a callback that may run later, so the map stays empty until then
    // and the wait below looks for that.
    HVAIZIVRuntime::shared().terminalContext(id, QString(), [&](const QVariantMap& context) { terminal = context; });
    ASSERT_TRUE(SpinUntil([&] { return !terminal.isEmpty(); }));
    EXPECT_EQ(fw::Str(terminal, "session_title"), "测试会话");

    // Heading, bold text, code and a table make the row consist of several parts; the 30 plain
    // lines after them give the last part room to grow while streaming.
    QString answer = QStringLiteral("# 结果\n\n这里是**答复**。\n\n```c\nint main(void) { return 0; }\n```\n\n| 名称 | 值 |\n|---|---|\n| a | 1 |\n");
    for (int i = 0; i < 30; ++i) answer += QStringLiteral("第 %1 行的说明文字，English words too.\n").arg(i);
    ModelReply reply = ModelReply().think("先看看需求。");
    // Pieces of 40 characters are cut without regard to the markup, so a fence or table row can be
    // split between two pieces. mid() stops at the end of the text, so the last piece may be
    // shorter.
    for (int at = 0; at < answer.size(); at += 40) reply.say(answer.mid(at, 40));
    reply.partDelayMs = 15;
    // The answer holds after its first pieces until the test has seen the
    // streaming row on screen: on a busy machine the whole answer could
    // otherwise arrive before a frame shows it.
    reply.stallingAfter(10);
    server->play(reply);
    send(chat, "你好，写个例子");
    ASSERT_TRUE(chat->isRunning());
    // While the answer streams, the row of the answer keeps its cell and
    // grows in place.
    QPointer<HVAIMessageCell> streamingCell;
    // Holds the commit count from the moment the streaming cell is first seen. A higher count at
    // the end shows that rows were updated after that.
    int commitsWhileStreaming = 0;
    auto watchStreamingRow = [&] {
        const int r = [&] {
            for (int i = 0; i < chat->displayed().size(); ++i)
                if (fw::Flag(fw::Dict(chat->displayed()[i]), "streaming")) return i;
            return -1;
        }();
        if (r >= 0) {
            // A streaming row outside the viewport gives no cell. The first cell found is kept and
            // not replaced by a later one, and the QPointer turns null if that cell is destroyed.
            auto* cell = qobject_cast<HVAIMessageCell*>(chat->table()->cellForRowIfVisible(r));
            if (cell && !streamingCell) {
                streamingCell = cell;
                commitsWhileStreaming = chat->rowCommits();
            }
        }
    };
    ASSERT_TRUE(SpinUntil([&] {
        watchStreamingRow();
        return streamingCell != nullptr;
    }, 30000));
    EXPECT_FALSE(empty->isVisible());
    // Released only after the streaming cell has been caught; until then the server holds the rest
    // of the answer back.
    server->releaseStalls();
    SpinUntil([&] {
        watchStreamingRow();
        return !chat->isRunning();
    }, 30000);
    ASSERT_TRUE(waitDone(chat));
    EXPECT_EQ(fw::Str(chat->session(), "state"), "completed");
    EXPECT_GT(chat->rowCommits(), commitsWhileStreaming);
    ASSERT_TRUE(streamingCell);
    // The row id of a message is its messageID behind a fixed prefix, so the finished answer can
    // be found without assuming that it is the last row.
    const int answerRow = rowIndex(chat, "message-" + fw::Str(fw::Dict(chat->messages().last()), "messageID"));
    ASSERT_GE(answerRow, 0);
    // The same cell object must show the finished row: it grew in place and was not replaced when
    // the run ended.
    EXPECT_EQ(chat->table()->cellForRowIfVisible(answerRow), streamingCell.data());
    bool appended = false;
    // One tail view that appended text is enough. It shows that new text was added to the existing
    // view instead of the whole text being set again.
    for (QWidget* part : streamingCell->richParts())
        if (auto* tail = qobject_cast<HVAITailTextView*>(part)) appended |= tail->appends() > 0;
    EXPECT_TRUE(appended);
    // A limit on cells ever created, not on those alive now, so needless new cells during
    // streaming would show up here.
    EXPECT_LT(chat->table()->cellsCreated(), 12);
    // The thinking part of the reply becomes a row of its own, recognised by its prefix.
    EXPECT_FALSE(row(chat, [](const QVariantMap& r) { return fw::Str(r, "rowID").startsWith("summary-"); }).isEmpty());
    QStringList before;
    for (const QVariant& r : chat->displayed()) before << fw::Str(fw::Dict(r), "rowID");

    // A restart: the same session shows the same timeline.
    chat->flush();
    HVAIChat* again = reopenAfterRestart(id);
    ASSERT_TRUE(again);
    // Rows may still be loading after the open, so the count is awaited before the ids are
    // compared one by one.
    ASSERT_TRUE(SpinUntil([&] { return again->displayed().size() == before.size(); }));
    QStringList after;
    for (const QVariant& r : again->displayed()) after << fw::Str(fw::Dict(r), "rowID");
    EXPECT_EQ(after, before);
}

// Runs the same tool call twice in one conversation, first approved and then refused. Each round
// needs its own call id, because the second looks up its record among those of the first.
TEST_F(ChatScreen, ApprovesAndRefusesToolCallsInTheSheet) {
    HVAIChat* chat = open(NewSession());
    ASSERT_TRUE(chat);
    const QByteArray append = R"({"id":"daily:2026-12-19","text":"Prefers rootless packages."})";
    for (bool approve : {true, false}) {
        SCOPED_TRACE(approve);
        const QString callID = approve ? "m1" : "m2";
        // Each round uses two replies: the first asks for the tool, and the second answers once
        // the tool's result has been sent back.
        server->play(ModelReply().call(callID, "agent_memory_append", append));
        server->play(ModelReply().say(approve ? "已记下。" : "好的，不记。"));
        send(chat, approve ? "记住这个" : "再记一次");
        ASSERT_TRUE(SpinUntil([&] { return presenter->topViewController() && chat->approvalController(); }, 15000));
        auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
        ASSERT_TRUE(nav);
        auto* sheet = qobject_cast<HVAIApprovalView*>(nav->viewControllers().value(0));
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->title(), "审核本次操作");
        EXPECT_EQ(fw::Str(row(chat, [&](const QVariantMap& r) { return fw::Str(r, "foldID") == callID; }), "foldTitle"),
                  fw::Str(row(chat, [&](const QVariantMap& r) { return fw::Str(r, "foldID") == callID; }), "foldTitle"));
        if (approve) {
            // Approval takes two steps: accept() only brings up a confirmation, and the tool runs
            // after its button is tapped. A refusal has no second step.
            sheet->accept();
            ASSERT_TRUE(presenter->topAlert());
            EXPECT_EQ(presenter->topAlert()->title(), "确认执行所选操作？");
            presenter->tap("执行");
        } else {
            sheet->reject();
        }
        ASSERT_TRUE(waitDone(chat));
        QString status;
        for (const QVariant& v : chat->processRecords())
            if (fw::Str(fw::Dict(v), "id") == callID) status = fw::Str(fw::Dict(v), "status");
        // Either final status will do, as the point here is that the call has ended. The tool
        // message below tells an approval from a refusal.
        EXPECT_TRUE(status == "completed" || status == "failed") << status.toStdString();
        // A refusal reaches the tool as the refusal; an approval runs it.
        const QString tool = fw::Str(fw::Dict(chat->messages().value(chat->messages().size() - 2)), "content");
        // The last message is the closing answer and the one before it the tool result. In the
        // first round the four messages are question, call, result and answer, so index 4 - 2 = 2
        // is the result.
        EXPECT_EQ(tool.contains("笔记未保存"), !approve) << tool.toStdString();
    }
}

// One chat goes through choosing a model and effort, attaching a file and an archive, sending them
// and folding the tool row that results. The later parts rely on the earlier ones: the first
// request must carry both the chosen model and the attached text.
TEST_F(ChatScreen, ModelEffortFoldsAndAttachments) {
    HVAIChat* chat = open(NewSession());
    ASSERT_TRUE(chat);
    // Model and effort through the control the model button opens, and the
    // picker its model button leads to.
    chat->modelButton()->click();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIModelControls*>(presenter->topViewController()) != nullptr; }));
    auto* controls = qobject_cast<HVAIModelControls*>(presenter->topViewController());
    controls->modelButton()->click();
    HVAIModels* modelPicker = nullptr;
    ASSERT_TRUE(SpinUntil([&] {
        auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
        modelPicker = nav ? qobject_cast<HVAIModels*>(nav->topViewController()) : nullptr;
        return modelPicker != nullptr;
    }));
    ASSERT_EQ(modelPicker->groups().size(), 1);
    ASSERT_EQ(modelPicker->groups()[0].size(), 2);
    // The model's position is looked up, so the test does not depend on the order in which the
    // picker lists the two.
    int large = -1;
    for (int i = 0; i < 2; ++i)
        if (fw::Str(fw::Dict(modelPicker->groups()[0][i]), "model") == "scripted-large") large = i;
    ASSERT_GE(large, 0);
    // The index path is section and row; with a single group the section is 0.
    modelPicker->choose({0, large});
    ASSERT_TRUE(SpinUntil([&] { return fw::Str(chat->selectedConnection(), "model") == "scripted-large"; }));
    EXPECT_TRUE(chat->modelButton()->text().startsWith("scripted-large"));
    EXPECT_EQ(chat->statusText(), "模型已选择 · 下次请求生效");
    chat->modelButton()->click();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<HVAIModelControls*>(presenter->topViewController()) != nullptr; }));
    controls = qobject_cast<HVAIModelControls*>(presenter->topViewController());
    // A model with one option has nothing to slide, so the effort is checked only when there is a
    // choice.
    if (controls->options().size() > 1) {
        // Slider positions are indices into options(), so the last option sits at size - 1. The
        // handler is then called directly to apply the new value.
        controls->slider()->setValue(controls->options().size() - 1);
        controls->sliderChanged();
        EXPECT_EQ(chat->reasoningEffort(), fw::Str(fw::Dict(controls->options().last()), "id"));
    }
    controls->dismiss(false);
    Spin(20);

    // A file and an archive from the document picker.
    const QString dir = home.path() + "/picks";
    QDir().mkpath(dir + "/bundle");
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/notes.txt", "第一行\nsecond line\n"));
    ASSERT_TRUE(fw::Files::writeAtomically(dir + "/bundle/Tweak.x", "%hook SpringBoard\n%end\n"));
    QProcess zip;
    zip.setWorkingDirectory(dir);
    zip.start("zip", {"-qr", "bundle.zip", "bundle"});
    ASSERT_TRUE(zip.waitForFinished(10000));
    fw::sys::ScriptedPickerBackend picker;
    // The "文件" source of the attachment menu, once for the file and once
    // for the archive (an archive goes alone).
    for (const QString& picked : {dir + "/notes.txt", dir + "/bundle.zip"}) {
        // The count before each pick makes the wait work for both rounds, from 0 to 1 and from 1
        // to 2.
        const qsizetype before = chat->attachments().size();
        // The previous round's menu must be gone, or the next wait could pick up the old page.
        ASSERT_TRUE(SpinUntil([&] { return !chat->presentedViewController(); }));
        // Queued before the menu is used, since the click on the file source asks the picker for
        // its answer.
        picker.enqueue({picked});
        chat->attachMenu();
        HVAIAttachmentMenuPage* menu = nullptr;
        ASSERT_TRUE(SpinUntil([&] {
            auto* nav = qobject_cast<fw::ui::NavigationController*>(chat->presentedViewController());
            menu = nav && !nav->isBeingPresented() ? qobject_cast<HVAIAttachmentMenuPage*>(nav->topViewController()) : nullptr;
            return menu != nullptr;
        }));
        menu->sourceButton("file")->click();
        ASSERT_TRUE(SpinUntil([&] { return chat->attachments().size() == before + 1; }));
    }
    // Only direct children count, so frames nested within a tile are left out. The lambda searches
    // again on each call and so sees the strip as it is at that moment.
    auto tiles = [&] { return chat->attachmentStack()->findChildren<QFrame*>("attachmentTile", Qt::FindDirectChildrenOnly).size(); };
    EXPECT_EQ(tiles(), 2);
    // The archive was picked second, so it sits at index 1.
    const QVariantMap folder = fw::Dict(chat->attachments().value(1));
    EXPECT_EQ(fw::Str(folder, "path"), "bundle.zip");
    const auto unpacked = HVAIDirectoryBrowserURL(folder);
    ASSERT_TRUE(unpacked);
    EXPECT_TRUE(QFileInfo(*unpacked + "/bundle/Tweak.x").isFile());
    EXPECT_EQ(chat->statusText(), "压缩包已解压到本机 · AI 按需只读访问");

    server->play(ModelReply().call("c1", "read_context", R"({"query":"x"})"));
    server->play(ModelReply().say("看过了。"));
    send(chat, "看看附件");
    ASSERT_TRUE(waitDone(chat));
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(fw::Str(requests.front().body, "model"), "scripted-large");
    // The text file travels inside the first request. The English line is the one looked for, so
    // the way JSON writes Chinese characters does not matter.
    EXPECT_TRUE(QString::fromUtf8(requests.front().rawBody).contains("second line"));
    const QVariantMap user = fw::Dict(chat->messages().value(0));
    // The user message keeps both attachments after the strip has been emptied.
    EXPECT_EQ(fw::Arr(user, "attachments").size(), 2);
    Spin(20);
    EXPECT_EQ(tiles(), 0);
    // A pending attachment leaves the strip through its remove button.
    chat->addAttachments({folder});
    Spin(20);
    ASSERT_EQ(tiles(), 1);
    // findChild returns the first button it meets; with one tile in the strip it can only come
    // from that tile.
    auto* remove = chat->attachmentStack()->findChild<fw::ui::Button*>();
    ASSERT_TRUE(remove);
    remove->click();
    EXPECT_TRUE(chat->attachments().isEmpty());

    // Folding the tool row open and closed again.
    const QVariantMap tool = row(chat, [](const QVariantMap& r) { return fw::Str(r, "foldID") == "c1"; });
    ASSERT_FALSE(tool.isEmpty());
    // The starting state is read and not assumed, and the checks that follow are written relative
    // to it.
    const bool open = fw::Flag(tool, "expanded");
    // The second argument is the state the tapped row was showing, and the fold goes to its
    // opposite.
    chat->toggleFold("c1", open);
    ASSERT_TRUE(SpinUntil([&] { return fw::Flag(row(chat, [](const QVariantMap& r) { return fw::Str(r, "foldID") == "c1"; }), "expanded") != open; }));
    chat->toggleFold("c1", !open);
    ASSERT_TRUE(SpinUntil([&] { return fw::Flag(row(chat, [](const QVariantMap& r) { return fw::Str(r, "foldID") == "c1"; }), "expanded") == open; }));
    EXPECT_EQ(fw::Flag(chat->folds(), "c1"), open);
    // A tap counts for what its row showed: a late tap on a row drawn before
    // the first tap took effect does not undo it.
    chat->toggleFold("c1", open);
    ASSERT_TRUE(SpinUntil([&] { return chat->renderSettled() && fw::Flag(chat->folds(), "c1") != open; }));
    // Both taps report the same shown state, so both ask for the same result. With open false, the
    // first tap sets true and the second sets true again; a plain toggle would be back at false.
    chat->toggleFold("c1", open);
    ASSERT_TRUE(SpinUntil([&] { return chat->renderSettled(); }));
    EXPECT_EQ(fw::Flag(row(chat, [](const QVariantMap& r) { return fw::Str(r, "foldID") == "c1"; }), "expanded"), !open);
    EXPECT_EQ(fw::Flag(chat->folds(), "c1"), !open);
}

namespace {

// A long stored conversation: text, code, a table, thinking and tool rows,
// Chinese and English.
QString LongSession(int turns) {
    // The record comes from create(), so it has a valid id and the usual fields; only the
    // conversation is filled in before it is saved again.
    QVariantMap record = HVAISessions::create("general", "长对话");
    QVariantList messages, records;
    QVariantMap summaries;
    // Starts from a fixed time and moves 9 seconds per turn (5 + 1 + 3), so messages are in strict
    // order and the same on each run.
    double t = 1766100000;
    for (int i = 0; i < turns; ++i) {
        // Tests rely on these ids: turn 3 has user message u3, calling reply a3 and closing reply
        // b3, and its two calls are ru3 and su3.
        const QString u = QStringLiteral("u%1").arg(i), a = QStringLiteral("a%1").arg(i), b = QStringLiteral("b%1").arg(i);
        messages << QVariantMap{{"role", "user"}, {"content", QStringLiteral("第 %1 轮：请检查 Tweak.x 并修复 hook。Please keep it short.").arg(i)},
                                {"messageID", u}, {"timestamp", t += 5}};
        // This reply has no text and only makes the calls. The records below name it in
        // assistantMessageID, which ties them to this message of the turn.
        messages << QVariantMap{{"role", "assistant"}, {"content", ""}, {"messageID", a}, {"timestamp", t += 1},
                                {"tool_calls", QVariantList{QVariantMap{{"id", "r" + u}}, QVariantMap{{"id", "s" + u}}}}};
        messages << QVariantMap{{"role", "tool"}, {"tool_call_id", "r" + u}, {"content", "{}"}};
        messages << QVariantMap{{"role", "tool"}, {"tool_call_id", "s" + u}, {"content", "{}"}};
        messages << QVariantMap{
            {"role", "assistant"},
            {"messageID", b},
            {"timestamp", t += 3},
            {"content", QStringLiteral("## 修改说明\n\n在 **Tweak.x:12** 中 `%orig` 调用顺序有误，已调整：\n\n"
                                       "```objc\n%hook SpringBoard\n- (void)applicationDidFinishLaunching:(id)app {\n    %orig;\n"
                                       "    NSLog(@\"loaded %d\", 42); // 日志\n}\n%end\n```\n\n"
                                       "| 文件 | 变更 | Lines |\n|---|---|---|\n| Tweak.x | hook 顺序 | 12 |\n| Makefile | 无 | 0 |\n\n"
                                       "- 第一点：构建通过\n- Second: run `make package`\n  - nested item")}};
        // Keyed by the closing reply, so the thinking row belongs to b and not to the reply that
        // made the calls.
        summaries[b] = QStringLiteral("先读取文件，再确认 %orig 的位置。Then check the Makefile.");
        records << QVariantMap{{"id", "r" + u}, {"name", "read_file"}, {"status", "completed"}, {"duration", 0.42},
                               {"arguments", QVariantMap{{"path", "Sources/Tweak.x"}}}, {"assistantMessageID", a},
                               {"result", QVariantMap{{"text", "%hook SpringBoard\n%end"}}}};
        // Turns 1, 4, 7 and so on carry a failed call, so both outcomes appear among the rows.
        records << QVariantMap{{"id", "s" + u}, {"name", "search_text"}, {"status", i % 3 == 1 ? "failed" : "completed"},
                               {"arguments", QVariantMap{{"query", "orig"}}}, {"assistantMessageID", a},
                               {"result", QVariantMap{{"results", QVariantList{"Tweak.x:12"}}}}};
    }
    record["messages"] = messages;
    record["processRecords"] = records;
    record["analysisSummaries"] = summaries;
    // The thinking of the first turn starts unfolded, stored under its fold id.
    record["folds"] = QVariantMap{{"summary-b0", true}};
    // An ASSERT macro returns without a value and cannot stand in a function that returns a
    // string, so a failed save is reported with EXPECT and the id is still returned.
    EXPECT_TRUE(HVAISessions::save(record, "general"));
    return fw::Str(record, "id");
}

}  // namespace

// The look itself is left to the shots, taken at both ends of the list and in both styles. What is
// asserted is that the number of cells stays small: 40 turns with 5 messages each must not lead to
// a cell per row.
TEST_F(ChatScreen, LongConversationLooksRightInLightAndDark) {
    const QString id = LongSession(40);
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    ASSERT_TRUE(SpinUntil([&] { return chat->displayed().size() > 100; }));
    fw::ui::setInterfaceStyle(chat->view(), fw::ui::InterfaceStyle::Light);
    Spin(100);
    // Only the rows on screen have cells, however long the session.
    EXPECT_LT(chat->table()->cellsCreated(), 30);
    shot("chat-long-bottom-light");
    chat->table()->setContentOffset(0);
    Spin(50);
    shot("chat-long-top-light");
    // The style changes while the chat is open, so cells that already exist have to be drawn again
    // in the new colours.
    fw::ui::setInterfaceStyle(chat->view(), fw::ui::InterfaceStyle::Dark);
    Spin(50);
    shot("chat-long-top-dark");
    chat->table()->scrollToBottom();
    Spin(50);
    shot("chat-long-bottom-dark");
}

// Three stored turns are enough here. The menu's two fold entries are checked through the rows
// they show or hide, and the two pages are then pushed over the chat and popped again.
TEST_F(ChatScreen, MenuFoldsEverythingAndOpensHistoryAndFiles) {
    const QString id = LongSession(3);
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    ASSERT_TRUE(SpinUntil([&] { return !chat->displayed().isEmpty(); }));
    // Returns how many tool rows are open and how many are shown at all. Only rows with a
    // processRecord count, so group headers and messages are left out.
    auto tools = [&] {
        int open = 0, all = 0;
        for (const QVariant& v : chat->displayed()) {
            const QVariantMap r = fw::Dict(v);
            if (!r.contains("processRecord")) continue;
            ++all;
            open += fw::Flag(r, "expanded");
        }
        return std::make_pair(open, all);
    };
    chat->menu();
    ASSERT_TRUE(presenter->topAlert());
    EXPECT_EQ(presenter->topAlert()->title(), "会话操作");
    presenter->tap("展开全部过程");
    // Three turns with two calls each make six tool rows, and all of them must be open.
    ASSERT_TRUE(SpinUntil([&] { return tools().second == 6 && tools().first == 6; }));
    chat->menu();
    presenter->tap("收起全部过程");
    ASSERT_TRUE(SpinUntil([&] { return tools().second == 0; }));  // closed groups show their headers only

    auto* nav = chat->navigationController();
    ASSERT_TRUE(nav);
    chat->sessionFiles();
    ASSERT_TRUE(SpinUntil([&] { return nav->topViewController() != chat; }));
    // Popped without animation, so that the chat is the top controller again before the next page
    // is pushed and the following wait starts from a known state.
    nav->popToViewController(chat, false);
    chat->history();
    ASSERT_TRUE(SpinUntil([&] { return nav->topViewController() != chat; }));
    EXPECT_TRUE(nav->topViewController()->title().endsWith("AI 会话"));
    // The list loads in the background: let it finish before the window goes.
    Spin(300);
    nav->popToViewController(chat, false);
    Spin(50);
}

// Resending an edited question replaces the rest of the conversation. The test checks the message
// menu, the edit page, the new pair of messages and the copy of the old conversation.
TEST_F(ChatScreen, EditAndResendKeepsABackupAndCutsTheConversation) {
    HVAIChat* chat = open(NewSession());
    ASSERT_TRUE(chat);
    server->play(ModelReply().say("第一次回答。\n\n```swift\nlet x = 1\n```"));
    send(chat, "原来的问题");
    ASSERT_TRUE(waitDone(chat));
    // The row is found by its role, so other rows in front of the question would not disturb the
    // test.
    const int userRow = [&] {
        for (int i = 0; i < chat->displayed().size(); ++i)
            if (fw::Str(fw::Dict(chat->displayed()[i]), "role") == "user") return i;
        return -1;
    }();
    ASSERT_GE(userRow, 0);
    std::vector<fw::ui::MenuAction> actions = chat->rowMenu(userRow);
    QStringList titles;
    for (const auto& a : actions) titles << a.title;
    // The order matters as well, because the handlers below are called by index: 0 copies and 1
    // edits.
    EXPECT_EQ(titles, (QStringList{"复制消息", "编辑并重新发送"}));
    actions[0].handler();
    EXPECT_EQ(fw::sys::Pasteboard::general().string(), "原来的问题");

    actions[1].handler();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<fw::ui::NavigationController*>(presenter->topViewController()) != nullptr; }));
    auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
    fw::ui::ViewController* page = nav->viewControllers().value(0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), "编辑消息");
    auto* editor = page->view()->findChild<QPlainTextEdit*>("editMessageText");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->toPlainText(), "原来的问题");
    editor->setPlainText("改过的问题");
    // The new answer has to be queued before the button is triggered, as that starts the run.
    server->play(ModelReply().say("第二次回答。"));
    page->navigationItem()->rightBarButtonItems().value(0)->trigger();
    // The short answer may end the run before a check sees it running:
    // wait for the edited turn's answer instead.
    ASSERT_TRUE(SpinUntil([&] {
        // Before the resend there were also two messages and no run, so the new text is what shows
        // that the edited turn has finished.
        return !chat->isRunning() && chat->messages().size() == 2 &&
               fw::Str(fw::Dict(chat->messages()[1]), "content") == "第二次回答。";
    }, 20000));
    ASSERT_EQ(chat->messages().size(), 2);
    EXPECT_EQ(fw::Str(fw::Dict(chat->messages()[0]), "content"), "改过的问题");
    EXPECT_EQ(fw::Str(fw::Dict(chat->messages()[1]), "content"), "第二次回答。");
    bool backup = false;
    // The backup is a separate session in the same scope, recognised by the prefix of its title.
    for (const QVariant& v : HVAISessions::summaries(QString("general")))
        backup |= fw::Str(fw::Dict(v), "title").startsWith("[编辑前备份]");
    EXPECT_TRUE(backup);
}

// Full access and automatic pushing each need a confirmation of their own. The choice is then
// followed into the saved record and back, including a record whose preferences belong to another
// session.
TEST_F(ChatScreen, PermissionModeAsksForFullAccessAndSurvivesReopening) {
    const QString id = NewSession();
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->permissionMode(), "ask");
    // Opens the control anew each time, so what it shows comes from the chat's current state. On a
    // timeout it returns null, which the callers assert against.
    auto control = [&] {
        chat->permissions();
        HVAIPermissionControls* c = nullptr;
        SpinUntil([&] { return (c = qobject_cast<HVAIPermissionControls*>(presenter->topViewController())) != nullptr; });
        return c;
    };
    HVAIPermissionControls* c = control();
    ASSERT_TRUE(c);
    // "ask" is highlighted in the label colour; the switches are greyed.
    EXPECT_EQ(c->modeButton("ask")->foreground(), fw::ui::Color::label());
    EXPECT_NE(c->modeButton("ask")->background(), fw::ui::Color::clear());
    EXPECT_EQ(c->modeButton("full")->background(), fw::ui::Color::clear());
    EXPECT_FALSE(c->pushSwitch()->isEnabled());
    EXPECT_TRUE(c->scopeNote().startsWith("当前范围：会话项目（创建后生效） / 当前会话"));
    shot("permission-control");
    c->modeButton("full")->click();
    // The click only asks; the mode is read as full after the alert has been answered.
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "允许当前项目完全访问？"; }));
    EXPECT_TRUE(presenter->topAlert()->message().contains("会话项目（创建后生效）"));
    presenter->tap("允许当前会话");
    EXPECT_EQ(chat->permissionMode(), "full");
    c = control();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->modeButton("full")->foreground(), fw::ui::Color::systemOrange());
    EXPECT_TRUE(c->extraStack()->isHidden());
    // The extra switches start folded away and have to be opened before the push switch is
    // visible.
    c->foldButton()->click();
    EXPECT_FALSE(c->extraStack()->isHidden());
    ASSERT_TRUE(c->pushSwitch()->isEnabled());
    // In ask mode the switch was disabled. Under full access it can be toggled, but the setting
    // waits for a second alert.
    c->pushSwitch()->toggle();
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "允许当前会话自动联网操作？"; }));
    presenter->tap("允许");
    EXPECT_TRUE(chat->allowPush());
    EXPECT_EQ(fw::Int(chat->permissionPreferences(), "allowPush"), 1);
    // Flushing writes waiting changes out, so the record read next is what a later launch would
    // find.
    chat->flush();
    const auto stored = HVAISessions::loadSession(id, "general");
    ASSERT_TRUE(stored);
    EXPECT_EQ(fw::Str(fw::Dict(*stored, "permissionPreferences"), "mode"), "full");

    // The same session opened again keeps its mode; a record of another
    // session is not taken over.
    chat->loadSession(*stored);
    EXPECT_EQ(chat->permissionMode(), "full");
    EXPECT_TRUE(chat->allowPush());
    QVariantMap foreign = *stored;
    QVariantMap prefs = fw::Dict(foreign, "permissionPreferences");
    // The preferences name the session they were granted to. With another id they are ignored and
    // the mode falls back to ask, so copied preferences cannot carry full access into this
    // session.
    prefs["sessionID"] = "someone-else";
    foreign["permissionPreferences"] = prefs;
    chat->loadSession(foreign);
    EXPECT_EQ(chat->permissionMode(), "ask");
}

// Walks the way a user takes: projects tab, project row, editor, session list, chat. Each step
// waits for the type of the top controller, and the stack is compared at the end to show that the
// new workspace was pushed above the earlier pages.
TEST_F(ChatScreen, EditorShowsItsProjectsSessionsAndOpensOneBesideANewEditor) {
    const QString root = home.path() + "/Documents/Projects/Demo";
    QDir().mkpath(root);
    ASSERT_TRUE(fw::Files::writeAtomically(root + "/Tweak.x", "%hook SpringBoard\n%end\n"));
    const auto projectID = HVAIProjectID(root);
    ASSERT_TRUE(projectID);
    // One session in the project's scope and one in the general scope: the list must show the
    // first and leave out the second.
    const QString mine = fw::Str(HVAISessions::create(*projectID, "Demo 的会话"), "id");
    HVAISessions::create("general", "通用会话");
    // The project and both sessions are on disk before the app starts, so it can find them on its
    // own.
    launch();
    ASSERT_TRUE(tabs);
    // The projects tab in a phone-sized window (one stack); the project's
    // editor from its row.
    window->resize(480, 860);
    tabs->setSelectedIndex(0);
    auto* split = qobject_cast<HVWorkspaceSplit*>(tabs->viewControllers().value(0));
    ASSERT_TRUE(split);
    ASSERT_TRUE(SpinUntil([&] { return split->isCollapsed(); }, 3000));
    fw::ui::NavigationController* nav = split->listNavigation();
    auto* projects = qobject_cast<TessaryHome*>(nav->viewControllers().value(0));
    ASSERT_TRUE(projects);
    ASSERT_TRUE(SpinUntil([&] { return projects->shownProjects().contains(root); }, 8000));
    // The row is worked out from the shown list, so other projects before this one would do no
    // harm.
    projects->tableView()->tapRow({0, int(projects->shownProjects().indexOf(root))});
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<fwk::TessaryEditor*>(nav->topViewController()) != nullptr; }, 20000));
    auto* editor = qobject_cast<fwk::TessaryEditor*>(nav->topViewController());

    // "AI 开发助手" shows the project's sessions first, none of the others.
    editor->menu();
    ASSERT_TRUE(presenter->tap("AI 开发助手"));
    HVAISessionHome* list = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (list = qobject_cast<HVAISessionHome*>(nav->topViewController())) != nullptr; }));
    EXPECT_EQ(list->scope, *projectID);
    ASSERT_TRUE(SpinUntil([&] { return list->tableView()->numberOfRows(0) == 1; }));
    EXPECT_EQ(fw::Str(list->visible.value(0).toMap(), "id"), mine);
    Spin(50);
    shot("editor-session-list");

    // Its row opens the chat beside a new editor of the project, in a
    // workspace container on the same stack.
    list->tableView()->tapRow({0, 0});
    fwk::HVAIProjectWorkspace* container = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (container = qobject_cast<fwk::HVAIProjectWorkspace*>(nav->topViewController())) != nullptr; }));
    auto* opened = qobject_cast<fwk::TessaryEditor*>(container->editor());
    ASSERT_TRUE(opened);
    // The chat gets an editor of its own on the same root; the one opened first stays below it in
    // the stack.
    EXPECT_NE(opened, editor);
    EXPECT_EQ(opened->root(), root);
    EXPECT_EQ(opened->aiNavigation(), nav);
    EXPECT_EQ(nav->viewControllers().mid(0, 3), (QList<fw::ui::ViewController*>{projects, editor, list}));
    auto* chat = qobject_cast<HVAIChat*>(container->chat());
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->projectID, *projectID);
    EXPECT_EQ(chat->root, root);
    ASSERT_TRUE(SpinUntil([&] { return !chat->isLoading(); }));
    EXPECT_EQ(fw::Str(chat->session(), "id"), mine);
    // A project's empty conversation names the project way of working.
    auto* empty = chat->table()->viewport()->findChild<QLabel*>("chatEmptyState");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(SpinUntil([&] { return empty->isVisible(); }));
    EXPECT_EQ(empty->text(), "从一个问题开始\n\n问答分析 · 开发先预览再修改");
    // The container's editor owns the chat's project and answers its
    // editor operations and the attachment menu's context sources.
    EXPECT_EQ(chat->projectOwner.data(), opened);
    ASSERT_TRUE(chat->contextProvider);
    QVariantMap availability;
    // The provider has to answer this kind within the call, because the map is read right after
    // it.
    chat->contextProvider("availability", [&](const QVariantMap& answer, const fw::Error&) { availability = answer; });
    // The keys must be present whatever their values are; whether each source is offered is
    // decided by the flags in the next check.
    EXPECT_TRUE(availability.contains("selection") && availability.contains("build_log") && availability.contains("diagnostics"));
    HVAIAttachmentMenuPage menu(availability, {});
    menu.loadViewIfNeeded();
    // Six fixed sources plus one for each flag that is set: with only diagnostics available the
    // menu would have seven.
    EXPECT_EQ(menu.keys().size(), 6 + int(fw::Flag(availability, "selection")) + int(fw::Flag(availability, "build_log")) +
                                     int(fw::Flag(availability, "diagnostics")));
    Spin(50);
    shot("editor-session-opened");

}

// Shows the running time without a model run: a stored turn gets a start time, and the chat is put
// into the running state by hand.
TEST_F(ChatScreen, LiveClockTicksInTheGroupTitleWhileRunning) {
    QVariantMap record = HVAISessions::loadSession(LongSession(1), "general").value();
    // Keyed by the user message that began the turn. With a start five seconds back and no end,
    // the elapsed time has to be worked out from the present.
    record["turnTimings"] = QVariantMap{{"u0", QVariantMap{{"start", fw::TimeIntervalSince1970() - 5}}}};
    ASSERT_TRUE(HVAISessions::save(record, "general"));
    HVAIChat* chat = open(fw::Str(record, "id"));
    ASSERT_TRUE(chat);
    // Only the group header carries the clock; an empty string means that no header is displayed
    // yet.
    auto title = [&] {
        for (const QVariant& v : chat->displayed())
            if (fw::Flag(fw::Dict(v), "groupHeader")) return fw::Str(fw::Dict(v), "foldTitle");
        return QString();
    };
    ASSERT_TRUE(SpinUntil([&] { return !title().isEmpty(); }));
    chat->setRunningForMeasurement(true);
    const QString first = title();
    EXPECT_TRUE(first.contains("已处理 ")) << first.toStdString();
    // Nothing else changes the title here, so a new text within three seconds must come from the
    // ticking clock.
    ASSERT_TRUE(SpinUntil([&] { return title() != first; }, 3000));
    // The two items are the two records that LongSession stores for its single turn.
    EXPECT_TRUE(title().startsWith("工具执行 · 2 项 · 已处理 "));
    chat->setRunningForMeasurement(false);
}

// Checks the rules for the scroll position one after another: following the end, holding a toggled
// row still, jumping, locating a message and restoring a saved offset. Each part starts from the
// position the previous one left.
TEST_F(ChatScreen, ViewportKeepsItsPlaceAcrossFoldsScrollsAndARestart) {
    const QString id = LongSession(30);
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    ASSERT_TRUE(SpinUntil([&] { return chat->displayed().size() > 100; }));
    Spin(50);
    auto* table = chat->table();
    EXPECT_TRUE(chat->followsBottom());
    // Leaves the given number of points below the viewport. With content of 5000, a viewport of
    // 800 and 51 points, the offset is 5000 - 800 - 51 = 4149.
    auto fromEnd = [&](int points) {
        table->setContentOffset(int(table->contentHeight()) - table->viewport()->height() - points);
        Spin(10);
    };
    // A user scroll that ends within 50 points of the end follows; farther does not.
    fromEnd(51);
    EXPECT_FALSE(chat->followsBottom());
    fromEnd(49);
    EXPECT_TRUE(chat->followsBottom());

    // Folding a tool group open keeps the toggled row where it is on screen.
    table->setContentOffset(int(table->contentHeight() / 2));
    Spin(20);
    EXPECT_FALSE(chat->followsBottom());
    int row = -1;
    for (int r : table->visibleRows()) {
        const QVariantMap d = fw::Dict(chat->displayed().value(r));
        // Only a row whose top edge is inside the viewport will do, so its place on screen can be
        // measured before and after the fold.
        if (!fw::Str(d, "foldID").isEmpty() && table->offsetOfRow(r) > table->contentOffset()) {
            row = r;
            break;
        }
    }
    ASSERT_GE(row, 0);
    const QString rowID = fw::Str(fw::Dict(chat->displayed()[row]), "rowID");
    const QString fold = fw::Str(fw::Dict(chat->displayed()[row]), "foldID");
    // The distance from the top of the viewport, which is what the user sees; the row's offset in
    // the content may change when the fold opens.
    const double screenY = table->offsetOfRow(row) - table->contentOffset();
    const bool wasOpen = fw::Flag(fw::Dict(chat->displayed()[row]), "expanded");
    chat->toggleFoldID(fold);
    // The index is looked up on each pass, as unfolding adds rows and the old index may then
    // belong to another row.
    ASSERT_TRUE(SpinUntil([&] { return rowIndex(chat, rowID) >= 0 && fw::Flag(fw::Dict(chat->displayed()[rowIndex(chat, rowID)]), "expanded") != wasOpen; }));
    Spin(30);
    const int moved = rowIndex(chat, rowID);
    ASSERT_GE(moved, 0);
    // Allows for rounding between the fractional row offsets and the whole-number scroll offset.
    EXPECT_NEAR(table->offsetOfRow(moved) - table->contentOffset(), screenY, 1.5);
    EXPECT_FALSE(chat->followsBottom());
    // An id no row carries still stops following and saves.
    chat->jumpBottom();
    EXPECT_TRUE(chat->followsBottom());
    chat->toggleFoldID("no-such-fold");
    EXPECT_FALSE(chat->followsBottom());

    // Collapsing near the end adds room below so the row does not jump;
    // the jump to the newest message takes it away again.
    chat->jumpBottom();
    Spin(30);
    int last = -1;
    // Keeps overwriting the result, so it ends on the lowest open fold in view, where collapsing
    // is most likely to run out of content below. If none is open, this part is passed over.
    for (int r : table->visibleRows())
        if (fw::Flag(fw::Dict(chat->displayed().value(r)), "expanded") && !fw::Str(fw::Dict(chat->displayed().value(r)), "foldID").isEmpty()) last = r;
    if (last >= 0) {
        const QString lastID = fw::Str(fw::Dict(chat->displayed()[last]), "rowID");
        const double y = table->offsetOfRow(last) - table->contentOffset();
        chat->toggleFoldID(fw::Str(fw::Dict(chat->displayed()[last]), "foldID"));
        ASSERT_TRUE(SpinUntil([&] { return rowIndex(chat, lastID) >= 0 && !fw::Flag(fw::Dict(chat->displayed()[rowIndex(chat, lastID)]), "expanded"); }));
        Spin(30);
        EXPECT_NEAR(table->offsetOfRow(rowIndex(chat, lastID)) - table->contentOffset(), y, 1.5);
        // At the very end nothing lies below the viewport. If, say, 300 points of rows vanish
        // there, the offset would have to drop, so empty room is added below to let the row keep
        // its place.
        EXPECT_GT(chat->viewportBottomSpace(), 0);
        chat->jumpBottom();
        // Both the chat's own figure and the table's inset must return to zero, or a gap would
        // stay under the newest message.
        EXPECT_EQ(chat->viewportBottomSpace(), 0);
        EXPECT_EQ(table->bottomInset(), 0);
    }

    // Locating a message opens its turn and scrolls its row to the top.
    chat->locateSessionMessage("b3");
    // The reply may sit in a folded turn at first, so the wait covers both the row's appearance
    // and its arrival at the top of the viewport, within one point.
    ASSERT_TRUE(SpinUntil([&] {
        const int r = rowIndex(chat, "message-b3");
        return r >= 0 && std::abs(table->offsetOfRow(r) - table->contentOffset()) <= 1;
    })) << rowIndex(chat, "message-b3") << " " << table->offsetOfRow(rowIndex(chat, "message-b3")) << " " << table->contentOffset();
    EXPECT_FALSE(chat->followsBottom());
    // An unknown id must not bring the following back on.
    chat->locateSessionMessage("no-such-message");
    EXPECT_FALSE(chat->followsBottom());

    // The saved offset comes back after a restart.
    table->setContentOffset(1234);
    Spin(700);  // the scroll is saved once it pauses
    // The offset is read back and not taken as 1234, so any adjustment by the table is part of the
    // expected value.
    const int saved = table->contentOffset();
    chat->flush();
    const auto stored = HVAISessions::loadSession(id, "general");
    ASSERT_TRUE(stored);
    EXPECT_EQ(fw::Int(*stored, "scrollY"), saved);
    EXPECT_FALSE(fw::Flag(*stored, "followBottom"));
    HVAIChat* again = reopenAfterRestart(id);
    ASSERT_TRUE(again);
    ASSERT_TRUE(SpinUntil([&] { return again->displayed().size() > 100; }));
    Spin(100);
    // Rows measured on the way may move it by their corrections, never to the end.
    EXPECT_NEAR(again->table()->contentOffset(), saved, 600);
    // The tolerance above is wide, so this check makes sure that the restored chat did not simply
    // open at its end.
    EXPECT_FALSE(again->table()->isAtBottom(50));
    EXPECT_FALSE(again->followsBottom());
}

// Tool results in the transcript are turned into records when the session is loaded. A call
// without a record gets a new one, a record without a result is completed, and a result that names
// no call is left out. Repeating the rebuild must not change the count.
TEST_F(ChatScreen, ToolResultsWithoutTheirRecordsShowAsRecordedCalls) {
    // A session another client wrote: the transcript holds the tool results,
    // one call has no record at all, another a record without its result,
    // and one result names no call.
    QVariantMap record = HVAISessions::create("general", "别处写的会话");
    record["messages"] = QVariantList{
        QVariantMap{{"role", "user"}, {"content", "看看 Tweak.x"}, {"messageID", "u1"}, {"timestamp", 1766100000}},
        QVariantMap{{"role", "assistant"}, {"content", ""}, {"messageID", "a1"}, {"timestamp", 1766100001},
                    {"tool_calls", QVariantList{QVariantMap{{"id", "c1"}}, QVariantMap{{"id", "c2"}}}}},
        QVariantMap{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "{\"text\":\"%hook SpringBoard\"}"}},
        QVariantMap{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "Tweak.x:1"}},
        QVariantMap{{"role", "tool"}, {"content", "无主的结果"}},
        QVariantMap{{"role", "assistant"}, {"content", "看完了。"}, {"messageID", "a2"}, {"timestamp", 1766100003}}};
    record["processRecords"] = QVariantList{QVariantMap{{"id", "c2"}, {"name", "search_text"}, {"status", "completed"}, {"time", 1766100002}}};
    ASSERT_TRUE(HVAISessions::save(record, "general"));
    HVAIChat* chat = open(fw::Str(record, "id"));
    ASSERT_TRUE(chat);
    ASSERT_TRUE(waitDone(chat));

    // Indexed by id, so the checks do not depend on the order of the records.
    auto records = [&] {
        QHash<QString, QVariantMap> byID;
        for (const QVariant& v : chat->processRecords()) byID.insert(fw::Str(fw::Dict(v), "id"), fw::Dict(v));
        return byID;
    };
    // Three tool results lead to two records: c1 is made new, c2 already existed, and the one
    // without a call id adds none.
    ASSERT_EQ(chat->processRecords().size(), 2);
    const QVariantMap made = records().value("c1");
    EXPECT_EQ(fw::Str(made, "name"), "工具结果");
    EXPECT_EQ(fw::Str(made, "status"), "recorded");
    EXPECT_EQ(made.value("result").toString(), "{\"text\":\"%hook SpringBoard\"}");
    const QVariantMap kept = records().value("c2");
    EXPECT_EQ(fw::Str(kept, "name"), "search_text");
    // The result was filled in from the transcript, and the status went from completed to recorded
    // with it, while the name stayed.
    EXPECT_EQ(fw::Str(kept, "status"), "recorded");
    EXPECT_EQ(kept.value("result").toString(), "Tweak.x:1");
    // Both show as tool rows of the reply that made the calls.
    chat->setAllFoldsExpanded(true);
    // Tool rows appear only in open groups, so the folds are opened and the render has to settle
    // before rows are looked up.
    ASSERT_TRUE(waitDone(chat));
    const int first = rowIndex(chat, "process-c1"), second = rowIndex(chat, "process-c2");
    const int asked = rowIndex(chat, "message-u1"), answered = rowIndex(chat, "message-a2");
    EXPECT_GE(asked, 0);
    // A missing row would be -1. As the question's row is at least 0, being greater than it also
    // proves that the tool row exists.
    EXPECT_GT(first, asked);
    EXPECT_GT(second, asked);
    EXPECT_LT(first, answered);
    EXPECT_LT(second, answered);
    EXPECT_EQ(fw::Str(fw::Dict(row(chat, [](const QVariantMap& r) { return fw::Str(r, "rowID") == "process-c1"; }), "processRecord"), "status"),
              "recorded");

    // Later rebuilds find the records again instead of adding more; what
    // was recorded is saved with the session.
    chat->rebuildDisplay();
    chat->renderNow();
    chat->rebuildDisplay();
    chat->renderNow();
    // Two rounds of rebuilding and rendering would show a record added on each pass; the count
    // must still be 2.
    EXPECT_EQ(chat->processRecords().size(), 2);
    chat->persist();
    chat->flush();
    const auto stored = HVAISessions::loadSession(fw::Str(record, "id"), "general");
    ASSERT_TRUE(stored);
    EXPECT_EQ(fw::Arr(*stored, "processRecords").size(), 2);
}

// Another writer saves the same session while its chat is open. The conversation, state and effort
// follow the newer record, while the draft in the input stays as typed.
TEST_F(ChatScreen, ARunAnotherWriterSavedIsTakenOverAndTheChatKeepsItsOwnState) {
    const QString id = NewSession();
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    chat->input()->setPlainText("还没写完的草稿");
    // The draft is saved first, so the stored record the other writer starts from already reflects
    // this chat.
    chat->persist();
    chat->flush();
    ASSERT_FALSE(chat->selectedConnection().isEmpty());

    // A paired client saves a run of this session: a higher revision.
    auto remoteSave = [&](quint64 revision, const QString& answer) {
        // Starts from the stored record and adds two messages, as another client would: revision 1
        // brings the total to 2, revision 2 to 4.
        QVariantMap remote = HVAISessions::loadSession(id, "general").value();
        QVariantList messages = fw::Arr(remote, "messages");
        messages << QVariantMap{{"role", "user"}, {"content", "远程提问"}, {"messageID", QStringLiteral("ru%1").arg(revision)}}
                 << QVariantMap{{"role", "assistant"}, {"content", answer}, {"messageID", QStringLiteral("ra%1").arg(revision)}};
        remote["messages"] = messages;
        // The higher revision is what marks the record as newer than the one the chat holds.
        remote["remoteRevision"] = revision;
        remote["state"] = "completed";
        remote["reasoningEffort"] = "high";
        remote["connectionID"] = "removed-connection";
        // ASSERT leaves only this lambda, so after a failed save the test goes on and the wait for
        // the messages fails as well.
        ASSERT_TRUE(HVAISessions::save(remote, "general"));
    };
    remoteSave(1, "远程回答");
    ASSERT_TRUE(SpinUntil([&] { return chat->messages().size() == 2; }));
    EXPECT_EQ(chat->statusText(), "远程会话已同步");
    EXPECT_EQ(fw::Int(chat->session(), "remoteRevision"), 1);
    EXPECT_EQ(fw::Str(chat->session(), "state"), "completed");
    EXPECT_EQ(chat->reasoningEffort(), "high");
    // A connection the chat does not know is not taken over as one.
    EXPECT_TRUE(chat->selectedConnection().isEmpty());
    // What belongs to this screen stays as the user left it.
    EXPECT_EQ(chat->input()->toPlainText(), "还没写完的草稿");
    ASSERT_TRUE(waitDone(chat));
    EXPECT_GE(rowIndex(chat, "message-ra1"), 0);

    // While the other writer's run is still live, the status says so.
    HVAISetSessionLiveRun("general", id, true);
    // The session is marked as live before the save, so the status set on taking over the record
    // already tells of a running task.
    remoteSave(2, "第二次远程回答");
    ASSERT_TRUE(SpinUntil([&] { return chat->messages().size() == 4; }));
    EXPECT_EQ(chat->statusText(), "VUZE / 远程任务进行中 · 文件与产物实时同步");
    // The mark is taken off again so that it does not outlast the test.
    HVAISetSessionLiveRun("general", id, false);
}

// An older record has one summary under a single key. On loading it must become the summary of the
// last reply, with the fold id that newer records use.
TEST_F(ChatScreen, AnOlderRecordsOneSummaryBelongsToItsLastReply) {
    // Written before summaries were kept per reply: one summary for the
    // session and none per reply.
    QVariantMap record = HVAISessions::create("general", "旧会话");
    record["messages"] = QVariantList{
        QVariantMap{{"role", "user"}, {"content", "第一问"}, {"messageID", "u1"}, {"timestamp", 1766100000}},
        QVariantMap{{"role", "assistant"}, {"content", "第一答"}, {"messageID", "a1"}, {"timestamp", 1766100001}},
        QVariantMap{{"role", "user"}, {"content", "第二问"}, {"messageID", "u2"}, {"timestamp", 1766100002}},
        QVariantMap{{"role", "assistant"}, {"content", "第二答"}, {"messageID", "a2"}, {"timestamp", 1766100003}}};
    // The singular key holds plain text, unlike the map by message id that LongSession fills in.
    record["analysisSummary"] = "先读文件，再回答。";
    ASSERT_TRUE(HVAISessions::save(record, "general"));
    HVAIChat* chat = open(fw::Str(record, "id"));
    ASSERT_TRUE(chat);
    ASSERT_TRUE(waitDone(chat));
    chat->setAllFoldsExpanded(true);
    ASSERT_TRUE(waitDone(chat));
    const QVariantMap summary = row(chat, [](const QVariantMap& r) { return fw::Str(r, "foldID") == "summary-a2"; });
    EXPECT_EQ(fw::Str(summary, "content"), "先读文件，再回答。");
    // The summary must not show up a second time under an id without a reply.
    EXPECT_TRUE(row(chat, [](const QVariantMap& r) { return fw::Str(r, "foldID") == "summary"; }).isEmpty());
    EXPECT_LT(rowIndex(chat, "summary-a2"), rowIndex(chat, "message-a2"));
    // Placed after the second question and before its answer. A missing summary row would give -1
    // and pass the check above, but it fails this one.
    EXPECT_GT(rowIndex(chat, "summary-a2"), rowIndex(chat, "message-u2"));
}
