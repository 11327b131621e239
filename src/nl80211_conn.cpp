// nl80211 connection and listeners: the set-up and teardown of the generic
// netlink connection, the callbacks of its requests, the multicast group
// lookup and the wait for the end of a scan.
#include "nl80211_conn.h"

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "korvi_os_api.h"

namespace norwix {

wipsiw_nl80211_conn nl80211_conn;

namespace {

using SockPtr = std::unique_ptr<nl_sock, decltype(&nl_socket_free)>;
using CachePtr = std::unique_ptr<nl_cache, decltype(&nl_cache_free)>;
using FamilyPtr = std::unique_ptr<genl_family, decltype(&genl_family_put)>;

// libnl waits for every answer (an ACK, the end of a dump) in a blocking
// receive: each receive on the connection gives up after this long, so that
// the request loops can count out a kernel that never answers.
constexpr time_t kReceiveTimeoutSec = 1;

// Multicast events carry sequence number 0: every number passes, and every
// message is counted.
int count_any_seq_handler(nl_msg *, void *arg)
{
    static_cast<ReceiveProgress *>(arg)->messages++;
    return NL_OK;
}

// A u32 attribute of an event, or absent.
std::optional<uint32_t> event_u32(const genlmsghdr *gnlh, int type)
{
    nlattr *attr = nla_find(genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), type);
    if (attr == nullptr || nla_len(attr) < static_cast<int>(sizeof(uint32_t)))
        return std::nullopt;
    return nla_get_u32(attr);
}

struct mcast_group_query {
    const char *name;
    int32_t id;
};

// A group is a name (a NUL-terminated string) and a 32-bit id; a group
// whose attributes do not have those shapes is passed over.
const nla_policy mcast_group_policy[CTRL_ATTR_MCAST_GRP_MAX + 1] = {
    {}, // CTRL_ATTR_MCAST_GRP_UNSPEC
    {NLA_STRING, 0, 0}, // CTRL_ATTR_MCAST_GRP_NAME
    {NLA_U32, 0, 0},    // CTRL_ATTR_MCAST_GRP_ID
};

int mcast_group_handler(nl_msg *msg, void *arg)
{
    auto *query = static_cast<mcast_group_query *>(arg);
    nlattr *tb[CTRL_ATTR_MAX + 1];
    const genlmsghdr *gnlh = genl_header(msg);
    nla_parse(tb, CTRL_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    if (tb[CTRL_ATTR_MCAST_GROUPS] == nullptr)
        return NL_SKIP;

    nlattr *grp = static_cast<nlattr *>(nla_data(tb[CTRL_ATTR_MCAST_GROUPS]));
    int rem = nla_len(tb[CTRL_ATTR_MCAST_GROUPS]);
    for (; nla_ok(grp, rem); grp = nla_next(grp, &rem)) {
        nlattr *tb_grp[CTRL_ATTR_MCAST_GRP_MAX + 1];
        if (nla_parse_nested(tb_grp, CTRL_ATTR_MCAST_GRP_MAX, grp, mcast_group_policy) != 0)
            continue;
        nlattr *name = tb_grp[CTRL_ATTR_MCAST_GRP_NAME];
        nlattr *id = tb_grp[CTRL_ATTR_MCAST_GRP_ID];
        if (name == nullptr || id == nullptr)
            continue;
        // The policy has made the name end in its NUL: the whole name must
        // be the one asked for, not only its start ("scan" is not "scanner").
        if (std::strcmp(static_cast<const char *>(nla_data(name)), query->name) != 0)
            continue;
        query->id = static_cast<int32_t>(nla_get_u32(id));
        break;
    }
    return NL_SKIP;
}

// The 2.4 GHz channels of a scan event's NL80211_ATTR_SCAN_FREQUENCIES, bit
// i for freq_bands24[i]; absent without the attribute.
std::optional<uint16_t> event_channels24(const genlmsghdr *gnlh)
{
    nlattr *freqs = nla_find(genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), NL80211_ATTR_SCAN_FREQUENCIES);
    if (freqs == nullptr)
        return std::nullopt;
    uint16_t channels = 0;
    nlattr *f;
    int rem;
    nla_for_each_nested(f, freqs, rem) {
        if (nla_len(f) < static_cast<int>(sizeof(uint32_t)))
            continue;
        const auto mhz = static_cast<int>(nla_get_u32(f));
        const int *at = std::find(freq_bands24, freq_bands24 + NUM_FREQ_BANDS24, mhz);
        if (at != freq_bands24 + NUM_FREQ_BANDS24)
            channels |= static_cast<uint16_t>(1u << (at - freq_bands24));
    }
    return channels;
}

// A scan event of the group, or nothing for any other message.
std::optional<ScanEvent> classify(nl_msg *msg)
{
    const nlmsghdr *hdr = nlmsg_hdr(msg);
    // A message too short for the generic netlink header is no event.
    if (nlmsg_datalen(hdr) < static_cast<int>(GENL_HDRLEN))
        return std::nullopt;
    const genlmsghdr *gnlh = genl_header(msg);
    if (gnlh->cmd != NL80211_CMD_TRIGGER_SCAN && gnlh->cmd != NL80211_CMD_NEW_SCAN_RESULTS &&
        gnlh->cmd != NL80211_CMD_SCAN_ABORTED)
        return std::nullopt;
    ScanEvent e;
    e.cmd = gnlh->cmd;
    e.ifindex = event_u32(gnlh, NL80211_ATTR_IFINDEX).value_or(0);
    e.wiphy = event_u32(gnlh, NL80211_ATTR_WIPHY);
    nlattr *wdev = nla_find(genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), NL80211_ATTR_WDEV);
    if (wdev != nullptr && nla_len(wdev) >= static_cast<int>(sizeof(uint64_t)))
        e.wdev = nla_get_u64(wdev);
    e.channels24 = event_channels24(gnlh);
    return e;
}

