/*
 * Shows a project's settings and saves them to the manifest, the Debian control file and a filter
 * property list. load turns these into one string per slot; an edit changes one slot, and
 * saveChanges has persistProject check all slots, build the new files in memory and write them as
 * a group under the project lease. When that succeeds the strings become acceptedValues, otherwise
 * the page returns to the last accepted ones. The symbol policy is kept out of the slots and goes
 * straight to the manifest through storeSymbolPolicy.
 */
#include "App/Home/TessaryProjectSettings.h"

#include "App/Home/FWKLinks.h"
#include "App/Home/TessaryBuildPreferences.h"
#include "App/Home/TessaryOptimization.h"
#include "App/Home/TessaryValueEditor.h"
#include "App/Build/OutputNaming.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

using namespace fw::ui;
using namespace fwk;

namespace {

// Indexed by slot number, so the order must match the slot constants and the list that load
// builds.
const char* const kLabels[] = {"项目名称", "产物名称", "Package 包标识", "Version 版本", "Author 作者", "Description 描述",
                               "目标 Bundle ID", "优化方案", "Frameworks", "Libraries", "头文件目录", "预处理宏", "Prefix Header"};

// Slots that hold several values separated by commas. applyEdit turns line breaks into commas for
// these alone; a line break inside another slot is refused later by the control character check.
bool listSlot(int slot) {
    return slot == TessaryProjectSettings::Bundles || slot == TessaryProjectSettings::Frameworks ||
           slot == TessaryProjectSettings::Libraries || slot == TessaryProjectSettings::IncludeDirectories ||
           slot == TessaryProjectSettings::Defines;
}

// The category takes in tabs and line breaks as well as the other control codes.
bool hasControlCharacter(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control) return true;
    return false;
}

QString joined(const QVariant& value) { return fw::Strings(value).join(QStringLiteral(", ")); }

// The control file as text, or nothing when it is not UTF-8.
std::optional<QString> readControl(const QString& root, bool* exists) {
    // There are three outcomes: a missing file gives an empty string with *exists false, a
    // readable one gives its text, and bytes that are not UTF-8 give nullopt with *exists true.
    const QString path = QDir(root).filePath(QStringLiteral("control"));
    *exists = fw::Files::exists(path);
    if (!*exists) return QString();
    const QByteArray bytes = fw::Files::readFile(path, nullptr, 4 << 20);
    // Stateless makes a multi-byte sequence cut off at the end of the data count as an error
    // instead of being kept for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The complete new content of one file, held in memory until every file of the save has been
// prepared.
struct PlannedWrite {
    QString path;
    QByteArray bytes;
};

using Written = std::vector<std::pair<QString, std::optional<QByteArray>>>;

// Puts back every file already written, newest first; returns the names of
// those that could not be put back (they keep the new bytes).
QStringList rollBack(const Written& done) {
    QStringList left;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        // An entry without old bytes was created by this save, so putting it back means removing
        // it; a file that is already gone counts as put back.
        const bool back = it->second ? fw::Files::writeAtomically(it->first, *it->second)
                                     : QFile::remove(it->first) || !QFileInfo::exists(it->first);
        // The loop runs newest first, so prepending returns the names in the order they were
        // written.
        if (!back) left.prepend(QFileInfo(it->first).fileName());
    }
    return left;
}

// Writes every file or none: before each write the old bytes are kept,
// and a failed write puts back every file already written. *unrestored
// gets the files the put-back itself failed on.
bool writeAll(const std::vector<PlannedWrite>& writes, fw::Error* error, QStringList* unrestored) {
    Written done;
    for (const PlannedWrite& w : writes) {
        // Stays empty when the file does not exist yet, which rollBack must tell apart from a file
        // that existed with no content.
        std::optional<QByteArray> before;
        if (fw::Files::exists(w.path)) {
            fw::Error readError;
            before = fw::Files::readFile(w.path, &readError);
            // If the old bytes cannot be read, the file could not be put back later, so the batch
            // stops before touching it.
            if (!readError.isNull()) {
                if (error) *error = readError;
                *unrestored = rollBack(done);
                return false;
            }
        }
        // The file that fails here is not in done and is not rolled back; this relies on
        // writeAtomically leaving the old content in place when it fails.
        if (!fw::Files::writeAtomically(w.path, w.bytes, error)) {
            *unrestored = rollBack(done);
            return false;
        }
        done.emplace_back(w.path, before);
    }
    return true;
}

}  // namespace

