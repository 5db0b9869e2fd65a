/*
 * Works out what the model of a connection can do and how its thinking can be controlled.
 * HVAISanitizeModelMetadata reduces a service's listing entry to a small record, and
 * HVAIModelMetadata reads such records from the connection as long as their scope text still
 * matches its protocol and address. HVAIResolvedCapability then ranks the user's override,
 * observed results, the service's declaration, the built-in catalog and finally a guess from the
 * model name. The permission tests and the caption rest on that answer. The functions read the
 * connection without changing it, so storing new facts together with the right scope is up to the
 * caller.
 */
#include "App/AI/Providers/HVAIModelCatalog.h"

#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Regex.h"

#include <QUrl>

namespace hvai {

using fw::Str;

namespace {

// A missing or empty protocol counts as "chat", the same default HVAIEndpoint uses, so scope and
// request URL agree on it.
QString ProtocolOf(const QVariantMap& connection) {
    const QString p = Str(connection, QStringLiteral("protocol"));
    return p.isEmpty() ? QStringLiteral("chat") : p;
}

QVariantMap HVDict(const QVariant& v) { return fw::Dict(v); }

// Brings a list from a service into a bounded form: lower-cased strings without duplicates, at
// most 32 of them and none over 128 characters. Other elements are skipped, and a value that is
// not a list gives an empty result.
QStringList HVStrings(const QVariant& v) {
    QStringList out;
    if (v.typeId() != QMetaType::QVariantList) return out;
    for (const QVariant& item : v.toList()) {
        if (out.size() >= 32) break;
        if (!fw::IsString(item)) continue;
        const QString s = item.toString().toLower();
        if (s.size() > 128 || out.contains(s)) continue;
        out.append(s);
    }
    return out;
}

// Reads booleans, the numbers 1 and 0, and the two exact state words. Anything else, such as an
// object or the text "true", gives "", which tells the caller to try its next key and not that the
// feature is absent.
QString HVDeclaredState(const QVariant& v) {
    if (fw::IsBool(v)) return v.toBool() ? QStringLiteral("supported") : QStringLiteral("unsupported");
    if (fw::IsNumber(v)) {
        const double d = v.toDouble();
        if (d == 1) return QStringLiteral("supported");
        if (d == 0) return QStringLiteral("unsupported");
        return {};
    }
    if (fw::IsString(v)) {
        const QString s = v.toString();
        if (s == QLatin1String("supported") || s == QLatin1String("unsupported")) return s;
    }
    return {};
}

// A JSON null counts as absent, so the alias chains below move on to the next name instead of
// stopping at it.
bool Present(const QVariantMap& m, const QString& key) {
    return m.contains(key) && m.value(key).isValid() && !m.value(key).isNull();
}

// Drops trailing slashes before splitting, so "vendor/gpt-5.1/" gives "gpt-5.1" and not an empty
// name. A lone "/" is returned as it is.
QString LastPathComponent(QString s) {
    while (s.size() > 1 && s.endsWith(QLatin1Char('/'))) s.chop(1);
    const qsizetype slash = s.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0 && s.size() > 1) s = s.mid(slash + 1);
    return s;
}

}  // namespace

// The order matters: HVAISanitizeModelMetadata walks this list to sort and filter the efforts a
// service declares, so a level missing here is dropped there.
const QStringList& HVAIEffortLevels() {
    static const QStringList& levels = *new QStringList{"none", "minimal", "low", "medium", "high", "xhigh", "ultra", "max", "enabled"};
    return levels;
}

