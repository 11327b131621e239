// The BSS parser: one message of the scan-result dump into one AP of the
// active record, and the age-correction tables it keeps across scans.
#pragma once

#include <linux/nl80211.h>
#include <netlink/attr.h>

#include <array>
#include <cstdint>

#include "norwix.h"

namespace norwix {

// The message's attributes are parsed up to this type, the BSS's nested
// ones up to NL80211_BSS_PRESP_DATA with bss_policy; later ones are not read.
inline constexpr int kNl80211AttrMaxParsed = 213;
inline constexpr int kBssAttrMax = 14;
static_assert(kBssAttrMax == NL80211_BSS_PRESP_DATA);
extern nla_policy bss_policy[kBssAttrMax + 1];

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
    // Forgets every observation, as in a process that has not scanned yet.
    void forget();
    // Records the observation in the current table and returns its age,
    // corrected when the previous table holds it; now_ms is monotonic.
    int correct(const uint8_t *bssid, uint64_t tsf, int age, uint64_t now_ms);

    int32_t previous_count() const { return prev_count_; }
    int32_t current_count() const { return cur_count_; }

private:
    struct Entry {
        uint8_t bssid[6];
        uint64_t tsf;
        int32_t age_ms;         // as reported, before correction
        uint64_t first_seen_ms; // monotonic ms of the scan that first recorded it
    };
    std::array<Entry, kSize> prev_{};
    std::array<Entry, kSize> cur_{};
    int32_t prev_count_ = 0;
    int32_t cur_count_ = 0;
};

// The tables of the process: filled by the parser, rotated by each scan.
AgeTables &age_tables();

} // namespace norwix
