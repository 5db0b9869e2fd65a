// Program loading: execve, "#!" scripts, the ELF loader with its program
// interpreter, the vdso, the stack and auxiliary vector.
#include <elf.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/mm.h"
#include "Emulator/kernel/offload.h"
#include "Emulator/kernel/task.h"

namespace {
constexpr size_t BLOCK_MAX = 0x20000;

bool is_node(const char* path) {
    const char* base = strrchr(path, '/');
    return strcmp(base ? base + 1 : path, "node") == 0;
}

size_t block_count(const char* block) {
    size_t n = 0;
    for (const char* p = block; *p; p += strlen(p) + 1) n++;
    return n;
}
size_t block_size(const char* block) {
    const char* p = block;
    while (*p) p += strlen(p) + 1;
    return (size_t)(p - block) + 1;
}

ssize_t read_at(struct fd* f, void* buf, size_t n, int64_t off) {
    if (f->ops->pread) return f->ops->pread(f, buf, n, off);
    if (!f->ops->lseek || !f->ops->read) return -EIO;
    if (f->ops->lseek(f, off, 0) < 0) return -EIO;
    return f->ops->read(f, buf, n);
}

bool header_ok(const Elf64_Ehdr& h) {
    return memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == ELFCLASS64 &&
           h.e_ident[EI_DATA] == ELFDATA2LSB && h.e_ident[EI_VERSION] == 1 &&
           (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == EM_AARCH64;
}

uint64_t span_pages(const std::vector<Elf64_Phdr>& ph, uint64_t* first_page) {
    uint64_t lo = UINT64_MAX, hi = 0;
    for (auto& p : ph) {
        if (p.p_type != PT_LOAD) continue;
        if (lo == UINT64_MAX) lo = p.p_vaddr / 4096;
        uint64_t end = (p.p_vaddr + p.p_memsz + 4095) / 4096;
        if (end > hi) hi = end;
    }
    if (lo == UINT64_MAX) lo = hi = 0;
    *first_page = lo;
    return hi - lo;
}

constexpr uint64_t kLazyZeroPages = (128ull << 20) / 4096;

int load_entry(struct mem* mem, const Elf64_Phdr& ph, uint64_t bias, struct fd* f) {
    uint64_t addr = bias + ph.p_vaddr;
    uint32_t flags = P_READ;
    if (ph.p_flags & PF_W) flags |= P_WRITE;
    if (ph.p_flags & PF_X) flags |= P_EXEC;
    uint64_t in_page = addr % 4096;
    uint64_t page = addr / 4096;
    if (ph.p_filesz) {
        uint64_t pages = (ph.p_filesz + in_page + 4095) / 4096;
        if (!f->ops->mmap) return -ENODEV;
        int err = f->ops->mmap(f, mem, page, pages, (int64_t)(ph.p_offset - in_page), (int)flags, 2);
        if (err < 0) return err;
        struct pt_entry* e = mem_pt(mem, page);
        if (e && e->data && !e->data->fd) {
            e->data->fd = fd_retain(f);
            e->data->file_offset = ph.p_offset - in_page;
        }
    }
    if (ph.p_memsz > ph.p_filesz) {
        uint64_t zero_start = addr + ph.p_filesz;
        uint64_t zero_page_end = (zero_start + 4095) & ~4095ull;
        uint64_t end = addr + ph.p_memsz;
        if (ph.p_filesz && zero_start < zero_page_end) {
            // The rest of the last file page: zeroed through guest writes.
            write_wrunlock(&mem->lock);
            // To the end of the page, also past the segment's end: the
            // interpreter's allocator takes the rest of its last page as
            // fresh zeroed memory.
            static const char zeros[4096] = {};
            uint64_t n = zero_page_end - zero_start;
            int fail = 0;
            read_wrlock(&mem->lock);
            fail = mem_write(mem, zero_start, zeros, n, MEM_WRITE);
            read_wrunlock(&mem->lock);
            mem_lock_write_backoff(mem);
            if (fail) return -EFAULT;
        } else if (!ph.p_filesz) {
            zero_page_end = addr & ~4095ull;
        }
        if (end > zero_page_end) {
            uint64_t pages = (end - zero_page_end + 4095) / 4096;
            // A large zero-filled part is a program's static arrays: on huge
            // host pages like other large data. A very large one (arrays
            // sized for the biggest input, mostly never touched) is
            // committed page by page as it is touched, as on Linux.
            int err = pages >= kLazyZeroPages
                          ? pt_map_lazy(mem, zero_page_end / 4096, pages, flags)
                          : pt_map_nothing(mem, zero_page_end / 4096, pages, flags, (flags & P_WRITE) != 0);
            if (err < 0) return err;
        }
    }
    return 0;
}

int read_phdrs(struct fd* f, const Elf64_Ehdr& h, std::vector<Elf64_Phdr>& out, int short_err) {
    if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 || h.e_phnum > 4096) return short_err;
    out.resize(h.e_phnum);
    ssize_t n = read_at(f, out.data(), sizeof(Elf64_Phdr) * h.e_phnum, (int64_t)h.e_phoff);
    if (n < 0) return -EIO;
    if ((size_t)n != sizeof(Elf64_Phdr) * h.e_phnum) return short_err;
    return 0;
}

// The loadable segments must fit what is loaded from them: file bytes
// inside the file (a file shorter than its headers say reads short: EIO,
// as for headers cut off, and not ENOEXEC, which tells a shell to run the
// file as a script), a file part no longer than the segment, the segment
// inside the address space. Checked before the old image is given up, so
// a bad file is an error of the call instead of a dead process; the file
// part's page tables are made eagerly, so a file part of terabytes would
// otherwise take hours to map.
int check_loads(struct fd* f, const std::vector<Elf64_Phdr>& ph) {
    statbuf st{};
    if (f->mount->fs->fstat(f, &st) < 0) return -EIO;
    constexpr uint64_t space = MEM_PAGES * 4096;
    for (auto& p : ph) {
        if (p.p_type != PT_LOAD) continue;
        if (p.p_filesz > p.p_memsz || p.p_memsz > space || p.p_vaddr > space - p.p_memsz) return -EINVAL;
        if (p.p_filesz && (p.p_offset > st.size || p.p_filesz > st.size - p.p_offset)) return -EIO;
    }
    return 0;
}

// Pushes bytes just below *sp.
int push(uint64_t* sp, const void* data, size_t n) {
    *sp -= n;
    return user_write(*sp, data, n) ? -EFAULT : 0;
}

// The vdso goes one page above the start of a free 3-page hole.  Its pages
// share the built-in image; they are copy-on-write so that a guest that
// makes them writable (mprotect, a debugger) gets copies of its own.
int map_vdso(struct mem* mem, uint64_t* base_out) {
    uint64_t hole = pt_find_hole(mem, 3);
    if (hole == MEM_PAGES) return -ENOMEM;
    int err = pt_map(mem, hole + 1, VDSO_SIZE / 4096, const_cast<unsigned char*>(vdso_data), 0,
                     P_READ | P_EXEC | P_COW);
    if (err < 0) return err;
    struct pt_entry* e = mem_pt(mem, hole + 1);
    if (e && e->data) e->data->name = "[vdso]";
    *base_out = (hole + 1) * 4096;
    return 0;
}
}  // namespace

