/*
 * Runs clang inside the test process, through its cc1_main function and through its main, and
 * checks statuses, error text and object files. The fixture loads the frameworks and looks up both
 * entries, then each test writes a source into a temporary folder, builds a command with
 * cc1Command and runs it in a fresh session. Several tests compile more than once in the same
 * process, because state left behind by one compile would show up in the next. The process must
 * also outlive a failed compile, or the later checks never run.
 */
#include "tests/Frameworks/Tools/CompileCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <llvm/ADT/ArrayRef.h>

namespace {

using namespace fwtest;
using Cc1Entry = int (*)(llvm::ArrayRef<const char*>, const char*, void*);

// Covers ARC, a weak property, a __block variable captured and changed by a block, object literals
// and an autorelease pool, so the compile has to emit runtime calls and read the SDK's Foundation
// headers.
const char* kObjCSource = R"OBJC(
#import <Foundation/Foundation.h>

@interface FWCounter : NSObject
@property (nonatomic, copy) NSString *name;
@property (nonatomic, weak) id owner;
- (NSUInteger)countWords:(NSArray<NSString *> *)words;
@end

@implementation FWCounter
- (NSUInteger)countWords:(NSArray<NSString *> *)words {
  __block NSUInteger total = 0;
  __weak typeof(self) weakSelf = self;
  [words enumerateObjectsUsingBlock:^(NSString *word, NSUInteger idx, BOOL *stop) {
    if (weakSelf.name.length) total += word.length;
  }];
  @autoreleasepool {
    NSDictionary *d = @{@"total": @(total), @"words": words};
    NSLog(@"%@ %@", self.name, d);
  }
  return total;
}
@end
)OBJC";

class ClangTool : public ::testing::Test {
 protected:
  // libLLVM is loaded first and with global symbols, so they are already there when clang is
  // loaded with RTLD_NOW, which resolves symbols at once. The ASSERTs stop a test here instead of
  // letting it call a null entry.
  void SetUp() override {
    std::string error;
    ASSERT_NE(loadFramework("libLLVM", &error), nullptr) << error;
    void* h = loadFramework("clang", &error);
    ASSERT_NE(h, nullptr) << error;
    // The mangled form of cc1_main(llvm::ArrayRef<const char*>, const char*, void*). dlsym checks
    // no types, so this string and Cc1Entry must change together.
    cc1 = reinterpret_cast<Cc1Entry>(dlsym(h, "_Z8cc1_mainN4llvm8ArrayRefIPKcEES2_Pv"));
    entry = reinterpret_cast<MainEntry>(dlsym(h, "main"));
    ASSERT_NE(cc1, nullptr);
    ASSERT_NE(entry, nullptr);
  }

  // Calls cc1_main the way the build's tool runner does: the arguments after
  // "clang", the program name and the entry's own address.
  ToolResult compile(const std::vector<std::string>& command) {
    // argv only borrows the strings in command. Element 0 travels as the second parameter, so the
    // loop starts at 1 and "-cc1" becomes the first argument.
    return runInSession(dir.path, [&] {
      std::vector<const char*> argv;
      for (size_t i = 1; i < command.size(); ++i) argv.push_back(command[i].c_str());
      return cc1(argv, command[0].c_str(), reinterpret_cast<void*>(cc1));
    });
  }

  // googletest builds a new fixture for each test, so file names may repeat between tests. The
  // session's stdin, stdout and stderr files land in this folder as well.
  TempDir dir;
  Cc1Entry cc1 = nullptr;
  MainEntry entry = nullptr;
};

TEST_F(ClangTool, ObjectiveCWithArcAndBlocksCompilesToIdenticalObjectsTwice) {
  fs::path src = dir.path / "Counter.m";
  writeFile(src, kObjCSource);
  std::string first;
  // Only the object's name changes between the runs. The source path stays the same because it is
  // recorded in the debug information and would alter the bytes.
  for (int run = 0; run < 2; ++run) {
    fs::path obj = dir.path / ("Counter-" + std::to_string(run) + ".o");
    ToolResult r = compile(cc1Command(sourceSDK(), src, obj));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string bytes = readFile(obj);
    ASSERT_GT(bytes.size(), 32u);
    // The explicit length 4 matters most for the next check, where the string holds NUL bytes:
    // without it "\x0c\x00\x00\x01" would end after its first byte. These four bytes are
    // 0xfeedfacf stored little-endian.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xcf\xfa\xed\xfe", 4));  // 64-bit Mach-O
    EXPECT_EQ(bytes.substr(4, 4), std::string("\x0c\x00\x00\x01", 4));  // arm64
    if (run == 0) first = bytes;
    else EXPECT_TRUE(bytes == first) << "second compile differs from the first";
  }
}

