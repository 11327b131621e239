// The wireless event waiter: the rtnetlink packet, its link messages and
// their wireless events unpacked stage by stage, and the wait for the
// event that ends an operation.
#include "event_waiter.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "bytes.h"
#include "driver_channel.h"
#include "korvi_os_api.h"
#include "log.h"

namespace norwix {
namespace {

// Fields of netlink and wireless-extensions headers are in host byte order.
uint16_t host16(std::span<const uint8_t> s, size_t off)
{
    uint16_t v;
    std::memcpy(&v, s.data() + off, sizeof v);
    return v;
}
uint32_t host32(std::span<const uint8_t> s, size_t off)
{
    uint32_t v;
    std::memcpy(&v, s.data() + off, sizeof v);
    return v;
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The measurement's limit, after which a packet of another kind ends its
// wait; a scan has none: only its event or the bound below ends it.
constexpr uint32_t kMeasLimitMs = 2000;
// A measurement wait ends after this long without a packet. A scan wait
// does not: a full-band scan of an associated radio goes quiet for longer
// than this (6 s on the test bed), and its results are what the host asked
// for.
constexpr uint64_t kSilenceMs = 5000;
// Every wait ends at the latest this long after its start, whatever
// arrives: unrelated traffic restarts the silence and skips the limit, so a
// driver that talks every few seconds would otherwise hold it for ever.
constexpr uint64_t kMeasBoundMs = 12000;
constexpr uint64_t kScanBoundMs = 15000;

constexpr size_t kNlmsgHdrLen = sizeof(nlmsghdr);                     // 16
constexpr size_t kLinkAttrOffset = kNlmsgHdrLen + sizeof(ifinfomsg); // 32
constexpr size_t kRtaHdrLen = sizeof(rtattr);                         // 4
static_assert(kNlmsgHdrLen == 16 && kLinkAttrOffset == 32 && kRtaHdrLen == 4);
static_assert(offsetof(nlmsghdr, nlmsg_type) == 4);

// An event reaches user space in the process's native layout: the head
// (len, cmd) is padded to the alignment of union iwreq_data, so a 64-bit
// process finds an IWEVCUSTOM's length and flags at bytes 8 and 10 and its
// text from byte 16, a 32-bit one at 4, 6 and 8.
constexpr size_t kEvCmdEnd = offsetof(iw_event, cmd) + sizeof(uint16_t); // 4
constexpr size_t kEvPointLengthAt = IW_EV_LCP_LEN;
constexpr size_t kEvPointTextAt = IW_EV_POINT_LEN;
static_assert(kEvPointTextAt >= kEvPointLengthAt + 2 * sizeof(uint16_t));
static_assert(sizeof(void *) != 8 || (kEvPointLengthAt == 8 && kEvPointTextAt == 16));

int unpackIWCustom(std::span<const uint8_t> event)
{
    if (span_size(event) < kEvPointTextAt) {
        log_error(kTagOsal, "unpackIWCustom: event of %zu bytes ends before its text\n", event.size());
        return -1;
    }
    const uint16_t length = host16(event, kEvPointLengthAt);
    if (length == 0) {
        log_error(kTagOsal, "unpackIWEvent: skipping NULL iwEvent %d", 0);
        return -1;
    }
    // A text longer than the event's attribute brings is refused like one
    // longer than the wireless extensions allow.
    if (length > IW_CUSTOM_MAX || length > event.size() - kEvPointTextAt) {
        log_error(kTagOsal, "unpackIWEvent: size of event is too large %d", length);
        return -1;
    }
    char text[IW_CUSTOM_MAX + 1] = {};
    std::memcpy(text, event.data() + kEvPointTextAt, length);
    log_detail(kTagOsal, "unpackIWEvent: response: %s\n", text);

    if (std::strstr(text, INNAV_EVENT_TEXT_SUCCESS) != nullptr)
        return INNAV_MEAS_COMPLETE;
    if (std::strstr(text, INNAV_EVENT_TEXT_INVALID_MODE) != nullptr) {
        log_error(kTagOsal, "Custom driver event:%s\n", text);
        log_error(kTagOsal, "%s", kInvalidModeText);
        return INNAV_MEAS_INVALID_MODE;
    }
    if (std::strstr(text, INNAV_EVENT_TEXT_FAILED) != nullptr) {
        log_error(kTagOsal, "Custom driver event:%s\n", text);
        log_error(kTagOsal, "%s", kFailedText);
        return INNAV_MEAS_FAILED;
    }
    log_error(kTagOsal, "unpackIWCustom: Skipping unknown event:%s\n", text);
    log_error(kTagOsal, "unpackIWEvent: returning %d, MeasurementComplete message not found\n", INNAV_OTHER_CMD);
    return INNAV_OTHER_CMD;
}

// event: the IFLA_WIRELESS payload; only its first event is examined.
int unpackIWEvent(std::span<const uint8_t> event)
{
    int result;
    if (span_size(event) < kEvCmdEnd) {
        log_error(kTagOsal, "unpackIWEvent: event of %zu bytes ends before its command\n", event.size());
        result = -1;
    } else {
        const uint16_t cmd = host16(event, offsetof(iw_event, cmd));
        if (cmd == SIOCGIWSCAN) {
            log_detail(kTagOsal, "unpackIWEvent: received SIOCGIWSCAN\n");
            return INNAV_SCAN_COMPLETE;
        }
        if (cmd == IWEVCUSTOM) {
            result = unpackIWCustom(event);
        } else {
            log_detail(kTagOsal, "unpackIWEvent: ignoring unknown command %x\n", cmd);
            result = INNAV_OTHER_CMD;
        }
    }
    if (result < 0)
        log_error(kTagOsal, "unpackNetlinkMessage: unpackIWEvent returned %d\n", result);
    return result;
}

// The interface a link message names is the channel's when its index is the
// one the open looked up, or its IFLA_IFNAME is the channel's name (as far
// as a request carries it: IFNAMSIZ - 1 characters).
bool ofChannelInterface(uint32_t ifIndex, std::span<const uint8_t> ifName)
{
    if (gChannel.ifIndex != 0 && ifIndex == gChannel.ifIndex)
        return true;
    if (ifName.empty())
        return false;
    const size_t nameLen = strnlen(reinterpret_cast<const char *>(ifName.data()), ifName.size());
    const size_t ownLen = std::min(strnlen(gChannel.ifName, sizeof gChannel.ifName), size_t{IFNAMSIZ - 1});
    return nameLen == ownLen && std::memcmp(ifName.data(), gChannel.ifName, ownLen) == 0;
}

// The result of a link message: a result code, or nothing for another
// interface's wireless event, which is passed over like unrelated traffic.
using MessageResult = std::optional<int>;

// Whether another interface's scan end was passed over in the packet being
// unpacked: a wait that tries a refused scan start again may try at once.
bool gOtherScanEnded = false;

// attrs: the attributes of an RTM_NEWLINK of interface ifIndex. Every
// attribute is looked at first, as the name may come before or after the
// event.
MessageResult walkLinkAttributes(uint32_t ifIndex, std::span<const uint8_t> attrs)
{
    std::span<const uint8_t> wireless;
    std::span<const uint8_t> ifName;
    bool haveWireless = false;
    while (span_size(attrs) >= kRtaHdrLen) {
        const uint16_t rtaLen = host16(attrs, offsetof(rtattr, rta_len));
        const uint16_t rtaType = host16(attrs, offsetof(rtattr, rta_type));
        if (rtaLen < kRtaHdrLen || rtaLen > span_size(attrs))
            break;
        const std::span<const uint8_t> payload = attrs.subspan(kRtaHdrLen, rtaLen - kRtaHdrLen);
        if (rtaType == IFLA_WIRELESS) {
            // The first event of a message decides, as it always has.
            if (!haveWireless)
                wireless = payload;
            haveWireless = true;
        } else if (rtaType == IFLA_IFNAME) {
            log_detail(kTagOsal, "unpackNetlinkMessage: received IFNAME: %d\n", rtaType);
            ifName = payload;
        } else {
            log_detail(kTagOsal, "unpackNetlinkMessage: ignoring unknown RTA Attribute: %d\n", rtaType);
        }
        attrs = attrs.subspan(std::min(span_size(attrs), align4(rtaLen)));
    }
    if (!haveWireless) {
        log_error(kTagOsal, "unpackNetlinkMessage: returning %d, no valid IFLA_WIRELESS messages found\n",
                  INNAV_NO_EVENT);
        return INNAV_NO_EVENT;
    }
    if (!ofChannelInterface(ifIndex, ifName)) {
        const std::string_view name =
            ifName.empty() ? std::string_view()
                           : std::string_view(reinterpret_cast<const char *>(ifName.data()),
                                              strnlen(reinterpret_cast<const char *>(ifName.data()), ifName.size()));
        log_detail(kTagOsal, "unpackNetlinkMessage: ignoring the wireless event of interface %u (%.*s), not %s's\n",
                   ifIndex, static_cast<int>(name.size()), name.data(), gChannel.ifName);
        gOtherScanEnded = gOtherScanEnded ||
                          (span_size(wireless) >= kEvCmdEnd && host16(wireless, offsetof(iw_event, cmd)) == SIOCGIWSCAN);
        return std::nullopt;
    }
    return unpackIWEvent(wireless);
}

// rest: one RTM_NEWLINK message and whatever was received after it.
MessageResult unpackNetlinkMessage(std::span<const uint8_t> rest)
{
    const uint32_t nlmsgLen = host32(rest, offsetof(nlmsghdr, nlmsg_len));
    MessageResult result;
    if (nlmsgLen <= kLinkAttrOffset || nlmsgLen > rest.size()) {
        log_error(kTagOsal, "unpackNetlinkMessage: received truncated message of length: %d\n",
                  static_cast<int>(nlmsgLen));
        result = -1;
    } else {
        const uint32_t ifIndex = host32(rest, kNlmsgHdrLen + offsetof(ifinfomsg, ifi_index));
        result = walkLinkAttributes(ifIndex, rest.subspan(kLinkAttrOffset, nlmsgLen - kLinkAttrOffset));
    }
    if (result && *result < 0)
        log_error(kTagOsal, "processNetlinkPacket: unpackNetlinkMessage returned %d\n", *result);
    return result;
}

// The first RTM_NEWLINK message of the channel's interface decides; other
// types, and other interfaces' link messages, are passed over.
int processNetlinkPacket(std::span<const uint8_t> packet)
{
    while (span_size(packet) >= kNlmsgHdrLen) {
        const uint32_t nlmsgLen = host32(packet, offsetof(nlmsghdr, nlmsg_len));
        const uint16_t nlmsgType = host16(packet, offsetof(nlmsghdr, nlmsg_type));
        if (nlmsgType == RTM_NEWLINK) {
            if (const MessageResult r = unpackNetlinkMessage(packet))
                return *r;
        } else {
            log_error(kTagOsal, "processNetlinkPacket: ignoring netlink message of type: %d\n", nlmsgType);
        }
        if (nlmsgLen < kNlmsgHdrLen || align4(nlmsgLen) > span_size(packet))
            break;
        packet = packet.subspan(align4(nlmsgLen));
    }
    log_error(kTagOsal, "processNetlinkPacket: returning %d, no valid RTM_NEWLINK messages found.\n",
              INNAV_NO_EVENT);
    return INNAV_NO_EVENT;
}


// What one packet's result r does to a wait for target (the table):
// end it with r, wait on without looking at the time (unrelated traffic),
// or wait on unless the measurement's limit has passed. A scan wait has no
// limit: the driver's measurement texts, or a packet that could not be
// read, say nothing of it.
enum class Step { End, WaitOn, CheckTime };

Step stepAfterPacket(int target, int r)
{
    if (r == target)
        return Step::End;
    if (r == INNAV_OTHER_CMD || r == INNAV_NO_EVENT) {
        log_error(kTagOsal, "waitForEvent: processNetlinkPacket returned unknown cmd: %d\n", r);
        return Step::WaitOn;
    }
    if (target == INNAV_SCAN_COMPLETE)
        return Step::WaitOn;
    if (r == INNAV_MEAS_FAILED) {
        log_error(kTagOsal, "waitForEvent: processNetlinkPacket returned INNAV_MEAS_FAILED: %d\n", r);
        return Step::End;
    }
    if (r == INNAV_MEAS_INVALID_MODE) {
        log_error(kTagOsal, "waitForEvent: processNetlinkPacket returned INNAV_MEAS_INVALID_MODE: %d\n", r);
        return Step::End;
    }
    return Step::CheckTime;
}

// One receive from the rtnetlink socket: a packet of the kernel's (its
// result in result), another sender's (ignored), nothing to take after all
// (a signal, a packet gone), an overrun (events were dropped), or a failure.
struct Received {
    enum Kind { Packet, Foreign, Nothing, Overrun, Failed } kind;
    int result = -1;
};

Received receiveEvent()
{
    sockaddr_nl from;
    const ssize_t n = receivePacket(from);
    if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EINTR)
            return {Received::Nothing};
        if (err == ENOBUFS)
            return {Received::Overrun};
        log_error(kTagOsal, "waitForEvent: recvfrom returned %d\n", err);
        return {Received::Failed};
    }
    if (from.nl_pid != 0) {
        log_error(kTagOsal, "waitForEvent: Msg received from process other than kernel. Ignore - process id = %d\n",
                  static_cast<int>(from.nl_pid));
        return {Received::Foreign};
    }
    gOtherScanEnded = false;
    return {Received::Packet, processNetlinkPacket(std::span<const uint8_t>(gChannel.rxBuf, static_cast<size_t>(n)))};
}

} // namespace

