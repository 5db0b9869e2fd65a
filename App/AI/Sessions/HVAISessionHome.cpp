/*
 * Shows the AI sessions of one project, or of all when the scope is empty, and creates, renames,
 * pins, deletes, associates and exports them. reload() reads summaries on a serial queue, adds
 * project names and live state on the main queue, and filter() turns them into rows. Edits go to
 * the store on that same queue and are followed by a reload, so rows are not patched in place.
 * Opening and associating are left to callbacks. Export is separate from the list and works with
 * any view controller as its host.
 */
#include "App/AI/Sessions/HVAISessionHome.h"

#include "App/AI/Sessions/HVAISessionCell.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessionArchive.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ProgressOverlay.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>

using namespace fw::ui;
using fw::Str;
using hvai::AIAlert;
using hvai::AIBar;

namespace {

// The slot is created on first use and never deleted, so it can be set or called without regard to
// the order in which static objects are built and destroyed.
HVAISessionOpener& OpenerSlot() {
    static auto* opener = new HVAISessionOpener;
    return *opener;
}
HVAISessionAssociator& AssociatorSlot() {
    static auto* associator = new HVAISessionAssociator;
    return *associator;
}

// Tries "name", then "projectName", then a general word, so a menu item or row never has an empty
// project name.
QString ProjectDisplayName(const QVariantMap& entry) {
    QString name = Str(entry, QStringLiteral("name"));
    if (name.isEmpty()) name = Str(entry, QStringLiteral("projectName"));
    return name.isEmpty() ? QStringLiteral("项目") : name;
}

// A key may match either "id" or "projectID"; the first entry that fits wins.
std::optional<QVariantMap> FindProject(const QVariantList& projects, const QString& key) {
    for (const QVariant& p : projects) {
        const QVariantMap entry = p.toMap();
        if (Str(entry, QStringLiteral("id")) == key || Str(entry, QStringLiteral("projectID")) == key) return entry;
    }
    return std::nullopt;
}

// Stored as the integer 1 or 0 (older records hold a boolean).
bool Pinned(const QVariantMap& record) {
    return fw::Flag(record, QStringLiteral("pinned")) || fw::Num(record, QStringLiteral("pinned")) != 0;
}

// Store access and live run lookups both need this key. Records without a project belong to
// "general", so reading the raw field would miss their sessions.
QString StorageProject(const QVariantMap& record) {
    const QString p = Str(record, QStringLiteral("storageProjectID"));
    return p.isEmpty() ? QStringLiteral("general") : p;
}

}  // namespace

// One serial queue carries the list's reads and its edits. A reload queued after an edit therefore
// runs after it and sees the new state.
fw::DispatchQueue& HomeQueue() {
    static fw::SerialQueue* queue = new fw::SerialQueue(QStringLiteral("holvane.ai.home"));
    return *queue;
}

void HVAISetSessionOpener(HVAISessionOpener opener) { OpenerSlot() = std::move(opener); }
void HVAISetSessionAssociator(HVAISessionAssociator associator) { AssociatorSlot() = std::move(associator); }
// Does nothing until an opener has been set.
void HVAIOpenSession(ViewController* from, const QVariantMap& session, ViewController* editor) {
    if (OpenerSlot()) OpenerSlot()(from, session, editor);
}
void HVAIAssociateSession(ViewController* from, const QVariantMap& session, const QVariantMap& project) {
    if (AssociatorSlot()) AssociatorSlot()(from, session, project);
}

HVAISessionHome* HVAISessionHomeController(const QString& scope, HVAISessionHome::ProjectsCallback projects,
                                           HVAISessionHome::OpenCallback open, HVAISessionHome::AssociateCallback associate) {
    return new HVAISessionHome(scope, std::move(projects), std::move(open), std::move(associate));
}

HVAISessionHome::HVAISessionHome(const QString& s, ProjectsCallback p, OpenCallback o, AssociateCallback a)
    : TableViewController(TableStyle::InsetGrouped), scope(s), projects(std::move(p)), open(std::move(o)), associate(std::move(a)) {
    setTitle(scope.isEmpty() ? QStringLiteral("AI 会话") : QStringLiteral("项目 AI 会话"));
}

