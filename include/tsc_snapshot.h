/* The snapshot list: SnapshotsList.config in the group's folder names the snapshot files the
 * database server may load, with two ordering options. The caller owns the list record and
 * initialises COM on its thread before loading or saving. */
#ifndef TSC_SNAPSHOT_H
#define TSC_SNAPSHOT_H

#include <stdint.h>

#include "tsc_export.h"

#define TSC_SNAPSHOT_MAX_ENTRIES 64
#define TSC_SNAPSHOT_PATH_SIZE 1024

typedef struct SnapshotEntry {
    char path[TSC_SNAPSHOT_PATH_SIZE]; /* at most 1022 characters, unique without regard to case */
    uint64_t lastWrite;                /* file time (100 ns since 1601 UTC); 0 when unknown */
    uint64_t size;                     /* bytes; 0 when unknown */
} SnapshotEntry;

typedef struct SnapshotList {
    SnapshotEntry entries[TSC_SNAPSHOT_MAX_ENTRIES];
    int32_t count;            /* entries in use */
    int32_t orderByTime;      /* 1 newest first (default), 0 file order */
    int32_t ignoreFutureTime; /* 1 (default) or 0; kept for the caller */
} SnapshotList;

TSC_EXTERN_C_BEGIN

/* 1 on success (also without a file or entries), 0 on failure. first may be null or empty;
 * it is trimmed in place. */
TSC_API int32_t LoadSnapshotsList(char* first, SnapshotList* list);
/* 1 on success, 0 on failure. */
TSC_API int32_t SaveSnapshotList(const SnapshotList* list);
/* path is trimmed in place; a path already listed (without regard to case) is not added. */
TSC_API void AddToSnapshotList(char* path, SnapshotList* list);
TSC_API void LoadAttributesForSnapshots(SnapshotList* list);

TSC_EXTERN_C_END

#endif
