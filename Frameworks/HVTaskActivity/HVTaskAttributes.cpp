/*
 * Converts an activity's attributes and changing content to and from two forms: compact JSON bytes
 * and the variant maps that the activity centre stores in its file. Decoding checks types strictly
 * and converts nothing on a mismatch; it returns nullopt and names the offending key in the error.
 * The byte overload of the content decoder just parses and passes the result to the map overload,
 * so both apply the same checks.
 */
#include "Frameworks/HVTaskActivity/HVTaskAttributes.h"

#include "Platform/Foundation/JSON.h"

#include <QHash>

namespace {

bool Missing(fw::Error* error, const QString& key) {
    return fw::fail(error, kHVTaskActivityErrorDomain, 4865,
                    QStringLiteral("实时活动数据缺少“%1”或类型不符。").arg(key));
}

// A double or a bool is refused, even one holding a whole value such as 3.0.
bool IsInteger(const QVariant& v) {
    const int t = v.typeId();
    return t == QMetaType::LongLong || t == QMetaType::Int || t == QMetaType::ULongLong || t == QMetaType::UInt;
}

// Writes a bare value, not an object or array, so a stage containing quotes is escaped before it
// is joined into the text.
QByteArray Fragment(const QVariant& v) { return fw::JSON::write(v, fw::JSON::FragmentsAllowed); }

}  // namespace

QByteArray HVTaskAttributes::ContentState::encode() const {
    // Joined by hand to fix the key order, for example
    // {"stage":"x","count":3,"steps":10,"finished":false}.
    return "{\"stage\":" + Fragment(stage) + ",\"count\":" + QByteArray::number(count) +
           ",\"steps\":" + QByteArray::number(steps) + ",\"finished\":" + (finished ? "true" : "false") + "}";
}

QVariantMap HVTaskAttributes::ContentState::toRecord() const {
    return {{QStringLiteral("stage"), stage},
            {QStringLiteral("count"), count},
            {QStringLiteral("steps"), steps},
            {QStringLiteral("finished"), finished}};
}

std::optional<HVTaskAttributes::ContentState> HVTaskAttributes::ContentState::decode(const QVariant& value,
                                                                                   fw::Error* error) {
    if (value.typeId() != QMetaType::QVariantMap) {
        // With no map there are no keys to test, so the first expected one is reported.
        Missing(error, QStringLiteral("stage"));
        return std::nullopt;
    }
    const QVariantMap r = value.toMap();
    const QVariant stage = r.value(QStringLiteral("stage"));
    const QVariant count = r.value(QStringLiteral("count"));
    const QVariant steps = r.value(QStringLiteral("steps"));
    const QVariant finished = r.value(QStringLiteral("finished"));
    // An absent key yields an invalid variant, so this one type test covers both missing and
    // mistyped values. The comma operator records the error, then returns nullopt.
    if (stage.typeId() != QMetaType::QString) return Missing(error, QStringLiteral("stage")), std::nullopt;
    if (!IsInteger(count)) return Missing(error, QStringLiteral("count")), std::nullopt;
    if (!IsInteger(steps)) return Missing(error, QStringLiteral("steps")), std::nullopt;
    if (finished.typeId() != QMetaType::Bool) return Missing(error, QStringLiteral("finished")), std::nullopt;
    ContentState s;
    s.stage = stage.toString();
    s.count = count.toLongLong();
    s.steps = steps.toLongLong();
    s.finished = finished.toBool();
    return s;
}

std::optional<HVTaskAttributes::ContentState> HVTaskAttributes::ContentState::decode(const QByteArray& json,
                                                                                   fw::Error* error) {
    const QVariant value = fw::JSON::read(json, error);
    if (!value.isValid()) return std::nullopt;
    return decode(value, error);
}

QByteArray HVTaskAttributes::encode() const { return "{\"startedAt\":" + Fragment(startedAt) + "}"; }

QVariantMap HVTaskAttributes::toRecord() const { return {{QStringLiteral("startedAt"), startedAt}}; }

std::optional<HVTaskAttributes> HVTaskAttributes::decode(const QVariant& value, fw::Error* error) {
    // A value that is not a map gives an empty map here, so the lookup is harmless before the type
    // is tested below.
    const QVariant started = value.toMap().value(QStringLiteral("startedAt"));
    const int t = started.typeId();
    // Integers are accepted beside doubles, so a start time in whole seconds, such as 1700000000,
    // decodes too.
    if (value.typeId() != QMetaType::QVariantMap || !(t == QMetaType::Double || IsInteger(started))) {
        Missing(error, QStringLiteral("startedAt"));
        return std::nullopt;
    }
    HVTaskAttributes a;
    a.startedAt = started.toDouble();
    return a;
}

// Chains the seed through all four fields in a fixed order, so swapping count and steps normally
// changes the hash. States that compare equal must hash equal, so keep these fields in step with
// the comparison.
std::size_t qHash(const HVTaskAttributes::ContentState& state, std::size_t seed) noexcept {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, state.stage);
    seed = combine(seed, state.count);
    seed = combine(seed, state.steps);
    seed = combine(seed, state.finished);
    return seed;
}
