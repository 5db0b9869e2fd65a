#pragma once
// The project list's background scan: which folders are projects, the
// number of visible files of each and when each was last saved, newest
// first. A project tree is walked again only when one of its folders
// changed since the last walk (every file write through the app's writers
// renames into a folder, which changes that folder's time stamp), so a
// list of large projects is ready at once on later appearances.

#include "App/Projects/ProjectManifest.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace fwk {

// The later of the recorded save (.tessary-state.json "lastSaved") and the
// newest visible file; stores the number of visible files (names beginning
// with "." and symbolic links are neither counted nor entered). Always
// walks the whole tree.
std::optional<QDateTime> LastSaved(const QString& folder, quint64* count = nullptr);

// LastSaved, also noting in the process-wide cache of tree fingerprints
// whether the tree changed since it was last seen.
std::optional<QDateTime> CachedLastSaved(const QString& folder, quint64* count = nullptr);
void TessaryResetScanCacheForTesting();
// How many walks found a tree new or changed from the one the cache
// remembered (tests and the benchmark).
quint64 TessaryScanWalkCount();

struct TessaryProjectListing {
    QStringList paths;                 // display order
    QHash<QString, quint64> counts;    // files per folder
    QHash<QString, QDateTime> dates;   // last-saved dates (absent: none)
    QHash<QString, QString> names;     // display names
    QSet<QString> libraries;           // projects that build no package
    bool valid = false;                // a scan filled it
    bool operator==(const TessaryProjectListing& o) const {
        return paths == o.paths && counts == o.counts && dates == o.dates && names == o.names && libraries == o.libraries;
    }
};

// The folders of the list (trash: the trash entries), in display order,
// with what their rows show.
// Prunes the trash first when no other writer holds the project lock.
TessaryProjectListing TessaryScanProjects(bool trash);

QString TessaryTrashFolder();

}  // namespace fwk
