/*
 * Runs a browser listener and a WebDAV listener over one store of devices and sessions, and
 * answers the routes behind them. Public calls read what belongs to the main thread, such as
 * address, app state and audio, and continue on the serial queue_, which owns the listeners, their
 * states and the credentials. Changes end in publish(), which copies the state to main for
 * localState(). The wants flags say what the user switched on and the state strings what is
 * running, so suspend() and resume() can take listeners down and bring them back.
 */
#include "App/Remote/LBRemoteService.h"

#include "App/Git/FWKGitService.h"
#include "App/Remote/LBVuzeBridge.h"
#include "App/Remote/LBRemoteTLS.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "App/Projects/FWKGitLease.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

namespace lb {
namespace {

const QString kModeKey = QStringLiteral("LumbraRemoteNetworkMode");
// Plain HTTP for the browser is the user's choice; by default the browser
// listener serves HTTPS with the service's own certificate.
const QString kPlainKey = QStringLiteral("LumbraRemotePlainHTTP");

// A suspended listener still counts as active, so an address change ends it as well, but not as
// live, so its port may be changed meanwhile.
bool active(const QString& s) { return s == "running" || s == "starting" || s == "suspended"; }
bool live(const QString& s) { return s == "running" || s == "starting"; }

struct StaticFile {
    const char* file;
    const char* type;
    const char* folder;
};

// Targets are matched whole, so "/remote.js?v=2" is not in the table. These files are served
// without a session, since an unpaired browser has none yet.
const QMap<QString, StaticFile>& staticTable() {
    static const QMap<QString, StaticFile> table{
        {"/", {"index.html", "text/html; charset=utf-8", "RemoteWeb"}},
        {"/app-icon.png", {"app-icon.png", "image/png", "RemoteWeb"}},
        {"/highlight.js", {"highlight.js", "text/javascript; charset=utf-8", "RemoteAssets"}},
        {"/remote.css", {"remote.css", "text/css; charset=utf-8", "RemoteWeb"}},
        {"/remote.js", {"remote.js", "text/javascript; charset=utf-8", "RemoteWeb"}},
        {"/terminal/addon-fit.js", {"addon-fit.js", "text/javascript; charset=utf-8", "RemoteAssets"}},
        {"/terminal/xterm.css", {"xterm.css", "text/css; charset=utf-8", "Terminal"}},
        {"/terminal/xterm.js", {"xterm.js", "text/javascript; charset=utf-8", "Terminal"}},
    };
    return table;
}

QString assetType(const QString& path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "css") return "text/css";
    if (ext == "js") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ttf") return "font/ttf";
    return "application/octet-stream";
}

// An array, a number or a string gives an invalid QVariant, which callers test with isValid() or
// let turn into an empty map.
QVariant parseObject(const QByteArray& body) {
    const QVariant v = fw::JSON::read(body);
    return v.typeId() == QMetaType::QVariantMap ? v : QVariant();
}

// Over HTTPS the session cookie is Secure and carries the "__Host-"
// prefix: the browser then sends it to this TLS listener only, never in the
// clear to a plain http:// address of the same host.
QString cookieAttributes(const QString& cookieName) {
    return cookieName.startsWith(QLatin1String("__Host-")) ? QStringLiteral("; Secure; HttpOnly; SameSite=Strict; Path=/")
                                                           : QStringLiteral("; HttpOnly; SameSite=Strict; Path=/");
}

// Turns a pairing result into a reply that has both "data" and "error", filled with an empty
// object or null when missing. The cookie goes out only when the result holds a token, and lasts
// 2592000 seconds, which is 30 days.
LBRemoteReply pairReply(const QVariantMap& result, const QString& cookieName) {
    LBRemoteReply reply = LBRemoteResponse(
        result.value("status").toInt(),
        {{"schema", 1},
         {"data", result.contains("data") ? result.value("data") : QVariant(QVariantMap())},
         {"error", result.contains("error") ? result.value("error") : QVariant::fromValue(nullptr)}});
    if (result.contains("token"))
        reply["headers"] = QVariantMap{
            {"Set-Cookie", QStringLiteral("%1=%2%3; Max-Age=2592000")
                               .arg(cookieName, result.value("token").toString(), cookieAttributes(cookieName))}};
    return reply;
}

}  // namespace

// Anything but "local", an unset value included, means wifi.
QString LBRemoteSelectedMode(const QString& text) { return text == "local" ? "local" : "wifi"; }

// On this platform the Wi-Fi interface is not called en0: wireless (wl*) and
// wired (en*, eth*) interfaces count as the local network.
bool LBRemoteInterfaceAllowed(const QString& address, const QString& name, bool up) {
    // Names such as wlan0 and enp3s0 pass, docker0 and tun0 do not. The address has to be private
    // too, so an interface with a public one is passed over.
    const bool lan = name == "en0" || name.startsWith("wl") || name.startsWith("en") || name.startsWith("eth");
    return up && lan && LBRemotePrivateIPv4(address);
}

// Gives the address the listeners bind to: loopback in local mode, else the first interface that
// qualifies, in the system's order. An empty result makes start() fail and makes refresh() end a
// service that is active.
std::optional<QString> WiFiAddress() {
    if (LBRemoteSelectedMode(fw::Defaults::standard().string(kModeKey)) == "local") return QStringLiteral("127.0.0.1");
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<QString> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // ifa_addr is null for an interface that has no address.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        if (LBRemoteInterfaceAllowed(QString::fromLatin1(text), QString::fromLatin1(i->ifa_name), i->ifa_flags & IFF_UP))
            found = QString::fromLatin1(text);
    }
    ::freeifaddrs(list);
    return found;
}

LBRemoteReply Error(int status, const QString& code, const QString& message) {
    return LBRemoteResponse(status, {{"schema", 1}, {"error", QVariantMap{{"code", code}, {"message", message}}}});
}

// Callbacks hold this record weakly instead of the service. The destructor drops the lasting
// strong reference, after which they find nothing and return.
struct LBRemoteService::Alive {
    std::mutex lock;
    LBRemoteService* service;
};

