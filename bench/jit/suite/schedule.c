// The shape of a message schedule: a 64-word array on the stack rebuilt
// from its earlier entries, many times over.
#include "common.h"

#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static uint32_t __attribute__((noinline)) schedule(const uint32_t* block, uint32_t seed) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = block[i] ^ seed;
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t r = 0;
    for (int i = 0; i < 64; i++) r = (r ^ w[i]) * 0x9e3779b1u;
    return r;
}

int main(int argc, char** argv) {
    long reps = work_arg(argc, argv, 600000);
    uint32_t block[16];
    for (int i = 0; i < 16; i++) block[i] = 0x01020304u * (uint32_t)(i + 1);
    uint32_t acc = 0;
    for (long r = 0; r < reps; r++) acc += schedule(block, acc + (uint32_t)r);
    report("schedule", acc);
    return 0;
}
