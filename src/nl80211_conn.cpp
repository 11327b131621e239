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

// Milliseconds of silence after which a scan counts as lost.
constexpr uint64_t kScanEventSilenceMs = 10000;

// libnl waits for every answer (an ACK, the end of a dump) in a blocking
// receive: each receive on the connection gives up after this long, so that
// the request loops can count out a kernel that never answers.
constexpr time_t kReceiveTimeoutSec = 1;

// Multicast events carry sequence number 0: let every number pass.
int any_seq_handler(nl_msg *, void *) { return NL_OK; }

// The awaited scan events and what came of them.
struct event_wait {
    int32_t count;
    const uint32_t *cmds;
    ScanWait *scan;
};

// A u32 attribute of an event, or absent.
std::optional<uint32_t> event_u32(const genlmsghdr *gnlh, int type)
{
    nlattr *attr = nla_find(genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), type);
    if (attr == nullptr || nla_len(attr) < static_cast<int>(sizeof(uint32_t)))
        return std::nullopt;
    return nla_get_u32(attr);
}

// Events may have been lost: the kernel's netlink reports a multicast
// datagram that did not fit in the receive queue as ENOBUFS on the next
// receive, which libnl turns into -NLE_NOMEM (as it does a failed
// allocation, which leaves ENOMEM).
bool overran(int rc) { return rc == -NLE_NOMEM && errno == ENOBUFS; }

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

int event_wait_handler(nl_msg *msg, void *arg)
{
    auto *wait = static_cast<event_wait *>(arg);
    ScanWait &scan = *wait->scan;
    const nlmsghdr *hdr = nlmsg_hdr(msg);
    // A message too short for the generic netlink header is no event.
    if (nlmsg_datalen(hdr) < static_cast<int>(GENL_HDRLEN))
        return NL_SKIP;
    const genlmsghdr *gnlh = genl_header(msg);
    const uint32_t cmd = gnlh->cmd;
    if (std::find(wait->cmds, wait->cmds + wait->count, cmd) == wait->cmds + wait->count)
        return NL_SKIP;
    // The group carries the scans of every wdev of every radio: only the
    // scanned interface's end is this scan's.
    const uint32_t ifindex = event_u32(gnlh, NL80211_ATTR_IFINDEX).value_or(0);
    if (ifindex != 0 && ifindex == scan.ifindex) {
        scan.received = static_cast<int32_t>(cmd);
        OSAL_DETAIL("Wait done with Cmd %d", scan.received);
        // The rest of the batch is still handled; its last awaited command counts.
        return NL_SKIP;
    }
    const std::optional<uint32_t> wiphy = event_u32(gnlh, NL80211_ATTR_WIPHY);
    if (scan.busy && wiphy && (scan.wiphy == kUnknownWiphy || *wiphy == scan.wiphy)) {
        scan.radio_free = true;
        log_detail(kTagOsal, "Cmd %d of wiphy %u ends the scan that kept it busy", static_cast<int>(cmd), *wiphy);
        return NL_SKIP;
    }
    log_detail(kTagOsal, "Cmd %d of interface %u is not the scan's, still waiting", static_cast<int>(cmd), ifindex);
    return NL_SKIP;
}

