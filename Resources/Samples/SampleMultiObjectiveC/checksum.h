#ifndef SMO_CHECKSUM_H
#define SMO_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>

// Adler-32 of a byte range.
uint32_t smo_checksum(const void *data, size_t length);

#endif
