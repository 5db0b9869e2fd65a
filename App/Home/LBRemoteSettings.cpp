#include "App/Home/LBRemoteSettings.h"

#include "App/Editor/AIWorkspaceTool.h"
#include "App/Remote/LBRemoteService.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <qrencode.h>

#include <cstring>
#include <QPointer>
#include <QTimer>

#include <cmath>

using namespace fw::ui;

namespace {

// Rows of the pairing section: QR code, copy address, code, fingerprint, disconnect.
constexpr int kCodeRow = 2;

lb::LBRemoteService& service() { return lb::LBRemoteService::shared(); }

QString stateText(const QString& s) {
    if (s == "running") return QStringLiteral("运行中");
    if (s == "starting") return QStringLiteral("正在启动");
    if (s == "failed") return QStringLiteral("启动失败");
    if (s == "suspended") return QStringLiteral("后台暂停 · 回前台恢复");
    return QStringLiteral("已停止");
}

QString lifecycleText(const QString& s) {
    if (s == "background_audio") return QStringLiteral("远程音频辅助中（非永久保证）");
    if (s == "background_grace") return QStringLiteral("系统传输宽限期");
    if (s == "background_system") return QStringLiteral("系统决定可用后台时间");
    if (s == "suspended") return QStringLiteral("系统宽限结束 · 返回前台恢复");
    return QStringLiteral("前台运行");
}

TableRow makeRow(const QString& title, const QString& symbol, const QString& detail = {}) {
    TableRow row;
    row.cell.style = CellStyle::Subtitle;
    row.cell.text = title;
    row.cell.symbol = symbol;
    row.cell.detail = detail;
    row.cell.textLines = 0;
    row.cell.detailLines = 0;
    return row;
}

// Leading decimal digits of a text as a number (0 when there are none).
long leadingInteger(const QString& text) {
    long value = 0;
    for (QChar c : text.trimmed()) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9') || value > 1000000) break;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// The service log: a read-only text in a small monospaced font.
class LogPage : public ViewController {
public:
    explicit LogPage(QString text) : text_(std::move(text)) { setTitle(QStringLiteral("服务日志")); }

protected:
    void loadView() override {
        auto* view = new TextView();
        view->setEditable(false);
        view->setMonospaced(12);
        view->setPlainText(text_);
        setView(view);
    }

private:
    QString text_;
};

}  // namespace

QImage LBRemoteQRImage(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    QRcode* code = QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                                     QR_ECLEVEL_M);
    if (!code) return {};
    // Modules scaled by 8, with the four-module quiet zone scanners expect.
    constexpr int kScale = 8, kQuiet = 4;
    const int side = (code->width + 2 * kQuiet) * kScale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                for (int dy = 0; dy < kScale; ++dy) {
                    uchar* line = image.scanLine((y + kQuiet) * kScale + dy);
                    std::memset(line + (x + kQuiet) * kScale, 0, kScale);
                }
    QRcode_free(code);
    return image;
}

LBRemoteQRCodePage::LBRemoteQRCodePage(QString address) : address(std::move(address)) {
    setTitle(QStringLiteral("扫码访问"));
}

void LBRemoteQRCodePage::loadView() {
    auto* page = new QWidget();
    auto* outer = new QVBoxLayout(page);
    outer->addStretch(1);
    auto* stack = new QVBoxLayout();
    stack->setSpacing(24);
    image = LBRemoteQRImage(address);
    auto* picture = new QLabel();
    picture->setAlignment(Qt::AlignCenter);
    picture->setStyleSheet(QStringLiteral("background: white;"));
    // Nearest-neighbour scaling keeps the modules sharp.
    picture->setPixmap(QPixmap::fromImage(image.scaled(280, 280, Qt::KeepAspectRatio, Qt::FastTransformation)));
    picture->setFixedSize(296, 296);
    auto* label = new QLabel(address);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(picture, 0, Qt::AlignHCenter);
    stack->addWidget(label);
    outer->addLayout(stack);
    outer->addStretch(1);
    setView(page);
    addressLabel_ = label;
}

void LBRemoteQRCodePage::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    // The text follows the light or dark style the page is shown in.
    if (addressLabel_)
        addressLabel_->setStyleSheet(
            QStringLiteral("color: %1;").arg(Color::label().resolvedFor(addressLabel_).name(QColor::HexArgb)));
}

