// nl80211 scan trigger and result dump: WipsScanUsingNL, which makes the
// kernel scan the 2.4 GHz channels of wlan0 (unless cached results are
// asked for), waits for that scan's end and reads the kernel's results into
// the active record through the BSS parser; and the same two steps for the
// other scans of the library (nl80211_scan_steps.h).
#include "nl80211_scan.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bss_parser.h"
#include "korvi_os_api.h"
#include "log.h"
#include "nl80211_conn.h"
#include "nl80211_scan_steps.h"

namespace norwix {

namespace {

// A dump that keeps ending without its finish message (a kernel that acks
// and never finishes, or a BSS list that changes under every read) is made
// again at most this many times in all; then the record is closed with what
// the last attempt left in it.
constexpr int kMaxDumpAttempts = 10;

// loud: written whatever the log level; else a detail from level 4.
void log_wall_clock(const char *fmt, bool loud = true)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    if (loud)
        OSAL_DETAIL(fmt, static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
    else
        log_detail(kTagOsal, fmt, static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
}

// ---- Trigger and wait ------------------------------------------------------------

// The lines of a trigger: written whatever the log level for a request's
// first try, details for the others (a busy radio may take thirty).
void trigger_line(bool loud, const char *text)
{
    if (loud)
        OSAL_DETAIL("%s", text);
    else
        log_detail(kTagOsal, "%s", text);
}

// Sends the request's trigger and receives its answer; the scan events that
// come before it go to the policy, and so does the answer.
void trigger_scan(wipsiw_nl80211_conn &c, const ScanRequest &req, ScanPolicy &policy)
{
    const uint32_t ifindex = req.ifindex;
    const bool loud = policy.tries() == 0;
    policy.trigger_sent(korvi_time_ms_monotonic());
    const auto unanswered = [&] { policy.trigger_answered(kTriggerUnanswered, korvi_time_ms_monotonic()); };

    trigger_line(loud, "Alloc NL Messages\n");
    MsgPtr msg = new_msg();
    if (!msg) {
        OSAL_ERROR("failed to allocate netlink message\n");
        return unanswered();
    }
    MsgPtr ssids = new_msg();
    if (!ssids) {
        OSAL_ERROR("failed to allocate ssid space\n");
        return unanswered();
    }
    MsgPtr freqs = new_msg();
    if (!freqs) {
        static constexpr char kText[] = "failed to allocate freq space\n";
        std::fwrite(kText, 1, sizeof kText - 1, stderr);
        return unanswered();
    }
    trigger_line(loud, "Alloc Callbacks\n");
    CbPtr cb = new_cb();
    if (!cb) {
        OSAL_ERROR("failed to allocate netlink callbacks\n");
        return unanswered();
    }

    if (req.channels == ScanRequest::Channels::Band24)
        for (int i = 1; i <= NUM_FREQ_BANDS24; i++) {
            const uint32_t freq = static_cast<uint32_t>(freq_bands24[i - 1]);
            if (nla_put(freqs.get(), i, sizeof freq, &freq) < 0)
                return unanswered();
        }
    if (genlmsg_put(msg.get(), 0, 0, c.family_id, 0, 0, NL80211_CMD_TRIGGER_SCAN, 0) == nullptr ||
        nla_put(msg.get(), NL80211_ATTR_IFINDEX, sizeof ifindex, &ifindex) < 0)
        return unanswered();
    // The wildcard SSID: one SSID of length 0.
    if (!req.passive && nla_put(ssids.get(), 1, 0, "") < 0)
        return unanswered();
    if (req.channels == ScanRequest::Channels::Band24)
        nla_put_nested(msg.get(), NL80211_ATTR_SCAN_FREQUENCIES, freqs.get());
    if (!req.passive)
        nla_put_nested(msg.get(), NL80211_ATTR_SCAN_SSIDS, ssids.get());

    log_wall_clock("Sending NL message Trigger Scan@ %d(s).%d(us)\n", loud);
    if (req.stamps_req_time)
        wipsiw_scan_req_time = policy.age_reference_ms();
    if (nl_send_auto_complete(c.sock, msg.get()) < 0)
        return unanswered();

    // The socket is in the scan group already: the kernel announces the
    // scan before it answers, and the scan may even end before the answer
    // comes (its end is sent once the radio is let go of, the answer after
    // that). Those events go to the policy.
    int status = kTriggerUnanswered;
    nl_cb_err(cb.get(), NL_CB_CUSTOM, req_error_handler, &status);
    nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, req_finish_handler, &status);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, req_ack_handler, &status);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, scan_event_handler, &policy);
    receive_while(c.sock, cb.get(), sent_seq(msg.get()), [&] { return status > 0; }, &policy);
    policy.trigger_answered(status, korvi_time_ms_monotonic());
}

