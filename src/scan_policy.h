// What a live scan request does next: a small state machine with no socket.
// The connection code moves the bytes and tells it what came in (the
// trigger's answer, the scan events of the "scan" group, an overrun of the
// socket's queue, the time passing); it answers with one thing to do:
// trigger now, wait until a time, dump, or give up with a result. It owns
// the request's overall limit, the silence limit, the retry cadence while
// the radio is busy, the age filter's reference and the choice of which
// scan end serves the request.
//
// The kernel runs one scan per radio (wiphy) at a time, whichever of its
// wdevs asked for it: a station, a P2P device (a wdev without a network
// interface, whose events carry NL80211_ATTR_WDEV and no
// NL80211_ATTR_IFINDEX), a second station, another process's scan of the
// same interface. While one runs, the interface's trigger is refused.
#pragma once

#include <cstdint>
#include <optional>

namespace norwix {

inline constexpr uint32_t kUnknownWiphy = UINT32_MAX;

// One message of the "scan" group, as the connection classified it.
struct ScanEvent {
    uint8_t cmd = 0;      // NL80211_CMD_TRIGGER_SCAN, _NEW_SCAN_RESULTS, _SCAN_ABORTED
    uint32_t ifindex = 0; // 0: none (a P2P device's)
    std::optional<uint32_t> wiphy;
    std::optional<uint64_t> wdev;
    // The 2.4 GHz channels the scan covered: bit i for freq_bands24[i].
    // Absent when the event lists no frequencies.
    std::optional<uint16_t> channels24;
};

// The trigger's answer as its exchange ended: 0 (taken), the kernel's
// negative errno, or this (not sent, or no answer came).
inline constexpr int kTriggerUnanswered = 1;

struct ScanStep {
    enum class Do {
        Trigger, // send the interface's trigger now
        Wait,    // wait for scan events until `until_ms` (monotonic)
        Dump,    // the scan has ended: dump; `result` is 34 or 35
        GiveUp,  // nothing to dump: `result` (negative) is the request's
    };
    Do what;
    uint64_t until_ms = 0;
    int result = 0;
};

class ScanPolicy {
public:
    // Longest time for the whole live part of a request, whatever arrives
    // meanwhile: other interfaces' scans and scheduled-scan results on the
    // group would otherwise restart the silence for ever. A scan of the 14
    // channels of 2.4 GHz takes a few seconds even while associated.
    static constexpr uint64_t kLimitMs = 15000;
    // Milliseconds without any message after which a scan counts as lost.
    static constexpr uint64_t kSilenceMs = 10000;
    // While the radio is busy, the trigger is tried again this often: the
    // radio's end may not reach the group (an event lost, a radio not
    // known), a driver that answered "try again" sends nothing, and an
    // interface taken down meanwhile refuses the trigger at once.
    static constexpr uint64_t kBusyRetryMs = 500;

    // A request that triggers its own scan of ifindex, from now_ms.
    ScanPolicy(uint32_t ifindex, uint64_t now_ms);
    // A listener only: the caller has triggered; any end of ifindex serves.
    static ScanPolicy listener(uint32_t ifindex, uint64_t now_ms);

    // ---- Events in ----
    void trigger_sent(uint64_t now_ms);
    void trigger_answered(int answer, uint64_t now_ms);
    void scan_event(const ScanEvent &e, uint64_t now_ms);
    // Any message of the group (a scan event or not) has come.
    void message(uint64_t now_ms);
    // The socket's queue overran: events were lost.
    void overrun(uint64_t now_ms);
    // A wait of 0 found nothing more queued (see draining()).
    void drained();
    // Waiting or receiving failed with error (negative): the request ends,
    // with "Failed to get Valid messages on Netlink. Err %d".
    void failed(int error);
    // The interface's wiphy, once asked.
    void set_wiphy(uint32_t wiphy) { wiphy_ = wiphy; wiphy_asked_ = true; }

    // ---- Answer out ----
    // The limits are checked here: at the overall limit or after the
    // silence, the request ends, whatever it was doing.
    ScanStep next(uint64_t now_ms);

    // The radio is busy and its wiphy has not been asked yet.
    bool wants_wiphy() const { return phase_ == Phase::Busy && !wiphy_asked_; }
    // What was queued after an overrun is still to be read (a wait of 0).
    bool draining() const { return draining_; }
    // The first trigger's time: the age filter's reference (0 before it).
    uint64_t age_reference_ms() const { return first_trigger_ms_; }
    // A trigger of the request's was taken and no end of the interface's
    // scan has come since. Not after lost events: the end may have been
    // among them, and an abort would then hit another wdev's scan of the
    // radio (the kernel aborts whichever scan the radio runs).
    bool own_scan_running() const { return own_running_ && !overrun_; }
    // The kernel refused the trigger for good.
    bool refused() const { return refused_; }
    // The command of the end that serves the request, 0 while none.
    int served() const { return served_; }
    int tries() const { return tries_; }

private:
    enum class Phase {
        ToTrigger,  // a trigger is to go out
        Triggering, // sent, its answer not yet in
        Scanning,   // the interface's scan runs: its next end serves
        Busy,       // another scan holds the radio
        Done,       // result_ decided
    };
    // An end of the interface's scan that came during the trigger's
    // exchange, before its answer.
    struct EarlyEnd {
        uint8_t cmd;
        bool after_own_start; // after the interface's TRIGGER_SCAN event
        bool can_serve;       // as another process's end (can_serve())
    };

    ScanPolicy(uint32_t ifindex, uint64_t now_ms, Phase phase);
    // Another process's end of the interface's scan serves the request only
    // when that scan covered the request's channels and was not aborted.
    static bool can_serve(const ScanEvent &e);
    bool of_radio(const ScanEvent &e) const;
    void serve(int cmd);
    void radio_free();
    void end(int result) { phase_ = Phase::Done; result_ = result; }
    // At the overall limit or the silence limit: the request ends.
    void limit_reached();

    uint32_t ifindex_;
    bool listener_ = false;       // never triggers: lost events change nothing
    uint32_t wiphy_ = kUnknownWiphy;
    bool wiphy_asked_ = false;
    Phase phase_;
    uint64_t deadline_ms_;
    uint64_t silence_end_ms_;
    uint64_t retry_at_ms_ = 0;
    uint64_t first_trigger_ms_ = 0;
    int tries_ = 0;
    bool own_running_ = false;    // a try was taken; no end of the interface since
    bool own_start_seen_ = false; // its TRIGGER_SCAN event came
    bool radio_freed_ = false;    // during the exchange, a scan of the radio ended
    std::optional<EarlyEnd> early_end_;
    bool overrun_ = false;        // events were lost during the request
    bool refused_ = false;        // the trigger was refused for good
    bool draining_ = false;
    int served_ = 0;
    int result_ = 0;
};

} // namespace norwix
