#pragma once
// The HTTP client through which the system talks to model providers. One
// transport serves one owner and carries at most one request at a time:
// a streamed chat round ("chat"), one capability probe ("probe") or a paged
// model list ("models"). Everything runs on the main thread; replies,
// events and completions arrive there.

#include "App/AI/Providers/HVAIStreamActivity.h"
#include "App/AI/Providers/HVAIStreamDecoder.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/HttpClient.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace hvai {

// The URL's explicit port, else 80 for "http", else 443.
int HVOriginPort(const QUrl& url);
// {errorChain: [{domain, code}…]} of a network failure (at most 5 records).
QVariantMap HVAINetworkFailureDetails(const fw::Error& error);

class HVAITransport : public std::enable_shared_from_this<HVAITransport> {
public:
    using EventCallback = std::function<void(const HVAIStreamEvent&)>;
    using ResultCallback = std::function<void(std::optional<QVariantMap> result, const fw::Error& error)>;
    // Hands the access token of an OAuth connection to a request.
    using OAuthProvider = std::function<void(const QVariantMap& connection,
                                             std::function<void(const QString& token, const fw::Error& error)>)>;

    static std::shared_ptr<HVAITransport> create();
    ~HVAITransport();

    void send(const QVariantList& messages, const QVariantMap& connection, const QVariantList& tools, EventCallback event);
    void discover(const QVariantMap& connection, ResultCallback completion);
    void probe(const QVariantMap& connection, const QString& capability, ResultCallback completion);
    void cancel();

    // Test seam: who answers the access token of OAuth connections (none:
    // HVAIOAuth).
    static void setOAuthProvider(OAuthProvider provider);
    // Test seam: seconds without bytes before a request fails (0: the
    // normal 180 s for streams and 60 s otherwise). Only test programs link
    // it (tests/support).
    static void setIdleTimeoutForTesting(double seconds);

private:
    HVAITransport() = default;

    void onMain(fw::Task task);
    static void later(fw::Task task);
    void reset(const QVariantMap& connection);
    void start(const QVariantMap& connection, const QVariantList& messages, const QVariantList& tools, bool stream, bool models);
    void startAuthorized(const QVariantMap& connection, const QVariantList& messages, const QVariantList& tools, bool stream,
                         bool models);
    bool onResponse(quint64 serial, const fw::HttpResponse& response);
    void onData(quint64 serial, const QByteArray& chunk);
    void onUpload(quint64 serial, qint64 sent, qint64 total);
    bool onRedirect(quint64 serial, const fw::HttpResponse& redirect, fw::HttpRequest& next);
    void onComplete(quint64 serial, const fw::Result<fw::HttpResult>& result);
    void decoded(const HVAIStreamEvent& event);
    void readModelPage(const QVariant& parsed);
    void emitEvent(const HVAIStreamEvent& event);
    void endError(const fw::Error& error);
    void endResult(QVariantMap result);
    QVariantMap diagnostics(const QString& reason) const;
    QVariantMap redactHeaderValues(const QVariantMap& record) const;
    QVariantMap probeVerdict() const;
    void writeBackProbe(const QVariantMap& verdict);
    void dropTask(bool cancelTask);

    void startActivity();
    void stopActivity();
    void publishActivity(bool forced);

    std::shared_ptr<fw::HttpTask> task_;
    quint64 taskSerial_ = 0;  // identifies the current task's callbacks
    std::unique_ptr<HVAIStreamDecoder> decoder_;
    EventCallback callback_;
    ResultCallback result_;
    QByteArray body_;
    QVariantMap connection_;
    QString mode_;
    QString oauthCredential_;
    std::optional<QVariantMap> requestHeaders_;
    QString capability_;
    int status_ = 0;
    bool streaming_ = false;
    bool terminal_ = true;
    bool observedText_ = false;
    bool observedTool_ = false;
    bool observedStream_ = false;
    bool observedThinking_ = false;
    bool probeToolChoiceFallback_ = false;
    QString probeText_;
    QString mime_;
    quint64 requestSerial_ = 0;
    bool requestBodySent_ = false;
    QStringList modelNames_;
    QSet<QString> modelNameSet_;
    QVariantMap modelMetadata_;
    QSet<QString> modelPages_;
    QUrl modelURL_;
    int modelPageCount_ = 0;
    QVariantMap probeRequestConnection_;
    double probeStarted_ = 0;
    QVariantMap visionExpected_;
    QString visionImage_;
    QString probePrompt_;
    QString requestEndpoint_;
    QString requestMethod_;
    QUrl requestURL_;
    QString reasoningSummary_;
    QVariantList networkTransactions_;
    QByteArray responseSample_;
    std::unique_ptr<HVAIStreamActivity> activity_;
    std::shared_ptr<fw::DispatchTimer> activityTimer_;
    double activityLastEmit_ = 0;
};

}  // namespace hvai