LBRemoteSettings* LBRemoteSettingsController() { return new LBRemoteSettings(TableStyle::InsetGrouped); }

LBRemoteSettings::LBRemoteSettings(TableStyle style) : TableViewController(style) {
    setTitle(QStringLiteral("远程连接"));
    now = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
}

void LBRemoteSettings::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    tick();
}

void LBRemoteSettings::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setInterval(1000);
        connect(timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_->start();
    }
}

void LBRemoteSettings::viewWillDisappear(bool animated) {
    TableViewController::viewWillDisappear(animated);
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
}

void LBRemoteSettings::tick() {
    const QVariantMap s = service().localState();
    const bool changed = s != snapshot || sections().empty();
    snapshot = s;
    // While a dialog is up the table keeps what it shows; the next reload
    // draws the newest state.
    if (changed && !presentedViewController()) {
        rebuild();
        return;
    }
    // The countdown of the pairing code runs without a reload.
    auto& shown = sections();
    if (shown.size() > 1 && shown[1].rows.size() > kCodeRow && shown[1].rows[kCodeRow].cell.detail != codeDetail()) {
        shown[1].rows[kCodeRow].cell.detail = codeDetail();
        tableView()->reloadRows({IndexPath{1, kCodeRow}});
    }
}

QString LBRemoteSettings::codeDetail() const {
    const QString code = snapshot.value("code").toString();
    if (snapshot.value("codeMode").toString() == "fixed")
        return QStringLiteral("%1 · 固定码，手动更换前有效").arg(code);
    const double remaining = snapshot.value("codeExpiry").toDouble() - now();
    if (remaining > 0 && !code.isEmpty())
        return QStringLiteral("%1 · 剩余 %2 秒").arg(code).arg(long(std::ceil(remaining)));
    return QStringLiteral("已过期或已使用 · 点击生成");
}

QString LBRemoteSettings::accessURL() const { return snapshot.value("url").toString(); }

void LBRemoteSettings::toggle(bool on) {
    if (on)
        service().start();
    else
        service().stop();
}

void LBRemoteSettings::toggleDAV(bool on) {
    if (on)
        chooseDAV();
    else
        service().stopWebDAV();
}

void LBRemoteSettings::togglePlain(bool on) {
    if (!on) {
        service().setPlainHTTP(false);
        return;
    }
    auto* alert = new AlertController(
        QStringLiteral("使用明文 HTTP？"),
        QStringLiteral("明文传输时（网页与 WebDAV 都不加密），同一网络中的其他设备可以看到授权码、会话、WebDAV 凭据和项目内容。仅在可信网络中使用。"));
    alert->addAction({QStringLiteral("仍然使用"), AlertAction::Style::Destructive, [] { service().setPlainHTTP(true); }});
    QPointer<LBRemoteSettings> self(this);
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel, [self] {
                          if (self) self->rebuild();
                      }});
    present(alert);
}

void LBRemoteSettings::message(const QString& title, const QString& text) {
    auto* alert = new AlertController(title, text);
    alert->addAction({QStringLiteral("好"), AlertAction::Style::Cancel});
    present(alert);
}

