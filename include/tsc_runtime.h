/* The portable runtime: the exported tsc_* and TSC* functions and data items.
 *
 * One section per concern. Functions that return text either fill a caller's buffer with an
 * explicit capacity or return a pointer into a per-process result buffer that the next call of
 * the same family overwrites (the notes of each section say which). Results never overrun a
 * buffer. */
#ifndef TSC_RUNTIME_H
#define TSC_RUNTIME_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "tsc_export.h"
#include "tsc_wintypes.h"

TSC_EXTERN_C_BEGIN

/* ===== Option parsing ===== */

/* The four option variables are the C library's: one variable of each name per process,
 * shared by the program's own code, the C library's getopt and tsc_getopt. They are declared
 * here exactly as in <unistd.h> and keep the C library's initial values (optind 1, optarg null,
 * opterr 1, optopt '?'); this library defines no copies of its own (a copy would carry the
 * library's symbol version, and the dynamic linker would then keep it apart from the C
 * library's). A program may use either parser, and resets optind to 1 before parsing a second
 * vector, as it would with getopt alone. Nothing in this library resets them behind the
 * caller's back.
 *
 * A program that loads the library with dlopen sees the same process-wide variables: its own
 * `optind` when it names them, otherwise dlsym(RTLD_DEFAULT, "optind") (and so on) finds them.
 * Look them up in the default scope, not through the library's handle: when the program names
 * a variable it holds the live copy, and a lookup through the handle would find the C
 * library's unused original instead. Loading or unloading the library never changes them.
 *
 * tsc_getopt reads and writes optind and optarg only; opterr and optopt are kept for callers
 * (the C library's getopt reads opterr and writes optopt). */
extern char* optarg;
extern int optind;
extern int opterr;
extern int optopt;

/* Examines exactly one argument, argv[optind], and advances optind past it (and past the
 * option's argument when it takes one from the next word). Returns the option letter; '?' for
 * an argument that is not an option (operands are skipped, not a stop), an unknown letter, a
 * lone "-", or an option that takes an argument when none follows; -1 once optind reaches
 * argc. Only the second character of an argument is examined: "-ab" is option a, and when a
 * takes an argument optarg points to "b". A ':' in the option string marks that the letter
 * before it takes an argument; ':' itself is never an option letter. */
TSC_API int tsc_getopt(int argc, char* const argv[], const char* optstring);

/* 1 when pattern matches text, else 0. '*' matches any run of characters (blanks included),
 * '?' exactly one character other than a blank (a '?' directly after a '*' adds nothing),
 * every other character itself, case included. The text counts as ended at its end or at a
 * blank that follows the matched part: "ab" matches "ab cd". Null arguments give 0. */
TSC_API int tsc_wild_match(const char* pattern, const char* text);

/* ===== Strings ===== */

/* Removes trailing, then leading white space (isspace) in place. */
TSC_API void tsc_trim_spaces(char* text);
/* Convert in place with tolower / toupper; return the length (0 for null). */
TSC_API int tsc_lowercase(char* text);
TSC_API int tsc_uppercase(char* text);
/* 1 when every character is a decimal digit (so "" gives 1 and a sign gives 0); null gives 0. */
TSC_API int tsc_is_int(const char* text);

/* ===== Processes ===== */

/* Set-up of the runtime for the calling process; always 0. The option variables need no
 * set-up: they start with their initial values when the library is loaded. */
TSC_API int tsc_win_setup(void);
/* The process id, or -1 when tsc_win_setup fails. */
TSC_API int tsc_getpid(void);
/* Sleeps microseconds / 1000 milliseconds, at least 1 ms (also for zero and negative values). */
TSC_API void tsc_nap(int32_t microseconds);
/* Exit-handler hook kept for callers; does nothing. */
TSC_API void tsc_exit_handler(int code);

/* ===== Time and dates ===== */

/* Seconds since 1 January 1970 UTC and microseconds. The arithmetic below leaves the
 * microseconds in 0 .. 999999. */
typedef struct tsc_time {
    int32_t sec;
    int32_t usec;
} tsc_time;

