/* General utilities. */
#ifndef _STDLIB_H_
#define _STDLIB_H_

#include <sys/cdefs.h>
#include <sys/types.h>

__BEGIN_DECLS

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1
#define RAND_MAX 0x7fffffff
#ifndef NULL
#define NULL __DARWIN_NULL
#endif

typedef struct { int quot; int rem; } div_t;
typedef struct { long quot; long rem; } ldiv_t;
typedef struct { long long quot; long long rem; } lldiv_t;

#define MB_CUR_MAX 6

void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void *realloc(void *ptr, size_t size);
void *reallocf(void *ptr, size_t size);
void free(void *ptr);
int posix_memalign(void **memptr, size_t alignment, size_t size);

void abort(void) __dead2;
void exit(int status) __dead2;
void _Exit(int status) __dead2;
int atexit(void (*func)(void));

char *getenv(const char *name);
int setenv(const char *name, const char *value, int overwrite);
int unsetenv(const char *name);
int system(const char *command);

int atoi(const char *s);
long atol(const char *s);
long long atoll(const char *s);
double atof(const char *s);
long strtol(const char *__restrict s, char **__restrict end, int base);
long long strtoll(const char *__restrict s, char **__restrict end, int base);
unsigned long strtoul(const char *__restrict s, char **__restrict end, int base);
unsigned long long strtoull(const char *__restrict s, char **__restrict end, int base);
double strtod(const char *__restrict s, char **__restrict end);
float strtof(const char *__restrict s, char **__restrict end);

int abs(int j) __pure2;
long labs(long j) __pure2;
long long llabs(long long j);
div_t div(int numer, int denom) __pure2;
ldiv_t ldiv(long numer, long denom) __pure2;
lldiv_t lldiv(long long numer, long long denom);
long double strtold(const char *__restrict s, char **__restrict end);
int at_quick_exit(void (*func)(void));
void quick_exit(int status) __dead2;
void *aligned_alloc(size_t alignment, size_t size);

int mblen(const char *s, size_t n);
size_t mbstowcs(wchar_t *__restrict dst, const char *__restrict src, size_t n);
int mbtowc(wchar_t *__restrict pwc, const char *__restrict s, size_t n);
size_t wcstombs(char *__restrict dst, const wchar_t *__restrict src, size_t n);
int wctomb(char *s, wchar_t wc);

int rand(void);
void srand(unsigned seed);
long random(void);
void srandom(unsigned seed);
uint32_t arc4random(void);
uint32_t arc4random_uniform(uint32_t upper_bound);
void arc4random_buf(void *buf, size_t nbytes);

void qsort(void *base, size_t count, size_t width, int (*compare)(const void *, const void *));
void *bsearch(const void *key, const void *base, size_t count, size_t width,
              int (*compare)(const void *, const void *));
char *realpath(const char *__restrict path, char *__restrict resolved);
char *mkdtemp(char *path);
int mkstemp(char *path);

__END_DECLS

#endif
