/*
 * Turns stored messages and process records into the flat list of row maps that a conversation
 * view shows. HVAIConversationTimeline orders the rows, HVAIConversationGrouped folds runs of
 * process records under a header, HVAIConversationWithStatus adds the live row and
 * HVAIConversationTimed writes durations into titles. The steps communicate through keys in the
 * rows: grouping looks for "processRecord", and timing looks for the "groupHeader" and "turnID"
 * that grouping sets, so grouping must come before timing. Inputs are left unchanged and fold
 * state is passed in by the caller.
 */
#include "App/AI/Chat/HVAIConversationTimeline.h"

#include "App/AI/Chat/HVAIActivity.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QHash>
#include <QSet>

#include <cmath>
#include <map>
#include <vector>

namespace hvai {

namespace {

// Statuses that open a row or group when the user has made no fold choice.
bool AttentionStatus(const QString& s) {
    return s == QLatin1String("failed") || s == QLatin1String("waitingApproval") || s == QLatin1String("interrupted");
}

// Gives readable text for arguments and results of any type. Strings pass through unquoted, while
// a missing value or a container that is not valid JSON becomes "{}".
QString JSONText(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) return value.toString();
    if (!value.isValid()) return QStringLiteral("{}");
    if (value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantList) {
        if (!fw::JSON::isValidObject(value)) return QStringLiteral("{}");
        return QString::fromUtf8(fw::JSON::write(value, fw::JSON::Pretty));
    }
    if (value.isNull()) return QStringLiteral("<null>");
    return value.toString();
}

// rowID and foldID are the same here, so the user's choice is stored under the row's own id.
QVariantMap SummaryRow(const QString& id, const QString& content, const QVariantMap& folds) {
    const bool expanded = fw::Flag(folds, id);
    return QVariantMap{{"role", "process"}, {"rowID", id}, {"foldID", id}, {"content", content},
                       {"foldTitle", QStringLiteral("思考 / 摘要")}, {"expanded", expanded},
                       {"display", expanded ? content : QStringLiteral("思考 / 摘要 · 点击展开")}};
}

}  // namespace

