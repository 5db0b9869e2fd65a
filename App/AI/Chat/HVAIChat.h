#pragma once
// The agent's conversation screen: one chat per AI session of one project
// id ("general" for the session home). It holds the session record, owns
// the session's run loop, shows the transcript as display rows in a table
// whose cells are reused, applies every run event, asks the user to approve
// proposed operations, keeps the permission mode, model and effort, and
// keeps the session saved. Main thread, except session loading and saving
// (the sessions queue) and row preparation (the markdown queue).
#include "App/AI/Chat/HVAIFloatingControls.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ReusingTableView.h"
#include "Platform/UIKit/ViewController.h"

#include <QCache>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QTimer;


namespace hvai {

class HVAIMessageCell;

// The serial queue every chat loads and saves sessions on.
fw::DispatchQueue& AIPersistenceQueue();
// The queue display rows are prepared on.
fw::DispatchQueue& AIMarkdownQueue();
// "\n" + project id + "\n" + session id.
QString HVAIChatKey(const QString& root, const QString& projectID, const QString& sessionID);

class HVAIChat : public fw::ui::ViewController, public fw::ui::ReusingTableSource {
    Q_OBJECT
public:
    using OpenFile = std::function<void(const QString& path, int line)>;
    HVAIChat(const QString& root, const QString& projectID, std::shared_ptr<HVProjectAIRuntime> runtime, OpenFile openFile);
    ~HVAIChat() override;

    // Identity and wiring.
    QString root;
    QString projectID;
    std::shared_ptr<HVProjectAIRuntime> runtime;
    OpenFile openFile;
    std::function<void(const QString& kind, std::function<void(const QVariantMap&, const fw::Error&)>)> contextProvider;
    QVariantMap configuredSession;
    bool standalone = false;
    QPointer<QObject> projectOwner;
    std::function<void(const QVariantMap& project)> associate;
    std::function<void(const QVariantMap& session)> sessionOpener;

    QString activeKey() const;
    const QVariantMap& session() const { return session_; }
    const QVariantList& messages() const { return messages_; }
    const QVariantList& processRecords() const { return processRecords_; }
    const QVariantList& displayed() const { return displayed_; }
    const QVariantMap& folds() const { return folds_; }
    bool isRunning() const { return running_; }
    bool isLoading() const { return loading_; }
    QString statusText() const { return statusText_; }
    QString reasoningEffort() const { return reasoningEffort_; }
    const QVariantMap& selectedConnection() const { return selectedConnection_; }
    QString permissionMode() const { return permissionMode_; }
    bool permissionNeedsActivation() const { return permissionNeedsActivation_; }
    fw::ui::ViewController* approvalController() const { return approvalController_; }
    fw::ui::ReusingTableView* table() const { return table_; }
    QPlainTextEdit* input() const { return input_; }
    fw::ui::Button* sendButton() const { return send_; }
    HVAIControlButton* modelButton() const { return modelButton_; }
    QVariantList attachments() const { return attachments_; }
    // How many display refreshes replaced the rows (tests, benchmarks).
    int rowCommits() const { return rowCommits_; }
    // No display refresh is due or under way (tests wait for the last one).
    bool renderSettled() const { return !dirtyRender_ && !renderInFlight_; }
    // Benchmarks feed run events without a model: the chat counts as running.
    void setRunningForMeasurement(bool running) { running_ = running; }

    // Session (loading, saving, remote refresh).
    void loadSession(const QVariantMap& record);
    void persist();
    void flush();  // waits until queued saves are written
    void refreshRemoteSession();
    // Takes over the run keys of a newer copy another writer saved.
    void takeRemoteRun(const QVariantMap& loaded);

    // Turns.
    void sendTapped();
    void stopCurrentTask();
    void handleEvent(const QVariantMap& event);
    void addAttachments(const QVariantList& records);
    // Takes a pending attachment off the strip.
    void removeAttachment(const QVariantMap& record);
    void addContextText(const QString& text, const QString& title);
    // Attachment sources: the menu page, and what each source does.
    void presentAttachmentMenu(const QVariantMap& contexts);
    void routeAttachmentSource(const QString& key);
    void chooseFiles();
    void chooseMountedAttachment();
    // Picked files: an archive unpacked read-only, an IPA staged for a class
    // dump, anything else through the general import (.deb packages
    // included). The completion runs once when the import has ended.
    void importPickedAttachmentURLs(const QStringList& paths, std::function<void()> completion);
    void importArchive(const QString& path, const QString& password, std::function<void()> completion);
    // Image bytes (a photo, a pasted image) as a pending JPEG attachment.
    void prepareImage(const QByteArray& bytes, const QString& name);
    void previewAttachment(const QVariantMap& record);
    // The cache key of an image attachment's thumbnail.
    static QString thumbnailKey(const QVariantMap& record);
    int cachedThumbnails() const { return thumbnails_.count(); }

