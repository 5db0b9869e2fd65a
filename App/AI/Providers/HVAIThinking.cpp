/*
 * Works out which thinking (reasoning) controls a model connection offers and writes the chosen
 * level into the request body. HVAIThinkingConfiguration is the core: it picks a "wire", the
 * request field format that carries the level, and a list of levels, then returns both with a
 * source text for display. The option list, the level check, the body writer and the request
 * summary each recompute that configuration from the connection, so they agree as long as the
 * connection map is unchanged. Nothing is cached here except the table of level names. A level
 * should pass through HVAIValidatedReasoningEffort before HVApplyThinking, which does not check
 * it.
 */
#include "App/AI/Providers/HVAIThinking.h"

#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Regex.h"

namespace hvai {

namespace {

// A connection without a protocol counts as "chat", so both spellings get the same wire and the
// same override scope.
QString ProtocolOf(const QVariantMap& connection) {
    const QString p = Str(connection, QStringLiteral("protocol"));
    return p.isEmpty() ? QStringLiteral("chat") : p;
}

void AppendUnique(QStringList& list, const QString& value) {
    if (!list.contains(value)) list.append(value);
}

}  // namespace

QString HVAIEffortName(const QString& level) {
    // The map is allocated once and deliberately never freed, so it stays usable during static
    // destruction at exit. A level missing from it yields an empty name.
    static const QMap<QString, QString>& names = *new QMap<QString, QString>{
        {"none", QStringLiteral("关闭思考")}, {"minimal", QStringLiteral("最少")}, {"low", QStringLiteral("轻")},
        {"medium", QStringLiteral("中")},     {"high", QStringLiteral("高")},      {"xhigh", QStringLiteral("极高")},
        {"ultra", QStringLiteral("Ultra")},   {"max", QStringLiteral("最高")},     {"enabled", QStringLiteral("开启思考")}};
    return names.value(level);
}

// The key under which manual overrides are stored. It uses the model string as configured, not the
// normalized ID, so changing the protocol, endpoint or model spelling leads to a different entry.
// Writing the three parts as a JSON array keeps their boundaries unambiguous. An invalid or empty
// endpoint gives an empty scope.
QString HVAIThinkingScope(const QVariantMap& connection) {
    const QUrl url = HVAIEndpoint(connection, false);
    if (!url.isValid() || url.isEmpty()) return {};
    return QString::fromUtf8(fw::JSON::write(
        QVariantList{ProtocolOf(connection), url.toString(QUrl::FullyEncoded), Str(connection, QStringLiteral("model"))}));
}

// Builds the answer in layers, later ones winning: a guess from protocol, host and model name,
// then what the service declares, or the catalog where the service declares nothing, and last a
// manual override for this exact scope.
QVariantMap HVAIThinkingConfiguration(const QVariantMap& connection) {
    const QString P = ProtocolOf(connection);
    const QString W = HVAIWireProtocol(P);
    const QString M = HVAINormalizedModelID(connection.value(QStringLiteral("model")));
    const QString H = LowerHost(Str(connection, QStringLiteral("baseURL")));

    QStringList F;
    // "auto" is left out here because it is put back as the first option at the end. F keeps the
    // family list even after O is replaced, since the on/off check below consults both.
    for (const QVariant& o : HVAIFamilyReasoningOptions(connection)) {
        const QString id = Str(o.toMap(), QStringLiteral("id"));
        if (id != QLatin1String("auto")) F.append(id);
    }
    QStringList O = F;
    QString S = QStringLiteral("模型族建议 · 尚未验证当前服务");

    QString T = QStringLiteral("reasoning_effort");
    const auto matches = [&M](const char* pattern) { return fw::Regex::contains(M, QLatin1String(pattern)); };
    // The order of these tests matters: protocol first, then host, then model name. A "deepseek"
    // model on a SiliconFlow host therefore gets enable_thinking, and on an Azure host
    // reasoning_effort, while elsewhere on the chat wire it usually reaches the later "thinking"
    // branch.
    if (W == QLatin1String("responses") ||
        (W == QLatin1String("chat") && (P == QLatin1String("openrouter") || H == hosts::kOpenRouter))) {
        T = QStringLiteral("reasoning");
    } else if (W == QLatin1String("anthropic")) {
        // claude-opus-4-6 and claude-sonnet-5 match and take the adaptive form; claude-sonnet-4-5
        // does not match and takes a token budget.
        T = matches("^claude-(?:(?:opus|sonnet)-4-[6-9]|(?:opus|sonnet)-[5-9])") ? QStringLiteral("anthropic_adaptive")
                                                                                 : QStringLiteral("anthropic_budget");
    } else if (W == QLatin1String("gemini")) {
        T = M.startsWith(QLatin1String("gemini-2.5")) ? QStringLiteral("gemini_budget") : QStringLiteral("gemini_level");
    } else if (H == hosts::kCerebras || H.endsWith(hosts::kAzureSuffix) || H == hosts::kVenice || H == hosts::kArkBeijing) {
        T = QStringLiteral("reasoning_effort");
    } else if (H == hosts::kSiliconFlowCN || H == hosts::kSiliconFlowIntl || P == QLatin1String("siliconflow")) {
        T = matches("^(deepseek|qwen|glm|kimi|moonshot)") ? QStringLiteral("enable_thinking")
                                                          : QStringLiteral("reasoning_effort");
    } else if (M.startsWith(QLatin1String("deepseek")) || P == QLatin1String("deepseek") ||
               M.startsWith(QLatin1String("glm-")) || M.startsWith(QLatin1String("kimi-")) ||
               M.startsWith(QLatin1String("minimax-")) || M.startsWith(QLatin1String("mimo-"))) {
        T = QStringLiteral("thinking");
    } else if (M.startsWith(QLatin1String("qwen"))) {
        T = QStringLiteral("enable_thinking");
    }

    const QVariantMap D = HVAIModelMetadata(connection);
    const QVariantMap C = HVAICatalogModelMetadata(connection);
    const QString dw = Str(D, QStringLiteral("thinkingWire"));
    QString rc = Str(D, QStringLiteral("reasoningControl"));
    const QString tc = Str(fw::Dict(D, QStringLiteral("capabilities")), QStringLiteral("thinking"));
    const QStringList wires = HVAIThinkingWires(P);
    // A wire declared by the service replaces the guess only if this protocol can carry it. Even a
    // rejected one still counts as a declaration below and keeps the catalog from being consulted.
    if (!dw.isEmpty() && wires.contains(dw)) T = dw;
    bool unsupported = tc == QLatin1String("unsupported");
    bool fixed = rc == QLatin1String("fixed");

    const QStringList dEfforts = fw::Strings(D.value(QStringLiteral("efforts")));
    if (!dEfforts.isEmpty()) {
        O = dEfforts;
        S = QStringLiteral("当前服务声明的思考档位 · 测试不是启用条件");
    } else if (!rc.isEmpty() || !dw.isEmpty() || !tc.isEmpty()) {
        S = QStringLiteral("当前服务模型列表声明 · 尚未实测");
    } else {
        const QStringList cEfforts = fw::Strings(C.value(QStringLiteral("efforts")));
        if (!cEfforts.isEmpty()) {
            O = cEfforts;
            S = Str(C, QStringLiteral("source"));
        }
        // Any catalog entry may supply levels, but only an authoritative one may decide that
        // thinking is fixed or unsupported. Overwriting these values loses nothing, because this
        // branch runs only when the service declared none of them.
        if (fw::Flag(C, QStringLiteral("authoritative"))) {
            rc = Str(C, QStringLiteral("reasoningControl"));
            fixed = rc == QLatin1String("fixed");
            unsupported = Str(fw::Dict(C, QStringLiteral("capabilities")), QStringLiteral("thinking")) ==
                          QLatin1String("unsupported");
            if (!rc.isEmpty() || unsupported) S = Str(C, QStringLiteral("source"));
        }
    }
    // These models reason on their own, so they offer no levels unless the service declares
    // otherwise. The pattern ends at "-" or the end of the ID: deepseek-r1-0528 matches,
    // deepseek-r10 does not.
    if (tc.isEmpty() && dw.isEmpty() && dEfforts.isEmpty() && matches("^(?:deepseek-reasoner|deepseek-r1)(?:$|-)"))
        fixed = true;

    const QString scope = HVAIThinkingScope(connection);
    bool manual = false;
    const QVariant overridesValue = connection.value(QStringLiteral("thinkingOverrides"));
    if (overridesValue.typeId() == QMetaType::QVariantMap) {
        const QVariant entryValue = overridesValue.toMap().value(scope);
        if (entryValue.typeId() == QMetaType::QVariantMap) {
            const QVariantMap entry = entryValue.toMap();
            const QString wire = Str(entry, QStringLiteral("wire"));
            // An override whose wire the protocol does not list is ignored as a whole, and the
            // automatic result stands. An accepted one skips all the adjustments below, so an
            // empty level list leaves just "auto".
            if (wires.contains(wire)) {
                manual = true;
                T = wire;
                O = fw::Strings(entry.value(QStringLiteral("levels")));
                S = QStringLiteral("当前连接手动配置 · 仅作用于此端点、协议与模型");
                unsupported = fixed = false;
            }
        }
    }
    if (!manual) {
        // Emptying the list leaves "auto" as the sole choice, even if the service also declared
        // effort levels.
        if (unsupported || fixed) {
            O.clear();
            S = unsupported ? QStringLiteral("当前服务或目录声明不支持思考，可手动适配")
                            : QStringLiteral("模型自行思考，未声明可调档位；可手动适配");
        } else {
            const bool toggleWire = T == QLatin1String("enable_thinking") || T == QLatin1String("chat_template_kwargs");
            const bool hasEnabled = O.contains(QLatin1String("enabled")) || F.contains(QLatin1String("enabled"));
            // These wires carry a plain on/off switch, so graded levels collapse: low, medium,
            // high becomes none, enabled.
            if (toggleWire && (!O.isEmpty() || tc == QLatin1String("supported") || rc == QLatin1String("toggle")))
                O = QStringList{"none", "enabled"};
            else if (T == QLatin1String("thinking") && (rc == QLatin1String("toggle") || hasEnabled))
                O = QStringList{"none", "enabled"};
            // Adds the switch beside graded levels when the service itself declared the "thinking"
            // wire: low, high becomes low, high, none, enabled. The appended order does not show,
            // since the final list follows HVAIEffortLevels.
            if (T == QLatin1String("thinking") && (hasEnabled || dw == QLatin1String("thinking") || rc == QLatin1String("toggle"))) {
                AppendUnique(O, QStringLiteral("none"));
                AppendUnique(O, QStringLiteral("enabled"));
            }
            // Nothing is known about the levels at this point, so a generic set that suits the
            // wire is offered, and the source text says it is untested.
            if (O.isEmpty()) {
                O = (T == QLatin1String("thinking") || toggleWire) ? QStringList{"none", "enabled"}
                                                                    : QStringList{"low", "medium", "high"};
                S = tc == QLatin1String("supported") ? QStringLiteral("服务声明支持思考 · 按协议提供兼容控制，未实测")
                                                     : QStringLiteral("协议兼容选项 · 能力未声明，按需尝试；默认不发送参数");
            }
        }
    }
    QVariantList options{QVariantMap{{"id", "auto"}, {"name", QStringLiteral("默认")}}};
    const QStringList accepted = HVAIThinkingLevelsForWire(T);
    // Walking the master list gives a fixed display order and drops level names that are unknown
    // or that the chosen wire cannot carry. This filter applies to manual levels too.
    for (const QString& level : HVAIEffortLevels())
        if (O.contains(level) && accepted.contains(level))
            options.append(QVariantMap{{"id", level}, {"name", HVAIEffortName(level)}});
    // HVApplyThinking has no branch for "disabled", so with this wire the body stays untouched.
    if (T == QLatin1String("disabled")) S = QStringLiteral("手动关闭思考参数 · 使用服务默认行为");
    return {{"options", options}, {"source", S}, {"wire", T}, {"scope", scope}, {"manual", manual}};
}

QVariantList HVAIReasoningOptions(const QVariantMap& connection) {
    return fw::Arr(HVAIThinkingConfiguration(connection), QStringLiteral("options"));
}

// Maps a stored level to one that is currently offered. The options are recomputed on each call,
// so a level saved for another model or endpoint falls back to "auto" once it is no longer listed,
// as does an empty value.
QString HVAIValidatedReasoningEffort(const QVariantMap& connection, const QVariant& effort) {
    QString id = Str(effort);
    if (id.isEmpty()) id = QStringLiteral("auto");
    for (const QVariant& o : HVAIReasoningOptions(connection))
        if (Str(o.toMap(), QStringLiteral("id")) == id) return id;
    return QStringLiteral("auto");
}

// Writes the level in the form the wire needs, and leaves the body alone for an unlisted wire.
// "auto" gets no special treatment: on the reasoning_effort wire it would be sent literally, so a
// caller wanting the service default must not call this.
void HVApplyThinking(QVariantMap& body, const QVariantMap& connection, const QString& level) {
    const QString wire = Str(HVAIThinkingConfiguration(connection), QStringLiteral("wire"));
    // Wires that take a token count get 1024 for low, 4096 for medium and 8192 for every other
    // level.
    const qint64 budget = level == QLatin1String("low") ? 1024 : level == QLatin1String("medium") ? 4096 : 8192;
    const qint64 onOff = level == QLatin1String("none") ? 0 : 1;
    if (wire == QLatin1String("reasoning_effort")) {
        body.insert(QStringLiteral("reasoning_effort"), level);
    } else if (wire == QLatin1String("reasoning")) {
        // Starts from the existing object so that other reasoning settings in the body survive.
        QVariantMap reasoning = fw::Dict(body, QStringLiteral("reasoning"));
        reasoning.insert(QStringLiteral("effort"), level);
        body.insert(QStringLiteral("reasoning"), reasoning);
    } else if (wire == QLatin1String("enable_thinking")) {
        body.insert(QStringLiteral("enable_thinking"), onOff);
    } else if (wire == QLatin1String("chat_template_kwargs")) {
        body.insert(QStringLiteral("chat_template_kwargs"), QVariantMap{{"enable_thinking", onOff}});
    } else if (wire == QLatin1String("thinking")) {
        body.insert(QStringLiteral("thinking"),
                    QVariantMap{{"type", level == QLatin1String("none") ? "disabled" : "enabled"}});
        // A graded level needs both fields: "high" sends thinking type enabled plus
        // reasoning_effort "high", while "enabled" sends just the switch.
        if (level != QLatin1String("none") && level != QLatin1String("enabled"))
            body.insert(QStringLiteral("reasoning_effort"), level);
    } else if (wire == QLatin1String("thinking_budget")) {
        body.insert(QStringLiteral("enable_thinking"), true);
        body.insert(QStringLiteral("thinking_budget"), budget);
        body.insert(QStringLiteral("max_tokens"), qint64(16384));
    } else if (wire == QLatin1String("anthropic_budget")) {
        body.insert(QStringLiteral("thinking"), QVariantMap{{"type", "enabled"}, {"budget_tokens", budget}});
        // Anthropic requires max_tokens to exceed budget_tokens. 16384 leaves at least 8192 tokens
        // for the answer at the largest budget, and replaces any limit already in the body.
        body.insert(QStringLiteral("max_tokens"), qint64(16384));
    } else if (wire == QLatin1String("anthropic_adaptive")) {
        body.insert(QStringLiteral("thinking"), QVariantMap{{"type", "adaptive"}});
        body.insert(QStringLiteral("output_config"), QVariantMap{{"effort", level}});
    } else if (wire == QLatin1String("gemini_budget") || wire == QLatin1String("gemini_level")) {
        // Merges into the existing generationConfig, which may hold unrelated settings; just its
        // thinkingConfig is replaced as a whole. It carries either a budget or a level, not both.
        QVariantMap config = fw::Dict(body, QStringLiteral("generationConfig"));
        QVariantMap thinking{{"includeThoughts", true}};
        if (wire == QLatin1String("gemini_budget")) thinking.insert(QStringLiteral("thinkingBudget"), budget);
        else thinking.insert(QStringLiteral("thinkingLevel"), level);
        config.insert(QStringLiteral("thinkingConfig"), thinking);
        body.insert(QStringLiteral("generationConfig"), config);
    }
}

// Describes the thinking fields actually present in the finished body, so call it after
// HVApplyThinking. Copying just the listed keys keeps messages and other request content out of
// the text.
QString HVAIReasoningRequestSummary(const QVariantMap& body, const QVariantMap& connection) {
    QVariantMap copy;
    for (const char* key : {"reasoning_effort", "reasoning", "thinking", "enable_thinking", "thinking_budget",
                            "chat_template_kwargs", "output_config"})
        if (body.contains(QLatin1String(key))) copy.insert(QLatin1String(key), body.value(QLatin1String(key)));
    const QVariant config = body.value(QStringLiteral("generationConfig"));
    // The rest of generationConfig is not about thinking, so its thinkingConfig is lifted out
    // alone.
    if (config.typeId() == QMetaType::QVariantMap && config.toMap().contains(QStringLiteral("thinkingConfig")))
        copy.insert(QStringLiteral("thinkingConfig"), config.toMap().value(QStringLiteral("thinkingConfig")));
    QString sent = QStringLiteral("{}");
    if (!copy.isEmpty()) {
        fw::Error error;
        // Sorted keys make equal settings give equal text. If serialization returns nothing, the
        // text stays "{}", the same as for a body with no thinking fields.
        const QByteArray bytes = fw::JSON::write(copy, fw::JSON::SortedKeys, &error);
        if (!bytes.isEmpty()) sent = QString::fromUtf8(bytes);
    }
    // The two-argument form of arg fills both places in one pass, so a "%1" or "%2" inside the
    // source text is not substituted again.
    return QStringLiteral("%1；实际发送：%2").arg(Str(HVAIThinkingConfiguration(connection), QStringLiteral("source")), sent);
}

}  // namespace hvai
