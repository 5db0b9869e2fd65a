// The chat screen itself: its views and their wiring, appearing and the
// app's foreground, the registries of open and running chats, the model
// catalogue, and the entry functions other subsystems use.
#include "App/AI/Chat/HVAIChat.h"

#include "App/AI/Chat/HVAIChatShared.h"
#include "App/AI/Chat/HVAIComposerTextView.h"
#include "App/AI/Chat/HVAIMessageCell.h"
#include "App/AI/Chat/HVAITextEffects.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"

#include <QBoxLayout>
#include <QTimer>

namespace hvai {

using namespace fw::ui;

// Holds strong references, so a chat entered here stays alive while it works even if no screen
// shows it. Keys come from HVAIChatKey.
QHash<QString, Ref<HVAIChat>>& HVAIChatsRunning() {
    static QHash<QString, Ref<HVAIChat>> chats;
    return chats;
}

// Holds weak pointers: an entry does not keep its chat alive and turns null once the chat is
// destroyed, so readers must check the pointer as well as the key.
QHash<QString, QPointer<HVAIChat>>& HVAIChatsOpen() {
    static QHash<QString, QPointer<HVAIChat>> chats;
    return chats;
}

// Each call makes a new messageID and timestamp, so two messages with the same role and content
// remain distinct records.
QVariantMap HVAIChatMessage(const QString& role, const QString& content) {
    return {{"role", role}, {"content", content}, {"messageID", fw::UUID::string()}, {"timestamp", fw::TimeIntervalSince1970()}};
}

fw::DispatchQueue& AIPersistenceQueue() {
    // Allocated once and never deleted, so code that still runs during static destruction at exit
    // can't meet a destroyed queue. As the queue is serial, tasks run in the order they were
    // queued, and HVAIFlushOpenSession relies on that to wait for saves.
    static auto* queue = new fw::SerialQueue(QStringLiteral("app.holvane.ai.sessions"));
    return *queue;
}

// Separate from the persistence queue, so a long piece of markdown work does not hold up loading
// or saving a session.
fw::DispatchQueue& AIMarkdownQueue() {
    static auto* queue = new fw::SerialQueue(QStringLiteral("app.lumbra.chat.markdown"));
    return *queue;
}

// The first argument, the root, is deliberately unused: a project that moves to another folder
// keeps its key, and HVAIConfigureChat can find its chat and rebind it. Project "p1" with session
// "s1" gives "\np1\ns1".
QString HVAIChatKey(const QString&, const QString& projectID, const QString& sessionID) {
    return QStringLiteral("\n") + projectID + QStringLiteral("\n") + sessionID;
}

QString HVAIModelKey(const QVariantMap& c) { return fw::Str(c, "id") + QLatin1Char('/') + fw::Str(c, "model"); }

// Expands each connection into one entry per model name. The connection's own model comes first,
// then the other names in "models", with non-strings, empty strings and duplicates skipped. A
// connection with model "a" and models ["a", "b"] gives two entries, "a" and "b"; one that names
// no model gives none.
QVariantList HVAIAvailableModels() {
    QVariantList out;
    for (const QVariant& v : HVAIConnections::all()) {
        const QVariantMap connection = fw::Dict(v);
        QStringList names;
        if (const QString m = fw::Str(connection, "model"); !m.isEmpty()) names << m;
        for (const QVariant& m : fw::Arr(connection, "models"))
            if (fw::IsString(m) && !m.toString().isEmpty() && !names.contains(m.toString())) names << m.toString();
        for (const QString& name : names) {
            QVariantMap entry = connection;
            entry["model"] = name;
            // The stored capabilities and test results were recorded for the connection's own
            // model, so entries for its other models must not carry them.
            if (name != fw::Str(connection, "model")) {
                entry.remove("capabilities");
                entry.remove("testResults");
                entry.remove("testedAt");
            }
            out.append(entry);
        }
    }
    return out;
}

// Rebuilds the whole list on each call and returns the first entry whose key matches, for example
// "c1/b" for model "b" of connection "c1". The result is nullopt once the connection or model has
// been removed, so a remembered key may stop resolving.
std::optional<QVariantMap> HVAIAvailableModel(const QString& key) {
    for (const QVariant& v : HVAIAvailableModels())
        if (HVAIModelKey(fw::Dict(v)) == key) return fw::Dict(v);
    return std::nullopt;
}

QVariantMap HVAIChat::defaultConnection() const {
    // A standalone chat and the "general" project have no project settings of their own, so both
    // ask with an empty project ID. If nothing is configured the result is an empty map, not an
    // error.
    const bool ownProject = !standalone && projectID != QLatin1String("general");
    return HVAIConnections::effectiveForProject(ownProject ? projectID : QString()).value_or(QVariantMap());
}

// ---- construction ---------------------------------------------------------

HVAIChat::HVAIChat(const QString& r, const QString& p, std::shared_ptr<HVProjectAIRuntime> rt, OpenFile open)
    : root(r), projectID(p), runtime(std::move(rt)), openFile(std::move(open)) {
    clock_.start();
}

// The runtime is shared and may outlive the chat, so its callbacks into this chat are removed
// here. The null check covers a chat that was built without a runtime.
HVAIChat::~HVAIChat() {
    if (runtime) {
        runtime->setEvent({});
        runtime->setApproval({});
        runtime->setChatControls(false);
    }
}

HVAIChatServices& HVAIChatServicesShared() {
    static HVAIChatServices services;
    return services;
}

// Until a session is loaded the id is empty and the key names only the project, so the result
// changes when loadSession sets the session.
QString HVAIChat::activeKey() const { return HVAIChatKey(root, projectID, fw::Str(session_, "id")); }

// Builds the views, connects the runtime and observers, then starts loading the session in the
// background. configuredSession is read here once, so it has to be set before the view loads. The
// callbacks hold a QPointer because many of them can fire after the chat has gone.
void HVAIChat::viewDidLoad() {
    setTitle(QStringLiteral("AI 项目助手"));
    setBackgroundColor(view(), Color::systemBackground());
    QPointer<HVAIChat> weak(this);
    navigationItem()->setRightBarButtonItems(
        {AIBar(QStringLiteral("ellipsis.circle"), QStringLiteral("会话操作"), [weak] { if (weak) weak->menu(); }),
         AIBar(QStringLiteral("clock.arrow.circlepath"), QStringLiteral("项目会话"), [weak] { if (weak) weak->history(); }),
         AIBar(QStringLiteral("folder"), QStringLiteral("会话文件"), [weak] { if (weak) weak->sessionFiles(); })});

    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    table_ = new ReusingTableView(view());
    table_->setObjectName(QStringLiteral("chatTable"));
    table_->setSource(this);
    table_->registerCell(QStringLiteral("message"), [] { return new HVAIMessageCell; });
    layout->addWidget(table_, 1);
    // A conversation with nothing in it yet says what the chat is for; the
    // rows cover it as soon as there are any.
    auto* emptyLayout = new QVBoxLayout(table_->viewport());
    // The viewport's size belongs to the table, so this layout must not put size limits on it for
    // the sake of the label.
    emptyLayout->setSizeConstraint(QLayout::SetNoConstraint);
    emptyLayout->setContentsMargins(24, 24, 24, 24);
    auto* empty = new Label;
    empty->setObjectName(QStringLiteral("chatEmptyState"));
    empty->setTextStyle(TextStyle::Body);
    empty->setTextColor(Color::secondaryLabel());
    empty->setNumberOfLines(0);
    empty->setAlignment(Qt::AlignCenter);
    // The label lies over the table's viewport; without this it would take the presses and drags
    // meant for the table.
    empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    empty->hide();
    emptyLayout->addWidget(empty);
    emptyState_ = empty;

    auto* composer = new QFrame(view());
    composer->setObjectName(QStringLiteral("composer"));
    composer->setAttribute(Qt::WA_StyledBackground, true);
    composer_ = composer;
    // The view's resize, layout, show and palette events drive placeBottomButton, restyleCells and
    // applyComposerLook through eventFilter.
    view()->installEventFilter(this);
    auto* c = new QVBoxLayout(composer);
    c->setContentsMargins(7, 7, 7, 7);
    c->setSpacing(3);
    auto* strip = new QScrollArea(composer);
    strip->setObjectName(QStringLiteral("attachmentStrip"));
    strip->setFrameShape(QFrame::NoFrame);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setWidgetResizable(true);
    strip->setFixedHeight(56);
    strip->viewport()->setAutoFillBackground(false);
    attachmentStack_ = new QWidget;
    auto* tiles = new QHBoxLayout(attachmentStack_);
    tiles->setContentsMargins(0, 0, 0, 0);
    tiles->setSpacing(6);
    tiles->addStretch(1);
    strip->setWidget(attachmentStack_);
    attachmentStack_->setAutoFillBackground(false);  // setWidget turned it on
    strip->hide();
    attachmentScroll_ = strip;
    c->addWidget(strip);
    auto* composerText = new HVAIComposerTextView(composer);
    composerText->pasteImage = [weak](const QByteArray& bytes) {
        if (weak) weak->prepareImage(bytes, QStringLiteral("粘贴的图片"));
    };
    composerText->pasteImageError = [weak] {
        if (weak) AIAlert(weak, QStringLiteral("粘贴图片失败"), QStringLiteral("无法读取剪贴板图片，请重新复制或通过照片添加。"));
    };
    input_ = composerText;
    input_->setPlaceholderText(QStringLiteral("输入消息，或添加项目文件…"));
    input_->setFixedHeight(48);
    input_->setFont(preferredFont(TextStyle::Body));
    setBackgroundColor(input_, Color::tertiarySystemBackground());
    setTextColor(input_, Color::label());
    setAccessibilityLabel(input_, QStringLiteral("给 AI 的消息"));
    input_->installEventFilter(this);
    // Single shot, and restarted by each text change: with changes at 0, 200 and 400 ms the draft
    // is saved once, at about 900 ms.
    draftSave_ = new QTimer(this);
    draftSave_->setSingleShot(true);
    draftSave_->setInterval(500);
    QObject::connect(draftSave_, &QTimer::timeout, this, [weak] { if (weak) weak->persist(); });
    QObject::connect(input_, &QPlainTextEdit::textChanged, this, [weak] {
        if (!weak) return;
        weak->updateInputHeight();
        weak->updateSend();
        // Typing saves the draft once per pause.
        if (!weak->loading_) weak->draftSave_->start();
    });
    c->addWidget(input_);
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    auto button = [&](const QString& symbol, const QString& label, std::function<void()> action) {
        auto* b = new Button(QString(), composer);
        b->setConfiguration(Button::Configuration::Plain);
        b->setSymbol(symbol, 20);
        b->setFixedSize(44, 44);
        setAccessibilityLabel(b, label);
        b->onTap = std::move(action);
        return b;
    };
    attachButton_ = button(QStringLiteral("plus"), QStringLiteral("添加图片或文件"), [weak] { if (weak) weak->attachMenu(); });
    permissionButton_ = button(QStringLiteral("checkmark.shield"), QStringLiteral("权限，逐次批准"), [weak] { if (weak) weak->permissions(); });
    permissionButton_->setBaseForegroundColor(Color::secondaryLabel());
    modelButton_ = new HVAIControlButton(composer);
    modelButton_->setTitleFont(preferredFont(TextStyle::Caption1));
    modelButton_->setContentCentered(true);
    modelButton_->setMaximumWidth(220);
    modelButton_->setMinimumHeight(44);
    modelButton_->setObjectName(QStringLiteral("modelButton"));
    modelButton_->onTap = [weak] { if (weak) weak->modelControls(); };
    stopButton_ = button(QStringLiteral("stop.circle"), QStringLiteral("停止当前任务"), [weak] { if (weak) weak->stopCurrentTask(); });
    stopButton_->setBaseForegroundColor(Color::systemRed());
    stopButton_->hide();
    send_ = button(QStringLiteral("arrow.up.circle.fill"), QStringLiteral("发送"), [weak] { if (weak) weak->sendTapped(); });
    send_->setSymbol(QStringLiteral("arrow.up.circle.fill"), 27);
    row->addWidget(attachButton_);
    row->addWidget(permissionButton_);
    row->addStretch(1);
    row->addWidget(modelButton_);
    row->addWidget(stopButton_);
    row->addWidget(send_);
    c->addLayout(row);
    auto* composerHolder = new QHBoxLayout;
    composerHolder->setContentsMargins(8, 0, 8, 5);
    composerHolder->addWidget(composer);
    layout->addLayout(composerHolder);

    bottom_ = button(QStringLiteral("arrow.down.circle.fill"), QStringLiteral("回到最新消息"), [weak] { if (weak) weak->jumpBottom(); });
    // The helper creates its buttons inside the composer. This one floats above it, where a child
    // of the composer would be clipped, so it moves to the view, whose coordinates
    // placeBottomButton uses.
    bottom_->setParent(view());
    bottom_->hide();

    runtime->setEvent([weak](const QVariantMap& event) {
        if (weak) weak->handleEvent(event);
    });
    runtime->setChatControls(true);
    runtime->setApproval([weak](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        // A request that arrives after the chat is gone is still answered, with a refusal, so that
        // the runtime is not left waiting for a decision nobody can make.
        if (!weak) {
            reply(false, std::nullopt);
            return;
        }
        weak->approval(request, std::move(reply));
    });
    renderTimer_ = new QTimer(this);
    renderTimer_->setInterval(100);
    QObject::connect(renderTimer_, &QTimer::timeout, this, [weak] { if (weak) weak->tick(); });
    renderTimer_->start();
    remoteObserver_ = fw::ScopedObserver(
        fw::NotificationCenter::defaultCenter(),
        fw::NotificationCenter::defaultCenter().addObserver(HVAISessionRemoteDidChange, QVariant(),
                                                            fw::NotificationCenter::Delivery::Main,
                                                            [weak](const fw::Notification& n) {
                                                                if (weak) weak->remoteSessionChanged(n.userInfo);
                                                            }));
    // Turns a member function without arguments into a main-thread notification handler that does
    // nothing once the chat has been destroyed.
    auto observe = [weak](const QString& name, void (HVAIChat::*handler)()) {
        return fw::ScopedObserver(fw::NotificationCenter::defaultCenter(),
                                  fw::NotificationCenter::defaultCenter().addObserver(name, QVariant(), fw::NotificationCenter::Delivery::Main,
                                                                                      [weak, handler](const fw::Notification&) {
                                                                                          if (weak) (weak.data()->*handler)();
                                                                                      }));
    };
    foregroundObserver_ = observe(fw::sys::kDidBecomeActiveNotification, &HVAIChat::foreground);
    backgroundObserver_ = observe(fw::sys::kDidEnterBackgroundNotification, &HVAIChat::background);

    // Stays set until the main-thread block below clears it. Meanwhile sending, draft saves, the
    // permission button and automatic resuming are held back.
    loading_ = true;
    send_->setEnabled(false);
    setStatus(QStringLiteral("正在恢复会话…"));
    const QVariantMap configured = configuredSession;
    const QString project = projectID;
    // Runs on the same serial queue that HVAIFlushOpenSession drains, so work queued earlier is
    // finished before the session is read. The chat itself isn't touched here; only copies of its
    // fields are used until control returns to the main queue.
    AIPersistenceQueue().async([weak, configured, project] {
        std::optional<QVariantMap> record;
        const QString id = fw::Str(configured, "id");
        if (!id.isEmpty()) {
            record = HVAISessions::loadSession(id, project);
            // A configured session that cannot be loaded from storage is used as it was passed in.
            if (!record) record = configured;
            // The opener refreshed the display copies of the session's project
            // (a renamed or moved project); they are kept with the session.
            for (const char* key : {"projectName", "projectRoot"})
                if (configured.contains(QLatin1String(key))) record->insert(QLatin1String(key), configured.value(QLatin1String(key)));
        } else {
            // With no session id, the chat opens the first one in the project's summaries, and
            // creates a new one if there is none or it can't be loaded. Every path therefore
            // leaves a record to dereference below.
            const QVariantList summaries = HVAISessions::summaries(project);
            if (!summaries.isEmpty()) record = HVAISessions::loadSession(fw::Str(fw::Dict(summaries.first()), "id"), project);
            if (!record) record = HVAISessions::create(project, QStringLiteral("新会话"));
        }
        const QVariantMap loaded = *record;
        fw::DispatchQueue::main().async([weak, loaded] {
            if (!weak) return;
            // Cleared before loadSession, so code called from there already sees the chat as
            // loaded.
            weak->loading_ = false;
            weak->loadSession(loaded);
        });
    });
    // Runs before the load above has come back, so the buttons first show the state of a chat
    // without a session.
    updateControls();
}

void HVAIChat::updateInputHeight() {
    // Before the first layout the input has no usable width, so the number of wrapped lines can't
    // be known.
    if (!input_ || input_->width() <= 0) return;
    // One line (at least 48 points) up to eight lines, or the room left
    // above the attachment strip, whichever is smaller; beyond that it scrolls.
    const QFontMetricsF fm(input_->font());
    const double insets = 2 * input_->document()->documentMargin() + input_->contentsMargins().top() + input_->contentsMargins().bottom();
    const int minimum = std::max(int(std::ceil(fm.lineSpacing() + insets)), 48);
    const int strip = attachmentScroll_ && attachmentScroll_->isVisible() ? attachmentScroll_->height() : 0;
    const int room = std::max(0, view()->height() - strip - 168);
    // With a line spacing of 20, insets of 8 and a view 700 high without a strip, the room is 532
    // and eight lines need 168, so the maximum is 168. Three lines give 68; ten would need 208, so
    // the input stays at 168 and scrolls. In a view 200 high the room is 32, and the minimum of 48
    // wins.
    int maximum = std::max(room, minimum);
    maximum = std::max(std::min(maximum, int(std::ceil(8 * fm.lineSpacing() + insets))), minimum);
    // For a QPlainTextEdit the document height is counted in lines, wrapped ones included, not in
    // pixels.
    const int lines = std::max(1, int(input_->document()->size().height()));
    const int fitting = int(std::ceil(lines * fm.lineSpacing() + insets));
    const int height = std::max(minimum, std::min(maximum, fitting));
    input_->setVerticalScrollBarPolicy(fitting > height ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    if (input_->height() != height) input_->setFixedHeight(height);
}

// The style sheet holds a colour already resolved for the current appearance, so it does not
// follow a palette change by itself. This has to run again on appearing, on show and on each
// palette change.
void HVAIChat::applyComposerLook() {
    if (!composer_) return;
    if (input_) fw::ui::refreshStyle(input_);
    composer_->setStyleSheet(QStringLiteral("#composer { border-radius: 26px; background: %1; }")
                                 .arg(Color::secondarySystemBackground().resolvedFor(composer_).name(QColor::HexArgb)));
}

void HVAIChat::placeBottomButton() {
    if (!bottom_ || !composer_) return;
    // In a view 400 wide with the composer's top at y 600, a 44-point button lands at x 338 and y
    // 544. Since it depends on the composer's top, it must be placed again when the input grows.
    const QPoint composerTop = composer_->mapTo(view(), QPoint(0, 0));
    bottom_->move(view()->width() - 18 - bottom_->width(), composerTop.y() - 12 - bottom_->height());
    bottom_->raise();
}

void HVAIChat::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    applyComposerLook();
    refreshRemoteSession();
    updateControls();
    // Cleared before the rebuild, so a change marked while rebuilding is not lost.
    dirtyRender_ = false;
    rebuildDisplay();
}

void HVAIChat::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    if (pendingApproval_) {
        // Moved out and cleared before the call, so the approval is presented once and the call
        // itself may store a new one. foreground does the same for a chat whose view is in a
        // window when the app returns.
        auto present = std::move(pendingApproval_);
        pendingApproval_ = nullptr;
        present();
    }
    performPendingChatControl();
}