    // Display.
    void rebuildDisplay();
    void renderNow();  // prepares rows synchronously (tests, benchmarks)
    // A tap on a fold's header: the fold turns to the opposite of what the
    // tapped row showed (shownExpanded), even when a refresh has replaced
    // the row since it was drawn.
    void toggleFold(const QString& foldID, bool shownExpanded);
    // Turns a fold to the opposite of what the display shows now.
    void toggleFoldID(const QString& foldID);
    void jumpBottom();
    // What the user looks at, kept across installs: one visible row stays at
    // the same height on screen unless the view follows the newest row.
    std::optional<QVariantMap> captureViewport();
    void restoreViewport(const std::optional<QVariantMap>& anchor, int fallback);
    // Scrolls to the row of a message of the session, opening its turn.
    void locateSessionMessage(const QString& messageID);
    bool followsBottom() const { return followBottom_; }
    double viewportBottomSpace() const { return viewportBottomSpace_; }
    // A scroll the user made (wheel, scroll bar, drag) ended.
    void finishUserScroll();

    // Model, effort, permission.
    void selectModel(const QVariantMap& entry);
    void setReasoningEffort(const QString& effort);
    void setPermissionMode(const QString& mode);
    // Makes a mode current at once (the run loop is configured now).
    bool applyPermissionMode(const QString& mode, bool push, bool download);
    QString permissionRootKey() const;
    QVariantMap permissionPreferences() const;
    bool allowPush() const { return allowPush_; }
    bool allowDownload() const { return allowDownload_; }
    void modelControls();
    // The model picker, and a model chosen there (checked against the
    // history's images and tool use first).
    void models();
    void pickedModel(const QVariantMap& choice);
    void chooseConnection(const QVariantMap& choice);
    void commitConnection(const QVariantMap& choice);
    // Shows a floating control as a popover from the source; refused while
    // another screen is presented or a session loads.
    bool presentControl(fw::ui::ViewController* control, QWidget* source);
    void permissions();
    void attachMenu();
    void updateControls();
    // The strip of pending attachments: one tile each, with a remove button.
    void updateManifest();
    QWidget* attachmentStack() const { return attachmentStack_; }
    // The bar buttons: session actions, the project's sessions, session files.
    void menu();
    void history();
    void sessionFiles();
    // Associates the chat's session with a project of the app (a sheet of
    // the projects; the opener's associate block does the move).
    void associateProject();
    // Takes the project fields of a session record handed in by an opener.
    void refreshProjectFields(const QVariantMap& session);
    // The share button of a header export row: the export's ZIP, or a word
    // that it is gone.
    void shareExport(const QString& job);
    void setAllFoldsExpanded(bool expanded);
    // Row actions: the long-press menu, the code viewer, editing and resending.
    std::vector<fw::ui::MenuAction> rowMenu(int row);
    void showCode(const QString& source, const QString& language);
    void editMessage(const QVariantMap& row);
    void resendEdited(const QVariantMap& row, const QString& text, fw::ui::ViewController* page);
    void resumeAnalysis();
    // A chat control an app action asked for ("open_model_controls",
    // "open_permissions", "choose_attachment"), performed once the screen can
    // show it.
    void performPendingChatControl();
    QString pendingChatControl() const { return pendingChatControl_; }
    // Continues a turn that ended because the app left the foreground, once,
    // when the app is active again.
    void scheduleBackgroundResume();
    bool autoResumePending() const { return autoResumePending_; }

    // Table source.
    int numberOfRows(fw::ui::ReusingTableView*) override { return int(displayed_.size()); }
    QString rowIdentity(fw::ui::ReusingTableView*, int row) override;
    QString heightKey(fw::ui::ReusingTableView*, int row) override;
    QWidget* cellForRow(fw::ui::ReusingTableView* table, int row) override;
    void didScroll(fw::ui::ReusingTableView*) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVariantMap& process(const QString& id, const QString& name);
    void approval(const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply);
    void appendAssistant(const QString& messageID, const QVariant& timestamp);
    void endTurn(const QVariantMap& event, bool error);
    void applyAppAction(const QString& action, const QVariantMap& result);
    void beginTurnTiming();
    void finishTurnTiming();
    void releaseActiveRun();
    void markActive();
    void startRun();
    void performSend(const QString& text, const QVariantList& resolved);
    quint64 preparationGeneration_ = 0;
    void showThumbnail(const QVariantMap& record, QLabel* view);
    QCache<QString, QImage> thumbnails_{6291456};
    void setStatus(const QString& text);
    void updateSend();
    void tick();
    void applyRows(quint64 epoch, const QVariantList& rows);
    QVariantMap connectionWithEffort();
    // The connection a chat runs with when none is chosen: its project's,
    // else the app's default (the session home and a chat of no project
    // take the default).
    QVariantMap defaultConnection() const;
    void refreshClocks();
    bool preparePermissionForRun(fw::Error* error);
    void remoteSessionChanged(const QVariantMap& info);
    void applyComposerLook();
public:
    // The input grows with its text from one line to eight.
    void updateInputHeight();
private:
    void placeBottomButton();
    // Opens or closes a displayed fold (closes it when it was open); the
    // toggled row keeps its place on screen.
    void changeFold(const QString& foldID, std::optional<bool> wasExpanded);
    void restyleCells();

