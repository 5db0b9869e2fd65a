/*
 * Stores the text budget for a request as a whole number of KiB and detects offload placeholders
 * anywhere inside a nested value.
 */
#include "App/AI/Context/HVAIContextProjection.h"

#include "App/AI/Context/HVAIContextReferences.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"

#include <QRegularExpression>

#include <cmath>

namespace hvai {

// A stored value that is not a whole number from 64 to 16384 falls back to 256; 300.5 and 20000
// both do.
quint64 HVAIContextProjection::budgetKiB() {
    const QVariant stored = fw::Defaults::standard().object(kContextBudgetKey);
    if (fw::IsNumber(stored)) {
        const double v = stored.toDouble();
        if (std::isfinite(v) && v >= 64 && v <= 16384 && v == std::floor(v)) return quint64(v);
    }
    return 256;
}

bool HVAIContextProjection::setBudgetKiB(quint64 kib) {
    if (kib < 64 || kib > 16384) return false;
    return fw::Defaults::standard().set(kContextBudgetKey, qint64(kib));
}

// A string matches when it starts with the marker after leading blanks, or holds a full stub
// anywhere. The bare marker in mid-text does not match. Maps are searched by value, not by key.
bool HVAIContextProjection::containsPlaceholder(const QVariant& value) {
    static const QRegularExpression& marker = *new QRegularExpression(
        QStringLiteral("\\[LUMBRA_CONTEXT_OFFLOADED\\] bytes=[0-9]+ sha256=[a-f0-9]{64} ref="));
    switch (value.typeId()) {
    case QMetaType::QString: {
        const QString s = value.toString();
        return s.trimmed().startsWith(context::kOffloadMarker) || marker.match(s).hasMatch();
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            if (containsPlaceholder(it.value())) return true;
        return false;
    }
    case QMetaType::QVariantList:
        for (const QVariant& v : value.toList())
            if (containsPlaceholder(v)) return true;
        return false;
    default:
        return false;
    }
}

}  // namespace hvai
