#include "block_gadgets.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <vector>
#include <algorithm>

#include "Emulator/jit/gen.h"
#include "Emulator/jit/tlb.h"
#include "Emulator/jit/zerudozu.h"

namespace guest {
namespace {

// This program's functions by their run-time address, demangled.
struct HostSymbols {
    std::map<uint64_t, std::string> by_address;
};

// A demangled name without its return type, parameters, namespace and the
// calling convention's prefix: "gadget_slide_loop<true>".
std::string plain_name(std::string n) {
    for (const char* drop : {"(anonymous namespace)::", "__regcall3__"})
        for (size_t at; (at = n.find(drop)) != std::string::npos;) n.erase(at, strlen(drop));
    if (!n.empty() && n.back() == ')') {
        int depth = 0;
        for (size_t i = n.size(); i-- > 0;) {
            depth += n[i] == ')' ? 1 : n[i] == '(' ? -1 : 0;
            if (depth == 0) {
                n.erase(i);
                break;
            }
        }
    }
    // The return type ends at the last space outside the template arguments.
    int depth = 0;
    for (size_t i = 0; i < n.size(); i++) {
        depth += n[i] == '<' ? 1 : n[i] == '>' ? -1 : 0;
        if (depth == 0 && n[i] == ' ') return n.substr(i + 1);
    }
    return n;
}

int main_program_bias(struct dl_phdr_info* info, size_t, void* out) {
    // The first object is the program itself.
    *static_cast<uint64_t*>(out) = info->dlpi_addr;
    return 1;
}

const HostSymbols& host_symbols() {
    static HostSymbols syms;
    static std::once_flag once;
    std::call_once(once, [] {
        uint64_t bias = 0;
        dl_iterate_phdr(main_program_bias, &bias);
        int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(Elf64_Ehdr)) {
            close(fd);
            return;
        }
        void* map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (map == MAP_FAILED) return;
        const char* img = static_cast<const char*>(map);
        auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img);
        auto* sh = reinterpret_cast<const Elf64_Shdr*>(img + eh->e_shoff);
        for (int i = 0; i < eh->e_shnum; i++) {
            if (sh[i].sh_type != SHT_SYMTAB) continue;
            auto* sym = reinterpret_cast<const Elf64_Sym*>(img + sh[i].sh_offset);
            const char* strtab = img + sh[sh[i].sh_link].sh_offset;
            for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
                if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || !sym[k].st_value) continue;
                const char* name = strtab + sym[k].st_name;
                // (The likely-successor aliases sit at their gadgets' addresses.)
                if (!strstr(name, "gadget") || strstr(name, "likely_successor")) continue;
                int status = 0;
                char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
                syms.by_address.emplace(sym[k].st_value + bias, plain_name(status == 0 && d ? d : name));
                free(d);
            }
        }
        munmap(map, (size_t)st.st_size);
    });
    return syms;
}

// Translates the block `st` was started for step by step, naming the
// gadgets in the words each step wrote: those of `cached` (a block laid
// out earlier) or, with none, those of the translation itself.
void name_steps(struct gen_state& st, struct tlb* t, const struct code_block* cached, GadgetMap& out) {
    const auto& syms = host_symbols().by_address;
    const uint64_t start = st.block->start;
    // The instruction each word was first written for and what it held
    // then: a later step may rewrite words of the steps before it (a
    // gadget joining the one before it), which are named at the end, as
    // the block holds them.
    std::vector<uint64_t> word_pc, word_seen;
    for (;;) {
        const uint64_t at = st.ip;
        const uint32_t before = st.size;
        int more = gen_step(&st, t);
        if (st.overflow) break;
        const uint64_t* words = cached ? cached->words : st.block->words;
        const uint32_t end = cached ? cached->capacity : st.size;
        for (uint32_t w = before; w < st.size && w < end; w++)
            if (auto it = syms.find(words[w]); it != syms.end()) out.at.emplace(at, it->second);
        for (uint32_t w = (uint32_t)word_pc.size(); w < st.size; w++) {
            word_pc.push_back(at);
            word_seen.push_back(w < end ? words[w] : 0);
        }
        if (!more || st.ip_end - start > 4080) break;
    }
    const uint64_t* words = cached ? cached->words : st.block->words;
    const uint32_t end = std::min<uint32_t>(cached ? cached->capacity : st.size, (uint32_t)word_pc.size());
    for (uint32_t w = 0; w < end && !st.overflow; w++)
        if (words[w] != word_seen[w])
            if (auto it = syms.find(words[w]); it != syms.end()) out.at.emplace(word_pc[w], it->second);
    gen_abandon(&st);
}

}  // namespace

