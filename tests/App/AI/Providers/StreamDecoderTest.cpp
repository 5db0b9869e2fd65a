/*
 * Feeds recorded model replies to HVAIStreamDecoder and compares the events it emits, as JSON
 * text, with an exact expected list. Streams go in through appendData as raw bytes, in pieces of a
 * chosen size, and whole JSON replies through acceptJSON; finish then closes the reply. The
 * callback appends to a local list that is read right after these calls, so the tests count on
 * events being delivered before the calls return. The cases cover the wire forms, line framing,
 * errors, size limits and the order of tool calls.
 */
#include "App/AI/Providers/HVAIStreamDecoder.h"

#include "TestSupport.h"
#include "Platform/Foundation/Records.h"

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Feeds a reply in chunks of `step` bytes (0: whole) and returns the events,
// one compact JSON line each.
QStringList Decode(const QString& protocol, const QByteArray& stream, int step = 0, bool callFinish = true) {
    // The callback holds a reference to this list, so it is declared before the decoder and
    // outlives it.
    QStringList events;
    HVAIStreamDecoder decoder(protocol, [&](const HVAIStreamEvent& e) { events.append(J(e)); });
    if (step <= 0) {
        decoder.appendData(stream);
    } else {
        // mid() stops at the end of the data, so the last piece may be shorter: 16 bytes with a
        // step of 7 go in as 7, 7 and 2.
        for (qsizetype i = 0; i < stream.size(); i += step) decoder.appendData(stream.mid(i, step));
    }
    if (callFinish) decoder.finish();
    return events;
}

// Wraps each text as one server-sent event. The blank line is what ends the event, so two texts
// given here reach the decoder as two frames, even when they travel in one chunk.
QByteArray SSE(const QList<const char*>& frames) {
    QByteArray out;
    for (const char* f : frames) out += QByteArray("data: ") + f + "\n\n";
    return out;
}

}  // namespace

