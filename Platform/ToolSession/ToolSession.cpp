/*
 * Gives threads that share one process their own environment, working directory, streams and exit
 * status, and keeps a table of tool commands. A process-wide registry owns the sessions by id, and
 * a thread-local shared pointer picks the one that the C functions act on. A thread that has not
 * switched gets the default session on first use. New sessions start from a copy of the process
 * environment and directory taken once. The command table is filled from property lists and read
 * back as a map or as JSON text.
 */
#include "Platform/ToolSession/ToolSession.h"

#include <plist/plist.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

extern char** environ;

__thread FILE* thread_stdin = nullptr;
__thread FILE* thread_stdout = nullptr;
__thread FILE* thread_stderr = nullptr;
bool joinMainThread = false;

namespace {

// Held by shared pointer from the registry and from each thread that has it current, so it lives
// until the last of them lets go. The lock guards everything but the status, which is atomic and
// is read and written without it.
struct Session {
  std::mutex lock;  // the session may be current on several threads
  std::map<std::string, std::string> env;
  std::string cwd;
  FILE* in = nullptr;
  FILE* out = nullptr;
  FILE* err = nullptr;
  std::atomic<int> status{0};
};

// The lock guards every field here, but not the contents of a session, which has its own lock. The
// functions below release this lock before they take a session's, so the two are not held
// together; keep it that way to rule out deadlock.
struct Registry {
  std::mutex lock;
  bool initialized = false;
  std::map<std::string, std::string> snapshot;
  std::string snapshotCwd;
  std::map<const void*, std::shared_ptr<Session>> sessions;
  std::shared_ptr<Session> defaultSession;
  std::map<std::string, fw::toolsession::Command> commands;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every tool thread
  return *r;
}

// Caller holds registry().lock.
void initializeLocked(Registry& r) {
  if (r.initialized) return;
  r.initialized = true;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Skips entries with no name or no equals sign. The split is at the first one, so "A=b=c"
    // gives the name A and the value "b=c".
    if (!eq || eq == *e) continue;
    r.snapshot.emplace(std::string(*e, eq - *e), std::string(eq + 1));
  }
  char buf[4096];
  // If the directory cannot be read, the snapshot path stays empty and new sessions start with an
  // empty directory.
  if (getcwd(buf, sizeof buf)) r.snapshotCwd = buf;
  r.defaultSession = std::make_shared<Session>();
  r.defaultSession->env = r.snapshot;
  r.defaultSession->cwd = r.snapshotCwd;
}

// Owning reference: a session erased from the registry stays usable on this thread until it
// switches.
thread_local std::shared_ptr<Session> tlsSession;
thread_local const void* tlsSessionId = nullptr;

// The reference holds only while this thread keeps the session current, so don't keep it across
// ios_switchSession.
Session& current() {
  if (!tlsSession) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    initializeLocked(r);
    tlsSession = r.defaultSession;
    tlsSessionId = nullptr;
  }
  return *tlsSession;
}

bool validName(const char* name) {
  return name && *name && !std::strchr(name, '=');
}

// One buffer per thread, so the pointer from commandsAsString lasts until the same thread calls it
// again.
thread_local std::string tlsCommandsText;
std::mutex gErrorLock;
std::string gLastError;

}  // namespace

extern "C" {

void initializeEnvironment(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  initializeLocked(r);
}

void ios_switchSession(const void* sessionId) {
  Registry& r = registry();
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(r.lock);
    initializeLocked(r);
    if (!sessionId) {
      s = r.defaultSession;
    } else {
      // Lookup and creation share one hold of the registry lock, so two threads that switch to the
      // same new id get the same session.
      auto& slot = r.sessions[sessionId];
      if (!slot) {
        slot = std::make_shared<Session>();
        slot->env = r.snapshot;
        slot->cwd = r.snapshotCwd;
      }
      s = slot;
    }
  }
  tlsSession = s;
  tlsSessionId = sessionId;
  std::lock_guard<std::mutex> g(s->lock);
  // One stream is enough for all three to be copied, nulls included. A session with no streams
  // leaves the thread's present ones alone.
  if (s->in || s->out || s->err) {
    thread_stdin = s->in;
    thread_stdout = s->out;
    thread_stderr = s->err;
  }
}

