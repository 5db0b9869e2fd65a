// A switch-dispatch interpreter loop: a small stack machine running a
// program that counts, branches and does arithmetic.
#include "common.h"

enum { PUSH, LOAD, STORE, ADD, SUB, MUL, XOR, SHR, DUP, JNZ, DEC, HALT };

// Operands sit inline after their opcode, and a jump target is an index into this array: JNZ 4
// returns to the LOAD 0 that follows the first four entries. The body runs before the test, so n
// must be at least 1.
static const int64_t code[] = {
    PUSH, 0, STORE, 1,                      // acc = 0
    LOAD, 0,                                // loop: n
    LOAD, 1, ADD, PUSH, 2654435761, MUL,    // (acc + n) * k
    DUP, PUSH, 13, SHR, XOR, STORE, 1,      // acc = v ^ (v >> 13)
    LOAD, 0, DEC, DUP, STORE, 0,            // n -= 1
    JNZ, 4,
    LOAD, 1, HALT,
};

static int64_t __attribute__((noinline)) run(int64_t n) {
    // Variable 0 holds the counter and variable 1 the accumulator. The program never has more than
    // three values on the stack, and none when it jumps back.
    int64_t stack[64], vars[4] = {n, 0, 0, 0};
    int sp = 0;
    long pc = 0;
    for (;;) {
        switch (code[pc++]) {
            case PUSH: stack[sp++] = code[pc++]; break;
            case LOAD: stack[sp++] = vars[code[pc++]]; break;
            case STORE: vars[code[pc++]] = stack[--sp]; break;
            case ADD: sp--; stack[sp - 1] += stack[sp]; break;
            case SUB: sp--; stack[sp - 1] -= stack[sp]; break;
            case MUL: sp--; stack[sp - 1] *= stack[sp]; break;
            case XOR: sp--; stack[sp - 1] ^= stack[sp]; break;
            // The unsigned cast makes the shift fill with zeros even when the product is negative.
            case SHR: sp--; stack[sp - 1] = (int64_t)((uint64_t)stack[sp - 1] >> stack[sp]); break;
            case DUP: stack[sp] = stack[sp - 1]; sp++; break;
            // The condition is popped either way; when it is zero, pc must still step over the
            // target operand.
            case JNZ: if (stack[--sp]) pc = code[pc]; else pc++; break;
            case DEC: stack[sp - 1]--; break;
            case HALT: return stack[sp - 1];
        }
    }
}

int main(int argc, char** argv) {
    long n = work_arg(argc, argv, 3000000);
    report("interp", (uint64_t)run(n));
    return 0;
}
