/*
 * Checks how the app works out what a model can do and how to ask it to think. Model names and
 * addresses are first brought to one form, and the resulting scopes decide whether stored
 * metadata, probe results and manual overrides still apply to a connection. The catalog tests then
 * cover the JSON files and the order in which the sources of a capability win over each other. The
 * thinking tests go from a connection to its wire format and effort options, and on to the fields
 * written into a request body. Catalogs are cached for the whole process, so a test with its own
 * files has to reset them before and after.
 */
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Providers/HVAIThinking.h"

#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Joins the option ids in the order they are offered, so a comparison checks their order too.
QString OptionIDs(const QVariantMap& connection) {
    QStringList ids;
    for (const QVariant& o : HVAIReasoningOptions(connection)) ids.append(o.toMap().value("id").toString());
    return ids.join(',');
}

// Points the catalog loader at a folder for one test and back afterwards.
class CatalogFolder {
public:
    // Writes each map entry as key.json. A catalog that is not in the map is missing for the test;
    // the loader does not fall back to the shipped one.
    explicit CatalogFolder(const QMap<QString, QByteArray>& files) {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile f(dir_.filePath(it.key() + ".json"));
            f.open(QIODevice::WriteOnly);
            f.write(it.value());
        }
        saved_ = qgetenv("LUMBRA_PROVIDER_RESOURCES");
        qputenv("LUMBRA_PROVIDER_RESOURCES", dir_.path().toUtf8());
        // Catalogs already loaded would otherwise stay in use, and the new folder would never be
        // read.
        HVAIResetCatalogsForTesting();
    }
    // Puts the variable back before the reset, so the next lookup loads from the earlier place.
    // The folder itself is deleted after this body, when dir_ is destroyed.
    ~CatalogFolder() {
        qputenv("LUMBRA_PROVIDER_RESOURCES", saved_);
        HVAIResetCatalogsForTesting();
    }

private:
    QTemporaryDir dir_;
    QByteArray saved_;
};

}  // namespace

TEST(Catalog, NormalisedModelIDsAndKeys) {
    // The id keeps its dots, while the catalog key turns them into dashes: gpt-4.1 and gpt-4-1.
    // Short names gain the gpt- prefix and lose a zero minor version, so 6.0-luna-mini becomes
    // gpt-6-luna-mini. 5-solar must stay as it is, although it begins like 5-sol. A value that is
    // not text gives empty strings.
    const std::tuple<QVariant, const char*, const char*> cases[] = {
        {"Models/GPT_4o Mini", "gpt-4o-mini", "gpt-4o-mini"},
        {"gpt-4.1", "gpt-4.1", "gpt-4-1"},
        {"openai/gpt-4o/", "gpt-4o", "gpt-4o"},
        {"5.1sol", "gpt-5.1-sol", "gpt-5-1-sol"},
        {"gpt5-sol", "gpt-5-sol", "gpt-5-sol"},
        {"6.0-luna-mini", "gpt-6-luna-mini", "gpt-6-luna-mini"},
        {"5-solar", "5-solar", "5-solar"},
        {42, "", ""},
    };
    for (const auto& [model, id, key] : cases) {
        EXPECT_EQ(HVAINormalizedModelID(model), QString::fromUtf8(id));
        EXPECT_EQ(HVCatalogKey(model), QString::fromUtf8(key));
    }
}

