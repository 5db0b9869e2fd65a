/*
 * Checks the resources of the app bundle by using them: the SDK archive, the Logos preprocessor,
 * the sample projects and the command table. The fixture loads libLLVM, clang, lld and perl into
 * the test process once and unpacks the SDK once for the whole suite. Most tests then send a
 * source through logos(), compile() and link() in that order, each step reading the file that the
 * one before left in the test's own folder. Host programs such as bsdtar and llvm-nm run through a
 * shell and serve to unpack or inspect.
 */
#include "tests/Frameworks/Tools/CompileCommand.h"

#include <gtest/gtest.h>
#include <llvm/ADT/ArrayRef.h>
#include <plist/plist.h>

#include <cstdio>
#include <memory>
#include <regex>

namespace {

using namespace fwtest;
using Cc1Entry = int (*)(llvm::ArrayRef<const char*>, const char*, void*);

// Returns what the command writes to standard output; error output is left out unless the command
// redirects it. The status is -1 when the command did not exit normally and stays untouched when
// it could not be started, so callers set it to -1 beforehand.
std::string runProgram(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Keeps the shell from splitting or expanding a path. It holds for text without a single quote in
// it, which would end the quoting early.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Gives an empty string for a file that does not parse, a missing key or a value of another type,
// so a comparison with the expected text fails in all three cases.
std::string plistString(const fs::path& file, const char* key) {
  std::string data = readFile(file);
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return "";
  std::string value;
  // The node belongs to root and goes with it in plist_free, while the string read from it is a
  // copy that has to be freed separately.
  plist_t node = plist_dict_get_item(root, key);
  if (node && plist_get_node_type(node) == PLIST_STRING) {
    char* v = nullptr;
    plist_get_string_val(node, &v);
    value = v ? v : "";
    free(v);
  }
  plist_free(root);
  return value;
}

// The tools and the unpacked SDK are static and shared by the suite, so tests must leave the SDK
// folder unchanged. Whatever a test writes goes into dir, which is new for each test.
class BundleResources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // libLLVM is loaded first, so that it is already in the process when clang and lld follow.
    ASSERT_NE(loadFramework("libLLVM", &error), nullptr) << error;
    void* clang = loadFramework("clang", &error);
    ASSERT_NE(clang, nullptr) << error;
    // The lookup uses the mangled C++ name and dlsym knows nothing about types, so Cc1Entry must
    // agree with the signature spelled in that name: an ArrayRef of C strings, a C string and a
    // void pointer.
    cc1 = reinterpret_cast<Cc1Entry>(dlsym(clang, "_Z8cc1_mainN4llvm8ArrayRefIPKcEES2_Pv"));
    void* lld = loadFramework("lld", &error);
    ASSERT_NE(lld, nullptr) << error;
    lldMain = reinterpret_cast<MainEntry>(dlsym(lld, "main"));
    void* perl = loadFramework("perl", &error);
    ASSERT_NE(perl, nullptr) << error;
    perlMain = reinterpret_cast<MainEntry>(dlsym(perl, "main"));
    // A library can load and still lack the symbol, in which case dlsym returns null. Stopping
    // here is clearer than a crash at the first call.
    ASSERT_TRUE(cc1 && lldMain && perlMain);

    // The SDK as the build sees it: unpacked from the bundle's archive.
    sdkDir = new TempDir;
    int status = -1;
    runProgram("bsdtar -xf " + quote((bundleDir() / "SDK.zip").string()) + " -C " + quote(sdkDir->path.string()),
               &status);
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also works when the setup stopped before the folder was
    // made.
    delete sdkDir;
    sdkDir = nullptr;
  }

  fs::path sdk() const { return sdkDir->path; }

