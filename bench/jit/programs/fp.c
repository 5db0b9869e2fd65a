// Floating-point kernel: a dense matrix multiply and an n-body style
// integration in double precision; prints the bits of the result.
#include "rt.h"

#ifndef SCALE
#define SCALE 1
#endif
// WORK multiplies the repetitions and steps (the suite runs more of them so
// that start-up stays small against the work).
#ifndef WORK
#define WORK 1
#endif
#define M (SCALE > 1 ? 48 : 160)
static double A[M][M], B[M][M], C[M][M];

static double my_sqrt(double v) {
#if defined(__aarch64__)
    double r;
    __asm__("fsqrt %d0, %d1" : "=w"(r) : "w"(v));
    return r;
#else
    double r;
    __asm__("sqrtsd %1, %0" : "=x"(r) : "x"(v));
    return r;
#endif
}

int bench_main(void) {
    for (int i = 0; i < M; i++)
        for (int j = 0; j < M; j++) {
            A[i][j] = (double)((i * 7 + j * 3) % 17) / 7.0 - 1.0;
            B[i][j] = (double)((i * 5 + j * 11) % 13) / 5.0 + 0.25;
        }
    for (int rep = 0; rep < 3 * WORK; rep++)
        for (int i = 0; i < M; i++)
            for (int j = 0; j < M; j++) {
                double s = 0;
                for (int k = 0; k < M; k++) s += A[i][k] * B[k][j];
                C[i][j] = s + C[i][j] * 0.5;
            }
    double px[64], py[64], vx[64], vy[64];
    for (int i = 0; i < 64; i++) {
        px[i] = (double)(i % 8);
        py[i] = (double)(i / 8);
        vx[i] = vy[i] = 0;
    }
    for (int step = 0; step < 200 * WORK / SCALE + 1; step++) {
        for (int i = 0; i < 64; i++) {
            double ax = 0, ay = 0;
            for (int j = 0; j < 64; j++) {
                if (i == j) continue;
                double dx = px[j] - px[i], dy = py[j] - py[i];
                double d2 = dx * dx + dy * dy + 0.01;
                double inv = 1.0 / (d2 * my_sqrt(d2));
                ax += dx * inv;
                ay += dy * inv;
            }
            vx[i] += ax * 0.001;
            vy[i] += ay * 0.001;
        }
        for (int i = 0; i < 64; i++) {
            px[i] += vx[i] * 0.001;
            py[i] += vy[i] * 0.001;
        }
    }
    double acc = 0;
    for (int i = 0; i < M; i++) acc += C[i][i] + C[i][M - 1 - i];
    for (int i = 0; i < 64; i++) acc += px[i] * 0.5 + py[i];
    uint64_t bits;
    __builtin_memcpy(&bits, &acc, 8);
    put_hex(bits);
    return 0;
}
