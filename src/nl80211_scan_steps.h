// The two steps of an nl80211 scan, for every scan the library makes: the
// live part (trigger, and the wait for the end that serves the request, as
// ScanPolicy decides) and the result dump with its integrity check and
// retries. WipsScanUsingNL runs them for the record on wlan0; the
// wireless-extensions scan runs them on its interface when the kernel has
// no wireless extensions (wext_scan_fallback.cpp).
#pragma once

#include <netlink/handlers.h>

#include <cstdint>

#include "nl80211_scan.h"

namespace norwix {

// What a live scan asks the kernel for.
struct ScanRequest {
    uint32_t ifindex = 0;
    const char *ifname = ""; // its name, for the lines
    enum class Channels {
        Band24, // the 14 channels of 2.4 GHz
        All,    // no list: every channel of the radio that is not disabled
    } channels = Channels::Band24;
    // No SSID list: the radio only listens. Else the wildcard SSID (one of
    // length 0): probe requests that every AP answers.
    bool passive = false;
    // The first trigger's time goes to wipsiw_scan_req_time, the record's
    // age filter reference.
    bool stamps_req_time = true;
    // Asked before every step, and at least every kStopCheckMs while
    // waiting: true ends the request with -1 (a scan of its own still
    // running is aborted). For a caller whose owner can end it meanwhile.
    bool (*stop)() = nullptr;
    static constexpr uint64_t kStopCheckMs = 50;
    // A caller's own bound (monotonic ms; 0: none), besides the policy's
    // limit: reached, the request ends as stop() makes it end.
    uint64_t deadline_ms = 0;
};

// Joins the "scan" group on c, triggers as the request says and waits for
// the end that serves it: 34 or 35 (dump), or negative (nothing to dump).
// The connection leaves the group again before it returns.
int scan_and_wait(wipsiw_nl80211_conn &c, const ScanRequest &req);

// Where the BSS messages of a result dump go.
struct ResultDump {
    // NL_CB_VALID of every message, with arg; it sets *bss_info_missing
    // for a message without NL80211_ATTR_BSS (the integrity check).
    nl_recvmsg_msg_cb_t on_bss = nullptr;
    void *arg = nullptr;
    bool *bss_info_missing = nullptr;
    // Before every attempt: what an earlier attempt gathered is dropped.
    void (*begin)(void *arg) = nullptr;
};

// The dump of ifindex's scan results on c, made again on a fresh connection
// when it did not finish whole (at most 10 attempts in all): 0 when the
// last attempt ended with its finish message, else negative (the kernel's
// error, -ENOMEM when no request could be made, or -1).
int dump_results(wipsiw_nl80211_conn &c, uint32_t ifindex, const ResultDump &out);

} // namespace norwix