  // Runs the bundled logos.pl in the embedded perl, with the options placed before the source
  // file. The generated code comes back in out and the diagnostics in err; writing the code to a
  // file is left to the caller. PERL5LIB points perl at the modules in the bundle.
  ToolResult logos(const fs::path& source, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"perl", (bundleDir() / "logos/bin/logos.pl").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source.string());
    return runInSession(dir.path, [&] { return callMain(perlMain, args); }, "",
                        {{"PERL5LIB", (bundleDir() / "Perl").string()}});
  }

  // Compiles one file inside the test process. The language follows from the extension: .m is
  // Objective-C, .mm is Objective-C++ and anything else is taken as C, so callers have to pick the
  // file name with care.
  ToolResult compile(const fs::path& source, const fs::path& object, const std::vector<std::string>& includes = {},
                     bool wall = false) {
    std::string ext = source.extension().string();
    std::string language = ext == ".m" ? "objective-c" : ext == ".mm" ? "objective-c++" : "c";
    std::vector<std::string> cmd = cc1Command(sdk(), source, object, language);
    // New options go in at index 2, which leaves the first two entries of the command where they
    // are.
    auto at = cmd.begin() + 2;
    for (const auto& inc : includes) {
      // For one folder "/p" the path goes in first and "-I" behind it, then the swap makes it
      // "-I", "/p", and the position moves on past both, so several folders keep their order. The
      // iterator is taken from each insert because the vector may move its storage.
      at = cmd.insert(at, inc) + 1;
      at = cmd.insert(at, "-I") ;
      std::iter_swap(at - 1, at);
      at += 1;
    }
    if (wall) cmd.insert(cmd.begin() + 2, "-Wall");
    return runInSession(dir.path, [&] {
      std::vector<const char*> argv;
      // Starts at 1 because the program name is passed separately. The pointers lead into cmd,
      // which stays alive and unchanged during the call.
      for (size_t i = 1; i < cmd.size(); ++i) argv.push_back(cmd[i].c_str());
      // The last argument is an address inside the loaded clang library, in the place where a
      // standalone clang passes an address from its own executable.
      return cc1(argv, "clang", reinterpret_cast<void*>(cc1));
    });
  }

  // A strict link: every symbol must come from the SDK's stubs.
  ToolResult link(const std::vector<fs::path>& objects, const fs::path& out) {
    // lld chooses its Mach-O linker from the program name, so the first entry matters. With
    // -syslibroot the -l and -framework options are looked up in the unpacked SDK, and the two
    // versions are the minimum system and the SDK version. The install name follows the output
    // file, so Init0.dylib becomes @rpath/Init0.dylib.
    std::vector<std::string> args = {"ld64.lld", "-dylib", "-arch", "arm64", "-platform_version", "ios", "15.0",
                                     "16.4", "-syslibroot", sdk().string(), "-lSystem", "-lobjc", "-lc++",
                                     "-lsubstrate", "-framework", "Foundation", "-framework", "UIKit", "-F",
                                     (bundleDir() / "VendorFrameworks").string(), "-install_name",
                                     "@rpath/" + out.filename().string(), "-adhoc_codesign"};
    for (const auto& o : objects) args.push_back(o.string());
    args.push_back("-o");
    args.push_back(out.string());
    return runInSession(dir.path, [&] { return callMain(lldMain, args); });
  }

  // gtest builds a new fixture object for each test, so files with the same name in two tests do
  // not meet.
  TempDir dir;
  static inline Cc1Entry cc1 = nullptr;
  static inline MainEntry lldMain = nullptr;
  static inline MainEntry perlMain = nullptr;
  static inline TempDir* sdkDir = nullptr;
};

