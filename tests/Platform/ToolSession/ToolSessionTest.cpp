/*
 * Exercises the tool-session calls: environment, output streams, exit status and working directory
 * kept per session, plus tool thread stacks and the loading of command tables. A session is
 * identified by an address, here that of a local int or Run, so the tests that open one close it
 * before the local goes away. ios_switchSession acts on the calling thread, which is why code
 * handed to a tool thread switches for itself before it touches session state. Tests that need
 * files put them in a TempDir, removed on leaving the scope.
 */
#include "Platform/ToolSession/ToolSession.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/fw-toolsession-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened yields an empty string, so a missing output file shows up as a
// failed comparison.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ToolSession, EnvironmentIsPerSessionAndNeverTheProcess) {
  int a = 0, b = 0;
  ::unsetenv("FW_TS_ONLY_IN_SESSION");
  ios_switchSession(&a);
  ASSERT_EQ(ios_setenv("FW_TS_ONLY_IN_SESSION", "one", 1), 0);
  // With overwrite 0 an existing value stays and the call still reports success, hence "one"
  // below.
  EXPECT_EQ(ios_setenv("FW_TS_ONLY_IN_SESSION", "ignored", 0), 0);
  EXPECT_STREQ(ios_getenv("FW_TS_ONLY_IN_SESSION"), "one");
  EXPECT_EQ(::getenv("FW_TS_ONLY_IN_SESSION"), nullptr);

  // Another session, also on another thread, does not see it.
  ios_switchSession(&b);
  EXPECT_EQ(ios_getenv("FW_TS_ONLY_IN_SESSION"), nullptr);
  // Tells three outcomes apart: "unset" means the lambda never ran, "null" that it ran without
  // finding the variable, "one" that session a was reached from the other thread.
  std::string seenOnThread = "unset";
  fw::toolsession::runOnThread([&] {
    ios_switchSession(&a);
    const char* v = ios_getenv("FW_TS_ONLY_IN_SESSION");
    seenOnThread = v ? v : "null";
  });
  EXPECT_EQ(seenOnThread, "one");
  // The switch to a took place on the tool thread; this thread must still be on b.
  EXPECT_EQ(ios_currentSession(), &b);

  // Bad names are refused, as setenv does.
  EXPECT_EQ(ios_setenv("A=B", "x", 1), -1);
  EXPECT_EQ(ios_setenv("", "x", 1), -1);

  // This thread is still on b, so without switching back the unset would not reach the variable
  // held by a.
  ios_switchSession(&a);
  EXPECT_EQ(ios_unsetenv("FW_TS_ONLY_IN_SESSION"), 0);
  EXPECT_EQ(ios_getenv("FW_TS_ONLY_IN_SESSION"), nullptr);
  ios_closeSession(&a);
  ios_closeSession(&b);
  ios_switchSession(nullptr);
}

TEST(ToolSession, ThreadStreamsStayApartAndExitEndsOnlyTheToolThread) {
  TempDir dir;
  // One Run serves as session id, thread argument and result record. The initial -999 can't be
  // mistaken for the exit status 3.
  struct Run {
    FILE* out;
    bool cleanupRan = false;
    int status = -999;
  };
  auto body = [](void* p) -> void* {
    auto* run = static_cast<Run*>(p);
    ios_switchSession(run);
    ios_setStreams(nullptr, run->out, run->out);
    // The handler must be pushed before ios_exit, since it is what records that the thread unwound
    // and with which status.
    pthread_cleanup_push([](void* q) {
      auto* r = static_cast<Run*>(q);
      r->cleanupRan = true;
      r->status = ios_getCommandStatus();
    }, run);
    // Printing the Run's own address makes the two files differ, so swapped streams would be
    // noticed.
    fprintf(ios_stdout(), "before exit %p\n", p);
    ios_exit(3);
    fprintf(ios_stdout(), "never printed\n");
    // Push and pop are macros that must pair up in the same block, so this line is needed even
    // though ios_exit leaves before it.
    pthread_cleanup_pop(0);
    return nullptr;
  };
  Run r1{fopen((dir.path / "one").c_str(), "w")};
  Run r2{fopen((dir.path / "two").c_str(), "w")};
  ASSERT_TRUE(r1.out && r2.out);
  ASSERT_EQ(ios_runOnThread(body, &r1, 0), 0);
  ASSERT_EQ(ios_runOnThread(body, &r2, 0), 0);
  // Closing flushes the buffered text, so it has to come before readFile.
  fclose(r1.out);
  fclose(r2.out);
  for (Run* r : {&r1, &r2}) {
    EXPECT_TRUE(r->cleanupRan);
    EXPECT_EQ(r->status, 3);
  }
  char buf[64];
  snprintf(buf, sizeof buf, "before exit %p\n", static_cast<void*>(&r1));
  EXPECT_EQ(readFile(dir.path / "one"), buf);
  snprintf(buf, sizeof buf, "before exit %p\n", static_cast<void*>(&r2));
  EXPECT_EQ(readFile(dir.path / "two"), buf);
  // The test thread's own streams were never redirected.
  EXPECT_EQ(ios_stdout(), stdout);
  ios_closeSession(&r1);
  ios_closeSession(&r2);
}

