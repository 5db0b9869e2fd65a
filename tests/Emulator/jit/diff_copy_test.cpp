// A byte copy into an output buffer whose fill count lives in memory and
// is flushed at a limit (gzip's put_byte loop) compared with qemu.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "diff_harness.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

std::string substitute(std::string s, const Keys& keys) {
    for (const auto& [key, value] : keys)
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

}  // namespace

TEST(JitDiff, CountedByteCopiesIntoAFlushedBuffer) {
    // The struct S sits at scratch + 72: the buffer pointer at S - 72
    // (scratch + 0), the count at S - 16 (scratch + 56), all in the 64
    // bytes the harness compares; a flush mixes the buffer's first 16 bytes
    // and the flags into x26, counts itself in x27 and empties the buffer;
    // the flags the loop leaves with land in x17.  The copy
    // runs from index 0 to an input's end (up to 127 bytes), from an
    // input's start count, and a sum of the scratch's first 512 bytes
    // lands in x25.  Rows vary the registers (gcc's in busybox and
    // others), the limit, the compare's order and condition, the body's
    // place (at the branch's target, or straight after it), the load and
    // store forms, where the loop is entered (the closing step, where the
    // loop goes on and the flush returns to, or the head, which a call's
    // return starts a block at), and buffers laid over the count or the
    // source: the copies that may run at once and those that must run
    // byte by byte.  Near misses stay ordinary.
    struct Regs {
        const char *s, *i, *e, *r, *c, *p, *t, *u, *z;
    };
    static const Regs gcc = {"19", "20", "21", "23", "1", "2", "3", "3", "0"};
    static const Regs other = {"5", "6", "7", "8", "9", "10", "11", "12", "13"};
    static const Regs shared_tz = {"5", "6", "7", "8", "9", "10", "11", "12", "11"};
    static const Regs count_is_t = {"5", "6", "7", "8", "9", "10", "9", "12", "13"};
    struct Row {
        const Regs* r;
        const char* cmp;    // the index compare, {I} and {E}
        const char* cond;   // its condition
        bool body_taken;    // the body at the branch's target (else after it)
        bool enter_head;    // a call returns to the head
        const char* limit;  // the flush's limit
        const char* buf;    // the buffer's offset in the scratch
        const char* src;    // the source's start, an expression of x4
        const char* count;  // the start count, an expression of x3
        const char* gadget;
        const char *from = nullptr, *to = nullptr;  // a near miss's change
    };
    static const Row rows[] = {
        {&gcc, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<1u>"},
        {&other, "cmp x{E}, x{I}", "ne", true, false, "#40", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #31", "gadget_counted_byte_copy<1u>"},
        {&gcc, "cmp x{I}, x{E}", "ne", true, true, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<1u>"},
        {&other, "cmp x{I}, x{E}", "lo", true, false, "#24", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<3u>"},
        {&gcc, "cmp x{E}, x{I}", "hi", true, true, "#48", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #7", "gadget_counted_byte_copy<8u>"},
        {&other, "cmp x{I}, x{E}", "ge", false, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<11u>"},
        {&gcc, "cmp x{E}, x{I}", "eq", false, true, "#32", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<1u>"},
        // The index from an input, which may start past the bound: the
        // loop leaves at once, from a compare of two values apart.
        {&other, "cmp x{I}, x{E}", "lo", true, false, "#24", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<3u>",
         "mov x{I}, #0", "and x{I}, x22, #127"},
        {&gcc, "cmp x{I}, x{E}", "ge", false, true, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<11u>",
         "mov x{I}, #0", "and x{I}, x22, #127"},
        // Counts at and past the limit (the first round flushes; no flush
        // comes at all), a limit with its shift.
        {&other, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "mov w14, #15", "gadget_counted_byte_copy<1u>"},
        {&gcc, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "mov w14, #17", "gadget_counted_byte_copy<1u>"},
        {&other, "cmp x{E}, x{I}", "ne", true, false, "#1, lsl #12", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<1u>"},
        // The buffer over the count (writes change the count), the source
        // over the count, the buffer a byte past the source and before it.
        {&gcc, "cmp x{E}, x{I}", "ne", true, false, "#40", "44", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #3", "gadget_counted_byte_copy<1u>"},
        {&other, "cmp x{E}, x{I}", "ne", true, false, "#40", "8", "sub x{R}, x{R}, #480", "and w14, w3, #7", "gadget_counted_byte_copy<1u>"},
        {&gcc, "cmp x{E}, x{I}", "ne", true, false, "#40", "8", "sub x{R}, x{R}, #503", "mov w14, #0", "gadget_counted_byte_copy<1u>"},
        {&other, "cmp x{E}, x{I}", "ne", true, false, "#40", "9", "sub x{R}, x{R}, #504", "mov w14, #0", "gadget_counted_byte_copy<1u>"},
        // The last round's byte lands on the count: the count's register
        // is what the reload reads.
        {&gcc, "cmp x{E}, x{I}", "ne", true, false, "#40", "48", "and x14, x4, #255\nadd x{R}, x{R}, x14", "mov w14, #0", "gadget_counted_byte_copy<1u>",
         "and x{E}, x24, #127", "mov x{E}, #9"},
        // Scaled forms of the count's and the pointer's accesses, the store
        // indexed by the count's X register.
        {&other, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<1u>",
         "SCALED", ""},
        {&gcc, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<1u>",
         "w{C}, uxtw]", "x{C}]"},
        {&shared_tz, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "gadget_counted_byte_copy<1u>"},
        // Near misses: the count's register the sum's, a sign-extended
        // store index, a step of two, a count reloaded from elsewhere, a
        // condition on the sign alone.
        {&count_is_t, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "!gadget_counted_byte_copy"},
        {&gcc, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "!gadget_counted_byte_copy",
         "w{C}, uxtw]", "w{C}, sxtw]"},
        {&other, "cmp x{I}, x{E}", "lo", true, false, "#16", "8", "and x14, x4, #254\nadd x{R}, x{R}, x14", "and w14, w3, #15", "!gadget_counted_byte_copy",
         "3: add x{I}, x{I}, #1", "3: add x{I}, x{I}, #2"},
        {&gcc, "cmp x{E}, x{I}", "ne", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "!gadget_counted_byte_copy",
         "ldur w{Z}, [x{S}, #-16]", "ldur w{Z}, [x{S}, #-12]"},
        {&other, "cmp x{E}, x{I}", "mi", true, false, "#16", "8", "and x14, x4, #255\nadd x{R}, x{R}, x14", "and w14, w3, #15", "!gadget_counted_byte_copy"},
    };
    const std::string setup =
        ".balign 256\nadrp x{S}, scratch\nadd x{S}, x{S}, :lo12:scratch\nadd x14, x{S}, #{BUF}\nstr x14, [x{S}]\n"
        "add x{R}, x{S}, #512\n{SRC}\n{COUNT}\nstr w14, [x{S}, #56]\nadd x{S}, x{S}, #72\n"
        "and x{E}, x24, #127\nmov x{I}, #0\nmov x26, #0\nmov x27, #0\n";
    const std::string body =
        "ldur w{C}, [x{S}, #-16]\nldur x{P}, [x{S}, #-72]\nadd w{T}, w{C}, #1\nstur w{T}, [x{S}, #-16]\n"
        "ldrb w{U}, [x{R}, x{I}]\nstrb w{U}, [x{P}, w{C}, uxtw]\nldur w{Z}, [x{S}, #-16]\ncmp w{Z}, {LIMIT}\n"
        "b.ne 3f\nbl 6f\n";
    const std::string scaled =
        "ldr w{C}, [x{S}, #56]\nldr x{P}, [x{S}]\nadd w{T}, w{C}, #1\nstr w{T}, [x{S}, #56]\n";
    // The snippet and its loop lie in one page, so that translation reaches
    // the loop from the snippet's start; the head's block starts where a
    // call returns (7: returns at once).
    const std::string loop_taken =
        "{ENTER}{ALIGN}1: {CMP}\nb.{COND} 2f\nb 5f\n2: {BODY}3: add x{I}, x{I}, #1\nb 1b\n";
    const std::string loop_after = "{ENTER}{ALIGN}1: {CMP}\nb.{COND} 5f\n{BODY}3: add x{I}, x{I}, #1\nb 1b\n";
    const std::string tail =
        "6: ldur x14, [x{S}, #-72]\nldp x15, x16, [x14]\neor x26, x15, x26, ror #7\nadd x26, x26, x16\n"
        "mrs x16, nzcv\neor x26, x26, x16\nadd x27, x27, #1\nstur wzr, [x{S}, #-16]\nret\n7: ret\n"
        "5: mrs x17, nzcv\nsub x14, x{S}, #72\nmov x25, #0\nmov x15, #64\n8: ldr x16, [x14], #8\neor x25, x16, x25, ror #5\n"
        "subs x15, x15, #1\nb.ne 8b\n";
    std::vector<std::string> cases, gadgets;
    for (const Row& row : rows) {
        std::string b = body;
        std::string text = setup + (row.body_taken ? loop_taken : loop_after) + tail;
        if (row.from && std::string(row.from) == "SCALED") {
            // The count and the pointer through scaled offsets off the
            // struct's start (S moved back for the body, forward after).
            b = scaled + b.substr(b.find("ldrb"));
            b = substitute(b, {{"ldur w{Z}, [x{S}, #-16]", "ldr w{Z}, [x{S}, #56]"}});
            text = substitute(text, {{"add x{S}, x{S}, #72\n", ""}, {"#-72", "#0"}, {"#-16", "#56"},
                                     {"sub x14, x{S}, #72", "mov x14, x{S}"}});
        }
        text = substitute(text, {{"{BODY}", b}});
        if (row.from && std::string(row.from) != "SCALED") text.replace(text.find(row.from), strlen(row.from), row.to);
        const Regs& r = *row.r;
        text = substitute(text, {{"{ENTER}", row.enter_head ? "b 4f\n.balign 128\n.skip 124\n4: bl 7f\n" : ""},
                                 {"{ALIGN}", row.enter_head ? "" : ".balign 128\n"},
                                 {"{CMP}", row.cmp},
                                 {"{COND}", row.cond},
                                 {"{LIMIT}", row.limit},
                                 {"{BUF}", row.buf},
                                 {"{SRC}", row.src},
                                 {"{COUNT}", row.count},
                                 {"{S}", r.s},
                                 {"{I}", r.i},
                                 {"{E}", r.e},
                                 {"{R}", r.r},
                                 {"{C}", r.c},
                                 {"{P}", r.p},
                                 {"{T}", r.t},
                                 {"{U}", r.u},
                                 {"{Z}", r.z}});
        cases.push_back(text);
        gadgets.push_back(row.gadget);
    }
    std::string d = difftest::run_family({"counted copy", cases, difftest::Values::Bits, 6, 41}, gadgets);
    EXPECT_EQ(d, "") << d;
}
