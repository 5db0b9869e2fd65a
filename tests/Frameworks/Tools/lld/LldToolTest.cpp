/*
 * Links a small Objective-C library with LLD inside the test process and checks the image, its
 * ad-hoc signature and the error reports. The fixture compiles the source with the in-process
 * clang, so clang and libLLVM must load and work before a link is tried. Links go either straight
 * to LLD's link function followed by its destroy function, or through main. Repeated links in one
 * process must give equal bytes, and a failed link must not spoil the next one.
 */
#include "Frameworks/Tools/clang/ThreadStream.h"
#include "tests/Frameworks/Tools/CompileCommand.h"

#include <gtest/gtest.h>
#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/raw_ostream.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace fwtest;
using Cc1Entry = int (*)(llvm::ArrayRef<const char*>, const char*, void*);
using LinkEntry = bool (*)(llvm::ArrayRef<const char*>, llvm::raw_ostream&, llvm::raw_ostream&, bool, bool);
using DestroyEntry = void (*)();

// Copies in host byte order, so the value is little-endian on a little-endian host. There is no
// bounds check: off + 4 must lie within b. memcpy allows offsets that are not aligned.
uint32_t le32(const std::string& b, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Finds LC_CODE_SIGNATURE (0x1d) in a 64-bit Mach-O image; returns its data size.
uint32_t codeSignatureSize(const std::string& image) {
  // A 64-bit Mach-O header takes 32 bytes, with the command count at offset 16 and the load
  // commands right after it. The result 0 stands for another format, a malformed command and a
  // missing signature alike.
  if (image.size() < 32 || le32(image, 0) != 0xfeedfacfu) return 0;
  uint32_t ncmds = le32(image, 16);
  size_t off = 32;
  for (uint32_t i = 0; i < ncmds && off + 8 <= image.size(); ++i) {
    uint32_t cmd = le32(image, off), size = le32(image, off + 4);
    // The command's fields are cmd, size, data offset and data size, four bytes each, so the data
    // size sits at off + 12 and 16 bytes must be present.
    if (cmd == 0x1d && off + 16 <= image.size()) return le32(image, off + 12);
    // A command holds at least its own cmd and size words, 8 bytes. A size of 0 would read the
    // same command again until the count ran out.
    if (size < 8) return 0;
    off += size;
  }
  return 0;
}

class LldTool : public ::testing::Test {
 protected:
  // Runs before each test, so each one links an object compiled for it. The source calls NSLog and
  // uses a Foundation class, which gives the linker symbols that only resolve when Foundation is
  // on the command line.
  void SetUp() override {
    std::string error;
    ASSERT_NE(loadFramework("libLLVM", &error), nullptr) << error;
    void* clang = loadFramework("clang", &error);
    ASSERT_NE(clang, nullptr) << error;
    void* lld = loadFramework("lld", &error);
    ASSERT_NE(lld, nullptr) << error;
    cc1 = reinterpret_cast<Cc1Entry>(dlsym(clang, "_Z8cc1_mainN4llvm8ArrayRefIPKcEES2_Pv"));
    // The mangled names of lld::macho::link and lld::CommonLinkerContext::destroy. dlsym checks no
    // signatures, so the types above must match these strings; a name that is not found gives null
    // and stops at the ASSERT below.
    link = reinterpret_cast<LinkEntry>(dlsym(lld, "_ZN3lld5macho4linkEN4llvm8ArrayRefIPKcEERNS1_11raw_ostreamES7_bb"));
    destroy = reinterpret_cast<DestroyEntry>(dlsym(lld, "_ZN3lld19CommonLinkerContext7destroyEv"));
    entry = reinterpret_cast<MainEntry>(dlsym(lld, "main"));
    ASSERT_TRUE(cc1 && link && destroy && entry);

    fs::path src = dir.path / "Tweak.m";
    writeFile(src,
              "#import <Foundation/Foundation.h>\n"
              "@interface FWLinked : NSObject\n- (NSString *)hello;\n@end\n"
              "@implementation FWLinked\n- (NSString *)hello { return [@\"hi \" stringByAppendingString:@\"there\"]; }\n@end\n"
              "__attribute__((constructor)) static void loaded(void) { NSLog(@\"%@\", [[FWLinked new] hello]); }\n");
    object = dir.path / "source-000.o";
    ToolResult r = runInSession(dir.path, [&] {
      auto cmd = cc1Command(sourceSDK(), src, object);
      std::vector<const char*> argv;
      for (size_t i = 1; i < cmd.size(); ++i) argv.push_back(cmd[i].c_str());
      return cc1(argv, "clang", reinterpret_cast<void*>(cc1));
    });
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // With dynamicLookup, symbols that no library defines are left for load time and the link
  // succeeds. Without it they are errors, which the strict links rely on.
  std::vector<std::string> linkCommand(const fs::path& out, const std::vector<std::string>& objects,
                                       bool dynamicLookup = true) {
    std::vector<std::string> a = {"ld64.lld", "-dylib", "-arch", "arm64", "-platform_version", "ios", "15.0", "16.4",
                                  "-syslibroot", sourceSDK().string(), "-lSystem", "-lobjc", "-lc++", "-framework",
                                  "Foundation", "-framework", "UIKit", "-F", (bundleDir() / "VendorFrameworks").string(),
                                  "-rpath", "/var/jb/Library/Frameworks"};
    if (dynamicLookup) {
      a.push_back("-undefined");
      a.push_back("dynamic_lookup");
    }
    // The install name is fixed and does not follow out, so the output folder does not enter the
    // image through it.
    for (const char* s : {"-install_name", "@rpath/Tweak.dylib", "-adhoc_codesign"}) a.push_back(s);
    for (const auto& o : objects) a.push_back(o);
    a.push_back("-o");
    a.push_back(out.string());
    return a;
  }

  // The build's way: link then destroy, on the tool thread's streams.
  ToolResult linkDirect(const std::vector<std::string>& args) {
    return runInSession(dir.path, [&] {
      std::vector<const char*> argv;
      // Unlike cc1_main, link expects the program name as element 0, so the list goes in whole.
      for (const auto& s : args) argv.push_back(s.c_str());
      fw::tools::ThreadStream out(ios_stdout()), err(ios_stderr());
      // The first false stands for exitEarly: link returns here instead of ending the process. The
      // second, disableOutput, lets the file be written. destroy runs after a failed link too, to
      // drop the linker's global state before the next one, and both streams still exist at that
      // point.
      bool ok = link(argv, out, err, false, false);
      destroy();
      return ok ? 0 : 1;
    });
  }

  TempDir dir;
  fs::path object;
  Cc1Entry cc1 = nullptr;
  LinkEntry link = nullptr;
  DestroyEntry destroy = nullptr;
  MainEntry entry = nullptr;
};

TEST_F(LldTool, SignedDylibLinksTwiceInARowWithIdenticalBytes) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    // Same file name each time: the signature's identifier is the output name.
    fs::path out = dir.path / ("run" + std::to_string(run)) / "Tweak.dylib";
    fs::create_directories(out.parent_path());
    ToolResult r = linkDirect(linkCommand(out, {object.string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string image = readFile(out);
    // Offset 12 of the header is the file type.
    EXPECT_EQ(le32(image, 12), 6u);  // MH_DYLIB
    // A signature blob opens with a 12-byte header of magic, length and count, so a larger size
    // means that something follows it.
    EXPECT_GT(codeSignatureSize(image), 12u) << "no ad-hoc signature";
    if (run == 0) first = image;
    else EXPECT_TRUE(image == first);
  }
  // main links (and resets the linker) the same way.
  fs::path viaMain = dir.path / "main" / "Tweak.dylib";
  fs::create_directories(viaMain.parent_path());
  ToolResult m = runInSession(dir.path, [&] { return callMain(entry, linkCommand(viaMain, {object.string()})); });
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_TRUE(readFile(viaMain) == first);
}

TEST_F(LldTool, FailuresAreReportedOnTheToolStreamAndTheNextLinkWorks) {
  // A strict link against the stubs resolves everything the source uses...
  ToolResult strict = runInSession(dir.path, [&] {
    return callMain(entry, linkCommand(dir.path / "strict.dylib", {object.string()}, false));
  });
  EXPECT_EQ(strict.status, 0) << strict.err;

  // ...and fails, naming the symbol, without the framework that defines it.
  std::vector<std::string> noFoundation = linkCommand(dir.path / "nofoundation.dylib", {object.string()}, false);
  // The range [it - 1, it + 1) covers "-framework" and "Foundation", leaving "-framework UIKit"
  // intact. Erasing invalidates the iterators, so the loop has to stop at once.
  for (auto it = noFoundation.begin(); it != noFoundation.end(); ++it) {
    if (*it == "Foundation") {
      noFoundation.erase(it - 1, it + 1);
      break;
    }
  }
  fs::path truncated = dir.path / "truncated.o";
  // 200 bytes keep the 32-byte header, so the file still looks like Mach-O, but lose the contents
  // that its load commands describe.
  writeFile(truncated, readFile(object).substr(0, 200));
  // The missing and truncated cases keep dynamic lookup on, so undefined symbols cannot be what
  // fails them. orMessage is an optional second text and may be null, which is checked before the
  // search.
  struct Case {
    const char* what;
    std::vector<std::string> command;
    const char* message;
    const char* orMessage;
  } cases[] = {
      {"missing object", linkCommand(dir.path / "bad.dylib", {(dir.path / "missing.o").string()}), "missing.o", nullptr},
      {"undefined symbols", noFoundation, "undefined symbol: _NSLog", nullptr},
      {"truncated object", linkCommand(dir.path / "bad.dylib", {truncated.string()}),
       // LLD 14 reads past the end of such a file: it reports whatever it
       // finds there, or crashes, and the crash then fails only the link.
       "ld64.lld", nullptr},
  };
  for (const auto& c : cases) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // LLD 14's own out-of-bounds read on a truncated object is what ASan
    // reports here: the case only runs where that read is not trapped.
    if (std::string(c.what) == "truncated object") continue;
#endif
#endif
    ToolResult r = linkDirect(c.command);
    // ToolResult starts with status -999, so a link that is left before it returns a value counts
    // as failed too.
    EXPECT_NE(r.status, 0) << c.what;
    bool named = r.err.find(c.message) != std::string::npos ||
                 (c.orMessage && r.err.find(c.orMessage) != std::string::npos);
    EXPECT_TRUE(named) << c.what << ": " << r.err;
  }
  // Runs after the failures above in the same process, and its image must again be complete and
  // signed.
  ToolResult after = linkDirect(linkCommand(dir.path / "after.dylib", {object.string()}));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_GT(codeSignatureSize(readFile(dir.path / "after.dylib")), 12u);
}

}  // namespace
