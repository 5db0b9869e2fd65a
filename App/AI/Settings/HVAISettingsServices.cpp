/*
 * Keeps one process-wide set of callbacks, replaced as a whole on install; navigation uses the
 * installed factory, or a plain controller while that entry is empty.
 */
#include "App/AI/Settings/HVAISettingsServices.h"

namespace hvai {

namespace {
// Never deleted, so returned references outlive static destruction.
HVAISettingsServices& Slot() {
    static auto* services = new HVAISettingsServices;
    return *services;
}
}  // namespace

void HVAISetSettingsServices(HVAISettingsServices services) { Slot() = std::move(services); }
const HVAISettingsServices& HVAISettingsServicesShared() { return Slot(); }

fw::ui::NavigationController* HVAINavigation(fw::ui::ViewController* root) {
    if (Slot().navigationController) return Slot().navigationController(root);
    return new fw::ui::NavigationController(root);
}

}  // namespace hvai
