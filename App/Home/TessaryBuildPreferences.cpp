/*
 * Edits build settings either in one project's manifest or in the app's global defaults; project()
 * picks which. Output kinds, package types and name templates are held in fields: viewDidLoad
 * fills them, persistSettings writes them together, and a refused save puts the fields back to an
 * earlier state. The SDK, minimum system and C++ standard have no fields: saveSDKValue checks and
 * writes one key, and the rows read the stored settings again. Both ways of saving take the Git
 * write lease before they write. In a project, a missing key means that the global value applies.
 */
#include "App/Home/TessaryBuildPreferences.h"

#include "App/Build/OutputNaming.h"
#include "App/Build/SDKPreparation.h"
#include "App/Home/TessarySettings.h"
#include "App/Home/TessaryValueEditor.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace fw::ui;

namespace {

// The index is shared by kSchemeLabels, the schemes[] flags and setDebSchemes(), which turns on
// index 0. Reordering one means reordering all of them.
const QStringList kSchemes{QStringLiteral("rootless"), QStringLiteral("rootful"), QStringLiteral("roothide")};
const QStringList kSchemeLabels{QStringLiteral("无根 · iphoneos-arm64"), QStringLiteral("有根 · iphoneos-arm"),
                                QStringLiteral("隐根 · iphoneos-arm64e")};
// The index is shared by kKindTitles, patterns[] and fallbacks[]: 0 is deb, 1 is dylib. The
// switches of the output section count the other way round, 0 for dylib and 1 for deb, so the two
// numbers must not be mixed.
const QStringList kKinds{QStringLiteral("deb"), QStringLiteral("dylib")};
const QStringList kKindTitles{QStringLiteral("Debian 包 (.deb)"), QStringLiteral("动态库 (.dylib)")};
// Keys of the manifest, in the row order of the first section; kSDKLabels follows the same order.
const QStringList kSDKKeys{QStringLiteral("sdkVersion"), QStringLiteral("deploymentTarget"), QStringLiteral("cxxStandard")};
const QStringList kSDKLabels{QStringLiteral("编译 SDK"), QStringLiteral("最低系统"), QStringLiteral("C++ 标准")};
const QStringList kSDKVersions{QStringLiteral("16.4"), QStringLiteral("26.0")};
const QStringList kTargets{QStringLiteral("15.0"), QStringLiteral("16.0"), QStringLiteral("16.4"),
                           QStringLiteral("17.0"), QStringLiteral("18.0"), QStringLiteral("26.0")};
// What the sheet offers. saveSDKValue accepts the longer list below, which also has the C++98 and
// C++11 variants.
const QStringList kOfferedStandards{QStringLiteral("c++14"), QStringLiteral("gnu++14"), QStringLiteral("c++17"),
                                    QStringLiteral("gnu++17"), QStringLiteral("c++20"), QStringLiteral("gnu++20")};
const QStringList kStandards{QStringLiteral("c++98"), QStringLiteral("gnu++98"), QStringLiteral("c++11"),
                             QStringLiteral("gnu++11"), QStringLiteral("c++14"), QStringLiteral("gnu++14"),
                             QStringLiteral("c++17"), QStringLiteral("gnu++17"), QStringLiteral("c++20"),
                             QStringLiteral("gnu++20")};
// viewDidLoad looks for this deb template and puts the present default in its place.
const QString kOldDebPattern = QStringLiteral("{name}_{version}_{architecture}");
const QString kPatternsHint = QStringLiteral(
    "支持 {name}、{product}、{version}、{platform}（iphoneos）、{packageArch}（arm / arm64 / arm64e）、{scheme}（rootless / "
    "rootful / roothide）、{arch}（CPU）、{date}、{time}、{package}、{author}。{architecture} "
    "保留兼容旧模板。自动添加扩展名；DEB 重名时追加编号；独立 dylib 仅导出一个（首个所选包类型）。");

// Hands out a lookup, not a copy, so a reader gets the defaults as they are at the moment of its
// call, including values this page has just stored.
fw::build::DefaultsLookup defaults() {
    return [](const QString& key) { return ShellDefaultsValue(key); };
}

}  // namespace

TessaryBuildPreferences* TessaryProjectBuildPreferences(const QString& root) {
    auto* page = new TessaryBuildPreferences(TableStyle::InsetGrouped);
    // Has to be set before the view loads, because viewDidLoad reads the manifest and decides
    // between project and global mode.
    page->root = root;
    return page;
}

TessaryBuildPreferences::TessaryBuildPreferences(TableStyle style) : TableViewController(style) {}

// Asks for the project's configuration on each call, so a cell built after a save shows the new
// values. In global mode it is an empty map, which lets the defaults through.
QVariantMap TessaryBuildPreferences::manifest() const { return project() ? fwk::Config(root) : QVariantMap(); }