// The full event list is compared, so a missing, extra or misplaced event fails too. Text comes
// out as it arrives, while tool calls wait for the end of the reply, since their arguments may
// come in fragments. In the first case the two fragments of index 1 join to {"p":1}, and the call
// with index 0, which starts later, is still emitted first. The text of choice 1 is dropped there,
// though the usage in the same frame is kept.
TEST(StreamDecoder, RecordedStreamsOfEveryProtocol) {
    struct Case {
        // Printed when a comparison fails, to tell apart the cases that share a protocol.
        const char* name;
        const char* protocol;
        // The bytes as they come off the connection, framing included.
        QByteArray stream;
        // In order of emission and as J writes them, with sorted keys, which is why text stands
        // before type.
        QStringList events;
    };
    // In the first responses case the second frame repeats sequence number 1 and yields nothing,
    // so plan appears once. rs0 is known just from the completed frame: its summary is emitted
    // there, and it goes before rs1 in the provider items. The call takes its id from call_id,
    // call1, not from the item's own fc1. Among the reasoning details, an empty summary falls back
    // to the text b, and the encrypted entry yields no event. The Gemini item keeps the thought
    // signature but drops the field extra.
    const QList<Case> cases = {
        {"chat with interleaved tool calls", "chat",
         SSE({R"({"choices":[{"index":0,"delta":{"content":"Hi ","tool_calls":[{"index":1,"id":"b","function":{"name":"read","arguments":"{\"p\""}}]}}]})",
              R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"ls","arguments":"{}"}}]}}]})",
              R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
              R"({"choices":[{"index":1,"delta":{"content":"other choice"}}],"usage":{"total_tokens":3}})",
              R"({"choices":[{"index":0,"delta":{"content":"中文"},"finish_reason":"tool_calls"}]})", "[DONE]"}),
         {R"({"text":"Hi ","type":"text"})", R"({"type":"usage","usage":{"total_tokens":3}})", R"({"text":"中文","type":"text"})",
          R"({"arguments":{},"id":"a","name":"ls","type":"tool_call"})", R"({"arguments":{"p":1},"id":"b","name":"read","type":"tool_call"})",
          R"({"type":"done"})"}},
        {"deepseek reasoning becomes a summary and a provider item", "deepseek",
         SSE({R"({"choices":[{"delta":{"reasoning_content":"think "}}]})", R"({"choices":[{"delta":{"reasoning_content":"more"}}]})",
              R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"}),
         {R"({"text":"think ","type":"analysis_summary"})", R"({"text":"more","type":"analysis_summary"})", R"({"text":"ok","type":"text"})",
          R"({"items":[{"content":"think more","type":"deepseek_reasoning"}],"type":"provider_items"})", R"({"type":"done"})"}},
        {"reasoning details", "openrouter",
         SSE({R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","text":"a"},{"type":"reasoning.summary","summary":"","text":"b"},{"type":"reasoning.encrypted","data":"x"}]},"finish_reason":"stop"}]})"}),
         {R"({"text":"ab","type":"analysis_summary"})", R"({"type":"done"})"}},
        {"responses with repeated events, reasoning and a call", "responses",
         SSE({R"({"type":"response.reasoning_summary_text.delta","item_id":"rs1","delta":"plan","sequence_number":1})",
              R"({"type":"response.reasoning_summary_text.delta","item_id":"rs1","delta":"plan","sequence_number":1})",
              R"({"type":"response.output_item.done","sequence_number":2,"item":{"type":"reasoning","id":"rs1","summary":[{"type":"summary_text","text":"plan"}],"encrypted_content":"E1"}})",
              R"({"type":"response.output_text.delta","delta":"Hello","sequence_number":3})",
              R"({"type":"response.output_item.added","sequence_number":4,"item":{"type":"function_call","id":"fc1","call_id":"call1","name":"read","arguments":""}})",
              R"({"type":"response.function_call_arguments.delta","item_id":"fc1","delta":"{\"p\":","sequence_number":5})",
              R"({"type":"response.function_call_arguments.delta","item_id":"fc1","delta":"2}","sequence_number":6})",
              R"({"type":"response.completed","sequence_number":7,"response":{"status":"completed","usage":{"output_tokens":5},"output":[{"type":"reasoning","id":"rs0","summary":[{"type":"summary_text","text":"old"}],"encrypted_content":"E0"}]}})"}),
         {R"({"text":"plan","type":"analysis_summary"})", R"({"text":"Hello","type":"text"})", R"({"type":"usage","usage":{"output_tokens":5}})",
          R"({"id":"rs0","text":"old","type":"analysis_summary"})",
          R"({"items":[{"encrypted_content":"E0","id":"rs0","summary":[],"type":"reasoning"},{"encrypted_content":"E1","id":"rs1","summary":[],"type":"reasoning"}],"type":"provider_items"})",
          R"({"arguments":{"p":2},"id":"call1","name":"read","type":"tool_call"})", R"({"type":"done"})"}},
        {"anthropic stream", "anthropic",
         QByteArray("event: message_start\n") +
             SSE({R"({"type":"message_start","message":{"usage":{"input_tokens":9}}})",
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S"}})",
                  R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
                  R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Sure"}})",
                  R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu1","name":"read","input":{}}})",
                  R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"p\":"}})",
                  R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"3}"}})",
                  R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"tu2","name":"ls","input":{}}})",
                  R"({"type":"ping"})", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})",
                  R"({"type":"message_stop"})"}),
         {R"({"type":"usage","usage":{"input_tokens":9}})", R"({"text":"hmm","type":"analysis_summary"})", R"({"text":"Sure","type":"text"})",
          R"({"type":"usage","usage":{"output_tokens":7}})", R"({"arguments":{"p":3},"id":"tu1","name":"read","type":"tool_call"})",
          R"({"arguments":{},"id":"tu2","name":"ls","type":"tool_call"})", R"({"type":"done"})"}},
        {"gemini stream with thought signature and call", "gemini",
         SSE({R"({"candidates":[{"content":{"parts":[{"text":"why","thought":true},{"text":"Answer","thoughtSignature":"SIG","extra":1}]}}]})",
              R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"read","args":{"p":4},"id":"N1"}}]},"finishReason":"STOP"}],"usageMetadata":{"thoughtsTokenCount":2}})"}),
         {R"({"text":"why","type":"analysis_summary"})", R"({"text":"Answer","type":"text"})", R"({"type":"usage","usage":{"thoughtsTokenCount":2}})",
          R"({"items":[{"calls":[{"id":"N1","name":"read","nativeID":"N1"}],"parts":[{"text":"why","thought":true},{"text":"Answer","thoughtSignature":"SIG"},{"functionCall":{"args":{"p":4},"id":"N1","name":"read"}}],"type":"gemini_content"}],"type":"provider_items"})",
          R"({"arguments":{"p":4},"id":"N1","name":"read","type":"tool_call"})", R"({"type":"done"})"}},
        // Numbers no 64-bit integer holds: the index still keys one call, and
        // such a sequence number drops no event as a repeat.
        {"numbers beyond 64-bit integers", "chat",
         SSE({R"({"choices":[{"delta":{"tool_calls":[{"index":5e300,"id":"c","function":{"name":"ls","arguments":"{\"a\""}}]}}]})",
              R"({"choices":[{"delta":{"tool_calls":[{"index":5e300,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]})", "[DONE]"}),
         {R"({"arguments":{"a":1},"id":"c","name":"ls","type":"tool_call"})", R"({"type":"done"})"}},
        {"responses sequence numbers beyond 64-bit integers", "responses",
         SSE({R"({"type":"response.output_text.delta","delta":"a","sequence_number":1e300})",
              R"({"type":"response.output_text.delta","delta":"b","sequence_number":-1e300})",
              R"({"type":"response.output_text.delta","delta":"c","sequence_number":2.5})",
              R"({"type":"response.completed","response":{"status":"completed"}})"}),
         {R"({"text":"a","type":"text"})", R"({"text":"b","type":"text"})", R"({"text":"c","type":"text"})", R"({"type":"done"})"}},
    };
    for (const Case& c : cases) {
        // The same events must come out however the bytes are cut. Step 0 sends the whole stream
        // in one chunk, step 1 cuts inside the data prefix and inside multi-byte characters such
        // as 中, and step 7 lets a chunk hold the end of one frame and the start of the next.
        for (int step : {0, 1, 7}) {
            EXPECT_EQ(Decode(QString::fromUtf8(c.protocol), c.stream, step), c.events) << c.name << " step " << step;
        }
    }
}

