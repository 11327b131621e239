#include "log.h"

#include <android/log.h>
#include <cstdarg>

#include "korvi_os_api.h"

namespace norwix {
namespace {

enum Level { kLevelError = 1, kLevelWarning = 2, kLevelReport = 3, kLevelDetail = 4 };

void vlog_gated(Level level, int prio, const char *tag, const char *fmt, va_list ap)
{
    if (korvi_conf.log_level >= level)
        __android_log_vprint(prio, tag, fmt, ap);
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
    __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
}

} // namespace norwix
