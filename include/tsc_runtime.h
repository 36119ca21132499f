/* The portable runtime: the exported tsc_* and TSC* functions and data items.
 *
 * One section per concern. Functions that return text either fill a caller's buffer with an
 * explicit capacity or return a pointer into a per-process result buffer that the next call of
 * the same family overwrites (the notes of each section say which). Results never overrun a
 * buffer. */
#ifndef TSC_RUNTIME_H
#define TSC_RUNTIME_H

#include <stdint.h>
#include <time.h>

#include "tsc_export.h"
#include "tsc_wintypes.h"

TSC_EXTERN_C_BEGIN

/* ===== Option parsing ===== */

/* The four option variables share their names and types with the C library's own. They are
 * ordinary exported data with the C library's initial values (optind 1, optarg null, opterr 1,
 * optopt '?'), and the library reads and writes them only through their dynamic symbols (no
 * symbolic binding, no hidden aliases). A program that links this library therefore has one
 * variable of each name, shared by its own code, the C library's getopt and tsc_getopt: a
 * program may use either parser, and resets optind to 1 before parsing a second vector, as it
 * would with getopt alone. Nothing in this library resets them behind the caller's back.
 *
 * tsc_getopt reads and writes optind and optarg only; opterr and optopt are kept for callers
 * (the C library's getopt reads opterr and writes optopt). */
extern TSC_API char* optarg;
extern TSC_API int optind;
extern TSC_API int opterr;
extern TSC_API int optopt;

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

TSC_EXTERN_C_END

#endif
