#pragma once
// A class dump job: one IPA or Mach-O file into a new folder of header
// files (one per class or category) with an index.json summary. The input
// is only read; nothing is executed, decrypted or sent anywhere.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

using HVAIClassDumpProgress = std::function<void(double fraction, const QString& message)>;

// Runs synchronously on the caller's thread; the callback runs there too.
std::optional<QVariantMap> HVAIClassDumpFile(const QString& inputPath, const QString& outputPath,
                                             const fw::Progress* token, const HVAIClassDumpProgress& progress,
                                             fw::Error* error);
// Whether a job runs anywhere in the process (storage cleaning waits for none).
bool HVAIClassDumpIsActive();

namespace holvane::classdump {
// The first bytes are a 64-bit little-endian Mach-O or a universal file.
bool Mach(const QByteArray& firstBytes);
inline constexpr int kParserRevision = 97;
}  // namespace holvane::classdump
