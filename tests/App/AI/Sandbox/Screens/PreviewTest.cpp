// A guest web server in the preview page and under the agent's preview
// tools, reached from the project's terminal page through the app's launch:
// the page shows what the server serves, the agent observes and acts on it,
// and nothing that the session's process does not serve is loaded.

#include "SandboxLaunch.h"

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LumbraPreview.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/AlertController.h"

#include <QTcpServer>

using hvai::LumbraZIVPreviewPage;

namespace {

// The page has one target for each agent action the test performs: an input findable by its
// placeholder, a password field, a two-option select, a button and a link out. The button writes
// what it reads from the other fields into the empty paragraph, so typing hello and choosing b
// must give clicked-hello-b.
const char kPage[] =
    "<html><head><title>Guest site</title></head><body><h1>guest-site-ok</h1>"
    "<input id=q placeholder=query><input id=pw type=password placeholder=secret>"
    "<select id=s><option value=a>A</option><option value=b>B</option></select>"
    "<button onclick=\"document.getElementById('out').textContent='clicked-'+document.getElementById('q').value+'-'+"
    "document.getElementById('s').value\">Go</button><p id=out></p><a href='http://127.0.0.1:9/'>away</a></body></html>";

// Turns the completion-based preview calls into blocking ones, so the test reads as a sequence of
// steps. It builds on the launch fixture's terminal page, whose session each act() call uses.
class Preview : public SandboxLaunch {
protected:
    using Result = std::optional<QVariantMap>;
    // Waits for one answer of a preview call.
    std::pair<Result, fw::Error> wait(const std::function<void(hvai::LumbraPreviewCompletion)>& call, int ms = 40000) {
        std::optional<std::pair<Result, fw::Error>> answer;
        call([&](const Result& r, const fw::Error& e) { answer = std::make_pair(r, e); });
        // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
        // After a timeout the caller gets an empty result and a default error.
        EXPECT_TRUE(SpinUntil([&] { return answer.has_value(); }, ms));
        return answer.value_or(std::make_pair(Result(), fw::Error()));
    }
    std::pair<Result, fw::Error> act(const QVariantMap& arguments) {
        return wait([&](auto done) { hvai::HVAIZIVBrowserAction(arguments, page->session(), done); });
    }
    // Returns the position in the observed list, which the test then sends as the element's id.
    // The first match wins, and -1 means there is none.
    int elementWith(const QVariantMap& observation, const QString& key, const QString& value) {
        const QVariantList elements = fw::Arr(observation, "elements");
        for (int i = 0; i < elements.size(); ++i)
            if (fw::Str(fw::Dict(elements[i]), key) == value) return i;
        return -1;
    }
};

TEST_F(Preview, AGuestServerIsShownObservedAndActedOnAndNothingElseLoads) {
    ASSERT_TRUE(openTerminal("Site"));
    const QString session = page->session();
    {
        std::optional<QVariantMap> done;
        // The quoted 'EOF' keeps the guest shell from expanding anything in the page. A failed run
        // fills done with an empty map, so the wait below ends on completion, not on success.
        hvai::HVAIZIVRuntime::shared().execute(QStringLiteral("mkdir -p /tmp/site && cat > /tmp/site/index.html <<'EOF'\n") +
                                                   kPage + "\nEOF\n",
                                               session, 30, {}, [&](const Result& r, const fw::Error&) { done = r.value_or(QVariantMap()); });
        ASSERT_TRUE(SpinUntil([&] { return done.has_value(); }, 30000));
    }
    // Without a server there is nothing to preview.
    page->chooseProcess(true);
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.topAlert()->title() == "没有网页服务器"; }));
    presenter.tap("好");

    // The server runs as a command job of the session.
    page->newProcess("exec python3 -m http.server 0 --bind 127.0.0.1 --directory /tmp/site");
    ASSERT_TRUE(presenter.tap("运行"));
    // The starting terminal has the same page type, so the cast alone would succeed at once;
    // comparing with page waits for the job's own page.
    ASSERT_TRUE(SpinUntil([&] { auto* p = qobject_cast<hvai::LumbraTerminalPage*>(top()); return p && p != page; }, 15000));
    auto* job = qobject_cast<hvai::LumbraTerminalPage*>(top());
    const QString process = job->processID();
    int port = 0;
    // Port 0 in the command lets the system pick a free port, so the number is known only once the
    // server listens. This polls the session's process list until this job's entry has a port.
    ASSERT_TRUE(SpinUntil([&] {
        for (const QVariant& v : hvai::HVAIZIVRuntime::shared().processes(session))
            if (v.toMap().value("process_id") == process && !v.toMap().value("ports").toList().isEmpty())
                port = v.toMap().value("ports").toList().first().toInt();
        return port > 0;
    }, 120000)) << Screen(job->web()).toStdString();

    // The terminal's web-server sheet opens the preview page on it.
    job->chooseProcess(true);
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "选择网页服务器"; }));
    const QString entry = QStringLiteral("命令任务 · %1 · running · [%2]").arg(process.left(8)).arg(port);
    // The exact list also proves that no second server is offered: one entry with the first eight
    // characters of the process id and the port, then cancel.
    ASSERT_EQ(presenter.top()->actions, (QStringList{entry, "取消"}));
    ASSERT_TRUE(presenter.tap(entry));
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<LumbraZIVPreviewPage*>(top()) != nullptr; }, 15000));
    auto* preview = qobject_cast<LumbraZIVPreviewPage*>(top());
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    ASSERT_TRUE(SpinUntil([&] { return preview->statusText() == url + " · 已加载真实网页"; }, 40000)) << preview->statusText().toStdString();
    EXPECT_TRUE(Eval(preview->browser()->web(), "document.body.innerText").toString().contains("guest-site-ok"));
    screenshot("sandbox-preview");

    // The agent sees the same page: observe, type, select, click.
    auto [observed, error] = wait([&](auto done) {
        hvai::HVAIZIVReadPreview(preview->info(), session, done);
    });
    ASSERT_TRUE(observed) << error.message.toStdString();
    EXPECT_EQ(fw::Str(*observed, "title"), "Guest site");
    EXPECT_EQ(fw::Str(*observed, "source"), "untrusted-local-rendered-content");
    // Each control is found by the key that tells it apart: the query input by its placeholder,
    // reported as text, the password field by type. SELECT is upper case because HTML documents
    // report tag names that way.
    const int query = elementWith(*observed, "text", "query"), secret = elementWith(*observed, "type", "password"),
              select = elementWith(*observed, "tag", "SELECT"), go = elementWith(*observed, "text", "Go");
    ASSERT_TRUE(query >= 0 && secret >= 0 && select >= 0 && go >= 0) << fw::JSON::write(*observed).toStdString();
    QString token = fw::Str(*observed, "snapshot");
    // Each successful action answers with a new snapshot token, which replaces the one just used;
    // a failed action leaves token as it was. The ids from the first observation stay usable
    // because the page's script changes only the paragraph's text.
    auto step = [&](const QString& operation, int id, const QString& text) {
        auto [result, error] = act({{"operation", operation}, {"snapshot", token}, {"id", QString::number(id)},
                                    {"text", text}, {"process_id", process}});
        if (result) token = fw::Str(*result, "snapshot");
        return std::make_pair(result, error);
    };
    auto typed = step("type", query, "hello");
    ASSERT_TRUE(typed.first) << typed.second.message.toStdString();
    EXPECT_TRUE(fw::Flag(*typed.first, "action_dispatched") && fw::Flag(*typed.first, "verification_required"));
    ASSERT_TRUE(step("select", select, "b").first);
    auto clicked = step("click", go, QString());
    ASSERT_TRUE(clicked.first) << clicked.second.message.toStdString();
    EXPECT_TRUE(fw::Str(*clicked.first, "text").contains("clicked-hello-b")) << fw::Str(*clicked.first, "text").toStdString();

    // Refusals: a spent token, a password field, an option that is not there.
    const QString spent = token;
    ASSERT_TRUE(step("scroll", 0, QString()).first);
    auto stale = act({{"operation", "click"}, {"snapshot", spent}, {"id", QString::number(go)}, {"process_id", process}});
    EXPECT_EQ(stale.second.message, "快照已失效或操作无效，请先 observe 获取新的元素 ID");
    for (const auto& [operation, id, text] : {std::tuple{QStringLiteral("type"), secret, QStringLiteral("x")},
                                              std::tuple{QStringLiteral("select"), select, QStringLiteral("zzz")}}) {
        auto refused = step(operation, id, text);
        EXPECT_EQ(refused.second.message, "操作未完成：元素已变化、类型不匹配或输入受限；请重新 observe") << operation.toStdString();
        // A refused step yields no new token, so a fresh observation supplies one for the next
        // case.
        token = fw::Str(*wait([&](auto done) { hvai::HVAIZIVBrowserAction({{"operation", "observe"}, {"process_id", process}}, session, done); }).first, "snapshot");
    }
    // One character over the limit of 4096.
    EXPECT_EQ(step("type", query, QString(4097, 'x')).second.message, "输入文本超过 4096 字符或格式无效");

    // A link to a port the process does not serve is not followed.
    const QVariantMap links = *wait([&](auto done) {
        hvai::HVAIZIVBrowserAction({{"operation", "observe"}, {"process_id", process}}, session, done);
    }).first;
    token = fw::Str(links, "snapshot");
    // The click itself is answered with success; what is blocked is the navigation. So the proof
    // is the address, read after half a second in which a load could have begun.
    auto away = step("click", elementWith(links, "text", "away"), QString());
    EXPECT_TRUE(away.first) << away.second.message.toStdString();
    Spin(500);
    EXPECT_EQ(preview->browser()->web()->url().toString(), url);

    // The screenshot stays small.
    auto shot = act({{"operation", "screenshot"}, {"process_id", process}});
    ASSERT_TRUE(shot.first) << shot.second.message.toStdString();
    EXPECT_EQ(fw::Str(*shot.first, "mime"), "image/jpeg");
    EXPECT_LE(shot.first->value("width").toInt(), 1000);
    // Base64 is about a third longer than its data, so the limit of 122880 bytes (120 × 1024) is
    // checked on the decoded image.
    EXPECT_LE(QByteArray::fromBase64(fw::Str(*shot.first, "imageBase64").toLatin1()).size(), 122880);

    // Not for another session, not for a port the process does not listen
    // on, and not in the background.
    QTcpServer foreign;
    // A real listener in the test's own process: the port is reachable on the host, so the refusal
    // cannot come from a dead port.
    ASSERT_TRUE(foreign.listen(QHostAddress::LocalHost));
    const QVariantMap stranger{{"url", QStringLiteral("http://127.0.0.1:%1/").arg(foreign.serverPort())},
                               {"process_id", process}, {"port", foreign.serverPort()}, {"local_only", true}};
    EXPECT_EQ(wait([&](auto done) { hvai::HVAIZIVReadPreview(stranger, session, done); }).second.message,
              "预览需要 App 在前台，且该进程仍在监听本会话端口");
    // The reverse case: valid preview info with the wrong session.
    EXPECT_EQ(wait([&](auto done) { hvai::HVAIZIVReadPreview(preview->info(), "another-session", done); }).second.message,
              "预览需要 App 在前台，且该进程仍在监听本会话端口");
    std::optional<fw::Error> refused;
    hvai::HVAIZIVRuntime::shared().preview(process, int(foreign.serverPort()), "/", session,
                                           [&](const Result&, const fw::Error& e) { refused = e; });
    ASSERT_TRUE(SpinUntil([&] { return refused.has_value(); }));
    EXPECT_FALSE(refused->isNull());
    fw::sys::Application::shared().setState(fw::sys::Application::State::Background);
    EXPECT_EQ(act({{"operation", "observe"}, {"process_id", process}}).second.message, "网页操作需要前台及仍在运行的本会话服务器");
    // Must be restored before the stop check below, which expects the same message and would
    // otherwise pass merely because the app is in the background.
    fw::sys::Application::shared().setState(fw::sys::Application::State::Active);

    // Once the server stops, its page is no longer the session's.
    hvai::HVAIZIVRuntime::shared().performProcess("stop", {{"process_id", process}}, session, {});
    // Stopping takes effect later, so ownership is polled before the refusal is checked.
    ASSERT_TRUE(SpinUntil([&] { return !preview->browser()->owned(); }, 20000));
    EXPECT_EQ(act({{"operation", "observe"}, {"process_id", process}}).second.message, "网页操作需要前台及仍在运行的本会话服务器");
    // A process id with no opened preview gets a different message from a stopped server.
    EXPECT_EQ(act({{"operation", "observe"}, {"process_id", "none"}}).second.message, "请先用 sandbox_preview 打开当前进程的页面");
    nav->popViewController(false);
    Spin(50);
    hvai::PreviewBrowser(session, "next");
    // Counted after requesting a browser for a new process id, so 1 means the stopped server's
    // entry does not remain beside it.
    EXPECT_EQ(hvai::PreviewPoolSize(), 1);
}

}  // namespace
