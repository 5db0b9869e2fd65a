// Byte ring buffer (kernel log, terminals).
#pragma once

#include <cstddef>

enum {
    FIFO_OVERWRITE = 1,  // fifo_write: drop the oldest bytes to make room
    FIFO_PEEK = 1,       // fifo_read: do not consume
    FIFO_LAST = 2,       // fifo_read: read the newest bytes (with FIFO_PEEK)
};

struct fifo {
    char* buf;
    size_t capacity;
    size_t size;
    size_t start;
};

// 0, or -ENOMEM when the buffer cannot be allocated.
int fifo_init(struct fifo* f, size_t capacity);
void fifo_destroy(struct fifo* f);
size_t fifo_capacity(struct fifo* f);
size_t fifo_size(struct fifo* f);
size_t fifo_remaining(struct fifo* f);
void fifo_flush(struct fifo* f);
// 0 written; 1 when there is no room (and no FIFO_OVERWRITE) or len > capacity.
int fifo_write(struct fifo* f, const void* data, size_t len, int flags);
// 0 read; 1 when fewer than len bytes are stored.
int fifo_read(struct fifo* f, void* buf, size_t len, int flags);
