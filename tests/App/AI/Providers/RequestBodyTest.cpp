/*
 * Pins down the JSON that HVAIRequestBody builds from a message history, a connection, a tool list
 * and a stream flag, for the chat, deepseek, responses, anthropic and gemini wires. Accepted
 * inputs go through Body, which turns the result into one string to compare with a complete
 * expected body. Refused inputs call HVAIRequestBody directly, so that the error code and message
 * can be checked separately. Nothing is sent over a network. The tests are independent except for
 * one shared setting, the prompt cache default, which its test switches on and removes again.
 */
#include "App/AI/Providers/HVAIRequestBody.h"

#include "Platform/Foundation/Defaults.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace hvai;

namespace {


// Folds both outcomes into one string, so a single comparison covers them: the finished body, or
// the error code and message. The defaults describe a streaming request without tools.
QString Body(const char* messages, const char* connection, const char* tools = "[]", bool stream = true) {
    fw::Error error;
    const auto body = HVAIRequestBody(PL(messages), PM(connection), PL(tools), stream, &error);
    // An unexpected refusal shows up in the test output as, for example, "error 3: " and its
    // message next to the expected JSON, and the empty result is never dereferenced.
    if (!body) return QStringLiteral("error %1: %2").arg(error.code).arg(error.message);
    return J(*body);
}

// One tool shared by several wires, since each wraps it differently. Chat nests it under
// "function", responses keeps it flat and adds "strict":false, and gemini moves "parameters" to
// "parametersJsonSchema".
const char* kTool = R"([{"name":"read","description":"Read a file","parameters":{"type":"object"}}])";

}  // namespace

