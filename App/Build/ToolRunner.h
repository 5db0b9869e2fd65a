#pragma once
// The in-process tool runner: Clang's front end, the LLD Mach-O linker and
// Perl run as functions of frameworks loaded from the bundle, each on a
// thread of its own with its own standard streams, and `FWKLog`, the line
// writer of every build log.

#include <QString>
#include <QStringList>

#include <cstdio>

namespace fw::build {

// Runs one tool ("clang" → cc1, "perl" → Perl, anything else → the Mach-O
// linker) with the whole list as its argument vector and returns its exit
// status. Process-wide state (working directory, descriptors, environment)
// is never changed: tools get absolute paths and an explicit environment.
int runToolOutput(const QStringList& arguments, FILE* input, FILE* output, FILE* error);
// runToolOutput with the log as both output and error stream.
int runTool(const QStringList& arguments, FILE* input, FILE* log);

// The framework file of a tool name inside the bundle's private frameworks
// folder ("<bundle>/Frameworks/<name>.framework/<name>").
QString FWKToolFrameworkPath(const QString& name);

// Appends the formatted text as time-stamped lines and flushes once.
void FWKLog(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for an already formatted UTF-8 text.
void FWKLogText(FILE* stream, const QByteArray& utf8);

}  // namespace fw::build