void HVAIChat::foreground() {
    if (runtime) runtime->applicationReturnedToForeground();
    scheduleBackgroundResume();
    if (pendingApproval_ && view()->window()) {
        auto present = std::move(pendingApproval_);
        pendingApproval_ = nullptr;
        present();
    }
    performPendingChatControl();
    if (dirtyRender_) {
        dirtyRender_ = false;
        rebuildDisplay();
    }
}

void HVAIChat::background() { persist(); }

// Opens a panel that was requested while it couldn't be shown. Unless the view is visible in a
// window, nothing is presented over it and the app is active, the request stays stored;
// viewDidAppear and foreground try again.
void HVAIChat::performPendingChatControl() {
    if (pendingChatControl_.isEmpty() || !view()->window() || !view()->isVisible() || presentedViewController() ||
        fw::sys::Application::shared().state() != fw::sys::Application::State::Active)
        return;
    // Attachments can't be chosen during a run, so this request alone stays pending until a later
    // call finds the chat idle.
    if (pendingChatControl_ == QLatin1String("choose_attachment") && running_) return;
    const QString control = pendingChatControl_;
    pendingChatControl_.clear();
    if (control == QLatin1String("open_model_controls")) modelControls();
    else if (control == QLatin1String("open_permissions")) permissions();
    else if (control == QLatin1String("choose_attachment")) attachMenu();
}

