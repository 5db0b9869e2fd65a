#pragma once
// The payload of the one Live Activity builds and agent work show: the
// fixed part (when it was requested) and the changing content state. The
// app's controller, the activity centre's state file and the widget all
// use this one encoding.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <optional>

struct HVTaskAttributes {
    struct ContentState {
        QString stage;
        qint64 count = 0;
        qint64 steps = 0;
        bool finished = false;

        bool operator==(const ContentState&) const = default;
        // "stage", "count", "steps", "finished", in this order.
        QByteArray encode() const;
        QVariantMap toRecord() const;
        // Every key must be present with its type; other keys are ignored.
        static std::optional<ContentState> decode(const QVariant& record, fw::Error* error = nullptr);
        static std::optional<ContentState> decode(const QByteArray& json, fw::Error* error = nullptr);
    };

    // Seconds since 1970.
    double startedAt = 0;

    bool operator==(const HVTaskAttributes&) const = default;
    QByteArray encode() const;
    QVariantMap toRecord() const;
    static std::optional<HVTaskAttributes> decode(const QVariant& record, fw::Error* error = nullptr);
};

// Feeds stage, count, steps and finished, in this order.
std::size_t qHash(const HVTaskAttributes::ContentState& state, std::size_t seed = 0) noexcept;

inline const QString kHVTaskActivityErrorDomain = QStringLiteral("HVTaskActivity");
