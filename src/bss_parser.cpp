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
    prev_ = cur_;
    prev_count_ = cur_count_;
    clear_current();
}

void AgeTables::clear_current()
{
    cur_.fill(Entry{});
    cur_count_ = 0;
}

int AgeTables::correct(const uint8_t *bssid, uint64_t tsf, int age, uint64_t now_ms)
{
    if (static_cast<uint32_t>(age) > kMaxTrackedAgeMs || cur_count_ == kSize)
        return age;
    Entry &e = cur_[static_cast<size_t>(cur_count_)];
    std::memcpy(e.bssid, bssid, sizeof e.bssid);
    e.tsf = tsf;
    e.age_ms = age;
    e.first_seen_ms = now_ms;
    // The TSF first: it differs between almost any two entries, so most
    // entries are passed over after one comparison.
    for (const Entry &p : std::span<const Entry>(prev_.data(), static_cast<size_t>(prev_count_))) {
        if (p.tsf == tsf && p.age_ms == age && std::memcmp(p.bssid, bssid, sizeof p.bssid) == 0) {
            e.first_seen_ms = p.first_seen_ms;
            // Saturated, as the element's ages are, and never wrapped: a
            // host built with the integer-overflow sanitizer stops on a wrap.
            const uint64_t elapsed = now_ms > p.first_seen_ms ? now_ms - p.first_seen_ms : 0;
            age = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(age) + elapsed, INT32_MAX));
            break;
        }
    }
    cur_count_++;
    return age;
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

} // namespace

