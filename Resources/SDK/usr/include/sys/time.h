/* Time of day. */
#ifndef _SYS_TIME_H_
#define _SYS_TIME_H_

#include <sys/cdefs.h>
#include <sys/types.h>
#include <time.h>

struct timeval {
  time_t tv_sec;
  suseconds_t tv_usec;
};

struct timezone {
  int tz_minuteswest;
  int tz_dsttime;
};

__BEGIN_DECLS
int gettimeofday(struct timeval *__restrict tp, void *__restrict tzp);
__END_DECLS

#endif
