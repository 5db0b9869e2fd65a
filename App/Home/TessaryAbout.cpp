/*
 * Builds a five-section table anew on each reload() and opens longer texts as pushed articles. The
 * free functions turn the notices, the rule catalogue and a project's history folder into plain
 * text; row callbacks call them on tap and pass the result to showText. The state of the release
 * host decides whether the version row offers the update check or tells why it cannot. Appearing
 * draws the table with the state known so far, then starts a lookup that reloads the table only if
 * the state changed.
 */
#include "App/Home/TessaryAbout.h"

#include "App/Build/CompatibilityRules.h"
#include "App/Build/SDKPreparation.h"
#include "App/Home/FWKArticle.h"
#include "App/Home/FWKHostCheck.h"
#include "App/Home/FWKLinks.h"
#include "App/Home/LBAppUpdate.h"
#include "App/Home/TessaryFeedback.h"
#include "App/Home/TessarySettings.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QPointer>
#include <QSysInfo>


using namespace fw::ui;

namespace {

// Relative to a project's root. The history reader and the project chooser share it, so both look
// in the same place.
const QString kHistoryFolder = QStringLiteral(".tessary-repair-history");

// One built-in article: row title, row subtitle and body. The literals are UTF-8 and are converted
// with fromUtf8 when the rows are built.
struct Help {
    const char* title;
    const char* detail;
    const char* text;
};

const Help kHelp[] = {
    {"软件功能说明", "工程、编辑器、构建与产物",
     "Lumbra 是在这台电脑上本机工作的插件开发工具。\n\n"
     "• 创建、打开与压缩包导入项目，管理最近与本机项目。\n"
     "• 文件编辑、语法着色、行号、查找替换、错误位置跳转。\n"
     "• Makefile 常用静态配置识别、Objective-C / C / C++ / Objective-C++、多 Logos 源文件构建。\n"
     "• 导出 dylib 与 DEB，按项目覆盖全局构建设置，自定义产物名称。\n"
     "• 实时构建日志、结果导出、离线诊断与兼容修复。\n"
     "• Git 本地暂存、提交、差异、历史、分支合并、版本恢复与撤回。\n"
     "• HTTPS 克隆、获取、拉取、推送；冲突逐文件处理；认证令牌存钥匙串。"},
    {"编译与使用说明", "支持范围、签名及运行环境",
     "工具链在应用内执行本地编译。支持有根、无根和隐根包布局；包布局与 CPU 架构是两个不同设置。\n\n"
     "当前以 arm64 为主要编译目标。复杂 Makefile、真实外部依赖及新语言特性需逐项核对；不包含 Xcode / MonkeyDev 导入器。\n\n"
     "产物的签名、安装和宿主加载需要相应工具与运行环境。"},
    {"隐私与本地存储", "离线规则、项目与诊断记录",
     "规则匹配与兼容修复离线运行，不连接 AI 或云端。AI 助手连接你配置的模型服务；明确选择的上下文和工具读取结果会发送给该服务，源码修改须经本机审批。\n\n"
     "项目、日志、备份及适配历史保存在本机应用目录。分享仅在你主动操作时导出。\n\n"
     "Git 本地操作离线执行；克隆、获取、拉取、推送按你指定的远程仓库联网。用户名和访问令牌保存在设备钥匙串，不写入源码或仓库地址。Git "
     "远程传输当前支持 HTTPS，不包含 SSH、Git LFS 下载和子模块递归克隆。删除项目时，其项目内备份及适配历史也随之删除。"},
};

// A rule field as text: strings as they are, lists joined, others as JSON.
QString fieldText(const QVariant& value) {
    // A missing field shows as a dash, so the catalogue's lines keep their shape.
    if (!value.isValid() || value.isNull()) return QStringLiteral("—");
    if (value.typeId() == QMetaType::QString) return value.toString();
    // Whatever is not a string, lists included, is written as JSON text.
    return QString::fromUtf8(fw::JSON::write(value));
}

}  // namespace

QVariantList ThirdPartyComponents() {
    const QString path = fw::AppPaths::resourcePath(QStringLiteral("components"), QStringLiteral("json"),
                                                    QStringLiteral("ThirdPartyNotices"));
    if (path.isEmpty()) return {};
    // Content that does not parse to a list ends as an empty list, so the components section
    // simply has no rows.
    const QVariant parsed = fw::JSON::read(fw::Files::readFile(path));
    return parsed.typeId() == QMetaType::QVariantList ? parsed.toList() : QVariantList();
}