// Every end but the target's own logs why. A signal (EINTR) never ends the
// wait, nor moves its ends: it goes on with what is left. An overrun of the
// socket (ENOBUFS) may have dropped the awaited event: a scan wait gives
// kEventLost at once (the scan data tells whether the scan has ended), a
// measurement wait goes on until its limit and then gives kEventLost
// unless the event came.
int waitForEvent(int target, uint64_t endMs, bool endOnOtherScanEnd)
{
    const bool scan = target == INNAV_SCAN_COMPLETE;
    if (target != INNAV_MEAS_COMPLETE && !scan) {
        log_error(kTagOsal, "waitForEvent: wrong target event requested\n");
        return -1;
    }
    if (!sockOpen(gChannel.netlinkSock, "waitForEvent", "netlinkSock"))
        return -1;
    const uint64_t boundMs = scan ? kScanBoundMs : kMeasBoundMs;
    const uint64_t start = korvi_time_ms_monotonic();
    const uint64_t deadline = start + boundMs;
    // A measurement wait also ends at this time: kSilenceMs after its last
    // packet, or its limit once events were lost.
    uint64_t silenceEnd = scan ? deadline : start + kSilenceMs;
    bool lost = false;
    // A measurement wait that lost events ends at its limit: what it says
    // then is its own, as no readiness wait timed out.
    const auto endLost = [&] {
        log_warning(kTagOsal, "waitForEvent: no event %d within %u ms after events were lost, asking the driver\n",
                    target, static_cast<unsigned>(kMeasLimitMs));
        return kEventLost;
    };
    const uint64_t callerEnd = endMs != 0 ? endMs : deadline;
    for (;;) {
        const uint64_t now = korvi_time_ms_monotonic();
        if (endMs != 0 && now >= endMs)
            return kWaitEndReached;
        if (lost && now >= silenceEnd)
            return endLost();
        if (now >= deadline) {
            log_error(kTagOsal, "waitForEvent: no event %d within %u ms, returning %d.\n", target,
                      static_cast<unsigned>(boundMs), -1);
            return -1;
        }
        if (now >= silenceEnd) {
            log_error(kTagOsal, "waitForEvent: select timed-out, returning %d.\n", -1);
            return -1;
        }
        switch (waitReadable(static_cast<int>(std::min({deadline, silenceEnd, callerEnd}) - now), "waitForEvent")) {
        case Readiness::TimedOut:    // one of the two ends above
        case Readiness::Interrupted: // the same ends, with what is left
            continue;
        case Readiness::Closing:
        case Readiness::Failed:
            return -1;
        case Readiness::Readable:
            break;
        }

        const Received got = receiveEvent();
        if (got.kind == Received::Failed)
            return -1;
        if (got.kind == Received::Overrun) {
            if (scan) {
                log_warning(kTagOsal, "waitForEvent: events were lost (ENOBUFS), reading the scan data\n");
                return kEventLost;
            }
            log_warning(kTagOsal, "waitForEvent: events were lost (ENOBUFS), waiting on\n");
            lost = true;
            silenceEnd = std::min(silenceEnd, std::max(korvi_time_ms_monotonic(), start + kMeasLimitMs));
            continue;
        }
        if (got.kind == Received::Nothing)
            continue;
        if (!scan && !lost)
            silenceEnd = korvi_time_ms_monotonic() + kSilenceMs;
        if (got.kind == Received::Foreign)
            continue;

        if (endOnOtherScanEnd && gOtherScanEnded && got.result != target)
            return kOtherScanEnded;
        const Step step = stepAfterPacket(target, got.result);
        if (step == Step::End)
            return got.result;
        if (step == Step::WaitOn)
            continue;
        const uint32_t elapsedMs = static_cast<uint32_t>(korvi_time_ms_monotonic() - start);
        if (elapsedMs > kMeasLimitMs) {
            if (lost)
                return endLost();
            log_error(kTagOsal, "waitForEvent: processNetlinkPacket time expired and desired event never came: %d\n",
                      got.result);
            return got.result;
        }
    }
}

} // namespace norwix
