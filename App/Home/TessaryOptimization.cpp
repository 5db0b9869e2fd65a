/*
 * Maps optimization values to the names, descriptions and symbols the user sees, and runs the
 * table screen on which one is picked. A level can be written as a preset ("debug") or as a
 * compiler flag ("-O0"); flags that equal a preset are folded into it before the level table is
 * searched. The picker reads its state from public fields, turns each section number into a Kind,
 * and hands an optimization choice to completion before it leaves the screen. A symbol policy goes
 * to symbolCompletion instead, which may refuse it, and the screen stays open.
 */
#include "App/Home/TessaryOptimization.h"

#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/UIKit/NavigationController.h"

using namespace fw::ui;

namespace {

struct Level {
    const char* value;
    const char* name;
    const char* description;
    const char* symbol;
};

// One row for each value of OptimizationPresets and OptimizationAdvanced. "-O0", "-O2" and "-Os"
// have no row, so they must pass through OptimizationPreset before a lookup. levelCell uses the
// row it finds without a null test, so a value added to either list needs a row here too.
const Level kLevels[] = {
    {"release-speed", "默认均衡 · -O2", "日常推荐，兼顾运行效率与代码体积。", "slider.horizontal.3"},
    {"release-size", "体积优先 · -Os", "更注重体积，接近 Theos 正式构建的默认级别。", "arrow.down.right.and.arrow.up.left"},
    {"debug", "调试排错 · -O0", "关闭常规优化，便于定位问题。", "ladybug"},
    {"-O1", "基础优化 · -O1", "基础优化，适合功能测试。", "dial.low"},
    {"-O3", "激进优化 · -O3", "更激进，可能增大体积，需实测收益。", "bolt"},
    {"-Oz", "极限体积 · -Oz", "进一步缩小代码，可能牺牲运行效率。", "arrow.down.to.line"},
};

// Returns null for an empty or unknown value; the pointer otherwise refers to the static table and
// stays valid.
const Level* levelOf(const QString& value) {
    for (const Level& l : kLevels)
        if (value == QLatin1String(l.value)) return &l;
    return nullptr;
}

}  // namespace

// The order here is the row order in the picker. numberOfRows has the lengths of this list and the
// advanced one written in as numbers, so they change together.
QStringList OptimizationPresets() { return {"release-speed", "release-size", "debug"}; }
QStringList OptimizationAdvanced() { return {"-O1", "-O3", "-Oz"}; }
QStringList OptimizationLevels() {
    return {"debug", "release-size", "release-speed", "-O0", "-O1", "-O2", "-O3", "-Os", "-Oz"};
}

// "-O2" becomes "release-speed"; values without a preset, the empty string included, come back
// unchanged.
QString OptimizationPreset(const QString& value) {
    if (value == QLatin1String("-O0")) return QStringLiteral("debug");
    if (value == QLatin1String("-O2")) return QStringLiteral("release-speed");
    if (value == QLatin1String("-Os")) return QStringLiteral("release-size");
    return value;
}

// A value without a table row is shown as it stands, so an unfamiliar setting remains visible
// instead of turning blank.
QString OptimizationName(const QString& value) {
    const Level* l = levelOf(OptimizationPreset(value));
    return l ? QString::fromUtf8(l->name) : value;
}

QString GlobalOptimization() {
    const QVariant v = ShellDefaultsValue(QStringLiteral("TessaryOptimization"));
    if (v.typeId() == QMetaType::QString && OptimizationLevels().contains(v.toString())) return v.toString();
    return QStringLiteral("release-speed");
}

TessaryOptimizationPicker::TessaryOptimizationPicker(TableStyle style) : TableViewController(style) {
    setTitle(QStringLiteral("优化方案"));
}

void TessaryOptimizationPicker::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    // Opens the advanced section when the current choice lies in it, for example "-O3", so that
    // its checkmark can be seen. selected must therefore be set before the view loads.
    advancedExpanded = OptimizationAdvanced().contains(selected);
}

// The project screen has one more section in front, so section 0 is Source there and Presets on
// the global screen. An index out of range is clamped to the nearest section. The array lengths
// have to agree with numberOfSections.
TessaryOptimizationPicker::Kind TessaryOptimizationPicker::kindOf(int section) const {
    static const Kind global[] = {Kind::Presets, Kind::Advanced, Kind::Symbols};
    static const Kind local[] = {Kind::Source, Kind::Presets, Kind::Advanced, Kind::Symbols};
    if (project) return local[qBound(0, section, 3)];
    return global[qBound(0, section, 2)];
}

// The empty value means "follow the global policy" and is offered only for a project, since the
// global screen has nothing to follow.
QStringList TessaryOptimizationPicker::symbolValues() const {
    if (project) return {QString(), QStringLiteral("auto"), QStringLiteral("keep")};
    return {QStringLiteral("auto"), QStringLiteral("keep")};
}

int TessaryOptimizationPicker::numberOfSections(TableView*) { return project ? 4 : 3; }

int TessaryOptimizationPicker::numberOfRows(TableView*, int section) {
    switch (kindOf(section)) {
    case Kind::Source: return 1;
    case Kind::Presets: return 3;
    // Expanded, the section has the toggle row and three levels; collapsed, the toggle alone.
    case Kind::Advanced: return advancedExpanded ? 4 : 1;
    case Kind::Symbols: return int(symbolValues().size());
    }
    return 0;
}

