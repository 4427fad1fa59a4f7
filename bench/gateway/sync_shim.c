/* Preloaded into the lintas program by the durability benchmark: counts
 * the calls that sync the device store's files to disk (fsync, fdatasync,
 * sync_file_range; calls, not bytes) and, when asked, sleeps before each of
 * them, standing in for a disk whose sync takes milliseconds. See
 * sync_shim.h for what it shares and how it tells the store's files. */
#define _GNU_SOURCE
#include "sync_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static struct SyncShimShared* shared;
static char store[PATH_MAX];
static size_t storeLen;
static char storeDir[PATH_MAX];

static int (*realFsync)(int);
static int (*realFdatasync)(int);
static int (*realSyncFileRange)(int, off64_t, off64_t, unsigned int);
static int (*realMsync)(void*, size_t, int);

__attribute__((constructor)) static void attach(void) {
  realFsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  realFdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  realSyncFileRange = (int (*)(int, off64_t, off64_t, unsigned int))dlsym(RTLD_NEXT, "sync_file_range");
  realMsync = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "msync");

  const char* file = getenv("LINTAS_SYNCSHIM_FILE");
  const char* name = getenv("LINTAS_SYNCSHIM_STORE");
  if (!file || !name || !*name) return;
  int len;
  if (name[0] == '/') {
    len = snprintf(store, sizeof store, "%s", name);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return;
    len = snprintf(store, sizeof store, "%s/%s", cwd, name);
  }
  if (len < 0 || (size_t)len >= sizeof store) return;
  storeLen = strlen(store);
  snprintf(storeDir, sizeof storeDir, "%s", store);
  char* slash = strrchr(storeDir, '/');
  if (slash) *(slash == storeDir ? slash + 1 : slash) = '\0';

  int fd = open(file, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(NULL, sizeof(struct SyncShimShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return;
  shared = (struct SyncShimShared*)p;
  if (__atomic_load_n(&shared->magic, __ATOMIC_ACQUIRE) != SYNC_SHIM_MAGIC) {
    munmap(p, sizeof(struct SyncShimShared));
    shared = NULL;
    return;
  }
  __atomic_add_fetch(&shared->attached, 1, __ATOMIC_RELAXED);
}

enum Kind { kOther, kDb, kLog, kDir };

static enum Kind kindOf(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return kOther;
  path[n] = '\0';
  if (strcmp(path, storeDir) == 0) return kDir;
  if (strncmp(path, store, storeLen) != 0) return kOther;
  if (path[storeLen] == '\0') return kDb;
  if (path[storeLen] == '-') return kLog;
  return kOther;
}

/* Counts the sync about to be made on fd and sleeps first when it is the
 * store's and a delay is set. */
static void before(int fd) {
  if (!shared) return;
  int saved = errno;
  enum Kind k = kindOf(fd);
  if (k == kOther) {
    __atomic_add_fetch(&shared->other_syncs, 1, __ATOMIC_RELAXED);
    errno = saved;
    return;
  }
  uint64_t* field = k == kDb ? &shared->db_syncs : k == kLog ? &shared->log_syncs : &shared->dir_syncs;
  __atomic_add_fetch(field, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&shared->store_syncs, 1, __ATOMIC_RELAXED);
  uint64_t us = __atomic_load_n(&shared->delay_us, __ATOMIC_RELAXED);
  if (us) {
    struct timespec left = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    __atomic_add_fetch(&shared->slept_us, us, __ATOMIC_RELAXED);
  }
  errno = saved;
}

/* Resolved again when a sync comes before this library's constructor ran
 * (from another library's constructor). */
#define REAL(var, name)                                 \
  do {                                                  \
    if (!var) *(void**)&var = dlsym(RTLD_NEXT, name);   \
  } while (0)

int fsync(int fd) {
  REAL(realFsync, "fsync");
  before(fd);
  return realFsync(fd);
}

int fdatasync(int fd) {
  REAL(realFdatasync, "fdatasync");
  before(fd);
  return realFdatasync(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  REAL(realSyncFileRange, "sync_file_range");
  before(fd);
  return realSyncFileRange(fd, offset, nbytes, flags);
}

/* A mapping has no descriptor to name its file; SQLite maps the store for
 * reading only and never calls msync on it, so any msync is counted as
 * another file's. */
int msync(void* addr, size_t length, int flags) {
  REAL(realMsync, "msync");
  if (shared) __atomic_add_fetch(&shared->other_syncs, 1, __ATOMIC_RELAXED);
  return realMsync(addr, length, flags);
}
