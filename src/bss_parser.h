// The BSS parser: one message of the scan-result dump into one AP of the
// active record, and the age-correction tables it keeps across scans.
#pragma once

#include <linux/nl80211.h>
#include <netlink/attr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "norwix.h"
#include "wrapping.h"

namespace norwix {

// The message's attributes are parsed up to NL80211_ATTR_SMPS_MODE, the
// BSS's nested ones up to NL80211_BSS_PRESP_DATA with bss_policy; later ones
// are not read.
inline constexpr int kNl80211AttrMaxParsed = 213;
static_assert(kNl80211AttrMaxParsed == NL80211_ATTR_SMPS_MODE);
inline constexpr int kBssAttrMax = 14;
static_assert(kBssAttrMax == NL80211_BSS_PRESP_DATA);
extern const nla_policy bss_policy[kBssAttrMax + 1];

// What the parser's callback works on during one dump attempt: the record
// it fills, and what it tells the dump loop.
struct BssDumpTarget {
    wlan_meas *record = nullptr;   // the active record; null: nothing is inserted
    bool bss_info_missing = false; // a message lacked NL80211_ATTR_BSS
};

// libnl's NL_CB_VALID callback of the dump; arg is a BssDumpTarget.
int print_bss_handler(nl_msg *msg, void *arg);

// Age correction across scans: an observation whose BSSID, TSF and reported
// age equal those of one recorded by the previous scan is the same
// sighting, grown older by the time since it was first recorded.
class AgeTables {
public:
    static constexpr int32_t kSize = 150;
    // Reported ages above this are not tracked (nor -1, read unsigned).
    static constexpr uint32_t kMaxTrackedAgeMs = 10000;

    // At the start of a scan: the current table becomes the previous one,
    // unless the last scan recorded nothing (older observations stay).
    void rotate();
    // Empties the current table (a dump made again starts it afresh).
    void clear_current();
    // Records the observation in the current table and returns its age,
    // corrected when the previous table holds it. now_ms(), the monotonic
    // clock, is read only for an observation that is recorded. Inline: it
    // runs for every BSS of a dump.
    template <class Clock> int correct(const uint8_t *bssid, uint64_t tsf, int age, Clock now_ms);

private:
    struct Entry {
        uint8_t bssid[6];
        uint64_t tsf;
        int32_t age_ms;         // as reported, before correction
        uint64_t first_seen_ms; // monotonic ms of the scan that first recorded it
    };
    std::array<Entry, kSize> prev_{};
    std::array<Entry, kSize> cur_{};
    // The entries of prev_ by TSF, open-addressed with linear probing: a
    // slot holds an entry's index + 1, 0 when empty. Filled in table order,
    // so the probe from a TSF's home slot meets the entries of that TSF in
    // table order too. Never more than kSize of the slots are taken: every
    // probe ends at an empty one.
    static constexpr size_t kSlots = 256;
    static_assert(kSlots > 3 * kSize / 2 && (kSlots & (kSlots - 1)) == 0 && kSize < 256);
    static size_t home_slot(uint64_t tsf)
    {
        return static_cast<size_t>(wrapping_mul(tsf, uint64_t{0x9E3779B97F4A7C15}) >> 56);
    }
    std::array<uint8_t, kSlots> prev_by_tsf_{};
    int32_t prev_count_ = 0;
    int32_t cur_count_ = 0;
};

template <class Clock> inline int AgeTables::correct(const uint8_t *bssid, uint64_t tsf, int age, Clock now_ms)
{
    if (static_cast<uint32_t>(age) > kMaxTrackedAgeMs || cur_count_ == kSize)
        return age;
    const uint64_t now = now_ms();
    Entry &e = cur_[static_cast<size_t>(cur_count_)];
    std::memcpy(e.bssid, bssid, sizeof e.bssid);
    e.tsf = tsf;
    e.age_ms = age;
    e.first_seen_ms = now;
    cur_count_++;
    // The first entry that matches whole counts: the entries of this TSF
    // come along the probe in table order.
    for (size_t slot = home_slot(tsf); prev_by_tsf_[slot] != 0; slot = (slot + 1) % kSlots) {
        const Entry &p = prev_[prev_by_tsf_[slot] - 1u];
        if (p.tsf != tsf || p.age_ms != age || std::memcmp(p.bssid, bssid, sizeof p.bssid) != 0)
            continue;
        e.first_seen_ms = p.first_seen_ms;
        // Saturated, as the element's ages are, and never wrapped: a host
        // built with the integer-overflow sanitizer stops on a wrap.
        const uint64_t elapsed = now > p.first_seen_ms ? now - p.first_seen_ms : 0;
        return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(age) + elapsed, INT32_MAX));
    }
    return age;
}

// The tables of the process: filled by the parser, rotated by each scan. A
// fresh AgeTables{} assigned to them forgets every observation.
AgeTables &age_tables();

} // namespace norwix