void LBRemoteSettings::rebuild() {
    const QString state = snapshot.value("state").toString();
    const bool running = state == "running", live = running || state == "starting";
    QPointer<LBRemoteSettings> self(this);
    auto tap = [self](IndexPath ip, std::function<void(LBRemoteSettings*)> action) {
        return [self, ip, action] {
            if (!self) return;
            self->tableView()->deselectRow(ip, true);
            if (action) action(self);
        };
    };
    std::vector<TableSection> sections;

    TableSection service0;
    service0.header = QStringLiteral("Lumbra Remote");
    {
        TableRow http = makeRow(QStringLiteral("HTTP 服务"), QStringLiteral("network"));
        http.cell.switchOn = snapshot.value("httpEnabled").toBool();
        http.cell.onSwitch = [self](bool on) {
            if (self) self->toggle(on);
        };
        http.cell.selectable = false;
        http.cell.accessibilityIdentifier = QStringLiteral("remote.http");
        service0.rows.push_back(http);
        service0.rows.push_back(makeRow(QStringLiteral("当前状态"), QStringLiteral("circle.dotted"), stateText(state)));
        const QString address = snapshot.value("address").toString();
        service0.rows.push_back(makeRow(QStringLiteral("当前访问 IP"), QStringLiteral("wifi"),
                                        address.isEmpty() ? QStringLiteral("未连接兼容 Wi-Fi") : address));
        TableRow port = makeRow(QStringLiteral("HTTP 端口"), QStringLiteral("number"), snapshot.value("port").toString());
        port.cell.accessory = Accessory::DisclosureIndicator;
        if (live) {
            port.cell.textColor = Color::secondaryLabel();
            port.cell.selectable = false;
        } else {
            port.onSelect = tap({0, 3}, [](LBRemoteSettings* p) { p->portDialog(); });
        }
        service0.rows.push_back(port);
        service0.rows.push_back(makeRow(QStringLiteral("在线设备"), QStringLiteral("desktopcomputer"),
                                        QString::number(snapshot.value("online").toInt())));
        const QString mode = snapshot.value("networkMode").toString();
        TableRow modeRow = makeRow(QStringLiteral("连接方式"), QStringLiteral("point.3.connected.trianglepath.dotted"),
                                   mode == "local" ? QStringLiteral("仅本机 · 不需要 Wi-Fi") : QStringLiteral("Wi-Fi 局域网"));
        modeRow.cell.accessory = Accessory::DisclosureIndicator;
        modeRow.onSelect = tap({0, 5}, [](LBRemoteSettings* p) {
            auto* sheet = new AlertController(
                QStringLiteral("连接方式"),
                QStringLiteral("先关闭 HTTP 与 WebDAV。局域网模式供同一 Wi-Fi 内的设备连接；仅本机模式供同一设备的 VUZE 连接，不需要 Wi-Fi。"),
                AlertController::Style::ActionSheet);
            sheet->addAction({QStringLiteral("Wi-Fi 局域网"), AlertAction::Style::Default, [] { service().setNetworkMode("wifi"); }});
            sheet->addAction({QStringLiteral("仅本机"), AlertAction::Style::Default, [] { service().setNetworkMode("local"); }});
            sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
            p->present(sheet);
        });
        service0.rows.push_back(modeRow);
        TableRow plain = makeRow(QStringLiteral("浏览器使用明文 HTTP"), QStringLiteral("exclamationmark.triangle"),
                                 QStringLiteral("默认使用本机证书的 HTTPS"));
        plain.cell.switchOn = snapshot.value("plainHTTP").toBool();
        plain.cell.onSwitch = [self](bool on) {
            if (self) self->togglePlain(on);
        };
        plain.cell.selectable = false;
        plain.cell.accessibilityIdentifier = QStringLiteral("remote.plain");
        service0.rows.push_back(plain);
    }
    const QString error = snapshot.value("error").toString();
    service0.footer = !error.isEmpty() ? error
                                       : QStringLiteral("局域网模式供同一 Wi-Fi 内的设备连接；仅本机模式供同一设备的 VUZE 使用，无需 Wi-Fi。服务默认关闭，浏览器通过 HTTPS 连接，明文 HTTP 需手动开启；开启且 App 在前台时保持屏幕常亮。");
    sections.push_back(service0);

    TableSection pairing;
    pairing.header = QStringLiteral("访问与配对");
    {
        const QString url = accessURL();
        TableRow qr = makeRow(QStringLiteral("访问二维码"), QStringLiteral("qrcode"));
        qr.cell.accessory = Accessory::DisclosureIndicator;
        TableRow copy = makeRow(QStringLiteral("复制访问地址"), QStringLiteral("doc.on.doc"), url);
        TableRow code = makeRow(QStringLiteral("授权码（随机 / 固定）"), QStringLiteral("key"), codeDetail());
        code.cell.accessibilityIdentifier = QStringLiteral("remote.code");
        const QString fingerprint = snapshot.value("fingerprint").toString();
        TableRow cert = makeRow(QStringLiteral("证书指纹（SHA-256）"), QStringLiteral("lock.shield"),
                                fingerprint.isEmpty() ? (running ? QStringLiteral("明文 HTTP · 无证书") : QString())
                                                      : fingerprint);
        cert.cell.selectable = false;
        cert.cell.accessibilityIdentifier = QStringLiteral("remote.fingerprint");
        if (running) {
            qr.onSelect = tap({1, 0}, [](LBRemoteSettings* p) {
                const QString address = p->accessURL();
                if (address.isEmpty() || !p->navigationController()) return;
                p->navigationController()->pushViewController(new LBRemoteQRCodePage(address), true);
            });
            copy.onSelect = tap({1, 1}, [](LBRemoteSettings* p) {
                const QString address = p->accessURL();
                if (address.isEmpty()) return;
                fw::sys::Pasteboard::general().setString(address);
                p->message(QStringLiteral("已复制"), address);
            });
            code.onSelect = tap({1, kCodeRow}, [](LBRemoteSettings* p) { p->codeDialog(); });
        } else {
            for (TableRow* r : {&qr, &copy, &code, &cert}) {
                r->cell.textColor = Color::secondaryLabel();
                r->cell.selectable = false;
            }
        }
        pairing.rows.push_back(qr);
        pairing.rows.push_back(copy);
        pairing.rows.push_back(code);
        pairing.rows.push_back(cert);
        TableRow all = makeRow(QStringLiteral("断开所有设备"), QStringLiteral("xmark.circle"));
        all.cell.textColor = Color::systemRed();
        all.onSelect = tap({1, 4}, [](LBRemoteSettings* p) {
            auto* alert = new AlertController(
                QStringLiteral("断开所有设备？"),
                QStringLiteral("撤销全部授权，所有浏览器需要重新配对。已知固定码仍可重连，必要时请同时更换配对码。"));
            alert->addAction({QStringLiteral("断开"), AlertAction::Style::Destructive, [] { service().revoke(QString()); }});
            alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
            p->present(alert);
        });
        pairing.rows.push_back(all);
    }
    pairing.footer = QStringLiteral(
        "输入正确授权码即可以查看权限连接；工作区权限需在电脑上确认。请核对浏览器显示的证书指纹与此处一致。"
        "随机码一次有效且 5 分钟到期；固定码存于本机钥匙串，手动更换前有效。请只向可信设备提供授权码。");
    sections.push_back(pairing);

    TableSection background;
    background.header = QStringLiteral("后台状态");
    TableRow life = makeRow(QStringLiteral("后台状态"), QStringLiteral("moon"), lifecycleText(snapshot.value("lifecycle").toString()));
    life.cell.selectable = false;
    background.rows.push_back(life);
    sections.push_back(background);

    TableSection devices;
    devices.header = QStringLiteral("已授权设备");
    const QVariantList pending = snapshot.value("pending").toList();
    for (int i = 0; i < pending.size(); ++i) {
        const QVariantMap request = pending[i].toMap();
        TableRow row = makeRow(request.value("name").toString(), QStringLiteral("person.badge.key"),
                               QStringLiteral("%1 · 请求工作区权限 · 点击确认").arg(request.value("peer").toString()));
        row.cell.accessory = Accessory::DisclosureIndicator;
        row.cell.accessibilityIdentifier = QStringLiteral("remote.pending.") + request.value("id").toString();
        row.onSelect = tap({3, int(devices.rows.size())}, [request](LBRemoteSettings* p) {
            // The name is whatever the browser typed; the address is where
            // the request really came from.
            auto* alert = new AlertController(QStringLiteral("允许工作区权限？"),
                                              QStringLiteral("%1（来自 %2）请求修改文件、构建和运行任务。每个写操作仍需在浏览器确认。")
                                                  .arg(request.value("name").toString(), request.value("peer").toString()));
            const QString id = request.value("id").toString();
            alert->addAction({QStringLiteral("允许"), AlertAction::Style::Default, [id] { service().approve(id, true); }});
            alert->addAction({QStringLiteral("拒绝"), AlertAction::Style::Destructive, [id] { service().approve(id, false); }});
            alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
            p->present(alert);
        });
        devices.rows.push_back(row);
    }
    const QVariantList records = snapshot.value("devices").toList();
    for (const QVariant& value : records) {
        const QVariantMap device = value.toMap();
        const QString permission = device.value("permission").toString();
        TableRow row = makeRow(device.value("name").toString(), QStringLiteral("desktopcomputer"),
                               QStringLiteral("%1 · %2").arg(device.value("online").toInt() ? QStringLiteral("在线") : QStringLiteral("离线"),
                                                            permission.isEmpty() ? QStringLiteral("overview:read") : permission));
        row.cell.accessory = Accessory::DisclosureIndicator;
        row.onSelect = tap({3, int(devices.rows.size())}, [device](LBRemoteSettings* p) {
            auto* alert = new AlertController(QStringLiteral("撤销访问？"), device.value("name").toString());
            const QString id = device.value("id").toString();
            alert->addAction({QStringLiteral("撤销"), AlertAction::Style::Destructive, [id] { service().revoke(id); }});
            alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
            p->present(alert);
        });
        devices.rows.push_back(row);
    }
    if (devices.rows.empty()) {
        TableRow none = makeRow(QStringLiteral("尚未授权设备"), QString());
        none.cell.selectable = false;
        devices.rows.push_back(none);
    }
    devices.footer = QStringLiteral(
        "在线：最近 30 秒内有请求。点击设备可以撤销访问，授权有效期 30 天。若对方知道固定码，撤权后仍可重新配对；需同时更换固定码阻止重连。");
    sections.push_back(devices);

    TableSection scope;
    scope.header = QStringLiteral("访问范围");
    {
        TableRow rights = makeRow(QStringLiteral("访问权限"), QStringLiteral("lock.shield"),
                                  QStringLiteral("配对后为查看概况；工作区权限需在电脑确认，写操作独立确认"));
        rights.cell.selectable = false;
        scope.rows.push_back(rights);
        const QString drive = QStringLiteral("externaldrive.connected.to.line.below");
        TableRow dav = makeRow(QStringLiteral("WebDAV 服务"), drive, snapshot.value("davError").toString());
        dav.cell.switchOn = snapshot.value("davEnabled").toBool();
        dav.cell.onSwitch = [self](bool on) {
            if (self) self->toggleDAV(on);
        };
        dav.cell.selectable = false;
        dav.cell.accessibilityIdentifier = QStringLiteral("remote.dav");
        scope.rows.push_back(dav);
        TableRow davPort = makeRow(QStringLiteral("WebDAV 端口"), drive, snapshot.value("davPort").toString());
        davPort.cell.accessory = Accessory::DisclosureIndicator;
        davPort.onSelect = tap({4, 2}, [](LBRemoteSettings* p) { p->davPortDialog(); });
        scope.rows.push_back(davPort);
        TableRow credential = makeRow(QStringLiteral("WebDAV 访问凭据"), drive,
                                      snapshot.value("webdav").toBool() ? snapshot.value("davURL").toString()
                                                                        : QStringLiteral("先开启服务，凭据仅在电脑显示"));
        credential.cell.accessory = Accessory::DisclosureIndicator;
        credential.onSelect = tap({4, 3}, [](LBRemoteSettings* p) { p->credentialDialog(); });
        scope.rows.push_back(credential);
        QString projectName = QStringLiteral("尚未选择");
        const QString shared = snapshot.value("davProject").toString();
        for (const QVariant& project : fwk::HVAIInternalProjects())
            if (!shared.isEmpty() && project.toMap().value("id").toString() == shared)
                projectName = project.toMap().value("name").toString();
        TableRow chosen = makeRow(QStringLiteral("WebDAV 项目"), drive, projectName);
        chosen.cell.accessory = Accessory::DisclosureIndicator;
        chosen.onSelect = tap({4, 4}, [](LBRemoteSettings* p) { p->chooseDAV(); });
        scope.rows.push_back(chosen);
    }
    scope.footer = snapshot.value("plainHTTP").toBool()
                       ? QStringLiteral("工作区权限在电脑上确认。WebDAV 以明文 HTTP 仅共享选定项目，凭据与文件在网络中不加密，独立凭据 24 "
                                        "小时有效。锁屏时受保护文件仍需解锁访问。")
                       : QStringLiteral("工作区权限在电脑上确认。WebDAV 通过 HTTPS（与网页同一证书指纹）仅共享选定项目，独立凭据 24 "
                                        "小时有效。锁屏时受保护文件仍需解锁访问。");
    sections.push_back(scope);

    TableSection logs;
    logs.header = QStringLiteral("服务记录");
    TableRow log = makeRow(QStringLiteral("服务日志"), QStringLiteral("list.bullet.rectangle"),
                           QStringLiteral("%1 条本次进程事件").arg(snapshot.value("logs").toList().size()));
    log.cell.accessory = Accessory::DisclosureIndicator;
    log.onSelect = tap({5, 0}, [](LBRemoteSettings* p) { p->showLog(); });
    logs.rows.push_back(log);
    sections.push_back(logs);

    TableSection vuze;
    vuze.header = QStringLiteral("VUZE 联动");
    TableRow plugin = makeRow(QStringLiteral("VUZE 插件"), QStringLiteral("puzzlepiece.extension"),
                              QStringLiteral("功能说明 · 内置 deb 与 dylib"));
    plugin.cell.accessory = Accessory::DisclosureIndicator;
    plugin.onSelect = tap({6, 0}, [](LBRemoteSettings* p) {
        if (p->navigationController()) p->navigationController()->pushViewController(LBVuzePluginInfoController(), true);
    });
    vuze.rows.push_back(plugin);
    sections.push_back(vuze);

    setSections(sections);
}

