/*
 * Talks JSON over HTTPS to the prompt-hub service and manages the device identity and short-lived
 * token that requests carry. A call normally enters through request(), hops to the main queue, and
 * passes through authorized() to token(), which answers from the keychain record or fetches a new
 * token, and then through raw(), which does the transfer. openURL() builds on that path, while
 * webCookie() needs only the token. The keychain record and tokenWaiters_ are the shared state,
 * and token() stops the process when called off the main thread. Transfer callbacks run on one
 * serial queue, and their result returns through the main queue.
 */
#include "App/AI/Personas/HVAIPromptHubClient.h"

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>

#include <memory>

#ifndef FERNWICK_PROMPT_HUB_URL
// The trailing slash matters. raw() resolves "api/v1/..." against the base: "/hub/" gives
// "/hub/api/v1/...", but "/hub" would give "/api/v1/...", which fails the path check and is
// refused.
#define FERNWICK_PROMPT_HUB_URL "https://hub.lumbra.cn/hub/"
#endif

namespace hvai {

namespace {

// 512 × 1024 bytes. The limit is applied to the declared length and to the bytes received; both
// error texts spell out 512 KiB, so change them together with this value.
constexpr qint64 kAnswerLimit = 524288;

// An invalid URL gives an empty path, which can never start with a root path, so prefix checks on
// it fail.
QString HubPath(const QUrl& url) {
    if (!url.isValid()) return {};
    return url.path(QUrl::FullyEncoded);
}

// The closing slash makes prefix tests stop at a segment boundary: with root "/hub/", "/hub/x"
// matches but "/hubble/x" does not.
QString HubRootPath(const QUrl& url) {
    QString p = HubPath(url);
    if (!p.endsWith(QLatin1Char('/'))) p += QLatin1Char('/');
    return p;
}

// Makes an omitted port equal to an explicit 443 when two URLs are compared.
int PortOr443(const QUrl& u) { return u.port(443); }

// Form used for comparing pages: percent-encoding and trailing slashes don't count, so
// "/hub/a%62c/" and "/hub/abc" are equal.
QString DecodedPath(const QUrl& u) {
    QString p = u.path(QUrl::FullyDecoded);
    while (p.endsWith(QLatin1Char('/'))) p.chop(1);
    return p;
}

// tokenWaiters_ has no lock; confinement to one thread is what keeps it consistent, so a call from
// elsewhere ends the process instead of racing.
void AssertMain() {
    if (!fw::DispatchQueue::main().isCurrent()) qFatal("Hub token state is main-thread confined");
}

// The device record in the keychain: an empty record when there is none.
std::optional<QVariantMap> HubReadKey(fw::Error* error) {
    QByteArray data;
    const int status = fw::SecretStore::standard().copy(PromptHubKeychainService, PromptHubKeychainAccount, &data);
    // Keep "no record" apart from a failed read. The empty map lets token() create a new identity,
    // while nullopt makes it stop, so a locked or unreadable keychain doesn't cause the existing
    // device record to be replaced.
    if (status == fw::errSecItemNotFound) return QVariantMap();
    if (status != 0) {
        *error = HubError(status, QStringLiteral("无法读取合集钥匙串，请解锁设备后重试。"));
        return std::nullopt;
    }
    const QVariant parsed = fw::JSON::read(data);
    if (parsed.typeId() != QMetaType::QVariantMap) {
        *error = HubError(1, QStringLiteral("合集设备配置损坏，请检查钥匙串。"));
        return std::nullopt;
    }
    return parsed.toMap();
}

// Replaces the whole record, so callers must pass each key they want to keep. The item is added
// only when the update finds none, and the accessibility attribute is given only then: readable
// after the first unlock, and not carried over to another device.
bool HubWriteKey(const QVariantMap& record, fw::Error* error) {
    const QByteArray data = fw::JSON::write(record);
    auto& store = fw::SecretStore::standard();
    int status = store.update(PromptHubKeychainService, PromptHubKeychainAccount, data);
    if (status == fw::errSecItemNotFound)
        status = store.add(PromptHubKeychainService, PromptHubKeychainAccount, data,
                           QStringLiteral("kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly"));
    if (status != 0) {
        *error = HubError(status, QStringLiteral("无法保存合集设备令牌，请检查签名的钥匙串权限。"));
        return false;
    }
    return true;
}

// The length test narrows what QUuid accepts to the plain hyphenated form: 36 characters pass, the
// braced form has 38 and fails. The all-zero UUID is refused too.
bool ValidUUID(const QVariant& v) { return fw::IsString(v) && !QUuid::fromString(v.toString()).isNull() && v.toString().size() == 36; }

}  // namespace

QString HVAIPromptHubBaseURL() {
    const QString configured = fw::Defaults::standard().string(QStringLiteral("Lumbra.PromptHub.BaseURL"));
    return configured.isEmpty() ? QStringLiteral(FERNWICK_PROMPT_HUB_URL) : configured;
}

// For the built-in service, scheme, host and port decide and the path is ignored. A confirmed
// address must match as a whole URL, so changing just its path needs a new confirmation.
bool HVAIPromptHubServiceConfirmed(const QUrl& base) {
    const QUrl builtIn(QStringLiteral(FERNWICK_PROMPT_HUB_URL));
    if (base.scheme().toLower() == builtIn.scheme().toLower() && base.host().toLower() == builtIn.host().toLower() &&
        PortOr443(base) == PortOr443(builtIn))
        return true;
    const QString confirmed = fw::Defaults::standard().string(PromptHubConfirmedBaseKey);
    return !confirmed.isEmpty() && QUrl(confirmed) == base;
}

void HVAIPromptHubConfirmService(const QUrl& base) {
    fw::Defaults::standard().set(PromptHubConfirmedBaseKey, base.toString());
}

// The server's answer travels in the error's "response" entry, so a caller can still read its
// fields after a failed request. An empty message is replaced by a general one.
fw::Error HubError(qint64 code, const QString& message, const QVariantMap& answer) {
    return fw::Error(PromptHubErrorDomain, code, message.isEmpty() ? QStringLiteral("合集请求失败") : message,
                     QVariantMap{{QStringLiteral("response"), answer}});
}

// Requires HTTPS even if the base itself uses another scheme, so every request to a plain HTTP
// base is refused. With base path "/hub/", "/hub/api" passes, while "/hub" and "/other/" don't.
// User info in the URL is refused as well.
bool HVAIPromptHubTrustedURL(const QUrl& u, const QUrl& b) {
    if (u.scheme().toLower() != QLatin1String("https")) return false;
    if (u.host().toLower() != b.host().toLower() || u.host().isEmpty()) return false;
    if (PortOr443(u) != PortOr443(b)) return false;
    if (!u.userName().isEmpty() || !u.password().isEmpty()) return false;
    return HubPath(u).startsWith(HubRootPath(b));
}

bool HVAIPromptHubTrustedMessage(const HVAIHubMessageSource& m, const QUrl& page, const QUrl& b) {
    if (!m.mainFrame) return false;
    if (m.originProtocol.toLower() != QLatin1String("https") || m.originHost.toLower() != b.host().toLower()) return false;
    // Port 0 skips this comparison only; the port in the frame's URL is still compared with the
    // base by the next check.
    if (m.originPort != 0 && m.originPort != PortOr443(b)) return false;
    if (!HVAIPromptHubTrustedURL(m.frameURL, b)) return false;
    // Being under the base isn't enough: the frame must show the same page the caller expects,
    // apart from encoding and trailing slashes. Queries are not compared.
    return DecodedPath(m.frameURL) == DecodedPath(page);
}

HVAIPromptHubClient& HVAIPromptHubClient::shared() {
    static HVAIPromptHubClient client{QUrl(HVAIPromptHubBaseURL())};
    // A changed setting takes effect from the next request on (not while
    // callers wait for a token of the old service).
    const QUrl configured(HVAIPromptHubBaseURL());
    if (configured != client.baseURL_ && !client.tokenWaiters_) client.baseURL_ = configured;
    return client;
}

HVAIPromptHubClient::HVAIPromptHubClient(const QUrl& baseURL) : baseURL_(baseURL) {}

// Sends one request without fetching a token or retrying. A refused address or a body that can't
// be serialised completes before raw() returns; a started transfer completes later on the main
// queue. Callers must therefore have their state ready before calling.
void HVAIPromptHubClient::raw(const QString& method, const QString& path, const std::optional<QVariantMap>& body,
                              const std::optional<QString>& token, Completion completion) {
    const QUrl url = baseURL_.resolved(QUrl(QStringLiteral("api/v1/") + path));
    // Checked after resolving, because the path argument can climb: "../../../admin" under "/hub/"
    // resolves to "/admin" and is refused here.
    if (!HVAIPromptHubTrustedURL(url, baseURL_)) {
        completion(std::nullopt, HubError(1, QStringLiteral("合集服务地址无效，必须使用同域 HTTPS。")));
        return;
    }
    fw::HttpRequest request;
    request.method = method;
    request.url = url;
    request.idleTimeout = 25;
    request.totalTimeout = 40;
    request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    if (token && !token->isEmpty()) request.headers.append(qMakePair(QByteArray("Authorization"), QByteArray("Bearer ") + token->toUtf8()));
    if (body) {
        fw::Error e;
        request.body = fw::JSON::write(*body, fw::JSON::None, &e);
        if (e) {
            completion(std::nullopt, e);
            return;
        }
        request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    // One transfer: no redirects, at most 512 KiB held.
    struct Transfer {
        QByteArray data;
        std::optional<fw::Error> failure;
        int status = 0;
    };
    // Shared by the callbacks, which outlive this call. They are delivered on one serial queue, so
    // the fields need no lock.
    auto transfer = std::make_shared<Transfer>();
    // The transfers' own delegate queue (kept for the whole process).
    static fw::SerialQueue* queue = new fw::SerialQueue(QStringLiteral("app.lumbra.prompt-hub.transfer"));
    fw::HttpCallbacks callbacks;
    callbacks.deliver = queue->poster();
    // Only the first address was checked against the base, so a redirect must not carry the
    // request, with its bearer token, anywhere else.
    callbacks.onRedirect = [](const fw::HttpResponse&, fw::HttpRequest&) { return false; };
    callbacks.onResponse = [transfer](const fw::HttpResponse& response) {
        transfer->status = response.status;
        // Rejects a large answer before its body arrives. A declared length can be missing or too
        // small, so onData counts the real bytes as well.
        if (response.expectedLength > kAnswerLimit) {
            transfer->failure = HubError(413, QStringLiteral("合集响应超过 512 KiB，已拒绝加载。"));
            return false;
        }
        return true;
    };
    // The callbacks are built before the task exists, so they share this slot, which is filled
    // after start(). The weak pointer keeps the callbacks from owning the task that holds them.
    auto task = std::make_shared<std::weak_ptr<fw::HttpTask>>();
    callbacks.onData = [transfer, task](const QByteArray& chunk) {
        if (transfer->failure) return;
        // Tested before appending, so the buffer never exceeds the limit: with 524000 bytes held,
        // a chunk of 288 still fits and one of 289 fails the transfer.
        if (transfer->data.size() + chunk.size() > kAnswerLimit) {
            transfer->failure = HubError(413, QStringLiteral("合集响应超过 512 KiB，已拒绝加载。"));
            if (auto t = task->lock()) t->cancel();
            return;
        }
        transfer->data += chunk;
    };
    callbacks.completion = [transfer, completion](fw::Result<fw::HttpResult> result) mutable {
        std::optional<QVariantMap> answer;
        fw::Error error;
        // Goes first because refusing or cancelling a transfer can also surface as a transport
        // error, and the recorded 413 is the real cause.
        if (transfer->failure) {
            error = *transfer->failure;
        } else if (!result) {
            const fw::Error& t = result.error();
            error = t.domain == PromptHubErrorDomain
                        ? t
                        : HubError(t.code, QStringLiteral("无法连接提示词合集：%1").arg(t.localizedDescription()));
        } else {
            const int status = result.value().response.status;
            if (!transfer->data.isEmpty()) {
                const QVariant parsed = fw::JSON::read(transfer->data);
                // JSON that isn't an object counts as no answer, so a 2xx reply with an empty body
                // or an array ends as an error below.
                if (parsed.typeId() == QMetaType::QVariantMap) answer = parsed.toMap();
            }
            if (status < 200 || status >= 300) {
                const QVariant message = answer ? answer->value(QStringLiteral("message")) : QVariant();
                // The HTTP status becomes the error code; authorized() relies on this to recognise
                // a 401.
                error = HubError(status,
                                 fw::IsString(message) ? message.toString()
                                                       : QStringLiteral("合集服务请求失败（HTTP %1）。请确认服务器已部署。").arg(status),
                                 answer.value_or(QVariantMap()));
            } else if (!answer) {
                error = HubError(1, QStringLiteral("合集服务未返回有效 JSON，请检查服务器配置。"));
            }
        }
        // A failed status can deliver both an answer and an error, so callers must test the error
        // first. Without an error, the answer is always set.
        fw::DispatchQueue::main().async([completion, answer, error] { completion(answer, error); });
    };
    *task = fw::HttpClient::shared().start(std::move(request), std::move(callbacks));
}

// Answers from the stored record if it can, joins a fetch already under way, or starts one.
// Completion may happen before the method returns, for instance with a stored token or a keychain
// failure.
void HVAIPromptHubClient::token(TokenCompletion completion) {
    AssertMain();
    // The device secret and any token it earned go only to the built-in
    // service or to one the user accepted by name: a changed address alone
    // must not hand this installation's credentials to another server.
    if (!HVAIPromptHubServiceConfirmed(baseURL_)) {
        completion(std::nullopt, HubError(PromptHubUnconfirmedCode, QStringLiteral("提示词合集地址已改为未确认的服务器 %1，未发送本机凭据。")
                                                                        .arg(baseURL_.host())));
        return;
    }
    fw::Error error;
    const std::optional<QVariantMap> record = HubReadKey(&error);
    if (!record) {
        completion(std::nullopt, error);
        return;
    }
    const QVariant stored = record->value(QStringLiteral("token"));
    const QVariant expires = record->value(QStringLiteral("expires_at"));
    // The 60-second margin keeps a token from expiring during the request it is meant for: one
    // with 45 seconds left is replaced, one with 90 is used.
    if (fw::IsString(stored) && !stored.toString().isEmpty() && fw::IsNumber(expires) &&
        fw::Num(expires) > fw::TimeIntervalSince1970() + 60) {
        completion(stored.toString(), {});
        return;
    }
    // An engaged tokenWaiters_ means a fetch is running; later callers queue here and share its
    // result, so only one device/token request is out at a time.
    if (tokenWaiters_) {
        tokenWaiters_->push_back(std::move(completion));
        return;
    }
    // Must be set before the write and the request below, since either can fail at once and
    // answerAll reads the list.
    tokenWaiters_ = std::vector<TokenCompletion>{std::move(completion)};
    // An existing identity is reused, so a renewal presents the same device to the service. New
    // values are generated only for a missing or malformed part.
    const QString deviceID = ValidUUID(record->value(QStringLiteral("device_id")))
                                 ? record->value(QStringLiteral("device_id")).toString()
                                 : fw::UUID::string().toUpper();
    const QString secret = fw::IsString(record->value(QStringLiteral("device_secret")))
                               ? record->value(QStringLiteral("device_secret")).toString()
                               : fw::UUID::string().toUpper() + fw::UUID::string().toUpper();
    auto answerAll = [this](const std::optional<QString>& token, const fw::Error& e) {
        // The list is taken out and reset before any waiter runs. A waiter that calls token()
        // again then starts a new round instead of appending to the vector being walked.
        std::vector<TokenCompletion> waiters = std::move(*tokenWaiters_);
        tokenWaiters_.reset();
        for (auto& w : waiters) w(token, e);
    };
    const QVariantMap device{{QStringLiteral("device_id"), deviceID}, {QStringLiteral("device_secret"), secret}};
    // Stored before the request, so the identity survives a failed one and the next attempt sends
    // the same pair. The write also drops the old token. If it fails, nothing is sent.
    if (!HubWriteKey(device, &error)) {
        answerAll(std::nullopt, error);
        return;
    }
    raw(QStringLiteral("POST"), QStringLiteral("device/token"), device, std::nullopt,
        [device, answerAll](const std::optional<QVariantMap>& answer, fw::Error e) {
            const QVariant t = answer ? answer->value(QStringLiteral("token")) : QVariant();
            const QVariant x = answer ? answer->value(QStringLiteral("expires_at")) : QVariant();
            std::optional<QString> token;
            if (!e) {
                // A fresh token only has to be unexpired; the 60-second margin applies when it is
                // later read back from the keychain.
                const bool usable = fw::IsString(t) && !t.toString().isEmpty() && t.toString().size() <= 256 &&
                                    fw::IsNumber(x) && fw::Num(x) > fw::TimeIntervalSince1970();
                if (!usable) {
                    e = HubError(1, QStringLiteral("服务端设备令牌无效。"));
                } else {
                    QVariantMap full = device;
                    full.insert(QStringLiteral("token"), t);
                    full.insert(QStringLiteral("expires_at"), x);
                    // A token that can't be stored is not handed out: the failed write sets e, and
                    // all waiters get that error.
                    if (HubWriteKey(full, &e)) token = t.toString();
                }
            }
            answerAll(e ? std::nullopt : token, e);
        });
}

// Runs raw() with a token from token(). retry allows one more attempt after a 401 and is false on
// that second attempt, so another 401 goes to the caller instead of looping.
void HVAIPromptHubClient::authorized(const QString& method, const QString& path, const std::optional<QVariantMap>& body,
                                     bool retry, Completion completion) {
    token([this, method, path, body, retry, completion](const std::optional<QString>& token, const fw::Error& error) {
        if (error) {
            completion(std::nullopt, error);
            return;
        }
        raw(method, path, body, token,
            [this, method, path, body, retry, completion](const std::optional<QVariantMap>& answer, const fw::Error& e) {
                if (e.is(PromptHubErrorDomain, 401) && retry) {
                    fw::Error keyError;
                    std::optional<QVariantMap> record = HubReadKey(&keyError);
                    if (record) {
                        // The stored token must go first, or token() would return the rejected one
                        // again because its expiry is still ahead. The device id and secret stay,
                        // so the new token belongs to the same device.
                        record->remove(QStringLiteral("token"));
                        record->remove(QStringLiteral("expires_at"));
                        if (HubWriteKey(*record, &keyError)) {
                            authorized(method, path, body, false, completion);
                            return;
                        }
                    }
                    // Reached only when the keychain could not be read or written; that error
                    // replaces the 401.
                    completion(std::nullopt, keyError);
                    return;
                }
                completion(answer, e);
            });
    });
}

void HVAIPromptHubClient::request(const QString& method, const QString& path, const std::optional<QVariantMap>& body,
                                  Completion completion) {
    // Queued even when already on the main thread. This satisfies token()'s thread check and
    // guarantees that the completion never runs inside request().
    fw::DispatchQueue::main().async(
        [this, method, path, body, completion] { authorized(method, path, body, true, completion); });
}

void HVAIPromptHubClient::openURL(Completion completion) {
    request(QStringLiteral("GET"), QStringLiteral("hub/url"), std::nullopt,
            [this, completion](const std::optional<QVariantMap>& answer, const fw::Error& error) {
                if (error) {
                    completion(std::nullopt, error);
                    return;
                }
                // What follows the base path must be exactly 32 lowercase hex digits and a slash.
                // Under "/hub/", a deeper path or a missing final slash is refused.
                static const QRegularExpression& page = *new QRegularExpression(QStringLiteral("^[a-f0-9]{32}/$"));
                const QVariant u = answer->value(QStringLiteral("url"));
                const QVariant x = answer->value(QStringLiteral("expires_at"));
                const QUrl url(fw::IsString(u) ? u.toString() : QString());
                const QString root = HubRootPath(baseURL_);
                const QString path = HubPath(url);
                // The service's answer is checked like any other address, and must also have no
                // query or fragment and an expiry still ahead. On success the whole answer is
                // passed on, not just the URL.
                const bool usable = fw::IsString(u) && HVAIPromptHubTrustedURL(url, baseURL_) && !url.hasQuery() &&
                                    !url.hasFragment() && path.startsWith(root) &&
                                    page.match(path.mid(root.size())).hasMatch() && fw::IsNumber(x) &&
                                    fw::Num(x) > fw::TimeIntervalSince1970();
                if (usable) completion(answer, {});
                else completion(std::nullopt, HubError(1, QStringLiteral("服务端返回了无效或已过期的合集地址。")));
            });
}

// Wraps the device token in a cookie for the web view; no hub request is made unless token() has
// to fetch one. Call it on the main thread.
void HVAIPromptHubClient::webCookie(CookieCompletion completion) {
    AssertMain();
    token([this, completion](const std::optional<QString>& token, const fw::Error& error) {
        if (error || !token) {
            completion(std::nullopt, error ? error : HubError(1, QStringLiteral("无法初始化合集访问凭据。")));
            return;
        }
        QNetworkCookie cookie(QByteArrayLiteral("lumbra_hub"), token->toUtf8());
        cookie.setDomain(baseURL_.host());
        // Uses the same root as the URL checks, so the cookie is limited to the service's base
        // path, not the whole host.
        cookie.setPath(HubRootPath(baseURL_));
        cookie.setSecure(true);
        cookie.setHttpOnly(true);
        cookie.setSameSitePolicy(QNetworkCookie::SameSite::Strict);
        cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(3600));
        // A base without a host gives a cookie with no domain, which could not be tied to the
        // service, so it is reported as an error.
        if (cookie.domain().isEmpty()) {
            completion(std::nullopt, HubError(1, QStringLiteral("无法初始化合集访问凭据。")));
            return;
        }
        completion(cookie, {});
    });
}

}  // namespace hvai
