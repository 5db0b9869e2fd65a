/*
 * Turns a connection record into the values a model request needs and cleans what comes back from
 * the service. HVAIEndpoint applies the HTTP rule through LocalHost and builds the URL, while
 * HVAIUserAgent and HVAIValidatedCustomHeaders check header text before it can reach a request.
 * HVAIModelPage and HVAISanitizeProbeDiagnostics work on the reply side. The functions keep no
 * state between calls. The three request-side functions report failure twice, with an invalid URL
 * or nullopt as the result and a coded error through the pointer.
 */
#include "App/AI/Providers/HVAIEndpoint.h"

#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "Platform/Foundation/Regex.h"

#include <arpa/inet.h>

#include <cmath>

namespace hvai {

fw::Error HVAIError(qint64 code, std::optional<QString> message) {
    return fw::Error(kAIErrorDomain, code, message ? *message : QStringLiteral("AI 请求失败"));
}

QString WireProtocol(const QString& protocolID) { return HVAIWireProtocol(protocolID); }

QVariantList HVAIProtocolCatalog() { return HVAIProviderRegistry(); }

QString LowerHost(const QString& urlText) {
    QUrl url(urlText.trimmed());
    if (!url.isValid()) return {};
    return url.host().toLower();
}

namespace {

const QString kEndpointMessage = QStringLiteral(
    "请填写 HTTPS Base URL，或为此连接明确启用 HTTP。地址中请勿携带账号、密钥或查询参数；官方 OAuth 使用 HTTPS。");

// Accepts exactly four dot-separated groups of one to three ASCII digits, each at most 255, and
// writes the output only on success. Groups are read as decimal even with leading zeros, so "010"
// means 10.
bool ParseIPv4(const QString& text, quint32* out) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    quint32 value = 0;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3) return false;
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        const int n = part.toInt();
        if (n > 255) return false;
        value = (value << 8) | quint32(n);
    }
    *out = value;
    return true;
}

bool LocalIPv4(quint32 a) {
    const auto in = [a](quint32 net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xC0A80000, 16) || in(0xAC100000, 12) ||
           in(0xA9FE0000, 16);
}

}  // namespace

// Judges the text of the host alone and does no name lookup, so a name that merely resolves to a
// private address is not local.
bool LocalHost(const QString& hostIn) {
    QString host = hostIn.toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')) && host.size() >= 2)
        host = host.mid(1, host.size() - 2);
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".local"))) return true;
    quint32 v4 = 0;
    if (ParseIPv4(host, &v4)) return LocalIPv4(v4);
    // inet_pton fills the address in network byte order, so b[0] is the leading byte on any
    // machine and the prefix tests below can index bytes directly.
    in6_addr v6{};
    if (host.contains(QLatin1Char(':')) && inet_pton(AF_INET6, host.toLatin1().constData(), &v6) == 1) {
        const unsigned char* b = v6.s6_addr;
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (memcmp(b, loopback, 16) == 0) return true;
        if ((b[0] & 0xFE) == 0xFC) return true;                 // fc00::/7
        // The mask keeps the top two bits of the second byte, so fe80 through febf match: 0xBF &
        // 0xC0 is 0x80.
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (memcmp(b, mapped, 12) == 0) {
            const quint32 a = (quint32(b[12]) << 24) | (quint32(b[13]) << 16) | (quint32(b[14]) << 8) | b[15];
            return LocalIPv4(a);
        }
    }
    return false;
}

