// Class dump of what our own builds ship: the Objective-C sample is built
// into its .deb packages, the dylib is taken out of each package with
// dpkg-deb, and the class dump job recovers the sample's class with its
// instance variable, accessors and methods from every scheme's image
// (arm64 and arm64e).
#include "App/Build/CompilerController.h"
#include "App/Build/ToolRunner.h"
#include "App/MachO/bridge/HVAIClassDumpFile.h"
#include "Platform/Foundation/AppPaths.h"

#include "EngineSupport.h"

#include <QDir>
#include <QDirIterator>

using namespace fw::build;
using namespace buildtest;

// Runs a full build, so it needs the tool frameworks in the bundle and dpkg-deb on the host.
TEST(OwnPackages, ClassDumpOfTheDylibInsideEachBuiltPackage) {
    // Set only when empty, so a caller's own bundle is kept, and set before the bundle path is
    // read below.
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    const QString bundle = fw::AppPaths::bundleRoot();
    // Missing frameworks skip the test, so a machine without them doesn't report a failure.
    for (const char* tool : {"clang", "lld", "perl"})
        if (!QFileInfo::exists(FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.path() + "/SampleObjectiveC";
    // The target doesn't exist yet, so cp makes it the copy itself instead of placing a folder
    // inside it. The manifest can then be written without touching the bundle.
    ASSERT_EQ(run("cp", {"-R", bundle + "/SampleObjectiveC", root}).exit, 0);
    writeFile(root + "/Quillfold.json",
              fw::JSON::write(QVariantMap{{"name", "SampleObjectiveC"}, {"packageSchemes", QVariantList{"rootless", "roothide"}}}));

    CompilerController engine;
    engine.importedProject = root;
    // A cache folder in the temporary directory starts empty, so no object from an earlier run
    // gets into the packages.
    engine.checkpointCacheDirectory = tmp.path() + "/cache";
    const EngineRun built = buildAndWait(engine, 300);
    const QString record = engine.lastBuild;
    ASSERT_TRUE(built.success) << readFile(record + "/build.log").toStdString();
    const QVariantList packages = readJSON(record + "/report.json").value("packages").toList();
    ASSERT_EQ(packages.size(), 2);

    for (const QVariant& package : packages) {
        const QString deb = record + "/" + package.toMap().value("name").toString();
        // One folder per scheme, so a dylib from the first package can't stand in for one missing
        // from the second.
        const QString unpacked = tmp.path() + "/" + package.toMap().value("scheme").toString();
        ASSERT_EQ(run("dpkg-deb", {"-x", deb, unpacked}).exit, 0) << deb.toStdString();
        QString dylib;
        for (QDirIterator it(unpacked, {"*.dylib"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) dylib = it.next();
        ASSERT_FALSE(dylib.isEmpty()) << deb.toStdString();

        fw::Error error;
        const QString headers = unpacked + "-headers";
        const auto summary = HVAIClassDumpFile(dylib, headers, nullptr, nullptr, &error);
        ASSERT_TRUE(summary) << error.message.toStdString();
        QString found;
        for (QDirIterator it(headers, {"SOCGreeting.h"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) found = it.next();
        EXPECT_EQ(summary->value("headers").toInt(), 1);
        const QByteArray header = readFile(found);
        EXPECT_TRUE(header.contains("@interface SOCGreeting : NSObject")) << header.constData();
        // Method metadata keeps no argument names and records objects as plain id, hence arg1 and
        // id. Instance variables keep their class, hence NSString.
        for (const char* line : {"NSString * _name;", "- (id)initWithName:(id)arg1;", "- (id)message;", "- (id)name;",
                                 "- (void)setName:(id)arg1;"})
            EXPECT_TRUE(header.contains(line)) << line << "\n" << header.constData();
    }
}
