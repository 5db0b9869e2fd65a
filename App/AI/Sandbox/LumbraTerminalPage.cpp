/*
 * Shows a session's Linux terminal in a web view and carries bytes both ways between the web page
 * and the runtime. Output arrives as notifications; it is buffered in pending_ until the web page
 * reports "ready" with its size, then written straight to the page. That same message opens the
 * session's terminal, while later messages carry typed input and new sizes. loadView must run
 * first, since it creates the web view, the status label and the observers the other methods rely
 * on. Callbacks hold the page through a QPointer, because the runtime and its terminal can outlive
 * it.
 */
#include "App/AI/Sandbox/LumbraTerminalPage.h"

#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/WebKit/WebView.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace hvai {

namespace {

// The web page's script posts under this name, so it has to change together with
// Terminal/index.html. The destructor removes the handler by the same name.
const QString kMessageHandler = QStringLiteral("lumbraTerminal");
const QColor kBackground(16, 20, 28);

// Cleaned so that the navigation policy can compare it as a plain prefix with an equally cleaned
// target path.
QString terminalFolder() { return QDir::cleanPath(fw::AppPaths::bundleRoot()) + QStringLiteral("/Terminal"); }

// Reads a {cols, rows} map from the web page. Returns false and leaves both outputs untouched when
// the value is not a map or either number is missing or of another type, such as the string "80".
// Fractions are cut off, so 80.9 columns become 80.
bool sizeValue(const QVariant& value, int* cols, int* rows) {
    if (value.typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap map = value.toMap();
    const QVariant c = map.value(QStringLiteral("cols")), r = map.value(QStringLiteral("rows"));
    auto number = [](const QVariant& v) {
        return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong;
    };
    // JavaScript has one number type, but the bridge may deliver it as a double or an integer, so
    // each of these forms is accepted.
    if (!number(c) || !number(r)) return false;
    *cols = int(c.toDouble());
    *rows = int(r.toDouble());
    return true;
}

}  // namespace

LumbraTerminalPage::LumbraTerminalPage(QString session, QString projectRoot)
    : session_(session.isEmpty() ? kZIVLocalTerminalSession : std::move(session)), projectRoot_(std::move(projectRoot)) {
    setTitle(QStringLiteral("Linux 终端"));
}

// The observers and the message handler go with the page, while the shell itself is left alone.
// web_ is still null if the view was never loaded.
LumbraTerminalPage::~LumbraTerminalPage() {
    auto& center = fw::NotificationCenter::defaultCenter();
    center.removeObserver(outputToken_);
    center.removeObserver(stateToken_);
    if (web_) web_->removeScriptMessageHandler(kMessageHandler);
}

void LumbraTerminalPage::loadView() {
    auto& runtime = HVAIZIVRuntime::shared();
    // Bound before anything opens the terminal, so that the shell starts with the project known. A
    // page made without a project root leaves the session's binding as it is.
    if (!projectRoot_.isEmpty()) runtime.configureProject(projectRoot_, session_);

    auto* v = new QWidget();
    // Dark like the terminal itself, whatever the app's theme.
    v->setObjectName(QStringLiteral("terminal-page"));
    v->setAttribute(Qt::WA_StyledBackground);
    v->setStyleSheet(QStringLiteral("#terminal-page { background: %1; }"
                                    " #terminal-page QLabel { background: transparent; color: rgba(235, 235, 245, 0.6); }")
                         .arg(kBackground.name()));
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(4);

    pending_.clear();
    status_ = new QLabel(QStringLiteral("Alpine Linux · 正在准备"));
    status_->setObjectName(QStringLiteral("terminal.status"));
    status_->setWordWrap(true);
    status_->setMinimumHeight(26);
    status_->setContentsMargins(12, 0, 12, 0);

    web_ = new fw::web::WebView();
    web_->setObjectName(QStringLiteral("terminal.web"));
    const QString folder = terminalFolder();
    // Navigation stays inside the Terminal folder. The path is cleaned before the test, so
    // ".../Terminal/../x" is judged as ".../x" and cancelled, and the added slash keeps a sibling
    // such as ".../Terminal2/x" from matching the prefix. Downloads are cancelled even from inside
    // the folder.
    web_->decidePolicy = [folder](const fw::web::NavigationAction& action) {
        const bool inside = action.url.isLocalFile() &&
                            QDir::cleanPath(action.url.toLocalFile()).startsWith(folder + QLatin1Char('/'));
        return inside && !action.download ? fw::web::Policy::Allow : fw::web::Policy::Cancel;
    };
    QPointer<LumbraTerminalPage> self(this);
    web_->addScriptMessageHandler(kMessageHandler, [self](const fw::web::ScriptMessage& message) {
        if (self) self->receive(message);
    });

    layout->addWidget(status_);
    layout->addWidget(web_, 1);
    setView(v);

    auto& center = fw::NotificationCenter::defaultCenter();
    // Filtered by session_, so another session's output does not reach this page, and delivered on
    // the main thread because bytes() touches the buffer and the web view.
    outputToken_ = center.addObserver(HVAIZIVTerminalOutput, session_, fw::NotificationCenter::Delivery::Main,
                                      [self](const fw::Notification& n) {
                                          if (self) self->bytes(n.userInfo.value(QStringLiteral("data")).toByteArray());
                                      });
    stateToken_ = center.addObserver(HVAIZIVStatusChanged, session_, fw::NotificationCenter::Delivery::Main,
                                     [self](const fw::Notification& n) {
                                         if (self) self->setStatus(QStringLiteral("Alpine Linux · ") +
                                                                   n.userInfo.value(QStringLiteral("state")).toString());
                                     });

    const QString page = folder + QStringLiteral("/index.html");
    if (HVAIZIVRuntime::available() && QFileInfo(page).isFile()) {
        // The replay is the tail of what the shell printed earlier. It waits in pending_ because
        // the web page has no terminal to write to until it sends "ready".
        pending_.append(runtime.terminalReplay(session_));
        // Drops the oldest bytes first: 300000 pending bytes lose the first 37856 and keep the
        // newest 262144.
        if (pending_.size() > kPendingLimit) pending_.remove(0, pending_.size() - kPendingLimit);
        web_->loadFileUrl(QUrl::fromLocalFile(page), folder);
    } else {
        setStatus(QStringLiteral("当前构建没有可用的内嵌 Linux 环境"));
    }
}

void LumbraTerminalPage::viewDidAppear(bool) {
    QPointer<LumbraTerminalPage> self(this);
    // Runs each time the page appears. Success shows nothing here; an error replaces the status
    // line.
    HVAIZIVRuntime::shared().prepareSession(session_, [self](const fw::Error& error) {
        if (self && error) self->setStatus(error.message);
    });
}

void LumbraTerminalPage::receive(const fw::web::ScriptMessage& message) {
    // Messages from subframes, from pages that are not local files or with a body that is not a
    // map are dropped without an answer.
    if (!message.mainFrame || !message.frameUrl.isLocalFile() || message.body.typeId() != QMetaType::QVariantMap) return;
    const QVariantMap body = message.body.toMap();
    const QString type = body.value(QStringLiteral("type")).toString();
    const QVariant value = body.value(QStringLiteral("value"));
    int cols = 0, rows = 0;
    if (type == QLatin1String("ready")) {
        if (!sizeValue(value, &cols, &rows)) return;
        // Set before the flush, and all of this runs on the main thread, so the buffered output is
        // written first and later bytes follow it directly without changing order.
        ready_ = true;
        display(pending_);
        pending_.clear();
        auto& runtime = HVAIZIVRuntime::shared();
        // Read before openTerminal, since afterwards a terminal would be running in both cases and
        // the status line could not tell a resumed shell from a new one.
        const bool running = runtime.status(session_).value(QStringLiteral("terminalRunning")).toBool();
        QPointer<LumbraTerminalPage> self(this);
        runtime.openTerminal(session_, cols, rows, [self, running](const fw::Error& error) {
            if (!self) return;
            if (error) self->setStatus(error.message);
            else self->setStatus(running ? QStringLiteral("已连接现有终端 · 保留原目录与变量")
                                         : QStringLiteral("已启动会话终端 · 工具全局共用"));
        });
    } else if (type == QLatin1String("input")) {
        if (value.typeId() != QMetaType::QString) return;
        input(value.toString().toUtf8());
    } else if (type == QLatin1String("resize")) {
        if (!sizeValue(value, &cols, &rows)) return;
        HVAIZIVRuntime::shared().resizeTerminal(session_, cols, rows);
    }
}

void LumbraTerminalPage::bytes(const QByteArray& data) {
    if (ready_) {
        display(data);
        return;
    }
    pending_.append(data);
    if (pending_.size() > kPendingLimit) pending_.remove(0, pending_.size() - kPendingLimit);
}

void LumbraTerminalPage::display(const QByteArray& data) {
    if (data.isEmpty() || !web_) return;
    // Terminal output is arbitrary bytes: quotes, line breaks, control codes or half a UTF-8
    // character. Base64 contains none of the characters that could end the JavaScript string
    // literal, so the bytes reach lumbraWrite intact.
    web_->evaluateJavaScript(QStringLiteral("window.lumbraWrite('%1')").arg(QString::fromLatin1(data.toBase64())), {});
}

void LumbraTerminalPage::input(const QByteArray& data) { HVAIZIVRuntime::shared().writeTerminal(session_, data); }

void LumbraTerminalPage::setStatus(const QString& text) {
    // There is no label until loadView has run.
    if (status_) status_->setText(text);
}

QString LumbraTerminalPage::statusText() const { return status_ ? status_->text() : QString(); }

fw::ui::ViewController* HVAIZIVTerminalController(const QString& session) {
    return new LumbraTerminalPage(session, QString());
}

fw::ui::ViewController* HVAIZIVTerminalControllerWithRoot(const QString& session, const QString& projectRoot) {
    return new LumbraTerminalPage(session, projectRoot);
}

}  // namespace hvai
