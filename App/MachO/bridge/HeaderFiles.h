#pragma once
// The per-image step of a class dump job: every declaration the engine
// delivers becomes its own .h file in the image's folder, named safely and
// without clashes, under the job's cap on header output.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace holvane::classdump {

struct DeclarationEntry {
    QString filename;           // SafeName(key) + ".h"
    QString originalFilename;   // key + ".h"
    QString content;
    bool category = false;
};

// Writes the headers of one image into jobFolder/relativeFolder and returns
// its image record, or nothing (error set) when the whole job must stop.
std::optional<QVariantMap> Dump(const uint8_t* bytes, size_t length, const QString& relativeFolder,
                                const QString& jobFolder, quint64& jobBytes, const fw::Progress* token,
                                fw::Error* error);
// The engine's callback; the context is the per-image handler.
int ReceiveDeclaration(const uint8_t* bytes, size_t length, void* context);
QList<DeclarationEntry> Split(const QString& text);
QString SafeName(const QString& name);
bool InvalidFileName(const fw::Error& error);

inline constexpr quint64 kMaxHeaderOutput = 536870912;  // 512 MiB per job

}  // namespace holvane::classdump
