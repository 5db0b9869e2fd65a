#pragma once
// Error values: a string domain per module, an integer code, the
// user-facing sentence and optional extra information. Failing functions
// return false or an empty value and fill an Error* out-parameter (which
// may be null); asynchronous operations hand a Result or an Error to their
// completion.

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>

namespace fw {

struct Error {
    QString domain;
    qint64 code = 0;
    QString message;       // the localized description shown to the user
    QVariantMap userInfo;

    Error() = default;
    Error(QString d, qint64 c, QString m, QVariantMap info = {})
        : domain(std::move(d)), code(c), message(std::move(m)), userInfo(std::move(info)) {}

    bool isNull() const { return domain.isEmpty() && code == 0 && message.isEmpty(); }
    explicit operator bool() const { return !isNull(); }
    const QString& localizedDescription() const { return message; }
    bool is(const QString& d, qint64 c) const { return domain == d && code == c; }
    // "Domain(code): message" for logs and test failure output.
    QString describe() const { return QStringLiteral("%1(%2): %3").arg(domain).arg(code).arg(message); }
};

// The sentence for a system error number, in the app's language (the C
// library's own texts are English); unknown numbers keep the library's
// text after their number.
QString ErrnoText(int err);

// Fills *out when the caller asked for the error; always returns false so
// failing paths can `return fail(error, ...)`.
inline bool fail(Error* out, const QString& domain, qint64 code, const QString& message,
                 const QVariantMap& userInfo = {}) {
    if (out) *out = Error(domain, code, message, userInfo);
    return false;
}
inline bool fail(Error* out, const Error& e) {
    if (out) *out = e;
    return false;
}

// The outcome an asynchronous operation passes to its completion: either a
// value or an error, never both.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error error) : error_(std::move(error)) {}  // NOLINT
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return *value_; }
    T& value() { return *value_; }
    const Error& error() const { return error_; }
private:
    std::optional<T> value_;
    Error error_;
};

template <class T>
using Completion = std::function<void(Result<T>)>;

}  // namespace fw