// What the GET_INTERFACE exchange gets: the reply's wiphy; the scan events
// that come meanwhile go to the policy.
struct InterfaceQuery {
    uint32_t wiphy;
    ScanPolicy *policy;
};

int interface_reply_handler(nl_msg *msg, void *arg)
{
    auto *query = static_cast<InterfaceQuery *>(arg);
    const nlmsghdr *hdr = nlmsg_hdr(msg);
    if (hdr->nlmsg_seq == 0)
        return scan_event_handler(msg, query->policy);
    if (nlmsg_datalen(hdr) < static_cast<int>(GENL_HDRLEN))
        return NL_SKIP;
    if (const std::optional<uint32_t> wiphy = event_u32(genl_header(msg), NL80211_ATTR_WIPHY))
        query->wiphy = *wiphy;
    return NL_SKIP;
}

} // namespace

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

int scan_event_handler(nl_msg *msg, void *arg)
{
    if (const std::optional<ScanEvent> e = classify(msg))
        static_cast<ScanPolicy *>(arg)->scan_event(*e, korvi_time_ms_monotonic());
    return NL_SKIP;
}

bool overran(int rc) { return rc == -NLE_NOMEM && errno == ENOBUFS; }

int reply_seq_handler(nl_msg *msg, void *arg)
{
    auto *progress = static_cast<ReceiveProgress *>(arg);
    progress->messages++;
    const nlmsghdr *hdr = nlmsg_hdr(msg);
    if (hdr->nlmsg_seq != progress->seq) {
        // A multicast event comes from the kernel (port 0) with sequence 0.
        if (progress->events != nullptr && hdr->nlmsg_seq == 0 && hdr->nlmsg_pid == 0) {
            progress->events->message(korvi_time_ms_monotonic());
            return NL_OK;
        }
        return NL_SKIP;
    }
    progress->replies++;
    return NL_OK;
}

void wipsiw_nl80211_cleanup() { wipsiw_nl80211_cleanup(nl80211_conn); }

void wipsiw_nl80211_cleanup(wipsiw_nl80211_conn &c)
{
    if (c.sock != nullptr)
        nl_socket_free(c.sock);
    if (c.cache != nullptr)
        nl_cache_free(c.cache);
    // The family reference is ours whenever the search returned one.
    if (c.family != nullptr)
        genl_family_put(c.family);
    c = wipsiw_nl80211_conn{};
}

int32_t wipsiw_nl80211_init() { return wipsiw_nl80211_init(nl80211_conn); }

int32_t wipsiw_nl80211_init(wipsiw_nl80211_conn &conn)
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
    conn = wipsiw_nl80211_conn{sock.release(), family.release(), cache.release(), family_id};
    OSAL_DETAIL("NL80211 Init Done.\n");
    return 0;
}

