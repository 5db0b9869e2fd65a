// The mirror page's rows for tests: loopback mirrors in place of the real
// ones. Only test programs link this; the app offers its own rows.
#include <QVariantList>

#include <mutex>

namespace hvai {

// As App/AI/Sandbox/Screens/LumbraMirrorPage declares them (its header
// needs the UI toolkit this library does not link).
void LumbraSetMirrorSourcesForTesting(const QVariantList& sources);
QVariantList LumbraMirrorTestSources();

namespace {
std::mutex& SourcesLock() {
    static auto* m = new std::mutex;  // never destroyed: pages may still read at exit
    return *m;
}
QVariantList& Sources() {
    static auto* sources = new QVariantList;
    return *sources;
}
}  // namespace

void LumbraSetMirrorSourcesForTesting(const QVariantList& sources) {
    std::lock_guard<std::mutex> lock(SourcesLock());
    Sources() = sources;
}

// Read by the page (declared weak in App/AI/Sandbox/Screens/LumbraMirrorPage.cpp).
QVariantList LumbraMirrorTestSources() {
    std::lock_guard<std::mutex> lock(SourcesLock());
    return Sources();
}

}  // namespace hvai