namespace {
LBRemoteService::Environment& sharedEnvironment() {
    static LBRemoteService::Environment environment;
    return environment;
}
}  // namespace

// Has to be called before the first shared(), which copies the environment into the instance; a
// later call does not change that copy.
void LBRemoteService::setSharedEnvironment(Environment environment) { sharedEnvironment() = std::move(environment); }

LBRemoteService& LBRemoteService::shared() {
    // Created once and not deleted, so the destructor does not run for this instance at exit.
    static LBRemoteService* instance = [] {
        Options options;
        options.pollTimer = true;
        return new LBRemoteService(options, sharedEnvironment());
    }();
    return *instance;
}

// Wires the parts in dependency order: queue_ before the listeners and the workspace built on it,
// devicesPath before the TLS directory derived from it, and alive_ before the handlers that
// capture it. Nothing listens yet; start() and startWebDAVProject() see to that.
LBRemoteService::LBRemoteService(Options options, Environment environment)
    : options_(std::move(options)), env_(std::move(environment)) {
    queue_ = std::make_unique<fw::SerialQueue>(QStringLiteral("com.brantlow.lumbra.remote"));
    port_ = RemotePort();
    davPort_ = RemoteDAVPort();
    dav_ = std::make_unique<LBRemoteWebDAV>();
    davServer_ = LBRemoteHTTP::create(*queue_);
    workspace_ = std::make_unique<LBRemoteWorkspace>(*queue_);
    workspace_->projectList = env_.projects;
    workspace_->fileQueue = env_.fileQueue;
    // Copied out of env_ so that the lambda works without this. It is called on main, and a
    // missing device becomes an empty string.
    auto revokeTerminals = env_.workspace.revokeTerminals;
    workspace_->revokeDevice = [revokeTerminals](const std::optional<QString>& device) {
        LBVuzeBridge::shared().revokeDevice(device);
        if (revokeTerminals) {
            const QString which = device.value_or(QString());
            fw::DispatchQueue::main().async([revokeTerminals, which] { revokeTerminals(which); });
        }
    };
    workspace_->services = env_.workspace;
    if (env_.workspace.stopRun) workspace_->stopRun = env_.workspace.stopRun;
    if (options_.webRoot.isEmpty()) options_.webRoot = fw::AppPaths::bundleRoot() + "/RemoteWeb";
    // The web root is listed once, symbolic links left out. handle() looks a target up in this set
    // before it builds a file name, so a target with ".." in it matches nothing.
    QDirIterator it(options_.webRoot, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        assetPaths_.insert("/" + QDir(options_.webRoot).relativeFilePath(file));
    }
    if (options_.devicesPath.isEmpty())
        options_.devicesPath = fw::AppPaths::applicationSupport() + "/LumbraRemote/devices.json";
    if (options_.tlsDirectory.isEmpty())
        options_.tlsDirectory = QFileInfo(options_.devicesPath).absolutePath() + "/TLS";
    access_ = std::make_unique<LBRemoteAccess>(options_.devicesPath);
    server_ = LBRemoteHTTP::create(*queue_);

    alive_ = std::make_shared<Alive>();
    alive_->service = this;
    std::weak_ptr<Alive> weak = alive_;
    davServer_->stateChanged = [weak](const QString& s) {
        if (auto a = weak.lock()) a->service->davStateChanged(s);
    };
    davServer_->asyncHandler = [weak](const LBRemoteRequest& r, std::function<void(const LBRemoteReply&)> reply) {
        auto a = weak.lock();
        if (!a) return reply(Error(503, "stopped", QStringLiteral("服务已停止")));
        a->service->gate(r, std::move(reply));
    };
    // The browser side answers synchronously on queue_, while the WebDAV side above is
    // asynchronous because its file work runs on another queue.
    server_->handler = [weak](const LBRemoteRequest& r) -> LBRemoteReply {
        auto a = weak.lock();
        if (!a) return Error(503, "stopped", QStringLiteral("服务已停止"));
        return a->service->handle(r);
    };
    server_->stateChanged = [weak](const QString& s) {
        if (auto a = weak.lock()) a->service->httpState(s);
    };
    server_->refused = [weak](const QString& event) {
        if (auto a = weak.lock()) a->service->access_->count(event);
    };
    // The prefix keeps the two listeners apart in the one log.
    davServer_->refused = [weak](const QString& event) {
        if (auto a = weak.lock()) a->service->access_->count("webdav_" + event);
    };
    // Background operation follows the app's state and the audio keep-alive.
    observers_ = std::make_unique<QObject>();
    // observers_ is the context object of both connections, so deleting it disconnects them.
    auto& app = fw::sys::Application::shared();
    QObject::connect(&app, &fw::sys::Application::didEnterBackground, observers_.get(), [weak] {
        if (auto a = weak.lock()) a->service->background();
    });
    QObject::connect(&app, &fw::sys::Application::didBecomeActive, observers_.get(), [weak] {
        if (auto a = weak.lock()) a->service->foreground();
    });
    audioObserver_ = fw::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("HVAIAudioBackgroundStateChanged"), [weak](const fw::Notification&) {
            // audioChanged() reads backgroundTask_, which is main-thread state, so the
            // notification is passed on to main.
            fw::DispatchQueue::main().async([weak] {
                if (auto a = weak.lock()) a->service->audioChanged();
            });
        });
    // Polling notices a changed network address within about 3 seconds, without waiting for an app
    // event.
    if (options_.pollTimer)
        timer_ = fw::DispatchTimer::start(fw::DispatchQueue::main(), std::chrono::milliseconds(3000), [weak] {
            if (auto a = weak.lock()) a->service->refresh();
        });
    refresh();
}

