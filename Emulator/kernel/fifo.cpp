/*
 * Keeps bytes in a fixed-size ring: start indexes the oldest byte, size counts those stored, and
 * the write position is derived from both. Transfers are all or nothing and take no lock.
 */
#include "Emulator/kernel/fifo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int fifo_init(struct fifo* f, size_t capacity) {
    // malloc(0) may return null, which would look like a failed allocation.
    f->buf = static_cast<char*>(malloc(capacity ? capacity : 1));
    f->capacity = f->buf ? capacity : 0;
    f->size = 0;
    f->start = 0;
    return f->buf ? 0 : -ENOMEM;
}

void fifo_destroy(struct fifo* f) {
    free(f->buf);
    f->buf = nullptr;
    f->capacity = f->size = f->start = 0;
}

size_t fifo_capacity(struct fifo* f) { return f->capacity; }
size_t fifo_size(struct fifo* f) { return f->size; }
size_t fifo_remaining(struct fifo* f) { return f->capacity - f->size; }
void fifo_flush(struct fifo* f) { f->size = 0; }

int fifo_write(struct fifo* f, const void* data, size_t len, int flags) {
    if (len > f->capacity) return 1;
    if (fifo_remaining(f) < len) {
        if (!(flags & FIFO_OVERWRITE)) return 1;
        // With capacity 8, size 6 and len 4, drop is 2, leaving exactly room for len.
        size_t drop = len + f->size - f->capacity;
        f->start = (f->start + drop) % f->capacity;
        f->size -= drop;
    }
    // With zero capacity only len 0 gets here; returning avoids a modulo by zero below.
    if (len == 0) return 0;
    size_t pos = (f->start + f->size) % f->capacity;
    size_t first = len < f->capacity - pos ? len : f->capacity - pos;
    memcpy(f->buf + pos, data, first);
    memcpy(f->buf, static_cast<const char*>(data) + first, len - first);
    f->size += len;
    return 0;
}

int fifo_read(struct fifo* f, void* buf, size_t len, int flags) {
    if (f->size < len) return 1;
    if (len == 0) return 0;
    size_t pos = f->start;
    if (flags & FIFO_LAST) pos = (f->start + f->size - len) % f->capacity;
    // With capacity 8, pos 6 and len 5, two bytes come from the tail and three from index 0.
    size_t first = len < f->capacity - pos ? len : f->capacity - pos;
    memcpy(buf, f->buf + pos, first);
    memcpy(static_cast<char*>(buf) + first, f->buf, len - first);
    if (!(flags & FIFO_PEEK)) {
        f->size -= len;
        f->start = (pos + len) % f->capacity;
    }
    return 0;
}
