// The run loop against the scripted model server: whole turns through the
// real transport, projection, dispatcher, recording and the local tools.

#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAITransport.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Runtime/HVAIRunEvents.h"
#include "App/AI/Runtime/HVAISubtaskPage.h"
#include "App/AI/Runtime/HVAISubtasks.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Runtime/HVAIMachOToolFamily.h"
#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Tools/HVAIToolContext.h"
#include "App/AI/Tools/HVAIWebGuard.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "App/MachO/bridge/HVAIClassDumpTools.h"
#include "tests/App/MachO/TestImages.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Settings/HVAIUsageStore.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/System/Application.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/ScriptedModelServer.h"
#include "tests/support/Spin.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace hvai;
using fwtest::ModelReply;
using fwtest::ModelWire;

namespace {

// Connect stores this as the connection's key, and the tests then search request bodies, tool
// answers and the files under the home for it. The text is long and unusual, so a match can only
// come from the key itself and not from ordinary content.
const QString kCanary = QStringLiteral("sk-canary-7f3a9b1c2d4e5f60718293a4b5c6d7e8");
// The note-append calls send this as expected_sha256. They name dated notes that this case's fresh
// home does not hold yet, so it stands for a note without content; a call sent after the note was
// written would have to carry another value.
const QString kEmptySha = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Writes a value as JSON with sorted keys, so the same map gives the same text whatever order it
// was filled in. Failure messages use it, and so does an exact comparison such as "current:{}" in
// the VUZE case.
QString J(const QVariant& v) { return QString::fromUtf8(fw::JSON::write(v, fw::JSON::SortedKeys)); }

// Runs git in the folder and waits for it. The result is true only if the process ended within 20
// seconds with exit code 0; a git that cannot be started also gives false, so callers can chain
// calls with && and assert once.
bool RunGit(const QString& folder, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start("git", args);
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

// A project folder that is a git repository with one commit of a Logos file.
bool CommitTweakProject(const QString& folder) {
    auto git = [&](const QStringList& args) { return RunGit(folder, args); };
    // The chain stops at the first step that fails. The branch name is given, so it does not
    // depend on the machine's git configuration, and the author is passed with -c because a commit
    // is refused where no identity is configured. The commit is needed before another branch can
    // be checked out or anything pushed.
    return fw::Files::writeAtomically(folder + "/Tweak.x", "%hook SpringBoard\n%end\n") &&
           git({"init", "-q", "-b", "main"}) && git({"add", "-A"}) &&
           git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "start"});
}

// Fixture of the run loop cases. A case normally calls Connect, then Make, queues the model's
// replies with play, and calls Turn, which sends a message and spins until the done event. The
// replies must be queued before the turn, one for each request the run will make: a turn with one
// round of tool calls takes two, the calls and then the answer.
class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home is switched before the defaults and the child-task store are reset. Both are
        // process-wide, so without the reset one case would see settings and tasks of the case
        // before it. The secret store is in memory, which keeps the key out of the machine's own
        // store.
        qputenv("FERNWICK_HOME", home_.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
        server_ = std::make_unique<fwtest::ScriptedModelServer>();
        HVAISubtasks::shared().reload();
    }
    void TearDown() override {
        // The run loop goes first because its callbacks capture this fixture. events_, done_ and
        // onEvent_ are declared after runtime_, so plain member destruction would end them before
        // the run loop; released here, it can still report into live members and talk to a live
        // server.
        runtime_.reset();
        fw::SecretStore::setStandard(nullptr);
        HVAITransport::setIdleTimeoutForTesting(0);
    }

    // A stored connection of the wire, with the canary as its key, made the
    // connection of every project.
    void Connect(ModelWire wire = ModelWire::Chat) {
        // The record carries an id, and the connection is selected by that id only after the save
        // has succeeded. ASSERT_TRUE returns from this function alone, so a failed save leaves the
        // connection unselected and is reported with the store's domain, code and message.
        const QVariantMap record = server_->connection(wire);
        fw::Error error;
        ASSERT_TRUE(HVAIConnections::save(record, kCanary, &error))
            << error.domain.toStdString() << " " << error.code << ": " << error.message.toStdString();
        HVAIConnections::setConnection(record.value("id").toString());
    }

    // Replaces the run loop, which releases the earlier one together with its approval callback
    // and bridge. The session id stays the same, so a second Make acts like the same chat opened
    // again. An empty root with the project "general" is a chat without a project; cases that need
    // file tools pass a folder.
    void Make(const QString& root = {}, const QString& projectID = QStringLiteral("general")) {
        runtime_ = HVAICreateRuntime(root, projectID, [this](const QString& action, const QVariantMap&, auto completion) {
            bridgeActions_.append(action);
            completion(QVariantMap{{"projects", QVariantList()}}, fw::Error());
        });
        runtime_->setEvent([this](const QVariantMap& e) {
            // The chat handles the declared types; nothing else may reach it.
            EXPECT_TRUE(HVAIRunEventTypes().contains(e.value("type").toString())) << e.value("type").toString().toStdString();
            // The event is recorded, and done_ is set, before onEvent_ runs. A hook may therefore
            // call Of, stop the run or queue a message from inside the callback and find the event
            // that triggered it already in the list.
            events_.append(e);
            if (e.value("type") == QLatin1String("done")) done_ = e;
            if (onEvent_) onEvent_(e);
        });
        runtime_->activateSession(session_);
    }

    // Sends one user message after the given history and returns the done event. done_ is emptied
    // first, or the wait would end at once on the previous turn's result. If no done arrives in 20
    // seconds the expectation fails and an empty map is returned, so the caller's check of the
    // state fails too.
    QVariantMap Turn(const QString& text, QVariantList history = {}) {
        done_.clear();
        // The message id is derived from the text: "plan it" becomes "U-plan it", which a case can
        // look for in a tool's answer. Texts should differ between turns that share a history,
        // because equal texts would give equal ids.
        history.append(QVariantMap{{"role", "user"}, {"content", text}, {"messageID", "U-" + text}});
        runtime_->send(history, session_);
        EXPECT_TRUE(SpinUntil([&] { return !done_.isEmpty(); }, 20000));
        return done_;
    }

    // Returns the recorded events of one type in the order they arrived. Turn does not clear
    // events_, so the list reaches back over earlier turns and earlier run loops until a case
    // clears it; a case that counts or takes the first event clears before its turn.
    QList<QVariantMap> Of(const char* type) const {
        QList<QVariantMap> out;
        for (const QVariantMap& e : events_)
            if (e.value("type") == QLatin1String(type)) out.append(e);
        return out;
    }
    // Reduces a transcript to its roles, so one comparison checks the number and the order of
    // messages. A turn with two parallel calls reads user, assistant, tool, tool, assistant.
    static QStringList Roles(const QVariantList& messages) {
        QStringList out;
        for (const QVariant& m : messages) out.append(m.toMap().value("role").toString());
        return out;
    }

    // Every case has a home of its own, kept until the cases are over: the
    // guest kernel boots once per process and goes on with the environment
    // it mounted from the home of the first case that ran a sandbox tool.
    // The homes go when the last case has run, while the application and
    // Qt's own state are still there; removed among the exit handlers they
    // would use what is already destroyed.
    static std::vector<std::unique_ptr<QTemporaryDir>>& Homes() {
        // The vector is allocated and never deleted, so no static destructor touches the folders
        // at exit. Emptying it, which HomesRemoval does after the last case, is what removes them
        // from disk.
        static auto* homes = new std::vector<std::unique_ptr<QTemporaryDir>>;
        return *homes;
    }
    static QTemporaryDir& NewHome() {
        Homes().push_back(std::make_unique<QTemporaryDir>());
        return *Homes().back();
    }
    // Homes is protected, and HomesRemoval is not a subclass of the fixture, so it needs this to
    // reach it.
    friend class HomesRemoval;
    // A reference to a folder owned by Homes. It stays valid while the vector grows, because the
    // vector moves its pointers and not the folders they point to. It is set when the fixture is
    // constructed, so the path exists before SetUp puts it into the environment.
    QTemporaryDir& home_ = NewHome();
    std::unique_ptr<fwtest::ScriptedModelServer> server_;
    std::shared_ptr<HVProjectAIRuntime> runtime_;
    QList<QVariantMap> events_;
    QVariantMap done_;
    QStringList bridgeActions_;
    // Optional hook a case sets to act in the middle of a stream. Hooks that capture the case's
    // locals are set back to null once their turn is over, because the run loop lives on until
    // TearDown and could otherwise call into variables that are gone.
    std::function<void(const QVariantMap&)> onEvent_;
    // One fixed id for each run loop a case makes. Child tasks are looked up by it as their
    // parent, and an exported sandbox file is resolved with it.
    QString session_ = QStringLiteral("11111111-2222-4333-8444-555555555555");
};

class HomesRemoval : public ::testing::Environment {
public:
    void TearDown() override { RunLoopTest::Homes().clear(); }
};
// The initializer registers the environment before main runs, which is early enough for its
// TearDown to follow the last case. GoogleTest takes ownership of the object, so nothing here
// deletes it.
const ::testing::Environment* const kHomesRemoval = ::testing::AddGlobalTestEnvironment(new HomesRemoval);

}  // namespace

// Plays the same short answer over each wire and expects the same transcript, so a difference
// between the protocols shows up as a failure under that wire's trace. Connect and Make run again
// for each wire, and events_ is cleared because Of would otherwise return the events of the wire
// before.
TEST_F(RunLoopTest, AnswersEndInTheTranscriptOnEveryWire) {
    for (ModelWire wire : fwtest::AllModelWires()) {
        SCOPED_TRACE(fwtest::ModelWireProtocol(wire).toStdString());
        Connect(wire);
        Make();
        events_.clear();
        // The text comes in two parts and the reply is sent in small chunks, so both the transport
        // and the projection have to join pieces: "Hello, " and "world." must end as one message.
        server_->play(ModelReply().think("Thinking it over.").say("Hello, ").say("world.").withUsage(20, 4).chunked(9));
        const QVariantMap done = Turn(QStringLiteral("hi"));
        EXPECT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
        const QVariantList messages = done.value("messages").toList();
        ASSERT_EQ(Roles(messages), (QStringList{"user", "assistant"}));
        const QVariantMap answer = messages[1].toMap();
        EXPECT_EQ(answer.value("content").toString(), QStringLiteral("Hello, world."));
        // The id announced when the answer began must be the id of the stored message. The chat
        // can then match what it streamed with what it keeps; a new id at the end would make the
        // two look like different messages.
        EXPECT_EQ(answer.value("messageID"), Of("assistant_start").value(0).value("messageID"));
        EXPECT_FALSE(Of("analysis_summary").isEmpty());
        EXPECT_FALSE(Of("context_usage").isEmpty());
        // The developer prompt goes out as a system message of the request;
        // it never reaches the owner's transcript.
        const fwtest::ModelRequest request = server_->requests().back();
        EXPECT_TRUE(request.rawBody.contains("Lumbra")) << request.rawBody.left(200).constData();
        EXPECT_FALSE(request.rawBody.contains(kCanary.toUtf8()));
        // Durable checkpoints carry the run's state.
        const QList<QVariantMap> checkpoints = Of("checkpoint");
        ASSERT_FALSE(checkpoints.isEmpty());
        EXPECT_EQ(checkpoints.last().value("checkpoint").toMap().value("state").toString(), QStringLiteral("completed"));
        // The number of fields in a checkpoint is pinned. Adding or dropping one fails here, which
        // is the moment to look at the code that resumes from stored checkpoints.
        EXPECT_EQ(checkpoints.last().value("checkpoint").toMap().size(), 12);
    }
}

