/*
 * Assembles AArch64 source with clang and lld, loads the program into an emulated address space
 * and runs it on host threads, answering the few Linux system calls it makes. A run goes from
 * build_program through Process::load and, where the program wants arguments, set_args, to run,
 * which starts thread_loop and collects output, exit code and fault details in a Result. Guest
 * threads share the Process and one Runner, while each has its own cpu_state and tlb. The weak
 * hooks find the current address space through tl_mem, so a host thread has to set it before it
 * touches guest memory.
 */
#include "guest.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <algorithm>

// ---- defaults for the kernel hooks, used until the kernel provides them ----
namespace {
thread_local struct mem* tl_mem;
}
// The task handed out here is really the thread's mem pointer under another type, and ziv_task_mem
// casts it back. It must not be dereferenced as a task.
__attribute__((weak)) struct task* ziv_current_task() { return reinterpret_cast<struct task*>(tl_mem); }
__attribute__((weak)) struct mem* ziv_task_mem(struct task* t) { return reinterpret_cast<struct mem*>(t); }
__attribute__((weak)) int ziv_task_pid(struct task*) { return 1; }
__attribute__((weak)) uint64_t ziv_task_stack_limit(struct task*) { return 8ull << 20; }
__attribute__((weak)) int64_t anon_page_count = 0;
// Pages this thread has reserved and anon_page_count already includes; the next charge uses them
// up.
static thread_local int64_t tl_precharge;
// Counts the pages at once and remembers them, so that anon_pages_charge_mapped does not count
// them twice. A second reservation replaces the remembered number and does not add to it.
__attribute__((weak)) bool anon_pages_reserve(int64_t n) {
    __atomic_add_fetch(&anon_page_count, n, __ATOMIC_RELAXED);
    tl_precharge = n;
    return true;
}
__attribute__((weak)) void anon_pages_charge_mapped(int64_t m) {
    // Only pages beyond the reservation are new to the count: after reserving 4, mapping 6 adds 2,
    // while mapping 3 adds nothing and leaves the count at 4.
    if (m > tl_precharge) __atomic_add_fetch(&anon_page_count, m - tl_precharge, __ATOMIC_RELAXED);
    tl_precharge = 0;
}
__attribute__((weak)) void anon_pages_precharged(int64_t v) { tl_precharge = v; }
__attribute__((weak)) int64_t anon_pages_precharge_peek() { return tl_precharge; }
__attribute__((weak)) void anon_pages_unreserve(int64_t n) { __atomic_sub_fetch(&anon_page_count, n, __ATOMIC_RELAXED); }
__attribute__((weak)) void mem_release_fd(struct fd*) {}
__attribute__((weak)) struct fd* mem_retain_fd(struct fd* f) { return f; }
__attribute__((weak)) int64_t mem_read_file(struct fd*, void*, uint64_t, uint64_t) { return -1; }
__attribute__((weak)) int mem_map_file_page(struct fd*, struct mem*, uint64_t, uint64_t, uint32_t) { return -1; }
__attribute__((weak)) int ziv_wait_signal_check(struct lock*) { return 0; }
__attribute__((weak)) void ziv_wait_set_waiting(struct cond*, struct lock*) {}
__attribute__((weak)) void ziv_wait_set_asleep(bool) {}
__attribute__((weak)) int ziv_current_pid() { return 1; }
__attribute__((weak)) void handle_interrupt(int) {}

namespace guest {

// For a thread that uses guest memory without having gone through load or thread_loop, which set
// this themselves.
void set_current_mem(struct mem* m) { tl_mem = m; }

static std::string shell_quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: a'b becomes 'a'\''b'.
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}

