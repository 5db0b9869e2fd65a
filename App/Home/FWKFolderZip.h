#pragma once
// A ZIP copy of a folder, as a coordinated read for uploading hands it
// out: every entry under its path relative to the folder, folders as
// folder entries, symbolic links stored as links (never followed), special
// files left out.

#include "Platform/Foundation/Error.h"

#include <QString>

// Writes the ZIP to zipPath (replaced atomically when complete).
bool FWKFolderZip(const QString& folder, const QString& zipPath, fw::Error* error = nullptr);
