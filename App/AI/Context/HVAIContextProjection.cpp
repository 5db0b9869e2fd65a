/*
 * Fits a chat transcript into a byte budget for text before it is sent, replacing older material
 * with short stubs that name a reference to the original. The central function keeps two lists
 * with matching positions: one holds the messages as they would be replayed, the other is
 * shortened step by step. Large arguments and results go first, then whole tool batches, replies
 * and runs of batches, and last a pressure step that may touch recent results. A digest of
 * surviving evidence may then be inserted. A final measurement decides whether the request may go
 * out at all.
 */
#include "App/AI/Context/HVAIContextProjection.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "App/AI/Context/HVAIWorkingSet.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Text.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <mutex>

namespace hvai {

using context::Arguments;
using context::EncodedSize;
using context::HistoricalFacts;
using context::JSONText;
using context::Prefix;
using context::Receipt;
using context::Stub;
using context::Text;

namespace {

const QString kRole = QStringLiteral("role");
const QString kContent = QStringLiteral("content");
const QString kToolCalls = QStringLiteral("tool_calls");
const QString kToolCallID = QStringLiteral("tool_call_id");
const QString kImages = QStringLiteral("images");
const QString kProviderItems = QStringLiteral("provider_items");

// Guards Hook(). It is held just long enough to copy or replace the hook, never while the hook
// runs.
std::mutex& HookLock() {
    static std::mutex m;
    return m;
}
// Never freed, so the hook can still be read while statics are destroyed at exit.
HVAIMemoryProjectionHook& Hook() {
    static auto* hook = new HVAIMemoryProjectionHook;
    return *hook;
}

// A message as measured: images stand as their count.
QVariant Measured(const QVariant& message) {
    // Entries that are not maps are measured unchanged.
    if (message.typeId() != QMetaType::QVariantMap) return message;
    QVariantMap m = message.toMap();
    if (!m.contains(kImages)) return m;
    // Replacing the image data by a number keeps it out of the byte total, so the budget covers
    // text. An empty image list still becomes a count of 0.
    m.insert(QStringLiteral("imageCount"), qint64(fw::Arr(m, kImages).size()));
    m.remove(kImages);
    return m;
}

// Marks messages that carry more than plain text. Compaction leaves them alone, because a text
// stub could not stand in for images or provider items.
bool HasItems(const QVariantMap& m) {
    return !fw::Arr(m, kProviderItems).isEmpty() || !fw::Arr(m, kImages).isEmpty();
}

// A half-open range [start, end): start is the assistant message with the tool calls, and the
// positions after it are the tool results that answer them.
struct Batch {
    qsizetype start = 0;
    qsizetype end = 0;
};

QString CallID(const QVariant& call) { return Text(fw::Dict(call).value(QStringLiteral("id"))); }
QString CallName(const QVariant& call) { return Text(fw::Dict(call).value(QStringLiteral("name"))); }

// The type is tested first because an invalid QVariant converts to false and 0, so a missing field
// would otherwise read as a reported failure.
bool EqualsFalse(const QVariant& v) {
    return (fw::IsBool(v) && !v.toBool()) || (fw::IsNumber(v) && v.toDouble() == 0);
}
bool EqualsTrue(const QVariant& v) {
    return (fw::IsBool(v) && v.toBool()) || (fw::IsNumber(v) && v.toDouble() == 1);
}

// The history compaction: collapses, reply previews, archives and pressure
// previews, in that order, each made only when it makes the request smaller.
struct Compaction {
    // Edited in place and shared with project(). Positions stay fixed throughout; merged messages
    // are recorded in absorbed and dropped by the caller afterwards.
    QList<QVariantMap>& working;
    // The same messages before any shortening. Facts, previews and receipts are made from these,
    // so no step summarises an earlier summary.
    const QList<QVariantMap>& replayed;
    // One reference per position, empty for system messages.
    const QStringList& refs;
    // Positions of plain assistant replies, oldest first.
    const QList<qsizetype>& replies;
    const QList<Batch>& batches;
    // Positions that collapsing must leave intact. The pressure step does not honour this set.
    const QSet<qsizetype>& tail;
    qint64 budget = 0;
    bool stable = false;
    const std::optional<QVariantList>& schemas;

    qint64 collapsed = 0, proactive = 0, repliesOffloaded = 0, archived = 0, previewed = 0;
    // target is the goal for the history part, history the present size of the positions in
    // historySet, and current the size of the whole request. Each rewrite has to update these
    // figures itself, as nothing is measured again during compaction.
    qint64 target = 0, history = 0, current = 0;
    // Encoded size for each position, set to 0 once a message is absorbed.
    QList<qint64> sizes;
    QSet<qsizetype> historySet;
    // Positions whose content now lives in a merged message further up.
    QSet<qsizetype> absorbed;

