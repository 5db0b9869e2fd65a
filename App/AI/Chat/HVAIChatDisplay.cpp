// The display pipeline: run state becomes display rows off the main thread,
// rows are installed with the viewport kept where the user looks, folds
// open and close, and the view can jump to a message.
#include "App/AI/Chat/HVAIChat.h"

#include "App/AI/Chat/HVAIChatShared.h"
#include "App/AI/Chat/HVAICodeCard.h"
#include "App/AI/Chat/HVAIConversationTimeline.h"
#include "App/AI/Chat/HVAIMarkdown.h"
#include "App/AI/Chat/HVAIMessageBlocks.h"
#include "App/AI/Chat/HVAIMessageCell.h"
#include "App/AI/Chat/HVAITextEffects.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Sessions/HVAISentAttachments.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/NavigationController.h"

#include <QHash>
#include <QTimer>

namespace hvai {

using namespace fw::ui;

namespace {

// The view shows the content's end, give or take `slack` points (the
// bottom inset does not count as content).
bool NearEnd(const fw::ui::ReusingTableView* table, double slack) {
    // With 1000 points of content in a 600 point view and a slack of 50, an offset of 350 counts
    // as the end and 349 does not. Content shorter than the view counts as being at its end too.
    return table->contentOffset() + table->viewport()->height() >= table->contentHeight() - slack;
}

// The three texts are joined so that heightKey can hash them together: a change in one of them
// gives the row a new key.
QString RowText(const QVariantMap& row) {
    return fw::Str(row, "content") + fw::Str(row, "display") + fw::Str(row, "foldTitle");
}

}  // namespace

// One pass either rebuilds the rows or refreshes the clocks, not both. The dirtyRender_ mark
// survives an early return, so a change that arrives while the chat is hidden is picked up by a
// later pass.
void HVAIChat::tick() {
    // Nothing is laid out for a screen nobody sees; the display stays stale
    // and is rebuilt when the chat or the app comes back.
    if (!view()->isVisible() || fw::sys::Application::shared().state() != fw::sys::Application::State::Active) return;
    // While a reply streams, installs are spaced by its length so a long
    // reply is not laid out again at every fragment.
    qsizetype length = 0;
    if (running_ && !activeAssistantMessageID_.isEmpty()) {
        // The reply that streams is the newest message of its id: looked
        // for from the end, so a long transcript is not walked every tick.
        for (qsizetype i = messages_.size() - 1; i >= 0; --i) {
            const QVariantMap m = fw::Dict(messages_[i]);
            if (fw::Str(m, "messageID") != activeAssistantMessageID_) continue;
            length = fw::Str(m, "content").size();
            break;
        }
    }
    // Seconds between installs, by reply length: 1999 characters give 0.2, 2000 give 0.35, 16000
    // give 0.55 and 64000 or more give 0.85. Without a streaming reply the length stays 0.
    const double spacing = length < 2000 ? 0.2 : length < 16000 ? 0.35 : length < 64000 ? 0.55 : 0.85;
    const double now = clock_.elapsed() / 1000.0;
    // A rebuild waits while an earlier one is being prepared and while the user selects text,
    // since an install reloads the table under the selection. The spacing holds during a run only:
    // a 5000 character reply installed at 10.0 s is next installed at 10.35 s or later. A negative
    // lastRenderCommit_ lets the rebuild through at once.
    if (dirtyRender_ && !renderInFlight_ && !selectingText_ && (!running_ || lastRenderCommit_ < 0 || now - lastRenderCommit_ >= spacing)) {
        // Cleared before the rebuild takes its copy of the state, so an event that arrives while
        // rows are being prepared marks the display stale again and gets a pass of its own.
        dirtyRender_ = false;
        rebuildDisplay();
        return;
    }
    // Reached also when a stale display has to wait, so running times keep moving between
    // installs, at most about five times a second.
    if (running_ && clock_.elapsed() / 1000.0 - lastClockRefresh_ >= 0.2) refreshClocks();
}

// Recomputes the times in displayed_ without reloading the table. Visible fold cells are updated
// in place; a row off screen shows its new time when cellForRow reads displayed_ for it.
void HVAIChat::refreshClocks() {
    if (!table_) return;
    lastClockRefresh_ = clock_.elapsed() / 1000.0;
    const QVariantList timed = HVAIConversationTimed(displayed_, fw::Dict(session_, "turnTimings"), fw::TimeIntervalSince1970());
    // The table addresses displayed_ by index, so a list of another length would put its rows out
    // of step with those laid out. Such a list is dropped until the next install.
    if (timed.size() != displayed_.size()) return;
    displayed_ = timed;
    for (int row : table_->visibleRows()) {
        const QVariantMap r = fw::Dict(displayed_[row]);
        if (r.contains("foldID"))
            if (auto* cell = qobject_cast<HVAIMessageCell*>(table_->cellForRowIfVisible(row))) cell->refreshClock(r);
    }
}

namespace {

// A copy of the chat's state taken by rebuildDisplay, so the preparation queue does not read
// members the main thread may be changing. Qt's containers share their data until one side writes,
// which keeps the copy cheap.
struct RowInputs {
    QVariantList messages, records;
    QVariantMap summaries, folds, timings;
    QString summaryText, status, active;
    bool pending = false, running = false, thinkingLive = false, thinkingWaiting = false, autoExpand = true;
};

// Each of the four passes takes the rows of the one before, so their order matters: status and
// times are applied to rows that are already grouped. The loop then marks the live rows and splits
// assistant text into blocks.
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
        // With an active id of a1 this matches the fold summary-a1, so older summaries are not
        // shown as live.
        if (in.thinkingLive && fw::Str(row, "foldID") == QStringLiteral("summary-") + in.active) {
            row["thinkingLive"] = true;
            row["thinkingWaiting"] = in.thinkingWaiting;
            // An entry in folds, open or closed, is the user's own choice and wins over automatic
            // opening. Testing the value instead of the key would reopen a summary the user had
            // closed.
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
                // The return values are dropped; the parsing and tokenising run here, off the main
                // thread, and the blocks themselves travel with the row as renderBlocks.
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

// Completes the tool records, copies the state and queues the preparation; the new rows arrive
// later through applyRows. Callers reach it directly when a change should not wait for the spacing
// kept by tick. Without a table it does nothing.
void HVAIChat::rebuildDisplay() {
    if (!table_) return;
    // A tool result the transcript holds without one in its call's record
    // (a session another client wrote, a record cut short) is still shown:
    // the message's content becomes the recorded result. A message naming
    // no call has no record to find again, so it is left to the transcript.
    // The first record of an id is the one the lookup finds.
    QHash<QString, bool> hasResult;
    for (const QVariant& v : processRecords_) {
        const QVariantMap record = fw::Dict(v);
        const QString id = fw::Str(record, "id");
        if (!hasResult.contains(id)) hasResult.insert(id, record.contains("result"));
    }
    for (const QVariant& v : messages_) {
        const QVariantMap m = fw::Dict(v);
        const QString id = fw::Str(m, "tool_call_id");
        // An unknown id and a record without a result both read as false here, so process either
        // adds a record or finds the existing one to complete.
        if (fw::Str(m, "role") != QLatin1String("tool") || id.isEmpty() || hasResult.value(id)) continue;
        QVariantMap& record = process(id, QStringLiteral("工具结果"));
        record["result"] = fw::Str(m, "content");
        record["status"] = QStringLiteral("recorded");
        // Noted at once, so a second tool message with the same call id does not overwrite the
        // result taken from the first.
        hasResult.insert(id, true);
    }
    RowInputs in;
    in.messages = messages_;
    in.records = processRecords_;
    in.summaries = analysisSummaries_;
    // The single summary text is a fallback for when no summary is filed under a message id;
    // passing both would offer the timeline the same text twice.
    in.summaryText = analysisSummaries_.isEmpty() ? summaryText_ : QString();
    in.folds = folds_;
    in.timings = fw::Dict(session_, "turnTimings");
    in.status = statusText_;
    in.active = activeAssistantMessageID_;
    in.pending = running_ || loading_;
    in.running = running_;
    // The second test compares the status wording that handleEvent sets for analysis_summary.
    // Changing that text in one place alone would stop the summary from being shown as live.
    in.thinkingLive = running_ && !activeAssistantMessageID_.isEmpty() &&
                      (fw::Str(streamStatus_, "phase") == QLatin1String("reasoning") || statusText_ == QStringLiteral("正在分析"));
    in.thinkingWaiting = fw::Flag(streamStatus_, "waiting");
    const QVariant pref = fw::Defaults::standard().object(QStringLiteral("chat.autoExpandThinking"));
    in.autoExpand = pref.isValid() ? fw::Flag(pref) : true;
    // Each rebuild takes a new number, and applyRows accepts the latest one alone. If rebuilds 7
    // and 8 overlap, the rows of 7 are dropped when they arrive and those of 8 are installed.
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
    // The empty block waits its turn behind preparation already queued, so the matching applyRows
    // has been posted when the main queue is drained. In the other order the drain could run
    // before the rows exist. No rebuild is started here.
    AIMarkdownQueue().sync([] {});
    fw::drainMainQueue();
}

void HVAIChat::restyleCells() {
    if (!table_) return;
    // Cells built before the chat reached its window resolved their colours
    // for another style; the kit's kept colours follow the one shown now.
    const int style = int(fw::ui::effectiveStyle(table_));
    // applyRows comes through here on each install, so an unchanged style has to end in one
    // comparison.
    if (style == styledFor_) return;
    styledFor_ = style;
    fw::ui::refreshStyle(table_);
    for (auto* cell : table_->findChildren<HVAIMessageCell*>()) cell->restyle();
    applyComposerLook();
}

void HVAIChat::applyRows(quint64 epoch, const QVariantList& rows) {
    // renderInFlight_ stays set here, because the newer rebuild that made these rows stale is
    // still on its way.
    if (epoch != renderEpoch_) return;
    // Cleared before the table is checked, or a chat whose view went away meanwhile would hold
    // back later rebuilds in tick.
    renderInFlight_ = false;
    if (!table_) return;  // the view went with its window
    restyleCells();
    const int kept = table_->contentOffset();
    std::optional<QVariantMap> anchor = pendingViewportAnchor_;
    // Taken while displayed_ still matches the table's layout, so before the new rows are stored.
    // An anchor left by a fold change has precedence; following the end or restoring a saved
    // position needs none.
    if (!anchor && !followBottom_ && !restoringScroll_) anchor = captureViewport();
    pendingViewportAnchor_.reset();
    viewportPreferredRow_.clear();
    displayed_ = rows;
    scrollTable([&] { table_->reloadData(); });
    if (emptyState_) {
        emptyState_->setText(standalone ? QStringLiteral("从一个问题开始\n\n可读取附件、创建或克隆项目\n项目操作按所选权限执行")
                                        : QStringLiteral("从一个问题开始\n\n问答分析 · 开发先预览再修改"));
        emptyState_->setVisible(displayed_.isEmpty());
    }
    ++rowCommits_;
    lastRenderCommit_ = clock_.elapsed() / 1000.0;
    // The saved position is used for one install and clamped to the new content: a saved 900 with
    // 1000 points of content in a 400 point view becomes 600, and content shorter than the view
    // gives 0.
    if (restoringScroll_) {
        const double most = std::max(0.0, table_->contentHeight() - table_->viewport()->height());
        scrollTable([&] { table_->setContentOffset(int(std::clamp(savedScroll_, 0.0, most))); });
        restoringScroll_ = false;
    } else if (followBottom_) {
        jumpBottom();
    } else {
        restoreViewport(anchor, kept);
    }
    // Runs after the other positioning so that the jump wins. The key may be a message id or a row
    // id. If no row matches, it stays pending and is tried again at the next install.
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
    // Sorted so that the first valid row is the topmost one on screen, which is the anchor unless
    // the preferred row is visible too.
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

// Scrolls so that the anchored row returns to its old distance from the top of the view. A row at
// 500 seen from offset 480 has a screenY of 20; if it now starts at 700, the target is 680.
// Without an anchor, or when its row is gone, the old offset is used.
void HVAIChat::restoreViewport(const std::optional<QVariantMap>& anchor, int fallback) {
    if (!table_) return;
    double target = fallback;
    if (anchor) {
        for (int i = 0; i < displayed_.size(); ++i) {
            if (fw::Str(fw::Dict(displayed_[i]), "rowID") != fw::Str(*anchor, "rowID")) continue;
            const double top = table_->offsetOfRow(i);
            const double height = table_->offsetOfRow(i + 1) - top;
            // Negative when the row began above the view. If a 300 point row at -200 shrinks to
            // 100 points, the value is raised to -60, which leaves its last 40 points showing.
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
    // A target of 900 in a 600 point view with 1300 points of content and a base inset of 50 needs
    // 150 more. The base leaves out the room added last time, so that room is replaced and does
    // not pile up.
    const double needed = target + table_->viewport()->height() - table_->contentHeight() - base;
    viewportBottomSpace_ = std::max(needed, 0.0);
    // The inset grows before the offset is set, so the room exists when the table is asked to
    // scroll into it.
    table_->setBottomInset(int(std::ceil(base + viewportBottomSpace_)));
    scrollTable([&] { table_->setContentOffset(int(std::lround(std::max(target, 0.0)))); });
    if (bottom_ && NearEnd(table_, 50)) bottom_->hide();
}

QString HVAIChat::rowIdentity(ReusingTableView*, int row) {
    const QVariantMap r = fw::Dict(displayed_.value(row));
    return fw::Str(r, "rowID");
}

// Whatever can change a row's height has to be part of this key, or a height kept under it would
// no longer fit. A closed row with two attachments ends in #02, an open one without attachments in
// #10.
QString HVAIChat::heightKey(ReusingTableView*, int row) {
    const QVariantMap r = fw::Dict(displayed_.value(row));
    return fw::Str(r, "rowID") + QLatin1Char('#') + QString::number(qHash(RowText(r))) + QLatin1Char('#') +
           (fw::Flag(r, "expanded") ? QLatin1Char('1') : QLatin1Char('0')) + QString::number(fw::Arr(r, "attachments").size());
}

QWidget* HVAIChat::cellForRow(ReusingTableView* table, int row) {
    // A reused cell still carries the callbacks of its former row, so they are replaced here
    // before configure fills in the new content. The callbacks hold the chat weakly because a cell
    // may outlive it.
    auto* cell = static_cast<HVAIMessageCell*>(table->dequeueReusableCell(QStringLiteral("message"), row));
    const QVariantMap r = fw::Dict(displayed_.value(row));
    QPointer<HVAIChat> weak(this);
    const QString foldID = fw::Str(r, "foldID");
    const bool expanded = fw::Flag(r, "expanded");
    // Keeps the fold state this cell was built with, so a tap reverses what the user saw even if
    // displayed_ has changed since.
    cell->toggleFold = [weak, foldID, expanded] {
        if (weak) weak->toggleFold(foldID, expanded);
    };
    cell->openFile = [weak](const QString& path, int line) {
        if (weak && weak->openFile) weak->openFile(path, line);
    };
    cell->shareExport = [weak](const QString& job) {
        if (weak) weak->shareExport(job);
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
    // Coming within 50 points of the end turns following back on, and moving further away turns it
    // off, so a streaming reply does not pull a reader down.
    followBottom_ = NearEnd(table_, 50);
    if (bottom_) bottom_->setVisible(!followBottom_ && !displayed_.isEmpty());
    // Wheel and scroll-bar moves come in bursts: save once they pause.
    if (!scrollSave_) {
        scrollSave_ = new QTimer(this);
        scrollSave_->setSingleShot(true);
        scrollSave_->setInterval(500);
        QObject::connect(scrollSave_, &QTimer::timeout, this, [this] { persist(); });
    }
    // Starting a running timer restarts it, so a burst leads to one save, 500 ms after its last
    // move.
    scrollSave_->start();
}

void HVAIChat::toggleFold(const QString& foldID, bool shownExpanded) { changeFold(foldID, shownExpanded); }

void HVAIChat::toggleFoldID(const QString& foldID) { changeFold(foldID, std::nullopt); }

void HVAIChat::changeFold(const QString& foldID, std::optional<bool> wasExpanded) {
    if (foldID.isEmpty()) return;
    for (const QVariant& v : displayed_) {
        const QVariantMap r = fw::Dict(v);
        if (fw::Str(r, "foldID") != foldID) continue;
        // The toggled row stays where it is on screen.
        viewportPreferredRow_ = fw::Str(r, "rowID");
        // Captured from the old layout, after the preferred row is set and before the rebuild, so
        // that applyRows can put this row back where it was.
        pendingViewportAnchor_ = captureViewport();
        // Stores the opposite of the state shown. The entry also ends automatic opening for this
        // fold, because PrepareRows checks whether the key exists.
        folds_[foldID] = wasExpanded.value_or(fw::Flag(r, "expanded")) ? 0 : 1;
        break;
    }
    // With following left on, applyRows would jump to the end and ignore the anchor just taken.
    followBottom_ = false;
    rebuildDisplay();
    persist();
}

void HVAIChat::jumpBottom() {
    // The extra room from restoreViewport is removed first; otherwise the jump could end on blank
    // space below the last row.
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
        // Follows the latest user message up to and including the target, since the turn's fold is
        // named after the message that began it.
        if (fw::Str(m, "role") == QLatin1String("user")) user = fw::Str(m, "messageID");
        if (fw::Str(m, "messageID") == messageID) {
            found = true;
            break;
        }
    }
    if (!found || messageID.isEmpty()) return;
    QString key = QStringLiteral("message-") + messageID;
    // A reply with tool records is located by the row of its first record; other messages keep the
    // key made from their own id.
    for (const QVariant& v : processRecords_) {
        const QVariantMap r = fw::Dict(v);
        if (fw::Str(r, "assistantMessageID") != messageID) continue;
        key = QStringLiteral("process-") + fw::Str(r, "id");
        break;
    }
    // Opens the turn, so the target is not hidden inside a closed fold when applyRows looks for
    // its row.
    if (!user.isEmpty()) folds_[QStringLiteral("turn-") + user] = true;
    followBottom_ = false;
    pendingLocateMessageID_ = key;
    dirtyRender_ = true;
    rebuildDisplay();
}

}  // namespace hvai
