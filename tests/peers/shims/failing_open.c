// Loaded with LD_PRELOAD: makes the next opens of one file fail with a chosen
// errno, so a test can show what a transient read error does. Unarmed it only
// passes calls through, so child processes that inherit it are unaffected.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <string.h>

static char armed_suffix[256];
static atomic_int failures_left;
static int failure_errno;

void tandrel_fail_opens(const char* path_suffix, int times, int err) {
  strncpy(armed_suffix, path_suffix, sizeof armed_suffix - 1);
  failure_errno = err;
  atomic_store(&failures_left, times);
}

int tandrel_failed_opens_left(void) { return atomic_load(&failures_left); }

static int should_fail(const char* path) {
  if (atomic_load(&failures_left) <= 0 || !path) return 0;
  size_t n = strlen(path), m = strlen(armed_suffix);
  if (m == 0 || n < m || strcmp(path + n - m, armed_suffix) != 0) return 0;
  return atomic_fetch_sub(&failures_left, 1) > 0;
}

typedef int (*open_fn)(const char*, int, ...);

static int forward(const char* name, const char* path, int flags, va_list ap) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  open_fn real = (open_fn)dlsym(RTLD_NEXT, name);
  return real(path, flags, mode);
}

#define SHIM(name)                              \
  int name(const char* path, int flags, ...) {  \
    if (should_fail(path)) {                    \
      errno = failure_errno;                    \
      return -1;                                \
    }                                           \
    va_list ap;                                 \
    va_start(ap, flags);                        \
    int fd = forward(#name, path, flags, ap);   \
    va_end(ap);                                 \
    return fd;                                  \
  }

SHIM(open)
SHIM(open64)