TEST(StreamDecoder, Framing) {
    // One frame with both the text and the finish reason makes a complete reply, so the expected
    // list stays short while the bytes around the frame vary.
    const QByteArray chunk = R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})";
    // done comes once, although both the finish reason and the [DONE] frame mark the end.
    const QStringList done = {R"({"text":"x","type":"text"})", R"({"type":"done"})"};
    // A line may end in CR LF, LF or CR. With CR LF and a step of 1 the two bytes arrive in
    // different chunks, so the pair has to be handled across calls.
    for (const QByteArray& ending : {QByteArray("\r\n"), QByteArray("\n"), QByteArray("\r")}) {
        const QByteArray stream = "data: " + chunk + ending + ending + "data: [DONE]" + ending + ending;
        // The failure output gives the line ending in hex, 0d0a for CR LF, as the raw characters
        // would not be visible.
        for (int step : {0, 1, 2})
            EXPECT_EQ(Decode("chat", stream, step), done) << ending.toHex().constData() << step;
    }
    // Two data lines join with a line feed; one leading space is dropped, a second stays.
    EXPECT_EQ(Decode("chat", "data:{\"choices\":[{\"delta\":{\"content\":\"a\"},\n: comment\nevent: x\nid: 3\ndata:  \"finish_reason\":\"stop\"}]}\n\n"),
              (QStringList{R"({"text":"a","type":"text"})", R"({"type":"done"})"}));
    // The last frame without its blank line is read at the end; without any line end it is not.
    EXPECT_EQ(Decode("chat", "data: " + chunk + "\n"), done);
    // The chunk holds a finish reason, but its line has no end and is not read. The reply
    // therefore counts as cut off, and its text x is not emitted either.
    EXPECT_EQ(Decode("chat", "data: " + chunk),
              QStringList{R"({"message":"连接已中断，响应尚未完整结束；已有修改不会自动重放","type":"error"})"});
    // A CR as the last byte could be the first half of a CR LF whose rest never came; when the
    // stream ends it counts as a line end.
    EXPECT_EQ(Decode("chat", "data: " + chunk + "\r"), done);
    // A multi-byte character split between chunks decodes whole.
    const QByteArray utf8 = SSE({R"({"choices":[{"delta":{"content":"中"},"finish_reason":"stop"}]})"});
    // 中 takes three bytes in UTF-8, so with a step of 1 it is spread over three chunks. value(0)
    // gives an empty string when there are no events, which shows up as a plain mismatch.
    EXPECT_EQ(Decode("chat", utf8, 1).value(0), QStringLiteral(R"({"text":"中","type":"text"})"));
}