void TessaryBuildPreferences::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    setTitle(project() ? QStringLiteral("项目构建设置") : QStringLiteral("默认构建设置"));
    // Fixed for as long as the page is open, so {date} and {time} do not move in the preview while
    // a template is being edited.
    previewDate = QDateTime::currentDateTime();
    original = manifest();
    const QVariantMap effective = fw::build::FWKEffectiveBuildOptions(original, defaults());
    exportDeb = effective.value(QStringLiteral("package")).toBool();
    exportDylib = effective.value(QStringLiteral("exportDylib")).toBool();
    // A project follows the global output only when it has neither key; one of them is enough to
    // count as its own choice.
    inheritOutput = project() && !original.contains(QStringLiteral("package")) &&
                    !original.contains(QStringLiteral("exportDylib"));
    // Either the list or the single "packageScheme" counts as the project's own choice. On saving,
    // persistSettings removes the single key and leaves only the list.
    inheritSchemes = project() && !original.contains(QStringLiteral("packageSchemes")) &&
                     !original.contains(QStringLiteral("packageScheme"));
    const QStringList chosen = effective.value(QStringLiteral("packageSchemes")).toStringList();
    // With deb off, the three flags are false whatever the stored list holds.
    for (int i = 0; i < 3; ++i) schemes[i] = exportDeb && chosen.contains(kSchemes[i]);
    const QVariantMap global = fw::build::FWKEffectiveBuildOptions({}, defaults());
    for (int k = 0; k < 2; ++k) {
        const QString key = QStringLiteral("outputPattern-") + kKinds[k];
        // A project reads its own manifest here, not the merged options. An empty template then
        // really means "follow the global one" and is not filled with the inherited text.
        const QVariant text = project() ? original.value(key) : effective.value(key);
        patterns[k] = text.typeId() == QMetaType::QString ? text.toString() : QString();
        // Changes the field only; the new template reaches the manifest or the defaults with the
        // next successful save.
        if (k == 0 && patterns[k] == kOldDebPattern) patterns[k] = fw::build::FWKDefaultOutputPattern(kKinds[k]);
        // Shown in place of an empty template. For a project it is the global template with a
        // prefix, so it is display text and must not be saved or used to build a name.
        fallbacks[k] = project() ? QStringLiteral("跟随全局：") + global.value(key).toString()
                                 : fw::build::FWKDefaultOutputPattern(kKinds[k]);
    }
    // The state that saveOrRestore() returns to if the first change is refused, so it has to be
    // taken after all fields are filled.
    acceptedState = preferenceState();
}

// Lists the chosen types in kSchemes order, not in the order of tapping. With flags false, true,
// true it gives rootful and roothide, and the first of them names the separate dylib in the
// preview.
QStringList TessaryBuildPreferences::selectedSchemes() const {
    QStringList list;
    for (int i = 0; i < 3; ++i)
        if (schemes[i]) list << kSchemes[i];
    return list;
}

int TessaryBuildPreferences::numberOfRows(TableView*, int section) {
    switch (section) {
    case 0: return 3;
    // A project page has one more row at the top of this section and the next, for following the
    // global setting. Cells and selection allow for it by taking the row less one.
    case 1: return project() ? 3 : 2;
    case 2: return project() ? 4 : 3;
    case 3: return 2;
    }
    return 0;
}

QString TessaryBuildPreferences::titleForHeader(TableView*, int section) {
    static const QStringList headers{QStringLiteral("SDK 与兼容系统"), QStringLiteral("构建产物"),
                                     QStringLiteral("DEB 类型 · 可多选"), QStringLiteral("自定义产物昵称 / 文件名模板")};
    return headers.value(section);
}

QString TessaryBuildPreferences::titleForFooter(TableView*, int section) {
    switch (section) {
    case 0:
        return QStringLiteral("SDK 决定可使用的接口；最低系统版本决定产物运行要求。选择后自动保存。新 API 请用 @available "
                              "判断。最低支持 iOS 15.0；SDK 26 的 C++ 使用 Clang 14 兼容标准库头文件。");
    case 1: return QStringLiteral("dylib 是可单独导出的动态库；deb 是包含动态库的安装包。至少选择一项。");
    case 2: return QStringLiteral("开启 deb 后启用包类型，首次开启默认无根。可同时构建多种包。");
    case 3:
        return project() ? QStringLiteral("留空跟随全局。预览使用本项目元数据和本次打开设置的时间。") + kPatternsHint
                         : QStringLiteral("预览使用示例项目“我的插件 / MyTweak / 1.2.3”。") + kPatternsHint;
    }
    return {};
}

// Asks whether the SDK is installed now. sdkAvailable() below asks whether it can be had at all; a
// version that is available but not installed can be tapped in the sheet and leads to the
// installation hint.
bool TessaryBuildPreferences::sdkReady(const QString& version) const {
    return fw::build::FWKSDKIsInstalled(fw::AppPaths::bundleRoot(), fw::AppPaths::caches(), version);
}

bool TessaryBuildPreferences::sdkAvailable(const QString& version) const {
    return fw::build::FWKSDKIsAvailable(fw::AppPaths::bundleRoot(), fw::AppPaths::caches(), version);
}

