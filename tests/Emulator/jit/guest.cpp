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

// ---- defaults for the kernel hooks, used until the kernel provides them ----
namespace {
thread_local struct mem* tl_mem;
}
__attribute__((weak)) struct task* ziv_current_task() { return reinterpret_cast<struct task*>(tl_mem); }
__attribute__((weak)) struct mem* ziv_task_mem(struct task* t) { return reinterpret_cast<struct mem*>(t); }
__attribute__((weak)) int ziv_task_pid(struct task*) { return 1; }
__attribute__((weak)) uint64_t ziv_task_stack_limit(struct task*) { return 8ull << 20; }
__attribute__((weak)) int64_t anon_page_count = 0;
static thread_local int64_t tl_precharge;
__attribute__((weak)) bool anon_pages_reserve(int64_t n) {
    __atomic_add_fetch(&anon_page_count, n, __ATOMIC_RELAXED);
    tl_precharge = n;
    return true;
}
__attribute__((weak)) void anon_pages_charge_mapped(int64_t m) {
    if (m > tl_precharge) __atomic_add_fetch(&anon_page_count, m - tl_precharge, __ATOMIC_RELAXED);
    tl_precharge = 0;
}
__attribute__((weak)) void anon_pages_precharged(int64_t v) { tl_precharge = v; }
__attribute__((weak)) int64_t anon_pages_precharge_peek() { return tl_precharge; }
__attribute__((weak)) void anon_pages_unreserve(int64_t n) { __atomic_sub_fetch(&anon_page_count, n, __ATOMIC_RELAXED); }
__attribute__((weak)) void mem_release_fd(struct fd*) {}
__attribute__((weak)) int ziv_wait_signal_check(struct lock*) { return 0; }
__attribute__((weak)) void ziv_wait_set_waiting(struct cond*, struct lock*) {}
__attribute__((weak)) int ziv_current_pid() { return 1; }
__attribute__((weak)) void handle_interrupt(int) {}

namespace guest {

void set_current_mem(struct mem* m) { tl_mem = m; }

static std::string shell_quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}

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
    std::lock_guard<std::mutex> g(m);
    if (base.empty()) {
        char tmpl[] = "/tmp/fw-jit-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        base = d ? d : "/tmp";
        std::atexit([] { std::system(("rm -rf " + shell_quote(base)).c_str()); });
    }
    return base;
}

std::string build_program(const std::string& source, std::string* log, const std::string& extra_flags) {
    static std::atomic<int> counter{0};
    std::string dir = temp_dir();
    std::string stem = dir + "/p" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    {
        std::ofstream f(stem + ".S");
        f << source;
    }
    std::string cmd = "clang-14 --target=aarch64-linux-gnu -march=armv8.5-a+crypto+sha3+sm4+crc+lse+rcpc+fp16 -c " +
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

static std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

uint64_t symbol_address(const std::string& path, const std::string& name) {
    std::string img = read_file(path);
    if (img.size() < sizeof(Elf64_Ehdr)) return 0;
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(img.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        auto* syms = reinterpret_cast<const Elf64_Sym*>(img.data() + sh[i].sh_offset);
        const char* strtab = img.data() + sh[sh[i].sh_link].sh_offset;
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++)
            if (name == strtab + syms[k].st_name) return syms[k].st_value;
    }
    return 0;
}