// Returns what the command writes to standard output; errors are caught only if the command
// redirects them itself. The status is -1 when the command cannot be started or does not exit
// normally.
static std::string run_command(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

static std::string temp_dir() {
    static std::mutex m;
    static std::string base;
    // Tests on several threads may build at once; the lock makes them agree on one directory.
    std::lock_guard<std::mutex> g(m);
    if (base.empty()) {
        char tmpl[] = "/tmp/fw-jit-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        base = d ? d : "/tmp";
        // Registered after base was constructed, so it runs before base is destroyed and can still
        // read the path.
        std::atexit([] { std::system(("rm -rf " + shell_quote(base)).c_str()); });
    }
    return base;
}

// Returns the path of the linked program, or "" on failure. The log gets the messages of both
// tools, also when the build succeeds. The extra flags go into the command unquoted, so one string
// can hold several of them.
std::string build_program(const std::string& source, std::string* log, const std::string& extra_flags) {
    static std::atomic<int> counter{0};
    std::string dir = temp_dir();
    // A forked child inherits both the directory and the counter, so the process id is needed to
    // keep its file names apart from its parent's.
    std::string stem = dir + "/p" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    {
        // The stream lives in its own block so that it is flushed and closed before clang opens
        // the file.
        std::ofstream f(stem + ".S");
        f << source;
    }
    std::string cmd = "clang-14 --target=aarch64-linux-gnu -march=armv8.5-a+crypto+sha3+sm4+crc+lse+rcpc+fp16+sve2+sve2-sha3 -c " +
                      extra_flags + " " + shell_quote(stem + ".S") + " -o " + shell_quote(stem + ".o") +
                      " 2>&1 && ld.lld-14 -static -e _start " + shell_quote(stem + ".o") + " -o " +
                      shell_quote(stem) + " 2>&1";
    int status;
    std::string out = run_command(cmd, &status);
    if (log) *log = out;
    return status == 0 ? stem : "";
}

std::string run_qemu(const std::string& path, int* status) {
    return run_command("qemu-aarch64 -cpu max " + shell_quote(path), status);
}

// A file that cannot be opened gives an empty string, which the callers turn away by its size.
static std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::map<std::string, uint64_t> symbol_table(const std::string& path) {
    std::map<std::string, uint64_t> out;
    std::string img = read_file(path);
    if (img.size() < sizeof(Elf64_Ehdr)) return out;
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(img.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        auto* syms = reinterpret_cast<const Elf64_Sym*>(img.data() + sh[i].sh_offset);
        // A symbol table's sh_link is the index of the section holding its names; st_name is an
        // offset into that section.
        const char* strtab = img.data() + sh[sh[i].sh_link].sh_offset;
        // (The first of a name, as a look-up of one name finds it.)
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) out.emplace(strtab + syms[k].st_name, syms[k].st_value);
    }
    return out;
}