static int format_exec(struct fd* f, const char* path, size_t argc, const char* argv, size_t envc, const char* envp) {
    Elf64_Ehdr h;
    ssize_t n = read_at(f, &h, sizeof(h), 0);
    if (n < 0) return -EIO;
    if (n != sizeof(h) || !header_ok(h)) return -ENOEXEC;
    std::vector<Elf64_Phdr> ph;
    int err = read_phdrs(f, h, ph, -ENOEXEC);
    if (err < 0) return err;
    err = check_loads(f, ph);
    if (err < 0) return err;

    fd_ref interp;
    Elf64_Ehdr ih{};
    std::vector<Elf64_Phdr> iph;
    bool have_interp = false;
    for (auto& p : ph) {
        if (p.p_type != PT_INTERP) continue;
        if (have_interp) return -EINVAL;
        have_interp = true;
        if (p.p_filesz == 0 || p.p_filesz > MAX_PATH) return -ENOEXEC;
        std::string ipath(p.p_filesz, '\0');
        if (read_at(f, ipath.data(), p.p_filesz, (int64_t)p.p_offset) != (ssize_t)p.p_filesz) return -EIO;
        ipath.resize(strlen(ipath.c_str()));
        struct fd* fi = generic_open(ipath.c_str(), guest::O_RDONLY_, 0);
        if (IS_ERR(fi)) return (int)PTR_ERR(fi);
        interp.p = fi;
        if (read_at(fi, &ih, sizeof(ih), 0) != sizeof(ih) || !header_ok(ih)) return -ELIBBAD;
        err = read_phdrs(fi, ih, iph, -ELIBBAD);
        if (err < 0) return err;
        err = check_loads(fi, iph);
        if (err < 0) return err;
    }

    struct mm* m = mm_new();
    if (!m) return -ENOMEM;
    // From here on the old program is gone.
    err = exec_end_old_program();
    if (err < 0) {
        mm_release(m);
        return err;
    }
    struct task* t = current;
    lock(&t->general_lock);
    struct mm* old = t->mm;
    t->mm = m;
    t->mem = &m->mem;
    t->cpu.mmu = &m->mem.mmu;
    ptrace_exec_done(t);
    unlock(&t->general_lock);
    // (What the old program had resident counts in the process's maxrss.)
    if (old) note_resident_peak(t->group, old);
    if (old) mm_release_from(old, "exec");
    struct mem* mem = &m->mem;

    mem_lock_write_backoff(mem);
    m->exe = fd_retain(f);
    uint64_t bias = 0, load_addr = 0;
    bool first = true;
    for (auto& p : ph) {
        if (p.p_type != PT_LOAD) continue;
        if (first) {
            if (h.e_type == ET_DYN) {
                uint64_t first_page;
                uint64_t span = span_pages(ph, &first_page);
                uint64_t hole = pt_find_hole(mem, span);
                if (hole == MEM_PAGES) {
                    write_wrunlock(&mem->lock);
                    return -ENOMEM;
                }
                bias = (hole - first_page) * 4096;
            }
            load_addr = bias + p.p_vaddr - p.p_offset;
            first = false;
        }
        err = load_entry(mem, p, bias, f);
        if (err < 0) {
            write_wrunlock(&mem->lock);
            return err;
        }
        uint64_t end = bias + p.p_vaddr + p.p_memsz;
        if (end > m->start_brk) m->start_brk = m->brk = (end + 4095) & ~4095ull;
        if (p.p_flags & PF_X) {
            if (!m->end_code || bias + p.p_vaddr < m->start_code) m->start_code = bias + p.p_vaddr;
            if (bias + p.p_vaddr + p.p_filesz > m->end_code) m->end_code = bias + p.p_vaddr + p.p_filesz;
        }
    }
    m->load_bias = bias;
    m->entry = bias + h.e_entry;
    uint64_t start = m->entry;
    uint64_t interp_base = 0;
    if (have_interp) {
        uint64_t first_page;
        uint64_t span = span_pages(iph, &first_page);
        uint64_t hole = pt_find_hole(mem, span);
        if (hole == MEM_PAGES) {
            write_wrunlock(&mem->lock);
            return -ENOMEM;
        }
        interp_base = (hole - first_page) * 4096;
        for (size_t i = iph.size(); i-- > 0;) {
            if (iph[i].p_type != PT_LOAD) continue;
            err = load_entry(mem, iph[i], interp_base, interp.get());
            if (err < 0) {
                write_wrunlock(&mem->lock);
                return err;
            }
        }
        start = interp_base + ih.e_entry;
    }

    err = map_vdso(mem, &m->vdso);
    if (err < 0) {
        write_wrunlock(&mem->lock);
        return err;
    }
    uint64_t vvar = pt_find_hole(mem, 4);
    if (vvar == MEM_PAGES) {
        write_wrunlock(&mem->lock);
        return -ENOMEM;
    }
    err = pt_map_nothing(mem, vvar, 4, 0);
    if (err < 0) {
        write_wrunlock(&mem->lock);
        return err;
    }
    if (struct pt_entry* e = mem_pt(mem, vvar); e && e->data) e->data->name = "[vvar]";
    // A program whose code runs on its stack (a nested function's trampoline)
    // says so in its GNU_STACK header; without it the stack is not executable.
    bool exec_stack = false;
    for (auto& p : ph)
        if (p.p_type == PT_GNU_STACK && (p.p_flags & PF_X)) exec_stack = true;
    pt_map_nothing(mem, 0xffffd, 1, P_WRITE | P_READ | P_GROWSDOWN | (exec_stack ? P_EXEC : 0));
    pt_map_nothing(mem, 0xffffe, 1, P_READ);
    write_wrunlock(&mem->lock);

    // Start-up stack.
    uint64_t sp = 0xffffdff8;
    size_t env_size = block_size(envp), arg_size = block_size(argv);
    if ((err = push(&sp, path, strlen(path) + 1)) < 0) return err;
    uint64_t execfn = sp;
    if ((err = push(&sp, envp, env_size - 1)) < 0) return err;
    uint64_t env_start = sp;
    m->argv_end = sp;
    if ((err = push(&sp, argv, arg_size - 1)) < 0) return err;
    uint64_t arg_start = sp;
    m->argv_start = sp;
    uint64_t p_plat = (arg_start & ~15ull) - 8;
    if (user_write(p_plat, "aarch64", 8)) return -EFAULT;
    uint8_t rnd[16];
    get_random(rnd, sizeof(rnd));
    uint64_t p_rand = p_plat - 16;
    if (user_write(p_rand, rnd, 16)) return -EFAULT;
    sp = ((p_plat - (argc + envc) * 8 - 40) & ~15ull) - 320;

    std::vector<uint64_t> words;
    words.push_back(argc);
    uint64_t a = arg_start;
    for (size_t i = 0; i < argc; i++) {
        words.push_back(a);
        a += strlen(argv) + 1;
        argv += strlen(argv) + 1;
    }
    words.push_back(0);
    uint64_t e = env_start;
    const char* ep = envp;
    for (size_t i = 0; i < envc; i++) {
        words.push_back(e);
        e += strlen(ep) + 1;
        ep += strlen(ep) + 1;
    }
    words.push_back(0);
    size_t auxv_index = words.size();
    const uint64_t aux[][2] = {
        {AT_SYSINFO_EHDR, m->vdso},
        {AT_HWCAP, 0x71f},  // FP, ASIMD, EVTSTRM, AES, PMULL, ATOMICS, FPHP, ASIMDHP
        {AT_PAGESZ, 4096},
        {AT_CLKTCK, 100},
        {AT_PHDR, load_addr + h.e_phoff},
        {AT_PHENT, sizeof(Elf64_Phdr)},
        {AT_PHNUM, h.e_phnum},
        {AT_BASE, interp_base},
        {AT_FLAGS, 0},
        {AT_ENTRY, bias + h.e_entry},
        {AT_UID, t->uid},
        {AT_EUID, t->euid},
        {AT_GID, t->gid},
        {AT_EGID, t->egid},
        {AT_SECURE, 0},
        {AT_RANDOM, p_rand},
        {AT_HWCAP2, 0},
        {AT_EXECFN, execfn},
        {AT_PLATFORM, p_plat},
        {AT_NULL, 0},
    };
    for (auto& pair : aux) {
        words.push_back(pair[0]);
        words.push_back(pair[1]);
    }
    if (user_write(sp, words.data(), words.size() * 8)) return -EFAULT;
    m->auxv_start = sp + auxv_index * 8;
    m->auxv_end = m->auxv_start + sizeof(aux);
    m->stack_start = sp;

    memset(t->cpu.regs, 0, sizeof(t->cpu.regs));
    memset(t->cpu.vregs, 0, sizeof(t->cpu.vregs));
    t->cpu.sp = sp;
    t->cpu.pc = start;
    t->cpu.nzcv = 0;
    t->cpu.fpcr = t->cpu.fpsr = 0;
    t->cpu.tpidr_el0 = 0;
    t->cpu.excl_addr = ~0ull;
    return 0;
}