TableCell TessaryBuildPreferences::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    cell.textFont = systemFont(13);
    cell.textLines = 0;
    cell.detailLines = 0;
    const QVariantMap m = manifest();
    if (ip.section == 0) {
        fw::Error error;
        // The settings are resolved as a whole: if that fails, both the SDK and the minimum system
        // row show the configuration error. The C++ row comes from the merged options and does not
        // depend on this result.
        const auto sdk = fw::build::FWKSDKBuildSettings(m, defaults(), &error);
        QString value;
        if (ip.row == 2) value = fw::build::FWKEffectiveBuildOptions(m, defaults()).value(QStringLiteral("cxxStandard")).toString();
        else if (sdk) value = sdk->value(kSDKKeys[ip.row]).toString();
        // The prefix depends on the key being absent from the manifest, not on the value, so a
        // project that stores the same value as the global one is shown as having its own.
        const QString prefix = project() && !m.contains(kSDKKeys[ip.row]) ? QStringLiteral("跟随全局 · ") : QString();
        cell.text = QStringLiteral("%1：%2%3").arg(kSDKLabels[ip.row], prefix,
                                                   value.isEmpty() ? QStringLiteral("配置有误") : value);
        if (ip.row == 0 && !value.isEmpty() && !sdkReady(value))
            cell.text += sdkAvailable(value) ? QStringLiteral("（未安装）") : QStringLiteral("（不可用）");
        cell.accessory = Accessory::DisclosureIndicator;
        return cell;
    }
    // Row number without the follow-global row. In a project, rows 0, 1 and 2 become -1, 0 and 1,
    // so a negative value stands for following; in global mode the row is used as it is.
    const int value = project() ? ip.row - 1 : ip.row;
    if (ip.section == 1) {
        if (value < 0) {
            cell.text = QStringLiteral("输出跟随全局");
            if (inheritOutput) cell.accessory = Accessory::Checkmark;
            return cell;
        }
        cell.text = value == 0 ? QStringLiteral("动态库 (.dylib)") : QStringLiteral("Debian 包 (.deb)");
        cell.switchOn = value == 0 ? exportDylib : exportDeb;
        // The number passed on is 0 for dylib and 1 for deb, as outputChanged() expects.
        cell.onSwitch = [this, value](bool on) { outputChanged(value, on); };
        cell.accessibilityLabel = cell.text;
        cell.selectable = false;
        return cell;
    }
    if (ip.section == 2) {
        // With deb off the package types stay visible but dimmed, and their switches are disabled.
        if (!exportDeb) cell.textColor = Color::tertiaryLabel();
        if (value < 0) {
            cell.text = QStringLiteral("包类型跟随全局");
            if (inheritSchemes) cell.accessory = Accessory::Checkmark;
            cell.selectable = exportDeb;
            return cell;
        }
        cell.text = kSchemeLabels[value];
        cell.switchOn = schemes[value];
        cell.switchEnabled = exportDeb;
        cell.onSwitch = [this, value](bool on) { schemeChanged(value, on); };
        cell.accessibilityLabel = QStringLiteral("构建包类型 ") + kSchemes[value];
        cell.selectable = false;
        return cell;
    }
    // Templates: the kind, a tappable box with the template, the preview, a hint.
    auto* content = makeStack(Qt::Vertical, 9, QMargins(16, 14, 16, 14));
    QBoxLayout* layout = stackLayout(content);
    layout->addWidget(::Label(kKindTitles[ip.row], true, 13));
    auto* box = new QPushButton();
    box->setObjectName(QStringLiteral("pattern-") + kKinds[ip.row]);
    box->setMinimumHeight(50);
    box->setCursor(Qt::PointingHandCursor);
    box->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: 1px solid palette(mid); border-radius: 11px; "
                                      "padding: 12px; }"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    auto* text = new fw::ui::Label(patterns[ip.row].isEmpty() ? fallbacks[ip.row] : patterns[ip.row]);
    text->setFixedFont(14, FontWeight::Regular, true);
    text->setNumberOfLines(2);
    text->setTextColor(patterns[ip.row].isEmpty() ? Color::secondaryLabel() : Color::label());
    // The text and the pencil lie on top of the button. Letting mouse events through keeps the
    // whole box clickable.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(text, 1);
    auto* pencil = new fw::ui::ImageView(QStringLiteral("pencil"), 18);
    pencil->setTint(Gold());
    pencil->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(pencil);
    // The button has no text of its own, only child widgets, so its name and value are given to
    // accessibility here.
    setAccessibilityLabel(box, kKindTitles[ip.row]);
    setAccessibilityValue(box, patterns[ip.row].isEmpty() ? fallbacks[ip.row] : patterns[ip.row]);
    const int index = ip.row;
    // The page is the context object, so the connection ends with it.
    QObject::connect(box, &QPushButton::clicked, this, [this, index] { editPattern(index); });
    layout->addWidget(box);
    bool refused = false;
    const QString preview = previewText(ip.row, &refused);
    auto* previewLabel = new fw::ui::Label(preview);
    previewLabel->setObjectName(QStringLiteral("preview-") + kKinds[ip.row]);
    previewLabel->setFixedFont(11);
    previewLabel->setNumberOfLines(0);
    const bool enabled = ip.row == 0 ? exportDeb : exportDylib;
    // Grey for a kind that is off comes first; red is kept for an enabled kind whose template was
    // refused.
    previewLabel->setTextColor(!enabled ? Color::secondaryLabel() : refused ? Color::systemRed() : Gold());
    layout->addWidget(previewLabel);
    QLabel* hint = ::Label(QStringLiteral("点击输入框编辑文件名模板"), false, 11);
    setTextColor(hint, Color::secondaryLabel());
    layout->addWidget(hint);
    cell.content = content;
    cell.selectable = false;
    return cell;
}

