/* Stand-in for the Android log library: see include/android/log.h. */
#include "android/log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Formatted messages funnel from print through vprint into the write function, which copies each
   to stderr if enabled and then to the sink if one is set. One mutex guards the sink, its context
   and the stderr switch. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static android_log_sink_fn g_sink; /* set by tests, read by every message */
static void *g_sink_ctx;
static int g_stderr = -1;          /* -1: not yet read from the environment */

static char prio_letter(int prio)
{
    /* Indexed by priority: 4 gives 'I', 6 gives 'E'; 0 and 1 have no letter and give '?'. */
    static const char letters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

void android_log_standin_set_sink(android_log_sink_fn sink, void *ctx)
{
    pthread_mutex_lock(&g_lock);
    g_sink = sink;
    g_sink_ctx = ctx;
    pthread_mutex_unlock(&g_lock);
}

void android_log_standin_set_stderr(int on)
{
    pthread_mutex_lock(&g_lock);
    g_stderr = on ? 1 : 0;
    pthread_mutex_unlock(&g_lock);
}

int __android_log_write(int prio, const char *tag, const char *text)
{
    if (!tag)
        tag = "";
    if (!text)
        text = "";
    pthread_mutex_lock(&g_lock);
    /* The environment is read once, at the first message, unless the setter has already chosen 0
       or 1; only the exact value "0" disables the copy. */
    if (g_stderr < 0) {
        const char *env = getenv("ANDROID_LOG_STDERR");
        g_stderr = !(env && strcmp(env, "0") == 0);
    }
    if (g_stderr) {
        size_t n = strlen(text);
        while (n > 0 && text[n - 1] == '\n')
            n--;
        fprintf(stderr, "%c/%s: %.*s\n", prio_letter(prio), tag, (int)n, text);
    }
    /* Runs with g_lock held, so a sink must not log or call the setters: the mutex is not
       recursive. */
    if (g_sink)
        g_sink(prio, tag, text, g_sink_ctx);
    pthread_mutex_unlock(&g_lock);
    return 1;
}

int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    char buf[1024]; /* the device's log truncates long messages too */
    vsnprintf(buf, sizeof buf, fmt ? fmt : "", ap);
    return __android_log_write(prio, tag, buf);
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}