// A descriptor table the calling task shares with another task (a process
// made by clone with CLONE_FILES) becomes a copy of its own, as Linux's exec
// unshares it once the caller's other threads are gone: the close-on-exec
// descriptors the exec closes then close for the new program only. 0, or
// -ENOMEM with the table still shared.
static int exec_unshare_files() {
    struct task* t = current;
    struct fdtable* shared = t->files;
    if (!shared || __atomic_load_n(&shared->refcount, __ATOMIC_SEQ_CST) == 1) return 0;
    struct fdtable* own = fdtable_copy(shared);
    if (IS_ERR(own)) return (int)PTR_ERR(own);
    // Swapped under the task's own lock, which /proc holds while it reads
    // another task's table.
    lock(&t->general_lock);
    t->files = own;
    unlock(&t->general_lock);
    fdtable_release(shared);
    return 0;
}

int exec_end_old_program() {
    // Its other threads end first: a thread left running would go on with
    // the table the exec unshares, and the memory it replaces.
    int err = exec_end_other_threads();
    if (err == 0) err = exec_unshare_files();
    if (err < 0) return err;
    struct task* t = current;
    futex_robust_release(t);
    // The word the thread had cleared at its exit is the old program's:
    // cleared now (only a task that still shares that memory sees it),
    // and not at the new program's exit.
    if (t->clear_tid) {
        uint32_t zero = 0;
        if (user_write(t->clear_tid, &zero, 4) == 0) futex_wake(t->clear_tid, 1);
        t->clear_tid = 0;
    }
    return 0;
}