// Returns the sample names, or the reason why the template was refused. `refused` may be null and
// is set only for the second case, so the caller can colour the text.
QString TessaryBuildPreferences::previewText(int kind, bool* refused) const {
    if (refused) *refused = false;
    const bool enabled = kind == 0 ? exportDeb : exportDylib;
    if (!enabled) return QStringLiteral("当前未开启此产物");
    const QString folder = project() ? root : fwk::Docs();
    QString product = QStringLiteral("MyTweak");
    if (project()) {
        // Read from the manifest as it was when the page opened; a missing, empty or non-text name
        // falls back to the sample product.
        const QVariant p = original.value(QStringLiteral("productName"));
        if (p.typeId() == QMetaType::QString && !p.toString().isEmpty()) product = p.toString();
    }
    QVariantMap context = fw::build::FWKOutputContext(folder, product, previewDate, defaults());
    // In global mode there is no project to take values from, so sample values replace those in
    // the context before a name is built.
    if (!project()) {
        context[QStringLiteral("name")] = QStringLiteral("我的插件");
        context[QStringLiteral("product")] = QStringLiteral("MyTweak");
        context[QStringLiteral("version")] = QStringLiteral("1.2.3");
        context[QStringLiteral("package")] = QStringLiteral("com.example.mytweak");
        context[QStringLiteral("author")] = QStringLiteral("Developer");
        context[QStringLiteral("arch")] = QStringLiteral("arm64");
    }
    QStringList list = selectedSchemes();
    // With only a dylib chosen there is no package type, yet the name still needs one.
    // persistSettings() falls back to the same value.
    if (list.isEmpty()) list = {QStringLiteral("rootless")};
    const QString key = QStringLiteral("outputPattern-") + kKinds[kind];
    QString pattern = patterns[kind];
    // An empty template is resolved as the setting would be: a project takes the global template,
    // the global page takes the built-in one.
    if (pattern.isEmpty())
        pattern = project() ? fw::build::FWKEffectiveBuildOptions({}, defaults()).value(key).toString()
                            : fw::build::FWKDefaultOutputPattern(kKinds[kind]);
    QStringList names;
    fw::Error error;
    if (kind == 0) {
        for (const QString& scheme : list) {
            // Gets the whole list as well as the current type. The loop stops at the first
            // refusal, and the names gathered before it are dropped, because the error text is
            // returned instead.
            const QString name = fw::build::FWKVariantOutputFilename(pattern, QStringLiteral("deb"), context, list, scheme, &error);
            if (name.isEmpty()) break;
            names << name;
        }
    } else {
        // Only one dylib is exported, so it is named for the first chosen type alone.
        const QString name = fw::build::FWKOutputFilename(
            pattern, QStringLiteral("dylib"), fw::build::FWKNamingContextForScheme(context, list.first()), &error);
        if (!name.isEmpty()) names << name;
    }
    if (!error.isNull() && !error.message.isEmpty()) {
        if (refused) *refused = true;
        return error.message;
    }
    return QStringLiteral("预览：\n") + names.join(QLatin1Char('\n'));
}

void TessaryBuildPreferences::setDebSchemes() {
    // Turning deb on selects rootless only; turning it off clears all three. An earlier choice is
    // not remembered: off and on again after choosing all three leaves the flags true, false,
    // false.
    for (int i = 0; i < 3; ++i) schemes[i] = exportDeb && i == 0;
}

void TessaryBuildPreferences::refreshChoices() {
    if (isViewLoaded()) tableView()->reloadData();
}

