#pragma once
// Offline analysis of a platform crash report (the JSON ".ips" form): the
// process, exception and termination, then the crashed thread's frames,
// each placed at the nearest preceding symbol of a build's symbols.json
// whose image UUID matches exactly. Never fails, writes nothing.

#include <QByteArray>
#include <QString>

namespace fw::build {

// buildRecords: the folder holding the "Build-" record folders (Documents).
QString HVCrashAnalysis(const QByteArray& report, const QString& buildRecords);

}  // namespace fw::build
