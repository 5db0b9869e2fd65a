/*
 * Shows the registry's switches as table rows and writes each flip straight back to it. Both pages
 * keep no switch state of their own: reload reads the registry, builds the sections from scratch
 * and hands them to setSections, first from viewDidLoad. The module page also reloads after a
 * flip, because its set of rows depends on what is on; the project page lists the same tools
 * whatever their state and needs no rebuild.
 */
#include "App/AI/Tools/HVAIToolSwitchPages.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "Platform/Foundation/Records.h"

#include <QMap>

namespace hvai {
namespace {

// Titles are looked up with the tool name as fallback, so a declared tool without an entry here
// still gets a row, headed by its raw name. Keys must match the declared names exactly.
const QMap<QString, QString>& RowTitles() {
    static const QMap<QString, QString> t = {
        {"agent_build_tasks", "查询构建进度"}, {"agent_memory_read", "检索本机记忆"}, {"agent_skill_read", "按需读取技能"},
        {"apply_approved_patch", "应用已审核修改"}, {"binary_inspect", "分析已选二进制"}, {"binary_obfuscation_scan", "检查混淆特征"},
        {"build_project", "构建当前项目"}, {"cancel_build", "取消构建"}, {"classdump_export", "导出类头文件"},
        {"classdump_headers", "查看类头文件"}, {"clean_builds", "清理构建缓存"}, {"vuze_control", "操作已配对 VUZE"},
        {"vuze_live_read", "查询 VUZE 现场"}, {"vuze_sensitive_read", "读取 VUZE 详细信息"}, {"list_artifacts", "查看构建产物"},
        {"list_files", "浏览项目文件"}, {"list_symbols", "查找代码符号"}, {"propose_patch", "生成修改提案"},
        {"read_attachment", "读取已选附件"}, {"read_context", "读取历史记录"}, {"read_file", "读取项目文件"},
        {"sandbox_execute", "运行 Linux 命令"}, {"sandbox_export_file", "审核 Linux 文件写回"}, {"sandbox_files", "浏览 Linux 文件"},
        {"sandbox_import_attachment", "复制附件到 Linux"}, {"sandbox_process_read", "读取 Linux 进程输出"},
        {"sandbox_process_start", "启动 Linux 进程"}, {"sandbox_process_stop", "停止 Linux 进程"},
        {"sandbox_process_write", "向 Linux 进程输入"}, {"sandbox_reverse", "Linux 逆向工具"}, {"search_text", "搜索源码"},
        {"subtask_task", "分派构建/分析子任务"}, {"web_browse", "会话浏览器"}, {"web_read", "读取网页正文"}, {"web_search", "联网检索"},
    };
    return t;
}

// Any value other than the three tested, an empty one included, gets the restricted label, so a
// new effect is not shown as read-only by accident.
QString EffectLabel(const QString& e) {
    if (e == "read") return QStringLiteral("只读");
    if (e == "write") return QStringLiteral("可修改");
    if (e == "mixed") return QStringLiteral("含读取与操作");
    return QStringLiteral("受限操作");
}
QString TierLabel(const QString& t) {
    if (t == "A") return QStringLiteral("应用内能力");
    if (t == "B") return QStringLiteral("需授权扩展");
    if (t == "C") return QStringLiteral("隔离能力 · 默认关闭");
    return QStringLiteral("扩展");
}

}  // namespace

HVAIToolRegistrySettings::HVAIToolRegistrySettings(QObject* parent)
    : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped, parent) {}

void HVAIToolRegistrySettings::viewDidLoad() {
    setTitle(QStringLiteral("Agent 功能开关"));
    reload();
}

// Builds one module row. The switch state is read from the registry at this moment, so a later
// change elsewhere shows up at the next reload.
fw::ui::TableRow HVAIToolRegistrySettings::cell(const QString& module, const QString& title, const QString& detail,
                                                const QString& icon) {
    fw::ui::TableRow row;
    row.cell = AICell(title, detail, icon);
    row.cell.switchOn = HVAIToolRegistry::enabled(module);
    row.cell.selectable = false;
    row.cell.accessibilityLabel = title;
    // The callback may be run after the page is gone. The QPointer is null by then, so the switch
    // is still stored through the registry and just the reload is skipped.
    QPointer<HVAIToolRegistrySettings> self(this);
    row.cell.onSwitch = [self, module](bool on) {
        HVAIToolRegistry::setEnabled(on, module);
        if (self) self->reload();
    };
    return row;
}

