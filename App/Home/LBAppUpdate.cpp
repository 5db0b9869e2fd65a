/*
 * Finds the newest release linked from the release page and tells the user when it beats the
 * installed version. LBAppUpdatePresent asks the shared LBAppUpdate for a check; start() downloads
 * the page, finish() decodes it, LBAppUpdateFromHTML picks a link, and the waiting callbacks get
 * either a release or an error. PresentUpdateResult then decides whether and where to show an
 * alert. The state of a check is shared by its callers and is touched on the main queue, where
 * both check() and the HTTP callbacks run.
 */
#include "App/Home/LBAppUpdate.h"

#include "App/Home/LBUpdateWebsite.h"
#include "App/Shell/FWKNavigationController.h"
#include "App/Shell/ShellSupport.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/TabBarController.h"

#include <QRegularExpression>
#include <QStringDecoder>

using namespace fw::ui;

namespace {

// Applied twice: to the length the response announces, and to the bytes that really arrive.
constexpr qint64 kBodyLimit = 2 * 1024 * 1024;
const QString kIgnored = QStringLiteral("LumbraIgnoredUpdateVersion");

fw::Error UpdateError(const QString& message) { return fw::Error(kLumbraUpdateErrorDomain, 1, message); }

// The host must match exactly, apart from case, and the scheme must be https. Redirects, the final
// page address and each download link go through this test, so a release page configured with http
// yields an error instead of a release.
bool onReleaseHost(const QUrl& url) {
    return url.scheme() == QLatin1String("https") && url.host().toLower() == LBAppReleaseHost();
}

}  // namespace

// The setting is read again on each call, so a changed default takes effect without a restart. An
// empty variable or default counts as not set.
QUrl LBAppReleasePage() {
    const QString env = qEnvironmentVariable("LUMBRA_RELEASE_PAGE");
    if (!env.isEmpty()) return QUrl(env);
    const QVariant configured = ShellDefaultsValue(QStringLiteral("LumbraReleasePage"));
    if (configured.typeId() == QMetaType::QString && !configured.toString().isEmpty()) return QUrl(configured.toString());
    return QUrl(QStringLiteral("https://lumbra.brantlow.com/"));
}

QString LBAppReleaseHost() { return LBAppReleasePage().host().toLower(); }

QString LBAppInstalledVersion() { return fw::AppPaths::bundleShortVersion(); }

bool ValidVersion(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return false;
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+(?:\\.[0-9]+){1,3}$"));
    const QString text = value.toString();
    return text.size() <= 40 && pattern.match(text).hasMatch();
}

// An invalid version on either side gives false, so false does not mean "older or equal". Callers
// that test for equality by asking both ways must validate first, as shouldOfferRelease does.
bool LBAppVersionIsNewer(const QString& a, const QString& b) {
    if (!ValidVersion(a) || !ValidVersion(b)) return false;
    return fw::Text::compareDottedVersions(a, b) > 0;
}

