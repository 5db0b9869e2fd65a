// Command sessions for the in-process tools (clang's cc1, the Mach-O linker,
// Perl).  A tool runs as a function on a thread of its own; it reads and
// writes the calling thread's streams, sees its session's environment and
// working directory, and ends with ios_exit() instead of exit(), which ends
// only the tool's thread.  Nothing here touches the process-wide working
// directory, file descriptors or environment: many threads share them.
//
// This library is built as a shared object so that the app and every tool
// framework loaded at run time see one copy of the thread-locals below.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
#include <functional>
#include <map>
#include <string>
#include <vector>
extern "C" {
#endif

// The calling thread's standard streams.  Null means "not redirected": tools
// then fall back to the process's stdin/stdout/stderr (see ios_stdin() ...).
extern __thread FILE* thread_stdin;
extern __thread FILE* thread_stdout;
extern __thread FILE* thread_stderr;

// Set by callers that want tool threads joined (kept for callers that follow
// ios_system's conventions; the run helpers below always join).
extern bool joinMainThread;

// Takes the snapshot of the process environment that new sessions start
// from.  Idempotent; called implicitly by the first session operation.
void initializeEnvironment(void);

// Makes the session named by `sessionId` current on the calling thread,
// creating it (environment copied from the snapshot, status 0) when it does
// not exist yet.  The thread's streams become the session's streams when the
// session has any.  A null id names the default session.
void ios_switchSession(const void* sessionId);
// Forgets a session; threads that still have it current keep using it until
// they switch.
void ios_closeSession(const void* sessionId);
// The current session's id on this thread (null for the default session).
const void* ios_currentSession(void);

// Sets the current session's streams and the calling thread's thread_std*.
void ios_setStreams(FILE* in, FILE* out, FILE* err);
// The thread's stream, or the process's when the thread has none.
FILE* ios_stdin(void);
FILE* ios_stdout(void);
FILE* ios_stderr(void);

// Environment of the current session (never the process's).  ios_getenv's
// result stays valid until that variable changes in that session or the
// session is closed; copy it when in doubt.  Returns 0 / -1 like setenv.
int ios_setenv(const char* name, const char* value, int overwrite);
int ios_unsetenv(const char* name);
const char* ios_getenv(const char* name);

// Working directory of the current session: a plain path string, resolved by
// the tools themselves (e.g. clang's -working-directory).  ios_chdir fails
// with -1 when the path is not an absolute path to an existing directory.
int ios_chdir(const char* path);
const char* ios_getcwd(void);

// Exit status recorded for the current session by ios_exit / the runner.
int ios_getCommandStatus(void);
void ios_setCommandStatus(int status);

// Records `status` for the current session and ends the calling thread only
// (pthread_exit: C++ destructors and pthread clean-up handlers run).  On the
// process's main thread, where that would end the app's event loop, it ends
// the process like exit() does.
#ifdef __cplusplus
[[noreturn]]
#endif
void ios_exit(int status);

// Runs fn(arg) on a new joinable thread with at least `stackSize` bytes of
// stack (0 picks the default of 8 MiB) and waits for it.  Returns 0, or the
// pthread error code when the thread could not be created.
int ios_runOnThread(void* (*fn)(void*), void* arg, size_t stackSize);

// Registers the command table at `plistPath`: a property list dictionary
// mapping a command name to [framework, entry point, completion arguments,
// operand kind].  Returns null on success, else a message that stays valid
// until the next call on any thread.
const char* addCommandList(const char* plistPath);
// The registered command names, sorted, as a compact JSON array.
const char* commandsAsString(void);

#ifdef __cplusplus
}  // extern "C"

namespace fw::toolsession {

constexpr size_t kToolStackSize = size_t(8) << 20;

struct Command {
  std::string framework;
  std::string entry;
  std::string arguments;
  std::string operands;
};

// Runs fn on a joined thread with a stack of at least `stackSize` bytes.
// Returns 0 or the thread-creation error code.  Exceptions escaping fn end
// the process (as on any thread).
int runOnThread(const std::function<void()>& fn, size_t stackSize = kToolStackSize);

// The current session's environment as "NAME=value" strings, sorted by name.
std::vector<std::string> environment();

// Registered commands by name; an empty `error` means success.
bool addCommandList(const std::string& plistPath, std::string* error);
std::map<std::string, Command> commands();
std::string commandsAsString();

}  // namespace fw::toolsession
#endif