QString HVAINormalizedModelID(const QVariant& model) {
    if (!fw::IsString(model)) return {};
    QString id = LastPathComponent(model.toString().toLower()).trimmed();
    id = fw::Regex::replace(id, QStringLiteral("[ _]+"), QStringLiteral("-"));
    // Brings several spellings of one family to a single form. "GPT 6.0 Sol-fast" is
    // "gpt-6.0-sol-fast" at this point; the match ends after "sol", "6.0" shortens to "6", and the
    // rest is appended to give "gpt-6-sol-fast". The lookahead demands the end or a dash, so a
    // longer word starting with "sol" is left alone.
    const auto m = fw::Regex::firstMatch(id, QStringLiteral("^(?:gpt-?)?([56](?:\\.[0-9]+)?)-?(sol|astra|terra|luna)(?=$|-)"));
    if (m.hasMatch()) {
        QString version = m.captured(1);
        if (version == QLatin1String("6.0")) version = QStringLiteral("6");
        id = QStringLiteral("gpt-%1-%2%3").arg(version, m.captured(2), id.mid(m.capturedEnd(0)));
    }
    return id;
}

// Catalog keys are looked up with dashes in place of dots, so "gpt-5.1" is searched as "gpt-5-1"
// and entries in the table must be spelled that way.
QString HVCatalogKey(const QVariant& model) {
    QString key = HVAINormalizedModelID(model);
    key.replace(QLatin1Char('.'), QLatin1Char('-'));
    key.replace(QLatin1Char('_'), QLatin1Char('-'));
    return key;
}

QString HVAIModelMetadataScope(const QVariantMap& connection) {
    const QString base = Str(connection, QStringLiteral("baseURL"));
    QUrl url(base, QUrl::StrictMode);
    // Text that does not parse strictly is used unchanged, so an invalid address still has a scope
    // of its own.
    QString text = base;
    if (url.isValid() && !base.isEmpty()) {
        url.setUserInfo(QString());
        url.setQuery(QString());
        url.setFragment(QString());
        url.setHost(url.host().toLower());
        QString path = url.path(QUrl::FullyEncoded);
        while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
        while (path.endsWith(QLatin1Char('/'))) path.chop(1);
        for (const char* suffix : {"/chat/completions", "/responses", "/messages", "/models"}) {
            if (path.endsWith(QLatin1String(suffix))) {
                path.chop(int(strlen(suffix)));
                break;
            }
        }
        url.setPath(path.isEmpty() ? QString() : QStringLiteral("/") + path, QUrl::TolerantMode);
        text = url.toString(QUrl::FullyEncoded);
    }
    // Writing the pair as a JSON array keeps the boundary between protocol and address
    // unambiguous.
    return QString::fromUtf8(fw::JSON::write(QVariantList{ProtocolOf(connection), text}));
}

// Adds the model to the service scope, because overrides and observed results hold for one model,
// while listing metadata covers every model of the service.
QString HVAICapabilityScope(const QVariantMap& connection) {
    return HVAIModelMetadataScope(connection) + QStringLiteral("|") + Str(connection, QStringLiteral("model"));
}

// The final list serves chat and also any protocol without a branch of its own.
// HVAISanitizeModelMetadata uses these lists to decide which wire names it may keep.
QStringList HVAIThinkingWires(const QString& protocolID) {
    const QString wire = HVAIWireProtocol(protocolID.isEmpty() ? QStringLiteral("chat") : protocolID);
    if (wire == QLatin1String("responses")) return {"reasoning", "disabled"};
    if (wire == QLatin1String("anthropic")) return {"anthropic_budget", "anthropic_adaptive", "disabled"};
    if (wire == QLatin1String("gemini")) return {"gemini_budget", "gemini_level", "disabled"};
    return {"reasoning_effort", "reasoning", "thinking", "enable_thinking", "thinking_budget", "chat_template_kwargs",
            "disabled"};
}

// Each list follows the order of HVAIEffortLevels. Wire names without a branch, among them
// "reasoning_effort" and "reasoning", get the general list at the end, which has no "enabled".
QStringList HVAIThinkingLevelsForWire(const QString& wire) {
    if (wire == QLatin1String("disabled")) return {};
    if (wire == QLatin1String("enable_thinking") || wire == QLatin1String("chat_template_kwargs"))
        return {"none", "enabled"};
    if (wire == QLatin1String("thinking_budget") || wire == QLatin1String("anthropic_budget") ||
        wire == QLatin1String("gemini_budget"))
        return {"low", "medium", "high"};
    if (wire == QLatin1String("gemini_level")) return {"minimal", "low", "medium", "high"};
    if (wire == QLatin1String("anthropic_adaptive")) return {"low", "medium", "high", "xhigh", "max"};
    if (wire == QLatin1String("thinking")) return {"none", "low", "medium", "high", "xhigh", "ultra", "max", "enabled"};
    return {"none", "minimal", "low", "medium", "high", "xhigh", "ultra", "max"};
}