// Replaces the given fields where they stand, keeps the other lines and appends fields that were
// not found. With Package=b and Version=2, "Package: a", "Depends: x" becomes "Package: b",
// "Depends: x", "Version: 2". The result ends with one line break.
QString TessaryRewriteControl(const QString& existing, const QList<QPair<QString, QString>>& fields, const QString& author) {
    QList<QPair<QString, QString>> pending = fields;
    QStringList out;
    bool continuing = false;
    for (const QString& line : existing.split(QLatin1Char('\n'))) {
        // In a control file an indented line continues the field above it. When that field was
        // just replaced, its old continuation lines must go too, or they would attach to the new
        // value. Those of untouched fields are kept.
        if (continuing && (line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t')))) continue;
        continuing = false;
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            const QString key = line.left(colon);
            auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& f) { return f.first == key; });
            if (it != pending.end()) {
                out << QStringLiteral("%1: %2").arg(key, it->second);
                // A field written in place leaves pending, so the loop after this one appends only
                // those the file did not have.
                pending.erase(it);
                continuing = true;
                continue;
            }
        }
        // Blank lines are dropped, including the empty piece after the final line break. A blank
        // line ends a paragraph in a control file, so one left in would cut the appended fields
        // off from the rest.
        if (!line.isEmpty()) out << line;
    }
    for (const auto& f : pending) out << QStringLiteral("%1: %2").arg(f.first, f.second);
    // Only a control file built from nothing receives these defaults; an existing one keeps
    // whatever it says about them.
    if (existing.isEmpty())
        out << QStringLiteral("Architecture: iphoneos-arm64") << QStringLiteral("Maintainer: ") + author
            << QStringLiteral("Section: Tweaks");
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Cuts at commas, trims spaces and tabs, and drops empty pieces: " a, ,b" gives "a" and "b", and
// an empty text gives an empty list.
QStringList TessarySplitList(const QString& text) {
    QStringList out;
    for (QString piece : text.split(QLatin1Char(','))) {
        while (!piece.isEmpty() && (piece.front() == QLatin1Char(' ') || piece.front() == QLatin1Char('\t'))) piece.remove(0, 1);
        while (!piece.isEmpty() && (piece.back() == QLatin1Char(' ') || piece.back() == QLatin1Char('\t'))) piece.chop(1);
        if (!piece.isEmpty()) out << piece;
    }
    return out;
}

TessaryProjectSettings::TessaryProjectSettings(TableStyle style) : TableViewController(style) {}

// slot must be from 0 to 12; the -1 that slotAt returns for the build preferences row has no label
// and must be handled first.
QString TessaryProjectSettings::slotLabel(int slot) { return QString::fromUtf8(kLabels[slot]); }

void TessaryProjectSettings::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    setTitle(QStringLiteral("项目设置"));
    tableView()->setDataSource(this);
    load();
    tableView()->reloadData();
}

void TessaryProjectSettings::viewDidLayoutSubviews() {
    TableViewController::viewDidLayoutSubviews();
    FWKEnableLinksInView(view());
}