QString TessaryOptimizationPicker::titleForHeader(TableView*, int section) {
    switch (kindOf(section)) {
    case Kind::Source: return QStringLiteral("配置来源");
    case Kind::Presets: return QStringLiteral("常用方案");
    case Kind::Advanced: return {};
    case Kind::Symbols: return QStringLiteral("符号处理");
    }
    return {};
}

QString TessaryOptimizationPicker::titleForFooter(TableView*, int section) {
    switch (kindOf(section)) {
    case Kind::Source: return QStringLiteral("未单独指定时，跟随软件设置中的方案。");
    case Kind::Presets:
        return project ? QStringLiteral("选择后自动保存到当前项目。") : QStringLiteral("默认使用 -O2；项目单独指定的方案优先。");
    case Kind::Advanced:
        return advancedExpanded ? QStringLiteral("高级参数按项目实测选择。编译优化与下面的符号处理分别生效。") : QString();
    case Kind::Symbols:
        return QStringLiteral("自动模式下，调试排错（-O0）保留完整符号；其他方案裁剪发布副本，同时保存完整调试副本与离线符号索引。");
    }
    return {};
}

TableCell TessaryOptimizationPicker::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    cell.style = CellStyle::Subtitle;
    cell.textFont = preferredFont(TextStyle::Body);
    cell.detailFont = preferredFont(TextStyle::Subheadline);
    cell.textLines = 0;
    cell.detailLines = 0;
    auto levelCell = [&](const QString& value) {
        const Level* l = levelOf(value);
        cell.text = OptimizationName(value);
        cell.detail = QString::fromUtf8(l->description);
        cell.symbol = QString::fromUtf8(l->symbol);
        // The selection is folded before the comparison: a stored "-O2" puts the checkmark on the
        // "release-speed" row.
        if (OptimizationPreset(selected) == value) cell.accessory = Accessory::Checkmark;
    };
    switch (kindOf(ip.section)) {
    case Kind::Source:
        cell.text = QStringLiteral("跟随全局");
        cell.detail = OptimizationName(GlobalOptimization());
        cell.symbol = QStringLiteral("arrow.triangle.branch");
        if (selected.isEmpty()) cell.accessory = Accessory::Checkmark;
        break;
    case Kind::Presets: levelCell(OptimizationPresets().value(ip.row)); break;
    case Kind::Advanced:
        if (ip.row == 0) {
            cell.text = QStringLiteral("高级选项");
            cell.detail = advancedExpanded ? QStringLiteral("收起其他编译参数") : QStringLiteral("-O1、-O3、-Oz");
            cell.symbol = advancedExpanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
            cell.accessibilityValue = advancedExpanded ? QStringLiteral("已展开") : QStringLiteral("已收起");
        } else {
            // Row 0 is the toggle, so row 1 shows index 0 of the advanced list.
            levelCell(OptimizationAdvanced().value(ip.row - 1));
        }
        break;
    case Kind::Symbols: {
        const QString value = symbolValues().value(ip.row);
        if (value.isEmpty()) {
            cell.text = QStringLiteral("跟随全局");
            // Only "keep" reads as keeping full symbols; an unset or different global value is
            // shown as automatic.
            cell.detail = ShellDefaultsValue(QStringLiteral("TessarySymbolPolicy")).toString() == QLatin1String("keep")
                              ? QStringLiteral("当前全局：保留完整符号")
                              : QStringLiteral("当前全局：自动裁剪");
        } else if (value == QLatin1String("auto")) {
            cell.text = QStringLiteral("自动裁剪 · 推荐");
            cell.detail = QStringLiteral("发布产物更小，完整副本另存本机。");
        } else {
            cell.text = QStringLiteral("保留完整符号");
            cell.detail = QStringLiteral("导出的 dylib 与 deb 使用未裁剪产物。");
        }
        cell.symbol = value == QLatin1String("auto") ? QStringLiteral("scissors") : QStringLiteral("doc.text.magnifyingglass");
        if (symbolPolicy == value) cell.accessory = Accessory::Checkmark;
        break;
    }
    }
    return cell;
}

void TessaryOptimizationPicker::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    QString value;
    switch (kindOf(ip.section)) {
    case Kind::Symbols: {
        const QString policy = symbolValues().value(ip.row);
        // The checkmark moves only when the callback accepts the policy, so a failed save leaves
        // the old mark. Without a callback the choice is taken at once.
        if (!symbolCompletion || symbolCompletion(policy)) {
            symbolPolicy = policy;
            table->reloadSections({ip.section});
        }
        return;
    }
    case Kind::Advanced:
        if (ip.row == 0) {
            advancedExpanded = !advancedExpanded;
            table->reloadData();
            return;
        }
        value = OptimizationAdvanced().value(ip.row - 1);
        break;
    case Kind::Presets: value = OptimizationPresets().value(ip.row); break;
    // value stays empty here, which callers read as "no level of its own, follow the global one".
    case Kind::Source: break;
    }
    if (completion) completion(value);
    if (NavigationController* nav = navigationController()) nav->popViewController(true);
}
