#pragma once
// Text of one tool call's process record in the conversation: the one-line
// title of its row and status line, and the detail shown when it is open.
#include <QString>
#include <QVariantMap>

namespace hvai {

QString HVAIActivityTitle(const QVariantMap& record);
// At most 12000 characters, trimmed.
QString HVAIActivityDetail(const QVariantMap& record);

}  // namespace hvai