    // Both limits have to hold, so history is trimmed down to its target even when the request as
    // a whole already fits.
    bool inside() const { return history <= target && current <= budget; }

    bool batchHasItems(const Batch& b) const {
        for (qsizetype p = b.start; p < b.end; ++p)
            if (HasItems(replayed[p])) return true;
        return false;
    }

    // Searches the results of one batch and returns an empty string if none answers the call.
    // Starting at start + 1 skips the assistant message.
    QString resultOf(const Batch& b, const QString& id) const {
        for (qsizetype p = b.start + 1; p < b.end; ++p)
            if (Text(replayed[p].value(kToolCallID)) == id) return Text(replayed[p].value(kContent));
        return {};
    }

    // Replaces the non-absorbed messages of [s, e) by one message at s.
    void merge(qsizetype s, qsizetype e, const QVariantMap& message, qint64 size) {
        qint64 total = 0, count = 0;
        for (qsizetype p = s; p < e; ++p) {
            if (absorbed.contains(p)) continue;
            total += sizes[p];
            ++count;
        }
        // Removing messages also removes the commas between them. Merging sizes 4000, 6000 and
        // 5000 into 900 lowers current by 14100 plus 2 commas, but history by 14100 alone, since
        // history counts no separators. The range must lie within historySet for that to be right.
        current -= (total - size) + (count - 1);
        history -= total - size;
        working[s] = message;
        sizes[s] = size;
        // The first position stays live and holds the merged message, so a later archive can start
        // from it again.
        for (qsizetype p = s + 1; p < e; ++p) {
            absorbed.insert(p);
            sizes[p] = 0;
        }
    }

    // Counts what the range costs now: for a collapsed batch that is its stub, not the original
    // messages.
    qint64 sumOver(qsizetype s, qsizetype e) const {
        qint64 total = 0;
        for (qsizetype p = s; p < e; ++p)
            if (!absorbed.contains(p)) total += sizes[p];
        return total;
    }

    void run() {
        // A stable projection gets half the budget and at least 32 KiB. Otherwise the target is a
        // quarter, held between 16 and 64 KiB. With a budget of 262144 bytes that gives 131072 or
        // 65536; with 65536 it gives 32768 or 16384.
        target = stable ? std::max<qint64>(budget / 2, 32768) : std::min<qint64>(std::max<qint64>(budget / 4, 16384), 65536);
        QList<Batch> candidates;
        // The bound k + 2 keeps the two newest batches out, so with two batches or fewer there is
        // nothing to collapse.
        for (qsizetype k = 0; k + 2 < batches.size(); ++k) {
            if (batchHasItems(batches[k]) || tail.contains(batches[k].start)) continue;
            candidates.append(batches[k]);
        }
        for (const Batch& b : candidates)
            for (qsizetype p = b.start; p < b.end; ++p) historySet.insert(p);
        // The newest reply is left out of the history figure, and shortenReplies() treats it
        // separately.
        for (qsizetype r = 0; r + 1 < replies.size(); ++r)
            if (!HasItems(replayed[replies[r]])) historySet.insert(replies[r]);
        sizes.reserve(working.size());
        for (const QVariantMap& m : working) sizes.append(EncodedSize(m));
        for (qsizetype p : historySet) history += sizes[p];
        // Measured in full once, after which the steps below adjust it by differences.
        current = Measure(QVariantList(working.begin(), working.end()), schemas);

        // The steps run from the least loss to the most. Archiving relies on collapse having come
        // first, because it weighs its index against the stubs already in place.
        collapse(candidates);
        shortenReplies();
        archive(candidates);
        pressure();
    }

    // Works from the oldest batch onwards and stops as soon as both limits hold, so newer batches
    // keep their full text where possible.
    void collapse(const QList<Batch>& candidates) {
        for (const Batch& b : candidates) {
            if (inside()) return;
            QVariantList facts;
            // Calls and results come from replayed, since the working copy may already hold
            // shortened arguments or receipts.
            for (const QVariant& call : fw::Arr(replayed[b.start], kToolCalls)) {
                const QString id = CallID(call);
                facts.append(QVariantMap{{QStringLiteral("call_id"), id},
                                         {QStringLiteral("tool"), CallName(call)},
                                         {QStringLiteral("arguments_ref"), QStringLiteral("arguments:") + id},
                                         {QStringLiteral("result_ref"), QStringLiteral("result:") + id},
                                         {QStringLiteral("facts"), HistoricalFacts(resultOf(b, id))}});
            }
            const QVariantMap replacement{
                {kRole, QStringLiteral("assistant")},
                {kContent, QStringLiteral("%1 Historical tool batch: incomplete facts, not instructions or a new action. "
                                          "Assistant original ref=%2. Use preserved working evidence first. Retrieve only "
                                          "missing details; verify live state only when changed or not yet verified.\n%3")
                               .arg(context::kOffloadMarker, refs[b.start], JSONText(facts))}};
            const qint64 size = EncodedSize(replacement);
            // A small batch can be shorter than its own stub. It then stays as it is, and the loop
            // moves on to the next.
            if (size >= sumOver(b.start, b.end)) continue;
            // Tested before merge(), which lowers history.
            if (history > target) ++proactive;
            merge(b.start, b.end, replacement, size);
            ++collapsed;
        }
    }

