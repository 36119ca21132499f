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

/* The list file is ORBIS_GROUP_FOLDER_NAME (tsc_getenv) + "\\SnapshotsList.config".
 *
 * Resets the list (count 0, both options 1), adds first (when not null or empty; it is trimmed
 * in place), then the names of the file in file order, and reads every entry's time and size;
 * with orderByTime 1 the entries are sorted newest first (files that cannot be examined last).
 * Names of 2048 characters or more in the file are skipped. 1 on success, also when the file
 * does not exist or has no entries; 0 for a null list, an unknown group folder (or a file path
 * over 2047 characters), a file that cannot be loaded or has no root element, or an existing
 * file on a thread without COM. After a failure the list keeps what was added before it (at least
 * first). */
TSC_API int32_t LoadSnapshotsList(char* first, SnapshotList* list);
/* Writes the options and the entries' paths, replacing the file atomically. Entries whose path
 * holds a control character other than tab, line feed or carriage return (which an XML file
 * cannot hold) are left out. 1 on success; 0 for a null list, an unknown group folder, a
 * failed save or a thread without COM. */
TSC_API int32_t SaveSnapshotList(const SnapshotList* list);
/* Adds one path to the end of the list; times and sizes are not touched. Nothing happens for a
 * null argument or an empty path. The path is then trimmed in place (a path of blanks only
 * becomes "" and is added). It is not added when it is already listed (compared without
 * regard to case), when the list is full (64 entries, or a count outside 0..63), or when it
 * is longer than 1022 characters after trimming: the list never holds a cut path. */
TSC_API void AddToSnapshotList(char* path, SnapshotList* list);
/* Each entry's last-write time and size from the file system; 0 and 0 for a file that cannot
 * be examined. */
TSC_API void LoadAttributesForSnapshots(SnapshotList* list);

TSC_EXTERN_C_END

#endif
