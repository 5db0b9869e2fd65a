// A timer's signals stop a table CRC loop (byte load, index, table load,
// fold, compare and branch back, as compilers lay out the byte-wise
// CRC-32, or with the compare at the loop's head) that runs over a buffer
// pass after pass, and the handler checks
// the state the signal frame holds: stopped at the loop's head after k
// bytes of a pass, the index, the byte, the table entry, the CRC and the
// flags must be what k rounds of the same loop leave from the CRC the pass
// began with.  Stops anywhere else, or before a pass's first byte, are not
// checked.  Each loop starts a line of 32 bytes (64 for the one tested at
// its head), so that it never runs across a page of code.
#include "rt.h"
RT_START

enum { kBytes = 8192 };

unsigned int crc_table[256];
unsigned char crc_bytes[kBytes];
unsigned int pass_crc;

// crc_spin(x0 bytes, x1 length, x2 passes, x3 table): the CRC of `passes`
// runs over the bytes from ~0, stored in pass_crc before each pass; the
// flags at the byte load are those of cmp x2, x1 with x2 the bytes done.
__asm__(".text\n"
        ".global crc_spin\ncrc_spin:\n mov x10, x2\n mov x4, x3\n mov w5, #-1\n adrp x9, pass_crc\n"
        " add x9, x9, :lo12:pass_crc\n"
        "2: str w5, [x9]\n mov x2, #0\n"
        ".balign 32\n.global crc_spin_head\ncrc_spin_head:\n"
        "1: ldrb w7, [x0, x2]\n add x2, x2, #1\n eor w3, w7, w5\n and x3, x3, #0xff\n ldr w3, [x4, x3, lsl #2]\n"
        " eor w5, w3, w5, lsr #8\n cmp x2, x1\n b.ne 1b\n"
        " subs x10, x10, #1\n b.ne 2b\n mov w0, w5\n ret\n"
        // The same loop tested at its head, the body a branch back to it.
        ".global crc_spin_top\ncrc_spin_top:\n mov x10, x2\n mov x4, x3\n mov w5, #-1\n adrp x9, pass_crc\n"
        " add x9, x9, :lo12:pass_crc\n"
        "2: str w5, [x9]\n mov x2, #0\n"
        ".balign 64\n.global crc_spin_top_test\ncrc_spin_top_test:\n3: cmp x2, x1\n b.ne 1f\n subs x10, x10, #1\n b.ne 2b\n mov w0, w5\n ret\n"
        ".global crc_spin_top_head\ncrc_spin_top_head:\n"
        "1: ldrb w7, [x0, x2]\n add x2, x2, #1\n eor w3, w7, w5\n and x3, x3, #0xff\n ldr w3, [x4, x3, lsl #2]\n"
        " eor w5, w3, w5, lsr #8\n b 3b\n");

unsigned int crc_spin(const unsigned char* bytes, long length, long passes, const unsigned int* table),
    crc_spin_top(const unsigned char* bytes, long length, long passes, const unsigned int* table);
void crc_spin_head(void), crc_spin_top_head(void);

static long checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);  // x0-x30 at 1..31, pc at 33, pstate at 34
    unsigned long k = sc_[1 + 2];
    if ((sc_[33] != (unsigned long)crc_spin_head && sc_[33] != (unsigned long)crc_spin_top_head) || k == 0 ||
        k >= kBytes)
        return;
    unsigned int c = pass_crc, entry = 0;
    unsigned char b = 0;
    for (unsigned long i = 0; i < k; i++) {
        b = crc_bytes[i];
        entry = crc_table[(b ^ c) & 0xff];
        c = entry ^ (c >> 8);
    }
    checks++;
    // The flags of cmp x2, x1 with x2 below the length: negative, a borrow.
    unsigned long nzcv = sc_[34] >> 28 & 15;
    int bad = sc_[1 + 5] != c ? 5 : sc_[1 + 3] != entry ? 3 : sc_[1 + 7] != b ? 7 : nzcv != 8 ? 31 : -1;
    if (bad >= 0 && mismatches++ == 0) {
        bad_reg = bad;
        bad_got = bad == 31 ? nzcv : sc_[1 + bad];
        bad_want = bad == 5 ? c : bad == 3 ? entry : bad == 7 ? b : 8;
    }
}

int main(void) {
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned i = 0; i < kBytes; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        crc_bytes[i] = (unsigned char)(x >> 24);
    }
    // Every 300 microseconds, until the loop ends.
    alarm_every(on_alarm, 300);
    unsigned long result = crc_spin(crc_bytes, kBytes, 3000, crc_table);
    result = result << 32 | crc_spin_top(crc_bytes, kBytes, 3000, crc_table);
    alarm_stop();
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
