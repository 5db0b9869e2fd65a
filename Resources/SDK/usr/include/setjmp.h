/* Non-local jumps. */
#ifndef _SETJMP_H_
#define _SETJMP_H_

#include <sys/cdefs.h>

typedef int jmp_buf[(14 + 8 + 2) * 2];
typedef int sigjmp_buf[(14 + 8 + 2) * 2 + 1];

__BEGIN_DECLS
int setjmp(jmp_buf env) __attribute__((returns_twice));
void longjmp(jmp_buf env, int val) __dead2;
int sigsetjmp(sigjmp_buf env, int savemask) __attribute__((returns_twice));
void siglongjmp(sigjmp_buf env, int val) __dead2;
__END_DECLS

#endif
