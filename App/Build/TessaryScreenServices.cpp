#include "App/Build/TessaryScreenServices.h"

namespace fw::build {

namespace {
TessaryScreenServices& store() {
    static TessaryScreenServices services;
    return services;
}
}  // namespace

// Installed once on the main thread before any screen exists, read there.
void TessarySetScreenServices(TessaryScreenServices services) { store() = std::move(services); }
const TessaryScreenServices& TessaryInstalledScreenServices() { return store(); }

}  // namespace fw::build