TEST_F(BundleResources, SdkArchiveMatchesItsManifestAndRebuildsToTheSameBytes) {
  fs::path zip = bundleDir() / "SDK.zip";
  std::string digest = plistString(bundleDir() / "SDKResource.plist", "sha256");
  EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{64}"))) << digest;
  // sha256sum prints the digest before the file name, so the first 64 characters are the digest.
  // If the command fails, the text is something else and the comparison fails.
  std::string actual = runProgram("sha256sum " + quote(zip.string())).substr(0, 64);
  EXPECT_EQ(digest, actual);

  // Packing the same tree again (as unpacked from the archive) gives the same bytes.
  for (int i = 0; i < 2; ++i) {
    // Two runs into two files: each must equal the shipped archive, which also shows that packing
    // does not vary from one run to the next.
    fs::path again = dir.path / ("again-" + std::to_string(i) + ".zip");
    int status = -1;
    runProgram(std::string(FW_MAKEZIP) + " " + quote(again.string()) + " " +
                   quote(sdk().string()),
               &status);
    ASSERT_EQ(status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole archives.
    EXPECT_TRUE(readFile(again) == readFile(zip)) << "run " << i;
  }

  // What SDK preparation checks, and no links inside.
  std::string listing = runProgram("bsdtar -tvf " + quote(zip.string()));
  // Each line of the listing begins with the type of the entry, and "l" marks a symbolic link.
  // This search finds one on any line after the first; the next check covers the first line, which
  // has no line break before it.
  EXPECT_EQ(listing.find("\nl"), std::string::npos);
  EXPECT_NE(listing.rfind('l', 0), 0u);
  EXPECT_EQ(plistString(sdk() / "SDKSettings.plist", "Version"), "16.4");
  for (const char* file : {"usr/include/stdio.h", "usr/lib/libSystem.tbd", "usr/lib/libobjc.tbd",
                           "usr/lib/libc++.tbd", "usr/lib/libsubstrate.tbd",
                           "SDKSettings.json", "System/Library/Frameworks/Foundation.framework/Foundation.tbd",
                           "System/Library/Frameworks/UIKit.framework/UIKit.tbd",
                           "System/Library/Frameworks/CoreFoundation.framework/CoreFoundation.tbd"}) {
    EXPECT_TRUE(fs::is_regular_file(sdk() / file)) << file;
  }
}

// Builds one large source per language that includes all the headers found, so a header added to
// the SDK is covered without a change here. Compiling with -Wall and asking for empty error output
// makes a warning fail the test as well.
TEST_F(BundleResources, EverySdkHeaderCompilesCleanly) {
  std::string objc, c;
  for (const auto& e : fs::recursive_directory_iterator(sdk() / "usr/include")) {
    if (e.path().extension() != ".h") continue;
    std::string rel = e.path().lexically_relative(sdk() / "usr/include").generic_string();
    if (rel.rfind("c++/", 0) == 0) continue;  // the C++ library, checked below
    objc += "#import <" + rel + ">\n";
    c += "#include <" + rel + ">\n";
  }
  for (const auto& fw : fs::directory_iterator(sdk() / "System/Library/Frameworks")) {
    // Foundation.framework gives "Foundation", which serves as the prefix in the import and as the
    // name of the stub file beside the headers.
    std::string name = fw.path().stem().string();
    for (const auto& h : fs::directory_iterator(fw.path() / "Headers")) {
      objc += "#import <" + name + "/" + h.path().filename().string() + ">\n";
    }
    fs::path tbd = fw.path() / (name + ".tbd");
    EXPECT_TRUE(fs::is_regular_file(tbd)) << tbd;
  }
  // The C source takes in just these two frameworks, while the Objective-C source imports the
  // headers of all of them.
  c += "#include <CoreFoundation/CoreFoundation.h>\n#include <CoreGraphics/CoreGraphics.h>\n";
  // What tweak sources take from the bundle's own include folder, not the SDK.
  EXPECT_FALSE(fs::exists(sdk() / "usr/include/substrate.h"));
  // compile() gets no extra folders in this test, so these headers have to be found through the
  // paths that cc1Command sets up by itself.
  for (const char* h : {"substrate.h", "rootless.h", "CydiaSubstrate/CydiaSubstrate.h", "version.h", "HBLog.h"}) {
    objc += std::string("#import <") + h + ">\n";
    c += std::string("#include <") + h + ">\n";
  }
  c += "const char *fw_root(void) { return ROOT_PATH(\"/Library/x\"); }\n";
  objc += "NSString *fw_root_ns(NSString *v) { (void)ROOT_PATH_NS(\"/Library/a\"); (void)ROOT_PATH_NS(@\"/Library/b\"); "
          "return ROOT_PATH_NS_VAR(v); }\n";
  // The same function name appears in both sources, which works because the two objects are not
  // linked together.
  objc += "int fw_headers_ok(void) { return 1; }\n";
  c += "int fw_headers_ok(void) { return 1; }\n";
  // The C++ standard library over our C headers.
  std::string cxx = "#import <Foundation/Foundation.h>\n";
  for (const char* h : {"algorithm", "array", "atomic", "chrono", "cmath", "codecvt", "condition_variable",
                        "cstdio", "cstdlib", "cstring", "cwchar", "cwctype", "clocale", "deque", "fstream",
                        "functional", "iomanip", "iostream", "list", "locale", "map", "memory", "mutex", "numeric",
                        "optional", "random", "regex", "set", "shared_mutex", "sstream", "string", "string_view",
                        "thread", "tuple", "unordered_map", "variant", "vector"})
    cxx += std::string("#include <") + h + ">\n";
  // Uses a vector, a sort and two maths functions so that the object really refers to library
  // code; includes alone would leave the link step little to resolve.
  cxx += "int fw_cxx_ok() { std::vector<std::string> v{\"b\", \"a\"}; std::sort(v.begin(), v.end()); "
         "return (int)std::lldiv(7, 2).quot + (int)std::sqrt(4.0f); }\n";
  EXPECT_TRUE(fs::is_regular_file(sdk() / "usr/include/c++/v1/__config"));
  // With a scheme's fixed prefix ROOT_PATH is a constant: a C file-scope initialiser.
  const std::string fixed =
      "#define THEOS_PACKAGE_INSTALL_PREFIX \"/var/jb\"\n#include <rootless.h>\n#include <version.h>\n#include <HBLog.h>\n"
      "static const char *const fw_prefs = ROOT_PATH(\"/var/mobile/Library/Preferences/x.plist\");\n"
      "const char *fw_fixed(void) { HBLogInfo(\"%s\", fw_prefs); return IS_IOS_OR_NEWER(iOS_15_0) ? fw_prefs : \"\"; }\n";
  // The extension in the file name selects the language in compile(), so the text and the name
  // belong together.
  struct Case {
    const char* file;
    const std::string* text;
  } cases[] = {{"AllHeaders.m", &objc}, {"AllHeaders.c", &c}, {"AllHeaders.mm", &cxx}, {"FixedPrefix.c", &fixed}};
  for (const auto& k : cases) {
    fs::path src = dir.path / k.file;
    writeFile(src, *k.text);
    ToolResult r = compile(src, dir.path / (std::string(k.file) + ".o"), {}, true);
    EXPECT_EQ(r.status, 0) << k.file << "\n" << r.err;
    EXPECT_EQ(r.err, "") << k.file;
  }
  // What the C++ library's headers leave to the library links against the SDK's stubs alone.
  ToolResult l = link({dir.path / "AllHeaders.mm.o"}, dir.path / "AllHeaders.dylib");
  EXPECT_EQ(l.status, 0) << l.err;
}

// The link points to a file in the same tree, so even a harmless one must be refused. The tool has
// to fail, name the link and leave no archive behind.
TEST_F(BundleResources, ZipToolRefusesLinks) {
  fs::path tree = dir.path / "tree";
  writeFile(tree / "a.txt", "a");
  fs::create_symlink("a.txt", tree / "link.txt");
  int status = -1;
  // The message may go to the error output, which runProgram reads only when it is redirected.
  std::string out = runProgram(std::string(FW_MAKEZIP) + " " + quote((dir.path / "x.zip").string()) + " " +
                                   quote(tree.string()) + " 2>&1",
                               &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("link.txt"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.path / "x.zip"));
}

// Takes each sample through the full chain: .x files through Logos first, then compiling, then one
// link of all the objects. A warning in a sample counts as a failure.
TEST_F(BundleResources, EverySampleProjectBuildsInProcess) {
  for (const char* name : {"SampleObjectiveC", "SampleLogosGenerated", "SampleMultiObjectiveC", "VUZEProject"}) {
    SCOPED_TRACE(name);
    fs::path project = bundleDir() / name;
    ASSERT_TRUE(fs::is_regular_file(project / "Makefile"));
    ASSERT_TRUE(fs::is_regular_file(project / "control"));
    int plists = 0;
    std::vector<fs::path> sources;
    for (const auto& e : fs::directory_iterator(project)) {
      std::string ext = e.path().extension().string();
      if (ext == ".plist") plists++;
      if (ext == ".m" || ext == ".c" || ext == ".x") sources.push_back(e.path());
    }
    // Each sample must have exactly one property list beside its sources.
    EXPECT_EQ(plists, 1);
    ASSERT_FALSE(sources.empty());
    // A directory is listed in no fixed order. Sorting keeps the numbered object names and the
    // link order the same from run to run.
    std::sort(sources.begin(), sources.end());
    std::vector<fs::path> objects;
    for (size_t i = 0; i < sources.size(); ++i) {
      fs::path source = sources[i];
      if (source.extension() == ".x") {
        ToolResult gen = logos(source);
        ASSERT_EQ(gen.status, 0) << gen.err;
        // The index keeps two sources of one project apart, and the project name keeps the
        // projects apart, since they all share one folder.
        source = dir.path / (std::string(name) + "-logos-" + std::to_string(i) + ".m");
        writeFile(source, gen.out);
      }
      fs::path object = dir.path / (std::string(name) + "-" + std::to_string(i) + ".o");
      // The project folder is passed as an include path because a generated .m file lies in the
      // test's folder, away from the project's own headers.
      ToolResult r = compile(source, object, {project.string()}, true);
      EXPECT_EQ(r.status, 0) << source << "\n" << r.err;
      EXPECT_EQ(r.err, "") << source;
      objects.push_back(object);
    }
    fs::path dylib = dir.path / (std::string(name) + ".dylib");
    ToolResult l = link(objects, dylib);
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_GT(fs::file_size(dylib), 0u);
  }
}

// The same source goes through the default generator and two named ones. The first two cases
// expect the same calls, which fixes the default's behaviour to that of MobileSubstrate; the
// internal generator must use the runtime's functions instead.
TEST_F(BundleResources, LogosDirectivesCompileAndLinkWithEitherGenerator) {
  fs::path source = fs::path(FERNWICK_TEST_DATA_DIR) / "data" / "Everything.x";
  struct Case {
    std::vector<std::string> options;
    const char* mustContain;
    const char* mustNotContain;
  } cases[] = {
      {{}, "MSHookMessageEx(", "class_replaceMethod("},
      {{"-c", "generator=MobileSubstrate"}, "MSHookMessageEx(", "class_replaceMethod("},
      {{"-c", "generator=internal"}, "class_replaceMethod(", "MSHookMessageEx("},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mustContain);
    ToolResult gen = logos(source, c.options);
    ASSERT_EQ(gen.status, 0) << gen.err;
    EXPECT_EQ(gen.err, "");
    EXPECT_NE(gen.out.find(c.mustContain), std::string::npos);
    // Checked as well as the expected call, so that output mixing both ways of hooking would fail.
    EXPECT_EQ(gen.out.find(c.mustNotContain), std::string::npos);
    // Directives in comments and strings are left alone.
    EXPECT_NE(gen.out.find("@\"%orig and %hook inside a string stay text\""), std::string::npos);
    EXPECT_NE(gen.out.find("mentions %hook NSObject and %end must"), std::string::npos);
    // Function hooks go through MSHookFunction in all three cases, even with the internal
    // generator, which differs for methods.
    EXPECT_NE(gen.out.find("MSHookFunction("), std::string::npos);
    EXPECT_NE(gen.out.find("MSFindSymbol(NULL, \"_open_by_name\")"), std::string::npos);

    fs::path m = dir.path / ("everything-" + std::to_string(n) + ".m");
    writeFile(m, gen.out);
    fs::path o = dir.path / ("everything-" + std::to_string(n) + ".o");
    ToolResult r = compile(m, o, {}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ToolResult l = link({o}, dir.path / ("everything-" + std::to_string(n) + ".dylib"));
    EXPECT_EQ(l.status, 0) << l.err;
    ++n;
  }
}

// Runs once without options and once with a generator on the command line. The expectations are
// the same for both, so the setting in the file has to decide. The second run overwrites the files
// of the first, which is finished with them by then.
TEST_F(BundleResources, LogosSubclassConfigHookfAndDtorCompileAndLink) {
  fs::path source = fs::path(FERNWICK_TEST_DATA_DIR) / "data" / "Directives.x";
  // The file's %config wins over the command line's generator.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-c", "generator=MobileSubstrate"}}) {
    ToolResult gen = logos(source, options);
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The directive has to be consumed, since the compiler could not read it if it stayed in the
    // output.
    EXPECT_EQ(gen.out.find("%config"), std::string::npos);
    EXPECT_EQ(gen.out.find("MSHookMessageEx("), std::string::npos);
    EXPECT_NE(gen.out.find("objc_allocateClassPair("), std::string::npos);
    EXPECT_NE(gen.out.find("MSFindSymbol(NULL, \"_CFBundleCopyPrivate\")"), std::string::npos);
    EXPECT_NE(gen.out.find("__attribute__((destructor))"), std::string::npos);
    fs::path m = dir.path / "directives.m", o = dir.path / "directives.o", dylib = dir.path / "Directives.dylib";
    writeFile(m, gen.out);
    ToolResult r = compile(m, o, {}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ToolResult l = link({o}, dylib);
    ASSERT_EQ(l.status, 0) << l.err;
    // Lists the symbols the library needs from elsewhere. Mach-O puts an underscore before C
    // names, so objc_allocateClassPair is searched for as _objc_allocateClassPair.
    std::string undefined = runProgram("llvm-nm-14 -u " + quote(dylib.string()));
    for (const char* sym : {"_objc_allocateClassPair", "_objc_registerClassPair", "_class_addMethod",
                            "_class_addProtocol", "_class_replaceMethod", "_MSHookFunction", "_MSFindSymbol",
                            "_objc_setAssociatedObject"})
      EXPECT_NE(undefined.find(sym), std::string::npos) << sym << "\n" << undefined;
    // Confirms in the linked library what the text search above found in the source: no call to
    // the substrate's method hook is left.
    EXPECT_EQ(undefined.find("_MSHookMessageEx"), std::string::npos);
  }
}

TEST_F(BundleResources, LogosInitialisesUngroupedHooksOrNamesTheOnesNeverInitialised) {
  const std::string hook = "#import <UIKit/UIKit.h>\n%hook UIView\n- (void)layoutSubviews { %orig; }\n%end\n";
  const std::string grouped = "#import <UIKit/UIKit.h>\n%group Late\n%hook UILabel\n- (void)layoutSubviews { %orig; }\n%end\n%end\n";
  // Each case either builds, links and installs its hooks, or fails with a message at the line of
  // the group or hook that is left out.
  struct Case {
    std::string text;
    const char* message;  // nullptr: builds
  } cases[] = {
      // A %ctor that never says %init, no other group: initialised first thing in the %ctor.
      {hook + "%ctor {\n  NSLog(@\"loaded\");\n}\n", nullptr},
      // No %ctor at all: a constructor of its own.
      {hook, nullptr},
      // Groups initialised conditionally, the ungrouped hooks explicitly.
      {grouped + hook + "%ctor {\n  %init;\n  if (getenv(\"LATE\")) %init(Late);\n}\n", nullptr},
      {grouped + "%ctor {\n  NSLog(@\"loaded\");\n}\n", ":2: error: %group Late is never initialised: add %init(Late)"},
      {grouped + hook + "%ctor {\n  %init(Late);\n}\n",
       ":8: error: hooks outside a group are never initialised: add %init to the %ctor"},
      {grouped, ":2: error: %group Late is never initialised"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::path x = dir.path / ("Init" + std::to_string(n) + ".x");
    writeFile(x, c.text);
    ToolResult gen = logos(x);
    if (c.message) {
      EXPECT_EQ(gen.status, 1);
      // The position follows the file name directly, so Init3.x must give "Init3.x:2: error: ...".
      EXPECT_NE(gen.err.find(x.string() + c.message), std::string::npos) << gen.err;
      // A failed run must write no code at all, so that a caller cannot go on with half a file.
      EXPECT_EQ(gen.out, "");
      ++n;
      continue;
    }
    ASSERT_EQ(gen.status, 0) << gen.err;
    // Only the first case has a %ctor without %init. The call must stand right after the brace and
    // on the same line, which puts it before the constructor's own code and adds no line.
    if (n == 0) EXPECT_NE(gen.out.find("{ _logos_init_group__ungrouped();\n  NSLog"), std::string::npos) << gen.out;
    fs::path m = dir.path / ("init" + std::to_string(n) + ".m"), o = dir.path / ("init" + std::to_string(n) + ".o");
    writeFile(m, gen.out);
    ToolResult r = compile(m, o, {}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::path dylib = dir.path / ("Init" + std::to_string(n) + ".dylib");
    ASSERT_EQ(link({o}, dylib).status, 0);
    // The hooks are installed: the initialiser is reachable from a constructor.
    std::string sections = runProgram("llvm-otool-14 -l " + quote(dylib.string()));
    // In a Mach-O library this section holds the pointers to the constructors that run at load
    // time; without it nothing would call the initialiser.
    EXPECT_NE(sections.find("__mod_init_func"), std::string::npos);
    EXPECT_NE(runProgram("llvm-nm-14 -u " + quote(dylib.string())).find("_MSHookMessageEx"), std::string::npos);
    ++n;
  }
}

// The compiler reads the generated file, but its errors must name the .x file with the line and
// column the user wrote. Two sources are tried: one with the error on a line of its own, one with
// errors behind directives that were expanded on the same line.
TEST_F(BundleResources, LogosDiagnosticsPointAtTheLogosSource) {
  fs::path x = dir.path / "Typo.x";
  writeFile(x,
            "#import <UIKit/UIKit.h>\n"
            "%hook UILabel\n"
            "- (void)setText:(NSString *)text {\n"
            "  %orig;\n"
            "  int broken = undefined_thing;\n"
            "}\n"
            "%end\n");
  ToolResult gen = logos(x);
  ASSERT_EQ(gen.status, 0) << gen.err;
  fs::path m = dir.path / "logos-000.m";
  writeFile(m, gen.out);
  // An error is expected here, so -Wall is left off and the status must be 1.
  ToolResult r = compile(m, dir.path / "typo.o");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(x.string() + ":5:16: error: use of undeclared identifier 'undefined_thing'"),
            std::string::npos)
      << r.err;

  // Columns hold too after generated text on the same line (a method header,
  // %orig, %c, %init), so column-based repairs land where they should.
  fs::path line = dir.path / "OneLine.x";
  writeFile(line,
            "#import <UIKit/UIKit.h>\n"
            "%hook UILabel\n"
            "- (void)setText:(NSString *)text { %orig; int broken = undefined_a; }\n"
            "- (void)layoutSubviews {\n"
            "\t%orig; (void)undefined_b; Class c = %c(UIView); (void)undefined_c;\n"
            "}\n"
            "%end\n"
            "%ctor { %init; (void)undefined_d; }\n");
  gen = logos(line);
  ASSERT_EQ(gen.status, 0) << gen.err;
  writeFile(m, gen.out);
  r = compile(m, dir.path / "oneline.o");
  EXPECT_EQ(r.status, 1);
  for (const char* at : {":3:56: error: use of undeclared identifier 'undefined_a'",
                         ":5:15: error: use of undeclared identifier 'undefined_b'",
                         ":5:56: error: use of undeclared identifier 'undefined_c'",
                         ":8:22: error: use of undeclared identifier 'undefined_d'"})
    EXPECT_NE(r.err.find(line.string() + at), std::string::npos) << at << "\n" << r.err;
}

TEST_F(BundleResources, LogosRejectsMalformedSources) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"%hook UIView\n- (void)layoutSubviews { %orig; }\n", ":1: error: %hook UIView is not closed with %end"},
      {"int x;\n%end\n", ":2: error: %end without %hook or %group"},
      {"void f(void) {\n  %orig;\n}\n", ":2: error: %orig outside a hooked method or function"},
      {"%ctor {\n  %init(Missing);\n}\n", ":2: error: %init of unknown group 'Missing'"},
      {"%hook UIView\n%hook UILabel\n%end\n%end\n", ":2: error: %hook inside %hook UIView"},
      {"%new\n- (void)x {}\n", ":1: error: %new outside %hook"},
      {"%hook UIView\n- (void)layoutSubviews;\n%end\n", ":2: error: a hooked method needs a body"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path x = dir.path / ("Bad" + std::to_string(n++) + ".x");
    writeFile(x, c.text);
    ToolResult r = logos(x);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_NE(r.err.find(x.string() + c.message), std::string::npos) << c.text << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.text;
  }
  // Bad0.x was written by the first case and is malformed itself, so this also shows that the
  // unknown generator is reported in spite of the faulty source.
  ToolResult unknown = logos(dir.path / "Bad0.x", {"-c", "generator=Bogus"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.err.find("unknown generator 'Bogus'"), std::string::npos) << unknown.err;
}

TEST_F(BundleResources, CommandTableNamesTheBundledTools) {
  // A null result means that the list was accepted. The checks below read the table which this
  // call fills.
  EXPECT_EQ(addCommandList((bundleDir() / "commands.plist").c_str()), nullptr);
  std::string names = commandsAsString();
  // The quotes are part of the search, so a longer name that merely begins with "clang" does not
  // count.
  for (const char* name : {"\"clang\"", "\"ld64.lld\"", "\"perl\""}) EXPECT_NE(names.find(name), std::string::npos);
  // Goes through the whole table, so a command added to the list is checked too: its framework
  // file must exist and its entry must be main.
  for (const auto& [name, command] : fw::toolsession::commands()) {
    EXPECT_TRUE(fs::is_regular_file(frameworkPath(command.framework))) << name;
    EXPECT_EQ(command.entry, "main") << name;
  }
}

}  // namespace