// The sources of new calls go first, then alive_. Blocks already waiting in queue_ hold a raw
// this; the serial queue runs them before the sync block, so the members still exist for them. The
// queue itself goes last.
LBRemoteService::~LBRemoteService() {
    if (timer_) timer_->cancel();
    fw::NotificationCenter::defaultCenter().removeObserver(audioObserver_);
    observers_.reset();
    alive_.reset();
    queue_->sync([this] {
        server_->stop();
        davServer_->stop();
    });
    queue_.reset();
}

bool LBRemoteService::audioPlaying() const { return env_.audioPlaying && env_.audioPlaying(); }

// Keeps the service going after the app leaves the foreground, by asking for audio and by holding
// a background task. With both listeners off it does nothing.
void LBRemoteService::background() {
    const LBRemoteStateSnapshot s = localState();
    if (!active(s.value("state").toString()) && !active(s.value("davState").toString())) return;
    if (env_.acquireAudio) env_.acquireAudio();
    endBackgroundGrace();
    // The expiry notice travels to main and may arrive after the app has returned; a differing
    // generation then marks it as outdated.
    const quint64 generation = ++backgroundGeneration_;
    std::weak_ptr<Alive> weak = alive_;
    backgroundTask_ = fw::sys::Application::shared().beginBackgroundTask(QStringLiteral("Lumbra Remote transfer"), [weak, generation] {
        fw::DispatchQueue::main().async([weak, generation] {
            auto a = weak.lock();
            if (a && a->service->backgroundGeneration_ == generation) a->service->backgroundExpired();
        });
    });
    // Read here on main and handed over as values, since the block runs on queue_. Audio is
    // reported ahead of the task when both hold.
    const bool audio = audioPlaying(), task = backgroundTask_ != fw::sys::kInvalidTask;
    queue_->async([this, audio, task] {
        lifecycle_ = audio ? "background_audio" : task ? "background_grace" : "background_system";
        access_->record("entered_background");
        publish();
    });
    refresh();
}

// The task has run out and is ended whatever follows. With audio playing the listeners stay;
// otherwise they are suspended, ready for the return to the foreground.
void LBRemoteService::backgroundExpired() {
    endBackgroundGrace();
    const bool audio = audioPlaying();
    queue_->async([this, audio] {
        if (audio) {
            lifecycle_ = "background_audio";
            access_->record("background_grace_ended_audio_active");
        } else {
            suspend();
            lifecycle_ = "suspended";
            access_->record("background_suspended");
        }
        publish();
    });
}

// Follows audio while the app is in the background. Audio starting brings suspended listeners
// back; audio ending falls back to the task if one is still held, else suspends. The lifecycle_
// test skips an ending that changes nothing, such as one during the grace period.
void LBRemoteService::audioChanged() {
    if (appActive()) return;
    const bool audio = audioPlaying(), task = backgroundTask_ != fw::sys::kInvalidTask;
    queue_->async([this, audio, task] {
        if (!wantsHTTP_ && !wantsDAV_) return;
        if (audio) {
            resume();
            lifecycle_ = "background_audio";
        } else if (lifecycle_ == "background_audio") {
            if (task) {
                lifecycle_ = "background_grace";
            } else {
                suspend();
                lifecycle_ = "suspended";
                access_->record("background_audio_ended_suspended");
            }
        }
        publish();
    });
}

void LBRemoteService::foreground() {
    if (env_.releaseAudio) env_.releaseAudio();
    endBackgroundGrace();
    // refresh() queues its block before the one below. If the address changed in the background,
    // that block clears the wants flags first, and resume() then leaves the listeners down instead
    // of binding to the old address.
    refresh();
    queue_->async([this] {
        lifecycle_ = "foreground";
        resume();
        access_->record("returned_foreground");
        publish();
    });
}

// The flag reaches queue_ inside the snapshot that refresh() takes, which is where handle() and
// gate() look before they answer 423.
void LBRemoteService::protectedChanged(bool willBecomeUnavailable) {
    protectedDataLocked_ = willBecomeUnavailable;
    refresh();
}

void LBRemoteService::endBackgroundGrace() {
    // Raised even when no task is held, so an expiry notice already on its way to main is ignored.
    ++backgroundGeneration_;
    if (backgroundTask_ != fw::sys::kInvalidTask) {
        const quint64 task = backgroundTask_;
        backgroundTask_ = fw::sys::kInvalidTask;
        fw::sys::Application::shared().endBackgroundTask(task);
    }
}

// Takes the listeners down but leaves the wants flags, the access store and the WebDAV credential
// alone, which sets it apart from stop().
void LBRemoteService::suspend() {
    server_->stop();
    davServer_->stop();
    if (wantsHTTP_) state_ = "suspended";
    if (wantsDAV_) davState_ = "suspended";
}

// Restarts what suspend() stopped, on the same address and TLS identity. The state becomes
// "starting" here and "running" when the listener reports it, so a second call finds nothing to
// do.
void LBRemoteService::resume() {
    fw::Error error;
    if (wantsHTTP_ && state_ == "suspended") {
        state_ = "starting";
        if (!server_->startAddress(address_, port_, &error)) {
            state_ = "failed";
            failure_ = error.message;
        }
    }
    if (wantsDAV_ && davState_ == "suspended") {
        davState_ = "starting";
        if (!davServer_->startAddress(address_, davPort_, &error)) {
            davState_ = "failed";
            failure_ = error.message;
        }
    }
}

bool LBRemoteService::appActive() const {
    return env_.appActive ? env_.appActive() : fw::sys::Application::shared().state() == fw::sys::Application::State::Active;
}

std::optional<QString> LBRemoteService::currentAddress() const {
    return env_.address ? env_.address() : WiFiAddress();
}

