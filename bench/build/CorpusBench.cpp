// bench_corpus: the tweak corpus of the build tests (tests/App/Build/corpus),
// each project prepared as an import and built for the three package
// schemes: a first build with an empty object cache, then a rebuild after
// one source was edited (a comment appended). Per-project medians. Run from
// build/<dir>/bin:
//   bin/bench_corpus [--rounds N]
#include "bench/build/BenchSupport.h"
#include "App/Build/CompilerController.h"
#include "App/Projects/FWKPrepareImportedProject.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace fw::build;

namespace {

struct Entry {
    const char* folder;
    const char* edited;  // the source a user changes between builds
};
const Entry kCorpus[] = {
    {"Template", "Tweak.x"}, {"CtorNoInit", "Tweak.x"}, {"Groups", "Tweak.x"}, {"Directives", "Helpers.m"},
    {"CxxTweak", "Tweak.xm"}, {"Prefs", "Tweak.x"}, {"folder-tweak", "Tweak.x"},
};

// One build; milliseconds, or a negative value on failure.
double buildOnce(const QString& root, const QString& cache) {
    double ms = 0;
    return fwbench::BuildProject(root, cache, &ms).isEmpty() ? -1 : ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    fwbench::UseBundleBesideProgram();
    fw::Defaults::standard().set("TessaryPackageSchemes", QVariantList{"rootless", "rootful", "roothide"});
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--rounds") rounds = std::max(1, atoi(argv[i + 1]));

    printf("tweak corpus, three schemes each, median of %d rounds\n", rounds);
    printf("  %-14s %12s %16s\n", "project", "first build", "after one edit");
    int caches = 0;
    bool warm = false;
    for (const Entry& e : kCorpus) {
        std::vector<double> first, again;
        for (int r = 0; r < rounds; ++r) {
            const QString root = home.path() + QStringLiteral("/p-%1-%2").arg(e.folder).arg(r);
            QProcess cp;
            cp.start("cp", {"-R", QStringLiteral(FW_CORPUS_DIR "/") + e.folder, root});
            cp.waitForFinished();
            fw::Error error;
            if (!fwk::FWKPrepareImportedProject(root, QString::fromUtf8(e.folder), &error)) {
                fprintf(stderr, "%s: %s\n", e.folder, qPrintable(error.message));
                return 1;
            }
            const QString cache = home.path() + QStringLiteral("/cache-%1").arg(++caches);
            if (!warm) {  // SDK unpacked and tool frameworks loaded once, outside the figures
                warm = buildOnce(root, home.path() + "/cache-warm") >= 0;
                if (!warm) return 1;
            }
            const double cold = buildOnce(root, cache);
            QFile source(root + "/" + e.edited);
            source.open(QIODevice::Append);
            source.write("\n// edited\n");
            source.close();
            const double edited = buildOnce(root, cache);
            if (cold < 0 || edited < 0) return 1;
            first.push_back(cold);
            again.push_back(edited);
        }
        printf("  %-14s %9.1f ms %13.1f ms\n", e.folder, median(first), median(again));
        fflush(stdout);
    }
    return 0;
}