void TessaryBuildPreferences::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    if (ip.section == 0) {
        if (ip.row == 2) editCxxStandard();
        else editSDKSetting(ip.row);
        return;
    }
    // Templates are opened by the button inside the cell, not by selecting the row.
    if (ip.section == 3) return;
    const int value = project() ? ip.row - 1 : ip.row;
    const QVariantMap global = fw::build::FWKEffectiveBuildOptions({}, defaults());
    const QStringList globalSchemes = global.value(QStringLiteral("packageSchemes")).toStringList();
    if (ip.section == 1) {
        if (value < 0) {
            // The global values are copied into the fields so that the switches show what now
            // applies. inheritOutput is what makes the save remove the project's keys.
            exportDeb = global.value(QStringLiteral("package")).toBool();
            exportDylib = global.value(QStringLiteral("exportDylib")).toBool();
            inheritOutput = true;
            for (int i = 0; i < 3; ++i) schemes[i] = exportDeb && globalSchemes.contains(kSchemes[i]);
        } else {
            inheritOutput = false;
            if (value == 1) {
                exportDeb = !exportDeb;
                inheritSchemes = false;
                setDebSchemes();
            } else {
                exportDylib = !exportDylib;
            }
        }
    } else {
        // Only the follow-global row acts in this section, and only while deb is on; the package
        // types themselves change through their switches.
        if (value >= 0 || !exportDeb) return;
        inheritSchemes = true;
        for (int i = 0; i < 3; ++i) schemes[i] = globalSchemes.contains(kSchemes[i]);
    }
    refreshChoices();
    saveOrRestore();
}

void TessaryBuildPreferences::outputChanged(int tag, bool on) {
    // Taken before anything changes, so a refused save undoes the inherit flags and package types
    // along with the switch. With only dylib on, turning it off leaves no output; persistSettings
    // refuses, and dylib comes back on.
    const QVariantMap before = preferenceState();
    // Touching a switch gives the project its own output setting, even if the values end up equal
    // to the global ones.
    inheritOutput = false;
    if (tag == 1) {
        exportDeb = on;
        // Changing deb also ends following the global package types, since setDebSchemes() picks a
        // fresh selection.
        inheritSchemes = false;
        setDebSchemes();
    } else {
        exportDylib = on;
    }
    refreshChoices();
    if (persistSettings()) acceptedState = preferenceState();
    else restoreState(before);
}

void TessaryBuildPreferences::schemeChanged(int index, bool on) {
    // Guards the three-element array.
    if (index < 0 || index > 2) return;
    schemes[index] = on;
    inheritSchemes = false;
    refreshChoices();
    // Turning off the last type while deb is on is refused by persistSettings, and the flag then
    // returns to its accepted value.
    saveOrRestore();
}

// A snapshot of what persistSettings() saves, with keys known only to this method and
// restoreState(). A new saved field has to be added to both, or a refused save would leave it
// changed.
QVariantMap TessaryBuildPreferences::preferenceState() const {
    return {{QStringLiteral("deb"), exportDeb},
            {QStringLiteral("dylib"), exportDylib},
            {QStringLiteral("output"), inheritOutput},
            {QStringLiteral("inherit"), inheritSchemes},
            {QStringLiteral("schemes"), QVariantList{schemes[0], schemes[1], schemes[2]}},
            {QStringLiteral("patterns"), QVariantList{patterns[0], patterns[1]}}};
}

void TessaryBuildPreferences::restoreState(const QVariantMap& state) {
    // acceptedState stays empty until the view has loaded; without this check an early refusal
    // would reset the fields to off and blank.
    if (state.isEmpty()) return;
    exportDeb = state.value(QStringLiteral("deb")).toBool();
    exportDylib = state.value(QStringLiteral("dylib")).toBool();
    inheritOutput = state.value(QStringLiteral("output")).toBool();
    inheritSchemes = state.value(QStringLiteral("inherit")).toBool();
    const QVariantList s = state.value(QStringLiteral("schemes")).toList();
    // value(i) gives a default for a missing entry, so a shorter list reads as off and does not
    // fail.
    for (int i = 0; i < 3; ++i) schemes[i] = s.value(i).toBool();
    const QVariantList p = state.value(QStringLiteral("patterns")).toList();
    for (int i = 0; i < 2; ++i) patterns[i] = p.value(i).toString();
    refreshChoices();
}

void TessaryBuildPreferences::saveOrRestore() {
    // Moves the accepted state forward only after a successful save, so a refusal goes back to the
    // last state that was really stored.
    if (persistSettings()) acceptedState = preferenceState();
    else restoreState(acceptedState);
}