WaitEnd wait_for_scan_events(nl_sock *sock, uint64_t until_ms, ScanPolicy &policy, IdleReceives &idle)
{
    CbPtr cb = new_cb();
    if (!cb) {
        OSAL_ERROR("failed to allocate netlink callbacks\n");
        policy.failed(-ENOMEM);
        return WaitEnd::Told;
    }
    ReceiveProgress progress{0};
    nl_cb_set(cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, count_any_seq_handler, &progress);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, scan_event_handler, &policy);

    int ready;
    pollfd p{};
    do {
        const uint64_t now = korvi_time_ms_monotonic();
        // poll, not select: the caller's process may hold descriptors
        // beyond FD_SETSIZE.
        p = pollfd{nl_socket_get_fd(sock), POLLIN, 0};
        ready = poll(&p, 1, now >= until_ms ? 0 : static_cast<int>(until_ms - now));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return WaitEnd::TimedOut;
    if (ready < 0 || (p.revents & POLLNVAL)) {
        OSAL_ERROR("No results from the Scan!! Error %d", ready < 0 ? errno : EBADF);
        OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", policy.served(), -1);
        policy.failed(-1);
        return WaitEnd::Told;
    }
    const int rc = nl_recvmsgs(sock, cb.get());
    OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", policy.served(), rc);
    // Once the end that serves the request has come, the receive's result
    // no longer counts.
    if (policy.served() != 0)
        return WaitEnd::Told;
    if (overran(rc))
        policy.overrun(korvi_time_ms_monotonic());
    else if (rc < 0)
        policy.failed(rc);
    // A socket that is readable and hands over nothing, again and again
    // (a datagram of no bytes that libnl's peek leaves queued), would keep
    // the wait spinning: it counts as a failed receive.
    else if (idle.note(progress.messages != 0))
        policy.failed(-1);
    else if (progress.messages != 0)
        policy.message(korvi_time_ms_monotonic());
    return WaitEnd::Told;
}

uint32_t interface_wiphy(nl_sock *sock, int family_id, uint32_t ifindex, ScanPolicy &policy)
{
    InterfaceQuery query{kUnknownWiphy, &policy};
    MsgPtr msg = new_msg();
    CbPtr cb = new_cb();
    if (!msg || !cb || genlmsg_put(msg.get(), 0, 0, family_id, 0, 0, NL80211_CMD_GET_INTERFACE, 0) == nullptr ||
        nla_put(msg.get(), NL80211_ATTR_IFINDEX, sizeof ifindex, &ifindex) < 0 ||
        nl_send_auto_complete(sock, msg.get()) < 0)
        return kUnknownWiphy;
    int status = 1;
    nl_cb_err(cb.get(), NL_CB_CUSTOM, req_error_handler, &status);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, req_ack_handler, &status);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, interface_reply_handler, &query);
    receive_while(sock, cb.get(), sent_seq(msg.get()), [&] { return status > 0; }, &policy);
    // An error answer leaves it unknown.
    return status == 0 ? query.wiphy : kUnknownWiphy;
}

} // namespace norwix

using namespace norwix;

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
    genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, ctrl_id, 0, 0, CTRL_CMD_GETFAMILY, 0);
    if (nla_put(msg.get(), CTRL_ATTR_FAMILY_NAME, static_cast<int>(std::strlen(family) + 1), family) < 0)
        return -ENOBUFS;
    const int sent = nl_send_auto_complete(sock, msg.get());
    if (sent < 0)
        return sent;

    int status = 1;
    nl_cb_err(cb.get(), NL_CB_CUSTOM, req_error_handler, &status);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, req_ack_handler, &status);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, mcast_group_handler, &query);
    const ReceiveOutcome rx = receive_while(sock, cb.get(), sent_seq(msg.get()), [&] { return status > 0; });
    if (rx.gave_up)
        status = rx.last;
    return status == 0 ? query.id : status;
}

NORWIX_API int do_listen_events(wipsiw_nl80211_conn *conn)
{
    ScanPolicy policy = ScanPolicy::listener(if_nametoindex(kScanIfName), korvi_time_ms_monotonic());
    IdleReceives idle;
    for (;;) {
        const ScanStep step = policy.next(korvi_time_ms_monotonic());
        if (step.what != ScanStep::Do::Wait)
            return step.result;
        if (wait_for_scan_events(conn->sock, step.until_ms, policy, idle) == WaitEnd::TimedOut && policy.draining())
            policy.drained();
    }
}

} // extern "C"
