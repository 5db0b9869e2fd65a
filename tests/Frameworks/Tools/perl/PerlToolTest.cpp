/*
 * Runs Perl scripts in process through the perl framework's main and checks status, output and
 * what the run leaves behind in the host. Most tests go through the fixture's run, which saves the
 * script to a file and calls main in a new session with the given input and environment. The test
 * for unwritable output sets up its session by hand, because it needs a stdout that refuses data.
 * Environment, locale, signal handling and Perl globals are process-wide risks here, so tests look
 * at them after a run or across runs.
 */
#include "tests/Frameworks/Tools/ToolTestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>

namespace {

using namespace fwtest;

class PerlTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    void* h = loadFramework("perl", &error);
    ASSERT_NE(h, nullptr) << error;
    entry = reinterpret_cast<MainEntry>(dlsym(h, "main"));
    ASSERT_NE(entry, nullptr);
  }

  // The counter gives each script its own file, so several runs in one test do not overwrite each
  // other. lastScript keeps the path because Perl's messages quote it.
  ToolResult run(const std::string& script, const std::string& input = "",
                 const std::map<std::string, std::string>& env = {}) {
    fs::path file = dir.path / ("script-" + std::to_string(++n) + ".pl");
    writeFile(file, script);
    lastScript = file;
    return runInSession(dir.path, [&] { return callMain(entry, {"perl", file.string()}); }, input, env);
  }

  TempDir dir;
  MainEntry entry = nullptr;
  fs::path lastScript;
  int n = 0;
};

