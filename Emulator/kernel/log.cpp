// The kernel log: a 1 MiB ring of complete lines, fed from per-thread line
// buffers, readable through syslog(2). Lines also go to a sink of the
// embedding application's choosing (none by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Emulator/kernel/fifo.h"
#include "Emulator/kernel/task.h"

namespace {
// Formats messages into a buffer of the calling thread, then moves each finished line to the sink
// and the ring under log_lock; text without a newline waits for that thread's next call.
// sys_syslog serves the ring under the same lock, and log_max_since_clear tells it how much was
// logged since the last clear. die passes its message to die_handler and stderr, then aborts even
// if the handler returns.
constexpr size_t LOG_CAPACITY = 1 << 20;
struct lock log_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
struct fifo log_ring;
bool log_ready = false;
size_t log_max_since_clear = 0;
thread_local char line_buf[16384];
thread_local size_t line_fill = 0;

void default_die_handler(const char* msg) { ziv_printk("%s\n", msg); }

// Called with log_lock held, which guards log_ready. A failed fifo_init is tried again at the next
// call.
void ensure_ring() {
    if (!log_ready) {
        if (fifo_init(&log_ring, LOG_CAPACITY) == 0) log_ready = true;
    }
}
}  // namespace

void (*die_handler)(const char* msg) = default_die_handler;
void (*ziv_log_sink)(const char* line, size_t len) = nullptr;

void ziv_vprintk(const char* fmt, va_list args) {
    size_t room = sizeof(line_buf) - line_fill;
    if (room > 1) {
        int n = vsnprintf(line_buf + line_fill, room, fmt, args);
        // vsnprintf returns the length it wanted, not what it stored: with room 100 and a result
        // of 150, 99 bytes were kept before the terminator.
        if (n > 0) line_fill += (size_t)n < room ? (size_t)n : room - 1;
    }
    lock(&log_lock);
    ensure_ring();
    char* start = line_buf;
    char* nl;
    while ((nl = (char*)memchr(start, '\n', line_fill - (size_t)(start - line_buf))) != nullptr) {
        size_t len = (size_t)(nl - start);
        // The sink runs under log_lock and gets a pointer into line_buf with no terminating zero,
        // so it must go by len and must not log through ziv_vprintk itself.
        if (ziv_log_sink) ziv_log_sink(start, len);
        if (log_ready) {
            size_t put = len + 1 <= LOG_CAPACITY ? len + 1 : LOG_CAPACITY;
            fifo_write(&log_ring, start + (len + 1 - put), put, FIFO_OVERWRITE);
            log_max_since_clear += put;
            if (log_max_since_clear > LOG_CAPACITY) log_max_since_clear = LOG_CAPACITY;
        }
        start = nl + 1;
    }
    size_t rest = line_fill - (size_t)(start - line_buf);
    // The unfinished tail moves to the front: after "ab\ncd", "cd" stays and line_fill is 2. The
    // two areas may overlap, hence memmove.
    memmove(line_buf, start, rest);
    line_fill = rest;
    unlock(&log_lock);
}

void ziv_printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ziv_vprintk(fmt, ap);
    va_end(ap);
}

void die(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    die_handler(buf);
    fprintf(stderr, "kernel: %s\n", buf);
    abort();
}

int64_t sys_syslog(int64_t type, int64_t buf, int64_t len) {
    lock(&log_lock);
    ensure_ring();
    int64_t r;
    // Checked before the casts to size_t below, where -1 would become a huge length.
    if ((type == 2 || type == 3 || type == 4) && len < 0) {
        unlock(&log_lock);
        return -EINVAL;
    }
    switch (type) {
        case 2: {
            size_t n = (size_t)len;
            if (n > fifo_size(&log_ring)) n = fifo_size(&log_ring);
            // malloc(0) may return null, which would look like a lack of memory.
            char* tmp = (char*)malloc(n ? n : 1);
            if (!tmp) {
                r = -ENOMEM;
                break;
            }
            fifo_read(&log_ring, tmp, n, 0);
            r = user_write((uint64_t)buf, tmp, n) ? -EFAULT : (int64_t)n;
            free(tmp);
            break;
        }
        case 3:
        case 4: {
            size_t n = (size_t)len;
            // Bounded by both counts, since reads of type 2 drain the ring without lowering this
            // one: with 500 bytes since the clear, 300 in the ring and len 1000, n is 300.
            if (n > log_max_since_clear) n = log_max_since_clear;
            if (n > fifo_size(&log_ring)) n = fifo_size(&log_ring);
            char* tmp = (char*)malloc(n ? n : 1);
            if (!tmp) {
                r = -ENOMEM;
                break;
            }
            fifo_read(&log_ring, tmp, n, FIFO_PEEK | FIFO_LAST);
            r = user_write((uint64_t)buf, tmp, n) ? -EFAULT : (int64_t)n;
            free(tmp);
            if (type == 4 && r >= 0) {
                log_max_since_clear = 0;
                r = 0;
            }
            break;
        }
        // Clearing resets only the count; the bytes stay in the ring for type 2.
        case 5: log_max_since_clear = 0; r = 0; break;
        case 0:
        case 1:
        case 6:
        case 7:
        case 8: r = 0; break;
        case 9: r = (int64_t)fifo_size(&log_ring); break;
        case 10: r = (int64_t)fifo_capacity(&log_ring); break;
        default: r = -EINVAL;
    }
    unlock(&log_lock);
    return r;
}