// Calls into app services, so refresh() runs it on main and hands the result to queue_ by value.
LBRemoteDeviceStatus LBRemoteService::deviceStatus() {
    QStringList sdk;
    for (const char* manifest : {"SDKResource.plist", "SDK26Resource.plist"}) {
        const QVariant v = fw::PlistReadFile(fw::AppPaths::bundleRoot() + "/" + manifest).toMap().value("version");
        if (v.typeId() == QMetaType::QString) sdk << v.toString();
    }
    const auto settings = env_.sdkSettings ? env_.sdkSettings() : std::nullopt;
    const QString invalid = QStringLiteral("配置无效");
    const QString host = QSysInfo::machineHostName();
    const QString version = fw::AppPaths::bundleShortVersion(), build = fw::AppPaths::bundleBuildVersion();
    // Without a probe the platform counts as unlocked; the reported value also needs
    // protectedDataLocked_ to be false.
    const bool platformProtected = env_.protectedDataAvailable ? env_.protectedDataAvailable() : true;
    return {{"deviceName", host.isEmpty() ? QStringLiteral("Lumbra") : host},
            {"system", QSysInfo::productType()},
            {"systemVersion", QSysInfo::productVersion()},
            {"version", version.isEmpty() ? QStringLiteral("dev") : version},
            {"build", build.isEmpty() ? QStringLiteral("dev") : build},
            {"theme", fw::Defaults::standard().integer("TessaryTheme")},
            {"sdk", sdk},
            {"defaultSDK", settings && settings->contains("sdkVersion") ? settings->value("sdkVersion") : QVariant(invalid)},
            {"minimumOS", settings && settings->contains("deploymentTarget") ? settings->value("deploymentTarget") : QVariant(invalid)},
            {"buildRunning", env_.buildRunning ? env_.buildRunning() : fwk::FWKGitLease::hasActiveBuilds()},
            {"foreground", appActive() ? 1 : 0},
            {"protectedDataAvailable", (!protectedDataLocked_ && platformProtected) ? 1 : 0},
            {"capabilities", QStringList{"overview:read", "workspace"}},
            {"phase", 5}};
}

void LBRemoteService::refresh() {
    fw::AssertMainThread("Remote bridge must run on main");
    const LBRemoteDeviceStatus status = deviceStatus();
    const auto address = currentAddress();
    queue_->async([this, status, address] {
        snapshot_ = status;
        // The listeners are bound to address_, so a different or missing address ends both. The
        // wants flags are cleared as well, so resume() does not bring them back and the user has
        // to switch the service on again.
        if ((active(state_) || active(davState_)) && (!address || *address != address_)) {
            server_->stop();
            davServer_->stop();
            davState_ = "stopped";
            davCredential_.clear();
            workspace_->stop();
            access_->resetEphemeral();
            state_ = "stopped";
            wantsHTTP_ = wantsDAV_ = false;
            failure_ = QStringLiteral("网络地址已变化，请重新开启服务");
            access_->record("network_changed");
        }
        // While the browser listener is live, address_ must stay the one it is bound to; otherwise
        // it follows the network.
        if (!live(state_)) address_ = address.value_or(QString());
        publish();
    });
}

// Builds one map of the whole state on queue_ and passes it to main. The map holds the pairing
// code and the WebDAV credential; handle() answers remote status requests from snapshot_, which
// has neither.
void LBRemoteService::publish() {
    const QVariantList devices = access_->devices();
    int online = 0;
    for (const QVariant& d : devices) online += d.toMap().value("online").toInt() ? 1 : 0;
    const bool running = state_ == "running", davRunning = davState_ == "running";
    const LBRemoteStateSnapshot s{
        {"state", state_.isEmpty() ? QStringLiteral("stopped") : state_},
        {"address", address_},
        {"url", running ? server_->origin() : QString()},
        {"port", port_},
        {"enabled", (wantsHTTP_ || wantsDAV_) ? 1 : 0},
        {"httpEnabled", wantsHTTP_},
        {"davEnabled", wantsDAV_},
        {"tls", running && server_->tlsIdentity.has_value()},
        {"fingerprint", (running && server_->tlsIdentity) || (davRunning && davServer_->tlsIdentity) ? fingerprint_ : QString()},
        {"davTLS", davRunning && davServer_->tlsIdentity.has_value()},
        {"plainHTTP", fw::Defaults::standard().boolean(kPlainKey)},
        {"lifecycle", lifecycle_},
        {"codeMode", access_->fixedCode() ? "fixed" : "random"},
        {"code", access_->pairingCode()},
        {"codeExpiry", access_->codeExpiry()},
        {"pending", access_->pending()},
        {"devices", devices},
        {"online", online},
        {"logs", access_->events()},
        {"error", failure_},
        {"webdav", davRunning},
        {"davState", davState_},
        {"davPort", davPort_},
        {"davURL", davRunning ? davServer_->origin() : QString()},
        {"davProject", davProject_},
        {"davCredential", davCredential_},
        {"davError", davError_},
        {"networkMode", LBRemoteSelectedMode(fw::Defaults::standard().string(kModeKey))}};
    std::weak_ptr<Alive> weak = alive_;
    fw::DispatchQueue::main().async([weak, s] {
        auto a = weak.lock();
        if (!a) return;
        {
            std::lock_guard<std::mutex> g(a->service->stateLock_);
            a->service->localState_ = s;
        }
        const QString http = s.value("state").toString(), dav = s.value("davState").toString();
        const Environment& env = a->service->env_;
        // Audio is held while a listener is active, suspended included, whereas the screen is kept
        // awake only while one is live.
        if (!active(http) && !active(dav) && env.releaseAudio) env.releaseAudio();
        if (env.screenAwake) env.screenAwake(live(http) || live(dav));
    });
}

LBRemoteStateSnapshot LBRemoteService::localState() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return localState_;
}