HVAISessionHome::~HVAISessionHome() {
    *alive_ = false;
    // The observer id is 0 if the page never loaded.
    if (importObserver_) fw::NotificationCenter::defaultCenter().removeObserver(importObserver_);
    // A page can be destroyed without first disappearing, so the timer is also stopped here.
    if (liveTimer_) liveTimer_->cancel();
}

void HVAISessionHome::viewDidLoad() {
    setTitle(scope.isEmpty() ? QStringLiteral("AI 会话") : QStringLiteral("项目 AI 会话"));
    tableView()->setDataSource(this);
    createButton = AIBar(QStringLiteral("square.and.pencil"), QStringLiteral("新建会话"), [this] { create(); });
    navigationItem()->setRightBarButtonItem(createButton);
    search = new SearchController(this);
    search->obscuresBackground = false;
    search->hidesWhenScrolling = false;
    search->searchBar()->setPlaceholderText(QStringLiteral("搜索标题、摘要或项目"));
    search->onUpdate = [this](SearchController*) { filter(); };
    navigationItem()->setSearchController(search);
    QPointer<HVAISessionHome> self(this);
    // An import adds sessions behind the page's back, so the list is read anew when one is
    // announced.
    importObserver_ = fw::NotificationCenter::defaultCenter().addObserver(
        hvai::LumbraSessionArchiveImported, QVariant(), fw::NotificationCenter::Delivery::Main, [self](const fw::Notification&) {
            if (self) self->reload();
        });
    reload();
}

void HVAISessionHome::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reload();
    // Stops a timer left from an earlier appearance; otherwise two would run side by side.
    if (liveTimer_) liveTimer_->cancel();
    QPointer<HVAISessionHome> self(this);
    // Live state is polled while the page is on screen. The tick compares flags and reloads only
    // on a difference, so an idle list costs little.
    liveTimer_ = fw::DispatchTimer::start(
        fw::DispatchQueue::main(), std::chrono::milliseconds(1000),
        [self] {
            if (self) self->refreshLiveIndicators();
        },
        std::chrono::milliseconds(1000));
}

void HVAISessionHome::viewWillDisappear(bool animated) {
    TableViewController::viewWillDisappear(animated);
    if (liveTimer_) liveTimer_->cancel();
    // No polling goes on off screen. The reload in viewWillAppear() catches up with what changed
    // meanwhile.
    liveTimer_.reset();
}

// Works in two steps: the store is read and narrowed to the scope on the home queue, then names
// and live flags are added on the main queue. The scope is copied first, so the worker does not
// read the page.
void HVAISessionHome::reload() {
    const quint64 mine = ++revision;
    const QString wanted = scope;
    QPointer<HVAISessionHome> self(this);
    HomeQueue().async([self, mine, wanted] {
        QVariantList summaries = hvai::HVAISessions::summaries(std::nullopt);
        if (!wanted.isEmpty()) {
            QVariantList kept;
            for (const QVariant& s : summaries) {
                const QVariantMap m = s.toMap();
                // The project a session was associated with counts before its workspace, and that
                // before the place it is stored. A session stored under "general" but associated
                // with "p1" is listed in the scope "p1" and not in "general".
                QString key = Str(m, QStringLiteral("associatedProjectID"));
                if (key.isEmpty()) key = Str(m, QStringLiteral("workspaceID"));
                if (key.isEmpty()) key = Str(m, QStringLiteral("storageProjectID"));
                if (key == wanted) kept.append(m);
            }
            summaries = kept;
        }
        fw::DispatchQueue::main().async([self, mine, summaries] {
            // Only the newest reload may fill the list. If number 7 returns after number 8 was
            // started, its older summaries are dropped.
            if (!self || self->revision != mine) return;
            // The callback belongs to the page, so it is called here, after the page is known to
            // exist, and not on the worker.
            const QVariantList entries = self->projects ? self->projects() : QVariantList();
            QVariantList copies;
            for (const QVariant& s : summaries) {
                QVariantMap copy = s.toMap();
                QString key = Str(copy, QStringLiteral("associatedProjectID"));
                if (key.isEmpty()) key = Str(copy, QStringLiteral("storageProjectID"));
                // Names are looked up at each reload, so a renamed project shows its current name.
                // If the project is not found, a "projectName" already in the summary stays.
                if (const auto project = FindProject(entries, key)) copy.insert(QStringLiteral("projectName"), ProjectDisplayName(*project));
                // What the row shows now; the live timer reloads when it changes.
                copy.insert(QStringLiteral("_shownLive"),
                            hvai::HVAISessionHasLiveRun(StorageProject(copy), Str(copy, QStringLiteral("id"))));
                copies.append(copy);
            }
            self->records = copies;
            self->filter();
        });
    });
}

