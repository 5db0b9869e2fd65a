// The web view on real pages: script messages from the main frame and a
// sub-frame, refused navigations, script worlds, new windows, the file
// read-access folder, per-view cookies and snapshots.

#include "Platform/WebKit/WebView.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>

#include <gtest/gtest.h>

using namespace fw::web;

namespace {

// Runs the event loop until pred holds; false after a generous limit (a
// guard against hangs, not a timing assertion).
bool waitFor(const std::function<bool()>& pred, int limitMs = 30000) {
    QElapsedTimer t;
    t.start();
    // The condition is checked before the clock, so one that already holds returns true without
    // running the loop, and one that becomes true during the last turn still counts.
    while (!pred()) {
        if (t.elapsed() > limitMs) return false;
        // A short nested loop lets the page's events through between two checks instead of
        // blocking the thread they arrive on.
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// For things that should not happen: there is no condition to wait for, so the loop runs for a
// fixed time and the test then checks that nothing changed.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Creates missing parent folders, so a test can write "site/index.html" straight away. The file is
// closed, and so fully written, when the function returns.
void writeFile(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

// Has to be created before the load it watches, or the first signal could be missed. The
// connections hold the object's address, so it must stay where it was created.
struct Loaded {
    QList<QUrl> finished;
    QList<QUrl> failed;
    explicit Loaded(WebView& view) {
        QObject::connect(&view, &WebView::loadFinished, &view, [this](const QUrl& u) { finished << u; });
        QObject::connect(&view, &WebView::loadFailed, &view, [this](const QUrl& u, const fw::Error&) { failed << u; });
    }
};

// Turns the asynchronous call into a synchronous one by running the event loop until the callback
// has come. Many scripts in the tests end in "; 0" so that their value is a plain number, whatever
// the call before it returns.
QVariant evaluate(WebView& view, const QString& js, World world, fw::Error* error = nullptr) {
    bool done = false;
    QVariant out;
    view.evaluateJavaScript(js, [&](QVariant v, fw::Error e) {
        out = v;
        if (error) *error = e;
        done = true;
    }, world);
    EXPECT_TRUE(waitFor([&] { return done; }));
    return out;
}

// A one-page HTTP server on loopback.
class TinyServer : public QTcpServer {
public:
    QString body = "<html><head><title>served</title></head><body>ok</body></html>";
    TinyServer() {
        // Port 0 lets the system choose a free port, so tests that run side by side do not
        // collide; url() asks for the chosen one.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray request = s->readAll();
                    // The blank line ends the headers of a GET request, so nothing is answered
                    // before it has arrived.
                    if (!request.contains("\r\n\r\n")) return;
                    // The attachment header turns this path into a download instead of a page.
                    if (request.startsWith("GET /report.txt")) {
                        const QByteArray b = "report body";
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Disposition: attachment; filename=\"report.txt\"\r\nConnection: close\r\nContent-Length: " +
                                 QByteArray::number(b.size()) + "\r\n\r\n" + b);
                        s->disconnectFromHost();
                        return;
                    }
                    // Content-Length counts bytes, so the length is taken from the UTF-8 form and
                    // not from the QString, whose size differs once the text goes beyond ASCII.
                    const QByteArray b = body.toUtf8();
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                             QByteArray::number(b.size()) + "\r\n\r\n" + b);
                    // Data still waiting to be written is sent before the socket closes, and the
                    // disconnected signal then deletes it.
                    s->disconnectFromHost();
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const { return QUrl(QString("http://127.0.0.1:%1/").arg(serverPort())); }
};

}  // namespace

// Three messages are expected: an object and a plain string from the main frame, and an object
// from the iframe. The second half adds and removes handlers while the page stays open.
TEST(WebView, MessagesCarryTheSendingFramesMainFrameFlag) {
    QTemporaryDir dir;
    writeFile(dir.filePath("site/index.html"),
              "<html><body><iframe src='frame.html'></iframe><script>"
              "window.webkit.messageHandlers.bridge.postMessage({from: 'main', n: 1, list: [true, null]});"
              "window.webkit.messageHandlers.bridge.postMessage('plain text');"
              "document.title = typeof window.webkit.messageHandlers.unknown;"
              "</script></body></html>");
    writeFile(dir.filePath("site/frame.html"),
              "<html><body><script>window.webkit.messageHandlers.bridge.postMessage({from: 'sub'});</script></body></html>");
    WebView view;
    view.resize(800, 600);
    view.show();
    QList<ScriptMessage> got;
    // Registered before the load, because the page's scripts post while it is being parsed.
    view.addScriptMessageHandler("bridge", [&](const ScriptMessage& m) { got << m; });
    Loaded loaded(view);
    const QUrl index = QUrl::fromLocalFile(dir.filePath("site/index.html"));
    view.loadFileUrl(index, dir.filePath("site"));
    ASSERT_TRUE(waitFor([&] { return got.size() >= 3; })) << got.size();
    ASSERT_TRUE(waitFor([&] { return !loaded.finished.isEmpty(); }));

    const ScriptMessage* main = nullptr;
    const ScriptMessage* sub = nullptr;
    const ScriptMessage* text = nullptr;
    // The two frames run independently, so the messages are told apart by content and not by
    // position. The pointers lead into got, which must not grow while they are in use.
    for (const ScriptMessage& m : got) {
        const QString from = m.body.toMap().value("from").toString();
        if (from == "main") main = &m;
        if (from == "sub") sub = &m;
        if (m.body.toString() == "plain text") text = &m;
    }
    ASSERT_TRUE(main && sub && text);
    EXPECT_TRUE(main->mainFrame);
    EXPECT_EQ(main->name, "bridge");
    EXPECT_EQ(main->frameUrl, index);
    EXPECT_EQ(main->body.toMap().value("n").toInt(), 1);
    // The null in [true, null] has to keep its place, so the list arrives with two entries.
    EXPECT_EQ(main->body.toMap().value("list").toList().size(), 2);
    EXPECT_TRUE(text->mainFrame);
    EXPECT_FALSE(sub->mainFrame);
    EXPECT_EQ(sub->frameUrl.fileName(), "frame.html");
    // The page wrote the type of an unregistered handler into its own title, which brings the
    // answer out without a message.
    EXPECT_EQ(view.title(), "undefined");  // only registered names exist

    // A handler added later works on the page already shown; a removed one
    // stops receiving.
    QList<ScriptMessage> late;
    view.addScriptMessageHandler("late", [&](const ScriptMessage& m) { late << m; });
    evaluate(view, "window.webkit.messageHandlers.late.postMessage(7); 0", World::Page);
    ASSERT_TRUE(waitFor([&] { return !late.isEmpty(); }));
    EXPECT_EQ(late.first().body.toInt(), 7);
    EXPECT_TRUE(late.first().mainFrame);
    view.removeScriptMessageHandler("bridge");
    const int before = got.size();
    // The message to the removed handler is sent first, so the arrival of 8 marks the point by
    // which it would have shown up. The call must not throw in the page either, or the second one
    // would not run and the wait would fail.
    evaluate(view, "window.webkit.messageHandlers.bridge.postMessage('after'); window.webkit.messageHandlers.late.postMessage(8); 0", World::Page);
    ASSERT_TRUE(waitFor([&] { return late.size() == 2; }));
    EXPECT_EQ(got.size(), before);
}

// The blocked page posts a message as soon as its script runs, so a load that slipped through
// would show in seen as well as in the finished list.
TEST(WebView, RefusedNavigationNeverLoads) {
    QTemporaryDir dir;
    writeFile(dir.filePath("index.html"), "<html><body><a id='go' href='blocked.html'>go</a><a id='ok' href='fine.html'>ok</a></body></html>");
    writeFile(dir.filePath("blocked.html"),
              "<html><body><script>window.webkit.messageHandlers.seen.postMessage('blocked ran');</script></body></html>");
    writeFile(dir.filePath("fine.html"), "<html><head><title>fine</title></head><body></body></html>");
    WebView view;
    view.resize(640, 480);
    view.show();
    QList<NavigationAction> asked;
    // Each question is recorded before it is answered, so a refused navigation can be inspected
    // too.
    view.decidePolicy = [&](const NavigationAction& a) {
        asked << a;
        return a.url.fileName() == "blocked.html" ? Policy::Cancel : Policy::Allow;
    };
    QStringList seen;
    view.addScriptMessageHandler("seen", [&](const ScriptMessage& m) { seen << m.body.toString(); });
    Loaded loaded(view);
    const QUrl index = QUrl::fromLocalFile(dir.filePath("index.html"));
    view.loadFileUrl(index, dir.path());
    ASSERT_TRUE(waitFor([&] { return loaded.finished.size() == 1; }));
    ASSERT_FALSE(asked.isEmpty());
    // The first question comes from loadFileUrl itself: a main-frame load that no link started.
    EXPECT_TRUE(asked.first().mainFrame);
    EXPECT_FALSE(asked.first().linkActivated);

    evaluate(view, "document.getElementById('go').click(); 0", World::Page);
    ASSERT_TRUE(waitFor([&] { return asked.last().url.fileName() == "blocked.html"; }));
    EXPECT_TRUE(asked.last().linkActivated);
    // Give a wrongly allowed load every chance to show up.
    evaluate(view, "document.getElementById('ok').click(); 0", World::Page);
    // The second link shows that a refusal does not stop later navigations, and its load gives the
    // refused one time to appear.
    ASSERT_TRUE(waitFor([&] { return view.title() == "fine"; }));
    EXPECT_TRUE(seen.isEmpty());
    for (const QUrl& u : loaded.finished) EXPECT_NE(u.fileName(), "blocked.html");
    EXPECT_EQ(view.url().fileName(), "fine.html");
}

// Isolated scripts share the document with the page but have their own global object. Each case
// runs one expression in one world and compares the converted result.
TEST(WebView, IsolatedWorldSeesTheDomButNotPageGlobals) {
    WebView view;
    view.resize(640, 480);
    view.show();
    Loaded loaded(view);
    view.loadHtml("<html><head><title>worlds</title></head><body><p id='p'>text</p>"
                  "<script>var secret = 42; window.exposed = 'page';</script></body></html>");
    ASSERT_TRUE(waitFor([&] { return !loaded.finished.isEmpty(); }));

    // typeof is used where the name should be missing, since reading an undeclared variable
    // directly would throw. The last case shows that a script's value is that of its final
    // expression and that an array becomes a QVariantList.
    struct Case { const char* js; World world; QVariant expected; };
    const Case cases[] = {
        {"secret", World::Page, 42},
        {"typeof secret", World::Isolated, "undefined"},
        {"typeof window.exposed", World::Isolated, "undefined"},
        {"document.getElementById('p').textContent", World::Isolated, "text"},
        {"document.title", World::Isolated, "worlds"},
        {"var x = [1, 'a']; x", World::Page, QVariantList{1, "a"}},
    };
    for (const Case& c : cases) {
        fw::Error error;
        const QVariant v = evaluate(view, c.js, c.world, &error);
        EXPECT_FALSE(error) << c.js << ": " << error.message.toStdString();
        EXPECT_EQ(v, c.expected) << c.js;
    }
    fw::Error error;
    // A thrown exception gives an invalid value, and the error text joins the exception's name and
    // message: "TypeError" and "boom" become "TypeError: boom".
    const QVariant v = evaluate(view, "throw new TypeError('boom')", World::Page, &error);
    EXPECT_FALSE(v.isValid());
    EXPECT_EQ(error.domain, "WebKit");
    EXPECT_EQ(error.message, "TypeError: boom");
    // Globals made in the isolated world stay there.
    evaluate(view, "var isolatedOnly = 1; 0", World::Isolated);
    EXPECT_EQ(evaluate(view, "typeof isolatedOnly", World::Page), "undefined");
}

// Three frames ask for files: one outside the folder by a relative path, one through a link, and
// one inside it. The inside frame proves that frames and messages work, so the silence of the
// others means something.
TEST(WebView, NewWindowsAreRefusedAndFilesOutsideTheFolderBlocked) {
    QTemporaryDir dir;
    writeFile(dir.filePath("secret.html"),
              "<html><body><script>window.webkit.messageHandlers.probe.postMessage('outside');</script></body></html>");
    writeFile(dir.filePath("site/inside.html"),
              "<html><body><script>window.webkit.messageHandlers.probe.postMessage('inside');</script></body></html>");
    // The link lies in the readable folder but leads out of it, so a check of the path alone,
    // without following the link, would let it through.
    QFile::link(dir.filePath("secret.html"), dir.filePath("site/link.html"));
    writeFile(dir.filePath("site/index.html"),
              "<html><body><iframe src='../secret.html'></iframe><iframe src='link.html'></iframe>"
              "<iframe src='inside.html'></iframe><a id='blank' href='inside.html' target='_blank'>x</a></body></html>");
    WebView view;
    view.resize(640, 480);
    view.show();
    QStringList probes;
    view.addScriptMessageHandler("probe", [&](const ScriptMessage& m) { probes << m.body.toString(); });
    QList<QUrl> windows;
    view.onNewWindowRequest = [&](const QUrl& u) { windows << u; };
    Loaded loaded(view);
    view.loadFileUrl(QUrl::fromLocalFile(dir.filePath("site/index.html")), dir.filePath("site"));
    ASSERT_TRUE(waitFor([&] { return probes.contains("inside") && !loaded.finished.isEmpty(); }));
    // Tries both ways of opening a window, from script and through target='_blank'. One report is
    // enough to go on.
    evaluate(view, "window.open('inside.html'); document.getElementById('blank').click(); 0", World::Page);
    ASSERT_TRUE(waitFor([&] { return !windows.isEmpty(); }));
    // The blocked frames give no signal of their own to wait for, so they get some time before the
    // probes are compared.
    spin(300);
    // Neither the file outside nor the link pointing outside ever ran.
    EXPECT_EQ(probes, QStringList({"inside"}));
    EXPECT_EQ(windows.first().fileName(), "inside.html");
    EXPECT_EQ(view.url().fileName(), "index.html");
}

// Two views load the same address, so a cookie jar shared between them would show at once in the
// second view's document.cookie.
TEST(WebView, CookiesBelongToOneViewAndSnapshotsRender) {
    TinyServer server;
    ASSERT_TRUE(server.isListening());
    WebView a, b;
    for (WebView* v : {&a, &b}) {
        v->resize(400, 300);
        v->show();
    }
    QNetworkCookie cookie("session", "abc123");
    cookie.setDomain("127.0.0.1");
    cookie.setPath("/");
    // Set before the load, so that it is there when the page is requested.
    a.setCookie(cookie, server.url());
    Loaded la(a), lb(b);
    a.load(server.url());
    b.load(server.url());
    ASSERT_TRUE(waitFor([&] { return !la.finished.isEmpty() && !lb.finished.isEmpty(); }));
    EXPECT_EQ(evaluate(a, "document.cookie", World::Page).toString(), "session=abc123");
    EXPECT_EQ(evaluate(b, "document.cookie", World::Page).toString(), "");

    a.loadHtml("<html><body style='margin:0;background:rgb(255,0,0)'></body></html>");
    // The list already holds the server's page, so the second entry is the red one.
    ASSERT_TRUE(waitFor([&] { return la.finished.size() == 2; }));
    QImage shot;
    // A finished load does not mean a painted page. Snapshots are repeated until the centre pixel
    // is red, each one waiting for its own callback.
    ASSERT_TRUE(waitFor([&] {
        bool done = false;
        a.takeSnapshot([&](QImage img, fw::Error) { shot = img; done = true; });
        waitFor([&] { return done; });
        return !shot.isNull() && QColor(shot.pixel(shot.width() / 2, shot.height() / 2)) == QColor(255, 0, 0);
    }));
    // The image is in device pixels: an engine view of 400 by 300 at a ratio of 2 gives 800 by
    // 600.
    EXPECT_EQ(shot.size(), a.engineView()->size() * a.devicePixelRatioF());

    // A view closed before its snapshot was taken still answers.
    auto* closing = new WebView;
    closing->resize(200, 100);
    bool answered = false;
    fw::Error closed;
    // The view is deleted before the event loop runs again, so the answer has to come without it,
    // as an error with an empty image. The variables the callback writes to outlive the view.
    closing->takeSnapshot([&](QImage img, fw::Error e) {
        answered = true;
        closed = e;
        EXPECT_TRUE(img.isNull());
    });
    delete closing;
    ASSERT_TRUE(waitFor([&] { return answered; }));
    EXPECT_EQ(closed.code, 2);
    EXPECT_EQ(closed.message, QString("页面已关闭"));
}

// The same download is asked for twice, first refused and then allowed, with the folder set both
// times, so the policy alone decides.
TEST(WebView, DownloadsNeedThePolicyAndAFolder) {
    TinyServer server;
    QTemporaryDir dir;
    WebView view;
    view.resize(400, 300);
    view.show();
    QList<NavigationAction> downloads;
    // Captured by reference, so changing it later changes what the policy returns for the next
    // download.
    Policy answer = Policy::Cancel;
    view.decidePolicy = [&](const NavigationAction& a) {
        if (a.download) downloads << a;
        return a.download ? answer : Policy::Allow;
    };
    view.downloadDirectory = dir.path();
    Loaded loaded(view);
    view.load(server.url());
    ASSERT_TRUE(waitFor([&] { return !loaded.finished.isEmpty(); }));

    evaluate(view, "location.href = '/report.txt'; 0", World::Page);
    ASSERT_TRUE(waitFor([&] { return downloads.size() == 1; }));
    EXPECT_EQ(downloads[0].suggestedFileName, "report.txt");
    // A refused download has no event to wait for, so the test waits a little and then looks for
    // the file.
    spin(200);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("report.txt")));

    answer = Policy::Allow;
    evaluate(view, "location.href = '/report.txt'; 0", World::Page);
    // The content is compared instead of the file's mere existence, since the file may appear
    // before it has been completely written.
    ASSERT_TRUE(waitFor([&] {
        QFile f(dir.filePath("report.txt"));
        return f.open(QIODevice::ReadOnly) && f.readAll() == "report body";
    }));
    EXPECT_EQ(downloads.size(), 2);
}

// The server listens just long enough to get a free port number. After close() a connection to
// that port should be refused, which gives a failure without leaving the machine.
TEST(WebView, UnreachablePagesReportAFailure) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QString("http://127.0.0.1:%1/").arg(closed.serverPort()));
    closed.close();  // nobody listens there any more
    WebView view;
    view.resize(400, 300);
    view.show();
    QList<fw::Error> errors;
    QObject::connect(&view, &WebView::loadFailed, &view, [&](const QUrl&, const fw::Error& e) { errors << e; });
    view.load(url);
    ASSERT_TRUE(waitFor([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors.first().domain, "WebKit");
    EXPECT_NE(errors.first().code, 0);
    // A failed load must also end the loading state, or a caller waiting for the view to become
    // idle would hang.
    EXPECT_FALSE(view.isLoading());
}
