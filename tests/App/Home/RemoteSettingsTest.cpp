// The remote settings page as the user reaches it: the settings tab of the
// real launch, its remote row, and the app's own remote service behind it.

#include "HomeLaunchFixture.h"
#include "../Remote/RemoteTestSupport.h"

#include "App/Home/LBRemoteSettings.h"
#include "App/Home/TessarySettings.h"
#include "App/Remote/LBRemoteService.h"
#include "Platform/UIKit/AlertController.h"


using namespace fw::ui;

namespace {

using remote_test::freePort;

// Asks the server itself for its certificate, so the page's text is compared with what a client
// gets. The input from /dev/null ends the openssl session once the handshake is done. openssl x509
// prints one line with the digest after an equals sign, and section('=', 1) keeps what follows it.
// If nothing answers on the port the result is an empty string.
QString servedFingerprint(unsigned port) {
    QProcess p;
    p.start("bash", {"-c", QStringLiteral("openssl s_client -connect 127.0.0.1:%1 </dev/null 2>/dev/null | "
                                          "openssl x509 -noout -fingerprint -sha256").arg(port)});
    p.waitForFinished(20000);
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed().section('=', 1);
}

}  // namespace

// Fixture that reaches the page by the same taps a user makes. The remote service is a shared
// object that outlives the page, so it is stopped while the launched app still stands, and the
// event loop gets a moment to deliver what the stop sets off before the base class takes the app
// down.
class RemoteSettingsPage : public HomeLaunch {
protected:
    void TearDown() override {
        lb::LBRemoteService::shared().stop();
        Spin(100);
        HomeLaunch::TearDown();
    }
    // Selects the third tab, finds the hub at the bottom of its navigation stack and taps the row
    // with the id "remote". Returns null when the tab holds no such hub or the hub has no such
    // row. A push that does not come in time also ends in null, because the hub is then still on
    // top and the last cast fails.
    LBRemoteSettings* open() {
        auto* tabs = qobject_cast<HVTessaryTabs*>(window->rootViewController());
        tabs->setSelectedIndex(2);
        Spin(20);
        settingsNav = qobject_cast<NavigationController*>(tabs->selectedViewController());
        if (!settingsNav) return nullptr;
        auto* hub = qobject_cast<TessarySettings*>(settingsNav->viewControllers().value(0));
        const auto ip = hub ? hub->indexPathOf("remote") : std::nullopt;
        if (!ip) return nullptr;
        hub->tableView()->tapRow(*ip);
        SpinUntil([&] { return settingsNav->count() == 2; }, 3000);
        return qobject_cast<LBRemoteSettings*>(settingsNav->topViewController());
    }
    // Reads the page's section model, not a drawn cell, so a test can call a row's onSelect or
    // onSwitch without going through the table. Both indexes must exist; nothing is checked here.
    const TableRow& row(LBRemoteSettings* page, int section, int index) { return page->sections()[section].rows[index]; }
    // Starting and stopping finish some time after the switch, so the event loop runs until the
    // snapshot names the wanted state. False means the time ran out.
    bool waitState(LBRemoteSettings* page, const QString& state) {
        return SpinUntil([&] { return page->snapshot.value("state").toString() == state; }, 8000);
    }
    // Set by open() and null before it. The tests read the depth of this stack: 1 is the hub, 2
    // the remote page, 3 a page opened from it.
    NavigationController* settingsNav = nullptr;
};