int print_bss_handler(nl_msg *msg, void *arg)
{
    auto *target = static_cast<BssDumpTarget *>(arg);
    int age = -1;
    int signal = 0;
    uint32_t frequency = 0;
    int chan_index = 0;
    uint64_t tsf = 0;
    uint16_t capa = 0;
    bool associated = false;
    std::span<const uint8_t> ssid;
    bss_info info{};
    info.cell_power_limit = 127;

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
    // A BSSID shorter than an address is no BSSID: the BSS is passed over
    // like one without it.
    if (bss[NL80211_BSS_BSSID] == nullptr || static_cast<size_t>(nla_len(bss[NL80211_BSS_BSSID])) < kBssidLen)
        return NL_SKIP;
    const auto *bssid = static_cast<const uint8_t *>(nla_data(bss[NL80211_BSS_BSSID]));

    if (bss[NL80211_BSS_STATUS] != nullptr) {
        const uint32_t status = nla_get_u32(bss[NL80211_BSS_STATUS]);
        associated = status == kBssStatusAssociated;
        if (details_enabled()) {
            switch (status) {
            case 0: log_detail(kTagOsal, " -- authenticated"); break;
            case 1: log_detail(kTagOsal, " -- associated"); break;
            case 2: log_detail(kTagOsal, " -- joined"); break;
            default: log_detail(kTagOsal, " -- unknown status: %d", static_cast<int>(status)); break;
            }
        }
    }
    if (details_enabled())
        log_detail(kTagOsal, "\n");

    if (bss[NL80211_BSS_TSF] != nullptr)
        tsf = nla_get_u64(bss[NL80211_BSS_TSF]);
    if (bss[NL80211_BSS_FREQUENCY] != nullptr) {
        frequency = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
        chan_index = GetChanIndex(static_cast<int>(frequency));
    }
    if (bss[NL80211_BSS_BEACON_INTERVAL] != nullptr && details_enabled())
        log_detail(kTagOsal, "\tbeacon interval: %d\n", nla_get_u16(bss[NL80211_BSS_BEACON_INTERVAL]));
    if (bss[NL80211_BSS_CAPABILITY] != nullptr) {
        capa = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
        log_capability(capa);
    }
    if (bss[NL80211_BSS_SIGNAL_MBM] != nullptr) {
        signal = static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]));
        if (details_enabled())
            log_detail(kTagOsal, "\tsignal: %d.%.2d dBm\n", signal / 100, std::abs(signal % 100));
    }
    if (bss[NL80211_BSS_SIGNAL_UNSPEC] != nullptr) {
        signal = nla_get_u8(bss[NL80211_BSS_SIGNAL_UNSPEC]);
        if (details_enabled())
            log_detail(kTagOsal, "\tsignal: %d/100\n", signal);
    }
    if (bss[NL80211_BSS_SEEN_MS_AGO] != nullptr) {
        age = static_cast<int>(nla_get_u32(bss[NL80211_BSS_SEEN_MS_AGO]));
        if (details_enabled())
            log_detail(kTagOsal, "\tlast seen: %d ms ago\n", age);
    }
    if (bss[NL80211_BSS_INFORMATION_ELEMENTS] != nullptr) {
        const std::span<const uint8_t> ies(static_cast<const uint8_t *>(nla_data(bss[NL80211_BSS_INFORMATION_ELEMENTS])),
                                           static_cast<size_t>(nla_len(bss[NL80211_BSS_INFORMATION_ELEMENTS])));
        ssid = first_element_ssid(ies);
        print_and_scan_ies(ies.data(), static_cast<int>(ies.size()), &info, &age);
    }

    info.channel = static_cast<uint8_t>(chan_index);
    info.ssid_len = static_cast<uint8_t>(ssid.size());
    if (info.wpa_or_open == 0 && !(capa & kCapabilityPrivacy))
        info.wpa_or_open = 1;
    if (signal > 12800)
        signal -= 25600;

    if (frequency <= kMaxRecordedFrequencyMhz) {
        // The associated AP is being heard right now: no age.
        if (associated)
            age = -1;
        else
            age = age_tables().correct(bssid, tsf, age, korvi_time_ms_monotonic());
        if (target == nullptr || target->record == nullptr) {
            log_error(kTagOsal, "%s]%d results_buf_ptr is NULL\n", "print_bss_handler", __LINE__);
        } else {
            iwss_bss_insert_record(target->record, bssid, ssid.empty() ? nullptr : ssid.data(),
                                   half_db_from_mbm(signal), age, &info);
        }
    }

    // The texts of the line cost more than the rest of the handler (the
    // interface name is a socket, an ioctl and a close in the C library):
    // made only when the line is written.
    if (!warnings_enabled())
        return NL_SKIP;
    char mac_text[18];
    mac_addr_n2a(mac_text, bssid);
    // Without a usable interface index the line shows an empty name.
    char dev[IF_NAMESIZE + 1] = "";
    if (tb[NL80211_ATTR_IFINDEX] != nullptr && nla_len(tb[NL80211_ATTR_IFINDEX]) >= 4 &&
        if_indextoname(nla_get_u32(tb[NL80211_ATTR_IFINDEX]), dev) == nullptr)
        dev[0] = '\0';
    char ssid_text[kMaxSsidLen + 1];
    wipsiw_convert_ssid_to_string(ssid.data(), info.ssid_len, ssid_text);
    log_warning(kTagOsal, "BSS %s (%s) Ch %lu(%lu) TSF %llud, %.2lld:%.2llu:%.2llu.%.3llu RSSI %d.%.2d CPL %d Age %d MSAP %d SSID %s",
                mac_text, dev, static_cast<unsigned long>(static_cast<uint32_t>(chan_index)),
                static_cast<unsigned long>(frequency), static_cast<unsigned long long>(tsf / 86400000000ull),
                static_cast<long long>((tsf / 3600000000ull) % 24), static_cast<unsigned long long>((tsf / 60000000ull) % 60),
                static_cast<unsigned long long>((tsf / 1000000ull) % 60), static_cast<unsigned long long>((tsf / 1000ull) % 1000),
                signal / 100, std::abs(signal % 100), info.cell_power_limit, age, info.msap_enabled, ssid_text);
    return NL_SKIP;
}

} // namespace norwix
