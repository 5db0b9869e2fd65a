// The terminal page's menus, its process sheet and new command jobs, and
// the binding and working-directory lines above the terminal.

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sandbox/HVAIZIVRemote.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LBLinuxSettingsPage.h"
#include "App/AI/Sandbox/Screens/LumbraFileExchange.h"
#include "App/AI/Sandbox/Screens/LumbraLinuxFiles.h"
#include "App/AI/Sandbox/Screens/LumbraPreview.h"
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/WebKit/WebView.h"

#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace hvai {

using fw::ui::AlertAction;
using fw::ui::AlertController;

namespace {

// Taps on the context lines open the binding information.
class TapFilter final : public QObject {
public:
    TapFilter(QObject* parent, std::function<void()> tap) : QObject(parent), tap_(std::move(tap)) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonRelease && tap_) tap_();
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> tap_;
};

QString ValueOr(const QVariantMap& map, const char* key, const QString& fallback) {
    return map.contains(QLatin1String(key)) ? fw::Str(map, key) : fallback;
}

}  // namespace

QWidget* LumbraTerminalPage::contextLines() {
    auto* box = new QWidget();
    box->setObjectName(QStringLiteral("terminal.context"));
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(12, 0, 12, 0);
    stack->setSpacing(3);
    bindingLabel_ = new QLabel();
    bindingLabel_->setObjectName(QStringLiteral("terminal.binding"));
    bindingLabel_->setWordWrap(true);
    bindingLabel_->setStyleSheet(QStringLiteral("color: rgb(235, 235, 245); font-size: 12px;"));
    directoryLabel_ = new QLabel();
    directoryLabel_->setObjectName(QStringLiteral("terminal.cwd"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    directoryLabel_->setFont(mono);
    stack->addWidget(bindingLabel_);
    stack->addWidget(directoryLabel_);
    QPointer<LumbraTerminalPage> self(this);
    box->installEventFilter(new TapFilter(box, [self] {
        if (self) self->bindingInfo();
    }));
    return box;
}

QString LumbraTerminalPage::bindingText() const { return bindingLabel_ ? bindingLabel_->text() : QString(); }
QString LumbraTerminalPage::directoryText() const { return directoryLabel_ ? directoryLabel_->toolTip() : QString(); }

// The context from what the runtime answers of the session today: whether
// its shell or this page's process runs, and the project this page binds.
// The shell's current folder and the folder new commands start in are not
// answered by the runtime yet; the lines say so instead of guessing.
void LumbraTerminalPage::refreshContext() {
    auto& runtime = HVAIZIVRuntime::shared();
    QVariantMap context{{QStringLiteral("session_title"), QString()},
                        {QStringLiteral("local_terminal"), session_ == kZIVLocalTerminalSession},
                        {QStringLiteral("project_name"), projectRoot_.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty)},
                        {QStringLiteral("current_directory"), QString()}};
    bool running = false;
    if (processID_.isEmpty()) {
        running = runtime.status(session_).value(QStringLiteral("terminalRunning")).toBool();
    } else {
        for (const QVariant& record : runtime.processes(session_))
            if (fw::Str(fw::Dict(record), "process_id") == processID_) running = fw::Flag(fw::Dict(record), "running");
    }
    context.insert(QStringLiteral("running"), running);
    applyContext(context);
}

void LumbraTerminalPage::applyContext(const QVariantMap& context) {
    bindingContext_ = context;
    if (!bindingLabel_ || !directoryLabel_) return;
    QString title = fw::Str(context, "session_title");
    if (title.isEmpty())
        title = fw::Flag(context, "local_terminal") ? QStringLiteral("设置页本机终端") : QStringLiteral("AI 会话 · ") + session_.left(8);
    const QString project = fw::Str(context, "project_name").isEmpty() ? QStringLiteral("未关联项目") : fw::Str(context, "project_name");
    bindingLabel_->setText(QStringLiteral("%1 · %2\n%3 · 工具全局共用")
                               .arg(title, project, processID_.isEmpty() ? QStringLiteral("交互终端") : QStringLiteral("命令任务")));
    const QString current = fw::Str(context, "current_directory");
    const QString line = !current.isEmpty() ? QStringLiteral("当前目录  ") + current
                                            : QStringLiteral("默认目录  %1%2").arg(ValueOr(context, "default_directory", QStringLiteral("尚未准备")),
                                                                                  fw::Flag(context, "running") ? QStringLiteral(" · 当前目录暂不可读")
                                                                                                               : QStringLiteral(" · 未运行"));
    // Long folders are cut in the middle; the whole line stays readable.
    directoryLabel_->setToolTip(line);
    directoryLabel_->setAccessibleName(line);
    const int width = std::max(120, directoryLabel_->width());
    directoryLabel_->setText(directoryLabel_->fontMetrics().elidedText(line, Qt::ElideMiddle, width));
}

void LumbraTerminalPage::bindingInfo() {
    const QVariantMap& c = bindingContext_;
    const QString current = fw::Str(c, "current_directory");
    auto* alert = new AlertController(
        QStringLiteral("绑定与工作目录"),
        QStringLiteral("所属：%1\n会话 ID：%2\n项目：%3\n当前目录：%4\n新命令默认目录：%5\n\n"
                       "连接会话终端：继续使用原 Shell，保留 cd 和临时变量。\n新建命令任务：启动独立 Shell，不继承原 Shell 的临时状态。\n\n"
                       "所有会话共用工具和 Linux 文件；关闭页面不会停止终端，App 结束后进程不自动恢复。")
            .arg(ValueOr(c, "session_title", QStringLiteral("本机会话")), session_, ValueOr(c, "project_name", QStringLiteral("未关联项目")),
                 current.isEmpty() ? QStringLiteral("暂不可读") : current, ValueOr(c, "default_directory", QStringLiteral("尚未准备"))));
    if (!current.isEmpty())
        alert->addAction({QStringLiteral("复制当前目录"), AlertAction::Style::Default,
                          [current] { fw::sys::Pasteboard::general().setString(current); }});
    alert->addAction({QStringLiteral("完成"), AlertAction::Style::Cancel});
    present(alert, true);
}

void LumbraTerminalPage::actionSheet(fw::ui::ViewController* sheet) {
    if (auto* first = navigationItem()->rightBarButtonItems().value(0)) sheet->popover().barButtonItem = first;
    present(sheet, true);
}

void LumbraTerminalPage::menu() {
    if (web_) web_->clearFocus();
    auto* sheet = new AlertController(QStringLiteral("当前会话终端"), QStringLiteral("工具全局共用，进程归属当前会话。"),
                                      AlertController::Style::ActionSheet);
    QPointer<LumbraTerminalPage> self(this);
    auto act = [&](const QString& title, std::function<void(LumbraTerminalPage*)> f) {
        sheet->addAction({title, AlertAction::Style::Default, [self, f] { if (self) f(self); }});
    };
    act(QStringLiteral("连接会话终端"), [](LumbraTerminalPage* p) { p->connectTerminal(); });
    act(QStringLiteral("新建命令任务"), [](LumbraTerminalPage* p) { p->newProcess(QString()); });
    act(QStringLiteral("绑定与工作目录"), [](LumbraTerminalPage* p) { p->bindingInfo(); });
    act(QStringLiteral("文件"), [](LumbraTerminalPage* p) {
        if (auto* nav = p->navigationController()) nav->pushViewController(HVAIZIVFilesController(p->session_, p->projectRoot_), true);
    });
    act(QStringLiteral("进程与运行输出"), [](LumbraTerminalPage* p) { p->chooseProcess(false); });
    act(QStringLiteral("安装工具"), [](LumbraTerminalPage* p) {
        if (auto* nav = p->navigationController()) nav->pushViewController(HVAIZIVToolsController(p->session_), true);
    });
    act(QStringLiteral("更多操作"), [](LumbraTerminalPage* p) { p->moreMenu(); });
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    actionSheet(sheet);
}

void LumbraTerminalPage::moreMenu() {
    auto* sheet = new AlertController(QStringLiteral("终端操作"), QString(), AlertController::Style::ActionSheet);
    QPointer<LumbraTerminalPage> self(this);
    sheet->addAction({QStringLiteral("终端设置"), AlertAction::Style::Default, [self] {
                          if (!self) return;
                          if (auto* nav = self->navigationController())
                              nav->pushViewController(HVAIZIVSettingsController(self->session_, self->projectRoot_), true);
                      }});
    sheet->addAction({QStringLiteral("导入文件"), AlertAction::Style::Default, [self] { if (self) self->importFile(); }});
    sheet->addAction({QStringLiteral("导出文件"), AlertAction::Style::Default, [self] { if (self) self->exportFile(); }});
    sheet->addAction({QStringLiteral("预览网页"), AlertAction::Style::Default, [self] { if (self) self->chooseProcess(true); }});
    if (!projectRoot_.isEmpty())
        sheet->addAction({QStringLiteral("导入当前项目源码副本"), AlertAction::Style::Default, [self] {
                              if (self) self->importProjectCopy();
                          }});
    sheet->addAction({HVAIZIVRemote::allowed(session_) ? QStringLiteral("撤销局域网终端授权") : QStringLiteral("局域网终端授权"),
                      AlertAction::Style::Default, [self] { if (self) self->lanGrant(); }});
    if (!processID_.isEmpty())
        sheet->addAction({QStringLiteral("停止当前进程"), AlertAction::Style::Destructive, [self] { if (self) self->stopProcess(); }});
    sheet->addAction({QStringLiteral("清空屏幕"), AlertAction::Style::Default, [self] {
                          if (self && self->web_) self->web_->evaluateJavaScript(QStringLiteral("window.lumbraClear()"), {});
                      }});
    if (processID_.isEmpty())
        sheet->addAction({QStringLiteral("重开 shell（文件保留）"), AlertAction::Style::Destructive, [self] { if (self) self->reopenShell(); }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    actionSheet(sheet);
}

// Whether paired devices on the local network may drive this session's
// Linux processes: asked when granting, withdrawn at once (the grant lives
// in memory only).
void LumbraTerminalPage::lanGrant() {
    const QString session = session_;
    if (HVAIZIVRemote::allowed(session)) {
        HVAIZIVRemote::setAllowed(false, session);
        AIAlert(this, QStringLiteral("已撤销"), QStringLiteral("该会话的远程终端进程已请求停止。"));
        return;
    }
    auto* alert = new AlertController(
        QStringLiteral("允许已配对设备访问本会话 Linux？"),
        QStringLiteral("仅本机/局域网工作区设备，可启动、输入及读取它创建的 Linux 进程；不能访问其他会话或宿主 Shell。"
                       "HTTP 传输为明文，私密内容请启用现有 TLS。重启清除授权，可随时撤销；远端仍需确认控制操作。"));
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    alert->addAction({QStringLiteral("授权本会话"), AlertAction::Style::Default, [session] { HVAIZIVRemote::setAllowed(true, session); }});
    present(alert, true);
}

void LumbraTerminalPage::chooseProcess(bool web) {
    const QVariantList records = HVAIZIVRuntime::shared().processes(session_);
    auto* sheet = new AlertController(web ? QStringLiteral("选择网页服务器") : QStringLiteral("会话 Linux 进程"),
                                      web ? QStringLiteral("仅列出真实监听本机端口的运行中进程。")
                                          : QStringLiteral("切换查看不会停止进程；App 重启只保留历史状态。"),
                                      AlertController::Style::ActionSheet);
    QPointer<LumbraTerminalPage> self(this);
    int added = 0;
    for (const QVariant& value : records) {
        const QVariantMap r = fw::Dict(value);
        const QString id = fw::Str(r, "process_id"), state = fw::Str(r, "state");
        if (fw::Flag(r, "restored_history")) {
            if (web) continue;
            sheet->addAction({QStringLiteral("%1 · %2").arg(id.left(8), state), AlertAction::Style::Default, [self] {
                                  if (self)
                                      AIAlert(self, QStringLiteral("重启前的进程记录"),
                                              QStringLiteral("仅保留退出或中断状态。进程未自动重放，命令和输出未写入历史文件。会话 Linux 文件仍保留。"));
                              }});
            ++added;
            continue;
        }
        const QVariantList ports = fw::Arr(r, "ports");
        if (web && (!fw::Flag(r, "running") || ports.isEmpty())) continue;
        const QString title = QStringLiteral("%1 · %2 · %3%4")
                                  .arg(fw::Flag(r, "manual_terminal") ? QStringLiteral("交互终端") : QStringLiteral("命令任务"), id.left(8), state,
                                       web ? QStringLiteral(" · ") + QString::fromUtf8(fw::JSON::write(ports)) : QString());
        sheet->addAction({title, AlertAction::Style::Default, [self, id, web] {
                              if (!self) return;
                              if (web) return self->preview(id);
                              if (auto* nav = self->navigationController())
                                  nav->pushViewController(HVAIZIVProcessController(self->session_, id), true);
                          }});
        ++added;
    }
    if (added == 0) {
        delete sheet;
        if (web)
            AIAlert(this, QStringLiteral("没有网页服务器"),
                    QStringLiteral("先启动 HTTP 服务（例如 python3 -m http.server 0 --bind 127.0.0.1 --directory /workspace），再打开这里；端口由运行库实际发现。"));
        else
            AIAlert(this, QStringLiteral("没有进程"), QStringLiteral("可以新建一个进程，或让 AI 启动。"));
        return;
    }
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    actionSheet(sheet);
}

// Any of the process's listening ports, at the server's root.
void LumbraTerminalPage::preview(const QString& processID) {
    QPointer<LumbraTerminalPage> self(this);
    HVAIZIVRuntime::shared().preview(processID, 0, QStringLiteral("/"), session_,
                                     [self](const std::optional<QVariantMap>& info, const fw::Error& error) {
                                         if (!self) return;
                                         if (!info) {
                                             AIAlert(self, QStringLiteral("预览不可用"), error.message);
                                             return;
                                         }
                                         if (auto* nav = self->navigationController())
                                             nav->pushViewController(HVAIZIVPreviewController(*info, self->session_), true);
                                     });
}

void LumbraTerminalPage::newProcess(const QString& command) {
    auto* alert = new AlertController(QStringLiteral("新建命令任务"),
                                      QStringLiteral("在共享 Linux 中启动独立 Shell，归属当前会话。从默认工作目录开始，不继承现有终端中的 cd、export 或临时变量；退出 App 后停止。"));
    const QString initial = command.isEmpty() ? QStringLiteral("/bin/sh -i") : command;
    alert->addTextField([initial](fw::ui::TextField* f) { f->setText(initial); });
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LumbraTerminalPage> self(this);
    QPointer<AlertController> weak(alert);
    alert->addAction({QStringLiteral("运行"), AlertAction::Style::Default, [self, weak] {
                          if (!self) return;
                          const QString text = weak ? weak->textFields().value(0)->text() : QString();
                          HVAIZIVRuntime::shared().performProcess(
                              QStringLiteral("start"), {{QStringLiteral("command"), text}}, self->session_,
                              [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
                                  if (!self) return;
                                  if (!result) {
                                      AIAlert(self, QStringLiteral("进程未启动"), error.message);
                                      return;
                                  }
                                  if (auto* nav = self->navigationController())
                                      nav->pushViewController(HVAIZIVProcessController(self->session_, fw::Str(*result, "process_id")), true);
                              });
                      }});
    present(alert, true);
}

void LumbraTerminalPage::connectTerminal() {
    QPointer<LumbraTerminalPage> self(this);
    if (processID_.isEmpty()) {
        HVAIZIVRuntime::shared().openTerminal(session_, 80, 24, [self](const fw::Error& error) {
            if (!self) return;
            self->setStatus(error ? error.message : QStringLiteral("已连接会话终端 · 保留原目录与变量"));
            self->refreshContext();
        });
        return;
    }
    auto* nav = navigationController();
    if (!nav) return;
    for (fw::ui::ViewController* vc : nav->viewControllers()) {
        auto* page = qobject_cast<LumbraTerminalPage*>(vc);
        if (page && page->processID_.isEmpty() && page->session_ == session_) {
            nav->popToViewController(page, true);
            return;
        }
    }
    nav->pushViewController(HVAIZIVTerminalControllerWithRoot(session_, projectRoot_), true);
}

void LumbraTerminalPage::stopProcess() {
    QPointer<LumbraTerminalPage> self(this);
    HVAIZIVRuntime::shared().performProcess(QStringLiteral("stop"), {{QStringLiteral("process_id"), processID_}}, session_,
                                            [self](const std::optional<QVariantMap>&, const fw::Error& error) {
                                                if (self) self->setStatus(error ? error.message : QStringLiteral("进程已停止"));
                                            });
}

void LumbraTerminalPage::importProjectCopy() {
    auto* alert = new AlertController(QStringLiteral("导入当前项目源码副本？"),
                                      QStringLiteral("仅复制 UTF-8 源码和配置到新的 Linux 子目录，不覆盖已有文件，不修改项目。最多 24 文件、单文件 256 KiB、共 1 MiB；跳过隐藏目录、构建产物、链接及二进制。含疑似密钥时整批停止。修改后仍须审核写回。"));
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LumbraTerminalPage> self(this);
    alert->addAction({QStringLiteral("复制源码"), AlertAction::Style::Default, [self] {
                          if (!self) return;
                          HVAIZIVRuntime::shared().importProjectCopy(
                              self->projectRoot_, self->session_, [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
                                  if (!self) return;
                                  if (!result) {
                                      AIAlert(self, QStringLiteral("未导入"), error.message);
                                      return;
                                  }
                                  const QString path = fw::Str(*result, "path");
                                  self->setStatus(QStringLiteral("已复制 %1 个文件 · 跳过 %2 项")
                                                      .arg(result->value(QStringLiteral("files")).toString(),
                                                           result->value(QStringLiteral("skipped")).toString()));
                                  self->display(QStringLiteral("\r\n[Lumbra] 项目副本：%1\r\n").arg(path).toUtf8());
                                  AIAlert(self, QStringLiteral("源码副本已导入"), path);
                              });
                      }});
    present(alert, true);
}

void LumbraTerminalPage::importFile() {
    QPointer<LumbraTerminalPage> self(this);
    LumbraImportPickedFile(
        this, session_, [self] { if (self) self->setStatus(QStringLiteral("正在复制文件到 Linux")); },
        [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
            if (!self) return;
            if (!result) {
                self->setStatus(error.message);
                return;
            }
            const QString path = fw::Str(*result, "path");
            self->setStatus(QStringLiteral("已导入：") + path);
            self->display(QStringLiteral("\r\n[Lumbra] 文件副本: %1\r\n").arg(path).toUtf8());
        });
}

void LumbraTerminalPage::exportFile() {
    auto* alert = new AlertController(QStringLiteral("导出沙盒文件"),
                                      QStringLiteral("输入 Linux 中普通文件的绝对路径。保存副本后可直接分享，不修改原文件。"));
    alert->addTextField([](fw::ui::TextField* f) { f->setPlaceholderText(QStringLiteral("/workspace/result.txt")); });
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LumbraTerminalPage> self(this);
    QPointer<AlertController> weak(alert);
    alert->addAction({QStringLiteral("导出"), AlertAction::Style::Default, [self, weak] {
                          if (!self) return;
                          self->setStatus(QStringLiteral("正在导出 Linux 文件"));
                          LumbraExportGuestFile(weak ? weak->textFields().value(0)->text() : QString(), self->session_,
                                                [self](const std::optional<QUrl>& url, const QVariantMap& record, const fw::Error& error) {
                                                    if (!self) return;
                                                    if (!url) {
                                                        AIAlert(self, QStringLiteral("导出未完成"),
                                                                error ? error.message : QStringLiteral("导出文件已丢失"));
                                                        return;
                                                    }
                                                    self->setStatus(QStringLiteral("已保存副本：") + fw::Str(record, "name"));
                                                    self->actionSheet(LumbraShareSheet(*url));
                                                });
                      }});
    present(alert, true);
}

// The old shell must be gone before the new one starts, or the new one
// would find the old one still attached; the guest's files stay.
void LumbraTerminalPage::reopenShell() {
    HVAIZIVRuntime::shared().closeTerminal(session_);
    QPointer<LumbraTerminalPage> self(this);
    auto opened = [self](const fw::Error& error) {
        if (self && error) AIAlert(self, QStringLiteral("终端未启动"), error.message);
    };
    auto wait = std::make_shared<std::function<void(int)>>();
    *wait = [self, opened, weakWait = std::weak_ptr<std::function<void(int)>>(wait)](int left) {
        if (!self) return;
        auto& runtime = HVAIZIVRuntime::shared();
        if (left > 0 && runtime.status(self->session_).value(QStringLiteral("terminalRunning")).toBool()) {
            fw::DispatchQueue::main().after(0.1, [weakWait, left, keep = weakWait.lock()] {
                if (keep) (*keep)(left - 1);
            });
            return;
        }
        runtime.openTerminal(self->session_, 80, 24, opened);
    };
    (*wait)(100);
}

}  // namespace hvai
