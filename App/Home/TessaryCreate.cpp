#include "App/Home/TessaryCreate.h"

#include "App/Home/TessaryOptimization.h"

#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/UIKit/NavigationController.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

using namespace fw::ui;
using namespace fwk;

namespace {

const QStringList kLabels{QStringLiteral("项目名称"), QStringLiteral("包标识"), QStringLiteral("作者"), QStringLiteral("版本"),
                          QStringLiteral("目标 Bundle ID")};
const QStringList kDefaults{QStringLiteral("HelloNimbrel"), QStringLiteral("com.example.hellonimbrel"),
                            QStringLiteral("Developer"), QStringLiteral("1.0.0"), QStringLiteral("com.example.target")};

const char kLogosTemplate[] =
    "#import <UIKit/UIKit.h>\n\n%hook UIViewController\n- (void)viewDidAppear:(BOOL)animated {\n    %orig;\n"
    "    NSLog(@\"Built on iPhone\");\n}\n%end\n";
const char kClassTemplate[] =
    "#import <Foundation/Foundation.h>\n\n@interface NimbrelGreeting : NSObject\n+ (NSString *)message;\n@end\n\n"
    "@implementation NimbrelGreeting\n+ (NSString *)message {\n    return @\"Hello from iPhone\";\n}\n@end\n";

bool dottedIdentifier(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$"));
    return pattern.match(text).hasMatch();
}

QWidget* pinned(QWidget* content) {
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(content);
    box->setMinimumHeight(32 + 24);
    return box;
}

}  // namespace

bool TessaryPackageIdentifierOK(const QString& identifier) {
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9+.-]+$"));
    return pattern.match(identifier).hasMatch();
}

TessaryCreate::TessaryCreate(TableStyle style) : TableViewController(style) {}

void TessaryCreate::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    setTitle(QStringLiteral("创建项目"));
    kind = new SegmentedControl({QStringLiteral("Objective-C"), QStringLiteral("Logos"), QStringLiteral("纯动态库")});
    kind->setSelectedIndex(0);
    TableSection templates;
    templates.header = QStringLiteral("选择项目模板");
    TableRow kindRow;
    kindRow.cell.content = pinned(kind);
    kindRow.cell.selectable = false;
    templates.rows.push_back(kindRow);
    TableSection info;
    info.header = QStringLiteral("项目与包信息");
    info.footer = QStringLiteral("插件将生成源码、过滤 plist、control 与 Quillfold.json。目标 ID 是占位值，请填写实际测试宿主；"
                                 "SDK 与最低系统版本跟随默认构建设置，可在项目中调整。");
    for (int i = 0; i < kLabels.size(); ++i) {
        auto* field = new TextField();
        field->setText(kDefaults.at(i));
        field->setPlaceholderText(kLabels.at(i));
        field->setFont(systemFont(14));
        setAccessibilityLabel(field, kLabels.at(i));
        setAccessibilityIdentifier(field, QStringLiteral("create-field-%1").arg(i));
        fields << field;
        auto* stack = new QWidget();
        auto* layout = new QVBoxLayout(stack);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        QLabel* caption = ::Label(kLabels.at(i), false, 10);
        setTextColor(caption, Color::secondaryLabel());
        layout->addWidget(caption);
        layout->addWidget(field);
        TableRow row;
        row.cell.content = pinned(stack);
        row.cell.selectable = false;
        info.rows.push_back(row);
    }
    setSections({templates, info});
    auto* create = new BarButtonItem(QStringLiteral("创建"), [this] { createProject(); }, BarButtonItem::Style::Done);
    create->setAccessibilityIdentifier(QStringLiteral("create-project"));
    navigationItem()->setRightBarButtonItem(create);
}

