// The live scan request's decisions: which scan end serves it, when it
// triggers again, when it ends, and from when the age filter measures.
#include "scan_policy.h"

#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>

#include "log.h"

namespace norwix {

namespace {

// The request asks for the 14 channels of 2.4 GHz, and the kernel scans
// those the regulatory rules enable, which it also lists in the scan's
// events. Channels 1 to 11 are enabled everywhere; 12, 13 and 14 depend on
// the country (a radio under US rules scans 1 to 11). So another scan
// covers the request when it has channels 1 to 11: a whole-band scan does,
// a search of the social channels or a 5 GHz scan does not.
constexpr uint16_t kServingChannels24 = 0x07ff;

bool ends_scan(uint8_t cmd) { return cmd == NL80211_CMD_NEW_SCAN_RESULTS || cmd == NL80211_CMD_SCAN_ABORTED; }

// Answers with which a driver says that the radio is taken for now.
bool busy_answer(int answer) { return answer == -EBUSY || answer == -EAGAIN; }

} // namespace

ScanPolicy::ScanPolicy(uint32_t ifindex, uint64_t now_ms, Phase phase)
    : ifindex_(ifindex), phase_(phase), deadline_ms_(now_ms + kLimitMs), silence_end_ms_(now_ms + kSilenceMs)
{
}

ScanPolicy::ScanPolicy(uint32_t ifindex, uint64_t now_ms) : ScanPolicy(ifindex, now_ms, Phase::ToTrigger) {}

ScanPolicy ScanPolicy::listener(uint32_t ifindex, uint64_t now_ms)
{
    ScanPolicy p(ifindex, now_ms, Phase::Scanning);
    p.listener_ = true;
    return p;
}

bool ScanPolicy::can_serve(const ScanEvent &e)
{
    return e.cmd == NL80211_CMD_NEW_SCAN_RESULTS && e.channels24 &&
           (*e.channels24 & kServingChannels24) == kServingChannels24;
}

bool ScanPolicy::of_radio(const ScanEvent &e) const
{
    return e.wiphy && (wiphy_ == kUnknownWiphy || *e.wiphy == wiphy_);
}

void ScanPolicy::trigger_sent(uint64_t now_ms)
{
    if (tries_++ == 0)
        first_trigger_ms_ = now_ms;
    phase_ = Phase::Triggering;
    own_start_seen_ = false;
    radio_freed_ = false;
    early_end_.reset();
}

void ScanPolicy::trigger_answered(int answer, uint64_t now_ms)
{
    // An answer is the kernel speaking: the silence starts again.
    if (answer != kTriggerUnanswered)
        message(now_ms);
    if (phase_ != Phase::Triggering) {
        // The request ended meanwhile (its limit): a scan it started still runs.
        if (answer == 0)
            own_running_ = true;
        return;
    }
    if (answer == 0 || answer == kTriggerUnanswered) {
        own_running_ = answer == 0;
        // The end came before the answer, after the kernel announced this
        // trigger's scan: it is this scan's.
        if (early_end_ && early_end_->after_own_start) {
            own_running_ = false;
            serve(early_end_->cmd);
            return;
        }
        phase_ = Phase::Scanning;
        return;
    }
    if (!busy_answer(answer)) {
        // Refused (interface down, no CAP_NET_ADMIN, ...): no scan will end.
        log_error(kTagOsal, "Trigger Scan refused. Error %d", answer);
        refused_ = true;
        end(answer);
        return;
    }
    log_detail(kTagOsal, "Trigger Scan busy: waiting for the running scan\n");
    phase_ = Phase::Busy;
    retry_at_ms_ = now_ms + kBusyRetryMs;
    // The scan that held the radio may have ended between the refusal and
    // its answer: the kernel sends the end once it lets go of the radio,
    // which can be before it acknowledges.
    if (early_end_) {
        if (early_end_->can_serve)
            serve(early_end_->cmd);
        else
            radio_free();
    } else if (radio_freed_) {
        radio_free();
    }
}

void ScanPolicy::scan_event(const ScanEvent &e, uint64_t now_ms)
{
    message(now_ms);
    const bool own_interface = e.ifindex != 0 && e.ifindex == ifindex_;
    // A later end of the interface in the same batch replaces the one that
    // served: the last one counts.
    if (phase_ == Phase::Done && served_ != 0 && own_interface && ends_scan(e.cmd))
        serve(e.cmd);
    if (phase_ == Phase::Done)
        return;
    if (e.cmd == NL80211_CMD_TRIGGER_SCAN) {
        if (own_interface && phase_ == Phase::Triggering)
            own_start_seen_ = true;
        return;
    }
    if (!ends_scan(e.cmd))
        return;
    if (own_interface) {
        const bool was_own = own_running_;
        own_running_ = false;
        switch (phase_) {
        case Phase::Triggering:
            early_end_ = EarlyEnd{e.cmd, own_start_seen_, can_serve(e)};
            return;
        case Phase::Scanning:
            serve(e.cmd);
            return;
        case Phase::Busy:
            // Another process's scan of the interface, or the request's own
            // from an earlier try whose end an overrun hid.
            if (was_own || can_serve(e)) {
                serve(e.cmd);
                return;
            }
            log_detail(kTagOsal, "Cmd %d of interface %u did not scan the 2.4 GHz channels: the radio is free",
                       static_cast<int>(e.cmd), e.ifindex);
            radio_free();
            return;
        default:
            return;
        }
    }
    if ((phase_ == Phase::Busy || phase_ == Phase::Triggering) && of_radio(e)) {
        log_detail(kTagOsal, "Cmd %d of wiphy %u ends the scan that kept it busy", static_cast<int>(e.cmd), *e.wiphy);
        if (phase_ == Phase::Triggering)
            radio_freed_ = true;
        else
            radio_free();
        return;
    }
    log_detail(kTagOsal, "Cmd %d of interface %u is not the scan's, still waiting", static_cast<int>(e.cmd), e.ifindex);
}

void ScanPolicy::message(uint64_t now_ms) { silence_end_ms_ = now_ms + kSilenceMs; }

void ScanPolicy::overrun(uint64_t)
{
    if (phase_ == Phase::Done)
        return;
    log_warning(kTagOsal, "Scan events lost (receive queue overrun), still waiting");
    overrun_ = true;
    // What is still queued is read first: the end may be among it.
    draining_ = true;
}

void ScanPolicy::drained()
{
    draining_ = false;
    // The end may have been lost: a trigger tells, refused while a scan
    // still runs and taken once it has ended.
    if (!listener_ && (phase_ == Phase::Scanning || phase_ == Phase::Busy))
        phase_ = Phase::ToTrigger;
}

void ScanPolicy::failed(int error)
{
    if (phase_ == Phase::Done)
        return;
    OSAL_ERROR("Failed to get Valid messages on Netlink. Err %d", error);
    if (overrun_ && error == -1 && !listener_) {
        // Rather what the kernel holds than nothing.
        log_warning(kTagOsal, "Scan end may have been lost: dumping the kernel's results");
        end(NL80211_CMD_SCAN_ABORTED);
        return;
    }
    end(error);
}

void ScanPolicy::serve(int cmd)
{
    served_ = cmd;
    OSAL_DETAIL("Wait done with Cmd %d", cmd);
    end(cmd);
}

void ScanPolicy::radio_free() { phase_ = Phase::ToTrigger; }

void ScanPolicy::limit_reached()
{
    OSAL_ERROR("No results from the Scan!! Timeout");
    OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", served_, -1);
    draining_ = false;
    failed(-1);
}

ScanStep ScanPolicy::next(uint64_t now_ms)
{
    if (phase_ != Phase::Done && phase_ != Phase::Triggering &&
        (now_ms >= deadline_ms_ || now_ms >= silence_end_ms_))
        limit_reached();
    switch (phase_) {
    case Phase::Done:
        return {result_ >= 0 ? ScanStep::Do::Dump : ScanStep::Do::GiveUp, now_ms, result_};
    case Phase::ToTrigger:
        return {ScanStep::Do::Trigger, now_ms, 0};
    case Phase::Triggering:
        return {ScanStep::Do::Wait, now_ms, 0};
    case Phase::Busy:
        if (!draining_ && now_ms >= retry_at_ms_) {
            phase_ = Phase::ToTrigger;
            return {ScanStep::Do::Trigger, now_ms, 0};
        }
        [[fallthrough]];
    case Phase::Scanning:
        break;
    }
    if (draining_)
        return {ScanStep::Do::Wait, now_ms, 0};
    uint64_t until = std::min(deadline_ms_, silence_end_ms_);
    if (phase_ == Phase::Busy)
        until = std::min(until, retry_at_ms_);
    return {ScanStep::Do::Wait, until, 0};
}

} // namespace norwix
