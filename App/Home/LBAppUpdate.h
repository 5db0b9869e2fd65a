#pragma once
// The update check: the installed version against the newest Lumbra IPA
// linked from the publisher's release page. One request at a time for the
// process; a caller arriving while it runs shares its result. At launch it
// runs once, silently unless there is a release to offer; from the about
// page it reports every outcome.
//
// The release page address is a setting: the environment variable
// LUMBRA_RELEASE_PAGE, else the user default "LumbraReleasePage", else the
// publisher's site.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/UIKit/ViewController.h"

#include <QByteArray>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

inline const QString kLumbraUpdateErrorDomain = QStringLiteral("Lumbra.Update");

QUrl LBAppReleasePage();
QString LBAppReleaseHost();
QString LBAppInstalledVersion();

bool ValidVersion(const QVariant& value);
bool LBAppVersionIsNewer(const QString& a, const QString& b);
std::optional<QVariantMap> LBAppUpdateFromHTML(const QString& html, const QUrl& pageURL, fw::Error* error);

class LBAppUpdate {
public:
    using Callback = std::function<void(std::optional<QVariantMap> release, fw::Error error)>;
    static LBAppUpdate& shared();

    void check(Callback callback);
    bool shouldOfferRelease(const QVariantMap& release, const QString& installedVersion, bool manual) const;
    void ignoreVersion(const QString& version);
    bool checking() const { return checking_; }

private:
    void start();
    void finish(const fw::Error& transport, const QUrl& finalURL);

    bool checking_ = false;
    std::vector<Callback> callbacks_;
    QByteArray data_;
    std::shared_ptr<fw::HttpTask> task_;
    fw::Error failure_;
    QUrl finalURL_;
};

// Runs a check and shows its result over presenter.
void LBAppUpdatePresent(fw::ui::ViewController* presenter, bool manual);
// Once per process, three seconds after launch, a silent check.
void LBAppUpdateOnLaunch(fw::ui::ViewController* root);
bool LBAppUpdateLaunchScheduled();

// The controller a result is presented on: down through presented,
// navigation and tab controllers.
fw::ui::ViewController* UpdateHost(fw::ui::ViewController* vc);
void PresentUpdateResult(QPointer<fw::ui::ViewController> presenter, bool manual, std::optional<QVariantMap> release,
                         fw::Error error, int attempt);