void apply_exec_semantics(const char* path) {
    lock(&current->general_lock);
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    memset(current->comm, 0, sizeof(current->comm));
    strncpy(current->comm, base, 15);
    unlock(&current->general_lock);
    if (current->has_thread) update_thread_name();
    if (current->files) fdtable_do_cloexec(current->files);
    if (current->sighand) {
        lock(&current->sighand->lock);
        // An ignored signal stays ignored, but with none of the old
        // program's flags or mask: SA_NOCLDWAIT would keep the new one's
        // children from it when it sets SIGCHLD back.
        for (auto& a : current->sighand->action) {
            const bool ignored = a.handler == SIG_IGN_;
            a = {};
            if (ignored) a.handler = SIG_IGN_;
        }
        current->sighand->altstack = 0;
        current->sighand->altstack_size = 0;
        unlock(&current->sighand->lock);
    }
    // The old program's POSIX timers go; its interval timer runs on.
    if (current->group) exec_delete_posix_timers(current->group);
    if (current->group) __atomic_add_fetch(&current->group->exec_count, 1, __ATOMIC_SEQ_CST);
    current->not_dumpable = 0;
    vfork_notify(current);
}

static int do_execve_blocks(const char* path, size_t argc, const char* argv, size_t envc, const char* envp) {
    // (A tracer is told the id the thread had: another than the leader
    // takes the leader's.)
    const int32_t old_tid = current->pid;
    struct fd* f = generic_open(path, guest::O_RDONLY_, 0);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    fd_ref file(f);
    statbuf st{};
    int err = f->mount->fs->fstat(f, &st);
    if (err < 0) return err;
    if (!(st.mode & 0111)) return -EACCES;
    if ((st.mode & guest::S_IFMT_) != guest::S_IFREG_) return -EACCES;
    if (access_check(&st, 1) < 0) return -EACCES;
    err = format_exec(f, path, argc, argv, envc, envp);
    if (err == -ENOEXEC) {
        char head[128] = {};
        ssize_t n = read_at(f, head, 127, 0);
        if (n < 0) return -EIO;
        head[n] = '\0';
        char* nl = strchr(head, '\n');
        if (!nl) return -ENOEXEC;
        *nl = '\0';
        if (head[0] != '#' || head[1] != '!') return -ENOEXEC;
        char* p = head + 2;
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) return -ENOEXEC;
        char* interp = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        std::string arg;
        if (*p) {
            *p++ = '\0';
            while (*p == ' ' || *p == '\t') p++;
            arg = p;
            while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.pop_back();
        }
        std::string block;
        block.append(interp).push_back('\0');
        if (!arg.empty()) block.append(arg).push_back('\0');
        block.append(path).push_back('\0');
        const char* rest = argv;
        if (*rest) rest += strlen(rest) + 1;
        size_t rest_size = block_size(rest) - 1;
        block.append(rest, rest_size);
        block.push_back('\0');
        if (block.size() >= BLOCK_MAX) return -E2BIG;
        size_t new_argc = (argc ? argc - 1 : 0) + (arg.empty() ? 2 : 3);
        struct fd* fi = generic_open(interp, guest::O_RDONLY_, 0);
        if (IS_ERR(fi)) return (int)PTR_ERR(fi);
        fd_ref ifile(fi);
        err = format_exec(fi, interp, new_argc, block.data(), envc, envp);
    }
    if (err < 0) return err;
    if (st.mode & 04000) {
        current->suid = current->euid;
        current->euid = st.uid;
    }
    if (st.mode & 02000) {
        current->sgid = current->egid;
        current->egid = st.gid;
    }
    apply_exec_semantics(path);
    if (current->traced) {
        // A tracer that asked for exec events gets the event stop; one
        // attached the old way gets a SIGTRAP after the exec.
        if (current->ptrace_options & (1u << 4)) {
            ptrace_event(4, (uint64_t)old_tid);
        } else if (!current->ptrace_seized) {
            lock(&pids_lock);
            siginfo_ info = SIGINFO_NIL;
            info.kill.pid = current->pid;
            info.kill.uid = current->uid;
            send_signal(current, SIGTRAP_, info);
            unlock(&pids_lock);
        }
    }
    return 0;
}