LBVuzePluginInfo* LBVuzePluginInfoController() { return new LBVuzePluginInfo(TableStyle::InsetGrouped); }

LBVuzePluginInfo::LBVuzePluginInfo(TableStyle style) : TableViewController(style) {}

QString LBVuzePluginInfo::package(const QString& kind) const {
    const QVariant name = manifest.value("files").toMap().value(kind).toMap().value("name");
    if (name.typeId() != QMetaType::QString || name.toString().isEmpty() ||
        name.toString() != QFileInfo(name.toString()).fileName())
        return {};
    const QString path = fw::AppPaths::bundleRoot() + "/VUZEPlugin/" + name.toString();
    return fw::Files::isRegularFile(path) ? path : QString();
}

void LBVuzePluginInfo::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("VUZE 插件"));
    const QVariant read = fw::JSON::read(fw::Files::readFile(fw::AppPaths::bundleRoot() + "/VUZEPlugin/manifest.json"));
    manifest = read.typeId() == QMetaType::QVariantMap ? read.toMap() : QVariantMap();
    auto inert = [](TableRow row) {
        row.cell.selectable = false;
        return row;
    };
    std::vector<TableSection> sections(3);
    sections[0].header = QStringLiteral("插件简介");
    sections[0].rows.push_back(inert(makeRow(
        QStringLiteral("Scrye %1").arg(manifest.value("version").toString()), QStringLiteral("puzzlepiece.extension"),
        QStringLiteral("三指或四指长按 0.5 秒唤出 VUZE。在目标 App 内查看视图、类、网络与沙盒现场，并通过 Lumbra AI 会话调用受控实时工具。"))));
    sections[0].footer = QStringLiteral("Scrye 运行在你选择注入的目标 App 内；Lumbra 通过已配对的局域网或本机连接接收现场数据和工具结果。"
                                        "同一设备可使用仅本机模式，无需 Wi-Fi。");
    sections[1].header = QStringLiteral("可用能力");
    const QStringList capabilities[] = {
        {QStringLiteral("现场与对象"), QStringLiteral("选中对象、视图树、类信息及运行时镜像"), QStringLiteral("viewfinder")},
        {QStringLiteral("AI 会话"), QStringLiteral("收起后会话继续运行，从 VUZE 菜单的 Lumbra AI 返回同一会话"),
         QStringLiteral("bubble.left.and.text.bubble.right")},
        {QStringLiteral("工具权限"), QStringLiteral("本会话一次总授权，敏感读取与控制共用，无时间限制；可随时撤销"), QStringLiteral("lock.shield")},
        {QStringLiteral("自主交互与扩展页面"),
         QStringLiteral("按系统能力开放点击、双击、长按、拖动、缩放、旋转；支持文本输入、原生控件、xx.h 与反汇编导航。"
                        "触摸实现参考 KIF / EarlGrey（Apache-2.0），许可随包附带。"),
         QStringLiteral("hand.tap")}};
    for (const QStringList& c : capabilities) sections[1].rows.push_back(inert(makeRow(c[0], c[2], c[1])));
    sections[1].footer = QStringLiteral("敏感读取与视图控制受 VUZE 工具权限约束。Lumbra 不会因分享安装包而自动注入目标 App。");
    sections[2].header = QStringLiteral("分享安装包");
    QPointer<LBVuzePluginInfo> self(this);
    for (const auto& [kind, title] : {std::pair{QStringLiteral("deb"), QStringLiteral("分享 rootless deb")},
                                      std::pair{QStringLiteral("dylib"), QStringLiteral("分享独立 dylib")}}) {
        const QString path = package(kind);
        TableRow row = makeRow(title, QStringLiteral("square.and.arrow.up"));
        if (path.isEmpty()) {
            row.cell.detail = QStringLiteral("安装包缺失");
            row.cell.selectable = false;
            row.cell.textColor = Color::tertiaryLabel();
        } else {
            row.cell.detail = QStringLiteral("%1 · %2").arg(QFileInfo(path).fileName(), fw::FormatByteCount(QFileInfo(path).size()));
            row.cell.accessory = Accessory::DisclosureIndicator;
            row.onSelect = [self, kind = kind] {
                if (!self) return;
                // Read again at the tap: a package that went away is not shared.
                const QString file = self->package(kind);
                if (!file.isEmpty()) self->present(new fw::sys::ActivityViewController(QVariantList{file}), true);
            };
        }
        sections[2].rows.push_back(row);
    }
    sections[2].footer = QStringLiteral("在目标设备上使用适合其环境的安装方式。deb 面向 rootless 环境；dylib 供需要独立插件文件的工作流使用。");
    setSections(sections);
}