QVariantMap HVAISanitizeModelMetadata(const QVariant& entryValue) {
    if (entryValue.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap E = entryValue.toMap();
    const QVariantMap C = HVDict(E.value(QStringLiteral("capabilities")));
    // Both levels are merged into one record, and keys directly under "capabilities" replace those
    // of the same name under "supports".
    QVariantMap M = HVDict(C.value(QStringLiteral("supports")));
    for (auto it = C.cbegin(); it != C.cend(); ++it) M.insert(it.key(), it.value());

    QVariantMap caps;
    const QList<QPair<QString, QStringList>> table = {
        {"image", {"image", "vision", "supports_vision", "supports_images", "supports_image_input"}},
        {"stream", {"stream", "streaming", "supports_streaming"}},
        {"text", {"text", "supports_text"}},
        {"thinking", {"thinking", "reasoning", "supports_reasoning", "supports_thinking"}},
        {"tools",
         {"tools", "tool_call", "tool_calls", "tool_calling", "function_calling", "supports_tools",
          "supports_function_calling"}},
    };
    // For each capability the first alias with a readable state wins. The merged capability record
    // is asked before the entry itself. A "reasoning" object has no readable state, so it is
    // passed over here and its levels are read further down.
    for (const auto& [capability, keys] : table) {
        for (const QString& key : keys) {
            const QVariant value = M.contains(key) ? M.value(key) : E.value(key);
            const QString state = HVDeclaredState(value);
            if (!state.isEmpty()) {
                caps.insert(capability, state);
                break;
            }
        }
    }
    // Input modalities.
    QVariant modalities;
    const QVariantMap arch = HVDict(E.value(QStringLiteral("architecture")));
    const QVariantMap mods = HVDict(E.value(QStringLiteral("modalities")));
    if (Present(E, QStringLiteral("input_modalities"))) modalities = E.value(QStringLiteral("input_modalities"));
    else if (Present(arch, QStringLiteral("input_modalities"))) modalities = arch.value(QStringLiteral("input_modalities"));
    else if (Present(mods, QStringLiteral("input"))) modalities = mods.value(QStringLiteral("input"));
    else if (Present(E, QStringLiteral("supported_modalities"))) modalities = E.value(QStringLiteral("supported_modalities"));
    QStringList inputs;
    for (QString s : HVStrings(modalities)) {
        // "image_input" and "image" mean the same, so the ending is cut before the comparison.
        if (s.endsWith(QLatin1String("_input"))) s.chop(6);
        inputs.append(s);
    }
    // A non-empty list is taken as complete: ["text"] marks image as unsupported. Explicit states
    // found above are kept, and an empty or missing list says nothing.
    if (!inputs.isEmpty()) {
        for (const char* cap : {"text", "image"}) {
            if (!caps.contains(QLatin1String(cap)))
                caps.insert(QLatin1String(cap), inputs.contains(QLatin1String(cap)) ? QStringLiteral("supported")
                                                                                    : QStringLiteral("unsupported"));
        }
    }
    const QStringList P = HVStrings(E.value(QStringLiteral("supported_parameters")));
    // Listing a tool parameter overrides even a declared "unsupported", but its absence proves
    // nothing and leaves the state as it was.
    if (P.contains(QLatin1String("tools")) || P.contains(QLatin1String("tool_choice")))
        caps.insert(QStringLiteral("tools"), QStringLiteral("supported"));

    // Efforts.
    QVariantList collected;
    QVariant source;
    const QVariantMap reasoning = HVDict(E.value(QStringLiteral("reasoning")));
    // The first of these names with a non-null value is the only one used. If that value turns out
    // not to be a list, the later names are not tried.
    if (Present(E, QStringLiteral("efforts"))) source = E.value(QStringLiteral("efforts"));
    else if (Present(E, QStringLiteral("supported_reasoning_efforts"))) source = E.value(QStringLiteral("supported_reasoning_efforts"));
    else if (Present(E, QStringLiteral("supported_reasoning_levels"))) source = E.value(QStringLiteral("supported_reasoning_levels"));
    else if (Present(E, QStringLiteral("reasoning_effort_values"))) source = E.value(QStringLiteral("reasoning_effort_values"));
    else if (Present(M, QStringLiteral("reasoning_effort"))) source = M.value(QStringLiteral("reasoning_effort"));
    else if (Present(reasoning, QStringLiteral("levels"))) source = reasoning.value(QStringLiteral("levels"));
    if (source.typeId() == QMetaType::QVariantList) {
        for (const QVariant& element : source.toList()) {
            QVariant value = element;
            // Levels may come as plain strings or as objects that name the level under "effort"
            // or, failing that, "id".
            if (element.typeId() == QMetaType::QVariantMap) {
                const QVariantMap o = element.toMap();
                value = o.contains(QStringLiteral("effort")) ? o.value(QStringLiteral("effort")) : o.value(QStringLiteral("id"));
            }
            if (fw::IsString(value) && collected.size() < 32) collected.append(value);
        }
    }
    QString R;
    const QString rc = Str(E, QStringLiteral("reasoningControl"));
    if (QStringList{"fixed", "toggle", "budget", "effort"}.contains(rc)) R = rc;
    if (E.value(QStringLiteral("reasoning_options")).typeId() == QMetaType::QVariantList) {
        // An options list replaces the reasoningControl read above, and an empty list means
        // "fixed". The conditions below rank effort over toggle over budget whatever the order of
        // the options: a budget followed by a toggle gives "toggle", and so does the reverse.
        R = QStringLiteral("fixed");
        for (const QVariant& option : E.value(QStringLiteral("reasoning_options")).toList()) {
            if (option.typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap o = option.toMap();
            const QString type = Str(o, QStringLiteral("type"));
            if (type == QLatin1String("effort") && o.value(QStringLiteral("values")).typeId() == QMetaType::QVariantList) {
                for (const QString& s : HVStrings(o.value(QStringLiteral("values")))) collected.append(s);
                R = QStringLiteral("effort");
            } else if (type == QLatin1String("toggle")) {
                if (R != QLatin1String("effort")) R = QStringLiteral("toggle");
            } else if (type == QLatin1String("budget_tokens")) {
                if (R == QLatin1String("fixed")) R = QStringLiteral("budget");
            }
        }
    }
    // Lower-cases, removes duplicates and then puts the levels in standard order, so ["High",
    // "low", "turbo"] becomes ["low", "high"].
    const QStringList effortTexts = HVStrings(collected);
    QStringList efforts;
    for (const QString& level : HVAIEffortLevels())
        if (effortTexts.contains(level)) efforts.append(level);

    QString W;
    if (fw::IsString(E.value(QStringLiteral("thinkingWire")))) W = E.value(QStringLiteral("thinkingWire")).toString();
    else if (fw::IsString(E.value(QStringLiteral("reasoning_wire")))) W = E.value(QStringLiteral("reasoning_wire")).toString();
    else {
        // Without an explicit wire, the listed parameters hint at one. The order here decides when
        // a service lists several, so "reasoning_effort" beats "reasoning".
        for (const char* w : {"reasoning_effort", "reasoning", "enable_thinking", "thinking", "chat_template_kwargs"}) {
            if (P.contains(QLatin1String(w))) {
                W = QLatin1String(w);
                break;
            }
        }
    }
    // Any sign of a control marks thinking as supported, replacing an earlier state. "fixed" alone
    // is no such sign, because it says only that nothing can be adjusted.
    if (!efforts.isEmpty() || !W.isEmpty() || (!R.isEmpty() && R != QLatin1String("fixed")))
        caps.insert(QStringLiteral("thinking"), QStringLiteral("supported"));

    // Empty parts are left out, so an empty record means the entry told nothing usable.
    QVariantMap out;
    if (!caps.isEmpty()) out.insert(QStringLiteral("capabilities"), caps);
    if (!efforts.isEmpty()) out.insert(QStringLiteral("efforts"), efforts);
    if (!R.isEmpty()) out.insert(QStringLiteral("reasoningControl"), R);
    // The wires of the responses protocol need no line of their own, since both are already in the
    // chat list. An explicit wire outside the union is not written out.
    QStringList knownWires = HVAIThinkingWires(QStringLiteral("chat"));
    knownWires += HVAIThinkingWires(QStringLiteral("anthropic"));
    knownWires += HVAIThinkingWires(QStringLiteral("gemini"));
    if (!W.isEmpty() && knownWires.contains(W)) out.insert(QStringLiteral("thinkingWire"), W);
    return out;
}

QVariantMap HVAIModelMetadata(const QVariantMap& connection) {
    const QVariant stored = connection.value(QStringLiteral("modelMetadataScope"));
    // Metadata fetched from another address or protocol must not describe this service, so a
    // missing or different scope discards the whole table.
    if (!fw::IsString(stored) || stored.toString() != HVAIModelMetadataScope(connection)) return {};
    const QVariantMap all = HVDict(connection.value(QStringLiteral("modelMetadata")));
    const QString model = Str(connection, QStringLiteral("model"));
    if (all.contains(model)) return HVDict(all.value(model));
    // Gemini listings can key a model as "models/gemini-2.0" while the connection stores
    // "gemini-2.0", so the prefixed name is tried second.
    if (HVAIWireProtocol(ProtocolOf(connection)) == QLatin1String("gemini"))
        return HVDict(all.value(QStringLiteral("models/") + model));
    return {};
}

QVariantMap HVAICatalogModelMetadata(const QVariantMap& connection) {
    const QVariantMap table = Catalog(QStringLiteral("ModelCapabilities"));
    const QString host = QUrl(Str(connection, QStringLiteral("baseURL")).trimmed()).host().toLower();
    const QString key = HVCatalogKey(connection.value(QStringLiteral("model")));
    for (const QVariant& p : fw::Arr(table, QStringLiteral("providers"))) {
        const QVariantMap provider = HVDict(p);
        // The host must match exactly. A matching provider that does not list the model does not
        // end the search; later providers and then the shared fallback are still tried.
        if (!fw::Strings(provider.value(QStringLiteral("hosts"))).contains(host)) continue;
        const QVariantMap models = HVDict(provider.value(QStringLiteral("models")));
        if (models.contains(key)) {
            QVariantMap entry = HVDict(models.value(key));
            entry.insert(QStringLiteral("authoritative"), true);
            entry.insert(QStringLiteral("source"), QStringLiteral("内置目录 · 同服务声明，未实测"));
            return entry;
        }
    }
    const QVariantMap fallback = HVDict(table.value(QStringLiteral("fallback")));
    if (fallback.contains(key)) {
        QVariantMap entry = HVDict(fallback.value(key));
        // Marks an entry that is not tied to this host. HVAIResolvedCapability believes such an
        // entry when it says "supported" but ignores its "unsupported".
        entry.insert(QStringLiteral("authoritative"), false);
        entry.insert(QStringLiteral("source"), QStringLiteral("内置目录 · 跨服务参考，未实测"));
        return entry;
    }
    return {};
}

// The result starts with "auto" in every case, so it is never empty. The first rule that passes
// its protocol and name tests supplies the levels and ends the search, which makes the order of
// the rules in the catalog significant.
QVariantList HVAIFamilyReasoningOptions(const QVariantMap& connection) {
    QVariantList out{QVariantMap{{"id", "auto"}, {"name", QStringLiteral("默认")}}};
    const QVariantMap file = Catalog(QStringLiteral("Thinking"));
    const QString protocol = ProtocolOf(connection);
    const QString wire = HVAIWireProtocol(protocol);
    const QString id = HVAINormalizedModelID(connection.value(QStringLiteral("model")));
    const QVariantMap labels = HVDict(file.value(QStringLiteral("labels")));
    for (const QVariant& r : fw::Arr(file, QStringLiteral("rules"))) {
        const QVariantMap rule = HVDict(r);
        if (rule.contains(QStringLiteral("protocols"))) {
            // A rule may name either the protocol id or its wire protocol; one without "protocols"
            // applies to both kinds.
            const QStringList protocols = fw::Strings(rule.value(QStringLiteral("protocols")));
            if (!protocols.contains(protocol) && !protocols.contains(wire)) continue;
        }
        const QString pattern = Str(rule, QStringLiteral("modelPattern"));
        // A rule without a name pattern is skipped instead of matching every model. An excluded
        // name moves on to the next rule, which may still match.
        if (pattern.isEmpty() || !fw::Regex::contains(id, pattern)) continue;
        const QString exclude = Str(rule, QStringLiteral("excludePattern"));
        if (!exclude.isEmpty() && fw::Regex::contains(id, exclude)) continue;
        for (const QString& level : fw::Strings(rule.value(QStringLiteral("levels")))) {
            const QString label = Str(labels, level);
            out.append(QVariantMap{{"id", level}, {"name", label.isEmpty() ? level : label}});
        }
        break;
    }
    return out;
}

// Walks the sources from strongest to weakest and returns at the first that answers, together with
// a text telling where the answer came from. A new source has to be placed by its strength, since
// nothing after a match is looked at.
QVariantMap HVAIResolvedCapability(const QVariantMap& connection, const QString& capability) {
    const QString scope = HVAICapabilityScope(connection);
    const auto result = [](const QString& state, const QString& source) {
        return QVariantMap{{"state", state}, {"source", source}};
    };
    // Overrides are filed under the capability scope, so switching model, address or protocol
    // stops an old choice from applying and switching back restores it.
    const QString manual =
        Str(HVDict(HVDict(connection.value(QStringLiteral("capabilityOverrides"))).value(scope)), capability);
    if (manual == QLatin1String("supported") || manual == QLatin1String("unsupported"))
        return result(manual, QStringLiteral("当前模型手动配置"));
    const QVariant recordedScope = connection.value(QStringLiteral("capabilitiesScope"));
    // Records without a scope are accepted as belonging to the current model. Only "supported"
    // counts as an observation; other values fall through to the declarations.
    if ((!connection.contains(QStringLiteral("capabilitiesScope")) || Str(recordedScope) == scope) &&
        Str(HVDict(connection.value(QStringLiteral("capabilities"))), capability) == QLatin1String("supported"))
        return result(QStringLiteral("supported"), QStringLiteral("实际响应已验证"));
    const QVariantMap declared = HVDict(HVAIModelMetadata(connection).value(QStringLiteral("capabilities")));
    // The presence of the key settles the matter, so a declared "unsupported" also hides the
    // catalog and the name patterns.
    if (declared.contains(capability))
        return result(Str(declared, capability), QStringLiteral("当前服务模型列表声明，未实测"));
    const QVariantMap entry = HVAICatalogModelMetadata(connection);
    const QString v = Str(HVDict(entry.value(QStringLiteral("capabilities"))), capability);
    if (v == QLatin1String("supported") || (v == QLatin1String("unsupported") && fw::Flag(entry, QStringLiteral("authoritative"))))
        return result(v, Str(entry, QStringLiteral("source")));
    // The patterns contain dots, as in "gpt-4\.1", so they need the normalised id and not the
    // dashed catalog key. "vendor/GPT-4o-mini" becomes "gpt-4o-mini" and matches both. A name can
    // only suggest support: a miss leads to "unknown", as does any capability without a pattern.
    const QString id = HVAINormalizedModelID(connection.value(QStringLiteral("model")));
    QString pattern;
    if (capability == QLatin1String("image"))
        pattern = QStringLiteral("^(gpt-(4o|4\\.1|5|6)|claude-(3|sonnet-4|opus-4|haiku-4|opus-5)|gemini-(2|3)|qwen.*-vl|glm-.*v|kimi-k2\\.5)");
    else if (capability == QLatin1String("tools"))
        pattern = QStringLiteral("^(gpt-(4o|4\\.1|5|6)|o[34]|claude-|gemini-(2|3)|deepseek-|qwen3|glm-[45]|kimi-k2)");
    if (!pattern.isEmpty() && fw::Regex::contains(id, pattern))
        return result(QStringLiteral("supported"), QStringLiteral("模型族建议，当前服务尚未实测"));
    return result(QStringLiteral("unknown"), QStringLiteral("服务未声明；无需预先测试"));
}

// The user's switch can turn tools off but cannot force them on against an "unsupported" state.
// "unknown" is allowed, so an undeclared model can be tried without a test first.
bool HVAIToolsAllowed(const QVariantMap& connection) {
    if (connection.contains(QStringLiteral("toolsEnabled")) && !fw::Flag(connection, QStringLiteral("toolsEnabled")))
        return false;
    return Str(HVAIResolvedCapability(connection, QStringLiteral("tools")), QStringLiteral("state")) !=
           QLatin1String("unsupported");
}

bool HVAIImagesAllowed(const QVariantMap& connection) {
    return Str(HVAIResolvedCapability(connection, QStringLiteral("image")), QStringLiteral("state")) !=
           QLatin1String("unsupported");
}

// Reports recorded results alone, without overrides, declarations or guesses. The five keys are
// always present, and a scope mismatch or any value other than "supported" reads as "unknown".
QVariantMap HVAIObservedCapabilities(const QVariantMap& connection) {
    const QString scope = HVAICapabilityScope(connection);
    const bool scopeOK = !connection.contains(QStringLiteral("capabilitiesScope")) ||
                         Str(connection, QStringLiteral("capabilitiesScope")) == scope;
    const QVariantMap caps = HVDict(connection.value(QStringLiteral("capabilities")));
    QVariantMap out;
    for (const char* c : {"text", "stream", "image", "tools", "thinking"})
        out.insert(QLatin1String(c), scopeOK && Str(caps, QLatin1String(c)) == QLatin1String("supported")
                                         ? QStringLiteral("supported")
                                         : QStringLiteral("unknown"));
    return out;
}

QString HVAIConnectionCaption(const QVariantMap& connection) {
    QStringList labels;
    const QList<QPair<QString, QString>> names = {
        {"text", QStringLiteral("文本")}, {"stream", QStringLiteral("流式")}, {"image", QStringLiteral("图片")},
        {"tools", QStringLiteral("工具")}};
    // Uses the resolved state, so a capability can appear here on a declaration or a name guess
    // without having been observed.
    for (const auto& [cap, label] : names)
        if (Str(HVAIResolvedCapability(connection, cap), QStringLiteral("state")) == QLatin1String("supported"))
            labels.append(label);
    QString provider = Str(HVAIProvider(Str(connection, QStringLiteral("protocol"))), QStringLiteral("name"));
    if (provider.isEmpty()) provider = Str(connection, QStringLiteral("name"));
    if (provider.isEmpty()) provider = QStringLiteral("未选服务商");
    QString model = Str(connection, QStringLiteral("model"));
    if (model.isEmpty()) model = QStringLiteral("未选模型");
    const QString caps = labels.isEmpty() ? QStringLiteral("未声明能力可直接尝试，无需先测试") : labels.join(QLatin1Char('/'));
    // Passing the three texts in one arg call keeps a "%1" inside a name from being taken as a
    // placeholder.
    return QStringLiteral("%1 · %2 · %3").arg(provider, model, caps);
}

}  // namespace hvai
