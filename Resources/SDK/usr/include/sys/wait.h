/* Waiting for child processes. */
#ifndef _SYS_WAIT_H_
#define _SYS_WAIT_H_

#include <sys/cdefs.h>
#include <sys/types.h>

#define WNOHANG 0x00000001
#define WEXITSTATUS(x) (((x) >> 8) & 0x000000ff)
#define WIFEXITED(x) (((x) & 0177) == 0)
#define WIFSIGNALED(x) (((x) & 0177) != 0177 && ((x) & 0177) != 0)
#define WTERMSIG(x) ((x) & 0177)

__BEGIN_DECLS
pid_t wait(int *status);
pid_t waitpid(pid_t pid, int *status, int options);
__END_DECLS

#endif
