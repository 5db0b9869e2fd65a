// The source-control page: state, loading, the one-operation runner and the
// table (sections and rows).

#include "App/Git/HVGitPanel.h"

#include "App/Git/FWKGitAutomation.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Git/HVGitKit.h"
#include "App/Git/HVGitSettings.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <QFileInfo>
#include <QVBoxLayout>

namespace fwk {

using namespace fw::ui;

namespace {

// The common look of the rows; callers change single properties afterwards. Eliding in the middle
// keeps both ends of a long path readable, and the four detail lines leave room for details that
// contain a line break.
TableCell Row(const QString& title, const QString& detail, const QString& symbol) {
    TableCell c;
    c.style = CellStyle::Subtitle;
    c.text = title;
    c.detail = detail;
    c.symbol = symbol;
    c.textFont = preferredFont(TextStyle::Subheadline);
    c.detailFont = preferredFont(TextStyle::Caption1);
    c.textElide = Qt::ElideMiddle;
    c.detailLines = 4;
    c.accessory = Accessory::DisclosureIndicator;
    return c;
}

// Cuts a commit message to its subject: "Fix\n\nBody" gives "Fix". Text without a line break is
// returned whole.
QString FirstLine(const QString& text) {
    const int at = text.indexOf(QLatin1Char('\n'));
    return at < 0 ? text : text.left(at);
}

}  // namespace

HVGitPanel::HVGitPanel(TableStyle style) : TableViewController(style) {}

HVGitPanel::~HVGitPanel() {
    // The observer is registered in viewDidLoad(), so a page whose view was never loaded has
    // nothing to remove.
    if (observing_) fw::NotificationCenter::defaultCenter().removeObserver(observer_);
}

// Gives the page its own engine for the root and leaves mode empty, which makes it a main page
// rather than a list. A caller that wants the advanced page must set the flag before the view
// loads, since the title is chosen there.
HVGitPanel* FWKGitController(const QString& root, std::function<void()> changed) {
    auto* page = new HVGitPanel(TableStyle::InsetGrouped);
    page->git = std::make_shared<FWKGitService>(root);
    page->changed = std::move(changed);
    return page;
}

QVariantList HVGitPanel::files() const { return fw::Arr(snapshot, "files"); }

// False without a navigation controller; reload() then neither draws at once nor reports a
// failure.
bool HVGitPanel::isTop() const {
    NavigationController* nav = navigationController();
    return nav && nav->topViewController() == this;
}

// ---- set-up and appearance

QWidget* HVGitPanel::makeGuide() {
    // List pages have no guide; the null goes to the table as its header, both at loading and
    // after an operation.
    if (!mode.isEmpty()) return nullptr;
    return GitGuide(QStringLiteral("你的代码，随时留一份"),
                    {QStringLiteral("保存本机版本：保留能回看的历史记录"), QStringLiteral("上传到远程仓库：备份已保存的版本"),
                     QStringLiteral("下载仓库更新：取回仓库里的新代码")});
}

void HVGitPanel::viewDidLoad() {
    Theme(this);
    if (!mode.isEmpty()) setTitle(mode);
    else setTitle(advanced ? QStringLiteral("高级 Git 操作") : QStringLiteral("项目版本与远程仓库"));
    setBackgroundColor(view(), Color::systemGroupedBackground());
    tableView()->setDataSource(this);
    restoreItems();
    // The notification centre keeps the callback, so it holds a guarded pointer instead of the
    // bare page.
    QPointer<HVGitPanel> self(this);
    observer_ = fw::NotificationCenter::defaultCenter().addObserver(
        kFWKGitArchiveChanged, QVariant(), fw::NotificationCenter::Delivery::Main, [self](const fw::Notification& n) {
            if (self) self->archiveChanged(n);
        });
    observing_ = true;
    createProgress();
    tableView()->setTableHeaderView(makeGuide());
    FitGitGuide(tableView());
}

// Also undoes the cancel button that lock() puts in place. The menu button looks at advanced when
// tapped, not when it is built.
void HVGitPanel::restoreItems() {
    navigationItem()->setRightBarButtonItems(
        {Icon(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新"), [this] { reload(); }),
         Icon(QStringLiteral("ellipsis.circle"), QStringLiteral("更多操作"), [this] {
             if (advanced) menu();
             else basicMenu();
         })});
}

// Builds a new header for each operation and replaces all three pointers, so run() must call this
// before it sets the title and the value.
void HVGitPanel::createProgress() {
    // Owned by the page's view until the table takes it as its header.
    auto* header = new QWidget(view());
    header->hide();
    header->resize(320, 76);
    header->setFixedHeight(76);
    auto* stack = new QVBoxLayout(header);
    stack->setContentsMargins(20, 0, 20, 0);
    stack->setSpacing(8);
    stack->addStretch(1);
    auto* label = new Label(QString(), header);
    label->setTextStyle(TextStyle::Footnote);
    label->setTextColor(Color::secondaryLabel());
    label->setNumberOfLines(2);
    stack->addWidget(label);
    auto* bar = new QProgressBar(header);
    // Matches the fraction times 1000 that run() writes: 0.256 becomes 256.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    stack->addWidget(bar);
    stack->addStretch(1);
    // An earlier header is deleted here only when the table is not showing it.
    if (progressHeader_ && progressHeader_ != tableView()->tableHeaderView()) progressHeader_->deleteLater();
    progressHeader_ = header;
    progressLabel_ = label;
    progressBar_ = bar;
}

void HVGitPanel::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    if (NavigationController* nav = navigationController()) nav->setToolbarHidden(true, false);
}

// Draws data that arrived while the page could not be drawn, then asks for newer data. During an
// operation the load is left out.
void HVGitPanel::viewDidAppear(bool) {
    if (refreshPending) {
        refreshPending = false;
        redraw();
    }
    if (!busy) reload();
}

// A page merely covered by a pushed one is still in the stack, so its operation goes on.
void HVGitPanel::viewWillDisappear(bool) {
    NavigationController* nav = navigationController();
    // Leaving the stack stops a transfer or clone still running on the engine.
    if (git && (!nav || !nav->viewControllers().contains(this))) git->setCancelled(true);
}

void HVGitPanel::viewDidLayoutSubviews() {
    FitGitGuide(tableView());
    GitEnableLinks(tableView()->tableHeaderView());
}

void HVGitPanel::redraw() { tableView()->reloadData(); }

// ---- loading

void HVGitPanel::reload() {
    // Reads on the service queue, then compares and draws on the main queue. Only one load runs at
    // a time, and a call made during a load or an operation is dropped, not queued.
    if (busy || refreshing || !git) return;
    refreshing = true;
    QPointer<HVGitPanel> self(this);
    // The background block works on copies of the engine pointer and the mode and leaves the page
    // alone. The shared pointer keeps the engine alive even if the page goes away meanwhile.
    auto engine = git;
    const QString kind = mode;
    FWKGitService::queue().async([self, engine, kind] {
        fw::Error error;
        QVariant result;
        if (kind == QStringLiteral("提交历史")) {
            if (auto list = engine->history(&error)) result = *list;
        } else if (kind == QStringLiteral("分支")) {
            if (auto list = engine->branches(&error)) result = *list;
        } else if (kind == QStringLiteral("合并冲突")) {
            if (auto list = engine->conflicts(&error)) result = *list;
        } else if (QFileInfo::exists(engine->root() + QStringLiteral("/.git")) ||
                   QFileInfo(engine->root() + QStringLiteral("/.git")).isSymLink()) {
            // The condition accepts a .git file as well as a directory. The symlink test is there
            // because exists() follows links and reports one with a missing target as absent.
            if (auto status = engine->status(&error)) result = *status;
        } else {
            // An empty map stands for "no repository yet"; the table then offers the single row
            // that creates one.
            result = QVariantMap();
        }
        fw::DispatchQueue::main().async([self, result, error] {
            if (!self) return;
            HVGitPanel* page = self;
            // Cleared ahead of every return below; left set, it would block all later loads and
            // row taps.
            page->refreshing = false;
            if (error) {
                // A failure on a covered page is not shown, and the old data stays in place.
                if (page->isTop()) page->showFailure(error);
                return;
            }
            // An operation began while this was loading, so the result may describe the state
            // before it and is not stored.
            if (page->busy) {
                page->refreshPending = true;
                return;
            }
            bool equal;
            if (page->mode.isEmpty()) {
                const QVariantMap next = result.toMap();
                // Equal data needs no redraw. The section check covers the first load: a folder
                // without .git yields {}, the snapshot also starts as {}, and the table must still
                // be filled while it reports no sections.
                equal = next == page->snapshot && page->tableView()->numberOfSections() > 0;
                page->snapshot = next;
            } else {
                const QVariantList next = result.toList();
                equal = next == page->items && page->tableView()->numberOfSections() > 0;
                page->items = next;
            }
            if (equal) return;
            NavigationController* nav = page->navigationController();
            const bool transition = nav && nav->isTransitionRunning();
            // Rows are rebuilt only on the visible page and not in the middle of a transition; the
            // new data is already stored either way.
            if (page->isTop() && !transition) {
                page->redraw();
                return;
            }
            // viewDidAppear() picks this up, or the transition callback below, whichever comes
            // first.
            page->refreshPending = true;
            if (transition && nav->transitionCoordinator()) {
                nav->transitionCoordinator()->animateAlongside([self](bool) {
                    fw::DispatchQueue::main().async([self] {
                        // Everything is tested again because the state may have changed by now;
                        // viewDidAppear() may have drawn already and cleared the flag.
                        if (self && self->refreshPending && !self->busy && self->isTop()) {
                            self->refreshPending = false;
                            self->redraw();
                        }
                    });
                });
            }
        });
    });
}

void HVGitPanel::archiveChanged(const fw::Notification& note) {
    // Compares root paths, not engines, so pages with separate engines for one project each
    // respond. During an operation the notice is ignored; mutate() loads again after success.
    if (git && note.object.toString() == git->root() && !busy) reload();
}

// ---- the runner

void HVGitPanel::lock(bool locked) {
    // While locked, rows cannot be tapped, the back button is hidden and cancelling is the only
    // bar button.
    tableView()->setEnabled(!locked);
    navigationItem()->setHidesBackButton(locked);
    if (locked) {
        navigationItem()->setRightBarButtonItems(
            {Icon(QStringLiteral("xmark.circle"), QStringLiteral("取消 Git 操作"), [this] { cancel(); })});
    } else {
        restoreItems();
    }
}

// Runs one operation at a time: work on the service queue, then done on the main queue. While
// another is running the call returns without using either function. If work reports an error, the
// failure is shown and done is not called.
void HVGitPanel::run(const QString& title, Work work, Done done) {
    if (busy || !git) return;
    busy = true;
    // Clears a cancellation left from an earlier operation or from a page that left the stack;
    // otherwise the new work would start with the flag set.
    git->setCancelled(false);
    createProgress();
    progressLabel_->setText(title);
    progressBar_->setValue(0);
    tableView()->setTableHeaderView(progressHeader_);
    lock(true);
    QPointer<HVGitPanel> self(this);
    git->setProgress([self](const QString& text, double fraction) {
        fw::DispatchQueue::main().async([self, text, fraction] {
            // Progress hops to the main queue and may arrive late; once busy is false it is
            // dropped, so it cannot touch a finished header.
            if (!self || !self->busy || !self->progressLabel_) return;
            self->progressLabel_->setText(text);
            self->progressBar_->setValue(int(fraction * 1000));
        });
    });
    auto engine = git;
    FWKGitService::queue().async([self, engine, work, done] {
        fw::Error error;
        // Without a work function the result is an invalid QVariant and done still runs.
        const QVariant result = work ? work(&error) : QVariant();
        fw::DispatchQueue::main().async([self, engine, result, error, done] {
            if (!self) return;
            HVGitPanel* page = self;
            // Reset before done runs, because done may call reload() or run() again and both
            // return at once while busy.
            page->busy = false;
            engine->setProgress({});
            page->lock(false);
            // The guide is a fresh widget at its provisional size, so it has to be fitted again.
            // On a list page the header is null and the fitting does nothing.
            page->tableView()->setTableHeaderView(page->makeGuide());
            FitGitGuide(page->tableView());
            if (error) {
                page->showFailure(error);
                return;
            }
            if (done) done(result);
        });
    });
}

// For work that changes the repository. Success is judged by the error, not by the returned bool;
// then the owner's changed callback runs before the page loads its new state.
void HVGitPanel::mutate(const QString& title, std::function<bool(fw::Error* error)> work) {
    QPointer<HVGitPanel> self(this);
    run(
        title, [work](fw::Error* error) { return QVariant(work(error)); },
        [self](const QVariant&) {
            if (!self) return;
            if (self->changed) self->changed();
            self->reload();
        });
}

// Only asks the engine to stop. The page stays busy and locked until the work returns and run()
// finishes it.
void HVGitPanel::cancel() {
    if (git) git->setCancelled(true);
    if (progressLabel_) progressLabel_->setText(QStringLiteral("正在取消，请稍候…"));
}

// ---- the table

int HVGitPanel::numberOfSections(TableView*) { return mode.isEmpty() ? 3 : 1; }

// These counts must agree with the row numbers in cellForRow() and didSelectRow(). Without a
// repository only section 0 has a row, as the file list is empty too.
int HVGitPanel::numberOfRows(TableView*, int section) {
    if (!mode.isEmpty()) return int(items.size());
    const bool repo = !snapshot.isEmpty();
    switch (section) {
    case 0: return repo ? 5 : 1;
    // The six advanced rows are the five titles listed in cellForRow() plus the settings row.
    case 1: return repo ? (advanced ? 6 : 2) : 0;
    default: return int(files().size());
    }
}

QString HVGitPanel::titleForHeader(TableView*, int section) {
    if (!mode.isEmpty()) return QStringLiteral("%1（%2）").arg(mode).arg(items.size());
    switch (section) {
    case 0: return QStringLiteral("日常操作");
    case 1: return QStringLiteral("历史与高级操作");
    default: return QStringLiteral("文件修改（%1）").arg(files().size());
    }
}

QString HVGitPanel::titleForFooter(TableView*, int section) {
    if (!mode.isEmpty())
        return mode == QStringLiteral("提交历史")
                   ? QStringLiteral("显示最近 200 次提交；点击比较该版本与当前工作区，可预览后恢复整个版本。")
                   : QString();
    switch (section) {
    case 0:
        return QStringLiteral("编辑器会自动保存当前文件；本机版本是额外的历史备份。上传只发送已保存的版本，下载不会强制覆盖本机修改。");
    case 1: return {};
    default: return QStringLiteral("点击文件查看修改。保存前可选择本次包含的文件。");
    }
}

TableCell HVGitPanel::cellForRow(TableView*, IndexPath ip) {
    if (!mode.isEmpty()) {
        // value() gives an empty entry for a row out of range, so a stale index draws a blank row
        // instead of failing.
        const QVariantMap entry = items.value(ip.row).toMap();
        // Shows the message's first line, then the first seven characters of the id, the author
        // and the date.
        if (mode == QStringLiteral("提交历史"))
            return Row(FirstLine(fw::Str(entry, "message")),
                       QStringLiteral("%1 · %2 · %3")
                           .arg(fw::Str(entry, "id").left(7), fw::Str(entry, "author"),
                                GitDateText(fw::Num(entry, "date"), false)),
                       QStringLiteral("clock.arrow.circlepath"));
        // The remote flag is tested first, so a remote branch is not labelled as current.
        if (mode == QStringLiteral("分支"))
            return Row(fw::Str(entry, "name"),
                       fw::Flag(entry, "remote")    ? QStringLiteral("远程分支")
                       : fw::Flag(entry, "current") ? QStringLiteral("当前分支")
                                                    : QStringLiteral("本地分支"),
                       QStringLiteral("arrow.triangle.branch"));
        TableCell c = Row(fw::Str(entry, "path"), QStringLiteral("选择本地、远程或手动合并；确认后标记解决"),
                          QStringLiteral("exclamationmark.triangle"));
        c.imageTint = Color::systemOrange();
        return c;
    }
    const QString root = git ? git->root() : QString();
    // Must come before the code below, which reads branch and remote details from the snapshot.
    if (snapshot.isEmpty() && ip.section == 0)
        return Row(QStringLiteral("开启本机版本记录"), QStringLiteral("保留源码，启用版本历史与远程备份"),
                   QStringLiteral("plus.circle"));
    if (ip.section == 2) {
        const QVariantMap file = files().value(ip.row).toMap();
        const bool staged = fw::Flag(file, "staged");
        const bool unstaged = fw::Flag(file, "unstaged");
        const bool conflict = fw::Flag(file, "conflict");
        // A conflict outranks the other states in text and symbol. A file can be staged and
        // unstaged at once when it was edited again after staging, which has its own text.
        TableCell c = Row(fw::Str(file, "path"),
                          conflict              ? QStringLiteral("存在合并冲突")
                          : staged && unstaged  ? QStringLiteral("已选择保存 · 还有后续修改")
                          : staged              ? QStringLiteral("已选择保存")
                                                : QStringLiteral("有修改"),
                          conflict ? QStringLiteral("exclamationmark.triangle") : QStringLiteral("doc.text"));
        c.imageTint = staged ? Color::systemGreen() : Color::systemOrange();
        // The trailing button replaces the arrow: it stands for the menu from fileMenu(), while a
        // tap on the row itself shows the changes.
        c.accessory = Accessory::None;
        c.accessorySymbol = QStringLiteral("ellipsis.circle");
        c.accessoryOpensMenu = true;
        c.accessibilityLabel = QStringLiteral("文件操作 ") + fw::Str(file, "path");
        return c;
    }
    const QString remoteURL = fw::Str(snapshot, "remote");
    const QString user = fw::Str(snapshot, "authUsername");
    const int changedCount = int(files().size());
    if (!advanced) {
        if (ip.section == 0) {
            // The row numbers pair with the basic switch in didSelectRow(); moving a row means
            // changing both.
            switch (ip.row) {
            case 0:
                return Row(QStringLiteral("远程仓库与账号"),
                           remoteURL.isEmpty() ? QStringLiteral("选择或创建此项目的仓库")
                                               : QStringLiteral("%1\n账号：%2").arg(remoteURL, user.isEmpty() ? QStringLiteral("未选择") : user),
                           QStringLiteral("network"));
            case 1:
                return Row(QStringLiteral("保存本机版本"),
                           changedCount ? QStringLiteral("%1 个文件有修改 · 保存到电脑的历史记录").arg(changedCount)
                                        : QStringLiteral("当前没有文件修改"),
                           QStringLiteral("internaldrive"));
            case 2:
                return Row(QStringLiteral("上传到远程仓库"), QStringLiteral("把已保存的版本上传，不自动下载或合并"),
                           QStringLiteral("icloud.and.arrow.up"));
            case 3:
                return Row(QStringLiteral("下载仓库更新"), QStringLiteral("先检查电脑上的修改，再更新代码"),
                           QStringLiteral("icloud.and.arrow.down"));
            default: {
                // Read while the row is drawn and not kept in the snapshot, so changed settings
                // need a redraw to appear here.
                const QVariantMap settings = FWKGitPreferences::effective(root);
                return Row(QStringLiteral("自动保存与自动上传"),
                           QStringLiteral("本机存档：%1 · 自动上传：%2\n配置来自%3")
                               .arg(fw::Flag(settings, "enabled") ? QStringLiteral("开") : QStringLiteral("关"),
                                    fw::Flag(settings, "push") ? QStringLiteral("开") : QStringLiteral("关"),
                                    fw::Str(settings, "source")),
                           QStringLiteral("clock.arrow.2.circlepath"));
            }
            }
        }
        if (ip.row == 0)
            return Row(QStringLiteral("本机版本历史"), QStringLiteral("查看以前保存的版本、对比修改或恢复"),
                       QStringLiteral("clock.arrow.circlepath"));
        return Row(QStringLiteral("高级操作"), QStringLiteral("分支、暂存、获取、合并与冲突处理"),
                   QStringLiteral("slider.horizontal.3"));
    }
    if (ip.section == 0) {
        switch (ip.row) {
        case 0: {
            // The counts appear only when a comparison is known; otherwise the text says that
            // nothing was compared yet. With ahead 2 and behind 1 the line ends in "待上传 2 / 待合入
            // 1"; the casts give whole numbers.
            const QString detail =
                fw::Flag(snapshot, "comparisonKnown")
                    ? QStringLiteral("跟踪 %1\n%2 · 待上传 %3 / 待合入 %4")
                          .arg(fw::Str(snapshot, "upstream"),
                               fw::Str(snapshot, "relation") == QStringLiteral("unrelated") ? QStringLiteral("独立历史")
                                                                                           : QStringLiteral("基于上次获取"))
                          .arg(qint64(fw::Num(snapshot, "ahead")))
                          .arg(qint64(fw::Num(snapshot, "behind")))
                    : QStringLiteral("本地分支 · 尚未比较远端\n先连接仓库，再检查并同步");
            return Row(fw::Str(snapshot, "branch"), detail, QStringLiteral("arrow.triangle.branch"));
        }
        case 1:
            return Row(QStringLiteral("连接远端仓库"),
                       remoteURL.isEmpty() ? QStringLiteral("填写此项目的 HTTPS 地址 · 各项目可不同")
                                           : QStringLiteral("%1\n账号：%2").arg(remoteURL, user.isEmpty() ? QStringLiteral("未选择（公开仓库可读取）") : user),
                       QStringLiteral("network"));
        case 2: {
            int staged = 0;
            for (const QVariant& f : files()) staged += fw::Flag(f.toMap(), "staged") ? 1 : 0;
            // Staged files decide first: with three changed files, one of them staged, the row
            // speaks of 1. With none staged it tells whether there are changes at all.
            return Row(QStringLiteral("保存本机版本"),
                       staged > 0      ? QStringLiteral("%1 个已暂存文件 · 点击填写说明").arg(staged)
                       : changedCount  ? QStringLiteral("尚未暂存 · 可确认后保存全部更改")
                                       : QStringLiteral("没有文件修改 · 版本仅保存在本机"),
                       QStringLiteral("checkmark.circle"));
        }
        case 3: {
            const QString upstream = fw::Str(snapshot, "upstream");
            return Row(QStringLiteral("远端目标分支"), upstream.isEmpty() ? QStringLiteral("尚未选择 · 点击获取并选择") : upstream,
                       QStringLiteral("point.topleft.down.curvedto.point.bottomright.up"));
        }
        default: {
            TableCell c = Row(QStringLiteral("下载并上传（高级同步）"), QStringLiteral("获取远端 → 合入更新 → 上传本机版本"),
                              QStringLiteral("arrow.triangle.2.circlepath"));
            c.textColor = Color::systemBlue();
            return c;
        }
        }
    }
    // The two arrays are read with the same index, and their order must match the last switch in
    // didSelectRow(). The titles hold Chinese text and are decoded as UTF-8, the symbol names are
    // plain ASCII.
    static const char* const titles[] = {"提交历史", "分支", "更多同步操作", "合并冲突", "撤回上次文件恢复"};
    static const char* const symbols[] = {"clock.arrow.circlepath", "arrow.triangle.branch", "arrow.up.arrow.down",
                                          "exclamationmark.triangle", "arrow.uturn.backward"};
    if (ip.row < 5) return Row(QString::fromUtf8(titles[ip.row]), QString(), QString::fromLatin1(symbols[ip.row]));
    const QVariantList events = FWKGitPreferences::records(root);
    // The first record is taken as the newest. With no records this is an empty map, and the row
    // shows the text about inherited settings instead.
    const QVariantMap newest = events.value(0).toMap();
    return Row(QStringLiteral("项目 Git 设置与自动存档"),
               events.isEmpty() ? QStringLiteral("继承全局配置 · 身份、认证与自动存档")
                                : QStringLiteral("%1 · %2").arg(GitDateText(fw::Num(newest, "date"), false), fw::Str(newest, "message")),
               QStringLiteral("gearshape"));
}

std::vector<MenuAction> HVGitPanel::contextMenu(TableView*, IndexPath ip) {
    // Only file rows of a main page have a menu; the list pages use section 0 alone.
    if (mode.isEmpty() && ip.section == 2) return fileMenu(ip.row);
    return {};
}

// Handles each cell as it is about to show; the table header is covered by
// viewDidLayoutSubviews().
void HVGitPanel::willDisplayCell(TableView*, QWidget* cell, IndexPath) { GitEnableLinks(cell); }

std::vector<MenuAction> HVGitPanel::fileMenu(int index) {
    // The handlers keep a copy of this record, so an open menu still acts on the file it was
    // opened for after the list has been reloaded.
    const QVariantMap file = files().value(index).toMap();
    QPointer<HVGitPanel> self(this);
    MenuAction add{QStringLiteral("选择此文件保存"), QStringLiteral("plus.circle")};
    // The second argument of stage() is false to add the file and true to take it out again.
    add.handler = [self, file] {
        if (self) self->stage(file, false);
    };
    MenuAction remove{QStringLiteral("取消选择此文件"), QStringLiteral("minus.circle")};
    remove.handler = [self, file] {
        if (self) self->stage(file, true);
    };
    MenuAction diff{QStringLiteral("查看已选内容的差异"), QStringLiteral("doc.text.magnifyingglass")};
    // Passes true to show the staged content; a tap on the row passes false.
    diff.handler = [self, file] {
        if (self) self->showDiff(fw::Str(file, "path"), QString(), true);
    };
    return {add, remove, diff};
}

ViewController* HVGitPanel::settingsController(bool project) {
    // An empty root asks for the global settings instead of a project's.
    return FWKGitSettingsController(project && git ? git->root() : QString());
}

// ---- taps

void HVGitPanel::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    // Rows are looked up by index in the stored data, which a running load may be about to
    // replace, so taps are ignored until it ends.
    if (busy || refreshing) return;
    if (!mode.isEmpty()) {
        const QVariantMap entry = items.value(ip.row).toMap();
        // An empty path with a commit id compares the whole version; the file rows below pass a
        // path and no id.
        if (mode == QStringLiteral("提交历史")) showDiff(QString(), fw::Str(entry, "id"), false);
        else if (mode == QStringLiteral("分支")) branchMenu(entry);
        else conflict(entry);
        return;
    }
    if (ip.section == 2) {
        showDiff(fw::Str(files().value(ip.row).toMap(), "path"), QString(), false);
        return;
    }
    QPointer<HVGitPanel> self(this);
    if (snapshot.isEmpty()) {
        if (ip.section != 0) return;
        Confirm(this, QStringLiteral("开启本机版本记录？"), QStringLiteral("会在项目中创建 .git 和构建产物忽略规则，现有源码保留。"),
                [self] {
                    // The page may be gone by the time the question is answered.
                    if (!self) return;
                    auto engine = self->git;
                    // The work captures the engine and not the page, since it runs on the service
                    // queue. The reload after it replaces the single row with the full table.
                    self->mutate(QStringLiteral("初始化仓库…"), [engine](fw::Error* e) { return engine->initialize(e); });
                });
        return;
    }
    NavigationController* nav = navigationController();
    // From here on the snapshot is a repository, and each switch follows the row order of
    // cellForRow().
    if (!advanced) {
        if (ip.section == 0) {
            switch (ip.row) {
            case 0: remote(); break;
            case 1: commit(); break;
            case 2: transfer(QStringLiteral("push")); break;
            case 3: transfer(QStringLiteral("pull")); break;
            default:
                if (nav) nav->pushViewController(settingsController(true), true);
            }
        } else if (ip.row == 0) {
            pushMode(QStringLiteral("提交历史"));
        } else {
            openAdvanced();
        }
        return;
    }
    if (ip.section == 0) {
        switch (ip.row) {
        case 0: pushMode(QStringLiteral("分支")); break;
        case 1: remote(); break;
        case 2: commit(); break;
        case 3: chooseUpstream(); break;
        default: synchronize();
        }
        return;
    }
    switch (ip.row) {
    case 0: pushMode(QStringLiteral("提交历史")); break;
    case 1: pushMode(QStringLiteral("分支")); break;
    case 2: syncMenu(); break;
    case 3: pushMode(QStringLiteral("合并冲突")); break;
    case 4:
        // Asks first, then goes through mutate(), so the owner is told and the status is read
        // again.
        Confirm(this, QStringLiteral("撤回文件恢复？"), QStringLiteral("只撤回上一次 Git 文件恢复；有后续修改时会停止。"), [self] {
            if (!self) return;
            auto engine = self->git;
            self->mutate(QStringLiteral("撤回恢复…"), [engine](fw::Error* e) { return engine->undoRestore(e); });
        });
        break;
    default:
        if (nav) nav->pushViewController(settingsController(true), true);
    }
}

// The list page shares this page's engine, and with it the cancel flag and the progress callback.
// It also gets the changed callback, so changes made there reach the same owner.
void HVGitPanel::pushMode(const QString& list) {
    auto* page = new HVGitPanel(TableStyle::InsetGrouped);
    page->git = git;
    page->mode = list;
    page->changed = changed;
    if (NavigationController* nav = navigationController()) nav->pushViewController(page, true);
}

void HVGitPanel::openAdvanced() {
    // Unlike a list page, the advanced page gets an engine of its own for the same root.
    HVGitPanel* page = FWKGitController(git ? git->root() : QString(), changed);
    // Set before the push, because viewDidLoad() chooses the title from it.
    page->advanced = true;
    if (NavigationController* nav = navigationController()) nav->pushViewController(page, true);
}

}  // namespace fwk
