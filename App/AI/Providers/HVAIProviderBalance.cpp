/*
 * Finds what is left on the account behind a connection in one chain: the base URL picks an
 * adapter kind, the kind gives the URL, and the reply goes through decoding and parsing into plain
 * decimal strings. A fetch hops to the main queue, where it answers from the cache, joins a
 * running request or starts one. Network callbacks run on a separate serial queue and hand the
 * outcome back to main, so the cache and the waiting list have no lock and must be touched on
 * main. A failed request becomes a worded record laid over the last cached one.
 */
#include "App/AI/Providers/HVAIProviderBalance.h"

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIEndpoint.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Regex.h"

#include <memory>

namespace hvai {

using fw::Str;

namespace {

// In bytes. It is checked against the declared length, against the bytes as they arrive, and once
// more before decoding.
constexpr qint64 kBalanceBodyLimit = 65536;

// The path is percent-encoded and already cut down to the base, while url still carries the path
// as configured, so callers must build on path.
struct Base {
    QUrl url;
    QString path;
};

// Gives nothing for a URL without a host or with user info, a query or a fragment, because the
// balance URL is derived from what is returned here.
std::optional<Base> BBase(const QVariantMap& connection) {
    if (!HVAIEndpoint(connection, false).isValid()) return std::nullopt;
    const QString text = Str(connection, QStringLiteral("baseURL")).trimmed();
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty() ||
        !url.query().isEmpty() || !url.fragment().isEmpty())
        return std::nullopt;
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    // Runs after the trailing slashes are gone, or the suffix would not match. At most one
    // endpoint name is cut: "/v1/chat/completions/" first becomes "/v1/chat/completions" and then
    // "/v1".
    for (const char* suffix : {"/chat/completions", "/responses", "/messages", "/models"}) {
        if (path.endsWith(QLatin1String(suffix))) {
            path.chop(int(strlen(suffix)));
            break;
        }
    }
    return Base{url, path};
}

// The value is digits divided by ten to the power of scale: -2.5 is negative, "25", scale 1. Zero
// is never negative but may keep a nonzero scale, so test for it with digits.isEmpty().
struct Decimal {
    bool negative = false;
    QString digits;  // without leading zeros ("" is zero)
    int scale = 0;   // digits after the point
};

std::optional<Decimal> ParseDecimal(const QString& text) {
    if (text.size() > 96) return std::nullopt;
    // Takes JSON number syntax, so "+1", "01" and ".5" are refused. The exponent has at most two
    // digits, which limits the zero padding below to 99 characters.
    const auto m = fw::Regex::firstMatch(text, QStringLiteral("^(-?)(0|[1-9][0-9]*)(?:\\.([0-9]+))?(?:[eE]([+-]?[0-9]{1,2}))?$"));
    if (!m.hasMatch()) return std::nullopt;
    const QString intPart = m.captured(2), frac = m.captured(3);
    // Counts the digits as written, before the exponent is applied: "1e99" has one digit and
    // passes.
    if (intPart.size() + frac.size() > 38) return std::nullopt;
    Decimal d;
    d.negative = !m.captured(1).isEmpty();
    QString digits = intPart + frac;
    // The exponent moves the point by lowering the scale. "1.5e3" has digits "15" and scale 1 - 3
    // = -2, so two zeros are appended to give "1500" with scale 0. "1.50e1" gives "150" with scale
    // 1, which the trimming below turns into "15" with scale 0.
    int scale = int(frac.size()) - (m.captured(4).isEmpty() ? 0 : m.captured(4).toInt());
    if (scale < 0) {
        digits += QString(-scale, QLatin1Char('0'));
        scale = 0;
    }
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))) digits.remove(0, 1);
    while (scale > 0 && digits.endsWith(QLatin1Char('0')) && digits.size() > 0) {
        digits.chop(1);
        --scale;
    }
    // Zero gets a single form without a sign, so "-0.00" is later printed as "0".
    if (digits == QLatin1String("0") || digits.isEmpty()) {
        digits.clear();
        d.negative = false;
    }
    d.digits = digits;
    d.scale = scale;
    return d;
}