// Switches the browser listener on. It works only from the foreground and does nothing while the
// listener is starting or running. "running" is set later by httpState().
void LBRemoteService::start() {
    if (!appActive()) return;
    const auto address = currentAddress();
    queue_->async([this, address] {
        if (live(state_)) return;
        failure_.clear();
        if (!address) {
            state_ = "failed";
            failure_ = QStringLiteral("请连接提供私有 IPv4 的 Wi-Fi，或切换到仅本机模式");
            publish();
            return;
        }
        // Set before prepareIdentity(), which prepares the certificate for address_.
        address_ = *address;
        wantsHTTP_ = true;
        state_ = "starting";
        // A stored fixed code is used again after a restart; an empty or missing one leads to a
        // fresh code.
        const auto fixed = LBRemoteGetSecret(kFixedAccount);
        if (fixed && !fixed->isEmpty())
            access_->setFixedCode(*fixed);
        else
            access_->rotateCode();
        fw::Error error;
        const bool ready = prepareIdentity(*server_, &error);
        // Chosen after prepareIdentity(), because browsers accept a "__Host-" cookie only when it
        // is Secure, which needs TLS.
        cookieName_ = server_->tlsIdentity ? QStringLiteral("__Host-LumbraRemoteSession") : QStringLiteral("LumbraRemoteSession");
        // Without its certificate the listener must not start: tlsIdentity is empty at that point,
        // and it would serve plain HTTP.
        if (!ready || !server_->startAddress(address_, port_, &error)) {
            state_ = "failed";
            failure_ = error.message.isEmpty() ? QStringLiteral("证书准备失败") : error.message;
            access_->resetEphemeral();
        }
        publish();
    });
}

// Both listeners serve TLS with the one identity of the service (one
// certificate, one fingerprint on the phone), unless the user chose plain
// HTTP.
bool LBRemoteService::prepareIdentity(LBRemoteHTTP& listener, fw::Error* error) {
    // Cleared first, so that plain mode and a failure below both leave no identity from an earlier
    // run.
    listener.tlsIdentity.reset();
    if (fw::Defaults::standard().boolean(kPlainKey)) return true;
    if (!tls_) tls_ = std::make_unique<LBRemoteTLS>(options_.tlsDirectory, QStringLiteral("Lumbra.Remote.TLS.key"));
    if (!tls_->prepareAddress(address_, error)) return false;
    listener.tlsIdentity = tls_->identity();
    fingerprint_ = tls_->fingerprint();
    return true;
}

// The setting is read when a listener starts. It is refused while one is wanted, even a suspended
// one, since the setting and the transport in use would otherwise disagree.
void LBRemoteService::setPlainHTTP(bool plain) {
    queue_->async([this, plain] {
        if (wantsHTTP_ || wantsDAV_) {
            failure_ = QStringLiteral("请先关闭 HTTP 与 WebDAV 服务，再切换明文传输");
        } else {
            fw::Defaults::standard().set(kPlainKey, plain);
            failure_.clear();
        }
        publish();
    });
}

// Clears the wants flags too, so a later return to the foreground starts nothing. With both states
// at "stopped", publish() lets go of the audio and the screen.
void LBRemoteService::stop() {
    endBackgroundGrace();
    queue_->async([this] {
        wantsHTTP_ = wantsDAV_ = false;
        davServer_->stop();
        davState_ = "stopped";
        davCredential_.clear();
        workspace_->stop();
        server_->stop();
        access_->resetEphemeral();
        state_ = "stopped";
        access_->record("server_stopped");
        publish();
    });
}

void LBRemoteService::startWebDAVProject(const QString& projectID, bool readOnly) {
    if (!appActive()) return;
    std::optional<QString> root = env_.projectRoot ? env_.projectRoot(projectID) : std::nullopt;
    // The responder cuts the root off resolved paths, so it gets the root in
    // resolved form.
    if (root) root = fw::Files::standardizingPath(fw::Files::resolvingSymlinksInPath(*root));
    // A project whose folder is gone counts as no project and is reported through davError_; a
    // share already running is left as it is.
    if (root && !fw::Files::isDirectory(*root)) root.reset();
    const auto address = currentAddress();
    queue_->async([this, projectID, readOnly, root, address] {
        if (!root || !address) {
            davError_ = QStringLiteral("请选择存在的内部项目；局域网模式需连接 Wi-Fi，本机模式无需 Wi-Fi");
            publish();
            return;
        }
        // The old share goes first, its listener here and its credential below, so a client of the
        // previous project cannot reach the new root with it.
        davServer_->stop();
        address_ = *address;
        davProject_ = projectID;
        davRoot_ = *root;
        davReadOnly_ = readOnly;
        davError_.clear();
        if (davCredential_.contains("id")) access_->revoke(davCredential_.value("id").toString());
        wantsDAV_ = true;
        fw::Error error;
        // The credential is issued for this project and this read-only choice; gate() reads both
        // back from the session.
        const auto credential = access_->issueDAV(projectID, readOnly, &error);
        davCredential_ = credential.value_or(QVariantMap());
        if (credential) {
            davState_ = "starting";
            fw::Error startError;
            if (!prepareIdentity(*davServer_, &startError) || !davServer_->startAddress(address_, davPort_, &startError)) {
                davState_ = "failed";
                davError_ = startError.message.isEmpty() ? QStringLiteral("证书准备失败") : startError.message;
            }
        } else {
            davState_ = "failed";
            davError_ = error.message.isEmpty() ? QStringLiteral("生成 WebDAV 授权失败") : error.message;
        }
        publish();
    });
}

// Revokes the credential as well as closing the listener, so starting the share again hands out a
// new one. The browser listener is not touched.
void LBRemoteService::stopWebDAV() {
    queue_->async([this] {
        wantsDAV_ = false;
        if (davCredential_.contains("id")) access_->revoke(davCredential_.value("id").toString());
        davServer_->stop();
        davState_ = "stopped";
        davCredential_.clear();
        access_->record("webdav_stopped");
        publish();
    });
}

// Unknown modes are ignored. A change is refused until both listeners are off, since the mode
// decides which address they bind to.
void LBRemoteService::setNetworkMode(const QString& mode) {
    if (mode != "wifi" && mode != "local") return;
    queue_->async([this, mode] {
        if (wantsHTTP_ || wantsDAV_) {
            failure_ = QStringLiteral("请先关闭 HTTP 与 WebDAV，再切换连接方式");
            publish();
            return;
        }
        fw::Defaults::standard().set(kModeKey, mode);
        failure_.clear();
        std::weak_ptr<Alive> weak = alive_;
        // refresh() asserts the main thread and looks up the address under the mode just stored,
        // so it is sent there after the write.
        fw::DispatchQueue::main().async([weak] {
            if (auto a = weak.lock()) a->service->refresh();
        });
    });
}

