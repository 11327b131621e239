// nl80211 scanner: the generic netlink connection to nl80211 and its
// listeners, the scan trigger and result dump, the BSS parser, and the
// element scanner and utilities that turn one scan result into the fields of
// a measurement.
#include "nl80211_scan.h"

#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "bss_parser.h"
#include "bytes.h"
#include "korvi_os_api.h"
#include "log.h"

using namespace norwix;

// ---- Element scanner and utilities ------------------------------------------

extern "C" {

const int freq_bands24[NUM_FREQ_BANDS24] = {
    2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462, 2467, 2472, 2484,
};

const int freq_bands[NUM_FREQ_BANDS] = {
    // 2.4 GHz, channel index = channel number
    2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462, 2467, 2472, 2484,
    // 4.9 and 5 GHz, index 15 to 56: positions in this table only
    4915, 4920, 4925, 4935, 4940, 4945, 4960, 4980, 5035, 5040, 5045, 5055, 5060, 5080,
    5170, 5180, 5190, 5200, 5210, 5220, 5230, 5240, 5260, 5280, 5300, 5320, 5500, 5520,
    5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825,
    // 57 to 64: unused, zero
    0, 0, 0, 0, 0, 0, 0, 0,
};

} // extern "C"

namespace {

// One element: identifier, length byte and body, known to lie whole in its list.
struct Element {
    uint8_t id;
    std::span<const uint8_t> body;
};

// The element at the start of ie, whose length byte says how long its body is.
// The exported element tests get only a pointer, so the length byte is the
// bound of what they may read.
Element element_at(const unsigned char *ie) { return {ie[0], std::span<const uint8_t>(ie + 2, ie[1])}; }

bool body_starts_with(std::span<const uint8_t> body, std::span<const uint8_t> prefix)
{
    return body.size() >= prefix.size() && std::memcmp(body.data(), prefix.data(), prefix.size()) == 0;
}

constexpr uint8_t kAgeOui[] = {TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2};
constexpr uint8_t kAgeSubtype[] = {0x00, 0x01, 0x00, 0x00}; // 256, little-endian
constexpr size_t kAgeBodyLen = 11;                           // OUI, subtype, 32-bit age

constexpr uint8_t kMsapPrefix[] = {0x00, 0x40, 0x96, 0x18};
constexpr size_t kMsapBodyLen = 10; // prefix, byte0, 32-bit word, byte5

constexpr uint8_t kCellPowerPrefix[] = {0x00, 0x40, 0x96, 0x00};
constexpr size_t kCellPowerBodyLen = 6; // prefix, limit, one more byte

constexpr uint8_t kWpaPrefix[] = {0x00, 0x50, 0xF2, 0x01};

} // namespace

extern "C" {

NORWIX_API int is_tavo_age_ie(const unsigned char *ie, int *age)
{
    // An element shorter than the 11 body bytes the test reads does not match.
    const Element e = element_at(ie);
    if (e.body.size() < kAgeBodyLen || !body_starts_with(e.body, kAgeOui) ||
        std::memcmp(e.body.data() + 3, kAgeSubtype, sizeof kAgeSubtype) != 0)
        return 0;
    *age = static_cast<int>(load_le32(e.body.data() + 7));
    return 1;
}

NORWIX_API int is_msap_ie(const unsigned char *ie, bss_info *info)
{
    // The test reads body bytes up to 9; a shorter element does not match.
    const Element e = element_at(ie);
    if (e.body.size() < kMsapBodyLen || !body_starts_with(e.body, kMsapPrefix))
        return 0;
    info->msap_enabled = 1;
    info->msap_byte0 = e.body[4];
    info->msap_word = load_le32(e.body.data() + 5);
    info->msap_byte5 = e.body[9];
    return 1;
}

NORWIX_API void decode_cell_power_ie(const unsigned char *ie, bss_info *info)
{
    const Element e = element_at(ie);
    if (e.body.size() >= kCellPowerBodyLen && body_starts_with(e.body, kCellPowerPrefix))
        info->cell_power_limit = static_cast<int8_t>(e.body[4]);
}

NORWIX_API void print_and_scan_ies(const unsigned char *ie, int ielen, bss_info *info, int *age)
{
    if (ie == nullptr || ielen < 2)
        return;
    std::span<const uint8_t> rest(ie, static_cast<size_t>(ielen));
    // The walk ends at the first element that does not fit in what remains.
    while (rest.size() >= 2 && size_t{2} + rest[1] <= rest.size()) {
        const unsigned char *elem = rest.data();
        const Element e = element_at(elem);
        switch (e.id) {
        case WLAN_EID_VENDOR_SPECIFIC:
            // First match wins: an age element is never tried as MSAP or WPA.
            if (is_tavo_age_ie(elem, age)) {
                *age = static_cast<int>(static_cast<uint32_t>(*age) * 10u); // units of 10 ms
            } else if (is_msap_ie(elem, info)) {
                if (details_enabled())
                    log_detail(kTagOsal, "Found MSAP ENABLED AP");
            } else if (body_starts_with(e.body, kWpaPrefix)) {
                info->wpa_or_open = 1;
            }
            break;
        case WLAN_EID_RSN:
            info->wpa_or_open = 1;
            break;
        case WLAN_EID_CELL_POWER: {
            // Body bytes beyond the element are shown as 00, never read.
            uint8_t shown[kCellPowerBodyLen] = {};
            std::memcpy(shown, e.body.data(), std::min(e.body.size(), sizeof shown));
            log_error(kTagOsal, "Found CELL_POWER_INFO_IE %02x %02x %02x %02x %02x %02x %02x",
                      static_cast<unsigned>(e.body.size()), shown[0], shown[1], shown[2], shown[3], shown[4],
                      shown[5]);
            decode_cell_power_ie(elem, info);
            break;
        }
        default:
            break;
        }
        rest = rest.subspan(2 + e.body.size());
    }
}

NORWIX_API int GetChanIndex(int freq)
{
    for (int i = 0; i < NUM_FREQ_BANDS; i++)
        if (freq_bands[i] == freq)
            return i + 1;
    return -1;
}

NORWIX_API void mac_addr_n2a(char *buf, const unsigned char *addr)
{
    std::snprintf(buf, 18, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

NORWIX_API char *wipsiw_convert_ssid_to_string(const unsigned char *ssid, uint8_t len, char *out)
{
    const size_t n = len > 32 ? 32 : len;
    if (n > 0)
        std::memcpy(out, ssid, n);
    out[n] = '\0';
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c > 0x7E)
            out[i] = '_';
    }
    return out;
}

} // extern "C"

