/* Darwin notifications between processes. */
#ifndef __NOTIFICATION_H__
#define __NOTIFICATION_H__

#include <sys/cdefs.h>
#include <stdint.h>

#define NOTIFY_STATUS_OK 0
#define NOTIFY_STATUS_INVALID_NAME 1
#define NOTIFY_STATUS_INVALID_TOKEN 2
#define NOTIFY_STATUS_FAILED 1000000

__BEGIN_DECLS
uint32_t notify_post(const char *name);
uint32_t notify_register_check(const char *name, int *out_token);
uint32_t notify_check(int token, int *check);
uint32_t notify_get_state(int token, uint64_t *state64);
uint32_t notify_set_state(int token, uint64_t state64);
uint32_t notify_cancel(int token);
#ifdef __BLOCKS__
#include <dispatch/dispatch.h>
typedef void (^notify_handler_t)(int token);
uint32_t notify_register_dispatch(const char *name, int *out_token, dispatch_queue_t queue, notify_handler_t handler);
#endif
__END_DECLS

#endif