void ios_closeSession(const void* sessionId) {
  if (!sessionId) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // Switching to the same id later builds a fresh session from the snapshot, even if some thread
  // still uses the old one.
  r.sessions.erase(sessionId);
}

const void* ios_currentSession(void) {
  // Called for its side effect: a thread with no session yet is given the default one.
  current();
  return tlsSessionId;
}

void ios_setStreams(FILE* in, FILE* out, FILE* err) {
  Session& s = current();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.in = in;
    s.out = out;
    s.err = err;
  }
  thread_stdin = in;
  thread_stdout = out;
  thread_stderr = err;
}

FILE* ios_stdin(void) { return thread_stdin ? thread_stdin : stdin; }
FILE* ios_stdout(void) { return thread_stdout ? thread_stdout : stdout; }
FILE* ios_stderr(void) { return thread_stderr ? thread_stderr : stderr; }

int ios_setenv(const char* name, const char* value, int overwrite) {
  if (!validName(name) || !value) return -1;
  Session& s = current();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.env.find(name);
  if (it != s.env.end()) {
    // As with setenv, an existing variable that may not be overwritten still counts as success.
    if (overwrite) it->second = value;
  } else {
    s.env.emplace(name, value);
  }
  return 0;
}

int ios_unsetenv(const char* name) {
  if (!validName(name)) return -1;
  Session& s = current();
  std::lock_guard<std::mutex> g(s.lock);
  s.env.erase(name);
  return 0;
}

const char* ios_getenv(const char* name) {
  if (!validName(name)) return nullptr;
  Session& s = current();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.env.find(name);
  // Points into the session's map. Map nodes do not move, so changes to other variables leave the
  // pointer valid.
  return it == s.env.end() ? nullptr : it->second.c_str();
}

int ios_chdir(const char* path) {
  struct stat st;
  // A relative path is refused because it would be resolved against the process's directory, not
  // the session's.
  if (!path || path[0] != '/' || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  Session& s = current();
  std::lock_guard<std::mutex> g(s.lock);
  s.cwd = path;
  return 0;
}

const char* ios_getcwd(void) {
  Session& s = current();
  std::lock_guard<std::mutex> g(s.lock);
  return s.cwd.c_str();
}

int ios_getCommandStatus(void) { return current().status.load(); }

void ios_setCommandStatus(int status) { current().status.store(status); }

void ios_exit(int status) {
  current().status.store(status);
  // Ending a thread does not flush stdio, so output still buffered in redirected streams is pushed
  // out first.
  if (thread_stdout) fflush(thread_stdout);
  if (thread_stderr) fflush(thread_stderr);
  // On Linux the main thread is the one whose thread id equals the process id.
  if (syscall(SYS_gettid) == getpid()) std::exit(status);
  pthread_exit(nullptr);
}

int ios_runOnThread(void* (*fn)(void*), void* arg, size_t stackSize) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  // Zero selects the default. A size below the system minimum is raised to it, since
  // pthread_attr_setstacksize would reject it.
  size_t want = std::max(stackSize ? stackSize : fw::toolsession::kToolStackSize,
                         size_t(PTHREAD_STACK_MIN));
  rc = pthread_attr_setstacksize(&attr, want);
  pthread_t t;
  if (rc == 0) rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  // The join lets callers pass an argument that lives on their own stack, as runOnThread does.
  return pthread_join(t, nullptr);
}

