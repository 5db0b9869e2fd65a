#pragma once
// The compile and link commands of a build: one Clang front-end command per
// source and one LLD command over every object, composed before any runs.

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace fw::build {

struct BuildCommandInputs {
    QString projectRoot;
    QString buildFolder;
    QVariantMap options;          // effective build options
    QStringList sources;          // source list (full paths)
    QStringList compileList;      // the same with Logos sources replaced by generated files
    QString sdkVersion;
    QString deploymentTarget;
    QString sdkRoot;
    QString cxxSdkRoot;           // SDK holding the C++ library headers
    QString clangInclude;         // bundle folders
    QString include;
    QString vendorFrameworks;
    QString scheme;
    QString cpu;                  // "arm64" or "arm64e"
    QString productName;
    QString dylibName;
    // Set when compiling a source again for another package scheme than
    // the build's own: its object is named after that scheme.
    QString objectScheme;
};

// "source-%03lu.o", or "source-%03lu-<scheme>.o" for another scheme.
QString FWKObjectName(qsizetype index, const QString& scheme = {});
// The compiler's dependency list of that object.
QString FWKDependencyName(qsizetype index, const QString& scheme = {});
// The definitions a scheme's compiles get, as Theos gives them.
QStringList FWKSchemeDefines(const QString& scheme);
QStringList FWKCompileCommand(const BuildCommandInputs& in, qsizetype index);
// Whether an option equals the boolean given: JSON true/false, or the
// number 1/0 the platform keeps in the same number object. Any other value
// (2, a string, a missing key) equals neither.
bool FWKOptionEquals(const QVariant& value, bool expected);
QStringList FWKLinkCommand(const BuildCommandInputs& in, const QStringList& objects);

}  // namespace fw::build