QUrl HVAIEndpoint(const QVariantMap& connection, bool modelList, fw::Error* error) {
    const QString text = Str(connection.value(QStringLiteral("baseURL"))).trimmed();
    // Strict parsing rejects malformed text instead of repairing it, so the checks below see the
    // address the user really typed.
    QUrl base(text, QUrl::StrictMode);
    const QString host = base.isValid() ? base.host() : QString();
    const QString scheme = base.isValid() ? base.scheme().toLower() : QString();
    const bool secure = scheme == QLatin1String("https");
    // allowHTTP admits plain HTTP to any host, while allowLANHTTP admits it just for hosts that
    // LocalHost accepts. The OAuth test below still insists on HTTPS whatever these flags say.
    const bool plainAllowed =
        scheme == QLatin1String("http") &&
        (fw::Flag(connection, QStringLiteral("allowHTTP")) ||
         (fw::Flag(connection, QStringLiteral("allowLANHTTP")) && LocalHost(host)));
    const bool oauth = Str(connection, QStringLiteral("authMethod")) == QLatin1String("oauth");
    if (host.isEmpty() || !(secure || plainAllowed) || !base.userName().isEmpty() || !base.password().isEmpty() ||
        !base.query().isEmpty() || !base.fragment().isEmpty() || (oauth && !secure)) {
        fw::fail(error, HVAIError(1, kEndpointMessage));
        return {};
    }
    // The path stays percent-encoded so that escapes survive until setPath. Trailing slashes go
    // first, otherwise the suffix comparison would miss "/v1/responses/".
    QString path = base.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    // Users may paste a full request URL. One known ending is removed, so "/v1/chat/completions"
    // becomes "/v1" and the right ending can be added for the current protocol or for the model
    // list.
    for (const char* suffix : {"/chat/completions", "/responses", "/messages", "/models"}) {
        if (path.endsWith(QLatin1String(suffix))) {
            path.chop(int(strlen(suffix)));
            break;
        }
    }
    QString protocol = Str(connection, QStringLiteral("protocol"));
    if (protocol.isEmpty()) protocol = QStringLiteral("chat");
    const QString wire = WireProtocol(protocol);
    // A version prefix is supplied only when nothing is left of the path; a path such as
    // "/proxy/v2" is kept as typed. With protocol "chat", a bare host therefore ends up at
    // "/v1/chat/completions".
    if (path.isEmpty()) {
        if (protocol == QLatin1String("gemini")) path = QStringLiteral("/v1beta");
        else if (protocol != QLatin1String("deepseek")) path = QStringLiteral("/v1");
    }
    // This has to come before the branches below, because their last one treats whatever remains
    // as chat.
    if (wire != QLatin1String("chat") && wire != QLatin1String("responses") && wire != QLatin1String("anthropic") &&
        wire != QLatin1String("gemini")) {
        fw::fail(error, HVAIError(2, QStringLiteral("未知模型协议")));
        return {};
    }
    if (modelList) {
        path += QStringLiteral("/models");
    } else if (wire == QLatin1String("gemini")) {
        // Here the model name becomes part of the path, so characters such as "/", "?" or "%" are
        // refused instead of escaped. "models/gemini-2.0" loses its prefix first, since the prefix
        // is added again below. With no model chosen, a placeholder that passes the same check
        // still lets a URL be formed.
        QString model = Str(connection, QStringLiteral("model"));
        if (model.startsWith(QLatin1String("models/"))) model = model.mid(7);
        if (model.isEmpty()) model = QStringLiteral("__select_model__");
        for (QChar c : model) {
            const ushort u = c.unicode();
            const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                            u == '_' || u == '.';
            if (!ok) {
                fw::fail(error, HVAIError(3, QStringLiteral("Gemini 模型 ID 含有无效路径字符")));
                return {};
            }
        }
        path += QStringLiteral("/models/%1:generateContent").arg(model);
    } else if (wire == QLatin1String("responses")) {
        path += QStringLiteral("/responses");
    } else if (wire == QLatin1String("anthropic")) {
        path += QStringLiteral("/messages");
    } else {
        path += QStringLiteral("/chat/completions");
    }
    // Building a new URL from chosen parts leaves user info, query and fragment out. An unset port
    // reads as -1, which setPort takes as no port. Tolerant mode keeps existing escapes; the
    // default decoded mode would encode their percent signs again.
    QUrl result;
    result.setScheme(base.scheme());
    result.setHost(host);
    result.setPort(base.port());
    result.setPath(path, QUrl::TolerantMode);
    return result;
}

std::optional<QString> HVAIUserAgent(const QVariantMap& connection, fw::Error* error) {
    if (!connection.contains(QStringLiteral("userAgent"))) return QString();
    const QVariant v = connection.value(QStringLiteral("userAgent"));
    // A key that is present but not a string is an error, unlike a missing key. Length is tested
    // before trimming, so surrounding spaces count towards the 512.
    if (!fw::IsString(v) || v.toString().size() > 512) {
        fw::fail(error, HVAIError(4, QStringLiteral("User-Agent 请填写 512 字符以内的单行英文文本。")));
        return std::nullopt;
    }
    const QString text = v.toString();
    for (QChar c : text) {
        if (c.unicode() < 32 || c.unicode() > 126) {
            fw::fail(error, HVAIError(4, QStringLiteral("User-Agent 仅接受可打印 ASCII 字符，请去掉换行和特殊字符。")));
            return std::nullopt;
        }
    }
    return text.trimmed();
}