// Walks one session in order: stopped, bound to loopback on a free port, running, paired with a
// device, stopped again. Each stage needs the one before it, since the address, code and
// fingerprint checked later belong to the service started halfway through.
TEST_F(RemoteSettingsPage, StartsTheServiceOverHTTPSAndShowsTheCodeAndFingerprint) {
    LBRemoteSettings* page = open();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), QString("远程连接"));
    ASSERT_TRUE(waitState(page, "stopped"));
    // Stopped: copy, code and fingerprint rows are inert; the port row works.
    EXPECT_EQ(row(page, 0, 1).cell.detail, QString("已停止"));
    EXPECT_FALSE(row(page, 1, 0).onSelect);
    EXPECT_FALSE(row(page, 1, 2).onSelect);
    EXPECT_TRUE(row(page, 0, 3).onSelect);
    EXPECT_EQ(row(page, 3, 0).cell.text, QString("尚未授权设备"));
    screenshot("remote-settings-stopped");

    // Loopback only, on a free port, through the page's own dialogs.
    page->tableView()->tapRow({0, 5});
    ASSERT_TRUE(presenter.topAlert());
    ASSERT_TRUE(presenter.tap("仅本机"));
    // The dialog's choice counts once it comes back in the snapshot. Waiting for it here keeps the
    // later start from running with the earlier network mode.
    ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("networkMode").toString() == "local"; }, 5000));
    const unsigned port = freePort();
    // 65536 is one above the highest port a 16-bit field can hold, and 80 is refused as too low.
    // "80a" has to fail whether the letter is refused or the leading 80 is taken. Each refusal
    // raises a second alert, which must be dismissed before the row is tapped again.
    for (const QString& bad : {QString("80"), QString("65536"), QString("80a")}) {
        page->tableView()->tapRow({0, 3});
        ASSERT_TRUE(presenter.fill(0, bad));
        ASSERT_TRUE(presenter.tap("保存"));
        ASSERT_TRUE(presenter.topAlert());
        EXPECT_EQ(presenter.topAlert()->title(), QString("端口有误"));
        presenter.tap("好");
    }
    page->tableView()->tapRow({0, 3});
    ASSERT_TRUE(presenter.fill(0, QString::number(port)));
    ASSERT_TRUE(presenter.tap("保存"));
    // The port must have reached the snapshot before the switch goes on, because the row is locked
    // while the service runs.
    ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("port").toUInt() == port; }, 5000));

    row(page, 0, 0).cell.onSwitch(true);
    ASSERT_TRUE(waitState(page, "running")) << page->snapshot.value("error").toString().toStdString();
    EXPECT_EQ(page->accessURL(), QStringLiteral("https://127.0.0.1:%1").arg(port));
    EXPECT_EQ(row(page, 0, 1).cell.detail, QString("运行中"));
    EXPECT_FALSE(row(page, 0, 3).onSelect);  // the port is fixed while running
    EXPECT_TRUE(row(page, 1, 2).cell.detail.contains(" · 剩余 "));
    // The code itself leads the detail and the remaining time follows it, so the text is compared
    // in two parts and the seconds, which change during the test, are left out.
    EXPECT_TRUE(row(page, 1, 2).cell.detail.startsWith(page->snapshot.value("code").toString()));
    // The QR code page carries the access address, as a scanner reads it.
    page->tableView()->tapRow({1, 0});
    auto* qr = qobject_cast<LBRemoteQRCodePage*>(settingsNav->topViewController());
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->title(), QString("扫码访问"));
    // Asking for the view makes sure it is loaded before the image is read, whether or not the
    // push has already done so.
    qr->view();
    const QString png = QDir(QString::fromLocal8Bit(qgetenv("FERNWICK_HOME"))).filePath("remote-qr.png");
    ASSERT_TRUE(qr->image.save(png));
    QProcess zbar;
    // With --raw zbarimg prints the bare content without the symbol type in front, so after
    // trimming the newline the output can be compared directly with the address.
    zbar.start("zbarimg", {"--quiet", "--raw", png});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), page->accessURL());
    screenshot("remote-settings-qr");
    // Goes back to the remote page, so that the later screenshot and taps meet it on top again.
    settingsNav->popViewController(false);
    // The fingerprint beside the code is the one of the certificate served.
    const QString fingerprint = row(page, 1, 3).cell.detail;
    // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons make 95 characters. The length
    // check also matters for the next line, where a failed openssl call gives an empty string that
    // would equal an empty row.
    EXPECT_EQ(fingerprint.size(), 95);
    EXPECT_EQ(servedFingerprint(port), fingerprint);
    screenshot("remote-settings-running");

    // A browser asking for the workspace pairs read-only; the user allows it here.
    const QString base = page->accessURL();
    QProcess curl;
    // -k makes curl accept a certificate it cannot verify. The Origin header repeats the service's
    // own address, as a browser sends it from a page served there. The body asks for the
    // workspace, yet the reply below grants just overview:read.
    curl.start("curl", {"-s", "-k", "-X", "POST", base + "/api/v1/pair", "-H", "Origin: " + base, "-H",
                        "Content-Type: application/json", "--data",
                        QStringLiteral("{\"code\":\"%1\",\"name\":\"Laptop\",\"workspace\":true}")
                            .arg(page->snapshot.value("code").toString())});
    // waitForFinished() blocks this thread without running its event loop, so the service has to
    // answer without help from it. The page catches up in the SpinUntil below.
    ASSERT_TRUE(curl.waitForFinished(20000));
    ASSERT_TRUE(curl.readAllStandardOutput().contains("\"permission\":\"overview:read\""));
    // Section 3 now has two rows: the open request first, then the device already paired with read
    // access. Before this the first row held the text for no devices. The wait includes onSelect
    // because the tap below depends on it.
    ASSERT_TRUE(SpinUntil([&] { return row(page, 3, 0).cell.text == "Laptop" && row(page, 3, 0).onSelect; }, 5000));
    // The request shows the address it came from beside the name the browser chose.
    EXPECT_EQ(row(page, 3, 0).cell.detail, QString("127.0.0.1 · 请求工作区权限 · 点击确认"));
    EXPECT_TRUE(row(page, 3, 1).cell.detail.endsWith(" · overview:read"));
    page->tableView()->tapRow({3, 0});
    ASSERT_TRUE(presenter.topAlert());
    EXPECT_TRUE(presenter.topAlert()->message().startsWith("Laptop（来自 127.0.0.1）"));
    ASSERT_TRUE(presenter.tap("允许"));
    // Allowing merges the two rows into one: the request is gone and the device's permission has
    // risen from overview:read to workspace.
    ASSERT_TRUE(SpinUntil([&] { return page->sections()[3].rows.size() == 1 && row(page, 3, 0).cell.detail.endsWith(" · workspace"); }, 5000));
    screenshot("remote-settings-device");

    // Plain HTTP cannot be chosen while the service runs.
    row(page, 0, 6).cell.onSwitch(true);
    ASSERT_TRUE(presenter.tap("仍然使用"));
    // The confirmed choice reaches the service, which answers with an error and leaves plainHTTP
    // false. The page shows that error as the footer of its first section.
    ASSERT_TRUE(SpinUntil([&] { return !page->snapshot.value("error").toString().isEmpty(); }, 5000));
    EXPECT_FALSE(page->snapshot.value("plainHTTP").toBool());
    EXPECT_EQ(page->sections()[0].footer, page->snapshot.value("error").toString());

    row(page, 0, 0).cell.onSwitch(false);
    ASSERT_TRUE(waitState(page, "stopped"));
    // Without a running service there is no address to offer, so the string is empty rather than
    // the last one used.
    EXPECT_TRUE(page->accessURL().isEmpty());
}