// Resumes an interrupted analysis by itself, at most once while autoResumeAttempts_ is not reset.
// The flag and counter change before the work is queued, so a second call can't queue it twice.
void HVAIChat::scheduleBackgroundResume() {
    if (!autoResumePending_ || running_ || loading_ || autoResumeAttempts_ != 0 ||
        fw::sys::Application::shared().state() != fw::sys::Application::State::Active)
        return;
    autoResumePending_ = false;
    ++autoResumeAttempts_;
    const QString sessionID = fw::Str(session_, "id");
    QPointer<HVAIChat> weak(this);
    fw::DispatchQueue::main().async([weak, sessionID] {
        // By the time this block runs the user may have switched session or started a run, so the
        // conditions are checked again; the live-run check also keeps a second run from starting
        // for the same session.
        if (!weak || weak->running_ || fw::Str(weak->session_, "id") != sessionID || HVAISessionHasLiveRun(weak->projectID, sessionID))
            return;
        weak->resumeAnalysis();
    });
}

void HVAIChat::viewWillDisappear(bool animated) {
    selectingText_ = false;
    // Saves at once, because the draft timer may still be waiting when the view goes.
    persist();
    ViewController::viewWillDisappear(animated);
}

bool HVAIChat::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && watched->property("hvaiAttachment").isValid()) {
        const QVariantMap record = watched->property("hvaiAttachment").toMap();
        // Queued so that the preview opens after the tile's release event has been fully handled.
        // With the chat as context object, the call is dropped if the chat is destroyed first.
        QMetaObject::invokeMethod(this, [this, record] { previewAttachment(record); }, Qt::QueuedConnection);
        return true;
    }
    if (watched == view()) {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Show) restyleCells();
        if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)
            placeBottomButton();
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Show) applyComposerLook();
    }
    if (watched == input_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Only Return or Enter with Control sends; without it the key goes on to the input and
        // starts a new line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
            sendTapped();
            return true;
        }
    }
    return ViewController::eventFilter(watched, event);
}

