// The nl80211 connection: owners for libnl's objects, the process-wide
// connection record and its set-up and teardown, the one send-and-receive
// loop of every request, and the wait for the end of a scan of wlan0.
#pragma once

#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <cstdint>
#include <memory>

#include "log.h"
#include "nl80211_scan.h"

namespace norwix {

// Messages of the connection, the listeners and the dump are written whatever
// the host's log level.
#define OSAL_ERROR(...) ::norwix::log_always(::norwix::kPrioError, ::norwix::kTagOsal, __VA_ARGS__)
#define OSAL_DETAIL(...) ::norwix::log_always(::norwix::kPrioDebug, ::norwix::kTagOsal, __VA_ARGS__)

using MsgPtr = std::unique_ptr<nl_msg, decltype(&nlmsg_free)>;
using CbPtr = std::unique_ptr<nl_cb, decltype(&nl_cb_put)>;

inline MsgPtr new_msg() { return MsgPtr(nlmsg_alloc(), nlmsg_free); }
inline CbPtr new_cb() { return CbPtr(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put); }

// The interface every request of the scanner names, by its index.
inline constexpr const char *kScanIfName = "wlan0";

// The connection to nl80211: set up by wipsiw_nl80211_init, torn down by
// wipsiw_nl80211_cleanup, both only from WipsScanUsingNL (and its dump
// retries), which its caller serialises.
extern wipsiw_nl80211_conn nl80211_conn;

// 0, or a negative errno with the connection left empty.
int32_t wipsiw_nl80211_init();
// Releases what the connection holds; nothing on an empty one.
void wipsiw_nl80211_cleanup();

// The generic netlink header of a message whose payload holds one (libnl
// hands callbacks only messages that lie whole in what was received).
inline const genlmsghdr *genl_header(nl_msg *msg)
{
    return static_cast<const genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
}

// Callbacks of a request: the status word (see receive_while) is the argument.
int req_error_handler(sockaddr_nl *, nlmsgerr *err, void *status);
int req_finish_handler(nl_msg *, void *status);
int req_ack_handler(nl_msg *, void *status);

// A sequence check for requests on a socket that may also hold multicast
// events (sequence 0) and late answers of earlier requests: only the answer
// to the request whose sequence number is *arg passes, the rest is skipped
// without a failed receive.
int reply_seq_handler(nl_msg *msg, void *expected_seq);
// Sequence number libnl gave a request it has sent.
inline uint32_t sent_seq(nl_msg *msg) { return nlmsg_hdr(msg)->nlmsg_seq; }

struct ReceiveOutcome {
    int last;     // result of the last receive as nl_recvmsgs gives it (0 or the error)
    bool gave_up; // kMaxFailedReceives receives in a row delivered nothing
};

// Receives on sock with cb while pending() holds. A request loop ends when
// its callbacks say so; a receive that fails or hands over no message runs
// none, so a socket that keeps doing that (the kernel went away, a broken
// descriptor, a datagram of no bytes that libnl's peek leaves queued) would
// keep the loop, and the caller's request mutex, for ever: after
// kMaxFailedReceives such receives in a row the loop gives up. A receive
// that delivered messages is never a failure, even when libnl reports an
// error for one of them.
inline constexpr int kMaxFailedReceives = 10;

// NL_CB_MSG_IN: counts the messages a receive hands over.
int count_message_handler(nl_msg *, void *counter);

template <class Pending> ReceiveOutcome receive_while(nl_sock *sock, nl_cb *cb, const Pending &pending)
{
    ReceiveOutcome out{0, false};
    int delivered = 0;
    nl_cb_set(cb, NL_CB_MSG_IN, NL_CB_CUSTOM, count_message_handler, &delivered);
    int failures = 0;
    while (pending()) {
        const int before = delivered;
        const int rc = nl_recvmsgs(sock, cb);
        out.last = rc;
        if (delivered != before) {
            failures = 0;
        } else if (++failures >= kMaxFailedReceives) {
            out.gave_up = true;
            break;
        }
    }
    // The counter dies with this frame.
    nl_cb_set(cb, NL_CB_MSG_IN, NL_CB_DEFAULT, nullptr, nullptr);
    return out;
}

// The awaited scan events and what came: an event counts only when it is
// about the interface with index ifindex.
struct event_wait {
    int32_t count;
    const uint32_t *cmds;
    int32_t received; // the last awaited command; 0 while none
    uint32_t ifindex;
};

// Waits on sock, a member of nl80211's "scan" group, for the end of a scan
// of wait->ifindex: 34 or 35, or a negative error (see do_listen_events).
int wait_for_scan_end(nl_sock *sock, event_wait *wait);

} // namespace norwix