// Bodies are compared as whole strings, so an added, dropped or renamed field fails as surely as a
// wrong value. The expected text therefore has to follow the serializer exactly: keys in
// alphabetical order, no spaces, and slashes written as \/.
TEST(RequestBody, PinnedBodies) {
    struct Case {
        const char* name;
        // History entries that cannot be mapped are skipped rather than refused: in the first case
        // the message with role "bogus" and the bare string "junk" leave no trace in the body. On
        // the anthropic wire neighbouring entries also fuse, so the results for t1 and t2 and the
        // user text "next" with its image become four blocks of one user message.
        const char* messages;
        // Provider reasoning is replayed only where the message's protocol, model and connection
        // id fit this connection. In the deepseek case the first message fits and the later of its
        // two items wins, giving "r2". The second came from deepseek-reasoner, so it keeps its
        // text "b" but loses its reasoning.
        const char* connection;
        // Passing tools does not guarantee that they are sent: the second case passes kTool, but
        // "toolsEnabled":0 in the connection removes the whole "tools" field. The number 0 counts
        // as off here, not just the boolean false.
        const char* tools;
        // On the chat wire this also decides about "stream_options": it is present when streaming,
        // absent when not, and absent as well when the connection sets omitStreamUsage.
        bool stream;
        const char* body;
    };
    // Tool arguments travel as a string on the chat and responses wires, so they are serialized
    // twice. {"z":1,"a":"/x"} first becomes {"a":"\/x","z":1}, and quoting that string escapes its
    // backslash and slash again, which gives the \\\/ in the first expected body. A call without
    // arguments, such as c2, is sent as "{}". Anthropic takes an object instead, so t2 gets
    // "input":{}.
    const Case cases[] = {
        {"chat text, image, tool result, call",
         R"([{"role":"system","content":"S"},{"role":"user","content":"hi","images":[{"mime":"image/png","data":"iVBORw0KGgo="}]},
             {"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"read","arguments":{"z":1,"a":"/x"}}]},
             {"role":"tool","tool_call_id":"c1","content":"ok"},{"role":"bogus","content":"x"},"junk"])",
         R"({"baseURL":"https://x.example","model":"gpt-4o"})", kTool, true,
         R"({"messages":[{"content":"S","role":"system"},{"content":[{"text":"hi","type":"text"},{"image_url":{"url":"data:image\/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"},{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"\\\/x\",\"z\":1}","name":"read"},"id":"c1","type":"function"}]},{"content":"ok","role":"tool","tool_call_id":"c1"}],"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"tools":[{"function":{"description":"Read a file","name":"read","parameters":{"type":"object"}},"type":"function"}]})"},
        {"chat without streaming, effort, no tools when disabled",
         R"([{"role":"user","content":"q"}])", R"({"baseURL":"https://x.example","model":"gpt-4o","reasoningEffort":"medium","toolsEnabled":0})",
         kTool, false, R"({"messages":[{"content":"q","role":"user"}],"model":"gpt-4o","reasoning_effort":"medium","stream":false})"},
        {"omitStreamUsage suppresses stream_options",
         R"([])", R"({"baseURL":"https://x.example","model":"m","omitStreamUsage":true})", "[]", true,
         R"({"messages":[],"model":"m","stream":true})"},
        {"deepseek replays its own reasoning only",
         R"([{"role":"assistant","content":"a","providerProtocol":"deepseek","providerModel":"deepseek-chat","providerConnectionID":"C",
              "provider_items":[{"type":"deepseek_reasoning","content":"r1"},{"type":"deepseek_reasoning","content":"r2"}]},
             {"role":"assistant","content":"b","providerProtocol":"deepseek","providerModel":"deepseek-reasoner","providerConnectionID":"C",
              "provider_items":[{"type":"deepseek_reasoning","content":"other"}]}])",
         R"({"id":"C","baseURL":"https://api.deepseek.com","protocol":"deepseek","model":"deepseek-chat"})", "[]", true,
         R"({"messages":[{"content":"a","reasoning_content":"r2","role":"assistant"},{"content":"b","role":"assistant"}],"model":"deepseek-chat","stream":true,"stream_options":{"include_usage":true}})"},
        {"responses items, reasoning replay and forced probe tool",
         R"([{"role":"system","content":"S"},{"role":"user","content":"u"},
             {"role":"assistant","content":"t","providerProtocol":"responses","providerModel":"gpt-5-mini","providerConnectionID":"C",
              "provider_items":[{"type":"reasoning","id":"r1","encrypted_content":"ENC"},{"type":"reasoning","id":"r2","encrypted_content":""}],
              "tool_calls":[{"id":"c1","name":"read","arguments":{}},{"id":"c2","name":"read"}]},
             {"role":"tool","tool_call_id":"c1","content":"out"}])",
         R"({"id":"C","baseURL":"https://x.example","protocol":"responses","model":"gpt-5-mini","reasoningEffort":"high","_probeToolName":"probe_ping"})",
         kTool, true,
         R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"S","type":"input_text"}],"role":"system"},{"content":[{"text":"u","type":"input_text"}],"role":"user"},{"encrypted_content":"ENC","id":"r1","summary":[],"type":"reasoning"},{"content":[{"text":"t","type":"output_text"}],"role":"assistant"},{"arguments":"{}","call_id":"c1","name":"read","type":"function_call"},{"arguments":"{}","call_id":"c2","name":"read","type":"function_call"},{"call_id":"c1","output":"out","type":"function_call_output"}],"max_output_tokens":16384,"model":"gpt-5-mini","reasoning":{"effort":"high","summary":"auto"},"store":false,"stream":true,"tool_choice":{"name":"probe_ping","type":"function"},"tools":[{"description":"Read a file","name":"read","parameters":{"type":"object"},"strict":false,"type":"function"}]})"},
        {"responses without a reasoning family",
         R"([])", R"({"baseURL":"https://x.example","protocol":"responses","model":"gpt-4.1"})", "[]", false,
         R"({"include":["reasoning.encrypted_content"],"input":[],"max_output_tokens":16384,"model":"gpt-4.1","store":false,"stream":false})"},
        {"anthropic merges tool results and the following user text",
         R"([{"role":"system","content":"A"},{"role":"system","content":""},{"role":"user","content":"go"},
             {"role":"assistant","content":"","tool_calls":[{"id":"t1","name":"read","arguments":{"p":1}},{"id":"t2","name":"read"}]},
             {"role":"tool","tool_call_id":"t1","content":"r1"},{"role":"tool","tool_call_id":"t2","content":"r2"},
             {"role":"user","content":"next","images":[{"mime":"image/png","data":"iVBORw0KGgo="}]},{"role":"assistant","content":""}])",
         R"({"baseURL":"https://api.anthropic.com","protocol":"anthropic","model":"claude-sonnet-4-5","reasoningEffort":"medium"})",
         R"([{"name":"read"}])", true,
         R"({"max_tokens":16384,"messages":[{"content":[{"text":"go","type":"text"}],"role":"user"},{"content":[{"id":"t1","input":{"p":1},"name":"read","type":"tool_use"},{"id":"t2","input":{},"name":"read","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"r1","tool_use_id":"t1","type":"tool_result"},{"content":"r2","tool_use_id":"t2","type":"tool_result"},{"text":"next","type":"text"},{"source":{"data":"iVBORw0KGgo=","media_type":"image\/png","type":"base64"},"type":"image"}],"role":"user"}],"model":"claude-sonnet-4-5","stream":true,"system":"A\n\n","thinking":{"budget_tokens":4096,"type":"enabled"},"tools":[{"description":"","input_schema":{"type":"object"},"name":"read"}]})"},
    };
    // The case name is printed on failure, because the two long strings alone do not tell which
    // rule broke.
    for (const Case& c : cases) EXPECT_EQ(Body(c.messages, c.connection, c.tools, c.stream), QString::fromUtf8(c.body)) << c.name;
}