// ---- nl80211 connection and listeners -----------------------------------------

namespace {

// Messages of the connection, the listeners and the dump are written whatever
// the host's log level.
#define OSAL_ERROR(...) log_always(kPrioError, kTagOsal, __VA_ARGS__)
#define OSAL_DETAIL(...) log_always(kPrioDebug, kTagOsal, __VA_ARGS__)

using MsgPtr = std::unique_ptr<nl_msg, decltype(&nlmsg_free)>;
using CbPtr = std::unique_ptr<nl_cb, decltype(&nl_cb_put)>;
using SockPtr = std::unique_ptr<nl_sock, decltype(&nl_socket_free)>;
using CachePtr = std::unique_ptr<nl_cache, decltype(&nl_cache_free)>;
using FamilyPtr = std::unique_ptr<genl_family, decltype(&genl_family_put)>;

MsgPtr new_msg() { return MsgPtr(nlmsg_alloc(), nlmsg_free); }
CbPtr new_cb() { return CbPtr(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put); }

// The connection to nl80211: set up by wipsiw_nl80211_init, torn down by
// wipsiw_nl80211_cleanup, both only from WipsScanUsingNL (and its dump
// retries), which its caller serialises.
wipsiw_nl80211_conn nl80211_conn;

// Dump counters and flag: cleared by the dump stage before each attempt,
// counted by the dump callbacks and print_bss_handler, read by the dump
// stage after the attempt.
int32_t dump_ack_count;
int32_t dump_finish_count;
int32_t bss_info_missing;

constexpr int kCtrlCmdGetFamily = 3;
constexpr int kCtrlAttrFamilyName = 2;
constexpr int kCtrlAttrMcastGroups = 7;
constexpr int kCtrlAttrMcastGrpName = 1;
constexpr int kCtrlAttrMcastGrpId = 2;
constexpr int kCtrlAttrMax = 7;
constexpr int kCtrlAttrMcastGrpMax = 2;

constexpr uint8_t kCmdGetScan = 32;
constexpr uint8_t kCmdTriggerScan = 33;
constexpr uint8_t kCmdNewScanResults = 34;
constexpr uint8_t kCmdScanAborted = 35;
constexpr int kAttrIfindex = 3;
constexpr int kAttrScanFrequencies = 44;
constexpr int kAttrScanSsids = 45;
constexpr int kAttrBss = 47;

constexpr const char *kScanIfName = "wlan0";

// Seconds select waits for a scan event before the scan counts as lost.
constexpr time_t kScanEventTimeoutSec = 10;

// A request loop ends when its callbacks say so. A receive that fails runs
// no callback, so a socket that fails every receive (the kernel went away,
// a broken descriptor) would keep the loop, and the caller's request mutex,
// forever: after this many failures in a row the loop ends with the
// receive error. A receive that hands over no message runs no callback
// either, and may never stop doing so: libnl peeks at a datagram of no
// bytes, returns 0 and leaves it queued. It counts like a failure.
constexpr int kMaxFailedReceives = 10;

// libnl waits for every answer (an ACK, the end of a dump) in a blocking
// receive, so a kernel that never answers would keep the request, and the
// request mutex, for ever: each receive on the connection gives up after
// this long, and a loop after kMaxFailedReceives of those in a row.
constexpr time_t kReceiveTimeoutSec = 1;

struct ReceiveOutcome {
    int last;     // result of the last receive as nl_recvmsgs gives it (0 or the error)
    bool gave_up; // kMaxFailedReceives failures in a row
};

template <class Pending> ReceiveOutcome receive_while(nl_sock *sock, nl_cb *cb, Pending pending)
{
    ReceiveOutcome out{0, false};
    int failures = 0;
    while (pending()) {
        // Messages handled, 0 when the receive handed over none, or a libnl error.
        const int handled = nl_recvmsgs_report(sock, cb);
        out.last = handled > 0 ? 0 : handled;
        if (handled > 0) {
            failures = 0;
        } else if (++failures >= kMaxFailedReceives) {
            out.gave_up = true;
            break;
        }
    }
    return out;
}

struct mcast_group_query {
    const char *name;
    int32_t id;
};

struct event_wait {
    int32_t count;
    const uint32_t *cmds;
    int32_t received;
};

const genlmsghdr *genl_header(nl_msg *msg) { return static_cast<const genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg))); }