// The model and the run's diagnostics are told which release and build of
// the app they run in: the ones the bundle names.
TEST_F(RunLoopTest, ThePromptAndTheDiagnosticsNameTheBundlesVersionAndBuild) {
    QTemporaryDir bundle;
    ASSERT_TRUE(fw::Files::writeAtomically(bundle.filePath("Info.plist"), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>4.2.1</string>
<key>CFBundleVersion</key><string>421</string>
</dict></plist>
)"));
    // Kept so the process gets its own value back after the loop, since the variable outlives this
    // case. qgetenv returns an empty array for an unset variable, which is why the end of the case
    // unsets it when this is empty.
    const QByteArray oldBundle = qgetenv("FERNWICK_BUNDLE");
    // The first row reads the plist written above and expects 4.2.1 and 421. The second names a
    // folder that does not exist and expects "unknown" for both, so a missing bundle is reported
    // as such and does not end the run.
    struct Case {
        QString bundle;
        const char *version, *build;
    } cases[] = {{bundle.path(), "4.2.1", "421"}, {home_.path() + "/no-bundle", "unknown", "unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Set before the run loop is made and the turn is sent, so each row runs completely under
        // its own bundle path.
        qputenv("FERNWICK_BUNDLE", c.bundle.toUtf8());
        Connect();
        Make();
        events_.clear();
        server_->play(ModelReply().say("ok"));
        const QVariantMap done = Turn(QStringLiteral("which build?"));
        EXPECT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
        // The developer prompt carries the environment as one JSON line.
        QString prompt;
        // The body is already parsed here, so the prompt's inner JSON has plain quotes and can be
        // searched directly. The environment block is found by its content and not by its place
        // among the messages; if no message has it, prompt stays empty and the assertion below
        // stops the case.
        for (const QVariant& m : server_->requests().back().body.value("messages").toList())
            if (m.toMap().value("content").toString().contains("\"environment\":{")) prompt = m.toMap().value("content").toString();
        ASSERT_FALSE(prompt.isEmpty());
        EXPECT_TRUE(prompt.contains(QStringLiteral("\"version\":\"%1\"").arg(c.version))) << prompt.left(400).toStdString();
        EXPECT_TRUE(prompt.contains(QStringLiteral("\"build\":\"%1\"").arg(c.build)));
        ASSERT_FALSE(Of("agent_diagnostics").isEmpty());
        EXPECT_EQ(Of("agent_diagnostics").last().value("statistics").toMap().value("appBuild").toString(), QString::fromLatin1(c.build));
    }
    if (oldBundle.isEmpty()) qunsetenv("FERNWICK_BUNDLE");
    else qputenv("FERNWICK_BUNDLE", oldBundle);
}

// Follows tool calls through the loop: two parallel calls in one round, a call id used again in a
// later turn, the same id repeated within a turn, and a tool that was not offered. Each turn
// passes the transcript of the one before, because the treatment of a repeated id depends on what
// the history holds.
TEST_F(RunLoopTest, ToolCallsAreDispatchedRecordedAndAnswered) {
    Connect();
    Make();
    // Two parallel calls split across chunks, then the answer.
    server_->play(ModelReply()
                      .say("Planning.")
                      .call("call_0", "update_plan", R"({"steps":[{"content":"Read the guide","status":"in_progress"}]})")
                      .call("call_1", "read_development_guide", R"({"topic":"logos"})")
                      .chunked(6));
    server_->play(ModelReply().say("Done reading."));
    QVariantMap done = Turn(QStringLiteral("plan it"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    QVariantList messages = done.value("messages").toList();
    ASSERT_EQ(Roles(messages), (QStringList{"user", "assistant", "tool", "tool", "assistant"}));
    // Both calls belong to one assistant message, and their results follow in call order: index 2
    // answers call_0 and index 3 answers call_1.
    EXPECT_EQ(messages[1].toMap().value("tool_calls").toList().size(), 2);
    const QVariantMap plan = fw::JSON::read(messages[2].toMap().value("content").toString().toUtf8()).toMap();
    EXPECT_EQ(plan.value("model_reported"), QVariant(true));
    // The plan is tied to the user message that asked for it. Turn made the id from the text, so
    // "plan it" is expected back as "U-plan it".
    EXPECT_EQ(plan.value("user_message_id").toString(), QStringLiteral("U-plan it"));
    const QVariantMap guide = fw::JSON::read(messages[3].toMap().value("content").toString().toUtf8()).toMap();
    EXPECT_EQ(guide.value("topic").toString(), QStringLiteral("logos"));
    EXPECT_EQ(Of("tool_result").size(), 2);
    // The second request carried both results.
    const QByteArray second = server_->requests().back().rawBody;
    EXPECT_TRUE(second.contains("call_0") && second.contains("call_1"));

    // Providers that number their calls per response reuse "call_0" in the
    // next turn: it runs again instead of being refused as a duplicate.
    server_->play(ModelReply().call("call_0", "read_development_guide", R"({"topic":"git"})"));
    server_->play(ModelReply().say("Again."));
    done = Turn(QStringLiteral("again"), messages);
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed"));
    messages = done.value("messages").toList();
    // The last message is the model's closing answer, so the result of the only call of the turn
    // sits just before it, at size - 2. The same index is used throughout these cases for turns
    // that end with one call and one answer.
    const QString reused = messages[messages.size() - 2].toMap().value("content").toString();
    EXPECT_TRUE(reused.contains("\"topic\":\"git\"")) << reused.toStdString();

    // Within a turn, a retried round that repeats an executed id is refused.
    server_->play(ModelReply().call("call_9", "read_development_guide", R"({"topic":"app"})"));
    // The same id and arguments again in a second round of the same turn. Both calls get a tool
    // message, since a call left without an answer would leave the transcript unbalanced: the
    // first result is at size - 4 and the refusal at size - 2.
    server_->play(ModelReply().call("call_9", "read_development_guide", R"({"topic":"app"})"));
    server_->play(ModelReply().say("ok"));
    done = Turn(QStringLiteral("twice"), messages);
    messages = done.value("messages").toList();
    EXPECT_TRUE(messages[messages.size() - 2].toMap().value("content").toString().contains(QStringLiteral("该调用 ID 已执行")));

    // A call of a tool the round did not offer ends the run.
    server_->play(ModelReply().call("x1", "delete_everything", "{}"));
    done = Turn(QStringLiteral("bad"), messages);
    // Only one reply was queued for this turn. The run ends when it meets the call, so no second
    // request is made and the reason is given in the done event's message and not in a tool
    // result.
    EXPECT_EQ(done.value("state").toString(), QStringLiteral("interrupted"));
    EXPECT_EQ(done.value("message").toString(), QStringLiteral("此工具尚未注册。开发任务可先创建、克隆或选择项目，再使用返回的项目工具。"));
}

// Runs the same memory append with no approval callback, with a refusal and with an approval. Only
// the last may write, so the first two must leave the note untouched; otherwise the hash sent with
// the third call would no longer match.
TEST_F(RunLoopTest, ApprovalsAreAskedAndHonouredOnce) {
    Connect();
    // One set of arguments serves the three rows. The expected hash describes the note before the
    // append, and it still holds in the third row because neither of the first two has written
    // anything.
    const QByteArray append = QStringLiteral(R"({"id":"daily:2026-12-19","text":"Prefers rootless packages.","expected_sha256":"%1"})")
                                  .arg(kEmptySha)
                                  .toUtf8();
    struct Case {
        const char* name;
        int answer;  // -1 no approval callback, 0 reject, 1 approve
        const char* expected;
    } cases[] = {
        {"no approval screen", -1, "记忆追加需要人工确认，且不能含疑似秘密内容"},
        {"rejected", 0, "笔记未保存"},
        {"approved", 1, "\"saved\":true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        // Make has just produced a run loop without an approval callback. In the -1 row none is
        // set, so asked stays 0 and the tool itself has to refuse the change.
        int asked = 0;
        if (c.answer >= 0)
            runtime_->setApproval([&asked, c](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
                ++asked;
                EXPECT_EQ(request.value("request").toMap().value("name").toString(), QStringLiteral("agent_memory_append"));
                // A memory note is not a project file, so the request carries no file edits and
                // the summary is what the user decides on. For create_file, in the permission mode
                // case, the edits are expected to be filled.
                EXPECT_EQ(request.value("edits").toList().size(), 0);
                // The user sees the note itself, not only its id.
                EXPECT_EQ(request.value("summary").toString(),
                          QStringLiteral("在本机 daily:2026-12-19 追加以下笔记？不会修改全局记忆。\n\nPrefers rootless packages."));
                // The first answer counts. The line after it sends the opposite one: in the
                // approved row it says no, in the rejected row it says yes. A loop that took the
                // later answer would swap the two expected results.
                reply(c.answer == 1, std::nullopt);
                reply(c.answer != 1, std::nullopt);  // a second answer does nothing
            });
        server_->play(ModelReply().call("m1", "agent_memory_append", append));
        server_->play(ModelReply().say("Noted."));
        const QVariantMap done = Turn(QStringLiteral("remember"));
        ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
        const QVariantList messages = done.value("messages").toList();
        EXPECT_TRUE(messages[2].toMap().value("content").toString().contains(QString::fromUtf8(c.expected)))
            << messages[2].toMap().value("content").toString().toStdString();
        EXPECT_EQ(asked, c.answer >= 0 ? 1 : 0);
    }
    fw::Error error;
    // Read after the three rows together. A count of 1 shows that neither the refused calls nor
    // the second answers added a copy of the text.
    const auto note = HVAIAgentContext::readNote(QStringLiteral("daily:2026-12-19"), QString(), &error);
    ASSERT_TRUE(note) << error.message.toStdString();
    EXPECT_EQ(note->count(QStringLiteral("Prefers rootless packages.")), 1);
}

// Lets the stream fail in four ways and expects the same outcome each time: state interrupted, one
// error event, and a transcript that still starts with the user's message, so the question is not
// lost with the answer.
TEST_F(RunLoopTest, StreamFailuresInterruptAndKeepTheTranscript) {
    Connect(ModelWire::Anthropic);
    struct Case {
        const char* name;
        ModelReply reply;
        // Text the done message must contain, or null where any wording is accepted. The over-long
        // row sends 1100000 characters, which passes 1 MB whether that is counted as 1000000 or as
        // 1048576 bytes.
        const char* message;
    } cases[] = {
        {"truncated", ModelReply().say("Partial answer").truncated(), nullptr},
        {"rate limited", ModelReply::httpError(429, "slow down", "30"), "HTTP 429"},
        {"server error", ModelReply::httpError(500), "HTTP 500"},
        {"over-long", ModelReply::longText(1100000, 16384), "本轮输出超过 1 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        events_.clear();
        // One reply per row. Together with the check for exactly one error event, this expects the
        // failure to be reported once for the turn.
        server_->play(c.reply);
        const QVariantMap done = Turn(QStringLiteral("go"));
        EXPECT_EQ(done.value("state").toString(), QStringLiteral("interrupted"));
        EXPECT_EQ(Of("error").size(), 1);
        if (c.message) EXPECT_TRUE(done.value("message").toString().contains(QString::fromUtf8(c.message))) << done.value("message").toString().toStdString();
        const QVariantList messages = done.value("messages").toList();
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_EQ(messages[0].toMap().value("content").toString(), QStringLiteral("go"));
        // Here the stream broke after some text had arrived, so that text is kept as an assistant
        // message. The other rows are only required to keep the user's message.
        if (QByteArray(c.name) == "truncated") {
            ASSERT_EQ(messages.size(), 2);
            EXPECT_EQ(messages[1].toMap().value("content").toString(), QStringLiteral("Partial answer"));
        }
    }
}

// Covers two ways to break into a stream. Stopping ends the run and keeps the text received so
// far; queueing a message ends only the current request, and the run goes on with a new round that
// includes the message.
TEST_F(RunLoopTest, StopAndSteeringMidStream) {
    Connect(ModelWire::Responses);
    Make();
    // Stop while the stream stalls after its first text.
    server_->play(ModelReply().say("Working on").say(" it").stallingAfter(1));
    // The stop comes from inside the event callback, so the run loop has to bear being stopped
    // while it is still delivering a piece of text. The stall holds back the second piece, so the
    // first is the only text that can be in the transcript.
    onEvent_ = [this](const QVariantMap& e) {
        if (e.value("type") == QLatin1String("text")) runtime_->stop();
    };
    QVariantMap done = Turn(QStringLiteral("long task"));
    EXPECT_EQ(done.value("state").toString(), QStringLiteral("stopped"));
    QVariantList messages = done.value("messages").toList();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[1].toMap().value("content").toString(), QStringLiteral("Working on"));
    // The server counts the connection its client gave up. The check waits, because the server
    // notices the closed connection only some time after the run has reported that it stopped.
    EXPECT_TRUE(SpinUntil([&] { return server_->abandoned() == 1; }));

    // Steering: a message typed while the model answers cancels the request
    // and starts a new round with the message.
    Make();
    server_->play(ModelReply().say("First idea").say(" continues").stallingAfter(1));
    server_->play(ModelReply().say("Adjusted answer."));
    // Limits the hook to one message. The second round also delivers text, and without the flag
    // that text would queue the message again and start a third round for which no reply is
    // queued.
    bool steered = false;
    onEvent_ = [&](const QVariantMap& e) {
        if (e.value("type") == QLatin1String("text") && !steered) {
            steered = true;
            EXPECT_TRUE(runtime_->enqueueUserMessage({{"role", "user"}, {"content", "Use Logos instead"}}));
        }
    };
    done = Turn(QStringLiteral("write a hook"));
    onEvent_ = nullptr;
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    messages = done.value("messages").toList();
    // The cut-off answer stays in place and is marked interruptedByUser, then comes the queued
    // message, then the new answer. The model therefore sees in its second request what it had
    // begun to say and why it was broken off.
    ASSERT_EQ(Roles(messages), (QStringList{"user", "assistant", "user", "assistant"}));
    EXPECT_EQ(messages[1].toMap().value("content").toString(), QStringLiteral("First idea"));
    EXPECT_EQ(messages[1].toMap().value("interruptedByUser"), QVariant(true));
    EXPECT_EQ(messages[2].toMap().value("content").toString(), QStringLiteral("Use Logos instead"));
    EXPECT_EQ(messages[3].toMap().value("content").toString(), QStringLiteral("Adjusted answer."));
    EXPECT_EQ(Of("user_queued").last().value("delivery").toString(), QStringLiteral("steering"));
    // events_ still holds the stopped run as well. The held-back text " continues" belongs to the
    // request that was cancelled, so it must not reach the chat even if it arrives late.
    for (const QVariantMap& e : Of("text")) EXPECT_NE(e.value("text").toString(), QStringLiteral(" continues"));
    // Idle: nothing is queued.
    EXPECT_FALSE(runtime_->enqueueUserMessage({{"role", "user"}, {"content", "late"}}));
}

// A parent starts a child through the subtask tool, the child reports back, and the settings pages
// then show the task. The child may finish after the parent's own turn, so its report is awaited
// separately from the done event.
TEST_F(RunLoopTest, ChildTaskRunsAndReportsToItsParent) {
    Connect();
    QTemporaryDir project;
    Make(project.path(), QStringLiteral("P1"));
    // The parent starts a child, then answers; the child answers on its own
    // (both plain text, so their order on the wire does not matter).
    server_->play(ModelReply().call("s1", "subtask_task", R"({"action":"start","kind":"analysis","prompt":"Find the hooks"})"));
    server_->play(ModelReply().say("Started."));
    // The parent's second request and the child's first take these two replies in an order that is
    // not fixed. The texts are equal, so either order gives the same result.
    server_->play(ModelReply().say("Started."));
    const QVariantMap done = Turn(QStringLiteral("analyse"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    ASSERT_TRUE(SpinUntil([&] { return !Of("subtask_result").isEmpty(); }, 20000));
    const QVariantMap report = Of("subtask_result").first();
    EXPECT_EQ(report.value("result").toMap().value("state").toString(), QStringLiteral("completed"));
    EXPECT_TRUE(report.value("message").toMap().value("content").toString().startsWith(QStringLiteral("专用子任务 ")));
    const QString taskID = report.value("id").toString();
    // The store is asked by the id from the report, so the event seen by the chat and the stored
    // record are checked against each other. The record names the chat's session as its parent,
    // and the pages below find it that way.
    const auto record = HVAISubtasks::shared().record(taskID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("state").toString(), QStringLiteral("completed"));
    EXPECT_EQ(record->value("parent").toString(), session_);
    // The child's request offered only its allow-list and told it its goal.
    bool sawChild = false;
    // Both texts are needed to recognise the child. The parent's second request also contains the
    // prompt, inside its recorded call, but not the line that introduces a child task.
    for (const fwtest::ModelRequest& r : server_->requests()) {
        if (!r.rawBody.contains("Find the hooks") || !r.rawBody.contains(QStringLiteral("专用analysis子任务").toUtf8())) continue;
        sawChild = true;
        // The quoted name would stand in the list of offered tools. Its absence means that this
        // child has no tool with which to start children of its own.
        EXPECT_FALSE(r.rawBody.contains("\"subtask_task\""));
    }
    EXPECT_TRUE(sawChild);
    // The public view never carries the goal text or the project root.
    EXPECT_FALSE(record->contains("prompt"));
    EXPECT_FALSE(record->contains("root"));

    // The agent capabilities page of the chat opens the session's child
    // tasks; the finished task can be resumed and its result read.
    fw::ui::RecordingPresenter presenter;
    // The navigation controller holds the pages used from here on, and they are reached through
    // plain pointers. It is deleted at the very end, after the last use of page.
    auto* nav = new fw::ui::NavigationController(HVAIAgentSettingsController(project.path(), session_));
    nav->loadViewIfNeeded();
    auto* hub = qobject_cast<HVAIAgentSettings*>(nav->topViewController());
    ASSERT_TRUE(hub);
    hub->loadViewIfNeeded();
    hub->reload();
    // The row is picked by position: second section, second row. The size is checked before the
    // index is used, and the title awaited next confirms that the intended row was pressed.
    ASSERT_GE(hub->sections().size(), 2u);
    hub->sections()[1].rows[1].onSelect();
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == QStringLiteral("任务"); }));
    ASSERT_TRUE(presenter.tap(QStringLiteral("专用子任务")));
    auto* page = qobject_cast<HVAISubtaskPage*>(nav->topViewController());
    ASSERT_TRUE(page);
    page->loadViewIfNeeded();
    ASSERT_EQ(page->rows.size(), 1);
    EXPECT_EQ(page->cellForRow(page->tableView(), {0, 0}).text, QStringLiteral("分析子任务"));
    EXPECT_TRUE(page->cellForRow(page->tableView(), {0, 0}).detail.startsWith(QStringLiteral("completed · ")));
    page->openTask(0);
    // Resuming is offered while the task is still known from this launch. The reload further down
    // stands for a restart, and after it the same list is expected without the first entry.
    EXPECT_EQ(presenter.top()->actions, (QStringList{"继续子任务", "查看结构化结果", "关闭"}));
    ASSERT_TRUE(presenter.tap(QStringLiteral("查看结构化结果")));
    ASSERT_NE(nav->topViewController(), page);
    EXPECT_EQ(nav->topViewController()->title(), QStringLiteral("子任务结果"));
    // After a restart the task reads as interrupted and cannot be resumed
    // from the page.
    HVAISubtasks::shared().reload();
    nav->popViewController(false);
    page->reload();
    page->openTask(0);
    // The stored state survives the reload as completed and the result can still be opened. Only
    // the choice to resume is gone.
    EXPECT_EQ(presenter.top()->title, QStringLiteral("completed"));
    EXPECT_EQ(presenter.top()->actions, (QStringList{"查看结构化结果", "关闭"}));
    presenter.tap(QStringLiteral("关闭"));
    delete nav;
}

// Exercises child tasks that depend on their parent: a start that cannot be saved, a build child
// using the parent's bridge, an analysis child reading the parent's attachment, the shape of the
// status answer, and a cancel that keeps partial output. The project and run loop are shared by
// these parts, so records add up from one to the next.
TEST_F(RunLoopTest, ChildTasksWorkThroughTheParentsEditorAndAttachmentsAndAnswerInBoundedShapes) {
    Connect();
    QTemporaryDir project;
    Make(project.path(), QStringLiteral("P1"));
    HVAIInstallMachOToolFamily();
    // Updates the installed services in place and sets only the attachment reader, so what the
    // Mach-O family has just installed is kept. Calling setNeighbourServices here would replace
    // the whole set.
    HVProjectAIRuntime::updateNeighbourServices([](HVProjectAIRuntime::NeighbourServices& n) {
        n.readAttachment = [](const QVariantMap& references, const QVariantMap& arguments, fw::Error* error) {
            return HVAIReadAttachmentReferences(references, arguments, error);
        };
    });
    runtime_->setApproval([](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { reply(true, std::nullopt); });
    // A start whose record cannot be saved leaves nothing running behind.
    const QString store = QDir(fw::AppPaths::applicationSupport()).filePath("Lumbra/Agent/subtasks.json");
    // A folder is put where the store writes its file, which makes the save fail. The file has to
    // go first, because mkpath cannot create a folder over an existing file.
    QFile::remove(store);
    ASSERT_TRUE(QDir().mkpath(store));
    const int before = HVAISubtasks::shared().records(session_).size();
    std::optional<QVariantMap> answer;
    fw::Error refused;
    // The store is called directly, without a model round. The completion has to have run by the
    // time perform returns, since the next lines read its result: no answer, the save error, and
    // no extra record.
    HVAISubtasks::shared().perform(*runtime_, {{"action", "start"}, {"kind", "analysis"}, {"prompt", "x"}},
                                   [&](const std::optional<QVariantMap>& r, const fw::Error& e) { answer = r, refused = e; });
    EXPECT_FALSE(answer);
    EXPECT_EQ(refused.message, QStringLiteral("子任务记录保存失败。"));
    EXPECT_EQ(HVAISubtasks::shared().records(session_).size(), before);
    // With the folder gone the store can write its file again, which the children started below
    // need.
    ASSERT_TRUE(QDir(store).removeRecursively());

    // The attachment hangs on an earlier user message under the id "note". A turn that passes this
    // history lets the child find it by that id; the text HOOK-LIST-7 appears nowhere else, so
    // seeing it proves that the attachment was read.
    const QVariantList history{QVariantMap{{"role", "user"},
                                           {"content", "here is a note"},
                                           {"messageID", "U-note"},
                                           {"localAttachmentReferences",
                                            QVariantMap{{"note", QVariantMap{{"content", "HOOK-LIST-7"}, {"path", "note.txt"}}}}}},
                               QVariantMap{{"role", "assistant"}, {"content", "ok"}, {"messageID", "A-note"}}};
    // A build child lists builds through the parent's editor bridge; an
    // analysis child reads the parent's attachment. Each child gets its own
    // replies, whichever request reaches the server first.
    for (const char* kind : {"build", "analysis"}) {
        SCOPED_TRACE(kind);
        const bool build = QByteArray(kind) == "build";
        // Both lists are cleared for each kind, because the checks below take the first
        // subtask_result and search the bridge actions. Left over from the build child, they would
        // answer for the analysis child.
        events_.clear();
        bridgeActions_.clear();
        // Text found in the child's requests but not matched by the parent's, for example
        // "专用build子任务". Replies queued with playFor go to requests that contain it, so the
        // parent's two replies and the child's two cannot be mixed up.
        const QByteArray marker = QStringLiteral("专用%1子任务").arg(kind).toUtf8();
        server_->play(ModelReply().call("s1", "subtask_task", QStringLiteral(R"({"action":"start","kind":"%1","prompt":"Do it"})").arg(kind).toUtf8()));
        server_->play(ModelReply().say("Started."));
        server_->playFor(marker, build ? ModelReply().call("k1", "list_builds") : ModelReply().call("k1", "read_attachment", R"({"id":"note"})"));
        server_->playFor(marker, ModelReply().say("Child done."));
        ASSERT_EQ(Turn(QStringLiteral("delegate"), history).value("state").toString(), QStringLiteral("completed"));
        ASSERT_TRUE(SpinUntil([&] { return !Of("subtask_result").isEmpty(); }, 20000));
        const QVariantMap result = Of("subtask_result").first().value("result").toMap();
        EXPECT_EQ(result.value("depth").toInt(), 1);
        EXPECT_TRUE(result.value("requiresParentVerification").toBool());
        const QVariantList evidence = result.value("evidence").toList();
        // The child made one tool call, so there is one piece of evidence, carrying that call's id
        // and a preview of its result. The parent gets this summary and not the child's
        // transcript.
        ASSERT_EQ(evidence.size(), 1) << J(result).toStdString();
        const QString preview = evidence[0].toMap().value("preview").toString();
        EXPECT_EQ(evidence[0].toMap().value("tool_call_id").toString(), QStringLiteral("k1"));
        if (build) {
            // bridgeActions_ is filled by the bridge given to the parent in Make. Finding
            // list_builds there shows that the child has no bridge of its own and works through
            // the parent's.
            EXPECT_TRUE(bridgeActions_.contains("list_builds")) << bridgeActions_.join(',').toStdString();
            EXPECT_FALSE(preview.contains(QStringLiteral("编辑器连接"))) << preview.toStdString();
        } else {
            EXPECT_TRUE(preview.contains("HOOK-LIST-7")) << preview.toStdString();
        }
    }

    // Status lists the newest tasks with bounded entries; cancelling an
    // unknown task answers that nothing was cancelled.
    server_->play(ModelReply().call("q1", "subtask_task", R"({"action":"status"})").call("q2", "subtask_task", R"({"action":"cancel","id":"none"})"));
    server_->play(ModelReply().say("Listed."));
    const QVariantList answered = Turn(QStringLiteral("status")).value("messages").toList();
    // Keyed by call id, so the checks do not depend on where a result stands in the transcript.
    QMap<QString, QVariantMap> results;
    for (const QVariant& m : answered)
        if (m.toMap().value("role") == QLatin1String("tool"))
            results[m.toMap().value("tool_call_id").toString()] = fw::JSON::read(m.toMap().value("content").toString().toUtf8()).toMap();
    const QVariantList tasks = results.value("q1").value("tasks").toList();
    ASSERT_GE(tasks.size(), 2);
    EXPECT_EQ(tasks[0].toMap().value("kind").toString(), QStringLiteral("analysis")) << "newest first";
    // QVariantMap keeps its keys sorted, so the list can be compared as written. A task in the
    // status list carries only these two fields of its result; the evidence stays out, which keeps
    // the answer small however many tasks there are.
    EXPECT_EQ(tasks[0].toMap().value("result").toMap().keys(), (QStringList{"requiresParentVerification", "summary"}));
    EXPECT_EQ(results.value("q2"), (QVariantMap{{"cancelled", false}}));

    // A cancelled child keeps what it had produced, also across a restart.
    events_.clear();
    server_->play(ModelReply().call("s2", "subtask_task", R"({"action":"start","kind":"analysis","prompt":"Take long"})"));
    server_->play(ModelReply().say("Started."));
    server_->playFor("专用analysis子任务", ModelReply().say("first findings ").say("never sent").stallingAfter(1));
    ASSERT_EQ(Turn(QStringLiteral("long one"), history).value("state").toString(), QStringLiteral("completed"));
    QString taskID;
    // The store is searched by state, because this part waits for no event that names the task. It
    // is the one still running: its reply stalls, while the children before it have finished.
    for (const QVariant& r : HVAISubtasks::shared().records(session_))
        if (r.toMap().value("state") == QLatin1String("running")) taskID = r.toMap().value("id").toString();
    ASSERT_FALSE(taskID.isEmpty());
    // The cancel must come after the first text has reached the record, or there would be no
    // partial output to keep and the check after the reload would have nothing to find.
    ASSERT_TRUE(SpinUntil([&] { return HVAISubtasks::shared().record(taskID)->value("partial").toString().contains("first findings"); }, 20000));
    EXPECT_TRUE(HVAISubtasks::shared().cancel(taskID, session_));
    EXPECT_FALSE(HVAISubtasks::shared().cancel(taskID, session_)) << "a task that has ended is not cancelled again";
    server_->releaseStalls();
    // Reads the records again as a new launch would. The cancelled state and the partial text
    // therefore have to be in the saved file and not only in memory.
    HVAISubtasks::shared().reload();
    const auto cancelled = HVAISubtasks::shared().record(taskID);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->value("state").toString(), QStringLiteral("cancelled"));
    EXPECT_TRUE(cancelled->value("partial").toString().contains("first findings"));
    HVProjectAIRuntime::setNeighbourServices({});
}

// Checks that stopping the run reaches a tool that is already working. The real export is replaced
// by one that only waits for its cancel check, so the result does not depend on how long a real
// dump takes.
TEST_F(RunLoopTest, StoppingARunCancelsItsClassDumpExport) {
    Connect();
    Make();
    runtime_->setApproval([](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { reply(true, std::nullopt); });
    HVAIInstallMachOToolFamily();
    const machotest::Bytes dylib = machotest::buildDylib(machotest::kSampleSource);
    // An IPA is a zip with the app under Payload. This lays out that folder with the built dylib
    // as the app's executable and zips it, which is enough for the staging call to accept it as an
    // attachment.
    const QString stage = home_.path() + "/dump/Payload/App.app";
    QDir().mkpath(stage);
    ASSERT_TRUE(fw::Files::writeAtomically(stage + "/App", QByteArray(reinterpret_cast<const char*>(dylib.data()), qsizetype(dylib.size()))));
    ASSERT_EQ(machotest::run("bsdtar --format zip -cf " + (home_.path() + "/Dump.ipa").toStdString() + " -C " +
                             (home_.path() + "/dump").toStdString() + " Payload"),
              "");
    fw::Error e;
    const auto ipa = HVAIClassDumpStage(home_.path() + "/Dump.ipa", &e);
    ASSERT_TRUE(ipa) << e.message.toStdString();
    // A dump that runs until it is told to stop (an IPA of gigabytes).
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto sawCancel = std::make_shared<std::atomic<bool>>(false);
    // Installed after the Mach-O family, so this function takes the place of the one the family
    // set. In the opposite order the real export would run.
    HVProjectAIRuntime::updateNeighbourServices([started, sawCancel](HVProjectAIRuntime::NeighbourServices& n) {
        n.classDumpExecute = [started, sawCancel](const QString&, const std::function<bool()>& cancelled, const auto&, fw::Error* error) {
            started->store(true);
            // At most 2000 waits of 10 ms, about 20 seconds, so a stop that never arrives ends as
            // a failed check and not as a hang. The test allows 5 seconds for the cancel to be
            // seen, well under that limit.
            for (int i = 0; i < 2000 && !cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sawCancel->store(cancelled());
            fw::fail(error, fw::Error("test", 1, "stopped"));
            return std::optional<QVariantMap>();
        };
    });
    server_->play(ModelReply().call("d1", "classdump_export", QStringLiteral(R"({"input_id":"%1"})").arg(ipa->value("classDumpInputID").toString()).toUtf8()));
    done_.clear();
    // Sent directly and not through Turn, which would wait for the done event; here the test has
    // to act while the export is still running.
    runtime_->send({QVariantMap{{"role", "user"}, {"content", "dump"}, {"messageID", "U-dump"}, {"localAttachmentReferences", QVariantMap{{"ipa", *ipa}}}}}, session_);
    ASSERT_TRUE(SpinUntil([&] { return started->load(); }, 20000));
    runtime_->stop();
    EXPECT_TRUE(SpinUntil([&] { return sawCancel->load(); }, 5000)) << "the export went on after the stop";
    EXPECT_TRUE(SpinUntil([&] { return !done_.isEmpty(); }, 5000));
    EXPECT_EQ(done_.value("state").toString(), QStringLiteral("stopped"));
    HVProjectAIRuntime::setNeighbourServices({});
}

// A chat closed in the middle of a run releases its run loop: the request
// the run had in flight stops at once, instead of going on with nobody to
// hear its answer (a download until its end, a page read until its timeout).
TEST_F(RunLoopTest, ReleasingARunStopsTheNetworkWorkItHasInFlight) {
    Connect();
    // Lets the web tools connect to the test's own loopback server and gives them the certificate
    // authority that signed its certificate. The setting is process-wide and is taken back at the
    // end of the case.
    hvai::HVAISetWebNetworkForTesting(hvai::HVAIWebNetworkForTesting{
        [](const QString& address, int) { return address == QLatin1String("127.0.0.1"); }, true,
        fwtest::LoopbackCertificates()->filePath("ca.pem")});
    // The server answers the head and a first part, then waits for more time
    // than the test allows: only a client that hangs up ends the wait early.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // Three values: -1 while the server is still waiting, 1 if the client closed the connection, 0
    // if it stayed for the whole wait. The starting value lets the test tell "not decided yet"
    // from "went on".
    auto hungUp = std::make_shared<std::atomic<int>>(-1);
    fwtest::LoopbackServer site(
        [asked, hungUp](fwtest::Connection& c) {
            fwtest::ServerRequest r;
            if (!c.readRequest(&r)) return;
            // The head promises 100000 bytes but only a few are sent, so the client cannot regard
            // the answer as complete and has to keep the connection open.
            c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n<html><body>first part");
            asked->store(true);
            hungUp->store(c.hungUp(6000) ? 1 : 0);
        },
        fwtest::LoopbackCertificates()->filePath("server.pem"), fwtest::LoopbackCertificates()->filePath("server.key"));
    QTemporaryDir project;
    ASSERT_TRUE(CommitTweakProject(project.path()));
    // web_read runs in a plain chat. download_file writes into a project, so its row uses the
    // repository made above.
    struct Case {
        const char* name;
        bool project;
        QByteArray arguments;
    } cases[] = {
        {"web_read", false, QStringLiteral(R"({"url":"%1"})").arg(site.url("/page").toString()).toUtf8()},
        {"download_file", true, QStringLiteral(R"({"url":"%1","path":"lib.zip"})").arg(site.url("/lib.zip").toString()).toUtf8()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags go back to their starting values before the next request can be made.
        // Otherwise the second row would pass on what the first one left.
        asked->store(false);
        hungUp->store(-1);
        Make(c.project ? project.path() : QString(), c.project ? QStringLiteral("P1") : QStringLiteral("general"));
        runtime_->setApproval([](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { reply(true, std::nullopt); });
        server_->play(ModelReply().call("n1", c.name, c.arguments));
        runtime_->send({QVariantMap{{"role", "user"}, {"content", "fetch"}, {"messageID", "U-fetch"}}}, session_);
        ASSERT_TRUE(SpinUntil([&] { return asked->load(); }, 20000)) << "the request never reached the server";
        // Dropping the run loop is the whole trigger: no stop is called first. The wait that
        // follows allows 10 seconds, more than the server's 6, so an answer comes either way and
        // the value shows which it was.
        runtime_.reset();
        ASSERT_TRUE(SpinUntil([&] { return hungUp->load() >= 0; }, 10000));
        EXPECT_EQ(hungUp->load(), 1) << "the request went on after its run loop was released";
        // The download had received only a first part, and that part must not be left in the
        // project under the final name.
        EXPECT_FALSE(QFileInfo::exists(project.filePath("lib.zip")));
    }
    hvai::HVAISetWebNetworkForTesting(std::nullopt);
}

// Plays a process that dies after a tool has written but before the model has answered. The saved
// checkpoint is then the only thing the next run has, and it must be enough to go on without
// writing the note twice.
TEST_F(RunLoopTest, CrashBetweenRoundsRecoversFromEvidenceWithoutReplay) {
    Connect();
    Make();
    runtime_->setApproval([](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { reply(true, std::nullopt); });
    const QByteArray append = QStringLiteral(R"({"id":"daily:2026-12-18","text":"Build with rootless scheme.","expected_sha256":"%1"})")
                                  .arg(kEmptySha)
                                  .toUtf8();
    server_->play(ModelReply().call("c1", "agent_memory_append", append));
    server_->play(ModelReply().say("Saving").stallingAfter(1));  // round 2 never ends
    QVariantList saved;
    // Replaces the fixture's handler and keeps the messages of the latest durable checkpoint, as a
    // chat would store them. Checkpoints that are not durable are passed over, because they would
    // not be on disk after a crash.
    runtime_->setEvent([&](const QVariantMap& e) {
        if (e.value("type") == QLatin1String("checkpoint") && e.value("durable").toBool())
            saved = e.value("checkpoint").toMap().value("messages").toList();
        events_.append(e);
    });
    runtime_->send({QVariantMap{{"role", "user"}, {"content", "remember the scheme"}}}, session_);
    // Two requests and some text mean that round 2 is under way. The tool result of round 1 is
    // then recorded, while the answer is still incomplete, which is the moment the case wants to
    // interrupt.
    ASSERT_TRUE(SpinUntil([&] { return server_->requestCount() == 2 && !Of("text").isEmpty(); }, 20000));
    runtime_.reset();  // the process dies between the two rounds
    ASSERT_EQ(Roles(saved), (QStringList{"user", "assistant", "tool"}));

    // The next launch resumes read-only from what was recorded.
    server_->play(ModelReply().say("The note was already saved."));
    // The new run loop has the fixture's event handler again and no approval callback, so a call
    // that needed approval could not go through here.
    Make();
    // Cleared so that the later check for tool_started looks at the recovery alone; the first run
    // did start the append.
    events_.clear();
    // This message goes after the recorded ones and tells the run that it continues an interrupted
    // turn. It takes the place of a new user message.
    saved.append(HVAIRecoveryContinuation());
    done_.clear();
    runtime_->send(saved, session_);
    ASSERT_TRUE(SpinUntil([&] { return !done_.isEmpty(); }, 20000));
    EXPECT_EQ(done_.value("state").toString(), QStringLiteral("completed")) << J(done_).toStdString();
    // The model saw the recorded result, the tool did not run again and the
    // recovery round offered no writing tools.
    const QByteArray request = server_->requests().back().rawBody;
    // The tool's answer is JSON stored as a string inside the request's JSON, so its quotes appear
    // with a backslash in the raw body.
    EXPECT_TRUE(request.contains("\\\"saved\\\":true")) << request.left(300).constData();
    EXPECT_TRUE(Of("tool_started").isEmpty());
    fw::Error error;
    const auto note = HVAIAgentContext::readNote(QStringLiteral("daily:2026-12-18"), QString(), &error);
    ASSERT_TRUE(note);
    // Exactly one copy: the append from before the crash took effect, and the recovery did not
    // repeat it.
    EXPECT_EQ(note->count(QStringLiteral("Build with rootless scheme.")), 1);
}

// Runs a turn with reasoning, a tool call and usage figures, saves the session the way a chat
// does, and then reads each file under the home looking for the key.
TEST_F(RunLoopTest, NoSecretLeavesTheConnectionAfterAFullSession) {
    Connect(ModelWire::Gemini);
    Make();
    runtime_->setApproval([](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { reply(true, std::nullopt); });
    server_->play(ModelReply().think("ok").call("g1", "read_development_guide", R"({"topic":"build"})"));
    server_->play(ModelReply().say("All set.").withUsage(10, 2));
    QVariantMap record = HVAISessions::create(QStringLiteral("general"), QStringLiteral("Canary"));
    // Saves the session at each checkpoint, so the scan also covers what is written in the middle
    // of a run. The fixture's handler is replaced, which is why done_ has to be set here.
    runtime_->setEvent([&](const QVariantMap& e) {
        events_.append(e);
        if (e.value("type") == QLatin1String("checkpoint")) {
            record.insert("messages", e.value("checkpoint").toMap().value("messages"));
            HVAISessions::save(record, QStringLiteral("general"));
        }
        if (e.value("type") == QLatin1String("done")) done_ = e;
    });
    runtime_->send({QVariantMap{{"role", "user"}, {"content", "build it"}}}, session_);
    ASSERT_TRUE(SpinUntil([&] { return !done_.isEmpty(); }, 20000));
    ASSERT_EQ(done_.value("state").toString(), QStringLiteral("completed"));
    record.insert("messages", done_.value("messages"));
    ASSERT_TRUE(HVAISessions::save(record, QStringLiteral("general")));
    // Usage is written in the background. Without this wait the scan could run before the file
    // exists and miss it.
    HVAIUsageStore::shared().waitForIdle();
    // The key went out in the request header only.
    EXPECT_EQ(server_->requests().front().header("x-goog-api-key"), kCanary.toUtf8());
    int files = 0;
    // Hidden and system files are included and subfolders are searched, so settings, databases and
    // temporary files under the home are read as well.
    QDirIterator it(home_.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++files;
        EXPECT_FALSE(fw::Files::readFile(path).contains(kCanary.toUtf8())) << path.toStdString();
    }
    // An empty or wrong home would pass the loop without a single check. Requiring more than two
    // files shows that the session did write something to scan.
    EXPECT_GT(files, 2);
}

// Compares the assisted and full presets on the same pair of calls, a file creation and a read. It
// then checks the build queue and ask mode on the same run loop, passing the transcript along from
// turn to turn.
TEST_F(RunLoopTest, ProjectToolsFollowThePermissionMode) {
    Connect(ModelWire::DeepSeek);
    QTemporaryDir project;
    ASSERT_TRUE(QDir(project.path()).mkpath("Sources"));
    {
        QFile f(project.filePath("Sources/Tweak.x"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%hook SpringBoard\n%end\n");
    }
    Make(project.path(), QStringLiteral("P1"));
    QList<QVariantMap> asked;
    // The callback reads this by reference, so each row sets its own answer without installing a
    // new callback.
    bool approve = true;
    runtime_->setApproval([&](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        asked.append(request);
        reply(approve, std::nullopt);
    });
    // The path doubles as the call id, with an added "r" for the read: "Sources/A.x" and
    // "Sources/A.xr". That keeps ids distinct across the rows, which share one history.
    auto createCall = [](const char* id, const char* path) {
        return ModelReply()
            .call(QString::fromLatin1(id), "create_file",
                  QStringLiteral(R"({"path":"%1","content":"// new\n"})").arg(QString::fromLatin1(path)).toUtf8())
            .call(QString::fromLatin1(id) + "r", "read_file", R"({"path":"Sources/Tweak.x"})");
    };
    // asks is how many questions the row may put, and authorization is what tool_started reports
    // for the creation: explicit-preview after a yes, project-full when the preset allowed it. The
    // refused row has null, because the creation never starts.
    struct Case {
        const char* preset;
        bool approve;
        const char* path;
        int asks;
        bool created;
        const char* authorization;
    } cases[] = {
        {"assisted", false, "Sources/A.x", 1, false, nullptr},
        {"assisted", true, "Sources/B.x", 1, true, "explicit-preview"},
        {"full", true, "Sources/C.x", 0, true, "project-full"},
    };
    QVariantList history;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fw::Error error;
        ASSERT_TRUE(runtime_->configurePermissionPreset(QString::fromLatin1(c.preset), {}, &error)) << error.message.toStdString();
        approve = c.approve;
        asked.clear();
        events_.clear();
        server_->play(createCall(c.path, c.path));
        server_->play(ModelReply().say("ok"));
        const QVariantMap done = Turn(QStringLiteral("make ") + c.path, history);
        ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
        history = done.value("messages").toList();
        EXPECT_EQ(asked.size(), c.asks);
        if (!asked.isEmpty()) {
            EXPECT_EQ(asked[0].value("request").toMap().value("name").toString(), QStringLiteral("create_file"));
            EXPECT_FALSE(asked[0].value("edits").toList().isEmpty());
        }
        EXPECT_EQ(QFileInfo::exists(project.filePath(c.path)), c.created);
        QString authorization;
        // Read from the start event of create_file alone. In the refused row no such event exists,
        // the text stays empty and matches the null in the table.
        for (const QVariantMap& e : Of("tool_started"))
            if (e.value("name") == QLatin1String("create_file")) authorization = e.value("authorization").toString();
        EXPECT_EQ(authorization, QString::fromLatin1(c.authorization ? c.authorization : ""));
        // The read never asks; the first one runs, the repeats are answered
        // from the evidence already in the transcript.
        const QString read = history[history.size() - 2].toMap().value("content").toString();
        if (QByteArray(c.path) == "Sources/A.x") EXPECT_TRUE(read.contains("SpringBoard")) << read.toStdString();
        else EXPECT_TRUE(read.contains("\"source\":\"conversation_evidence_cache\"")) << read.toStdString();
    }
    // The project's build queue reads without asking.
    server_->play(ModelReply().call("b1", "agent_build_tasks", "{}"));
    server_->play(ModelReply().say("no builds"));
    QVariantMap builds = Turn(QStringLiteral("builds?"), history);
    ASSERT_EQ(builds.value("state").toString(), QStringLiteral("completed")) << J(builds).toStdString();
    history = builds.value("messages").toList();
    // Compared as exact text: a project without builds gives an empty list and not an error. Only
    // one reply with a call was needed, because nothing had to be approved.
    EXPECT_EQ(history[history.size() - 2].toMap().value("content").toString(), QStringLiteral(R"({"tasks":[]})"));
    // Ask mode offers no writing tool: the call ends the run.
    runtime_->setInteractionMode(QStringLiteral("ask"));
    server_->play(ModelReply().call("w1", "create_file", R"({"path":"Sources/D.x","content":"x"})"));
    const QVariantMap done = Turn(QStringLiteral("write"), history);
    EXPECT_EQ(done.value("message").toString(), QStringLiteral("当前为问答模式，此项目操作未执行。请切换开发模式后重新提出请求。"));
    EXPECT_FALSE(QFileInfo::exists(project.filePath("Sources/D.x")));
}

// A read repeated after a change to what it showed runs again instead of
// handing back the earlier result as evidence already visible: a deleted
// file, a listing with a new file, diagnostics after a build step; a file
// edited, a file added and diagnostics asked again in the next turn. A read of a file the change did not
// touch is still answered from the transcript.
TEST_F(RunLoopTest, ReadsRepeatedAfterAChangeToWhatTheyShowedRunAgain) {
    // Works in three steps: reads followed by changes in one round, the same reads in the next
    // round, and the same reads again in a new turn after the files were edited directly. Each
    // call has its own id, so the answers can be compared by name at the end.
    Connect(ModelWire::DeepSeek);
    QTemporaryDir project;
    ASSERT_TRUE(QDir(project.path()).mkpath("Sources"));
    for (const char* name : {"Sources/Tweak.x", "Sources/Other.x"}) {
        QFile f(project.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%hook SpringBoard\n%end\n");
    }
    Make(project.path(), QStringLiteral("P1"));
    runtime_->setApproval([](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { reply(true, std::nullopt); });
    fw::Error error;
    ASSERT_TRUE(runtime_->configurePermissionPreset(QStringLiteral("full"), {}, &error)) << error.message.toStdString();
    // The delete uses the same arguments as the read, so the file shown by r1 is exactly the one
    // that x1 removes. Other.x is left alone by that round and serves as the comparison.
    const char* tweak = R"({"path":"Sources/Tweak.x"})";
    const char* other = R"({"path":"Sources/Other.x"})";
    server_->play(ModelReply()
                      .call("r1", "read_file", tweak)
                      .call("o1", "read_file", other)
                      .call("l1", "list_files", "{}")
                      .call("d1", "read_diagnostics", "{}")
                      .call("c1", "create_file", R"({"path":"Sources/New.x","content":"// new\n"})")
                      .call("x1", "request_delete", tweak)
                      .call("k1", "cancel_build", "{}"));
    server_->play(ModelReply()
                      .call("r2", "read_file", tweak)
                      .call("r3", "read_file", R"({"path":"Sources/Tweak.x","start_line":1,"line_count":2})")
                      .call("o2", "read_file", other)
                      .call("l2", "list_files", "{}")
                      .call("d2", "read_diagnostics", "{}"));
    server_->play(ModelReply().say("ok"));
    // In the first round the calls take effect in order: l1 lists the folder before c1 adds New.x,
    // and r1 reads Tweak.x before x1 deletes it. The second round then repeats the reads against
    // the changed project.
    const QVariantMap done = Turn(QStringLiteral("change and look again"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    ASSERT_FALSE(QFileInfo::exists(project.filePath("Sources/Tweak.x")));
    QMap<QString, QString> answers;
    for (const QVariant& m : done.value("messages").toList())
        if (m.toMap().value("role") == QLatin1String("tool"))
            answers.insert(m.toMap().value("tool_call_id").toString(), m.toMap().value("content").toString());
    const QString cached = QStringLiteral("\"source\":\"conversation_evidence_cache\"");
    EXPECT_TRUE(answers["r1"].contains("SpringBoard")) << answers["r1"].toStdString();
    // Three checks together: the answer does not come from the cache, it does not show the old
    // text, and it reports an error, because the file is gone. r3 asks for a range of the same
    // file and must fail in the same way.
    EXPECT_FALSE(answers["r2"].contains(cached)) << answers["r2"].toStdString();
    EXPECT_FALSE(answers["r2"].contains("SpringBoard")) << answers["r2"].toStdString();
    EXPECT_TRUE(answers["r2"].contains("\"error\"")) << answers["r2"].toStdString();
    EXPECT_TRUE(answers["r3"].contains("\"error\"")) << answers["r3"].toStdString();
    EXPECT_TRUE(answers["o2"].contains(cached)) << answers["o2"].toStdString();
    EXPECT_FALSE(answers["l1"].contains("New.x")) << answers["l1"].toStdString();
    EXPECT_TRUE(answers["l2"].contains("New.x")) << answers["l2"].toStdString();
    EXPECT_FALSE(answers["l2"].contains(cached)) << answers["l2"].toStdString();
    EXPECT_FALSE(answers["d2"].contains(cached)) << answers["d2"].toStdString();
    // One bridge call for d1 and one for d2. The cancel_build in between is what makes the second
    // a real read.
    EXPECT_EQ(bridgeActions_.count(QStringLiteral("read_diagnostics")), 2) << bridgeActions_.join(u' ').toStdString();

    // Edited outside the run (in the editor, a build of the user's) before
    // the next turn: read again.
    for (const char* name : {"Sources/Other.x", "Sources/Later.x"}) {
        // Written straight to disk and not through a tool, so the run loop has no call of its own
        // from which to learn of the change. Other.x gets new text and Later.x is new to the
        // listing.
        QFile f(project.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%hook SBIconView\n%end\n");
    }
    server_->play(ModelReply()
                      .call("o3", "read_file", other)
                      .call("o4", "read_file", R"({"path":"Sources/Other.x","start_line":1,"line_count":2})")
                      .call("l3", "list_files", "{}")
                      .call("d3", "read_diagnostics", "{}"));
    server_->play(ModelReply().say("ok"));
    const QVariantMap next = Turn(QStringLiteral("I edited Other.x"), done.value("messages").toList());
    ASSERT_EQ(next.value("state").toString(), QStringLiteral("completed")) << J(next).toStdString();
    // The map is filled again from the longer transcript. Earlier ids get the same entries as
    // before, and o3, o4, l3 and d3 are added.
    for (const QVariant& m : next.value("messages").toList())
        if (m.toMap().value("role") == QLatin1String("tool"))
            answers.insert(m.toMap().value("tool_call_id").toString(), m.toMap().value("content").toString());
    EXPECT_TRUE(answers["o3"].contains("SBIconView")) << answers["o3"].toStdString();
    EXPECT_TRUE(answers["o4"].contains("SBIconView")) << answers["o4"].toStdString();
    EXPECT_TRUE(answers["l3"].contains("Later.x")) << answers["l3"].toStdString();
    // d3 adds a third bridge call although no tool ran between d2 and d3: diagnostics shown in one
    // turn are not reused in the next.
    EXPECT_EQ(bridgeActions_.count(QStringLiteral("read_diagnostics")), 3) << bridgeActions_.join(u' ').toStdString();
}

// Under a preset that allows pushing, the first push of the session and
// every push to another remote, branch or upstream still asks; a push to the
// target the user confirmed last does not. A new preset forgets the target.
TEST_F(RunLoopTest, UploadsAskForAFirstOrChangedTargetOnly) {
    Connect(ModelWire::DeepSeek);
    QTemporaryDir project;
    auto git = [&](const QStringList& args) { return RunGit(project.path(), args); };
    // The remote points at a loopback port where nothing is expected to answer, so a push starts
    // and fails without leaving the machine. What is checked is whether the user was asked, not
    // whether the upload succeeded.
    ASSERT_TRUE(CommitTweakProject(project.path()) && git({"remote", "add", "origin", "https://127.0.0.1:9/demo.git"}));
    Make(project.path(), QStringLiteral("P1"));
    QList<QVariantMap> asked;
    runtime_->setApproval([&](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        asked.append(request);
        reply(true, std::nullopt);
    });
    fw::Error error;
    ASSERT_TRUE(runtime_->configurePermissionPreset(QStringLiteral("full_push"), {}, &error)) << error.message.toStdString();
    // The steps build on each other, since the branch and the confirmed target carry over. The
    // first push asks; the repeat does not; the new branch "feature" asks; the fourth step stays
    // on "feature" and does not; configuring the same preset again makes the fifth ask.
    struct Step {
        const char* branch;  // checked out before the push; nullptr keeps the current one
        bool newPreset;      // the preset is configured again first
        int asks;
    } steps[] = {
        {nullptr, false, 1},  // the session's first push
        {nullptr, false, 0},  // the confirmed target again
        {"feature", false, 1},  // another branch
        {nullptr, false, 0},
        {nullptr, true, 1},  // a new preset forgets the confirmed target
    };
    QVariantList history;
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n);
        // Creates the branch and switches to it, which works because the project has a commit.
        // Steps with a null branch stay on whichever was checked out last.
        if (step.branch) ASSERT_TRUE(git({"checkout", "-q", "-b", QString::fromLatin1(step.branch)}));
        if (step.newPreset)
            ASSERT_TRUE(runtime_->configurePermissionPreset(QStringLiteral("full_push"), {}, &error)) << error.message.toStdString();
        asked.clear();
        // Gives u0 to u4. events_ is not cleared between steps, so the unique id is what finds the
        // start event of this step among the earlier ones.
        const QString id = QStringLiteral("u%1").arg(n++);
        server_->play(ModelReply().call(id, "git_upload", "{}"));
        server_->play(ModelReply().say("pushed"));
        const QVariantMap done = Turn(QStringLiteral("push ") + id, history);
        ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
        history = done.value("messages").toList();
        EXPECT_EQ(asked.size(), step.asks);
        // The push did start each time (the remote itself is unreachable).
        QString authorization;
        for (const QVariantMap& e : Of("tool_started"))
            if (e.value("id") == id) authorization = e.value("authorization").toString();
        // A push the user has just confirmed is reported as explicit-preview. One that goes to the
        // remembered target is reported as project-full, so the record shows on what grounds each
        // push ran.
        EXPECT_EQ(authorization, step.asks ? QStringLiteral("explicit-preview") : QStringLiteral("project-full"));
    }
}

// Runs two harmless commands in the Linux sandbox, one under the starting permissions and one with
// full access. A missing guest archive fails the case here with a hint, so the sandbox cannot go
// untested unnoticed.
TEST_F(RunLoopTest, SandboxCommandsAskUnlessTheProjectHasFullAccess) {
    ASSERT_TRUE(HVAIZIVRuntime::available()) << "the bundle carries no guest root archive (run scripts/bootstrap)";
    Connect();
    QTemporaryDir project;
    Make(project.path(), QStringLiteral("P1"));
    // Counts over both turns. It is 1 after the first command and has to be 1 still after the
    // second.
    int asked = 0;
    runtime_->setApproval([&](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        ++asked;
        // The user is shown the command itself. This runs only when a question is asked, and the
        // single question of the case is about the first command.
        EXPECT_TRUE(request.value("summary").toString().contains("echo sandboxed"));
        reply(true, std::nullopt);
    });
    server_->play(ModelReply().call("x1", "sandbox_execute", R"({"command":"echo sandboxed"})"));
    server_->play(ModelReply().say("ran"));
    QVariantMap done = Turn(QStringLiteral("run it"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    QVariantList messages = done.value("messages").toList();
    EXPECT_EQ(asked, 1);
    // Messages 0 and 1 are the user's text and the model's call, so index 2 is the command's
    // result. In the longer second transcript the result is found from the end instead.
    EXPECT_TRUE(messages[2].toMap().value("content").toString().contains("sandboxed")) << messages[2].toMap().value("content").toString().toStdString();
    // Full access to the project: no question.
    ASSERT_TRUE(runtime_->configurePermissionPreset(QStringLiteral("full"), {}));
    server_->play(ModelReply().call("x2", "sandbox_execute", R"({"command":"echo again"})"));
    server_->play(ModelReply().say("ran again"));
    done = Turn(QStringLiteral("again"), messages);
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed"));
    EXPECT_EQ(asked, 1);
    messages = done.value("messages").toList();
    EXPECT_TRUE(messages[messages.size() - 2].toMap().value("content").toString().contains("again"));
}

TEST_F(RunLoopTest, AppSettingsAndMCPToolsAskForChanges) {
    Connect();
    Make();
    QList<QVariantMap> asked;
    bool approve = false;
    runtime_->setApproval([&](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        asked.append(request);
        reply(approve, std::nullopt);
    });
    // Reading the app state needs nothing; changing a setting asks, and a
    // refusal changes nothing.
    server_->play(ModelReply().call("a1", "read_app_state", "{}").call("a2", "set_app_settings", R"({"changes":{"editorFontSize":18}})"));
    server_->play(ModelReply().say("ok"));
    QVariantMap done = Turn(QStringLiteral("bigger font"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    QVariantList messages = done.value("messages").toList();
    // The two calls of the round are answered at index 2 and 3: the app state first, then the
    // refused change. The state names the available tools, and its registry entries are expected
    // to come without their schemas.
    const QVariantMap state = fw::JSON::read(messages[2].toMap().value("content").toString().toUtf8()).toMap();
    EXPECT_TRUE(state.value("availableTools").toStringList().contains("read_app_state"));
    for (const QVariant& e : state.value("toolRegistry").toList()) EXPECT_FALSE(e.toMap().contains("schema"));
    EXPECT_TRUE(messages[3].toMap().value("content").toString().contains(QStringLiteral("用户取消了设置更改")));
    // Two calls and one question: reading the state did not ask.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].value("summary").toString().startsWith(QStringLiteral("更改 Lumbra 全局设置")));

    // A reading app action runs at once and is reported to the chat.
    events_.clear();
    server_->play(ModelReply().call("a3", "app_action", R"({"action":"list_connections"})"));
    server_->play(ModelReply().say("listed"));
    done = Turn(QStringLiteral("connections?"), messages);
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    ASSERT_EQ(Of("app_action_completed").size(), 1);
    EXPECT_EQ(Of("app_action_completed")[0].value("action").toString(), QStringLiteral("list_connections"));
    messages = done.value("messages").toList();
    // Listing connections must not show the stored key to the model, since a tool result is sent
    // out again with the next request.
    EXPECT_FALSE(messages[messages.size() - 2].toMap().value("content").toString().contains(kCanary));

    // A chat control counts as requested only where a chat performs it; a
    // run loop no chat drives tells the model the control was not opened.
    approve = true;
    // Both passes start from the same messages and do not add to them, so the only differences are
    // the flag and the call id. With false no chat_control event is sent and the answer says the
    // control was not opened; with true there is one event and the answer says "requested".
    for (bool chat : {false, true}) {
        SCOPED_TRACE(chat);
        events_.clear();
        runtime_->setChatControls(chat);
        server_->play(ModelReply().call(chat ? "c2" : "c1", "app_action", R"({"action":"open_model_controls"})"));
        server_->play(ModelReply().say("ok"));
        const QVariantList answered = Turn(QStringLiteral("controls"), messages).value("messages").toList();
        ASSERT_GE(answered.size(), 2);
        const QString answer = answered[answered.size() - 2].toMap().value("content").toString();
        EXPECT_EQ(Of("chat_control").size(), chat ? 1 : 0);
        EXPECT_EQ(answer.contains("requested"), chat) << answer.toStdString();
        EXPECT_EQ(answer.contains(QStringLiteral("未打开")), !chat) << answer.toStdString();
    }
    runtime_->setChatControls(false);
    approve = false;

    // An MCP server's tools go through the MCP client's interface: a read
    // runs at once, a changing tool asks, and a tool whose grant changed
    // meanwhile is refused.
    QStringList called;
    bool readOnly = true, changed = false;
    HVProjectAIRuntime::MCPService mcp;
    mcp.schemas = [](const QString&) {
        return QVariantList{QVariantMap{{"name", "mcp_echo"},
                                        {"description", "Echo."},
                                        {"parameters", QVariantMap{{"type", "object"}, {"properties", QVariantMap{{"text", QVariantMap{{"type", "string"}}}}}}}}};
    };
    mcp.approvalInfo = [&](const QString& name, const QString&) -> std::optional<QVariantMap> {
        return QVariantMap{{"name", name}, {"id", changed ? "t2" : "t1"}, {"server", QVariantMap{{"name", "everything"}}},
                           {"tool", QVariantMap{{"name", "echo"}}}, {"requiresApproval", !readOnly}};
    };
    // Each call is noted as name, text and approval flag, for example "mcp_echo:one:0" for a read
    // that ran without a question and "mcp_echo:two:1" after a yes.
    mcp.call = [&](const QString& name, const QVariantMap& args, const QString&, bool approved, HVProjectAIRuntime::ResultCompletion completion) {
        called.append(QStringLiteral("%1:%2:%3").arg(name, args.value("text").toString()).arg(approved));
        completion(QVariantMap{{"content", args.value("text")}}, fw::Error());
    };
    HVProjectAIRuntime::setMCPService(mcp);
    asked.clear();
    server_->play(ModelReply().call("m1", "mcp_echo", R"({"text":"one"})"));
    server_->play(ModelReply().say("echoed"));
    done = Turn(QStringLiteral("echo"), messages);
    EXPECT_EQ(called, QStringList{"mcp_echo:one:0"});
    EXPECT_TRUE(asked.isEmpty());
    // From here the same tool requires approval. The grant is looked up for the call, so no new
    // service or run loop is needed for the change to take effect.
    readOnly = false;
    approve = true;
    server_->play(ModelReply().call("m2", "mcp_echo", R"({"text":"two"})"));
    server_->play(ModelReply().say("echoed"));
    done = Turn(QStringLiteral("echo again"), done.value("messages").toList());
    EXPECT_EQ(called.last(), QStringLiteral("mcp_echo:two:1"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].value("summary").toString().startsWith(QStringLiteral("确认调用 MCP everything / echo")));
    // The grant changes while the question is on screen.
    runtime_->setApproval([&](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) {
        // Set before the answer is given, so the check that follows the approval sees t2 while the
        // question was put for t1. The yes then no longer covers the call.
        changed = true;
        reply(true, std::nullopt);
    });
    server_->play(ModelReply().call("m3", "mcp_echo", R"({"text":"three"})"));
    server_->play(ModelReply().say("no"));
    done = Turn(QStringLiteral("echo thrice"), done.value("messages").toList());
    messages = done.value("messages").toList();
    EXPECT_TRUE(messages[messages.size() - 2].toMap().value("content").toString().contains(QStringLiteral("MCP 服务、工具或会话授权已变化")));
    // Still the two earlier calls. The third was approved by the user but never reached the
    // server.
    EXPECT_EQ(called.size(), 2);
    HVProjectAIRuntime::setMCPService({});
}

// The VUZE tools have no implementation in the run loop; they reach the target app through
// functions that its subsystem installs. The case supplies those functions, checks what each one
// receives, and then removes them to see the tools disappear.
TEST_F(RunLoopTest, NeighbourToolsGoThroughTheServicesTheirSubsystemsInstall) {
    Connect();
    Make();
    QList<QVariantMap> asked;
    runtime_->setApproval([&](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        asked.append(request);
        reply(true, std::nullopt);
    });
    QStringList sent;
    QList<bool> declined;
    HVProjectAIRuntime::NeighbourServices n;
    n.vuzeContext = [](const QString&) -> std::optional<QVariantMap> { return QVariantMap{{"view", "UIButton"}}; };
    n.vuzeLive = [](const QString&) { return true; };
    // Notes the operation and the arguments as sorted JSON. An entry such as "current:{}" shows
    // that the operation is handed over separately and no longer stands among the arguments.
    n.vuzeEnqueue = [&](const QString&, const QString& operation, const QVariantMap& arguments, HVProjectAIRuntime::ResultCompletion done) {
        sent.append(operation + ":" + J(arguments));
        done(QVariantMap{{"ok", true}}, fw::Error());
    };
    HVProjectAIRuntime::setNeighbourServices(n);
    // The live read runs at once (its operation stays out of the plugin's
    // arguments); the control command asks first.
    server_->play(ModelReply()
                      .call("f1", "vuze_live_read", R"({"operation":"current"})")
                      .call("f2", "vuze_control", R"({"operation":"navigate_back"})")
                      .call("f3", "vuze_current_context", "{}"));
    server_->play(ModelReply().say("done"));
    const QVariantMap done = Turn(QStringLiteral("look at the app"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    EXPECT_EQ(sent, (QStringList{"current:{}", "navigate_back:{}"}));
    // Three calls and one question, for navigate_back. Neither the live read nor the context read
    // asks.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].value("summary").toString(), QStringLiteral("在 VUZE 目标 App 执行 navigate_back：{}"));
    const QVariantList messages = done.value("messages").toList();
    // The third result of the round: the user's text and the model's calls take index 0 and 1, f1
    // and f2 take 2 and 3, and f3 takes 4.
    EXPECT_TRUE(messages[4].toMap().value("content").toString().contains("UIButton"));
    // The start event shows the chat the arguments as the model gave them, with the operation.
    // Only the copy passed to the plugin leaves it out.
    bool startedWithOperation = false;
    for (const QVariantMap& e : Of("tool_started"))
        if (e.value("id") == QLatin1String("f1")) startedWithOperation = e.value("arguments").toMap().contains("operation");
    EXPECT_TRUE(startedWithOperation);
    HVProjectAIRuntime::setNeighbourServices({});
    // Without the service the tools are not offered at all.
    server_->play(ModelReply().call("f4", "vuze_live_read", R"({"operation":"current"})"));
    // One reply is enough, because a call of a tool that is not offered ends the run before
    // another request is made.
    const QVariantMap refused = Turn(QStringLiteral("again"), messages);
    EXPECT_EQ(refused.value("state").toString(), QStringLiteral("interrupted"));
}

// A captured image is handed to the model as an image with the following request, while the
// transcript keeps only a note about it. The case looks at the second request for the picture and
// at the recorded result for its absence.
TEST_F(RunLoopTest, AScreenshotTravelsWithTheNextRequestOnly) {
    Connect();
    Make();
    runtime_->setApproval([](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { reply(true, std::nullopt); });
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "JPEG"));
    const QString base64 = QString::fromLatin1(jpeg.toBase64());
    HVProjectAIRuntime::NeighbourServices n;
    n.vuzeContext = [](const QString&) -> std::optional<QVariantMap> { return QVariantMap{{"view", "UILabel"}}; };
    n.vuzeLive = [](const QString&) { return true; };
    n.vuzeEnqueue = [&](const QString&, const QString&, const QVariantMap&, HVProjectAIRuntime::ResultCompletion done) {
        done(QVariantMap{{"imageBase64", base64}, {"mime", "image/jpeg"}, {"width", 40}}, fw::Error());
    };
    HVProjectAIRuntime::setNeighbourServices(n);
    server_->play(ModelReply().call("c1", "vuze_sensitive_read", R"({"operation":"capture_screen"})"));
    server_->play(ModelReply().say("It is red."));
    const QVariantMap done = Turn(QStringLiteral("what colour"));
    HVProjectAIRuntime::setNeighbourServices({});
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    QStringList stages;
    for (const QVariantMap& e : Of("vuze_capture_status")) stages.append(e.value("stage").toString());
    // The order is part of the check: the picture is captured in the first round, and sending and
    // sent belong to the request that carries it.
    EXPECT_EQ(stages, (QStringList{"captured", "sending", "sent"}));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // JSON may write a slash as a backslash and a slash, and base64 text can contain slashes. The
    // escapes are undone before the search; the first 40 characters are enough to recognise the
    // picture.
    EXPECT_TRUE(QByteArray(requests[1].rawBody).replace("\\/", "/").contains(base64.left(40).toLatin1()));
    const QString recorded = done.value("messages").toList()[2].toMap().value("content").toString();
    EXPECT_FALSE(recorded.contains("imageBase64"));
    EXPECT_TRUE(recorded.contains("\"deliveredToModelNextRound\":true"));
}

// Starts in a chat without a project and lets the model select one. From then on the same run loop
// has a root, a policy and file tools, all within one turn.
TEST_F(RunLoopTest, SelectingAProjectBindsTheSessionToIt) {
    Connect();
    QTemporaryDir project;
    {
        QFile f(project.filePath("Tweak.x"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%hook SBIconView\n%end\n");
    }
    Make();
    // Takes the place of the fixture's bridge and answers with a folder, an id and a name. The
    // project id is added to the recorded action.
    runtime_->setBridge([&](const QString& action, const QVariantMap& args, HVProjectAIRuntime::BridgeCompletion completion) {
        bridgeActions_.append(action + ":" + args.value("project_id").toString());
        completion(QVariantMap{{"root", project.path()}, {"projectID", "PID-7"}, {"name", "Tweak"}}, fw::Error());
    });
    int asked = 0;
    runtime_->setApproval([&](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        ++asked;
        EXPECT_EQ(request.value("summary").toString(), QStringLiteral("确认项目操作并用于当前会话；已有同名项目保留，参考附件保持只读。"));
        reply(true, std::nullopt);
    });
    // Set while the chat has no project yet. The preset has to be remembered and applied to the
    // project bound later, which the last check of the case confirms. Even with full access,
    // choosing the project is still confirmed by the user once.
    ASSERT_TRUE(runtime_->configurePermissionPreset(QStringLiteral("full"), {}));
    // A number where text belongs is refused before anyone is asked.
    server_->play(ModelReply().call("s0", "select_project", R"({"project_id":7})"));
    server_->play(ModelReply().call("s1", "select_project", R"({"project_id":"PID-7"})"));
    server_->play(ModelReply().call("r1", "read_file", R"({"path":"Tweak.x"})"));
    server_->play(ModelReply().say("bound"));
    const QVariantMap done = Turn(QStringLiteral("work on Tweak"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    // Each round adds a call and its result, so the results stand at even places: 2 for the
    // refused selection, 4 for the accepted one and 6 for the file read.
    const QVariantList messages = done.value("messages").toList();
    EXPECT_TRUE(messages[2].toMap().value("content").toString().contains("\"error\""));
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(Of("workspace_bound").size(), 1);
    EXPECT_EQ(Of("workspace_bound")[0].value("name").toString(), QStringLiteral("Tweak"));
    const QString bound = messages[4].toMap().value("content").toString();
    // The bridge returned the folder's path for the run loop's own use. The model is given the
    // project id, and the path on the user's machine stays out of the transcript.
    EXPECT_FALSE(bound.contains(project.path())) << bound.toStdString();
    EXPECT_TRUE(bound.contains("PID-7"));
    // The project's tools work on the new folder, under the preset chosen
    // before the binding.
    EXPECT_TRUE(messages[6].toMap().value("content").toString().contains("SBIconView"));
    EXPECT_EQ(runtime_->root(), project.path());
    ASSERT_TRUE(runtime_->policy());
    EXPECT_EQ(runtime_->policy()->preset(), QStringLiteral("full"));
}

// With lazy loading on, the first request offers a small set of tools and a search tool. What the
// model asks for by name is added to the next request.
TEST_F(RunLoopTest, LazyToolLoadingSendsTheBasicSetAndLoadsOnRequest) {
    // Set before the run loop is made. The defaults belong to this case's home and are reset in
    // SetUp, so the switch does not reach other cases.
    ASSERT_TRUE(fw::Defaults::standard().set(QStringLiteral("Lumbra.AI.LazyTools"), true));
    Connect();
    Make();
    server_->play(ModelReply().call("t1", "search_tools", R"({"names":["agent_memory_read"]})"));
    server_->play(ModelReply().say("loaded"));
    const QVariantMap done = Turn(QStringLiteral("find the memory tool"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    // Collects the tool names of one request in the order they were sent. The nested "function"
    // object is the chat wire's form, which Connect uses by default.
    auto names = [](const fwtest::ModelRequest& r) {
        QStringList out;
        for (const QVariant& t : r.body.value("tools").toList()) {
            const QVariantMap tool = t.toMap();
            out.append(tool.value("function").toMap().value("name").toString());
        }
        return out;
    };
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The comparison of the two lists is the point of the case: agent_memory_read is missing from
    // the first and present in the second, which agrees with the "next_request" in the tool's
    // answer.
    const QStringList first = names(requests[0]), second = names(requests[1]);
    EXPECT_EQ(first.value(0), QStringLiteral("search_tools"));
    EXPECT_TRUE(first.contains("update_plan"));
    EXPECT_FALSE(first.contains("agent_memory_read"));
    EXPECT_TRUE(second.contains("agent_memory_read"));
    const QString result = done.value("messages").toList()[2].toMap().value("content").toString();
    EXPECT_TRUE(result.contains("\"effective\":\"next_request\""));
}

// A stream that breaks while the app is in the background ends as interrupted but is marked as
// resumable. The same failure after the return to the foreground is not marked.
TEST_F(RunLoopTest, ARequestLostInTheBackgroundCanBeResumed) {
    Connect();
    Make();
    // The reply sends its first text, waits, and breaks off once it is released. That leaves a
    // moment in which the app can go to the background before the failure happens.
    server_->play(ModelReply().say("Working").stallingAfter(1).truncated());
    bool backgrounded = false;
    onEvent_ = [&](const QVariantMap& e) {
        if (e.value("type") == QLatin1String("text") && !backgrounded) {
            backgrounded = true;
            // The notification comes before the release, so the run loop already knows it is in
            // the background when the connection breaks. In the opposite order the failure could
            // be taken for an ordinary one.
            fw::NotificationCenter::defaultCenter().post(fw::sys::kDidEnterBackgroundNotification);
            server_->releaseStalls();
        }
    };
    const QVariantMap done = Turn(QStringLiteral("long job"));
    onEvent_ = nullptr;
    EXPECT_EQ(done.value("state").toString(), QStringLiteral("interrupted"));
    EXPECT_EQ(done.value("backgroundResumable").toInt(), 1);
    bool told = false;
    for (const QVariantMap& e : Of("status")) told = told || e.value("message").toString().endsWith(QStringLiteral(" · 系统允许期间继续处理"));
    EXPECT_TRUE(told);
    // Back in the foreground the next failure is an ordinary one.
    runtime_->applicationReturnedToForeground();
    // The same kind of broken stream, now in the foreground. A value that is absent also reads as
    // 0 here, so the done event may leave the field out.
    server_->play(ModelReply().say("x").truncated());
    EXPECT_EQ(Turn(QStringLiteral("again"), done.value("messages").toList()).value("backgroundResumable").toInt(), 0);
    // Stopping while idle changes nothing.
    events_.clear();
    runtime_->stop();
    EXPECT_TRUE(Of("done").isEmpty());
}

// Holds the run at its first tool call by not answering the approval, fills the queue meanwhile,
// and then says yes. The new messages win over the old plan: none of the three calls takes effect,
// and the model is asked again.
TEST_F(RunLoopTest, MessagesQueuedAtAToolBoundarySkipTheOldPlan) {
    Connect();
    Make();
    const QByteArray append = QStringLiteral(R"({"id":"daily:2026-12-17","text":"note","expected_sha256":"%1"})").arg(kEmptySha).toUtf8();
    // The reply is kept and not called, so the run waits until the case calls it further down.
    // That makes the time at the tool boundary as long as the test needs.
    HVProjectAIRuntime::ApprovalReply pending;
    runtime_->setApproval([&](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { pending = reply; });
    server_->play(ModelReply()
                      .call("q1", "agent_memory_append", append)
                      .call("q2", "read_development_guide", R"({"topic":"git"})")
                      .call("q3", "read_development_guide", R"({"topic":"app"})"));
    server_->play(ModelReply().say("Replanned."));
    done_.clear();
    // Turn cannot be used here: it would wait for a done event that comes only after the approval
    // given below.
    runtime_->send({QVariantMap{{"role", "user"}, {"content", "note it"}}}, session_);
    ASSERT_TRUE(SpinUntil([&] { return bool(pending); }, 20000));
    // While the first call waits for the user: 16 messages are taken, the
    // 17th and an over-long one are not.
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(runtime_->enqueueUserMessage({{"role", "user"}, {"content", QStringLiteral("more %1").arg(i)}}));
    EXPECT_FALSE(runtime_->enqueueUserMessage({{"role", "user"}, {"content", "one too many"}}));
    EXPECT_FALSE(runtime_->enqueueUserMessage({{"role", "assistant"}, {"content", "not a user"}}));
    EXPECT_EQ(Of("user_queued").last().value("delivery").toString(), QStringLiteral("tool_boundary"));
    // The user approves, yet the call must not run. Approval answers whether it may run, while the
    // queued messages decide whether it is still wanted.
    pending(true, std::nullopt);
    ASSERT_TRUE(SpinUntil([&] { return !done_.isEmpty(); }, 20000));
    ASSERT_EQ(done_.value("state").toString(), QStringLiteral("completed")) << J(done_).toStdString();
    // The order is the user's text, the assistant's calls, three results at 2 to 4, the 16 queued
    // messages at 5 to 20, and the new answer at 21. Each call has an answer even though none was
    // carried out.
    const QVariantList messages = done_.value("messages").toList();
    // The waiting call is checked again on approval and refused in favour of
    // the new messages; the other two never started.
    EXPECT_TRUE(messages[2].toMap().value("content").toString().contains(QStringLiteral("旧计划未执行")))
        << messages[2].toMap().value("content").toString().toStdString();
    EXPECT_TRUE(messages[3].toMap().value("content").toString().contains("notExecuted"));
    EXPECT_TRUE(messages[4].toMap().value("content").toString().contains("notExecuted"));
    EXPECT_EQ(messages[5].toMap().value("content").toString(), QStringLiteral("more 0"));
    EXPECT_EQ(messages.last().toMap().value("content").toString(), QStringLiteral("Replanned."));
}

// The Mach-O family as the launch installs it, over a real arm64 dylib staged
// as the user's attachment and an IPA staged for class dumps.
TEST_F(RunLoopTest, BinaryAndClassDumpToolsWorkOnTheSessionsAttachments) {
    // One turn uses the binary tools on a staged dylib and the class dump tools on a staged IPA.
    // The same dylib serves both, once as an attachment of its own and once as the executable
    // inside the app folder.
    Connect();
    Make();
    runtime_->setApproval([](const QVariantMap&, HVProjectAIRuntime::ApprovalReply reply) { reply(true, std::nullopt); });
    HVAIInstallMachOToolFamily();
    const machotest::Bytes dylib = machotest::buildDylib(machotest::kSampleSource);
    fw::Error e;
    // The staging call copies nothing the test needs to track; it returns a reference whose
    // binaryInputID the tools take as their argument.
    const auto staged = HVAIBinaryStage(QByteArray(reinterpret_cast<const char*>(dylib.data()), qsizetype(dylib.size())),
                                        "libDemo.dylib", &e);
    ASSERT_TRUE(staged) << e.message.toStdString();
    const QString id = staged->value("binaryInputID").toString();
    const QString stage = home_.path() + "/stage/Payload/App.app";
    QDir().mkpath(stage);
    ASSERT_TRUE(fw::Files::writeAtomically(stage + "/App", QByteArray(reinterpret_cast<const char*>(dylib.data()), qsizetype(dylib.size()))));
    ASSERT_EQ(machotest::run("bsdtar --format zip -cf " + (home_.path() + "/App.ipa").toStdString() + " -C " +
                             (home_.path() + "/stage").toStdString() + " Payload"), "");
    const auto ipa = HVAIClassDumpStage(home_.path() + "/App.ipa", &e);
    ASSERT_TRUE(ipa) << e.message.toStdString();
    const QString input = ipa->value("classDumpInputID").toString();

    server_->play(ModelReply()
                      .call("b1", "binary_inspect", QStringLiteral(R"({"binary_id":"%1","action":"overview"})").arg(id).toUtf8())
                      .call("b2", "binary_obfuscation_scan", QStringLiteral(R"({"binary_id":"%1"})").arg(id).toUtf8())
                      .call("b3", "binary_inspect", R"({"binary_id":"00000000-0000-0000-0000-000000000000","action":"overview"})")
                      .call("c1", "classdump_export", QStringLiteral(R"({"input_id":"%1"})").arg(input).toUtf8()));
    // A round of its own, because the headers can be listed only after the export has finished.
    // The id of the staged input also serves as the job id here.
    server_->play(ModelReply().call("c2", "classdump_headers", QStringLiteral(R"({"job_id":"%1","action":"list"})").arg(input).toUtf8()));
    server_->play(ModelReply().say("done"));
    // The ids have to be attached to a user message of the history. b3 uses a well-formed id that
    // is not among these references and is refused with the name of the argument, although the
    // id's form is accepted.
    QVariantList history{QVariantMap{{"role", "user"},
                                     {"content", "look"},
                                     {"messageID", "U-look"},
                                     {"localAttachmentReferences",
                                      QVariantMap{{"bin", QVariantMap{{"binaryInputID", id}, {"path", "libDemo.dylib"}}},
                                                  {"ipa", *ipa}}}}};
    done_.clear();
    runtime_->send(history, session_);
    // Sent and awaited by hand, with 30 seconds in place of the usual 20, because this turn does
    // real analysis and a real export.
    ASSERT_TRUE(SpinUntil([&] { return !done_.isEmpty(); }, 30000));
    ASSERT_EQ(done_.value("state").toString(), QStringLiteral("completed")) << J(done_).toStdString();
    QMap<QString, QString> results;
    for (const QVariant& m : done_.value("messages").toList())
        if (m.toMap().value("role") == QLatin1String("tool"))
            results[m.toMap().value("tool_call_id").toString()] = m.toMap().value("content").toString();
    EXPECT_TRUE(results.value("b1").contains("\"cpu\":\"arm64\"")) << results.value("b1").toStdString();
    EXPECT_TRUE(results.value("b2").contains("只读启发式证据扫描")) << results.value("b2").toStdString();
    EXPECT_TRUE(results.value("b3").contains("arguments.binary_id")) << results.value("b3").toStdString();
    EXPECT_TRUE(results.value("c1").contains("\"zipAvailable\":true")) << results.value("c1").toStdString();
    EXPECT_TRUE(results.value("c2").contains("index.json")) << results.value("c2").toStdString();
    HVProjectAIRuntime::setNeighbourServices({});
}

namespace {
// The enum of one argument of one tool offered in a chat-wire request.
QStringList OfferedEnum(const fwtest::ModelRequest& request, const QString& tool, const QString& argument) {
    for (const QVariant& t : request.body.value("tools").toList()) {
        const QVariantMap function = t.toMap().value("function").toMap();
        if (function.value("name") != tool) continue;
        // A missing parameter or enum gives an empty list here, since looking up an absent key in
        // a map yields an empty value. An empty result therefore means that the tool was offered
        // without a choice list for this argument.
        return fw::Strings(function.value("parameters").toMap().value("properties").toMap().value(argument).toMap().value("enum"));
    }
    // A text no tool would use as a value, so a failed comparison shows at once that the tool
    // itself was missing.
    return {QStringLiteral("<not offered>")};
}
}  // namespace

// The choices inside a tool's schema change with the situation. The case reads the enum lists from
// the requests as sent, first in a normal turn with a paired app that reports touch gestures, then
// in an ask turn.
TEST_F(RunLoopTest, OfferedActionsFollowTheTurnTheConnectionAndThePairedApp) {
    Connect();
    Make();
    HVProjectAIRuntime::NeighbourServices n;
    n.vuzeContext = [](const QString&) -> std::optional<QVariantMap> {
        // This capability is what adds "gesture" to the operations of vuze_control; it shows in
        // the tool context as vuzeTouchAvailable.
        return QVariantMap{{"view", "UIButton"}, {"capabilities", QVariantMap{{"touchGestures", true}}}};
    };
    n.vuzeLive = [](const QString&) { return true; };
    n.vuzeEnqueue = [](const QString&, const QString&, const QVariantMap&, HVProjectAIRuntime::ResultCompletion done) {
        done(QVariantMap{{"ok", true}}, fw::Error());
    };
    HVProjectAIRuntime::setNeighbourServices(n);
    // An MCP tool whose grant asks for confirmation is named in the context.
    HVProjectAIRuntime::MCPService mcp;
    mcp.schemas = [](const QString&) { return QVariantList{QVariantMap{{"name", "mcp_write"}, {"parameters", QVariantMap{{"type", "object"}}}}}; };
    mcp.approvalInfo = [](const QString& name, const QString&) -> std::optional<QVariantMap> {
        return QVariantMap{{"name", name}, {"requiresApproval", true}};
    };
    HVProjectAIRuntime::setMCPService(mcp);
    const QVariantMap context = runtime_->toolContext();
    EXPECT_EQ(fw::Strings(context.value("mcpNames")), QStringList{"mcp_write"});
    EXPECT_EQ(fw::Strings(context.value("mcpConfirmNames")), QStringList{"mcp_write"});
    EXPECT_TRUE(fw::Flag(context, "vuzeTouchAvailable"));

    // A page interaction without anyone to approve it is refused after it
    // started, so it carries a duration.
    server_->play(ModelReply().call("w1", "web_browse", R"({"action":"click","snapshot":"s","id":"e1"})"));
    // The click is answered with a refusal and not by ending the run, because the tool was
    // offered. The model therefore makes a second request, which this reply serves.
    server_->play(ModelReply().say("could not"));
    QVariantMap done = Turn(QStringLiteral("press it"));
    ASSERT_EQ(done.value("state").toString(), QStringLiteral("completed")) << J(done).toStdString();
    const QVariantList messages = done.value("messages").toList();
    EXPECT_TRUE(messages[2].toMap().value("content").toString().contains(QStringLiteral("网页交互需要确认")));
    ASSERT_FALSE(Of("tool_started").isEmpty());
    // The first request of this case. The tools are the same in the second one, but the ask turn
    // below has to be taken from the end of the list.
    const fwtest::ModelRequest develop = server_->requests().front();
    EXPECT_EQ(OfferedEnum(develop, "web_browse", "action"),
              (QStringList{"navigate", "current", "follow_link", "scroll", "back", "forward", "observe", "click", "type", "select", "screenshot"}));
    EXPECT_EQ(OfferedEnum(develop, "vuze_control", "operation").last(), QStringLiteral("gesture"));

    // An ask turn reads pages but offers no interaction and no VUZE control.
    runtime_->setInteractionMode(QStringLiteral("ask"));
    server_->play(ModelReply().say("read only"));
    // The lists differ in click, type and select, which are missing here; scrolling, following
    // links and screenshots remain, since they only read the page.
    Turn(QStringLiteral("just read"), messages);
    const fwtest::ModelRequest ask = server_->requests().back();
    EXPECT_EQ(OfferedEnum(ask, "web_browse", "action"),
              (QStringList{"navigate", "current", "follow_link", "scroll", "back", "forward", "observe", "screenshot"}));
    EXPECT_EQ(OfferedEnum(ask, "vuze_control", "operation"), QStringList{"<not offered>"});
    HVProjectAIRuntime::setNeighbourServices({});
    HVProjectAIRuntime::setMCPService({});
    // Asked again after the services were removed: the context is worked out from what is
    // installed at the time of the call and is not kept from before.
    EXPECT_TRUE(fw::Strings(runtime_->toolContext().value("mcpNames")).isEmpty());
}

namespace {
// Builds a tool declaration in the form the sandbox service returns. The object is closed:
// arguments beyond the listed properties are not part of it, and the name also serves as the
// description because these tests do not look at that text.
QVariantMap Declared(const QString& name, const QVariantMap& properties, const QStringList& required) {
    return {{"name", name},
            {"description", name},
            {"parameters", QVariantMap{{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}}}};
}
const QVariantMap kText{{"type", "string"}};
}  // namespace

TEST_F(RunLoopTest, SandboxOperationsAskAsTheirKindRequiresAndRefuseWhatIsNotInstalled) {
    ASSERT_TRUE(HVAIZIVRuntime::available()) << "the bundle carries no guest root archive (run scripts/bootstrap)";
    Connect();
    QTemporaryDir project;
    Make(project.path(), QStringLiteral("P1"));
    HVAIInstallToolReferenceServices();
    // The summaries in the order they were asked. The first turn gives six: the click b2, the
    // analyses r1 and r2, the import i1, the command e1 and the export x1. f1 and b1 only read,
    // and r3, i2 and p1 are turned down beforehand.
    QStringList asked;
    runtime_->setApproval([&](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        asked << request.value("summary").toString();
        reply(true, std::nullopt);
    });
    // Stand-ins of the operations the runtime does not carry out itself; the
    // preview is published but not installed.
    QStringList ran;
    // Changes the installed sandbox service in place, so the parts that run commands and handle
    // files stay as they are. sandbox_preview is declared but gets no function, which is what
    // makes p1 unavailable.
    HVProjectAIRuntime::updateSandboxService([&](HVProjectAIRuntime::SandboxService& s) {
        s.schemas = [] {
            return QVariantList{
                Declared("sandbox_browser", {{"process_id", kText}, {"operation", QVariantMap{{"type", "string"}, {"enum", QVariantList{"observe", "click", "screenshot"}}}},
                                             {"snapshot", kText}, {"id", kText}}, {"process_id", "operation"}),
                Declared("sandbox_reverse", {{"operation", QVariantMap{{"type", "string"}, {"enum", QVariantList{"install", "decompile"}}}},
                                             {"binary_id", kText}, {"address", kText}, {"slice", QVariantMap{{"type", "integer"}}}}, {"operation"}),
                Declared("sandbox_preview", {{"process_id", kText}}, {"process_id"})};
        };
        s.browserAction = [&](const QVariantMap& args, const QString&, HVProjectAIRuntime::ResultCompletion done) {
            ran << "browser:" + args.value("operation").toString();
            done(QVariantMap{{"ok", true}}, fw::Error());
        };
        s.analyzeBinaryFile = [&](const QString& file, const QVariantMap&, const QString&, HVProjectAIRuntime::ResultCompletion done) {
            // Notes whether the file handed over really exists. "analyze:1" shows that the
            // attachment's id was turned into a file on disk before the analysis was started.
            ran << QStringLiteral("analyze:%1").arg(QFileInfo(file).exists());
            done(QVariantMap{{"process_id", "r1"}}, fw::Error());
        };
    });
    const machotest::Bytes dylib = machotest::buildDylib(machotest::kSampleSource);
    fw::Error e;
    const auto staged = HVAIBinaryStage(QByteArray(reinterpret_cast<const char*>(dylib.data()), qsizetype(dylib.size())), "libDemo.dylib", &e);
    ASSERT_TRUE(staged) << e.message.toStdString();
    const QString binary = staged->value("binaryInputID").toString();
    const auto overview = HVAIBinaryExecute(binary, {{"action", "overview"}}, &e);
    ASSERT_TRUE(overview);
    QString text;
    // Takes the address of the first executable section, written in hexadecimal without a prefix.
    // The calls below need an address that is truly inside code, and the built dylib decides where
    // that is.
    for (const QVariant& s : overview->value("sections").toList())
        if (s.toMap().value("executable").toLongLong() && text.isEmpty()) text = QString::number(s.toMap().value("address").toULongLong(), 16);
    ASSERT_FALSE(text.isEmpty());
    const auto note = Stage("notes from the user\n", "note.txt", "picked", &e);
    ASSERT_TRUE(note) << e.message.toStdString();

    auto reverse = [](const char*, const QString& binaryID, const QString& address) {
        return QStringLiteral(R"({"operation":"decompile","binary_id":"%1","address":"%2"})").arg(binaryID, address).toUtf8();
    };
    server_->play(ModelReply()
                      .call("f1", "sandbox_files", R"({"operation":"list","path":"/"})")
                      .call("b1", "sandbox_browser", R"({"process_id":"p1","operation":"observe"})")
                      .call("b2", "sandbox_browser", R"({"process_id":"p1","operation":"click","snapshot":"s","id":"e1"})")
                      .call("r1", "sandbox_reverse", reverse("r1", binary, "0x" + text + "zz"))
                      .call("r2", "sandbox_reverse", reverse("r2", binary, " 0X" + text.toUpper() + " "))
                      .call("r3", "sandbox_reverse", reverse("r3", "00000000-0000-4000-8000-000000000000", "0x" + text))
                      .call("i1", "sandbox_import_attachment", R"({"id":"note"})")
                      .call("i2", "sandbox_import_attachment", R"({"id":"elsewhere"})")
                      .call("e1", "sandbox_execute", R"({"command":"echo exported > /workspace/out.txt"})")
                      .call("x1", "sandbox_export_file", R"({"path":"/workspace/out.txt"})")
                      .call("p1", "sandbox_preview", R"({"process_id":"p1"})"));
    server_->play(ModelReply().say("done"));
    // Two attachments: the dylib by its binary id and the text note by its staged copy. r3 and i2
    // name ids that are not in this list.
    QVariantList history{QVariantMap{{"role", "user"},
                                     {"content", "work in Linux"},
                                     {"messageID", "U-linux"},
                                     {"localAttachmentReferences",
                                      QVariantMap{{"bin", QVariantMap{{"binaryInputID", binary}, {"path", "libDemo.dylib"}}},
                                                  {"note", QVariantMap{{"localSnapshot", *note}}}}}}};
    done_.clear();
    runtime_->send(history, session_);
    ASSERT_TRUE(SpinUntil([&] { return !done_.isEmpty(); }, 30000));
    ASSERT_EQ(done_.value("state").toString(), QStringLiteral("completed")) << J(done_).toStdString();
    QMap<QString, QString> results;
    for (const QVariant& m : done_.value("messages").toList())
        if (m.toMap().value("role") == QLatin1String("tool"))
            results[m.toMap().value("tool_call_id").toString()] = m.toMap().value("content").toString();
    EXPECT_TRUE(results.value("f1").contains("workspace")) << results.value("f1").toStdString();
    EXPECT_TRUE(results.value("r1").contains(QStringLiteral("地址不在可执行节中"))) << results.value("r1").toStdString();
    EXPECT_TRUE(results.value("r2").contains("r1")) << results.value("r2").toStdString();
    // Ids the user did not attach are refused by the round's declarations,
    // before anyone is asked.
    EXPECT_TRUE(results.value("r3").contains("arguments.binary_id")) << results.value("r3").toStdString();
    EXPECT_TRUE(results.value("i1").contains("\\/workspace\\/imports\\/")) << results.value("i1").toStdString();
    EXPECT_TRUE(results.value("i2").contains("arguments.id")) << results.value("i2").toStdString();
    EXPECT_TRUE(results.value("p1").contains(QStringLiteral("此 Linux 操作尚不可用"))) << results.value("p1").toStdString();
    EXPECT_EQ(ran, (QStringList{"browser:observe", "browser:click", "analyze:1"}));
    // The import's private staging copy is gone again.
    EXPECT_TRUE(QDir(fw::AppPaths::tmp()).entryList({"lumbra-ziv-import-*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    // The exported guest file is a session file the user can share.
    const QVariantMap exported = fw::JSON::read(results.value("x1").toUtf8()).toMap();
    const auto url = HVAIZIVExportURL(exported, session_);
    ASSERT_TRUE(url) << results.value("x1").toStdString();
    // The command in e1 wrote the file and x1 exported it in the same round, so the calls have to
    // run in order. The line break at the end comes from echo.
    EXPECT_EQ(fw::Files::readFile(url->toLocalFile()), QByteArray("exported\n"));
    // The file list and the observation ran without a question; the preview
    // was refused before anyone was asked; each reverse call asked.
    EXPECT_EQ(asked, (QStringList{QStringLiteral("当前会话 Linux 进程操作：browser\np1"), QStringLiteral("当前会话 Linux 进程操作：reverse\n"),
                                  QStringLiteral("当前会话 Linux 进程操作：reverse\n"), QStringLiteral("复制所选附件到当前会话 Linux 沙盒；保留原文件。"),
                                  QStringLiteral("在当前会话的 Linux 沙盒执行（不挂载原项目）：\necho exported > /workspace/out.txt"),
                                  QStringLiteral("导出 Linux 普通文件副本到本会话文件（不写入原项目）：/workspace/out.txt")}));

    // Full access to the project lets analysis and imports run unasked; a
    // click on a local page still asks.
    ASSERT_TRUE(runtime_->configurePermissionPreset(QStringLiteral("full"), {}));
    // Only the questions of the next turn are of interest now. ran is not cleared, so its first
    // three entries are skipped below.
    asked.clear();
    server_->play(ModelReply()
                      .call("b3", "sandbox_browser", R"({"process_id":"p1","operation":"click","snapshot":"s","id":"e1"})")
                      .call("r4", "sandbox_reverse", reverse("r4", binary, "0x" + text)));
    server_->play(ModelReply().say("done again"));
    const QVariantMap again = Turn(QStringLiteral("again"), done_.value("messages").toList());
    ASSERT_EQ(again.value("state").toString(), QStringLiteral("completed")) << J(again).toStdString();
    EXPECT_EQ(asked, QStringList{QStringLiteral("当前会话 Linux 进程操作：browser\np1")});
    // The click ran after its question and the analysis without one. Together with the list of
    // questions this shows that full access covers work on the attachments but not actions on a
    // running page.
    EXPECT_EQ(ran.mid(3), (QStringList{"browser:click", "analyze:1"}));
    HVProjectAIRuntime::updateSandboxService([](HVProjectAIRuntime::SandboxService& s) { s = {}; });
    HVAISetToolReferenceServices({});
}
