// The clone page: a new local project from an HTTPS repository, cloned with
// its history into the projects folder and prepared as a project.

#include "App/Git/HVGitKit.h"
#include "App/Git/HVGitPanel.h"
#include "App/Projects/FWKPrepareImportedProject.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <QDir>

namespace fwk {

using namespace fw::ui;

// Shows a one-row page whose row and plus button both lead to begin, which asks for address, name
// and login in a form. A valid name gives the target folder, a new git service is made for it, and
// run receives the clone work and a callback for its result. The factory function below fills in
// the projects folder and the completion, which begin needs.
HVGitClone::HVGitClone() : HVGitPanel(TableStyle::InsetGrouped) {}

HVGitClone* FWKGitCloneController(const QString& projects, std::function<void(const QString& folder)> completion) {
    auto* page = new HVGitClone;
    page->projects = projects;
    page->completion = std::move(completion);
    return page;
}

void HVGitClone::viewDidLoad() {
    HVGitPanel::viewDidLoad();
    setTitle(QStringLiteral("克隆 Git 仓库"));
}

void HVGitClone::restoreItems() {
    navigationItem()->setRightBarButtonItem(Icon(QStringLiteral("plus"), QStringLiteral("克隆仓库"), [this] { begin(); }));
}

void HVGitClone::reload() {
    restoreItems();
    tableView()->reloadData();
}

ViewController* HVGitClone::settingsController(bool) { return HVGitPanel::settingsController(false); }

// Keeps the new folder a direct child of the projects folder: the dot rule refuses "..", and the
// separator rule refuses "a/b". A name of 80 UTF-16 units passes, one of 81 does not.
bool HVGitClone::validName(const QString& name) {
    return !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('\\')) && name.size() <= 80;
}

int HVGitClone::numberOfSections(TableView*) { return 1; }
int HVGitClone::numberOfRows(TableView*, int) { return 1; }
QString HVGitClone::titleForHeader(TableView*, int) { return QStringLiteral("从 HTTPS 仓库创建本机项目"); }
QString HVGitClone::titleForFooter(TableView*, int) {
    return QStringLiteral("支持公开仓库和用户名 / PAT 认证的私有仓库。克隆后保留 Git 历史，自动识别 Theos / 源码工程。子模块与 Git LFS 内容需要另行准备。");
}

TableCell HVGitClone::cellForRow(TableView*, IndexPath) {
    TableCell c;
    c.style = CellStyle::Subtitle;
    c.text = QStringLiteral("克隆仓库");
    c.detail = QStringLiteral("填写仓库地址与本机项目名称");
    c.symbol = QStringLiteral("square.and.arrow.down");
    c.accessory = Accessory::DisclosureIndicator;
    return c;
}

void HVGitClone::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    begin();
}

// Does nothing while an operation is running, so a second tap cannot replace the service in use.
void HVGitClone::begin() {
    if (busy) return;
    QVariantMap token = Field(QStringLiteral("访问令牌 PAT（可留空）"));
    token.insert("secret", true);
    // The page may be destroyed while the form or the clone is still pending, so each callback
    // tests this guarded pointer first.
    QPointer<HVGitClone> self(this);
    Form(this, QStringLiteral("克隆仓库"),
         {Field(QStringLiteral("HTTPS 仓库地址")), Field(QStringLiteral("本机项目名称")),
          Field(QStringLiteral("Git 用户名（公开仓库可留空）")), token},
         QStringLiteral("令牌仅存入钥匙串。克隆失败或取消会清理新建的半成品目录。"), [self](const QStringList& values) {
             if (!self) return false;
             const QString url = values.value(0);
             const QString name = values.value(1);
             const QString user = values.value(2);
             const QString pat = values.value(3);
             if (!validName(name)) return false;
             const QString folder = QDir(self->projects).filePath(name);
             // A service is tied to its folder, so each accepted form gets its own.
             self->git = std::make_shared<FWKGitService>(folder);
             later([self, url, name, user, pat, folder] {
                 if (!self) return;
                 // The work captures this shared pointer and not the page, which keeps the service
                 // alive even if the page goes away.
                 auto engine = self->git;
                 self->run(
                     QStringLiteral("克隆仓库…"),
                     [engine, url, name, user, pat, folder](fw::Error* e) -> QVariant {
                         // The clone call receives only the address, so the login has to be stored
                         // beforehand. An empty token skips this step, and a failure in any step
                         // returns an empty value and leaves out the rest.
                         if (!pat.isEmpty() && !FWKGitService::saveCredentialForURL(url, user, pat, e)) return {};
                         if (!engine->cloneURL(url, e)) return {};
                         if (!FWKPrepareImportedProject(folder, name, e)) return {};
                         return folder;
                     },
                     [self](const QVariant& result) {
                         if (self && self->completion) self->completion(result.toString());
                     });
             });
             return true;
         });
}

}  // namespace fwk