void LBRemoteSettings::portDialog() {
    auto* alert = new AlertController(QStringLiteral("HTTP 端口"), QStringLiteral("关闭服务后设置，范围 1024–65535"));
    const QString current = snapshot.value("port").toString();
    alert->addTextField([current](TextField* field) {
        field->setText(current);
        field->setInputMethodHints(Qt::ImhDigitsOnly);
    });
    QPointer<LBRemoteSettings> self(this);
    alert->addAction({QStringLiteral("保存"), AlertAction::Style::Default, [self, alert] {
                          if (!self) return;
                          const QString text = alert->textFields().value(0) ? alert->textFields()[0]->text() : QString();
                          bool digits = !text.isEmpty() && text.size() <= 5;
                          for (QChar c : text)
                              if (c < QLatin1Char('0') || c > QLatin1Char('9')) digits = false;
                          const long value = digits ? text.toLong() : 0;
                          if (value < 1024 || value > 65535)
                              return self->message(QStringLiteral("端口有误"), QStringLiteral("请输入 1024–65535"));
                          service().setPort(unsigned(value));
                      }});
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    present(alert);
}

void LBRemoteSettings::codeDialog() {
    auto* alert = new AlertController(QStringLiteral("配对码"),
                                      QStringLiteral("随机码为 5 分钟内一次有效。固定码存入钥匙串并长期有效，可随时更换。"));
    alert->addAction({QStringLiteral("生成随机码"), AlertAction::Style::Default, [] { service().rotateCode(); }});
    alert->addTextField([](TextField* field) {
        field->setPlaceholderText(QStringLiteral("固定数字（6–12 位）"));
        field->setInputMethodHints(Qt::ImhDigitsOnly);
    });
    alert->addAction({QStringLiteral("使用固定码"), AlertAction::Style::Default, [alert] {
                          service().setFixedCode(alert->textFields().value(0) ? alert->textFields()[0]->text() : QString());
                      }});
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    present(alert);
}