// ---- status and controls --------------------------------------------------

void HVAIChat::setStatus(const QString& text) {
    // An unchanged text must not mark the display dirty, or repeated status reports would cause
    // needless rebuilds. Nothing is drawn here.
    if (statusText_ == text) return;
    statusText_ = text;
    dirtyRender_ = true;
}

void HVAIChat::updateSend() {
    if (!send_ || !input_) return;
    stopButton_->setVisible(running_);
    setAccessibilityLabel(send_, running_ ? QStringLiteral("发送补充或修正") : QStringLiteral("发送"));
    const bool text = !input_->toPlainText().trimmed().isEmpty();
    // During a run only text can be sent, as a supplement or correction; attachments alone are
    // enough only when the chat is idle.
    send_->setEnabled(!loading_ && (running_ ? text : text || !attachments_.isEmpty()));
    updateControls();
}

void HVAIChat::updateControls() {
    if (!modelButton_ || !permissionButton_) return;
    QString effortLabel = QStringLiteral("默认");
    bool offered = false;
    const QString effort = reasoningEffort_.isEmpty() ? QStringLiteral("auto") : reasoningEffort_;
    for (const QVariant& v : HVAIReasoningOptions(selectedConnection_)) {
        const QVariantMap option = fw::Dict(v);
        if (fw::Str(option, "id") != effort) continue;
        effortLabel = fw::Str(option, "name");
        offered = true;
        break;
    }
    // This writes state as well as showing it: an effort the selected connection doesn't offer is
    // replaced by "auto", and switching back to the earlier connection does not restore it.
    if (!offered) reasoningEffort_ = QStringLiteral("auto");
    const QString model = fw::Str(selectedConnection_, "model");
    modelButton_->setTitleRuns({{model.isEmpty() ? QStringLiteral("选择模型") : model, Color::label()},
                                {QStringLiteral(" %1  ⌄").arg(effortLabel), Color::secondaryLabel()}});
    setAccessibilityLabel(modelButton_, QStringLiteral("%1，思考强度%2").arg(HVAIConnectionCaption(selectedConnection_), effortLabel));
    permissionButton_->setEnabled(!loading_);
    static const QHash<QString, QPair<QString, QString>> looks{
        {"ask", {"checkmark.shield", "逐次批准"}},
        {"build", {"checkmark.shield.fill", "允许本会话构建"}},
        {"full", {"exclamationmark.shield", "项目完全访问"}}};
    // A mode missing from the table gets the symbol and label of "ask".
    const auto look = looks.value(permissionMode_, looks.value("ask"));
    permissionButton_->setSymbol(look.first, 20);
    permissionButton_->setBaseForegroundColor(permissionMode_ == QLatin1String("ask") ? Color::secondaryLabel() : Color::systemOrange());
    setAccessibilityLabel(permissionButton_, QStringLiteral("权限，") + look.second);
}

