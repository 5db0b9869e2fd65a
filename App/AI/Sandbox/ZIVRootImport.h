#pragma once
// Root archives unpacked into an environment root, with the reason of a
// failure in the user's words.

#include <QString>

namespace hvai {

// A new root (an empty folder, or one holding only an empty data folder)
// gets data/ and fsmeta.db; with `into`, an existing root that is not
// mounted takes the archive on top of what it holds. On failure *message
// says why.
bool ZIVImportRoot(const QString& archive, const QString& root, QString* message, bool into = false);

}  // namespace hvai