// Gives 0 for an unknown name, which cannot be told from a symbol whose value is 0. Each call
// reads the whole file again, so for many names symbol_table is the better choice.
uint64_t symbol_address(const std::string& path, const std::string& name) {
    const auto table = symbol_table(path);
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

Process::Process() { mem_init(&mem); }
Process::~Process() { mem_destroy(&mem); }

// Takes the address space lock itself, so the caller must not be holding it; thread_loop lets go
// of it before it handles a system call. A result other than 0 means the copy failed.
int Process::read(uint64_t addr, void* buf, size_t n) {
    read_wrlock(&mem.lock);
    int rc = mem_read(&mem, addr, buf, n);
    read_wrunlock(&mem.lock);
    return rc;
}

int Process::write(uint64_t addr, const void* buf, size_t n) {
    read_wrlock(&mem.lock);
    int rc = mem_write(&mem, addr, buf, n, MEM_WRITE);
    read_wrunlock(&mem.lock);
    return rc;
}

bool Process::load(const std::string& path, std::string* error) {
    this->path = path;
    std::string img = read_file(path);
    if (img.size() < sizeof(Elf64_Ehdr) || memcmp(img.data(), ELFMAG, SELFMAG) != 0) {
        *error = "not an ELF file: " + path;
        return false;
    }
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
    auto* ph = reinterpret_cast<const Elf64_Phdr*>(img.data() + eh->e_phoff);
    // Set before the first mapping, so that the hooks already answer with this address space while
    // the segments go in.
    tl_mem = &mem;
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        // Widens the segment to whole pages: address 0x410ff8 with size 0x10 ends at 0x411008, so
        // it covers 0x410000 up to 0x412000, two pages.
        uint64_t start = ph[i].p_vaddr & ~0xfffull;
        uint64_t end = (ph[i].p_vaddr + ph[i].p_memsz + 0xfff) & ~0xfffull;
        write_wrlock(&mem.lock);
        // Two segments can share a page, and mapping it afresh for the second would lose the bytes
        // of the first, so pages already present are kept. The segment's own permissions are not
        // used: the pages have to be writable for the copy below.
        for (uint64_t pg = start >> 12; pg < end >> 12; pg++)
            if (!mem_pt(&mem, pg)) pt_map_nothing(&mem, pg, 1, P_READ | P_WRITE | P_EXEC);
        write_wrunlock(&mem.lock);
        // Comes after the unlock because write takes the lock again. Only p_filesz bytes are
        // copied; the rest up to p_memsz keeps what the mapping holds.
        if (write(ph[i].p_vaddr, img.data() + ph[i].p_offset, ph[i].p_filesz)) {
            *error = "cannot copy a segment";
            return false;
        }
    }
    // 1 MiB stack below 0x7fff00000000.
    stack_top = 0x7fff00000000ull;
    write_wrlock(&mem.lock);
    // 256 pages of 4 KiB, from 0x7ffefff00000 up to stack_top.
    pt_map_nothing(&mem, (stack_top >> 12) - 256, 256, P_READ | P_WRITE | P_GROWSDOWN);
    write_wrunlock(&mem.lock);
    entry = eh->e_entry;
    phnum = eh->e_phnum;
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        // The segment that starts at file offset 0 also brings the ELF header and the program
        // headers into memory. With it at 0x200000 and e_phoff 64, the guest finds them at
        // 0x200040, the address set_args passes on.
        if (ph[i].p_offset == 0) phdr = ph[i].p_vaddr + eh->e_phoff;
        uint64_t end = (ph[i].p_vaddr + ph[i].p_memsz + 0xfff) & ~0xfffull;
        // The heap starts at the page after the highest segment. Being page aligned from the start
        // is what lets the brk call map from brk >> 12 without touching a segment.
        if (end > brk) brk = end;
    }
    return true;
}

// Lays out the stack a Linux program expects at its entry point. Call it after load, which sets
// stack_top, phdr, phnum and entry. Working downwards from a page below the top, it writes the
// strings, 16 bytes for the C library's random seed, and then the block of words the stack pointer
// will point to.
void Process::set_args(const std::vector<std::string>& argv) {
    uint64_t sp = stack_top - 4096;
    std::vector<uint64_t> arg_ptrs;
    for (const auto& a : argv) {
        sp -= a.size() + 1;
        write(sp, a.c_str(), a.size() + 1);
        arg_ptrs.push_back(sp);
    }
    sp -= 16;
    uint64_t random_at = sp;
    uint8_t random[16];
    // A fixed pattern (11, 48, 85 and so on) keeps runs repeatable.
    for (int i = 0; i < 16; i++) random[i] = (uint8_t)(i * 37 + 11);
    write(sp, random, 16);
    sp &= ~15ull;
    // AT_HWCAP: FP, ASIMD, AES, PMULL, SHA1, SHA2, CRC32, ATOMICS, FPHP, ASIMDHP, SHA3, SHA512.
    uint64_t hwcap = 1 | 2 | 8 | 16 | 32 | 64 | 128 | 256 | 512 | 1024 | (1 << 17) | (1 << 21);
    std::vector<uint64_t> words = {argv.size()};
    for (uint64_t a : arg_ptrs) words.push_back(a);
    words.push_back(0);  // argv end
    words.push_back(0);  // empty environment
    // The auxiliary vector, as pairs of type and value. A static C library finds its program
    // headers, page size and random bytes here; the pair of zeros ends the list and must stay
    // last.
    uint64_t aux[][2] = {{3, phdr}, {4, 56}, {5, phnum}, {6, 4096}, {9, entry}, {11, 0}, {12, 0}, {13, 0}, {14, 0},
                         {16, hwcap}, {23, 0}, {25, random_at}, {26, 0}, {0, 0}};
    for (auto& a : aux) {
        words.push_back(a[0]);
        words.push_back(a[1]);
    }
    // Room is taken first and the address rounded down after, so the argument count lies exactly
    // at the stack pointer, which AArch64 wants 16-byte aligned. One argument makes 32 words, 256
    // bytes; two make 33 words, 264 bytes, and the rounding takes 8 more.
    sp -= words.size() * 8;
    sp &= ~15ull;
    write(sp, words.data(), words.size() * 8);
    initial_sp = sp;
}