GadgetMap gadget_map(Process& p) {
    GadgetMap out;
    struct zerudozu* z = p.mem.mmu.zerudozu;
    struct tlb* t = tlb_new();
    read_wrlock(&p.mem.lock);
    tlb_attach(t, &p.mem.mmu);
    tlb_refresh(t, &p.mem.mmu);
    for (uint64_t i = 0; z && i < z->hash_size; i++) {
        struct list* head = &z->hash[i];
        if (!head->next) continue;
        for (struct list* n = head->next; n != head; n = n->next) {
            auto* b = reinterpret_cast<struct code_block*>(reinterpret_cast<char*>(n) - offsetof(struct code_block, hash_link));
            // The block is translated again as it was laid out (as a
            // fault's instruction is found), step by step: each step's
            // words are those of the instruction it starts at, and the
            // words past the last step's are left as the memory held them.
            struct gen_state st;
            if (!gen_start(b->start, &st)) continue;
            if (b->layout) {
                st.layout = b->layout + 1;
                st.layout_count = (uint32_t)b->layout[0];
                st.layout_round = (uint32_t)(b->layout[0] >> 32);
            }
            name_steps(st, t, b, out);
        }
    }
    tlb_detach(t);
    read_wrunlock(&p.mem.lock);
    tlb_free(t);
    return out;
}

GadgetMap translate_block(Process& p, uint64_t start) {
    GadgetMap out;
    struct tlb* t = tlb_new();
    read_wrlock(&p.mem.lock);
    tlb_attach(t, &p.mem.mmu);
    tlb_refresh(t, &p.mem.mmu);
    struct gen_state st;
    if (gen_start(start, &st)) name_steps(st, t, nullptr, out);
    tlb_detach(t);
    read_wrunlock(&p.mem.lock);
    tlb_free(t);
    return out;
}

std::string gate_changes(Process& p, const std::vector<uint64_t>& starts, size_t* gadgets,
                         std::set<std::string>* seen) {
    struct Restore {
        ~Restore() { g_gen_every_matcher = false; }
    } restore;
    *gadgets = 0;
    for (uint64_t at : starts) {
        g_gen_every_matcher = false;
        const GadgetMap gated = translate_block(p, at);
        g_gen_every_matcher = true;
        const GadgetMap every = translate_block(p, at);
        g_gen_every_matcher = false;
        *gadgets += gated.at.size();
        if (seen)
            for (const auto& [pc, name] : gated.at) seen->insert(name);
        if (gated.at == every.at) continue;
        auto a = gated.at.begin(), b = every.at.begin();
        while (a != gated.at.end() && b != every.at.end() && *a == *b) ++a, ++b;
        char where[96];
        snprintf(where, sizeof where, "the block from 0x%llx gets at 0x%llx ", (unsigned long long)at,
                 (unsigned long long)(a != gated.at.end() ? a->first : 0));
        std::string out = where + (a != gated.at.end() ? a->second : "nothing");
        snprintf(where, sizeof where, " where every matcher tried gives at 0x%llx ",
                 (unsigned long long)(b != every.at.end() ? b->first : 0));
        return out + where + (b != every.at.end() ? b->second : "nothing");
    }
    return "";
}

