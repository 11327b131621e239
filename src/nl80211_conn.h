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

// Receives the answer to the request with sequence number seq on sock with
// cb while pending() holds.
template <class Pending>
ReceiveOutcome receive_while(nl_sock *sock, nl_cb *cb, uint32_t seq, const Pending &pending)
{
    ReceiveOutcome out{0, false};
    ReceiveProgress progress{seq};
    nl_cb_set(cb, NL_CB_MSG_IN, NL_CB_CUSTOM, count_message_handler, &progress);
    nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_CUSTOM, reply_seq_handler, &progress);
    IdleReceives idle;
    uint64_t last_reply = korvi_time_ms_monotonic();
    while (pending()) {
        const ReceiveProgress before = progress;
        out.last = nl_recvmsgs(sock, cb);
        const uint64_t now = korvi_time_ms_monotonic();
        if (progress.replies != before.replies)
            last_reply = now;
        if (idle.note(progress.messages != before.messages) || now - last_reply >= kReplyLimitMs) {
            out.gave_up = true;
            break;
        }
    }
    // The progress dies with this frame.
    nl_cb_set(cb, NL_CB_MSG_IN, NL_CB_DEFAULT, nullptr, nullptr);
    nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_DEFAULT, nullptr, nullptr);
    return out;
}

// ---- The wait for the end of a scan ------------------------------------------

// Longest wait for a scan's end, whatever arrives meanwhile: other
// interfaces' scans and scheduled-scan results on the group would otherwise
// restart the silence for ever. A scan of the 14 channels of 2.4 GHz takes
// a few seconds even while associated.
inline constexpr uint64_t kScanWaitLimitMs = 15000;

inline constexpr uint32_t kUnknownWiphy = UINT32_MAX;

// While the radio scans for another wdev, its trigger is tried again this
// often: the radio's end may not reach the group (an event lost, a radio
// not known), and a wlan0 taken down meanwhile sends nothing there, but
// refuses the trigger at once.
inline constexpr uint64_t kBusyRetryMs = 500;

// What one wait looks for and what it found. The kernel runs one scan per
// radio (wiphy) at a time, whichever of its wdevs asked for it: a station,
// a P2P device (a wdev without a network interface: its events carry
// NL80211_ATTR_WDEV and no NL80211_ATTR_IFINDEX), a second station.
struct ScanWait {
    uint32_t ifindex = 0;      // the scanned interface: the end of its scan ends the wait
    uint64_t deadline_ms = 0;  // monotonic: the overall limit
    // The interface's trigger was refused with -EBUSY: the end of a scan of
    // any wdev of `wiphy` (of any radio while that is unknown) ends the
    // wait too, and the radio takes a trigger again.
    bool busy = false;
    uint32_t wiphy = kUnknownWiphy;
    int32_t received = 0;      // the interface's end: 34 or 35, 0 while none
    bool radio_free = false;   // while busy: a scan of the radio ended
    bool overrun = false;      // the socket's queue overran during the wait: events were lost
};

enum class WaitEnd {
    InterfaceEnd, // received holds the command
    RadioFree,    // while busy, another wdev's scan of the radio ended, or kBusyRetryMs passed
    Overrun,      // events were lost, and what was queued holds no end of the interface's scan
    Failed,       // no end within the limits, or the receive failed: *error (logged)
};

// Waits on sock, a member of nl80211's "scan" group. Signals do not end it:
// a poll that a signal interrupts is made again with what is left of the
// limits (10 s without any message, the overall deadline). After Overrun
// the caller decides; a further call goes on waiting.
WaitEnd wait_for_scan_end(nl_sock *sock, ScanWait &wait, int *error);

// The wiphy of an interface (NL80211_CMD_GET_INTERFACE), or kUnknownWiphy.
uint32_t interface_wiphy(nl_sock *sock, int family_id, uint32_t ifindex);

} // namespace norwix
