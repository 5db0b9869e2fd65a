// The browser app as a user meets it: the service started over HTTPS, the
// page loaded in a real web view, the code typed into its form, the phone's
// confirmation of the workspace, and the project list shown.

#include "App/Remote/LBRemoteService.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/WebKit/WebView.h"

#include "tests/App/Remote/RemoteTestSupport.h"
#include "tests/App/Remote/Web/WebPageScript.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace lb;

namespace {

QVariant js(fw::web::WebView& view, const QString& source) { return RunInPage(view, source); }

}  // namespace

TEST(RemoteBrowser, PairsWaitsForThePhoneAndListsTheProjects) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString project = dir.filePath("Documents/Tweak");
    QDir().mkpath(project);
    const unsigned port = remote_test::freePort();

    LBRemoteService::Options options;
    options.devicesPath = dir.filePath("support/LumbraRemote/devices.json");
    LBRemoteService::Environment env;
    env.appActive = [] { return true; };
    env.address = [] { return std::optional<QString>(QStringLiteral("127.0.0.1")); };
    env.projects = [project] {
        return QVariantList{QVariantMap{{"id", "P1"}, {"name", "我的插件"}, {"root", project}}};
    };
    LBRemoteService service(options, env);
    service.setPort(port);
    service.start();
    ASSERT_TRUE(SpinUntil([&] { return service.localState().value("state").toString() == "running"; }, 10000));
    // A new random code, whatever the keychain held; the state shows it once published.
    const QString before = service.localState().value("code").toString();
    service.rotateCode();
    ASSERT_TRUE(SpinUntil([&] {
        const QVariantMap s = service.localState();
        return s.value("codeMode").toString() == "random" && s.value("code").toString() != before;
    }, 5000));
    const QVariantMap state = service.localState();
    ASSERT_TRUE(state.value("url").toString().startsWith("https://"));

    fw::web::WebView view;
    view.resize(480, 640);
    view.show();
    view.load(QUrl(state.value("url").toString() + "/"));
    ASSERT_TRUE(SpinUntil([&] { return js(view, "!document.getElementById('pair').hidden").toBool(); }, 60000));

    // A wrong code is refused in the page.
    js(view, "document.getElementById('code').value='0'; document.getElementById('pair-form').requestSubmit(); true");
    QString said;
    ASSERT_TRUE(SpinUntil([&] { return !(said = js(view, "document.getElementById('message').textContent").toString()).isEmpty(); }, 20000));
    EXPECT_EQ(said, QString("配对码无效或已过期"));

    js(view, QStringLiteral("document.getElementById('code').value='%1';"
                            "document.getElementById('name').value='Chromium';"
                            "document.getElementById('workspace').checked=true;"
                            "document.getElementById('pair-form').requestSubmit(); true")
                 .arg(state.value("code").toString()));
    ASSERT_TRUE(SpinUntil([&] { return !js(view, "document.getElementById('waiting').hidden").toBool(); }, 20000))
        << js(view, "document.getElementById('message').textContent").toString().toStdString();
    EXPECT_EQ(js(view, "document.getElementById('device').textContent").toString(), QString("Chromium"));

    // The phone's answer; the page picks it up on its own.
    ASSERT_TRUE(SpinUntil([&] { return service.localState().value("pending").toList().size() == 1; }, 5000));
    service.approve(service.localState().value("pending").toList()[0].toMap().value("id").toString(), true);
    ASSERT_TRUE(SpinUntil([&] { return !js(view, "document.getElementById('projects').hidden").toBool(); }, 20000));
    EXPECT_EQ(js(view, "[...document.querySelectorAll('#project-list li')].map(li => li.textContent).join('|')").toString(),
              QString("我的插件"));
    const QString shots = QString(FERNWICK_BINARY_DIR) + "/screenshots";
    QDir().mkpath(shots);
    fw::ui::saveScreenshot(&view, shots + "/remote-browser-projects.png");

    // Logging out returns to the pairing form.
    js(view, "document.getElementById('logout').click(); true");
    ASSERT_TRUE(SpinUntil([&] { return !js(view, "document.getElementById('pair').hidden").toBool(); }, 20000));
    service.stop();
    Spin(100);
}
