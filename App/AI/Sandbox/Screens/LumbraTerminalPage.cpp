/*
 * Shows a terminal drawn by a web page and carries bytes between it and the embedded Linux
 * runtime. An empty processID_ means the page is a session's shell, whose output arrives through
 * notifications; otherwise it follows one process, whose output is read by polling from
 * outputOffset_. The web page posts "ready", "input", "resize" and "modifiers" messages to
 * receive, and output goes back to it through display. Nothing is written before "ready": shell
 * output waits in pending_ until then. Raising pollGeneration_ retires a polling chain, so one at
 * most stays live.
 */
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LumbraEnvironmentPage.h"
#include "App/AI/Sandbox/Screens/LumbraLinuxFiles.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/System/Pickers.h"
#include "Platform/WebKit/WebView.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <algorithm>
#include <climits>

namespace hvai {

namespace {

// Registration in loadView and removal in the destructor must use the same name.
const QString kMessageHandler = QStringLiteral("lumbraTerminal");
const QColor kBackground(16, 20, 28);

// The cleaned path has no trailing slash or dot segments, which the prefix test in loadView's
// navigation policy relies on.
QString terminalFolder() { return QDir::cleanPath(fw::AppPaths::bundleRoot()) + QStringLiteral("/Terminal"); }

// Returns false and leaves both outputs untouched unless the value is a map holding two real
// numbers. A missing key yields an invalid variant and a numeric string has the wrong type, so
// both are refused.
bool sizeValue(const QVariant& value, int* cols, int* rows) {
    if (value.typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap map = value.toMap();
    const QVariant c = map.value(QStringLiteral("cols")), r = map.value(QStringLiteral("rows"));
    auto number = [](const QVariant& v) {
        return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong;
    };
    if (!number(c) || !number(r)) return false;
    // The page's numbers may be anything; an int takes them only within its range.
    *cols = int(std::clamp<qint64>(fw::Int(c), INT_MIN, INT_MAX));
    *rows = int(std::clamp<qint64>(fw::Int(r), INT_MIN, INT_MAX));
    return true;
}

// The keys a phone keyboard lacks: label and the key name the web page
// turns into input (paste and copy are the app's own).
const std::pair<const char*, const char*> kKeys[] = {
    {"Esc", "escape"}, {"Tab", "tab"},       {"Ctrl", "ctrl"},     {"Alt", "alt"},       {"↑", "up"},
    {"↓", "down"},     {"←", "left"},        {"→", "right"},       {"回车", "enter"},    {"粘贴", "paste"},
    {"复制", "copy"},  {"Ctrl-C", "interrupt"}, {"Ctrl-D", "eof"}, {"Ctrl-Z", "suspend"}, {"Ctrl-L", "clear"},
    {"Home", "home"},  {"End", "end"},       {"PgUp", "pageUp"},   {"PgDn", "pageDown"}, {"Del", "delete"},
    {"退格", "backspace"}, {"/", "/"},       {"|", "|"},           {"-", "-"},           {"~", "~"},
    {"文件", "files"}, {"环境", "environment"},
};

}  // namespace

LumbraTerminalPage::LumbraTerminalPage(QString session, QString projectRoot)
    : session_(session.isEmpty() ? kZIVLocalTerminalSession : std::move(session)), projectRoot_(std::move(projectRoot)) {
    setTitle(QStringLiteral("Linux 终端"));
}

// The placeholder "x" keeps the constructor from substituting the local session; the real value is
// assigned afterwards, so an empty session stays empty here. processID_ has to be set before
// loadView runs, because that is where the replay is chosen or skipped.
LumbraTerminalPage* LumbraTerminalPage::processPage(const QString& session, const QString& processID) {
    auto* page = new LumbraTerminalPage(QStringLiteral("x"), QString());
    page->session_ = session;
    page->processID_ = processID;
    page->setTitle(QStringLiteral("Linux 进程 · ") + processID.left(8));
    return page;
}

LumbraTerminalPage::~LumbraTerminalPage() {
    auto& center = fw::NotificationCenter::defaultCenter();
    center.removeObserver(outputToken_);
    center.removeObserver(stateToken_);
    if (web_) web_->removeScriptMessageHandler(kMessageHandler);
}

// Handlers, the navigation policy and both observers are in place before the page is loaded, so
// its first message finds a receiver. Subscribing ahead of reading the replay also leaves no gap
// in which shell output would have no listener.
void LumbraTerminalPage::loadView() {
    auto& runtime = HVAIZIVRuntime::shared();
    if (!projectRoot_.isEmpty()) runtime.configureProject(projectRoot_, session_);

    auto* v = new QWidget();
    // Dark like the terminal itself, whatever the app's theme.
    v->setObjectName(QStringLiteral("terminal-page"));
    v->setAttribute(Qt::WA_StyledBackground);
    // The id selector limits the dark background to this widget; a bare rule would cascade into
    // the children, key bar included.
    v->setStyleSheet(QStringLiteral("#terminal-page { background: %1; }"
                                    " #terminal-page QLabel { background: transparent; color: rgba(235, 235, 245, 0.6); }")
                         .arg(kBackground.name()));
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(4);

    // Becomes null when the page object is destroyed, so callbacks that outlive it do nothing.
    QPointer<LumbraTerminalPage> self(this);
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("ellipsis.circle"), QStringLiteral("终端操作"), [self] {
        if (self) self->menu();
    })});

    // A reload builds its buffer from a new replay, not from bytes left by an earlier view.
    pending_.clear();
    status_ = new QLabel(QStringLiteral("Debian Linux · 正在准备"));
    status_->setObjectName(QStringLiteral("terminal.status"));
    status_->setWordWrap(true);
    status_->setMinimumHeight(26);
    status_->setContentsMargins(12, 0, 12, 0);

    web_ = new fw::web::WebView();
    web_->setObjectName(QStringLiteral("terminal.web"));
    const QString folder = terminalFolder();
    // Only local files below the terminal folder may load, and downloads are cancelled even there.
    // The path is cleaned first, so Terminal/../x is judged as x beside the folder, and the added
    // slash keeps a sibling such as Terminal2 from matching the prefix.
    web_->decidePolicy = [folder](const fw::web::NavigationAction& action) {
        const bool inside = action.url.isLocalFile() &&
                            QDir::cleanPath(action.url.toLocalFile()).startsWith(folder + QLatin1Char('/'));
        return inside && !action.download ? fw::web::Policy::Allow : fw::web::Policy::Cancel;
    };
    web_->addScriptMessageHandler(kMessageHandler, [self](const fw::web::ScriptMessage& message) {
        if (self) self->receive(message);
    });

    layout->addWidget(contextLines());
    layout->addWidget(status_);
    layout->addWidget(web_, 1);
    layout->addWidget(keyBar());
    setView(v);

    auto& center = fw::NotificationCenter::defaultCenter();
    outputToken_ = center.addObserver(HVAIZIVTerminalOutput, session_, fw::NotificationCenter::Delivery::Main,
                                      [self](const fw::Notification& n) {
                                          if (self) self->bytes(n.userInfo.value(QStringLiteral("data")).toByteArray());
                                      });
    // A process page ignores the shell's state, since poll writes its status line.
    stateToken_ = center.addObserver(HVAIZIVStatusChanged, session_, fw::NotificationCenter::Delivery::Main,
                                     [self](const fw::Notification& n) {
                                         if (self && self->processID_.isEmpty())
                                             self->setStatus(QStringLiteral("Debian Linux · ") +
                                                                   n.userInfo.value(QStringLiteral("state")).toString());
                                     });

    const QString page = folder + QStringLiteral("/index.html");
    if (HVAIZIVRuntime::available() && QFileInfo(page).isFile()) {
        // Only the shell needs a replay; a process page gets its earlier output by reading from
        // outputOffset_.
        if (processID_.isEmpty()) pending_.append(runtime.terminalReplay(session_));
        // Drops from the front, so the newest output survives: a replay 10 bytes over the limit
        // loses its first 10 bytes.
        if (pending_.size() > kPendingLimit) pending_.remove(0, pending_.size() - kPendingLimit);
        web_->loadFileUrl(QUrl::fromLocalFile(page), folder);
    } else {
        // With no page loaded, "ready" does not arrive and no terminal is opened, so this message
        // stays until another status replaces it.
        setStatus(QStringLiteral("当前构建没有可用的内嵌 Linux 环境"));
    }
}

