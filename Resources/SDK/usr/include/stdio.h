/* Standard input and output. */
#ifndef _STDIO_H_
#define _STDIO_H_

#include <sys/cdefs.h>
#include <sys/types.h>
#include <stdarg.h>

__BEGIN_DECLS

typedef struct __sFILE FILE;
typedef off_t fpos_t;

extern FILE *__stdinp;
extern FILE *__stdoutp;
extern FILE *__stderrp;
#define stdin __stdinp
#define stdout __stdoutp
#define stderr __stderrp

#define EOF (-1)
#define BUFSIZ 1024
#define FILENAME_MAX 1024
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2

FILE *fopen(const char *__restrict path, const char *__restrict mode);
FILE *fdopen(int fd, const char *mode);
FILE *freopen(const char *__restrict path, const char *__restrict mode, FILE *__restrict stream);
int fclose(FILE *stream);
int fflush(FILE *stream);
size_t fread(void *__restrict ptr, size_t size, size_t count, FILE *__restrict stream);
size_t fwrite(const void *__restrict ptr, size_t size, size_t count, FILE *__restrict stream);
int fseek(FILE *stream, long offset, int whence);
long ftell(FILE *stream);
int fseeko(FILE *stream, off_t offset, int whence);
off_t ftello(FILE *stream);
void rewind(FILE *stream);
int feof(FILE *stream);
int ferror(FILE *stream);
void clearerr(FILE *stream);
int fileno(FILE *stream);
int setvbuf(FILE *__restrict stream, char *__restrict buf, int mode, size_t size);

int fgetc(FILE *stream);
int getc(FILE *stream);
int getchar(void);
char *fgets(char *__restrict s, int n, FILE *__restrict stream);
int fputc(int c, FILE *stream);
int putc(int c, FILE *stream);
int putchar(int c);
int fputs(const char *__restrict s, FILE *__restrict stream);
int puts(const char *s);
int ungetc(int c, FILE *stream);
ssize_t getline(char **__restrict linep, size_t *__restrict capacity, FILE *__restrict stream);

int printf(const char *__restrict format, ...) __printflike(1, 2);
int fprintf(FILE *__restrict stream, const char *__restrict format, ...) __printflike(2, 3);
int sprintf(char *__restrict s, const char *__restrict format, ...) __printflike(2, 3);
int snprintf(char *__restrict s, size_t n, const char *__restrict format, ...) __printflike(3, 4);
int asprintf(char **__restrict ret, const char *__restrict format, ...) __printflike(2, 3);
int vprintf(const char *__restrict format, va_list ap) __printflike(1, 0);
int vfprintf(FILE *__restrict stream, const char *__restrict format, va_list ap) __printflike(2, 0);
int vsprintf(char *__restrict s, const char *__restrict format, va_list ap) __printflike(2, 0);
int vsnprintf(char *__restrict s, size_t n, const char *__restrict format, va_list ap) __printflike(3, 0);
int vasprintf(char **__restrict ret, const char *__restrict format, va_list ap) __printflike(2, 0);
int scanf(const char *__restrict format, ...) __scanflike(1, 2);
int fscanf(FILE *__restrict stream, const char *__restrict format, ...) __scanflike(2, 3);
int sscanf(const char *__restrict s, const char *__restrict format, ...) __scanflike(2, 3);

void perror(const char *s);
int remove(const char *path);
int rename(const char *from, const char *to);
FILE *tmpfile(void);
FILE *popen(const char *command, const char *mode);
int pclose(FILE *stream);

__END_DECLS

#endif
