// Sort of 2 million 32-bit integers (introsort-style quicksort with
// insertion sort for short runs), then a checksum of the result.
#include "rt.h"

#ifndef SCALE
#define SCALE 1
#endif
#define N (2000000 / SCALE)
static uint32_t a[N];

// Both bounds are inclusive, and an empty or one-element range is left untouched. The index j is
// signed because it can fall to lo - 1, which is -1 when lo is 0.
static void insertion(uint32_t* v, long lo, long hi) {
    for (long i = lo + 1; i <= hi; i++) {
        uint32_t k = v[i];
        long j = i - 1;
        while (j >= lo && v[j] > k) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = k;
    }
}

static void quick(uint32_t* v, long lo, long hi) {
    while (hi - lo > 16) {
        long mid = lo + (hi - lo) / 2;
        // The pivot is kept by value because the swaps below may move the element it came from.
        // Being a value present in the range, it stops both scans before they leave it.
        uint32_t p = v[mid];
        if (v[lo] > p) p = v[lo] < v[hi] ? (v[hi] < p ? v[hi] : p) : p;
        long i = lo, j = hi;
        while (i <= j) {
            while (v[i] < p) i++;
            while (v[j] > p) j--;
            if (i <= j) {
                uint32_t t = v[i];
                v[i] = v[j];
                v[j] = t;
                i++;
                j--;
            }
        }
        // Recursing only into the smaller part and looping on the larger keeps the stack depth
        // logarithmic in N.
        if (j - lo < hi - i) {
            quick(v, lo, j);
            lo = i;
        } else {
            quick(v, i, hi);
            hi = j;
        }
    }
    insertion(v, lo, hi);
}

int bench_main(void) {
    uint64_t x = 88172645463325252ul;
    for (long i = 0; i < N; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        a[i] = (uint32_t)x;
    }
    quick(a, 0, N - 1);
    uint64_t h = 0;
    for (long i = 0; i < N; i++) {
        if (i && a[i - 1] > a[i]) h = ~0ul;
        h = h * 31 + a[i];
    }
    put_hex(h);
    return 0;
}
