#pragma once
// Unpacking root file system and tool archives into a host folder.

#include <QString>

namespace hvai {

// Extracts every entry of the archive (tar, tar.gz, ...) below dest:
// permissions and times kept, owners not (the host user owns the files),
// no entry may leave dest (absolute paths, "..", links through links),
// device nodes are skipped. False with a message on the first failure.
bool ZIVExtractArchive(const QString& archive, const QString& dest, QString* message);

}  // namespace hvai