/* *a = *a + *b and *a = *a - *b, normalised. */
TSC_API void tsc_time_add(tsc_time* a, const tsc_time* b);
TSC_API void tsc_time_subtract(tsc_time* a, const tsc_time* b);
/* Seconds of a - b, microseconds as the fraction. */
TSC_API double tsc_time_diff(const tsc_time* a, const tsc_time* b);
/* 1 or 0; seconds compare first (signed), microseconds only when the seconds are equal. */
TSC_API int tsc_time_eq(const tsc_time* a, const tsc_time* b);
TSC_API int tsc_time_ne(const tsc_time* a, const tsc_time* b);
TSC_API int tsc_time_lt(const tsc_time* a, const tsc_time* b);
TSC_API int tsc_time_le(const tsc_time* a, const tsc_time* b);
TSC_API int tsc_time_gt(const tsc_time* a, const tsc_time* b);
TSC_API int tsc_time_ge(const tsc_time* a, const tsc_time* b);

/* The current time in seconds (low 32 bits). */
TSC_API int32_t tsc_timenow(void);
/* Seconds from the C library's clock, microseconds from the millisecond field of the current
 * UTC time (two separate readings). */
TSC_API void tsc_get_time(tsc_time* t);

/* Local time of *t formatted with strftime. The result lives in one per-process buffer of 81
 * characters shared by tsc_date_to_fstr, tsc_date_to_str and tsc_ctime, overwritten by the
 * next call; a conversion that fails or text longer than 80 characters gives "" (never null). */
TSC_API char* tsc_date_to_fstr(const int64_t* t, const char* format);
/* The same with the format "%d %b %y %H:%M:%S", e.g. "05 Mar 24 13:04:59". */
TSC_API char* tsc_date_to_str(const int64_t* t);
TSC_API char* tsc_ctime(const int64_t* t);
/* As tsc_date_to_fstr, but the local time comes from TSCLocalTime (the low 32 bits of *t) and
 * the text goes to a buffer of its own. */
TSC_API char* tsc_date_to_fstr_DST(const int64_t* t, const char* format);

/* Reads the fixed columns that tsc_date_to_str writes ("dd Mon yy hh:mm:ss": the day at 0-1,
 * the month at 3-5 in any case, the year at 7-8 (below 70: 20yy, else 19yy), hours, minutes
 * and seconds at 10-11, 13-14 and 16-17; the separators are not examined) and returns the local
 * time as seconds, as mktime does. Returns -1, mktime's own failure value, when the text is
 * null or shorter than 18 characters, when the month is none of JAN .. DEC, or when mktime
 * cannot represent the time. */
TSC_API int64_t tsc_date_to_int(const char* text);

/* Parses a delta such as "2D3H", "-10M30S" or "45s": optional sign, then numbers each followed
 * by one of the units D, H, M, S (any case) in that order, any of them omitted. The unit
 * letters are overwritten with NULs (the text is modified). Returns 0 and stores the signed
 * number of seconds in *seconds; -2 when the units are out of order; -1 for any other
 * malformed text (a number without a unit, a unit without a number, text left over) or a
 * total outside 32 bits. *seconds is written only on success; "" gives 0 seconds. */
TSC_API int tsc_eval_delta(char* text, int32_t* seconds);

/* The local-time component. InitTSCLocalTime creates it (the calling thread must have
 * initialised COM) and returns 1 when an instance exists afterwards, else 0;
 * DestroyTSCLocalTime releases it. TSCLocalTime converts the low 32 bits of *t to local
 * broken-down time in one per-process record and returns it, or null (no instance, null
 * argument, COM not available on the thread). TSCMkTime converts a broken-down local time back
 * to seconds (32-bit value widened to 64), stores it in a per-process result and returns it;
 * 0 without an instance or argument, -1 when the time does not fit in 32 bits. The component
 * follows the TZ rules of the C library. */
TSC_API int InitTSCLocalTime(void);
TSC_API void DestroyTSCLocalTime(void);
TSC_API struct tm* TSCLocalTime(const int64_t* t);
TSC_API int64_t TSCMkTime(struct tm* tm);

/* ===== Files and record locks ===== */

/* Unix-style files over the C library's descriptors. Paths may use "\" or "/". A path that
 * names a drive or a share is opened through the host's path mapping (a drive path such as
 * "C:/x/y" lands on that drive of the host root, "C:\..\x" on C:\x, "\\srv\share\x" on that
 * share, never above it; a path that names no drive, such as "1:\x", gives ENOENT); any other
 * path is first rewritten with "/" for every "\", so "\tmp\f" opens /tmp/f. Paths of 256
 * characters or more are refused: -1 with errno ENAMETOOLONG. flags and mode are the C
 * library's open flags and permission bits; files are always opened in untranslated (binary)
 * mode and without inheritance by child programs. An open for writing or creating never follows
 * a symbolic link in the last component (nor anywhere below the host root): ELOOP; a file it
 * creates below the host root gets mode less every bit for others, whatever the umask. */
