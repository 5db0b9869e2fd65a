/*
 * Turns the bytes received so far into a request record, a refusal status or a wish for more
 * input. Nothing is kept between calls: each one starts again at the first byte, so the caller
 * must pass the whole buffer every time. The head is checked completely before the body is
 * considered, and malformed input is refused rather than repaired.
 */
#include "App/Remote/LBRemoteRequest.h"

#include "Platform/Foundation/JSON.h"

#include <QSet>
#include <QString>

namespace lb {
namespace {

// Counts the bytes up to and including the blank line.
constexpr qsizetype kHeadLimit = 16384;
constexpr qsizetype kTargetLimit = 2048;

const QSet<QString>& acceptedMethods() {
    static const QSet<QString> methods{"GET",  "HEAD",   "POST", "OPTIONS", "PROPFIND", "PUT",
                                       "MKCOL", "MOVE", "COPY", "DELETE",  "LOCK",     "UNLOCK"};
    return methods;
}

// Consulted for a positive Content-Length only, so DELETE with "Content-Length: 0" still passes.
bool mayCarryBody(const QString& method) {
    return method == QLatin1String("POST") || method == QLatin1String("PUT") ||
           method == QLatin1String("PROPFIND") || method == QLatin1String("LOCK");
}

// The two paths are compared with the whole target, query included, and come before the method;
// what matches nothing gets 8 KiB.
qint64 bodyLimit(const QString& method, const QString& target) {
    if (target == QLatin1String("/api/v1/workspace")) return 2097152;
    if (target == QLatin1String("/api/v1/vuze/reply")) return 4194304;
    if (method == QLatin1String("PUT")) return 8388608;
    return 8192;
}

bool hasControl(const QByteArray& text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without the cast.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

LBRemoteRequest refuse(unsigned* status, unsigned code) {
    *status = code;
    return {};
}

}  // namespace

LBRemoteRequest LBRemoteParseRequest(const QByteArray& bytes, bool* complete, unsigned* status, bool* awaitsContinue) {
    bool ignoredComplete, ignoredContinue;
    unsigned ignoredStatus;
    if (!complete) complete = &ignoredComplete;
    if (!status) status = &ignoredStatus;
    if (!awaitsContinue) awaitsContinue = &ignoredContinue;
    *complete = false;
    *status = 0;
    *awaitsContinue = false;

    const qsizetype blank = bytes.indexOf("\r\n\r\n");
    // Without a blank line the head is incomplete; the limit keeps the buffer from growing without
    // end.
    if (blank < 0) return bytes.size() > kHeadLimit ? refuse(status, 431) : LBRemoteRequest{};
    const qsizetype headEnd = blank + 4;
    if (headEnd > kHeadLimit) return refuse(status, 431);

    const QByteArray head = bytes.left(blank);
    // Past this loop the head is ASCII without NUL, so the Latin-1 conversions below lose nothing.
    for (char c : head)
        if (c == 0 || static_cast<unsigned char>(c) > 127) return refuse(status, 400);

    const QList<QByteArray> lines = head.split('\n');
    // Every line but the last must have ended in CR LF; a bare LF is a fault.
    QList<QByteArray> clean;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (i + 1 < lines.size()) {
            if (!line.endsWith('\r')) return refuse(status, 400);
            line.chop(1);
        }
        if (line.contains('\r')) return refuse(status, 400);
        clean.append(line);
    }

    const QList<QByteArray> request = clean.first().split(' ');
    // Two spaces in a row produce an extra empty field and are refused.
    if (request.size() != 3) return refuse(status, 400);
    const QString method = QString::fromLatin1(request[0]);
    const QByteArray target = request[1];
    if (hasControl(target) || request[2] != "HTTP/1.1" || !target.startsWith('/') || target.size() > kTargetLimit)
        return refuse(status, 400);
    if (!acceptedMethods().contains(method)) return refuse(status, 405);

    QVariantMap headers;
    for (qsizetype i = 1; i < clean.size(); ++i) {
        const QByteArray& line = clean[i];
        const qsizetype colon = line.indexOf(':');
        if (colon < 1) return refuse(status, 400);
        const QByteArray name = line.left(colon).toLower();
        // A space before the colon or an underscore in the name fails here.
        for (char c : name)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return refuse(status, 400);
        const QByteArray value = line.mid(colon + 1).trimmed();
        const QString key = QString::fromLatin1(name);
        // Names are lower-cased first, so "Host" and "host" collide. Refusing repeats leaves no
        // doubt which Content-Length or Cookie counts.
        if (headers.contains(key)) return refuse(status, 400);
        if (hasControl(value)) return refuse(status, 400);
        headers.insert(key, QString::fromLatin1(value));
    }

    // Without transfer codings, Content-Length alone decides where the body ends.
    if (headers.value("host").toString().isEmpty() || headers.contains("transfer-encoding") ||
        headers.contains("upgrade"))
        return refuse(status, 400);
    // curl and WebDAV clients ask before they send a large body; the only
    // expectation HTTP/1.1 defines is answered, any other is refused.
    const bool expectsContinue = headers.contains("expect");
    if (expectsContinue && headers.value("expect").toString().compare("100-continue", Qt::CaseInsensitive) != 0)
        return refuse(status, 417);

    qint64 length = 0;
    if (headers.contains("content-length")) {
        const QString text = headers.value("content-length").toString();
        // Eight digits at most, so toLongLong() cannot overflow.
        if (text.isEmpty() || text.size() > 8) return refuse(status, 400);
        for (QChar c : text)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return refuse(status, 400);
        length = text.toLongLong();
    }
    // Judged by the declared length, so an oversized upload is refused before its body arrives.
    if (length > bodyLimit(method, QString::fromLatin1(target))) return refuse(status, 413);
    if (length > 0 && !mayCarryBody(method)) return refuse(status, 400);

    const qint64 total = headEnd + length;
    if (bytes.size() < total) {
        *awaitsContinue = expectsContinue && bytes.size() == headEnd && length > 0;
        return {};
    }
    // Bytes after the body would belong to a second request, which a connection does not get.
    if (bytes.size() > total) return refuse(status, 400);
    *complete = true;
    return {{"method", method},
            {"path", QString::fromLatin1(target)},
            {"headers", headers},
            {"body", bytes.mid(headEnd, length)}};
}

LBRemoteReply LBRemoteResponse(int status, const QVariantMap& object) {
    fw::Error error;
    QByteArray body = fw::JSON::write(object, fw::JSON::None, &error);
    return {{"status", status}, {"type", QStringLiteral("application/json; charset=utf-8")}, {"body", body}};
}

}  // namespace lb
