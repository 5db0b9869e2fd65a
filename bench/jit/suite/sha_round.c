// The shape of a SHA-256 compression round: 32-bit rotates, xors, ands and
// adds on eight working variables kept in registers.
#include "common.h"

#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

int main(int argc, char** argv) {
    long rounds = work_arg(argc, argv, 48000000);
    uint32_t a = 0x6a09e667, b = 0xbb67ae85, c = 0x3c6ef372, d = 0xa54ff53a;
    uint32_t e = 0x510e527f, f = 0x9b05688c, g = 0x1f83d9ab, h = 0x5be0cd19;
    uint32_t w = 0x428a2f98;
    for (long i = 0; i < rounds; i++) {
        uint32_t s1 = ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + s1 + ch + w + (uint32_t)i;
        uint32_t s0 = ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        h = g; g = f; f = e; e = d + t1;
        d = c; c = b; b = a; a = t1 + t2;
        w = ROR(w, 7) ^ (w >> 3) ^ t1;
    }
    report("sha_round", ((uint64_t)(a ^ c ^ e ^ g) << 32) | (b ^ d ^ f ^ h));
    return 0;
}