int req_error_handler(sockaddr_nl *, nlmsgerr *err, void *arg)
{
    *static_cast<int *>(arg) = err->error > 0 ? -err->error : err->error;
    return NL_STOP;
}

int req_finish_handler(nl_msg *, void *arg)
{
    *static_cast<int *>(arg) = 0;
    return NL_SKIP;
}

int req_ack_handler(nl_msg *, void *arg)
{
    *static_cast<int *>(arg) = 0;
    return NL_STOP;
}

// Multicast events carry sequence number 0: let every number pass.
int any_seq_handler(nl_msg *, void *) { return NL_OK; }

int mcast_group_handler(nl_msg *msg, void *arg)
{
    auto *query = static_cast<mcast_group_query *>(arg);
    nlattr *tb[kCtrlAttrMax + 1];
    const genlmsghdr *gnlh = genl_header(msg);
    nla_parse(tb, kCtrlAttrMax, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    if (tb[kCtrlAttrMcastGroups] == nullptr)
        return NL_SKIP;

    nlattr *grp = static_cast<nlattr *>(nla_data(tb[kCtrlAttrMcastGroups]));
    int rem = nla_len(tb[kCtrlAttrMcastGroups]);
    for (; nla_ok(grp, rem); grp = nla_next(grp, &rem)) {
        nlattr *tb_grp[kCtrlAttrMcastGrpMax + 1];
        nla_parse(tb_grp, kCtrlAttrMcastGrpMax, static_cast<nlattr *>(nla_data(grp)), nla_len(grp), nullptr);
        nlattr *name = tb_grp[kCtrlAttrMcastGrpName];
        nlattr *id = tb_grp[kCtrlAttrMcastGrpId];
        if (name == nullptr || id == nullptr)
            continue;
        if (std::strncmp(static_cast<const char *>(nla_data(name)), query->name, static_cast<size_t>(nla_len(name))) != 0)
            continue;
        query->id = static_cast<int32_t>(nla_get_u32(id));
        break;
    }
    return NL_SKIP;
}

int event_wait_handler(nl_msg *msg, void *arg)
{
    auto *wait = static_cast<event_wait *>(arg);
    // A message too short for the generic netlink header is no event.
    if (nlmsg_datalen(nlmsg_hdr(msg)) < 1)
        return NL_SKIP;
    const uint32_t cmd = genl_header(msg)->cmd;
    for (int i = 0; i < wait->count; i++) {
        if (cmd == wait->cmds[i]) {
            wait->received = static_cast<int32_t>(cmd);
            OSAL_DETAIL("Wait done with Cmd %d", wait->received);
        }
    }
    // The rest of the batch is still handled; its last awaited command counts.
    return NL_SKIP;
}

int dump_ack_handler(nl_msg *msg, void *arg)
{
    const nlmsghdr *h = nlmsg_hdr(msg);
    *static_cast<int *>(arg) = 0;
    OSAL_DETAIL("Dump Ack Handler Length %d Type %d Flags %d Seq %d Sender %d", static_cast<int>(h->nlmsg_len),
                h->nlmsg_type, h->nlmsg_flags, static_cast<int>(h->nlmsg_seq), static_cast<int>(h->nlmsg_pid));
    dump_ack_count++;
    // libnl has checked that the whole message lies in what was received.
    const auto *bytes = reinterpret_cast<const uint8_t *>(h);
    for (uint32_t i = 0; i + NLMSG_HDRLEN < h->nlmsg_len; i++)
        OSAL_DETAIL("AckMsg[%d] = 0x%x", static_cast<int>(i), bytes[NLMSG_HDRLEN + i]);
    return NL_STOP;
}

int dump_error_handler(sockaddr_nl *, nlmsgerr *err, void *arg)
{
    const int e = err->error > 0 ? -err->error : err->error;
    *static_cast<int *>(arg) = e;
    OSAL_ERROR("Dump Error Handler called with error %d . SKIP!!", e);
    return NL_SKIP;
}

int dump_finish_handler(nl_msg *msg, void *arg)
{
    const nlmsghdr *h = nlmsg_hdr(msg);
    int *status = static_cast<int *>(arg);
    *status = 1;
    OSAL_DETAIL("Dump Finish HandlerLength %d Type %d Flags %d Seq %d Sender %d", static_cast<int>(h->nlmsg_len),
                h->nlmsg_type, h->nlmsg_flags, static_cast<int>(h->nlmsg_seq), static_cast<int>(h->nlmsg_pid));
    dump_finish_count++;
    if (h->nlmsg_type == NLMSG_DONE) {
        OSAL_DETAIL("Marking msg to be Finished");
        *status = 0;
        return NL_STOP;
    }
    return NL_SKIP;
}

void wipsiw_nl80211_cleanup()
{
    wipsiw_nl80211_conn &c = nl80211_conn;
    if (c.sock != nullptr)
        nl_socket_free(c.sock);
    if (c.cache != nullptr)
        nl_cache_free(c.cache);
    // The family reference is ours whenever the search returned one.
    if (c.family != nullptr)
        genl_family_put(c.family);
    c = wipsiw_nl80211_conn{};
}

int32_t wipsiw_nl80211_init()
{
    CbPtr cb = new_cb();
    if (!cb) {
        OSAL_ERROR("Failed to allocate memory\n");
        return -ENOMEM;
    }
    // The socket takes its own reference to the callback set.
    SockPtr sock(nl_socket_alloc_cb(cb.get()), nl_socket_free);
    if (!sock) {
        OSAL_ERROR("Failed to allocate netlink socket.\n");
        return -ENOMEM;
    }
    if (genl_connect(sock.get()) != 0) {
        OSAL_ERROR("Failed to connect to generic netlink.\n");
        return -ENOLINK;
    }
    // Best effort: without it the connection works as before.
    const timeval receive_limit{kReceiveTimeoutSec, 0};
    setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
    nl_cache *cache_raw = nullptr;
    if (genl_ctrl_alloc_cache(sock.get(), &cache_raw) != 0) {
        OSAL_ERROR("Error in Allocating Cache\n");
        return -ENOMEM;
    }
    CachePtr cache(cache_raw, nl_cache_free);
    FamilyPtr family(genl_ctrl_search_by_name(cache.get(), "nl80211"), genl_family_put);
    const int32_t family_id = family ? genl_family_get_id(family.get()) : 0;
    if (!family || family_id == 0) {
        OSAL_ERROR("nl80211 not found.\n");
        return -ENOENT;
    }
    nl80211_conn = wipsiw_nl80211_conn{sock.release(), family.release(), cache.release(), family_id};
    OSAL_DETAIL("NL80211 Init Done.\n");
    return 0;
}

} // namespace

