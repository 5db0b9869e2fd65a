// The compile command the build composes for an Objective-C source, against
// a given SDK folder and the bundle's clang headers.
#pragma once

#include "tests/Frameworks/Tools/ToolTestSupport.h"

namespace fwtest {

inline fs::path sourceSDK() { return fs::path(FERNWICK_SOURCE_DIR) / "Resources" / "SDK"; }

// The result starts with "clang" and "-cc1". callMain passes the list whole, while the tests that
// call cc1_main drop element 0 and hand the program name over separately. -cc1 skips the driver,
// so target, ABI and search paths that the driver would work out are spelled out here. The
// source's own folder is an include path too.
inline std::vector<std::string> cc1Command(const fs::path& sdk, const fs::path& source, const fs::path& object,
                                           const std::string& language = "objective-c") {
  const std::string clangInclude = (bundleDir() / "ClangInclude").string();
  std::vector<std::string> args = {
      "clang", "-cc1", "-fdiagnostics-parseable-fixits", "-triple", "arm64-apple-ios15.0", "-emit-obj",
      "-target-cpu", "apple-a7", "-target-feature", "+neon", "-target-feature", "+fp-armv8", "-target-abi",
      "darwinpcs", "-fgnuc-version=4.2.1", "-mrelocation-model", "pic", "-pic-level", "2", "-fblocks",
      "-isysroot", sdk.string(), "-internal-isystem", clangInclude, "-internal-isystem",
      (sdk / "usr/include").string(), "-I", (bundleDir() / "Include").string(), "-I",
      source.parent_path().string(), "-F", (sdk / "System/Library/Frameworks").string(),
      "-mframe-pointer=non-leaf", "-funwind-tables=1", "-disable-free", "-debug-info-kind=standalone",
      "-dwarf-version=4", "-main-file-name", source.filename().string(), "-O2"};
  if (language == "objective-c" || language == "objective-c++") {
    for (const char* a : {"-fobjc-arc", "-fobjc-runtime=ios-15.0", "-fobjc-exceptions", "-fexceptions"})
      args.push_back(a);
  }
  // Position 2 is just past "clang" and "-cc1", which puts the C++ headers ahead of clangInclude
  // and usr/include. Searching goes in command order, and the library's wrapper headers reach the
  // C ones with include_next, so they have to come first.
  if (language == "objective-c++" || language == "c++") {
    // The build's C++ form: the library headers first, a standard, exceptions.
    args.insert(args.begin() + 2, {"-internal-isystem", (sdk / "usr/include/c++/v1").string()});
    for (const char* a : {"-std=gnu++17", "-fcxx-exceptions", "-fexceptions"}) args.push_back(a);
  }
  // Wrapping the literals as std::string gives the braced list one element type, which the loop
  // needs to deduce it.
  for (const std::string& a : {std::string("-x"), language, source.string(), std::string("-o"), object.string()})
    args.push_back(a);
  return args;
}

}  // namespace fwtest