namespace {

// The bound of 128 matters before the cast, because narrowing U+0121 to char could yield "!". NUL
// is excluded because strchr would find the string's own terminator.
bool TokenChar(ushort u) {
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) return true;
    return u < 128 && strchr("!#$%&'*+-.^_|~`", char(u)) != nullptr && u != 0;
}

}  // namespace

std::optional<QVariantMap> HVAIValidatedCustomHeaders(const QVariant& headers, fw::Error* error) {
    if (!headers.isValid() || headers.isNull()) return QVariantMap();
    if (headers.typeId() != QMetaType::QVariantMap || headers.toMap().size() > 32) {
        fw::fail(error, HVAIError(5, QStringLiteral("请求头必须是 JSON 对象，最多 32 项。")));
        return std::nullopt;
    }
    static const QStringList& reserved = *new QStringList{
        "host",       "content-length", "transfer-encoding", "connection",      "proxy-connection",
        "proxy-authorization", "trailer", "te", "upgrade", "accept-encoding", "content-type", "accept", "user-agent"};
    const QVariantMap input = headers.toMap();
    QVariantMap out;
    // Map keys are case-sensitive but header names are not, so "X-Key" and "x-key" can both arrive
    // and must be caught here.
    QSet<QString> seen;
    qint64 total = 0;
    for (auto it = input.cbegin(); it != input.cend(); ++it) {
        const QString& name = it.key();
        bool nameOK = !name.isEmpty() && name.size() <= 128;
        for (QChar c : name) nameOK = nameOK && TokenChar(c.unicode());
        if (!nameOK || !fw::IsString(it.value())) {
            fw::fail(error, HVAIError(5, QStringLiteral("请求头名称须为合法 HTTP 字段名，值须为单行字符串。")));
            return std::nullopt;
        }
        const QString lower = name.toLower();
        if (reserved.contains(lower) || seen.contains(lower)) {
            fw::fail(error, HVAIError(5, QStringLiteral("不能重复请求头或覆盖传输字段；User-Agent 请使用专用设置。")));
            return std::nullopt;
        }
        const QString value = it.value().toString();
        for (QChar c : value) {
            if (c.unicode() < 32 || c.unicode() > 126) {
                fw::fail(error, HVAIError(5, QStringLiteral("请求头值只接受可打印 ASCII，不能含换行或控制字符。")));
                return std::nullopt;
            }
        }
        // Names and values are known to be ASCII by now, so the character count equals the byte
        // count of the 16 KiB limit.
        total += name.size() + value.size();
        if (value.size() > 4096 || total > 16384) {
            fw::fail(error, HVAIError(5, QStringLiteral("单个请求头值最多 4096 字符，总大小最多 16 KiB。")));
            return std::nullopt;
        }
        seen.insert(lower);
        out.insert(name, value);
    }
    return out;
}

// Unwraps nested replies by recursion and lifts the inner keys to the outer record, where they
// replace keys of the same name. {"result": {"models": [...]}} gains "data" in the inner call and
// then carries it at the top, beside the original keys.
QVariantMap HVAIModelPage(const QVariant& reply) {
    if (reply.typeId() == QMetaType::QVariantList) return {{QStringLiteral("data"), reply}};
    if (reply.typeId() != QMetaType::QVariantMap) return {};
    QVariantMap copy = reply.toMap();
    for (const char* key : {"data", "result"}) {
        const QVariant nested = copy.value(QLatin1String(key));
        if (nested.typeId() == QMetaType::QVariantMap) {
            const QVariantMap normalised = HVAIModelPage(nested);
            for (auto it = normalised.cbegin(); it != normalised.cend(); ++it) copy.insert(it.key(), it.value());
        }
    }
    // The alternative names count only while "data" is not a list, and the first one holding a
    // list wins.
    if (copy.value(QStringLiteral("data")).typeId() != QMetaType::QVariantList) {
        for (const char* key : {"models", "items", "list"}) {
            const QVariant v = copy.value(QLatin1String(key));
            if (v.typeId() == QMetaType::QVariantList) {
                copy.insert(QStringLiteral("data"), v);
                break;
            }
        }
    }
    return copy;
}

