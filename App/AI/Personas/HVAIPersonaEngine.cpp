/*
 * Chooses the persona that applies to a request and weaves its text into the system prompt between
 * marker comments. The path runs from snapshot and connection through effective, which picks by
 * model match or by chosen id, to build, which first strips earlier blocks from the base and then
 * adds the new one. The self-check and the preview use the same choice, so they agree with the
 * prompt for equal inputs. Separately, a mutex-guarded record keeps the latest request for later
 * display.
 */
#include "App/AI/Personas/HVAIPersonaEngine.h"

#include "App/AI/Personas/HVAIPersona.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Regex.h"

#include <QMutex>
#include <QMutexLocker>

namespace hvai {

namespace {

// The blank line between a block and its neighbours. build writes it and strip takes it away
// again, so both must use the same value.
const QString kPersonaBlockGap = QStringLiteral("\n\n");

// A missing or non-numeric value yields the fallback instead of being read as false.
bool boolOr(const QVariantMap& m, const QString& key, bool fallback) {
    const QVariant v = m.value(key);
    if (!PersonaIsNumber(v)) return fallback;
    return fw::Flag(v);
}

QString stringValue(const QVariantMap& m, const char* key) { return fw::Str(m, QLatin1String(key)); }

}  // namespace

// Removes each block from its begin marker to the matching end marker, counting depth so that a
// block nested in another goes with it. A block that is never closed reaches to the end of the
// text, and everything after its begin marker is dropped. The loop ends because each round removes
// at least one begin marker.
QString HVAIPersonaEngine::strip(const QString& text, const QString& begin, const QString& end) {
    QString s = text;
    for (;;) {
        const qsizetype start = s.indexOf(begin);
        if (start < 0) break;
        qsizetype cursor = start + begin.size();
        qsizetype blockEnd = s.size();
        int depth = 1;
        while (cursor < s.size()) {
            const qsizetype nextEnd = s.indexOf(end, cursor);
            if (nextEnd < 0) break;  // runs to the end of the text
            const qsizetype nextBegin = s.indexOf(begin, cursor);
            // Another begin before the next end means a nested block, so one more end marker is
            // needed before the outer block is complete.
            if (nextBegin >= 0 && nextBegin < nextEnd) {
                ++depth;
                cursor = nextBegin + begin.size();
                continue;
            }
            --depth;
            cursor = nextEnd + end.size();
            if (depth == 0) {
                blockEnd = cursor;
                break;
            }
        }
        qsizetype from = start, to = blockEnd;
        // One gap goes with the block, the following one if there is one, otherwise the preceding
        // one. "x", gap, block, gap, "y" thus becomes "x", gap, "y", and "x", gap, block becomes
        // "x" with no trailing blank line.
        if (s.mid(to, 2) == kPersonaBlockGap) to += 2;
        else if (from >= 2 && s.mid(from - 2, 2) == kPersonaBlockGap) from -= 2;
        s.remove(from, to - from);
    }
    // End markers still here have no begin marker, so they are deleted alone and the text around
    // them stays.
    s.remove(end);
    return s;
}

// Main blocks go first, then tail blocks. For base, gap, block, gap, tail the first pass leaves
// base, gap, tail and the second leaves the base.
QString HVAIPersonaEngine::strip(const QString& text) {
    return strip(strip(text, HVAIPersonaBeginMarker, HVAIPersonaEndMarker), HVAIPersonaTailBeginMarker,
                 HVAIPersonaTailEndMarker);
}

QString HVAIPersonaEngine::wrap(const QString& text) {
    return HVAIPersonaBeginMarker + QLatin1Char('\n') + text + QLatin1Char('\n') + HVAIPersonaEndMarker;
}

// An entry that fails a check is skipped and does not end the search, so a later entry with the
// same id can still be returned.
std::optional<PersonaDict> HVAIPersonaEngine::active(const QVariantMap& snapshot) {
    if (!boolOr(snapshot, QStringLiteral("enabled"), false)) return std::nullopt;
    const QVariant activeID = snapshot.value(QStringLiteral("activeID"));
    if (!fw::IsString(activeID)) return std::nullopt;
    for (const QVariant& item : fw::Arr(snapshot, QStringLiteral("personas"))) {
        const QVariantMap p = fw::Dict(item);
        if (!fw::IsString(p.value(QStringLiteral("id"))) || p.value(QStringLiteral("id")).toString() != activeID.toString())
            continue;
        if (!ModeValid(p.value(QStringLiteral("mode")))) continue;
        const QVariant body = p.value(QStringLiteral("body"));
        if (!fw::IsString(body)) continue;
        const QString text = body.toString();
        if (text.trimmed().isEmpty()) continue;
        // Markers inside a body would upset the depth count in strip once the body is wrapped.
        if (text.contains(HVAIPersonaBeginMarker) || text.contains(HVAIPersonaEndMarker)) continue;
        return p;
    }
    return std::nullopt;
}

// Picks by model name, which is lowercased before matching. A persona without patterns is never
// picked here, and without a model name there is no recommendation.
std::optional<PersonaDict> HVAIPersonaEngine::recommended(const QVariantMap& snapshot, const QVariantMap& connection) {
    const QString model = stringValue(connection, "model").toLower();
    const QString protocol = stringValue(connection, "protocol").toLower();
    if (model.isEmpty()) return std::nullopt;
    std::optional<PersonaDict> best;
    qint64 bestPriority = 0;
    for (const QVariant& item : fw::Arr(snapshot, QStringLiteral("personas"))) {
        const QVariantMap p = fw::Dict(item);
        const QVariant providers = p.value(QStringLiteral("providerIDs"));
        const QStringList providerList = fw::Strings(providers);
        const bool isList = providers.typeId() == QMetaType::QVariantList || providers.typeId() == QMetaType::QStringList;
        // A missing or empty provider list places no limit. Otherwise the lowercased protocol must
        // equal one of the entries exactly as stored.
        if (isList && !providers.toList().isEmpty() && !providerList.contains(protocol))
            continue;
        bool matched = false;
        for (const QString& pattern : fw::Strings(p.value(QStringLiteral("modelPatterns")))) {
            const QRegularExpression re = fw::Regex::make(pattern);
            // A pattern that does not compile is passed over, and the persona's other patterns
            // still get their turn.
            if (re.isValid() && re.match(model).hasMatch()) {
                matched = true;
                break;
            }
        }
        if (!matched) continue;
        const qint64 priority = fw::Int(p, QStringLiteral("matchPriority"), 0);
        // The comparison is strict, so the earlier persona wins a tie: with priorities 5, 7 and 7
        // the second is kept. Testing best first lets a lone match with a negative priority win
        // too.
        if (!best || priority > bestPriority) {
            best = p;
            bestPriority = priority;
        }
    }
    return best;
}

// In auto mode with a known model the recommendation is final: if nothing matches, no persona
// applies and the chosen one is not used instead. Auto mode without a model name falls back to the
// chosen persona.
std::optional<PersonaDict> HVAIPersonaEngine::effective(const QVariantMap& snapshot, const QVariantMap& connection) {
    if (!boolOr(snapshot, QStringLiteral("enabled"), false)) return std::nullopt;
    if (fw::Str(snapshot, QStringLiteral("matchingMode")) == QLatin1String("auto") &&
        !stringValue(connection, "model").isEmpty())
        return recommended(snapshot, connection);
    return active(snapshot);
}

QString HVAIPersonaEngine::build(const QString& base, const QVariantMap& snapshot, const QVariantMap& connection) {
    // Stripping comes before anything is added, so a base that already carries blocks from an
    // earlier build does not collect a second set.
    const QString stripped = strip(base);
    const std::optional<PersonaDict> persona = effective(snapshot, connection);
    // With the developer prompt switched off, the result is the bare persona body, without
    // markers, reply prefix or tail, or an empty string when no persona applies.
    if (snapshot.contains(QStringLiteral("includeDeveloperPrompt")) &&
        !boolOr(snapshot, QStringLiteral("includeDeveloperPrompt"), true))
        return persona ? stringValue(*persona, "body") : QString();
    // The tail depends on a persona as well: without one the stripped base is returned alone, even
    // if tailEnabled is set.
    if (!persona) return stripped;

    QString block = stringValue(*persona, "body");
    const QString prefix = stringValue(*persona, "replyPrefix");
    if (!prefix.isEmpty()) {
        const QVariant templ = snapshot.value(QStringLiteral("prefixTemplate"));
        // The prefix instruction is added before wrapping, so it lies inside the markers and a
        // later strip removes it together with the body.
        block += kPersonaBlockGap + (fw::IsString(templ) ? templ.toString() : HVAIPersonaDefaultPrefixTemplate) + prefix;
    }
    block = wrap(block);

    const QString mode = stringValue(*persona, "mode");
    QString text;
    // With an empty base the block stands alone in every mode, which avoids a stray gap at either
    // end.
    if (mode == QLatin1String("replace") || stripped.isEmpty()) text = block;
    else if (mode == QLatin1String("prepend")) text = block + kPersonaBlockGap + stripped;
    else text = stripped + kPersonaBlockGap + block;

    const QString tail = fw::Str(snapshot, QStringLiteral("tailBody"));
    // The tail comes last whatever the mode, replace included, and has its own marker pair so that
    // strip can find it apart from the main block.
    if (boolOr(snapshot, QStringLiteral("tailEnabled"), false) && !tail.isEmpty())
        text += kPersonaBlockGap + HVAIPersonaTailBeginMarker + QLatin1Char('\n') + tail + QLatin1Char('\n') +
                HVAIPersonaTailEndMarker;
    return text;
}

// Returns the persona's fixed reply when the last message is a user message that consists of the
// self-check command, and nullopt in the other cases. The message is trimmed before the
// comparison; the command is used as stored, and case matters.
std::optional<QString> HVAIPersonaEngine::selfCheckResponse(const QVariantList& messages, const QVariantMap& snapshot,
                                                            const QVariantMap& connection) {
    const std::optional<PersonaDict> persona = effective(snapshot, connection);
    if (!persona || messages.isEmpty()) return std::nullopt;
    const QVariantMap last = fw::Dict(messages.last());
    if (fw::Str(last, QStringLiteral("role")) != QLatin1String("user")) return std::nullopt;
    const QVariant content = last.value(QStringLiteral("content"));
    if (!fw::IsString(content)) return std::nullopt;
    // A message that carries attachments or images is more than the bare command, so a non-empty
    // list under one of these keys rules it out. A null or an empty list does not.
    for (const char* key : {"localAttachmentReferences", "attachments", "images"}) {
        const QVariant v = last.value(QLatin1String(key));
        if (v.isValid() && !v.isNull() && !fw::Arr(v).isEmpty()) return std::nullopt;
    }
    const QString command = stringValue(*persona, "selfCheckCommand");
    const QString reply = stringValue(*persona, "selfCheckReply");
    if (command.isEmpty() || reply.isEmpty()) return std::nullopt;
    if (content.toString().trimmed() != command) return std::nullopt;
    return reply;
}

// byteCount measures the finished prompt with markers, prefix and tail, while personaByteCount
// measures the body alone, so the two normally differ even with an empty base.
QVariantMap HVAIPersonaEngine::preview(const QString& base, const QVariantMap& snapshot, const QVariantMap& connection) {
    const QString system = build(base, snapshot, connection);
    const std::optional<PersonaDict> persona = effective(snapshot, connection);
    const QVariant matching = snapshot.value(QStringLiteral("matchingMode"));
    return QVariantMap{
        {QStringLiteral("system"), system},
        {QStringLiteral("activeCount"), qint64(persona ? 1 : 0)},
        {QStringLiteral("byteCount"), qint64(system.toUtf8().size())},
        {QStringLiteral("personaByteCount"), qint64(persona ? stringValue(*persona, "body").toUtf8().size() : 0)},
        {QStringLiteral("name"), persona ? stringValue(*persona, "name") : QString()},
        {QStringLiteral("mode"), persona ? stringValue(*persona, "mode") : QString()},
        {QStringLiteral("enabled"), boolOr(snapshot, QStringLiteral("enabled"), false)},
        {QStringLiteral("matchingMode"), fw::IsString(matching) ? matching.toString() : QStringLiteral("manual")},
        {QStringLiteral("model"), stringValue(connection, "model")},
    };
}

namespace {

// The latest request, with its fields guarded by lock. hasBase tells "nothing recorded yet" apart
// from a request whose base prompt was empty.
struct RequestRecord {
    QMutex lock;
    bool hasBase = false;
    QString base, system;
    std::optional<QVariantMap> connection;
};

RequestRecord& requestRecord() {
    // Allocated once and never freed, so the mutex stays usable for calls that arrive during
    // program exit.
    static auto* record = new RequestRecord;
    return *record;
}

}  // namespace

// Overwrites the previous request under one lock, so a reader cannot see the base of one request
// beside the system prompt of another.
void HVAIPersonaRecordRequestConnection(const QString& base, const QString& system, const QVariantMap& connection) {
    RequestRecord& r = requestRecord();
    QMutexLocker locker(&r.lock);
    r.hasBase = true;
    r.base = base;
    r.system = system;
    r.connection = connection;
}

void HVAIPersonaRecordRequest(const QString& base, const QString& system) {
    RequestRecord& r = requestRecord();
    QMutexLocker locker(&r.lock);
    r.hasBase = true;
    r.base = base;
    r.system = system;
    // Clears the connection of the request before; otherwise the preview would pair it with these
    // prompts.
    r.connection.reset();
}

void HVAIPersonaResetRequestRecordForTesting() {
    RequestRecord& r = requestRecord();
    QMutexLocker locker(&r.lock);
    r.hasBase = false;
    r.base.clear();
    r.system.clear();
    r.connection.reset();
}

// Returns an empty map until something is recorded. The connection key appears when the latest
// request supplied one, so callers must allow for its absence. The map holds values, not
// references, and can be read after the lock is released.
QVariantMap HVAIPersonaRequestPreviewContext() {
    RequestRecord& r = requestRecord();
    QMutexLocker locker(&r.lock);
    if (!r.hasBase) return {};
    QVariantMap context{{QStringLiteral("developerPrompt"), r.base}, {QStringLiteral("sentSystem"), r.system}};
    if (r.connection) context.insert(QStringLiteral("connection"), *r.connection);
    return context;
}

}  // namespace hvai