extern "C" {

NORWIX_API int nl_get_multicast_id(nl_sock *sock, const char *family, const char *group)
{
    mcast_group_query query{group, -ENOENT};
    MsgPtr msg = new_msg();
    if (!msg)
        return -ENOMEM;
    CbPtr cb = new_cb();
    if (!cb)
        return -ENOMEM;

    const int ctrl_id = genl_ctrl_resolve(sock, "nlctrl");
    genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, ctrl_id, 0, 0, kCtrlCmdGetFamily, 0);
    if (nla_put(msg.get(), kCtrlAttrFamilyName, static_cast<int>(std::strlen(family) + 1), family) < 0)
        return -ENOBUFS;
    const int sent = nl_send_auto_complete(sock, msg.get());
    if (sent < 0)
        return sent;

    int status = 1;
    nl_cb_err(cb.get(), NL_CB_CUSTOM, req_error_handler, &status);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, req_ack_handler, &status);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, mcast_group_handler, &query);
    const ReceiveOutcome rx = receive_while(sock, cb.get(), [&] { return status > 0; });
    if (rx.gave_up)
        status = rx.last;
    return status == 0 ? query.id : status;
}

NORWIX_API int do_listen_events(wipsiw_nl80211_conn *conn)
{
    CbPtr cb = new_cb();
    if (!cb) {
        OSAL_ERROR("failed to allocate netlink callbacks\n");
        return -ENOMEM;
    }
    static const uint32_t kAwaited[] = {kCmdNewScanResults, kCmdScanAborted};
    event_wait wait{2, kAwaited, 0};
    nl_cb_set(cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, any_seq_handler, nullptr);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, event_wait_handler, &wait);

    int err = 0;
    // Receives in a row that handed over no message (see receive_while): a
    // datagram of no bytes stays queued and keeps the socket readable.
    int idle = 0;
    for (;;) {
        const int fd = nl_socket_get_fd(conn->sock);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout{kScanEventTimeoutSec, 0};
        const int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready == 0) {
            OSAL_ERROR("No results from the Scan!! Timeout");
            err = -1;
            OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", wait.received, -1);
            break;
        }
        if (ready < 0) {
            OSAL_ERROR("No results from the Scan!! Error %d", errno);
            err = -1;
            OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", wait.received, -1);
            break;
        }
        const int handled = nl_recvmsgs_report(conn->sock, cb.get());
        const int rc = handled > 0 ? 0 : handled;
        OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", wait.received, rc);
        if (rc < 0) {
            err = rc;
            break;
        }
        if (wait.received != 0)
            return wait.received;
        idle = handled == 0 ? idle + 1 : 0;
        if (idle >= kMaxFailedReceives) {
            err = -1;
            break;
        }
    }
    if (wait.received == 0) {
        OSAL_ERROR("Failed to get Valid messages on Netlink. Err %d", err);
        return err;
    }
    return wait.received;
}

} // extern "C"