// Decode calls finish after the failing bytes as well, so these lists also prove that finish adds
// no second error. A reply that fails at [DONE], for instance, must not be reported as cut off on
// top of that.
TEST(StreamDecoder, FailuresEndTheReplyOnce) {
    // Builds the one-event list expected for a failure. The message goes into the JSON text
    // unescaped, so it must not contain a quotation mark or a backslash.
    const auto error = [](const char* message) { return QStringList{QStringLiteral(R"({"message":"%1","type":"error"})").arg(QString::fromUtf8(message))}; };
    struct Case {
        const char* protocol;
        QByteArray stream;
        // A call from a reply that was broken off must not appear here: the Gemini call that ends
        // in MAX_TOKENS has complete arguments of its own and is still held back.
        QStringList events;
    };
    // [DONE] alone does not complete a reply. Text already emitted stands, as with part, and the
    // error follows it. Two calls with the same id become one when their arguments parse to the
    // same value, as {} and { } do, and stop the round when they differ, as {} and {"x":1} do.
    // Arguments that are absent from a streamed chat call are an error, not an empty object. The
    // reason gpt-5.limit v2 is quoted in the message, while a/b is reported as not given.
    const QList<Case> cases = {
        {"chat", SSE({"[DONE]"}), error("模型响应提前结束，尚未收到完整结束标记")},
        {"responses", SSE({R"({"type":"response.output_text.delta","delta":""})", "[DONE]"}), error("模型响应提前结束，尚未收到完整结束标记")},
        {"chat", SSE({"[1,2]"}), error("流式响应包含无效 JSON")},
        {"chat", QByteArray("data: \xff\xfe\n\n"), error("服务返回了无效 UTF-8 数据")},
        {"chat", SSE({R"({"error":{"message":"quota"}})"}), error("模型服务返回错误，请检查连接、模型权限和用量限制")},
        {"chat", SSE({R"({"choices":[{"delta":{"content":"part"},"finish_reason":"length"}]})"}),
         QStringList{R"({"text":"part","type":"text"})"} + error("模型输出因长度或内容限制中断，未应用不完整工具请求")},
        {"chat", SSE({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"ls"}}]},"finish_reason":"tool_calls"}]})"}),
         error("工具参数或标识不完整；本轮工具全部暂停执行")},
        {"chat", SSE({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"ls","arguments":"{}"}},{"index":1,"id":"a","function":{"name":"ls","arguments":"{\"x\":1}"}}]},"finish_reason":"tool_calls"}]})"}),
         error("同一工具请求 ID 对应不同参数，本轮工具暂停执行")},
        {"chat", SSE({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"ls","arguments":"{}"}},{"index":1,"id":"a","function":{"name":"ls","arguments":"{ }"}}]},"finish_reason":"tool_calls"}]})"}),
         QStringList{R"({"arguments":{},"id":"a","name":"ls","type":"tool_call"})", R"({"type":"done"})"}},
        {"responses", SSE({R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"}),
         error("Responses 输出额度已耗尽（包含模型思考和正文），本轮工具未执行。可降低思考强度或拆分任务后继续；已完成的操作不会自动重放。")},
        {"responses", SSE({R"({"type":"response.failed"})"}),
         error("Responses 服务端返回 failed（服务端未提供原因），本轮工具未执行。可检查供应商日志或切换其支持的 Chat Completions 协议；不会自动重试扣费。")},
        {"responses", SSE({R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"gpt-5.limit v2"}}})"}),
         error("Responses 服务端返回 未完成状态（gpt-5.limit v2），本轮工具未执行。可检查供应商日志或切换其支持的 Chat Completions 协议；不会自动重试扣费。")},
        {"responses", SSE({R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"a/b"}}})"}),
         error("Responses 服务端返回 incomplete（服务端未提供原因），本轮工具未执行。可检查供应商日志或切换其支持的 Chat Completions 协议；不会自动重试扣费。")},
        {"responses", SSE({R"({"type":"response.output_text.delta","delta":"x"})"}),
         QStringList{R"({"text":"x","type":"text"})"} + error("连接已中断，响应尚未完整结束；已有修改不会自动重放")},
        {"anthropic", SSE({R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}), error("模型输出达到长度上限，工具参数可能不完整")},
        {"gemini", SSE({R"({"promptFeedback":{"blockReason":"SAFETY"}})"}), error("Gemini 已拦截此输入，未执行工具")},
        {"gemini", SSE({R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","args":{}}}]},"finishReason":"MAX_TOKENS"}]})"}),
         error("Gemini 响应未完整完成（MAX_TOKENS），未执行本轮工具")},
        {"gemini", SSE({R"({"candidates":[{"content":{"parts":["x"]}}]})"}), error("Gemini 返回了无效内容片段")},
        {"gemini", SSE({R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","args":[]}}]}}]})"}), error("Gemini 工具调用参数不完整")},
    };
    // These cases have no name, so the stream itself identifies the one that failed.
    for (const Case& c : cases) EXPECT_EQ(Decode(QString::fromUtf8(c.protocol), c.stream), c.events) << c.stream.constData();

    // After the error nothing more is emitted.
    QStringList events;
    HVAIStreamDecoder decoder("chat", [&](const HVAIStreamEvent& e) { events.append(J(e)); });
    // Fails the reply, because [DONE] comes without a finish reason.
    decoder.appendData(SSE({"[DONE]"}));
    // On its own this would be a complete reply with text and done; after the failure it must
    // yield nothing.
    decoder.appendData(SSE({R"({"choices":[{"delta":{"content":"late"},"finish_reason":"stop"}]})", "[DONE]"}));
    decoder.finish();
    // The single event is the error from the first chunk.
    EXPECT_EQ(events.size(), 1);
}

