#pragma once
// The one place where the app unpacks archives. FWKExtractArchive unpacks
// any format the archive library reads into a new folder and refuses
// everything that could land outside that folder or create anything but
// plain files and folders; FWKExtractDebPackage unpacks a Debian package
// into a project-like folder (the data tree, the control files in DEBIAN).
// Both are synchronous, poll the progress object's cancelled flag (the
// object may be absent), report progress through the callback, and on
// any failure leave nothing behind.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace fwk {

inline const QString kArchiveErrorDomain = QStringLiteral("HolvaneArchive");

// Codes of kArchiveErrorDomain.
enum ImportErrorCode : int {
    kImportInvalid = 1,     // invalid archive or member, or writing failed
    kImportPassphrase = 2,  // a passphrase is needed or the given one is wrong
    kImportCancelled = 3,
    kImportLimit = 4,       // entry count or size limits
    kImportUnusable = 5,    // project or manifest not usable (import preparation)
};

fw::Error ImportError(int code, const QString& message);

// Entries read so far, bytes written so far.
using ExtractProgress = std::function<void(quint64 entries, quint64 bytes)>;

// Unpacks source into destination, which must not exist yet. An empty
// passphrase means none. On false the destination does not exist.
bool FWKExtractArchive(const QString& source, const QString& destination, const QString& passphrase,
                       fw::Progress* progress, const ExtractProgress& report, fw::Error* error);

// Unpacks a .deb: the data member's tree at destination (which must not
// exist yet) and the control member's files in destination/DEBIAN.
bool FWKExtractDebPackage(const QString& source, const QString& destination, fw::Progress* progress,
                          const ExtractProgress& report, fw::Error* error);

// A relative path with "\" read as "/", empty and "." components dropped;
// nothing for control characters, absolute paths, ":" or "..". An empty
// result names the top folder itself.
std::optional<QString> CleanRelativePath(const QString& path);

// Desktop metadata that import skips: __MACOSX, .DS_Store, "._" files.
bool IgnoreMetadata(const QString& relativePath);

struct ExtractLimits {
    quint64 maxEntries = 100000;
    quint64 maxFileBytes = 1073741824ull;   // 1 GiB
    quint64 maxTotalBytes = 4294967296ull;  // 4 GiB
    // Symbolic and hard links are kept when they resolve inside the
    // destination (an SDK archive holds such links); a link that leaves
    // it, dangles or is reached through another link that leaves it is
    // refused all the same. Off, every link is refused.
    bool keepInternalLinks = false;
    // When set (and links are not kept), a link is left out and its path
    // in the archive added here instead of refusing the whole archive.
    QStringList* skippedLinks = nullptr;
};
// The same extraction with other limits, so tests can show the limit
// checks without writing gigabytes.
bool FWKExtractArchiveWithLimits(const QString& source, const QString& destination, const QString& passphrase,
                                 fw::Progress* progress, const ExtractProgress& report,
                                 const ExtractLimits& limits, fw::Error* error);

}  // namespace fwk