// A scan of the request's that is still running when the request gives up
// is aborted, so that it does not hold the radio after the request has
// returned: the results it gathered stay with the kernel.
void abort_scan(wipsiw_nl80211_conn &c, const ScanRequest &req, ScanPolicy &policy)
{
    const uint32_t ifindex = req.ifindex;
    log_warning(kTagOsal, "Scan of %s still running at the limit: aborting it", req.ifname);
    MsgPtr msg = new_msg();
    CbPtr cb = new_cb();
    if (!msg || !cb || genlmsg_put(msg.get(), 0, 0, c.family_id, 0, 0, NL80211_CMD_ABORT_SCAN, 0) == nullptr ||
        nla_put(msg.get(), NL80211_ATTR_IFINDEX, sizeof ifindex, &ifindex) < 0 ||
        nl_send_auto_complete(c.sock, msg.get()) < 0)
        return;
    int status = 1;
    nl_cb_err(cb.get(), NL_CB_CUSTOM, req_error_handler, &status);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, req_ack_handler, &status);
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, scan_event_handler, &policy);
    receive_while(c.sock, cb.get(), sent_seq(msg.get()), [&] { return status > 0; }, &policy);
}

} // namespace

int scan_and_wait(wipsiw_nl80211_conn &c, const ScanRequest &req)
{
    const uint32_t ifindex = req.ifindex;

    // The group is joined before the trigger goes out, so that no end of
    // the scan can come before the socket listens for it. Without it no
    // end can be heard: the request ends at once, triggering nothing.
    const int group = nl_get_multicast_id(c.sock, "nl80211", "scan");
    const int joined = group < 0 ? group : nl_socket_add_membership(c.sock, group) == 0 ? 0 : -errno;
    if (joined < 0) {
        OSAL_ERROR("Cannot join the \"scan\" group of nl80211 (error %d): no scan end could be heard", joined);
        return joined;
    }

    ScanPolicy policy(ifindex, korvi_time_ms_monotonic());
    IdleReceives idle;
    int result = 0;
    for (bool ended = false; !ended;) {
        const uint64_t now = korvi_time_ms_monotonic();
        const ScanStep step = policy.next(now);
        // The policy's own end comes first: its lines tell what happened.
        const bool policy_ends = step.what == ScanStep::Do::Dump || step.what == ScanStep::Do::GiveUp;
        if (!policy_ends &&
            ((req.stop != nullptr && req.stop()) || (req.deadline_ms != 0 && now >= req.deadline_ms))) {
            if (policy.own_scan_running())
                abort_scan(c, req, policy);
            result = -1;
            break;
        }
        switch (step.what) {
        case ScanStep::Do::Trigger:
            trigger_scan(c, req, policy);
            if (policy.wants_wiphy())
                policy.set_wiphy(interface_wiphy(c.sock, c.family_id, ifindex, policy));
            if (policy.tries() == 1 && !policy.refused()) {
                OSAL_DETAIL("Preparing to wait for netlink message\n");
                OSAL_DETAIL("wait for netlink message\n");
            }
            break;
        case ScanStep::Do::Wait: {
            uint64_t until = step.until_ms;
            if (req.stop != nullptr)
                until = std::min(until, now + ScanRequest::kStopCheckMs);
            if (req.deadline_ms != 0)
                until = std::min(until, req.deadline_ms);
            if (wait_for_scan_events(c.sock, until, policy, idle) == WaitEnd::TimedOut && policy.draining())
                policy.drained();
            break;
        }
        case ScanStep::Do::Dump:
        case ScanStep::Do::GiveUp:
            if (policy.own_scan_running())
                abort_scan(c, req, policy);
            result = step.result;
            ended = true;
            break;
        }
    }
    // Events that still come would only stand in the way of the dump.
    nl_socket_drop_membership(c.sock, group);
    return result;
}

