// Runs a tool framework the way the build does: loaded by path from the
// bundle, its entry called on a large-stack thread inside a tool session
// whose streams are real files.
#pragma once

#include "Platform/ToolSession/ToolSession.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fwtest {

namespace fs = std::filesystem;

inline fs::path bundleDir() { return fs::path(FERNWICK_BINARY_DIR) / "bin" / "bundle"; }

inline fs::path frameworkPath(const std::string& name) {
  return bundleDir() / "Frameworks" / (name + ".framework") / name;
}

inline void* loadFramework(const std::string& name, std::string* error = nullptr) {
  void* h = dlopen(frameworkPath(name).c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!h && error) *error = dlerror();
  return h;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/fw-tooltest-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct ToolResult {
  int status = -999;
  std::string out;
  std::string err;
};

// Calls `body` on a tool thread whose session streams are files in `dir`
// (stdin holds `input`), with `env` set in the session.  `body` returns the
// tool's status.
inline ToolResult runInSession(const fs::path& dir, const std::function<int()>& body, const std::string& input = "",
                               const std::map<std::string, std::string>& env = {}) {
  static int counter = 0;
  std::string tag = std::to_string(++counter);
  fs::path in = dir / ("stdin-" + tag), out = dir / ("stdout-" + tag), err = dir / ("stderr-" + tag);
  writeFile(in, input);
  FILE* fin = fopen(in.c_str(), "r");
  FILE* fout = fopen(out.c_str(), "w");
  FILE* ferr = fopen(err.c_str(), "w");
  ToolResult r;
  int session = 0;
  fw::toolsession::runOnThread([&] {
    ios_switchSession(&session);
    ios_setStreams(fin, fout, ferr);
    for (const auto& [k, v] : env) ios_setenv(k.c_str(), v.c_str(), 1);
    r.status = body();
  });
  ios_closeSession(&session);
  fclose(fin);
  fclose(fout);
  fclose(ferr);
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

using MainEntry = int (*)(int, char**);

inline int callMain(MainEntry entry, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  return entry(static_cast<int>(copy.size()), argv.data());
}

}  // namespace fwtest