// A refusal has to yield no body and also fill in the error. Code and message are both part of
// what is checked, since different causes can share a code.
TEST(RequestBody, Failures) {
    // 7 * 1024 * 1024 is 7,340,032 characters, which is under the 12 MB limit for one image, while
    // two of them make 14,680,064 and exceed it. The case thus proves that the limit applies to
    // the sum. The length is a multiple of 4, so the text is also well-formed base64 and does not
    // fail for its format first.
    const QString big(7 * 1024 * 1024, QLatin1Char('A'));
    const QVariantList twoImages{QVariantMap{{"role", "user"},
                                             {"images", QVariantList{QVariantMap{{"mime", "image/png"}, {"data", big}},
                                                                     QVariantMap{{"mime", "image/png"}, {"data", big}}}}}};
    fw::Error error;
    EXPECT_FALSE(HVAIRequestBody(twoImages, PM(R"({"baseURL":"https://x.example","model":"gpt-4o"})"), {}, true, &error));
    EXPECT_EQ(error.message, QStringLiteral("图片附件超过 12 MB 编码上限，请减少图片"));

    // Some rows sit close to accepted input. A numeric model 7 counts as missing instead of being
    // converted to text. The \n inside the image data is a JSON escape, so a real line break
    // reaches the base64 check and is refused. The deepseek row has its image in an older
    // assistant message and plain text in the newest one, which shows that the whole history is
    // examined. Effort "xhigh" fails for gpt-4o, although PinnedBodies accepts "medium" for the
    // same model.
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {R"([])", R"({"baseURL":"https://x.example"})", 3, "请先选择或填写模型 ID"},
        {R"([])", R"({"baseURL":"https://x.example","model":7})", 3, "请先选择或填写模型 ID"},
        {R"([{"role":"user","images":[{"mime":"image/bmp","data":"iVBORw0KGgo="}]}])", R"({"baseURL":"https://x.example","model":"gpt-4o"})", 4, "图片附件格式无效"},
        {R"([{"role":"user","images":[{"mime":"image/png","data":"iVBO\nRw0KGgo="}]}])", R"({"baseURL":"https://x.example","model":"gpt-4o"})", 4, "图片附件格式无效"},
        {R"([{"role":"assistant","images":[{"mime":"image/png","data":"iVBORw0KGgo="}]},{"role":"user","content":"now"}])",
         R"({"baseURL":"https://api.deepseek.com","model":"deepseek-chat"})", 32,
         "当前模型已禁用图片，或当前服务声明不支持图片。请在模型能力中调整配置或选择支持图片的模型；原图片与会话保留。"},
        {R"([])", R"({"baseURL":"https://x.example","model":"gpt-4o","reasoningEffort":"xhigh"})", 5,
         "当前适配不包含所选思考档位，请刷新档位或在模型能力中调整接口"},
    };
    for (const auto& [messages, connection, code, message] : cases) {
        // A fresh error for each row keeps a code or message left by an earlier row from
        // satisfying the checks of a later one.
        fw::Error e;
        EXPECT_FALSE(HVAIRequestBody(PL(messages), PM(connection), {}, true, &e)) << messages;
        EXPECT_EQ(e.code, code) << messages;
        EXPECT_EQ(e.message, QString::fromUtf8(message)) << messages;
    }
    // A model of blanks is not empty.
    EXPECT_TRUE(HVAIRequestBody({}, PM(R"({"baseURL":"https://x.example","model":"  "})"), {}, true));
    // A null value is written as an empty object, not as "null" or nothing, so the text remains
    // valid wherever a JSON object is expected.
    EXPECT_EQ(JSONText(QVariant()), QStringLiteral("{}"));
}

// Prompt caching marks the end of a reusable prefix with "cache_control". The test checks where
// these marks land and which connections get none.
TEST(RequestBody, AnthropicPromptCache) {
    // This default is shared by the whole process, so it must be removed at the end. If it stayed
    // on, the plain system string expected by the anthropic case in PinnedBodies could no longer
    // be relied on. The checks use EXPECT, which carries on after a failure, so the removal is
    // still reached; a failing ASSERT would leave the function before it.
    fw::Defaults::standard().set(kAnthropicCacheDefault, true);
    // The first system text is cut in front of 【本轮环境快照】. "Rules" becomes a block of its own and
    // carries the mark, while the bracketed heading with "now" follows unmarked, so changes there
    // leave the cached prefix intact. _cacheBoundary marks u1 in the same way and is not itself
    // sent. u1 and u2 share one user message but stay separate blocks, which keeps u2 outside the
    // prefix.
    const char* messages = R"([{"role":"system","content":"Rules【本轮环境快照】now"},{"role":"system","content":"B"},
        {"role":"user","content":"u1","_cacheBoundary":true},{"role":"user","content":"u2"}])";
    // With caching on, "system" is an array of blocks instead of one joined string, because a mark
    // needs a block to sit on. The /v1 path in the base URL does not stop the host from being
    // recognized.
    EXPECT_EQ(Body(messages, R"({"baseURL":"https://api.anthropic.com/v1","protocol":"anthropic","model":"claude-x"})"),
              QStringLiteral(R"({"max_tokens":4096,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"u1","type":"text"},{"text":"u2","type":"text"}],"role":"user"}],"model":"claude-x","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Rules","type":"text"},{"text":"【本轮环境快照】now","type":"text"},{"text":"B","type":"text"}]})"));
    // No split: the last block carries the breakpoint. The probe and other hosts never cache.
    EXPECT_EQ(Body(R"([{"role":"system","content":"【本轮环境快照】x"},{"role":"system","content":"B"}])",
                   R"({"baseURL":"https://api.anthropic.com","protocol":"anthropic","model":"claude-x"})"),
              QStringLiteral(R"({"max_tokens":4096,"messages":[],"model":"claude-x","stream":true,"system":[{"text":"【本轮环境快照】x","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"B","type":"text"}]})"));
    // The messages are the ones that were marked above, so the probe tool name in the connection
    // is what turns caching off.
    EXPECT_FALSE(Body(messages, R"({"baseURL":"https://api.anthropic.com","protocol":"anthropic","model":"claude-x","_probeToolName":"probe_ping"})")
                     .contains("cache_control"));
    // The protocol is still anthropic and only the host differs, so caching depends on the host as
    // well as on the wire.
    EXPECT_FALSE(Body(messages, R"({"baseURL":"https://relay.example","protocol":"anthropic","model":"claude-x"})").contains("cache_control"));
    fw::Defaults::standard().remove(kAnthropicCacheDefault);
}

// On this wire a tool result is matched to its call by function name, and by native id where one
// is known. The tool message holds neither, just tool_call_id, so both must be recovered from an
// earlier assistant message.
TEST(RequestBody, Gemini) {
    // The id "C" has to equal providerConnectionID in the messages for native parts to be
    // replayed. Effort "low" turns into a thinkingBudget of 1024, and the probe name into mode
    // "ANY" with that name as the one allowed function.
    const char* connection =
        R"({"id":"C","baseURL":"https://g.example","protocol":"gemini","model":"gemini-2.5-pro","reasoningEffort":"low","_probeToolName":"probe_ping"})";
    // The first assistant turn fits the connection, so its stored parts replace "plain" and the
    // generic call, with the unknown key "extra" stripped. Its "calls" entry maps a1 to N1, and
    // the result for a1 goes out with that id. The second turn names the model "other", so it is
    // rebuilt from its text and call, without ids. A result that parses as an object is passed as
    // it is; "done" and "[1]" are wrapped as text under "result".
    const char* messages = R"([{"role":"system","content":"S1"},{"role":"system","content":""},{"role":"system","content":"S2"},
        {"role":"user","content":"look","images":[{"mime":"image/png","data":""}]},
        {"role":"assistant","content":"plain","tool_calls":[{"id":"a1","name":"read","arguments":{"p":1}}],
         "providerProtocol":"gemini","providerModel":"gemini-2.5-pro","providerConnectionID":"C",
         "provider_items":[{"type":"gemini_content","parts":[{"text":"th","thought":true,"thoughtSignature":"SIG","extra":1},{"functionCall":{"name":"read","args":{"p":1},"id":"N1"}}],
                            "calls":[{"id":"a1","nativeID":"N1"}]}]},
        {"role":"tool","tool_call_id":"a1","content":"{\"ok\":true}"},
        {"role":"user","content":"more"},
        {"role":"assistant","content":"x","tool_calls":[{"id":"a2","name":"read","arguments":{}}],"providerProtocol":"gemini","providerModel":"other","providerConnectionID":"C"},
        {"role":"tool","tool_call_id":"a2","content":"done"},
        {"role":"tool","tool_call_id":"a2","content":"[1]"},
        {"role":"assistant","content":""}])";
    // Roles have to alternate, so the result for a1 and the user text "more" share one user turn,
    // and so do the two results for a2.
    EXPECT_EQ(Body(messages, connection, kTool),
              QStringLiteral(R"({"contents":[{"parts":[{"text":"look"},{"inlineData":{"data":"","mimeType":"image\/png"}}],"role":"user"},{"parts":[{"text":"th","thought":true,"thoughtSignature":"SIG"},{"functionCall":{"args":{"p":1},"id":"N1","name":"read"}}],"role":"model"},{"parts":[{"functionResponse":{"id":"N1","name":"read","response":{"ok":true}}},{"text":"more"}],"role":"user"},{"parts":[{"text":"x"},{"functionCall":{"args":{},"name":"read"}}],"role":"model"},{"parts":[{"functionResponse":{"name":"read","response":{"result":"done"}}},{"functionResponse":{"name":"read","response":{"result":"[1]"}}}],"role":"user"}],"generationConfig":{"maxOutputTokens":4096,"thinkingConfig":{"includeThoughts":true,"thinkingBudget":1024}},"systemInstruction":{"parts":[{"text":"S1"},{"text":"S2"}]},"toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["probe_ping"],"mode":"ANY"}},"tools":[{"functionDeclarations":[{"description":"Read a file","name":"read","parametersJsonSchema":{"type":"object"}}]}]})"));

    // The first row has a result whose id "gone" belongs to no call, so no function name can be
    // found and the body is refused instead of being sent without one. The last row refuses "max"
    // for the model that accepts "low" above, with the same code 5 as the chat wire but a message
    // of its own.
    const std::tuple<const char*, const char*, int, const char*> failures[] = {
        {R"([{"role":"tool","tool_call_id":"gone","content":"x"}])", R"({"baseURL":"https://g.example","protocol":"gemini","model":"gemini-2.5-pro"})",
         30, "Gemini 工具结果缺少对应调用名称，请新建会话后重试"},
        {R"([{"role":"assistant","tool_calls":[{"id":"a","name":"","arguments":{}}]}])", R"({"baseURL":"https://g.example","protocol":"gemini","model":"gemini-2.5-pro"})",
         30, "工具调用格式有误"},
        {R"([{"role":"user","images":[{"mime":"image/tiff","data":""}]}])", R"({"baseURL":"https://g.example","protocol":"gemini","model":"gemini-2.5-pro"})",
         4, "图片格式或编码大小无效"},
        {R"([])", R"({"baseURL":"https://g.example","protocol":"gemini","model":"gemini-2.5-pro","reasoningEffort":"max"})",
         5, "当前 Gemini 适配不包含所选思考档位，请刷新档位或调整接口"},
    };
    // The messages text is attached to each check to identify the failing row, as these rows have
    // no name field.
    for (const auto& [msgs, conn, code, message] : failures) {
        fw::Error e;
        EXPECT_FALSE(HVAIRequestBody(PL(msgs), PM(conn), {}, true, &e)) << msgs;
        EXPECT_EQ(e.code, code) << msgs;
        EXPECT_EQ(e.message, QString::fromUtf8(message)) << msgs;
    }
}