QString Plain(const Decimal& d) {
    if (d.digits.isEmpty()) return QStringLiteral("0");
    QString digits = d.digits;
    // Pads until one digit stands before the point: "5" with scale 2 gets 2 - 1 + 1 = 2 zeros,
    // becomes "005" and prints as "0.05".
    if (digits.size() <= d.scale) digits = QString(d.scale - digits.size() + 1, QLatin1Char('0')) + digits;
    QString out = d.scale > 0 ? digits.left(digits.size() - d.scale) + QLatin1Char('.') + digits.right(d.scale) : digits;
    return (d.negative ? QStringLiteral("-") : QString()) + out;
}

// |a| - |b| for digit strings of one scale, a >= b.
QString SubtractDigits(const QString& a, const QString& b) {
    QString out;
    int borrow = 0;
    for (int i = 0; i < a.size(); ++i) {
        // Works from the last digit and can reach -1 after a borrow. For 100 - 1 the digits are 10
        // - 1 = 9, then -1 + 10 = 9, then 1 - 1 = 0, giving "099"; the caller strips the leading
        // zero.
        int x = a[a.size() - 1 - i].digitValue() - borrow;
        const int y = i < b.size() ? b[b.size() - 1 - i].digitValue() : 0;
        borrow = x < y ? 1 : 0;
        if (x < y) x += 10;
        out.prepend(QChar('0' + (x - y)));
    }
    return out;
}

// Adds from the last digit, reading a missing digit of the shorter string as 0. The carry is never
// more than 1, since 9 + 9 + 1 = 19, so the final carry can be written as a plain "1".
QString AddDigits(const QString& a, const QString& b) {
    QString out;
    int carry = 0;
    for (int i = 0; i < std::max(a.size(), b.size()); ++i) {
        const int x = i < a.size() ? a[a.size() - 1 - i].digitValue() : 0;
        const int y = i < b.size() ? b[b.size() - 1 - i].digitValue() : 0;
        out.prepend(QChar('0' + (x + y + carry) % 10));
        carry = (x + y + carry) / 10;
    }
    if (carry) out.prepend(QLatin1Char('1'));
    return out;
}

// Comparing by length first is right only without leading zeros or, as in Subtract, with both
// strings padded to one width. At equal length, text order is numeric order.
int CompareDigits(const QString& a, const QString& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Brings both numbers to one scale and width, then adds or subtracts magnitudes by sign. For 10 -
// 12.5 the strings are "100" and "125" at scale 1; the second is larger, so 125 - 100 = "025"
// takes its flipped sign and is trimmed to -2.5.
Decimal Subtract(Decimal a, Decimal b) {
    const int scale = std::max(a.scale, b.scale);
    QString x = a.digits + QString(scale - a.scale, QLatin1Char('0'));
    QString y = b.digits + QString(scale - b.scale, QLatin1Char('0'));
    // Zero is stored as an empty string, and padding it to the scale could still leave it empty,
    // so it gets a real digit here.
    if (a.digits.isEmpty()) x = QStringLiteral("0");
    if (b.digits.isEmpty()) y = QStringLiteral("0");
    const int width = int(std::max(x.size(), y.size()));
    x = x.rightJustified(width, QLatin1Char('0'));
    y = y.rightJustified(width, QLatin1Char('0'));
    b.negative = !b.negative;  // a + (-b)
    Decimal r;
    if (a.negative == b.negative) {
        r.digits = AddDigits(x, y);
        r.negative = a.negative;
    } else if (CompareDigits(x, y) >= 0) {
        r.digits = SubtractDigits(x, y);
        r.negative = a.negative;
    } else {
        r.digits = SubtractDigits(y, x);
        r.negative = b.negative;
    }
    r.scale = scale;
    while (r.digits.size() > 1 && r.digits.startsWith(QLatin1Char('0'))) r.digits.remove(0, 1);
    if (r.digits == QLatin1String("0")) r.digits.clear();
    // Restores the trimmed form that ParseDecimal produces: 1.5 - 0.5 gives "10" at scale 1 and
    // ends as "1" at scale 0.
    while (r.scale > 0 && r.digits.endsWith(QLatin1Char('0'))) {
        r.digits.chop(1);
        --r.scale;
    }
    if (r.digits.isEmpty()) r.negative = false;
    return r;
}

// Strings are parsed as they stand, but a number that is already a double prints with 17 digits,
// so 0.1 becomes "0.10000000000000001". Exact amounts therefore depend on HVAIBalanceDecode having
// quoted the numbers first. Booleans are turned away before the number test.
std::optional<Decimal> DecimalOf(const QVariant& value) {
    if (fw::IsBool(value)) return std::nullopt;
    QString text;
    if (fw::IsString(value)) text = value.toString();
    else if (fw::IsNumber(value)) text = QString::number(value.toDouble(), 'g', 17);
    else return std::nullopt;
    return ParseDecimal(text);
}

// Gives nothing when the value is missing or is not a decimal, so an unreadable amount is not
// shown as 0.
std::optional<QVariantMap> BAmount(const QString& currency, const QVariant& value) {
    const auto d = DecimalOf(value);
    if (!d) return std::nullopt;
    return QVariantMap{{"currency", currency}, {"value", Plain(*d)}};
}

// Accepts the code as text or as a number, because HVAIBalanceDecode turns a bare 20000 into
// "20000" while an object read directly still holds a number.
bool BCode(const QVariant& code, const QString& expected) {
    if (fw::IsString(code)) return code.toString() == expected;
    if (fw::IsNumber(code)) return QString::number(code.toDouble(), 'g', 17) == expected;
    return false;
}

// A key holding JSON null counts as absent, so a reply with "error": null is not taken for a
// failure.
bool PresentNotNull(const QVariantMap& m, const char* key) {
    return m.contains(QLatin1String(key)) && m.value(QLatin1String(key)).isValid() && !m.value(QLatin1String(key)).isNull();
}

}  // namespace