// The wiphy of the GET_INTERFACE reply.
int interface_reply_handler(nl_msg *msg, void *arg)
{
    const nlmsghdr *hdr = nlmsg_hdr(msg);
    if (nlmsg_datalen(hdr) < static_cast<int>(GENL_HDRLEN))
        return NL_SKIP;
    if (const std::optional<uint32_t> wiphy = event_u32(genl_header(msg), NL80211_ATTR_WIPHY))
        *static_cast<uint32_t *>(arg) = *wiphy;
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

int reply_seq_handler(nl_msg *msg, void *arg)
{
    auto *progress = static_cast<ReceiveProgress *>(arg);
    if (nlmsg_hdr(msg)->nlmsg_seq != progress->seq)
        return NL_SKIP;
    progress->replies++;
    return NL_OK;
}

int count_message_handler(nl_msg *, void *arg)
{
    static_cast<ReceiveProgress *>(arg)->messages++;
    return NL_OK;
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

WaitEnd wait_for_scan_end(nl_sock *sock, ScanWait &scan, int *error)
{
    CbPtr cb = new_cb();
    if (!cb) {
        OSAL_ERROR("failed to allocate netlink callbacks\n");
        *error = -ENOMEM;
        return WaitEnd::Failed;
    }
    static const uint32_t kAwaited[] = {NL80211_CMD_NEW_SCAN_RESULTS, NL80211_CMD_SCAN_ABORTED};
    event_wait wait{2, kAwaited, &scan};
    nl_cb_set(cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, any_seq_handler, nullptr);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, event_wait_handler, &wait);
    ReceiveProgress progress{0};
    nl_cb_set(cb.get(), NL_CB_MSG_IN, NL_CB_CUSTOM, count_message_handler, &progress);

    int err = 0;
    IdleReceives idle;
    // After an overrun, what is still queued is read before the caller
    // hears of it: the end may be among it.
    bool draining = false;
    const uint64_t start = korvi_time_ms_monotonic();
    uint64_t silence_end = start + kScanEventSilenceMs;
    const uint64_t retry_at = scan.busy ? start + kBusyRetryMs : UINT64_MAX;
    for (;;) {
        const uint64_t now = korvi_time_ms_monotonic();
        // Events that keep coming would keep the drain going: it ends at
        // the overall limit as the wait does.
        if (draining && now >= scan.deadline_ms)
            return WaitEnd::Overrun;
        const uint64_t until = std::min({silence_end, scan.deadline_ms, retry_at});
        const int timeout_ms = draining || now >= until ? 0 : static_cast<int>(until - now);
        // poll, not select: the caller's process may hold descriptors
        // beyond FD_SETSIZE.
        pollfd p{nl_socket_get_fd(sock), POLLIN, 0};
        int ready = timeout_ms == 0 && !draining ? 0 : poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            ready = -1;
        }
        if (ready == 0 && draining)
            return WaitEnd::Overrun;
        // The time for the next try came before the limits.
        if (ready == 0 && until == retry_at && retry_at < std::min(silence_end, scan.deadline_ms))
            return WaitEnd::RadioFree;
        if (ready == 0) {
            OSAL_ERROR("No results from the Scan!! Timeout");
            err = -1;
            OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", scan.received, -1);
            break;
        }
        if (ready < 0) {
            OSAL_ERROR("No results from the Scan!! Error %d", errno);
            err = -1;
            OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", scan.received, -1);
            break;
        }
        const int before = progress.messages;
        const int rc = nl_recvmsgs(sock, cb.get());
        OSAL_DETAIL("got messages on Netlink. Cmd %d Err %d", scan.received, rc);
        if (scan.received != 0)
            return WaitEnd::InterfaceEnd;
        if (overran(rc)) {
            log_warning(kTagOsal, "Scan events lost (receive queue overrun), still waiting");
            scan.overrun = true;
            draining = true;
            continue;
        }
        if (rc < 0) {
            err = rc;
            break;
        }
        if (scan.radio_free)
            return WaitEnd::RadioFree;
        silence_end = korvi_time_ms_monotonic() + kScanEventSilenceMs;
        if (idle.note(progress.messages != before)) {
            err = -1;
            break;
        }
    }
    OSAL_ERROR("Failed to get Valid messages on Netlink. Err %d", err);
    *error = err;
    return WaitEnd::Failed;
}

uint32_t interface_wiphy(nl_sock *sock, int family_id, uint32_t ifindex)
{
    uint32_t wiphy = kUnknownWiphy;
    MsgPtr msg = new_msg();
    CbPtr cb = new_cb();
    if (!msg || !cb || genlmsg_put(msg.get(), 0, 0, family_id, 0, 0, NL80211_CMD_GET_INTERFACE, 0) == nullptr ||
        nla_put(msg.get(), NL80211_ATTR_IFINDEX, sizeof ifindex, &ifindex) < 0 ||
        nl_send_auto_complete(sock, msg.get()) < 0)
        return wiphy;
    int status = 1;
    nl_cb_err(cb.get(), NL_CB_CUSTOM, req_error_handler, &status);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, req_ack_handler, &status);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, interface_reply_handler, &wiphy);
    receive_while(sock, cb.get(), sent_seq(msg.get()), [&] { return status > 0; });
    // An error answer leaves it unknown.
    return status == 0 ? wiphy : kUnknownWiphy;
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
    ScanWait wait;
    wait.ifindex = if_nametoindex(kScanIfName);
    wait.deadline_ms = korvi_time_ms_monotonic() + kScanWaitLimitMs;
    int error = 0;
    for (;;) {
        // Lost events change nothing here: the end may still come.
        switch (wait_for_scan_end(conn->sock, wait, &error)) {
        case WaitEnd::InterfaceEnd: return wait.received;
        case WaitEnd::Failed: return error;
        case WaitEnd::RadioFree:
        case WaitEnd::Overrun: break;
        }
    }
}

} // extern "C"