Process::Process() { mem_init(&mem); }
Process::~Process() { mem_destroy(&mem); }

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
    std::string img = read_file(path);
    if (img.size() < sizeof(Elf64_Ehdr) || memcmp(img.data(), ELFMAG, SELFMAG) != 0) {
        *error = "not an ELF file: " + path;
        return false;
    }
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
    auto* ph = reinterpret_cast<const Elf64_Phdr*>(img.data() + eh->e_phoff);
    tl_mem = &mem;
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        uint64_t start = ph[i].p_vaddr & ~0xfffull;
        uint64_t end = (ph[i].p_vaddr + ph[i].p_memsz + 0xfff) & ~0xfffull;
        write_wrlock(&mem.lock);
        for (uint64_t pg = start >> 12; pg < end >> 12; pg++)
            if (!mem_pt(&mem, pg)) pt_map_nothing(&mem, pg, 1, P_READ | P_WRITE | P_EXEC);
        write_wrunlock(&mem.lock);
        if (write(ph[i].p_vaddr, img.data() + ph[i].p_offset, ph[i].p_filesz)) {
            *error = "cannot copy a segment";
            return false;
        }
    }
    // 1 MiB stack below 0x7fff00000000.
    stack_top = 0x7fff00000000ull;
    write_wrlock(&mem.lock);
    pt_map_nothing(&mem, (stack_top >> 12) - 256, 256, P_READ | P_WRITE | P_GROWSDOWN);
    write_wrunlock(&mem.lock);
    entry = eh->e_entry;
    return true;
}

namespace {
struct Runner {
    Process* p;
    std::mutex lock;
    std::string out;
    std::atomic<bool> exiting{false};
    std::atomic<int> exit_code{-1};
    std::vector<cpu_state*> cpus;
    std::vector<std::thread> threads;
    std::atomic<int> next_tid{2};
    const std::function<bool(int, cpu_state&)>* hook;
};

// Runs one guest thread; returns the interrupt that stopped it.
int thread_loop(Runner& r, cpu_state* cpu, Result* res) {
    tl_mem = &r.p->mem;
    struct tlb* t = tlb_new();
    int last = 0;
    for (;;) {
        if (r.exiting) break;
        read_wrlock(&r.p->mem.lock);
        tlb_attach(t, &r.p->mem.mmu);
        int rc = cpu_run_to_interrupt(cpu, t);
        tlb_detach(t);
        read_wrunlock(&r.p->mem.lock);
        last = rc;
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
                if (nr == 94 || res) {
                    r.exit_code = (int)x[0];
                    r.exiting = true;
                    std::lock_guard<std::mutex> g(r.lock);
                    for (cpu_state* c : r.cpus) cpu_poke(c);
                }
                break;
            } else if (nr == 220) {  // clone: new thread on the given stack
                auto* child = new cpu_state(*cpu);
                child->regs[0] = 0;
                if (x[1]) child->sp = x[1];
                child->poke_flag_ptr = nullptr;
                child->poke_flag = 0;
                int tid = r.next_tid++;
                {
                    std::lock_guard<std::mutex> g(r.lock);
                    r.cpus.push_back(child);
                    r.threads.emplace_back([&r, child] { thread_loop(r, child, nullptr); });
                }
                x[0] = (uint64_t)tid;
            } else if (nr == 178 || nr == 172) {
                x[0] = 1;
            } else if (nr == 124) {
                std::this_thread::yield();
                x[0] = 0;
            } else {
                x[0] = (uint64_t)-38;
            }
            continue;
        }
        if (res) {
            char msg[160];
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

Result run(Process& p, const std::function<bool(int, cpu_state&)>& on_interrupt) {
    Result res;
    Runner r;
    r.p = &p;
    r.hook = &on_interrupt;
    auto* cpu = new cpu_state();
    memset(cpu, 0, sizeof *cpu);
    cpu->mmu = &p.mem.mmu;
    cpu->pc = p.entry;
    cpu->sp = p.stack_top - 256;
    cpu->excl_addr = ~0ull;
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.cpus.push_back(cpu);
    }
    res.last_interrupt = thread_loop(r, cpu, &res);
    for (;;) {
        std::thread th;
        {
            std::lock_guard<std::mutex> g(r.lock);
            if (r.threads.empty()) break;
            th = std::move(r.threads.back());
            r.threads.pop_back();
        }
        th.join();
    }
    res.out = r.out;
    res.exit_code = r.exit_code;
    res.fault_addr = cpu->fault_addr;
    res.fault_is_write = cpu->fault_is_write;
    res.fault_insn_pc = cpu->fault_insn_pc;
    res.fault_block_pc = cpu->fault_block_pc;
    res.pc = cpu->pc;
    for (cpu_state* c : r.cpus) delete c;
    return res;
}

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