bool IsStrictBase64(const QString& text, QByteArray* decoded) {
    if (text.size() % 4 != 0) return false;
    for (QChar c : text) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' ||
                        u == '/' || u == '=';
        if (!ok) return false;
    }
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    // Padding must be one or two "=" at the very end: "QUI=" passes, but in "QQ=Q" the tail has
    // two characters and one "=", so it fails. Empty text passes and decodes to no bytes.
    if (eq >= 0 && (text.size() - eq > 2 || text.mid(eq).count(QLatin1Char('=')) != text.size() - eq)) return false;
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return false;
    if (decoded) *decoded = *result;
    return true;
}

QVariantMap HVAISanitizeProbeDiagnostics(const QVariant& diagnostics, const QString& secret) {
    if (diagnostics.typeId() != QMetaType::QVariantMap) return {};
    static const QStringList& allowed = *new QStringList{"protocol", "model",    "endpoint", "httpStatus", "requestSummary",
                                        "responseText", "responseBody", "timestamp", "duration", "expected",
                                        "reason", "testImage", "reasoningSummary"};
    static const QStringList& numeric = *new QStringList{"timestamp", "duration", "httpStatus"};
    const QVariantMap input = diagnostics.toMap();
    QVariantMap out;
    for (auto it = input.cbegin(); it != input.cend(); ++it) {
        const QString& key = it.key();
        if (!allowed.contains(key)) continue;
        if (numeric.contains(key)) {
            // NaN and infinity are dropped because JSON has no way to write them.
            if (fw::IsNumber(it.value()) && std::isfinite(it.value().toDouble())) out.insert(key, it.value());
            continue;
        }
        if (!fw::IsString(it.value())) continue;
        QString text = it.value().toString();
        // An image must decode to more than the eight-byte PNG signature and at most 128 KiB. It
        // then skips the text steps below, since replacing or cutting characters would break the
        // Base64.
        if (key == QLatin1String("testImage")) {
            QByteArray bytes;
            static const QByteArray& png = *new QByteArray("\x89PNG\r\n\x1a\n", 8);
            if (IsStrictBase64(text, &bytes) && bytes.size() > 8 && bytes.size() <= 131072 && bytes.startsWith(png))
                out.insert(key, text);
            continue;
        }
        if (key == QLatin1String("endpoint")) {
            QUrl url(text);
            if (!url.isValid() || url.host().isEmpty()) continue;
            url.setUserInfo(QString());
            url.setQuery(QString());
            url.setFragment(QString());
            text = url.toString(QUrl::FullyEncoded);
        }
        // The guard is needed because replacing an empty string would insert the marker at every
        // position.
        if (!secret.isEmpty()) text.replace(secret, QStringLiteral("[REDACTED]"));
        // Bearer tokens must go before the labelled values. In "Authorization: Bearer abc123" the
        // next pattern would take the six letters of "Bearer" as the value and leave the token
        // itself in the text.
        text = fw::Regex::replace(text, QStringLiteral("(?i)(bearer\\s+)[A-Za-z0-9._~+/-]+"), QStringLiteral("[REDACTED]"));
        text = fw::Regex::replace(
            text, QStringLiteral("(?i)(api[_-]?key|authorization|access[_-]?token|token|secret)[\"' :=]+[A-Za-z0-9._~+/-]{6,}"),
            QStringLiteral("[REDACTED]"));
        text = fw::Regex::replace(text, QStringLiteral("(?i)(?:sk-|github_pat_|AIza)[A-Za-z0-9_-]{12,}"),
                                  QStringLiteral("[REDACTED]"));
        // Cutting comes after redaction, because a credential split at the limit might no longer
        // match the patterns and part of it would remain.
        text = text.left(key == QLatin1String("responseBody") ? 16000 : 8000);
        out.insert(key, text);
    }
    return out;
}

}  // namespace hvai