void TessaryProjectSettings::load() {
    QVariantMap manifest = Config(root);
    // With invalid options the page is filled as if the manifest were empty, so it can still open.
    // The message is passed to later with a guarded pointer, since the page may be gone when it
    // runs.
    if (const std::optional<QString> problem = ValidateProjectOptions(root, false)) {
        manifest.clear();
        QPointer<TessaryProjectSettings> self(this);
        const QString text = *problem;
        later(this, [self, text] {
            if (self) Message(self, QStringLiteral("请先修正工程配置"), text);
        });
    }
    bool controlExists = false;
    // A control file that is not UTF-8 is treated as empty here and the fallback texts appear;
    // persistProject refuses to overwrite such a file.
    const QVariantMap control = fwk::ControlFields(readControl(root, &controlExists).value_or(QString()));

    // The filter list: a root property list named after the project, or
    // one that holds a "Filter" key. Other property lists (preference
    // bundles, Info.plist) are not the filter and are never rewritten.
    filterName.reset();
    ambiguousFilter = false;
    originalFilter.reset();
    // The display name from ProjectName can differ from the folder name, so a list named after
    // either one counts.
    const QStringList ownNames{ProjectName(root) + QStringLiteral(".plist"), QFileInfo(root).fileName() + QStringLiteral(".plist")};
    std::optional<QVariantMap> parsedFilter;
    for (const QString& name : QDir(root).entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (QFileInfo(name).suffix() != QLatin1String("plist")) continue;
        const QString path = QDir(root).filePath(name);
        if (!fw::Files::isRegularFile(path)) continue;
        const QVariant parsed = fw::PlistReadFile(path);
        const bool dictionary = parsed.typeId() == QMetaType::QVariantMap;
        // A file with one of the project's own names counts even when it does not parse.
        // filterName is then set while parsedFilter stays empty, and persistProject recognizes
        // that pair and refuses to replace the file.
        const bool isFilter = ownNames.contains(name) || (dictionary && parsed.toMap().contains(QStringLiteral("Filter")));
        if (!isFilter) continue;
        // A second candidate makes the choice uncertain: both the name and the content are
        // forgotten, and a save that involves packaging stops on ambiguousFilter.
        if (filterName) {
            filterName.reset();
            parsedFilter.reset();
            ambiguousFilter = true;
            break;
        }
        filterName = name;
        if (dictionary) parsedFilter = parsed.toMap();
    }
    originalFilter = parsedFilter;
    QString bundles;
    if (originalFilter) {
        const QVariant filter = originalFilter->value(QStringLiteral("Filter"));
        // Bundle IDs are shown only when Filter is a dictionary and Bundles a list; with other
        // shapes the slot is left empty.
        if (filter.typeId() == QMetaType::QVariantMap) {
            const QVariant list = filter.toMap().value(QStringLiteral("Bundles"));
            if (list.typeId() == QMetaType::QVariantList) bundles = joined(list);
        }
    }
    // A value that is missing or not a string yields the fallback, so a number stored as the
    // version, for example, is not converted.
    auto text = [&](const QVariantMap& m, const QString& key, const QString& fallback) {
        const QVariant v = m.value(key);
        return v.typeId() == QMetaType::QString ? v.toString() : fallback;
    };
    const QString optimization = text(manifest, QStringLiteral("optimization"), QString());
    const QVariant frameworks = manifest.value(QStringLiteral("frameworks"));
    // One entry per slot, in slot order. The fallbacks are more than display text: persistProject
    // works from all slots, so a fallback the user never edited is written to the files with the
    // next successful save that covers them.
    fields = QStringList{ProjectName(root),
                         text(manifest, QStringLiteral("productName"), QStringLiteral("DorozaDavir")),
                         text(control, QStringLiteral("Package"), QStringLiteral("com.example.dorozadavir")),
                         text(control, QStringLiteral("Version"), QStringLiteral("1.0.0")),
                         text(control, QStringLiteral("Author"), QStringLiteral("Developer")),
                         text(control, QStringLiteral("Description"), QStringLiteral("Built on iPhone")),
                         bundles,
                         OptimizationLevels().contains(optimization) ? optimization : QString(),
                         frameworks.typeId() == QMetaType::QVariantList ? joined(frameworks) : QStringLiteral("Foundation, UIKit"),
                         joined(manifest.value(QStringLiteral("libraries"))),
                         joined(manifest.value(QStringLiteral("includeDirectories"))),
                         joined(manifest.value(QStringLiteral("defines"))),
                         text(manifest, QStringLiteral("prefixHeader"), QString())};
    // What was just read is the state revert returns to until a save succeeds.
    acceptedValues = fields;
}