// Runs the checks before the first write, so a refusal leaves the stored settings untouched. Each
// failure shows its own message and returns false; undoing the fields is left to the caller.
bool TessaryBuildPreferences::persistSettings() {
    if (project()) {
        if (const auto problem = fwk::ValidateProject(root)) {
            Message(this, QStringLiteral("请先修正工程配置"), *problem);
            return false;
        }
    }
    // Held in a local until the method returns, so it covers the write as well as the remaining
    // checks. If it is not granted, nothing is saved.
    const fwk::Lease lease = fwk::FWKGitLease::tryWrite();
    if (!lease) {
        Message(this, QStringLiteral("Git 正在处理"), QStringLiteral("请稍后保存构建设置。"));
        return false;
    }
    if (!exportDylib && !exportDeb) {
        Message(this, QStringLiteral("选择构建产物"), QStringLiteral("请至少开启 dylib 或 deb。"));
        return false;
    }
    QStringList list = selectedSchemes();
    if (exportDeb && list.isEmpty()) {
        Message(this, QStringLiteral("选择包类型"), QStringLiteral("请至少选择一种包类型。"));
        return false;
    }
    // Reached only with deb off. The stored list is thus not empty even when no package is built.
    if (list.isEmpty()) list = {QStringLiteral("rootless")};
    const QVariantMap context =
        fw::build::FWKOutputContext(project() ? root : fwk::Docs(), QStringLiteral("MyTweak"), QDateTime::currentDateTime(), defaults());
    for (int k = 0; k < 2; ++k) {
        // Empty means follow or default, so there is nothing to check. A template that is filled
        // in is checked even when its kind is off.
        if (patterns[k].isEmpty()) continue;
        fw::Error error;
        if (fw::build::FWKOutputFilename(patterns[k], kKinds[k], context, &error).isEmpty()) {
            Message(this, QStringLiteral("文件名格式有误"), error.message);
            return false;
        }
    }
    if (project()) {
        // Read again, not taken from `original`, so keys this method does not handle survive,
        // among them an SDK value saved since the page opened.
        QVariantMap m = fwk::Config(root);
        if (inheritOutput) {
            // Following the global setting is stored as absence; writing the copied values would
            // pin them in the project.
            m.remove(QStringLiteral("package"));
            m.remove(QStringLiteral("exportDylib"));
        } else {
            m[QStringLiteral("package")] = exportDeb;
            m[QStringLiteral("exportDylib")] = exportDylib;
        }
        // Removed in both cases: next to a new list it would be a second answer, and when
        // following it would still count as the project's own choice.
        m.remove(QStringLiteral("packageScheme"));
        if (inheritSchemes) m.remove(QStringLiteral("packageSchemes"));
        else m[QStringLiteral("packageSchemes")] = QVariant(list);
        for (int k = 0; k < 2; ++k) {
            const QString key = QStringLiteral("outputPattern-") + kKinds[k];
            if (patterns[k].isEmpty()) m.remove(key);
            else m[key] = patterns[k];
        }
        fw::Error error;
        if (!fwk::JSONWrite(m, QDir(root).filePath(fwk::kManifestFileName), &error)) {
            Message(this, QStringLiteral("保存失败"), error.message);
            return false;
        }
        // Only after the file was written; a failed write returns before this.
        fwk::MarkSaved(root);
        return true;
    }
    ShellSetDefaultsValue(QStringLiteral("TessaryPackageEnabled"), exportDeb);
    ShellSetDefaultsValue(QStringLiteral("TessaryExportDylib"), exportDylib);
    ShellSetDefaultsValue(QStringLiteral("TessaryPackageSchemes"), QVariant(list));
    // An empty template is passed as an invalid QVariant, not as an empty string, to keep "no
    // template" apart from a stored one.
    for (int k = 0; k < 2; ++k)
        ShellSetDefaultsValue(QStringLiteral("TessaryOutputPattern-") + kKinds[k],
                              patterns[k].isEmpty() ? QVariant() : QVariant(patterns[k]));
    return true;
}

// Stores one SDK setting; no value means removing the key, so that the project follows the global
// setting. Returns true only after the value was stored.
bool TessaryBuildPreferences::saveSDKValue(const std::optional<QString>& value, const QString& key) {
    // Comes first, so choosing an SDK that is not installed leads to the hint and changes nothing.
    if (key == QLatin1String("sdkVersion") && value && !sdkReady(*value)) {
        showMissingSDK(*value);
        return false;
    }
    const fwk::Lease lease = fwk::FWKGitLease::tryWrite();
    if (!lease) {
        Message(this, QStringLiteral("Git 正在处理"), QStringLiteral("请稍后修改构建设置。"));
        return false;
    }
    QVariantMap m;
    const QString manifestPath = project() ? QDir(root).filePath(fwk::kManifestFileName) : QString();
    // The file is read directly so that content which is not an object is refused and not
    // overwritten. A missing file is no error: the map starts empty and the write creates the
    // manifest.
    if (project() && fw::Files::exists(manifestPath)) {
        const QVariant parsed = fw::JSON::read(fw::Files::readFile(manifestPath));
        if (parsed.typeId() != QMetaType::QVariantMap) {
            Message(this, QStringLiteral("请先修正工程配置"), QStringLiteral("Quillfold.json 应为 JSON 对象"));
            return false;
        }
        m = parsed.toMap();
    }
    if (value) m[key] = *value;
    else m.remove(key);
    // Used for checking only; `m` is what gets written. In global mode the new value is not yet in
    // the defaults, so it is tested together with the stored ones. Setting a target of 17.0 with
    // no stored SDK checks 17.0 against 16.4 before anything is saved.
    QVariantMap candidate = m;
    if (!project()) {
        if (key != QLatin1String("sdkVersion")) {
            const QVariant v = ShellDefaultsValue(QStringLiteral("TessarySDKVersion"));
            candidate[QStringLiteral("sdkVersion")] = v.isValid() ? v : QVariant(QStringLiteral("16.4"));
        }
        if (key != QLatin1String("deploymentTarget")) {
            const QVariant v = ShellDefaultsValue(QStringLiteral("TessaryDeploymentTarget"));
            candidate[QStringLiteral("deploymentTarget")] = v.isValid() ? v : QVariant(QStringLiteral("15.0"));
        }
    }
    fw::Error error;
    if (!fw::build::FWKSDKBuildSettings(candidate, defaults(), &error)) {
        Message(this, QStringLiteral("构建配置有误"), error.message);
        return false;
    }
    // The SDK check above is followed by a separate test of the C++ standard against the full
    // list, which is wider than what the sheet offers.
    if (key == QLatin1String("cxxStandard") && value && !kStandards.contains(*value)) {
        Message(this, QStringLiteral("C++ 标准无效"), QStringLiteral("请选择列表中的标准。"));
        return false;
    }
    if (project()) {
        fw::Error writeError;
        if (!fwk::JSONWrite(m, manifestPath, &writeError)) {
            Message(this, QStringLiteral("保存失败"), writeError.message);
            return false;
        }
        fwk::MarkSaved(root);
    } else {
        // Maps the manifest keys to the names used in the global defaults. A new key passed to
        // this method needs an entry, or it would be stored under an empty name.
        static const QMap<QString, QString> keys{{QStringLiteral("sdkVersion"), QStringLiteral("TessarySDKVersion")},
                                                 {QStringLiteral("deploymentTarget"), QStringLiteral("TessaryDeploymentTarget")},
                                                 {QStringLiteral("cxxStandard"), QStringLiteral("TessaryCxxStandard")}};
        ShellSetDefaultsValue(keys.value(key), value ? QVariant(*value) : QVariant());
    }
    // Only the first section shows these three values, so the others need no redraw.
    if (isViewLoaded()) tableView()->reloadSections({0});
    return true;
}