// Ignored while the listener is starting or running; the new port applies to the next start and is
// stored for later launches.
void LBRemoteService::setPort(unsigned port) {
    if (port < 1024 || port > 65535) return;
    queue_->async([this, port] {
        if (live(state_)) return;
        port_ = port;
        fw::Defaults::standard().set(RemotePortKey(), qint64(port));
        publish();
    });
}

void LBRemoteService::setWebDAVPort(unsigned port) {
    if (port < 1024 || port > 65535) return;
    queue_->async([this, port] {
        if (live(davState_)) return;
        davPort_ = port;
        fw::Defaults::standard().set(RemoteDAVPortKey(), qint64(port));
        publish();
    });
}

void LBRemoteService::rotateCode() {
    queue_->async([this] {
        fw::Error error;
        // Deletes the stored fixed code first. If that fails the current code stays, as the stored
        // one would come back at the next start() anyway. A stopped service gets no new code here,
        // since start() makes one.
        if (LBRemoteSetSecret(kFixedAccount, std::nullopt, &error)) {
            if (state_ == "running") {
                failure_.clear();
                access_->rotateCode();
            }
        } else {
            failure_ = error.message;
        }
        publish();
    });
}

void LBRemoteService::setFixedCode(const QString& code) {
    queue_->async([this, code] {
        if (state_ != "running") return;
        // Six to twelve ASCII digits: "123456" passes, "12345" and "12 3456" do not. Digits of
        // other scripts fail the comparison too.
        bool valid = code.size() >= 6 && code.size() <= 12;
        for (QChar c : code)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) valid = false;
        if (!valid) {
            failure_ = QStringLiteral("请输入 6–12 位数字");
        } else {
            fw::Error error;
            // Stored before it is used, so a code that works now also works after a restart.
            if (LBRemoteSetSecret(kFixedAccount, code, &error)) {
                access_->setFixedCode(code);
                failure_.clear();
            } else {
                failure_ = error.message;
            }
        }
        publish();
    });
}

void LBRemoteService::approve(const QString& requestID, bool accepted) {
    if (!appActive()) return;
    queue_->async([this, requestID, accepted] {
        QString device;
        // Looked up before approve(), which settles the request and may take it off the pending
        // list.
        for (const QVariant& r : access_->pending())
            if (r.toMap().value("id").toString() == requestID) device = r.toMap().value("deviceID").toString();
        fw::Error error;
        // A refusal also revokes, in the workspace, the device that asked.
        if (!access_->approve(requestID, accepted, &error))
            failure_ = error.message.isEmpty() ? QStringLiteral("配对已过期，请重新申请") : error.message;
        else if (!accepted && !device.isEmpty())
            workspace_->revoke(device);
        publish();
    });
}

void LBRemoteService::revoke(const QString& deviceID) {
    queue_->async([this, deviceID] {
        fw::Error error;
        // The workspace is told only once the revocation has succeeded in the access store.
        if (access_->revoke(deviceID, &error))
            workspace_->revoke(deviceID);
        else
            failure_ = error.message.isEmpty() ? QStringLiteral("撤权保存失败，请停止服务后重试") : error.message;
        publish();
    });
}

// Runs on queue_ with "running" or "failed" from the listener; "stopped" and "suspended" are set
// by this class itself.
void LBRemoteService::httpState(const QString& state) {
    state_ = state;
    if (state == "failed") {
        failure_ = QStringLiteral("监听失败，请检查端口占用及本地网络权限");
        access_->resetEphemeral();
    }
    access_->record("server_" + state);
    publish();
}

void LBRemoteService::davStateChanged(const QString& state) {
    davState_ = state;
    if (state == "failed") davError_ = QStringLiteral("WebDAV 端口监听失败");
    access_->record("webdav_" + state);
    publish();
}