// An empty result means the value is not a decimal, while a real zero gives "0"; "1e2" gives
// "100".
QString BDecimal(const QVariant& value) {
    const auto d = DecimalOf(value);
    return d ? Plain(*d) : QString();
}

QString HVAIBalanceAdapter(const QVariantMap& connection) {
    if (Str(connection, QStringLiteral("balanceAdapter")) == QLatin1String("off") ||
        Str(connection, QStringLiteral("authMethod")) == QLatin1String("oauth"))
        return {};
    const auto base = BBase(connection);
    if (!base) return {};
    const QString host = base->url.host().toLower();
    const struct {
        const QString& host;
        const char* prefix;
        const char* kind;
    } known[] = {{balancehosts::kDeepSeek, "/v1", "deepseek"},
                 {balancehosts::kMoonshotCN, "/v1", "moonshot"},
                 {balancehosts::kSiliconFlowCN, "/v1", "siliconflow"},
                 {balancehosts::kOpenRouter, "/api/v1", "openrouter"}};
    // A host in the table is decided here and never falls through to "sub2api". With https, the
    // default port and the path "/v1", api.deepseek.com gives "deepseek"; over http or with
    // another path it gives no adapter.
    for (const auto& row : known) {
        if (host != row.host) continue;
        const bool ok = base->url.scheme().toLower() == QLatin1String("https") && (base->url.port() < 0 || base->url.port() == 443) &&
                        (base->path.isEmpty() || base->path == QLatin1String(row.prefix));
        return ok ? QString::fromLatin1(row.kind) : QString();
    }
    static const QStringList& noBalance = *new QStringList{"api.openai.com", "chatgpt.com", "chat.openai.com", "api.anthropic.com",
                                          "generativelanguage.googleapis.com", "api.x.ai", "api.moonshot.ai",
                                          "api.siliconflow.com", "dashscope.aliyuncs.com", "dashscope-intl.aliyuncs.com"};
    if (noBalance.contains(host) || WireProtocol(Str(connection, QStringLiteral("protocol"))) == QLatin1String("gemini")) return {};
    // The fallback for a host that neither list names: it is assumed to offer the relay's usage
    // endpoint, and HVAIBalanceParse decides whether the answer really is a wallet.
    return QStringLiteral("sub2api");
}