// Puts the keys in a strip that scrolls sideways and keeps the keyboard key outside it, so that
// one stays in reach at any scroll position. The ctrl and alt buttons are remembered while the
// strip is built because updateModifiers sets them later.
QWidget* LumbraTerminalPage::keyBar() {
    auto* bar = new QWidget();
    bar->setObjectName(QStringLiteral("terminal-keys"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#terminal-keys { background: rgb(23, 23, 23); }"));
    bar->setFixedHeight(52);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(6, 0, 6, 0);
    row->setSpacing(6);
    auto* scroll = new QScrollArea();
    scroll->setAccessibleName(QStringLiteral("终端快捷键，左右滑动查看更多"));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    // The strip grows with the viewport but not below its minimum width, so on a narrow screen the
    // keys overflow and scroll instead of shrinking under 48 pixels.
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* keys = new QWidget();
    auto* stack = new QHBoxLayout(keys);
    stack->setContentsMargins(0, 0, 6, 0);
    stack->setSpacing(5);
    for (const auto& [label, key] : kKeys) {
        QPushButton* b = shortcutButton(QString::fromUtf8(label), QString::fromLatin1(key));
        if (qstrcmp(key, "ctrl") == 0) ctrlButton_ = b;
        if (qstrcmp(key, "alt") == 0) altButton_ = b;
        stack->addWidget(b);
    }
    scroll->setWidget(keys);
    keyboardButton_ = shortcutButton(QStringLiteral("键盘"), QStringLiteral("keyboard"));
    keyboardButton_->setAccessibleName(QStringLiteral("显示键盘"));
    row->addWidget(scroll, 1);
    row->addWidget(keyboardButton_);
    // Typing goes to the terminal while it has the keyboard's focus; the
    // key shows whether it has and takes it away again.
    QPointer<LumbraTerminalPage> self(this);
    // The button is the connection's context, so the connection ends with it. Focus normally lands
    // on a widget inside the web view, hence the ancestor test; a null widget, as when the
    // application loses focus, counts as not typing. Comparing with keyboardVisible_ limits label
    // changes to real transitions.
    QObject::connect(qApp, &QApplication::focusChanged, keyboardButton_, [self](QWidget*, QWidget* now) {
        if (!self || !self->web_) return;
        const bool typing = now && (now == self->web_ || self->web_->isAncestorOf(now));
        if (typing == self->keyboardVisible_) return;
        self->keyboardVisible_ = typing;
        self->keyboardButton_->setText(typing ? QStringLiteral("收起") : QStringLiteral("键盘"));
        self->keyboardButton_->setAccessibleName(typing ? QStringLiteral("收起键盘") : QStringLiteral("显示键盘"));
    });
    return bar;
}

// Builds one key whose click passes its name to shortcut. Only ctrl and alt are checkable, as they
// latch until the web page reports them released.
QPushButton* LumbraTerminalPage::shortcutButton(const QString& label, const QString& key) {
    auto* b = new QPushButton(label);
    b->setObjectName(QStringLiteral("terminal.key.") + key);
    b->setAccessibleName(label);
    b->setCheckable(key == QLatin1String("ctrl") || key == QLatin1String("alt"));
    b->setMinimumWidth(48);
    b->setFixedHeight(44);
    // A click must not take focus from the terminal; otherwise typing would stop and the focus
    // handler would flip the keyboard key.
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { font-family: monospace; font-size: 13px; font-weight: 500;"
                                    " color: rgb(235, 235, 235); background: rgb(41, 41, 41); border-radius: 7px;"
                                    " padding: 0 9px; } QPushButton:checked { background: rgb(46, 99, 153); }"));
    QPointer<LumbraTerminalPage> self(this);
    // The latches show what the web page reports, never the click itself.
    QObject::connect(b, &QPushButton::clicked, b, [self, b, key] {
        // Qt has already toggled a checkable button when clicked fires, so this toggles it back.
        // From off, a click gives on, this restores off, and the button lights once a "modifiers"
        // message says so.
        if (b->isCheckable()) b->setChecked(!b->isChecked());
        if (self) self->shortcut(key);
    });
    return b;
}

// Handles keyboard, files, environment and copy in the app itself. Paste sends the clipboard's
// text to the web page, and any other key sends just its name.
void LumbraTerminalPage::shortcut(const QString& key) {
    if (!web_) return;
    if (key == QLatin1String("keyboard")) {
        if (!keyboardVisible_) {
            // Keystrokes reach the page only while the engine's widget has Qt's focus, so that is
            // set before the page's own focus function is called.
            if (QWidget* engine = web_->engineView()) engine->setFocus(Qt::OtherFocusReason);
            web_->evaluateJavaScript(QStringLiteral("window.lumbraFocus()"), {});
        } else if (QWidget* focused = QApplication::focusWidget(); focused && (focused == web_ || web_->isAncestorOf(focused))) {
            // Losing focus triggers the focusChanged handler, which resets keyboardVisible_ and
            // the label; neither is changed here.
            focused->clearFocus();
        }
        return;
    }
    if (key == QLatin1String("files")) {
        if (auto* nav = navigationController()) nav->pushViewController(HVAIZIVFilesController(session_, projectRoot_), true);
        return;
    }
    if (key == QLatin1String("environment")) {
        if (auto* nav = navigationController()) nav->pushViewController(HVAIZIVEnvironmentController(session_, projectRoot_), true);
        return;
    }
    if (key == QLatin1String("copy")) {
        QPointer<LumbraTerminalPage> self(this);
        // The selection lives in the web page, so the answer comes later. An error, a non-string
        // or an empty selection leaves the clipboard as it was and shows a hint instead.
        web_->evaluateJavaScript(QStringLiteral("terminal.getSelection()"), [self](QVariant result, fw::Error error) {
            if (!self) return;
            const bool text = !error && result.typeId() == QMetaType::QString && !result.toString().isEmpty();
            if (text) fw::sys::Pasteboard::general().setString(result.toString());
            self->setStatus(text ? QStringLiteral("已复制选中文本") : QStringLiteral("请先在终端中选择要复制的文本"));
        });
        return;
    }
    const bool paste = key == QLatin1String("paste");
    const QString text = paste ? fw::sys::Pasteboard::general().string() : key;
    if (text.isEmpty()) return;
    // JSON escaping turns quotes, backslashes and line breaks into a valid script literal. The key
    // "escape" becomes ["escape"], and the [0] in the call takes the string out again.
    const QString json = QString::fromUtf8(fw::JSON::write(QVariantList{text}));
    // Both values go in through one arg call, which substitutes in a single pass. Chained calls
    // would also replace a "%2" that happened to be in the pasted text.
    web_->evaluateJavaScript(QStringLiteral("window.%1(%2[0])").arg(paste ? QStringLiteral("lumbraPaste") : QStringLiteral("lumbraKey"), json), {});
}

// Makes the latches match the page's report; a missing name reads as false and switches its button
// off. setChecked does not emit clicked, so this cannot loop back into shortcut.
void LumbraTerminalPage::updateModifiers(const QVariantMap& value) {
    for (auto [button, name] : {std::pair{ctrlButton_, "ctrl"}, std::pair{altButton_, "alt"}}) {
        if (!button) continue;
        const bool on = value.value(QString::fromLatin1(name)).toBool();
        button->setChecked(on);
        button->setAccessibleDescription(on ? QStringLiteral("已启用，下一次按键生效") : QStringLiteral("关闭"));
    }
}

// Outdates the running chain: a reply in flight or a delayed poll finds another generation and
// stops.
void LumbraTerminalPage::viewWillDisappear(bool) { ++pollGeneration_; }

void LumbraTerminalPage::viewDidDisappear(bool) {
    if (contextTimer_) contextTimer_->stop();
}

// Polling has two starting points because either event may come first: if "ready" came earlier, it
// starts here, otherwise receive starts it. On a return to the page, reading resumes at
// outputOffset_.
void LumbraTerminalPage::viewDidAppear(bool) {
    refreshContext();
    // The timer is created once and then only stopped and restarted, so repeated visits don't add
    // further refreshes.
    if (!contextTimer_) {
        contextTimer_ = new QTimer(view());
        contextTimer_->setInterval(2000);
        QPointer<LumbraTerminalPage> self(this);
        QObject::connect(contextTimer_, &QTimer::timeout, view(), [self] {
            if (self) self->refreshContext();
        });
    }
    contextTimer_->start();
    if (!processID_.isEmpty() && ready_) startPolling();
    QPointer<LumbraTerminalPage> self(this);
    HVAIZIVRuntime::shared().prepareSession(session_, [self](const fw::Error& error) {
        if (self && error) self->setStatus(error.message);
    });
}

// Accepts only map messages from the main frame of a local file; others, and unknown types, are
// dropped silently.
void LumbraTerminalPage::receive(const fw::web::ScriptMessage& message) {
    if (!message.mainFrame || !message.frameUrl.isLocalFile() || message.body.typeId() != QMetaType::QVariantMap) return;
    const QVariantMap body = message.body.toMap();
    const QString type = body.value(QStringLiteral("type")).toString();
    const QVariant value = body.value(QStringLiteral("value"));
    int cols = 0, rows = 0;
    if (type == QLatin1String("ready")) {
        // Without a usable size the message is ignored: ready_ stays false and shell output keeps
        // collecting in pending_.
        if (!sizeValue(value, &cols, &rows)) return;
        ready_ = true;
        // Buffered output is written before a terminal is opened or polling begins, so older text
        // appears above newer.
        display(pending_);
        pending_.clear();
        if (!processID_.isEmpty()) {
            startPolling();
            return;
        }
        auto& runtime = HVAIZIVRuntime::shared();
        // Read before opening, because afterwards a shell that was already there could not be told
        // from a new one. It also selects the closing status text.
        const bool running = runtime.status(session_).value(QStringLiteral("terminalRunning")).toBool();
        QPointer<LumbraTerminalPage> self(this);
        // Opens the shell now or after the copy finishes, which is why the size is captured by
        // value. An error takes precedence over the note, and the note over the usual text.
        auto open = [self, running, cols, rows](const QString& note) {
            if (!self) return;
            HVAIZIVRuntime::shared().openTerminal(self->session_, cols, rows, [self, running, note](const fw::Error& error) {
                if (!self) return;
                if (error) self->setStatus(error.message);
                else if (!note.isEmpty()) self->setStatus(note);
                else self->setStatus(running ? QStringLiteral("已连接现有终端 · 保留原目录与变量")
                                             : QStringLiteral("已启动会话终端 · 工具全局共用"));
                self->refreshContext();
            });
        };
        // A project's shell starts among the project's files: a copy of its
        // sources is made first when the guest has none yet.
        if (running || projectRoot_.isEmpty() || !HVAIZIVRuntime::latestProjectCopy(projectRoot_).isEmpty()) {
            open(QString());
        } else {
            setStatus(QStringLiteral("正在复制项目源码到 Linux"));
            runtime.importProjectCopy(projectRoot_, session_, [open](const std::optional<QVariantMap>& result, const fw::Error& error) {
                // A failed copy does not block the shell; it opens anyway and the reason is shown
                // as the note.
                open(result ? QString() : QStringLiteral("未复制项目源码：") + error.message);
            });
        }
    } else if (type == QLatin1String("modifiers")) {
        if (value.typeId() != QMetaType::QVariantMap) return;
        updateModifiers(value.toMap());
    } else if (type == QLatin1String("input")) {
        if (value.typeId() != QMetaType::QString) return;
        input(value.toString().toUtf8());
    } else if (type == QLatin1String("resize")) {
        if (!sizeValue(value, &cols, &rows)) return;
        if (processID_.isEmpty()) {
            HVAIZIVRuntime::shared().resizeTerminal(session_, cols, rows);
            return;
        }
        // The reply is ignored, so a failed resize does not overwrite the process's status.
        HVAIZIVRuntime::shared().performProcess(
            QStringLiteral("resize"),
            {{QStringLiteral("process_id"), processID_}, {QStringLiteral("columns"), cols}, {QStringLiteral("rows"), rows}},
            session_, [](const std::optional<QVariantMap>&, const fw::Error&) {});
    }
}

// A process page drops the session's shell output, which would otherwise mix with what poll
// displays. Until the web page is ready, bytes are kept up to kPendingLimit, the oldest going
// first.
void LumbraTerminalPage::bytes(const QByteArray& data) {
    if (!processID_.isEmpty()) return;
    if (ready_) {
        display(data);
        return;
    }
    pending_.append(data);
    if (pending_.size() > kPendingLimit) pending_.remove(0, pending_.size() - kPendingLimit);
}

// Base64 contains no quotes, backslashes or line breaks, so arbitrary terminal bytes fit inside
// the single-quoted script string. The three bytes of "hi" plus a newline become aGkK.
void LumbraTerminalPage::display(const QByteArray& data) {
    if (data.isEmpty() || !web_) return;
    web_->evaluateJavaScript(QStringLiteral("window.lumbraWrite('%1')").arg(QString::fromLatin1(data.toBase64())), {});
}

// Sends typed bytes to the shell or to the followed process. The conversion back to a string loses
// nothing, since receive made these bytes from a string with toUtf8.
void LumbraTerminalPage::input(const QByteArray& data) {
    if (processID_.isEmpty()) {
        HVAIZIVRuntime::shared().writeTerminal(session_, data);
        return;
    }
    QPointer<LumbraTerminalPage> self(this);
    HVAIZIVRuntime::shared().performProcess(
        QStringLiteral("write"), {{QStringLiteral("process_id"), processID_}, {QStringLiteral("input"), QString::fromUtf8(data)}},
        session_, [self](const std::optional<QVariantMap>&, const fw::Error& error) {
            if (self && error) self->setStatus(error.message);
        });
}

// Raising the number first retires any older chain. With chain 3 waiting for a reply, this starts
// chain 4, and the late reply is discarded.
void LumbraTerminalPage::startPolling() {
    poll(++pollGeneration_);
}

// One read of the process's output from the page's offset; the chain goes
// on while the process runs or has more to read, and ends when a newer
// chain starts or the page leaves the screen.
void LumbraTerminalPage::poll(quint64 generation) {
    if (generation != pollGeneration_ || !view()->window()) return;
    QPointer<LumbraTerminalPage> self(this);
    // Output longer than one read takes several rounds: if each returns the full 16384 bytes,
    // 40000 waiting bytes need three, the last carrying 7232.
    const QVariantMap arguments{{QStringLiteral("process_id"), processID_},
                                {QStringLiteral("offset"), QVariant::fromValue<quint64>(outputOffset_)},
                                {QStringLiteral("max_bytes"), 16384},
                                {QStringLiteral("wait_seconds"), 0.4}};
    HVAIZIVRuntime::shared().performProcess(
        QStringLiteral("read"), arguments, session_,
        [self, generation](const std::optional<QVariantMap>& result, const fw::Error& error) {
            // Checked before anything is displayed or outputOffset_ moves, so bytes in a discarded
            // reply are neither shown twice nor lost; the next chain reads them again.
            if (!self || self->pollGeneration_ != generation) return;
            // A failure ends the chain with the offset unchanged, so the next appearance of the
            // page retries from the same place.
            if (error || !result) {
                self->setStatus(error.message);
                return;
            }
            const QVariantMap& r = *result;
            if (r.value(QStringLiteral("missed_bytes")).toULongLong() > 0)
                self->display(QStringLiteral("\r\n[Lumbra] 较早输出已滚出缓冲区，仅显示保留部分。\r\n").toUtf8());
            const QString output = r.value(QStringLiteral("output")).toString();
            self->display(r.value(QStringLiteral("encoding")).toString() == QLatin1String("base64")
                              ? QByteArray::fromBase64(output.toLatin1())
                              : output.toUtf8());
            // The offset comes from the reply; adding up the displayed bytes would go wrong once
            // some were missed.
            self->outputOffset_ = r.value(QStringLiteral("next_offset")).toULongLong();
            const bool running = r.value(QStringLiteral("running")).toBool();
            self->setStatus(running ? QStringLiteral("Debian Linux · 进程运行中")
                                    : QStringLiteral("进程已结束 · exit ") + r.value(QStringLiteral("exit_code")).toString());
            // An ended process is still read until nothing remains. The next read is scheduled
            // only after this reply, so reads of one chain don't overlap, and poll checks the
            // generation again after the delay.
            if (running || r.value(QStringLiteral("has_more")).toBool())
                fw::DispatchQueue::main().after(0.25, [self, generation] {
                    if (self) self->poll(generation);
                });
        });
}

// Does nothing while there is no label, so late callbacks may call it freely.
void LumbraTerminalPage::setStatus(const QString& text) {
    if (status_) status_->setText(text);
}

QString LumbraTerminalPage::statusText() const { return status_ ? status_->text() : QString(); }

// With no project root, loadView configures no project and receive opens the shell without copying
// sources.
fw::ui::ViewController* HVAIZIVTerminalController(const QString& session) {
    return new LumbraTerminalPage(session, QString());
}

// A non-empty root makes receive copy the project's sources before opening the shell, unless a
// copy exists or the shell is already running.
fw::ui::ViewController* HVAIZIVTerminalControllerWithRoot(const QString& session, const QString& projectRoot) {
    return new LumbraTerminalPage(session, projectRoot);
}

fw::ui::ViewController* HVAIZIVProcessController(const QString& session, const QString& processID) {
    return LumbraTerminalPage::processPage(session, processID);
}

}  // namespace hvai
