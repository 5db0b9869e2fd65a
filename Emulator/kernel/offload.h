// Native offload of host tools: the embedding application registers host
// implementations (builtins) of guest commands by name; an execve of such a
// command runs the builtin on the calling task's thread instead of the
// guest binary, with guest paths among its arguments turned into host
// paths, its output relayed to the guest's descriptors, and the task then
// exiting with its code. With nothing registered nothing is offloaded.
#pragma once

#include <cstddef>

struct task;

// (argc, argv with a null terminator, stdin, stdout, stderr host descriptors) → exit code.
typedef int (*native_offload_entry)(int argc, char** argv, int in, int out, int err);
// (signal) → non-zero when the builtin accepted the request to stop.
typedef int (*native_offload_abort)(int sig);

int native_offload_add_handler(const char* name, native_offload_entry entry);
int native_offload_set_abort_handler(const char* name, native_offload_abort abort);
// Host executables are never run for the guest: always -1.
int native_offload_add(const char* name, const char* host_path);

// "[builtin]" when the path's last component is registered (and not gated
// off for this path or environment), else null; *gated tells whether the
// name is one of the gated ones.
const char* native_offload_lookup_exec(const char* path, const char* envp_block, bool* gated);
const char* native_offload_lookup(const char* path);
// -ENOEXEC when nothing is registered under the name, -ENOMEM; otherwise the
// task exits with the builtin's code and the call does not return.
int native_offload_exec(const char* handler, const char* path, size_t argc, const char* argv_block, const char* envp_block);
// Tells a running builtin's abort function about a stopping signal; always 0
// (the signal is delivered as usual).
int native_offload_forward_signal(struct task* t, int sig);

bool native_offload_name_is_generic(const char* name);
bool native_offload_path_allowed(const char* name, const char* path);
bool native_offload_env_disabled(const char* name, const char* envp_block);

// The host folder standing for the guest's working directory while a
// builtin runs on this thread ("" otherwise): builtins resolve relative
// names against it (the process-wide working directory is never changed).
const char* native_offload_cwd();

// The end of the old program that every exec makes before the new one runs,
// whatever runs in its place (an image loaded, a builtin): the caller's
// other threads end (it takes the leader's id if it was not the leader),
// its descriptor table becomes its own where it was shared with another
// process, the robust mutexes it held are released and the word it was to
// clear at its exit is cleared now. 0, or -EAGAIN where the group is ending
// already (the caller too, on its way out of the call), or -ENOMEM with the
// table still shared.
int exec_end_old_program();

// The changes an exec makes to the calling task: name, close-on-exec
// descriptors, signal actions, dumpable flag, a waiting vfork parent.
void apply_exec_semantics(const char* path);