// The kind must be the one this connection's adapter yields, so a key cannot be sent to another
// provider's endpoint by passing a different kind. The one exception is the credits lookup that
// follows an OpenRouter key query.
QUrl HVAIBalanceURL(const QVariantMap& connection, const QString& kind) {
    const QString adapter = HVAIBalanceAdapter(connection);
    if (adapter.isEmpty() || !(adapter == kind || (adapter == QLatin1String("openrouter") && kind == QLatin1String("openrouterCredits"))))
        return {};
    const auto fixed = [](const QString& host, const char* path) { return QUrl(QStringLiteral("https://%1%2").arg(host, QLatin1String(path))); };
    if (kind == QLatin1String("deepseek")) return fixed(balancehosts::kDeepSeek, "/user/balance");
    if (kind == QLatin1String("moonshot")) return fixed(balancehosts::kMoonshotCN, "/v1/users/me/balance");
    if (kind == QLatin1String("siliconflow")) return fixed(balancehosts::kSiliconFlowCN, "/v1/user/info");
    if (kind == QLatin1String("openrouter")) return fixed(balancehosts::kOpenRouter, "/api/v1/key");
    if (kind == QLatin1String("openrouterCredits")) return fixed(balancehosts::kOpenRouter, "/api/v1/credits");
    if (kind == QLatin1String("sub2api")) {
        const auto base = BBase(connection);
        if (!base) return {};
        QUrl url = base->url;
        // Avoids a doubled version segment: "/v1" becomes "/v1/usage", while an empty path becomes
        // "/v1/usage" and "/proxy" becomes "/proxy/v1/usage". The path is already percent-encoded,
        // and the tolerant mode keeps its escapes from being encoded a second time.
        url.setPath(base->path + (base->path.endsWith(QLatin1String("/v1")) ? QStringLiteral("/usage") : QStringLiteral("/v1/usage")),
                    QUrl::TolerantMode);
        return url;
    }
    return {};
}

// Puts quotes around each bare number in the JSON text and parses the result, so 12.30 arrives as
// the string "12.30" without passing through a double. Anything but an object at the top level is
// refused.
std::optional<QVariantMap> HVAIBalanceDecode(const QByteArray& body) {
    if (body.isEmpty() || body.size() > kBalanceBodyLimit) return std::nullopt;
    const std::optional<QString> decoded = fw::Text::decodeUTF8(body);
    if (!decoded) return std::nullopt;
    const QString& text = *decoded;
    // The original must parse before it is rewritten, since quoting can make bad JSON valid:
    // {"a":01} would turn into {"a":"01"} and be accepted.
    if (!fw::JSON::read(body).isValid()) return std::nullopt;
    QString out;
    out.reserve(text.size() + 16);
    bool inString = false, escaped = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (inString) {
            out += c;
            // A backslash shields just the next character, so an escaped quote does not end the
            // string and digits inside strings stay unquoted.
            if (escaped) escaped = false;
            else if (c == QLatin1Char('\\')) escaped = true;
            else if (c == QLatin1Char('"')) inString = false;
            continue;
        }
        if (c == QLatin1Char('"')) {
            inString = true;
            out += c;
        } else if (c == QLatin1Char('-') || c.isDigit()) {
            qsizetype j = i + 1;
            while (j < text.size() && QStringLiteral("0123456789.eE+-").contains(text[j])) ++j;
            out += QLatin1Char('"') + text.mid(i, j - i) + QLatin1Char('"');
            // Steps back by one because the loop's own increment moves on to the character after
            // the number.
            i = j - 1;
        } else {
            out += c;
        }
    }
    const QVariant parsed = fw::JSON::read(out.toUtf8());
    if (parsed.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return parsed.toMap();
}