// Fills "visible" from "records" and must run after each change to either the records or the
// search text, because the table reads only "visible".
void HVAISessionHome::filter() {
    const QString query = search ? search->text() : QString();
    if (query.isEmpty()) {
        visible = records;
    } else {
        visible.clear();
        for (const QVariant& r : records) {
            const QVariantMap m = r.toMap();
            // One matching field is enough, and the break keeps a session from being added twice
            // when title and summary both match.
            for (const char* key : {"title", "summary", "projectName"}) {
                const QVariant v = m.value(QLatin1String(key));
                // Values that are not strings are skipped and not converted, so a search for
                // digits cannot hit a stored number.
                if (fw::IsString(v) && v.toString().contains(query, Qt::CaseInsensitive)) {
                    visible.append(m);
                    break;
                }
            }
        }
    }
    if (visible.isEmpty()) {
        // An empty store or scope invites the user to start a session, while a search without hits
        // says just that.
        auto* label = new Label(records.isEmpty() ? QStringLiteral("从一个问题开始\n右上角新建会话，无需先创建项目") : QStringLiteral("没有匹配的会话"));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setObjectName(QStringLiteral("session-empty"));
        tableView()->setBackgroundView(label);
    } else {
        tableView()->setBackgroundView(nullptr);
    }
    tableView()->reloadData();
}

// Without a known name the row still tells a general session from one stored under a project.
QString HVAISessionHome::projectName(const QVariantMap& record) const {
    const QString name = Str(record, QStringLiteral("projectName"));
    if (!name.isEmpty()) return name;
    return StorageProject(record) == QLatin1String("general") ? QStringLiteral("普通会话") : QStringLiteral("项目会话");
}

TableCell HVAISessionHome::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    const QVariantMap record = visible.value(ip.row).toMap();
    cell.style = CellStyle::Subtitle;
    cell.text = Str(record, QStringLiteral("title"));
    if (cell.text.isEmpty()) cell.text = QStringLiteral("会话");
    // Asked afresh when the row is drawn. A live session shows a progress text in place of its
    // summary.
    const bool live = hvai::HVAISessionHasLiveRun(StorageProject(record), Str(record, QStringLiteral("id")));
    QString summary = Str(record, QStringLiteral("summary"));
    if (summary.isEmpty()) summary = QStringLiteral("尚未发送消息");
    // Line breaks in the summary become spaces, since the detail text uses a line break of its own
    // to part the summary from the project and time: "a\nb" is shown as "a b".
    summary.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (live) summary = QStringLiteral("正在处理… · 返回会话查看进度");
    // "updatedAt" is in seconds and may have a fraction; Qt takes milliseconds.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(fw::Num(record, QStringLiteral("updatedAt")) * 1000));
    const QString time = QLocale::system().toString(when, QLocale::ShortFormat);
    // The row is drawn by its own cell; the plain texts stay for reading
    // the row (accessibility, search of the table).
    cell.detail = summary + QStringLiteral("\n") + projectName(record) + QStringLiteral("  ") + time;
    cell.symbol = Pinned(record) ? QStringLiteral("pin.fill") : QStringLiteral("bubble.left.and.bubble.right");
    auto* content = new hvai::HVAISessionCell;
    content->configure(cell.text, summary, projectName(record), time, cell.symbol, live);
    cell.content = content;
    cell.accessibilityValue = cell.detail;
    cell.accessory = Accessory::DisclosureIndicator;
    // Built from the session id and not the row number, so it stays with the session when the
    // order changes.
    cell.accessibilityIdentifier = QStringLiteral("session-") + Str(record, QStringLiteral("id"));
    return cell;
}

