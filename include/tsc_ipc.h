/* Inter-process communication by small integer identifiers: shared-memory segments, message
 * queues and semaphores that the IPC server (`tessel ipcd`) creates and deletes, and the
 * machine-wide identifier table it keeps.
 *
 * A process connects once with tsc_win_connect() before its first IPC call and leaves with
 * tsc_win_disconnect() when no thread uses IPC any more. Without a connection (no server, or
 * the server died) every operation answers promptly with its failure code and never waits.
 *
 * Identifiers: id = 100 + generation * N + slot index, N being the slot count of the object's
 * region of the table. A slot reused after a deletion carries a new generation, so stale
 * identifiers are rejected.
 *
 * Codes: 0 success; 3 request, reply, handle or queue-identifier failure; 4 bad size, bad
 * segment identifier or segment not attachable; 5 a lock cannot be taken, or a semaphore
 * failure; 9 set-up failure or handle-cache failure; anything else is an error code sent by the
 * server (TSC_IPC_E_* below). */
#ifndef TSC_IPC_H
#define TSC_IPC_H

#include <stddef.h>
#include <stdint.h>

#include "tsc_export.h"
#include "tsc_wintypes.h"

TSC_EXTERN_C_BEGIN

/* ===== Table and identifiers ===== */

/* Region kinds of the identifier table. */
#define TSC_IPC_PROCESS 1
#define TSC_IPC_QUEUE 2
#define TSC_IPC_SEMAPHORE 5
#define TSC_IPC_SEGMENT 6

/* Size of the table mapping and the offset of its four regions. */
#define TSC_IPC_TABLE_SIZE 560168
#define TSC_IPC_REGIONS_OFFSET 24

/* Error codes the server answers with (returned to callers as these positive values). */
#define TSC_IPC_E_OUTOFMEMORY 14 /* region full, or the system refused the object */
#define TSC_IPC_E_INVALID 87     /* unknown or stale identifier, bad size, bad request */
#define TSC_IPC_E_TIMEOUT 1460   /* the table lock could not be taken in time */

/* Largest message payload of a queue, in bytes. A queue message is the 32-bit type followed by
 * the payload, and both ends agree on messages of at most 4096 bytes in all. */
#define TSC_QUEUE_MAX_PAYLOAD 4092

/* Validates an identifier against a region of the table. region_base is the table's address
 * plus TSC_IPC_REGIONS_OFFSET. 0 with *index set when the slot is in use with the identifier's
 * generation; 1 otherwise (identifier below 100, unknown kind, free slot, other generation). */
TSC_API int tsc_win_convert_id(const void* region_base, int kind, int32_t id, int32_t* index);
/* The first free slot of a region, searching from the region's hint to its end and then from
 * its start: 0 with *index set; 1 when the region is full or the kind is unknown. */
TSC_API int tsc_win_find_id(const void* region_base, int kind, int32_t* index);

/* ===== Connection ===== */

/* The connection state of the process. Filled by tsc_win_connect and cleared by
 * tsc_win_disconnect; callers only read it. The handles are opaque; the request and reply
 * channels are the one descriptor of the connection to the server, stored as an integer in a
 * HANDLE. client_id is the process's identifier in the process region (-1 when not connected),
 * and every request carries it. */
typedef struct tsc_win_record {
    int32_t client_id;
    int32_t server_pid;
    HANDLE request_channel;
    HANDLE reply_channel;
    HANDLE library_lock; /* serialises each request with its reply; guards the caches */
    HANDLE table_lock;   /* the server's lock of the table */
    HANDLE client_mutex; /* held by the process while it is connected */
    HANDLE table_mapping;
    const void* table_view; /* read-only view of the identifier table */
    int32_t last_cleanup;   /* seconds; time of the last handle-cache clean-up */
    int32_t connected;      /* 1 between a successful connect and the disconnect */
} tsc_win_record;

extern TSC_API tsc_win_record tsc_win;

/* Bounds of every wait for the server, in milliseconds: tsc_win_connect waits at most
 * TSC_IPC_CONNECT_TIMEOUT_MS for the server to take the connection and at most as long again
 * for its greeting; a request waits at most TSC_IPC_REPLY_TIMEOUT_MS for its reply, after which
 * it answers 3 and the connection counts as broken (a server that stopped answering). */
#define TSC_IPC_CONNECT_TIMEOUT_MS 5000
#define TSC_IPC_REPLY_TIMEOUT_MS 10000

/* Connects the process to the IPC server of its host root. 0 on success, also when already
 * connected to a server that is still there. When the connection is broken (the server ended,
 * was restarted or stopped answering) it makes a new one: identifiers and cached handles of the
 * old server are dropped, attached segments stay mapped until detached. A request never
 * reconnects by itself: it answers 3 until tsc_win_connect succeeds. 3 when the server cannot
 * be reached, does not answer in time or refuses the connection; the server's error code
 * (TSC_IPC_E_*) when it cannot register the process; 9 when set-up fails. */