int do_execve(const char* path, size_t argc, const char* argv_block, const char* envp_block) {
    return do_execve_blocks(path, argc, argv_block, block_count(envp_block), envp_block);
}

// Copies a guest string array into a block; 0, -EFAULT or -E2BIG.
static int copy_array(uint64_t addr, std::vector<char>& block, size_t* count) {
    block.clear();
    *count = 0;
    if (addr) {
        for (size_t i = 0;; i++) {
            uint64_t p;
            if (user_get(addr + i * 8, p)) return -EFAULT;
            if (!p) break;
            char c;
            do {
                if (user_read(p++, &c, 1)) return -EFAULT;
                block.push_back(c);
                if (block.size() >= BLOCK_MAX) return -E2BIG;
            } while (c);
            (*count)++;
        }
    }
    block.push_back('\0');
    return 0;
}

static const struct {
    const char* text;
    size_t prefix;
    bool replace;
} inject_envs[] = {
    {"PYTHONMALLOC=malloc", 13, true},        {"NO_COLOR=1", 9, false},
    {"PIP_PROGRESS_BAR=off", 17, false},      {"PYTHONDONTWRITEBYTECODE=1", 25, false},
    {"GODEBUG=asyncpreemptoff=1", 8, false},  {"GOMAXPROCS=2", 11, false},
    {"UV_THREADPOOL_SIZE=1", 19, false},
};