void HVAISessionHome::didSelectRow(TableView* t, IndexPath ip) {
    t->deselectRow(ip, true);
    // The list may have become shorter since the row was drawn, so the row is checked before it is
    // used as an index.
    if (open && ip.row < visible.size()) open(visible[ip.row].toMap());
}

SwipeConfiguration HVAISessionHome::trailingActions(TableView*, IndexPath ip) {
    SwipeConfiguration config;
    // The first action is delete, and a long swipe must not set it off.
    config.performsFirstActionWithFullSwipe = false;
    const QVariantMap record = visible.value(ip.row).toMap();
    QPointer<HVAISessionHome> self(this);
    // Wraps an action so that it holds its own copy of the record. A reload that reorders the rows
    // meanwhile cannot turn it on another session.
    auto act = [self, record](std::function<void(HVAISessionHome*, const QVariantMap&)> f) {
        return [self, record, f](std::function<void(bool)> done) {
            // Reported as done at once: rename and delete only open a dialog and pinning ends
            // later on the queue, so there is no result to wait for.
            done(true);
            if (self) f(self, record);
        };
    };
    RowAction remove;
    remove.style = RowAction::Style::Destructive;
    remove.symbol = QStringLiteral("trash");
    remove.imageAccessibilityLabel = QStringLiteral("删除会话");
    remove.handler = act([](HVAISessionHome* p, const QVariantMap& r) { p->deleteSession(r); });
    RowAction rename;
    rename.symbol = QStringLiteral("pencil");
    rename.imageAccessibilityLabel = QStringLiteral("重命名");
    rename.handler = act([](HVAISessionHome* p, const QVariantMap& r) { p->renameSession(r); });
    const bool pinned = Pinned(record);
    RowAction pin;
    pin.symbol = pinned ? QStringLiteral("pin.slash") : QStringLiteral("pin");
    pin.imageAccessibilityLabel = pinned ? QStringLiteral("取消置顶") : QStringLiteral("置顶");
    // The new value follows from the state the button was drawn with, so the action does what its
    // label said. It is written as the integer 1 or 0, the form Pinned() reads.
    pin.handler = act([pinned](HVAISessionHome* p, const QVariantMap& r) { p->change({{"pinned", pinned ? 0 : 1}}, r); });
    config.actions = {remove, rename, pin};
    return config;
}

std::vector<MenuAction> HVAISessionHome::contextMenu(TableView*, IndexPath ip) {
    const QVariantMap record = visible.value(ip.row).toMap();
    const bool pinned = Pinned(record);
    QPointer<HVAISessionHome> self(this);
    // As with the swipe actions, each item keeps its own copy of the record and does nothing once
    // the page is gone.
    auto item = [self, record](const QString& title, const QString& symbol, std::function<void(HVAISessionHome*, const QVariantMap&)> f) {
        MenuAction a;
        a.title = title;
        a.symbol = symbol;
        a.handler = [self, record, f] {
            if (self) f(self, record);
        };
        return a;
    };
    return {item(pinned ? QStringLiteral("取消置顶") : QStringLiteral("置顶"), QStringLiteral("pin"),
                 [pinned](HVAISessionHome* p, const QVariantMap& r) { p->change({{"pinned", pinned ? 0 : 1}}, r); }),
            item(QStringLiteral("重命名"), QStringLiteral("pencil"), [](HVAISessionHome* p, const QVariantMap& r) { p->renameSession(r); }),
            item(QStringLiteral("关联项目"), QStringLiteral("folder.badge.plus"),
                 [](HVAISessionHome* p, const QVariantMap& r) { p->associateRecord(r); }),
            item(QStringLiteral("导出会话"), QStringLiteral("square.and.arrow.up"),
                 [](HVAISessionHome* p, const QVariantMap& r) { p->requestExport(r); }),
            item(QStringLiteral("删除会话"), QStringLiteral("trash"), [](HVAISessionHome* p, const QVariantMap& r) { p->deleteSession(r); })};
}

