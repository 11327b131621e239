// Logging of the library: one place for the tags, the priorities and the
// log-level gate. The level is read from the host configuration before every
// message, so a change made by the host counts from the next message.
//
// Every message leaves through __android_log_print, the one entry of the log
// library that a host or a test may replace with its own, with the call
// site's format and arguments: the log library formats each message once,
// into its own buffer (1024 bytes on the device). The format is checked at
// compile time against the arguments, as printf's is.
#pragma once

#include <android/log.h>

#include "korvi_os_api.h"

namespace norwix {

inline constexpr const char *kTagNorwix = "Norwix";  // scan service
inline constexpr const char *kTagOsal = "OSAL";      // nl80211 scanner and driver channel
inline constexpr const char *kTagBridge = "wipsjni"; // bridge log functions

inline constexpr int kPrioDebug = 3;
inline constexpr int kPrioInfo = 4;
inline constexpr int kPrioWarn = 5;
inline constexpr int kPrioError = 6;
inline constexpr int kPrioFatal = 7;

// The host's log levels from which each kind of message is written.
enum Level { kLevelError = 1, kLevelWarning = 2, kLevelReport = 3, kLevelDetail = 4 };

// True when messages of this level are written at the host's level now.
inline bool level_enabled(Level level) { return korvi_conf.log_level >= level; }

// True when log_warning writes now: for call sites whose message needs work
// (text formatting, system calls) of its own.
inline bool warnings_enabled() { return level_enabled(kLevelWarning); }

// True when log_detail writes now: the details of the per-BSS path are many,
// and their arguments need not be worked out below level 4.
inline bool details_enabled() { return level_enabled(kLevelDetail); }

// The gated messages as functions, for a caller that picks the kind of
// message at run time through a pointer to one of them. Calls go through
// the macros below, which leave the formatting to the log library.
void(log_error)(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void(log_warning)(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void(log_report)(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void(log_detail)(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace norwix

// Gated messages: errors from level 1, warnings from 2, reports from 3 and
// details from 4. log_x(tag, format, arguments...); the arguments are only
// evaluated when the message is written.
#define NORWIX_LOG_GATED(level, prio, tag, ...)                                                    \
    do {                                                                                           \
        if (::norwix::level_enabled(level))                                                        \
            __android_log_print((prio), (tag), __VA_ARGS__);                                       \
    } while (0)
#define log_error(tag, ...) NORWIX_LOG_GATED(::norwix::kLevelError, ::norwix::kPrioError, tag, __VA_ARGS__)
#define log_warning(tag, ...) NORWIX_LOG_GATED(::norwix::kLevelWarning, ::norwix::kPrioWarn, tag, __VA_ARGS__)
#define log_report(tag, ...) NORWIX_LOG_GATED(::norwix::kLevelReport, ::norwix::kPrioDebug, tag, __VA_ARGS__)
#define log_detail(tag, ...) NORWIX_LOG_GATED(::norwix::kLevelDetail, ::norwix::kPrioDebug, tag, __VA_ARGS__)

// Messages written whatever the log level.
#define log_always(prio, tag, ...) ((void)__android_log_print((prio), (tag), __VA_ARGS__))

// The nl80211 scanner's messages that are written whatever the host's log
// level: those of its connection, listeners and dump, and two of the parser.
#define OSAL_ERROR(...) log_always(::norwix::kPrioError, ::norwix::kTagOsal, __VA_ARGS__)
#define OSAL_DETAIL(...) log_always(::norwix::kPrioDebug, ::norwix::kTagOsal, __VA_ARGS__)