// Section 1 holds five slots from Package on, and its sixth row yields -1 for the link to the
// build preferences. Section 2 starts at Optimization, so its row 1 is Frameworks.
int TessaryProjectSettings::slotAt(IndexPath ip) {
    if (ip.section == 0) return ip.row;
    if (ip.section == 1) return ip.row < 5 ? Package + ip.row : -1;
    return Optimization + ip.row;
}

// Two slots, five slots plus the link row, and six slots: together the 13 entries of kLabels. A
// change here has to be matched in slotAt.
int TessaryProjectSettings::numberOfRows(TableView*, int section) { return section == 0 ? 2 : 6; }

QString TessaryProjectSettings::titleForHeader(TableView*, int section) {
    static const QStringList headers{QStringLiteral("工程与产物"), QStringLiteral("Debian 包与过滤目标"), QStringLiteral("编译选项")};
    return headers.value(section);
}

QString TessaryProjectSettings::titleForFooter(TableView*, int section) {
    switch (section) {
    case 0: return QStringLiteral("工程显示名支持中文；产物名使用英文、数字、点、下划线、加号或短横线。");
    case 1:
        return QStringLiteral("多个目标 Bundle ID 用英文逗号分隔；其他过滤键保持原值。构建开关、包类型及昵称可进入本项目构建设置；"
                              "未覆盖的选项跟随全局。");
    default:
        return QStringLiteral("列表使用英文逗号分隔。SDK、最低系统版本及包类型在本项目构建设置中选择。高级配置仍可编辑 Quillfold.json。");
    }
}

TableCell TessaryProjectSettings::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    cell.accessory = Accessory::DisclosureIndicator;
    const int slot = slotAt(ip);
    if (slot < 0) {
        cell.text = QStringLiteral("构建包类型与产物昵称");
        cell.textFont = systemFont(13);
        return cell;
    }
    cell.style = CellStyle::Subtitle;
    cell.text = slotLabel(slot);
    cell.textFont = systemFont(11, FontWeight::Semibold);
    const QString value = fields.value(slot);
    // An empty level is shown together with the name of the global choice that applies in its
    // place, while other empty slots read as not set.
    if (slot == Optimization)
        cell.detail = value.isEmpty() ? QStringLiteral("跟随全局 · ") + OptimizationName(GlobalOptimization()) : OptimizationName(value);
    else
        cell.detail = value.isEmpty() ? QStringLiteral("未设置") : value;
    cell.detailFont = systemFont(12);
    cell.detailColor = Color::secondaryLabel();
    cell.detailLines = 2;
    cell.accessibilityIdentifier = QStringLiteral("project-settings-%1").arg(slot);
    return cell;
}

void TessaryProjectSettings::willDisplayCell(TableView*, QWidget* cell, IndexPath) { FWKEnableLinksInView(cell); }

void TessaryProjectSettings::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    const int slot = slotAt(ip);
    NavigationController* nav = navigationController();
    if (slot < 0) {
        if (nav) nav->pushViewController(TessaryProjectBuildPreferences(root), true);
        return;
    }
    if (slot == Optimization) {
        auto* picker = new TessaryOptimizationPicker(TableStyle::InsetGrouped);
        picker->project = true;
        picker->selected = fields.value(Optimization);
        // The policy is not one of the slots, so it is read from the manifest each time the picker
        // opens.
        picker->symbolPolicy = fw::Str(Config(root), QStringLiteral("symbolPolicy"));
        QPointer<TessaryProjectSettings> self(this);
        // The result tells the picker whether to move its checkmark; a failed save or a page that
        // no longer exists counts as a refusal.
        picker->symbolCompletion = [self](const QString& policy) { return self && self->storeSymbolPolicy(policy); };
        // level is empty when the user picks the row that follows the global setting, and
        // persistProject then removes the key from the manifest.
        picker->completion = [self](const QString& level) {
            if (!self) return;
            self->fields[Optimization] = level;
            self->saveChanges();
            self->tableView()->reloadData();
        };
        if (nav) nav->pushViewController(picker, true);
        return;
    }
    editSlot(slot);
}