TEST_F(PerlTool, StatusAndStreams) {
  // An uncaught die is expected to end with 255. In the printf row, syswrite bypasses Perl's
  // output buffer, so the expected order holds only if the printed text has reached the stream
  // first. The length row counts newlines: "abc\ndef\n" gives 8. The exit 3 row shows that
  // buffered text is still written when a script stops early.
  struct Case {
    const char* script;
    const char* input;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"print \"kept\\n\"; exit 3; print \"never\\n\";", "", 3, "kept\n", ""},
      {"print STDERR \"warned\\n\"; die \"bad thing\\n\";", "", 255, "", "warned\nbad thing\n"},
      {"printf(\"%03d|%s\", 7, 'x'); print \"\\n\"; syswrite(STDOUT, \"raw\\n\");", "", 0, "007|x\nraw\n", ""},
      {"use POSIX qw(floor); print floor(2.7), \"\\n\";", "", 0, "2\n", ""},
      {"while (my $l = <STDIN>) { print uc $l }", "ab\ncd\n", 0, "AB\nCD\n", ""},
      {"my @all = <STDIN>; print scalar(@all), \"\\n\";", "1\n2\n3\n", 0, "3\n", ""},
      {"local $/; my $all = <STDIN>; print length($all), \"\\n\";", "abc\ndef\n", 0, "8\n", ""},
      {"END { print \"end ran\\n\" } print \"body\\n\"; exit 0;", "", 0, "body\nend ran\n", ""},
      {"warn \"careful\\n\"; print \"on\\n\";", "", 0, "on\n", "careful\n"},
  };
  for (const auto& c : cases) {
    ToolResult r = run(c.script, c.input);
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

TEST_F(PerlTool, DiagnosticsKeepTheScriptsLineNumbers) {
  ToolResult r = run("my $a = 1;\n\ndie \"stop\";\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "stop at " + lastScript.string() + " line 3.\n");
}

TEST_F(PerlTool, EnvironmentComesFromTheSessionAndStaysThere) {
  ::unsetenv("FW_PERL_SESSION_ONLY");
  ::unsetenv("FW_PERL_SET_BY_SCRIPT");
  // Both variables are cleared from the process first, so the script can only get the value from
  // the session. The module folder is named only in PERL5LIB, so finding the module shows that
  // Perl's start-up reads the session as well.
  fs::path lib = dir.path / "lib";
  writeFile(lib / "FwTestModule.pm", "package FwTestModule;\nsub answer { 42 }\n1;\n");
  ToolResult r = run(
      "use FwTestModule;\n"
      "print FwTestModule::answer(), ' ', $ENV{FW_PERL_SESSION_ONLY}, \"\\n\";\n"
      "$ENV{FW_PERL_SET_BY_SCRIPT} = 'x';\n",
      "", {{"PERL5LIB", lib.string()}, {"FW_PERL_SESSION_ONLY", "from-session"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42 from-session\n");
  EXPECT_EQ(::getenv("FW_PERL_SESSION_ONLY"), nullptr);
  EXPECT_EQ(::getenv("FW_PERL_SET_BY_SCRIPT"), nullptr);
  // The process environment survives the runs (Perl may clear it otherwise).
  EXPECT_NE(::getenv("PATH"), nullptr);
}

TEST_F(PerlTool, ProcessLocaleAndSignalsAreLeftAsTheyWere) {
  // setlocale returns a pointer to storage that later calls may overwrite, so the name is copied
  // into a string before the run.
  std::string before = std::setlocale(LC_ALL, nullptr);
  struct sigaction fpeBefore;
  sigaction(SIGFPE, nullptr, &fpeBefore);
  // Loading POSIX and printing 1.5 exercises number formatting, where a changed locale could turn
  // the point into a comma.
  ToolResult r = run("use POSIX qw(setlocale LC_ALL); print 1.5, \"\\n\";");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1.5\n");
  EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);
  struct sigaction fpeAfter;
  sigaction(SIGFPE, nullptr, &fpeAfter);
  EXPECT_EQ(fpeAfter.sa_handler, fpeBefore.sa_handler);
}

TEST_F(PerlTool, EveryRunStartsWithFreshGlobals) {
  // If $seen outlived a run, the second and third would print "dirty". Leaving through exit checks
  // that clean-up does not depend on reaching the script's end.
  const char* script = "our $seen; print defined $seen ? \"dirty\\n\" : \"fresh\\n\"; $seen = 1; exit 3;";
  for (int i = 0; i < 3; ++i) {
    ToolResult r = run(script);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "fresh\n");
  }
}

// Output that cannot be written (a full disk under the generated source)
// fails the run with the reason, and a print that failed says so to the
// script, as on a real handle.
TEST_F(PerlTool, OutputThatCannotBeWrittenFailsTheRun) {
  // A short print only fills the buffer, so its failure appears at the final flush and gives 1.
  // 200000 bytes do not wait for that: print itself returns false, and "or die" turns this into
  // 255. In the last row the script's own exit status 3 stands and no message is expected.
  struct Case {
    const char* script;
    int status;
    const char* err;
  } cases[] = {
      {"print \"one line\\n\";", 1, "Unable to flush stdout: No space left on device\n"},
      {"print 'x' x 200000;", 1, "Unable to flush stdout: No space left on device\n"},
      {"print 'x' x 200000 or die \"print failed: $!\\n\";", 255, "print failed: No space left on device\n"},
      {"print \"kept\\n\"; exit 3;", 3, ""},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path / ("full-" + std::to_string(++n) + ".pl");
    writeFile(file, c.script);
    fs::path errPath = dir.path / ("full-err-" + std::to_string(n));
    FILE* in = fopen("/dev/null", "r");
    // Writes to /dev/full fail with "No space left on device", while opening it works.
    FILE* out = fopen("/dev/full", "w");
    FILE* err = fopen(errPath.c_str(), "w");
    ASSERT_TRUE(in && out && err);
    // No row expects -1, so a body that never sets the status fails the check.
    int status = -1;
    int session = 0;
    fw::toolsession::runOnThread([&] {
      ios_switchSession(&session);
      ios_setStreams(in, out, err);
      status = callMain(entry, {"perl", file.string()});
    });
    // The session is closed before its streams, and err is closed before its file is read, since
    // buffered text may reach the file only then.
    ios_closeSession(&session);
    fclose(in);
    fclose(out);
    fclose(err);
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_EQ(readFile(errPath), c.err) << c.script;
  }
}

TEST_F(PerlTool, MissingScriptFailsWithoutEndingTheHost) {
  // Getting past this call at all shows that Perl's exit did not take the process with it.
  ToolResult r = runInSession(dir.path, [&] { return callMain(entry, {"perl", (dir.path / "nope.pl").string()}); });
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("nope.pl"), std::string::npos) << r.err;
}

}  // namespace
