// Bignum arithmetic: schoolbook multiplication of 2048-bit numbers with
// 64x64->128-bit products and carry chains, reduced by truncation.
#include "common.h"

#define L 32

static void __attribute__((noinline)) mul(const uint64_t* a, const uint64_t* b, uint64_t* r) {
    // The product is built in a separate array because main passes one of the inputs as r.
    uint64_t t[2 * L] = {0};
    for (int i = 0; i < L; i++) {
        unsigned __int128 carry = 0;
        for (int j = 0; j < L; j++) {
            // This sum cannot overflow: (2^64 - 1)^2 plus two further terms of at most 2^64 - 1 is
            // exactly 2^128 - 1.
            unsigned __int128 p = (unsigned __int128)a[i] * b[j] + t[i + j] + (uint64_t)carry;
            t[i + j] = (uint64_t)p;
            carry = p >> 64;
        }
        // Plain assignment is enough, as earlier rows reached no higher than t[i + L - 1].
        t[i + L] = (uint64_t)carry;
    }
    // The high 32 words are folded into the low 32 with XOR.
    for (int i = 0; i < L; i++) r[i] = t[i] ^ t[i + L];
}

int main(int argc, char** argv) {
    long reps = work_arg(argc, argv, 60000);
    uint64_t a[L], b[L];
    uint64_t x = 0x243f6a8885a308d3ull;
    for (int i = 0; i < L; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull; a[i] = x;
        x = x * 6364136223846793005ull + 1442695040888963407ull; b[i] = x;
    }
    for (long r = 0; r < reps; r++) mul(a, b, (r & 1) ? a : b);
    uint64_t h = 0;
    for (int i = 0; i < L; i++) h = (h ^ a[i] ^ b[i]) * 0x100000001b3ull;
    report("bignum", h);
    return 0;
}
