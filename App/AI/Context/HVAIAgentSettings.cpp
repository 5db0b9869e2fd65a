/*
 * Builds the hub page for one chat as three table sections and opens other screens through a
 * shared set of page makers. Other parts of the app install their makers in that set under a
 * mutex, and the hub takes a fresh copy at the moment of a tap, so a maker installed after the
 * table was built still works. Every appearance of the page rebuilds the rows from the skills
 * found for the current root. Row handlers carry fixed section and row numbers, so they must stay
 * in step with the order in which the sections are assembled.
 */
#include "App/AI/Context/HVAIAgentSettings.h"

#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAIMemoryPage.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <mutex>

using namespace fw::ui;

namespace hvai {

namespace {

// Guards Pages(). The mutex is not recursive, so code that runs while it is held must not call
// back into the functions here that take it.
std::mutex& PagesLock() {
    static std::mutex m;
    return m;
}
// Allocated once and never freed, so it stays usable while other statics are torn down at exit.
// Callers must hold PagesLock().
HVAIAgentSettingsPages& Pages() {
    static auto* pages = new HVAIAgentSettingsPages;
    return *pages;
}
// Returns a copy so that makers run after the lock is released. A maker that itself installs pages
// would otherwise deadlock.
HVAIAgentSettingsPages CurrentPages() {
    std::lock_guard<std::mutex> lock(PagesLock());
    return Pages();
}

}  // namespace

// Replaces the whole set, so makers installed earlier are dropped unless the new set carries them
// too.
void HVAISetAgentSettingsPages(HVAIAgentSettingsPages pages) {
    std::lock_guard<std::mutex> lock(PagesLock());
    Pages() = std::move(pages);
}

// The callback runs with the lock held and edits the shared set in place. It should just assign
// fields; calling either installer from inside it would deadlock.
void HVAIUpdateAgentSettingsPages(const std::function<void(HVAIAgentSettingsPages&)>& change) {
    std::lock_guard<std::mutex> lock(PagesLock());
    change(Pages());
}

HVAIAgentSettings::HVAIAgentSettings() : TableViewController(TableStyle::InsetGrouped) {}

// The fields are filled in after construction but before the page is shown, because reload() reads
// root on first appearance and the row handlers read sessionID and onBrowserAsk later.
HVAIAgentSettings* HVAIAgentSettingsControllerWithBrowserAction(const QString& root, const QString& sessionID,
                                                                HVAIAgentSettingsPages::BrowserAsk onBrowserAsk) {
    auto* page = new HVAIAgentSettings();
    page->root = root;
    page->sessionID = sessionID;
    page->onBrowserAsk = std::move(onBrowserAsk);
    return page;
}

// Passes an empty callback, which the browser maker receives as it is.
HVAIAgentSettings* HVAIAgentSettingsController(const QString& root, const QString& sessionID) {
    return HVAIAgentSettingsControllerWithBrowserAction(root, sessionID, {});
}

void HVAIAgentSettings::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("Agent 能力"));
    switches_ = AIBar(QStringLiteral("switch.2"), QStringLiteral("功能开关"), [this] { openToolSettings(); });
    navigationItem()->setRightBarButtonItem(switches_);
}

// Reloading here as well as after an install means skills changed on a pushed page show up when
// the user comes back.
void HVAIAgentSettings::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reload();
}

// Deselects before running the effect, since an effect such as install() rebuilds the table and ip
// might then name a different row.
void HVAIAgentSettings::select(IndexPath ip, std::function<void()> effect) {
    tableView()->deselectRow(ip, true);
    effect();
}

// A maker may return null, in which case nothing opens.
void HVAIAgentSettings::push(ViewController* page) {
    if (!page) return;
    if (NavigationController* nav = navigationController()) nav->pushViewController(page, true);
}

