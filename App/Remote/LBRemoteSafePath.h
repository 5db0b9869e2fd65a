#pragma once
// The project path rules remote access applies to every path a peer names,
// and its test for credential-looking text: the agent tools' own helpers,
// so a file the agent may not touch is not reachable remotely either.
#include "Platform/Foundation/Error.h"

#include <QString>

#include <optional>

namespace lb {

inline const QString kSafePathErrorDomain = QStringLiteral("Holvane.AI.Tools");

bool RemoteAllowedRelativePath(const QString& relative);
// The standardized absolute path of relative inside root, or nothing.
std::optional<QString> RemoteSafePath(const QString& root, const QString& relative, bool allowFolder,
                                      fw::Error* error = nullptr);
bool RemoteContainsSecret(const QString& text);

}  // namespace lb