// Checks each provider's own success marks before reading an amount. A result holds at least one
// amount, except for the needsCredits marker, which asks the caller for a second query.
std::optional<QVariantMap> HVAIBalanceParse(const QString& kind, const QVariantMap& object) {
    QVariantList amounts;
    QString resultKind = QStringLiteral("balance");
    if (kind == QLatin1String("deepseek")) {
        if (object.value(QStringLiteral("is_available")) != QVariant(true) ||
            object.value(QStringLiteral("balance_infos")).typeId() != QMetaType::QVariantList)
            return std::nullopt;
        for (const QVariant& info : object.value(QStringLiteral("balance_infos")).toList()) {
            const QVariantMap i = fw::Dict(info);
            const QString currency = Str(i, QStringLiteral("currency"));
            // Other currencies are skipped, but an unreadable CNY or USD amount rejects the whole
            // reply instead of leaving a partial list.
            if (currency != QLatin1String("CNY") && currency != QLatin1String("USD")) continue;
            const auto amount = BAmount(currency, i.value(QStringLiteral("total_balance")));
            if (!amount) return std::nullopt;
            amounts.append(*amount);
        }
    } else if (kind == QLatin1String("siliconflow")) {
        // Here status may be missing but must be true when present; the Moonshot branch below
        // requires it.
        if ((object.contains(QStringLiteral("status")) && object.value(QStringLiteral("status")) != QVariant(true)) ||
            !BCode(object.value(QStringLiteral("code")), QStringLiteral("20000")))
            return std::nullopt;
        if (const auto a = BAmount(QStringLiteral("CNY"), fw::Dict(object, QStringLiteral("data")).value(QStringLiteral("totalBalance"))))
            amounts.append(*a);
    } else if (kind == QLatin1String("moonshot")) {
        if (object.value(QStringLiteral("status")) != QVariant(true) || !BCode(object.value(QStringLiteral("code")), QStringLiteral("0")))
            return std::nullopt;
        if (const auto a = BAmount(QStringLiteral("CNY"), fw::Dict(object, QStringLiteral("data")).value(QStringLiteral("available_balance"))))
            amounts.append(*a);
    } else if (kind == QLatin1String("openrouter")) {
        const QVariantMap data = fw::Dict(object, QStringLiteral("data"));
        if (data.isEmpty()) return std::nullopt;
        const QVariant remaining = data.value(QStringLiteral("limit_remaining"));
        // An explicit null means the key has no limit of its own to report, so the account's
        // credits are queried instead. A missing key does not count as null: it yields no amount
        // and the reply is rejected.
        if (data.contains(QStringLiteral("limit_remaining")) && remaining.isNull()) return QVariantMap{{"needsCredits", true}};
        if (const auto a = BAmount(QStringLiteral("USD"), remaining)) amounts.append(*a);
        resultKind = QStringLiteral("credit_limit");
    } else if (kind == QLatin1String("openrouterCredits")) {
        const QVariantMap data = fw::Dict(object, QStringLiteral("data"));
        const auto credits = DecimalOf(data.value(QStringLiteral("total_credits")));
        const auto usage = DecimalOf(data.value(QStringLiteral("total_usage")));
        // Both totals must be readable. The difference may be negative: credits of 10 and usage of
        // 12.5 give "-2.5".
        if (credits && usage) amounts.append(QVariantMap{{"currency", "USD"}, {"value", Plain(Subtract(*credits, *usage))}});
    } else if (kind == QLatin1String("sub2api")) {
        // Only an unrestricted key describes a wallet. Replies carrying a quota or a subscription
        // are refused, because their remaining figure would be read as money.
        if (PresentNotNull(object, "error") || object.value(QStringLiteral("isValid")) != QVariant(true) ||
            Str(object, QStringLiteral("mode")) != QLatin1String("unrestricted") || PresentNotNull(object, "quota") ||
            PresentNotNull(object, "subscription") || PresentNotNull(object, "subscriptions"))
            return std::nullopt;
        // An empty list is the one non-null value accepted here; a filled list or another type
        // rejects the reply.
        if (PresentNotNull(object, "rate_limits")) {
            const QVariant limits = object.value(QStringLiteral("rate_limits"));
            if (limits.typeId() != QMetaType::QVariantList || !limits.toList().isEmpty()) return std::nullopt;
        }
        QString unit;
        // The unit comes from the relay and is passed on as the currency label, hence the limits
        // on type, length and control characters. Without a unit the currency stays empty.
        if (PresentNotNull(object, "unit")) {
            const QVariant u = object.value(QStringLiteral("unit"));
            if (!fw::IsString(u) || u.toString().size() > 32) return std::nullopt;
            for (QChar c : u.toString())
                if (c.category() == QChar::Other_Control) return std::nullopt;
            unit = u.toString();
        }
        const QVariant value = PresentNotNull(object, "balance") ? object.value(QStringLiteral("balance")) : object.value(QStringLiteral("remaining"));
        if (const auto a = BAmount(unit, value)) amounts.append(*a);
    } else {
        return std::nullopt;
    }
    if (amounts.isEmpty()) return std::nullopt;
    return QVariantMap{{"amounts", amounts}, {"kind", resultKind}};
}