namespace {
// What the threads of one run share. The lock guards out, cpus, threads and endless; the atomics
// are read without it.
struct Runner {
    Process* p;
    std::mutex lock;
    std::string out;
    std::atomic<bool> exiting{false};
    std::atomic<int> exit_code{-1};
    // Owned here until run deletes them after the last join. A finished thread's state stays
    // listed, so poking the whole list never meets a freed one.
    std::vector<cpu_state*> cpus;
    std::vector<std::thread> threads;
    // Starts at 2 because the run loop gives 1 as the process and thread id.
    std::atomic<int> next_tid{2};
    const std::function<bool(int, cpu_state&)>* hook;
    std::string endless;  // why a thread stopped the run at the hang guard (under lock)
};

// The few more calls a static C library needs to start and print.
bool handle_more_syscalls(Runner& r, cpu_state* cpu) {
    // Linux's AArch64 convention: the call number is in x8, the arguments start at x0, and the
    // result goes back in x0 with errors as negative errno values. A false return means the call
    // is not known here, and the caller answers -38 (ENOSYS).
    uint64_t* x = cpu->regs;
    Process& p = *r.p;
    struct mem* m = &p.mem;
    switch (cpu->regs[8]) {
        case 214: {  // brk
            uint64_t want = (x[0] + 0xfff) & ~0xfffull;
            // Growing maps whole pages but returns the address asked for: with brk at 0x412000, a
            // request for 0x412010 maps one page, moves brk to 0x413000 and returns 0x412010.
            // Later requests up to 0x413000 need no mapping. A request for 0 only asks for the
            // current end, and a lower address unmaps nothing.
            if (x[0] > p.brk) {
                write_wrlock(&m->lock);
                pt_map_nothing(m, p.brk >> 12, (want - p.brk) >> 12, P_READ | P_WRITE);
                write_wrunlock(&m->lock);
                p.brk = want;
            }
            x[0] = x[0] ? x[0] : p.brk;
            if (x[0] < p.brk && x[0] != 0) x[0] = x[0];
            return true;
        }
        case 222: {  // mmap (anonymous only)
            uint64_t pages = (x[1] + 0xfff) >> 12;
            // Without MAP_ANONYMOUS (0x20) the guest wants a file mapped, which is refused with
            // ENODEV.
            if (!(x[3] & 0x20)) {
                x[0] = (uint64_t)-19;
                return true;
            }
            write_wrlock(&m->lock);
            // MAP_FIXED (0x10) takes the guest's address as it is. The search for a hole and the
            // mapping share one hold of the write lock, or another guest thread could take the
            // same pages in between.
            uint64_t page = (x[3] & 0x10) ? x[0] >> 12 : pt_find_hole(m, pages);
            int rc = page == MEM_PAGES ? -12 : pt_map_nothing(m, page, pages, (uint32_t)(x[2] & 7));
            write_wrunlock(&m->lock);
            // The int is widened with its sign first, so -12 reaches the guest as a negative
            // 64-bit value.
            x[0] = rc < 0 ? (uint64_t)(int64_t)rc : page << 12;
            return true;
        }
        case 215:  // munmap
            write_wrlock(&m->lock);
            pt_unmap_always(m, x[0] >> 12, (x[1] + 0xfff) >> 12);
            write_wrunlock(&m->lock);
            x[0] = 0;
            return true;
        case 226: {  // mprotect
            write_wrlock(&m->lock);
            int rc = pt_set_flags(m, x[0] >> 12, (x[1] + 0xfff) >> 12, (uint32_t)(x[2] & 7));
            write_wrunlock(&m->lock);
            x[0] = (uint64_t)(int64_t)rc;
            return true;
        }
        case 66: {  // writev
            uint64_t total = 0;
            for (uint64_t i = 0; i < x[2]; i++) {
                uint64_t iov[2];
                if (p.read(x[1] + 16 * i, iov, 16)) {
                    x[0] = (uint64_t)-14;
                    return true;
                }
                std::string buf(iov[1], '\0');
                if (p.read(iov[0], buf.data(), iov[1])) {
                    x[0] = (uint64_t)-14;
                    return true;
                }
                std::lock_guard<std::mutex> g(r.lock);
                // Only standard output is kept for the Result. Bytes for other descriptors are
                // dropped but still counted as written, so the guest does not try again.
                if (x[0] == 1) r.out += buf;
                total += iov[1];
            }
            x[0] = total;
            return true;
        }
        case 63: {  // read: stdin from the test, everything else at end of file
            uint64_t n = 0;
            if (x[0] == 0) {
                std::lock_guard<std::mutex> g(r.lock);
                // Hands out the front of the test's input and removes it: with 5 bytes left, reads
                // of 3 return 3, then 2, then 0, which the guest takes as end of file.
                n = std::min<uint64_t>(x[2], p.stdin_data.size());
                p.write(x[1], p.stdin_data.data(), n);
                p.stdin_data.erase(0, n);
            }
            x[0] = n;
            return true;
        }
        case 160: {  // uname
            // Linux's utsname is six fields of 65 bytes; zeroing them first leaves the unused
            // tails clean.
            char u[6 * 65] = {};
            const char* fields[] = {"Linux", "fernwick", "6.1.0", "#1", "aarch64", "(none)"};
            for (int i = 0; i < 6; i++) strcpy(u + 65 * i, fields[i]);
            x[0] = p.write(x[0], u, sizeof u) ? (uint64_t)-14 : 0;
            return true;
        }
        case 261: {  // prlimit64
            if (x[3]) {
                // The same answer for any resource: 8 MiB as the soft limit, as
                // ziv_task_stack_limit gives, and no hard limit. New limits the guest passes are
                // ignored.
                uint64_t lim[2] = {8ull << 20, ~0ull};
                p.write(x[3], lim, 16);
            }
            x[0] = 0;
            return true;
        }
        case 278: {  // getrandom
            // Constant bytes, so that a run does not depend on chance.
            std::string bytes(x[1], '\x5a');
            p.write(x[0], bytes.data(), x[1]);
            x[0] = x[1];
            return true;
        }
        case 113: {  // clock_gettime
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            int64_t v[2] = {ts.tv_sec, ts.tv_nsec};
            p.write(x[1], v, 16);
            x[0] = 0;
            return true;
        }
        // Success is reported and nothing else happens: no handler is recorded and no signal is
        // sent, so a guest must not rely on either.
        case 99: case 134: case 135: case 57: case 129: case 131: case 174: case 175: case 176: case 177:
            x[0] = 0;  // set_robust_list, rt_sigaction, rt_sigprocmask, close, kill, tgkill, get*id
            return true;
        case 29: x[0] = (uint64_t)-25; return true;   // ioctl: not a terminal
        // To a guest asking for the file status flags, 2 reads as O_RDWR; any other descriptor
        // gets EBADF.
        case 25: x[0] = x[0] <= 2 ? 2 : (uint64_t)-9; return true;  // fcntl: the standard streams are open
        case 78: case 56: case 48: x[0] = (uint64_t)-2; return true;  // readlinkat, openat, faccessat
        case 79: case 80: x[0] = (uint64_t)-9; return true;  // fstatat, fstat
        case 293: x[0] = (uint64_t)-38; return true;  // rseq
        default: return false;
    }
}

// Runs one guest thread; returns the interrupt that stopped it.
int thread_loop(Runner& r, cpu_state* cpu, Result* res) {
    // tl_mem is per host thread, so a thread started for a guest clone has to set its own before
    // it touches guest memory.
    tl_mem = &r.p->mem;
    struct tlb* t = tlb_new();
    int last = 0;
    uint64_t returns = 0;
    for (;;) {
        if (r.exiting) break;
        // A limit of 0 turns the guard off. The count is per thread and includes timer interrupts;
        // with a limit of 3 the code is entered three times and the fourth pass stops the run.
        if (r.p->max_returns && returns++ == r.p->max_returns) {
            char msg[512];
            snprintf(msg, sizeof msg,
                     "%s: no exit after %llu returns from translated code (the last at pc %#llx): "
                     "taken for a loop that never ends",
                     r.p->path.c_str(), (unsigned long long)r.p->max_returns, (unsigned long long)cpu->pc);
            // (Also on standard error: a caller that looks only at the
            // interrupt still shows why the run stopped.)
            fprintf(stderr, "%s\n", msg);
            std::lock_guard<std::mutex> g(r.lock);
            // The first thread to hit the guard keeps its message. The flag is set before the
            // poking, so a thread brought out of translated code finds it at the top of its loop.
            if (r.endless.empty()) r.endless = msg;
            r.exiting = true;
            for (cpu_state* c : r.cpus) cpu_poke(c);
            break;
        }
        // As the kernel's run loop: a writer waiting for the address space
        // stops this thread and goes first.
        read_wrlock_behind_writers(&r.p->mem.lock);
        t->poke_flag = &cpu->poke_flag;  // (every cpu here is poked through its own flag)
        // The tlb is attached only while the read lock is held, so no writer can change the
        // mappings while this thread runs on them.
        tlb_attach(t, &r.p->mem.mmu);
        int rc = cpu_run_to_interrupt(cpu, t);
        tlb_detach(t);
        read_wrunlock(&r.p->mem.lock);
        last = rc;
        // The hook sees each interrupt before it is handled, timer and system calls included, with
        // the lock released so that it may use Process::read and write. Returning true stops this
        // thread only; run still waits for the others.
        if (r.hook && *r.hook && (*r.hook)(rc, *cpu)) break;
        if (rc == INT_TIMER) continue;
        if (rc == INT_SYSCALL) {
            uint64_t nr = cpu->regs[8];
            uint64_t* x = cpu->regs;
            if (nr == 64) {  // write
                std::string buf(x[2], '\0');
                if (r.p->read(x[1], buf.data(), x[2]) != 0) {
                    x[0] = (uint64_t)-14;
                } else {
                    std::lock_guard<std::mutex> g(r.lock);
                    if (x[0] == 1) r.out += buf;
                    x[0] = x[2];
                }
            } else if (nr == 93 || nr == 94) {  // exit, exit_group
                // Only the first thread has a Result, so res tells it apart. Its plain exit ends
                // the whole run, as exit_group does from any thread; a cloned thread's plain exit
                // ends just that thread and leaves the exit code alone.
                if (nr == 94 || res) {
                    r.exit_code = (int)x[0];
                    // Set before the lock is taken: a clone that adds its cpu after the poking
                    // below starts a thread that sees the flag on its first pass and leaves at
                    // once.
                    r.exiting = true;
                    std::lock_guard<std::mutex> g(r.lock);
                    for (cpu_state* c : r.cpus) cpu_poke(c);
                }
                break;
            } else if (nr == 220) {  // clone: new thread on the given stack
                // The child starts as a copy of the parent's registers at the same pc, differing
                // in its 0 result, its stack if one was given, and a poke flag of its own. The
                // clone flags are not looked at.
                auto* child = new cpu_state(*cpu);
                child->regs[0] = 0;
                if (x[1]) child->sp = x[1];
                child->poke_flag_ptr = nullptr;
                child->poke_flag = 0;
                int tid = r.next_tid++;
                {
                    // State and thread are added in one hold of the lock, so an exiting thread can
                    // poke the child and run can join it.
                    std::lock_guard<std::mutex> g(r.lock);
                    r.cpus.push_back(child);
                    r.threads.emplace_back([&r, child] { thread_loop(r, child, nullptr); });
                }
                x[0] = (uint64_t)tid;
            } else if (nr == 178 || nr == 172 || nr == 96) {  // gettid, getpid, set_tid_address
                x[0] = 1;
            } else if (nr == 124) {
                std::this_thread::yield();
                x[0] = 0;
            } else if (!handle_more_syscalls(r, cpu)) {
                x[0] = (uint64_t)-38;
            }
            continue;
        }
        // Any other interrupt ends the thread, but only the first thread reports it; a cloned
        // thread that faults stops without a message.
        if (res) {
            char msg[160];
            // Stays 0 in the message if the pc itself cannot be read, as after a jump to an
            // unmapped address.
            uint32_t insn = 0;
            r.p->read(cpu->pc, &insn, 4);
            snprintf(msg, sizeof msg, "interrupt %d at pc %#llx (instruction %#010x, fault %#llx)", rc,
                     (unsigned long long)cpu->pc, insn, (unsigned long long)cpu->fault_addr);
            res->error = msg;
        }
        break;
    }
    tlb_free(t);
    return last;
}
}  // namespace