// Compares the present live state with the flag reload() stored for each visible row. When a run
// ends, live is false and the stored flag true, so one reload follows; it stores false, and the
// next tick finds nothing to do.
void HVAISessionHome::refreshLiveIndicators() {
    bool changed = false;
    for (const QVariant& v : visible) {
        const QVariantMap record = v.toMap();
        const bool live = hvai::HVAISessionHasLiveRun(StorageProject(record), Str(record, QStringLiteral("id")));
        const bool shownLive = record.value(QStringLiteral("_shownLive")).toBool();
        if (live != shownLive) changed = true;
    }
    if (changed) reload();
}

void HVAISessionHome::create() {
    const QString key = scope.isEmpty() ? QStringLiteral("general") : scope;
    // The project is looked up before the work is queued, since the callback belongs to the page
    // and should not run on the worker.
    const auto project = projects ? FindProject(projects(), key) : std::nullopt;
    // Blocked until the new record is back, so that a second tap cannot create another session.
    if (createButton) createButton->setEnabled(false);
    QPointer<HVAISessionHome> self(this);
    HomeQueue().async([self, key, project] {
        QVariantMap record = hvai::HVAISessions::create(key, QStringLiteral("新会话"));
        // For a known project the record also gets its name, root and association and is saved
        // again. Otherwise it stays as the store created it.
        if (project) {
            record.insert(QStringLiteral("projectName"), ProjectDisplayName(*project));
            record.insert(QStringLiteral("projectRoot"), Str(*project, QStringLiteral("root")));
            record.insert(QStringLiteral("associatedProjectID"), key);
            hvai::HVAISessions::save(record, key);
        }
        fw::DispatchQueue::main().async([self, record] {
            if (!self) return;
            if (self->createButton) self->createButton->setEnabled(true);
            // Reloads before opening, so the new session is already on its way into the list when
            // the user comes back.
            self->reload();
            if (self->open) self->open(record);
        });
    });
}

// Uses the record only to find the session. After a failure the list is reloaded as well, so that
// it shows what the store really holds.
void HVAISessionHome::change(const QVariantMap& changes, const QVariantMap& record) {
    QPointer<HVAISessionHome> self(this);
    const QString id = Str(record, QStringLiteral("id"));
    const QString project = StorageProject(record);
    HomeQueue().async([self, changes, id, project] {
        fw::Error error;
        // Only the changed fields are handed over, for example just "title". The row's record also
        // holds values made for display, such as "_shownLive", which do not belong in the store.
        const bool ok = hvai::HVAISessions::saveMetadata(changes, id, project, &error);
        fw::DispatchQueue::main().async([self, ok, error] {
            if (!self) return;
            if (!ok) AIAlert(self, QStringLiteral("保存未完成"), error.message);
            self->reload();
        });
    });
}

void HVAISessionHome::renameSession(const QVariantMap& record) {
    auto* alert = new AlertController(QStringLiteral("重命名会话"), QString());
    alert->addTextField([record](TextField* field) {
        field->setText(Str(record, QStringLiteral("title")));
        field->setClearButtonEnabled(true);
    });
    QPointer<HVAISessionHome> self(this);
    QPointer<AlertController> box(alert);
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    alert->addAction({QStringLiteral("保存"), AlertAction::Style::Default, [self, box, record] {
                          // The dialog or the page may be gone by the time the action runs; the
                          // text field can be read only while the dialog exists.
                          if (!self || !box) return;
                          const QString title = box->textFields().value(0)->text().trimmed();
                          // A title of spaces only is trimmed to nothing, and the old title is
                          // then kept.
                          if (!title.isEmpty()) self->change({{"title", title}}, record);
                      }});
    present(alert);
}

