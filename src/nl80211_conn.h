// The nl80211 connection: owners for libnl's objects, the process-wide
// connection record and its set-up and teardown, and the one
// send-and-receive loop of every request. The wait for the end of a scan is
// the exported do_listen_events.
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

// Sequence number libnl gave a request it has sent.
inline uint32_t sent_seq(nl_msg *msg) { return nlmsg_hdr(msg)->nlmsg_seq; }

struct ReceiveOutcome {
    int last;     // result of the last receive as nl_recvmsgs gives it (0 or the error)
    bool gave_up; // the request's answer stopped coming (see receive_while)
};

// What the receives of one request have handed over.
struct ReceiveProgress {
    uint32_t seq;     // the request's sequence number
    int messages = 0; // every message
    int replies = 0;  // those of the request's answer
};
// NL_CB_MSG_IN: counts every message.
int count_message_handler(nl_msg *, void *progress);
// NL_CB_SEQ_CHECK for a socket that may also hold multicast events
// (sequence 0) and late answers of earlier requests: only the request's
// answer passes, the rest is skipped.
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

// Receives the answer to the request with sequence number seq on sock with
// cb while pending() holds.
template <class Pending>
ReceiveOutcome receive_while(nl_sock *sock, nl_cb *cb, uint32_t seq, const Pending &pending)
{
    ReceiveOutcome out{0, false};
    ReceiveProgress progress{seq};
    nl_cb_set(cb, NL_CB_MSG_IN, NL_CB_CUSTOM, count_message_handler, &progress);
    nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_CUSTOM, reply_seq_handler, &progress);
    int failures = 0;
    uint64_t last_reply = korvi_time_ms_monotonic();
    while (pending()) {
        const ReceiveProgress before = progress;
        out.last = nl_recvmsgs(sock, cb);
        const uint64_t now = korvi_time_ms_monotonic();
        if (progress.replies != before.replies)
            last_reply = now;
        failures = progress.messages != before.messages ? 0 : failures + 1;
        if (failures >= kMaxFailedReceives || now - last_reply >= kReplyLimitMs) {
            out.gave_up = true;
            break;
        }
    }
    // The progress dies with this frame.
    nl_cb_set(cb, NL_CB_MSG_IN, NL_CB_DEFAULT, nullptr, nullptr);
    nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_DEFAULT, nullptr, nullptr);
    return out;
}

} // namespace norwix