static void inject_environment(std::vector<char>& env, size_t* envc) {
    for (auto& row : inject_envs) {
        std::vector<std::string> entries;
        for (const char* p = env.data(); *p; p += strlen(p) + 1) entries.emplace_back(p);
        int found = -1;
        for (size_t i = 0; i < entries.size(); i++)
            if (entries[i].compare(0, row.prefix, row.text, row.prefix) == 0 && entries[i].size() >= row.prefix) found = (int)i;
        if (found >= 0 && !row.replace) continue;
        if (found >= 0) entries.erase(entries.begin() + found);
        std::vector<char> out;
        for (auto& e : entries) out.insert(out.end(), e.c_str(), e.c_str() + e.size() + 1);
        size_t added = strlen(row.text) + 1;
        if (out.size() + added + 1 <= BLOCK_MAX) {
            out.insert(out.end(), row.text, row.text + added);
            entries.push_back(row.text);
        }
        out.push_back('\0');
        env.swap(out);
        *envc = entries.size();
    }
}

// node runs under translation with its own code generators off (V8 writes
// machine code the translator would have to follow) and a smaller heap.
static const char* const inject_args_jitless[] = {
    "--jitless", "--no-lazy", "--max-old-space-size=512", "--no-concurrent-marking", "--no-concurrent-recompilation",
    "--no-lazy-compile-dispatcher", "--predictable", "--single-generation",
};
static const char* const inject_args_default[] = {
    "--no-sparkplug", "--no-maglev", "--no-opt", "--regexp-interpret-all", "--max-old-space-size=512",
    "--no-concurrent-marking", "--no-concurrent-recompilation", "--no-lazy-compile-dispatcher", "--single-generation",
};

