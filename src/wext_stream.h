// The scan data SIOCGIWSCAN returns, made in user space: the event stream
// that cfg80211's wireless-extensions layer writes for its BSS list
// (cfg80211_wext_giwscan -> ieee80211_scan_results -> ieee80211_bss in the
// kernel's net/wireless/scan.c), for a kernel that has no wireless
// extensions but answers the same question through nl80211. The rules are
// written down in wext_stream.cpp, next to the code that follows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace norwix {

// How the radio reports a BSS's signal (the wiphy's signal_type): nl80211
// sends NL80211_BSS_SIGNAL_MBM, NL80211_BSS_SIGNAL_UNSPEC or neither.
enum class SignalType { None, Mbm, Unspec };

// The fields of one BSS that its events are made from, as the scan-result
// dump of nl80211 carries them (nl80211_send_bss).
struct WextBss {
    uint8_t bssid[6] = {};          // NL80211_BSS_BSSID (absent: all zero)
    uint32_t center_freq = 0;       // NL80211_BSS_FREQUENCY, MHz
    SignalType signal_type = SignalType::None;
    int32_t signal = 0;             // mBm, or 0..100 for Unspec
    uint16_t capability = 0;        // NL80211_BSS_CAPABILITY
    // NL80211_BSS_INFORMATION_ELEMENTS and NL80211_BSS_TSF: the BSS's
    // current elements (a probe response's when there was one, else a
    // beacon's) and their TSF.
    std::span<const uint8_t> ies;
    uint64_t tsf = 0;
    uint32_t seen_ms_ago = 0;       // NL80211_BSS_SEEN_MS_AGO: "Last beacon: %ums ago"
};

// The stream, written into a caller's buffer BSS after BSS, in the kernel's
// order, with its bound: a BSS that does not fit makes the whole answer
// E2BIG, as SIOCGIWSCAN fails then.
class WextStream {
public:
    // buf: what SIOCGIWSCAN's length would be (the kernel writes its events
    // into a zeroed buffer of that size); zeroed here.
    explicit WextStream(std::span<uint8_t> buf);

    // Appends the events of one BSS. False once the data does not fit
    // (E2BIG): the stream is then of no use.
    bool add(const WextBss &bss);

    // The bytes written (SIOCGIWSCAN's u.data.length).
    size_t length() const { return pos_; }

private:
    // The kernel's iwe_stream_add_event, _add_point and _add_value, on
    // offsets into buf_: each false where the kernel's returns the stream
    // unchanged (no room).
    bool event(uint16_t cmd, const void *payload, size_t payload_len);
    bool point(uint16_t cmd, uint16_t flags, const void *data, uint16_t length);
    bool text(const char *text);
    bool rates(std::span<const uint8_t> body);
    bool elements(std::span<const uint8_t> ies);

    uint8_t *buf_;
    size_t cap_;
    size_t pos_ = 0;
};

// The kernel's ieee80211_frequency_to_channel (net/wireless/util.c), with
// its unsigned arithmetic below 2407 MHz.
int kernelChannelOfFrequency(uint32_t mhz);

} // namespace norwix