TSC_API int tsc_win_connect(void);
/* Tears the connection down: unmaps and closes every attached segment, closes every cached
 * queue and semaphore handle, closes the channel and the library lock, releases the process's
 * mutex, closes the table lock and unmaps the table. Does nothing when not connected. */
TSC_API void tsc_win_disconnect(void);

/* Clean-up of the per-process handle caches: without force only when 10 seconds have passed
 * since the last one. Queue handles neither used since the last clean-up nor held are closed;
 * cached semaphore handles of identifiers no longer valid are closed. Always 0. */
TSC_API int tsc_win_cleanup(int force);

/* Security attributes of the objects this library creates. The descriptor grants read and
 * write to the owner and the group of the host root, never to others. */
typedef struct tsc_security_descriptor {
    uint32_t revision; /* 1 */
    uint32_t mode;     /* permission bits, 0660 */
} tsc_security_descriptor;

typedef struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;

/* Fills the record (length, a new descriptor, inheritance on) and returns it; null for a null
 * record. The descriptor is allocated with malloc and belongs to the caller (free()). */
TSC_API SECURITY_ATTRIBUTES* tsc_win_security_attribute(SECURITY_ATTRIBUTES* attributes);
/* Applies the descriptor's permissions to an object given by its descriptor number (as
 * (HANDLE)(intptr_t)fd). 0 on success, 1 on failure. */
TSC_API int tsc_win_security_object(HANDLE handle);

/* Whether a process identifier (process region) is registered with the server: 0 when it is,
 * 9 when not, 5 when the table lock cannot be taken, -1 when set-up fails. */
TSC_API int tsc_kill(int32_t id);

/* ===== Shared-memory segments ===== */

/* Creates a segment of size bytes (at least 1; else 4, without contacting the server). */
TSC_API int tsc_createm(int32_t* id, int32_t size);
/* Maps the segment into this process; a second attach of one identifier answers 4. */
TSC_API int tsc_attachm(int32_t id, void** address);
/* Unmaps the segment attached at address (4 when nothing is attached there). */
TSC_API int tsc_detachm(void* address);
/* Deletes the segment; processes that have it attached keep their views. */
TSC_API int tsc_deletem(int32_t id);
/* Kept for callers; does nothing. */
TSC_API void tsc_detach(void);
/* Access rights of a view. */
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0xF001F

/* Maps a view of a mapping handle (HANDLE of an attach, as kept in the attach list). With size
 * 0 the whole mapping is mapped where the system chooses; otherwise the view goes to the
 * smallest free stretch of the address space that holds it. offset_high/offset_low give the
 * byte offset; desired_access is FILE_MAP_READ (a read-only view), FILE_MAP_WRITE or
 * FILE_MAP_ALL_ACCESS (read and write). Null on failure. */
TSC_API void* TSLMapViewOfFileEx(HANDLE mapping, DWORD desired_access, DWORD offset_high,
                                 DWORD offset_low, size_t size);

/* ===== Message queues ===== */

TSC_API int tsc_createq(int32_t* id);
TSC_API int tsc_deleteq(int32_t id);
/* Sends one message of type and length payload bytes (at most TSC_QUEUE_MAX_PAYLOAD, else 3).
 * Waits while the queue is full (or its lock is kept by a stopped process); 3 when the queue is
 * deleted or the server goes away meanwhile, and when the queue's memory is found damaged (it is
 * mended: the next send works). */
TSC_API int tsc_sendq(int32_t id, int32_t type, const void* data, int32_t length);
/* Receives one message: its type, and its payload cut to buffer_size bytes (the rest is lost).
 * With no_wait set and no message waiting: 0 with *received 0, buffer untouched; with no_wait
 * set and the queue's lock kept by another process for more than a moment (a stopped
 * process): 5. Otherwise waits for a message; 3 when the queue is deleted or the server goes
 * away meanwhile. 3 when the queue's memory is found damaged: a damaged message is dropped and
 * a damaged ring emptied, so that the next receive goes on. */
TSC_API int tsc_recvq(int32_t id, int32_t unused, int32_t* type, void* buffer, int32_t buffer_size,
                      int32_t* length, int32_t no_wait, int32_t* received);

/* ===== Semaphores ===== */

TSC_API int tsc_creates(int32_t* id);
TSC_API int tsc_deletes(int32_t id);
/* Locks (re-entrant for the owning thread; a semaphore whose owner ended is handed on locked
 * and answers 0). 5 for an invalid identifier. While another thread holds the semaphore it
 * waits, and answers 5 within a fraction of a second once the semaphore is deleted or the
 * connection to the server ends (the server stopped, died or was restarted): it never waits
 * without a connection. */
TSC_API int tsc_locks(int32_t id);
/* Unlocks; 5 when the calling thread does not hold it or the identifier is invalid. A thread
 * that holds a semaphore whose identifier is no longer valid (it was deleted, or went with the
 * table of a server that was restarted) lets go of it all the same, and gets 5. */
TSC_API int tsc_unlocks(int32_t id);

TSC_EXTERN_C_END

#endif