TEST(Catalog, Scopes) {
    // The host is lowered, the chat path and the query are dropped, and a missing protocol counts
    // as chat. Different spellings of one service therefore share their metadata.
    const QString a = HVAIModelMetadataScope(PM(R"({"baseURL":"https://API.X.com/v1/chat/completions?x=1"})"));
    EXPECT_EQ(a, QStringLiteral(R"(["chat","https:\/\/api.x.com\/v1"])"));
    EXPECT_EQ(a, HVAIModelMetadataScope(PM(R"({"baseURL":"https://api.x.com/v1/","protocol":"chat"})")));
    EXPECT_EQ(HVAIModelMetadataScope(PM(R"({"baseURL":"https://x.com/v1/models/"})")),
              HVAIModelMetadataScope(PM(R"({"baseURL":"https://x.com/v1"})")));
    // Without /v1 in front, the chat path is not cut off and stays part of the scope.
    EXPECT_EQ(HVAIModelMetadataScope(PM(R"({"baseURL":"https://x.com/chat/completions"})")),
              QStringLiteral(R"(["chat","https:\/\/x.com\/chat\/completions"])"));
    // The capability scope adds the model to the metadata scope, so results for one model do not
    // count for another on the same service.
    EXPECT_EQ(HVAICapabilityScope(PM(R"({"baseURL":"https://x.com","protocol":"gemini","model":"m"})")),
              QStringLiteral(R"(["gemini","https:\/\/x.com"]|m)"));
}

TEST(Catalog, SanitisedModelMetadata) {
    // Words are lowered, doubles and unknown efforts dropped, and the rest put in a fixed order:
    // High, medium gives medium, high. Listed efforts outweigh "supports_reasoning": false. The
    // outer vision value 1 wins over the nested 0. An empty list of reasoning options means fixed
    // control, an unknown wire name is left out, and an entry that is not an object gives an empty
    // map.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"supported_parameters":["Tools","reasoning_effort"]})",
         R"({"capabilities":{"thinking":"supported","tools":"supported"},"thinkingWire":"reasoning_effort"})"},
        {R"({"supports_reasoning":false,"efforts":["low","high","LOW","turbo"]})",
         R"({"capabilities":{"thinking":"supported"},"efforts":["low","high"]})"},
        {R"({"input_modalities":["text_input"]})", R"({"capabilities":{"image":"unsupported","text":"supported"}})"},
        {R"({"capabilities":{"vision":1,"supports":{"tools":0,"vision":0}},"streaming":true})",
         R"({"capabilities":{"image":"supported","stream":"supported","tools":"unsupported"}})"},
        {R"({"reasoning_options":[{"type":"toggle"},{"type":"effort","values":["High","medium"]}]})",
         R"({"capabilities":{"thinking":"supported"},"efforts":["medium","high"],"reasoningControl":"effort"})"},
        {R"({"reasoning_options":[]})", R"({"reasoningControl":"fixed"})"},
        {R"({"thinkingWire":"bogus","reasoning":{"levels":[{"id":"max"}]}})",
         R"({"capabilities":{"thinking":"supported"},"efforts":["max"]})"},
        {R"(["x"])", R"({})"},
    };
    for (const auto& [entry, out] : cases) EXPECT_EQ(J(HVAISanitizeModelMetadata(P(entry))), QString::fromUtf8(out)) << entry;
}

TEST(Catalog, StoredMetadataFollowsItsScope) {
    // The metadata is filed under models/gemini-2.5-pro while the connection names the model
    // without the prefix; the lookup has to match the two.
    QVariantMap c = PM(R"({"baseURL":"https://g.example","protocol":"gemini","model":"gemini-2.5-pro",
        "modelMetadata":{"models/gemini-2.5-pro":{"efforts":["low"]}}})");
    EXPECT_TRUE(HVAIModelMetadata(c).isEmpty());  // no scope recorded
    c.insert("modelMetadataScope", HVAIModelMetadataScope(c));
    EXPECT_EQ(J(HVAIModelMetadata(c)), QStringLiteral(R"({"efforts":["low"]})"));
    // The metadata and its recorded scope are still in the map, but the scope computed from the
    // new address no longer matches, so they are ignored.
    c.insert("baseURL", "https://other.example");
    EXPECT_TRUE(HVAIModelMetadata(c).isEmpty());
}

TEST(Catalog, RegistryFileRules) {
    {
        // Only the first "a" and "g" are kept. The second "a" is a duplicate, "d" names an unknown
        // wire protocol, one id is a number and one entry is plain text.
        CatalogFolder folder({{"Providers", R"({"schemaVersion":1,"providers":[
            {"id":"a","wireProtocol":"chat","name":"First"},{"id":"a","wireProtocol":"responses"},
            {"id":"d","wireProtocol":"deepseek"},{"id":5,"wireProtocol":"chat"},"x",
            {"id":"g","wireProtocol":"gemini"}]})"}});
        EXPECT_EQ(HVAIProviderRegistry().size(), 2);
        EXPECT_EQ(HVAIProvider("a").value("name").toString(), QStringLiteral("First"));
        EXPECT_EQ(HVAIWireProtocol("a"), QStringLiteral("chat"));
        // An id that is not in the registry is returned unchanged as its own protocol, as for "d",
        // whose entry was dropped.
        EXPECT_EQ(HVAIWireProtocol("d"), QStringLiteral("d"));
        EXPECT_TRUE(HVAIProvider("zz").isEmpty());
        // The folder has no Thinking file: only the automatic option, even though the bundle has rules.
        EXPECT_EQ(HVAIFamilyReasoningOptions(PM(R"({"model":"gpt-5"})")).size(), 1);
    }
    // The schema version has to be the number 1. Version 2, the text "1" and a file that is no
    // JSON each leave the registry empty, even where the provider entry itself is valid.
    for (const QByteArray& file : {QByteArray(R"({"schemaVersion":2,"providers":[{"id":"a","wireProtocol":"chat"}]})"),
                                   QByteArray(R"({"schemaVersion":"1","providers":[{"id":"a","wireProtocol":"chat"}]})"),
                                   QByteArray("not json")}) {
        // Built inside the loop, so each file is loaded afresh and the earlier folder is restored
        // before the next round.
        CatalogFolder folder({{"Providers", file}});
        EXPECT_TRUE(HVAIProviderRegistry().isEmpty()) << file.constData();
        EXPECT_EQ(HVAIWireProtocol("gemini"), QStringLiteral("gemini"));
    }
    EXPECT_EQ(HVAIWireProtocol("deepseek"), QStringLiteral("chat"));  // the shipped catalog again
}

TEST(Catalog, CatalogEntriesByHostThenFallback) {
    // Two entries share a host, and the first lacks the model, so the search must go on to the
    // second. The models are filed by catalog key, which is how GPT-4.1 finds gpt-4-1 and m_2
    // finds m-2.
    CatalogFolder folder({{"ModelCapabilities", R"({"schemaVersion":1,
        "providers":[{"hosts":["h.example"],"models":{"other":{}}},
                     {"hosts":["h.example"],"models":{"gpt-4-1":{"efforts":["low"],"source":"file"}}}],
        "fallback":{"m-2":{"capabilities":{"image":"unsupported"}}}})"}});
    const QVariantMap hit = HVAICatalogModelMetadata(PM(R"({"baseURL":"https://H.example/v1","model":"GPT-4.1"})"));
    // A match by host is authoritative. The source given in the file is replaced by the built-in
    // label.
    EXPECT_EQ(J(hit), QStringLiteral(R"({"authoritative":true,"efforts":["low"],"source":"内置目录 · 同服务声明，未实测"})"));
    // No entry has this host, so the general fallback answers and is marked as not authoritative.
    const QVariantMap fallback = HVAICatalogModelMetadata(PM(R"({"baseURL":"https://else.example","model":"m_2"})"));
    EXPECT_EQ(fallback.value("authoritative"), QVariant(false));
    // A cross-service "unsupported" does not forbid images.
    EXPECT_TRUE(HVAIImagesAllowed(PM(R"({"baseURL":"https://else.example","model":"m_2"})")));
}

TEST(Catalog, CapabilityResolutionPrecedence) {
    // The vendor prefix and the date suffix do not hinder the match with the model family, which
    // is the only source at this point.
    QVariantMap c = PM(R"({"baseURL":"https://x.example/v1","model":"vendor/GPT-4o-2024"})");
    EXPECT_EQ(J(HVAIResolvedCapability(c, "image")), QStringLiteral(R"({"source":"模型族建议，当前服务尚未实测","state":"supported"})"));
    c.insert("model", "gpt-3.5-turbo");
    EXPECT_EQ(J(HVAIResolvedCapability(c, "tools")), QStringLiteral(R"({"source":"服务未声明；无需预先测试","state":"unknown"})"));
    // Unknown is not a refusal: tools may be tried until some source says they are unsupported.
    EXPECT_TRUE(HVAIToolsAllowed(c));
    EXPECT_EQ(HVAIConnectionCaption(c), QStringLiteral("未选服务商 · gpt-3.5-turbo · 未声明能力可直接尝试，无需先测试"));

    // A service declaration beats the family rule.
    c.insert("model", "gpt-4o");
    c.insert("modelMetadata", QVariantMap{{"gpt-4o", PM(R"({"capabilities":{"tools":"unsupported"}})")}});
    // Computed from the connection as it stands, and needed for the declaration to count at all.
    c.insert("modelMetadataScope", HVAIModelMetadataScope(c));
    EXPECT_FALSE(HVAIToolsAllowed(c));
    // A probe result of the current scope beats the declaration; another scope does not count.
    c.insert("capabilities", QVariantMap{{"tools", "supported"}, {"text", "supported"}});
    EXPECT_TRUE(HVAIToolsAllowed(c));
    c.insert("capabilitiesScope", QStringLiteral("elsewhere"));
    EXPECT_FALSE(HVAIToolsAllowed(c));
    // Results from another scope are not mixed in; all five capabilities fall back to unknown.
    EXPECT_EQ(J(HVAIObservedCapabilities(c)), QStringLiteral(R"({"image":"unknown","stream":"unknown","text":"unknown","thinking":"unknown","tools":"unknown"})"));
    c.insert("capabilitiesScope", HVAICapabilityScope(c));
    // A manual override beats everything, and only for its own model.
    c.insert("capabilityOverrides", QVariantMap{{HVAICapabilityScope(c), QVariantMap{{"image", "unsupported"}}}});
    EXPECT_FALSE(HVAIImagesAllowed(c));
    c.insert("model", "gpt-4o-mini");
    EXPECT_TRUE(HVAIImagesAllowed(c));
    c.insert("model", "gpt-4o");
    // The probe gave text and tools, and the override removed images, so the caption names just
    // those two.
    EXPECT_EQ(HVAIConnectionCaption(c).section(" · ", 2), QStringLiteral("文本/工具"));
    // The connection's own switch turns tools off although the probe found them supported.
    c.insert("toolsEnabled", 0);
    EXPECT_FALSE(HVAIToolsAllowed(c));
}

TEST(Thinking, ConfigurationByProtocolModelAndHost) {
    // One expected configuration. Like an empty source, an empty options text means that the field
    // is not compared.
    struct Case {
        const char* connection;
        const char* wire;
        const char* options;
        const char* source;  // empty: not checked
    };
    // The wire format depends on host, protocol and model together. glm-4.6 uses reasoning_effort
    // on api.cerebras.ai but thinking on an unknown host, and claude-sonnet-4-6 is adaptive where
    // 4-5 takes a budget. deepseek-reasoner offers only auto, since it thinks without a declared
    // level to choose.
    const Case cases[] = {
        {R"({"baseURL":"https://x.example","model":"gpt-4o"})", "reasoning_effort", "auto,low,medium,high",
         "协议兼容选项 · 能力未声明，按需尝试；默认不发送参数"},
        {R"({"baseURL":"https://x.example","model":"qwen3-32b"})", "enable_thinking", "auto,none,enabled", ""},
        {R"({"baseURL":"https://x.example","model":"claude-sonnet-4-6","protocol":"anthropic"})", "anthropic_adaptive", "", ""},
        {R"({"baseURL":"https://x.example","model":"claude-sonnet-4-5","protocol":"anthropic"})", "anthropic_budget", "", ""},
        {R"({"baseURL":"https://x.example","model":"deepseek-reasoner"})", "thinking", "auto",
         "模型自行思考，未声明可调档位；可手动适配"},
        {R"({"baseURL":"https://api.siliconflow.cn/v1","model":"Qwen/Qwen3-8B"})", "enable_thinking", "auto,none,enabled", ""},
        {R"({"baseURL":"https://api.siliconflow.cn/v1","model":"kimi-k2"})", "enable_thinking", "", ""},
        {R"({"baseURL":"https://api.cerebras.ai/v1","model":"glm-4.6"})", "reasoning_effort", "", ""},
        {R"({"baseURL":"https://x.example","model":"gpt-5-mini","protocol":"responses"})", "reasoning",
         "auto,minimal,low,medium,high", "模型族建议 · 尚未验证当前服务"},
        {R"({"baseURL":"https://g.example","model":"gemini-2.5-flash","protocol":"gemini"})", "gemini_budget", "auto,low,medium,high", ""},
        {R"({"baseURL":"https://x.example","model":"glm-4.6"})", "thinking", "auto,none,enabled", ""},
    };
    for (const Case& c : cases) {
        const QVariantMap config = HVAIThinkingConfiguration(PM(c.connection));
        EXPECT_EQ(config.value("wire").toString(), QString::fromUtf8(c.wire)) << c.connection;
        if (*c.options) EXPECT_EQ(OptionIDs(PM(c.connection)), QString::fromUtf8(c.options)) << c.connection;
        if (*c.source) EXPECT_EQ(config.value("source").toString(), QString::fromUtf8(c.source)) << c.connection;
    }
}

TEST(Thinking, DeclaredMetadataAndManualOverrides) {
    QVariantMap c = PM(R"({"baseURL":"https://x.example","model":"m1"})");
    // The service declares only the wire format, and the options auto, none and enabled follow
    // from it.
    c.insert("modelMetadata", QVariantMap{{"m1", PM(R"({"thinkingWire":"thinking"})")}});
    c.insert("modelMetadataScope", HVAIModelMetadataScope(c));
    QVariantMap config = HVAIThinkingConfiguration(c);
    EXPECT_EQ(config.value("wire").toString(), QStringLiteral("thinking"));
    EXPECT_EQ(OptionIDs(c), QStringLiteral("auto,none,enabled"));
    EXPECT_EQ(config.value("source").toString(), QStringLiteral("当前服务模型列表声明 · 尚未实测"));

    // Narrower than the metadata scope: it holds the full request address and the model, so an
    // override applies to one model at one endpoint.
    const QString scope = HVAIThinkingScope(c);
    EXPECT_EQ(scope, QStringLiteral(R"(["chat","https:\/\/x.example\/v1\/chat\/completions","m1"])"));
    // An empty list of levels is valid together with "disabled" and leaves the default option
    // alone.
    c.insert("thinkingOverrides", QVariantMap{{scope, PM(R"({"wire":"disabled","levels":[]})")}});
    config = HVAIThinkingConfiguration(c);
    EXPECT_EQ(J(config.value("options")), QStringLiteral(R"([{"id":"auto","name":"默认"}])"));
    EXPECT_EQ(config.value("manual"), QVariant(true));
    EXPECT_EQ(config.value("source").toString(), QStringLiteral("手动关闭思考参数 · 使用服务默认行为"));
    // A gemini format does not fit a chat connection, so the override is ignored and the
    // configuration does not count as manual.
    c.insert("thinkingOverrides", QVariantMap{{scope, PM(R"({"wire":"gemini_level","levels":["low"]})")}});
    EXPECT_EQ(HVAIThinkingConfiguration(c).value("manual"), QVariant(false));
    // Of the three levels, max is dropped for this format and the others are put in order, after
    // auto.
    c.insert("thinkingOverrides", QVariantMap{{scope, PM(R"({"wire":"thinking_budget","levels":["high","max","low"]})")}});
    EXPECT_EQ(OptionIDs(c), QStringLiteral("auto,low,high"));

    // This model offers auto, low, medium and high. A level outside that list, or none, falls back
    // to auto, so an old setting cannot reach a model that does not offer it.
    EXPECT_EQ(HVAIValidatedReasoningEffort(PM(R"({"baseURL":"https://x.example","model":"gpt-4o"})"), "xhigh"), QStringLiteral("auto"));
    EXPECT_EQ(HVAIValidatedReasoningEffort(PM(R"({"baseURL":"https://x.example","model":"gpt-4o"})"), QVariant()), QStringLiteral("auto"));
    EXPECT_EQ(HVAIValidatedReasoningEffort(PM(R"({"baseURL":"https://x.example","model":"gpt-4o"})"), "high"), QStringLiteral("high"));
}

TEST(Thinking, WritingAnEffort) {
    // The effort is merged into the body, so reasoning.summary survives. For claude-x, medium
    // means a budget of 4096; max_tokens was also 4096 and is raised to 16384, since Anthropic
    // requires the budget to be below it. For gemini-2.5-pro, low is a budget of 1024 and the
    // output limit stays. deepseek-chat needs two fields when thinking is on and one when it is
    // off.
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {R"({"baseURL":"https://x.example","model":"gpt-4o"})", "{}", "low", R"({"reasoning_effort":"low"})"},
        {R"({"baseURL":"https://x.example","model":"gpt-5","protocol":"responses"})", R"({"reasoning":{"summary":"auto"}})", "high",
         R"({"reasoning":{"effort":"high","summary":"auto"}})"},
        {R"({"baseURL":"https://x.example","model":"qwen3"})", "{}", "none", R"({"enable_thinking":0})"},
        {R"({"baseURL":"https://x.example","model":"deepseek-chat"})", "{}", "none", R"({"thinking":{"type":"disabled"}})"},
        {R"({"baseURL":"https://x.example","model":"deepseek-chat"})", "{}", "high", R"({"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
        {R"({"baseURL":"https://x.example","model":"claude-x","protocol":"anthropic"})", R"({"max_tokens":4096})", "medium",
         R"({"max_tokens":16384,"thinking":{"budget_tokens":4096,"type":"enabled"}})"},
        {R"({"baseURL":"https://x.example","model":"claude-opus-5","protocol":"anthropic"})", "{}", "max",
         R"({"output_config":{"effort":"max"},"thinking":{"type":"adaptive"}})"},
        {R"({"baseURL":"https://x.example","model":"gemini-2.5-pro","protocol":"gemini"})", R"({"generationConfig":{"maxOutputTokens":4096}})", "low",
         R"({"generationConfig":{"maxOutputTokens":4096,"thinkingConfig":{"includeThoughts":true,"thinkingBudget":1024}}})"},
        {R"({"baseURL":"https://x.example","model":"gemini-3-pro","protocol":"gemini"})", "{}", "minimal",
         R"({"generationConfig":{"thinkingConfig":{"includeThoughts":true,"thinkingLevel":"minimal"}}})"},
    };
    for (const auto& [connection, before, level, after] : cases) {
        QVariantMap body = PM(before);
        // Changes the body in place, which is why each case starts from its own copy.
        HVApplyThinking(body, PM(connection), QString::fromUtf8(level));
        EXPECT_EQ(J(body), QString::fromUtf8(after)) << connection << " " << level;
    }
    // The body has no thinking field, so the summary ends in an empty object; the model name is
    // not listed.
    EXPECT_EQ(HVAIReasoningRequestSummary(PM(R"({"model":"m"})"), PM(R"({"baseURL":"https://x.example","model":"gpt-4o"})")),
              QStringLiteral("协议兼容选项 · 能力未声明，按需尝试；默认不发送参数；实际发送：{}"));
    // Only the thinking fields are shown. thinkingConfig is lifted out of generationConfig, and
    // section() cuts off the description before the marker, which the check above already covers.
    EXPECT_EQ(HVAIReasoningRequestSummary(PM(R"({"generationConfig":{"thinkingConfig":{"thinkingBudget":1}},"reasoning_effort":"low"})"),
                                          PM(R"({"baseURL":"https://x.example","model":"gpt-4o"})"))
                  .section("；实际发送：", 1),
              QStringLiteral(R"({"reasoning_effort":"low","thinkingConfig":{"thinkingBudget":1}})"));
}