    QVariantMap session_;
    QVariantList messages_;
    QVariantList processRecords_;
    QVariantMap analysisSummaries_;
    QVariantMap folds_;
    QVariantList displayed_;
    QVariantList attachments_;
    bool running_ = false;
    bool loading_ = false;
    qsizetype assistantIndex_ = -1;
    QString activeAssistantMessageID_;
    QString summaryText_;
    QVariantMap streamStatus_;
    QString statusText_;
    QString permissionMode_ = QStringLiteral("ask");
    bool permissionNeedsActivation_ = true;
    bool allowPush_ = false;
    bool allowDownload_ = false;
    void restorePermissionPreferences();
    void changePermission(const QString& mode, bool push, bool download);
    void refreshThinkingOverride();
    QString reasoningEffort_ = QStringLiteral("auto");
    QString interactionMode_ = QStringLiteral("develop");
    QVariantMap selectedConnection_;
    QPointer<fw::ui::ViewController> approvalController_;
    std::function<void()> pendingApproval_;

    QPointer<fw::ui::ReusingTableView> table_;
    QPointer<QPlainTextEdit> input_;
    QPointer<fw::ui::Button> send_;
    QPointer<fw::ui::Button> stopButton_;
    QPointer<HVAIControlButton> modelButton_;
    QPointer<fw::ui::Button> permissionButton_;
    QPointer<fw::ui::Button> attachButton_;
    QPointer<fw::ui::Button> bottom_;
    QPointer<QLabel> emptyState_;  // over the table while it has no rows
    QPointer<QWidget> attachmentScroll_;
    QPointer<QWidget> attachmentStack_;
    QPointer<QWidget> composer_;
    int styledFor_ = -1;
    QTimer* renderTimer_ = nullptr;
    bool dirtyRender_ = false;
    bool renderInFlight_ = false;
    bool selectingText_ = false;
    quint64 renderEpoch_ = 0;
    QElapsedTimer clock_;
    double lastClockRefresh_ = 0;
    double lastRenderCommit_ = -1;  // when rows were last installed (clock_ seconds)
    bool followBottom_ = true;
    std::optional<QVariantMap> pendingViewportAnchor_;
    QString viewportPreferredRow_;
    double viewportBottomSpace_ = 0;
    QString pendingLocateMessageID_;
    bool restoringScroll_ = false;
    double savedScroll_ = 0;
    int programmaticScroll_ = 0;
    QTimer* scrollSave_ = nullptr;
    QTimer* draftSave_ = nullptr;
    void scrollTable(const std::function<void()>& move);
    int rowCommits_ = 0;
    fw::ScopedObserver remoteObserver_;
    fw::ScopedObserver foregroundObserver_;
    fw::ScopedObserver backgroundObserver_;
    void foreground();
    void background();
    QString pendingChatControl_;
    bool autoResumePending_ = false;
    int autoResumeAttempts_ = 0;
    // This chat holds one mark in the live-run registry (taken when a turn
    // starts, given back once when it has ended).
    bool liveMarked_ = false;
};

// Entry functions other subsystems use; each takes the chat as a plain
// view controller and ignores anything that is not a chat.
fw::ui::ViewController* HVAIChatController(const QString& root, const QString& projectID,
                                           std::shared_ptr<HVProjectAIRuntime> runtime, HVAIChat::OpenFile openFile);
fw::ui::ViewController* HVAIConfigureChat(fw::ui::ViewController* chat, const QVariantMap& session, bool standalone,
                                          std::function<void(const QVariantMap&)> associate);
void HVAISetContextProvider(fw::ui::ViewController* chat,
                            std::function<void(const QString&, std::function<void(const QVariantMap&, const fw::Error&)>)> provider);
void HVAISetSessionOpener(fw::ui::ViewController* chat, std::function<void(const QVariantMap&)> opener);
void HVAISetProjectContext(fw::ui::ViewController* chat, QObject* owner, HVProjectAIRuntime::BridgeCallback bridge);
void HVAIAddContext(fw::ui::ViewController* chat, const QString& text, const QString& title);
void HVAIFlushOpenSession(const QString& projectID, const QString& sessionID);
// What the chat asks of the app shell, installed at launch (the shell links
// the chat, not the other way round): permission to post notifications, the
// "AI 处理完成" notice of a turn that ended while the app was not active, and
// the title the Linux runtime's terminals show for the session installed.
struct HVAIChatServices {
    std::function<void()> notificationsRequest;
    std::function<void(const QString& sessionID, const QString& title, const QString& projectID, bool success)> notifyCompletion;
    std::function<void(const QString& title, const QString& sessionID)> configureSessionTitle;
};
HVAIChatServices& HVAIChatServicesShared();

// The registries (tests).
QList<HVAIChat*> HVAIActiveChatList();
HVAIChat* HVAIOpenChat(const QString& projectID, const QString& sessionID);

// The model catalogue: one entry per model of every connection.
QString HVAIModelKey(const QVariantMap& connection);
QVariantList HVAIAvailableModels();
// The catalogue's entry for a model key, while the model is still offered.
std::optional<QVariantMap> HVAIAvailableModel(const QString& key);

}  // namespace hvai
