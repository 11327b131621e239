// The wireless-extensions passive scan through nl80211, for a kernel or a
// device that answers the wireless-extensions requests with ENOTTY or
// EOPNOTSUPP. cfg80211's compatibility layer turns SIOCSIWSCAN into a scan
// request (cfg80211_wext_siwscan) and SIOCGIWSCAN into an event stream of
// the radio's BSS list (cfg80211_wext_giwscan); here the same scan is asked
// of nl80211, on the same interface, and the same stream is made from the
// scan-result dump, which lists the same BSSs in the same order.
//
// The scan asked for. The start request names every channel (no channel
// list) and the ESSID of six 0xFF bytes. cfg80211 would make that an
// active scan of every enabled channel that probes for an SSID no AP has:
// nothing answers those probes, and on the test bed such a scan refreshed
// no BSS entry at all (every TSF unchanged, every "Last beacon" grown).
// The bytes are a vendor driver's way of saying "scan passively", and the
// call is a passive scan: so the fallback asks nl80211 for a passive scan
// (no SSID list) of every channel of the radio that is not disabled (no
// frequency list), the channels cfg80211 would have chosen. The radio then
// listens for beacons, sends nothing, and every AP it hears is refreshed.
//
// The wait is the nl80211 scanner's, with its policy: a busy radio, other
// users' scans, lost events and the 15 s limit are handled as for the
// record's scans. The connection is the fallback's own, as WipsScanUsingNL
// may run at the same time on another thread.
#include "wext_scan_fallback.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "bss_parser.h"
#include "driver_channel.h"
#include "log.h"
#include "nl80211_conn.h"
#include "nl80211_scan_steps.h"
#include "wext_stream.h"

namespace norwix {

namespace {

// One dump attempt's stream in the receive buffer, the argument of its
// callbacks.
struct StreamDump {
    WextStream stream{std::span<uint8_t>(gChannel.rxBuf, kRxBufLen)};
    bool bss_info_missing = false;
    bool too_big = false; // a BSS did not fit: SIOCGIWSCAN would answer E2BIG
};

void begin_stream(void *arg)
{
    auto *d = static_cast<StreamDump *>(arg);
    d->stream = WextStream(std::span<uint8_t>(gChannel.rxBuf, kRxBufLen));
    d->too_big = false;
}

// The fields of a BSS (NL80211_ATTR_BSS) that the stream is made of.
bool read_bss(nlattr *attr, WextBss &out)
{
    nlattr *bss[kBssAttrMax + 1];
    if (nla_parse_nested(bss, kBssAttrMax, attr, bss_policy) != 0)
        return false;
    // The kernel always sends the frequency and the capability.
    if (bss[NL80211_BSS_FREQUENCY] == nullptr || bss[NL80211_BSS_CAPABILITY] == nullptr)
        return false;
    if (const nlattr *a = bss[NL80211_BSS_BSSID]; a != nullptr && nla_len(a) >= 6)
        std::memcpy(out.bssid, nla_data(a), sizeof out.bssid);
    out.center_freq = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
    out.capability = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
    if (bss[NL80211_BSS_SIGNAL_MBM] != nullptr) {
        out.signal_type = SignalType::Mbm;
        out.signal = static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]));
    } else if (bss[NL80211_BSS_SIGNAL_UNSPEC] != nullptr) {
        out.signal_type = SignalType::Unspec;
        out.signal = nla_get_u8(bss[NL80211_BSS_SIGNAL_UNSPEC]);
    }
    if (const nlattr *a = bss[NL80211_BSS_INFORMATION_ELEMENTS])
        out.ies = std::span<const uint8_t>(static_cast<const uint8_t *>(nla_data(a)), static_cast<size_t>(nla_len(a)));
    if (bss[NL80211_BSS_TSF] != nullptr)
        out.tsf = nla_get_u64(bss[NL80211_BSS_TSF]);
    if (bss[NL80211_BSS_SEEN_MS_AGO] != nullptr)
        out.seen_ms_ago = nla_get_u32(bss[NL80211_BSS_SEEN_MS_AGO]);
    return true;
}