// Rebuilds the complete table. The copy of the makers taken here serves the Linux availability
// check alone; the tap handlers fetch their own copy, so they see the makers as they are when
// tapped.
void HVAIAgentSettings::reload() {
    skills = HVAIAgentContext::skills(root);
    const HVAIAgentSettingsPages pages = CurrentPages();
    const auto row = [](TableCell cell, std::function<void()> onSelect) {
        TableRow r;
        r.cell = std::move(cell);
        r.cell.accessory = Accessory::DisclosureIndicator;
        r.onSelect = std::move(onSelect);
        return r;
    };
    TableSection skillSection{QStringLiteral("技能"), QStringLiteral("技能正文只在 AI 需要时读取；项目中已有技能不会被覆盖。"), {}};
    // The handler captures its own copy of the skill map, so it does not depend on the skills list
    // still being the same when the row is tapped.
    for (qsizetype i = 0; i < skills.size(); ++i) {
        const QVariantMap skill = skills[i].toMap();
        const int index = int(i);
        const bool builtin = fw::Str(skill, QStringLiteral("source")) == QLatin1String("builtin");
        skillSection.rows.push_back(row(
            AICell(fw::Str(skill, QStringLiteral("name")),
                   QStringLiteral("%1 · %2").arg(builtin ? QStringLiteral("内置") : QStringLiteral("项目"),
                                                 fw::Str(skill, QStringLiteral("description"))),
                   QStringLiteral("text.book.closed")),
            [this, skill, index] { select({0, index}, [this, skill] { openSkill(skill); }); }));
    }
    // Without a root there is no project to install into, so the row is left out. Its index
    // follows the last skill: with three skills in rows 0 to 2, it is row 3.
    if (!root.isEmpty()) {
        const int index = int(skills.size());
        skillSection.rows.push_back(row(AICell(QStringLiteral("安装技能到当前项目"), QStringLiteral("保留已有文件"),
                                               QStringLiteral("plus.square.on.square")),
                                        [this, index] { select({0, index}, [this] { install(); }); }));
    }
    TableSection memorySection{QStringLiteral("记忆与构建"),
                               QStringLiteral("记忆保存在本机。关联项目时使用项目 MEMORY.md；未关联时使用通用记忆。"), {}};
    // The index paths {1, 0} and {1, 1} below are literal, so adding or moving a row in this
    // section means changing them too.
    memorySection.rows.push_back(row(AICell(root.isEmpty() ? QStringLiteral("通用记忆") : QStringLiteral("项目记忆"),
                                            QStringLiteral("编辑 AI 按需读取的本机笔记"), QStringLiteral("brain")),
                                     [this] {
                                         select({1, 0}, [this] {
                                             auto* page = new HVAIMemoryPage(TableStyle::InsetGrouped);
                                             page->root = root;
                                             push(page);
                                         });
                                     }));
    memorySection.rows.push_back(row(AICell(QStringLiteral("构建任务"), QStringLiteral("查看队列和进度"), QStringLiteral("hammer")),
                                     [this] { select({1, 1}, [this] { openTasks({1, 1}); }); }));
    TableSection connectSection{QStringLiteral("连接与浏览"),
                                QStringLiteral("浏览器显示真实网页，可将当前页交给 AI；MCP 仅调用你启用的工具，交互及未声明只读项需确认。"), {}};
    connectSection.rows.push_back(row(AICell(QStringLiteral("MCP 服务"), QStringLiteral("管理服务、工具授权与会话开关"), QStringLiteral("network")),
                                      [this] { select({2, 0}, [this] {
                                          const auto p = CurrentPages();
                                          if (p.mcp) push(p.mcp(sessionID));
                                      }); }));
    connectSection.rows.push_back(row(AICell(QStringLiteral("浏览器"), QStringLiteral("浏览网页，并将当前页交给 AI"), QStringLiteral("globe")),
                                      [this] { select({2, 1}, [this] {
                                          const auto p = CurrentPages();
                                          if (p.browser) push(p.browser(sessionID, onBrowserAsk));
                                      }); }));
    // An absent check counts as unavailable. The result changes just the subtitle; the row can
    // still be tapped and opens whatever terminal maker is installed.
    const bool linux = pages.linuxAvailable && pages.linuxAvailable();
    connectSection.rows.push_back(row(AICell(QStringLiteral("Linux 终端"),
                                             linux ? QStringLiteral("Debian 12 arm64 · 当前会话文件与 AI 命令共用")
                                                   : QStringLiteral("当前构建未携带 ARM64 zIV 运行库"),
                                             QStringLiteral("terminal")),
                                      [this] { select({2, 2}, [this] {
                                          const auto p = CurrentPages();
                                          if (p.terminal) push(p.terminal(sessionID, root));
                                      }); }));
    // This order gives the sections the numbers 0, 1 and 2 that the handlers above use.
    setSections({std::move(skillSection), std::move(memorySection), std::move(connectSection)});
}