// ---- entry functions ------------------------------------------------------

ViewController* HVAIChatController(const QString& root, const QString& projectID, std::shared_ptr<HVProjectAIRuntime> runtime,
                                   HVAIChat::OpenFile openFile) {
    // Nothing is loaded yet: that starts in viewDidLoad, which leaves time for HVAIConfigureChat
    // and the setters below.
    return new HVAIChat(root, projectID, std::move(runtime), std::move(openFile));
}

// Returns the chat to show, which may not be the one passed in: if a chat for the same session is
// already running or open, that one is updated and returned. Callers must go on with the result
// and not with vc.
ViewController* HVAIConfigureChat(ViewController* vc, const QVariantMap& session, bool standalone,
                                  std::function<void(const QVariantMap&)> associate) {
    auto* chat = qobject_cast<HVAIChat*>(vc);
    if (!chat) return vc;
    const QString key = HVAIChatKey(chat->root, chat->projectID, fw::Str(session, "id"));
    // The running registry is asked first, then the open one. Both lookups give null for an
    // unknown key.
    HVAIChat* registered = HVAIChatsRunning().value(key).get();
    if (!registered) registered = HVAIChatsOpen().value(key).data();
    if (!registered || registered == chat) {
        chat->configuredSession = session;
        chat->standalone = standalone;
        chat->associate = std::move(associate);
        return chat;
    }
    // During a run the root, workspace and project fields stay as they are, so that the work in
    // progress doesn't change folder midway.
    if (!registered->isRunning()) {
        // An idle chat follows its project when it has moved (renamed,
        // imported elsewhere): it works in the new folder from now on.
        if (registered->root != chat->root) {
            registered->root = chat->root;
            HVAIRebindRuntimeWorkspace(registered->runtime, chat->root);
        }
        registered->standalone = standalone;
        registered->refreshProjectFields(session);
        registered->openFile = chat->openFile;
        registered->updateControls();
    }
    // Copies whatever provider the new chat holds now, so it must be set on vc before this call or
    // on the returned controller afterwards; otherwise the registered chat's provider is replaced
    // by an empty one.
    registered->contextProvider = chat->contextProvider;
    registered->associate = std::move(associate);
    registered->addAttachments(fw::Arr(session, "pendingAttachments"));
    return registered;
}

