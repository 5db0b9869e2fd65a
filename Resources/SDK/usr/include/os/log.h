/* A subset of the unified logging interface. */
#ifndef __os_log_h
#define __os_log_h

#include <sys/cdefs.h>
#include <stdint.h>

__BEGIN_DECLS
typedef struct os_log_s *os_log_t;
typedef uint8_t os_log_type_t;
#define OS_LOG_TYPE_DEFAULT ((os_log_type_t)0x00)
#define OS_LOG_TYPE_INFO ((os_log_type_t)0x01)
#define OS_LOG_TYPE_DEBUG ((os_log_type_t)0x02)
#define OS_LOG_TYPE_ERROR ((os_log_type_t)0x10)
#define OS_LOG_TYPE_FAULT ((os_log_type_t)0x11)
extern struct os_log_s _os_log_default;
#define OS_LOG_DEFAULT (&_os_log_default)
os_log_t os_log_create(const char *subsystem, const char *category);
__END_DECLS

#endif
