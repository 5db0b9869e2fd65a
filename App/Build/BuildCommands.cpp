/*
 * Composes the argument lists for compiling one source and for linking the objects, without
 * running anything. Both commands draw on the same BuildCommandInputs, and the naming functions
 * fix where the compiler writes its object and dependency list, so the code that runs the commands
 * can find them by index. Project options are filtered on the way in: values of the wrong type, or
 * outside the lists given here, are dropped or replaced by a default. The order of arguments
 * matters, because it decides which header folder is searched first and lets a later step find a
 * link argument by the flag before it.
 */
#include "App/Build/BuildCommands.h"

#include "App/Build/ImageChecks.h"
#include "App/Build/ReleaseSymbols.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QFileInfo>

namespace fw::build {

// Named by position and not by file name, so two sources called Tweak.m in different folders do
// not overwrite each other's object. Three digits are a minimum width: index 7 gives
// "source-007.o", index 1000 gives "source-1000.o".
QString FWKObjectName(qsizetype index, const QString& scheme) {
    return QStringLiteral("source-%1%2.o").arg(index, 3, 10, QChar('0')).arg(scheme.isEmpty() ? QString() : "-" + scheme);
}

// Swaps the two characters ".o" for ".d": "source-007-roothide.o" becomes "source-007-roothide.d".
QString FWKDependencyName(qsizetype index, const QString& scheme) {
    return FWKObjectName(index, scheme).chopped(2) + ".d";
}

// The quotes belong to the macro's value, so code sees a C string literal; for "rootful" it is the
// empty string "". A scheme not named here gets no definitions.
QStringList FWKSchemeDefines(const QString& scheme) {
    if (scheme == "rootless")
        return {"THEOS_PACKAGE_SCHEME_ROOTLESS=1", "THEOS_PACKAGE_INSTALL_PREFIX=\"/var/jb\""};
    if (scheme == "roothide") return {"THEOS_PACKAGE_SCHEME_ROOTHIDE=1"};
    if (scheme == "rootful") return {"THEOS_PACKAGE_INSTALL_PREFIX=\"\""};
    return {};
}

// Callers build their default on the "equals neither" case: a missing objcArc is not false, so ARC
// stays on, while a missing collectErrors is not true, so collecting stays off.
bool FWKOptionEquals(const QVariant& value, bool expected) {
    if (IsBool(value)) return value.toBool() == expected;
    return IsNumber(value) && Num(value) == (expected ? 1.0 : 0.0);
}

// sources and compileList are parallel, and index must be valid in both. The language comes from
// the file actually compiled, so a Logos source is judged by its generated .m or .mm.
QStringList FWKCompileCommand(const BuildCommandInputs& in, qsizetype index) {
    const QString compiled = in.compileList.value(index);
    const QString ext = QFileInfo(compiled).suffix().toLower();
    const bool objc = ext == "m" || ext == "mm";
    const bool cxx = ext == "mm" || ext == "cpp";
    const QString language = ext == "m" ? "objective-c" : ext == "mm" ? "objective-c++" : ext == "cpp" ? "c++" : "c";
    const QDir sdk(in.sdkRoot);
    const QVariantMap& o = in.options;

    // This calls the Clang front end directly, without the driver that normally fills in defaults,
    // so target, ABI, header folders and code model are spelled out. With cpu "arm64" and
    // deployment target "15.0" the triple is "arm64-apple-ios15.0".
    QStringList a = {"clang", "-cc1", "-fdiagnostics-parseable-fixits", "-triple",
                     QStringLiteral("%1-apple-ios%2").arg(in.cpu, in.deploymentTarget), "-emit-obj",
                     "-target-cpu", in.cpu == "arm64e" ? "apple-a12" : "apple-a7", "-target-feature", "+neon",
                     "-target-feature", "+fp-armv8", "-target-abi", "darwinpcs", "-fgnuc-version=4.2.1",
                     "-mrelocation-model", "pic", "-pic-level", "2", "-fblocks", "-isysroot", in.sdkRoot,
                     "-internal-isystem", in.clangInclude, "-internal-isystem", sdk.filePath("usr/include"),
                     "-I", in.include};
    // Project folders answer quoted includes first but angle includes only
    // after the SDK: a vendored folder holding, say, CoreImage/CoreImage.h
    // never replaces the SDK's header that UIKit includes.
    auto projectFolder = [&a](const QString& path) { a << "-iquote" << path << "-idirafter" << path; };
    projectFolder(in.projectRoot);
    a << "-F" << sdk.filePath("System/Library/Frameworks");
    a << "-mframe-pointer=non-leaf" << "-funwind-tables=1";
    // Only this SDK version gets the platform macros and the additional framework folder.
    if (in.sdkVersion == "26.0")
        a << "-DTARGET_OS_IPHONE=1" << "-DTARGET_OS_IOS=1" << "-DTARGET_OS_MAC=1" << "-DTARGET_OS_OSX=0"
          << "-DTARGET_OS_MACCATALYST=0" << "-F" << sdk.filePath("System/Library/SubFrameworks");
    // For a Logos source the compiled file lies in the build folder, so headers beside the source
    // the user wrote are found only through this entry. For a plain source this folder and the
    // next are the same.
    projectFolder(QFileInfo(in.sources.value(index)).absolutePath());
    projectFolder(QFileInfo(compiled).absolutePath());
    a << "-internal-isystem" << sdk.filePath("usr/include/libxml2");
    for (const QVariant& entry : Arr(o, "includeDirectories")) {
        // "." means the project root itself and is handled apart from projectPath. Other entries
        // are resolved by projectPath, and those for which it returns nothing are left out.
        if (Str(entry) == ".") {
            projectFolder(in.projectRoot);
            continue;
        }
        const QString path = projectPath(in.projectRoot, entry);
        if (!path.isEmpty()) projectFolder(path);
    }
    // A compile for another scheme takes that scheme's definitions, while in.scheme remains the
    // build's own.
    const QString scheme = in.objectScheme.isEmpty() ? in.scheme : in.objectScheme;
    for (const QString& define : FWKSchemeDefines(scheme)) a << "-D" << define;
    for (const QVariant& define : Arr(o, "defines"))
        if (IsString(define)) a << "-D" << define.toString();
    // Only warning switches pass: "-Wno-unused" and "-w" are kept, while "-O3" in this list is
    // ignored.
    for (const QVariant& flag : Arr(o, "warningFlags")) {
        const QString f = Str(flag);
        if (f.startsWith("-W") || f == "-w") a << f;
    }
    // Clang handles -include files in command-line order, so the prefix header is read before the
    // forced includes, which may rely on it.
    const QString prefix = projectPath(in.projectRoot, o.value("prefixHeader"));
    if (!prefix.isEmpty()) a << "-include" << prefix;
    for (const QVariant& forced : Arr(o, "forcedIncludes")) {
        const QString path = projectPath(in.projectRoot, forced);
        if (!path.isEmpty()) a << "-include" << path;
    }
    a << "-debug-info-kind=standalone" << "-dwarf-version=4" << "-main-file-name" << QFileInfo(compiled).fileName();
    static const QStringList levels = {"-O0", "-O1", "-O2", "-O3", "-Os", "-Oz"};
    const QString level = HVResolvedOptimization(o);
    // A level outside the list adds no flag at all.
    if (levels.contains(level)) a << level;
    if (objc) {
        const QVariant arc = o.value("objcArc");
        if (!FWKOptionEquals(arc, false)) a << "-fobjc-arc";
        a << "-fobjc-runtime=ios-" + in.deploymentTarget << "-fobjc-exceptions" << "-fexceptions";
    }
    // The two languages treat an unknown standard differently: C gets no flag and keeps the
    // compiler's default, C++ falls back to gnu++17.
    if (!cxx) {
        static const QStringList cStandards = {"c89", "gnu89", "c99", "gnu99", "c11", "gnu11", "c17", "gnu17"};
        const QString c = Str(o, "cStandard");
        if (cStandards.contains(c)) a << "-std=" + c;
    } else {
        static const QStringList cxxStandards = {"c++98", "gnu++98", "c++11", "gnu++11", "c++14",
                                                 "gnu++14", "c++17", "gnu++17", "c++20", "gnu++20"};
        const QString s = Str(o, "cxxStandard");
        a << "-std=" + (cxxStandards.contains(s) ? s : QStringLiteral("gnu++17")) << "-fcxx-exceptions" << "-fexceptions";
        // Two inserts at the same place build a pair: the path goes in at position 2, then the
        // flag before it, giving clang, -cc1, -internal-isystem, path. The C++ library's headers
        // must come before the compiler's and the SDK's C headers, because their wrappers pass on
        // to the next header of the same name.
        a.insert(2, QDir(in.cxxSdkRoot).filePath("usr/include/c++/v1"));
        a.insert(2, "-internal-isystem");
    }
    // The compiler lists every file it read (system headers included): the
    // object cache is keyed on them.
    const QString object = QDir(in.buildFolder).filePath(FWKObjectName(index, in.objectScheme));
    a << "-dependency-file" << QDir(in.buildFolder).filePath(FWKDependencyName(index, in.objectScheme)) << "-MT"
      << object << "-sys-header-deps";
    a << "-x" << language << compiled << "-o" << object;
    return a;
}

// A relink for another scheme edits this finished list: it looks up -rpath, -install_name, -o and
// the object paths, and replaces the value after each flag. Keep each of those flags directly
// before its value. With dynamic_lookup, an undefined symbol does not stop the link and is looked
// up when the library is loaded.
QStringList FWKLinkCommand(const BuildCommandInputs& in, const QStringList& objects) {
    QStringList a = {"ld64.lld", "-dylib", "-arch", in.cpu, "-platform_version", "ios", in.deploymentTarget,
                     in.sdkVersion, "-syslibroot", in.sdkRoot, "-lSystem", "-lobjc", "-lc++", "-framework",
                     "Foundation", "-framework", "UIKit", "-F", in.vendorFrameworks,
                     // Libraries the bundle has (libsubstrate) for a project's "libraries",
                     // whatever the scheme and whichever SDK is in place.
                     "-L", QDir(in.vendorFrameworks).filePath("lib"), "-rpath",
                     FWKSchemeRpath(in.scheme), "-undefined", "dynamic_lookup", "-install_name",
                     FWKSchemeInstallName(in.scheme, in.productName)};
    a = FWKPackageLinkArguments(a, in.scheme, in.vendorFrameworks, in.productName);
    // These add to Foundation and UIKit, which are linked in any case.
    for (const QVariant& f : Arr(in.options, "frameworks"))
        if (IsString(f)) a << "-framework" << f.toString();
    for (const QVariant& l : Arr(in.options, "libraries"))
        if (IsString(l)) a << "-l" + l.toString();
    a << objects << "-o" << QDir(in.buildFolder).filePath(in.dylibName);
    return a;
}

}  // namespace fw::build