QString TessaryComponentNotice(const QVariantMap& component) {
    // The failure sentence is the starting value and gives way only to a read without error. A
    // record with no file name, a file not in the resources and a failed read therefore all show
    // it.
    QString licence = QStringLiteral("许可文本读取失败，请查看组件来源。");
    const QString file = fw::Str(component, QStringLiteral("file"));
    const QString path = file.isEmpty() ? QString()
                                        : fw::AppPaths::resourcePath(file, QString(), QStringLiteral("ThirdPartyNotices"));
    if (!path.isEmpty()) {
        fw::Error error;
        const QByteArray bytes = fw::Files::readFile(path, &error);
        if (error.isNull()) licence = QString::fromUtf8(bytes);
    }
    // The four-argument form of arg() substitutes in one pass, so a "%1" inside the licence text
    // stays as written. Chained arg() calls would replace it.
    return QStringLiteral("%1\n许可：%2\n来源：%3\n\n%4")
        .arg(fw::Str(component, QStringLiteral("name")), fw::Str(component, QStringLiteral("license")),
             fw::Str(component, QStringLiteral("source")), licence);
}

QString RuleCatalogText() {
    QString text = QStringLiteral("本机离线规则库 · LLVM 14\n可修复项先预览确认；其余为方案或建议。\n\n");
    for (const QVariant& v : fw::build::FWKCompatibilityRules()) {
        const QVariantMap rule = v.toMap();
        // The category and the status sit one level down, in the rule's "handling" and
        // "validation" objects.
        const QString category = fw::Str(fw::Dict(rule.value(QStringLiteral("handling"))), QStringLiteral("category"));
        const QString status = fw::Str(fw::Dict(rule.value(QStringLiteral("validation"))), QStringLiteral("status"));
        // A category that is neither "repairable" nor "choice", or is missing, is shown as
        // diagnosis only, so an unknown value is not presented as something that can be repaired.
        // The status below works the same way: anything but "verified" reads as not yet verified.
        const QString handling = category == QLatin1String("repairable") ? QStringLiteral("可修复")
                                 : category == QLatin1String("choice")   ? QStringLiteral("需要选择方案")
                                                                         : QStringLiteral("仅诊断建议");
        // Sources are joined with line breaks: the first stands beside its label and the others
        // each take a line below it.
        QStringList sources;
        for (const QVariant& s : fw::Arr(rule.value(QStringLiteral("sources")))) sources << fieldText(s);
        text += QStringLiteral("%1 · %2\n%3 · %4\n%5\n适用：%6\n来源：%7\n\n")
                    .arg(fieldText(rule.value(QStringLiteral("id"))), fieldText(rule.value(QStringLiteral("name"))), handling,
                         status == QLatin1String("verified") ? QStringLiteral("已验证") : QStringLiteral("待验证"),
                         fieldText(rule.value(QStringLiteral("explanation"))),
                         fieldText(fw::Dict(rule.value(QStringLiteral("applicableVersions"))).value(QStringLiteral("compiler"))),
                         sources.join(QLatin1Char('\n')));
    }
    return text;
}

QString TessaryRepairHistoryText(const QString& root) {
    const QDir folder(QDir(root).filePath(kHistoryFolder));
    QStringList names = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
    // The folder is listed unsorted and sorted here by QString comparison, which goes by character
    // code. The order is thus the same whatever the file system returns or the locale is; a name
    // beginning "10" comes before one beginning "9".
    std::sort(names.begin(), names.end());
    QString text;
    for (const QString& name : names) {
        // Case counts, so "a.json" is read and "a.JSON" is passed over. Hidden files take part
        // because the listing asks for them.
        if (QFileInfo(name).suffix() != QLatin1String("json")) continue;
        fw::Error error;
        const QByteArray bytes = fw::Files::readFile(folder.filePath(name), &error);
        // A file that cannot be read keeps its name in the text with an empty body, so the record
        // does not vanish silently.
        text += QStringLiteral("%1\n%2\n\n").arg(name, error.isNull() ? QString::fromUtf8(bytes) : QString());
    }
    return text.isEmpty() ? QStringLiteral("本项目暂无适配记录。") : text;
}

TessaryAbout::TessaryAbout(TableStyle style) : TableViewController(style) { setTitle(QStringLiteral("关于 Lumbra")); }

void TessaryAbout::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    reload();
}

