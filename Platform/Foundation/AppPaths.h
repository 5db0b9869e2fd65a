#pragma once
// Where the app keeps its data and finds its bundle. The container root is
// $FERNWICK_HOME, else ~/.local/share/fernwick, holding the folders an iOS
// app container has. The bundle root is $FERNWICK_BUNDLE, else the build's
// "bundle" folder next to the executable; it holds the resources and the
// private frameworks folder. Both variables are read on every call so tests
// can point them at temporary folders.

#include <QString>

namespace fw {

class AppPaths {
public:
    // Container folders, created (mode 0700) when first asked for.
    static QString containerRoot();
    static QString documents();           // <root>/Documents
    static QString library();             // <root>/Library
    static QString applicationSupport();  // <root>/Library/Application Support
    static QString caches();              // <root>/Library/Caches
    static QString preferences();         // <root>/Library/Preferences
    static QString tmp();                 // <root>/tmp

    // The bundle (not created: it is the build's output).
    static QString bundleRoot();
    static QString privateFrameworks();   // <bundle>/Frameworks
    static QString executableDir();
    // The bundle's Info.plist (empty when it is missing or unreadable), and
    // the two versions it names: the release ("CFBundleShortVersionString")
    // and the build ("CFBundleVersion"); empty when not set.
    static QVariantMap bundleInfo();
    static QString bundleShortVersion();
    static QString bundleBuildVersion();

    // NSBundle's pathForResource:ofType:inDirectory: — the path of
    // "<subdirectory>/<name>.<ext>" in the bundle when it exists, else empty.
    // An empty ext means name is the whole file name. Names that would leave
    // the bundle ("..", absolute paths) find nothing.
    static QString resourcePath(const QString& name, const QString& ext = {}, const QString& subdirectory = {});
};

}  // namespace fw
