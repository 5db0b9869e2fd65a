// Writes the suite's input files: N bytes of compressible pseudo-random
// text ("text N"), N lines of pseudo-random words ("lines N"), or N bytes
// that do not compress ("random N").
#include <string.h>

#include "common.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    long n = atol(argv[2]);
    // The fixed seed makes the output depend on the arguments alone.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    static const char* words[] = {"tweak", "hook", "dylib", "substrate", "preference", "bundle", "theos",
                                  "logos", "class", "method", "springboard", "daemon", "plist", "sandbox"};
    if (strcmp(argv[1], "lines") == 0) {
        for (long i = 0; i < n; i++) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            // The shift by 44 leaves a 20-bit number, so it stays below 1048576.
            printf("%s-%llu %s\n", words[x % 14], (unsigned long long)(x >> 44), words[(x >> 8) % 14]);
        }
        return 0;
    }
    if (strcmp(argv[1], "random") == 0) {
        static unsigned char buf[1 << 16];
        for (long done = 0; done < n;) {
            size_t l = sizeof buf;
            // The last chunk is cut so that exactly n bytes are written.
            if ((long)l > n - done) l = (size_t)(n - done);
            for (size_t i = 0; i < l; i++) {
                x ^= x << 13; x ^= x >> 7; x ^= x << 17;
                buf[i] = (unsigned char)(x >> 32);
            }
            fwrite(buf, 1, l, stdout);
            done += (long)l;
        }
        return 0;
    }
    // A kind other than "lines" or "random" ends up here and produces text.
    long done = 0;
    while (done < n) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        const char* w = words[x % 14];
        size_t l = strlen(w);
        // Each turn writes l bytes and one separator, so the last word is clipped to end at
        // exactly n. With 3 bytes left, "hook" becomes "ho" plus a separator; with 1 left, only
        // the separator is written.
        if ((long)l + 1 > n - done) l = (size_t)(n - done - 1);
        fwrite(w, 1, l, stdout);
        putchar((x >> 32) % 9 ? ' ' : '\n');
        done += (long)l + 1;
    }
    return 0;
}