QVariantList HVAIConversationTimeline(const QVariantList& messages, const QVariantList& processRecords,
                                      const QVariantMap& analysisSummaries, const QString& summaryText,
                                      const QVariantMap& folds) {
    // Sort keys give message i three slots: 3i before it, 3i + 1 for the message itself and 3i + 2
    // after it. Message 4 owns 12, 13 and 14. With n = 5 messages, 16 takes the general summary
    // and 17 the records that could not be placed.
    const qulonglong n = qulonglong(messages.size());
    QHash<QString, qulonglong> messageKey, toolCallKey, toolResultKey;
    // Indexes of messages that led to tool work; they are marked, or left out when they have no
    // text.
    QSet<int> intermediate;
    for (int i = 0; i < messages.size(); ++i) {
        const QVariantMap m = fw::Dict(messages[i]);
        if (const QString id = fw::Str(m, "messageID"); !id.isEmpty()) messageKey[id] = 3ull * i;
        for (const QVariant& call : fw::Arr(m, "tool_calls")) {
            const QString id = fw::Str(fw::Dict(call), "id");
            if (id.isEmpty()) continue;
            toolCallKey[id] = 3ull * i + 2;
            intermediate.insert(i);
        }
        if (fw::Str(m, "role") == QLatin1String("tool")) {
            if (const QString id = fw::Str(m, "tool_call_id"); !id.isEmpty()) toolResultKey[id] = 3ull * i;
        }
    }

    std::map<qulonglong, std::vector<QVariantMap>> filed;
    QSet<QString> seen;
    for (const QVariant& value : processRecords) {
        const QVariantMap record = fw::Dict(value);
        const QString id = fw::Str(record, "id");
        // The first record with an id wins; records without an id are dropped, since fold state
        // and row ids depend on it.
        if (id.isEmpty() || seen.contains(id)) continue;
        seen.insert(id);
        std::optional<qulonglong> key;
        // Placement goes from the most exact link to the weakest: the tool call, the tool result,
        // the assistant message, the time, and then the end of the list.
        if (auto it = toolCallKey.find(id); it != toolCallKey.end()) key = *it;
        else if (auto r = toolResultKey.find(id); r != toolResultKey.end()) key = *r;
        if (auto a = messageKey.find(fw::Str(record, "assistantMessageID")); a != messageKey.end()) {
            // Done even when a tool call already gave the key, so the message is still marked as
            // intermediate. Dividing by 3 turns the slot back into an index: 12 / 3 = 4.
            intermediate.insert(int(*a / 3));
            if (!key) key = *a + 2;
        }
        if (!key && fw::IsNumber(record.value("time"))) {
            const double time = fw::Num(record, "time");
            for (int j = 0; j < messages.size(); ++j) {
                const QVariant ts = fw::Dict(messages[j]).value("timestamp");
                // There is no break, so the last message not later than the record wins. With
                // timestamps 10, 20 and 30, time 25 gives j = 1 and key 5. A time before all of
                // them leaves the key unset.
                if (fw::IsNumber(ts) && fw::Num(ts) <= time) key = 3ull * j + 2;
            }
        }
        if (!key) key = 3 * n + 2;
        const QString status = fw::Str(record, "status");
        bool expanded = folds.contains(id) ? fw::Flag(folds, id) : AttentionStatus(status);
        // A pending approval overrides even a fold the user closed, so the request cannot be
        // hidden.
        if (status == QLatin1String("waitingApproval")) expanded = true;
        const QString title = HVAIActivityTitle(record);
        const QString detail = HVAIActivityDetail(record);
        // "content" keeps the full title, arguments and result whatever the fold state; "display"
        // is what changes. Both texts go into a single arg() call, so a "%2" inside the arguments
        // is not taken for a placeholder.
        filed[*key].push_back(QVariantMap{
            {"role", status == QLatin1String("failed") ? "error" : "process"},
            {"rowID", QStringLiteral("process-") + id},
            {"foldID", id},
            {"content", title + QStringLiteral("\n%1\n%2").arg(JSONText(record.value("arguments")), JSONText(record.value("result")))},
            {"display", expanded ? detail : title + QStringLiteral("  ⌄")},
            {"processRecord", record},
            {"foldTitle", title},
            {"expanded", expanded}});
    }

    for (int i = 0; i < messages.size(); ++i) {
        const QVariantMap m = fw::Dict(messages[i]);
        const QString role = fw::Str(m, "role");
        if (role == QLatin1String("system") || role == QLatin1String("tool")) continue;
        const QString messageID = fw::Str(m, "messageID");
        const QString summary = fw::Str(analysisSummaries, messageID);
        // Slot 3i puts the summary directly above its message.
        if (!summary.isEmpty()) filed[3ull * i].push_back(SummaryRow(QStringLiteral("summary-") + messageID, summary, folds));
        // An assistant message without text that led to tool work gets no row of its own; its
        // summary and records still appear.
        if (role == QLatin1String("assistant") && fw::Str(m, "content").isEmpty() &&
            (!fw::Arr(m, "tool_calls").isEmpty() || intermediate.contains(i)))
            continue;
        QVariantMap row = m;
        if (intermediate.contains(i)) row["intermediate"] = true;
        row["rowID"] = messageID.isEmpty() ? QStringLiteral("message-%1").arg(i) : QStringLiteral("message-") + messageID;
        filed[3ull * i + 1].push_back(row);
    }
    // The general summary is a fallback for when no message has its own. Its slot comes after all
    // messages and before the unplaced records.
    if (analysisSummaries.isEmpty() && !summaryText.isEmpty()) {
        filed[3 * n + 1].push_back(SummaryRow(QStringLiteral("summary"), summaryText, folds));
    }

    QVariantList rows;
    // The map iterates in ascending key order, which is the display order; rows within a slot keep
    // the order they were filed in.
    for (auto& [key, list] : filed) {
        for (QVariantMap& row : list) rows.append(row);
    }
    return rows;
}

namespace {

QString TurnID(const QVariantMap& userRow) {
    if (const QString id = fw::Str(userRow, "messageID"); !id.isEmpty()) return id;
    if (const QString id = fw::Str(userRow, "rowID"); !id.isEmpty()) return id;
    return QStringLiteral("legacy");
}

}  // namespace

// Collects neighbouring rows that carry a process record and emits them when another kind of row,
// or the end, is reached. Rows before the first user row belong to the turn "legacy".
QVariantList HVAIConversationGrouped(const QVariantList& rows, const QVariantMap& folds) {
    QVariantList out;
    QList<QVariantMap> pending;
    QString turn = QStringLiteral("legacy");
    auto flush = [&] {
        if (pending.isEmpty()) return;
        // A single record needs no header and passes through unchanged.
        if (pending.size() == 1) {
            out.append(pending.first());
            pending.clear();
            return;
        }
        const QVariantMap& first = pending.first();
        QString firstFold = fw::Str(first, "foldID");
        if (firstFold.isEmpty()) firstFold = fw::Str(first, "rowID");
        if (firstFold.isEmpty()) firstFold = QStringLiteral("records");
        // Built from the turn and the first record, so the id stays the same while more records
        // join the run and the fold choice survives. Turn "u1" and first fold "a" give
        // "turn-u1-tools-a".
        const QString groupID = QStringLiteral("turn-") + turn + QStringLiteral("-tools-") + firstFold;
        const QString turnFold = QStringLiteral("turn-") + turn;
        bool attention = false, waiting = false;
        for (const QVariantMap& r : pending) {
            const QString s = fw::Str(fw::Dict(r, "processRecord"), "status");
            attention |= AttentionStatus(s);
            waiting |= s == QLatin1String("waitingApproval");
        }
        // The group's own choice comes first, then one for the whole turn, then the attention
        // default. A waiting approval overrides all three.
        bool expanded = folds.contains(groupID)    ? fw::Flag(folds, groupID)
                        : folds.contains(turnFold) ? fw::Flag(folds, turnFold)
                                                   : attention;
        if (waiting) expanded = true;
        out.append(QVariantMap{{"role", "process"}, {"rowID", groupID}, {"foldID", groupID}, {"turnID", turn},
                               {"foldTitle", QStringLiteral("工具执行 · %1 项").arg(pending.size())},
                               {"content", QString()}, {"display", QString()}, {"expanded", expanded},
                               {"groupHeader", true}});
        // The header is added in either case; the records follow only when the group is open.
        if (expanded) {
            for (QVariantMap r : pending) {
                r["nested"] = true;
                out.append(r);
            }
        }
        pending.clear();
    };
    for (const QVariant& v : rows) {
        const QVariantMap row = fw::Dict(v);
        if (fw::Str(row, "role") == QLatin1String("user")) {
            flush();
            turn = TurnID(row);
            out.append(row);
        } else if (row.value("processRecord").typeId() == QMetaType::QVariantMap) {
            pending.append(row);
        } else {
            flush();
            out.append(row);
        }
    }
    // A run at the end of the list has no following row to trigger its flush.
    flush();
    return out;
}

