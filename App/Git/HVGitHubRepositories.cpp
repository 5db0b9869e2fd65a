/*
 * Talks to the GitHub or Gitee web API and turns its replies into records with name, url, private
 * and push. Listing and creating both go through request, which reports a failed connection,
 * status or parse as an error, and then through repository, which drops records it cannot vouch
 * for. Network replies complete on one serial queue, but an empty token or a bad name is answered
 * before the call returns. Running requests hold the client by shared_from_this, so it must be
 * owned by a shared_ptr, as create provides.
 */
#include "App/Git/HVGitHubRepositories.h"

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QUrl>

namespace fwk {

namespace {


fw::Error GHError(const QString& message) { return fw::Error(kGitHubErrorDomain, 1, message); }

// The clients' own serial queue, on which their completions arrive.
fw::DispatchQueue& SessionQueue() {
    // Allocated once and not deleted, so a completion that arrives while the program is ending
    // still finds its queue.
    static fw::SerialQueue* q = new fw::SerialQueue(QStringLiteral("com.brantlow.holvane.github"));
    return *q;
}

// The texts are written for GitHub and renamed for Gitee at the end. Status 403 is the exception:
// its advice names permissions that differ between the services, so Gitee's text is returned
// directly.
QString StatusMessage(int status, bool gitee) {
    QString text;
    switch (status) {
    case 401: text = QStringLiteral("GitHub 认证未通过：PAT 可能过期或已撤销，请更新服务账号。"); break;
    case 403:
        if (gitee) return QStringLiteral("Gitee 拒绝此操作：请检查账号仓库权限、令牌 projects 范围、账号限制或 API 频率限制。");
        text = QStringLiteral("GitHub 拒绝此操作：请检查令牌仓库范围、创建仓库权限、组织策略或 API 频率限制。细粒度 PAT 创建个人仓库通常需要 Administration 写权限；后续推送还需 Contents 写权限。");
        break;
    case 422: text = QStringLiteral("仓库创建未完成：名称可能已被占用或不符合 GitHub 要求。请刷新列表检查已有仓库，或使用其他名称。"); break;
    case 404: text = QStringLiteral("GitHub 资源未找到，或此账号没有访问权限。"); break;
    case 429: text = QStringLiteral("GitHub 请求过于频繁，请稍后再试。"); break;
    default: text = QStringLiteral("GitHub 服务暂未完成操作，请稍后重试。"); break;
    }
    if (gitee) text.replace(QStringLiteral("GitHub"), QStringLiteral("Gitee"));
    return text;
}

}  // namespace

// A test program links loopback base addresses, {GitHub, Gitee}
// (tests/support); the app links none and uses the services' own.
std::optional<std::pair<QString, QString>> HVGitHubTestBaseURLs() __attribute__((weak));

// The origin must match one of the two constants exactly; even an added trailing slash gives null,
// and the caller must handle that.
std::shared_ptr<HVGitHubRepositories> HVGitHubRepositories::create(const QString& origin) {
    if (origin != kGitHubWebOrigin && origin != kGiteeWebOrigin) return nullptr;
    return std::shared_ptr<HVGitHubRepositories>(new HVGitHubRepositories(origin));
}

HVGitHubRepositories::~HVGitHubRepositories() {
    // The list holds weak references, so finished tasks are not kept alive by it; lock gives null
    // for those and they are skipped.
    for (const auto& weak : tasks_)
        if (auto task = weak.lock()) task->cancel();
}

// Takes a QVariant so that a value of another type, such as the number 123, is refused instead of
// converted. The letters are listed one by one because only ASCII is accepted: "é" fails. "." and
// ".." would pass that list, but they have a special meaning as path segments.
bool HVGitHubRepositories::validRepositoryName(const QVariant& name) {
    if (!fw::IsString(name)) return false;
    const QString text = name.toString();
    if (text.isEmpty() || text.size() > 100 || text == QLatin1String(".") || text == QLatin1String("..")) return false;
    static const QString allowed = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-");
    for (const QChar c : text)
        if (!allowed.contains(c)) return false;
    return true;
}

void HVGitHubRepositories::request(const QString& path, const QString& method, const std::optional<QVariantMap>& body,
                                   const QString& token, fw::Completion<QVariant> completion) {
    if (token.isEmpty()) {
        // This answer comes on the caller's thread, before request returns, and nothing is sent.
        completion(GHError(QStringLiteral("此账号没有可用 PAT，请到设置 → Git → 服务账号更新令牌。")));
        return;
    }
    QString base = isGitee() ? kGiteeWebOrigin + QStringLiteral("/api/v5") : QStringLiteral("https://api.github.com");
    // A weak function that is not linked has a null address, so it must be tested before it is
    // called.
    if (HVGitHubTestBaseURLs)
        if (const auto bases = HVGitHubTestBaseURLs()) base = isGitee() ? bases->second : bases->first;
    const QUrl url(base + path);
    fw::HttpRequest req;
    req.method = method;
    req.url = url;
    req.idleTimeout = 30;
    req.totalTimeout = 60;
    // Both services take the token in the Authorization header; in the
    // address or the body it would end up in server and proxy logs.
    if (isGitee()) {
        fw::HttpSetHeader(req.headers, "Authorization", "token " + token.toUtf8());
    } else {
        fw::HttpSetHeader(req.headers, "Authorization", "Bearer " + token.toUtf8());
        fw::HttpSetHeader(req.headers, "X-GitHub-Api-Version", "2022-11-28");
    }
    fw::HttpSetHeader(req.headers, "Accept", isGitee() ? "application/json" : "application/vnd.github+json");
    fw::HttpSetHeader(req.headers, "User-Agent", "Lumbra");
    if (body) {
        req.body = fw::JSON::write(*body);
        fw::HttpSetHeader(req.headers, "Content-Type", "application/json");
    }
    fw::HttpCallbacks callbacks;
    callbacks.deliver = SessionQueue().poster();
    // Keeps the client alive until the reply has been handled, even if the page that started the
    // request has let go of it.
    auto self = shared_from_this();
    callbacks.completion = [self, completion](fw::Result<fw::HttpResult> result) {
        if (!result.ok()) {
            // A request that timed out may still have been carried out by the server, hence the
            // advice to refresh before creating again.
            completion(GHError(QStringLiteral("连接 %1 未完成，请检查网络后重试。创建操作如超时，请先刷新仓库列表确认结果，避免重复创建。")
                                   .arg(self->serviceName())));
            return;
        }
        const int status = result.value().response.status;
        if (status < 200 || status > 299) {
            completion(GHError(StatusMessage(status, self->isGitee())));
            return;
        }
        const QByteArray& bytes = result.value().body;
        // The limit is 10 * 1024 * 1024 bytes; a body of exactly that size is still parsed.
        if (bytes.size() > 10485760) {
            completion(GHError(QStringLiteral("仓库服务返回数据过大，请稍后重试。")));
            return;
        }
        fw::Error parse;
        const QVariant value = fw::JSON::read(bytes, &parse);
        if (parse) {
            completion(GHError(QStringLiteral("仓库服务返回的内容格式有误。")));
            return;
        }
        completion(value);
    };
    auto task = fw::HttpClient::shared().start(std::move(req), std::move(callbacks));
    // The lock is needed because request runs on the caller's thread for the first page and on the
    // session queue for the following ones.
    std::lock_guard<std::mutex> l(mu_);
    tasks_.push_back(task);
}

void HVGitHubRepositories::listWithToken(const QString& token, fw::Completion<QVariantList> completion) {
    page(1, token, std::make_shared<QVariantList>(), std::move(completion));
}

// Fetches one page and calls itself for the next. With 250 repositories the pages hold 100, 100
// and 50, and the short third one ends the listing; with exactly 200, an empty third page does.
// Pages follow one another, so results is never appended to by two replies at once.
void HVGitHubRepositories::page(int number, const QString& token, std::shared_ptr<QVariantList> results,
                                fw::Completion<QVariantList> completion) {
    const QString path = QStringLiteral("/user/repos?per_page=100&page=%1&sort=updated&affiliation=owner,collaborator,organization_member")
                             .arg(number);
    auto self = shared_from_this();
    request(path, QStringLiteral("GET"), std::nullopt, token,
            [self, number, token, results, completion](fw::Result<QVariant> result) {
                if (!result.ok()) return completion(result.error());
                if (result.value().typeId() != QMetaType::QVariantList)
                    return completion(GHError(QStringLiteral("仓库列表格式有误。")));
                const QVariantList items = result.value().toList();
                for (const QVariant& item : items) {
                    // A single unusable entry is skipped, whereas a reply that is not a list fails
                    // the whole listing.
                    const QVariantMap record = self->repository(item);
                    if (!record.isEmpty()) results->append(record);
                }
                // Counts the entries received, not those kept: a full page with one skipped entry
                // would otherwise look like the last.
                if (items.size() == 100) {
                    // A full page 20 means 20 * 100 = 2000 entries. The listing then ends with an
                    // error and not with a list that might be cut short.
                    if (number >= 20)
                        return completion(GHError(QStringLiteral("此账号仓库超过当前列表上限（2000）；请使用手动地址连接。")));
                    return self->page(number + 1, token, results, completion);
                }
                completion(*results);
            });
}

void HVGitHubRepositories::createPrivate(const QString& name, const QString& token,
                                         fw::Completion<QVariantMap> completion) {
    if (!validRepositoryName(name)) {
        completion(GHError(QStringLiteral("仓库名使用 1～100 个英文字母、数字、点、下划线或短横线。")));
        return;
    }
    QVariantMap body{{"name", name}, {"private", true}, {"auto_init", false}};
    if (isGitee()) body.insert("path", name);
    auto self = shared_from_this();
    request(QStringLiteral("/user/repos"), QStringLiteral("POST"), body, token,
            [self, completion](fw::Result<QVariant> result) {
                if (!result.ok()) return completion(result.error());
                const QVariantMap record = self->repository(result.value());
                // The repository may exist on the server even when this check fails, so the
                // message asks the user to look there, and nothing is connected.
                if (record.isEmpty() || !fw::Flag(record, "private"))
                    return completion(GHError(QStringLiteral("仓库返回信息异常。请到对应服务检查创建结果，暂未连接本项目。")));
                completion(record);
            });
}

// Checks one object from the service and returns an empty map if anything is off, which both
// callers test with isEmpty.
QVariantMap HVGitHubRepositories::repository(const QVariant& object) const {
    if (object.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap o = object.toMap();
    const QString fullName = fw::Str(o, "full_name");
    if (!fw::IsString(o.value("full_name")) || fullName.isEmpty()) return {};
    const QVariant address = o.value(isGitee() ? "html_url" : "clone_url");
    if (!fw::IsString(address)) return {};
    const QString text = address.toString();
    const QUrl u(text, QUrl::StrictMode);
    const QString host = QUrl(origin_).host();
    // The address is handed on together with the account, so it must be plain https on the
    // account's own host. An explicit port is refused too, even :443, because port() is -1 only
    // when none is written.
    if (!u.isValid() || u.scheme() != QLatin1String("https") || u.host() != host || !u.userName().isEmpty() ||
        !u.password().isEmpty() || u.hasQuery() || u.hasFragment() || u.port() != -1)
        return {};
    const QString path = u.path(QUrl::FullyEncoded);
    const QStringList parts = path.split('/');
    // "/owner/name" splits into "", "owner" and "name", which makes three parts; a trailing slash
    // or a deeper path gives more and is refused. The path is read fully encoded, so an escaped
    // slash shows up as "%2F" and fails the '%' test below.
    if (parts.size() != 3 || !parts[0].isEmpty()) return {};
    for (const QString& part : parts.mid(1))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains('%') ||
            part.contains('\\') || part.contains('?') || part.contains('#'))
            return {};
    // A missing or textual value rejects the record, so the visibility shown is never a guess.
    if (!fw::IsNumber(o.value("private")) && !fw::IsBool(o.value("private"))) return {};
    QString url = text;
    // Gitee's record is read from its web page address, so "/owner/name" becomes
    // "/owner/name.git"; an address that already ends so is left alone.
    if (isGitee() && !url.endsWith(QLatin1String(".git"))) url += QStringLiteral(".git");
    const QVariantMap permissions = fw::Dict(o, isGitee() ? "permission" : "permissions");
    const QVariant push = permissions.value("push");
    // A missing or oddly typed permission counts as read-only.
    const bool canPush = (fw::IsNumber(push) || fw::IsBool(push)) && fw::Flag(push);
    return {{"name", fullName}, {"url", url}, {"private", fw::Flag(o, "private")}, {"push", canPush}};
}

QVariantMap AccountSecret(const QVariantMap* account) {
    // A null account gives an empty map without any lookup.
    if (!account) return {};
    return FWKGitService::credentialForURL(FWKGitPreferences::secretURL(*account));
}

}  // namespace fwk