void TessaryProjectSettings::editSlot(int slot) {
    auto* editor = new TessaryValueEditor();
    editor->setTitle(slotLabel(slot));
    editor->value = fields.value(slot);
    editor->helpText = QStringLiteral("点完成后校验并自动保存；列表可按行填写，或用英文逗号分隔。");
    QPointer<TessaryProjectSettings> self(this);
    editor->completion = [self, slot](const QString& text) {
        if (self) self->applyEdit(slot, text);
    };
    TessaryValueEditor::present(this, editor);
}

void TessaryProjectSettings::applyEdit(int slot, const QString& text) {
    QString value = text.trimmed();
    // Line breaks become commas in a list slot: "UIKit" and "Foundation" on two lines are stored
    // as "UIKit, Foundation". A run of breaks counts as one separator, so blank lines add no empty
    // entries.
    if (listSlot(slot)) {
        QStringList pieces = value.split(QRegularExpression(QStringLiteral("[\\r\\n]+")));
        value = pieces.join(QStringLiteral(", "));
    }
    // The new text is placed in fields before any check, because persistProject validates the
    // whole set; saveChanges takes it back if the set is refused.
    fields[slot] = value;
    saveChanges();
    tableView()->reloadData();
}

// A null result means the user has already been told why, so callers just return. The project is
// validated first, and a configuration with a problem is not saved over. The lock is tried once,
// without the retries of the home page.
Lease TessaryProjectSettings::writeLease() {
    if (const std::optional<QString> problem = ValidateProject(root)) {
        Message(this, QStringLiteral("请先修正工程配置"), *problem);
        return nullptr;
    }
    Lease lease = FWKGitLease::tryWrite();
    if (!lease) Message(this, QStringLiteral("Git 正在处理"), QStringLiteral("请稍后保存项目设置。"));
    return lease;
}

bool TessaryProjectSettings::storeSymbolPolicy(const QString& policy) {
    Lease lease = writeLease();
    if (!lease) return false;
    // Read again under the lease rather than taken from the page, so changes made to other keys
    // since load are kept.
    QVariantMap manifest = Config(root);
    // An empty policy removes the key, which makes the project follow the global policy.
    if (policy.isEmpty()) manifest.remove(QStringLiteral("symbolPolicy"));
    else manifest.insert(QStringLiteral("symbolPolicy"), policy);
    fw::Error error;
    if (!JSONWrite(manifest, QDir(root).filePath(kManifestFileName), &error)) {
        Message(this, QStringLiteral("保存失败"), error.message);
        return false;
    }
    return true;
}

// persistProject reports its own failures, so this only settles which values the page keeps. The
// title is set again because the project name may have changed.
void TessaryProjectSettings::saveChanges() {
    if (persistProject()) {
        acceptedValues = fields;
        setTitle(ProjectName(root));
    } else {
        revert();
    }
}

void TessaryProjectSettings::revert() {
    // After a rollback that did not fully succeed, persistProject has already called load, which
    // refreshed acceptedValues from disk; the page then shows the files' present content and not
    // the values from before the edit.
    fields = acceptedValues;
    if (isViewLoaded()) tableView()->reloadData();
}