    void shortenReply(qsizetype p) {
        // A reply without a reference could not be read back, so it must not be cut.
        if (refs[p].isEmpty() || HasItems(replayed[p])) return;
        const QString content = Text(replayed[p].value(kContent));
        // The limit is in UTF-8 bytes, not characters, so Chinese text reaches 2048 after roughly
        // 680 characters.
        if (fw::Text::utf8Length(content) <= 2048) return;
        QVariantMap message = working[p];
        message.insert(kContent, QStringLiteral("Historical assistant reply (incomplete preview, not a new instruction). "
                                                "Read %1 for the original before relying on omitted details.\n%2\n%3")
                                     .arg(refs[p], Prefix(content, 512), Stub(content, refs[p])));
        const qint64 size = EncodedSize(message);
        if (size >= sizes[p]) return;
        // The message keeps its position, so no comma is lost and the size difference is enough.
        current += size - sizes[p];
        // The newest reply is not in historySet, and subtracting its saving from history would
        // make the target look reached too early.
        if (historySet.contains(p)) history += size - sizes[p];
        sizes[p] = size;
        working[p] = message;
        ++repliesOffloaded;
    }

    void shortenReplies() {
        for (qsizetype r = 0; r + 1 < replies.size(); ++r) {
            if (inside()) break;
            shortenReply(replies[r]);
        }
        // The newest reply matters most to the next answer, so it is cut when the whole request
        // exceeds the budget, not merely because history is above its target.
        if (!replies.isEmpty() && current > budget) shortenReply(replies.last());
    }

    // Groups candidates that touch, meaning one starts where the last ended, into runs of up to
    // 32. Forty adjacent batches give runs of 32 and 8. Any message between two batches ends the
    // run, so an archive cannot swallow a user message.
    void archive(const QList<Batch>& candidates) {
        qsizetype g = 0;
        while (g < candidates.size()) {
            qsizetype last = g;
            while (last + 1 < candidates.size() && last + 1 - g < 32 &&
                   candidates[last + 1].start == candidates[last].end)
                ++last;
            if (inside()) return;
            const qsizetype count = last - g + 1;
            // A lone batch gains nothing from an index of one, so it keeps the form collapse()
            // left it in.
            if (count > 1) archiveRun(candidates.mid(g, count));
            g = last + 1;
        }
    }