// Adds the cancel action last, so callers add their choices first and no cancel of their own.
void TessaryBuildPreferences::presentSheet(AlertController* sheet, IndexPath anchor) {
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    if (horizontalSizeClass() == SizeClass::Regular) {
        // A wide layout shows the sheet as a popover pointing at the tapped cell. If that cell has
        // no widget at the moment, the sheet is presented without an anchor.
        if (QWidget* cell = tableView()->cellWidget(anchor)) {
            sheet->setModalPresentationStyle(ModalPresentationStyle::Popover);
            sheet->popover().sourceView = cell;
            sheet->popover().sourceRect = cell->rect();
        }
    }
    present(sheet, true);
}

void TessaryBuildPreferences::editSDKSetting(int row) {
    const bool sdkSheet = row == 0;
    const QString key = kSDKKeys[sdkSheet ? 0 : 1];
    const bool sdk26 = sdkAvailable(QStringLiteral("26.0"));
    auto* sheet = new AlertController(
        sdkSheet ? QStringLiteral("编译 SDK") : QStringLiteral("最低系统版本"),
        sdkSheet ? (sdk26 ? QStringLiteral("16.4 保持现有兼容；26.0 提供液态玻璃等新 API 声明。")
                          : QStringLiteral("16.4 保持现有兼容。本软件未附带 iOS 26.0 SDK，也没有它的下载清单，暂不可选。"))
                 : QStringLiteral("仅改变插件产物的最低运行版本，不修改 iOS 设备的系统。"),
        AlertController::Style::ActionSheet);
    QPointer<TessaryBuildPreferences> self(this);
    if (project())
        sheet->addAction(AlertAction(QStringLiteral("跟随全局"), AlertAction::Style::Default, [self, key] {
            if (self) self->saveSDKValue(std::nullopt, key);
        }));
    fw::Error error;
    const auto current = fw::build::FWKSDKBuildSettings(manifest(), defaults(), &error);
    // The SDK limits the targets offered below. If the present settings cannot be resolved, 16.4
    // is the limit, so the sheet still opens and the setting can be corrected.
    const QString sdk = current ? current->value(QStringLiteral("sdkVersion")).toString() : QStringLiteral("16.4");
    for (const QString& version : sdkSheet ? kSDKVersions : kTargets) {
        // Targets above the SDK are left out. With 16.4 the sheet offers 15.0, 16.0 and 16.4; with
        // 26.0 it offers all six. The comparison goes by version parts, not by text.
        if (!sdkSheet && fw::Text::compareDottedVersions(version, sdk) > 0) continue;
        if (sdkSheet && !sdkAvailable(version)) {
            // Shown so the choice is not a mystery, but nothing to tap:
            // there is no way to install it on this system.
            AlertAction unavailable(QStringLiteral("iOS %1 · 不可用：未附带此 SDK").arg(version));
            unavailable.enabled = false;
            sheet->addAction(unavailable);
            continue;
        }
        // Such a version can still be tapped: saveSDKValue() refuses it and opens the way to the
        // download.
        const QString suffix = sdkSheet && !sdkReady(version) ? QStringLiteral(" · 未安装，前往下载") : QString();
        sheet->addAction(AlertAction(QStringLiteral("iOS %1%2").arg(version, suffix), AlertAction::Style::Default,
                                     [self, version, key] {
                                         if (self) self->saveSDKValue(version, key);
                                     }));
    }
    if (!sdkSheet) {
        sheet->addAction(AlertAction(QStringLiteral("自定义版本…"), AlertAction::Style::Default, [self, key] {
            if (!self) return;
            auto* alert = new AlertController(QStringLiteral("最低系统版本"),
                                              QStringLiteral("如 15.0、16.4、18.6 或 26.0；不得高于所选 SDK。"));
            alert->addTextField([](TextField* field) {
                field->setPlaceholderText(QStringLiteral("15.0"));
                field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
            });
            alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
            // The alert keeps this action, so the action refers to it weakly and checks that it
            // still exists before reading the field.
            QPointer<AlertController> weakAlert(alert);
            alert->addAction(AlertAction(QStringLiteral("完成"), AlertAction::Style::Default, [self, weakAlert, key] {
                if (!self || !weakAlert) return;
                // The typed text is only trimmed here; saveSDKValue() checks it against the SDK
                // and reports an unusable version.
                self->saveSDKValue(weakAlert->textFields().value(0)->text().trimmed(), key);
            }));
            self->present(alert, true);
        }));
    }
    presentSheet(sheet, {0, row});
}

