/* The one export macro of libtsc: only the functions and data items declared with it are
 * visible outside the shared library; everything else is built with hidden visibility. */
#ifndef TSC_EXPORT_H
#define TSC_EXPORT_H

#if defined(__GNUC__)
#define TSC_API __attribute__((visibility("default")))
#else
#define TSC_API
#endif

#ifdef __cplusplus
#define TSC_EXTERN_C_BEGIN extern "C" {
#define TSC_EXTERN_C_END }
#else
#define TSC_EXTERN_C_BEGIN
#define TSC_EXTERN_C_END
#endif

#endif