// Picks the message in order: a network error wins over any status, and the last branch is a 2xx
// reply whose body could not be read as a balance. Only the relay kind is marked unsupported,
// since its endpoint was assumed from the host, while the other kinds have fixed endpoints.
QVariantMap HVAIBalanceFailure(const QString& kind, const QUrl& url, int status, const fw::Error* networkError,
                               const QByteArray* body) {
    const bool relay = kind == QLatin1String("sub2api");
    QString message;
    bool unsupported = false;
    if (networkError) message = QStringLiteral("余额网络查询失败，请检查网络或稍后刷新；模型连接不受影响。");
    else if (status == 410) {
        unsupported = relay;
        message = relay ? QStringLiteral("该站点的钱包接口返回 HTTP 410（已停用或不提供）；不能从模型列表推算余额。")
                        : QStringLiteral("余额接口返回 HTTP 410（已停用或被网关拒绝）。模型与余额使用不同接口；请查看查询详情并核对服务商余额接口及 Key 权限。");
    } else if (status == 404 || status == 405 || status == 501) {
        unsupported = relay;
        message = relay ? QStringLiteral("未识别到该站点的 Sub2API 钱包接口；不支持查询不代表余额为 0。")
                        : QStringLiteral("服务商余额接口不存在或不支持此请求；请核对查询详情。");
    } else if (status == 401 || status == 403) message = QStringLiteral("余额接口拒绝当前密钥或查询权限；能够获取模型不代表密钥有账户余额权限。");
    else if (status == 429) message = QStringLiteral("余额查询过于频繁，请稍后刷新。");
    else if (status >= 300 && status <= 399) message = QStringLiteral("余额接口返回重定向，为避免密钥发往其他地址，已停止跟随。");
    else if (status < 200 || status >= 300) message = QStringLiteral("服务商余额查询失败；请查看 HTTP 状态和查询详情。");
    else {
        unsupported = relay;
        message = relay ? QStringLiteral("该站点未返回可识别的账户钱包；套餐、限流与账户余额含义不同，暂不支持此响应。")
                        : QStringLiteral("接口未返回可识别的余额数据；模型接口可用不代表提供余额接口。");
    }
    // The record is meant for display, so user info, query and fragment are dropped from the
    // endpoint.
    QUrl clean = url;
    clean.setUserInfo(QString());
    clean.setQuery(QString());
    clean.setFragment(QString());
    QVariantMap record{{"error", message},
                       {"endpoint", url.isValid() && !url.isEmpty() ? clean.toString(QUrl::FullyEncoded) : QString()},
                       {"httpStatus", status},
                       {"source", kind},
                       {"unsupported", unsupported}};
    QString apiCode;
    if (body) {
        if (const auto decoded = HVAIBalanceDecode(*body)) {
            const QVariant code = decoded->value(QStringLiteral("code"));
            // Only 1 to 12 digits are taken over, so no free text from the server enters the
            // message. A bare number also qualifies, because decoding has made it a string.
            if (fw::IsString(code) && fw::Regex::matchesWhole(code.toString(), QStringLiteral("[0-9]{1,12}"))) apiCode = code.toString();
        }
    }
    if (!apiCode.isEmpty()) record.insert(QStringLiteral("apiCode"), apiCode);
    if (networkError) record.insert(QStringLiteral("networkCode"), networkError->code);
    // Status 0 means that there is no HTTP status to show. With status 401 and code 1002 the
    // message ends in "（HTTP 401 / API 1002）".
    if (status > 0)
        record.insert(QStringLiteral("error"), QStringLiteral("%1（HTTP %2%3）")
                                                   .arg(message)
                                                   .arg(status)
                                                   .arg(apiCode.isEmpty() ? QString() : QStringLiteral(" / API ") + apiCode));
    return record;
}