// Reads the body at tap time through the id, so a skill removed or made unreadable since the last
// reload ends in an alert instead of an empty viewer.
void HVAIAgentSettings::openSkill(const QVariantMap& skill) {
    fw::Error error;
    const auto read = HVAIAgentContext::readSkill(fw::Str(skill, QStringLiteral("id")), root, &error);
    if (!read) {
        AIAlert(this, QStringLiteral("技能读取失败"), error.localizedDescription());
        return;
    }
    auto* viewer = new HVAIAgentText();
    viewer->setTitle(fw::Str(skill, QStringLiteral("name")));
    viewer->initial = fw::Str(*read, QStringLiteral("body"));
    viewer->memory = false;
    push(viewer);
}

// The index path is needed to anchor the sheet's popover to the tapped cell.
void HVAIAgentSettings::openTasks(IndexPath ip) {
    auto* sheet = new AlertController(QStringLiteral("任务"), QString(), AlertController::Style::ActionSheet);
    sheet->addAction(AlertAction(QStringLiteral("构建队列"), AlertAction::Style::Default, [this] {
        const auto p = CurrentPages();
        if (p.buildQueue) push(p.buildQueue());
    }));
    sheet->addAction(AlertAction(QStringLiteral("专用子任务"), AlertAction::Style::Default, [this] {
        const auto p = CurrentPages();
        if (p.subtasks) push(p.subtasks(sessionID));
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    sheet->popover().sourceView = tableView()->cellWidget(ip);
    present(sheet, true);
}

// With no project there is a single choice, the global switches, so the sheet is skipped and that
// page opens directly.
void HVAIAgentSettings::openToolSettings() {
    if (root.isEmpty()) {
        const auto p = CurrentPages();
        if (p.toolRegistrySettings) push(p.toolRegistrySettings());
        return;
    }
    auto* sheet = new AlertController(QStringLiteral("工具设置"), QString(), AlertController::Style::ActionSheet);
    sheet->addAction(AlertAction(QStringLiteral("当前项目工具"), AlertAction::Style::Default, [this] {
        const auto p = CurrentPages();
        if (p.workspaceToolSettings) push(p.workspaceToolSettings(root));
    }));
    sheet->addAction(AlertAction(QStringLiteral("全局能力开关"), AlertAction::Style::Default, [this] {
        const auto p = CurrentPages();
        if (p.toolRegistrySettings) push(p.toolRegistrySettings());
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    sheet->popover().barButtonItem = switches_.data();
    present(sheet, true);
}

// Takes the write lease without waiting, so the interface does not block while other project work
// holds it. The lease is a local and is held until the function returns, which covers both the
// copying and the reload.
void HVAIAgentSettings::install() {
    const fwk::Lease lease = fwk::FWKGitLease::tryWrite();
    if (!lease) {
        AIAlert(this, QStringLiteral("项目正在处理"), QStringLiteral("请稍后安装技能。"));
        return;
    }
    fw::Error error;
    if (!HVAIAgentContext::installSkills(root, &error))
        AIAlert(this, QStringLiteral("技能安装未完成"), error.localizedDescription());
    // Runs after a failure too, so that skills installed before the error are listed.
    reload();
}

}  // namespace hvai
