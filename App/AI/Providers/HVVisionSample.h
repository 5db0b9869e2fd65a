#pragma once
// The test image of the image probe (a circle and a square in two different
// palette colours) and the judging of a model's answer about it.

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace hvai {

// {data: Base64 PNG, expected: {circle, square}}, nullopt when it cannot be drawn.
std::optional<QVariantMap> HVVisionSample();
// A sample with the given palette indexes (0 red, 1 blue, 2 green, 3 yellow).
std::optional<QVariantMap> HVVisionSample(int circle, int square);
// "red", "blue", "green", "yellow" for the English or Chinese colour words, else "".
QString HVColorName(const QVariant& value);
bool HVVisionMatches(const QString& text, const QVariantMap& expected);

}  // namespace hvai