TSC_API int tsc_openf(const char* path, int flags, int mode);
TSC_API int tsc_closef(int fd);
/* Repeat the transfer after EINTR at once and after an access conflict following a 1 ms pause,
 * without limit; any other failure gives -1. A short transfer is returned as it is. An access
 * conflict is EACCES from the system, or a record lock of another handle of the same file
 * (below) that the transfer meets: a shared lock keeps writes out, an exclusive lock reads and
 * writes; the holder's own transfers go through. */
TSC_API int tsc_readf(int fd, void* buffer, uint32_t count);
TSC_API int tsc_writef(int fd, const void* buffer, uint32_t count);
/* Seeks, repeated after EINTR. tsc_lseekf answers -1 (errno EOVERFLOW) when the new position
 * does not fit in 32 bits. */
TSC_API int32_t tsc_lseekf(int fd, int32_t offset, int origin);
TSC_API int64_t tsc_lseek64(int fd, int64_t offset, int origin);
/* Whole-file record locks over bytes 0 .. 0x7FFFFFFE, whatever the file position. The locks
 * belong to the handle (the descriptor tsc_openf gave), not to the process: two handles of one
 * file exclude each other also within one process, so a process can block itself. Not
 * re-entrant. Either kind may be taken whatever the open mode (a handle opened for reading may
 * take the exclusive lock, one opened for writing the shared lock), as long as the caller may
 * open the file for the access the lock needs. The read and write locks wait until granted.
 * A lock is released by tsc_unlockf, by tsc_closef of its handle (close the handle with
 * tsc_closef, not close(2)) and when the process ends. 0, or 8 when the system refuses.
 * The locks are mandatory for tsc_readf and tsc_writef of other handles, and a transfer
 * holds the range for its own length, so no lock is granted to another handle while it runs;
 * programs that reach the file by other means (read(2), another library) see advisory locks
 * only. A forked child does not inherit its parent's locks (a lock goes with the process that
 * took it, whatever its children do); its copies of the parent's handles are like other
 * handles of the file. */
TSC_API int tsc_lockf_read(int fd);
TSC_API int tsc_lockf_write(int fd);
TSC_API int tsc_unlockf(int fd);
/* Copies in to out with every "\" replaced by "/". out must hold the whole input and its NUL
 * (it may be in itself). Null pointers do nothing. */
TSC_API void tsc_win_convert_path(const char* in, char* out);
/* The text after the last "/" (only "/" separates), the whole path when it has none, "" for a
 * path ending in "/" or a null path. The result lives in a per-process buffer of 256 bytes
 * overwritten by the next call; a last component of more than 255 characters is cut to its
 * first 255. */
TSC_API char* tsc_basename(const char* path);

/* Identifier files: exactly the 4 bytes of an IPC identifier in native byte order.
 * tsc_put_ipcid creates or truncates the file (permission bits 0666 before the umask).
 * 0, or 7 when the file cannot be opened or fewer than 4 bytes move. */
TSC_API int tsc_get_ipcid(const char* path, int32_t* id);
TSC_API int tsc_put_ipcid(const char* path, int32_t id);

/* ===== Configuration files ===== */

/* The configuration file is named by the variable ORBTS_CONFIG (looked up with
 * tsc_get_logical("$ORBTS_CONFIG")). Sections start with "[name]" (case matters, at most 250
 * characters); tokens are separated by blanks, tabs and line ends; "#" comments run to the line
 * end, "/" "*" ... "*" "/" comments may span lines; "\" takes the next character literally;
 * double quotes group text (a quoted text ends at the closing quote or before an unescaped
 * "[").
 *
 * tsc_config_open: 0 with *stream positioned after the section header; -1 when the file cannot
 * be opened (*stream null), the section is missing or a header name exceeds 250 characters (the
 * stream stays open: close it); -2 when ORBTS_CONFIG is undefined. Messages go to standard
 * output. */
TSC_API int tsc_config_open(FILE** stream, const char* section);
/* Next token of the section into token (at least TSC_CONFIG_TOKEN_SIZE bytes): 0, or -1 at the
 * end of the section or file, or for a null stream or buffer. A token longer than 255
 * characters is cut to its first 255; the rest of it is skipped. A token cut off by the end of
 * the file (no separator after it) is not returned. */
