// The nl80211 connection: owners for libnl's objects, the process-wide
// connection record and its set-up and teardown, and the two receive loops
// of the scanner: receive_while takes the answer to one request that has
// been sent, and wait_for_scan_end waits for scan events of the "scan"
// group, which no request asks for.
#pragma once

#include <netlink/genl/genl.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <cstdint>
#include <memory>

#include "korvi_os_api.h"
#include "log.h"
#include "nl80211_scan.h"
#include "scan_policy.h"

namespace norwix {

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

// 0, or a negative errno with the connection left empty. Without an
// argument: nl80211_conn. The wireless-extensions scan's fallback keeps a
// connection of its own, as it runs beside WipsScanUsingNL.
int32_t wipsiw_nl80211_init();
int32_t wipsiw_nl80211_init(wipsiw_nl80211_conn &conn);
// Releases what the connection holds; nothing on an empty one.
void wipsiw_nl80211_cleanup();
void wipsiw_nl80211_cleanup(wipsiw_nl80211_conn &conn);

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

// Sequence number libnl gave a request it has sent.
inline uint32_t sent_seq(nl_msg *msg) { return nlmsg_hdr(msg)->nlmsg_seq; }

struct ReceiveOutcome {
    int last;     // result of the last receive as nl_recvmsgs gives it (0 or the error)
    bool gave_up; // the request's answer stopped coming (see receive_while)
};

// What the receives of one request have handed over.
struct ReceiveProgress {
    uint32_t seq;     // the request's sequence number
    int messages = 0; // every message (libnl asks NL_CB_SEQ_CHECK of each)
    int replies = 0;  // those of the request's answer
    // On a socket in the "scan" group: the events that come meanwhile
    // (sequence 0, from the kernel) pass to NL_CB_VALID, and an overrun of
    // the queue is told to this policy; null: they are skipped.
    ScanPolicy *events = nullptr;
};
// NL_CB_SEQ_CHECK for a socket that may also hold multicast events
// (sequence 0) and late answers of earlier requests: counts every message;
// only the request's answer passes (and the events, when progress names
// their policy), the rest is skipped.
int reply_seq_handler(nl_msg *msg, void *progress);

// A request loop ends when its callbacks say so. A receive that fails or
// hands over no message runs none, and a socket may keep doing that (the
// kernel went away, a broken descriptor, a datagram of no bytes that libnl's
// peek leaves queued); a kernel may leave a request unanswered while other
// scanners' events keep coming. Either would keep the loop, and the caller's
// request mutex, for ever: it gives up after kMaxFailedReceives receives in
// a row that handed over nothing, or kReplyLimitMs without a message of the
// answer. Each receive on the scanner's connection gives up after a second.
inline constexpr int kMaxFailedReceives = 10;
inline constexpr uint64_t kReplyLimitMs = 10000;

// Receives in a row that handed over no message, counted by both loops.
struct IdleReceives {
    int count = 0;
    // After a receive: true when the loop is to give up.
    bool note(bool handed_over)
    {
        count = handed_over ? 0 : count + 1;
        return count >= kMaxFailedReceives;
    }
};

// Events may have been lost: the kernel's netlink reports a multicast
// datagram that did not fit in the receive queue as ENOBUFS on the next
// receive, which libnl turns into -NLE_NOMEM (as it does a failed
// allocation, which leaves ENOMEM).
bool overran(int rc);

// Receives the answer to the request with sequence number seq on sock with
// cb while pending() holds; with events, the scan events that come
// meanwhile go to that policy.
template <class Pending>
ReceiveOutcome receive_while(nl_sock *sock, nl_cb *cb, uint32_t seq, const Pending &pending,
                             ScanPolicy *events = nullptr)
{
    ReceiveOutcome out{0, false};
    ReceiveProgress progress{seq};
    progress.events = events;
    nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_CUSTOM, reply_seq_handler, &progress);
    IdleReceives idle;
    uint64_t last_reply = korvi_time_ms_monotonic();
    while (pending()) {
        const ReceiveProgress before = progress;
        out.last = nl_recvmsgs(sock, cb);
        const uint64_t now = korvi_time_ms_monotonic();
        if (events != nullptr && overran(out.last))
            events->overrun(now);
        if (progress.replies != before.replies)
            last_reply = now;
        if (idle.note(progress.messages != before.messages) || now - last_reply >= kReplyLimitMs) {
            out.gave_up = true;
            break;
        }
    }
    // The progress dies with this frame.
    nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_DEFAULT, nullptr, nullptr);
    return out;
}

// ---- The wait for the end of a scan ------------------------------------------

enum class WaitEnd {
    Told,     // what came (or the failure) has been told to the policy
    TimedOut, // nothing came by the time given
};

// Waits on sock, a member of nl80211's "scan" group, until until_ms
// (monotonic) for messages, receives them and hands each scan event to
// policy. Signals do not end it: a poll that a signal interrupts is made
// again with what is left. idle counts the receives that handed over
// nothing, across the waits of one request.
WaitEnd wait_for_scan_events(nl_sock *sock, uint64_t until_ms, ScanPolicy &policy, IdleReceives &idle);

// The wiphy of an interface (NL80211_CMD_GET_INTERFACE), or kUnknownWiphy.
// Scan events that come before the answer go to policy.
uint32_t interface_wiphy(nl_sock *sock, int family_id, uint32_t ifindex, ScanPolicy &policy);

// NL_CB_VALID of an exchange on a socket in the "scan" group: scan events
// (sequence 0) go to the ScanPolicy that is the argument.
int scan_event_handler(nl_msg *msg, void *policy);

} // namespace norwix