// ---- BSS parser ---------------------------------------------------------------

namespace {

constexpr int kNl80211AttrMaxParsed = 213;
constexpr int kBssAttrMax = 14;

enum BssAttr {
    kBssBssid = 1,
    kBssFrequency = 2,
    kBssTsf = 3,
    kBssBeaconInterval = 4,
    kBssCapability = 5,
    kBssInformationElements = 6,
    kBssSignalMbm = 7,
    kBssSignalUnspec = 8,
    kBssStatus = 9,
    kBssSeenMsAgo = 10,
};

nla_policy make_bss_policy_entry(uint16_t type) { return nla_policy{type, 0, 0}; }

nla_policy bss_policy[kBssAttrMax + 1] = {
    make_bss_policy_entry(NLA_UNSPEC), // 0
    make_bss_policy_entry(NLA_UNSPEC), // BSSID
    make_bss_policy_entry(NLA_U32),    // FREQUENCY
    make_bss_policy_entry(NLA_U64),    // TSF
    make_bss_policy_entry(NLA_U16),    // BEACON_INTERVAL
    make_bss_policy_entry(NLA_U16),    // CAPABILITY
    make_bss_policy_entry(NLA_UNSPEC), // INFORMATION_ELEMENTS
    make_bss_policy_entry(NLA_U32),    // SIGNAL_MBM
    make_bss_policy_entry(NLA_U8),     // SIGNAL_UNSPEC
    make_bss_policy_entry(NLA_U32),    // STATUS
    make_bss_policy_entry(NLA_U32),    // SEEN_MS_AGO
    make_bss_policy_entry(NLA_UNSPEC), // BEACON_IES
    make_bss_policy_entry(NLA_UNSPEC), // CHAN_WIDTH
    make_bss_policy_entry(NLA_UNSPEC), // BEACON_TSF
    make_bss_policy_entry(NLA_UNSPEC), // PRESP_DATA
};

constexpr uint8_t kBssStatusAssociated = 1;
constexpr uint16_t kCapabilityPrivacy = 1u << 4;
// Only the 2.4 GHz band goes into the record.
constexpr uint32_t kMaxRecordedFrequencyMhz = 2498;
constexpr size_t kBssidLen = 6;
constexpr size_t kMaxSsidLen = 32;

// Age correction across scans: an observation whose BSSID, TSF and reported
// age equal those of one recorded by the previous scan is the same sighting,
// grown older by the time since it was first recorded.
struct age_entry {
    uint8_t bssid[6];
    uint64_t tsf;
    int32_t age_ms;       // as reported, before correction
    uint64_t first_seen_ms; // monotonic ms of the scan that first recorded it
};

constexpr int32_t kAgeTableSize = 150;
// Reported ages above this are not tracked (and -1, read unsigned).
constexpr uint32_t kMaxTrackedAgeMs = 10000;

// The previous scan's table: written only by rotate_age_tables, searched by
// print_bss_handler.
age_entry prev_age_table[kAgeTableSize];
int32_t prev_age_count;
// The current scan's table: filled by print_bss_handler, moved over the
// previous one by rotate_age_tables at the start of the next scan.
age_entry cur_age_table[kAgeTableSize];
int32_t cur_age_count;

void rotate_age_tables()
{
    // A scan that recorded nothing keeps the older observations.
    if (cur_age_count == 0)
        return;
    std::memcpy(prev_age_table, cur_age_table, sizeof prev_age_table);
    prev_age_count = cur_age_count;
    std::memset(cur_age_table, 0, sizeof cur_age_table);
    cur_age_count = 0;
}

int correct_age(const uint8_t *bssid, uint64_t tsf, int age)
{
    if (static_cast<uint32_t>(age) > kMaxTrackedAgeMs || cur_age_count == kAgeTableSize)
        return age;
    age_entry &e = cur_age_table[cur_age_count];
    std::memcpy(e.bssid, bssid, sizeof e.bssid);
    e.tsf = tsf;
    e.age_ms = age;
    const uint64_t now = korvi_time_ms_monotonic();
    e.first_seen_ms = now;
    for (int32_t i = 0; i < prev_age_count; i++) {
        const age_entry &p = prev_age_table[i];
        // The TSF first: it differs between almost any two entries, so most
        // entries are passed over after one comparison.
        if (p.tsf == tsf && p.age_ms == age && std::memcmp(p.bssid, bssid, sizeof p.bssid) == 0) {
            e.first_seen_ms = p.first_seen_ms;
            age = static_cast<int32_t>(static_cast<uint32_t>(age) + static_cast<uint32_t>(now - p.first_seen_ms));
            break;
        }
    }
    cur_age_count++;
    return age;
}

// Twice the dBm value, in units of 0.5 dB, from hundredths of dBm.
int rssi_half_db(int signal) { return static_cast<int>((static_cast<double>(signal) / 100.0) * 2 - 0.5); }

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

int print_bss_handler(nl_msg *msg, void *arg)
{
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
    const genlmsghdr *gnlh = genl_header(msg);
    nlattr *tb[kNl80211AttrMaxParsed + 1];
    nla_parse(tb, kNl80211AttrMaxParsed, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);

    if (tb[kAttrBss] == nullptr) {
        OSAL_ERROR("bss info missing! Msg Size %d", static_cast<int>(hdr->nlmsg_len - NLMSG_HDRLEN));
        bss_info_missing = 1;
        return NL_STOP;
    }
    nlattr *bss[kBssAttrMax + 1];
    if (nla_parse_nested(bss, kBssAttrMax, tb[kAttrBss], bss_policy) != 0) {
        OSAL_ERROR("failed to parse nested attributes!\n");
        return NL_SKIP;
    }
    // A BSSID shorter than an address is no BSSID: the BSS is passed over
    // like one without it.
    if (bss[kBssBssid] == nullptr || static_cast<size_t>(nla_len(bss[kBssBssid])) < kBssidLen)
        return NL_SKIP;
    const auto *bssid = static_cast<const uint8_t *>(nla_data(bss[kBssBssid]));

    if (bss[kBssStatus] != nullptr) {
        const uint32_t status = nla_get_u32(bss[kBssStatus]);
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

    if (bss[kBssTsf] != nullptr)
        tsf = nla_get_u64(bss[kBssTsf]);
    if (bss[kBssFrequency] != nullptr) {
        frequency = nla_get_u32(bss[kBssFrequency]);
        chan_index = GetChanIndex(static_cast<int>(frequency));
    }
    if (bss[kBssBeaconInterval] != nullptr && details_enabled())
        log_detail(kTagOsal, "\tbeacon interval: %d\n", nla_get_u16(bss[kBssBeaconInterval]));
    if (bss[kBssCapability] != nullptr) {
        capa = nla_get_u16(bss[kBssCapability]);
        log_capability(capa);
    }
    if (bss[kBssSignalMbm] != nullptr) {
        signal = static_cast<int32_t>(nla_get_u32(bss[kBssSignalMbm]));
        if (details_enabled())
            log_detail(kTagOsal, "\tsignal: %d.%.2d dBm\n", signal / 100, std::abs(signal % 100));
    }
    if (bss[kBssSignalUnspec] != nullptr) {
        signal = nla_get_u8(bss[kBssSignalUnspec]);
        if (details_enabled())
            log_detail(kTagOsal, "\tsignal: %d/100\n", signal);
    }
    if (bss[kBssSeenMsAgo] != nullptr) {
        age = static_cast<int>(nla_get_u32(bss[kBssSeenMsAgo]));
        if (details_enabled())
            log_detail(kTagOsal, "\tlast seen: %d ms ago\n", age);
    }
    if (bss[kBssInformationElements] != nullptr) {
        const std::span<const uint8_t> ies(static_cast<const uint8_t *>(nla_data(bss[kBssInformationElements])),
                                           static_cast<size_t>(nla_len(bss[kBssInformationElements])));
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
            age = correct_age(bssid, tsf, age);
        if (arg == nullptr) {
            log_error(kTagOsal, "%s]%d results_buf_ptr is NULL\n", "print_bss_handler", __LINE__);
        } else {
            iwss_bss_insert_record(static_cast<wlan_meas *>(arg), bssid, ssid.empty() ? nullptr : ssid.data(),
                                   rssi_half_db(signal), age, &info);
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
    if (tb[kAttrIfindex] != nullptr && nla_len(tb[kAttrIfindex]) >= 4 &&
        if_indextoname(nla_get_u32(tb[kAttrIfindex]), dev) == nullptr)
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

} // namespace

int norwix::bss_dump_handler(nl_msg *msg, void *record) { return print_bss_handler(msg, record); }

void norwix::forget_age_observations()
{
    std::memset(prev_age_table, 0, sizeof prev_age_table);
    prev_age_count = 0;
    std::memset(cur_age_table, 0, sizeof cur_age_table);
    cur_age_count = 0;
}

// ---- Scan trigger and result dump ----------------------------------------------

namespace {

// A dump that keeps ending without its finish message (a kernel that acks
// and never finishes, or a BSS list that changes under every read) is made
// again at most this many times in all; then the record is closed with what
// the last attempt left in it.
constexpr int kMaxDumpAttempts = 10;

void log_wall_clock(const char *fmt)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    OSAL_DETAIL(fmt, static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
}

// Sends the trigger of a 2.4 GHz scan and receives its answer. Nothing is
// reported back: a trigger that did not go out or was refused shows as a
// wait without the scan event.
void trigger_scan()
{
    wipsiw_nl80211_conn &c = nl80211_conn;
    const uint32_t ifindex = if_nametoindex(kScanIfName);

    OSAL_DETAIL("Alloc NL Messages\n");
    MsgPtr msg = new_msg();
    if (!msg) {
        OSAL_ERROR("failed to allocate netlink message\n");
        return;
    }
    MsgPtr ssids = new_msg();
    if (!ssids) {
        OSAL_ERROR("failed to allocate ssid space\n");
        return;
    }
    MsgPtr freqs = new_msg();
    if (!freqs) {
        static constexpr char kText[] = "failed to allocate freq space\n";
        std::fwrite(kText, 1, sizeof kText - 1, stderr);
        return;
    }
    OSAL_DETAIL("Alloc Callbacks\n");
    CbPtr cb = new_cb();
    if (!cb) {
        OSAL_ERROR("failed to allocate netlink callbacks\n");
        return;
    }

    for (int i = 1; i <= NUM_FREQ_BANDS24; i++) {
        const uint32_t freq = static_cast<uint32_t>(freq_bands24[i - 1]);
        if (nla_put(freqs.get(), i, sizeof freq, &freq) < 0)
            return;
    }
    if (genlmsg_put(msg.get(), 0, 0, c.family_id, 0, 0, kCmdTriggerScan, 0) == nullptr ||
        nla_put(msg.get(), kAttrIfindex, sizeof ifindex, &ifindex) < 0)
        return;
    // The wildcard SSID: one SSID of length 0.
    if (nla_put(ssids.get(), 1, 0, "") < 0)
        return;
    nla_put_nested(msg.get(), kAttrScanFrequencies, freqs.get());
    nla_put_nested(msg.get(), kAttrScanSsids, ssids.get());

    log_wall_clock("Sending NL message Trigger Scan@ %d(s).%d(us)\n");
    wipsiw_scan_req_time = korvi_time_ms_monotonic();
    if (nl_send_auto_complete(c.sock, msg.get()) < 0)
        return;

    int status = 1;
    nl_cb_err(cb.get(), NL_CB_CUSTOM, req_error_handler, &status);
    nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, req_finish_handler, &status);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, req_ack_handler, &status);
    receive_while(c.sock, cb.get(), [&] { return status > 0; });
}

// Joins the scan group and waits for the end of the scan: 34, 35 or negative.
int wait_for_scan()
{
    wipsiw_nl80211_conn &c = nl80211_conn;
    OSAL_DETAIL("Preparing to wait for netlink message\n");
    // Without the group the wait ends by its time-out.
    const int group = nl_get_multicast_id(c.sock, "nl80211", "scan");
    if (group >= 0)
        nl_socket_add_membership(c.sock, group);
    OSAL_DETAIL("wait for netlink message\n");
    return do_listen_events(&c);
}

enum class DumpOutcome {
    Closed,   // the attempt closed the record itself
    Finished, // the record is to be closed with what it holds
    Again,    // to be made again on a fresh connection
};

// One attempt at the result dump into record. It is to be made again when
// it saw no finish message and either received an ACK or failed the
// integrity check, or when the kernel marked the dump as interrupted.
DumpOutcome dump_attempt(wlan_meas *record, uint32_t ifindex, int *dump_status)
{
    wipsiw_nl80211_conn &c = nl80211_conn;
    dump_ack_count = 0;
    dump_finish_count = 0;
    bss_info_missing = 0;
    iwss_bss_reset_records(record);

    MsgPtr msg = new_msg();
    if (!msg) {
        OSAL_ERROR("failed to allocate netlink message\n");
        iwss_bss_close_record(record);
        return DumpOutcome::Closed;
    }
    *dump_status = 0;
    bool interrupted = false;
    if (CbPtr cb = new_cb(); !cb) {
        OSAL_ERROR("failed to allocate netlink callbacks\n");
    } else if (genlmsg_put(msg.get(), 0, 0, c.family_id, 0, NLM_F_DUMP, kCmdGetScan, 0) != nullptr &&
               nla_put(msg.get(), kAttrIfindex, sizeof ifindex, &ifindex) >= 0) {
        nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, print_bss_handler, record);
        // A retry whose set-up failed has no socket: the attempt ends like a
        // failed send.
        if (c.sock != nullptr && nl_send_auto_complete(c.sock, msg.get()) >= 0) {
            *dump_status = 1;
            nl_cb_err(cb.get(), NL_CB_CUSTOM, dump_error_handler, dump_status);
            nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, dump_finish_handler, dump_status);
            nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, dump_ack_handler, dump_status);
            const ReceiveOutcome rx =
                receive_while(c.sock, cb.get(), [&] { return *dump_status > 0 && bss_info_missing == 0; });
            if (rx.gave_up)
                *dump_status = rx.last;
            // libnl reads an interrupted dump to its end, then reports it.
            interrupted = rx.last == -NLE_DUMP_INTR;
            if (bss_info_missing == 1 && dump_finish_count == 0) {
                dump_ack_count = 1;
                bss_info_missing = 0;
                OSAL_ERROR("GENL Msg Integrity Check Failed");
            }
        }
    }
    // The BSS list changed while it was read: BSSs may be missing or repeated.
    if (interrupted) {
        OSAL_ERROR("GENL Dump Interrupted");
        return DumpOutcome::Again;
    }
    if (dump_finish_count == 0 && dump_ack_count > 0)
        return DumpOutcome::Again;
    return DumpOutcome::Finished;
}

