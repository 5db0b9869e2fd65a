/*
 * Turns a provider-neutral conversation, a connection record and a tool list into the JSON record
 * that one model round sends. HVAIRequestBody checks the model and the images, then walks the
 * messages once and writes each in the shape of the connection's wire protocol; Gemini leaves
 * early for HVAIGeminiRequest, which has a walk of its own. Both add the thinking effort after the
 * messages and the tools after that. No state outlives a call, and a failed check ends it with
 * nullopt instead of a shortened body.
 */
#include "App/AI/Providers/HVAIRequestBody.h"

#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"

namespace hvai {

namespace {

// The lists live on the heap behind references and are never destroyed, so code that still runs
// during static destruction at exit can read them. An image with a mime type not listed here fails
// the request instead of being dropped.
const QStringList& kImageTypes = *new QStringList{"image/png", "image/jpeg", "image/webp", "image/gif"};
const QStringList& kRoles = *new QStringList{"system", "user", "assistant", "tool"};

// The connection's own protocol id, or "chat" for a connection that names none. It can be a
// provider id such as "deepseek"; WireProtocol then gives the format that the branches below test.
QString ProtocolOf(const QVariantMap& connection) {
    const QString p = Str(connection, QStringLiteral("protocol"));
    return p.isEmpty() ? QStringLiteral("chat") : p;
}

bool AnyImages(const QVariantList& messages) {
    for (const QVariant& m : messages)
        if (m.typeId() == QMetaType::QVariantMap && !fw::Arr(m.toMap(), QStringLiteral("images")).isEmpty()) return true;
    return false;
}

QList<QVariantMap> ImageRecords(const QVariantMap& message) {
    QList<QVariantMap> out;
    for (const QVariant& image : fw::Arr(message, QStringLiteral("images")))
        if (image.typeId() == QMetaType::QVariantMap) out.append(image.toMap());
    return out;
}

// True only when protocol, model and connection id all equal those stored with the message.
// Signatures and encrypted reasoning mean something only to the service that issued them, so after
// a change of model or connection the message is rebuilt from its plain text and calls. The chat
// branch passes the connection's own protocol id, the Responses and Gemini code a fixed name.
bool SameProducer(const QVariantMap& message, const QString& protocol, const QString& model, const QVariantMap& connection) {
    return Str(message, QStringLiteral("providerProtocol")) == protocol &&
           Str(message, QStringLiteral("providerModel")) == model &&
           Str(message, QStringLiteral("providerConnectionID")) == Str(connection, QStringLiteral("id"));
}

QVariantMap CacheControl() { return {{"type", "ephemeral"}}; }

// Adds the chosen thinking level to the body in place, or leaves the body alone when the effort is
// empty or "auto". A level that HVAIReasoningOptions does not offer for this connection, such as
// one kept from another model, ends the request with error 5 and is not quietly ignored.
bool CheckEffort(QVariantMap& body, const QVariantMap& connection, const QString& message, fw::Error* error) {
    const QString effort = Str(connection, QStringLiteral("reasoningEffort"));
    if (effort.isEmpty() || effort == QLatin1String("auto")) return true;
    bool offered = false;
    for (const QVariant& o : HVAIReasoningOptions(connection))
        offered = offered || Str(o.toMap(), QStringLiteral("id")) == effort;
    if (!offered) return fw::fail(error, HVAIError(5, message));
    HVApplyThinking(body, connection, effort);
    return true;
}

}  // namespace

// Null and invalid values count as an empty record, and a scalar such as 5 gives "{}" as well, so
// the result parses as an object or an array. Sorted keys give equal arguments equal text from
// round to round.
QString JSONText(const QVariant& value) {
    const QVariant v = value.isValid() && !value.isNull() ? value : QVariant(QVariantMap());
    if (v.typeId() != QMetaType::QVariantMap && v.typeId() != QMetaType::QVariantList) return QStringLiteral("{}");
    fw::Error error;
    const QByteArray bytes = fw::JSON::write(v, fw::JSON::SortedKeys, &error);
    return bytes.isEmpty() ? QStringLiteral("{}") : QString::fromUtf8(bytes);
}

std::optional<QVariantMap> HVAIRequestBody(const QVariantList& messages, const QVariantMap& connection,
                                           const QVariantList& tools, bool stream, fw::Error* error) {
    if (!fw::IsString(connection.value(QStringLiteral("model"))) || Str(connection, QStringLiteral("model")).isEmpty()) {
        fw::fail(error, HVAIError(3, QStringLiteral("请先选择或填写模型 ID")));
        return std::nullopt;
    }
    const QString model = Str(connection, QStringLiteral("model"));
    // P is the connection's own protocol id and W the wire format it speaks. P serves provider
    // quirks and the match of replay data, W decides the shape of the body.
    const QString P = ProtocolOf(connection);
    const QString W = WireProtocol(P);
    if (!HVAIImagesAllowed(connection) && AnyImages(messages)) {
        fw::fail(error, HVAIError(32, QStringLiteral("当前模型已禁用图片，或当前服务声明不支持图片。请在模型能力中调整配置或选择支持图片的模型；原图片与会话保留。")));
        return std::nullopt;
    }
    // Cache marks need all four: the Anthropic format, the user default, the official host and no
    // tool probe. Another host that speaks the same format gets a plain body without
    // cache_control.
    const bool cache = W == QLatin1String("anthropic") && fw::Defaults::standard().boolean(kAnthropicCacheDefault) &&
                       LowerHost(Str(connection, QStringLiteral("baseURL"))) == hosts::kAnthropic &&
                       !connection.contains(QStringLiteral("_probeToolName"));
    // The model and image permission checks above have run by now, and the Gemini code relies on
    // them. stream is not passed on, because a Gemini body has no such field.
    if (W == QLatin1String("gemini")) return HVAIGeminiRequest(messages, connection, tools, error);

    QVariantMap body{{"model", model}, {"stream", stream}};
    if (W == QLatin1String("chat") && stream && !fw::Flag(connection, QStringLiteral("omitStreamUsage")))
        body.insert(QStringLiteral("stream_options"), QVariantMap{{"include_usage", true}});

    QVariantList items;
    // Filled only by the Anthropic branch, where the system prompt is a top-level field; chat and
    // Responses keep system messages among the items.
    QStringList systemTexts;
    // Counts base64 characters over all messages, not decoded bytes: the limit of 12582912
    // characters equals 9437184 bytes of image data.
    qint64 imageTotal = 0;
    const QString lowerModel = model.toLower();
    // Matches by protocol id or by the last path segment of the model: "vendor/DeepSeek-X" is
    // lowered and cut to "deepseek-x". Without a slash lastIndexOf gives -1, so mid(0) keeps the
    // whole name.
    const bool deepseek = P == QLatin1String("deepseek") ||
                          lowerModel.mid(lowerModel.lastIndexOf(QLatin1Char('/')) + 1).startsWith(QLatin1String("deepseek"));
    for (const QVariant& mv : messages) {
        if (mv.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap message = mv.toMap();
        const QString role = Str(message, QStringLiteral("role"));
        if (!kRoles.contains(role)) continue;
        const QVariantList calls = fw::Arr(message, QStringLiteral("tool_calls"));
        const QList<QVariantMap> images = ImageRecords(message);
        // Images are checked ahead of the protocol branches, which can then use mime and data as
        // they stand. The size is added before it is compared, so the image that crosses the limit
        // fails the request, while a total of exactly the limit passes.
        for (const QVariantMap& image : images) {
            const QString data = Str(image, QStringLiteral("data"));
            if (!kImageTypes.contains(Str(image, QStringLiteral("mime"))) || data.isEmpty() || !IsStrictBase64(data)) {
                fw::fail(error, HVAIError(4, QStringLiteral("图片附件格式无效")));
                return std::nullopt;
            }
            imageTotal += data.size();
            if (imageTotal > kImageBase64Limit) {
                fw::fail(error, HVAIError(4, QStringLiteral("图片附件超过 12 MB 编码上限，请减少图片")));
                return std::nullopt;
            }
        }
        const QString text = Str(message, QStringLiteral("content"));
        const auto dataURL = [](const QVariantMap& image) {
            return QStringLiteral("data:%1;base64,%2").arg(Str(image, QStringLiteral("mime")), Str(image, QStringLiteral("data")));
        };

        if (W == QLatin1String("chat")) {
            // content is a plain string until an image forces the list of parts; the text part
            // then comes first, even when the text is empty.
            QVariantMap item{{"role", role}, {"content", text}};
            if (!images.isEmpty()) {
                QVariantList parts{QVariantMap{{"type", "text"}, {"text", text}}};
                for (const QVariantMap& image : images)
                    parts.append(QVariantMap{{"type", "image_url"}, {"image_url", QVariantMap{{"url", dataURL(image)}}}});
                item.insert(QStringLiteral("content"), parts);
            }
            if (role == QLatin1String("tool"))
                item.insert(QStringLiteral("tool_call_id"), Str(message, QStringLiteral("tool_call_id")));
            // Reasoning that the stream decoder stored as "deepseek_reasoning" goes back as
            // reasoning_content, only to DeepSeek models and only with the assistant message they
            // produced. With several such items the last one wins.
            if (deepseek && role == QLatin1String("assistant") && SameProducer(message, P, model, connection)) {
                for (const QVariant& pi : fw::Arr(message, QStringLiteral("provider_items"))) {
                    const QVariantMap providerItem = fw::Dict(pi);
                    if (Str(providerItem, QStringLiteral("type")) == QLatin1String("deepseek_reasoning"))
                        item.insert(QStringLiteral("reasoning_content"), Str(providerItem, QStringLiteral("content")));
                }
            }
            // In this format the arguments travel as JSON text, not as an object, and a call
            // without arguments sends "{}".
            if (!calls.isEmpty()) {
                QVariantList out;
                for (const QVariant& cv : calls) {
                    const QVariantMap call = fw::Dict(cv);
                    out.append(QVariantMap{{"id", Str(call, QStringLiteral("id"))},
                                           {"type", "function"},
                                           {"function", QVariantMap{{"name", Str(call, QStringLiteral("name"))},
                                                                    {"arguments", JSONText(call.value(QStringLiteral("arguments")))}}}});
                }
                item.insert(QStringLiteral("tool_calls"), out);
            }
            items.append(item);
        } else if (W == QLatin1String("responses")) {
            // Reasoning items go in ahead of the text and the calls of their own turn. One without
            // encrypted_content is skipped: store is false further down, so the service keeps no
            // copy that the bare id could refer to.
            if (role == QLatin1String("assistant") && SameProducer(message, QStringLiteral("responses"), model, connection)) {
                for (const QVariant& pi : fw::Arr(message, QStringLiteral("provider_items"))) {
                    if (pi.typeId() != QMetaType::QVariantMap) continue;
                    const QVariantMap providerItem = pi.toMap();
                    if (Str(providerItem, QStringLiteral("type")) != QLatin1String("reasoning") ||
                        Str(providerItem, QStringLiteral("encrypted_content")).isEmpty())
                        continue;
                    items.append(QVariantMap{{"type", "reasoning"},
                                             {"id", Str(providerItem, QStringLiteral("id"))},
                                             {"summary", QVariantList()},
                                             {"encrypted_content", providerItem.value(QStringLiteral("encrypted_content"))}});
                }
            }
            // A tool result is an item of its own, tied to its call by call_id; continue keeps it
            // out of the message and call code below.
            if (role == QLatin1String("tool")) {
                items.append(QVariantMap{{"type", "function_call_output"},
                                         {"call_id", Str(message, QStringLiteral("tool_call_id"))},
                                         {"output", text}});
                continue;
            }
            // An assistant turn that holds only calls gets no message item, so no empty content
            // list is sent.
            if (!text.isEmpty() || !images.isEmpty()) {
                QVariantList parts;
                // Text the model wrote earlier has to be labelled output_text, while user and
                // system text is input_text.
                if (!text.isEmpty())
                    parts.append(QVariantMap{
                        {"type", role == QLatin1String("assistant") ? "output_text" : "input_text"}, {"text", text}});
                for (const QVariantMap& image : images)
                    parts.append(QVariantMap{{"type", "input_image"}, {"image_url", dataURL(image)}});
                items.append(QVariantMap{{"role", role}, {"content", parts}});
            }
            for (const QVariant& cv : calls) {
                const QVariantMap call = fw::Dict(cv);
                items.append(QVariantMap{{"type", "function_call"},
                                         {"call_id", Str(call, QStringLiteral("id"))},
                                         {"name", Str(call, QStringLiteral("name"))},
                                         {"arguments", JSONText(call.value(QStringLiteral("arguments")))}});
            }
        } else {  // anthropic
            if (role == QLatin1String("system")) {
                systemTexts.append(text);
                continue;
            }
            QString itemRole = role;
            QVariantList parts;
            if (role == QLatin1String("tool")) {
                itemRole = QStringLiteral("user");
                parts.append(QVariantMap{{"type", "tool_result"},
                                         {"tool_use_id", Str(message, QStringLiteral("tool_call_id"))},
                                         {"content", text}});
            } else {
                if (!text.isEmpty()) parts.append(QVariantMap{{"type", "text"}, {"text", text}});
                for (const QVariantMap& image : images)
                    parts.append(QVariantMap{{"type", "image"},
                                             {"source", QVariantMap{{"type", "base64"},
                                                                    {"media_type", Str(image, QStringLiteral("mime"))},
                                                                    {"data", Str(image, QStringLiteral("data"))}}}});
                // The input is sent as a JSON object here, not as text as in the other two
                // formats.
                for (const QVariant& cv : calls) {
                    const QVariantMap call = fw::Dict(cv);
                    parts.append(QVariantMap{{"type", "tool_use"},
                                             {"id", Str(call, QStringLiteral("id"))},
                                             {"name", Str(call, QStringLiteral("name"))},
                                             {"input", fw::Dict(call, QStringLiteral("arguments"))}});
                }
            }
            if (parts.isEmpty()) continue;
            // The mark goes on the last part before the merge below, so it stays at the end of
            // this message even when later parts of the same role are added behind it.
            if (cache && fw::Flag(message, QStringLiteral("_cacheBoundary"))) {
                QVariantMap last = parts.last().toMap();
                last.insert(QStringLiteral("cache_control"), CacheControl());
                parts.last() = last;
            }
            // Joins neighbours of one role so that the roles alternate. Two tool results after an
            // assistant turn with two calls become a single user message with two tool_result
            // parts, and a user text that follows lands there as the third part.
            if (!items.isEmpty() && Str(items.last().toMap(), QStringLiteral("role")) == itemRole) {
                QVariantMap last = items.last().toMap();
                QVariantList content = fw::Arr(last, QStringLiteral("content"));
                content += parts;
                last.insert(QStringLiteral("content"), content);
                items.last() = last;
            } else {
                items.append(QVariantMap{{"role", itemRole}, {"content", parts}});
            }
        }
    }
    body.insert(W == QLatin1String("responses") ? QStringLiteral("input") : QStringLiteral("messages"), items);
    if (W == QLatin1String("responses")) {
        // Nothing is stored on the server, so the encrypted reasoning has to come back in the
        // reply for the next round to send it again; include asks for it.
        body.insert(QStringLiteral("store"), false);
        if (lowerModel.startsWith(QLatin1String("gpt-5")) || lowerModel.startsWith(QLatin1String("o3")) ||
            lowerModel.startsWith(QLatin1String("o4-mini")))
            body.insert(QStringLiteral("reasoning"), QVariantMap{{"summary", "auto"}});
        body.insert(QStringLiteral("include"), QVariantList{"reasoning.encrypted_content"});
        body.insert(QStringLiteral("max_output_tokens"), qint64(16384));
    }
    if (W == QLatin1String("anthropic")) {
        // max_tokens is a required field of this API. The system string set here is the plain
        // form; with caching on, a list of blocks replaces it further down.
        body.insert(QStringLiteral("max_tokens"), qint64(4096));
        if (!systemTexts.isEmpty()) body.insert(QStringLiteral("system"), systemTexts.join(QStringLiteral("\n\n")));
    }
    if (!CheckEffort(body, connection, QStringLiteral("当前适配不包含所选思考档位，请刷新档位或在模型能力中调整接口"), error))
        return std::nullopt;
    // A probe makes the model call probe_ping through tool_choice. The choice is set inside the
    // tools branch, because forcing a tool is valid only when tools are sent with it.
    const bool probe = Str(connection, QStringLiteral("_probeToolName")) == QLatin1String("probe_ping");
    if (!tools.isEmpty() && HVAIToolsAllowed(connection)) {
        QVariantList out;
        for (const QVariant& tv : tools) {
            // One schema, three wrappings: chat nests it under function, Responses puts its fields
            // beside type and strict, and Anthropic takes parameters as input_schema. A tool
            // without a parameters record gets {"type": "object"} there, since input_schema is
            // required.
            const QVariantMap schema = fw::Dict(tv);
            if (W == QLatin1String("chat")) {
                out.append(QVariantMap{{"type", "function"}, {"function", schema}});
            } else if (W == QLatin1String("responses")) {
                QVariantMap entry = schema;
                entry.insert(QStringLiteral("type"), QStringLiteral("function"));
                entry.insert(QStringLiteral("strict"), false);
                out.append(entry);
            } else {
                const QVariant parameters = schema.value(QStringLiteral("parameters"));
                out.append(QVariantMap{
                    {"name", Str(schema, QStringLiteral("name"))},
                    {"description", Str(schema, QStringLiteral("description"))},
                    {"input_schema", parameters.typeId() == QMetaType::QVariantMap ? parameters
                                                                                    : QVariant(QVariantMap{{"type", "object"}})}});
            }
        }
        body.insert(QStringLiteral("tools"), out);
        if (probe) {
            if (W == QLatin1String("chat"))
                body.insert(QStringLiteral("tool_choice"),
                            QVariantMap{{"type", "function"}, {"function", QVariantMap{{"name", "probe_ping"}}}});
            else if (W == QLatin1String("responses"))
                body.insert(QStringLiteral("tool_choice"), QVariantMap{{"type", "function"}, {"name", "probe_ping"}});
            else
                body.insert(QStringLiteral("tool_choice"), QVariantMap{{"type", "tool"}, {"name", "probe_ping"}});
        }
    }
    // Replaces the joined system string by text blocks, because a cache mark has to sit on a
    // block.
    if (cache && !systemTexts.isEmpty()) {
        QVariantList blocks;
        bool split = false;
        for (const QString& text : systemTexts) {
            // Anthropic caches the prompt up to the mark, so the text from the snapshot marker on
            // is kept behind it. For "ABC" followed by the marker, at is 3: "ABC" becomes a block
            // with the mark and the rest a second block without one. A marker at position 0 is not
            // split, as the first block would be empty. Only one split is made; later texts get at
            // = -1 and stay whole.
            const qsizetype at = split ? -1 : text.indexOf(kSnapshotMarker);
            if (at > 0) {
                blocks.append(QVariantMap{{"type", "text"}, {"text", text.left(at)}, {"cache_control", CacheControl()}});
                blocks.append(QVariantMap{{"type", "text"}, {"text", text.mid(at)}});
                split = true;
            } else if (!text.isEmpty()) {
                blocks.append(QVariantMap{{"type", "text"}, {"text", text}});
            }
        }
        // With no split the mark goes on the last block, so the whole system text forms the cached
        // prefix.
        if (!split && !blocks.isEmpty()) {
            QVariantMap last = blocks.last().toMap();
            last.insert(QStringLiteral("cache_control"), CacheControl());
            blocks.last() = last;
        }
        if (!blocks.isEmpty()) body.insert(QStringLiteral("system"), blocks);
    }
    return body;
}

// Messages must come in conversation order, since the assistant turns fill names and nativeIDs and
// the tool results after them read both.
std::optional<QVariantMap> HVAIGeminiRequest(const QVariantList& messages, const QVariantMap& connection,
                                             const QVariantList& tools, fw::Error* error) {
    QVariantList contents;
    QVariantList systemParts;
    // Call id to tool name. Gemini wants the name on a tool result, while the lookup starts from
    // the tool message's call id alone.
    QMap<QString, QString> names;
    // Call id to the id that Gemini itself gave. Ids made up by the stream decoder have no entry
    // here, so they are not sent to Gemini.
    QMap<QString, QString> nativeIDs;
    qint64 imageTotal = 0;
    const QString model = Str(connection, QStringLiteral("model"));
    for (const QVariant& mv : messages) {
        if (mv.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap message = mv.toMap();
        const QString role = Str(message, QStringLiteral("role"));
        const QString text = Str(message, QStringLiteral("content"));
        if (role == QLatin1String("system")) {
            if (!text.isEmpty()) systemParts.append(QVariantMap{{"text", text}});
            continue;
        }
        if (role != QLatin1String("user") && role != QLatin1String("assistant") && role != QLatin1String("tool")) continue;
        QVariantList parts;
        // Becomes true when stored Gemini parts stand for this turn; its text, images and calls
        // are then not added a second time.
        bool replayed = false;
        if (role == QLatin1String("assistant")) {
            for (const QVariant& cv : fw::Arr(message, QStringLiteral("tool_calls")))
                if (cv.typeId() == QMetaType::QVariantMap)
                    names.insert(Str(cv.toMap(), QStringLiteral("id")), Str(cv.toMap(), QStringLiteral("name")));
            // The stored parts go back in place of rebuilt ones because they hold the
            // thoughtSignature values, which the plain message fields lack. The four copied keys
            // are the same ones the stream decoder keeps.
            if (SameProducer(message, QStringLiteral("gemini"), model, connection)) {
                for (const QVariant& pi : fw::Arr(message, QStringLiteral("provider_items"))) {
                    const QVariantMap providerItem = fw::Dict(pi);
                    if (Str(providerItem, QStringLiteral("type")) != QLatin1String("gemini_content") ||
                        providerItem.value(QStringLiteral("parts")).typeId() != QMetaType::QVariantList)
                        continue;
                    for (const QVariant& part : providerItem.value(QStringLiteral("parts")).toList()) {
                        if (part.typeId() != QMetaType::QVariantMap) continue;
                        QVariantMap copy;
                        for (const char* key : {"text", "thought", "thoughtSignature", "functionCall"})
                            if (part.toMap().contains(QLatin1String(key)))
                                copy.insert(QLatin1String(key), part.toMap().value(QLatin1String(key)));
                        if (!copy.isEmpty()) parts.append(copy);
                    }
                    for (const QVariant& c : fw::Arr(providerItem, QStringLiteral("calls"))) {
                        const QVariantMap call = fw::Dict(c);
                        const QString native = Str(call, QStringLiteral("nativeID"));
                        if (!native.isEmpty()) nativeIDs.insert(Str(call, QStringLiteral("id")), native);
                    }
                }
                // Judged by the parts and not by the match, so a turn of the same producer without
                // usable stored content is still rebuilt from its plain fields.
                replayed = !parts.isEmpty();
            }
        }
        if (role == QLatin1String("tool")) {
            const QString callID = Str(message, QStringLiteral("tool_call_id"));
            const QString name = names.value(callID);
            // A result whose call is in no earlier assistant turn has no name to send, so the
            // request stops here.
            if (name.isEmpty()) {
                fw::fail(error, HVAIError(30, QStringLiteral("Gemini 工具结果缺少对应调用名称，请新建会话后重试")));
                return std::nullopt;
            }
            // The response field must be an object. The text {"ok": true} is sent as parsed, while
            // [1,2] or plain words go out as the string under "result".
            const QVariant parsed = fw::JSON::read(text.toUtf8());
            const QVariant response =
                parsed.typeId() == QMetaType::QVariantMap ? parsed : QVariant(QVariantMap{{"result", text}});
            QVariantMap functionResponse{{"name", name}, {"response", response}};
            if (nativeIDs.contains(callID)) functionResponse.insert(QStringLiteral("id"), nativeIDs.value(callID));
            parts.append(QVariantMap{{"functionResponse", functionResponse}});
        } else if (!replayed) {
            if (!text.isEmpty()) parts.append(QVariantMap{{"text", text}});
            for (const QVariantMap& image : ImageRecords(message)) {
                const QString data = Str(image, QStringLiteral("data"));
                imageTotal += data.size();
                if (!kImageTypes.contains(Str(image, QStringLiteral("mime"))) || !IsStrictBase64(data) ||
                    imageTotal > kImageBase64Limit) {
                    fw::fail(error, HVAIError(4, QStringLiteral("图片格式或编码大小无效")));
                    return std::nullopt;
                }
                parts.append(QVariantMap{
                    {"inlineData", QVariantMap{{"mimeType", Str(image, QStringLiteral("mime"))}, {"data", data}}}});
            }
            for (const QVariant& cv : fw::Arr(message, QStringLiteral("tool_calls"))) {
                const QVariantMap call = fw::Dict(cv);
                const QVariant args = call.value(QStringLiteral("arguments"));
                // Arguments must be a record here; a missing one is an error and does not fall
                // back to an empty object.
                if (Str(call, QStringLiteral("name")).isEmpty() || args.typeId() != QMetaType::QVariantMap) {
                    fw::fail(error, HVAIError(30, QStringLiteral("工具调用格式有误")));
                    return std::nullopt;
                }
                parts.append(QVariantMap{{"functionCall", QVariantMap{{"name", Str(call, QStringLiteral("name"))}, {"args", args}}}});
            }
        }
        if (parts.isEmpty()) continue;
        const QString geminiRole = role == QLatin1String("assistant") ? QStringLiteral("model") : QStringLiteral("user");
        // Neighbours of one role are merged, so the results of parallel calls reach Gemini
        // together in one user turn.
        if (!contents.isEmpty() && Str(contents.last().toMap(), QStringLiteral("role")) == geminiRole) {
            QVariantMap last = contents.last().toMap();
            QVariantList existing = fw::Arr(last, QStringLiteral("parts"));
            existing += parts;
            last.insert(QStringLiteral("parts"), existing);
            contents.last() = last;
        } else {
            contents.append(QVariantMap{{"role", geminiRole}, {"parts", parts}});
        }
    }
    QVariantMap body{{"contents", contents}, {"generationConfig", QVariantMap{{"maxOutputTokens", qint64(4096)}}}};
    if (!systemParts.isEmpty()) body.insert(QStringLiteral("systemInstruction"), QVariantMap{{"parts", systemParts}});
    if (!CheckEffort(body, connection, QStringLiteral("当前 Gemini 适配不包含所选思考档位，请刷新档位或调整接口"), error))
        return std::nullopt;
    if (!tools.isEmpty() && HVAIToolsAllowed(connection)) {
        QVariantList declarations;
        for (const QVariant& tv : tools) {
            // take removes parameters while it hands over the value, so the schema goes out under
            // parametersJsonSchema alone. A tool without parameters stays as it is.
            QVariantMap schema = fw::Dict(tv);
            if (schema.contains(QStringLiteral("parameters")))
                schema.insert(QStringLiteral("parametersJsonSchema"), schema.take(QStringLiteral("parameters")));
            declarations.append(schema);
        }
        body.insert(QStringLiteral("tools"), QVariantList{QVariantMap{{"functionDeclarations", declarations}}});
        // Mode ANY makes a function call compulsory, and the list of allowed names narrows it to
        // probe_ping.
        if (Str(connection, QStringLiteral("_probeToolName")) == QLatin1String("probe_ping"))
            body.insert(QStringLiteral("toolConfig"),
                        QVariantMap{{"functionCallingConfig",
                                     QVariantMap{{"mode", "ANY"}, {"allowedFunctionNames", QVariantList{"probe_ping"}}}}});
    }
    return body;
}

}  // namespace hvai