// Answers one browser request on queue_ through a fixed order of gates: service running, device
// unlocked, public files and pairing, then the session, then origin and CSRF for writing methods,
// and the remaining routes last. A route placed above the session check is open to every peer the
// listener admits, so its position matters.
LBRemoteReply LBRemoteService::handle(const LBRemoteRequest& request) {
    const QString method = request.value("method").toString();
    const QString path = request.value("path").toString();
    const QVariantMap headers = request.value("headers").toMap();
    const QString origin = server_->origin();
    const bool read = method == "GET" || method == "HEAD";

    if (state_ != "running") return Error(503, "stopped", QStringLiteral("服务已暂停或停止"));
    // Status is exempt, so a paired browser can still learn that the device is locked.
    if (!fw::Flag(snapshot_.value("protectedDataAvailable")) && path.startsWith("/api/v1/") && path != "/api/v1/status")
        return Error(423, "device_locked", QStringLiteral("设备受保护数据暂不可用，请解锁电脑后重试"));

    if (staticTable().contains(path)) {
        if (!read) return Error(405, "method_not_allowed", QStringLiteral("静态资源仅支持 GET / HEAD"));
        const StaticFile& f = staticTable()[path];
        // Other folders lie beside the web root: with "/opt/app/RemoteWeb" the terminal script
        // comes from "/opt/app/Terminal".
        const QString folder = QLatin1String(f.folder) == QLatin1String("RemoteWeb")
                                   ? options_.webRoot
                                   : QFileInfo(options_.webRoot).absolutePath() + "/" + f.folder;
        fw::Error error;
        const QString file = folder + "/" + f.file;
        if (!fw::Files::isRegularFile(file)) return Error(503, "missing_resource", QStringLiteral("工作台资源缺失"));
        const QByteArray bytes = fw::Files::readFile(file, &error);
        if (!error.domain.isEmpty()) return Error(503, "missing_resource", QStringLiteral("工作台资源缺失"));
        return {{"status", 200}, {"type", QString::fromLatin1(f.type)}, {"body", bytes}};
    }

    // The plain name has to be in the index even if its ".gz" twin is what goes out.
    if (assetPaths_.contains(path) && path.startsWith("/monaco/") && read) {
        const QString file = options_.webRoot + path;
        bool gzip = false;
        // Looks for the bare token; "gzip;q=0.5" does not match and gets the plain file.
        for (const QString& item : headers.value("accept-encoding").toString().split(','))
            if (item.trimmed() == "gzip") gzip = true;
        QVariantMap extra{{"Vary", "Accept-Encoding"}};
        QByteArray bytes;
        bool got = false;
        // Content-Encoding is added only when the packed file was really read; otherwise the plain
        // one below is tried. The type comes from the requested name, so it stays that of the
        // script or style sheet.
        if (gzip && fw::Files::isRegularFile(file + ".gz")) {
            fw::Error error;
            bytes = fw::Files::readFile(file + ".gz", &error);
            got = error.domain.isEmpty();
            if (got) extra["Content-Encoding"] = "gzip";
        }
        if (!got && fw::Files::isRegularFile(file)) {
            fw::Error error;
            bytes = fw::Files::readFile(file, &error);
            got = error.domain.isEmpty();
        }
        if (!got) return Error(503, "missing_resource", QStringLiteral("编辑器资源缺失"));
        return {{"status", 200}, {"type", assetType(path)}, {"body", bytes}, {"headers", extra}};
    }

    if (method == "GET" && path == "/health")
        return LBRemoteResponse(200, {{"schema", 1}, {"data", QVariantMap{{"service", "Lumbra Remote"}, {"state", state_}}}});

    if (method == "POST" && path == "/api/v1/pair") {
        // The listener lets a missing Origin pass, but pairing needs one, so absence is refused
        // here like a mismatch.
        if (headers.value("origin").toString() != origin || !headers.contains("origin")) {
            access_->count("refused_origin");
            return Error(403, "origin_required", QStringLiteral("配对需要同源请求"));
        }
        // An HTML form on another site cannot send this type, and a script there would need a
        // preflight first.
        if (!headers.value("content-type").toString().toLower().startsWith("application/json"))
            return Error(415, "json_required", QStringLiteral("请发送 JSON"));
        const QVariant body = parseObject(request.value("body").toByteArray());
        if (!body.isValid()) return Error(400, "invalid_json", QStringLiteral("JSON 应为对象"));
        const QVariantMap result = access_->beginPair(body.toMap(), request.value("peer").toString());
        publish();
        return pairReply(result, cookieName_);
    }
    if (method == "POST" && path == "/api/v1/pair/result") {
        if (headers.value("origin").toString() != origin || !headers.contains("origin"))
            return Error(403, "origin_required", QStringLiteral("配对需要同源请求"));
        // Unreadable JSON becomes an empty map and fails the type checks below.
        const QVariantMap body = parseObject(request.value("body").toByteArray()).toMap();
        if (body.value("id").typeId() != QMetaType::QString || body.value("secret").typeId() != QMetaType::QString)
            return Error(400, "invalid_pair", QStringLiteral("配对参数有误"));
        const QVariantMap result = access_->claimPair(body.value("id").toString(), body.value("secret").toString());
        const LBRemoteReply reply = pairReply(result, cookieName_);
        publish();
        return reply;
    }

    auto session = access_->authenticateCookie(headers.value("cookie").toString(), cookieName_);
    // WebDAV credentials sit in the same store, so one sent as a cookie would authenticate; it
    // does not open the browser API.
    if (session && session->value("permission").toString() == "webdav") session.reset();
    if (!session) {
        access_->count("refused_session");
        return Error(401, "authentication_required", QStringLiteral("请先在电脑上配对此浏览器"));
    }
    // Writing needs both the listener's own origin and the session's CSRF value. Presence is
    // tested separately, because a missing header reads as an empty string and would equal an
    // empty csrf.
    if (!read && (headers.value("origin").toString() != origin || !headers.contains("origin") ||
                  !headers.contains("x-lumbra-csrf") || headers.value("x-lumbra-csrf").toString() != session->value("csrf").toString())) {
        access_->count("refused_csrf");
        return Error(403, "csrf_rejected", QStringLiteral("请求确认信息已过期，请刷新"));
    }
    const bool workspace = session->value("permission").toString() == "workspace";

    const QString device = session->value("id").toString();
    if (method == "GET" && path == "/api/v1/vuze/next") {
        if (!workspace) return Error(403, "workspace_required", QStringLiteral("VUZE 实时连接需要工作区授权"));
        return LBRemoteResponse(200, {{"schema", 1}, {"data", LBVuzeBridge::shared().next(device)}});
    } else if (method == "POST" && path == "/api/v1/vuze/reply") {
        if (!workspace) return Error(403, "workspace_required", QStringLiteral("VUZE 实时连接需要工作区授权"));
        if (!headers.value("content-type").toString().toLower().startsWith("application/json"))
            return Error(415, "json_required", QStringLiteral("请发送 JSON"));
        const QVariant body = parseObject(request.value("body").toByteArray());
        fw::Error error;
        if (!body.isValid() || !LBVuzeBridge::shared().reply(body.toMap(), device, &error))
            return Error(400, "invalid_vuze_reply", error.message.isEmpty() ? QStringLiteral("VUZE 返回无效") : error.message);
        return LBRemoteResponse(200, {{"schema", 1}, {"data", QVariantMap{{"accepted", true}}}});
    } else if (path.startsWith("/api/v1/download/") && read) {
        if (!workspace) return Error(403, "workspace_required", QStringLiteral("请在电脑重新配对并确认工作区权限"));
        return workspace_->download(path.mid(QStringLiteral("/api/v1/download/").size()), device);
    } else if (method == "POST" && (path == "/api/v1/workspace" || path == "/api/v1/jobs/get" ||
                                    path == "/api/v1/jobs/confirm" || path == "/api/v1/jobs/cancel")) {
        if (!workspace)
            return Error(403, "workspace_required", QStringLiteral("当前仅有查看概况权限，请重新配对并在电脑授权工作区"));
        if (!headers.value("content-type").toString().toLower().startsWith("application/json"))
            return Error(415, "json_required", QStringLiteral("请发送 JSON"));
        const QVariant body = parseObject(request.value("body").toByteArray());
        if (!body.isValid()) return Error(400, "invalid_json", QStringLiteral("JSON 应为对象"));
        const QVariantMap object = body.toMap();
        QVariantMap result;
        if (path == "/api/v1/workspace") {
            result = workspace_->submit(object, device);
        } else {
            if (object.value("id").typeId() != QMetaType::QString)
                return Error(400, "invalid_job", QStringLiteral("缺少任务 ID"));
            const QString id = object.value("id").toString();
            if (path.endsWith("/get")) {
                result = workspace_->job(id, device);
            } else if (path.endsWith("/cancel")) {
                result = workspace_->cancel(id, device);
            } else {
                // accepted has to be a number or a boolean, so a string such as "false" is refused
                // instead of being read as an answer.
                if (object.value("nonce").typeId() != QMetaType::QString || !fw::IsNumberOrBool(object.value("accepted")))
                    return Error(400, "invalid_confirmation", QStringLiteral("确认参数不完整"));
                result = workspace_->confirm(id, object.value("nonce").toString(), fw::Flag(object.value("accepted")), device);
            }
        }
        access_->count("workspace_request");
        // A refusal by the workspace comes back inside "data" with status 400, not as a top-level
        // "error".
        return LBRemoteResponse(result.contains("error") ? 400 : 200, {{"schema", 1}, {"data", result}});
    } else if (method == "GET" && path == "/api/v1/status") {
        publish();
        // The session record carries the csrf value that later POST requests must send back.
        return LBRemoteResponse(200, {{"schema", 1}, {"data", snapshot_}, {"session", *session}});
    } else if (method == "GET" && path == "/api/v1/events") {
        return LBRemoteResponse(200, {{"schema", 1}, {"data", access_->events()}});
    } else if (method == "POST" && path == "/api/v1/logout") {
        fw::Error error;
        // The workspace goes first, so its part is revoked even if saving the access store fails.
        workspace_->revoke(device);
        if (!access_->revoke(device, &error))
            return Error(503, "storage_error", QStringLiteral("退出保存失败，请在电脑停止服务"));
        publish();
        LBRemoteReply reply = LBRemoteResponse(200, {{"schema", 1}, {"data", QVariantMap{{"loggedOut", true}}}});
        // A browser replaces the old cookie only if name and path agree, hence the same attributes
        // as in pairReply().
        reply["headers"] = QVariantMap{
            {"Set-Cookie", QStringLiteral("%1=%2; Max-Age=0").arg(cookieName_, cookieAttributes(cookieName_))}};
        return reply;
    }
    // Targets are compared with their query, so "/api/v1/status?x=1" ends up here too.
    return Error(404, "not_available", QStringLiteral("该接口尚未开放"));
}