QVariantList HVAIConversationWithStatus(const QVariantList& rows, bool pending, const QString& statusText,
                                        const QString& activeAssistantMessageID) {
    if (!pending) return rows;
    QVariantList out;
    for (const QVariant& v : rows) {
        const QVariantMap row = fw::Dict(v);
        // Hides the reply being written while it has no text, attachments or images, since the
        // status row already stands for it.
        if (fw::Str(row, "role") == QLatin1String("assistant") && !activeAssistantMessageID.isEmpty() &&
            fw::Str(row, "messageID") == activeAssistantMessageID && fw::Str(row, "content").isEmpty() &&
            fw::Arr(row, "attachments").isEmpty() && fw::Arr(row, "images").isEmpty())
            continue;
        out.append(v);
    }
    QString text = statusText.trimmed();
    if (text.isEmpty()) text = QStringLiteral("正在响应");
    out.append(QVariantMap{{"role", "process"}, {"rowID", "live-status"}, {"content", text}, {"processing", true}});
    return out;
}

// From 60 seconds on, fractions are cut off and seconds padded: 125.7 gives "2 分 05 秒". The
// unsigned cast needs a non-negative value, which HVAIConversationTimed checks first.
QString HVAIDurationText(double seconds) {
    if (seconds < 60) return QStringLiteral("%1 秒").arg(seconds, 0, 'f', 1);
    const qulonglong whole = qulonglong(seconds);
    return QStringLiteral("%1 分 %2 秒").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QVariantList HVAIConversationTimed(const QVariantList& rows, const QVariantMap& turnTimings, double now) {
    QVariantList out;
    out.reserve(rows.size());
    for (const QVariant& v : rows) {
        QVariantMap row = fw::Dict(v);
        if (fw::Flag(row, "groupHeader")) {
            QString turn = fw::Str(row, "turnID");
            const QString fold = fw::Str(row, "foldID");
            // Rows without a turnID fall back to the fold id: "turn-u1" gives "u1".
            if (turn.isEmpty() && fold.startsWith(QLatin1String("turn-"))) turn = fold.mid(5);
            const QVariant timingValue = turnTimings.value(turn);
            const QVariantMap timing = fw::Dict(timingValue);
            if (timingValue.typeId() != QMetaType::QVariantMap || !fw::IsNumber(timing.value("start"))) {
                out.append(v);
                continue;
            }
            // A stored duration wins over the clock. Otherwise the time since the start is used,
            // held at 0 if now lies before it.
            const double duration = timing.contains("duration") && fw::IsNumber(timing.value("duration"))
                                        ? fw::Num(timing, "duration")
                                        : std::max(now - fw::Num(timing, "start"), 0.0);
            if (!std::isfinite(duration) || duration < 0) {
                out.append(v);
                continue;
            }
            QString base = fw::Str(row, "baseFoldTitle");
            if (base.isEmpty()) base = fw::Str(row, "foldTitle");
            // Keeps the title without its time, so running this again on its own output replaces
            // the time instead of adding another.
            row["baseFoldTitle"] = base;
            row["foldTitle"] = base + QStringLiteral(" · ") +
                               (timing.contains("end") ? QStringLiteral("用时 ") : QStringLiteral("已处理 ")) +
                               HVAIDurationText(duration);
            out.append(row);
            continue;
        }
        const QVariantMap record = fw::Dict(row, "processRecord");
        // A running record gets its elapsed time in a copy used just for the title; the record in
        // the row stays without a duration, so the next pass computes it afresh.
        if (fw::Str(record, "status") == QLatin1String("running") && fw::IsNumber(record.value("startedAt")) &&
            !record.contains("duration")) {
            QVariantMap timed = record;
            timed["duration"] = std::max(now - fw::Num(record, "startedAt"), 0.0);
            row["foldTitle"] = HVAIActivityTitle(timed);
            out.append(row);
            continue;
        }
        out.append(v);
    }
    return out;
}

}  // namespace hvai