std::vector<uint64_t> code_starts(const std::string& path) {
    std::set<uint64_t> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    void* map = fstat(fd, &st) == 0 && (size_t)st.st_size >= sizeof(Elf64_Ehdr)
                    ? mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return {};
    const char* img = static_cast<const char*>(map);
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img);
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(img + eh->e_shoff);
    const char* names = img + sh[eh->e_shstrndx].sh_offset;
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type == SHT_SYMTAB || sh[i].sh_type == SHT_DYNSYM) {
            auto* sym = reinterpret_cast<const Elf64_Sym*>(img + sh[i].sh_offset);
            for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++)
                if (sym[k].st_value && !(sym[k].st_value & 3)) out.insert(sym[k].st_value);
        }
        // (Each entry after the PLT's header is one stub.)
        if (!strcmp(names + sh[i].sh_name, ".plt"))
            for (uint64_t a = sh[i].sh_addr + 32; a + 16 <= sh[i].sh_addr + sh[i].sh_size; a += 16) out.insert(a);
    }
    // The targets of the calls in its code (a stripped program's functions).
    auto* ph = reinterpret_cast<const Elf64_Phdr*>(img + eh->e_phoff);
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD || !(ph[i].p_flags & PF_X)) continue;
        const uint64_t lo = ph[i].p_vaddr, hi = ph[i].p_vaddr + ph[i].p_filesz;
        for (uint64_t off = 0; off + 4 <= ph[i].p_filesz; off += 4) {
            uint32_t w;
            memcpy(&w, img + ph[i].p_offset + off, 4);
            // BL and B (imm26), B.cond and CB(N)Z (imm19), TB(N)Z (imm14):
            // the branches' targets are the loop heads, where the loop
            // gadgets start.
            int64_t delta;
            if ((w & 0x7c000000) == 0x14000000)
                delta = (int64_t)((uint64_t)w << 38) >> 36;
            else if ((w & 0xff000010) == 0x54000000 || (w & 0x7e000000) == 0x34000000)
                delta = ((int64_t)((uint64_t)w << 40) >> 45) * 4;
            else if ((w & 0x7e000000) == 0x36000000)
                delta = ((int64_t)((uint64_t)w << 45) >> 50) * 4;
            else
                continue;
            const uint64_t target = lo + off + (uint64_t)delta;
            if (target >= lo && target < hi) out.insert(target);
        }
    }
    munmap(map, (size_t)st.st_size);
    return {out.begin(), out.end()};
}

std::vector<std::string> GadgetMap::in(uint64_t lo, uint64_t hi) const {
    std::set<std::string> names;
    for (auto it = at.lower_bound(lo); it != at.end() && it->first < hi; ++it) names.insert(it->second);
    return {names.begin(), names.end()};
}

bool gadget_named(const std::string& pattern) {
    // The harness asks once per input of every snippet that must not take a
    // gadget; a regex over every symbol of the binary each time made such
    // families take minutes under the sanitizers. The symbols never change.
    static std::mutex lock;
    static std::map<std::string, bool> known;
    std::lock_guard<std::mutex> hold(lock);
    if (auto it = known.find(pattern); it != known.end()) return it->second;
    const std::regex re(pattern);
    bool found = false;
    for (const auto& [addr, name] : host_symbols().by_address)
        if (std::regex_search(name, re)) {
            found = true;
            break;
        }
    known.emplace(pattern, found);
    return found;
}

std::string check_gadgets(const std::vector<std::string>& names, const std::string& pattern) {
    const bool absent = !pattern.empty() && pattern[0] == '!';
    const std::string want = absent ? pattern.substr(1) : pattern;
    const std::regex re(want);
    bool found = false;
    for (const auto& n : names) found = found || std::regex_search(n, re);
    if (absent && !found && gadget_named(want)) return "";
    if (!absent && found) return "";
    std::string out = absent && !found ? "no gadget of this program is named like " + want
                      : absent        ? "took " + want + ", though it should not"
                                      : "took no gadget named like " + want;
    out += "; the blocks hold:";
    for (const auto& n : names) out += " " + n + ";";
    return out;
}

}  // namespace guest
