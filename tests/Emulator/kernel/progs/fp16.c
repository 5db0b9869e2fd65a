// Half precision found by feature detection, as programs and libraries
// find it: the auxiliary vector's HWCAP bits and the ID register read with
// MRS; then a few half-precision computations in the forms the compiler
// emits for _Float16 once the extension is enabled.
#include <stdio.h>
#include <sys/auxv.h>

__attribute__((target("arch=armv8.2-a+fp16"), noinline)) static void compute(const _Float16* in, int n) {
    _Float16 sum = 0, prod = 1;
    for (int i = 0; i < n; i++) {
        sum += in[i];
        prod *= in[i] / (_Float16)3;
    }
    _Float16 fma = __builtin_fmaf16(in[0], in[1], in[2]);
    _Float16 v[8];
    for (int i = 0; i < 8; i++) v[i] = in[i] * in[(i + 3) % n] - in[(i + 5) % n];
    unsigned short bits[4];
    __builtin_memcpy(&bits[0], &sum, 2);
    __builtin_memcpy(&bits[1], &prod, 2);
    __builtin_memcpy(&bits[2], &fma, 2);
    __builtin_memcpy(&bits[3], &v[7], 2);
    printf("sum %.6g prod %.6g fma %.6g v7 %.6g bits %04x %04x %04x %04x int %d\n", (double)sum, (double)prod,
           (double)fma, (double)v[7], bits[0], bits[1], bits[2], bits[3], (int)(in[3] * (_Float16)100));
}

int main(void) {
    unsigned long hw = getauxval(AT_HWCAP), pfr0;
    __asm__ volatile("mrs %0, ID_AA64PFR0_EL1" : "=r"(pfr0));
    int fp = (int)((pfr0 >> 16) & 15), simd = (int)((pfr0 >> 20) & 15);
    printf("fphp %d asimdhp %d pfr0 fp %d advsimd %d\n", !!(hw & HWCAP_FPHP), !!(hw & HWCAP_ASIMDHP), fp, simd);
    if (!(hw & HWCAP_FPHP) || fp != 1) return 1;
    static const _Float16 in[8] = {1.5f16, -2.25f16, 1000.f16, 0.1f16, 6500.f16, 6.1e-5f16, -0.f16, 3.f16};
    compute(in, 8);
    return 0;
}
