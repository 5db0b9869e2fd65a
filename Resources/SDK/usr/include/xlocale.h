/* Per-thread locales and the _l forms of the locale-dependent functions. */
#ifndef _XLOCALE_H_
#define _XLOCALE_H_

#include <sys/cdefs.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>
#include <wchar.h>
#include <wctype.h>

__BEGIN_DECLS

struct _xlocale;
typedef struct _xlocale *locale_t;

#define LC_ALL_MASK 0x3f
#define LC_COLLATE_MASK (1 << 0)
#define LC_CTYPE_MASK (1 << 1)
#define LC_MESSAGES_MASK (1 << 2)
#define LC_MONETARY_MASK (1 << 3)
#define LC_NUMERIC_MASK (1 << 4)
#define LC_TIME_MASK (1 << 5)
#define LC_GLOBAL_LOCALE ((locale_t)-1)

locale_t duplocale(locale_t base);
void freelocale(locale_t loc);
locale_t newlocale(int mask, const char *name, locale_t base);
locale_t uselocale(locale_t loc);
const char *querylocale(int mask, locale_t loc);
struct lconv *localeconv_l(locale_t loc);

int isalnum_l(int c, locale_t loc);
int isalpha_l(int c, locale_t loc);
int isblank_l(int c, locale_t loc);
int iscntrl_l(int c, locale_t loc);
int isdigit_l(int c, locale_t loc);
int isgraph_l(int c, locale_t loc);
int islower_l(int c, locale_t loc);
int isprint_l(int c, locale_t loc);
int ispunct_l(int c, locale_t loc);
int isspace_l(int c, locale_t loc);
int isupper_l(int c, locale_t loc);
int isxdigit_l(int c, locale_t loc);
int tolower_l(int c, locale_t loc);
int toupper_l(int c, locale_t loc);
int iswalnum_l(wint_t c, locale_t loc);
int iswalpha_l(wint_t c, locale_t loc);
int iswblank_l(wint_t c, locale_t loc);
int iswcntrl_l(wint_t c, locale_t loc);
int iswdigit_l(wint_t c, locale_t loc);
int iswgraph_l(wint_t c, locale_t loc);
int iswlower_l(wint_t c, locale_t loc);
int iswprint_l(wint_t c, locale_t loc);
int iswpunct_l(wint_t c, locale_t loc);
int iswspace_l(wint_t c, locale_t loc);
int iswupper_l(wint_t c, locale_t loc);
int iswxdigit_l(wint_t c, locale_t loc);
int iswctype_l(wint_t c, wctype_t type, locale_t loc);
wctype_t wctype_l(const char *name, locale_t loc);
wint_t towlower_l(wint_t c, locale_t loc);
wint_t towupper_l(wint_t c, locale_t loc);

int strcoll_l(const char *a, const char *b, locale_t loc);
size_t strxfrm_l(char *__restrict dst, const char *__restrict src, size_t n, locale_t loc);
int wcscoll_l(const wchar_t *a, const wchar_t *b, locale_t loc);
size_t wcsxfrm_l(wchar_t *__restrict dst, const wchar_t *__restrict src, size_t n, locale_t loc);
size_t strftime_l(char *__restrict s, size_t max, const char *__restrict format, const struct tm *__restrict tm,
                  locale_t loc);
char *strptime_l(const char *__restrict s, const char *__restrict format, struct tm *__restrict tm, locale_t loc);

double strtod_l(const char *__restrict s, char **__restrict end, locale_t loc);
float strtof_l(const char *__restrict s, char **__restrict end, locale_t loc);
long double strtold_l(const char *__restrict s, char **__restrict end, locale_t loc);
long long strtoll_l(const char *__restrict s, char **__restrict end, int base, locale_t loc);
unsigned long long strtoull_l(const char *__restrict s, char **__restrict end, int base, locale_t loc);
long strtol_l(const char *__restrict s, char **__restrict end, int base, locale_t loc);
unsigned long strtoul_l(const char *__restrict s, char **__restrict end, int base, locale_t loc);

size_t mbrlen_l(const char *__restrict s, size_t n, mbstate_t *__restrict ps, locale_t loc);
size_t mbrtowc_l(wchar_t *__restrict pwc, const char *__restrict s, size_t n, mbstate_t *__restrict ps, locale_t loc);
size_t mbsnrtowcs_l(wchar_t *__restrict dst, const char **__restrict src, size_t nms, size_t len,
                    mbstate_t *__restrict ps, locale_t loc);
size_t mbsrtowcs_l(wchar_t *__restrict dst, const char **__restrict src, size_t len, mbstate_t *__restrict ps,
                   locale_t loc);
size_t mbstowcs_l(wchar_t *__restrict dst, const char *__restrict src, size_t n, locale_t loc);
int mbtowc_l(wchar_t *__restrict pwc, const char *__restrict s, size_t n, locale_t loc);
size_t wcrtomb_l(char *__restrict s, wchar_t wc, mbstate_t *__restrict ps, locale_t loc);
size_t wcsnrtombs_l(char *__restrict dst, const wchar_t **__restrict src, size_t nwc, size_t len,
                    mbstate_t *__restrict ps, locale_t loc);
size_t wcsrtombs_l(char *__restrict dst, const wchar_t **__restrict src, size_t len, mbstate_t *__restrict ps,
                   locale_t loc);
wint_t btowc_l(int c, locale_t loc);
int wctob_l(wint_t c, locale_t loc);
int mb_cur_max_l(locale_t loc);
#define MB_CUR_MAX_L(loc) mb_cur_max_l(loc)
size_t __mb_cur_max_l(locale_t loc);

int asprintf_l(char **ret, locale_t loc, const char *format, ...);
int snprintf_l(char *__restrict s, size_t n, locale_t loc, const char *__restrict format, ...);
int sprintf_l(char *__restrict s, locale_t loc, const char *__restrict format, ...);
int sscanf_l(const char *__restrict s, locale_t loc, const char *__restrict format, ...);
int vasprintf_l(char **ret, locale_t loc, const char *format, va_list ap);
int vsnprintf_l(char *__restrict s, size_t n, locale_t loc, const char *__restrict format, va_list ap);
int vsscanf_l(const char *__restrict s, locale_t loc, const char *__restrict format, va_list ap);

__END_DECLS

#endif