HVAIProviderBalance& HVAIProviderBalance::shared() {
    static auto* instance = new HVAIProviderBalance;
    return *instance;
}

// Callers still waiting in pending_ are dropped without an answer.
void HVAIProviderBalance::resetForTesting() {
    cache_.clear();
    pending_.clear();
}

// The completion runs at once on the calling thread when there is no URL for the kind, and
// otherwise later on the main queue.
void HVAIProviderBalance::request(const QVariantMap& connection, const QString& kind, const QString& secret,
                                  RequestCompletion completion) {
    const QUrl url = HVAIBalanceURL(connection, kind);
    if (!url.isValid() || url.isEmpty())
        return completion(std::nullopt, QVariantMap{{"error", QStringLiteral("当前连接不支持余额查询")}, {"unsupported", true}});
    fw::HttpRequest get;
    get.url = url;
    get.method = QStringLiteral("GET");
    get.idleTimeout = 15;
    get.totalTimeout = 20;
    fw::HttpSetHeader(get.headers, "Authorization", "Bearer " + secret.toUtf8());
    fw::HttpSetHeader(get.headers, "Accept", "application/json");
    const auto userAgent = HVAIUserAgent(connection);
    if (userAgent && !userAgent->isEmpty()) fw::HttpSetHeader(get.headers, "User-Agent", userAgent->toUtf8());

    // Shared by the callbacks below, which are all delivered on one serial queue, so it needs no
    // lock.
    struct State {
        QByteArray data;
        int status = 0;
        bool finished = false;
        std::shared_ptr<fw::HttpTask> task;
    };
    auto state = std::make_shared<State>();
    auto finish = [this, state, connection, kind, secret, url, completion](std::optional<QByteArray> body, int status,
                                                                            std::optional<fw::Error> error) {
        // The first outcome wins. Cancelling the task can bring a further completion, which must
        // not answer the caller twice.
        if (state->finished) return;
        state->finished = true;
        if (state->task) state->task->cancel();
        fw::DispatchQueue::main().async([this, connection, kind, secret, url, completion, body, status, error] {
            if (error || status < 200 || status >= 300) {
                const QByteArray bytes = body.value_or(QByteArray());
                return completion(std::nullopt, HVAIBalanceFailure(kind, url, status, error ? &*error : nullptr, body ? &bytes : nullptr));
            }
            // The body is set here, because the only call without an error passes one.
            const auto decoded = HVAIBalanceDecode(*body);
            const auto parsed = decoded ? HVAIBalanceParse(kind, *decoded) : std::nullopt;
            // The same completion is handed on, so the caller gets one answer for both queries.
            // The credits kind never sets needsCredits, so this cannot repeat.
            if (parsed && fw::Flag(*parsed, QStringLiteral("needsCredits")))
                return this->request(connection, QStringLiteral("openrouterCredits"), secret, completion);
            if (parsed) {
                QVariantMap result = *parsed;
                result.insert(QStringLiteral("endpoint"), url.toString(QUrl::FullyEncoded));
                result.insert(QStringLiteral("httpStatus"), status);
                result.insert(QStringLiteral("source"), kind);
                return completion(result, std::nullopt);
            }
            completion(std::nullopt, HVAIBalanceFailure(kind, url, status, nullptr, &*body));
        });
    };
    // Lives for the process: answers may still arrive while it exits.
    static auto* queue = new fw::SerialQueue(QStringLiteral("com.brantlow.holvane.balance"));
    fw::HttpCallbacks callbacks;
    callbacks.deliver = queue->poster();
    callbacks.onResponse = [state](const fw::HttpResponse& r) {
        state->status = r.status;
        // A declared length is not a bound on what arrives, so onData counts the bytes as well.
        return r.expectedLength <= kBalanceBodyLimit;
    };
    callbacks.onData = [state, finish](const QByteArray& chunk) {
        if (state->finished) return;
        // Checked before appending, so the buffer never grows past the limit: 65000 bytes held and
        // a chunk of 1000 end the request.
        if (state->data.size() + chunk.size() > kBalanceBodyLimit)
            return finish(std::nullopt, 0, fw::Error(QStringLiteral("Lumbra.Balance"), 1, QStringLiteral("余额响应过大")));
        state->data.append(chunk);
    };
    callbacks.completion = [state, finish](fw::Result<fw::HttpResult> r) {
        // A cancelled transfer reports status 0, while another error keeps the status received
        // before it, which then appears in the message.
        if (!r) return finish(std::nullopt, r.error().code == fw::kURLErrorCancelled ? 0 : state->status, r.error());
        finish(state->data, r.value().response.status, std::nullopt);
    };
    // Started on the queue that delivers the callbacks, so state->task is set before any of them
    // can run and finish can cancel it.
    queue->sync([&] { state->task = fw::HttpClient::shared().start(std::move(get), std::move(callbacks)); });
}

