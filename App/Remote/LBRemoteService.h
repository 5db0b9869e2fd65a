#pragma once
// The one remote-access service of the app: owns the HTTP listener (browser
// API and web app), the WebDAV listener of one shared project, the device
// grants and the WebDAV responder; chooses the address, starts and stops
// the listeners and publishes a read-only state record on the main thread.
// Nothing listens until the user turns a service on.
#include "App/Remote/LBRemoteAccess.h"
#include "App/Remote/LBRemoteHTTP.h"
#include "App/Remote/LBRemotePorts.h"
#include "App/Remote/LBRemoteRequest.h"
#include "App/Remote/LBRemoteTLS.h"
#include "App/Remote/LBRemoteWebDAV.h"
#include "App/Remote/LBRemoteWorkspace.h"
#include "Platform/Foundation/Dispatch.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace lb {

using LBRemoteStateSnapshot = QVariantMap;
using LBRemoteDeviceStatus = QVariantMap;

QString LBRemoteSelectedMode(const QString& text);
bool LBRemoteInterfaceAllowed(const QString& address, const QString& name, bool up);
// The address to serve on in the stored network mode, or nothing.
std::optional<QString> WiFiAddress();
// The API's failure reply {"schema": 1, "error": {"code", "message"}}.
LBRemoteReply Error(int status, const QString& code, const QString& message);

class LBRemoteService {
public:
    // What the service asks of the rest of the app; each has a default.
    struct Environment {
        std::function<bool()> appActive;               // application state is active
        std::function<bool()> protectedDataAvailable;  // platform protected-data state
        std::function<std::optional<QString>()> address;  // WiFiAddress
        std::function<bool()> buildRunning;
        // {"sdkVersion", "deploymentTarget"} of the default build settings.
        std::function<std::optional<QVariantMap>()> sdkSettings;
        // The internal projects {"id", "name", "root"} (main thread).
        std::function<QVariantList()> projects;
        // The folder of an internal project by its id.
        std::function<std::optional<QString>(const QString& projectID)> projectRoot;
        // Main thread, after each publish: the audio keep-alive lease of the
        // owner "remote" is released when no service is active, and the
        // screen-awake owner "remote" follows whether a service is live.
        std::function<void()> releaseAudio;
        // Main thread: takes the keep-alive lease of "remote"; whether it plays.
        std::function<void()> acquireAudio;
        std::function<bool()> audioPlaying;
        std::function<void(bool on)> screenAwake;
        // The queue that WebDAV file work runs on (the shared git queue).
        fw::DispatchQueue* fileQueue = nullptr;
        // The editor, AI and other services browser jobs use.
        LBRemoteWorkspace::Services workspace;
    };
    struct Options {
        QString devicesPath;  // default: Application Support/LumbraRemote/devices.json
        QString webRoot;      // default: the bundle's RemoteWeb folder
        QString tlsDirectory; // default: "TLS" beside the devices file
        bool pollTimer = false;
    };

    // The app's service, created on first use (on the main thread, at
    // start-up). The app installs what it provides before that first call.
    static LBRemoteService& shared();
    static void setSharedEnvironment(Environment environment);
    LBRemoteService(Options options, Environment environment);
    ~LBRemoteService();
    LBRemoteService(const LBRemoteService&) = delete;
    LBRemoteService& operator=(const LBRemoteService&) = delete;

    // Commands: they return nothing; the outcome is in the next localState().
    void start();  // main thread; only while the app is active
    void stop();   // main thread
    void startWebDAVProject(const QString& projectID, bool readOnly);  // main thread; active only
    void stopWebDAV();
    void setNetworkMode(const QString& mode);
    // Browser listener without TLS; refused while HTTP is wanted.
    void setPlainHTTP(bool plain);
    void setPort(unsigned port);
    void setWebDAVPort(unsigned port);
    void rotateCode();
    void setFixedCode(const QString& code);
    void approve(const QString& requestID, bool accepted);
    void revoke(const QString& deviceID);
    void refresh();  // main thread only
    // Background operation (main thread): the app left or re-entered the
    // foreground, its background task expired, the audio keep-alive
    // changed, protected data will become unavailable (true) or became
    // available (false). The launch observes the app and the keep-alive.
    void background();
    void foreground();
    void backgroundExpired();
    void audioChanged();
    void protectedChanged(bool willBecomeUnavailable);
    void endBackgroundGrace();
    void publish();  // service queue

    LBRemoteStateSnapshot localState() const;
    // The router: one reply for every request of the HTTP listener.
    LBRemoteReply handle(const LBRemoteRequest& request);

    fw::DispatchQueue& queue() { return *queue_; }
    LBRemoteAccess& access() { return *access_; }
    LBRemoteWorkspace& workspace() { return *workspace_; }
    LBRemoteHTTP& server() { return *server_; }
    LBRemoteHTTP& davServer() { return *davServer_; }
    const QSet<QString>& assetPaths() const { return assetPaths_; }
    QString cookieName() const { return cookieName_; }

    static inline const QString kFixedAccount = QStringLiteral("pairing.fixed.v1");

private:
    struct Alive;
    void gate(const LBRemoteRequest& request, std::function<void(const LBRemoteReply&)> reply);
    LBRemoteDeviceStatus deviceStatus();
    void httpState(const QString& state);
    void davStateChanged(const QString& state);
    bool appActive() const;
    bool audioPlaying() const;
    // Service queue: stops the listeners of a wanted service, marking it
    // suspended; starts them again on the stored address and ports.
    void suspend();
    void resume();
    std::optional<QString> currentAddress() const;
    bool prepareIdentity(LBRemoteHTTP& listener, fw::Error* error);

    Options options_;
    Environment env_;
    std::unique_ptr<fw::SerialQueue> queue_;
    std::shared_ptr<LBRemoteHTTP> server_;
    std::shared_ptr<LBRemoteHTTP> davServer_;
    std::unique_ptr<LBRemoteAccess> access_;
    std::unique_ptr<LBRemoteWebDAV> dav_;
    std::unique_ptr<LBRemoteWorkspace> workspace_;
    std::shared_ptr<Alive> alive_;
    QSet<QString> assetPaths_;
    std::shared_ptr<fw::DispatchTimer> timer_;

    // Service-queue state.
    bool wantsHTTP_ = false;
    bool wantsDAV_ = false;
    QString lifecycle_ = QStringLiteral("foreground");
    QString davState_ = QStringLiteral("stopped");
    QString davProject_, davRoot_, davError_;
    QVariantMap davCredential_;
    unsigned davPort_ = kRemoteDefaultDAVPort;
    bool davReadOnly_ = false;
    QString state_ = QStringLiteral("stopped");
    QString address_;
    QString cookieName_ = QStringLiteral("LumbraRemoteSession");
    QString failure_;
    unsigned port_ = kRemoteDefaultPort;
    std::unique_ptr<LBRemoteTLS> tls_;
    QString fingerprint_;
    LBRemoteDeviceStatus snapshot_;

    // Main thread.
    bool protectedDataLocked_ = false;
    quint64 backgroundTask_ = 0;
    quint64 backgroundGeneration_ = 0;
    std::unique_ptr<QObject> observers_;
    quint64 audioObserver_ = 0;

    mutable std::mutex stateLock_;
    LBRemoteStateSnapshot localState_;
};

}  // namespace lb
