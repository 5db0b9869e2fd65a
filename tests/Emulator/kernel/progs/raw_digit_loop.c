// The digit loop of a byte scanner (num = num * 10 + c - '0' while the
// index stays below the length and the byte is a digit, as gcc lays it
// out, and as clang does for the faults), run two ways.  First over digits that run into an unmapped page:
// the byte load faults, and the handler prints the frame's registers and
// flags (the number's, the index, the last byte and its class) and resumes
// at the loop's recovery point, which returns the flags.  Then over a long
// buffer of digits pass after pass while a timer's signals stop it: the
// handler checks the state the frame holds when stopped at the loop's
// head after k rounds of a pass against k rounds of the same loop.  Each
// loop starts a line of 64 bytes, so that none runs across a page of code.
#include "rt.h"
RT_START

enum { kDigits = 8192 };

unsigned char digits[kDigits];

// digit_scan(x0 text, x1 length): the loop from index -1 with the number
// 0; returns NZCV at the recovery point (past the loop, or where the
// fault handler resumes).
// digit_spin(x0 text, x1 length, x2 passes): the loop over the whole text
// `passes` times; returns the last pass's number.
#define DIGIT_LOOP(name)                                                                                      \
    ".balign 64\n.global " #name "_head\n" #name "_head:\n"                                                  \
    "1: add x4, x3, x8, lsl #1\n add x1, x1, #1\n cmp x1, x11\n b.hs 3f\n"                                   \
    ".global " #name "_load\n" #name "_load:\n ldrb w2, [x7, x1]\n add x8, x4, x4, lsl #2\n sub w3, w2, #0x30\n" \
    " and w5, w3, #0xff\n sxtw x3, w3\n cmp w5, #9\n b.ls 1b\n"
__asm__(".text\n"
        ".global digit_scan\ndigit_scan:\n mov x7, x0\n mov x11, x1\n mov x1, #-1\n mov x3, #0\n mov x8, #0\n"
        " mov x2, #0x77\n mov x5, #0x55\n mov x9, #0x20000000\n msr nzcv, x9\n" DIGIT_LOOP(digit_scan)
        "3:\n.global digit_scan_recover\ndigit_scan_recover:\n mrs x0, nzcv\n ret\n"

        // clang's layout: the number by multiply-add, the bytes left
        // counted down in x1, the pointer x8 walking.
        ".global digit_madd_scan\ndigit_madd_scan:\n sub x8, x0, #1\n mov x4, #0\n mov x3, #0\n mov x9, #10\n"
        " mov x2, #0x77\n mov x5, #0x55\n mov x10, #0x20000000\n msr nzcv, x10\n"
        ".balign 64\n.global digit_madd_scan_head\ndigit_madd_scan_head:\n"
        "1: madd x4, x4, x9, x3\n subs x1, x1, #1\n add x8, x8, #1\n b.eq 3f\n"
        ".global digit_madd_scan_load\ndigit_madd_scan_load:\n ldrb w2, [x8]\n sub w3, w2, #0x30\n cmp w3, #9\n b.ls 1b\n"
        "3:\n.global digit_madd_scan_recover\ndigit_madd_scan_recover:\n mrs x0, nzcv\n ret\n"

        ".global digit_spin\ndigit_spin:\n mov x10, x2\n mov x7, x0\n mov x11, x1\n"
        "2: mov x1, #-1\n mov x3, #0\n mov x8, #0\n" DIGIT_LOOP(digit_spin)
        "3: subs x10, x10, #1\n b.ne 2b\n mov x0, x4\n ret\n");

long digit_scan(const unsigned char* text, long length), digit_madd_scan(const unsigned char* text, long length);
unsigned long digit_spin(const unsigned char* text, long length, long passes);
void digit_scan_head(void), digit_scan_load(void), digit_scan_recover(void), digit_spin_head(void),
    digit_madd_scan_load(void), digit_madd_scan_recover(void);

static unsigned long page_end;
// The loop that runs: its load, where the handler resumes, and whether x8
// is its pointer (clang's layout, shown against the page's end).
static unsigned long load_at, resume_at;
static int x8_pointer;

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = fault_report_opening(info, uc, "load", load_at, "end", page_end);
    puts_(" index ");
    put_num((long)sc_[1 + 1]);
    puts_(" num ");
    put_hex(sc_[1 + 4]);
    if (x8_pointer) {
        puts_(" x8-end ");
        put_num((long)(sc_[1 + 8] - page_end));
    } else {
        puts_(" x8 ");
        put_hex(sc_[1 + 8]);
    }
    puts_(" x3 ");
    put_hex(sc_[1 + 3]);
    puts_(" x2 ");
    put_hex(sc_[1 + 2]);
    puts_(" x5 ");
    put_hex(sc_[1 + 5]);
    puts_("\n");
    sc_[33] = resume_at;
}

static long checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    unsigned long k = sc_[1 + 1] + 1;  // rounds done in this pass
    if (sc_[33] != (unsigned long)digit_spin_head || k == 0 || k > kDigits) return;
    // After k rounds: the number of the first k - 1 digits, five times it,
    // the k-th byte, its value and class, the flags of its compare with 9.
    unsigned long num = 0;
    for (unsigned long i = 0; i + 1 < k; i++) num = num * 10 + (digits[i] - '0');
    unsigned long c = digits[k - 1], d = c - '0';
    unsigned long nzcv = d < 9 ? 8 : 6;
    unsigned long want[] = {num, num * 5, c, d, d};
    int regs[] = {4, 8, 2, 3, 5};
    int bad = -1;
    for (int r = 0; r < 5 && bad < 0; r++)
        if (sc_[1 + regs[r]] != want[r]) bad = r;
    checks++;
    if ((bad >= 0 || (sc_[34] >> 28 & 15) != nzcv) && mismatches++ == 0) {
        bad_reg = bad >= 0 ? regs[bad] : 31;
        bad_got = bad >= 0 ? sc_[1 + regs[bad]] : sc_[34] >> 28 & 15;
        bad_want = bad >= 0 ? want[bad] : nzcv;
    }
}

int main(void) {
    // Faults: digits up to the hole (`start` bytes before it), the scan's
    // length past it; the last two start with a non-digit or end at the
    // length, and take no fault.
    page_end = (unsigned long)page_before_hole(segv_handler);
    unsigned char* end = (unsigned char*)page_end;
    static const long starts[] = {1, 2, 37, 4095, 4096};
    for (int clang = 0; clang < 2; clang++) {
        long (*scan)(const unsigned char*, long) = clang ? digit_madd_scan : digit_scan;
        load_at = (unsigned long)(clang ? digit_madd_scan_load : digit_scan_load);
        resume_at = (unsigned long)(clang ? digit_madd_scan_recover : digit_scan_recover);
        x8_pointer = clang;
        for (unsigned i = 0; i < sizeof starts / sizeof starts[0]; i++) {
            for (long k = 0; k < starts[i]; k++) end[k - starts[i]] = (unsigned char)('0' + (k * 7 + i) % 10);
            line("after sigreturn nzcv", scan(end - starts[i], 0x10000) >> 28);
        }
        end[-40] = '/';
        line("non-digit nzcv", scan(end - 41, 0x10000) >> 28);
        line("bound nzcv", scan(end - 39, 20) >> 28);
    }
    // Stops: pass after pass over the digits.
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned i = 0; i < kDigits; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        digits[i] = (unsigned char)('0' + (x >> 24) % 10);
    }
    alarm_every(on_alarm, 300);
    unsigned long result = digit_spin(digits, kDigits, 3000);
    alarm_stop();
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
