/*
 * Folds remote run events, one per call, into the session map. An assistant_start event stores a
 * message id in the session, and the tool events that follow copy it into their records. Tool
 * events share an id, which finds the record to update in processRecords, so a call grows from
 * requested to running to a final status in place. Fields the event lacks keep their earlier
 * values.
 */
#include "App/AI/Context/HVAIRecordSessionToolEvent.h"

#include "Platform/Foundation/Records.h"

#include <QDateTime>
#include <QVariantList>

#include <algorithm>

namespace hvai {

bool HVAIRecordSessionToolEvent(QVariantMap& session, const QVariantMap& event) {
    const QString type = fw::Str(event, QStringLiteral("type"));
    const QString id = fw::Str(event, QStringLiteral("id"));
    // Returns false although the session has changed, because the result reports process records
    // and not edits to the map.
    if (type == QLatin1String("assistant_start")) {
        session.insert(QStringLiteral("remoteAssistantMessageID"), fw::Str(event, QStringLiteral("messageID")));
        return false;
    }
    // An event without an id could not be matched to its later events, so it is dropped before the
    // list is touched.
    if ((type != QLatin1String("tool_call") && type != QLatin1String("tool_started") &&
         type != QLatin1String("tool_progress") && type != QLatin1String("tool_result")) ||
        id.isEmpty())
        return false;
    QVariantList records = fw::Arr(session, QStringLiteral("processRecords"));
    qsizetype index = -1;
    for (qsizetype i = 0; i < records.size(); ++i)
        if (fw::Str(fw::Dict(records[i]), QStringLiteral("id")) == id) {
            index = i;
            break;
        }
    QVariantMap record = index >= 0 ? fw::Dict(records[index]) : QVariantMap();
    record.insert(QStringLiteral("id"), id);
    if (event.contains(QStringLiteral("name"))) record.insert(QStringLiteral("name"), event.value(QStringLiteral("name")));
    if (event.contains(QStringLiteral("arguments")))
        record.insert(QStringLiteral("arguments"), event.value(QStringLiteral("arguments")));
    const QString assistant = fw::Str(session, QStringLiteral("remoteAssistantMessageID"));
    // The first assistant message wins: a result arriving after a newer assistant_start still
    // belongs to the message that began the call.
    if (!record.contains(QStringLiteral("assistantMessageID")) && !assistant.isEmpty())
        record.insert(QStringLiteral("assistantMessageID"), assistant);
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    if (type == QLatin1String("tool_call")) {
        record.insert(QStringLiteral("status"), QStringLiteral("requested"));
    } else if (type == QLatin1String("tool_started")) {
        record.insert(QStringLiteral("status"), QStringLiteral("running"));
        record.insert(QStringLiteral("startedAt"), now);
    } else if (type == QLatin1String("tool_progress")) {
        // Progress is a fraction: 0.42 with message "Linking" gives "42% · Linking". Status is
        // left as it was.
        record.insert(QStringLiteral("summary"), QString::asprintf("%.0f%% · ", fw::Num(event, QStringLiteral("progress")) * 100) +
                                                     fw::Str(event, QStringLiteral("message")));
    } else {
        const QVariantMap result = fw::Dict(event, QStringLiteral("result"));
        record.insert(QStringLiteral("result"), result);
        // The tool name is read from the record, since a result event may omit it.
        const bool failed = result.contains(QStringLiteral("error")) ||
                            (fw::Str(record, QStringLiteral("name")) == QLatin1String("build_project") &&
                             result.contains(QStringLiteral("success")) && !result.value(QStringLiteral("success")).toBool());
        QString status = failed ? QStringLiteral("failed") : QStringLiteral("completed");
        const QString state = fw::Str(result, QStringLiteral("state"));
        // Checked after the failure test so that a stopped call carrying an error reads as
        // interrupted, not failed.
        if (state == QLatin1String("interrupted") || state == QLatin1String("cancelled") ||
            state == QLatin1String("stopped") || fw::Flag(result, QStringLiteral("interrupted")))
            status = QStringLiteral("interrupted");
        record.insert(QStringLiteral("status"), status);
        record.insert(QStringLiteral("finishedAt"), now);
        // Started at 100.0 and finished at 102.5 gives 2.5 seconds; a wall clock set back in
        // between gives 0. Without a tool_started event no duration is written.
        if (record.contains(QStringLiteral("startedAt")))
            record.insert(QStringLiteral("duration"), std::max(0.0, now - fw::Num(record, QStringLiteral("startedAt"))));
        // The summary holds progress text, which is stale once a result exists.
        record.remove(QStringLiteral("summary"));
    }
    if (index >= 0)
        records[index] = record;
    else
        records.append(record);
    // The list was edited as a local copy, so it must be stored back.
    session.insert(QStringLiteral("processRecords"), records);
    return true;
}

}  // namespace hvai
