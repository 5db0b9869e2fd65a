// A test's guest program built from source and loaded (the benchmarks share
// guest.h without the test framework, so this lives apart).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "guest.h"

namespace guest {

// A program built from `src` and loaded; a failure of either is reported
// as a test failure with the assembler's log, and leaves `ok` false.
struct Built {
    std::string path;
    Process p;
    bool ok = false;
    explicit Built(const std::string& src) {
        std::string log, err;
        path = build_program(src, &log);
        ok = !path.empty() && p.load(path, &err);
        if (!ok) ADD_FAILURE() << log << err;
    }
};

}  // namespace guest