void TessaryBuildPreferences::editCxxStandard() {
    auto* sheet = new AlertController(QStringLiteral("C++ 标准"),
                                      QStringLiteral("GNU 方言支持 typeof 等扩展；项目中的显式 Makefile -std 设置优先导入。"),
                                      AlertController::Style::ActionSheet);
    QPointer<TessaryBuildPreferences> self(this);
    const QString key = QStringLiteral("cxxStandard");
    // Only a project has something to follow; the global page offers just the standards.
    if (project())
        sheet->addAction(AlertAction(QStringLiteral("跟随全局（gnu++17）"), AlertAction::Style::Default, [self, key] {
            if (self) self->saveSDKValue(std::nullopt, key);
        }));
    for (const QString& standard : kOfferedStandards)
        sheet->addAction(AlertAction(standard, AlertAction::Style::Default, [self, standard, key] {
            if (self) self->saveSDKValue(standard, key);
        }));
    presentSheet(sheet, {0, 2});
}

void TessaryBuildPreferences::showMissingSDK(const QString& version) {
    // Without a way to get the SDK, a plain message is enough; the offer to go and install it is
    // made only for one that can be had. Neither case changes the configuration.
    if (!sdkAvailable(version)) {
        Message(this, QStringLiteral("SDK 不可用"),
                QStringLiteral("本软件未附带 iOS %1 SDK，也没有它的下载清单，尚未更改构建配置。").arg(version));
        return;
    }
    auto* alert = new AlertController(
        QStringLiteral("SDK 尚未安装"),
        QStringLiteral("iOS %1 SDK 当前未安装，尚未更改构建配置。请先在“安装工具”下载并安装后再选择。").arg(version));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    // The tool installation page, once this build has it.
    const auto& pages = TessarySettingsPages();
    // The page is looked up by name when the alert is built. If it is not registered, the alert
    // has only its cancel button. The factory is copied, so the action does not depend on the
    // iterator.
    if (const auto tools = pages.find(QStringLiteral("tools")); tools != pages.end()) {
        QPointer<TessaryBuildPreferences> self(this);
        const TessarySettingsPageFactory make = tools->second;
        alert->addAction(AlertAction(QStringLiteral("前往安装工具"), AlertAction::Style::Default, [self, make] {
            if (!self || !self->navigationController()) return;
            if (ViewController* page = make(nullptr)) self->navigationController()->pushViewController(page, true);
        }));
    }
    present(alert, true);
}

void TessaryBuildPreferences::editPattern(int index) {
    if (index < 0 || index > 1) return;
    auto* editor = new TessaryValueEditor();
    editor->setTitle(index == 0 ? QStringLiteral("DEB 文件名") : QStringLiteral("动态库文件名"));
    // The editor starts with the project's or page's own template, so a followed one appears as an
    // empty field and not as the inherited text.
    editor->value = patterns[index];
    editor->helpText = project()
                           ? QStringLiteral("留空跟随全局。支持 {name}、{version}、{platform}、{packageArch}、{scheme} "
                                            "等模板参数；点完成后自动保存。")
                           : QStringLiteral("留空恢复默认模板。支持 {name}、{version}、{platform}、{packageArch}、{scheme} "
                                            "等参数。点完成后自动保存并更新预览。");
    QPointer<TessaryBuildPreferences> self(this);
    editor->completion = [self, index](const QString& text) {
        if (!self) return;
        // Text of spaces alone becomes empty, which means following the global template or, on the
        // global page, the default.
        self->patterns[index] = text.trimmed();
        // A template that is refused is replaced by the accepted one inside this call, so the
        // redraw below shows either the saved template or the previous one.
        self->saveOrRestore();
        self->refreshChoices();
    };
    TessaryValueEditor::present(this, editor);
}
