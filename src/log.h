// Logging of the library: one place for the tags, the priorities and the
// log-level gate. The level is read from the host configuration before every
// message, so a change made by the host counts from the next message.
#pragma once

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

// Gated messages: errors from level 1, warnings from 2, reports from 3 and
// details from 4.
void log_error(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_warning(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_report(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_detail(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// True when log_warning writes at the host's level now: for call sites whose
// message needs work (text formatting, system calls) of its own.
bool warnings_enabled();

// True when log_detail writes at the host's level now. Inline, for the
// details of the per-BSS path: a call that the level turns away still costs
// a variadic call, and a BSS has a dozen of them. log_detail checks again.
inline bool details_enabled() { return korvi_conf.log_level >= kLevelDetail; }

// Messages written whatever the log level.
void log_always(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The nl80211 scanner's messages that are written whatever the host's log
// level: those of its connection, listeners and dump, and two of the parser.
#define OSAL_ERROR(...) ::norwix::log_always(::norwix::kPrioError, ::norwix::kTagOsal, __VA_ARGS__)
#define OSAL_DETAIL(...) ::norwix::log_always(::norwix::kPrioDebug, ::norwix::kTagOsal, __VA_ARGS__)

} // namespace norwix