// Scans the anchor tags and keeps the highest version whose link passes the address and file name
// tests. Returns nullopt and fills error, if given, when the page is from another host or no link
// qualifies.
std::optional<QVariantMap> LBAppUpdateFromHTML(const QString& html, const QUrl& pageURL, fw::Error* error) {
    const QString host = LBAppReleaseHost();
    if (!onReleaseHost(pageURL)) {
        if (error) *error = UpdateError(QStringLiteral("更新来源不是 %1。").arg(host));
        return std::nullopt;
    }
    static const QRegularExpression anchor(QStringLiteral("<a\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression href(QStringLiteral("\\bhref\\s*=\\s*([\"'])(.*?)\\1"),
                                         QRegularExpression::CaseInsensitiveOption);
    // "Lumbra-1.4.0-build7-unsigned.ipa" gives version 1.4.0. The build number may be present but
    // takes no part in the comparison.
    static const QRegularExpression name(
        QStringLiteral("^Lumbra-([0-9]+(?:\\.[0-9]+){1,3})(?:-build([0-9]+))?(?:-unsigned)?\\.ipa$"),
        QRegularExpression::CaseInsensitiveOption);
    std::optional<QVariantMap> best;
    for (auto tags = anchor.globalMatch(html); tags.hasNext();) {
        const QString tag = tags.next().captured(0);
        const QRegularExpressionMatch link = href.match(tag);
        if (!link.hasMatch()) continue;
        QString value = link.captured(2);
        // The attribute is still HTML-escaped, so the ampersand is restored before the value is
        // read as a URL. Relative links then resolve against the page: "/downloads/Lumbra-1.4.ipa"
        // gains its scheme and host.
        value.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        const QUrl url = pageURL.resolved(QUrl(value));
        // No port of its own: a link names the release page's port or none
        // (the publisher's page has none).
        if (!onReleaseHost(url) || !url.userName().isEmpty() || !url.password().isEmpty() ||
            url.port() != LBAppReleasePage().port() ||
            !url.path().startsWith(QLatin1String("/downloads/")))
            continue;
        const QRegularExpressionMatch file = name.match(url.fileName());
        if (!file.hasMatch() || !ValidVersion(file.captured(1))) continue;
        const QString version = file.captured(1);
        // A link with an equal version does not replace the earlier one, so the first in page
        // order wins.
        if (best && !LBAppVersionIsNewer(version, best->value(QStringLiteral("version")).toString())) continue;
        best = QVariantMap{{QStringLiteral("version"), version},
                           {QStringLiteral("ipaURL"), url.toString()},
                           {QStringLiteral("website"), LBAppReleasePage().toString()}};
    }
    if (!best && error) *error = UpdateError(QStringLiteral("官网暂未提供可识别的 Lumbra IPA 版本，请稍后重试。"));
    return best;
}

LBAppUpdate& LBAppUpdate::shared() {
    static LBAppUpdate update;
    return update;
}

// Starts a check or joins the running one. The hop to the main queue keeps the test and the change
// of checking_ together without a lock, whichever thread calls.
void LBAppUpdate::check(Callback callback) {
    fw::DispatchQueue::main().async([this, callback = std::move(callback)] {
        if (checking_) {
            callbacks_.push_back(callback);
            return;
        }
        checking_ = true;
        // Results of the previous check are cleared before start(), because a leftover failure_
        // would make finish() report an old error.
        callbacks_ = {callback};
        data_.clear();
        failure_ = fw::Error();
        start();
    });
}

void LBAppUpdate::start() {
    fw::HttpRequest request;
    request.url = LBAppReleasePage();
    request.idleTimeout = 20;
    request.totalTimeout = 30;
    finalURL_ = request.url;
    fw::HttpCallbacks callbacks;
    const QString unavailable = QStringLiteral("官网更新检测暂不可用，请稍后重试。");
    // Each redirect is tested before it is followed: it must stay on the release host over https
    // and carry no user name or password.
    callbacks.onRedirect = [](const fw::HttpResponse&, fw::HttpRequest& next) {
        return onReleaseHost(next.url) && next.url.userName().isEmpty() && next.url.password().isEmpty();
    };
    callbacks.onResponse = [this, unavailable](const fw::HttpResponse& response) {
        // After redirects this is the address the page really came from. finish() passes it on as
        // the base for relative links and for the host test.
        finalURL_ = response.url;
        if (response.status == 200 && response.expectedLength <= kBodyLimit) return true;
        failure_ = UpdateError(unavailable);
        return false;
    };
    callbacks.onData = [this](const QByteArray& chunk) {
        if (!failure_.isNull()) return;
        // The announced length may be missing or wrong, so received bytes are counted too.
        // Recording failure_ first makes later chunks return at once and gives finish() the reason
        // for the cancel.
        if (data_.size() + chunk.size() > kBodyLimit) {
            failure_ = UpdateError(QStringLiteral("官网响应过大，已停止更新检测。"));
            data_.clear();
            if (task_) task_->cancel();
            return;
        }
        data_.append(chunk);
    };
    callbacks.completion = [this](fw::Result<fw::HttpResult> result) {
        finish(result.ok() ? fw::Error() : result.error(), finalURL_);
    };
    callbacks.deliver = [](std::function<void()> fn) { fw::DispatchQueue::main().async(std::move(fn)); };
    task_ = fw::HttpClient::shared().start(request, callbacks);
}

void LBAppUpdate::finish(const fw::Error& transport, const QUrl& finalURL) {
    // failure_ wins over the transport error, since a refused response or a cancel made here would
    // otherwise hide its own message behind a general one.
    fw::Error error = !failure_.isNull() ? failure_ : transport;
    std::optional<QVariantMap> release;
    if (error.isNull()) {
        // Stateless makes a character cut off at the end of the data count as an error. Decoding
        // happens on the assignment to QString, so hasError() must be asked after it.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString html = decoder.decode(data_);
        if (decoder.hasError()) error = UpdateError(QStringLiteral("官网内容格式无法识别。"));
        else release = LBAppUpdateFromHTML(html, finalURL, &error);
    }
    // The callbacks are taken out and the state is reset before any of them runs, so a callback
    // that asks for another check finds this one finished.
    std::vector<Callback> taken = std::move(callbacks_);
    callbacks_.clear();
    checking_ = false;
    data_.clear();
    task_.reset();
    for (const Callback& cb : taken)
        if (cb) cb(release, release ? fw::Error() : error);
}

// A manual check offers a newer release even if it was ignored; an automatic one skips the ignored
// version. A release newer than the ignored one is offered again: after ignoring 1.4, 1.5 still
// shows.
bool LBAppUpdate::shouldOfferRelease(const QVariantMap& release, const QString& installed, bool manual) const {
    const QString version = release.value(QStringLiteral("version")).toString();
    if (!LBAppVersionIsNewer(version, installed)) return false;
    if (manual) return true;
    const QVariant ignored = ShellDefaultsValue(kIgnored);
    if (ValidVersion(ignored) && !LBAppVersionIsNewer(version, ignored.toString()) &&
        !LBAppVersionIsNewer(ignored.toString(), version))
        return false;
    return true;
}

void LBAppUpdate::ignoreVersion(const QString& version) {
    if (ValidVersion(version)) ShellSetDefaultsValue(kIgnored, version);
}

// A presented controller is followed before navigation or tab children because it covers them. A
// container without a current child ends the walk and is returned itself.
ViewController* UpdateHost(ViewController* vc) {
    while (vc) {
        if (ViewController* presented = vc->presentedViewController()) vc = presented;
        else if (auto* nav = qobject_cast<NavigationController*>(vc); nav && nav->topViewController()) vc = nav->topViewController();
        else if (auto* tabs = qobject_cast<TabBarController*>(vc); tabs && tabs->selectedViewController())
            vc = tabs->selectedViewController();
        else break;
    }
    return vc;
}

void PresentUpdateResult(QPointer<ViewController> presenter, bool manual, std::optional<QVariantMap> release,
                         fw::Error error, int attempt) {
    if (!presenter) return;
    const QString installed = LBAppInstalledVersion();
    const bool newer = release && LBAppVersionIsNewer(release->value(QStringLiteral("version")).toString(), installed);
    if (!manual && !(release && LBAppUpdate::shared().shouldOfferRelease(*release, installed, false))) return;
    ViewController* host = UpdateHost(presenter);
    // Presenting over another alert or during a transition could fail, so the host must be in a
    // window and at rest.
    const bool ready = host && host->isViewLoaded() && host->window() && !qobject_cast<AlertController*>(host) &&
                       !host->isBeingPresented() && !host->isBeingDismissed() && !host->transitionCoordinator();
    if (!ready) {
        // An automatic result waits for a free screen, trying once a second for up to 60 retries.
        // The host is looked up afresh each time, as the user may have moved on. A manual result
        // is not retried.
        if (!manual && attempt < 60)
            fw::DispatchQueue::main().after(1.0, [presenter, release, error, attempt] {
                PresentUpdateResult(presenter, false, release, error, attempt + 1);
            });
        return;
    }
    const QString title = !error.isNull() ? QStringLiteral("检测更新失败")
                          : newer         ? QStringLiteral("发现新版本")
                                          : QStringLiteral("当前已是最新版本");
    const QString message =
        !error.isNull() ? error.message
                        : QStringLiteral("当前 %1 · 官网 %2%3")
                              .arg(installed, release ? release->value(QStringLiteral("version")).toString() : QString(),
                                   newer ? QStringLiteral("\n前往官网后展开获取界面，不会自动下载。") : QString());
    auto* alert = new AlertController(title, message);
    if (newer) {
        // The alert's action may run after the host is gone, so it holds a weak pointer.
        QPointer<ViewController> weakHost(host);
        alert->addAction(AlertAction(QStringLiteral("更新"), AlertAction::Style::Default, [weakHost] {
            if (!weakHost) return;
            if (NavigationController* nav = weakHost->navigationController())
                nav->pushViewController(LBAppUpdateWebsite(), true);
            else
                weakHost->present(new FWKNavigationController(LBAppUpdateWebsite()), true);
        }));
        const QString version = release->value(QStringLiteral("version")).toString();
        alert->addAction(AlertAction(QStringLiteral("忽略此版本"), AlertAction::Style::Default,
                                     [version] { LBAppUpdate::shared().ignoreVersion(version); }));
    }
    alert->addAction(AlertAction(newer ? QStringLiteral("稍后") : QStringLiteral("好"), AlertAction::Style::Cancel));
    host->present(alert, true);
}

void LBAppUpdatePresent(ViewController* presenter, bool manual) {
    QPointer<ViewController> weak(presenter);
    QPointer<AlertController> progress;
    if (manual && presenter) {
        auto* alert = new AlertController(QStringLiteral("正在检测更新"),
                                          QStringLiteral("正在读取 %1 官网版本…").arg(LBAppReleaseHost()));
        alert->addAction(AlertAction(QStringLiteral("稍后"), AlertAction::Style::Cancel));
        presenter->present(alert, true);
        progress = alert;
    }
    LBAppUpdate::shared().check([weak, progress, manual](std::optional<QVariantMap> release, fw::Error error) {
        if (!weak) return;
        if (!manual) return PresentUpdateResult(weak, false, release, error, 0);
        // The user closed the progress alert: the result is dropped.
        if (!progress || progress->presentingViewController() != weak.data()) return;
        // The result waits for the end of the dismissal: a manual result gets one attempt, and a
        // host still in transition would lose it.
        weak->dismiss(true, [weak, release, error] { PresentUpdateResult(weak, true, release, error, 0); });
    });
}

namespace {
bool& launchFlag() {
    static bool flag = false;
    return flag;
}
}  // namespace

bool LBAppUpdateLaunchScheduled() { return launchFlag(); }

void LBAppUpdateOnLaunch(ViewController* root) {
    if (launchFlag()) return;
    // Set when the check is scheduled, not when it runs, so a second call within the three seconds
    // adds nothing. If root is destroyed meanwhile, no check follows in this process from here.
    launchFlag() = true;
    QPointer<ViewController> held(root);
    fw::DispatchQueue::main().after(3.0, [held] {
        if (held) LBAppUpdatePresent(held, false);
    });
}
