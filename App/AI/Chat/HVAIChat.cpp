#include "App/AI/Chat/HVAIChat.h"

#include "App/AI/Chat/HVAIActivity.h"
#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Chat/HVAICodeCard.h"
#include "App/AI/Chat/HVAIConversationTimeline.h"
#include "App/AI/Chat/HVAIMarkdown.h"
#include "App/AI/Chat/HVAIMessageBlocks.h"
#include "App/AI/Chat/HVAIMessageCell.h"
#include "App/AI/Chat/HVAITextEffects.h"
#include "App/AI/Chat/HVAIModelControls.h"
#include "App/AI/Chat/HVAIModelPicker.h"
#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISentAttachments.h"
#include "App/AI/Sessions/HVAISessionFiles.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Settings/HVAISettings.h"
#include "App/AI/Settings/HVUsagePage.h"
#include "App/Editor/AIWorkspaceTool.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Projects/FWKExtractArchive.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QBoxLayout>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSet>
#include <QTimer>

namespace hvai {

using namespace fw::ui;

namespace {

constexpr int kInlineTextLimit = 262144;

QHash<QString, Ref<HVAIChat>>& ActiveChats() {
    static QHash<QString, Ref<HVAIChat>> chats;
    return chats;
}

QHash<QString, QPointer<HVAIChat>>& OpenChats() {
    static QHash<QString, QPointer<HVAIChat>> chats;
    return chats;
}

QVariantMap MessageWith(const QString& role, const QString& content) {
    return {{"role", role}, {"content", content}, {"messageID", fw::UUID::string()}, {"timestamp", fw::TimeIntervalSince1970()}};
}

bool IsArchive(const QString& path) {
    const QString lower = path.toLower();
    for (const char* ext : {".zip", ".tar", ".tar.gz", ".tgz", ".tar.xz", ".tar.bz2", ".7z", ".rar"})
        if (lower.endsWith(QLatin1String(ext))) return true;
    return false;
}

// The view shows the content's end, give or take `slack` points (the
// bottom inset does not count as content).
bool NearEnd(const fw::ui::ReusingTableView* table, double slack) {
    return table->contentOffset() + table->viewport()->height() >= table->contentHeight() - slack;
}

QString RowText(const QVariantMap& row) {
    return fw::Str(row, "content") + fw::Str(row, "display") + fw::Str(row, "foldTitle");
}

}  // namespace

fw::DispatchQueue& AIPersistenceQueue() {
    static auto* queue = new fw::SerialQueue(QStringLiteral("app.holvane.ai.sessions"));
    return *queue;
}

fw::DispatchQueue& AIMarkdownQueue() {
    static auto* queue = new fw::SerialQueue(QStringLiteral("app.lumbra.chat.markdown"));
    return *queue;
}

QString HVAIChatKey(const QString&, const QString& projectID, const QString& sessionID) {
    return QStringLiteral("\n") + projectID + QStringLiteral("\n") + sessionID;
}

QString HVAIModelKey(const QVariantMap& c) { return fw::Str(c, "id") + QLatin1Char('/') + fw::Str(c, "model"); }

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

// ---- construction ---------------------------------------------------------

HVAIChat::HVAIChat(const QString& r, const QString& p, std::shared_ptr<HVProjectAIRuntime> rt, OpenFile open)
    : root(r), projectID(p), runtime(std::move(rt)), openFile(std::move(open)) {
    clock_.start();
}

HVAIChat::~HVAIChat() {
    if (runtime) {
        runtime->setEvent({});
        runtime->setApproval({});
    }
}

QString HVAIChat::activeKey() const { return HVAIChatKey(root, projectID, fw::Str(session_, "id")); }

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

    auto* composer = new QFrame(view());
    composer->setObjectName(QStringLiteral("composer"));
    composer->setAttribute(Qt::WA_StyledBackground, true);
    composer_ = composer;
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
    strip->hide();
    attachmentScroll_ = strip;
    c->addWidget(strip);
    input_ = new QPlainTextEdit(composer);
    input_->setPlaceholderText(QStringLiteral("输入消息，或添加项目文件…"));
    input_->setFixedHeight(48);
    input_->setFont(preferredFont(TextStyle::Body));
    setBackgroundColor(input_, Color::tertiarySystemBackground());
    setTextColor(input_, Color::label());
    setAccessibilityLabel(input_, QStringLiteral("给 AI 的消息"));
    input_->installEventFilter(this);
    QObject::connect(input_, &QPlainTextEdit::textChanged, this, [weak] {
        if (!weak) return;
        const int lines = std::clamp(int(weak->input_->document()->size().height()), 1, 6);
        weak->input_->setFixedHeight(std::max(48, 20 * lines + 16));
        weak->updateSend();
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
    modelButton_ = new Button(QString(), composer);
    modelButton_->setConfiguration(Button::Configuration::Plain);
    modelButton_->setFont(preferredFont(TextStyle::Caption1));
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
    bottom_->setParent(view());
    bottom_->hide();

    runtime->setEvent([weak](const QVariantMap& event) {
        if (weak) weak->handleEvent(event);
    });
    runtime->setApproval([weak](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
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

    loading_ = true;
    send_->setEnabled(false);
    setStatus(QStringLiteral("正在恢复会话…"));
    const QVariantMap configured = configuredSession;
    const QString project = projectID;
    AIPersistenceQueue().async([weak, configured, project] {
        std::optional<QVariantMap> record;
        const QString id = fw::Str(configured, "id");
        if (!id.isEmpty()) {
            record = HVAISessions::loadSession(id, project);
            if (!record) record = configured;
        } else {
            const QVariantList summaries = HVAISessions::summaries(project);
            if (!summaries.isEmpty()) record = HVAISessions::loadSession(fw::Str(fw::Dict(summaries.first()), "id"), project);
            if (!record) record = HVAISessions::create(project, QStringLiteral("新会话"));
        }
        const QVariantMap loaded = *record;
        fw::DispatchQueue::main().async([weak, loaded] {
            if (!weak) return;
            weak->loading_ = false;
            weak->loadSession(loaded);
        });
    });
    updateControls();
}

void HVAIChat::applyComposerLook() {
    if (!composer_) return;
    if (input_) fw::ui::refreshStyle(input_);
    composer_->setStyleSheet(QStringLiteral("#composer { border-radius: 26px; background: %1; }")
                                 .arg(Color::secondarySystemBackground().resolvedFor(composer_).name(QColor::HexArgb)));
}

void HVAIChat::placeBottomButton() {
    if (!bottom_ || !composer_) return;
    const QPoint composerTop = composer_->mapTo(view(), QPoint(0, 0));
    bottom_->move(view()->width() - 18 - bottom_->width(), composerTop.y() - 12 - bottom_->height());
    bottom_->raise();
}

void HVAIChat::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    applyComposerLook();
    refreshRemoteSession();
    updateControls();
    dirtyRender_ = false;
    rebuildDisplay();
}

void HVAIChat::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    if (pendingApproval_) {
        auto present = std::move(pendingApproval_);
        pendingApproval_ = nullptr;
        present();
    }
}

void HVAIChat::viewWillDisappear(bool animated) {
    selectingText_ = false;
    persist();
    ViewController::viewWillDisappear(animated);
}

bool HVAIChat::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view()) {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Show) restyleCells();
        if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)
            placeBottomButton();
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::Show) applyComposerLook();
    }
    if (watched == input_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
            sendTapped();
            return true;
        }
    }
    return ViewController::eventFilter(watched, event);
}

// ---- sessions -------------------------------------------------------------

void HVAIChat::loadSession(const QVariantMap& record) {
    const QString oldKey = activeKey();
    if (OpenChats().value(oldKey) == this) OpenChats().remove(oldKey);
    session_ = record;
    messages_ = HVAIMessageMetadata(fw::Arr(record, "messages"),
                                    record.contains("messageTimes") ? std::optional<QVariantMap>(fw::Dict(record, "messageTimes"))
                                                                    : std::nullopt);
    processRecords_ = fw::Arr(record, "processRecords");
    folds_ = fw::Dict(record, "folds");
    analysisSummaries_ = fw::Dict(record, "analysisSummaries");
    summaryText_ = fw::Str(record, "analysisSummary");
    reasoningEffort_ = fw::Str(record, "reasoningEffort").isEmpty() ? QStringLiteral("auto") : fw::Str(record, "reasoningEffort");
    for (const QVariant& a : fw::Arr(record, "pendingAttachments"))
        if (!attachments_.contains(a)) attachments_.append(a);
    updateManifest();
    const QString key = QStringLiteral("%1/%2").arg(fw::Str(record, "connectionID"), fw::Str(record, "modelID"));
    selectedConnection_.clear();
    for (const QVariant& e : HVAIAvailableModels())
        if (HVAIModelKey(fw::Dict(e)) == key) selectedConnection_ = fw::Dict(e);
    if (selectedConnection_.isEmpty())
        selectedConnection_ = HVAIConnections::effectiveForProject(standalone || projectID == QLatin1String("general") ? QString() : projectID)
                                  .value_or(QVariantMap());
    restorePermissionPreferences();
    if (input_ && input_->toPlainText().isEmpty()) input_->setPlainText(fw::Str(record, "draft"));
    followBottom_ = !record.contains("followBottom") || fw::Flag(record, "followBottom");
    savedScroll_ = fw::Num(record, "scrollY");
    restoringScroll_ = !followBottom_;
    pendingViewportAnchor_.reset();
    viewportPreferredRow_.clear();
    runtime->activateSession(fw::Str(record, "id"));
    OpenChats().insert(activeKey(), this);
    setStatus(QString());
    if (send_) send_->setEnabled(true);
    updateSend();
    dirtyRender_ = false;
    rebuildDisplay();
}

void HVAIChat::persist() {
    if (session_.isEmpty() || loading_) return;
    QVariantMap record = session_;
    record["messages"] = messages_;
    record["processRecords"] = processRecords_;
    record["folds"] = folds_;
    record["analysisSummaries"] = analysisSummaries_;
    record["analysisSummary"] = summaryText_;
    record["reasoningEffort"] = reasoningEffort_;
    record["connectionID"] = fw::Str(selectedConnection_, "id");
    record["modelID"] = fw::Str(selectedConnection_, "model");
    record["interactionMode"] = interactionMode_;
    record["followBottom"] = followBottom_;
    // Until the saved offset is back on screen, it is still the one to keep.
    record["scrollY"] = table_ && !restoringScroll_ ? double(table_->contentOffset()) : savedScroll_;
    record["pendingAttachments"] = attachments_;
    if (input_) record["draft"] = input_->toPlainText();
    record["permissionPreferences"] = permissionPreferences();
    record.remove("messageTimes");
    session_ = record;
    const QString project = projectID;
    AIPersistenceQueue().async([record, project] {
        fw::Error error;
        HVAISessions::save(record, project, &error);
    });
}