static bool guest_file_opens(const char* path) {
    struct fd* f = generic_open(path, guest::O_RDONLY_, 0);
    if (IS_ERR(f)) return false;
    fd_close(f);
    return true;
}

static std::vector<std::string> block_entries(const std::vector<char>& block) {
    std::vector<std::string> out;
    for (const char* p = block.data(); *p; p += strlen(p) + 1) out.emplace_back(p);
    return out;
}

static bool entries_block(const std::vector<std::string>& entries, std::vector<char>& block) {
    std::vector<char> out;
    for (auto& e : entries) out.insert(out.end(), e.c_str(), e.c_str() + e.size() + 1);
    out.push_back('\0');
    if (out.size() > BLOCK_MAX) return false;
    block.swap(out);
    return true;
}

// Two of the options exist only in the V8 of newer node builds: node 18
// and older stop at once on them ("bad option"). A node linked against
// the shared libnode names its ABI there (libnode.so.108 is node 18, .115
// node 20); a build that names none is taken to know them all.
static const char* const newer_v8_options[] = {"--single-generation", "--no-maglev"};

static bool older_shared_node(const char* path) {
    struct fd* f = generic_open(path, guest::O_RDONLY_, 0);
    if (IS_ERR(f)) return false;
    std::vector<char> head(256 * 1024);
    ssize_t n = read_at(f, head.data(), head.size(), 0);
    fd_close(f);
    if (n <= 0) return false;
    static const char soname[] = "libnode.so.";
    const char* begin = head.data();
    const char* end = begin + n;
    const char* at = std::search(begin, end, soname, soname + sizeof(soname) - 1);
    if (at == end) return false;
    long abi = 0;
    for (const char* p = at + sizeof(soname) - 1; p < end && *p >= '0' && *p <= '9' && abi < 100000; p++) abi = abi * 10 + (*p - '0');
    return abi > 0 && abi < 115;
}