void HVAIToolRegistrySettings::reload() {
    fw::ui::TableSection core{QStringLiteral("会话能力"),
                              QStringLiteral("关闭后不会向 AI 提供对应工具；已保存的技能、记忆和服务器不会删除。"), {}};
    core.rows.push_back(cell("skills", "技能", "按需读取项目技能", "text.book.closed"));
    core.rows.push_back(cell("memory", "记忆", "按需读取本机记忆", "brain"));
    core.rows.push_back(cell("browser", "浏览器", "让 AI 阅读当前公开网页", "globe"));
    core.rows.push_back(cell("mcp", "MCP 服务", "逐项启用，交互调用需确认", "network"));
    core.rows.push_back(cell("build_queue", "构建任务", "查看构建队列和进度", "hammer"));
    core.rows.push_back(cell("sandbox", "Linux 沙盒", "会话内执行 Linux 命令，逐次确认", "terminal"));
    std::vector<fw::ui::TableSection> sections{core};
    // Extension rows exist just while their module is on. Switching remote off stores false, the
    // reload finds it off and the row disappears, so this page can turn an extension off but
    // offers no way to turn it on.
    fw::ui::TableSection extensions{QStringLiteral("已开启的扩展"),
                                    QStringLiteral("这些扩展不会在此自动开启；关闭后对应工具会从下一轮会话中移除。"), {}};
    if (HVAIToolRegistry::enabled("remote")) extensions.rows.push_back(cell("remote", "远程工作区状态", "只返回运行状态", "wifi"));
    if (HVAIToolRegistry::enabled("isolation"))
        extensions.rows.push_back(cell("isolation", "隔离只读查询", "当前已开启；关闭后不再提供目标查询", "lock.shield"));
    // With both extensions off the section is left out, so its heading and footer do not stand
    // over an empty list.
    if (!extensions.rows.empty()) sections.push_back(extensions);
    setSections(std::move(sections));
}

HVAIWorkspaceToolSettings::HVAIWorkspaceToolSettings(const QString& r, QObject* parent)
    : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped, parent), root(r) {}

void HVAIWorkspaceToolSettings::viewDidLoad() {
    setTitle(QStringLiteral("当前项目工具"));
    // The names are read once, before the first reload, which walks this list; calling reload
    // earlier would show an empty section.
    names = HVAIToolRegistry::toolNames();
    reload();
}

void HVAIWorkspaceToolSettings::reload() {
    const QSet<QString> disabled = HVAIToolRegistry::disabledTools(root);
    fw::ui::TableSection section{QString(),
                                 QStringLiteral("此处只限制当前项目。开启不代表已获授权；设备能力、会话开关和人工审批仍然生效。"
                                                "关闭会从模型工具列表移除，已在途调用也会在执行前被拒绝。"),
                                 {}};
    for (const QString& name : names) {
        const auto d = HVAIToolRegistry::descriptor(name);
        // A name without a declaration gives an empty map, and the labels then fall back to their
        // last cases instead of the row being dropped.
        const QVariantMap decl = d.value_or(QVariantMap());
        const QString detail = QStringLiteral("%1 · %2 · %3\n%4")
                                   .arg(TierLabel(fw::Str(decl, "tier")), EffectLabel(fw::Str(decl, "effect")),
                                        fw::Flag(decl, "requiresUserApproval") ? QStringLiteral("仍需当前权限/确认")
                                                                               : QStringLiteral("不授予写权限"),
                                        name);
        fw::ui::TableRow row;
        row.cell = AICell(RowTitles().value(name, name), detail, QStringLiteral("wrench.and.screwdriver"));
        // The registry stores what is switched off, so a tool absent from that set shows as on.
        row.cell.switchOn = !disabled.contains(name);
        row.cell.selectable = false;
        row.cell.accessibilityLabel = QStringLiteral("允许当前项目使用 ") + name;
        // The callback captures copies of the name and the root and not the page, so it needs no
        // guard against the page's end.
        const QString r = root;
        row.cell.onSwitch = [name, r](bool on) { HVAIToolRegistry::setTool(name, on, r); };
        section.rows.push_back(row);
    }
    setSections({section});
}

// The page is created without a parent, so whoever receives the pointer has to take ownership of
// it.
fw::ui::ViewController* HVAIToolRegistrySettingsController() { return new HVAIToolRegistrySettings; }
fw::ui::ViewController* HVAIWorkspaceToolSettingsController(const QString& root) { return new HVAIWorkspaceToolSettings(root); }

}  // namespace hvai
