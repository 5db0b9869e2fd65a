// glibc's optimised string and memory routines over many sizes and
// alignments: memcpy, memset, strlen, strchr, memcmp.
#include <string.h>

#include "common.h"

// Folds what each routine returns, or a byte it wrote, into acc, which is reported at the end. The
// largest case, n just under 65536 at offset 15 plus the terminator, stays inside the 70000 bytes.
static char src[70000], dst[70000];

int main(int argc, char** argv) {
    long reps = work_arg(argc, argv, 1000);
    for (size_t i = 0; i < sizeof src; i++) src[i] = (char)('a' + (i * 7 + i / 13) % 26);
    uint64_t acc = 0;
    for (long r = 0; r < reps; r++) {
        for (size_t n = 1; n < 65536; n = n * 3 / 2 + 1) {
            size_t off = (size_t)(r + n) & 15;
            memcpy(dst + off, src + (n & 7), n);
            dst[off + n] = 0;
            acc += strlen(dst + off);
            const char* p = strchr(dst + off, 'z' - (int)(n % 5));
            acc += p ? (uint64_t)(p - dst) : 1;
            // The copy is still intact here, so memcmp gives 0; the memset below overwrites its
            // first half.
            acc += (uint64_t)memcmp(dst + off, src + (n & 7), n) + 3;
            memset(dst + off, (int)n, n / 2);
            acc = acc * 31 + (unsigned char)dst[off + n / 3];
        }
    }
    report("strings", acc);
    return 0;
}
