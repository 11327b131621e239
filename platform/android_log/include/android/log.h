/*
 * Stand-in for the device's Android log library (liblog).
 *
 * Messages go to stderr, one line each, in logcat's brief form:
 *     E/Norwix: Closed record already
 * A trailing newline of the message is not doubled.
 *
 * Environment:
 *   ANDROID_LOG_STDERR=0   do not write to stderr (a sink still receives messages)
 *
 * Tests can install a sink that receives every message (priority, tag and the
 * formatted text exactly as formatted, trailing newline included).
 */
#ifndef NORWIX_PLATFORM_ANDROID_LOG_H
#define NORWIX_PLATFORM_ANDROID_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE, /* 2 */
    ANDROID_LOG_DEBUG,   /* 3 */
    ANDROID_LOG_INFO,    /* 4 */
    ANDROID_LOG_WARN,    /* 5 */
    ANDROID_LOG_ERROR,   /* 6 */
    ANDROID_LOG_FATAL,   /* 7 */
    ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap);
int __android_log_write(int prio, const char *tag, const char *text);

/* Test hooks of the stand-in (not part of the device library). */
typedef void (*android_log_sink_fn)(int prio, const char *tag, const char *text, void *ctx);
/* Installs (or with NULL removes) the sink. */
void android_log_standin_set_sink(android_log_sink_fn sink, void *ctx);
/* Turns the stderr copy on (1) or off (0); the default comes from ANDROID_LOG_STDERR. */
void android_log_standin_set_stderr(int on);

#ifdef __cplusplus
}
#endif

#endif