// Runs a loaded program on the calling thread and returns once its cloned threads have finished
// too.
Result run(Process& p, const std::function<bool(int, cpu_state&)>& on_interrupt) {
    Result res;
    Runner r;
    r.p = &p;
    r.hook = &on_interrupt;
    auto* cpu = new cpu_state();
    memset(cpu, 0, sizeof *cpu);
    cpu->mmu = &p.mem.mmu;
    cpu->pc = p.entry;
    // Without set_args the stack pointer is just 256 bytes below the top, with no arguments or
    // auxiliary vector written there. That is enough for bare assembly, not for a C library's
    // startup.
    cpu->sp = p.initial_sp ? p.initial_sp : p.stack_top - 256;
    cpu->excl_addr = ~0ull;
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.cpus.push_back(cpu);
    }
    res.last_interrupt = thread_loop(r, cpu, &res);
    for (;;) {
        std::thread th;
        {
            // The lock is dropped before the join because a running thread needs it to write,
            // clone or exit, and waiting with it held would deadlock. A thread lists its clones
            // before it ends, so once the joined ones are gone an empty list means none is left.
            std::lock_guard<std::mutex> g(r.lock);
            if (r.threads.empty()) break;
            th = std::move(r.threads.back());
            r.threads.pop_back();
        }
        th.join();
    }
    res.out = r.out;
    res.exit_code = r.exit_code;
    // The hang guard's message replaces another error, since it explains why the run was stopped.
    if (!r.endless.empty()) res.error = r.endless;
    // Fault details and pc come from the first thread alone, and are copied before its state is
    // deleted below.
    res.fault_addr = cpu->fault_addr;
    res.fault_is_write = cpu->fault_is_write;
    res.fault_insn_pc = cpu->fault_insn_pc;
    res.fault_block_pc = cpu->fault_block_pc;
    res.pc = cpu->pc;
    for (cpu_state* c : r.cpus) delete c;
    return res;
}

// Build and load failures come back in error without anything having run. The program starts
// without arguments, since set_args is not called.
Result run_source(const std::string& source) {
    Result res;
    std::string log;
    std::string path = build_program(source, &log);
    if (path.empty()) {
        res.error = "build failed: " + log;
        return res;
    }
    Process p;
    std::string err;
    if (!p.load(path, &err)) {
        res.error = err;
        return res;
    }
    return run(p);
}

}  // namespace guest