void HVAIProviderBalance::fetch(const QVariantMap& connectionIn, bool refresh, Completion completion) {
    const QVariantMap connection = connectionIn;
    fw::DispatchQueue::main().async([this, connection, refresh, completion] {
        const QString adapter = HVAIBalanceAdapter(connection);
        if (adapter.isEmpty()) {
            return completion({{"unsupported", true},
                               {"error", Str(connection, QStringLiteral("balanceAdapter")) == QLatin1String("off")
                                             ? QStringLiteral("此连接已关闭余额查询。")
                                             : QStringLiteral("此服务商或鉴权方式暂无可用的余额接口；不影响模型连接。")}});
        }
        const QString key = HVAIConnections::secret(Str(connection, QStringLiteral("id")));
        if (key.isEmpty()) return completion({{"error", QStringLiteral("请先保存 API 密钥")}});
        // A change to any of these, the key included, leads to a new entry. Hashing keeps the key
        // itself out of the map.
        const QString cacheKey = fw::Sha256Hex(fw::JSON::write(QVariantList{
            Str(connection, QStringLiteral("id")), Str(connection, QStringLiteral("baseURL")),
            Str(connection, QStringLiteral("userAgent")), adapter, key}));
        const auto cached = cache_.constFind(cacheKey);
        if (!refresh && cached != cache_.cend()) {
            const double age = fw::TimeIntervalSince1970() - fw::Num(*cached, QStringLiteral("checkedAt"));
            // Failures are kept for 60 seconds and good answers for 300, so at an age of 120
            // seconds a balance is returned while an error is queried again.
            if (age < (cached->contains(QStringLiteral("error")) ? 60 : 300)) return completion(*cached);
        }
        // Also applies to a refresh: it skips the cache but joins a request already under way.
        if (pending_.contains(cacheKey)) {
            pending_[cacheKey].append(completion);
            return;
        }
        // Must come before the request, which may complete at once and then takes its waiters from
        // here.
        pending_.insert(cacheKey, {completion});
        request(connection, adapter, key, [this, cacheKey, adapter](std::optional<QVariantMap> result, std::optional<QVariantMap> failure) {
            // A failure starts from the cached record, so the last known amounts and their
            // updatedAt survive beneath the new error and the stale mark. checkedAt moves on with
            // every attempt and drives the cache age.
            QVariantMap record = result ? *result : cache_.value(cacheKey);
            const double now = fw::TimeIntervalSince1970();
            record.insert(QStringLiteral("checkedAt"), now);
            if (!result) {
                const QVariantMap entries = failure.value_or(QVariantMap{{"error", QStringLiteral("查询失败")}});
                for (auto it = entries.cbegin(); it != entries.cend(); ++it) record.insert(it.key(), it.value());
            }
            if (!record.contains(QStringLiteral("source"))) record.insert(QStringLiteral("source"), adapter);
            if (result) {
                record.insert(QStringLiteral("updatedAt"), now);
                for (const char* k : {"error", "stale", "unsupported", "apiCode", "networkCode"}) record.remove(QLatin1String(k));
            } else {
                record.insert(QStringLiteral("stale"), true);
            }
            cache_.insert(cacheKey, record);
            // The entry is removed before the callbacks run, so a fetch that follows is not queued
            // behind a finished request.
            const QList<Completion> waiting = pending_.take(cacheKey);
            for (const Completion& c : waiting) c(record);
        });
    });
}

}  // namespace hvai
