/*
 * Turns the bytes of a streamed reply, or one whole reply object, into a sequence of events: text,
 * summaries, usage, provider items, tool calls and a closing done or error. appendData cuts the
 * bytes into server-sent-event lines, dispatchFrame joins them into a JSON object, acceptJSON
 * applies the limits and parseJSON picks the parser of the wire format. Tool calls gather in
 * calls_ under a key and leave only from complete(), after all of them were checked. Once ended_
 * is set, further input is ignored. finish() belongs after the last chunk and decides whether the
 * stream was cut off.
 */
#include "App/AI/Providers/HVAIStreamDecoder.h"

#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"


#include <algorithm>
#include <cmath>

namespace hvai {

using fw::Str;

namespace {

const QString kInterrupted = QStringLiteral("连接已中断，响应尚未完整结束；已有修改不会自动重放");

bool IsMap(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; }

// A number or numeric text as a number; anything else (and absence) as 0.
double NumberOf(const QVariant& v) {
    if (fw::IsNumber(v)) return v.toDouble();
    if (fw::IsString(v)) return v.toString().toDouble();
    return 0;
}

// A whole number that a qint64 holds exactly. Converting any other double
// (1e300 from a hostile or broken peer, say) to an integer is undefined.
bool IsWholeInt64(double d) {
    // The upper bound is exclusive because 2^63 is one more than a qint64 holds, while -2^63 is
    // its smallest value and fits.
    return std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// A member used as a key: text as is, a number as decimal digits.
QString KeyText(const QVariant& v) {
    if (fw::IsString(v)) return v.toString();
    if (fw::IsNumber(v)) {
        const double d = v.toDouble();
        // An index of 3 and an index of "3" both give the key "3", so fragments that differ only
        // in type meet in one entry. For other numbers 17 digits are enough to tell two doubles
        // apart.
        if (IsWholeInt64(d)) return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    return {};
}

}  // namespace

// Finds the reasoning text that a chat delta offers for display. The first non-empty of four plain
// fields wins and ends the search, so a service that fills two of them with the same text is not
// shown twice; only without them are the reasoning_details records joined. Text beyond the budget
// sets overflow and returns nothing, never a cut piece, and parseChat then fails the reply.
QString HVAIVisibleReasoningText(const QVariant& delta, qint64 budget, bool* overflow) {
    *overflow = false;
    if (!IsMap(delta)) return {};
    const QVariantMap d = delta.toMap();
    for (const char* key : {"reasoning_content", "reasoning", "reasoning_text", "thinking"}) {
        const QString text = Str(d, QLatin1String(key));
        if (text.isEmpty()) continue;
        if (text.size() > budget) {
            *overflow = true;
            return {};
        }
        return text;
    }
    QString collected;
    for (const QVariant& element : fw::Arr(d, QStringLiteral("reasoning_details"))) {
        if (!IsMap(element)) continue;
        const QVariantMap e = element.toMap();
        const QString type = Str(e, QStringLiteral("type"));
        QString part;
        if (type == QLatin1String("reasoning.text")) part = Str(e, QStringLiteral("text"));
        else if (type == QLatin1String("reasoning.summary")) {
            part = Str(e, QStringLiteral("summary"));
            if (part.isEmpty()) part = Str(e, QStringLiteral("text"));
        }
        // Compared with what is left: with a budget of 10 and 7 characters collected, a part of 4
        // exceeds the remaining 3.
        if (part.size() > budget - collected.size()) {
            *overflow = true;
            return {};
        }
        collected += part;
    }
    return collected;
}

QString ResponsesFailure(const QVariantMap& response) {
    const QVariant details = response.value(QStringLiteral("incomplete_details"));
    const QVariant error = response.value(QStringLiteral("error"));
    const QString reason = IsMap(details) ? Str(details.toMap(), QStringLiteral("reason")) : QString();
    const QString code = IsMap(error) ? Str(error.toMap(), QStringLiteral("code")) : QString();
    if (reason == QLatin1String("max_output_tokens"))
        return QStringLiteral("Responses 输出额度已耗尽（包含模型思考和正文），本轮工具未执行。可降低思考强度或拆分任务后继续；已完成的操作不会自动重放。");
    if (reason == QLatin1String("content_filter"))
        return QStringLiteral("Responses 服务端因内容过滤提前结束，本轮工具未执行；请调整请求内容。");
    QString detail = QStringLiteral("服务端未提供原因");
    const QString candidate = reason.isEmpty() ? code : reason;
    // Service text is quoted only when it has at most 80 characters, all of them ASCII letters,
    // digits, "_", "-", "." or spaces. "rate_limit_exceeded" passes; a text with a colon or a line
    // break leaves the neutral wording in detail.
    bool plain = !candidate.isEmpty() && candidate.size() <= 80;
    for (QChar c : candidate) {
        const ushort u = c.unicode();
        plain = plain && ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                          u == '-' || u == '.' || u == ' ');
    }
    if (plain) detail = candidate;
    QString status = Str(response, QStringLiteral("status"));
    if (status.isEmpty()) status = QStringLiteral("未完成状态");
    return QStringLiteral("Responses 服务端返回 %1（%2），本轮工具未执行。可检查供应商日志或切换其支持的 Chat Completions 协议；不会自动重试扣费。")
        .arg(status, detail);
}

HVAIStreamDecoder::HVAIStreamDecoder(QString protocol, EventHandler event)
    : protocol_(std::move(protocol)), event_(std::move(event)) {
    // Reads the member, since the parameter was already moved from in the initialiser list. wire_
    // picks the parser and the rule for a proper end of the stream.
    wire_ = HVAIWireProtocol(protocol_);
}

void HVAIStreamDecoder::text(const QString& t) {
    if (!t.isEmpty()) post({{"type", "text"}, {"text", t}});
}

void HVAIStreamDecoder::summary(const QString& t) {
    if (!t.isEmpty()) post({{"type", "analysis_summary"}, {"text", t}});
}

// ended_ is tested first and set before the event is posted, so a reply has one closing event at
// most. Tool calls gathered so far are not emitted after this.
void HVAIStreamDecoder::fail(const QString& message) {
    if (ended_) return;
    ended_ = true;
    post({{"type", "error"}, {"message", message}});
}

void HVAIStreamDecoder::appendData(const QByteArray& chunk) {
    if (ended_) return;
    bytes_ += chunk.size();
    if (bytes_ > kStreamReplyLimit) return fail(QStringLiteral("响应超过 16 MB 限制，已停止接收"));
    // Bytes already read stay in front of head_ until they make up half of the buffer. With 100
    // bytes and head_ at 60, 60 are dropped and 40 move; since no more bytes move than are
    // dropped, the total work stays in proportion to the input.
    if (head_ > 0 && head_ >= buffer_.size() / 2) {
        buffer_.remove(0, head_);
        head_ = 0;
    }
    buffer_.append(chunk);
    // Bounds the unread rest, so a stream without line ends cannot grow the buffer on and on. The
    // new chunk counts in full, because no line of it has been taken yet.
    if (buffer_.size() - head_ > kStreamEventLimit) return fail(QStringLiteral("单个流事件超过 1 MB 限制"));
    while (head_ < buffer_.size() && !ended_) {
        const char* begin = buffer_.constData() + head_;
        const char* end = buffer_.constData() + buffer_.size();
        const char* p = begin;
        while (p < end && *p != '\r' && *p != '\n') ++p;
        if (p == end) break;
        if (*p == '\r' && p + 1 == end) break;  // maybe the first half of CR LF
        const QByteArray line(begin, p - begin);
        // p[1] can be read here because a CR as the last byte has already left the loop. CR LF
        // must be taken as one: a left-over LF would count as an empty line and end the frame
        // early.
        qsizetype consumed = (p - begin) + 1;
        if (*p == '\r' && p[1] == '\n') ++consumed;
        head_ += consumed;
        // Decoded by the line and not by the chunk, since a chunk can end within a multi-byte
        // character.
        const std::optional<QString> decoded = fw::Text::decodeUTF8(line);
        if (!decoded) return fail(QStringLiteral("服务返回了无效 UTF-8 数据"));
        const QString& text = *decoded;
        // An empty line closes a frame. Lines other than data:, such as event: or comments, are
        // dropped; the parsers read the event type from the JSON instead. One space after the
        // colon belongs to the format, further ones to the payload.
        if (text.isEmpty()) {
            dispatchFrame();
        } else if (text.startsWith(QLatin1String("data:"))) {
            QString payload = text.mid(5);
            if (payload.startsWith(QLatin1Char(' '))) payload.remove(0, 1);
            dataLines_.append(payload);
        }
    }
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
}

void HVAIStreamDecoder::dispatchFrame() {
    // Blank lines with no data before them, as after a keep-alive comment, make no frame.
    if (dataLines_.isEmpty()) return;
    const QString joined = dataLines_.join(QLatin1Char('\n'));
    dataLines_.clear();
    // The closing mark of chat streams counts only after a finish_reason; without one the reply
    // was cut off and its calls may be incomplete. In the other formats it is an error.
    if (joined == QLatin1String("[DONE]")) {
        if (wire_ == QLatin1String("chat") && sawFinish_) complete();
        else fail(QStringLiteral("模型响应提前结束，尚未收到完整结束标记"));
        return;
    }
    const QVariant parsed = fw::JSON::read(joined.toUtf8());
    if (!IsMap(parsed)) return fail(QStringLiteral("流式响应包含无效 JSON"));
    acceptJSON(parsed.toMap());
}

void HVAIStreamDecoder::acceptJSON(const QVariantMap& object) {
    if (ended_) return;
    ++frames_;
    if (frames_ > kStreamFrameLimit || calls_.size() > kStreamCallLimit || reasoning_.size() > kStreamReasoningLimit)
        return fail(QStringLiteral("响应事件或工具数量超过本轮限制"));
    parseJSON(object);
}

void HVAIStreamDecoder::finish() {
    if (ended_) return;
    // appendData holds back a CR at the very end, as an LF might follow. The LF added here settles
    // it, so that "data: {}" plus CR becomes a complete line and dispatchFrame can take it.
    if (head_ < buffer_.size() && buffer_.endsWith('\r')) appendData(QByteArray("\n"));
    dispatchFrame();
    if (ended_) return;
    // Responses and Anthropic announce their end with an event that has already called complete(),
    // so getting here means a cut stream. Chat and Gemini may close after the finish reason, but
    // unread bytes then show a line that was broken off.
    if (wire_ == QLatin1String("chat") || wire_ == QLatin1String("gemini")) {
        if (sawFinish_ && head_ == buffer_.size()) complete();
        else fail(kInterrupted);
        return;
    }
    fail(kInterrupted);
}

void HVAIStreamDecoder::parseJSON(const QVariantMap& object) {
    if (ended_) return;
    const QString type = Str(object, QStringLiteral("type"));
    const QVariant sequence = object.value(QStringLiteral("sequence_number"));
    // Only a whole sequence number can tell a replayed event; any other
    // number is no sequence at all.
    if (fw::IsNumber(sequence) && IsWholeInt64(sequence.toDouble())) {
        // A repeated number marks a replayed event. It is dropped before usage and text are read,
        // so neither is reported twice.
        const qint64 n = qint64(sequence.toDouble());
        if (sequences_.contains(n)) return;
        sequences_.insert(n);
    }
    // Where usage sits depends on the format. Responses nests it in response for stream events and
    // has it at top level in a whole reply; Anthropic nests it in message for message_start and
    // has it at top level otherwise.
    QVariant usage;
    if (wire_ == QLatin1String("gemini")) {
        usage = object.value(QStringLiteral("usageMetadata"));
    } else if (wire_ == QLatin1String("responses")) {
        const QVariant response = object.value(QStringLiteral("response"));
        usage = IsMap(response) ? response.toMap().value(QStringLiteral("usage")) : object.value(QStringLiteral("usage"));
    } else if (wire_ == QLatin1String("anthropic")) {
        if (type == QLatin1String("message_start")) {
            const QVariant message = object.value(QStringLiteral("message"));
            if (IsMap(message)) usage = message.toMap().value(QStringLiteral("usage"));
        } else {
            usage = object.value(QStringLiteral("usage"));
        }
    } else {
        usage = object.value(QStringLiteral("usage"));
    }
    // Posted ahead of the error test, so the tokens of a failing frame are still reported.
    if (IsMap(usage)) post({{"type", "usage"}, {"usage", usage}});
    const QVariant error = object.value(QStringLiteral("error"));
    // Chunks with "error": null are normal ones, so the key alone does not count.
    if ((object.contains(QStringLiteral("error")) && error.isValid() && !error.isNull()) || type == QLatin1String("error"))
        return fail(QStringLiteral("模型服务返回错误，请检查连接、模型权限和用量限制"));
    if (wire_ == QLatin1String("chat")) parseChat(object);
    else if (wire_ == QLatin1String("gemini")) parseGemini(object);
    else if (wire_ == QLatin1String("responses")) parseResponses(object, type);
    else parseAnthropic(object, type);
}

// Handles stream chunks and whole replies: a choice with a message record is whole, otherwise its
// delta is read. A chunk without choices, such as the one that brings the usage, passes through
// with nothing done.
void HVAIStreamDecoder::parseChat(const QVariantMap& object) {
    for (const QVariant& c : fw::Arr(object, QStringLiteral("choices"))) {
        if (ended_) return;
        if (!IsMap(c)) continue;
        const QVariantMap choice = c.toMap();
        if (NumberOf(choice.value(QStringLiteral("index"))) != 0) continue;
        const bool whole = IsMap(choice.value(QStringLiteral("message")));
        const QVariant bodyValue = whole ? choice.value(QStringLiteral("message")) : choice.value(QStringLiteral("delta"));
        const QVariantMap body = fw::Dict(bodyValue);
        bool overflow = false;
        // The limit covers the whole reply, so the budget is what earlier chunks left over; min
        // keeps it from going below zero.
        const qint64 budget = kVisibleReasoningLimit - std::min(visibleReasoningLength_, kVisibleReasoningLimit);
        const QString visible = HVAIVisibleReasoningText(bodyValue, budget, &overflow);
        if (overflow) return fail(QStringLiteral("思考内容超过本轮大小限制"));
        // Kept unchanged and apart from the visible text, because HVAIRequestBody can send it back
        // as reasoning_content in a later round.
        if (fw::IsString(body.value(QStringLiteral("reasoning_content"))))
            deepseekReasoning_ += body.value(QStringLiteral("reasoning_content")).toString();
        if (!visible.isEmpty()) {
            visibleReasoningLength_ += visible.size();
            summary(visible);
        }
        text(Str(body, QStringLiteral("content")));
        for (const QVariant& tv : fw::Arr(body, QStringLiteral("tool_calls"))) {
            const QVariantMap call = fw::Dict(tv);
            // Later fragments of a call usually bring just the index. One with index 1, id "c7"
            // and a name, then one with index 1 and more arguments, both reach entry "1". The id
            // is the key only when there is no index, and "0" when there is neither.
            QString key;
            if (call.contains(QStringLiteral("index"))) key = KeyText(call.value(QStringLiteral("index")));
            else if (call.contains(QStringLiteral("id"))) key = KeyText(call.value(QStringLiteral("id")));
            else key = QStringLiteral("0");
            CallEntry& entry = callEntry(key);
            const QString id = Str(call, QStringLiteral("id"));
            // Id and name are replaced only by non-empty text, as later fragments leave them out;
            // the arguments come in pieces and are appended.
            if (!id.isEmpty()) entry.id = id;
            const QVariantMap function = fw::Dict(call, QStringLiteral("function"));
            const QString name = Str(function, QStringLiteral("name"));
            if (!name.isEmpty()) entry.name = name;
            entry.args += Str(function, QStringLiteral("arguments"));
        }
        const QString reason = Str(choice, QStringLiteral("finish_reason"));
        // A length stop can cut the arguments in the middle, so the calls gathered so far are
        // given up.
        if (reason == QLatin1String("length") || reason == QLatin1String("content_filter"))
            return fail(QStringLiteral("模型输出因长度或内容限制中断，未应用不完整工具请求"));
        // A stream goes on after the reason: a usage chunk and [DONE] may follow, so completion
        // waits for [DONE] or for finish().
        if (!reason.isEmpty()) sawFinish_ = true;
        if (whole) {
            sawFinish_ = true;
            complete();
        }
    }
}

void HVAIStreamDecoder::parseGemini(const QVariantMap& object) {
    if (!Str(fw::Dict(object, QStringLiteral("promptFeedback")), QStringLiteral("blockReason")).isEmpty())
        return fail(QStringLiteral("Gemini 已拦截此输入，未执行工具"));
    for (const QVariant& cv : fw::Arr(object, QStringLiteral("candidates"))) {
        if (!IsMap(cv)) continue;
        const QVariantMap candidate = cv.toMap();
        if (NumberOf(candidate.value(QStringLiteral("index"))) != 0) continue;
        for (const QVariant& pv : fw::Arr(fw::Dict(candidate, QStringLiteral("content")), QStringLiteral("parts"))) {
            if (!IsMap(pv)) return fail(QStringLiteral("Gemini 返回了无效内容片段"));
            if (geminiParts_.size() > kGeminiPartLimit) return fail(QStringLiteral("Gemini 内容片段超过限制"));
            const QVariantMap part = pv.toMap();
            QVariantMap copy;
            // The parts are kept for replay with the same four keys that HVAIGeminiRequest copies
            // back, the signature among them.
            for (const char* key : {"text", "thought", "thoughtSignature", "functionCall"})
                if (part.contains(QLatin1String(key))) copy.insert(QLatin1String(key), part.value(QLatin1String(key)));
            if (!copy.isEmpty()) geminiParts_.append(copy);
            // A thought part has text too, so the flag is tested first; otherwise thoughts would
            // appear in the reply.
            if (fw::Flag(part, QStringLiteral("thought"))) summary(Str(part, QStringLiteral("text")));
            else if (fw::IsString(part.value(QStringLiteral("text")))) text(part.value(QStringLiteral("text")).toString());
            if (part.contains(QStringLiteral("functionCall"))) {
                const QVariant fc = part.value(QStringLiteral("functionCall"));
                const QVariantMap call = fw::Dict(fc);
                if (!IsMap(fc) || Str(call, QStringLiteral("name")).isEmpty() || !IsMap(call.value(QStringLiteral("args"))))
                    return fail(QStringLiteral("Gemini 工具调用参数不完整"));
                // Without an id from Gemini a unique one is made, so that the tool result can be
                // matched to its call. nativeID stays empty then, which keeps the made-up id out
                // of the next request.
                const QString native = Str(call, QStringLiteral("id"));
                const QString id = native.isEmpty() ? QStringLiteral("gemini-") + fw::UUID::string() : native;
                // The key is the number of calls so far: the first gets "0000", the twelfth
                // "0011". Calls arrive whole in this format, so each gets a fresh entry.
                const QString key = QString::asprintf("%04lu", static_cast<unsigned long>(calls_.size()));
                callEntry(key) = CallEntry{id, Str(call, QStringLiteral("name")), QString(), call.value(QStringLiteral("args"))};
                geminiCalls_.append(QVariantMap{{"id", id}, {"name", Str(call, QStringLiteral("name"))}, {"nativeID", native}});
            }
        }
        const QString reason = Str(candidate, QStringLiteral("finishReason"));
        if (reason == QLatin1String("STOP")) sawFinish_ = true;
        else if (!reason.isEmpty()) return fail(QStringLiteral("Gemini 响应未完整完成（%1），未执行本轮工具").arg(reason));
    }
    // Runs after the candidates of this chunk are read, since complete() posts the gathered parts
    // and closes the stream.
    if (!ended_ && sawFinish_) complete();
}

// Can run twice for one item, for output_item.done and again for the final response. summaryIDs_
// lets its summary out only once, and the encrypted content is stored under the item id, so a
// repeat just overwrites it. Items without an id are left out, as both steps need that key.
void HVAIStreamDecoder::retainReasoning(const QVariant& itemValue) {
    const QVariantMap item = fw::Dict(itemValue);
    if (Str(item, QStringLiteral("type")) != QLatin1String("reasoning")) return;
    const QString id = Str(item, QStringLiteral("id"));
    if (id.isEmpty()) return;
    if (!summaryIDs_.contains(id)) {
        QStringList texts;
        for (const QVariant& s : fw::Arr(item, QStringLiteral("summary"))) {
            const QVariantMap entry = fw::Dict(s);
            if (Str(entry, QStringLiteral("type")) == QLatin1String("summary_text") && !Str(entry, QStringLiteral("text")).isEmpty())
                texts.append(Str(entry, QStringLiteral("text")));
        }
        if (!texts.isEmpty()) {
            summaryIDs_.insert(id);
            post({{"type", "analysis_summary"}, {"text", texts.join(QLatin1Char('\n'))}, {"id", id}});
        }
    }
    const QString encrypted = Str(item, QStringLiteral("encrypted_content"));
    if (!encrypted.isEmpty())
        reasoning_.insert(id, QVariantMap{{"type", "reasoning"}, {"id", id}, {"summary", QVariantList()}, {"encrypted_content", encrypted}});
}

void HVAIStreamDecoder::parseResponses(const QVariantMap& object, const QString& type) {
    if (type == QLatin1String("response.reasoning_summary_text.delta")) {
        const QString item = Str(object, QStringLiteral("item_id"));
        // Marks the summary as shown piece by piece, so that retainReasoning does not post the
        // whole text again.
        if (!item.isEmpty()) summaryIDs_.insert(item);
        summary(Str(object, QStringLiteral("delta")));
    } else if (type == QLatin1String("response.output_text.delta")) {
        text(Str(object, QStringLiteral("delta")));
    } else if (type == QLatin1String("response.output_item.added") || type == QLatin1String("response.output_item.done")) {
        const bool done = type.endsWith(QLatin1String(".done"));
        const QVariantMap item = fw::Dict(object, QStringLiteral("item"));
        if (done) retainReasoning(item);
        if (Str(item, QStringLiteral("type")) == QLatin1String("function_call")) {
            QString key = Str(item, QStringLiteral("id"));
            if (key.isEmpty()) key = KeyText(object.value(QStringLiteral("output_index")));
            CallEntry& entry = callEntry(key);
            entry.id = Str(item, QStringLiteral("call_id"));
            entry.name = Str(item, QStringLiteral("name"));
            const QString arguments = Str(item, QStringLiteral("arguments"));
            // An added event with empty arguments must not wipe the entry; the done event is final
            // and replaces the collected pieces even with empty text.
            if (done || !arguments.isEmpty()) entry.args = arguments;
        }
    } else if (type == QLatin1String("response.function_call_arguments.delta")) {
        callEntry(Str(object, QStringLiteral("item_id"))).args += Str(object, QStringLiteral("delta"));
    } else if (type == QLatin1String("response.function_call_arguments.done")) {
        // The full text replaces the joined pieces instead of being added to them.
        auto it = calls_.find(Str(object, QStringLiteral("item_id")));
        if (it != calls_.end()) it->args = Str(object, QStringLiteral("arguments"));
    } else if (type == QLatin1String("response.failed") || type == QLatin1String("response.incomplete")) {
        const QVariant response = object.value(QStringLiteral("response"));
        fail(ResponsesFailure(IsMap(response) ? response.toMap()
                                              : QVariantMap{{"status", type == QLatin1String("response.failed") ? "failed" : "incomplete"}}));
    } else if (type == QLatin1String("response.completed") || Str(object, QStringLiteral("object")) == QLatin1String("response")) {
        const bool whole = Str(object, QStringLiteral("object")) == QLatin1String("response");
        const QVariantMap response =
            object.contains(QStringLiteral("response")) ? fw::Dict(object, QStringLiteral("response")) : object;
        const QString status = Str(response, QStringLiteral("status"));
        if (status == QLatin1String("failed") || status == QLatin1String("incomplete")) return fail(ResponsesFailure(response));
        // The final output has the last word: each call is written over the entry built from the
        // deltas. A call without an item id may have been keyed by output_index before and by
        // call_id now; complete() emits such a pair once if both agree.
        for (const QVariant& ev : fw::Arr(response, QStringLiteral("output"))) {
            const QVariantMap element = fw::Dict(ev);
            retainReasoning(element);
            if (Str(element, QStringLiteral("type")) == QLatin1String("function_call")) {
                QString key = Str(element, QStringLiteral("id"));
                if (key.isEmpty()) key = Str(element, QStringLiteral("call_id"));
                callEntry(key) = CallEntry{Str(element, QStringLiteral("call_id")), Str(element, QStringLiteral("name")),
                                        Str(element, QStringLiteral("arguments")), QVariant()};
            } else if (whole) {
                // Text is taken only from a whole reply; in a stream the deltas have posted it
                // already.
                for (const QVariant& cv : fw::Arr(element, QStringLiteral("content"))) {
                    const QVariantMap content = fw::Dict(cv);
                    if (Str(content, QStringLiteral("type")) == QLatin1String("output_text")) text(Str(content, QStringLiteral("text")));
                }
            }
        }
        complete();
    }
}

void HVAIStreamDecoder::parseAnthropic(const QVariantMap& object, const QString& type) {
    if (type == QLatin1String("content_block_start")) {
        const QVariantMap block = fw::Dict(object, QStringLiteral("content_block"));
        const QString blockType = Str(block, QStringLiteral("type"));
        if (blockType == QLatin1String("tool_use")) {
            // input is kept apart from args, since a stream opens the block with an input record
            // and sends the arguments as partial_json pieces. complete() uses args when there are
            // any and input otherwise, so a tool without arguments ends with an empty record.
            const QVariant input = block.contains(QStringLiteral("input")) ? block.value(QStringLiteral("input")) : QVariant(QVariantMap());
            callEntry(KeyText(object.value(QStringLiteral("index")))) =
                CallEntry{Str(block, QStringLiteral("id")), Str(block, QStringLiteral("name")), QString(), input};
        } else if (blockType == QLatin1String("thinking")) {
            summary(Str(block, QStringLiteral("thinking")));
        } else if (blockType == QLatin1String("text")) {
            text(Str(block, QStringLiteral("text")));
        }
    } else if (type == QLatin1String("content_block_delta")) {
        const QVariantMap delta = fw::Dict(object, QStringLiteral("delta"));
        const QString deltaType = Str(delta, QStringLiteral("type"));
        if (deltaType == QLatin1String("thinking_delta")) summary(Str(delta, QStringLiteral("thinking")));
        else if (deltaType == QLatin1String("text_delta")) text(Str(delta, QStringLiteral("text")));
        else if (deltaType == QLatin1String("input_json_delta")) {
            auto it = calls_.find(KeyText(object.value(QStringLiteral("index"))));
            if (it != calls_.end()) it->args += Str(delta, QStringLiteral("partial_json"));
        }
    } else if (type == QLatin1String("message_delta")) {
        // Fails the reply before message_stop can complete it with cut arguments.
        if (Str(fw::Dict(object, QStringLiteral("delta")), QStringLiteral("stop_reason")) == QLatin1String("max_tokens"))
            fail(QStringLiteral("模型输出达到长度上限，工具参数可能不完整"));
    } else if (type == QLatin1String("message_stop")) {
        complete();
    } else if (type == QLatin1String("message")) {
        if (Str(object, QStringLiteral("stop_reason")) == QLatin1String("max_tokens"))
            return fail(QStringLiteral("模型输出达到长度上限"));
        for (const QVariant& cv : fw::Arr(object, QStringLiteral("content"))) {
            const QVariantMap content = fw::Dict(cv);
            const QString contentType = Str(content, QStringLiteral("type"));
            if (contentType == QLatin1String("thinking")) summary(Str(content, QStringLiteral("thinking")));
            else if (contentType == QLatin1String("text")) text(Str(content, QStringLiteral("text")));
            else if (contentType == QLatin1String("tool_use")) {
                const QVariant input =
                    content.contains(QStringLiteral("input")) ? content.value(QStringLiteral("input")) : QVariant(QVariantMap());
                callEntry(Str(content, QStringLiteral("id"))) =
                    CallEntry{Str(content, QStringLiteral("id")), Str(content, QStringLiteral("name")), QString(), input};
            }
        }
        complete();
    }
}

// New entries have to be made here: it records the arrival of each key once, and complete() walks
// that list to emit the calls. A key put straight into calls_ would be checked but not sent.
HVAIStreamDecoder::CallEntry& HVAIStreamDecoder::callEntry(const QString& key) {
    auto it = calls_.find(key);
    if (it != calls_.end()) return *it;
    callArrival_.append(key);
    return calls_[key];
}

// Checks all calls first and posts afterwards, so one bad call holds back the whole round and no
// tool runs on part of it.
void HVAIStreamDecoder::complete() {
    if (ended_) return;
    QMap<QString, QVariantMap> arguments;
    QMap<QString, QPair<QString, QVariantMap>> seen;
    for (auto it = calls_.cbegin(); it != calls_.cend(); ++it) {
        const CallEntry& entry = it.value();
        // Collected text wins over input. Text that is not a JSON object, such as a cut {"a":,
        // fails the round here.
        QVariant args = entry.args.isEmpty() ? entry.input : fw::JSON::read(entry.args.toUtf8());
        if (entry.id.isEmpty() || entry.name.isEmpty() || !IsMap(args))
            return fail(QStringLiteral("工具参数或标识不完整；本轮工具全部暂停执行"));
        const QVariantMap object = args.toMap();
        // The same id with the same name and arguments is a repeat and is emitted once further
        // down; with different ones it is unclear which is meant.
        auto known = seen.constFind(entry.id);
        if (known != seen.cend() && (known->first != entry.name || known->second != object))
            return fail(QStringLiteral("同一工具请求 ID 对应不同参数，本轮工具暂停执行"));
        seen.insert(entry.id, {entry.name, object});
        arguments.insert(it.key(), object);
    }
    // Replay data goes out before the calls, so the receiver has it by the time the first tool
    // call arrives.
    if (!geminiParts_.isEmpty())
        post({{"type", "provider_items"},
              {"items", QVariantList{QVariantMap{{"type", "gemini_content"}, {"parts", geminiParts_}, {"calls", geminiCalls_}}}}});
    if (!deepseekReasoning_.isEmpty())
        post({{"type", "provider_items"},
              {"items", QVariantList{QVariantMap{{"type", "deepseek_reasoning"}, {"content", deepseekReasoning_}}}}});
    if (!reasoning_.isEmpty()) {
        QVariantList items;
        for (const QVariantMap& item : reasoning_) items.append(item);  // QMap: sorted by id
        post({{"type", "provider_items"}, {"items", items}});
    }
    // The run loop runs the calls in the order they are emitted: index keys
    // (chat and Anthropic block indexes, Gemini's counted keys) by their
    // number, so a round of eleven runs 0, 1, 2, … 10 and not 0, 1, 10, 2;
    // keys without a number (Responses item ids, whole-reply call ids) in the
    // order the calls came, which is the order of the reply's output.
    QStringList order = callArrival_;
    auto rank = [](const QString& key) -> std::pair<int, qint64> {
        // Numbers of up to 18 digits fit a qint64, whose largest value has 19, so toLongLong
        // cannot overflow. Number keys sort ahead of the others, which all rank equal.
        bool digits = !key.isEmpty() && key.size() <= 18;
        for (QChar c : key) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        return digits ? std::pair<int, qint64>{0, key.toLongLong()} : std::pair<int, qint64>{1, 0};
    };
    // The sort has to be stable, or keys of equal rank would lose their order of arrival.
    std::stable_sort(order.begin(), order.end(), [&](const QString& a, const QString& b) { return rank(a) < rank(b); });
    for (const QString& key : order) {
        const CallEntry& entry = *calls_.constFind(key);
        if (emittedIDs_.contains(entry.id)) continue;
        emittedIDs_.insert(entry.id);
        post({{"type", "tool_call"}, {"id", entry.id}, {"name", entry.name}, {"arguments", arguments.value(key)}});
    }
    ended_ = true;
    post({{"type", "done"}});
}

}  // namespace hvai
