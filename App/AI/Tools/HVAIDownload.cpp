/*
 * Runs one blocking download in three stages: a cancel and address check, a rule set for the
 * guarded transfer, and a mapping of the outcome to a single error. The rules decide on redirects,
 * status and size, and each carries its own message, which the last stage compares to tell a
 * cancel from a real failure.
 */
#include "App/AI/Tools/HVAIDownload.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIWebTools.h"

namespace hvai {

std::optional<QByteArray> HVAIDownload::fetch(const QUrl& url, fw::Error* error) {
    const fw::Error cancelledError = HVAIToolError(QStringLiteral("下载已取消"));
    if (cancelled()) {
        fw::fail(error, cancelledError);
        return std::nullopt;
    }
    // The web tools' guard: a public HTTPS address by its form here, and
    // every address judged where the connection is made.
    if (!HVAIWebTools::validURL(url, error)) return std::nullopt;
    fw::HttpRequest request;
    request.url = url;
    request.idleTimeout = 20;
    request.totalTimeout = 45;
    HVAIGuardedTransfer::Rules rules;
    rules.wait = 46;
    rules.maxBytes = kLimit;
    rules.redirect = [](const fw::HttpResponse&, fw::HttpRequest&, fw::Error* failure) {
        *failure = HVAIToolError(QStringLiteral("下载地址发生重定向，请使用最终 HTTPS 地址重新预览批准"));
        return false;
    };
    rules.response = [](const fw::HttpResponse& response, fw::Error* failure) {
        if (response.status < 200 || response.status > 299) {
            *failure = HVAIToolError(QStringLiteral("下载 HTTP %1").arg(response.status));
            return false;
        }
        // A declared length of exactly 20971520 passes and 20971521 is refused before the body is
        // taken in; maxBytes covers the body itself.
        if (response.expectedLength > kLimit) {
            *failure = HVAIToolError(QStringLiteral("下载超过 20 MB 上限"));
            return false;
        }
        return true;
    };
    rules.overLimit = HVAIToolError(QStringLiteral("下载超过 20 MB 上限"));
    rules.timedOut = HVAIToolError(QStringLiteral("下载超时，请检查网络后重新预览"));
    rules.transport = HVAIToolError(QStringLiteral("下载连接中断或超时，目标文件未写入"));
    // The same refusal as the web tools: the address was not public.
    rules.refused = HVAIToolError(QStringLiteral("域名解析失败或指向本机/内部地址"));
    fw::Error failure;
    auto data = transfer_.run(request, rules, &failure);
    // A cancel can surface as finished data, an over-limit stop or a broken connection, so these
    // three become the cancelled error. Other failures, such as an HTTP 404, keep their own
    // message even when a cancel came too.
    if (cancelled() && (data || failure.message == rules.overLimit.message || failure.message == rules.transport.message)) {
        fw::fail(error, cancelledError);
        return std::nullopt;
    }
    if (!data) fw::fail(error, failure);
    return data;
}

}  // namespace hvai
