// Native offload: prebuilt functions and symbol handlers standing in for
// guest functions of a real program.  The tables are process-wide and never
// emptied, so every case runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "Emulator/jit/offload.h"
#include "guest.h"

namespace {

// Calls four functions and stores their results in `results`; each guest
// body returns a marker the native replacement does not produce.
const char* kProgram = R"(
        .text
        .global _start
_start: adrp x19, results
        add x19, x19, :lo12:results
        mov x0, #5
        mov x1, #7
        bl prebuilt_fn
        str x0, [x19]
        mov x0, #9
        adrp x1, input
        add x1, x1, :lo12:input
        bl hinted_fn
        str x0, [x19, #8]
        mov x20, #3
1:      mov x0, #1
        bl declining_fn
        str x0, [x19, #16]
        subs x20, x20, #1
        b.ne 1b
        adrp x1, crossing
        add x1, x1, :lo12:crossing
        bl writer_fn
        str x0, [x19, #24]
        mov x0, #0
        mov x8, #93
        svc #0
        .global prebuilt_fn
prebuilt_fn: mov x0, #1
        ret
        .global hinted_fn
hinted_fn: mov x0, #2
        ret
        .global declining_fn
declining_fn: mov x0, #42
        ret
        .global writer_fn
writer_fn: mov x0, #4
        ret
        .data
        .balign 8
results: .quad 0, 0, 0, 0
input:  .quad 0x1000
        .balign 4096
        .skip 4088
crossing: .skip 16
)";

// Runs `body` in a child; the child's exit status 0 means every check held.
void in_child(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(body());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

void native_mul_add(struct jit_frame* f, struct tlb*) { f->cpu.regs[0] = f->cpu.regs[0] * 100 + f->cpu.regs[1]; }

int add_input(struct nsym_context* call, void* context, struct tlb*) {
    uint64_t v = 0;
    if (!nsym_read(call, nsym_arg(call, 1), &v, sizeof v)) return 1;
    nsym_set_ret(call, v + nsym_arg(call, 0) + nsym_arg(call, 8) + *static_cast<uint64_t*>(context));
    return 0;
}

int declines_counting(struct nsym_context*, void* context, struct tlb*) {
    ++*static_cast<int*>(context);
    return 1;
}

int write_across_pages(struct nsym_context* call, void*, struct tlb*) {
    const char text[17] = "sixteen bytes..!";
    nsym_set_ret(call, nsym_write(call, nsym_arg(call, 1), text, 16));
    return 0;
}

}  // namespace

TEST(JitOffload, NativeReplacementsRunInPlaceOfGuestFunctions) {
    std::string log;
    std::string path = guest::build_program(kProgram, &log);
    ASSERT_FALSE(path.empty()) << log;
    in_child([&]() -> int {
        if (native_offload_sym_active() || native_offload_prebuilt_active()) return 1;
        guest::Process p;
        std::string err;
        if (!p.load(path, &err)) return 2;
        static uint64_t extra = 0x20000;
        static int declined = 0;
        if (native_offload_add_prebuilt("libx.so", "prebuilt_fn", guest::symbol_address(path, "prebuilt_fn"),
                                        native_mul_add) != 0)
            return 3;
        // Hinted: dispatched at its address without a bind call.
        native_offload_add_symbol_hinted(nullptr, "hinted_fn", guest::symbol_address(path, "hinted_fn"), add_input,
                                         &extra);
        // Bound by name with no library: binds entries of any library.
        native_offload_add_symbol("libc.so", "declining_fn", declines_counting, &declined);
        native_offload_add_symbol("libz.so", "writer_fn", write_across_pages, nullptr);
        native_offload_bind_symbol(nullptr, "declining_fn", guest::symbol_address(path, "declining_fn"));
        native_offload_bind_symbol("libz.so", "writer_fn", guest::symbol_address(path, "writer_fn"));
        // A library that differs binds nothing.
        native_offload_bind_symbol("libother.so", "hinted_fn", 0x1234);
        guest::Result r = guest::run(p);
        if (!r.error.empty() || r.exit_code != 0) return 4;
        uint64_t results[4];
        if (p.read(guest::symbol_address(path, "results"), results, sizeof results) != 0) return 5;
        if (results[0] != 507) return 6;                  // 5 * 100 + 7 from the prebuilt block
        if (results[1] != 0x1000 + 9 + 0x20000) return 7;  // memory read, x0, nsym_arg(8) = 0, context
        if (results[2] != 42 || declined != 3) return 8;  // asked on every call, declined every time
        if (results[3] != 1) return 9;
        char text[17] = {};
        if (p.read(guest::symbol_address(path, "crossing"), text, 16) != 0 || strcmp(text, "sixteen bytes..!") != 0)
            return 10;
        if (native_offload_prebuilt_hits(0) == 0 || native_offload_sym_hits(0) != 1 || native_offload_sym_hits(1) != 0 ||
            native_offload_sym_hits(2) != 1)
            return 11;
        return 0;
    });
    unlink(path.c_str());
}

TEST(JitOffload, TablesRefuseEntriesBeyondTheirSize) {
    in_child([]() -> int {
        for (int i = 0; i < NSYM_MAX; i++)
            if (native_offload_add_symbol(nullptr, "f", declines_counting, nullptr) != i) return 1;
        if (native_offload_add_symbol(nullptr, "f", declines_counting, nullptr) != -1) return 2;
        for (int i = 0; i < PREBUILT_MAX; i++)
            if (native_offload_add_prebuilt(nullptr, "g", 0x1000 + 4 * i, native_mul_add) != i) return 3;
        if (native_offload_add_prebuilt(nullptr, "g", 0x9000, native_mul_add) != -1) return 4;
        if (native_offload_prebuilt_lookup(0x1008) != native_mul_add || native_offload_prebuilt_lookup(0x1002)) return 5;
        return 0;
    });
}