void HVAISetContextProvider(ViewController* vc,
                            std::function<void(const QString&, std::function<void(const QVariantMap&, const fw::Error&)>)> provider) {
    if (auto* chat = qobject_cast<HVAIChat*>(vc)) chat->contextProvider = std::move(provider);
}

void HVAISetSessionOpener(ViewController* vc, std::function<void(const QVariantMap&)> opener) {
    if (auto* chat = qobject_cast<HVAIChat*>(vc)) chat->sessionOpener = std::move(opener);
}

void HVAISetProjectContext(ViewController* vc, QObject* owner, HVProjectAIRuntime::BridgeCallback bridge) {
    auto* chat = qobject_cast<HVAIChat*>(vc);
    // A running chat that already has an owner keeps both owner and bridge, so another screen
    // can't take over its project tools during a run.
    if (!chat || (chat->isRunning() && chat->projectOwner)) return;
    chat->projectOwner = owner;
    if (bridge) chat->runtime->setBridge(std::move(bridge));
}

void HVAIAddContext(ViewController* vc, const QString& text, const QString& title) {
    if (auto* chat = qobject_cast<HVAIChat*>(vc)) chat->addContextText(text, title);
}

void HVAIFlushOpenSession(const QString& projectID, const QString& sessionID) {
    // values() makes a copy, so the loop is unaffected if persist changes the registry.
    const auto chats = HVAIChatsOpen().values();
    for (const QPointer<HVAIChat>& chat : chats)
        if (chat && !projectID.isEmpty() && !sessionID.isEmpty() && chat->projectID == projectID &&
            fw::Str(chat->session(), "id") == sessionID)
            chat->persist();
    // An empty task run synchronously on the serial queue returns only after all earlier ones, so
    // saves queued by persist are done when this function returns. It must not be called from that
    // queue, which would then wait for itself. The wait happens even if no open chat matched.
    AIPersistenceQueue().sync([] {});
}

QList<HVAIChat*> HVAIActiveChatList() {
    QList<HVAIChat*> out;
    // The list holds plain pointers without ownership, so use them at once and do not keep them
    // past the end of a run.
    for (const Ref<HVAIChat>& c : HVAIChatsRunning()) out.append(c.get());
    return out;
}

HVAIChat* HVAIOpenChat(const QString& projectID, const QString& sessionID) {
    // The root can be empty because HVAIChatKey ignores it. The result is null if no such chat is
    // open or it has been destroyed.
    return HVAIChatsOpen().value(HVAIChatKey(QString(), projectID, sessionID)).data();
}

}  // namespace hvai