void LBRemoteSettings::davPortDialog() {
    if (snapshot.value("webdav").toBool())
        return message(QStringLiteral("先关闭 WebDAV"), QStringLiteral("停止后可更改端口"));
    auto* alert = new AlertController(QStringLiteral("WebDAV 端口"), QStringLiteral("范围1024–65535，须与HTTP端口不同"));
    const QString current = snapshot.value("davPort").toString();
    alert->addTextField([current](TextField* field) {
        field->setText(current);
        field->setInputMethodHints(Qt::ImhDigitsOnly);
    });
    QPointer<LBRemoteSettings> self(this);
    alert->addAction({QStringLiteral("保存"), AlertAction::Style::Default, [self, alert] {
                          if (!self) return;
                          const long value = leadingInteger(alert->textFields().value(0) ? alert->textFields()[0]->text() : QString());
                          if (value < 1024 || value > 65535 || value == self->snapshot.value("port").toLongLong())
                              return self->message(QStringLiteral("端口有误"), QStringLiteral("请输入有效且不重复的端口"));
                          service().setWebDAVPort(unsigned(value));
                      }});
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    present(alert);
}

void LBRemoteSettings::credentialDialog() {
    const QVariantMap credential = snapshot.value("davCredential").toMap();
    const QString password = credential.value("password").toString();
    if (password.isEmpty())
        return message(QStringLiteral("服务尚未开启"), QStringLiteral("开启服务后在本机显示独立凭据"));
    auto* alert = new AlertController(
        QStringLiteral("WebDAV 访问凭据"),
        QStringLiteral("%1\n用户名：%2\n密码：%3\n24小时有效，仅复制给可信设备。")
            .arg(snapshot.value("davURL").toString(), credential.value("username").toString(), password));
    alert->addAction({QStringLiteral("复制密码"), AlertAction::Style::Default,
                      [password] { fw::sys::Pasteboard::general().setString(password); }});
    alert->addAction({QStringLiteral("关闭"), AlertAction::Style::Cancel});
    present(alert);
}