void HVAISessionHome::deleteSession(const QVariantMap& record) {
    auto* alert = new AlertController(QStringLiteral("删除这个会话？"), QStringLiteral("删除聊天记录与待发内容，不撤回代码、提交或已完成的操作。"));
    QPointer<HVAISessionHome> self(this);
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    // The id and project are taken from the copied record. Once confirmed, the removal is carried
    // out even if the page closes before the queue gets to it; only the reload needs the page.
    alert->addAction({QStringLiteral("删除"), AlertAction::Style::Destructive, [self, record] {
                          const QString id = Str(record, QStringLiteral("id"));
                          const QString project = StorageProject(record);
                          HomeQueue().async([self, id, project] {
                              hvai::HVAISessions::remove(id, project);
                              fw::DispatchQueue::main().async([self] {
                                  if (self) self->reload();
                              });
                          });
                      }});
    present(alert);
}

void HVAISessionHome::associateRecord(const QVariantMap& record) {
    const QVariantList entries = projects ? projects() : QVariantList();
    // Without projects the sheet would hold nothing but the cancel button, so the user is told how
    // to get one.
    if (entries.isEmpty()) return AIAlert(this, QStringLiteral("暂无本机项目"), QStringLiteral("请先在项目页面创建或导入工程。参考附件不授予修改权限。"));
    auto* sheet = new AlertController(QStringLiteral("关联项目"),
                                      QStringLiteral("关联后当前会话直接获得该工程的工具范围；不会创建新会话，原聊天、附件和工具结果都会保留。"),
                                      AlertController::Style::ActionSheet);
    QPointer<HVAISessionHome> self(this);
    for (const QVariant& p : entries) {
        const QVariantMap entry = p.toMap();
        sheet->addAction({ProjectDisplayName(entry), AlertAction::Style::Default, [self, record, entry] {
                              // The page passes the session and the chosen project on and changes
                              // nothing itself; storing the link is up to the callback.
                              if (self && self->associate) self->associate(record, entry);
                          }});
    }
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    present(sheet);
}

void HVAISessionHome::requestExport(const QVariantMap& record) { HVAISessionArchiveShare(this, record); }

// MARK: - Export

