#pragma once
// The small pure functions every model request depends on before a byte is
// sent: the error constructor of the agent's request domain, the request
// URL of a connection with its HTTPS rule, the local-network test that may
// relax it, User-Agent and custom header validation, model-list page
// normalisation and the redaction of probe diagnostics.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Records.h"

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kAIErrorDomain = QStringLiteral("Holvane.AI");

// A new error in "Holvane.AI". No message gives "AI 请求失败"; an empty text
// stays an empty description.
fw::Error HVAIError(qint64 code, std::optional<QString> message = std::nullopt);

// A text field: the value when it is a string, else "".
using fw::Str;

// The wire protocol of a protocol id (the catalog's answer, else the id).
QString WireProtocol(const QString& protocolID);

// The provider rows the connection editor offers.
QVariantList HVAIProtocolCatalog();

// The request URL of a connection: the chat URL of its wire protocol, or the
// model-list URL. Invalid URL (and the error) when the connection cannot
// form one (codes 1 to 3).
QUrl HVAIEndpoint(const QVariantMap& connection, bool modelList, fw::Error* error = nullptr);

// A host name or address on the device or the local network.
bool LocalHost(const QString& host);

// The User-Agent to send ("" when the connection has none), or nullopt with
// an error of code 4.
std::optional<QString> HVAIUserAgent(const QVariantMap& connection, fw::Error* error = nullptr);

// The accepted custom headers (name as typed → value), or nullopt with an
// error of code 5. An invalid QVariant gives an empty record.
std::optional<QVariantMap> HVAIValidatedCustomHeaders(const QVariant& headers, fw::Error* error = nullptr);

// One decoded model-list reply as a record whose `data` is the model array
// when the reply carries one.
QVariantMap HVAIModelPage(const QVariant& reply);

// Diagnostics reduced to the allowed keys, credentials redacted and texts
// cut. A non-record gives an empty record.
QVariantMap HVAISanitizeProbeDiagnostics(const QVariant& diagnostics, const QString& secret);

// Strict Base64: the alphabet with "=" padding only, no white space.
bool IsStrictBase64(const QString& text, QByteArray* decoded = nullptr);

// The lower-cased host of a URL text (trimmed), "" when none.
QString LowerHost(const QString& urlText);

}  // namespace hvai