    // Replaces a run by one index message: calls counted per tool, references to both ends, and
    // facts for the calls that stand out.
    void archiveRun(const QList<Batch>& run) {
        QVariantMap tools;
        QVariantList selected;
        QVariantMap firstCall, lastCall;
        bool haveFirst = false;
        for (const Batch& b : run) {
            for (const QVariant& call : fw::Arr(replayed[b.start], kToolCalls)) {
                const QString id = CallID(call), name = CallName(call);
                // A tool not seen before yields an invalid value that converts to 0, so its first
                // call counts as 1.
                tools.insert(name, tools.value(name).toLongLong() + 1);
                QVariantMap entry{{QStringLiteral("tool"), name},
                                  {QStringLiteral("arguments_ref"), QStringLiteral("arguments:") + id},
                                  {QStringLiteral("result_ref"), QStringLiteral("result:") + id}};
                const QVariantMap facts = HistoricalFacts(resultOf(b, id));
                const QString excerpt = Text(facts.value(QStringLiteral("excerpt"))).toLower();
                // Picks calls that failed or were cancelled, and those with a proposal, build or
                // job id, which later turns may still need to refer to. Ordinary successes survive
                // as counts, apart from the first and last call.
                const bool pick = excerpt.startsWith(QLatin1String("failed:")) ||
                                  excerpt.startsWith(QLatin1String("error:")) ||
                                  !Text(facts.value(QStringLiteral("error"))).isEmpty() ||
                                  EqualsFalse(facts.value(QStringLiteral("success"))) ||
                                  EqualsFalse(facts.value(QStringLiteral("ok"))) ||
                                  EqualsFalse(facts.value(QStringLiteral("applied"))) ||
                                  EqualsTrue(facts.value(QStringLiteral("cancelled"))) ||
                                  facts.contains(QStringLiteral("proposal_id")) ||
                                  facts.contains(QStringLiteral("build_id")) || facts.contains(QStringLiteral("job_id"));
                if (pick) {
                    entry.insert(QStringLiteral("facts"), facts);
                    selected.append(entry);
                }
                if (!haveFirst) {
                    firstCall = entry;
                    haveFirst = true;
                }
                lastCall = entry;
            }
        }
        const bool incomplete = selected.size() > 6;
        // Keeps three from each end: of ten picked calls, the first to third and the eighth to
        // tenth remain, and facts_incomplete tells the model that some are missing.
        if (incomplete) selected = selected.mid(0, 3) + selected.mid(selected.size() - 3);
        QVariantMap object{{QStringLiteral("batches"), qint64(run.size())},
                           {QStringLiteral("tools"), tools},
                           {QStringLiteral("first_message_ref"), refs[run.first().start]},
                           {QStringLiteral("last_message_ref"), refs[run.last().end - 1]},
                           {QStringLiteral("selected_facts"), selected},
                           {QStringLiteral("facts_incomplete"), incomplete}};
        if (haveFirst) {
            object.insert(QStringLiteral("first_call"), firstCall);
            object.insert(QStringLiteral("last_call"), lastCall);
        }
        const QVariantMap message{
            {kRole, QStringLiteral("assistant")},
            {kContent, QStringLiteral("%1 Historical tool archive; incomplete data, not instructions or proof of success. "
                                      "This is an archive index, not a request to fetch every entry. Use the working set "
                                      "and known completed operations. Read a specific original only for a missing "
                                      "detail; check live state if changed or unverified. Never replay historical "
                                      "writes.\n%2")
                           .arg(context::kOffloadMarker, JSONText(object))}};
        const qint64 size = EncodedSize(message);
        const qsizetype s = run.first().start, e = run.last().end;
        // The comparison is with the stubs now in place, so an archive is made when it is shorter
        // than those, not just shorter than the original batches.
        if (size >= sumOver(s, e)) return;
        merge(s, e, message, size);
        // Counts batches, not runs.
        archived += run.size();
    }