static void adjust_node(const char* path, std::vector<char>& argv, size_t* argc, std::vector<char>& env, size_t* envc) {
    std::vector<std::string> args = block_entries(argv), envs = block_entries(env);
    bool jitless = std::find(envs.begin(), envs.end(), "ZIV_NODE_MODE=jitless") != envs.end();
    for (size_t i = 1; i < args.size() && args[i].size() > 0 && args[i][0] == '-' && args[i] != "--"; i++)
        if (args[i] == "--jitless" || args[i] == "--no-expose-wasm") jitless = true;
    std::vector<std::string> options;
    if (jitless)
        options.assign(std::begin(inject_args_jitless), std::end(inject_args_jitless));
    else
        options.assign(std::begin(inject_args_default), std::end(inject_args_default));
    if (older_shared_node(path))
        for (const char* o : newer_v8_options) options.erase(std::remove(options.begin(), options.end(), o), options.end());
    const char* require = jitless ? "--require=/lib/wasm-polyfill.js" : "--require=/lib/fetch-polyfill.js";
    if (guest_file_opens(require + 10)) options.push_back(require);
    if (jitless && guest_file_opens("/lib/fetch-polyfill.js")) options.push_back("--require=/lib/fetch-polyfill.js");
    for (auto& o : options) {
        if (args.empty() || std::find(args.begin(), args.end(), o) != args.end()) continue;
        std::vector<std::string> next = args;
        next.insert(next.begin() + 1, o);
        if (!entries_block(next, argv)) break;
        args.swap(next);
    }
    *argc = args.size();
    bool preload = std::any_of(envs.begin(), envs.end(), [](const std::string& e) { return e.rfind("LD_PRELOAD=", 0) == 0; });
    if (!preload) {
        envs.push_back("LD_PRELOAD=/lib/zero_free.so");
        if (!entries_block(envs, env)) envs.pop_back();
    }
    *envc = envs.size();
}

int64_t sys_execve(int64_t path_addr, int64_t argv_addr, int64_t envp_addr) {
    char path[MAX_PATH];
    if (user_read_path((uint64_t)path_addr, path)) return -EFAULT;
    std::vector<char> argv, envp;
    size_t argc, envc;
    int err = copy_array((uint64_t)argv_addr, argv, &argc);
    if (err < 0) return err;
    err = copy_array((uint64_t)envp_addr, envp, &envc);
    if (err < 0) return err;
    static int trace = -1;
    if (trace < 0) trace = getenv("ZIV_EXEC_TRACE") != nullptr;
    if (trace) {
        std::string args;
        size_t i = 0;
        for (const char* p = argv.data(); *p && i < 8; p += strlen(p) + 1, i++) {
            if (i) args += " ";
            args.append(p, strnlen(p, 200));
        }
        if (args.size() > 400) args.resize(400);
        ziv_printk("EXEC[pid=%d ppid=%d]: %.200s [%s]\n", current->pid, current->parent ? current->parent->pid : 0,
                   path, args.c_str());
    }
    inject_environment(envp, &envc);
    if (is_node(path)) adjust_node(path, argv, &argc, envp, &envc);
    bool gated = false;
    if (const char* handler = native_offload_lookup_exec(path, envp.data(), &gated)) {
        char head[2] = {};
        struct fd* f = gated ? generic_open(path, guest::O_RDONLY_, 0) : nullptr;
        bool script = false;
        if (f && !IS_ERR(f)) {
            script = read_at(f, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
            fd_close(f);
        }
        if (script) {
            ziv_printk("native_offload: %s is a #! script, running it as one\n", path);
        } else {
            if (native_offload_exec(handler, path, argc, argv.data(), envp.data()) == 0) return 0;
            ziv_printk("native_offload: fallback to emulated exec for %s\n", path);
        }
    }
    return do_execve_blocks(path, argc, argv.data(), envc, envp.data());
}

int64_t sys_execveat(int64_t dirfd, int64_t path_addr, int64_t argv_addr, int64_t envp_addr, int64_t flags) {
    // Relative paths start at the directory descriptor; AT_FDCWD behaves as execve.
    if ((int)dirfd == guest::AT_FDCWD_ || flags) return sys_execve(path_addr, argv_addr, envp_addr);
    char path[MAX_PATH];
    if (user_read_path((uint64_t)path_addr, path)) return -EFAULT;
    if (path[0] == '/') return sys_execve(path_addr, argv_addr, envp_addr);
    return -ENOSYS;
}