TEST(ToolSession, ToolThreadsGetALargeStack) {
  // 0 asks for the default, kToolStackSize; the others are 1 MiB and 16 MiB.
  for (size_t asked : {size_t(0), size_t(1) << 20, size_t(16) << 20}) {
    size_t got = 0;
    ASSERT_EQ(fw::toolsession::runOnThread([&] {
      pthread_attr_t attr;
      // Reads the attributes of the running thread, so got is the stack it really has and not the
      // size requested.
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &got);
      pthread_attr_destroy(&attr);
    }, asked), 0);
    EXPECT_GE(got, asked == 0 ? fw::toolsession::kToolStackSize : asked) << asked;
  }
}

TEST(ToolSession, WorkingDirectoryIsASessionValue) {
  TempDir dir;
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  int id = 0;
  ios_switchSession(&id);
  EXPECT_EQ(ios_chdir(dir.path.c_str()), 0);
  EXPECT_EQ(std::string(ios_getcwd()), dir.path.string());
  EXPECT_EQ(ios_chdir("relative/path"), -1);
  EXPECT_EQ(ios_chdir((dir.path / "missing").c_str()), -1);
  // Both refused changes, the relative path and the missing folder, leave the earlier directory in
  // force.
  EXPECT_EQ(std::string(ios_getcwd()), dir.path.string());
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  ios_closeSession(&id);
  ios_switchSession(nullptr);
}

TEST(ToolSession, CommandTableRegistration) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    bool ok;
  } cases[] = {
      {"good.plist",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       "<key>perl</key><array><string>perl</string><string>main</string><string></string><string>file</string></array>"
       "<key>clang</key><array><string>clang</string><string>main</string><string></string><string>file</string></array>"
       "</dict></plist>\n",
       true},
      {"array.plist", "<plist version=\"1.0\"><array><string>x</string></array></plist>", false},
      {"short.plist", "<plist version=\"1.0\"><dict><key>x</key><array><string>x</string></array></dict></plist>", false},
      {"garbage.plist", "not a property list at all", false},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path / c.name;
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // addCommandList opens the file.
    std::ofstream(p) << c.body;
    const char* err = addCommandList(p.c_str());
    EXPECT_EQ(err == nullptr, c.ok) << c.name << ": " << (err ? err : "");
  }
  EXPECT_NE(addCommandList((dir.path / "missing.plist").c_str()), nullptr);
  // The names come out sorted although the file lists perl first, and x from the rejected
  // short.plist is absent.
  EXPECT_EQ(std::string(commandsAsString()), "[\"clang\",\"perl\"]");
  auto cmds = fw::toolsession::commands();
  ASSERT_EQ(cmds.count("perl"), 1u);
  EXPECT_EQ(cmds["perl"].framework, "perl");
  EXPECT_EQ(cmds["perl"].entry, "main");
  EXPECT_EQ(cmds["perl"].operands, "file");
}

}  // namespace
