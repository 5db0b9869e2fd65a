/*
 * Reduces stored session messages to what may go into a model request. WireMessage keeps a fixed
 * set of fields, and ReplayMessage then decides whether the provider's own reasoning items may be
 * sent back. They are kept only if the message was produced by the same connection, protocol and
 * model as the current one; otherwise the items and their stamps are removed and the bytes saved
 * are counted.
 */
#include "App/AI/Context/HVAIContextProjection.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "Platform/Foundation/Records.h"

#include <QStringList>

namespace hvai {

using context::EncodedSize;
using context::Text;

QVariantMap WireMessage(const QVariantMap& message) {
    // This is an allow list: a field added to stored messages stays local until it is named here.
    // A listed key is copied even if its value is empty.
    static const QStringList& keys = *new QStringList{"role",          "content",          "tool_calls",           "tool_call_id",
                                  "provider_items", "providerProtocol", "providerModel",        "providerConnectionID",
                                  "images"};
    QVariantMap wire;
    for (const QString& key : keys)
        if (message.contains(key)) wire.insert(key, message.value(key));
    return wire;
}

namespace {

bool NamesDeepSeek(const QString& model) {
    const QString lower = model.toLower();
    // Compares the part after the last slash, so "vendor/DeepSeek-Chat" matches. Without a slash
    // lastIndexOf gives -1 and the whole name is used.
    return lower.mid(lower.lastIndexOf(QLatin1Char('/')) + 1).startsWith(QLatin1String("deepseek"));
}

}  // namespace

QVariantMap ReplayMessage(const QVariantMap& message, const std::optional<QVariantMap>& connection, qint64* omitted) {
    QVariantMap wire = WireMessage(message);
    // With no connection to compare against, the stamps and items stay in the copy.
    if (!connection) return wire;
    static const QStringList& stamps = *new QStringList{"provider_items", "providerProtocol", "providerModel", "providerConnectionID"};
    bool stamped = false;
    for (const QString& key : stamps) stamped = stamped || wire.contains(key);
    // Messages without any stamp leave early, which also saves encoding them twice for the byte
    // count.
    if (!stamped) return wire;

    QString protocol = Text(connection->value(QStringLiteral("protocol")));
    // The default is filled in before the comparison below, so a message stamped "chat" matches a
    // connection that names no protocol.
    if (protocol.isEmpty()) protocol = QStringLiteral("chat");
    const QString wireProtocol = HVAIWireProtocol(protocol);
    const QString model = Text(connection->value(QStringLiteral("model")));
    QVariantList replay;
    // The stamp is compared with the configured protocol and not with the wire protocol, so two
    // protocols that share a wire format still don't exchange items.
    if (Text(wire.value(QStringLiteral("providerProtocol"))) == protocol &&
        Text(wire.value(QStringLiteral("providerModel"))) == model &&
        Text(wire.value(QStringLiteral("providerConnectionID"))) == Text(connection->value(QStringLiteral("id"))) &&
        Text(wire.value(QStringLiteral("role"))) == QLatin1String("assistant")) {
        for (const QVariant& v : fw::Arr(wire, QStringLiteral("provider_items"))) {
            if (v.typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap item = v.toMap();
            const QString type = Text(item.value(QStringLiteral("type")));
            if (wireProtocol == QLatin1String("gemini")) {
                if (type == QLatin1String("gemini_content") &&
                    item.value(QStringLiteral("parts")).typeId() == QMetaType::QVariantList)
                    replay.append(item);
            } else if (wireProtocol == QLatin1String("responses")) {
                // A reasoning item without encrypted content is dropped. The others are rebuilt
                // from known fields with an empty summary, so extra stored fields are not sent.
                const QString content = Text(item.value(QStringLiteral("encrypted_content")));
                if (type == QLatin1String("reasoning") && !content.isEmpty())
                    replay.append(QVariantMap{{QStringLiteral("type"), QStringLiteral("reasoning")},
                                              {QStringLiteral("id"), Text(item.value(QStringLiteral("id")))},
                                              {QStringLiteral("summary"), QVariantList{}},
                                              {QStringLiteral("encrypted_content"), content}});
            } else if (wireProtocol == QLatin1String("chat") &&
                       (protocol == QLatin1String("deepseek") || NamesDeepSeek(model))) {
                if (type == QLatin1String("deepseek_reasoning"))
                    replay.append(QVariantMap{{QStringLiteral("type"), QStringLiteral("deepseek_reasoning")},
                                              {QStringLiteral("content"), Text(item.value(QStringLiteral("content")))}});
            }
        }
    }
    const qsizetype before = EncodedSize(wire);
    // The stamps stay as long as at least one item survives; otherwise all four keys go together
    // and no stamp is left without items.
    if (!replay.isEmpty()) {
        wire.insert(QStringLiteral("provider_items"), replay);
    } else {
        for (const QString& key : stamps) wire.remove(key);
    }
    const qsizetype after = EncodedSize(wire);
    // Adds to the caller's counter, so one variable can sum over many messages. A rebuilt item can
    // be larger than the stored one, and such growth is not subtracted.
    if (omitted && after < before) *omitted += before - after;
    return wire;
}

}  // namespace hvai
