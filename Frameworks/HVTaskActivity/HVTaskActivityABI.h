#pragma once
// The binary face of the activity framework. The main app never links the
// framework: it loads it by path at run time, looks the controller class
// up by name and calls its class methods through this table, so a missing
// framework only switches the activity off.

#include <cstdint>

extern "C" {

struct HVTaskLiveActivityClass {
    // +update:count:steps: — stage as UTF-8.
    void (*update)(const char* stage, std::int64_t count, std::int64_t steps);
    // +finish:
    void (*finish)(bool success);
    // +status — UTF-8 text owned by the framework, valid until the next call.
    const char* (*status)();
};

// Exported by the framework: the class of that name, or null.
const HVTaskLiveActivityClass* HVTaskActivityClassNamed(const char* name);
}