// Checks the texts and dialogs that need no running service. The first half sets the page's clock
// and snapshot by hand, so that the countdown can be tested without waiting.
TEST_F(RemoteSettingsPage, CodeLineAndWebDAVDialogs) {
    LBRemoteSettings* page = open();
    ASSERT_TRUE(page);
    double t = 1000;
    // The lambda reads t by reference, so assigning t below moves the page's clock.
    page->now = [&] { return t; };
    page->snapshot = {{"codeMode", "random"}, {"code", "12345678"}, {"codeExpiry", 1000.2}};
    // Here 0.2 seconds are left and the page shows 1: the remainder is rounded up, so a code that
    // still works is not shown with 0 seconds.
    EXPECT_EQ(page->codeDetail(), QString("12345678 · 剩余 1 秒"));
    t = 1000.3;
    // At 1000.3 the expiry of 1000.2 has passed by 0.1 seconds, and the row offers a new code in
    // place of the old one.
    EXPECT_EQ(page->codeDetail(), QString("已过期或已使用 · 点击生成"));
    page->snapshot["codeMode"] = "fixed";
    // The expiry in the snapshot is still the passed 1000.2. A fixed code ignores it and is shown
    // without a countdown.
    EXPECT_EQ(page->codeDetail(), QString("12345678 · 固定码，手动更换前有效"));
    page->tick();
    // The countdown runs in the code's own row; the address row keeps its text.
    page->tick();
    EXPECT_EQ(row(page, 1, 1).cell.text, QString("复制访问地址"));
    // The expected texts come from the page's own methods after the ticks, so this checks that the
    // rows agree with them and that neither text has slipped into the other's row.
    EXPECT_EQ(row(page, 1, 1).cell.detail, page->accessURL());
    EXPECT_EQ(row(page, 1, 2).cell.detail, page->codeDetail());

    // Without projects the WebDAV switch says what to do first.
    row(page, 4, 1).cell.onSwitch(true);
    ASSERT_TRUE(presenter.topAlert());
    EXPECT_EQ(presenter.topAlert()->title(), QString("先创建项目"));
    presenter.tap("好");
    // The credential needs a running WebDAV service; its port must differ from HTTP's.
    page->tableView()->tapRow({4, 3});
    ASSERT_TRUE(presenter.topAlert());
    EXPECT_EQ(presenter.topAlert()->title(), QString("服务尚未开启"));
    presenter.tap("好");
    const QString http = page->snapshot.value("port").toString();
    // 1023 is the last of the privileged ports. Both refused values lead to the same message,
    // which names range and duplicates together.
    for (const QString& bad : {http, QString("1023")}) {
        page->tableView()->tapRow({4, 2});
        ASSERT_TRUE(presenter.fill(0, bad));
        ASSERT_TRUE(presenter.tap("保存"));
        ASSERT_TRUE(presenter.topAlert());
        EXPECT_EQ(presenter.topAlert()->message(), QString("请输入有效且不重复的端口"));
        presenter.tap("好");
    }
    page->tableView()->tapRow({4, 2});
    ASSERT_TRUE(presenter.fill(0, "9100x"));
    ASSERT_TRUE(presenter.tap("保存"));
    // "9100x" is accepted as 9100: the leading digits count and the rest is dropped.
    ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("davPort").toUInt() == 9100; }, 5000));
    // Saving the port stored it in the defaults. It is removed so that the choice does not carry
    // over into another test.
    fw::Defaults::standard().remove("LumbraRemoteDAVPort");

    // The log page lists the newest event first.
    page->snapshot["logs"] = QVariantList{QVariantMap{{"event", "first"}, {"timestamp", 0.0}},
                                          QVariantMap{{"event", "second"}, {"timestamp", 60.0}}};
    // The snapshot holds the older event first, and the tap follows at once so the page is built
    // from these two entries. The checks below look at the line ends, which leaves the format of
    // the time before each name open.
    page->tableView()->tapRow({5, 0});
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->count() == 3; }, 3000));
    auto* text = qobject_cast<TextView*>(settingsNav->topViewController()->view());
    ASSERT_TRUE(text);
    const QStringList lines = text->toPlainText().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("  second"));
    EXPECT_TRUE(lines[1].endsWith("  first"));
}