// Runs in two phases: every check and every new file content comes first, and nothing is written
// until writeAll. An early return therefore leaves the disk untouched, and the lease ends with the
// method.
bool TessaryProjectSettings::persistProject() {
    Lease lease = writeLease();
    if (!lease) return false;
    if (QWidget* focus = QApplication::focusWidget(); focus && isViewLoaded() && view()->isAncestorOf(focus)) focus->clearFocus();
    // Starting from the manifest on disk carries over the keys this page does not edit.
    QVariantMap manifest = Config(root);
    // The effective value combines the manifest with the standard defaults, so packaging can be on
    // although the manifest says nothing about it. It decides below whether control and filter
    // files are required.
    packageSwitch = fw::Flag(fw::build::FWKEffectiveBuildOptions(manifest, fw::build::StandardDefaults()), QStringLiteral("package"));
    QStringList s;
    for (int i = 0; i < SlotCount; ++i) s << fields.value(i).trimmed();
    // Allows 1 to 64 characters and starts with a letter, digit or underscore: "My.Tool+" passes,
    // "-tool" does not.
    static const QRegularExpression product(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.+\\-]{0,63}$"));
    if (!NameOK(s[Name]) || !product.match(s[Product]).hasMatch()) {
        Message(this, QStringLiteral("名称格式有误"), QStringLiteral("请检查工程名与产物名。"));
        return false;
    }
    // Values go into the control file one per line, so a line break inside a description would
    // start a line of its own and could be read as another field.
    for (const QString& value : s)
        if (hasControlCharacter(value)) {
            Message(this, QStringLiteral("字段格式有误"), QStringLiteral("请移除字段中的换行或控制字符。"));
            return false;
        }
    manifest.insert(QStringLiteral("name"), s[Name]);
    manifest.insert(QStringLiteral("productName"), s[Product]);
    // An empty slot must remove the key, not store an empty string, for the project to follow the
    // global level again.
    if (!s[Optimization].isEmpty()) {
        if (!OptimizationLevels().contains(s[Optimization])) {
            Message(this, QStringLiteral("优化级别有误"), QStringLiteral("请从优化级别页面选择。"));
            return false;
        }
        manifest.insert(QStringLiteral("optimization"), s[Optimization]);
    } else {
        manifest.remove(QStringLiteral("optimization"));
    }
    auto list = [](const QString& text) {
        QVariantList out;
        for (const QString& piece : TessarySplitList(text)) out << piece;
        return out;
    };
    manifest.insert(QStringLiteral("frameworks"), list(s[Frameworks]));
    manifest.insert(QStringLiteral("libraries"), list(s[Libraries]));
    manifest.insert(QStringLiteral("includeDirectories"), list(s[IncludeDirectories]));
    manifest.insert(QStringLiteral("defines"), list(s[Defines]));
    if (s[PrefixHeader].isEmpty()) {
        manifest.remove(QStringLiteral("prefixHeader"));
    } else {
        // The header is stored as the user typed it; Child serves only to test that it names
        // something under the project root.
        if (!Child(root, s[PrefixHeader])) {
            Message(this, QStringLiteral("路径有误"), QStringLiteral("Prefix Header 应在工程目录内。"));
            return false;
        }
        manifest.insert(QStringLiteral("prefixHeader"), s[PrefixHeader]);
    }
    fw::Error error;
    std::vector<PlannedWrite> writes;
    const QByteArray manifestBytes = fw::JSON::write(manifest, fw::JSON::Pretty);
    if (manifestBytes.isEmpty()) {
        Message(this, QStringLiteral("设置保存失败"), QStringLiteral("Quillfold.json 无法序列化。"));
        return false;
    }
    writes.push_back({QDir(root).filePath(kManifestFileName), manifestBytes});
    bool controlExists = false;
    const std::optional<QString> control = readControl(root, &controlExists);
    // The packaging files are involved when packaging is on or when either of them already exists.
    // With packaging off, no control file and no filter list, only the manifest is written and the
    // package fields are not checked.
    if (packageSwitch || controlExists || filterName) {
        if (ambiguousFilter) {
            Message(this, QStringLiteral("过滤配置不明确"),
                    QStringLiteral("工程根目录有多个 plist，请先在文件列表核对并保留唯一过滤 plist 后保存打包设置。"));
            return false;
        }
        // At least two characters, lower case, beginning with a letter or digit:
        // "com.example.tool" passes, "Com.example" does not.
        static const QRegularExpression package(QStringLiteral("^[a-z0-9][a-z0-9+.-]+$"));
        const QStringList bundles = TessarySplitList(s[Bundles]);
        // Target bundle IDs are required only while packaging is on; with it off, an existing
        // filter list may be saved with none.
        if (!package.match(s[Package]).hasMatch() || s[Version].isEmpty() || (packageSwitch && bundles.isEmpty())) {
            Message(this, QStringLiteral("包信息未完整"), QStringLiteral("请填写有效包标识、版本和目标 Bundle ID。"));
            return false;
        }
        if (packageSwitch || controlExists) {
            // A control file that is not UTF-8 text would lose its other
            // fields in a rewrite: it is left as it is.
            if (!control) {
                Message(this, QStringLiteral("设置保存失败"), QStringLiteral("control 不是 UTF-8 文本，已保留原文件。"));
                return false;
            }
            // The project name goes into the Name field, so the package and the manifest agree on
            // it. The author is passed a second time as the maintainer of a newly created file.
            const QString text = TessaryRewriteControl(*control,
                                                       {{QStringLiteral("Package"), s[Package]},
                                                        {QStringLiteral("Name"), s[Name]},
                                                        {QStringLiteral("Version"), s[Version]},
                                                        {QStringLiteral("Author"), s[Author]},
                                                        {QStringLiteral("Description"), s[Description]}},
                                                       s[Author]);
            writes.push_back({QDir(root).filePath(QStringLiteral("control")), text.toUtf8()});
        }
        if (packageSwitch || filterName) {
            // A filter list that does not parse is never replaced: what it
            // holds cannot be carried over.
            if (filterName && !originalFilter) {
                Message(this, QStringLiteral("设置保存失败"),
                        QStringLiteral("过滤 plist“%1”无法解析，已保留原文件；请先修正后再保存打包设置。").arg(*filterName));
                return false;
            }
            // Only Bundles is replaced. The other filter keys and the other top-level keys are
            // copied from what load read, while a Filter that is not a dictionary is replaced by a
            // new one.
            QVariantMap whole = originalFilter.value_or(QVariantMap());
            QVariantMap filter = whole.value(QStringLiteral("Filter")).typeId() == QMetaType::QVariantMap
                                     ? whole.value(QStringLiteral("Filter")).toMap()
                                     : QVariantMap();
            QVariantList bundleList;
            for (const QString& b : bundles) bundleList << b;
            filter.insert(QStringLiteral("Bundles"), bundleList);
            whole.insert(QStringLiteral("Filter"), filter);
            const QByteArray plist = fw::PlistWrite(whole, fw::PlistFormat::XML, &error);
            if (plist.isEmpty()) {
                Message(this, QStringLiteral("设置保存失败"), error.message);
                return false;
            }
            // A new list is called filter.plist; the next load finds it by its "Filter" key, since
            // it is not named after the project.
            writes.push_back({QDir(root).filePath(filterName.value_or(QStringLiteral("filter.plist"))), plist});
        }
    }
    QStringList unrestored;
    // The manifest comes first, then control, then the filter list, so a failure in the last one
    // makes writeAll put the first two back.
    if (!writeAll(writes, &error, &unrestored)) {
        QString text = error.message.isEmpty() ? QStringLiteral("请检查存储空间") : error.message;
        if (!unrestored.isEmpty()) {
            // The files now disagree with what the page last saved: it shows
            // what is on disk, and says which files kept the new values.
            text += QStringLiteral("\n回滚未完成，以下文件未能恢复原状：%1。页面已显示文件中的当前内容，请检查后重新保存。")
                        .arg(unrestored.join(QStringLiteral("、")));
            load();
        }
        Message(this, QStringLiteral("设置保存失败"), text);
        return false;
    }
    // Everything is on disk now. The lease is dropped before completion runs, so that callback can
    // take the lock itself.
    lease.reset();
    // A filter list created now is the project's from here on.
    if (!filterName && (packageSwitch)) {
        filterName = QStringLiteral("filter.plist");
        originalFilter = QVariantMap{{QStringLiteral("Filter"), QVariantMap{{QStringLiteral("Bundles"), QVariantList()}}}};
    }
    if (originalFilter && filterName) {
        // The next save builds on originalFilter, so it is refreshed from the file; otherwise it
        // would still hold the old bundle IDs. A failed read keeps the earlier copy.
        const QVariant reread = fw::PlistReadFile(QDir(root).filePath(*filterName));
        if (reread.typeId() == QMetaType::QVariantMap) originalFilter = reread.toMap();
    }
    // Reached only when all files were written, so a refused or rolled-back save neither marks the
    // project as saved nor calls completion.
    MarkSaved(root);
    if (completion) completion();
    return true;
}
