// Byte-wise work: a table-driven CRC-32 over a text buffer, then parsing it
// back as comma-separated decimal numbers and words.
#include "common.h"

static uint32_t table[256];
static char text[1 << 20];

int main(int argc, char** argv) {
    long passes = work_arg(argc, argv, 20);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    size_t len = 0;
    uint64_t x = 12345;
    // The margin of 32 bytes matches the limit given to snprintf. The longest entry is an 8-digit
    // number with ",alpha;", 15 characters, so nothing is truncated and the returned length is
    // what was stored.
    while (len < sizeof text - 32) {
        x = x * 6364136223846793005ull + 1;
        len += (size_t)snprintf(text + len, 32, "%llu,%s;", (unsigned long long)(x >> 40),
                                (x >> 20) & 1 ? "alpha" : "be");
    }
    uint64_t acc = 0;
    for (long p = 0; p < passes; p++) {
        // The start value changes with the pass, so each pass checksums the same text differently.
        uint32_t crc = ~(uint32_t)p;
        for (size_t i = 0; i < len; i++) crc = table[(crc ^ (unsigned char)text[i]) & 0xff] ^ (crc >> 8);
        acc = acc * 33 + ~crc;
        uint64_t num = 0, sum = 0, words = 0;
        // Digits build num until a comma adds it to sum. For "12,be;" sum gains 12, then 2 for b
        // and 1 for e, giving 15, and words gains 1.
        for (size_t i = 0; i < len; i++) {
            unsigned char ch = (unsigned char)text[i];
            if (ch >= '0' && ch <= '9') num = num * 10 + (ch - '0');
            else if (ch == ',') { sum += num; num = 0; }
            else if (ch == ';') words++;
            else if (ch >= 'a' && ch <= 'z') sum += ch & 3;
        }
        acc ^= sum + words;
    }
    report("parse", acc);
    return 0;
}