void HVAIChat::flush() {
    AIPersistenceQueue().sync([] {});
}

void HVAIChat::refreshRemoteSession() {
    if (running_ || session_.isEmpty()) return;
    const std::optional<QVariantMap> stored = HVAISessions::loadSession(fw::Str(session_, "id"), projectID);
    if (!stored) return;
    if (fw::Int(*stored, "remoteRevision") > fw::Int(session_, "remoteRevision")) loadSession(*stored);
}

void HVAIChat::remoteSessionChanged(const QVariantMap& info) {
    if (fw::Str(info, "sessionID") != fw::Str(session_, "id") || fw::Str(info, "projectID") != projectID) return;
    if (!running_) refreshRemoteSession();
}

// ---- status and controls --------------------------------------------------

void HVAIChat::setStatus(const QString& text) {
    if (statusText_ == text) return;
    statusText_ = text;
    dirtyRender_ = true;
}

void HVAIChat::updateSend() {
    if (!send_ || !input_) return;
    stopButton_->setVisible(running_);
    setAccessibilityLabel(send_, running_ ? QStringLiteral("发送补充或修正") : QStringLiteral("发送"));
    const bool text = !input_->toPlainText().trimmed().isEmpty();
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
    if (!offered) reasoningEffort_ = QStringLiteral("auto");
    const QString model = fw::Str(selectedConnection_, "model");
    modelButton_->setText(QStringLiteral("%1 %2  ⌄").arg(model.isEmpty() ? QStringLiteral("选择模型") : model, effortLabel));
    setAccessibilityLabel(modelButton_, QStringLiteral("%1，思考强度%2").arg(HVAIConnectionCaption(selectedConnection_), effortLabel));
    permissionButton_->setEnabled(!loading_);
    static const QHash<QString, QPair<QString, QString>> looks{
        {"ask", {"checkmark.shield", "逐次批准"}},
        {"build", {"checkmark.shield.fill", "允许本会话构建"}},
        {"full", {"exclamationmark.shield", "项目完全访问"}}};
    const auto look = looks.value(permissionMode_, looks.value("ask"));
    permissionButton_->setSymbol(look.first, 20);
    permissionButton_->setBaseForegroundColor(permissionMode_ == QLatin1String("ask") ? Color::secondaryLabel() : Color::systemOrange());
    setAccessibilityLabel(permissionButton_, QStringLiteral("权限，") + look.second);
}