// The limits are tested at the edge itself and one step past it, so a comparison that is off by
// one in either direction fails.
TEST(StreamDecoder, SizeAndCountLimits) {
    // 16 MiB in total is accepted, one byte more is not. Keep-alive comment lines carry the bulk.
    const QByteArray line = ":" + QByteArray(1023, 'k') + "\n";  // 1 KiB
    // extra is the number of bytes above the limit.
    for (qint64 extra : {0, 1}) {
        QStringList events;
        HVAIStreamDecoder decoder("chat", [&](const HVAIStreamEvent& e) { events.append(J(e)); });
        // The frame that completes the reply goes last and counts toward the total just as the
        // padding does.
        const QByteArray last = SSE({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"});
        // Complete lines can be consumed as they arrive, so the blocks do not pile up against the
        // separate 1 MiB limit on unconsumed bytes, which would otherwise be reached long before
        // the 16 MiB.
        const QByteArray block = line.repeated(256);  // 256 KiB of complete lines
        qint64 sent = 0;
        // Stops with at least 64 KiB still to fill, so the padding below has a positive length,
        // and with less than 320 KiB, so that padding stays under the 1 MiB limit as a single
        // line.
        while (sent + block.size() + 65536 <= kStreamReplyLimit - last.size()) {
            decoder.appendData(block);
            sent += block.size();
        }
        // The 2 stands for the colon and the line feed. The total is sent + (limit - sent - last +
        // extra) + last, which comes to the limit plus extra.
        const QByteArray pad = ":" + QByteArray(kStreamReplyLimit - sent - last.size() - 2 + extra, 'k') + "\n";
        decoder.appendData(pad);
        decoder.appendData(last);
        decoder.finish();
        // At the limit the reply ends normally. With one byte more the error is the first event,
        // so the x of the last frame is not emitted before it.
        if (extra == 0) EXPECT_EQ(events.value(events.size() - 1), QStringLiteral(R"({"type":"done"})"));
        else EXPECT_EQ(events.value(0), QStringLiteral(R"({"message":"响应超过 16 MB 限制，已停止接收","type":"error"})"));
    }
    // 1 MiB of unconsumed bytes is accepted; one more fails even when it holds complete lines.
    for (qint64 size : {kStreamEventLimit, kStreamEventLimit + 1}) {
        QStringList events;
        HVAIStreamDecoder decoder("chat", [&](const HVAIStreamEvent& e) { events.append(J(e)); });
        // With the colon and the line feed the chunk holds exactly size bytes. It is a single
        // comment line, which yields no event of its own.
        decoder.appendData(":" + QByteArray(size - 2, 'k') + "\n");
        // finish is not called here, so the error has to come from appendData itself. At the limit
        // the list stays empty.
        EXPECT_EQ(events.isEmpty(), size == kStreamEventLimit);
    }
    // Call entries: the object after 65 entries exist is refused.
    QByteArray many = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[";
    // Indexes 0 to 64 with ids c0 to c64 make 65 separate calls in one frame.
    for (int i = 0; i < 65; ++i)
        many += QByteArray(i ? "," : "") + "{\"index\":" + QByteArray::number(i) + ",\"id\":\"c" + QByteArray::number(i) +
                "\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}";
    // Closes the call array, the delta, the choice, the choices and the object. There is no finish
    // reason, so the reply is still open when the next frame comes.
    many += "]}}]}\n\n";
    // The second frame brings no call of its own, but 65 entries exist by the time it is read. The
    // error is the first event, so no call is emitted ahead of it.
    const QStringList accepted = Decode("chat", many + SSE({R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
    EXPECT_EQ(accepted.value(0), QStringLiteral(R"({"message":"响应事件或工具数量超过本轮限制","type":"error"})"));
}

// The run loop runs a round's calls in the order they are emitted: by index
// for indexed calls (eleven of them run 0, 1, 2, … 10), in reply order for
// calls known only by an id.
TEST(StreamDecoder, CallsComeInTheOrderOfTheRound) {
    QByteArray chat = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[";
    QByteArray anthropic;
    // Eleven calls are needed to tell numbers from text: sorted as text, index 10 would come
    // between 1 and 2, and c10 would run third.
    for (int i = 0; i < 11; ++i) {
        const QByteArray n = QByteArray::number(i);
        chat += QByteArray(i ? "," : "") + "{\"index\":" + n + ",\"id\":\"c" + n + "\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}";
        anthropic += "data: {\"type\":\"content_block_start\",\"index\":" + n +
                     ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"c" + n + "\",\"name\":\"f\",\"input\":{}}}\n\n";
    }
    // The finish reason sits in the same frame as the calls, so one frame makes the whole reply.
    chat += "]},\"finish_reason\":\"tool_calls\"}]}\n\n";
    // The tool blocks above get neither argument fragments nor a stop frame of their own;
    // message_stop completes them.
    anthropic += SSE({R"({"type":"message_stop"})"});
    // Indexes whose first fragments come out of order still run by index.
    const QByteArray chatLate = SSE({R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"f","arguments":"{}"}}]}}]})",
                                     R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"});
    // These calls have no index. The item ids fc_z and fc_a sort the other way round than they
    // arrive, so ordering by item id would put c1 before c0. The empty output list at the end must
    // not remove the calls already received.
    const QByteArray responses = SSE({
        R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_z","call_id":"c0","name":"f","arguments":"{}"}})",
        R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_a","call_id":"c1","name":"f","arguments":"{}"}})",
        R"({"type":"response.completed","response":{"status":"completed","output":[]}})"});
    // The ids are again in reverse alphabetical order, so sorting by id would show. This is one
    // JSON object without data lines.
    const QByteArray anthropicWhole = R"({"type":"message","content":[{"type":"tool_use","id":"tu_z","name":"f","input":{}},{"type":"tool_use","id":"tu_a","name":"f","input":{}}]})";
    // whole tells whether stream is one JSON object for acceptJSON or framed bytes for appendData.
    struct Case { const char* protocol; QByteArray stream; bool whole; QStringList ids; };
    QStringList elevenIDs;
    for (int i = 0; i < 11; ++i) elevenIDs << QStringLiteral("c%1").arg(i);
    const Case cases[] = {
        {"chat", chat, false, elevenIDs},
        {"anthropic", anthropic, false, elevenIDs},
        {"chat", chatLate, false, {"c0", "c1"}},
        {"responses", responses, false, {"c0", "c1"}},
        {"anthropic", anthropicWhole, true, {"tu_z", "tu_a"}},
    };
    for (const Case& c : cases) {
        // Error messages go into the same list as the call ids, so a failed reply shows its reason
        // in the mismatch instead of just looking like one without calls.
        QStringList ids;
        HVAIStreamDecoder decoder(c.protocol, [&](const HVAIStreamEvent& e) {
            if (fw::Str(e, "type") == QLatin1String("tool_call")) ids << fw::Str(e, "id");
            else if (fw::Str(e, "type") == QLatin1String("error")) ids << fw::Str(e, "message");
        });
        if (c.whole) decoder.acceptJSON(fw::JSON::read(c.stream).toMap());
        else decoder.appendData(c.stream);
        decoder.finish();
        // Cuts the stream to 200 bytes, which is enough to tell the cases apart in the failure
        // output.
        EXPECT_EQ(ids, c.ids) << c.protocol << " " << c.stream.left(200).constData();
    }
}

// A reply that arrives as one JSON object gives the same kinds of events as a stream and needs no
// end marker, since the object is complete by itself.
TEST(StreamDecoder, WholeReplies) {
    struct Case {
        const char* protocol;
        const char* reply;
        QStringList events;
    };
    // An error of null counts as no error, while an object there fails the reply. The chat reply
    // has no finish reason and still ends in done, which a stream would not. The Anthropic call
    // without input gets {} as its arguments. Gemini's parts are kept in a provider item even
    // without a call, with an empty calls list. For max_tokens the message is shorter than the one
    // for a stream.
    const QList<Case> cases = {
        {"chat", R"({"choices":[{"message":{"content":"OK","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"total_tokens":1}})",
         {R"({"type":"usage","usage":{"total_tokens":1}})", R"({"text":"OK","type":"text"})", R"({"arguments":{},"id":"a","name":"f","type":"tool_call"})", R"({"type":"done"})"}},
        {"responses", R"({"object":"response","status":"completed","error":null,"output":[{"type":"message","content":[{"type":"output_text","text":"OK"}]},{"type":"function_call","id":"fc","call_id":"c","name":"f","arguments":"{\"v\":\"OK\"}"}]})",
         {R"({"text":"OK","type":"text"})", R"({"arguments":{"v":"OK"},"id":"c","name":"f","type":"tool_call"})", R"({"type":"done"})"}},
        {"responses", R"({"object":"response","error":{"code":"x"}})", {R"({"message":"模型服务返回错误，请检查连接、模型权限和用量限制","type":"error"})"}},
        {"anthropic", R"({"type":"message","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"OK"},{"type":"tool_use","id":"u","name":"f"}]})",
         {R"({"text":"t","type":"analysis_summary"})", R"({"text":"OK","type":"text"})", R"({"arguments":{},"id":"u","name":"f","type":"tool_call"})", R"({"type":"done"})"}},
        {"anthropic", R"({"type":"message","stop_reason":"max_tokens","content":[]})", {R"({"message":"模型输出达到长度上限","type":"error"})"}},
        {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"OK"}]},"finishReason":"STOP"}]})",
         {R"({"text":"OK","type":"text"})", R"({"items":[{"calls":[],"parts":[{"text":"OK"}],"type":"gemini_content"}],"type":"provider_items"})", R"({"type":"done"})"}},
    };
    for (const Case& c : cases) {
        QStringList events;
        HVAIStreamDecoder decoder(QString::fromUtf8(c.protocol), [&](const HVAIStreamEvent& e) { events.append(J(e)); });
        decoder.acceptJSON(PM(c.reply));
        // acceptJSON has already ended the reply, so finish must add neither a second done nor an
        // error about a missing end.
        decoder.finish();
        EXPECT_EQ(events, c.events) << c.reply;
    }
    // A Gemini call without an id gets "gemini-" and a UUID, and an empty native id.
    QStringList events;
    HVAIStreamDecoder decoder("gemini", [&](const HVAIStreamEvent& e) { events.append(J(e)); });
    decoder.acceptJSON(PM(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]},"finishReason":"STOP"}]})"));
    // Expected are provider_items, tool_call and done, in this order. ASSERT leaves the test on a
    // mismatch, because the lines below index into the list.
    ASSERT_EQ(events.size(), 3);
    // Takes the first call record out of the first provider item.
    const QVariantMap call = PM(events[0].toUtf8().constData()).value("items").toList().value(0).toMap().value("calls").toList().value(0).toMap();
    EXPECT_TRUE(call.value("id").toString().startsWith("gemini-"));
    // 7 characters for gemini- and 36 for a UUID with hyphens but without braces.
    EXPECT_EQ(call.value("id").toString().size(), 7 + 36);
    EXPECT_EQ(call.value("nativeID").toString(), QString());
    // The generated id is the same in the provider item and in the tool call, which is what links
    // the two.
    EXPECT_EQ(PM(events[1].toUtf8().constData()).value("id"), call.value("id"));
}