namespace {

// Presents when the page is free: nothing on it, not itself coming or
// going. A busy page is tried again every 50 ms for 3 seconds, then the
// user is told to close what is in the way.
void PresentExport(QPointer<ViewController> host, ViewController* vc, int attempt) {
    // The function owns the controller until it is presented. With no host, or one that is no
    // longer in a window, it is deleted here because nobody else would do so.
    if (!host || !host->window()) {
        delete vc;
        return;
    }
    // The choice in the export sheet may run while that sheet is still closing, so a following
    // alert often has to wait a moment.
    const bool busy = host->presentedViewController() || host->isBeingPresented() || host->isBeingDismissed();
    if (!busy) return host->present(vc);
    // Attempts 0 to 59 each wait once, which makes 60 waits of 50 ms; attempt 60 gives up.
    if (attempt < 60) {
        // Between two attempts the controller is not yet presented. If it is deleted in the
        // meantime, the retries end by themselves.
        QPointer<ViewController> next(vc);
        fw::DispatchQueue::main().after(std::chrono::milliseconds(50), [host, next, attempt] {
            if (next) PresentExport(host, next, attempt + 1);
        });
        return;
    }
    delete vc;
    ProgressOverlay* note = ProgressOverlay::showIn(host->view(), QStringLiteral("请关闭当前弹窗后重新导出"));
    note->hide(true, 3.0);
}

// Runs on the main thread up to the point where the archive is written. The "sessionExporting"
// property on the host marks an export in progress, so a second one from the same page is turned
// away.
void ExportSession(QPointer<ViewController> host, const QVariantMap& record, bool attachments) {
    if (!host || host->property("sessionExporting").toBool()) return;
    const QString project = StorageProject(record);
    const QString id = Str(record, QStringLiteral("id"));
    // Checked when the kind of export is chosen and not when the sheet opens, because a run can
    // begin while the sheet is up.
    if (hvai::HVAISessionHasLiveRun(project, id)) {
        auto* alert = new AlertController(QStringLiteral("会话正在运行"), QStringLiteral("请等待本轮回复结束后再导出，以保留完整的消息和工具结果。"));
        alert->addAction({QStringLiteral("好"), AlertAction::Style::Cancel});
        PresentExport(host, alert, 0);
        return;
    }
    // Set before the work is queued and cleared on the main queue before success and failure part
    // ways, so neither outcome leaves the host blocked.
    host->setProperty("sessionExporting", true);
    ProgressOverlay* overlay = ProgressOverlay::showIn(host->view(), QStringLiteral("正在导出会话…"));
    overlay->setDetail(attachments ? QStringLiteral("整理消息和本地附件，完成后打开分享") : QStringLiteral("整理聊天、思考和执行记录，不包含附件"));
    overlay->setObjectName(QStringLiteral("session-export-progress"));
    // The overlay can vanish together with the page, hence the guarded pointer that is tested
    // before hiding it.
    QPointer<ProgressOverlay> hud(overlay);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([host, hud, project, id, attachments] {
        fw::Error error;
        std::optional<QString> path;
        // The session is read from the store by id, since the record handed in may be just a list
        // summary. If it cannot be read, both the path and the error stay empty, and the alert
        // below falls back to its general text.
        if (const auto loaded = hvai::HVAISessions::loadSession(id, project))
            path = hvai::HVAISessionArchiveExportWithAttachments(*loaded, fw::AppPaths::containerRoot(), attachments, &error);
        fw::DispatchQueue::main().async([host, hud, path, error] {
            if (hud) hud->hide(true);
            // If the page was closed during the export there is nowhere to show a result, and the
            // block ends here.
            if (!host) return;
            host->setProperty("sessionExporting", false);
            if (!path) {
                auto* alert = new AlertController(QStringLiteral("导出失败"),
                                                  error.message.isEmpty() ? QStringLiteral("无法读取会话，请返回列表后重试。") : error.message);
                alert->addAction({QStringLiteral("好"), AlertAction::Style::Cancel});
                PresentExport(host, alert, 0);
                return;
            }
            auto* share = new fw::sys::ActivityViewController(QVariantList{*path});
            // The whole folder around the archive is removed once sharing ends: for x/e1/a that is
            // x/e1. The exporter must therefore give each archive a folder that holds nothing else
            // worth keeping.
            const QString folder = QFileInfo(*path).absolutePath();
            share->onComplete = [folder](const QString&, bool) {
                // Attachments can make the folder large, so it is deleted off the main thread.
                fw::DispatchQueue::global(fw::QoS::Utility).async([folder] { QDir(folder).removeRecursively(); });
            };
            PresentExport(host, share, 0);
        });
    });
}

}  // namespace

// Entry point for the list and for other pages. It returns at once while an export from the same
// host is running, so no second sheet opens. Both choices lead to ExportSession() and differ only
// in the attachments flag.
void HVAISessionArchiveShare(ViewController* host, const QVariantMap& record) {
    if (!host || host->property("sessionExporting").toBool()) return;
    auto* sheet = new AlertController(QStringLiteral("导出会话"), QStringLiteral("两种方式均保留已保存的聊天、思考和工具执行记录，可重新导入 Lumbra。"),
                                      AlertController::Style::ActionSheet);
    // The sheet may outlive the page, so the actions hold a guarded pointer and ExportSession()
    // checks it again.
    QPointer<ViewController> page(host);
    sheet->addAction({QStringLiteral("仅会话（不含附件）"), AlertAction::Style::Default, [page, record] { ExportSession(page, record, false); }});
    sheet->addAction({QStringLiteral("会话及附件"), AlertAction::Style::Default, [page, record] { ExportSession(page, record, true); }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    PresentExport(host, sheet, 0);
}
