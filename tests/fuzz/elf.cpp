// The guest kernel's program loader: any bytes as a program file (an ELF
// of either type, with or without a program interpreter, or a "#!" script
// naming one) either load or give an error, and the loaded program is never
// run. A program that loaded has its stack, its auxiliary vector and its
// vdso in place.
#include "Emulator/fs/fs.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/task.h"
#include "Platform/Foundation/Files.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The guest root is a scratch folder of the process holding the program
// file and a small static program as /interp (for "#!" lines and program
// interpreters); the first process (the current task) execs the program
// again and again.
const std::string& root() {
    static const std::string path = [] {
        const std::string r = fuzz::scratch().toStdString() + "/guest-root";
        ::mkdir(r.c_str(), 0755);
        const QByteArray interp = fw::Files::readFile(QStringLiteral(FERNWICK_FUZZ_ELF_INTERPRETER));
        if (interp.isEmpty()) fuzz::fail("the interpreter program");
        const int fd = ::open((r + "/interp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0 || ::write(fd, interp.constData(), size_t(interp.size())) != interp.size()) fuzz::fail("interpreter file");
        ::close(fd);
        lock(&mounts_lock);
        if (mount_root(&hostfs, r.c_str()) != 0) fuzz::fail("mount root");
        unlock(&mounts_lock);
        if (start_first_process() != 0) fuzz::fail("first process");
        return r;
    }();
    return path;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) fuzz::fail("program file");
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fuzz::fail("program file write");
        done += size_t(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The program may name itself ("/prog") or /interp as its interpreter.
    put(root() + "/prog", data, size);
    static const char argv[] = "prog\0-x\0";
    static const char envp[] = "PATH=/\0";
    const int err = do_execve("/prog", 2, argv, envp);
    if (err > 0) fuzz::fail("execve gave a positive result");
    if (err < 0) return 0;
    struct mm* m = current->mm;
    if (!m || !m->exe) fuzz::fail("a loaded program has no address space or file");
    if (current->cpu.sp % 16 != 0) fuzz::fail("start-up stack not 16-byte aligned");
    if (m->auxv_start <= current->cpu.sp || m->auxv_end <= m->auxv_start) fuzz::fail("auxiliary vector misplaced");
    if (m->load_bias % 4096 != 0) fuzz::fail("load bias not page-aligned");
    read_wrlock(&m->mem.lock);
    const bool stack = mem_pt(&m->mem, current->cpu.sp / 4096) != nullptr;
    const bool vdso = mem_pt(&m->mem, m->vdso / 4096) != nullptr;
    read_wrunlock(&m->mem.lock);
    if (!stack || !vdso) fuzz::fail("stack or vdso not mapped");
    return 0;
}
