// Integer hashing over 16 MiB: fill a buffer with a xorshift stream, then
// mix it with an FNV-1a / murmur-style 64-bit hash, several passes.
#include "rt.h"

#ifndef SCALE
#define SCALE 1
#endif
// WORK multiplies the number of passes (the suite runs more of them so that
// start-up stays small against the work).
#ifndef WORK
#define WORK 1
#endif
static unsigned char buf[(16 << 20) / SCALE];

int bench_main(void) {
    uint64_t x = 0x9e3779b97f4a7c15ul;
    uint64_t* w = (uint64_t*)buf;
    for (size_t i = 0; i < sizeof buf / 8; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w[i] = x;
    }
    uint64_t h = 0xcbf29ce484222325ul;
    for (int pass = 0; pass < 4 * WORK; pass++) {
        for (size_t i = 0; i < sizeof buf; i++) {
            h ^= buf[i];
            h *= 0x100000001b3ul;
        }
        for (size_t i = 0; i < sizeof buf / 8; i++) {
            uint64_t k = w[i] * 0xc6a4a7935bd1e995ul;
            k ^= k >> 47;
            h = (h ^ k) * 0xc6a4a7935bd1e995ul;
        }
    }
    put_hex(h);
    return 0;
}
