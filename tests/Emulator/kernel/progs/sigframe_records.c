// rt_sigreturn reads the records a handler's frame keeps after its
// registers (the FP/SIMD state and an end marker) and takes a frame whose
// records it cannot read for a bad frame: the process gets SIGSEGV rather
// than going on with registers that may not be the ones it saved.  Each
// case is a child whose handler edits its own frame before returning.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#define FPSIMD 0x46508001u
#define FPSIMD_SIZE 0x210u

static void put(unsigned char* at, uint32_t magic, uint32_t size) {
    memcpy(at, &magic, 4);
    memcpy(at + 4, &size, 4);
}

static const char* const cases[] = {
    "returns as it came",
    "rounding mode changed in the record",
    "FP record's magic wrong",
    "FP record's size wrong",
    "no FP record, the end marker first",
    "a record of unknown kind after the FP record",
    "an end marker with a size",
    "the FP record twice",
    "the FP record moved to run past the area",
};
static int which;

static void handler(int s, siginfo_t* si, void* p) {
    (void)s;
    (void)si;
    unsigned char* r = (unsigned char*)((ucontext_t*)p)->uc_mcontext.__reserved;
    unsigned char* next = r + FPSIMD_SIZE;
    switch (which) {
        case 1: {
            uint32_t fpcr;
            memcpy(&fpcr, r + 12, 4);
            fpcr |= 3u << 22;
            memcpy(r + 12, &fpcr, 4);
            break;
        }
        case 2: put(r, FPSIMD ^ 1, FPSIMD_SIZE); break;
        case 3: put(r, FPSIMD, 16); break;
        case 4: put(r, 0, 0); break;
        case 5: put(next, 0x12345678, 16); put(next + 16, 0, 0); break;
        case 6: put(next, 0, 8); break;
        case 7: put(next, FPSIMD, FPSIMD_SIZE); put(next + FPSIMD_SIZE, 0, 0); break;
        case 8: {
            // Fault records (16 bytes, passed over) up to where an FP
            // record's 0x210 bytes no longer fit in the area's 4096.
            unsigned at = 0;
            for (; at + 512 < 4096; at += 16) put(r + at, 0x45535201, 16);
            put(r + at, FPSIMD, FPSIMD_SIZE);
            break;
        }
    }
}

int main(void) {
    setvbuf(stdout, 0, _IONBF, 0);
    for (which = 0; which < (int)(sizeof cases / sizeof *cases); which++) {
        pid_t child = fork();
        if (child == 0) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_sigaction = handler;
            sa.sa_flags = SA_SIGINFO;
            sigaction(SIGUSR1, &sa, 0);
            raise(SIGUSR1);
            uint64_t fpcr;
            __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
            printf("%s: returned, rounding mode %d\n", cases[which], (int)((fpcr >> 22) & 3));
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) printf("%s: signal %d\n", cases[which], WTERMSIG(status));
    }
    return 0;
}
