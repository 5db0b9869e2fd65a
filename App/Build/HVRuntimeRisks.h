#pragma once
// A manual, heuristic scan of a project's Objective-C and Logos sources for
// code shapes that compile silently but fail inside the host app (a block
// set through key-value coding, a cast call through objc_msgSend, a class
// looked up by name). Advice only: it reads files and writes nothing.
// Each finding: {file, path, line, column, severity, message, automaticFix}.

#include <QString>
#include <QVariantList>

namespace fw::build {

QVariantList HVRuntimeRisks(const QString& projectRoot);

}  // namespace fw::build
