// Optimised gadgets jump to their likely successors from inline asm, past
// the compiler's epilogue: right only in a function that never moved the
// host stack pointer (nothing saved there to restore).  Each such asm
// leaves a record of its exit and place in the objects (see
// JIT_DIRECT_RECORD in gadget.h); this disassembles the JIT's objects this
// program is linked from and checks that every function holding one leaves
// the stack pointer alone throughout, and the registers its caller keeps
// too: a register saved below the stack pointer without moving it (the red
// zone) would not be put back either.  A vzeroupper counts as well: the
// compiler puts it before the function's own exits only, so a jump from
// the asm would carry dirty upper halves into code built for plain SSE.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Emulator/jit/gadget.h"

namespace {

bool starts_with(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// The lines a command prints, or an error.
std::vector<std::string> lines_of(const std::string& cmd, std::string& error) {
    std::vector<std::string> out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        error = "cannot run " + cmd;
        return out;
    }
    std::string line;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        line += buf;
        if (line.back() != '\n') continue;
        line.pop_back();
        out.push_back(line);
        line.clear();
    }
    if (pclose(p) != 0) error = "failed: " + cmd + (out.empty() ? "" : "\n" + out.back());
    return out;
}

// Whether an instruction ("mnemonic\toperands", AT&T order) rules out a
// jump from the asm: a push, pop, enter or leave, %rsp as its destination,
// any use of a register the gadget convention keeps for the caller (rbx,
// rbp, xmm8..xmm15: only touched after saving them), or a vzeroupper.
bool rules_out_direct_jump(std::string insn) {
    size_t hash = insn.find('#');
    if (hash != std::string::npos) insn.resize(hash);
    for (const char* m : {"push", "pop", "enter", "leave", "vzeroupper"})
        if (starts_with(insn, m)) return true;
    for (size_t at = insn.find('%'); at != std::string::npos; at = insn.find('%', at + 1)) {
        size_t end = insn.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", at + 1);
        const std::string reg = insn.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        for (const char* kept : {"rbx", "ebx", "bx", "bl", "bh", "rbp", "ebp", "bp", "bpl"})
            if (reg == kept) return true;
        for (const char* kind : {"xmm", "ymm", "zmm"})
            if (starts_with(reg, kind) && reg.size() > 3) {
                const int n = atoi(reg.c_str() + 3);
                if (n >= 8 && n <= 15) return true;
            }
    }
    size_t comma = insn.rfind(',');
    if (comma == std::string::npos) return false;
    std::string dst = insn.substr(comma + 1);
    size_t b = dst.find_first_not_of(" \t"), e = dst.find_last_not_of(" \t");
    return b != std::string::npos && dst.substr(b, e - b + 1) == "%rsp";
}

// For each function of an object (by its section's name, .text.NAME: the
// JIT is built with a section a function, and a gadget's first symbol
// there may be one of its aliases), the first instruction that moves the
// stack pointer or otherwise rules out a jump from the asm ("" where none
// does).
std::map<std::string, std::string> stack_moves(const std::string& objdump, const std::string& object, std::string& error) {
    std::map<std::string, std::string> out;
    std::string* fn = nullptr;
    for (const std::string& line : lines_of(objdump + " -d --no-show-raw-insn '" + object + "'", error)) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            // "Disassembly of section .text.NAME:"
            static const char kSection[] = "Disassembly of section .text.";
            if (starts_with(line, kSection) && line.back() == ':')
                fn = &out[line.substr(strlen(kSection), line.size() - strlen(kSection) - 1)];
            else if (starts_with(line, "Disassembly of section"))
                fn = nullptr;
            continue;
        }
        // "      1a:      \tmovq\t%rdi, %rbx"
        size_t tab = line.find('\t');
        if (fn && fn->empty() && tab != std::string::npos && rules_out_direct_jump(line.substr(tab + 1))) *fn = line.substr(tab + 1);
    }
    return out;
}

struct DirectExit {
    uint32_t exit;
    std::string function;
};

