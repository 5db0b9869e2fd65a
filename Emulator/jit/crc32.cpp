/*
 * Advances a running CRC by the low bytes of data, using lookup tables built once on the first
 * call; acc is not inverted on entry or return.
 */
#include <cstdint>

#include "Emulator/jit/cpu.h"

// Bit-reflected CRC32 (0xEDB88320) and CRC32C (0x82F63B78), byte tables.
static uint32_t table_for(uint32_t poly, unsigned i) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    return c;
}

struct CrcTables {
    uint32_t t[2][256];
    CrcTables() {
        for (unsigned i = 0; i < 256; i++) {
            t[0][i] = table_for(0xEDB88320u, i);
            t[1][i] = table_for(0x82F63B78u, i);
        }
    }
};

GADGET_CC uint32_t crc32_update(uint32_t acc, uint64_t data, unsigned bytes, bool castagnoli) {
    static const CrcTables tables;
    const uint32_t* t = tables.t[castagnoli ? 1 : 0];
    // Takes the least significant byte first; bytes must not exceed 8, as shifting data by 64 is
    // undefined.
    for (unsigned i = 0; i < bytes; i++) acc = (acc >> 8) ^ t[(acc ^ (uint8_t)(data >> (8 * i))) & 0xff];
    return acc;
}
