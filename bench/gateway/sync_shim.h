/* The counters that sync_shim.so (preloaded into the program) shares with
 * the benchmark through a file both map: how often the program synced the
 * device store's files, and the delay the benchmark asks it to add before
 * each such sync. Every field is read and written with atomic builtins.
 *
 * The program's environment:
 *   LINTAS_SYNCSHIM_FILE   the shared file (sizeof(struct SyncShimShared) bytes)
 *   LINTAS_SYNCSHIM_STORE  the store's file; a relative name is taken from
 *                          the program's working directory at start
 * A sync is the store's when its descriptor names that file, a file whose
 * name is that file's followed by "-" (its -wal, -shm or -journal), or the
 * directory holding it (SQLite syncs it after creating a file there). */
#ifndef LINTAS_BENCH_SYNC_SHIM_H
#define LINTAS_BENCH_SYNC_SHIM_H

#include <stdint.h>

#define SYNC_SHIM_MAGIC 0x4c494e5441535359ull /* "LINTASSY" */

struct SyncShimShared {
  uint64_t magic;        /* set by the benchmark */
  uint64_t delay_us;     /* set by the benchmark: sleep before each store sync */
  uint64_t store_syncs;  /* every sync of the store's files, the sum of: */
  uint64_t db_syncs;     /*   the store file itself */
  uint64_t log_syncs;    /*   its -wal / -journal / -shm */
  uint64_t dir_syncs;    /*   the directory holding it */
  uint64_t other_syncs;  /* syncs of any other file, msync of any mapping */
  uint64_t slept_us;     /* time spent in the added delay */
  uint64_t attached;     /* processes that mapped this file */
};

#endif