// ---- Result dump -------------------------------------------------------------------

namespace {

// The state of one dump attempt, the argument of its callbacks.
struct DumpAttempt {
    explicit DumpAttempt(const ResultDump &o) : out(o) {}
    const ResultDump &out;    // where the BSS messages go
    int status = 0;           // 1 while the dump runs, then 0 or the kernel's error
    int32_t ack_count = 0;    // ACK messages received
    int32_t finish_count = 0; // finish messages received
    bool interrupted = false; // a message carried NLM_F_DUMP_INTR
};

// The header fields of a message, after the name of the handler that got it.
void log_header(const char *handler, const nlmsghdr *h)
{
    OSAL_DETAIL("%sLength %d Type %d Flags %d Seq %d Sender %d", handler, static_cast<int>(h->nlmsg_len),
                h->nlmsg_type, h->nlmsg_flags, static_cast<int>(h->nlmsg_seq), static_cast<int>(h->nlmsg_pid));
}

int dump_ack_handler(nl_msg *msg, void *arg)
{
    auto *d = static_cast<DumpAttempt *>(arg);
    const nlmsghdr *h = nlmsg_hdr(msg);
    d->status = 0;
    log_header("Dump Ack Handler ", h);
    d->ack_count++;
    // libnl has checked that the whole message lies in what was received.
    const auto *bytes = reinterpret_cast<const uint8_t *>(h);
    for (uint32_t i = 0; i + NLMSG_HDRLEN < h->nlmsg_len; i++)
        OSAL_DETAIL("AckMsg[%d] = 0x%x", static_cast<int>(i), bytes[NLMSG_HDRLEN + i]);
    return NL_STOP;
}

void dump_error(DumpAttempt *d, int error)
{
    d->status = error > 0 ? -error : error;
    OSAL_ERROR("Dump Error Handler called with error %d . SKIP!!", d->status);
}

int dump_error_handler(sockaddr_nl *, nlmsgerr *err, void *arg)
{
    dump_error(static_cast<DumpAttempt *>(arg), err->error);
    return NL_SKIP;
}

int dump_finish_handler(nl_msg *msg, void *arg)
{
    auto *d = static_cast<DumpAttempt *>(arg);
    const nlmsghdr *h = nlmsg_hdr(msg);
    d->status = 1;
    log_header("Dump Finish Handler", h);
    d->finish_count++;
    if (h->nlmsg_type != NLMSG_DONE)
        return NL_SKIP;
    OSAL_DETAIL("Marking msg to be Finished");
    d->status = 0;
    // A dump that fails in the kernel (no such interface, say) ends with
    // NLMSG_DONE carrying the negative errno: the kernel's error, which
    // libnl does not report.
    if (nlmsg_datalen(h) >= static_cast<int>(sizeof(int32_t))) {
        int32_t error;
        std::memcpy(&error, nlmsg_data(h), sizeof error);
        if (error < 0)
            dump_error(d, error);
    }
    return NL_STOP;
}

int dump_intr_handler(nl_msg *, void *arg)
{
    // Noted for the whole attempt; the message itself is still handled.
    static_cast<DumpAttempt *>(arg)->interrupted = true;
    return NL_OK;
}

enum class DumpOutcome {
    Unsent,   // no message could be made: nothing was asked
    Finished, // what it gathered stands
    Again,    // to be made again on a fresh connection
};

// One attempt at the result dump, its messages handed to d.out. It is to
// be made again when it saw no finish message and either received an ACK
// or failed the integrity check, or when the kernel marked the dump as
// interrupted.
DumpOutcome dump_attempt(wipsiw_nl80211_conn &c, DumpAttempt &d, uint32_t ifindex)
{
    d.out.begin(d.out.arg);
    bool &bss_info_missing = *d.out.bss_info_missing;
    bss_info_missing = false;

    MsgPtr msg = new_msg();
    if (!msg) {
        OSAL_ERROR("failed to allocate netlink message\n");
        return DumpOutcome::Unsent;
    }
    if (CbPtr cb = new_cb(); !cb) {
        OSAL_ERROR("failed to allocate netlink callbacks\n");
    } else if (genlmsg_put(msg.get(), 0, 0, c.family_id, 0, NLM_F_DUMP, NL80211_CMD_GET_SCAN, 0) != nullptr &&
               nla_put(msg.get(), NL80211_ATTR_IFINDEX, sizeof ifindex, &ifindex) >= 0) {
        nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, d.out.on_bss, d.out.arg);
        // A retry whose set-up failed has no socket: the attempt ends like a
        // failed send.
        if (c.sock != nullptr && nl_send_auto_complete(c.sock, msg.get()) >= 0) {
            d.status = 1;
            // Scan events queued before the socket left the group are
            // skipped, not taken for a broken dump.
            nl_cb_set(cb.get(), NL_CB_DUMP_INTR, NL_CB_CUSTOM, dump_intr_handler, &d);
            nl_cb_err(cb.get(), NL_CB_CUSTOM, dump_error_handler, &d);
            nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, dump_finish_handler, &d);
            nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, dump_ack_handler, &d);
            const ReceiveOutcome rx = receive_while(c.sock, cb.get(), sent_seq(msg.get()),
                                                    [&] { return d.status > 0 && !bss_info_missing; });
            if (rx.gave_up)
                d.status = rx.last;
            if (bss_info_missing && d.finish_count == 0) {
                d.ack_count = 1;
                bss_info_missing = false;
                OSAL_ERROR("GENL Msg Integrity Check Failed");
            }
        }
    }
    // The BSS list changed while it was read: BSSs may be missing or repeated.
    if (d.interrupted) {
        log_warning(kTagOsal, "GENL Dump Interrupted");
        return DumpOutcome::Again;
    }
    if (d.finish_count == 0 && d.ack_count > 0)
        return DumpOutcome::Again;
    return DumpOutcome::Finished;
}