// The WebDAV switch through the project chooser: Cancel turns it back
// off, a tap on a project and a permission opens the port, over TLS with
// the fingerprint the page shows.
TEST_F(RemoteSettingsPage, WebDAVChooserCancelsOrOpensTheSharedProjectOverTLS) {
    // The project has to exist before the switch is used; in the test above, with none, the same
    // switch raised an alert instead of the chooser. Tweak.x is the file looked for in the WebDAV
    // listing at the end.
    const QString root = QDir(home.path()).filePath("Documents/Projects/Shared");
    QDir().mkpath(root);
    ASSERT_TRUE(fw::Files::writeAtomically(root + "/Quillfold.json", "{\"name\":\"Shared\"}"));
    ASSERT_TRUE(fw::Files::writeAtomically(root + "/Tweak.x", "%hook A\n%end\n"));
    LBRemoteSettings* page = open();
    ASSERT_TRUE(page);
    page->tableView()->tapRow({0, 5});
    ASSERT_TRUE(presenter.tap("仅本机"));
    ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("networkMode").toString() == "local"; }, 5000));
    const unsigned davPort = freePort();
    page->tableView()->tapRow({4, 2});
    ASSERT_TRUE(presenter.fill(0, QString::number(davPort)));
    ASSERT_TRUE(presenter.tap("保存"));
    ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("davPort").toUInt() == davPort; }, 5000));

    // Gives the chooser while it is on top of a presented navigation controller and null
    // otherwise, so the same call serves to wait for opening and for closing. It is asked anew
    // each time, since the sheet is closed and opened again in between.
    const auto chooser = [&]() -> LBDAVProjects* {
        auto* sheet = qobject_cast<NavigationController*>(presenter.topViewController());
        return sheet ? qobject_cast<LBDAVProjects*>(sheet->topViewController()) : nullptr;
    };
    page->sections()[4].rows[1].cell.onSwitch(true);
    ASSERT_TRUE(SpinUntil([&] { return chooser() != nullptr; }, 3000));
    ASSERT_EQ(chooser()->sections().front().rows.size(), 1u);
    EXPECT_EQ(chooser()->sections().front().rows[0].cell.text, QString("Shared"));
    // Cancel closes the sheet and the switch is off again.
    chooser()->close();
    ASSERT_TRUE(SpinUntil([&] { return chooser() == nullptr; }, 3000));
    EXPECT_TRUE(SpinUntil([&] { return page->sections()[4].rows[1].cell.switchOn == false; }, 3000));
    // Cancelling must leave the service untouched as well as the switch: nothing has been enabled
    // yet when the chooser appears.
    EXPECT_FALSE(page->snapshot.value("davEnabled").toBool());

    // A tap on the project, then the permission: the port opens.
    page->sections()[4].rows[1].cell.onSwitch(true);
    ASSERT_TRUE(SpinUntil([&] { return chooser() != nullptr; }, 3000));
    chooser()->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() != nullptr; }, 3000));
    EXPECT_EQ(presenter.topAlert()->title(), QString("Shared"));
    // The permission is asked in an alert titled with the project. The port opens after this
    // answer, not after the tap on the project.
    ASSERT_TRUE(presenter.tap("仅允许读取"));
    ASSERT_TRUE(SpinUntil([&] { return page->snapshot.value("davState").toString() == "running"; }, 8000));
    EXPECT_TRUE(page->sections()[4].rows[1].cell.switchOn == true);
    EXPECT_TRUE(page->snapshot.value("davURL").toString().startsWith("https://127.0.0.1:"));
    const QString shown = page->snapshot.value("fingerprint").toString();
    EXPECT_EQ(shown.size(), 95);
    // Connects to the WebDAV port itself, which shows both that it speaks TLS and that it serves
    // the certificate whose fingerprint the page displays.
    EXPECT_EQ(servedFingerprint(davPort), shown);
    const QVariantMap credential = page->snapshot.value("davCredential").toMap();
    // PROPFIND with Depth 1 lists the shared folder and its direct children, and 207 Multi-Status
    // is the WebDAV answer to it. The password comes from the snapshot because the service
    // supplies it.
    const auto listed = remote_test::curl({"-k", "-u", "lumbra:" + credential.value("password").toString(), "-X", "PROPFIND",
                                           "-H", "Depth: 1", page->snapshot.value("davURL").toString() + "/"});
    EXPECT_EQ(listed.status, 207);
    EXPECT_TRUE(listed.body.contains("Tweak.x"));
    screenshot("remote-settings-webdav");
    lb::LBRemoteService::shared().stopWebDAV();
    fw::Defaults::standard().remove("LumbraRemoteDAVPort");
    fw::Defaults::standard().remove("LumbraRemoteNetworkMode");
}

