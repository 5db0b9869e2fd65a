#include "App/Build/SelfTest.h"

#include "App/Build/BuildFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace fw::build {

QString FWKNewestBuildRecord(const QString& documents) {
    const QDir dir(documents);
    QString best;
    QDateTime bestDate;
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!name.startsWith("Build-")) continue;
        const QDateTime date = QFileInfo(dir.filePath(name)).lastModified();
        if (!date.isValid()) continue;
        if (best.isEmpty() || date > bestDate) {
            best = dir.filePath(name);
            bestDate = date;
        }
    }
    return best;
}

QStringList FWKExportFiles(const QString& buildFolder) {
    if (buildFolder.isEmpty()) return {};
    const QDir dir(buildFolder);
    QStringList fixed = {"build.log", "report.json", "symbols.json", "provenance.json", "checkpoint.json",
                         "Tweak.mm", "control", "filter.plist"};
    QStringList paths;
    for (const QString& name : fixed) paths << dir.filePath(name);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
        const QString ext = QFileInfo(name).suffix();
        if (name.startsWith("logos-") && (ext == "m" || ext == "mm")) paths << dir.filePath(name);
    }
    const QVariantMap report = ReadJSONObjectFile(dir.filePath("report.json"));
    QStringList fromReport;
    if (report.value("namedArtifacts").typeId() == QMetaType::QVariantList)
        fromReport = Strings(report.value("namedArtifacts"));
    else
        fromReport = {"DorozaDavir.deb", "Smoke.dylib"};
    for (const QVariant& entry : Arr(report, "symbolProcessing")) {
        const QVariant debug = Dict(entry).value("debugFile");
        if (IsString(debug)) fromReport << debug.toString();
    }
    // Names from the report are outside input: resolve them inside the record.
    for (const QString& name : fromReport)
        if (auto child = fwk::Child(buildFolder, name)) paths << *child;
    QStringList existing;
    for (const QString& p : paths)
        if (QFileInfo::exists(p) && !existing.contains(p)) existing << p;
    return existing;
}

std::function<void(bool)> FWKRepeatBuildsCallback(CompilerController* engine, std::shared_ptr<RepeatBuilds> state) {
    if (!state) state = std::make_shared<RepeatBuilds>();
    QPointer<CompilerController> weak(engine);
    return [weak, state](bool success) {
        if (!weak) return;
        if (state->baseProject.isEmpty()) state->baseProject = weak->importedProject;
        state->results << QVariantMap{{"success", success}, {"build", weak->lastBuild}};
        const QDir docs(AppPaths::documents());
        WriteJSONFile(docs.filePath("repeat-builds.json"), state->results, true);
        const qsizetype c = state->results.size();
        const bool expected = !(c == 2 || c == 4);
        if (success != expected || c >= 10) return;
        if (c == 1 || c == 3) {
            const QString fixture = docs.filePath("RepeatFailureFixture");
            QDir().mkpath(fixture);
            WriteFileAtomically(fixture + "/Fixture.c", c == 1 ? QByteArray("invalid syntax here !!!")
                                                               : QByteArray("int repeat_fixture(void) { return 1; }"));
            const QVariantList frameworks = c == 3 ? QVariantList{"MissingFixtureFramework"} : QVariantList{};
            WriteJSONFile(fixture + "/Quillfold.json",
                          QVariantMap{{"name", "RepeatFailure"}, {"sources", QVariantList{"Fixture.c"}},
                                      {"package", false}, {"frameworks", frameworks}},
                          false);
            weak->importedProject = fixture;
        } else {
            weak->importedProject = state->baseProject;
        }
        weak->runProof();
    };
}

void FWKSelfTestLaunch(CompilerController* engine, const QStringList& arguments,
                       const std::function<void(const QString&)>& import) {
    const QString documents = AppPaths::documents();
    engine->lastBuild = FWKNewestBuildRecord(documents);
    QString console = kSelfTestWelcome;
    Defaults& defaults = Defaults::standard();
    const QString source = defaults.string("ImportedSourceRelativePath");
    if (!source.isEmpty() && QFileInfo::exists(QDir(documents).filePath(source))) {
        engine->importedSource = QDir(documents).filePath(source);
        console += QStringLiteral("\n\n已恢复导入源码：%1").arg(QFileInfo(source).fileName());
    }
    engine->setConsole(console);
    const QString project = defaults.string("ImportedProject");
    if (!project.isEmpty() && QFileInfo::exists(QDir(documents).filePath(project)))
        engine->importedProject = QDir(documents).filePath(project);
    if (arguments.contains("--repeat-builds")) engine->buildCompletion = FWKRepeatBuildsCallback(engine);
    if (arguments.contains("--self-test")) engine->runProof();
    if (arguments.contains("--self-test-project")) {
        const QString name = arguments.contains("--vuze")              ? "VUZEProject"
                             : arguments.contains("--multi")           ? "SampleMultiObjectiveC"
                             : arguments.contains("--generated-logos") ? "SampleLogosGenerated"
                                                                       : "SampleObjectiveC";
        const QString folder = BundleResource(name);
        if (import) {
            import(folder);
        } else {
            engine->importedProject = folder;
            engine->runProof();
        }
    }
}

}  // namespace fw::build