// The records the asm left: a 4-byte exit id and an 8-byte place each, the
// place a relocation against the section of the function holding it (one
// section a function).
std::vector<DirectExit> direct_exits(const std::string& objdump, const std::string& object, std::string& error) {
    std::vector<uint8_t> bytes;
    bool in = false;
    for (const std::string& line : lines_of(objdump + " -s -j .jit_direct_exits '" + object + "'", error)) {
        if (starts_with(line, "Contents of section")) {
            in = true;
            continue;
        }
        if (!in || line.size() < 2 || line[0] != ' ') continue;
        // " 0010 00000000 7a563412  ....zV4."
        size_t from = line.find(' ', 1), to = line.find("  ", 1);
        std::stringstream hex(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
        for (std::string group; hex >> group;)
            for (size_t i = 0; i + 1 < group.size(); i += 2) bytes.push_back((uint8_t)strtoul(group.substr(i, 2).c_str(), nullptr, 16));
    }
    std::vector<DirectExit> out(bytes.size() / 12);
    for (size_t i = 0; i < out.size(); i++) memcpy(&out[i].exit, &bytes[12 * i], 4);
    if (bytes.size() % 12) error = object + ": the direct exits' records are cut short";
    in = false;
    for (const std::string& line : lines_of(objdump + " -r '" + object + "'", error)) {
        if (starts_with(line, "RELOCATION RECORDS FOR")) {
            in = line.find("[.jit_direct_exits]") != std::string::npos;
            continue;
        }
        // "0000000000000004 R_X86_64_64              .text._Z3barl+0x1"
        std::stringstream fields(line);
        std::string offset, type, value;
        if (!in || !(fields >> offset >> type >> value) || type == "TYPE") continue;
        size_t at = strtoul(offset.c_str(), nullptr, 16);
        if (at % 12 != 4 || at / 12 >= out.size() || !starts_with(value, ".text.")) {
            error = object + ": a direct exit's record names no function's section: " + line;
            continue;
        }
        out[at / 12].function = value.substr(6, value.find('+') == std::string::npos ? std::string::npos : value.find('+') - 6);
    }
    return out;
}

TEST(JitBuild, DirectExitsLeaveFromFramelessGadgetsOnly) {
    const std::string objdump = JIT_LLVM_OBJDUMP;
    ASSERT_NE(objdump, "") << "the check needs llvm-objdump (GNU objdump takes minutes on the gadget objects)";
    std::vector<std::string> objects;
    std::stringstream list(JIT_OBJECTS);
    for (std::string path; std::getline(list, path, ':');)
        if (!path.empty()) objects.push_back(path);
    ASSERT_GT(objects.size(), 10u);
    std::set<std::string> with_exits;
    std::set<uint32_t> ids;
    std::string framed;
    for (const std::string& object : objects) {
        std::string error;
        std::vector<DirectExit> exits = direct_exits(objdump, object, error);
        ASSERT_EQ(error, "");
        if (exits.empty()) continue;
        std::map<std::string, std::string> moves = stack_moves(objdump, object, error);
        ASSERT_EQ(error, "");
        for (const DirectExit& e : exits) {
            ASSERT_NE(e.function, "") << object << ": a direct exit's record has no place";
            auto fn = moves.find(e.function);
            ASSERT_NE(fn, moves.end()) << object << ": no function " << e.function;
            with_exits.insert(e.function);
            if (fn->second.empty()) continue;
            char id[16];
            snprintf(id, sizeof id, "0x%08x", e.exit);
            framed += "\n  " + e.function + " exit " + id + ": " + fn->second;
            ids.insert(e.exit);
        }
    }
    std::string table;
    for (uint32_t id : ids) {
        char line[24];
        snprintf(line, sizeof line, "\n    0x%08xu,", id);
        table += line;
    }
    EXPECT_EQ(framed, "") << "these gadgets jump to likely targets from asm but move the stack pointer, "
                             "touch a register kept for the caller or clear upper halves; "
                             "their exits belong in kFramedExits (Emulator/jit/framed_exits.h):"
                          << table;
    if (JIT_DIRECT_EXITS) {
        // Hundreds of gadgets have likely successors; next to none found
        // means the records are not read and nothing was checked.
        EXPECT_GT(with_exits.size(), 100u) << "direct exits found in " << with_exits.size() << " functions only";
    } else {
        EXPECT_EQ(with_exits.size(), 0u) << "this build takes no direct exits, yet some were found";
    }
}

}  // namespace