// Opens the plugin page three times: with the app's own bundle, with a made-up bundle, and with
// that bundle after its manifest is removed. The page is popped and opened anew each time so that
// it reads the manifest afresh.
TEST_F(RemoteSettingsPage, TheVUZEPluginPageReadsTheBundleManifestAndSharesOnlyItsOwnPackages) {
    LBRemoteSettings* page = open();
    ASSERT_TRUE(page);
    const auto& last = page->sections().back();
    ASSERT_EQ(last.header, QString("VUZE 联动"));
    EXPECT_EQ(last.rows[0].cell.detail, QString("功能说明 · 内置 deb 与 dylib"));

    // The app's bundle ships the manifest with the plugin's version; the
    // packages themselves are not part of it.
    page->tableView()->tapRow({6, 0});
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->count() == 3; }, 3000));
    auto* shipped = qobject_cast<LBVuzePluginInfo*>(settingsNav->topViewController());
    ASSERT_TRUE(shipped);
    shipped->view();
    Spin(20);
    EXPECT_EQ(shipped->sections()[0].rows[0].cell.text, QString("Scrye 1.0"));
    EXPECT_EQ(shipped->sections()[2].rows[0].cell.detail, QString("安装包缺失"));
    EXPECT_EQ(shipped->sections()[2].rows[1].cell.detail, QString("安装包缺失"));
    settingsNav->popViewController(false);
    Spin(20);

    // A bundle of our own for the plugin folder: a deb, and a dylib name that leads out of it.
    QTemporaryDir bundle;
    ASSERT_TRUE(bundle.isValid());
    // The earlier value is kept to be put back at the end, since the variable belongs to the whole
    // process and decides where the bundle is read from.
    const QByteArray saved = qgetenv("FERNWICK_BUNDLE");
    QDir().mkpath(bundle.filePath("VUZEPlugin"));
    fw::Files::writeAtomically(bundle.filePath("VUZEPlugin/Scrye.deb"), QByteArray(2048, 'd'));
    // This file really exists, so when its row says the package is missing, the reason is its
    // place outside VUZEPlugin and not an absent file.
    fw::Files::writeAtomically(bundle.filePath("outside.dylib"), "x");
    fw::Files::writeAtomically(bundle.filePath("VUZEPlugin/manifest.json"),
                               R"({"version":"1.4","files":{"deb":{"name":"Scrye.deb"},"dylib":{"name":"../outside.dylib"}}})");
    qputenv("FERNWICK_BUNDLE", bundle.path().toUtf8());
    page->tableView()->tapRow({6, 0});
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->count() == 3; }, 3000));
    auto* info = qobject_cast<LBVuzePluginInfo*>(settingsNav->topViewController());
    ASSERT_TRUE(info);
    info->view();
    Spin(20);
    EXPECT_EQ(info->title(), QString("VUZE 插件"));
    EXPECT_EQ(info->sections()[0].rows[0].cell.text, QString("Scrye 1.4"));
    EXPECT_EQ(info->sections()[1].rows.size(), 4u);
    const TableRow& deb = info->sections()[2].rows[0];
    const TableRow& dylib = info->sections()[2].rows[1];
    // The deb was written with 2048 bytes, which at 1024 bytes to the KB gives 2 KB.
    EXPECT_EQ(deb.cell.detail, QString("Scrye.deb · 2 KB"));
    EXPECT_EQ(dylib.cell.detail, QString("安装包缺失"));
    // "../outside.dylib" climbs from VUZEPlugin to the bundle's root. The row treats it as missing
    // and has nothing to tap, so the file cannot be shared from here.
    EXPECT_FALSE(dylib.onSelect);
    screenshot("remote-vuze-plugin");
    info->tableView()->tapRow({2, 0});
    auto* sheet = qobject_cast<fw::sys::ActivityViewController*>(presenter.topViewController());
    ASSERT_TRUE(sheet);
    // The whole list is compared, so a second path handed to the share sheet would fail the test
    // too.
    EXPECT_EQ(sheet->filePaths(), QStringList{bundle.filePath("VUZEPlugin/Scrye.deb")});
    // Ends the share sheet, so that the steps below act on the page again.
    sheet->perform("cancel");
    Spin(20);

    // Without a manifest: no version and both packages missing.
    QFile::remove(bundle.filePath("VUZEPlugin/manifest.json"));
    settingsNav->popViewController(false);
    page->tableView()->tapRow({6, 0});
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->count() == 3; }, 3000));
    info = qobject_cast<LBVuzePluginInfo*>(settingsNav->topViewController());
    ASSERT_TRUE(info);
    info->view();
    // The name is followed by an empty version, which leaves the trailing space. The deb still
    // lies in the folder, yet it counts as missing, because the file names are taken from the
    // manifest.
    EXPECT_EQ(info->sections()[0].rows[0].cell.text, QString("Scrye "));
    EXPECT_EQ(info->sections()[2].rows[0].cell.detail, QString("安装包缺失"));
    // qgetenv() gives an empty array for a variable that is not set, so an empty value is restored
    // by unsetting it.
    if (saved.isEmpty())
        qunsetenv("FERNWICK_BUNDLE");
    else
        qputenv("FERNWICK_BUNDLE", saved);
}