void HVAIChat::updateManifest() {
    if (!attachmentStack_) return;
    auto* tiles = static_cast<QHBoxLayout*>(attachmentStack_->layout());
    while (tiles->count() > 1) {
        QLayoutItem* item = tiles->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    attachmentScroll_->setVisible(!attachments_.isEmpty());
    QPointer<HVAIChat> weak(this);
    for (const QVariant& v : attachments_) {
        const QVariantMap record = fw::Dict(v);
        const bool image = fw::Str(record, "kind") == QLatin1String("image") || fw::Str(record, "media") == QLatin1String("image");
        const bool folder = record.contains("directoryGrant") || fw::Str(record, "kind") == QLatin1String("directory");
        const QString path = fw::Str(record, "path").isEmpty() ? QStringLiteral("附件") : fw::Str(record, "path");
        auto* tile = new QFrame;
        tile->setObjectName(QStringLiteral("attachmentTile"));
        tile->setFixedSize(image ? 56 : 158, 56);
        tile->setStyleSheet(QStringLiteral("#attachmentTile { border-radius: 11px; border: 0.5px solid %1; background: %2; }")
                                .arg(Color::separator().resolvedFor(view()).name(QColor::HexArgb),
                                     Color::systemBackground().resolvedFor(view()).name(QColor::HexArgb)));
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(7, 4, 2, 4);
        row->setSpacing(6);
        auto* icon = new ImageView(image ? QStringLiteral("photo") : folder ? QStringLiteral("folder") : QStringLiteral("doc.text"), 22);
        row->addWidget(icon);
        if (!image) {
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            const QString name = QFileInfo(fw::Str(record, "relativePath").isEmpty() ? path : fw::Str(record, "relativePath")).fileName();
            auto* title = new Label(name);
            title->setFixedFont(11, FontWeight::Semibold);
            title->setLineBreakMode(Qt::ElideMiddle);
            auto* detail = new Label(folder ? QStringLiteral("目录授权 · 按需读取")
                                            : QStringLiteral("%1 · %2").arg(QLocale().formattedDataSize(fw::Int(record, "bytes")),
                                                                            fw::Str(record, "sourceName").isEmpty() ? QStringLiteral("本机参考")
                                                                                                                    : fw::Str(record, "sourceName")));
            detail->setFixedFont(9);
            detail->setTextColor(Color::secondaryLabel());
            detail->setLineBreakMode(Qt::ElideMiddle);
            texts->addWidget(title);
            texts->addWidget(detail);
            row->addLayout(texts, 1);
        }
        auto* remove = new Button;
        remove->setConfiguration(Button::Configuration::Plain);
        remove->setSymbol(QStringLiteral("xmark"), 12);
        remove->setBaseForegroundColor(Color::secondaryLabel());
        remove->setFixedSize(28, 28);
        setAccessibilityLabel(remove, QStringLiteral("移除附件 ") + path);
        remove->onTap = [weak, record] {
            if (!weak) return;
            weak->attachments_.removeAll(record);
            weak->updateManifest();
            weak->updateSend();
            weak->persist();
        };
        row->addWidget(remove, 0, Qt::AlignTop);
        setAccessibilityLabel(tile, QStringLiteral("预览附件 ") + path);
        tiles->insertWidget(tiles->count() - 1, tile);
    }
}

void HVAIChat::selectModel(const QVariantMap& entry) {
    selectedConnection_ = entry;
    reasoningEffort_ = HVAIValidatedReasoningEffort(entry, reasoningEffort_);
    updateControls();
    persist();
}

void HVAIChat::setReasoningEffort(const QString& effort) {
    reasoningEffort_ = HVAIValidatedReasoningEffort(selectedConnection_, effort);
    updateControls();
    persist();
}

void HVAIChat::setPermissionMode(const QString& mode) { applyPermissionMode(mode, allowPush_, allowDownload_); }

namespace {

QString PresetFor(const QString& mode, bool push, bool download) {
    if (mode != QLatin1String("full")) return QStringLiteral("assisted");
    if (push && download) return QStringLiteral("full_network");
    if (push) return QStringLiteral("full_push");
    if (download) return QStringLiteral("full_download");
    return QStringLiteral("full");
}

bool KnownMode(const QString& mode) {
    return mode == QLatin1String("ask") || mode == QLatin1String("build") || mode == QLatin1String("full");
}

}  // namespace

QString HVAIChat::permissionRootKey() const {
    if (root.isEmpty()) return QString();
    const QString key = QDir::cleanPath(QFileInfo(root).canonicalFilePath().isEmpty() ? root : QFileInfo(root).canonicalFilePath());
    QString home = QFileInfo(fw::AppPaths::containerRoot()).canonicalFilePath();
    if (home.isEmpty()) home = QDir::cleanPath(fw::AppPaths::containerRoot());
    home += QLatin1Char('/');
    return key.startsWith(home) ? key.mid(home.size()) : key;
}

QVariantMap HVAIChat::permissionPreferences() const {
    const QString mode = KnownMode(permissionMode_) ? permissionMode_ : QStringLiteral("ask");
    const bool full = mode == QLatin1String("full");
    return {{"version", 1},
            {"sessionID", fw::Str(session_, "id")},
            {"projectID", projectID},
            {"root", permissionRootKey()},
            {"mode", mode},
            {"allowPush", full && allowPush_ ? 1 : 0},
            {"allowDownload", full && allowDownload_ ? 1 : 0}};
}

void HVAIChat::restorePermissionPreferences() {
    permissionNeedsActivation_ = true;
    permissionMode_ = QStringLiteral("ask");
    allowPush_ = allowDownload_ = false;
    const QVariant value = session_.value("permissionPreferences");
    const QVariantMap p = fw::Dict(value);
    if (value.typeId() != QMetaType::QVariantMap || !fw::IsNumber(p.value("version")) || fw::Int(p, "version") != 1 ||
        fw::Str(p, "sessionID") != fw::Str(session_, "id") || fw::Str(p, "projectID") != projectID ||
        fw::Str(p, "root") != permissionRootKey() || !fw::IsString(p.value("mode")) || !KnownMode(fw::Str(p, "mode")))
        return;
    permissionMode_ = fw::Str(p, "mode");
    const bool full = permissionMode_ == QLatin1String("full");
    allowPush_ = full && fw::IsNumber(p.value("allowPush")) && fw::Flag(p, "allowPush");
    allowDownload_ = full && fw::IsNumber(p.value("allowDownload")) && fw::Flag(p, "allowDownload");
}

bool HVAIChat::preparePermissionForRun(fw::Error* error) {
    if (!permissionNeedsActivation_) return true;
    if (!runtime->configurePermissionPreset(PresetFor(permissionMode_, allowPush_, allowDownload_), {}, error)) return false;
    runtime->setBuildAllowed(permissionMode_ == QLatin1String("build"));
    permissionNeedsActivation_ = false;
    return true;
}

bool HVAIChat::applyPermissionMode(const QString& mode, bool push, bool download) {
    if (running_ || loading_ || !KnownMode(mode)) return false;
    fw::Error error;
    if (!runtime->configurePermissionPreset(PresetFor(mode, push, download), {}, &error)) {
        AIAlert(this, QStringLiteral("权限设置未完成"),
                error ? error.localizedDescription() : QStringLiteral("当前运行时未接受此权限配置。"));
        return false;
    }
    permissionNeedsActivation_ = false;
    permissionMode_ = mode;
    allowPush_ = mode == QLatin1String("full") && push;
    allowDownload_ = mode == QLatin1String("full") && download;
    runtime->setBuildAllowed(mode == QLatin1String("build"));
    interactionMode_ = QStringLiteral("develop");
    runtime->setInteractionMode(interactionMode_);
    updateControls();
    persist();
    return true;
}

void HVAIChat::changePermission(const QString& mode, bool push, bool download) {
    QPointer<HVAIChat> weak(this);
    auto apply = [weak, mode, push, download] {
        if (weak) weak->applyPermissionMode(mode, push, download);
    };
    QString project = fw::Str(session_, "projectName");
    if (project.isEmpty() && !root.isEmpty()) project = QFileInfo(root).fileName();
    if (project.isEmpty()) project = QStringLiteral("会话项目（创建后生效）");
    if (mode == QLatin1String("full") && permissionMode_ != QLatin1String("full")) {
        auto* alert = new AlertController(
            QStringLiteral("允许当前项目完全访问？"),
            QStringLiteral("AI 可直接修改、新建和删除「%1」项目内的文件，并执行本机构建，以及本会话 Linux 沙盒命令、工具安装和进程控制，不再逐条询问；保留项目修改记录与备份撤回。"
                           "Linux 命令可联网并改动沙盒文件，不能访问未授权的 iOS 文件。参考附件保持只读。上传与外部下载默认继续询问，可在权限菜单单独开启。"
                           "设置保存到当前会话，返回列表或重启 App 后仍沿用。停止任务会中断执行；后台在系统允许期间继续处理，不清除选择；可随时切回逐次批准。")
                .arg(project));
        alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
        alert->addAction({QStringLiteral("允许当前会话"), AlertAction::Style::Default, apply});
        present(alert, true);
        return;
    }
    if (mode == QLatin1String("full") && ((push && !allowPush_) || (download && !allowDownload_))) {
        auto* alert = new AlertController(QStringLiteral("允许当前会话自动联网操作？"),
                                          push && !allowPush_
                                              ? QStringLiteral("AI 可推送当前项目的提交。首次确认实际远端与分支，随后相同目标自动上传；目标变化后再次确认。下载权限单独控制。")
                                              : QStringLiteral("AI 可通过已注册工具下载外部依赖；仍检查目标路径和下载限制。"));
        alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
        alert->addAction({QStringLiteral("允许"), AlertAction::Style::Default, apply});
        present(alert, true);
        return;
    }
    apply();
}

QVariantMap HVAIChat::connectionWithEffort() {
    QVariantMap c = selectedConnection_;
    reasoningEffort_ = HVAIValidatedReasoningEffort(c, reasoningEffort_);
    if (!reasoningEffort_.isEmpty() && reasoningEffort_ != QLatin1String("auto")) c["reasoningEffort"] = reasoningEffort_;
    else c.remove("reasoningEffort");
    return c;
}

bool HVAIChat::presentControl(ViewController* control, QWidget* source) {
    if (presentedViewController() || loading_) {
        delete control;
        return false;
    }
    control->setOverrideUserInterfaceStyle(overrideUserInterfaceStyle());
    control->setModalPresentationStyle(ModalPresentationStyle::Popover);
    control->popover().sourceView = source;
    control->popover().sourceRect = source ? source->rect() : QRect();
    present(control, true);
    return true;
}

void HVAIChat::modelControls() {
    QPointer<HVAIChat> weak(this);
    presentControl(HVAIModelControlsController(
                       selectedConnection_, reasoningEffort_.isEmpty() ? QStringLiteral("auto") : reasoningEffort_,
                       [weak] {
                           if (!weak || !weak->presentedViewController()) return;
                           weak->presentedViewController()->dismiss(true, [weak] {
                               if (weak) weak->models();
                           });
                       },
                       [weak](const QString& effort) {
                           if (!weak) return;
                           weak->refreshThinkingOverride();
                           weak->reasoningEffort_ = HVAIValidatedReasoningEffort(weak->selectedConnection_, effort);
                           weak->updateControls();
                           weak->persist();
                       }),
                   modelButton_);
}

void HVAIChat::refreshThinkingOverride() {
    // The stored record is the authority for the overrides the model
    // configuration page writes.
    const QString id = fw::Str(selectedConnection_, "id");
    for (const QVariant& v : HVAIConnections::all()) {
        const QVariantMap stored = fw::Dict(v);
        if (fw::Str(stored, "id") != id) continue;
        for (const char* key : {"thinkingOverrides", "capabilityOverrides"}) {
            if (stored.contains(QLatin1String(key))) selectedConnection_[QLatin1String(key)] = stored.value(QLatin1String(key));
            else selectedConnection_.remove(QLatin1String(key));
        }
    }
}

void HVAIChat::models() {
    if (presentedViewController() || loading_) return;
    QPointer<HVAIChat> weak(this);
    ViewController* picker = HVAIModelPicker(selectedConnection_, [weak](const QVariantMap& choice) {
        if (weak) weak->pickedModel(choice);
    });
    NavigationController* nav = HVAINavigation(picker);
    nav->setModalPresentationStyle(ModalPresentationStyle::Popover);
    nav->setPreferredContentSize(QSize(350, 460));
    nav->popover().sourceView = modelButton_;
    nav->popover().sourceRect = modelButton_ ? modelButton_->rect() : QRect();
    present(nav, true);
}

void HVAIChat::pickedModel(const QVariantMap& choice) {
    bool images = false, tools = false;
    for (const QVariant& v : messages_) {
        const QVariantMap m = fw::Dict(v);
        images |= !fw::Arr(m, "images").isEmpty();
        tools |= !fw::Arr(m, "tool_calls").isEmpty() || fw::Str(m, "role") == QLatin1String("tool");
    }
    const bool imagesBlocked = images && !HVAIImagesAllowed(choice);
    const bool toolsBlocked = tools && !HVAIToolsAllowed(choice);
    if (!imagesBlocked && !toolsBlocked) {
        chooseConnection(choice);
        return;
    }
    auto* alert = new AlertController(
        QStringLiteral("历史内容与模型能力"),
        toolsBlocked ? QStringLiteral("历史包含工具调用，新模型已关闭工具。可新建普通会话使用此模型，原会话保留。")
                     : QStringLiteral("历史包含图片，当前模型被手动禁用图片，或服务明确声明不支持图片。可调整模型能力配置，或新建会话保留原记录。"));
    QPointer<HVAIChat> weak(this);
    alert->addAction({QStringLiteral("保留当前模型"), AlertAction::Style::Cancel});
    if (!toolsBlocked)
        alert->addAction({QStringLiteral("保留历史并尝试"), AlertAction::Style::Default, [weak, choice] {
                              if (weak) weak->chooseConnection(choice);
                          }});
    alert->addAction({QStringLiteral("新建会话"), AlertAction::Style::Default, [weak, choice] {
                          if (!weak) return;
                          if (weak->running_) {
                              AIAlert(weak, QStringLiteral("请先停止当前任务"), QStringLiteral("已有历史保持完整，停止后可新建会话。"));
                              return;
                          }
                          weak->persist();
                          const QString project = weak->projectID;
                          AIPersistenceQueue().async([weak, choice, project] {
                              const QVariantMap record = HVAISessions::create(project, QStringLiteral("新会话"));
                              fw::DispatchQueue::main().async([weak, choice, record] {
                                  if (!weak) return;
                                  weak->attachments_.clear();
                                  weak->loadSession(record);
                                  weak->chooseConnection(choice);
                              });
                          });
                      }});
    present(alert, true);
}

void HVAIChat::chooseConnection(const QVariantMap& choice) {
    fw::Error error;
    if (fw::Str(choice, "model").isEmpty() || !HVAIEndpoint(choice, false, &error).isValid()) {
        AIAlert(this, QStringLiteral("模型未切换"), error && !fw::Str(choice, "model").isEmpty() ? error.localizedDescription() : QStringLiteral("请先配置模型"));
        return;
    }
    if (HVAIModelKey(choice) == HVAIModelKey(selectedConnection_)) return;
    commitConnection(choice);
}

void HVAIChat::commitConnection(const QVariantMap& choice) {
    if (HVAIModelKey(choice) != HVAIModelKey(selectedConnection_)) reasoningEffort_ = QStringLiteral("auto");
    selectedConnection_ = choice;
    refreshThinkingOverride();
    runtime->setNextConnection(selectedConnection_);
    updateControls();
    persist();
    setStatus(running_ ? QStringLiteral("模型已选择 · 当前任务继续使用原模型") : QStringLiteral("模型已选择 · 下次请求生效"));
}

void HVAIChat::permissions() {
    if (running_ || loading_) {
        AIAlert(this, QStringLiteral("当前任务进行中"), QStringLiteral("停止当前任务后可调整本会话批准权限。"));
        return;
    }
    QString project = fw::Str(session_, "projectName");
    if (project.isEmpty() && !root.isEmpty()) project = QFileInfo(root).fileName();
    if (project.isEmpty()) project = QStringLiteral("会话项目（创建后生效）");
    QPointer<HVAIChat> weak(this);
    presentControl(HVAIPermissionControlsController(permissionMode_.isEmpty() ? QStringLiteral("ask") : permissionMode_, allowPush_,
                                                    allowDownload_, project,
                                                    [weak](const QString& mode, bool push, bool download) {
                                                        if (!weak || !weak->presentedViewController()) return;
                                                        weak->presentedViewController()->dismiss(true, [weak, mode, push, download] {
                                                            if (weak) weak->changePermission(mode, push, download);
                                                        });
                                                    }),
                   permissionButton_);
}

// ---- chat menu, history, session files --------------------------------------

void HVAIChat::menu() {
    auto* sheet = new AlertController(QStringLiteral("会话操作"), QStringLiteral("聊天与代码版本分别管理"), AlertController::Style::ActionSheet);
    QPointer<HVAIChat> weak(this);
    sheet->addAction({QStringLiteral("本会话用量统计"), AlertAction::Style::Default, [weak] {
                          if (weak && weak->navigationController())
                              weak->navigationController()->pushViewController(HVAIUsageController(weak->projectID, fw::Str(weak->session_, "id")), true);
                      }});
    sheet->addAction({QStringLiteral("上下文用量"), AlertAction::Style::Default, [weak] {
                          if (weak)
                              AIAlert(weak, QStringLiteral("上下文用量"),
                                      HVAIContextProjection::usageReport(fw::Dict(weak->session_, "contextStatistics"),
                                                                         fw::Dict(weak->session_, "lastProviderUsage")));
                      }});
    sheet->addAction({QStringLiteral("展开全部过程"), AlertAction::Style::Default, [weak] { if (weak) weak->setAllFoldsExpanded(true); }});
    sheet->addAction({QStringLiteral("收起全部过程"), AlertAction::Style::Default, [weak] { if (weak) weak->setAllFoldsExpanded(false); }});
    sheet->addAction({QStringLiteral("模型连接与项目继承"), AlertAction::Style::Default, [weak] {
                          if (!weak) return;
                          if (weak->running_) {
                              AIAlert(weak, QStringLiteral("请先停止当前任务"), QStringLiteral("更换连接会影响之后发送的请求。"));
                              return;
                          }
                          if (weak->navigationController())
                              weak->navigationController()->pushViewController(HVAISettingsController(weak->projectID), true);
                      }});
    const QString state = fw::Str(session_, "state");
    if (!running_ && (state == QLatin1String("interrupted") || state == QLatin1String("paused") || fw::Flag(session_, "recoveryAvailable")))
        sheet->addAction({QStringLiteral("继续处理（保留已有记录）"), AlertAction::Style::Default, [weak] { if (weak) weak->resumeAnalysis(); }});
    sheet->addAction({QStringLiteral("撤回上次 AI 修改"), AlertAction::Style::Destructive, [weak] {
                          if (!weak) return;
                          if (weak->running_) {
                              AIAlert(weak, QStringLiteral("请先停止任务"), QStringLiteral("撤回前需要停止当前任务。"));
                              return;
                          }
                          auto* confirm = new AlertController(QStringLiteral("撤回上次修改？"), QStringLiteral("先核对文件是否被你继续编辑；不会删除聊天记录。"));
                          confirm->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
                          confirm->addAction({QStringLiteral("撤回"), AlertAction::Style::Destructive, [weak] {
                                                  if (!weak) return;
                                                  weak->runtime->undo([weak](const std::optional<QVariantMap>& result, const fw::Error& error) {
                                                      if (!weak) return;
                                                      AIAlert(weak, error ? QStringLiteral("撤回未完成") : QStringLiteral("撤回结果"),
                                                              error ? error.localizedDescription()
                                                                    : QString::fromUtf8(fw::JSON::write(result.value_or(QVariantMap()), fw::JSON::Pretty)));
                                                  });
                                              }});
                          weak->present(confirm, true);
                      }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    present(sheet, true);
}

void HVAIChat::setAllFoldsExpanded(bool expanded) {
    followBottom_ = false;
    for (const QString& key : folds_.keys())
        if (key.startsWith(QLatin1String("turn-"))) folds_[key] = expanded;
    for (const QVariant& v : processRecords_)
        if (const QString id = fw::Str(fw::Dict(v), "id"); !id.isEmpty()) folds_[id] = expanded;
    for (const QVariant& v : messages_) {
        const QVariantMap m = fw::Dict(v);
        if (fw::Str(m, "role") != QLatin1String("user")) continue;
        QString id = fw::Str(m, "messageID");
        if (id.isEmpty()) id = fw::Str(m, "rowID");
        if (id.isEmpty()) id = QStringLiteral("legacy");
        folds_[QStringLiteral("turn-") + id] = expanded;
    }
    folds_[QStringLiteral("summary")] = expanded;
    for (const QString& key : analysisSummaries_.keys()) folds_[QStringLiteral("summary-") + key] = expanded;
    rebuildDisplay();
    persist();
}

void HVAIChat::history() {
    if (loading_ || !navigationController()) return;
    persist();
    QPointer<HVAIChat> weak(this);
    auto* list = HVAISessionHomeController(
        projectID, [] { return fwk::HVAIInternalProjects(); },
        [weak](const QVariantMap& summary) {
            if (!weak) return;
            if (fw::Str(summary, "id") == fw::Str(weak->session_, "id")) {
                weak->navigationController()->popViewController(true);
                return;
            }
            if (weak->sessionOpener) {
                weak->sessionOpener(summary);
                return;
            }
            if (weak->running_) return;
            const QString project = fw::Str(summary, "storageProjectID").isEmpty() ? weak->projectID : fw::Str(summary, "storageProjectID");
            const QString id = fw::Str(summary, "id");
            AIPersistenceQueue().async([weak, id, project] {
                const auto record = HVAISessions::loadSession(id, project);
                fw::DispatchQueue::main().async([weak, record] {
                    if (!weak || !record) return;
                    weak->attachments_.clear();
                    weak->loadSession(*record);
                    if (weak->navigationController()) weak->navigationController()->popToViewController(weak, true);
                });
            });
        },
        [weak](const QVariantMap&, const QVariantMap& project) {
            if (weak && weak->associate) weak->associate(project);
        });
    navigationController()->pushViewController(list, true);
}

void HVAIChat::sessionFiles() {
    if (!navigationController()) return;
    persist();
    QVariantMap record = session_;
    record["messages"] = messages_;
    record["processRecords"] = processRecords_;
    QPointer<HVAIChat> weak(this);
    navigationController()->pushViewController(
        HVAISessionFilesControllerWithNavigation(record, root,
                                                 [weak](const QString& messageID) {
                                                     if (!weak || !weak->navigationController()) return;
                                                     weak->navigationController()->popToViewController(weak, true);
                                                     weak->locateSessionMessage(messageID);
                                                 }),
        true);
}

void HVAIChat::resumeAnalysis() {
    if (running_ || loading_) return;
    QVariantMap connection = selectedConnection_;
    if (connection.isEmpty())
        connection = HVAIConnections::effectiveForProject(standalone ? QString() : projectID).value_or(QVariantMap());
    if (fw::Str(connection, "model").isEmpty()) {
        AIAlert(this, QStringLiteral("先选择模型连接"), QStringLiteral("恢复分析需要可用模型。原记录和草稿保持原样。"));
        return;
    }
    selectedConnection_ = connection;
    fw::Error error;
    if (!preparePermissionForRun(&error)) {
        AIAlert(this, QStringLiteral("无法继续"), error.localizedDescription());
        return;
    }
    messages_ = HVAIRecoveryTranscript(messages_);
    QVariantMap continuation = HVAIRecoveryContinuation();
    continuation.remove("localRecovery");
    continuation["content"] = QStringLiteral(
        "继续此前尚未完成的任务，保留已收到的答复和工具结果。先识别已完成步骤及产物，禁止自动重放已完成的修改、构建、上传、导出。标记 outcomeUnknown "
        "的操作必须先只读核对当前文件、进程和产物，不能假定未执行。后续操作遵守本会话当前权限和审批，已完成则直接交付；不要重新开始整个任务。");
    messages_.append(continuation);
    beginTurnTiming();
    activeAssistantMessageID_.clear();
    assistantIndex_ = -1;
    running_ = true;
    session_["state"] = QStringLiteral("streaming");
    session_["recoveryAvailable"] = false;
    setStatus(QStringLiteral("正在继续处理 · 保留已完成步骤"));
    startRun();
}

// ---- row actions ------------------------------------------------------------

namespace {

// A page that shows one text, not editable, filling it.
ViewController* TextPage(const QString& title, const QString& text, double points, bool wraps) {
    auto* page = new ViewController;
    page->setTitle(title);
    auto* view = new TextView(page->view());
    view->setEditable(false);
    view->setMonospaced(points);
    view->setWraps(wraps);
    view->setText(text);
    setAccessibilityIdentifier(view, QStringLiteral("textPage"));
    auto* l = new QVBoxLayout(page->view());
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(view);
    return page;
}

}  // namespace

std::vector<MenuAction> HVAIChat::rowMenu(int row) {
    std::vector<MenuAction> actions;
    const QVariantMap r = fw::Dict(displayed_.value(row));
    if (r.isEmpty()) return actions;
    QPointer<HVAIChat> weak(this);
    const QString text = HVAIMessageVisibleText(r);
    actions.push_back({QStringLiteral("复制消息"), QStringLiteral("doc.on.doc"), false, true, false, {},
                       [text] { fw::sys::Pasteboard::general().setString(text); }, {}});
    if (fw::Str(r, "role") == QLatin1String("user") && !running_ && !loading_)
        actions.push_back({QStringLiteral("编辑并重新发送"), QStringLiteral("square.and.pencil"), false, true, false, {},
                           [weak, r] { if (weak) weak->editMessage(r); }, {}});
    if (!fw::Str(r, "foldID").isEmpty()) {
        const QString content = fw::Str(r, "content");
        actions.push_back({QStringLiteral("查看完整结果"), QStringLiteral("doc.text.magnifyingglass"), false, true, false, {},
                           [weak, content] {
                               if (weak && weak->navigationController())
                                   weak->navigationController()->pushViewController(TextPage(QStringLiteral("执行结果"), content, 13, true), true);
                           },
                           {}});
    }
    return actions;
}

void HVAIChat::showCode(const QString& source, const QString& language) {
    if (!navigationController()) return;
    ViewController* page = TextPage(language.toUpper() + QStringLiteral(" · 左右滑动查看"), source, 14, false);
    page->navigationItem()->setRightBarButtonItem(
        new BarButtonItem(QStringLiteral("复制代码"), [source] { fw::sys::Pasteboard::general().setString(source); }));
    navigationController()->pushViewController(page, true);
}

void HVAIChat::editMessage(const QVariantMap& row) {
    if (fw::Str(row, "messageID").isEmpty()) return;
    auto* page = new ViewController;
    page->setTitle(QStringLiteral("编辑消息"));
    auto* editor = new QPlainTextEdit(page->view());
    editor->setObjectName(QStringLiteral("editMessageText"));
    editor->setFont(preferredFont(TextStyle::Body));
    editor->setPlainText(HVAIMessageVisibleText(row));
    auto* l = new QVBoxLayout(page->view());
    l->setContentsMargins(12, 12, 12, 12);
    l->addWidget(editor);
    auto* nav = new NavigationController(page);
    QPointer<NavigationController> weakNav(nav);
    QPointer<HVAIChat> weak(this);
    page->navigationItem()->setLeftBarButtonItem(new BarButtonItem(QStringLiteral("取消"), [weakNav] { if (weakNav) weakNav->dismiss(true); }));
    QPointer<ViewController> weakPage(page);
    page->navigationItem()->setRightBarButtonItem(new BarButtonItem(
        QStringLiteral("重新发送"),
        [weak, row, editor, weakPage] {
            if (weak && weakPage) weak->resendEdited(row, editor->toPlainText().trimmed(), weakPage);
        },
        BarButtonItem::Style::Done));
    present(nav, true);
}

void HVAIChat::resendEdited(const QVariantMap& row, const QString& text, ViewController* page) {
    if (running_ || loading_) return;
    if (text.isEmpty() && fw::Arr(row, "attachments").isEmpty() && fw::Arr(row, "images").isEmpty()) return;
    qsizetype index = -1;
    for (qsizetype i = 0; i < messages_.size(); ++i)
        if (fw::Str(fw::Dict(messages_[i]), "messageID") == fw::Str(row, "messageID")) index = i;
    if (index < 0) return;
    fw::Error error;
    if (!preparePermissionForRun(&error)) {
        AIAlert(page, QStringLiteral("权限设置未生效"), error.localizedDescription());
        return;
    }
    persist();
    const QVariantMap snapshot = fw::JSON::read(fw::JSON::write(session_)).toMap();
    loading_ = true;
    const QString project = projectID;
    QPointer<HVAIChat> weak(this);
    QPointer<ViewController> weakPage(page);
    const QString payload = HVAIMessageUserPayload(fw::Dict(messages_[index]));
    AIPersistenceQueue().async([weak, weakPage, snapshot, project, index, text, payload] {
        // The session as it was is kept as a backup before it is cut back.
        const QString title = QStringLiteral("[编辑前备份] %1").arg(fw::Str(snapshot, "title").isEmpty() ? QStringLiteral("会话") : fw::Str(snapshot, "title"));
        QVariantMap backup = HVAISessions::create(project, title);
        const QString backupID = fw::Str(backup, "id");
        backup = snapshot;
        backup["id"] = backupID;
        backup["title"] = title;
        backup["state"] = QStringLiteral("completed");
        backup["backupOf"] = fw::Str(snapshot, "id");
        backup.remove("storageProjectID");
        fw::Error saveError;
        const bool saved = HVAISessions::save(backup, project, &saveError);
        fw::DispatchQueue::main().async([weak, weakPage, saved, saveError, index, text, payload] {
            if (!weak) return;
            weak->loading_ = false;
            if (!saved) {
                if (weakPage) AIAlert(weakPage, QStringLiteral("原记录备份失败"), saveError.localizedDescription());
                return;
            }
            QVariantMap edited = fw::Dict(weak->messages_[index]);
            edited["display"] = text;
            edited["content"] = text + payload;
            edited["timestamp"] = fw::TimeIntervalSince1970();
            edited["messageID"] = fw::UUID::string();
            weak->messages_ = weak->messages_.mid(0, index);
            weak->messages_.append(edited);
            weak->beginTurnTiming();
            QSet<QString> kept;
            for (const QVariant& m : weak->messages_) kept.insert(fw::Str(fw::Dict(m), "messageID"));
            QVariantList records;
            for (const QVariant& r : weak->processRecords_)
                if (kept.contains(fw::Str(fw::Dict(r), "assistantMessageID"))) records.append(r);
            weak->processRecords_ = records;
            for (const QString& key : weak->analysisSummaries_.keys())
                if (!kept.contains(key)) weak->analysisSummaries_.remove(key);
            weak->activeAssistantMessageID_.clear();
            weak->assistantIndex_ = -1;
            weak->summaryText_.clear();
            weak->setStatus(QStringLiteral("正在响应"));
            weak->running_ = true;
            weak->session_["state"] = QStringLiteral("streaming");
            if (weakPage && weakPage->navigationController()) weakPage->navigationController()->dismiss(true);
            weak->startRun();
        });
    });
}

// ---- attachments ----------------------------------------------------------

void HVAIChat::attachMenu() {
    fw::sys::PickerRequest request;
    request.title = QStringLiteral("添加文件");
    request.allowsMultipleSelection = true;
    auto* picker = new fw::sys::DocumentPickerViewController(request);
    QPointer<HVAIChat> weak(this);
    picker->onPick = [weak](const QStringList& paths) {
        if (!weak) return;
        QVariantList records;
        QStringList refused;
        for (const QString& path : paths) {
            const QFileInfo info(path);
            if (IsArchive(path)) {
                // An archive is unpacked once and kept as a read-only folder reference.
                const QString folder = QDir(fw::AppPaths::documents()).filePath(QStringLiteral("AttachmentArchives/%1-%2")
                                                                                  .arg(info.completeBaseName(), fw::UUID::string().left(8)));
                QDir().mkpath(QFileInfo(folder).absolutePath());
                fw::Error error;
                if (!fwk::FWKExtractArchive(path, folder, QString(), nullptr, {}, &error)) {
                    refused << QStringLiteral("%1：%2").arg(info.fileName(), error.localizedDescription());
                    continue;
                }
                records.append(QVariantMap{{"kind", "directory"}, {"path", folder}, {"sourceName", info.fileName()},
                                           {"referenceOnly", true}, {"access", "readOnly"}, {"id", fw::UUID::string()}});
                continue;
            }
            if (!info.isFile()) {
                refused << info.fileName();
                continue;
            }
            QVariantMap record{{"kind", "file"}, {"path", path}, {"bytes", info.size()}, {"sourceName", QStringLiteral("本机文件")},
                               {"id", fw::UUID::string()}};
            if (info.size() <= kInlineTextLimit) {
                const QByteArray data = fw::Files::readFile(path);
                const QString text = QString::fromUtf8(data);
                if (text.toUtf8() == data) {
                    record["kind"] = QStringLiteral("text");
                    record["content"] = text;
                }
            }
            records.append(record);
        }
        weak->addAttachments(records);
        if (!refused.isEmpty()) AIAlert(weak, QStringLiteral("部分附件未添加"), refused.join(QLatin1Char('\n')));
    };
    present(picker, true);
}

void HVAIChat::addAttachments(const QVariantList& records) {
    for (const QVariant& r : records)
        if (!attachments_.contains(r)) attachments_.append(r);
    updateManifest();
    updateSend();
    persist();
}

void HVAIChat::addContextText(const QString& text, const QString& title) {
    addAttachments({QVariantMap{{"kind", "text"}, {"path", title}, {"content", text}, {"bytes", text.toUtf8().size()},
                                {"sourceName", QStringLiteral("编辑器上下文")}}});
}

// ---- sending --------------------------------------------------------------

void HVAIChat::markActive() {
    ActiveChats().insert(activeKey(), this);
    HVAISetSessionLiveRun(projectID, fw::Str(session_, "id"), true);
}

void HVAIChat::releaseActiveRun() {
    const QString key = activeKey();
    QPointer<HVAIChat> weak(this);
    fw::DispatchQueue::main().async([weak, key] {
        if (!weak || weak->running_) return;
        auto it = ActiveChats().find(key);
        if (it == ActiveChats().end() || it->get() != weak.data()) return;
        HVAISetSessionLiveRun(weak->projectID, fw::Str(weak->session_, "id"), false);
        ActiveChats().erase(it);
    });
}

void HVAIChat::beginTurnTiming() {
    const QString id = messages_.isEmpty() ? QString() : fw::Str(fw::Dict(messages_.last()), "messageID");
    if (id.isEmpty()) return;
    QVariantMap timings = fw::Dict(session_, "turnTimings");
    timings[id] = QVariantMap{{"start", fw::TimeIntervalSince1970()}};
    session_["turnTimings"] = timings;
}

void HVAIChat::finishTurnTiming() {
    QVariantMap timings = fw::Dict(session_, "turnTimings");
    for (qsizetype i = messages_.size() - 1; i >= 0; --i) {
        const QVariantMap m = fw::Dict(messages_[i]);
        if (fw::Str(m, "role") != QLatin1String("user")) continue;
        const QString id = fw::Str(m, "messageID");
        QVariantMap t = fw::Dict(timings, id);
        if (!timings.contains(id) || t.contains("end")) continue;
        const double now = fw::TimeIntervalSince1970();
        t["end"] = now;
        t["duration"] = std::max(0.0, now - fw::Num(t, "start"));
        timings[id] = t;
        session_["turnTimings"] = timings;
        return;
    }
}

void HVAIChat::sendTapped() {
    if (loading_) return;
    const QString text = input_->toPlainText().trimmed();
    if (running_) {
        if (text.isEmpty()) return;
        if (runtime->enqueueUserMessage(QVariantMap{{"role", "user"}, {"content", text}})) input_->clear();
        else AIAlert(this, QStringLiteral("补充未发送"), QStringLiteral("当前任务暂时无法接收补充，请稍后重试。"));
        return;
    }
    if (text.isEmpty() && attachments_.isEmpty()) return;
    if (fw::Str(selectedConnection_, "model").isEmpty()) {
        selectedConnection_ = HVAIConnections::effectiveForProject(standalone || projectID == QLatin1String("general") ? QString() : projectID)
                                  .value_or(QVariantMap());
    }
    if (fw::Str(selectedConnection_, "model").isEmpty()) {
        AIAlert(this, QStringLiteral("先选择模型连接"), QStringLiteral("发送需要可用模型。输入内容和附件已保留。"));
        return;
    }
    fw::Error error;
    if (!preparePermissionForRun(&error)) {
        AIAlert(this, QStringLiteral("无法发送"), error.localizedDescription());
        return;
    }
    QVariantMap user = MessageWith(QStringLiteral("user"), text);
    QString content = text;
    if (!attachments_.isEmpty()) {
        // Attached text travels with the message; folders and other files as references.
        user["attachments"] = attachments_;
        for (const QVariant& a : attachments_) {
            const QVariantMap record = fw::Dict(a);
            const QString path = fw::Str(record, "path");
            if (fw::Str(record, "kind") == QLatin1String("text") && record.contains("content"))
                content += QStringLiteral("\n\n<attachment path=\"%1\">\n%2\n</attachment>").arg(QFileInfo(path).fileName(), fw::Str(record, "content"));
            else
                content += QStringLiteral("\n\n<attachment path=\"%1\" kind=\"%2\" referenceOnly=\"true\"/>").arg(path, fw::Str(record, "kind"));
        }
        user["display"] = text;
        user["content"] = content;
    }
    messages_.append(user);
    attachments_.clear();
    updateManifest();
    input_->clear();
    beginTurnTiming();
    activeAssistantMessageID_.clear();
    assistantIndex_ = -1;
    running_ = true;
    session_["state"] = QStringLiteral("streaming");
    setStatus(QStringLiteral("正在连接模型"));
    startRun();
}

void HVAIChat::startRun() {
    followBottom_ = true;
    markActive();
    persist();
    updateSend();
    rebuildDisplay();
    runtime->setNextConnection(connectionWithEffort());
    runtime->send(messages_, fw::Str(session_, "id"));
}

void HVAIChat::stopCurrentTask() {
    permissionNeedsActivation_ = true;
    runtime->stop();
    updateSend();
}

// ---- events ---------------------------------------------------------------

QVariantMap& HVAIChat::process(const QString& id, const QString& name) {
    for (QVariant& v : processRecords_) {
        if (fw::Str(fw::Dict(v), "id") == id && !id.isEmpty()) {
            v = fw::Dict(v);
            return *static_cast<QVariantMap*>(v.data());
        }
    }
    QVariantMap record{{"id", id.isEmpty() ? fw::UUID::string() : id},
                       {"name", name.isEmpty() ? QStringLiteral("工具") : name},
                       {"status", "requested"},
                       {"time", fw::TimeIntervalSince1970()}};
    if (!activeAssistantMessageID_.isEmpty()) record["assistantMessageID"] = activeAssistantMessageID_;
    processRecords_.append(record);
    QVariant& last = processRecords_.last();
    return *static_cast<QVariantMap*>(last.data());
}

void HVAIChat::appendAssistant(const QString& messageID, const QVariant& timestamp) {
    assistantIndex_ = messages_.size();
    messages_.append(QVariantMap{{"role", "assistant"},
                                 {"content", QString()},
                                 {"messageID", messageID.isEmpty() ? fw::UUID::string() : messageID},
                                 {"timestamp", fw::IsNumber(timestamp) ? timestamp : QVariant(fw::TimeIntervalSince1970())}});
}

void HVAIChat::handleEvent(const QVariantMap& event) {
    const QString type = fw::Str(event, "type");
    if (type == QLatin1String("assistant_start")) {
        streamStatus_.clear();
        setStatus(QStringLiteral("正在响应"));
        summaryText_.clear();
        activeAssistantMessageID_ = fw::Str(event, "messageID").isEmpty() ? fw::UUID::string() : fw::Str(event, "messageID");
        appendAssistant(activeAssistantMessageID_, event.value("timestamp"));
    } else if (type == QLatin1String("text")) {
        setStatus(QStringLiteral("正在生成回复"));
        if (assistantIndex_ < 0 || assistantIndex_ >= messages_.size()) appendAssistant(activeAssistantMessageID_, event.value("timestamp"));
        QVariantMap m = fw::Dict(messages_[assistantIndex_]);
        m["content"] = fw::Str(m, "content") + fw::Str(event, "text");
        messages_[assistantIndex_] = m;
    } else if (type == QLatin1String("analysis_summary")) {
        setStatus(QStringLiteral("正在分析"));
        const QString text = fw::Str(event, "text");
        if (!text.isEmpty()) {
            summaryText_ += text;
            if (!activeAssistantMessageID_.isEmpty()) analysisSummaries_[activeAssistantMessageID_] = summaryText_;
        }
    } else if (type == QLatin1String("tool_call") || type == QLatin1String("tool_started")) {
        const bool started = type == QLatin1String("tool_started");
        QVariantMap& record = process(fw::Str(event, "id"), fw::Str(event, "name"));
        record["name"] = fw::Str(event, "name").isEmpty() ? QStringLiteral("工具") : fw::Str(event, "name");
        record["status"] = started ? QStringLiteral("running") : QStringLiteral("requested");
        if (event.contains("arguments")) record["arguments"] = event.value("arguments");
        if (started) record["startedAt"] = fw::TimeIntervalSince1970();
        setStatus(QStringLiteral("%1 · %2").arg(HVAIActivityTitle(QVariantMap{{"name", fw::Str(record, "name")}}),
                                                started ? QStringLiteral("执行中") : QStringLiteral("正在准备")));
    } else if (type == QLatin1String("tool_progress")) {
        QVariantMap& record = process(fw::Str(event, "id"), fw::Str(event, "name"));
        record["summary"] = QStringLiteral("%1% · %2").arg(fw::Num(event, "progress") * 100, 0, 'f', 0).arg(fw::Str(event, "message"));
    } else if (type == QLatin1String("tool_result")) {
        setStatus(QStringLiteral("正在整理工具结果"));
        QVariantMap& record = process(fw::Str(event, "id"), fw::Str(event, "name"));
        if (event.contains("name")) record["name"] = event.value("name");
        const QVariantMap r = fw::Dict(event, "result");
        record["result"] = event.contains("result") ? event.value("result") : QVariant(QVariantMap());
        const bool failed = r.contains("error") ||
                            (fw::Str(record, "name") == QLatin1String("build_project") && r.contains("success") && !fw::Flag(r, "success"));
        QString status = failed ? QStringLiteral("failed") : QStringLiteral("completed");
        const QString state = fw::Str(r, "state");
        if (state == QLatin1String("interrupted") || state == QLatin1String("cancelled") || state == QLatin1String("stopped") ||
            fw::Flag(r, "interrupted"))
            status = QStringLiteral("interrupted");
        if (fw::Str(r, "error").contains(QStringLiteral("拒绝"))) status = QStringLiteral("denied");
        record["status"] = status;
        record.remove("summary");
        if (record.contains("startedAt")) record["duration"] = std::max(0.0, fw::TimeIntervalSince1970() - fw::Num(record, "startedAt"));
        const QString callID = fw::Str(record, "id");
        const QVariant result = record.value("result");
        messages_.append(QVariantMap{{"role", "tool"},
                                     {"tool_call_id", callID},
                                     {"content", result.typeId() == QMetaType::QString ? result.toString()
                                                                                       : QString::fromUtf8(fw::JSON::write(result))},
                                     {"display", QString()}});
        assistantIndex_ = -1;
        persist();
    } else if (type == QLatin1String("status")) {
        if (event.value("streamStatus").typeId() == QMetaType::QVariantMap) streamStatus_ = fw::Dict(event, "streamStatus");
        setStatus(fw::Str(event, "message"));
        return;
    } else if (type == QLatin1String("user_queued")) {
        messages_.append(fw::Dict(event, "message"));
        setStatus(fw::Str(event, "delivery") == QLatin1String("steering") ? QStringLiteral("补充已接收 · 正在切换到最新要求")
                                                                         : QStringLiteral("补充已接收 · 当前工具结束后优先处理，跳过后续旧操作"));
        persist();
    } else if (type == QLatin1String("user_queue_consumed")) {
        messages_ = HVAIMessageMetadata(fw::Arr(event, "messages"), std::nullopt);
        assistantIndex_ = -1;
        activeAssistantMessageID_.clear();
        setStatus(QStringLiteral("已接入补充 · 正在重新规划"));
        persist();
    } else if (type == QLatin1String("checkpoint")) {
        if (event.value("checkpoint").typeId() == QMetaType::QVariantMap) {
            session_["runtimeCheckpoint"] = event.value("checkpoint");
            persist();
            if (fw::Flag(event, "durable")) flush();
        }
        return;
    } else if (type == QLatin1String("workspace_bound")) {
        root = fw::Str(event, "root");
        standalone = false;
        session_["workspaceID"] = event.value("projectID");
        session_["associatedProjectID"] = event.value("projectID");
        session_["projectName"] = event.value("name");
        session_["projectRoot"] = root;
        updateControls();
        persist();
        return;
    } else if (type == QLatin1String("agent_diagnostics")) {
        session_["agentDiagnostics"] = fw::Dict(event, "statistics");
        return;
    } else if (type == QLatin1String("context_usage")) {
        session_["contextStatistics"] = fw::Dict(event, "statistics");
        return;
    } else if (type == QLatin1String("permission_revoked")) {
        permissionNeedsActivation_ = true;
        updateControls();
        return;
    } else if (type == QLatin1String("error") || type == QLatin1String("done")) {
        endTurn(event, type == QLatin1String("error"));
    } else if (type == QLatin1String("waiting_approval")) {
        setStatus(QStringLiteral("等待批准"));
    } else {
        return;
    }
    dirtyRender_ = true;
}

void HVAIChat::endTurn(const QVariantMap& event, bool error) {
    if (event.value("messages").typeId() == QMetaType::QVariantList)
        messages_ = HVAIMessageMetadata(fw::Arr(event, "messages"),
                                        session_.contains("messageTimes") ? std::optional<QVariantMap>(fw::Dict(session_, "messageTimes"))
                                                                          : std::nullopt);
    running_ = false;
    pendingApproval_ = nullptr;
    QString state;
    if (error) {
        messages_.append(MessageWith(QStringLiteral("error"), fw::Str(event, "message").isEmpty()
                                                                  ? QStringLiteral("请求未完成。已执行的操作不会因重试而自动回滚。")
                                                                  : fw::Str(event, "message")));
        state = QStringLiteral("interrupted");
        setStatus(QStringLiteral("请求中断 · 可继续提问或查看已完成操作"));
    } else {
        state = fw::Str(event, "state").isEmpty() ? QStringLiteral("completed") : fw::Str(event, "state");
        session_["recoveryAvailable"] = state == QLatin1String("interrupted") || state == QLatin1String("paused");
        static const QHash<QString, QString> texts{{"completed", "已完成 · 编译成功不代表真机注入已验证"},
                                                   {"stopped", "已手动停止 · 已完成的操作仍保留"},
                                                   {"limited", "达到执行上限 · 已保留结果，可继续提问"}};
        setStatus(texts.value(state, QStringLiteral("回复中断 · 已保留收到的内容，可继续提问")));
        if (!fw::Str(event, "message").isEmpty() && state != QLatin1String("completed"))
            messages_.append(MessageWith(QStringLiteral("error"), fw::Str(event, "message")));
        if (approvalController_) {
            approvalController_->dismiss(true);
            approvalController_ = nullptr;
        }
    }
    session_["state"] = state;
    streamStatus_.clear();
    activeAssistantMessageID_.clear();
    assistantIndex_ = -1;
    const double now = fw::TimeIntervalSince1970();
    for (QVariant& v : processRecords_) {
        QVariantMap r = fw::Dict(v);
        const QString s = fw::Str(r, "status");
        if (s == QLatin1String("requested") || s == QLatin1String("running") || s == QLatin1String("waitingApproval") ||
            s == QLatin1String("approved"))
            r["status"] = QStringLiteral("interrupted");
        if (fw::Str(r, "status") == QLatin1String("interrupted") && r.contains("startedAt") && !r.contains("duration"))
            r["duration"] = std::max(0.0, now - fw::Num(r, "startedAt"));
        v = r;
    }
    finishTurnTiming();
    persist();
    if (fw::sys::Application::shared().state() != fw::sys::Application::State::Active) flush();
    updateSend();
    releaseActiveRun();
}

// ---- approvals ------------------------------------------------------------

void HVAIChat::approval(const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
    if (!running_) {
        reply(false, std::nullopt);
        return;
    }
    session_["state"] = QStringLiteral("waitingApproval");
    const QVariantMap call = fw::Dict(request, "request");
    QVariantMap& record = process(fw::Str(call, "id"), fw::Str(call, "name"));
    record["status"] = QStringLiteral("waitingApproval");
    record["summary"] = fw::Str(request, "summary");
    record["arguments"] = fw::Dict(call, "arguments");
    const QString recordID = fw::Str(record, "id");
    dirtyRender_ = true;
    rebuildDisplay();
    persist();
    QPointer<HVAIChat> weak(this);
    auto* sheet = new HVAIApprovalView(request, [weak, recordID, reply](bool approved, const std::optional<QVariantList>& selection) {
        if (weak) {
            weak->approvalController_ = nullptr;
            weak->process(recordID, QString())["status"] = approved ? QStringLiteral("approved") : QStringLiteral("denied");
            weak->dirtyRender_ = true;
            weak->rebuildDisplay();
        }
        reply(approved, selection);
    });
    auto* nav = new NavigationController(sheet);
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    nav->setModalInPresentation(true);
    approvalController_ = nav;
    QPointer<NavigationController> target(nav);
    auto present = [weak, target] {
        if (weak && target && weak->running_ && weak->approvalController_ == target) weak->present(target, true);
    };
    if (view()->window() && view()->isVisible() && fw::sys::Application::shared().state() == fw::sys::Application::State::Active) {
        present();
    } else {
        pendingApproval_ = present;
        setStatus(QStringLiteral("等待批准 · 返回会话后可审核操作"));
    }
}

// ---- display --------------------------------------------------------------

void HVAIChat::tick() {
    if (dirtyRender_ && !renderInFlight_ && !selectingText_) {
        dirtyRender_ = false;
        rebuildDisplay();
        return;
    }
    if (running_ && clock_.elapsed() / 1000.0 - lastClockRefresh_ >= 0.2) refreshClocks();
}

void HVAIChat::refreshClocks() {
    if (!table_) return;
    lastClockRefresh_ = clock_.elapsed() / 1000.0;
    const QVariantList timed = HVAIConversationTimed(displayed_, fw::Dict(session_, "turnTimings"), fw::TimeIntervalSince1970());
    if (timed.size() != displayed_.size()) return;
    displayed_ = timed;
    for (int row : table_->visibleRows()) {
        const QVariantMap r = fw::Dict(displayed_[row]);
        if (r.contains("foldID"))
            if (auto* cell = qobject_cast<HVAIMessageCell*>(table_->cellForRowIfVisible(row))) cell->refreshClock(r);
    }
}

namespace {

struct RowInputs {
    QVariantList messages, records;
    QVariantMap summaries, folds, timings;
    QString summaryText, status, active;
    bool pending = false, running = false, thinkingLive = false, thinkingWaiting = false, autoExpand = true;
};

QVariantList PrepareRows(const RowInputs& in) {
    QVariantList rows = HVAIConversationTimeline(in.messages, in.records, in.summaries, in.summaryText, in.folds);
    rows = HVAIConversationGrouped(rows, in.folds);
    rows = HVAIConversationWithStatus(rows, in.pending, in.status, in.active);
    rows = HVAIConversationTimed(rows, in.timings, fw::TimeIntervalSince1970());
    for (QVariant& v : rows) {
        QVariantMap row = fw::Dict(v);
        bool changed = false;
        const QString role = fw::Str(row, "role");
        if (in.running && !in.active.isEmpty() && fw::Str(row, "messageID") == in.active && role == QLatin1String("assistant")) {
            row["streaming"] = true;
            changed = true;
        }
        if (in.thinkingLive && fw::Str(row, "foldID") == QStringLiteral("summary-") + in.active) {
            row["thinkingLive"] = true;
            row["thinkingWaiting"] = in.thinkingWaiting;
            if (in.autoExpand && !in.folds.contains(fw::Str(row, "foldID"))) {
                row["expanded"] = true;
                row["display"] = row.value("content");
            }
            changed = true;
        }
        if (role == QLatin1String("assistant")) {
            const QVariantList blocks = HVAIMessageBlocks(HVAIMessageVisibleText(row));
            for (const QVariant& b : blocks) {
                const QVariantMap block = fw::Dict(b);
                const QString kind = fw::Str(block, "kind");
                if (kind == QLatin1String("text")) HVAIParsedMarkdown(fw::Str(block, "text").trimmed(), true);
                else if (kind == QLatin1String("code")) HVAICodeTokens(fw::Str(block, "text"));
            }
            row["renderBlocks"] = blocks;
            changed = true;
        }
        if (changed) v = row;
    }
    return rows;
}

}  // namespace

void HVAIChat::rebuildDisplay() {
    if (!table_) return;
    RowInputs in;
    in.messages = messages_;
    in.records = processRecords_;
    in.summaries = analysisSummaries_;
    in.summaryText = analysisSummaries_.isEmpty() ? summaryText_ : QString();
    in.folds = folds_;
    in.timings = fw::Dict(session_, "turnTimings");
    in.status = statusText_;
    in.active = activeAssistantMessageID_;
    in.pending = running_ || loading_;
    in.running = running_;
    in.thinkingLive = running_ && !activeAssistantMessageID_.isEmpty() &&
                      (fw::Str(streamStatus_, "phase") == QLatin1String("reasoning") || statusText_ == QStringLiteral("正在分析"));
    in.thinkingWaiting = fw::Flag(streamStatus_, "waiting");
    const QVariant pref = fw::Defaults::standard().object(QStringLiteral("chat.autoExpandThinking"));
    in.autoExpand = pref.isValid() ? fw::Flag(pref) : true;
    const quint64 epoch = ++renderEpoch_;
    renderInFlight_ = true;
    QPointer<HVAIChat> weak(this);
    AIMarkdownQueue().async([weak, in, epoch] {
        QVariantList rows = PrepareRows(in);
        fw::DispatchQueue::main().async([weak, epoch, rows] {
            if (weak) weak->applyRows(epoch, rows);
        });
    });
}

void HVAIChat::renderNow() {
    AIMarkdownQueue().sync([] {});
    fw::drainMainQueue();
}

void HVAIChat::restyleCells() {
    if (!table_) return;
    // Cells built before the chat reached its window resolved their colours
    // for another style; the kit's kept colours follow the one shown now.
    const int style = int(fw::ui::effectiveStyle(table_));
    if (style == styledFor_) return;
    styledFor_ = style;
    fw::ui::refreshStyle(table_);
    for (auto* cell : table_->findChildren<HVAIMessageCell*>()) cell->restyle();
    applyComposerLook();
}

void HVAIChat::applyRows(quint64 epoch, const QVariantList& rows) {
    if (epoch != renderEpoch_) return;
    renderInFlight_ = false;
    if (!table_) return;  // the view went with its window
    restyleCells();
    const int kept = table_->contentOffset();
    std::optional<QVariantMap> anchor = pendingViewportAnchor_;
    if (!anchor && !followBottom_ && !restoringScroll_) anchor = captureViewport();
    pendingViewportAnchor_.reset();
    viewportPreferredRow_.clear();
    displayed_ = rows;
    scrollTable([&] { table_->reloadData(); });
    ++rowCommits_;
    if (restoringScroll_) {
        const double most = std::max(0.0, table_->contentHeight() - table_->viewport()->height());
        scrollTable([&] { table_->setContentOffset(int(std::clamp(savedScroll_, 0.0, most))); });
        restoringScroll_ = false;
    } else if (followBottom_) {
        jumpBottom();
    } else {
        restoreViewport(anchor, kept);
    }
    if (!pendingLocateMessageID_.isEmpty()) {
        for (int i = 0; i < displayed_.size(); ++i) {
            const QVariantMap r = fw::Dict(displayed_[i]);
            if (fw::Str(r, "messageID") != pendingLocateMessageID_ && fw::Str(r, "rowID") != pendingLocateMessageID_) continue;
            scrollTable([&] { table_->scrollToRow(i, false); });
            pendingLocateMessageID_.clear();
            break;
        }
    }
    if (bottom_) bottom_->setVisible(!followBottom_ && !displayed_.isEmpty() && !NearEnd(table_, 50));
}

void HVAIChat::scrollTable(const std::function<void()>& move) {
    // The table reports every scroll; those the chat makes are not the user's.
    ++programmaticScroll_;
    move();
    --programmaticScroll_;
}

std::optional<QVariantMap> HVAIChat::captureViewport() {
    if (!table_ || displayed_.isEmpty() || table_->viewport()->height() <= 0) return std::nullopt;
    QList<int> visible = table_->visibleRows();
    std::sort(visible.begin(), visible.end());
    int candidate = -1;
    for (int r : visible) {
        if (r < 0 || r >= displayed_.size()) continue;
        if (candidate < 0) candidate = r;
        if (!viewportPreferredRow_.isEmpty() && fw::Str(fw::Dict(displayed_[r]), "rowID") == viewportPreferredRow_) {
            candidate = r;
            break;
        }
    }
    if (candidate < 0) return std::nullopt;
    const double top = table_->offsetOfRow(candidate);
    return QVariantMap{{"rowID", fw::Str(fw::Dict(displayed_[candidate]), "rowID")},
                       {"screenY", top - table_->contentOffset()},
                       {"height", table_->offsetOfRow(candidate + 1) - top}};
}

void HVAIChat::restoreViewport(const std::optional<QVariantMap>& anchor, int fallback) {
    if (!table_) return;
    double target = fallback;
    if (anchor) {
        for (int i = 0; i < displayed_.size(); ++i) {
            if (fw::Str(fw::Dict(displayed_[i]), "rowID") != fw::Str(*anchor, "rowID")) continue;
            const double top = table_->offsetOfRow(i);
            const double height = table_->offsetOfRow(i + 1) - top;
            double screenY = fw::Num(*anchor, "screenY");
            // A row that shrank while its top was above the view keeps at
            // least its last 40 points in view.
            if (screenY < 0 && height < fw::Num(*anchor, "height") - 1) screenY = std::max(screenY, -std::max(height - 40, 0.0));
            target = top - screenY;
            break;
        }
    }
    // Extra room below when the content under the anchor shrank, so the
    // anchored row does not jump.
    const double base = table_->bottomInset() - viewportBottomSpace_;
    const double needed = target + table_->viewport()->height() - table_->contentHeight() - base;
    viewportBottomSpace_ = std::max(needed, 0.0);
    table_->setBottomInset(int(std::ceil(base + viewportBottomSpace_)));
    scrollTable([&] { table_->setContentOffset(int(std::lround(std::max(target, 0.0)))); });
    if (bottom_ && NearEnd(table_, 50)) bottom_->hide();
}

QString HVAIChat::rowIdentity(ReusingTableView*, int row) {
    const QVariantMap r = fw::Dict(displayed_.value(row));
    return fw::Str(r, "rowID");
}

QString HVAIChat::heightKey(ReusingTableView*, int row) {
    const QVariantMap r = fw::Dict(displayed_.value(row));
    return fw::Str(r, "rowID") + QLatin1Char('#') + QString::number(qHash(RowText(r))) + QLatin1Char('#') +
           (fw::Flag(r, "expanded") ? QLatin1Char('1') : QLatin1Char('0')) + QString::number(fw::Arr(r, "attachments").size());
}

QWidget* HVAIChat::cellForRow(ReusingTableView* table, int row) {
    auto* cell = static_cast<HVAIMessageCell*>(table->dequeueReusableCell(QStringLiteral("message"), row));
    const QVariantMap r = fw::Dict(displayed_.value(row));
    QPointer<HVAIChat> weak(this);
    const QString foldID = fw::Str(r, "foldID");
    const bool expanded = fw::Flag(r, "expanded");
    cell->toggleFold = [weak, foldID, expanded] {
        if (weak) weak->toggleFold(foldID, expanded);
    };
    cell->openFile = [weak](const QString& path, int line) {
        if (weak && weak->openFile) weak->openFile(path, line);
    };
    cell->selectionChanged = [weak](bool selecting) {
        if (weak) weak->selectingText_ = selecting;
    };
    cell->displayPreferencesChanged = [weak] {
        if (weak) weak->rebuildDisplay();
    };
    cell->contextMenu = [weak, row] { return weak ? weak->rowMenu(row) : std::vector<MenuAction>(); };
    cell->showCode = [weak](const QString& source, const QString& language) {
        if (weak) weak->showCode(source, language);
    };
    cell->previewSent = [weak](const QVariantMap& item) {
        if (weak && weak->navigationController())
            weak->navigationController()->pushViewController(HVAISentAttachmentPreview(item), true);
    };
    cell->configure(r);
    return cell;
}

void HVAIChat::didScroll(ReusingTableView*) {
    if (programmaticScroll_ || !table_) return;
    // The user moves the view: the anchors of the last change are stale.
    pendingViewportAnchor_.reset();
    viewportPreferredRow_.clear();
    restoringScroll_ = false;
    finishUserScroll();
}

void HVAIChat::finishUserScroll() {
    if (!table_) return;
    followBottom_ = NearEnd(table_, 50);
    if (bottom_) bottom_->setVisible(!followBottom_ && !displayed_.isEmpty());
    // Wheel and scroll-bar moves come in bursts: save once they pause.
    if (!scrollSave_) {
        scrollSave_ = new QTimer(this);
        scrollSave_->setSingleShot(true);
        scrollSave_->setInterval(500);
        QObject::connect(scrollSave_, &QTimer::timeout, this, [this] { persist(); });
    }
    scrollSave_->start();
}

void HVAIChat::toggleFold(const QString& foldID, bool) { toggleFoldID(foldID); }

void HVAIChat::toggleFoldID(const QString& foldID) {
    if (foldID.isEmpty()) return;
    for (const QVariant& v : displayed_) {
        const QVariantMap r = fw::Dict(v);
        if (fw::Str(r, "foldID") != foldID) continue;
        // The toggled row stays where it is on screen.
        viewportPreferredRow_ = fw::Str(r, "rowID");
        pendingViewportAnchor_ = captureViewport();
        folds_[foldID] = fw::Flag(r, "expanded") ? 0 : 1;
        break;
    }
    followBottom_ = false;
    rebuildDisplay();
    persist();
}

void HVAIChat::jumpBottom() {
    if (table_ && viewportBottomSpace_ > 0) {
        table_->setBottomInset(int(std::max(0.0, table_->bottomInset() - viewportBottomSpace_)));
        viewportBottomSpace_ = 0;
    }
    followBottom_ = true;
    if (bottom_) bottom_->hide();
    if (table_ && !displayed_.isEmpty()) scrollTable([&] { table_->scrollToBottom(); });
}

void HVAIChat::locateSessionMessage(const QString& messageID) {
    QString user;
    bool found = false;
    for (const QVariant& v : messages_) {
        const QVariantMap m = fw::Dict(v);
        if (fw::Str(m, "role") == QLatin1String("user")) user = fw::Str(m, "messageID");
        if (fw::Str(m, "messageID") == messageID) {
            found = true;
            break;
        }
    }
    if (!found || messageID.isEmpty()) return;
    QString key = QStringLiteral("message-") + messageID;
    for (const QVariant& v : processRecords_) {
        const QVariantMap r = fw::Dict(v);
        if (fw::Str(r, "assistantMessageID") != messageID) continue;
        key = QStringLiteral("process-") + fw::Str(r, "id");
        break;
    }
    if (!user.isEmpty()) folds_[QStringLiteral("turn-") + user] = true;
    followBottom_ = false;
    pendingLocateMessageID_ = key;
    dirtyRender_ = true;
    rebuildDisplay();
}

// ---- entry functions ------------------------------------------------------

ViewController* HVAIChatController(const QString& root, const QString& projectID, std::shared_ptr<HVProjectAIRuntime> runtime,
                                   HVAIChat::OpenFile openFile) {
    return new HVAIChat(root, projectID, std::move(runtime), std::move(openFile));
}

ViewController* HVAIConfigureChat(ViewController* vc, const QVariantMap& session, bool standalone,
                                  std::function<void(const QVariantMap&)> associate) {
    auto* chat = qobject_cast<HVAIChat*>(vc);
    if (!chat) return vc;
    const QString key = HVAIChatKey(chat->root, chat->projectID, fw::Str(session, "id"));
    HVAIChat* registered = ActiveChats().value(key).get();
    if (!registered) registered = OpenChats().value(key).data();
    if (!registered || registered == chat) {
        chat->configuredSession = session;
        chat->standalone = standalone;
        chat->associate = std::move(associate);
        return chat;
    }
    if (!registered->isRunning()) {
        registered->standalone = standalone;
        registered->openFile = chat->openFile;
        registered->updateControls();
    }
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
    if (!chat || (chat->isRunning() && chat->projectOwner)) return;
    chat->projectOwner = owner;
    if (bridge) chat->runtime->setBridge(std::move(bridge));
}

void HVAIAddContext(ViewController* vc, const QString& text, const QString& title) {
    if (auto* chat = qobject_cast<HVAIChat*>(vc)) chat->addContextText(text, title);
}

void HVAIFlushOpenSession(const QString& projectID, const QString& sessionID) {
    const auto chats = OpenChats().values();
    for (const QPointer<HVAIChat>& chat : chats)
        if (chat && !projectID.isEmpty() && !sessionID.isEmpty() && chat->projectID == projectID &&
            fw::Str(chat->session(), "id") == sessionID)
            chat->persist();
    AIPersistenceQueue().sync([] {});
}

QList<HVAIChat*> HVAIActiveChatList() {
    QList<HVAIChat*> out;
    for (const Ref<HVAIChat>& c : ActiveChats()) out.append(c.get());
    return out;
}

HVAIChat* HVAIOpenChat(const QString& projectID, const QString& sessionID) {
    return OpenChats().value(HVAIChatKey(QString(), projectID, sessionID)).data();
}

}  // namespace hvai

namespace hvai {

HVAIChat* HVAIPresentSession(fw::ui::NavigationController* nav, const QVariantMap& session, const QString& givenRoot) {
    if (!nav) return nullptr;
    QString projectID = fw::Str(session, "storageProjectID");
    QString root = givenRoot.isEmpty() ? fw::Str(session, "projectRoot") : givenRoot;
    if (projectID.isEmpty() && !root.isEmpty()) projectID = HVAIProjectID(root).value_or(QString());
    if (projectID.isEmpty()) projectID = QStringLiteral("general");
    if (!fw::Str(session, "id").isEmpty()) HVAIFlushOpenSession(projectID, fw::Str(session, "id"));
    auto runtime = HVAICreateRuntime(root, projectID, [](const QString&, const QVariantMap&, HVProjectAIRuntime::BridgeCompletion done) {
        done(std::nullopt, fw::Error(QStringLiteral("AI.Context"), 1, QStringLiteral("项目已关闭")));
    });
    ViewController* chat = HVAIChatController(root, projectID, runtime, {});
    chat = HVAIConfigureChat(chat, session, root.isEmpty(), {});
    auto* shown = qobject_cast<HVAIChat*>(chat);
    if (nav->viewControllers().contains(chat)) nav->popToViewController(chat, true);
    else nav->pushViewController(chat, true);
    return shown;
}

}  // namespace hvai

#include "App/AI/Sessions/HVAISessionHome.h"

namespace hvai {

void HVAIInstallChatOpener() {
    ::HVAISetSessionOpener([](ViewController* from, const QVariantMap& session, ViewController* editor) {
        ViewController* host = editor ? editor : from;
        auto* nav = qobject_cast<NavigationController*>(host);
        if (!nav && host) nav = host->navigationController();
        HVAIPresentSession(nav, session);
    });
}

HVAIChat* HVAIOpenEditorChat(ViewController* editor, const QString& root, const QVariantMap& record) {
    if (!editor) return nullptr;
    QVariantMap session = record;
    if (fw::Str(session, "storageProjectID").isEmpty()) {
        const auto id = HVAIProjectID(root);
        if (!id) return nullptr;
        session["storageProjectID"] = *id;
    }
    return HVAIPresentSession(editor->navigationController(), session, root);
}

}  // namespace hvai