void TessaryCreate::createProject() {
    if (QWidget* focus = QApplication::focusWidget(); focus && view()->isAncestorOf(focus)) focus->clearFocus();
    const QString name = fields.value(0)->text().trimmed();
    const QString package = fields.value(1)->text();
    const QString author = fields.value(2)->text();
    const QString version = fields.value(3)->text();
    const QString target = fields.value(4)->text();
    if (!NameOK(name)) {
        Message(this, QStringLiteral("项目名有误"), QStringLiteral("请输入有效项目名称。"));
        return;
    }
    // The package id must also pass the project settings' rule (lower
    // case), or the first edit of the new project would refuse it.
    static const QRegularExpression blank(QStringLiteral("\\s"));
    if (!dottedIdentifier(package) || !TessaryPackageIdentifierOK(package) || author.isEmpty() ||
        author.contains(QLatin1Char('\n')) || version.isEmpty() || version.contains(blank) || !dottedIdentifier(target)) {
        Message(this, QStringLiteral("项目信息有误"), QStringLiteral("请填写有效包标识、目标 ID、作者及无空白字符的版本号。"));
        return;
    }
    const QString projects = Projects();
    const QString destination = QDir(projects).filePath(name);
    if (fw::Files::exists(destination)) {
        Message(this, QStringLiteral("同名项目已存在"), QStringLiteral("请使用其他名称，已有文件会保留。"));
        return;
    }
    const int template_ = kind->selectedIndex();
    const bool logos = template_ == 1;
    const bool library = template_ == 2;
    const QString staging = QDir(projects).filePath(QStringLiteral(".creating-") + fw::UUID::string());
    const QString source = logos ? QStringLiteral("Tweak.xm") : QStringLiteral("Tweak.m");
    QString product = package.section(QLatin1Char('.'), -1);
    if (product.size() > 24) product = product.left(24);
    QVariantList frameworks{QStringLiteral("Foundation"), QStringLiteral("UIKit")};
    if (logos) frameworks << QStringLiteral("CydiaSubstrate");
    QVariantMap manifest{{QStringLiteral("name"), name},
                         {QStringLiteral("productName"), product},
                         {QStringLiteral("sources"), QVariantList{source}},
                         {QStringLiteral("frameworks"), frameworks},
                         {QStringLiteral("optimization"), GlobalOptimization()}};
    if (library) manifest.insert(QStringLiteral("package"), 0);
    fw::Error error;
    bool ok = fw::Files::createDirectories(staging, &error) &&
              fw::Files::writeAtomically(QDir(staging).filePath(source), QByteArray(logos ? kLogosTemplate : kClassTemplate),
                                         &error) &&
              JSONWrite(manifest, QDir(staging).filePath(kManifestFileName), &error);
    if (ok && !library) {
        const QVariantMap filter{{QStringLiteral("Filter"), QVariantMap{{QStringLiteral("Bundles"), QVariantList{target}}}}};
        const QByteArray plist = fw::PlistWrite(filter, fw::PlistFormat::XML, &error);
        const QString control = QStringLiteral("Package: %1\nName: %2\nVersion: %3\nArchitecture: iphoneos-arm64\n"
                                               "Description: Built with Nimbrel Tessary\nMaintainer: %4\nAuthor: %4\n"
                                               "Section: Tweaks\n")
                                    .arg(package, name, version, author);
        ok = !plist.isEmpty() && fw::Files::writeAtomically(QDir(staging).filePath(name + QStringLiteral(".plist")), plist, &error) &&
             fw::Files::writeAtomically(QDir(staging).filePath(QStringLiteral("control")), control.toUtf8(), &error);
    }
    if (ok) ok = fw::Files::renameNoReplace(staging, destination, &error);
    if (!ok) {
        // Nothing half-made stays behind: the staging folder goes with
        // whatever was written into it.
        fw::Files::removeRecursively(staging);
        Message(this, QStringLiteral("创建失败"), error.message.isEmpty() ? QStringLiteral("请检查存储空间") : error.message);
        return;
    }
    MarkSaved(destination);
    NoteProjectUsed(destination);
    auto* editor = new TessaryEditor();
    editor->setRoot(destination);
    if (NavigationController* nav = navigationController()) {
        QList<ViewController*> stack = nav->viewControllers();
        if (!stack.isEmpty()) stack.removeLast();
        stack << editor;
        nav->setViewControllers(stack, true);
    }
}
