#include "log.h"

#include <android/log.h>
#include <cstdarg>
#include <cstdio>

#include "korvi_os_api.h"

namespace norwix {
namespace {

// The device's liblog formats a message into 1024 bytes as well.
constexpr size_t kMaxMessage = 1024;

// Every message leaves through __android_log_print, the one entry of the log
// library that a host or a test may replace with its own: the text is
// formatted here and handed over as a plain "%s" argument.
__attribute__((format(printf, 3, 0))) void vlog(int prio, const char *tag, const char *fmt, va_list ap)
{
    char text[kMaxMessage];
    std::vsnprintf(text, sizeof text, fmt, ap);
    __android_log_print(prio, tag, "%s", text);
}

__attribute__((format(printf, 4, 0))) void vlog_gated(Level level, int prio, const char *tag, const char *fmt,
                                                     va_list ap)
{
    if (korvi_conf.log_level >= level)
        vlog(prio, tag, fmt, ap);
}

} // namespace

#define NORWIX_DEFINE_GATED(name, level, prio)                                                     \
    void name(const char *tag, const char *fmt, ...)                                               \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        vlog_gated(level, prio, tag, fmt, ap);                                                     \
        va_end(ap);                                                                                \
    }

bool warnings_enabled() { return korvi_conf.log_level >= kLevelWarning; }

NORWIX_DEFINE_GATED(log_error, kLevelError, kPrioError)
NORWIX_DEFINE_GATED(log_warning, kLevelWarning, kPrioWarn)
NORWIX_DEFINE_GATED(log_report, kLevelReport, kPrioDebug)
NORWIX_DEFINE_GATED(log_detail, kLevelDetail, kPrioDebug)

#undef NORWIX_DEFINE_GATED

void log_always(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(prio, tag, fmt, ap);
    va_end(ap);
}

} // namespace norwix
