#pragma once
// LBRemoteSettings: the phone-side control of remote access ("远程连接").
// It shows the state the remote service publishes, refreshes once a second
// and turns each tap into a service command; the service validates and
// reports refusals in its next state ("error", "davError"). LBDAVProjects is
// the sheet that picks the one project shared over WebDAV.

#include "Platform/UIKit/TableView.h"

#include <QImage>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class QTimer;

class LBRemoteSettings : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit LBRemoteSettings(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("LBRemoteSettings"); }

    void tick();
    QString codeDetail() const;
    QString accessURL() const;
    void toggle(bool on);
    void toggleDAV(bool on);
    void togglePlain(bool on);
    void chooseDAV();
    void message(const QString& title, const QString& text);

    QVariantMap snapshot;
    // Test seam: the clock, seconds since 1970.
    std::function<double()> now;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    void rebuild();
    void portDialog();
    void codeDialog();
    void davPortDialog();
    void credentialDialog();
    void showLog();
    QTimer* timer_ = nullptr;
};

class LBDAVProjects : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit LBDAVProjects(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("LBDAVProjects"); }
    void close();
    void show();

    QVariantList projects;
    QString selected;
    std::function<void(const QVariantMap& project)> selection;
    // The sheet was closed without a choice.
    std::function<void()> cancelled;

private:
    // The sheet this list sits in: dismissing it closes the chooser.
    void closeSheet(std::function<void()> then);
};

// The page that shows the access address as a QR code ("扫码访问").
class LBRemoteQRCodePage : public fw::ui::ViewController {
    Q_OBJECT
public:
    explicit LBRemoteQRCodePage(QString address);
    QString className() const override { return QStringLiteral("LBRemoteQRCodePage"); }
    QString address;
    QImage image;  // the code at 8 pixels a module, once the view is loaded

protected:
    void loadView() override;
    void viewWillAppear(bool animated) override;

private:
    class QLabel* addressLabel_ = nullptr;
};

// The QR code of `text` at 8 pixels a module with a quiet zone; empty when
// the text does not fit in a code.
QImage LBRemoteQRImage(const QString& text);

// What the VUZE inspector plugin offers, read from the bundle's
// VUZEPlugin/manifest.json, and its installation packages to share. It
// never installs or injects anything.
class LBVuzePluginInfo : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit LBVuzePluginInfo(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("LBVuzePluginInfo"); }
    QVariantMap manifest;  // read once when the view loads; {} when missing or not an object
    // The package of a kind ("deb", "dylib") when the manifest names a bare
    // file of the folder that is a regular file.
    QString package(const QString& kind) const;

protected:
    void viewDidLoad() override;
};

LBVuzePluginInfo* LBVuzePluginInfoController();

LBRemoteSettings* LBRemoteSettingsController();