// Enables links in a cell as it is about to be shown; viewDidLayoutSubviews does the same for the
// whole view after a layout. The same widget can be passed many times, so FWKEnableLinksInView has
// to tolerate repeats.
void TessaryAbout::willDisplayCell(TableView*, QWidget* cell, IndexPath) { FWKEnableLinksInView(cell); }

void TessaryAbout::viewDidLayoutSubviews() {
    if (isViewLoaded()) FWKEnableLinksInView(view());
}

void TessaryAbout::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reload();
    checkReleaseHost();
}

void TessaryAbout::checkReleaseHost() {
    const QString host = LBAppReleaseHost();
    // Taken before the lookup starts, for comparison with the answer. Reloading only on a change
    // spares the table a rebuild at each appearance, and reload() itself starts no lookup, so the
    // two cannot call each other in a loop.
    const FWKHostState before = FWKHostStateOf(host);
    // The answer can arrive after the page is gone; the QPointer is then null and the callback
    // does nothing.
    QPointer<TessaryAbout> self(this);
    FWKCheckHost(host, this, [self, before](FWKHostState now) {
        if (self && now != before) self->reload();
    });
}

void TessaryAbout::reload() {
    // Gives the rows of this page one look. `tappable` sets both the arrow and whether the row can
    // be selected; the caller still has to supply onSelect.
    auto cell = [](const QString& title, const QString& detail, bool tappable) {
        TableRow row;
        row.cell.style = CellStyle::Subtitle;
        row.cell.text = title;
        row.cell.detail = detail;
        row.cell.textFont = systemFont(15, FontWeight::Medium);
        row.cell.detailFont = systemFont(12);
        row.cell.detailLines = 0;
        row.cell.textLines = 0;
        row.cell.accessory = tappable ? Accessory::DisclosureIndicator : Accessory::None;
        row.cell.selectable = tappable;
        return row;
    };
    QPointer<TessaryAbout> self(this);
    // The number five also stands in the loop below and in the length of `headers`, and the rows
    // are added by fixed index. A new section has to change all of these together.
    std::vector<TableSection> sections(5);
    const QStringList headers{QStringLiteral("Lumbra"), QStringLiteral("功能与使用"), QStringLiteral("诊断与适配"),
                              QStringLiteral("工具链与本机"), QStringLiteral("开源组件与许可证")};
    for (int i = 0; i < 5; ++i) sections[i].header = headers[i];
    sections[4].footer = QStringLiteral(
        "各组件版权归原作者所有。点击查看来源及完整许可证。SDK 与系统框架适用 Apple 条款；此处未将其标为开源组件。");

    TableRow version = cell(QStringLiteral("版本"),
                            QStringLiteral("%1（%2）").arg(fw::AppPaths::bundleShortVersion(), fw::AppPaths::bundleBuildVersion()) +
                                QStringLiteral(" · 发布版 · 点击检测更新"),
                            true);
    version.cell.accessibilityIdentifier = QStringLiteral("about.checkUpdate");
    version.onSelect = [self] {
        if (self) LBAppUpdatePresent(self, true);
    };
    // A release site this machine cannot resolve can only fail the check:
    // the row says why instead.
    const QString releaseHost = LBAppReleaseHost();
    // Overrides the row built above, keeping its title and accessibility identifier. The detail
    // gives the reason, the arrow goes away, and onSelect is replaced by a handler that explains
    // the state and looks the host up again, not one that presents the update check.
    if (FWKHostStateOf(releaseHost) == FWKHostState::Unresolvable) {
        version.cell.detail = QStringLiteral("%1（%2） · 发布版 · 无法检测更新：")
                                  .arg(fw::AppPaths::bundleShortVersion(), fw::AppPaths::bundleBuildVersion()) +
                              FWKHostUnavailableText(releaseHost);
        version.cell.accessory = Accessory::None;
        version.cell.selectable = false;
        version.onSelect = [self, releaseHost] {
            if (!self) return;
            Message(self, QStringLiteral("暂不可用"), FWKHostUnavailableText(releaseHost) + QStringLiteral("，未检测更新。"));
            self->checkReleaseHost();
        };
    }
    sections[0].rows.push_back(version);
    sections[0].rows.push_back(cell(QStringLiteral("作者"), QStringLiteral("Brantlow"), false));

    for (const Help& help : kHelp) {
        TableRow row = cell(QString::fromUtf8(help.title), QString::fromUtf8(help.detail), true);
        // Copied into strings because the callback runs long after this loop; it captures them by
        // value.
        const QString title = QString::fromUtf8(help.title), text = QString::fromUtf8(help.text);
        row.onSelect = [self, text, title] {
            if (self) self->showText(text, title);
        };
        sections[1].rows.push_back(row);
    }
    TableRow rules = cell(QStringLiteral("编译诊断与兼容适配规则库"), QStringLiteral("规则条件、验证状态及来源"), true);
    // The catalogue text is put together on tap, so opening the page does not pay for it.
    rules.onSelect = [self] {
        if (self) self->showText(RuleCatalogText(), QStringLiteral("编译诊断与兼容适配规则库"));
    };
    sections[2].rows.push_back(rules);
    TableRow history = cell(QStringLiteral("适配前后诊断记录"), QStringLiteral("按项目查看修复前后记录"), true);
    history.onSelect = [self] {
        if (self) self->chooseHistory();
    };
    sections[2].rows.push_back(history);

    // Fixed text, not asked of the toolchain, like the Perl version below. Both have to be edited
    // when the bundled tools change.
    sections[3].rows.push_back(cell(QStringLiteral("Clang / LLD"), QStringLiteral("14 / 14"), false));
    // The Perl embedded here is Debian 12's.
    // Only the SDKs this app can provide: 26.0 when it ships or can be
    // downloaded.
    QStringList sdks;
    // Only versions this installation can provide are named. With 16.4 alone the row reads "16.4 /
    // 5.36.0"; with both it reads "16.4、26.0 / 5.36.0"; with none, "无" takes the place of the
    // versions.
    for (const QString& version : {QStringLiteral("16.4"), QStringLiteral("26.0")})
        if (fw::build::FWKSDKIsAvailable(fw::AppPaths::bundleRoot(), fw::AppPaths::caches(), version)) sdks << version;
    sections[3].rows.push_back(cell(QStringLiteral("SDK / Perl"),
                                    QStringLiteral("%1 / 5.36.0").arg(sdks.isEmpty() ? QStringLiteral("无") : sdks.join(QStringLiteral("、"))),
                                    false));
    sections[3].rows.push_back(
        cell(QStringLiteral("设备 / 系统"), QStringLiteral("%1 / %2").arg(TessaryMachineName(), QSysInfo::productVersion()), false));

    for (const QVariant& v : ThirdPartyComponents()) {
        const QVariantMap component = v.toMap();
        TableRow row = cell(fw::Str(component, QStringLiteral("name")), fw::Str(component, QStringLiteral("license")), true);
        // The whole record is captured, but its licence file is read only when the row is tapped.
        row.onSelect = [self, component] {
            if (self) self->showText(TessaryComponentNotice(component), fw::Str(component, QStringLiteral("name")));
        };
        sections[4].rows.push_back(row);
    }
    setSections(std::move(sections));
}

