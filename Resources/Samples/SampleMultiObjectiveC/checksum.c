/*
 * Computes an Adler-32 checksum from two running sums, both kept modulo 65521.
 */
#include "checksum.h"

uint32_t smo_checksum(const void *data, size_t length) {
  const unsigned char *bytes = data;
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < length; i++) {
    a = (a + bytes[i]) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}