// The dump of a record: reset and the age table's current half emptied
// before every attempt.
void begin_record_dump(void *arg)
{
    iwss_bss_reset_records(static_cast<BssDumpTarget *>(arg)->record);
    // Observations of a failed attempt are not this scan's.
    age_tables().clear_current();
}

void dump_scan_results(wlan_meas *record)
{
    BssDumpTarget target;
    target.record = record;
    dump_results(nl80211_conn, if_nametoindex(kScanIfName),
                 {print_bss_handler, &target, &target.bss_info_missing, begin_record_dump});
    iwss_bss_close_record(record);
}

} // namespace

int dump_results(wipsiw_nl80211_conn &c, uint32_t ifindex, const ResultDump &out)
{
    for (int attempt = 1;; attempt++) {
        DumpAttempt d(out);
        const DumpOutcome outcome = dump_attempt(c, d, ifindex);
        if (outcome == DumpOutcome::Unsent)
            return -ENOMEM;
        if (outcome == DumpOutcome::Finished)
            return d.status < 0 ? d.status : d.finish_count > 0 ? 0 : -1;
        if (attempt == kMaxDumpAttempts) {
            log_error(kTagOsal, "Dump not finished after %d attempts, giving up", kMaxDumpAttempts);
            return -1;
        }
        OSAL_ERROR("RETRY: Finish NL Msg err code %d Num Finish %d Num Ack %d", d.status, d.finish_count,
                   d.ack_count);
        // A fresh connection; a failed set-up leaves no socket, which the
        // next attempt notices.
        wipsiw_nl80211_cleanup(c);
        wipsiw_nl80211_init(c);
    }
}

} // namespace norwix

using namespace norwix;

extern "C" {

NORWIX_API int WipsScanUsingNL(wlan_meas *record, int cached)
{
    age_tables().rotate();
    const uint64_t start_ms = korvi_time_ms_monotonic();
    int result = wipsiw_nl80211_init();
    if (cached == 0 && result == 0)
        result = scan_and_wait(nl80211_conn, {.ifindex = if_nametoindex(kScanIfName), .ifname = kScanIfName});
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
