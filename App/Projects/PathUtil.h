#pragma once
// Path helpers shared by the project store.

#include <QString>
#include <QStringList>

#include <optional>

namespace fwk {

// The platform's path standardization: a leading "~" expanded, "." and
// ".." components and doubled or trailing separators removed; symbolic
// links are not resolved.
QString StandardizePath(const QString& path);

// The path with every symbolic link resolved (realpath), or the
// standardized path when it cannot be resolved (a missing item keeps the
// resolved form of its deepest existing ancestor).
QString ResolvePath(const QString& path);

// Lower-cased extension of the last component ("" when there is none).
QString LowerExtension(const QString& path);
QString LastComponent(const QString& path);

bool HasControlCharacter(const QString& text);

}  // namespace fwk