void LBRemoteSettings::showLog() {
    if (!navigationController()) return;
    QString text;
    const QVariantList logs = snapshot.value("logs").toList();
    for (auto it = logs.crbegin(); it != logs.crend(); ++it) {
        const QVariantMap entry = it->toMap();
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(entry.value("timestamp").toDouble() * 1000));
        // Routine requests and repeated refusals are one line with their count.
        const quint64 count = entry.value("count").toULongLong();
        text += QStringLiteral("%1  %2%3\n")
                    .arg(when.toString(QStringLiteral("HH:mm:ss")), entry.value("event").toString(),
                         count > 1 ? QStringLiteral(" ×%1").arg(count) : QString());
    }
    navigationController()->pushViewController(new LogPage(text), true);
}

void LBRemoteSettings::chooseDAV() {
    const QVariantList projects = fwk::HVAIInternalProjects();
    if (projects.isEmpty()) {
        message(QStringLiteral("先创建项目"), QStringLiteral("WebDAV 仅共享选定的内部项目目录"));
        rebuild();
        return;
    }
    auto* chooser = new LBDAVProjects(TableStyle::InsetGrouped);
    chooser->projects = projects;
    chooser->selected = snapshot.value("davProject").toString();
    QPointer<LBRemoteSettings> self(this);
    chooser->selection = [self](const QVariantMap& project) {
        if (!self) return;
        auto* alert = new AlertController(project.value("name").toString(), QStringLiteral("选择 WebDAV 项目的读取或读写权限。"));
        const QString id = project.value("id").toString();
        alert->addAction({QStringLiteral("仅允许读取"), AlertAction::Style::Default, [id] { service().startWebDAVProject(id, true); }});
        alert->addAction({QStringLiteral("允许读取和写入"), AlertAction::Style::Destructive,
                          [id] { service().startWebDAVProject(id, false); }});
        alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel, [self] {
                              if (self) self->rebuild();
                          }});
        self->present(alert);
    };
    // Closing the sheet without a project leaves the service off: the
    // switch the user turned on is drawn off again.
    chooser->cancelled = [self] {
        if (self) self->rebuild();
    };
    chooser->show();
    auto* nav = new NavigationController(chooser);
    nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    nav->sheet().detents = {SheetConfiguration::Detent::Medium, SheetConfiguration::Detent::Large};
    nav->sheet().prefersGrabberVisible = true;
    present(nav, true);
}

