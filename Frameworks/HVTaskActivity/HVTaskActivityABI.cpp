// The framework's exported face: the controller class by name, as a table
// of its class methods (see HVTaskActivityABI.h).
#include "Frameworks/HVTaskActivity/HVTaskActivityABI.h"

#include "Frameworks/HVTaskActivity/HVTaskLiveActivity.h"

#include <cstring>
#include <string>

namespace {

void Update(const char* stage, std::int64_t count, std::int64_t steps) {
    HVTaskLiveActivity::update(QString::fromUtf8(stage ? stage : ""), count, steps);
}

void Finish(bool success) { HVTaskLiveActivity::finish(success); }

const char* Status() {
    // Valid until the next call, as the table promises.
    static std::string text;
    text = HVTaskLiveActivity::status().toStdString();
    return text.c_str();
}

const HVTaskLiveActivityClass kClass = {Update, Finish, Status};

}  // namespace

extern "C" __attribute__((visibility("default"))) const HVTaskLiveActivityClass* HVTaskActivityClassNamed(
    const char* name) {
    return name && std::strcmp(name, "HVTaskLiveActivity") == 0 ? &kClass : nullptr;
}