#define TSC_CONFIG_TOKEN_SIZE 256
TSC_API int tsc_config_get(FILE* stream, char* token);
/* fclose's result; -2 for a null stream. */
TSC_API int tsc_config_close(FILE* stream);

/* ===== Environment table and lookup ===== */

/* The environment table: every directory and data file of the installation by name. Its
 * layout is part of the interface. Built by tsc_loadenv (and internally for the client and
 * server tables) in two stages: three basic entries (KESTRELROOT, TESSEL_VERSION,
 * ORBIS_GROUP_NAME), then the rest from the active profile or the installation's layout. */
#define TSC_ENV_NAME_SIZE 128
#define TSC_ENV_VALUE_SIZE 1024
#define TSC_ENV_TABLE_SIZE 64
typedef struct TSCEnvEntry {
    char name[TSC_ENV_NAME_SIZE];
    char value[TSC_ENV_VALUE_SIZE];
} TSCEnvEntry;
typedef struct TSCEnvTable {
    int32_t capacity;     /* entries allocated: 64 once built, 0 after an allocation failure */
    int32_t count;        /* entries in use: 3 basic, more when complete */
    int32_t legacy;       /* the LegacyPath flag the table was completed with */
    TSCEnvEntry* entries; /* malloc'ed; a caller's own table is released with free() */
} TSCEnvTable;

/* Lookups: the process environment first (names compared without regard to case), then the
 * client table (tsc_getenv) or the server table (tsc_getenv_server, whose installation root
 * follows the server's bitness). The first lookup of a name other than the three basic ones
 * completes the table from the active profile. A value from the process environment is copied
 * to a per-thread buffer of 1024 bytes, valid until the thread's next call of the same
 * function; a process-environment value of 1024 characters or more is refused (null, errno
 * E2BIG). A table value is returned as a pointer to its row of the table: a rebuild
 * (tsc_reloadenv) refills the same rows, so the pointer then reads whatever the row holds
 * afterwards. Null for an unknown or null name. */
TSC_API char* tsc_getenv(const char* name);
TSC_API char* tsc_getenv_server(const char* name);
/* The value of the first entry named name (any case), or null. No lock. */
TSC_API char* tsc_findenv(TSCEnvTable* table, const char* name);
/* Builds a caller's own table (client root, no lock): reload 1 rebuilds it as a basic table
 * (reusing its array when it has one of 64 entries), 0 completes it. Start from a zero-filled
 * table. 0, or 1 on failure (null table, no memory, no installation root). */
TSC_API int tsc_loadenv(TSCEnvTable* table, int16_t reload);
/* Rebuilds the client table as a basic table; the next lookup that needs more completes it
 * with the profile, layout and registry as they are then. */
TSC_API void tsc_reloadenv(void);
/* Print the client / server table to standard output; 0, or -1 when it cannot be completed. */
TSC_API int tsc_dumpenv(void);
TSC_API int tsc_dumpenv_server(void);
/* Expands %NAME% references with tsc_getenv; an undefined name expands to itself without its
 * percent signs. 0, or 12 for a null pointer or empty input. The output must hold the whole
 * result: prefer tsc_expand_var_n. */
TSC_API int tsc_expand_var(const char* input, char* output);
/* The same with the output's capacity in bytes: 0; 12 for bad arguments (null pointers, empty
 * input, capacity 0); 14 when the result does not fit (output is then ""). */
TSC_API int tsc_expand_var_n(const char* input, char* output, size_t capacity);
/* "$NAME/rest" -> value of NAME followed by "/rest" (an undefined name gives ""), every "\"
 * turned into "/"; a path not starting with "$", or a lone "$", is returned with its "\"
 * turned into "/". The result lives in a per-thread buffer of 256 bytes valid until the
 * thread's next call; a result of 256 characters or more, or a name of more than 255, gives ""
 * (errno ENAMETOOLONG). */
TSC_API char* tsc_get_logical(const char* path);
/* Loads the environment file $TSCBASE/bin/tscenv into the process environment: lines
 * NAME=VALUE (the value through tsc_get_logical) or NAME= (removes NAME); lines starting with
 * "#", without "=" or starting with "=" are skipped, and so are lines of more than 255
 * characters. */
TSC_API void tsc_win_putenv(void);

TSC_EXTERN_C_END

#endif
