#pragma once
// Path helpers shared by the project store.

#include "Platform/Foundation/Files.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace fwk {

// Path standardization and link resolution come from Foundation's file
// helpers (fw::Files::standardizingPath / resolvedPath).
inline QString StandardizePath(const QString& path) { return fw::Files::standardizingPath(path); }
inline QString ResolvePath(const QString& path) { return fw::Files::resolvedPath(path); }

// Lower-cased extension of the last component ("" when there is none).
QString LowerExtension(const QString& path);
QString LastComponent(const QString& path);

bool HasControlCharacter(const QString& text);

}  // namespace fwk
