#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace norwix {
namespace {

// The device's liblog formats a message into 1024 bytes as well.
constexpr size_t kMaxMessage = 1024;

// A message whose format and arguments come as a va_list reaches
// __android_log_print as a formatted text.
__attribute__((format(printf, 4, 0))) void vlog_gated(Level level, int prio, const char *tag, const char *fmt,
                                                     va_list ap)
{
    if (!level_enabled(level))
        return;
    char text[kMaxMessage];
    std::vsnprintf(text, sizeof text, fmt, ap);
    __android_log_print(prio, tag, "%s", text);
}

} // namespace

// The names are in parentheses: log.h's macros of the same names are for
// calls, these for pointers to them.
#define NORWIX_DEFINE_GATED(name, level, prio)                                                     \
    void(name)(const char *tag, const char *fmt, ...)                                              \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        vlog_gated(level, prio, tag, fmt, ap);                                                     \
        va_end(ap);                                                                                \
    }

NORWIX_DEFINE_GATED(log_error, kLevelError, kPrioError)
NORWIX_DEFINE_GATED(log_warning, kLevelWarning, kPrioWarn)
NORWIX_DEFINE_GATED(log_report, kLevelReport, kPrioDebug)
NORWIX_DEFINE_GATED(log_detail, kLevelDetail, kPrioDebug)

#undef NORWIX_DEFINE_GATED

} // namespace norwix