void dump_scan_results(wlan_meas *record)
{
    const uint32_t ifindex = if_nametoindex(kScanIfName);
    for (int attempt = 1;; attempt++) {
        int dump_status = 0;
        const DumpOutcome outcome = dump_attempt(record, ifindex, &dump_status);
        if (outcome == DumpOutcome::Closed)
            return;
        if (outcome == DumpOutcome::Finished) {
            iwss_bss_close_record(record);
            return;
        }
        if (attempt == kMaxDumpAttempts) {
            OSAL_ERROR("Dump not finished after %d attempts, giving up", kMaxDumpAttempts);
            iwss_bss_close_record(record);
            return;
        }
        OSAL_ERROR("RETRY: Finish NL Msg err code %d Num Finish %d Num Ack %d", dump_status, dump_finish_count,
                   dump_ack_count);
        // A fresh connection; a failed set-up leaves no socket, which the
        // next attempt notices.
        wipsiw_nl80211_cleanup();
        wipsiw_nl80211_init();
    }
}

} // namespace

extern "C" {

NORWIX_API int WipsScanUsingNL(wlan_meas *record, int cached)
{
    rotate_age_tables();
    const uint64_t start_ms = korvi_time_ms_monotonic();
    int result = wipsiw_nl80211_init();
    if (cached == 0 && result == 0) {
        trigger_scan();
        result = wait_for_scan();
    }
    log_wall_clock("Got Done. Send dump@ %d(s).%d(us)\n");
    if (result < 0)
        OSAL_ERROR("No dump done. Error %d", result);
    else
        dump_scan_results(record);

    OSAL_DETAIL("Cleanup\n");
    wipsiw_nl80211_cleanup();
    OSAL_DETAIL("WIPSIW: passive scan cached %d, takes %d ms, err = %d", cached,
                static_cast<int>(korvi_time_ms_monotonic() - start_ms), result);
    return result;
}

} // extern "C"
