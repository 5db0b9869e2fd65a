#pragma once
// Display rows of a conversation (HVAIDisplayRow dictionaries), built by
// four pure functions run one after another: the timeline of messages and
// tool rows, the grouping of a turn's tool rows, the live status row and
// the turn timings written into titles. None has side effects.
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace hvai {

QVariantList HVAIConversationTimeline(const QVariantList& messages, const QVariantList& processRecords,
                                      const QVariantMap& analysisSummaries, const QString& summaryText,
                                      const QVariantMap& folds);
QVariantList HVAIConversationGrouped(const QVariantList& rows, const QVariantMap& folds);
QVariantList HVAIConversationWithStatus(const QVariantList& rows, bool pending, const QString& statusText,
                                        const QString& activeAssistantMessageID);
QVariantList HVAIConversationTimed(const QVariantList& rows, const QVariantMap& turnTimings, double now);

}  // namespace hvai

namespace hvai {
// "%.1f 秒" below a minute, else "%lu 分 %02lu 秒".
QString HVAIDurationText(double seconds);
}  // namespace hvai