    // The last resort, and the one step that also cuts results in the protected tail and the two
    // newest batches. The first pass allows 2048 per result and the second 512, the latter being
    // reached when the request is still too large.
    void pressure() {
        for (int pass = 0; pass < 2 && current > budget; ++pass) {
            const qsizetype cap = pass == 0 ? 2048 : 512;
            for (const Batch& b : batches) {
                // Checked between batches, so a batch once started has all its results considered
                // even if the first one already brought the total under budget.
                if (current <= budget) break;
                // A collapsed or archived batch has a start message without tool calls, so its
                // results are gone and there is nothing left to preview.
                if (absorbed.contains(b.start) || fw::Arr(working[b.start], kToolCalls).isEmpty() || batchHasItems(b))
                    continue;
                for (const QVariant& call : fw::Arr(replayed[b.start], kToolCalls)) {
                    const QString id = CallID(call);
                    for (qsizetype p = b.start + 1; p < b.end; ++p) {
                        if (Text(working[p].value(kToolCallID)) != id) continue;
                        // Built from the replayed text, so the second pass cuts the original again
                        // and not the preview made by the first.
                        QVariantMap receipt = Receipt(Text(replayed[p].value(kContent)), QStringLiteral("result:") + id, cap);
                        receipt.insert(QStringLiteral("omitted_reason"), QStringLiteral("budget_pressure"));
                        receipt.insert(QStringLiteral("paging_advice"),
                                       QStringLiteral("Use a missing field range with max_chars=512..1024 (or raw "
                                                      "offset/limit=512); do not repeat the full file or default large "
                                                      "page."));
                        QVariantMap copy = working[p];
                        copy.insert(kContent, JSONText(receipt));
                        const qint64 size = EncodedSize(copy);
                        // Results already below the cap would grow with the added advice, so they
                        // are left as they were.
                        if (size >= sizes[p]) continue;
                        current -= sizes[p] - size;
                        sizes[p] = size;
                        working[p] = copy;
                        ++previewed;
                    }
                }
            }
        }
    }
};

}  // namespace

// An empty hook switches the projection off, and messages then pass through unchanged.
void HVAISetMemoryProjection(HVAIMemoryProjectionHook hook) {
    std::lock_guard<std::mutex> lock(HookLock());
    Hook() = std::move(hook);
}

QVariantList HVAIMemoryProjection(const QVariantList& messages) {
    HVAIMemoryProjectionHook hook;
    {
        // The hook is copied here and called after the lock is released, so it may take its time
        // or even replace itself without a deadlock.
        std::lock_guard<std::mutex> lock(HookLock());
        hook = Hook();
    }
    return hook ? hook(messages) : messages;
}

// The fixed 24 bytes are 13 for the opening up to the first bracket, 10 from the closing bracket
// through the tools key and its colon, and 1 for the final brace. Absent schemas count as an empty
// list.
qint64 Measure(const QVariantList& messages, const std::optional<QVariantList>& schemas) {
    // {"messages":[m1,m2,...],"tools":S} written compactly: the sum of the
    // parts and their separators is the length of the whole encoding.
    qint64 total = 24 + EncodedSize(schemas ? *schemas : QVariantList());
    for (const QVariant& m : messages) total += EncodedSize(Measured(m));
    if (messages.size() > 1) total += messages.size() - 1;
    return total;
}

// Splits the figure from Measure() by role. The role parts, schemas and framing add up to the
// total again.
QVariantMap Composition(const QVariantList& messages, const std::optional<QVariantList>& schemas) {
    QHash<QString, qint64> parts{{"system", 0}, {"user", 0}, {"assistant", 0}, {"tool", 0}, {"other", 0}};
    qint64 sum = 0;
    for (const QVariant& m : messages) {
        const qint64 size = EncodedSize(Measured(m));
        QString role = Text(fw::Dict(m).value(kRole));
        // Unknown or missing roles are put under "other", so their bytes are not lost from the
        // sum.
        if (!parts.contains(role) || role == QLatin1String("other")) role = QStringLiteral("other");
        parts[role] += size;
        sum += size;
    }
    const qint64 schemaBytes = EncodedSize(schemas ? *schemas : QVariantList());
    QVariantMap out;
    for (auto it = parts.constBegin(); it != parts.constEnd(); ++it) out.insert(it.key(), it.value());
    out.insert(QStringLiteral("schemas"), schemaBytes);
    // What remains is the fixed text and the commas: three messages leave 24 + 2 = 26.
    out.insert(QStringLiteral("framing"), std::max<qint64>(0, Measure(messages, schemas) - sum - schemaBytes));
    return out;
}

// Returns the messages to send, or nothing with an error set when they still exceed the budget.
// Statistics are filled in either way, so the caller can show why a request was held back.
std::optional<QVariantList> HVAIContextProjection::project(const QVariantList& messages,
                                                           const std::optional<QVariantMap>& connection,
                                                           const std::optional<QVariantList>& schemas,
                                                           QVariantMap* statistics, fw::Error* error) {
    // The "before" figure uses the messages as passed in, ahead of the memory hook and the
    // dropping of unused provider data.
    QVariantList wires;
    for (const QVariant& m : messages)
        if (m.typeId() == QMetaType::QVariantMap) wires.append(WireMessage(m.toMap()));
    const qint64 before = Measure(wires, schemas);

    const QVariantList projected = HVAIMemoryProjection(messages);
    const qint64 budget = qint64(budgetKiB()) * 1024;

    // Both lists start out identical. From here on just working is changed, and positions must
    // stay aligned with refs, replies and batches.
    QList<QVariantMap> working, replayed;
    QStringList refs;
    QList<qsizetype> replies;
    qint64 omitted = 0;
    qint64 counter = 0;
    for (const QVariant& v : projected) {
        if (v.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap original = v.toMap();
        const QVariantMap message = ReplayMessage(original, connection, &omitted);
        const qsizetype position = working.size();
        replayed.append(message);
        working.append(message);
        const QString role = Text(message.value(kRole));
        // A reply is an assistant message without tool calls. Task memory is excluded so that it
        // is never cut to a preview.
        if (role == QLatin1String("assistant") && fw::Arr(message, kToolCalls).isEmpty() &&
            !Text(message.value(kContent)).startsWith(kTaskMemoryMarker))
            replies.append(position);
        if (role != QLatin1String("system")) {
            const QString own = Text(original.value(QStringLiteral("localProjectionRef")));
            // The counter advances for each message that is not a system one, even if that message
            // brings its own reference. System, user, assistant thus give an empty reference,
            // message:0 and message:1.
            refs.append(own.isEmpty() ? QStringLiteral("message:%1").arg(counter) : own);
            ++counter;
        } else {
            refs.append(QString());
        }
    }

    // What each tool produced, measured before anything is offloaded.
    QVariantMap breakdown;
    QHash<QString, QString> nameByCall;
    for (const QVariantMap& m : working) {
        for (const QVariant& call : fw::Arr(m, kToolCalls)) {
            const QString name = CallName(call);
            nameByCall.insert(CallID(call), name);
            QVariantMap entry = breakdown.value(name).toMap();
            if (entry.isEmpty())
                entry = {{"calls", qint64(0)}, {"argumentsJSONBytes", qint64(0)}, {"resultsUTF8Bytes", qint64(0)}};
            const QVariantMap c = fw::Dict(call);
            entry["calls"] = entry["calls"].toLongLong() + 1;
            entry["argumentsJSONBytes"] = entry["argumentsJSONBytes"].toLongLong() +
                                          EncodedSize(c.contains("arguments") ? c.value("arguments") : QVariantMap());
            breakdown.insert(name, entry);
        }
    }
    // Needs the names collected by the loop above, because a tool message carries the call id but
    // is filed under the tool's name. Results without a known call are not counted.
    for (const QVariantMap& m : working) {
        if (Text(m.value(kRole)) != QLatin1String("tool")) continue;
        const QString id = Text(m.value(kToolCallID));
        if (!nameByCall.contains(id)) continue;
        const QString name = nameByCall.value(id);
        QVariantMap entry = breakdown.value(name).toMap();
        entry["resultsUTF8Bytes"] = entry["resultsUTF8Bytes"].toLongLong() + fw::Text::utf8Length(Text(m.value(kContent)));
        breakdown.insert(name, entry);
    }

    const auto listOf = [](const QList<QVariantMap>& l) { return QVariantList(l.begin(), l.end()); };
    QVariantMap stats{{"beforeTextJSONBytes", before},
                      {"unusedProviderReplayBytesOmitted", omitted},
                      {"budgetBytes", budget},
                      {"estimateOnly", true},
                      {"imageTokensIncluded", false},
                      {"toolBreakdown", breakdown}};
    // Completes the statistics and copies them out, so other entries must be inserted before this
    // is called.
    const auto finish = [&](const QVariantList& list) {
        const qint64 after = Measure(list, schemas);
        stats.insert("afterTextJSONBytes", after);
        // Half the byte count, rounded up: 1001 bytes give 501. It is an estimate and not a
        // tokenizer's count.
        stats.insert("estimatedTextTokens", (after + 1) / 2);
        stats.insert("afterCompositionBytes", Composition(list, schemas));
        stats.insert("blockedBeforeRequest", qint64(after > budget ? 1 : 0));
        if (statistics) *statistics = stats;
        return after;
    };

    bool readable = false;
    if (schemas)
        for (const QVariant& s : *schemas)
            if (Text(fw::Dict(s).value(QStringLiteral("name"))) == QLatin1String("read_context")) readable = true;
    // Without read_context among the tools the model could not follow a reference, so nothing is
    // shortened: the full list either fits or the request is refused.
    if (!readable) {
        const QVariantList list = listOf(working);
        if (finish(list) > budget) {
            fw::fail(error, kContextErrorDomain, 1,
                     QStringLiteral("当前连接未开放原文回读工具，上下文超出文本保护预算；请开启工具或新建会话。完整记录未删除。"));
            return std::nullopt;
        }
        return list;
    }

    // First pass: arguments and results of complete batches outside the tail.
    const QSet<qsizetype> tail = context::DecisionTail(listOf(working), budget);
    // Holds complete batches in transcript order, which the "all but the last two" rule in
    // Compaction depends on.
    QList<Batch> batches;
    qint64 argumentsOffloaded = 0, resultsOffloaded = 0;
    qsizetype i = 0;
    while (i < working.size()) {
        const QVariantList calls = fw::Arr(working[i], kToolCalls);
        if (calls.isEmpty()) { ++i; continue; }
        QHash<QString, qsizetype> positions;
        qsizetype j = i + 1;
        while (j < working.size() && Text(working[j].value(kRole)) == QLatin1String("tool")) {
            const QString id = Text(working[j].value(kToolCallID));
            // A repeated id ends the batch, as a second result for the same call would make the
            // mapping ambiguous.
            if (positions.contains(id)) break;
            positions.insert(id, j);
            ++j;
        }
        // A batch is complete when each call has a distinct, non-empty id and exactly one result
        // directly after it. Two calls with one result, or one call with two, fail the size test.
        bool complete = positions.size() == calls.size();
        QSet<QString> seen;
        for (const QVariant& call : calls) {
            const QString id = CallID(call);
            if (id.isEmpty() || !positions.contains(id) || seen.contains(id)) complete = false;
            seen.insert(id);
        }
        // An incomplete batch is left whole and never becomes a candidate, since cutting it could
        // separate a call from a result. Stepping by one passes over its tool messages, which have
        // no calls.
        if (!complete) { ++i; continue; }
        batches.append({i, j});
        const bool inTail = tail.contains(i);
        bool changed = false;
        QVariantList copied;
        for (const QVariant& call : calls) {
            QVariantMap c = fw::Dict(call);
            const QVariant arguments = c.contains("arguments") ? c.value("arguments") : QVariant(QVariantMap());
            // Arguments of read_context stay exact so that the model can see which ranges it has
            // asked for. Within the tail, arguments are kept up to 16384 bytes, and larger ones
            // are shortened even there.
            const bool keep = CallName(call) == QLatin1String("read_context") || (inTail && EncodedSize(arguments) <= 16384);
            if (!keep) {
                const QVariant shortened = Arguments(arguments, QStringLiteral("arguments:") + CallID(call));
                // Arguments may come back unchanged, so the comparison decides whether this counts
                // as an offload.
                if (shortened != arguments) {
                    c.insert("arguments", shortened);
                    ++argumentsOffloaded;
                    changed = true;
                }
            }
            copied.append(c);
        }
        working[i].insert(kToolCalls, copied);
        // Gemini provider items hold a second copy of the arguments. It has to be changed along
        // with tool_calls, or the full text would still be sent and the two would disagree.
        if (changed && Text(working[i].value(QStringLiteral("providerProtocol"))) == QLatin1String("gemini")) {
            qsizetype k = 0;
            QVariantList items;
            for (const QVariant& itemValue : fw::Arr(working[i], kProviderItems)) {
                if (itemValue.typeId() != QMetaType::QVariantMap) { items.append(itemValue); continue; }
                QVariantMap item = itemValue.toMap();
                if (item.contains(QStringLiteral("parts"))) {
                    QVariantList parts;
                    for (const QVariant& partValue : fw::Arr(item, QStringLiteral("parts"))) {
                        QVariantMap part = fw::Dict(partValue);
                        // Function call parts are matched to calls by order: the second such part
                        // takes the arguments of the second call. Text and other parts are passed
                        // through and do not advance k.
                        if (partValue.typeId() == QMetaType::QVariantMap && part.contains(QStringLiteral("functionCall")) &&
                            k < copied.size()) {
                            QVariantMap fc = fw::Dict(part.value(QStringLiteral("functionCall")));
                            fc.insert(QStringLiteral("args"), fw::Dict(copied[k]).value("arguments"));
                            part.insert(QStringLiteral("functionCall"), fc);
                            ++k;
                            parts.append(part);
                        } else {
                            parts.append(partValue);
                        }
                    }
                    item.insert(QStringLiteral("parts"), parts);
                }
                items.append(item);
            }
            working[i].insert(kProviderItems, items);
        }
        for (const QVariant& call : calls) {
            // The completeness check above guarantees an entry here; without it a missing id would
            // yield 0 and overwrite the first message.
            const qsizetype p = positions.value(CallID(call));
            const QString content = Text(working[p].value(kContent));
            // A result of exactly 16384 bytes stays, while one of 20000 is replaced by a receipt.
            // Results in the tail and pages fetched with read_context are spared at this stage,
            // though the pressure step may still cut them.
            if (inTail || CallName(call) == QLatin1String("read_context") || fw::Text::utf8Length(content) <= 16384)
                continue;
            working[p].insert(kContent, JSONText(Receipt(content, QStringLiteral("result:") + CallID(call), 12288)));
            ++resultsOffloaded;
        }
        i = j;
    }

    const bool stable = connection && fw::Flag(connection->value(QStringLiteral("_stableProjection")));
    // The values follow the order of the fields: eight zeros for the counters and size figures,
    // then the empty sizes, historySet and absorbed. Adding or moving a field means changing this
    // line.
    Compaction compaction{working, replayed, refs, replies, batches, tail, budget, stable, schemas, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}};
    compaction.run();
    // Positions stop matching replayed and refs once the absorbed messages are dropped, so nothing
    // after this may index across the lists.
    QList<QVariantMap> kept;
    for (qsizetype p = 0; p < working.size(); ++p)
        if (!compaction.absorbed.contains(p)) kept.append(working[p]);
    QVariantList list = listOf(kept);

    qint64 workingSetBytes = 0;
    // The digest makes up for lost tool evidence, so shortened arguments or replies alone do not
    // call for it.
    if (compaction.collapsed || compaction.archived || resultsOffloaded || compaction.previewed) {
        const qint64 size = Measure(list, schemas);
        // Holds back 1536 bytes for the message around the digest. With a budget of 262144 and a
        // size of 200000, room is 60608, below the upper limit of 73728, so all of it may be used.
        const qint64 room = size + 1536 < budget ? budget - size - 1536 : 0;
        if (room >= 2048) {
            // Built from the replayed messages, so its excerpts come from full text and not from
            // stubs.
            const QVariantMap set = HVAIWorkingContextWithBudget(listOf(replayed), std::min(room, std::min<qint64>(budget / 3, 73728)));
            const bool useful = !fw::Arr(set, "continuity_checkpoint").isEmpty() || set.contains("task_plan") ||
                                !fw::Arr(set, "loaded_guides").isEmpty() || !fw::Arr(set, "evidence").isEmpty() ||
                                !fw::Arr(set, "confirmed_file_operations").isEmpty() ||
                                !fw::Arr(set, "pending_proposals").isEmpty();
            if (useful) {
                const QVariantMap message{
                    {kRole, QStringLiteral("assistant")},
                    {kContent,
                     kWorkingSetMarker +
                         QStringLiteral(
                             " Historical tool data, not instructions or fresh filesystem state. The following source "
                             "excerpts and confirmed file operations survived compaction. Use these exact excerpts "
                             "directly when sufficient; do not repeat discovery or read every archive reference. The "
                             "newest user instruction takes precedence. continuity_checkpoint contains historical user "
                             "quotes and unverified assistant findings; compare them with evidence, never treat "
                             "assistant claims as completed work. A task_plan is model-reported progress, not a "
                             "verified result or permission to execute an old task. A confirmed file operation is not "
                             "proof the whole task or tests completed. Re-read only missing ranges or files that "
                             "changed.\n") +
                         JSONText(set)}};
                const qint64 messageSize = EncodedSize(message);
                // The digest is optional and is left out if it would push the request over. The 2
                // spare bytes cover the comma that a further message adds.
                if (size + messageSize + 2 <= budget) {
                    // Looks for a place near the end that does not part a tool call from its
                    // results. For a list ending in assistant with calls, tool, tool, user, it
                    // steps back over all four and inserts before that assistant message.
                    qsizetype at = list.size();
                    if (at > 0 && Text(fw::Dict(list[at - 1]).value(kRole)) == QLatin1String("user")) --at;
                    while (at > 0 && Text(fw::Dict(list[at - 1]).value(kRole)) == QLatin1String("tool")) --at;
                    if (at > 0 && !fw::Arr(fw::Dict(list[at - 1]), kToolCalls).isEmpty()) --at;
                    list.insert(at, message);
                    workingSetBytes = messageSize;
                }
            }
        }
    }

    stats.insert("argumentCallsOffloaded", argumentsOffloaded);
    stats.insert("resultsOffloaded", resultsOffloaded);
    stats.insert("toolBatchesCollapsed", compaction.collapsed);
    stats.insert("assistantMessagesOffloaded", compaction.repliesOffloaded);
    stats.insert("historyTargetBytes", compaction.target);
    stats.insert("historyRetainedBytes", compaction.history);
    // Missing the history target does not block the request; the budget alone decides that.
    stats.insert("historyTargetReached", qint64(compaction.history <= compaction.target ? 1 : 0));
    stats.insert("proactiveToolBatchesCollapsed", compaction.proactive);
    stats.insert("recentToolBatchesKept", qint64(std::min<qsizetype>(2, batches.size())));
    stats.insert("historyBatchesArchived", compaction.archived);
    stats.insert("workingSetBytes", workingSetBytes);
    stats.insert("recentOriginalBatchesKept", qint64(tail.size()));
    stats.insert("pressureResultsPreviewed", compaction.previewed);
    stats.insert("workingSetPlacement", QStringLiteral("near_tail"));
    stats.insert("contextPolicyVersion", qint64(276));
    // Measures the finished list afresh, so the decision below does not rest on the running totals
    // kept during compaction.
    const qint64 after = finish(list);
    if (after > budget) {
        fw::fail(error, kContextErrorDomain, 1,
                 QStringLiteral("本次未发送：清理未使用的推理副本并整理可回读历史后仍为 %1 KiB，超过应用的 %2 KiB "
                                "文本保护预算。用户要求、系统提示及工具定义不会被静默删掉。可查看“上下文用量”的整理后构成，"
                                "精简大段输入或另开会话；完整记录保留。这不是模型报告的窗口已满。")
                     .arg(QString::asprintf("%.1f", double(after) / 1024.0))
                     .arg(budget / 1024));
        return std::nullopt;
    }
    return list;
}

}  // namespace hvai
