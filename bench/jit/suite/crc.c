// A byte-wise CRC-32 (the reflected 0xedb88320 polynomial, one table
// lookup per byte), as archivers and network code check their data, over
// a pseudo-random buffer.
#include "common.h"

int main(int argc, char** argv) {
    long passes = work_arg(argc, argv, 400);
    static uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    static unsigned char buf[1 << 18];
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < sizeof buf; i++) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        buf[i] = (unsigned char)(x >> 24);
    }
    uint32_t crc = 0xffffffffu;
    for (long p = 0; p < passes; p++)
        for (size_t i = 0; i < sizeof buf; i++) crc = table[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
    report("crc", crc ^ 0xffffffffu);
    return 0;
}