// Authenticates a WebDAV request on queue_, then hands the file work to another queue, so a slow
// file does not hold up other connections. reply is called exactly once on each path.
void LBRemoteService::gate(const LBRemoteRequest& request, std::function<void(const LBRemoteReply&)> reply) {
    const QString authorization = request.value("headers").toMap().value("authorization").toString();
    std::optional<QString> token;
    if (authorization.startsWith("Basic ")) {
        const QString text = QString::fromUtf8(QByteArray::fromBase64(authorization.mid(6).toLatin1()));
        // The user name is fixed and the password is the token: "lumbra:abc" gives "abc" after the
        // 7-character prefix.
        if (text.startsWith("lumbra:")) token = text.mid(7);
    }
    std::optional<QVariantMap> session;
    // The token is wrapped as a cookie so that one lookup serves both listeners. The permission
    // and project tests that follow keep out browser sessions and credentials of another project.
    if (token) session = access_->authenticateCookie(cookieName_ + "=" + *token, cookieName_);
    if (!session || session->value("permission").toString() != "webdav" ||
        session->value("projectID").toString() != davProject_) {
        access_->count("webdav_refused_credential");
        return reply({{"status", 401},
                      {"type", "text/plain"},
                      {"body", QByteArray()},
                      {"headers", QVariantMap{{"WWW-Authenticate", QStringLiteral("Basic realm=\"Lumbra WebDAV\", charset=\"UTF-8\"")}}}});
    }
    if (!fw::Flag(snapshot_.value("protectedDataAvailable")))
        return reply(Error(423, "device_locked", QStringLiteral("请先解锁电脑")));
    // Copied on queue_, because the block below runs elsewhere while these members may change.
    const QString root = davRoot_, origin = davServer_->origin();
    const bool readOnly = davReadOnly_ || session->value("readOnly").toBool();
    const QString project = session->value("projectID").toString();
    publish();
    fw::DispatchQueue& files = env_.fileQueue ? *env_.fileQueue : fwk::FWKGitService::queue();
    std::weak_ptr<Alive> weak = alive_;
    files.async([weak, request, root, origin, readOnly, project, token = *token, reply] {
        auto a = weak.lock();
        if (!a) return reply(Error(503, "stopped", QStringLiteral("服务已停止")));
        LBRemoteService* s = a->service;
        bool still = false;
        // The request may have waited behind other file work, so share, project and credential are
        // checked again right before the files are touched. This waits for queue_, so a block on
        // queue_ must not wait for the files queue in turn.
        s->queue_->sync([&] {
            still = s->davState_ == "running" && s->davProject_ == project &&
                    s->access_->authenticateCookie(s->cookieName_ + "=" + token, s->cookieName_).has_value();
        });
        if (!still) return reply(Error(403, "revoked", QStringLiteral("授权已撤销")));
        reply(s->dav_->respond(request, root, readOnly, origin));
    });
}

}  // namespace lb