LBDAVProjects::LBDAVProjects(TableStyle style) : TableViewController(style) {
    setTitle(QStringLiteral("WebDAV 共享项目"));
    QPointer<LBDAVProjects> self(this);
    navigationItem()->setLeftBarButtonItem(BarButtonItem::system(BarButtonItem::System::Cancel, [self] {
        if (self) self->close();
    }));
}

void LBDAVProjects::closeSheet(std::function<void()> then) {
    // The list is the root of the navigation controller that was
    // presented; that one is dismissed.
    ViewController* sheet = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    sheet->dismiss(true, std::move(then));
}

void LBDAVProjects::close() {
    auto cancelledFn = cancelled;
    closeSheet([cancelledFn] {
        if (cancelledFn) cancelledFn();
    });
}

void LBDAVProjects::show() {
    TableSection section;
    section.footer = QStringLiteral("仅共享选定项目。选择后设置读取或读写权限。");
    QPointer<LBDAVProjects> self(this);
    for (const QVariant& value : projects) {
        const QVariantMap project = value.toMap();
        TableRow row;
        row.cell.text = project.value("name").toString();
        row.cell.textLines = 0;
        row.cell.symbol = QStringLiteral("folder");
        if (project.value("id").toString() == selected) row.cell.accessory = Accessory::Checkmark;
        row.onSelect = [self, project] {
            if (!self) return;
            auto selection = self->selection;
            self->closeSheet([selection, project] {
                if (selection) selection(project);
            });
        };
        section.rows.push_back(row);
    }
    setSections({section});
}
