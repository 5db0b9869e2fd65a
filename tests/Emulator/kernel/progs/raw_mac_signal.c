// A timer's signals stop a multiply-accumulate loop (a row of a schoolbook
// multiplication: two loads, the 128-bit product plus the loaded word and
// the carry word, the store of the low word, the index step, the compare
// and the branch back) that runs over long arrays pass after pass, and the
// handler checks the state the signal frame holds: stopped at the loop's
// head after k words of a pass, the index, the loaded words, the product
// words, the carry word, the flags and the words stored must be what k
// rounds of the same loop leave from the carry the pass began with.  Stops
// anywhere else, or before a pass's first word, are not checked.  A pass
// is longer than two runs of the loop between its periodic leaves, so
// stops come after one leave and after two, the run between restarted
// from a round done.
#include "rt.h"
RT_START

enum { kWords = 9000 };

unsigned long mac_a[kWords], mac_t[kWords], mac_out[kWords];
unsigned long pass_carry;

// mac_spin(x0 a, x1 bytes, x2 passes, x3 t, x4 out, x5 multiplier): the
// carry of each pass is the last one's, stored in pass_carry before it.
__asm__(".text\n"
        ".global mac_spin\nmac_spin:\n mov x10, x2\n mov x9, x3\n mov x12, x4\n mov x6, x5\n mov x3, #0\n"
        " adrp x13, pass_carry\n add x13, x13, :lo12:pass_carry\n"
        "2: str x3, [x13]\n mov x2, #0\n"
        ".balign 64\n.global mac_spin_head\nmac_spin_head:\n"
        "1: ldr x7, [x0, x2]\n ldr x4, [x9, x2]\n mul x8, x6, x7\n umulh x7, x6, x7\n adds x8, x8, x4\n"
        " cinc x7, x7, cs\n adds x8, x8, x3\n str x8, [x12, x2]\n add x2, x2, #8\n cinc x3, x7, cs\n"
        " cmp x2, x1\n b.ne 1b\n"
        " subs x10, x10, #1\n b.ne 2b\n mov x0, x3\n ret\n");

unsigned long mac_spin(const unsigned long* a, long bytes, long passes, const unsigned long* t, unsigned long* out,
                       unsigned long multiplier);
void mac_spin_head(void);

static const unsigned long kMultiplier = 0xfffffffffffffff3ul;
static long checks, checks_past, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);  // x0-x30 at 1..31, pc at 33, pstate at 34
    unsigned long k = sc_[1 + 2] / 8;
    if (sc_[33] != (unsigned long)mac_spin_head || k == 0 || k >= kWords) return;
    // The rounds are worked out on from the last stop's where it was of the
    // same carry and no further on: a handler that worked out every stop's
    // k rounds anew took longer than the timer's period in a slow build
    // (under the sanitizers), so the next signal came as it returned and
    // the loop hardly went on (a quarter of an hour for what takes seconds).
    static unsigned long done_carry, done_k, done_c, done_lo, done_hi, done_w;
    unsigned long c = pass_carry, lo = 0, hi = 0, w = 0, from = 0;
    if (done_k && done_carry == pass_carry && done_k <= k) {
        from = done_k;
        c = done_c;
        lo = done_lo;
        hi = done_hi;
        w = done_w;
    }
    for (unsigned long i = from; i < k; i++) {
        unsigned __int128 p = (unsigned __int128)kMultiplier * mac_a[i];
        lo = (unsigned long)p;
        hi = (unsigned long)(p >> 64);
        w = mac_t[i];
        lo += w;
        hi += lo < w;
        lo += c;
        c = hi + (lo < c);
    }
    done_carry = pass_carry;
    done_k = k;
    done_c = c;
    done_lo = lo;
    done_hi = hi;
    done_w = w;
    checks++;
    checks_past += k > 4096;
    // The flags of cmp x2, x1 with x2 below the length: negative, a borrow.
    unsigned long nzcv = sc_[34] >> 28 & 15;
    int bad = sc_[1 + 3] != c ? 3 : sc_[1 + 8] != lo ? 8 : sc_[1 + 7] != hi ? 7 : sc_[1 + 4] != w ? 4
              : mac_out[k - 1] != lo ? 30 : nzcv != 8 ? 31 : -1;
    if (bad >= 0 && mismatches++ == 0) {
        bad_reg = bad;
        bad_got = bad == 31 ? nzcv : bad == 30 ? mac_out[k - 1] : sc_[1 + bad];
        bad_want = bad == 3 ? c : bad == 8 || bad == 30 ? lo : bad == 7 ? hi : bad == 4 ? w : 8;
    }
}

int main(void) {
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned i = 0; i < kWords; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        mac_a[i] = x;
        mac_t[i] = i % 5 == 0 ? ~0ul : x * 0x100000001b3ul;
    }
    // Every 300 microseconds, until the loop ends.
    alarm_every(on_alarm, 300);
    unsigned long result = mac_spin(mac_a, kWords * 8, 2000, mac_t, mac_out, kMultiplier);
    alarm_stop();
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    line("checked stops past a pass's first 4096 words", checks_past > 0);
    return 0;
}