const char* addCommandList(const char* plistPath) {
  std::string error;
  if (fw::toolsession::addCommandList(plistPath ? plistPath : "", &error)) return nullptr;
  std::lock_guard<std::mutex> g(gErrorLock);
  // Copied to a global so that the returned pointer outlives the local string.
  gLastError = error;
  return gLastError.c_str();
}

const char* commandsAsString(void) {
  tlsCommandsText = fw::toolsession::commandsAsString();
  return tlsCommandsText.c_str();
}

}  // extern "C"

namespace fw::toolsession {

// Passes the address of fn through the C entry point, which is valid because that call waits for
// the thread. The new thread has no session of its own yet, so fn sees the default session until
// it switches.
int runOnThread(const std::function<void()>& fn, size_t stackSize) {
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  return ios_runOnThread(body, const_cast<std::function<void()>*>(&fn), stackSize);
}

std::vector<std::string> environment() {
  Session& s = current();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<std::string> out;
  out.reserve(s.env.size());
  for (const auto& [k, v] : s.env) out.push_back(k + "=" + v);
  return out;
}

namespace {
// Returns an empty string for a missing or non-string node. The library hands out an allocated
// copy, which is freed here.
std::string plistString(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* v = nullptr;
  plist_get_string_val(node, &v);
  std::string s = v ? v : "";
  free(v);
  return s;
}
}  // namespace

// Parses the whole table into a local map before touching the registry, so one bad entry leaves
// the registered commands unchanged.
bool addCommandList(const std::string& plistPath, std::string* error) {
  auto fail = [&](const std::string& m) {
    if (error) *error = m;
    return false;
  };
  std::ifstream f(plistPath, std::ios::binary);
  if (!f) return fail("cannot open command table " + plistPath);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string data = ss.str();
  // The limit is 67,108,864 bytes, which also keeps the size within the 32-bit length passed to
  // the parser.
  if (data.empty() || data.size() > (64u << 20)) return fail("command table " + plistPath + " is empty or too large");
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return fail("command table " + plistPath + " is not a property list");
  // Frees the tree on every return path. The iterator is not covered, so each exit from the loop
  // frees it by hand.
  std::unique_ptr<void, void (*)(void*)> guard(root, [](void* p) { plist_free(static_cast<plist_t>(p)); });
  if (plist_get_node_type(root) != PLIST_DICT) return fail("command table " + plistPath + " is not a dictionary");

  std::map<std::string, Command> parsed;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    // The key is an allocated copy to be freed, while the value belongs to the tree. A null key
    // marks the end.
    plist_dict_next_item(root, it, &key, &value);
    if (!key) break;
    std::string name = key;
    free(key);
    if (!value || plist_get_node_type(value) != PLIST_ARRAY || plist_array_get_size(value) < 2) {
      free(it);
      return fail("command \"" + name + "\" needs [framework, entry point, arguments, operands]");
    }
    Command c;
    c.framework = plistString(plist_array_get_item(value, 0));
    c.entry = plistString(plist_array_get_item(value, 1));
    if (plist_array_get_size(value) > 2) c.arguments = plistString(plist_array_get_item(value, 2));
    if (plist_array_get_size(value) > 3) c.operands = plistString(plist_array_get_item(value, 3));
    if (name.empty() || c.framework.empty() || c.entry.empty()) {
      free(it);
      return fail("command \"" + name + "\" has no framework or entry point");
    }
    parsed[name] = c;
  }
  free(it);

  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // A name that is already registered takes the newer definition; other commands stay.
  for (auto& [k, v] : parsed) r.commands[k] = v;
  if (error) error->clear();
  return true;
}

std::map<std::string, Command> commands() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.commands;
}

// Works on the copy that commands() returns, so the registry is not locked while the text is
// built. Quotes and backslashes get a backslash in front.
std::string commandsAsString() {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, c] : commands()) {
    if (!first) out += ",";
    first = false;
    out += "\"";
    for (char ch : name) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += "\"";
  }
  return out + "]";
}

}  // namespace fw::toolsession