TEST_F(ClangTool, InProcessObjectsMatchTheClangProgram) {
  fs::path src = dir.path / "Counter.m";
  writeFile(src, kObjCSource);
  fs::path inProcess = dir.path / "in-process.o";
  ToolResult r = compile(cc1Command(sourceSDK(), src, inProcess));
  ASSERT_EQ(r.status, 0) << r.err;

  fs::path separate = dir.path / "separate.o";
  std::vector<std::string> cmd = cc1Command(sourceSDK(), src, separate);
  // The command goes through a shell, so each argument is put in single quotes; that holds as long
  // as no path contains a single quote. Index 0 is skipped because the program's full path takes
  // its place.
  std::string line = "/usr/lib/llvm-14/bin/clang";
  for (size_t i = 1; i < cmd.size(); ++i) line += " '" + cmd[i] + "'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  // Comparing inside EXPECT_TRUE keeps two binary files out of the failure message.
  EXPECT_TRUE(readFile(inProcess) == readFile(separate));
}

TEST_F(ClangTool, DiagnosticsGoToTheToolStreamAndRepeatExactly) {
  fs::path src = dir.path / "Broken.c";
  // The expected position 2:10 follows from this text: on the second line, two spaces and "return
  // " fill columns 1 to 9, so the name starts at column 10.
  writeFile(src, "int f(void) {\n  return undeclared_name;\n}\n");
  std::string firstErr;
  for (int run = 0; run < 2; ++run) {
    ToolResult r = compile(cc1Command(sourceSDK(), src, dir.path / "Broken.o", "c"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(src.string() + ":2:10: error: use of undeclared identifier 'undeclared_name'"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 error generated."), std::string::npos) << r.err;
    if (run == 0) firstErr = r.err;
    else EXPECT_EQ(r.err, firstErr);
  }
  EXPECT_FALSE(fs::exists(dir.path / "Broken.o"));
}

TEST_F(ClangTool, FatalErrorFailsTheCompileAndTheProcessCarriesOn) {
  fs::path bad = dir.path / "Fatal.c";
  writeFile(bad, "#pragma clang __debug llvm_fatal_error\nint x;\n");
  // The fatal error leaves the compile through LLVM's recovery context, past
  // the frames of clang's front end; what the compile held is still freed
  // (the leak check of the sanitizer build sees to that), and its half-made
  // object file is removed.
  ToolResult r = compile(cc1Command(sourceSDK(), bad, dir.path / "Fatal.o", "c"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("llvm_fatal_error"), std::string::npos) << r.err;
  // rfind with position 0 is a starts-with test. It matches "Fatal.o" and longer names that begin
  // with it, but not the source "Fatal.c".
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_NE(e.path().filename().string().rfind("Fatal.o", 0), 0u) << e.path();

  // The next compile in the same process works.
  fs::path good = dir.path / "Good.c";
  writeFile(good, "int add(int a, int b) { return a + b; }\n");
  ToolResult ok = compile(cc1Command(sourceSDK(), good, dir.path / "Good.o", "c"));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(fs::exists(dir.path / "Good.o"));
}

TEST_F(ClangTool, MainRunsFrontEndAndDriverCommandLines) {
  fs::path src = dir.path / "Add.c";
  writeFile(src, "int add(int a, int b) { return a + b; }\n");
  std::vector<std::string> cc1Line = cc1Command(sourceSDK(), src, dir.path / "viaCc1.o", "c");
  // main gets the whole list, "-cc1" included, and has to choose the front end from it. The driver
  // line further down has no "-cc1" and leaves it to the driver to compose the front end's
  // arguments.
  ToolResult a = runInSession(dir.path, [&] { return callMain(entry, cc1Line); });
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(fs::exists(dir.path / "viaCc1.o"));

  std::vector<std::string> driverLine = {"clang", "-target", "arm64-apple-ios15.0", "-isysroot",
                                         sourceSDK().string(), "-resource-dir", "/usr/lib/llvm-14/lib/clang/14.0.6",
                                         "-c", src.string(), "-o", (dir.path / "viaDriver.o").string()};
  ToolResult b = runInSession(dir.path, [&] { return callMain(entry, driverLine); });
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(fs::exists(dir.path / "viaDriver.o"));

  // Linking is not a compile step: refused with a message, not run.
  std::vector<std::string> linkLine = {"clang", "-target", "arm64-apple-ios15.0", "-isysroot",
                                       sourceSDK().string(), (dir.path / "viaCc1.o").string(), "-o",
                                       (dir.path / "a.out").string()};
  // With an object file as input and no -c, linking is the only step left for the driver to plan.
  ToolResult c = runInSession(dir.path, [&] { return callMain(entry, linkLine); });
  EXPECT_NE(c.status, 0);
  EXPECT_NE(c.err.find("only compile steps run in process"), std::string::npos) << c.err;
}

}  // namespace
