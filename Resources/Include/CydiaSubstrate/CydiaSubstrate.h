/* Framework-style name of the hooking library header. */
#include <substrate.h>
