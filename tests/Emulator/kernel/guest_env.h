// A booted kernel for the tests: a guest root unpacked from the arm64 test
// packages, init as the current task of the test thread, and a way to run
// guest programs with their standard streams on host pipes.
#pragma once

#include <string>
#include <vector>

struct task;

namespace kt {

struct Run {
    std::string out;   // standard output and error, interleaved as written
    int status = -1;   // wait status
};

// Boots once per process; returns the host folder of the guest root.
const std::string& boot();
// Host folder mounted at /tmp in the guest (emptied by fresh_tmp).
const std::string& host_tmp();
// Host folder qemu runs start in (emptied by fresh_tmp).
const std::string& qemu_tmp();
void fresh_tmp();

// Runs a guest program with the given arguments (argv[0] included) and
// environment; `input` is fed to standard input, which is then closed.
Run run(const std::string& path, const std::vector<std::string>& argv, const std::string& input = "",
        const std::vector<std::string>& env = {});
// `busybox sh -c script`.
Run sh(const std::string& script, const std::string& input = "");

// The same program under qemu-aarch64 (-L root), for expected output; `env`
// is added to the guest's environment.
Run qemu(const std::vector<std::string>& argv, const std::string& input = "",
         const std::vector<std::string>& env = {});
Run qemu_sh(const std::string& script, const std::string& input = "");

// Guest path of a focused test program ("/progs/NAME", dynamic when dyn).
std::string prog(const std::string& name, bool dyn = false);
// Host path of the same program.
std::string host_prog(const std::string& name, bool dyn = false);

// Mounts procfs at /proc unless it is there (as the runtime does at start).
// Returns the mount's error.
int mount_proc();

// The developer tools archive unpacked once per archive and mounted at
// /opt, with /proc mounted too: "/opt", or empty when the archive is
// missing. developer_tools_host() is the host folder it is unpacked in.
const std::string& developer_tools();
std::string developer_tools_host();

// The init task; tests that call kernel functions directly run as init.
struct task* init_task();

// Guest memory in init's address space for system calls made directly by
// the tests (zero-filled, readable and writable).
uint64_t guest_alloc(size_t bytes);

// Whether the JIT runs a trivial static program (guest tests fail otherwise).
bool guest_runs();

}  // namespace kt