void TessaryAbout::showText(const QString& text, const QString& title) {
    // The article is pushed, so a page outside a navigation controller shows nothing.
    if (NavigationController* nav = navigationController()) nav->pushViewController(FWKHelpTextArticle(title, text), true);
}

void TessaryAbout::chooseHistory() {
    const QDir projects(fwk::Projects());
    QStringList candidates;
    // Looks at the folders directly inside the projects folder, hidden ones included, without
    // going deeper. The sheet keeps the order of this unsorted listing.
    for (const QString& name : projects.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort)) {
        const QDir history(QDir(projects.filePath(name)).filePath(kHistoryFolder));
        // Any entry in the history folder makes the project a candidate. The text shown later
        // takes only .json files, and reports that there are no records when it finds none.
        if (!history.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            candidates << projects.filePath(name);
    }
    if (candidates.isEmpty()) {
        Message(this, QStringLiteral("暂无适配记录"), QStringLiteral("项目应用修复后会保存原诊断；重新构建完成后追加新诊断。"));
        return;
    }
    auto* sheet = new AlertController(QStringLiteral("选择项目"), QString(), AlertController::Style::ActionSheet);
    QPointer<TessaryAbout> self(this);
    // Each action holds its own copy of the project path, since `candidates` is gone by the time a
    // choice is made.
    for (const QString& root : candidates)
        sheet->addAction(AlertAction(fwk::ProjectName(root), AlertAction::Style::Default, [self, root] {
            if (self) self->historyForProject(root);
        }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    present(sheet, true);
}

void TessaryAbout::historyForProject(const QString& root) {
    showText(TessaryRepairHistoryText(root), QStringLiteral("%1 · 适配记录").arg(fwk::ProjectName(root)));
}
