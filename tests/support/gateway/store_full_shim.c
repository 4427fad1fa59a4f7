/* Preloaded into the lintas program by the tests of a full disk: while the
 * flag file exists, every write and sync of the device store's files fails
 * with ENOSPC, as on a file system without space; other files are not
 * touched.
 *
 * The program's environment:
 *   LINTAS_STOREFULL_FLAG   the flag file (full while it exists)
 *   LINTAS_STOREFULL_STORE  the store's file; a relative name is taken from
 *                           the program's working directory at start
 * A descriptor is the store's when it names that file or that file followed
 * by "-wal" or "-journal" (the -shm index is mapped, not written, and stays
 * in memory). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static char flag[PATH_MAX];
static char store[PATH_MAX];
static size_t storeLen;

static ssize_t (*realWrite)(int, const void*, size_t);
static ssize_t (*realPwrite)(int, const void*, size_t, off_t);
static ssize_t (*realPwrite64)(int, const void*, size_t, off64_t);
static ssize_t (*realWritev)(int, const struct iovec*, int);
static ssize_t (*realPwritev)(int, const struct iovec*, int, off_t);
static int (*realFsync)(int);
static int (*realFdatasync)(int);

#define REAL(var, name)                               \
  do {                                                \
    if (!var) *(void**)&var = dlsym(RTLD_NEXT, name); \
  } while (0)

__attribute__((constructor)) static void attach(void) {
  const char* f = getenv("LINTAS_STOREFULL_FLAG");
  const char* name = getenv("LINTAS_STOREFULL_STORE");
  if (!f || !*f || !name || !*name) return;
  snprintf(flag, sizeof flag, "%s", f);
  int len;
  if (name[0] == '/') {
    len = snprintf(store, sizeof store, "%s", name);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    len = snprintf(store, sizeof store, "%s/%s", cwd, name);
  }
  if (len < 0 || (size_t)len >= sizeof store) {
    store[0] = '\0';
    return;
  }
  storeLen = strlen(store);
}

/* Whether a write or sync on fd is to fail now. */
static int full(int fd) {
  if (!storeLen || !flag[0]) return 0;
  int saved = errno;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  int match = 0;
  if (n > 0) {
    path[n] = '\0';
    if (strncmp(path, store, storeLen) == 0) {
      const char* rest = path + storeLen;
      match = *rest == '\0' || strcmp(rest, "-wal") == 0 || strcmp(rest, "-journal") == 0;
    }
  }
  int isFull = match && access(flag, F_OK) == 0;
  errno = isFull ? ENOSPC : saved;
  return isFull;
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(realWrite, "write");
  if (full(fd)) return -1;
  return realWrite(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(realPwrite, "pwrite");
  if (full(fd)) return -1;
  return realPwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  REAL(realPwrite64, "pwrite64");
  if (full(fd)) return -1;
  return realPwrite64(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  REAL(realWritev, "writev");
  if (full(fd)) return -1;
  return realWritev(fd, iov, cnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  REAL(realPwritev, "pwritev");
  if (full(fd)) return -1;
  return realPwritev(fd, iov, cnt, off);
}

int fsync(int fd) {
  REAL(realFsync, "fsync");
  if (full(fd)) return -1;
  return realFsync(fd);
}

int fdatasync(int fd) {
  REAL(realFdatasync, "fdatasync");
  if (full(fd)) return -1;
  return realFdatasync(fd);
}
