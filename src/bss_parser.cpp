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

#include "bytes.h"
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
    if (ies.size() < 2 || ies[0] != WLAN_EID_SSID || size_t{2} + ies[1] > span_size(ies))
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

// One dump message's BSS: its nested attributes as libnl parsed them,
// each read where it is used. Most are needed only after the element walk,
// and some only for lines that the host's level may not write; a value
// read before the walk would have to be kept across it.
struct BssAttributes {
    nlattr *const *bss;   // by NL80211_BSS_*; null when absent
    nlattr *ifindex;      // message level; only for the summary line
    const uint8_t *bssid; // kBssidLen bytes inside the message
};

// An absent attribute reads 0.
uint32_t u32_or_zero(const nlattr *attr) { return attr != nullptr ? nla_get_u32(attr) : 0; }

// False when there is no usable BSSID: a BSSID shorter than an address is
// passed over like one without it.
bool read_bss(nlattr *const *bss, nlattr *ifindex, BssAttributes &a)
{
    nlattr *const bssid = bss[NL80211_BSS_BSSID];
    if (bssid == nullptr || static_cast<size_t>(nla_len(bssid)) < kBssidLen)
        return false;
    a.bss = bss;
    a.ifindex = ifindex;
    a.bssid = static_cast<const uint8_t *>(nla_data(bssid));
    return true;
}

// The detail lines of one BSS, in the order its attributes are listed.
void log_bss_details(const BssAttributes &a)
{
    if (!details_enabled())
        return;
    if (const nlattr *attr = a.bss[NL80211_BSS_STATUS]) {
        const uint32_t status = nla_get_u32(attr);
        switch (status) {
        case 0: log_detail(kTagOsal, " -- authenticated"); break;
        case 1: log_detail(kTagOsal, " -- associated"); break;
        case 2: log_detail(kTagOsal, " -- joined"); break;
        default: log_detail(kTagOsal, " -- unknown status: %d", static_cast<int>(status)); break;
        }
    }
    log_detail(kTagOsal, "\n");
    if (const nlattr *interval = a.bss[NL80211_BSS_BEACON_INTERVAL])
        log_detail(kTagOsal, "\tbeacon interval: %d\n", nla_get_u16(interval));
    if (const nlattr *capa = a.bss[NL80211_BSS_CAPABILITY])
        log_capability(nla_get_u16(capa));
    if (const nlattr *mbm = a.bss[NL80211_BSS_SIGNAL_MBM]) {
        const auto signal = static_cast<int32_t>(nla_get_u32(mbm));
        log_detail(kTagOsal, "\tsignal: %d.%.2d dBm\n", signal / 100, std::abs(signal % 100));
    }
    if (const nlattr *unspec = a.bss[NL80211_BSS_SIGNAL_UNSPEC])
        log_detail(kTagOsal, "\tsignal: %d/100\n", nla_get_u8(unspec));
    if (const nlattr *seen = a.bss[NL80211_BSS_SEEN_MS_AGO])
        log_detail(kTagOsal, "\tlast seen: %d ms ago\n", static_cast<int>(nla_get_u32(seen)));
}

// The BSS as the record takes it: its descriptor, SSID, signal and age
// after the element scan and the corrections.
struct BssSighting {
    bss_info info; // cleared by describe_bss
    std::span<const uint8_t> ssid;
    uint64_t tsf = 0;
    uint32_t frequency = 0;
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
    if (const nlattr *seen = a.bss[NL80211_BSS_SEEN_MS_AGO])
        s.age = static_cast<int>(nla_get_u32(seen));
    if (const nlattr *ies = a.bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
        const std::span<const uint8_t> list(static_cast<const uint8_t *>(nla_data(ies)),
                                            static_cast<size_t>(nla_len(ies)));
        s.ssid = first_element_ssid(list);
        print_and_scan_ies(list.data(), static_cast<int>(list.size()), &s.info, &s.age);
    }
    s.tsf = a.bss[NL80211_BSS_TSF] != nullptr ? nla_get_u64(a.bss[NL80211_BSS_TSF]) : 0;
    if (const nlattr *freq = a.bss[NL80211_BSS_FREQUENCY]) {
        s.frequency = nla_get_u32(freq);
        s.chan_index = GetChanIndex(static_cast<int>(s.frequency));
    }
    // The 0 to 100 value replaces the mBm one.
    if (const nlattr *unspec = a.bss[NL80211_BSS_SIGNAL_UNSPEC])
        s.signal = nla_get_u8(unspec);
    else
        s.signal = static_cast<int32_t>(u32_or_zero(a.bss[NL80211_BSS_SIGNAL_MBM]));
    s.info.channel = static_cast<uint8_t>(s.chan_index);
    s.info.ssid_len = static_cast<uint8_t>(s.ssid.size());
    // Without the capability attribute the field reads 0: no privacy.
    if (s.info.wpa_or_open == 0) {
        const nlattr *capa = a.bss[NL80211_BSS_CAPABILITY];
        if (capa == nullptr || !(nla_get_u16(capa) & kCapabilityPrivacy))
            s.info.wpa_or_open = 1;
    }
    if (s.signal > 12800)
        s.signal -= 25600;
    return s;
}

// Hands a 2.4 GHz BSS to the record, its age corrected across scans; other
// bands are only logged.
void record_bss(const BssAttributes &a, BssSighting &s, const BssDumpTarget *target)
{
    if (s.frequency > kMaxRecordedFrequencyMhz)
        return;
    // The associated AP is being heard right now: no age.
    if (u32_or_zero(a.bss[NL80211_BSS_STATUS]) == kBssStatusAssociated)
        s.age = -1;
    else
        s.age = age_tables().correct(a.bssid, s.tsf, s.age, korvi_time_ms_monotonic);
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
    const uint64_t tsf = s.tsf;
    log_warning(kTagOsal, "BSS %s (%s) Ch %lu(%lu) TSF %llud, %.2lld:%.2llu:%.2llu.%.3llu RSSI %d.%.2d CPL %d Age %d MSAP %d SSID %s",
                mac_text, dev, static_cast<unsigned long>(static_cast<uint32_t>(s.chan_index)),
                static_cast<unsigned long>(s.frequency), static_cast<unsigned long long>(tsf / 86400000000ull),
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