// NL_CB_VALID of the dump: one BSS appended to the stream.
int stream_bss_handler(nl_msg *msg, void *arg)
{
    auto *d = static_cast<StreamDump *>(arg);
    const genlmsghdr *gnlh = genl_header(msg);
    nlattr *tb[NL80211_ATTR_BSS + 1];
    nla_parse(tb, NL80211_ATTR_BSS, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    if (tb[NL80211_ATTR_BSS] == nullptr) {
        log_error(kTagOsal, "scanThroughNl80211: a scan result without its BSS\n");
        d->bss_info_missing = true;
        return NL_STOP;
    }
    WextBss bss;
    if (!read_bss(tb[NL80211_ATTR_BSS], bss)) {
        log_error(kTagOsal, "scanThroughNl80211: a scan result that cannot be read, left out\n");
        return NL_SKIP;
    }
    if (!d->too_big && !d->stream.add(bss))
        d->too_big = true;
    return NL_SKIP;
}

// Releases the fallback's connection on every way out.
struct OwnConnection {
    wipsiw_nl80211_conn conn{};
    ~OwnConnection() { wipsiw_nl80211_cleanup(conn); }
};

} // namespace

bool lacksWirelessExtensions(int err) { return err == ENOTTY || err == EOPNOTSUPP; }

int scanThroughNl80211(bool trigger, uint64_t deadline)
{
    gChannel.scanDataLen = 0;
    const char *ifName = gChannel.ifName;
    const uint32_t ifindex = gChannel.ifIndex != 0 ? gChannel.ifIndex : if_nametoindex(ifName);
    if (ifindex == 0) {
        log_error(kTagOsal, "scanThroughNl80211: no interface %s, returning %d\n", ifName, -1);
        return -1;
    }
    OwnConnection c;
    if (const int r = wipsiw_nl80211_init(c.conn); r < 0) {
        log_error(kTagOsal, "scanThroughNl80211: no nl80211 connection (%d), returning %d\n", r, -1);
        return -1;
    }
    if (trigger) {
        const ScanRequest req{.ifindex = ifindex,
                              .ifname = ifName,
                              .channels = ScanRequest::Channels::All,
                              .passive = true,
                              .stamps_req_time = false,
                              .stop = channelClosing,
                              .deadline_ms = deadline};
        if (const int r = scan_and_wait(c.conn, req); r < 0) {
            if (channelClosing()) {
                log_error(kTagOsal, "scanThroughNl80211: the driver channel is closing, returning %d\n", -1);
                return -1;
            }
            if (korvi_time_ms_monotonic() >= deadline) {
                log_error(kTagOsal, "scanThroughNl80211: the scan of %s did not end within the call's %u ms, "
                          "returning %d\n", ifName, static_cast<unsigned>(kPassiveScanBoundMs), -1);
                return -1;
            }
            log_error(kTagOsal, "scanThroughNl80211: the scan of %s ended with %d, returning %d\n", ifName, r, -1);
            return -1;
        }
    }
    StreamDump d;
    if (const int r = dump_results(c.conn, ifindex, {stream_bss_handler, &d, &d.bss_info_missing, begin_stream});
        r < 0) {
        log_error(kTagOsal, "scanThroughNl80211: the result dump of %s ended with %d, returning %d\n", ifName, r, -1);
        return -1;
    }
    if (d.too_big) {
        log_error(kTagOsal, "scanThroughNl80211: the scan data exceed %u bytes (E2BIG), returning %d\n",
                  static_cast<unsigned>(kRxBufLen), -1);
        return -1;
    }
    gChannel.scanDataLen = d.stream.length();
    log_detail(kTagOsal, "scanThroughNl80211: scan data size %zu\n", gChannel.scanDataLen);
    return 0;
}

} // namespace norwix
