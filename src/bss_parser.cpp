// BSS parser: one message of the nl80211 scan-result dump into one AP of the
// active record, with the age of its sighting corrected across scans.
#include "bss_parser.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "korvi_os_api.h"
#include "log.h"
#include "nl80211_scan.h"

namespace norwix {

const nla_policy bss_policy[kBssAttrMax + 1] = {
    {NLA_UNSPEC, 0, 0}, // 0
    {NLA_UNSPEC, 0, 0}, // NL80211_BSS_BSSID
    {NLA_U32, 0, 0},    // NL80211_BSS_FREQUENCY
    {NLA_U64, 0, 0},    // NL80211_BSS_TSF
    {NLA_U16, 0, 0},    // NL80211_BSS_BEACON_INTERVAL
    {NLA_U16, 0, 0},    // NL80211_BSS_CAPABILITY
    {NLA_UNSPEC, 0, 0}, // NL80211_BSS_INFORMATION_ELEMENTS
    {NLA_U32, 0, 0},    // NL80211_BSS_SIGNAL_MBM
    {NLA_U8, 0, 0},     // NL80211_BSS_SIGNAL_UNSPEC
    {NLA_U32, 0, 0},    // NL80211_BSS_STATUS
    {NLA_U32, 0, 0},    // NL80211_BSS_SEEN_MS_AGO
    {NLA_UNSPEC, 0, 0}, // NL80211_BSS_BEACON_IES
    {NLA_UNSPEC, 0, 0}, // NL80211_BSS_CHAN_WIDTH
    {NLA_UNSPEC, 0, 0}, // NL80211_BSS_BEACON_TSF
    {NLA_UNSPEC, 0, 0}, // NL80211_BSS_PRESP_DATA
};

// ---- Age tables -------------------------------------------------------------

void AgeTables::rotate()
{
    // A scan that recorded nothing keeps the older observations.
    if (cur_count_ == 0)
        return;
    // Past its count each table is zero: only the counted entries move,
    // and the previous table's older entries beyond the new count are
    // cleared.
    const auto n = static_cast<size_t>(cur_count_);
    std::copy_n(cur_.begin(), n, prev_.begin());
    if (prev_count_ > cur_count_)
        std::fill(prev_.begin() + cur_count_, prev_.begin() + prev_count_, Entry{});
    prev_count_ = cur_count_;
    prev_by_tsf_.fill(0);
    for (int32_t i = 0; i < prev_count_; i++) {
        size_t slot = home_slot(prev_[static_cast<size_t>(i)].tsf);
        while (prev_by_tsf_[slot] != 0)
            slot = (slot + 1) % kSlots;
        prev_by_tsf_[slot] = static_cast<uint8_t>(i + 1);
    }
    clear_current();
}

void AgeTables::clear_current()
{
    std::fill_n(cur_.begin(), cur_count_, Entry{});
    cur_count_ = 0;
}

AgeTables &age_tables()
{
    // Process-wide: written only by the scanner's calls, which the request
    // mutex serialises.
    static AgeTables tables;
    return tables;
}

// ---- Handler ------------------------------------------------------------------

namespace {

constexpr uint32_t kBssStatusAssociated = NL80211_BSS_STATUS_ASSOCIATED;
constexpr uint16_t kCapabilityPrivacy = 1u << 4;
// Only the 2.4 GHz band goes into the record.
constexpr uint32_t kMaxRecordedFrequencyMhz = 2498;
constexpr size_t kBssidLen = 6;
constexpr size_t kMaxSsidLen = 32;

// Twice the dBm value, in units of 0.5 dB, from hundredths of dBm.
int half_db_from_mbm(int signal) { return static_cast<int>((static_cast<double>(signal) / 100.0) * 2 - 0.5); }

// The SSID is the body of the first element when that is the SSID element.
// A list shorter than one element header, or an SSID element that does not
// lie whole in the list, gives the BSS no SSID: nothing beyond the attribute
// is read.
std::span<const uint8_t> first_element_ssid(std::span<const uint8_t> ies)
{
    if (ies.size() < 2 || ies[0] != WLAN_EID_SSID || size_t{2} + ies[1] > ies.size())
        return {};
    return ies.subspan(2, std::min<size_t>(ies[1], kMaxSsidLen));
}

void log_capability(uint16_t capa)
{
    static constexpr struct {
        uint16_t bit;
        const char *label;
    } kLabels[] = {
        {1u << 0, " ESS"},          {1u << 1, " IBSS"},           {1u << 4, " Privacy"},
        {1u << 5, " ShortPreamble"}, {1u << 6, " PBCC"},           {1u << 7, " ChannelAgility"},
        {1u << 8, " SpectrumMgmt"},  {1u << 9, " QoS"},            {1u << 10, " ShortSlotTime"},
        {1u << 11, " APSD"},         {1u << 13, " DSSS-OFDM"},
    };
    // At the host's usual levels none of these is written.
    if (!details_enabled())
        return;
    log_detail(kTagOsal, "\tcapability:");
    for (const auto &l : kLabels)
        if (capa & l.bit)
            log_detail(kTagOsal, "%s", l.label);
    log_detail(kTagOsal, " (0x%.4x)\n", capa);
}

// What one dump message says about its BSS, read before anything is logged
// or recorded. read_bss sets every field once (no defaults to overwrite:
// this runs for every BSS of every dump); an absent attribute reads 0.
struct BssAttributes {
    const uint8_t *bssid; // kBssidLen bytes inside the message
    nlattr *ifindex;      // message level; only for the summary line
    std::span<const uint8_t> ies;
    uint64_t tsf;
    uint32_t status;
    uint32_t frequency;
    int signal_mbm;
    int signal_unspec;
    int seen_ms_ago;
    nlattr *beacon_interval; // read only for its detail line
    nlattr *capability;      // read only where it is used (privacy, details)
    bool has_status;
    bool has_frequency;
    bool has_signal_mbm;
    bool has_signal_unspec;
    bool has_seen_ms_ago;
    bool has_ies;
};

// Reads the nested BSS attributes. False when there is no usable BSSID: a
// BSSID shorter than an address is passed over like one without it.
bool read_bss(nlattr *const *bss, nlattr *ifindex, BssAttributes &a)
{
    nlattr *const bssid = bss[NL80211_BSS_BSSID];
    if (bssid == nullptr || static_cast<size_t>(nla_len(bssid)) < kBssidLen)
        return false;
    a.bssid = static_cast<const uint8_t *>(nla_data(bssid));
    a.ifindex = ifindex;
    nlattr *const ies = bss[NL80211_BSS_INFORMATION_ELEMENTS];
    a.has_ies = ies != nullptr;
    a.ies = ies ? std::span<const uint8_t>(static_cast<const uint8_t *>(nla_data(ies)), static_cast<size_t>(nla_len(ies)))
                : std::span<const uint8_t>();
    nlattr *const tsf = bss[NL80211_BSS_TSF];
    a.tsf = tsf ? nla_get_u64(tsf) : 0;
    nlattr *const status = bss[NL80211_BSS_STATUS];
    a.has_status = status != nullptr;
    a.status = status ? nla_get_u32(status) : 0;
    nlattr *const freq = bss[NL80211_BSS_FREQUENCY];
    a.has_frequency = freq != nullptr;
    a.frequency = freq ? nla_get_u32(freq) : 0;
    nlattr *const mbm = bss[NL80211_BSS_SIGNAL_MBM];
    a.has_signal_mbm = mbm != nullptr;
    a.signal_mbm = mbm ? static_cast<int32_t>(nla_get_u32(mbm)) : 0;
    nlattr *const unspec = bss[NL80211_BSS_SIGNAL_UNSPEC];
    a.has_signal_unspec = unspec != nullptr;
    a.signal_unspec = unspec ? nla_get_u8(unspec) : 0;
    nlattr *const seen = bss[NL80211_BSS_SEEN_MS_AGO];
    a.has_seen_ms_ago = seen != nullptr;
    a.seen_ms_ago = seen ? static_cast<int>(nla_get_u32(seen)) : 0;
    a.beacon_interval = bss[NL80211_BSS_BEACON_INTERVAL];
    a.capability = bss[NL80211_BSS_CAPABILITY];
    return true;
}

// The detail lines of one BSS, in the order its attributes are listed.
void log_bss_details(const BssAttributes &a)
{
    if (!details_enabled())
        return;
    if (a.has_status) {
        switch (a.status) {
        case 0: log_detail(kTagOsal, " -- authenticated"); break;
        case 1: log_detail(kTagOsal, " -- associated"); break;
        case 2: log_detail(kTagOsal, " -- joined"); break;
        default: log_detail(kTagOsal, " -- unknown status: %d", static_cast<int>(a.status)); break;
        }
    }
    log_detail(kTagOsal, "\n");
    if (a.beacon_interval != nullptr)
        log_detail(kTagOsal, "\tbeacon interval: %d\n", nla_get_u16(a.beacon_interval));
    if (a.capability != nullptr)
        log_capability(nla_get_u16(a.capability));
    if (a.has_signal_mbm)
        log_detail(kTagOsal, "\tsignal: %d.%.2d dBm\n", a.signal_mbm / 100, std::abs(a.signal_mbm % 100));
    if (a.has_signal_unspec)
        log_detail(kTagOsal, "\tsignal: %d/100\n", a.signal_unspec);
    if (a.has_seen_ms_ago)
        log_detail(kTagOsal, "\tlast seen: %d ms ago\n", a.seen_ms_ago);
}

// The BSS as the record takes it: its descriptor, SSID, signal and age
// after the element scan and the corrections.
struct BssSighting {
    bss_info info; // cleared by describe_bss
    std::span<const uint8_t> ssid;
    int chan_index = 0;
    int signal = 0; // hundredths of dBm, or the 0 to 100 value
    int age = -1;   // ms; -1 when not known
};

// Scans the elements and completes the descriptor (the element scan may log
// and may replace the age).
BssSighting describe_bss(const BssAttributes &a)
{
    BssSighting s;
    // Cleared on its own, not with the rest: the compiler then stores it in
    // a few wide writes rather than a string operation over the whole.
    std::memset(&s.info, 0, sizeof s.info);
    s.info.cell_power_limit = 127;
    if (a.has_frequency)
        s.chan_index = GetChanIndex(static_cast<int>(a.frequency));
    s.signal = a.has_signal_unspec ? a.signal_unspec : a.signal_mbm;
    if (a.has_seen_ms_ago)
        s.age = a.seen_ms_ago;
    if (a.has_ies) {
        s.ssid = first_element_ssid(a.ies);
        print_and_scan_ies(a.ies.data(), static_cast<int>(a.ies.size()), &s.info, &s.age);
    }
    s.info.channel = static_cast<uint8_t>(s.chan_index);
    s.info.ssid_len = static_cast<uint8_t>(s.ssid.size());
    // Without the attribute the field reads 0: no privacy.
    if (s.info.wpa_or_open == 0 && (a.capability == nullptr || !(nla_get_u16(a.capability) & kCapabilityPrivacy)))
        s.info.wpa_or_open = 1;
    if (s.signal > 12800)
        s.signal -= 25600;
    return s;
}

// Hands a 2.4 GHz BSS to the record, its age corrected across scans; other
// bands are only logged.
void record_bss(const BssAttributes &a, BssSighting &s, const BssDumpTarget *target)
{
    if (a.frequency > kMaxRecordedFrequencyMhz)
        return;
    // The associated AP is being heard right now: no age.
    if (a.has_status && a.status == kBssStatusAssociated)
        s.age = -1;
    else
        s.age = age_tables().correct(a.bssid, a.tsf, s.age, korvi_time_ms_monotonic);
    if (target == nullptr || target->record == nullptr) {
        log_error(kTagOsal, "%s]%d results_buf_ptr is NULL\n", "print_bss_handler", __LINE__);
        return;
    }
    iwss_bss_insert_record(target->record, a.bssid, s.ssid.empty() ? nullptr : s.ssid.data(),
                           half_db_from_mbm(s.signal), s.age, &s.info);
}

void log_bss_summary(const BssAttributes &a, const BssSighting &s)
{
    // The texts of the line cost more than the rest of the handler (the
    // interface name is a socket, an ioctl and a close in the C library):
    // made only when the line is written.
    if (!warnings_enabled())
        return;
    char mac_text[18];
    mac_addr_n2a(mac_text, a.bssid);
    // Without a usable interface index the line shows an empty name.
    char dev[IF_NAMESIZE + 1] = "";
    if (a.ifindex != nullptr && nla_len(a.ifindex) >= 4 && if_indextoname(nla_get_u32(a.ifindex), dev) == nullptr)
        dev[0] = '\0';
    char ssid_text[kMaxSsidLen + 1];
    wipsiw_convert_ssid_to_string(s.ssid.data(), s.info.ssid_len, ssid_text);
    const uint64_t tsf = a.tsf;
    log_warning(kTagOsal, "BSS %s (%s) Ch %lu(%lu) TSF %llud, %.2lld:%.2llu:%.2llu.%.3llu RSSI %d.%.2d CPL %d Age %d MSAP %d SSID %s",
                mac_text, dev, static_cast<unsigned long>(static_cast<uint32_t>(s.chan_index)),
                static_cast<unsigned long>(a.frequency), static_cast<unsigned long long>(tsf / 86400000000ull),
                static_cast<long long>((tsf / 3600000000ull) % 24), static_cast<unsigned long long>((tsf / 60000000ull) % 60),
                static_cast<unsigned long long>((tsf / 1000000ull) % 60), static_cast<unsigned long long>((tsf / 1000ull) % 1000),
                s.signal / 100, std::abs(s.signal % 100), s.info.cell_power_limit, s.age, s.info.msap_enabled, ssid_text);
}

} // namespace

int print_bss_handler(nl_msg *msg, void *arg)
{
    auto *target = static_cast<BssDumpTarget *>(arg);
    nlmsghdr *hdr = nlmsg_hdr(msg);
    const genlmsghdr *gnlh = genlmsg_hdr(hdr);
    nlattr *tb[kNl80211AttrMaxParsed + 1];
    nla_parse(tb, kNl80211AttrMaxParsed, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);

    if (tb[NL80211_ATTR_BSS] == nullptr) {
        OSAL_ERROR("bss info missing! Msg Size %d", static_cast<int>(hdr->nlmsg_len - NLMSG_HDRLEN));
        if (target != nullptr)
            target->bss_info_missing = true;
        return NL_STOP;
    }
    nlattr *bss[kBssAttrMax + 1];
    if (nla_parse_nested(bss, kBssAttrMax, tb[NL80211_ATTR_BSS], bss_policy) != 0) {
        OSAL_ERROR("failed to parse nested attributes!\n");
        return NL_SKIP;
    }
    BssAttributes attrs;
    if (!read_bss(bss, tb[NL80211_ATTR_IFINDEX], attrs))
        return NL_SKIP;
    log_bss_details(attrs);
    BssSighting sighting = describe_bss(attrs);
    record_bss(attrs, sighting, target);
    log_bss_summary(attrs, sighting);
    return NL_SKIP;
}

} // namespace norwix
