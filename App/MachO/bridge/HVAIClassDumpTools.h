#pragma once
// The agent's class dump tools: staging a picked IPA as a private input
// (only its id reaches the model), `classdump_export` over a staged input
// (checked digest, job, ZIP, publication), and `classdump_headers`, which
// pages through the files of one finished job and nothing else.

#include "App/MachO/bridge/HVAIClassDumpFile.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"

#include "Platform/Foundation/Files.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The text attachment that names the new input id, or nothing.
std::optional<QVariantMap> HVAIClassDumpStage(const QString& path, fw::Error* error);
// One export at a time (a second call waits); the callback runs on the caller's thread.
std::optional<QVariantMap> HVAIClassDumpExecute(const QString& inputID, const fw::Progress* token,
                                                const HVAIClassDumpProgress& progress, fw::Error* error);
// list / read / search over the headers and index.json of one job.
std::optional<QVariantMap> HVAIClassDumpRead(const QString& jobID, const QVariant& arguments, fw::Error* error);

namespace holvane::classdump {
// Documents/AIClassDumpInputs/<id>, or nothing for a non-UUID.
std::optional<QString> InputRoot(const QVariant& id);
// SHA-256 of a file read in 64 KiB pieces; nothing when unreadable or cancelled.
std::optional<QString> Hash(const QString& path, const fw::Progress* token);
// Copies the picked file (its attributes as examined) to a new 0600 file,
// refusing a link or another file put in its place since.
bool CopyPicked(const QString& from, const fw::Files::WalkEntry& picked, const QString& to);
}  // namespace holvane::classdump
