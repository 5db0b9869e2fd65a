#pragma once
// Applies personas to model requests. Every operation is a pure function of
// the snapshot, connection, base text or transcript it is given; the only
// state is the in-memory record of the last request, which the persona
// preview shows.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

// A persona dictionary, a snapshot and a connection are plain records here.
using PersonaDict = QVariantMap;

class HVAIPersonaEngine {
public:
    HVAIPersonaEngine() = delete;

    static QString strip(const QString& text, const QString& begin, const QString& end);
    static QString strip(const QString& text);
    static QString wrap(const QString& text);

    static std::optional<PersonaDict> active(const QVariantMap& snapshot);
    static std::optional<PersonaDict> recommended(const QVariantMap& snapshot, const QVariantMap& connection);
    static std::optional<PersonaDict> effective(const QVariantMap& snapshot, const QVariantMap& connection);

    static QString build(const QString& base, const QVariantMap& snapshot, const QVariantMap& connection = {});
    static std::optional<QString> selfCheckResponse(const QVariantList& messages, const QVariantMap& snapshot,
                                                    const QVariantMap& connection = {});
    static QVariantMap preview(const QString& base, const QVariantMap& snapshot, const QVariantMap& connection = {});
};

inline const QString HVAIPersonaDefaultPrefixTemplate =
    QStringLiteral("## 回复前缀约定\n每条回复以以下字符串开头：\n");

void HVAIPersonaRecordRequestConnection(const QString& base, const QString& system, const QVariantMap& connection);
void HVAIPersonaRecordRequest(const QString& base, const QString& system);
QVariantMap HVAIPersonaRequestPreviewContext();
// Forgets the recorded request, as at launch (tests).
void HVAIPersonaResetRequestRecordForTesting();

}  // namespace hvai
