/*
 * Pins the exact text and choices that HVAIPersonaEngine produces. The helpers make persona and
 * snapshot maps with workable defaults, and a test overrides the keys it is about. Those maps go
 * into the engine's static calls, and the results are compared with literal strings, ids or
 * counts. The engine gets its state through arguments, so table rows do not depend on one another.
 * The request record in the last test is process-wide instead, and has to be empty when that test
 * starts.
 */
#include "App/AI/Personas/HVAIPersona.h"
#include "App/AI/Personas/HVAIPersonaEngine.h"

#include <gtest/gtest.h>

using namespace hvai;

namespace {

const QString B = HVAIPersonaBeginMarker, E = HVAIPersonaEndMarker;
const QString TB = HVAIPersonaTailBeginMarker, TE = HVAIPersonaTailEndMarker;

// Entries in extra go in last, and insert replaces an existing key, so a test can override any
// default, such as the empty replyPrefix.
QVariantMap persona(const QString& id, const QString& body, const QString& mode, QVariantMap extra = {}) {
    QVariantMap p{{"id", id}, {"name", "P-" + id}, {"body", body}, {"mode", mode}, {"isBuiltin", false},
                  {"updatedAt", 1.0}, {"replyPrefix", ""}, {"selfCheckCommand", ""}, {"selfCheckReply", ""}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p.insert(it.key(), it.value());
    return p;
}

// activeID is a QVariant so that a test can pass null for no selection. tailBody is filled while
// tailEnabled is false, so switching the tail on takes one key.
QVariantMap snapshot(const QVariantList& personas, const QVariant& activeID, QVariantMap extra = {}) {
    QVariantMap s{{"enabled", true}, {"personas", personas}, {"activeID", activeID}, {"matchingMode", "manual"},
                  {"includeDeveloperPrompt", true}, {"tailEnabled", false}, {"tailBody", "TAIL"},
                  {"prefixTemplate", HVAIPersonaDefaultPrefixTemplate}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s.insert(it.key(), it.value());
    return s;
}

// Turns "no persona" into a plain string, so the tables can expect it like an id.
QString idOf(const std::optional<PersonaDict>& p) { return p ? p->value("id").toString() : QStringLiteral("<none>"); }

}  // namespace

// When a block goes, one neighbouring blank-line gap goes with it: "a", gap, block, gap, "b" keeps
// a single gap. Nesting is counted, because stopping at the first end marker would leave the "z"
// of the nested row behind. A begin marker without an end removes the rest of the text.
TEST(HVAIPersonaEngine, StripTable) {
    struct Case { const char* what; QString in; QString out; };
    const Case cases[] = {
        {"gap before goes", "text\n\n" + B + "x" + E, "text"},
        {"gap behind goes", B + "x" + E + "\n\ntext", "text"},
        {"only the gap behind", "a\n\n" + B + "x" + E + "\n\nb", "a\n\nb"},
        {"nested removed whole", "a" + B + "x" + B + "y" + E + "z" + E + "b", "ab"},
        {"begin without end", "keep" + B + "rest\n\nof it", "keep"},
        {"stray end alone", "a" + E + "b", "ab"},
        {"two blocks", B + "1" + E + "\n\nmid\n\n" + B + "2" + E, "mid"},
        {"tail blocks too", "base\n\n" + TB + "\nT\n" + TE, "base"},
        {"single line break kept", "a\n" + B + "x" + E + "\nb", "a\n\nb"},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIPersonaEngine::strip(c.in), c.out) << c.what;
}

// A block is begin marker, line break, body, line break, end marker, and a blank line separates it
// from the base. The tail block comes last. Disabling personas still strips old blocks from the
// base, whereas a persona with a blank body, unknown mode or marker in its body is treated as not
// selected.
TEST(HVAIPersonaEngine, BuildPinnedBytes) {
    const QString id = "A";
    const QVariantMap pre = persona(id, "Persona body", "prepend");
    // The reply prefix adds a section inside the block, after the body. Without the developer
    // prompt this same persona yields its bare body: no markers, prefix section or tail.
    const QVariantMap app = persona(id, "Persona body", "append", {{"replyPrefix", "喵："}});
    const QVariantMap rep = persona(id, "Persona body", "replace");
    struct Case { const char* what; QString base; QVariantMap snap; QString out; };
    const Case cases[] = {
        {"prepend", "Base", snapshot({pre}, id), B + "\nPersona body\n" + E + "\n\nBase"},
        {"append with prefix", "Base", snapshot({app}, id),
         "Base\n\n" + B + "\nPersona body\n\n## 回复前缀约定\n每条回复以以下字符串开头：\n喵：\n" + E},
        {"replace with tail", "Base", snapshot({rep}, id, {{"tailEnabled", true}}),
         B + "\nPersona body\n" + E + "\n\n" + TB + "\nTAIL\n" + TE},
        {"prefix template from snapshot", "", snapshot({app}, id, {{"prefixTemplate", "T:"}}),
         B + "\nPersona body\n\nT:喵：\n" + E},
        {"default template when missing", "", [&] { auto s = snapshot({app}, id); s.remove("prefixTemplate"); return s; }(),
         B + "\nPersona body\n\n" + HVAIPersonaDefaultPrefixTemplate + "喵：\n" + E},
        {"empty base gives block alone", "", snapshot({pre}, id), B + "\nPersona body\n" + E},
        {"old blocks stripped first", "Base\n\n" + B + "\nold\n" + E, snapshot({pre}, id),
         B + "\nPersona body\n" + E + "\n\nBase"},
        {"disabled: stripped base, no tail", "Base\n\n" + B + "x" + E,
         snapshot({pre}, id, {{"enabled", false}, {"tailEnabled", true}}), "Base"},
        {"no developer prompt: bare body", "Base", snapshot({app}, id, {{"includeDeveloperPrompt", false},
                                                                        {"tailEnabled", true}}), "Persona body"},
        {"no developer prompt, no persona", "Base", snapshot({app}, QVariant::fromValue(nullptr),
                                                             {{"includeDeveloperPrompt", false}}), ""},
        {"includeDeveloperPrompt absent is true", "Base",
         [&] { auto s = snapshot({pre}, id); s.remove("includeDeveloperPrompt"); return s; }(),
         B + "\nPersona body\n" + E + "\n\nBase"},
        {"whitespace body never active", "Base", snapshot({persona(id, " \n ", "append")}, id), "Base"},
        {"unknown mode never active", "Base", snapshot({persona(id, "x", "Append")}, id), "Base"},
        {"marker in body never active", "Base", snapshot({persona(id, "x" + E, "append")}, id), "Base"},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIPersonaEngine::build(c.base, c.snap), c.out) << c.what;

    // Built texts strip back to the stripped base.
    for (const QVariantMap& p : {pre, app}) {
        // With the tail on there are two blocks to remove, one of them at the far side of the base
        // for the prepend persona.
        const QString built = HVAIPersonaEngine::build("Base", snapshot({p}, id, {{"tailEnabled", true}}));
        EXPECT_EQ(HVAIPersonaEngine::strip(built), "Base");
    }
    EXPECT_EQ(HVAIPersonaEngine::strip(HVAIPersonaEngine::build("Base", snapshot({rep}, id))), "");
}

// C1 matches a model name written with a capital, while the capital pattern of UP fails on a name
// spelled the same way: names are lower-cased before matching, so patterns must be lower case.
TEST(HVAIPersonaEngine, MatchingByModel) {
    const QVariantMap general = persona("G", "g", "append");
    const QVariantMap claude = persona("C1", "c", "append", {{"modelPatterns", QVariantList{"claude"}}});
    const QVariantMap claude2 = persona("C2", "c", "append", {{"modelPatterns", QVariantList{"claude-3"}}});
    // Appended last in its list, so it wins through priority 5 and not through position.
    const QVariantMap claudeHigh =
        persona("C3", "c", "append", {{"modelPatterns", QVariantList{"^claude"}}, {"matchPriority", 5}});
    // The broken pattern "[bad" must not stop the valid one beside it from matching. The provider
    // list is compared with the protocol regardless of letter case.
    const QVariantMap geminiOnly = persona("GM", "g", "append", {{"modelPatterns", QVariantList{"gemini", "[bad"}},
                                                                {"providerIDs", QVariantList{"gemini"}}});
    const QVariantMap capital = persona("UP", "u", "append", {{"modelPatterns", QVariantList{"GPT"}}});
    const QVariantList list{general, claude, claude2, geminiOnly, capital};
    // G has no patterns and is the active persona, which separates two outcomes: a known model
    // without a match gives no persona, while an empty or absent model falls back to G.
    const QVariantMap autoSnap = snapshot(list, "G", {{"matchingMode", "auto"}});
    struct Case { const char* what; QVariantMap snap; QVariantMap conn; QString expect; };
    const Case cases[] = {
        {"first of equal priority", autoSnap, {{"model", "Claude-3-Opus"}, {"protocol", "anthropic"}}, "C1"},
        {"higher priority wins", snapshot(list + QVariantList{claudeHigh}, "G", {{"matchingMode", "auto"}}),
         {{"model", "claude-3"}, {"protocol", "anthropic"}}, "C3"},
        {"provider list filters", autoSnap, {{"model", "gemini-pro"}, {"protocol", "chat"}}, "<none>"},
        {"provider list admits", autoSnap, {{"model", "gemini-pro"}, {"protocol", "Gemini"}}, "GM"},
        {"capital pattern never matches", autoSnap, {{"model", "GPT-4o"}, {"protocol", "chat"}}, "<none>"},
        {"auto, no match: no persona despite active", autoSnap, {{"model", "llama"}}, "<none>"},
        {"auto, empty model: active persona", autoSnap, {{"model", ""}}, "G"},
        {"auto, no connection: active persona", autoSnap, {}, "G"},
        {"manual ignores model", snapshot(list, "G"), {{"model", "claude"}}, "G"},
        {"disabled", snapshot(list, "G", {{"enabled", false}, {"matchingMode", "auto"}}), {{"model", "claude"}},
         "<none>"},
    };
    for (const Case& c : cases) EXPECT_EQ(idOf(HVAIPersonaEngine::effective(c.snap, c.conn)), c.expect) << c.what;
    EXPECT_EQ(idOf(HVAIPersonaEngine::recommended(autoSnap, {{"model", "claude"}})), "C1");
}

// The text is trimmed and then compared with letter case intact. It must be the last message, come
// from the user, be a plain string and carry no image or attachment; an empty attachment list
// counts as none.
TEST(HVAIPersonaEngine, SelfCheckAnsweredLocally) {
    const QVariantMap p = persona("S", "body", "append", {{"selfCheckCommand", "/whoami"}, {"selfCheckReply", "我是助手"}});
    const QVariantMap snap = snapshot({p}, "S");
    auto user = [](const QVariant& content, QVariantMap extra = {}) {
        QVariantMap m{{"role", "user"}, {"content", content}};
        for (auto it = extra.begin(); it != extra.end(); ++it) m.insert(it.key(), it.value());
        return QVariant(m);
    };
    struct Case { const char* what; QVariantList messages; QVariantMap snap; bool answers; };
    const Case cases[] = {
        {"exact", {user("/whoami")}, snap, true},
        {"trailing line break and spaces", {user("  /whoami \n")}, snap, true},
        {"other letter case", {user("/WhoAmI")}, snap, false},
        {"with image", {user("/whoami", {{"images", QVariantList{"x"}}})}, snap, false},
        {"with attachment", {user("/whoami", {{"attachments", QVariantList{QVariantMap{}}}})}, snap, false},
        {"empty attachment list is fine", {user("/whoami", {{"attachments", QVariantList{}}})}, snap, true},
        {"content as parts", {user(QVariantList{"/whoami"})}, snap, false},
        {"last message not user", {user("/whoami"), QVariantMap{{"role", "assistant"}, {"content", "/whoami"}}}, snap,
         false},
        {"empty reply never answers",
         {user("/whoami")}, snapshot({persona("S", "b", "append", {{"selfCheckCommand", "/whoami"}})}, "S"), false},
        {"no persona in effect", {user("/whoami")}, snapshot({p}, "S", {{"enabled", false}}), false},
    };
    for (const Case& c : cases) {
        const auto reply = HVAIPersonaEngine::selfCheckResponse(c.messages, c.snap);
        EXPECT_EQ(reply.has_value(), c.answers) << c.what;
        // Testing reply as well keeps a missing answer a plain failure of the check above, since
        // an empty optional must not be dereferenced.
        if (c.answers && reply) EXPECT_EQ(*reply, QStringLiteral("我是助手")) << c.what;
    }
}

TEST(HVAIPersonaEngine, PreviewAndRequestRecord) {
    const QVariantMap p = persona("P", "中文人设", "append");
    const QVariantMap pv = HVAIPersonaEngine::preview("基础", snapshot({p}, "P"), {{"model", "m1"}});
    const QString system = pv.value("system").toString();
    EXPECT_EQ(system, HVAIPersonaEngine::build("基础", snapshot({p}, "P"), {{"model", "m1"}}));
    EXPECT_EQ(pv.size(), 9);
    EXPECT_EQ(pv.value("activeCount").toLongLong(), 1);
    // Counts the body alone in UTF-8: four Chinese characters of three bytes each make 12.
    // QString::size() counts UTF-16 units, hence the smaller number compared below.
    EXPECT_EQ(pv.value("personaByteCount").toLongLong(), 12);
    EXPECT_EQ(pv.value("byteCount").toLongLong(), system.toUtf8().size());
    EXPECT_GT(pv.value("byteCount").toLongLong(), system.size());
    EXPECT_EQ(pv.value("name").toString(), "P-P");
    EXPECT_EQ(pv.value("matchingMode").toString(), "manual");
    EXPECT_EQ(pv.value("model").toString(), "m1");
    // An empty snapshot counts as disabled, so the base comes back unchanged.
    const QVariantMap none = HVAIPersonaEngine::preview("b", {});
    EXPECT_EQ(none.value("activeCount").toLongLong(), 0);
    EXPECT_EQ(none.value("enabled").toBool(), false);
    EXPECT_EQ(none.value("system").toString(), "b");

    // The record is process-wide: this is the only test that touches it.
    EXPECT_TRUE(HVAIPersonaRequestPreviewContext().isEmpty());
    HVAIPersonaRecordRequestConnection("dev", "sys", {{"model", "m"}});
    QVariantMap ctx = HVAIPersonaRequestPreviewContext();
    EXPECT_EQ(ctx.value("developerPrompt").toString(), "dev");
    EXPECT_EQ(ctx.value("connection").toMap().value("model").toString(), "m");
    // A new record replaces the earlier one whole. Were the old connection kept, a preview would
    // pair the second prompt with the model of the first request.
    HVAIPersonaRecordRequest("dev2", "sys2");
    ctx = HVAIPersonaRequestPreviewContext();
    EXPECT_EQ(ctx.value("sentSystem").toString(), "sys2");
    EXPECT_FALSE(ctx.contains("connection"));
}
