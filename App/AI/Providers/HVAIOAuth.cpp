/*
 * Signs connections in to a provider through a browser page with PKCE, keeps the resulting
 * credential in the secret store, and hands out access tokens, refreshing them when they are close
 * to expiry. Login opens the page, checks the callback, trades the code for a token and stores it;
 * credential() reads that record later, and logout() deletes it and tries to revoke it. Sign-in,
 * refresh and logout run on the main queue, so the shared maps carry no lock. A per-connection
 * epoch and a global login serial let late answers be recognised and dropped after the state they
 * belonged to has changed.
 */
#include "App/AI/Providers/HVAIOAuth.h"

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"

#include <QDir>
#include <QUrlQuery>

namespace hvai {

using fw::Str;

namespace {

// Allocated once and never deleted, so the factory stays usable during static destruction at exit.
// It holds an empty function until setWebAuthFactory() is called, which login() reports as a
// failed page launch.
HVAIWebAuthFactory& Factory() {
    static auto* factory = new HVAIWebAuthFactory;
    return *factory;
}

fw::Error OAuthError(const QString& message) { return HVAIError(401, message); }

// Returns true when the task was queued for the main thread, in which case the caller must return
// at once because the task calls the same method again. On the main thread it returns false,
// leaves the task unused and lets the caller carry on.
bool OnMain(std::function<void()> task) {
    if (fw::IsMainThread()) return false;
    fw::DispatchQueue::main().async(std::move(task));
    return true;
}

// Gives equal paths one spelling for comparison: an empty path becomes "/", and "/v1/" or "/v1/."
// becomes "/v1". The size check keeps the root slash from being chopped away.
QString StandardPath(const QString& path) {
    QString p = QDir::cleanPath(path.isEmpty() ? QStringLiteral("/") : path);
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    return p;
}

bool OfficialBase(const QVariantMap& connection, const QVariantMap& provider) {
    const QUrl url(Str(connection, QStringLiteral("baseURL")), QUrl::StrictMode);
    const QUrl official(Str(provider, QStringLiteral("baseURL")), QUrl::StrictMode);
    return url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty() &&
           url.host().toLower() == official.host().toLower() && (url.port() < 0 || url.port() == 443) &&
           url.userName().isEmpty() && url.password().isEmpty() && !url.hasQuery() && !url.hasFragment() &&
           StandardPath(url.path()) == StandardPath(official.path());
}

// URL-safe base64 without "=" padding, the form PKCE requires for the S256 challenge.
QString B64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// 32 random bytes become 43 characters, the minimum length PKCE allows for a verifier. An empty
// result means the generator failed, and the caller must stop there instead of going on with a
// guessable value.
QString Random() {
    fw::Error error;
    const QByteArray bytes = fw::RandomBytes(32, &error);
    return bytes.size() == 32 ? B64(bytes) : QString();
}

// A failed lookup yields an empty map, so callers test for an empty "accessToken" and don't see
// why the read failed.
QVariantMap ReadCredential(const QString& id) {
    QByteArray data;
    if (fw::SecretStore::standard().copy(kOAuthService, id, &data) != fw::errSecSuccess) return {};
    return fw::Dict(fw::JSON::read(data));
}

// Readable after the first unlock following a restart, so a refresh can work while the screen is
// locked; the item stays on this device and doesn't migrate through backups.
bool StoreCredential(const QString& id, const QVariantMap& credential) {
    return fw::SecretStore::standard().set(kOAuthService, id, fw::JSON::write(credential),
                                           fw::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly) == fw::errSecSuccess;
}

}  // namespace

HVAIOAuth& HVAIOAuth::shared() {
    static auto* instance = new HVAIOAuth;
    return *instance;
}

void HVAIOAuth::setWebAuthFactory(HVAIWebAuthFactory factory) { Factory() = std::move(factory); }

// Tells only that a token is stored. An expired token still counts, since credential() is what
// checks the expiry and refreshes.
bool HVAIOAuth::hasCredential(const QString& connectionID) const {
    return !Str(ReadCredential(connectionID), QStringLiteral("accessToken")).isEmpty();
}

// Posts the fields as JSON or as a form and completes on the main queue. Any transport failure or
// status outside 200–299 gives the same generic error, so neither tokens nor response details
// reach the message. The parsed body is passed along even then, so callers must check the error
// before trusting it.
void HVAIOAuth::request(const QString& endpoint, const QVariantMap& fields, bool json, ResponseCompletion completion) {
    fw::HttpRequest post;
    post.method = QStringLiteral("POST");
    post.url = QUrl(endpoint);
    post.totalTimeout = 45;
    post.idleTimeout = 45;
    if (json) {
        post.body = fw::JSON::write(fields);
        fw::HttpSetHeader(post.headers, "Content-Type", "application/json");
    } else {
        // Keys and values are escaped separately before joining, so "&", "=" or "+" inside a token
        // can't split a pair or be read as a space.
        QStringList pairs;
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            pairs.append(QStringLiteral("%1=%2").arg(QString::fromLatin1(QUrl::toPercentEncoding(it.key())),
                                                    QString::fromLatin1(QUrl::toPercentEncoding(Str(it.value())))));
        post.body = pairs.join(QLatin1Char('&')).toUtf8();
        fw::HttpSetHeader(post.headers, "Content-Type", "application/x-www-form-urlencoded");
    }
    fw::HttpCallbacks callbacks;
    callbacks.deliver = [](fw::Task t) { fw::DispatchQueue::main().async(std::move(t)); };
    // No onRedirect: a redirect is never followed and its 3xx answer counts as failed.
    callbacks.completion = [completion](fw::Result<fw::HttpResult> result) {
        const bool ok = result && result.value().response.status >= 200 && result.value().response.status < 300;
        QVariantMap response;
        // A body of 1 MiB or more is not parsed. With a 2xx status the caller then gets an empty
        // map and no error, which is why the token fields are checked as well.
        if (result && result.value().body.size() < 1048576)
            response = fw::Dict(fw::JSON::read(result.value().body));
        completion(response, ok ? std::nullopt
                                : std::optional<fw::Error>(OAuthError(QStringLiteral("官方授权请求失败，请重新登录；令牌与响应详情未写入诊断。"))));
    };
    fw::HttpClient::shared().start(std::move(post), std::move(callbacks));
}

// Nothing is written until the token exchange has succeeded, so a cancelled or failed attempt
// leaves an earlier credential in place.
void HVAIOAuth::login(const QVariantMap& connection, Completion completion) {
    if (OnMain([this, connection, completion] { login(connection, completion); })) return;
    const QVariantMap provider = HVAIProvider(Str(connection, QStringLiteral("protocol")));
    const QVariantMap oauth = fw::Dict(provider, QStringLiteral("oauth"));
    if (oauth.isEmpty()) return completion(std::nullopt, OAuthError(QStringLiteral("此服务商本期使用官方 API 密钥。")));
    if (!OfficialBase(connection, provider)) return completion(std::nullopt, OAuthError(QStringLiteral("OAuth 仅用于该服务商官方 HTTPS 地址。")));
    // One page may be open at a time across all connections, because web_ is a single slot. It is
    // released when the callback arrives, before the code is exchanged.
    if (web_) return completion(std::nullopt, OAuthError(QStringLiteral("已有登录流程正在进行。")));
    const QString verifier = Random(), state = Random();
    if (verifier.isEmpty() || state.isEmpty()) return completion(std::nullopt, OAuthError(QStringLiteral("系统随机数生成失败，请重试。")));
    const QString kind = Str(oauth, QStringLiteral("kind"));
    const QString clientID = Str(connection, QStringLiteral("oauthClientID"));
    QString scheme, redirect;
    if (kind == QLatin1String("google")) {
        // The ID must have something before the suffix and hold only ASCII letters, digits, "-",
        // "." and "_", since it becomes part of a URL scheme below.
        bool valid = clientID.endsWith(kGoogleClientSuffix) && clientID.size() > kGoogleClientSuffix.size();
        for (QChar c : clientID) valid = valid && ((c.isLetterOrNumber() && c.unicode() < 128) || QStringLiteral("-._").contains(c));
        if (!valid) return completion(std::nullopt, OAuthError(QStringLiteral("请填写为本App Bundle ID配置的Google iOS OAuth客户端ID。")));
        // The scheme is the client ID with its suffix labels reversed in front. With a suffix of
        // ".a.b", the ID "12-x.a.b" gives labels "a", "b", then "b.a", and finally "b.a.12-x".
        QStringList labels = kGoogleClientSuffix.mid(1).split(QLatin1Char('.'));
        std::reverse(labels.begin(), labels.end());
        scheme = labels.join(QLatin1Char('.')) + QLatin1Char('.') + clientID.left(clientID.size() - kGoogleClientSuffix.size());
        redirect = scheme + QStringLiteral(":/oauthredirect");
    } else {
        scheme = QStringLiteral("lumbra");
        // The state travels inside the callback URL here, because this branch sends no separate
        // state parameter. The callback check below looks for it in the returned query.
        redirect = QStringLiteral("lumbra://oauth/openrouter?state=%1").arg(state);
    }
    const QString challenge = B64(fw::Sha256(verifier.toUtf8()));
    QUrl authorization(Str(oauth, QStringLiteral("authorizationURL")));
    QUrlQuery query;
    const auto add = [&query](const char* name, const QString& value) {
        // QUrlQuery expects values that are already encoded. Without this, the "?" and "=" of a
        // nested redirect URL, or a "+", could be misread by the server.
        query.addQueryItem(QLatin1String(name), QString::fromLatin1(QUrl::toPercentEncoding(value)));
    };
    add("code_challenge", challenge);
    add("code_challenge_method", QStringLiteral("S256"));
    if (kind == QLatin1String("google")) {
        add("client_id", clientID);
        add("redirect_uri", redirect);
        add("response_type", QStringLiteral("code"));
        add("scope", Str(oauth, QStringLiteral("scope")));
        add("state", state);
        add("access_type", QStringLiteral("offline"));
        add("prompt", QStringLiteral("consent"));
    } else {
        add("callback_url", redirect);
    }
    authorization.setQuery(query);
    const QString id = Str(connection, QStringLiteral("id"));
    // A new login also outdates a refresh still in flight for this connection, so its late answer
    // can't overwrite the credential about to be stored.
    const quint64 epoch = ++epochs_[id];
    const quint64 serial = ++loginSerial_;
    const QUrl redirectURL(redirect);
    auto callback = [this, serial, epoch, id, state, verifier, redirect, redirectURL, kind, clientID, oauth,
                     completion](const QUrl& url, const fw::Error& error) {
        // Queued even if the session calls back at once, so web_ is already assigned when it is
        // reset, and the session isn't released from inside its own call.
        fw::DispatchQueue::main().async([=] {
            // logout() raises the serial before cancelling the page, so the callback of a
            // cancelled session ends here and doesn't touch a web_ that may belong to a newer
            // login.
            if (loginSerial_ != serial) return completion(std::nullopt, OAuthError(QStringLiteral("登录状态已变更，请重试。")));
            web_.reset();
            QMap<QString, QString> items;
            bool duplicate = false;
            for (const auto& [name, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
                // The map keeps just the last value of a repeated name, so a repeat is noted
                // before inserting and rejects the whole callback.
                if (items.contains(name)) duplicate = true;
                items.insert(name, value);
            }
            if (!error.isNull() || url.hasFragment() || url.scheme() != redirectURL.scheme() || url.host() != redirectURL.host() ||
                url.path() != redirectURL.path() || duplicate || items.value(QStringLiteral("state")) != state ||
                items.value(QStringLiteral("code")).isEmpty() || epochs_.value(id) != epoch)
                return completion(std::nullopt, OAuthError(QStringLiteral("登录已取消或授权回调校验失败，原连接保持不变。")));
            const bool google = kind == QLatin1String("google");
            QVariantMap fields;
            if (google)
                fields = {{"grant_type", "authorization_code"}, {"client_id", clientID}, {"code", items.value(QStringLiteral("code"))},
                          {"code_verifier", verifier}, {"redirect_uri", redirect}};
            else
                fields = {{"code", items.value(QStringLiteral("code"))}, {"code_verifier", verifier}, {"code_challenge_method", "S256"}};
            request(Str(oauth, QStringLiteral("tokenURL")), fields, !google,
                    [=](const QVariantMap& response, const std::optional<fw::Error>& failed) {
                        // A logout or another login for this connection may have happened during
                        // the exchange; storing the token now would bring back a credential the
                        // user had removed or replaced.
                        if (epochs_.value(id) != epoch)
                            return completion(std::nullopt, OAuthError(QStringLiteral("登录状态已变更，请重试。")));
                        const QVariant token = response.value(google ? QStringLiteral("access_token") : QStringLiteral("key"));
                        if (failed || !fw::IsString(token) || token.toString().isEmpty())
                            return completion(std::nullopt, failed ? *failed : OAuthError(QStringLiteral("官方授权未返回凭据，请重新登录。")));
                        const double expiresIn = std::max(0.0, fw::Num(response, QStringLiteral("expires_in")));
                        // Google tokens get an absolute expiry: 3600 seconds received at time 1000
                        // gives 4600. A missing lifetime counts as 0, so the token is due for
                        // refresh at its next use. For the other kind, expiresAt 0 means the key
                        // doesn't expire.
                        const QVariantMap credential{
                            {"accessToken", token},
                            {"refreshToken", Str(response, QStringLiteral("refresh_token"))},
                            {"expiresAt", google ? fw::TimeIntervalSince1970() + expiresIn : 0.0},
                            {"kind", kind},
                            {"clientID", clientID}};
                        if (!StoreCredential(id, credential))
                            return completion(std::nullopt, OAuthError(QStringLiteral("钥匙串保存失败，连接未切换。")));
                        completion(QVariantMap{{"authenticated", true}}, fw::Error());
                    });
        });
    };
    web_ = Factory() ? Factory()(authorization, scheme, callback) : nullptr;
    if (!web_ || !web_->start()) {
        web_.reset();
        completion(std::nullopt, OAuthError(QStringLiteral("系统登录页面启动失败，请重试。")));
    }
}

// Answers everyone waiting on one refresh, provided the given list is still the current one for
// the id. After a logout and a new refresh the pointers differ, and the old response is ignored.
// The list is removed before the callbacks run, so a callback may call credential() again and
// start afresh.
void HVAIOAuth::finishWaiters(const QString& id, const std::shared_ptr<void>& list, const QString& token, const fw::Error& error) {
    auto it = waiters_.find(id);
    if (it == waiters_.end() || std::static_pointer_cast<void>(it.value()) != list) return;
    const auto callbacks = it.value();
    waiters_.erase(it);
    for (const TokenCompletion& c : *callbacks) c(token, error);
}

// Delivers a usable access token, from the store if it is fresh enough, otherwise through one
// refresh shared by all callers that ask meanwhile.
void HVAIOAuth::credential(const QVariantMap& connection, TokenCompletion completion) {
    if (OnMain([this, connection, completion] { credential(connection, completion); })) return;
    const QVariantMap provider = HVAIProvider(Str(connection, QStringLiteral("protocol")));
    const QVariantMap oauth = fw::Dict(provider, QStringLiteral("oauth"));
    if (oauth.isEmpty() || !OfficialBase(connection, provider))
        return completion(QString(), OAuthError(QStringLiteral("OAuth 连接地址已变化，请恢复官方地址并重新登录。")));
    const QString id = Str(connection, QStringLiteral("id"));
    QVariantMap stored = ReadCredential(id);
    if (Str(stored, QStringLiteral("accessToken")).isEmpty()) return completion(QString(), OAuthError(QStringLiteral("请先登录此连接。")));
    const QString kind = Str(oauth, QStringLiteral("kind"));
    // A token issued for another provider kind or Google client is refused, as it would not match
    // the connection's present settings.
    if (Str(stored, QStringLiteral("kind")) != kind ||
        (kind == QLatin1String("google") && Str(stored, QStringLiteral("clientID")) != Str(connection, QStringLiteral("oauthClientID"))))
        return completion(QString(), OAuthError(QStringLiteral("服务商或OAuth客户端已变化，请退出旧授权后重新登录。")));
    const double expiresAt = fw::Num(stored, QStringLiteral("expiresAt"));
    // The 60-second margin keeps a token from expiring on its way to the server. At time 1000, an
    // expiry of 1061 is returned as is, while 1060 triggers a refresh.
    if (expiresAt == 0 || expiresAt > fw::TimeIntervalSince1970() + 60)
        return completion(Str(stored, QStringLiteral("accessToken")), fw::Error());
    if (waiters_.contains(id)) {
        // A refresh is already running for this id, so the caller joins it. A second request could
        // invalidate a refresh token that the server rotates.
        waiters_[id]->push_back(completion);
        return;
    }
    auto list = std::make_shared<std::vector<TokenCompletion>>();
    list->push_back(completion);
    waiters_.insert(id, list);
    const quint64 epoch = epochs_.value(id);
    // Holding the list as the key also keeps it alive, so its address can't be reused by a later
    // list and match by accident.
    const std::shared_ptr<void> key = list;
    if (Str(stored, QStringLiteral("refreshToken")).isEmpty())
        return finishWaiters(id, key, QString(), OAuthError(QStringLiteral("授权已过期，请重新登录。")));
    request(Str(oauth, QStringLiteral("tokenURL")),
            {{"grant_type", "refresh_token"}, {"refresh_token", Str(stored, QStringLiteral("refreshToken"))},
             {"client_id", Str(stored, QStringLiteral("clientID"))}},
            false, [this, id, epoch, key, stored](const QVariantMap& response, const std::optional<fw::Error>& failed) mutable {
                // After a logout the waiters have already been answered and this does nothing. If
                // a new login raised the epoch, they are still queued and get their error here.
                if (epochs_.value(id) != epoch) return finishWaiters(id, key, QString(), OAuthError(QStringLiteral("已退出登录。")));
                const QVariant token = response.value(QStringLiteral("access_token"));
                if (failed || !fw::IsString(token) || token.toString().isEmpty())
                    return finishWaiters(id, key, QString(), OAuthError(QStringLiteral("授权刷新失败，请重新登录；原凭据保留供重试。")));
                stored.insert(QStringLiteral("accessToken"), token);
                // A server may leave out the refresh token when it hasn't changed, so the stored
                // one is kept unless a new one arrives.
                if (fw::IsString(response.value(QStringLiteral("refresh_token"))))
                    stored.insert(QStringLiteral("refreshToken"), response.value(QStringLiteral("refresh_token")));
                stored.insert(QStringLiteral("expiresAt"),
                              fw::TimeIntervalSince1970() + std::max(0.0, fw::Num(response, QStringLiteral("expires_in"))));
                if (!StoreCredential(id, stored))
                    return finishWaiters(id, key, QString(), OAuthError(QStringLiteral("刷新凭据保存失败，请重新登录。")));
                finishWaiters(id, key, token.toString(), fw::Error());
            });
}

// Clears the local credential first and contacts the provider afterwards, so signing out works
// offline. The epoch is raised before anything else, so that pending exchanges and refreshes can't
// store their results.
void HVAIOAuth::logout(const QVariantMap& connection, Completion completion) {
    if (OnMain([this, connection, completion] { logout(connection, completion); })) return;
    const QString id = Str(connection, QStringLiteral("id"));
    ++epochs_[id];
    if (auto list = waiters_.take(id))
        for (const TokenCompletion& c : *list) c(QString(), OAuthError(QStringLiteral("已退出登录。")));
    ++loginSerial_;
    if (web_) {
        // web_ is emptied before cancel(), so code reached from the cancellation finds no login in
        // progress.
        auto session = web_;
        web_.reset();
        session->cancel();
    }
    // Read before the removal, since the token is still needed for the revocation request.
    const QVariantMap stored = ReadCredential(id);
    const int status = fw::SecretStore::standard().remove(kOAuthService, id);
    // An item that is already gone counts as cleared, so logout can be repeated.
    if (status != fw::errSecSuccess && status != fw::errSecItemNotFound)
        return completion(std::nullopt, OAuthError(QStringLiteral("钥匙串清除失败，请重试退出。")));
    // The stored kind picks the provider, because the connection's protocol may have been changed
    // since login. The protocol serves only when the kind is neither of the two known ones.
    const QString kind = Str(stored, QStringLiteral("kind"));
    const QString providerID = kind == QLatin1String("google")       ? QStringLiteral("gemini")
                               : kind == QLatin1String("openrouter") ? QStringLiteral("openrouter")
                                                                     : Str(connection, QStringLiteral("protocol"));
    const QString revokeURL = Str(fw::Dict(HVAIProvider(providerID), QStringLiteral("oauth")), QStringLiteral("revokeURL"));
    // The refresh token is preferred, because revoking it at Google ends the grant along with its
    // access tokens.
    QString token = Str(stored, QStringLiteral("refreshToken"));
    if (token.isEmpty()) token = Str(stored, QStringLiteral("accessToken"));
    if (token.isEmpty()) return completion(QVariantMap{{"cleared", true}, {"revoked", true}}, fw::Error());
    if (revokeURL.isEmpty())
        return completion(QVariantMap{{"cleared", true},
                                      {"revoked", false},
                                      {"message", QStringLiteral("本机凭据已清除。此官方PKCE流程返回API key，请在OpenRouter密钥管理页撤销该key；本流程没有公开的refresh/revoke接口。")}},
                          fw::Error());
    // A failed revocation still completes without an error, as the local credential is gone by
    // then; "revoked" and the message carry the difference. Here "revoked" is the number 0 or 1,
    // while the earlier returns use a bool.
    request(revokeURL, {{"token", token}}, false, [completion](const QVariantMap&, const std::optional<fw::Error>& failed) {
        completion(QVariantMap{{"cleared", true},
                               {"revoked", qint64(failed ? 0 : 1)},
                               {"message", failed ? QStringLiteral("本机已清除；网络吊销未完成，请在Google账户中撤销授权。")
                                                  : QStringLiteral("已清除并吊销官方授权。")}},
                   fw::Error());
    });
}

}  // namespace hvai
