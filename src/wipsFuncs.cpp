// Wireless-extensions driver channel: the ioctl and rtnetlink sockets to the
// Wi-Fi driver, the wait for its wireless events, the ranging ioctls and the
// wireless-extensions passive scan.
#include "wipsFuncs.h"

#include <cutils/properties.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// linux/wireless.h brings linux/if.h, which clashes with glibc's <net/if.h>:
// this file must not include the latter.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "bytes.h"
#include "ranging_response.h"
#include "korvi_os_api.h"
#include "log.h"

using namespace norwix;

namespace {

constexpr size_t kRxBufLen = WIPS_MAX_DATA_LENGTH; // 0xFFFE, the length of every read into the receive buffer

// ---- Process-wide state of the driver channel ---------------------------------

// glibc's <net/if.h> clashes with linux/if.h (above); this is its declaration.
extern "C" unsigned int if_nametoindex(const char *ifname);

// Everything the channel holds, in one place: WipsOpen fills it, every
// request reads it, WipsClose (and a re-open) returns it to its state at
// load through reset(). A descriptor of -1 is "not open": 0 is a
// descriptor like any other, which a host with stdin closed hands out.
struct DriverChannel {
    // Wi-Fi interface name, for every request builder.
    char ifName[PROPERTY_VALUE_MAX] = {};
    // Its index when the open could look it up (0: unknown): the wireless
    // events of other interfaces are told apart by it or by their name.
    unsigned ifIndex = 0;
    // AF_INET datagram socket for the wireless-extensions ioctls.
    int ioctlSock = -1;
    // rtnetlink socket bound to RTMGRP_LINK, on which wireless events arrive.
    int netlinkSock = -1;
    // Valid bytes in rxBuf of the last read (ranging response or scan data);
    // the scan data's are consumed and reset by unpackPassiveScanResults.
    size_t rxLen = 0;
    // The one receive buffer: flushed packets, then the awaited event, then
    // the driver's result data, each over the one before.
    uint8_t rxBuf[kRxBufLen] = {};

    void reset()
    {
        if (ioctlSock >= 0)
            close(ioctlSock);
        if (netlinkSock >= 0)
            close(netlinkSock);
        ioctlSock = -1;
        netlinkSock = -1;
        ifName[0] = '\0';
        ifIndex = 0;
        rxLen = 0;
    }
};

// Constant-initialised: the channel is closed before any constructor runs.
constinit DriverChannel gChannel;

bool owned(int fd) { return fd >= 0; }

// ---- Shared helpers -------------------------------------------------------------

// The sender address of every rtnetlink receive: family, pad, port id, groups.
static_assert(sizeof(sockaddr_nl) == 12);
static_assert(offsetof(sockaddr_nl, nl_pid) == 4);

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

// Copies the interface name into the request with a bound of IFNAMSIZ that
// always leaves a terminating NUL; line is the caller's, for the message.
void copyIfName(iwreq &iwr, const char *builder, int line)
{
    const size_t len = strnlen(gChannel.ifName, sizeof gChannel.ifName);
    const size_t n = std::min(len, size_t{IFNAMSIZ - 1});
    std::memcpy(iwr.ifr_ifrn.ifrn_name, gChannel.ifName, n);
    iwr.ifr_ifrn.ifrn_name[n] = '\0';
    if (len >= IFNAMSIZ)
        log_error(kTagOsal, "%s]%d %s was truncated!!", builder, line, gChannel.ifName);
}

void pointAt(iwreq &iwr, void *data, uint16_t length, uint16_t flags)
{
    iwr.u.data.pointer = data;
    iwr.u.data.length = length;
    iwr.u.data.flags = flags;
}

// A stage that needs the ioctl socket refuses to act on a descriptor the
// channel does not hold.
bool ioctlSockReady(const char *stage)
{
    if (owned(gChannel.ioctlSock))
        return true;
    log_error(kTagOsal, "%s: driver channel not open (ioctlSock %d)\n", stage, gChannel.ioctlSock);
    return false;
}

// poll, not select, for every readiness test of the channel: a host may
// hold more descriptors than an fd_set has room for. One descriptor: the
// poll's result (-1 with errno on failure, EBADF for a descriptor that is
// not open), 0 when nothing is there after timeoutMs.
int pollReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready > 0 && (p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return ready;
}

// A driver or a kernel that keeps the socket readable (events arriving as
// fast as they are read, or a receive that keeps failing) must not hold
// the request: the flush gives up after this many rounds or this long, and
// the request goes on.
constexpr int kFlushMaxRounds = 256;
constexpr uint64_t kFlushMaxMs = 200;

// Drains the rtnetlink socket without waiting, so that the event wait after a
// request sees only events that arrive after it.
int flushEvents()
{
    if (!owned(gChannel.netlinkSock)) {
        log_error(kTagOsal, "%s: driver channel not open (netlinkSock %d)\n", "flushEvents", gChannel.netlinkSock);
        return -1;
    }
    const uint64_t start = korvi_time_ms_monotonic();
    for (int round = 0;; round++) {
        const uint64_t elapsedMs = korvi_time_ms_monotonic() - start;
        if (round == kFlushMaxRounds || elapsedMs >= kFlushMaxMs) {
            log_error(kTagOsal, "flushEvents: still readable after %d rounds in %u ms, going on\n", round,
                      static_cast<unsigned>(elapsedMs));
            return 0;
        }
        const int ready = pollReadable(gChannel.netlinkSock, 0);
        if (ready < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EINTR)
                continue;
            log_error(kTagOsal, "flushEvents: select returned %d\n", err);
            return ready;
        }
        if (ready == 0)
            return 0;
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(gChannel.netlinkSock, gChannel.rxBuf, kRxBufLen, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &fromLen);
        log_detail(kTagOsal, "flushEvents: flushed a packet of %d bytes...\n", static_cast<int>(n));
    }
}

// ---- Wireless event waiter ---------------------------------------------------------

constexpr uint32_t kMeasLimitMs = 2000;
constexpr uint32_t kScanLimitMs = 5000;
// A wait ends after this long without a packet.
constexpr uint64_t kSilenceMs = 5000;
// ... and at the latest this long after its target's limit, whatever
// arrives: unrelated traffic restarts the silence and skips the limit, so
// a driver that talks every few seconds would otherwise hold the wait for
// ever (12 s for the measurement, 15 s for the scan).
constexpr uint64_t kWaitOverrunMs = 10000;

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

constexpr char kInvalidModeText[] =
    "InNav measurements could not be completed because the driver is in AP|IBSS|BTAMP mode\n";
constexpr char kFailedText[] = "InNav measurements failed\n";

int unpackIWCustom(std::span<const uint8_t> event)
{
    if (event.size() < kEvPointTextAt) {
        log_error(kTagOsal, "unpackIWEvent: truncated event of %zu bytes\n", event.size());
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
    if (event.size() < kEvCmdEnd) {
        log_error(kTagOsal, "unpackIWEvent: truncated event of %zu bytes\n", event.size());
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

// Result of a link message that carries another interface's wireless event:
// passed over like unrelated traffic. It never leaves processNetlinkPacket.
constexpr int kOtherInterface = -1000;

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

// attrs: the attributes of an RTM_NEWLINK of interface ifIndex. Every
// attribute is looked at first, as the name may come before or after the
// event.
int walkLinkAttributes(uint32_t ifIndex, std::span<const uint8_t> attrs)
{
    std::span<const uint8_t> wireless;
    std::span<const uint8_t> ifName;
    bool haveWireless = false;
    while (attrs.size() >= kRtaHdrLen) {
        const uint16_t rtaLen = host16(attrs, offsetof(rtattr, rta_len));
        const uint16_t rtaType = host16(attrs, offsetof(rtattr, rta_type));
        if (rtaLen < kRtaHdrLen || rtaLen > attrs.size())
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
        attrs = attrs.subspan(std::min(attrs.size(), align4(rtaLen)));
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
        return kOtherInterface;
    }
    return unpackIWEvent(wireless);
}

// rest: one RTM_NEWLINK message and whatever was received after it.
int unpackNetlinkMessage(std::span<const uint8_t> rest)
{
    const uint32_t nlmsgLen = host32(rest, offsetof(nlmsghdr, nlmsg_len));
    int result;
    if (nlmsgLen <= kLinkAttrOffset || nlmsgLen > rest.size()) {
        log_error(kTagOsal, "unpackNetlinkMessage: received truncated message of length: %d\n",
                  static_cast<int>(nlmsgLen));
        result = -1;
    } else {
        const uint32_t ifIndex = host32(rest, kNlmsgHdrLen + offsetof(ifinfomsg, ifi_index));
        result = walkLinkAttributes(ifIndex, rest.subspan(kLinkAttrOffset, nlmsgLen - kLinkAttrOffset));
    }
    if (result < 0 && result != kOtherInterface)
        log_error(kTagOsal, "processNetlinkPacket: unpackNetlinkMessage returned %d\n", result);
    return result;
}

// The first RTM_NEWLINK message of the channel's interface decides; other
// types, and other interfaces' link messages, are passed over.
int processNetlinkPacket(std::span<const uint8_t> packet)
{
    while (packet.size() >= kNlmsgHdrLen) {
        const uint32_t nlmsgLen = host32(packet, offsetof(nlmsghdr, nlmsg_len));
        const uint16_t nlmsgType = host16(packet, offsetof(nlmsghdr, nlmsg_type));
        if (nlmsgType == RTM_NEWLINK) {
            const int r = unpackNetlinkMessage(packet);
            if (r != kOtherInterface)
                return r;
        } else {
            log_error(kTagOsal, "processNetlinkPacket: ignoring netlink message of type: %d\n", nlmsgType);
        }
        if (nlmsgLen < kNlmsgHdrLen || align4(nlmsgLen) > packet.size())
            break;
        packet = packet.subspan(align4(nlmsgLen));
    }
    log_error(kTagOsal, "processNetlinkPacket: returning %d, no valid RTM_NEWLINK messages found.\n",
              INNAV_NO_EVENT);
    return INNAV_NO_EVENT;
}

int waitForEvent(int target)
{
    uint32_t limitMs;
    if (target == INNAV_MEAS_COMPLETE) {
        limitMs = kMeasLimitMs;
    } else if (target == INNAV_SCAN_COMPLETE) {
        limitMs = kScanLimitMs;
    } else {
        log_error(kTagOsal, "waitForEvent: wrong target event requested\n");
        return -1;
    }
    if (!owned(gChannel.netlinkSock)) {
        log_error(kTagOsal, "%s: driver channel not open (netlinkSock %d)\n", "waitForEvent", gChannel.netlinkSock);
        return -1;
    }
    const uint64_t start = korvi_time_ms_monotonic();
    const uint64_t deadline = start + limitMs + kWaitOverrunMs;
    for (;;) {
        const uint64_t now = korvi_time_ms_monotonic();
        if (now >= deadline) {
            log_error(kTagOsal, "waitForEvent: no event %d within %u ms (its limit and %u ms), returning %d.\n",
                      target, limitMs + static_cast<uint32_t>(kWaitOverrunMs), static_cast<uint32_t>(kWaitOverrunMs),
                      -1);
            return -1;
        }
        // The silence that ends a wait, cut to what is left before the bound.
        const bool silenceFits = deadline - now >= kSilenceMs;
        const int timeoutMs = static_cast<int>(silenceFits ? kSilenceMs : deadline - now);
        const int ready = pollReadable(gChannel.netlinkSock, timeoutMs);
        if (ready < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EINTR)
                continue;
            log_error(kTagOsal, "waitForEvent: select returned %d\n", err);
            return ready;
        }
        if (ready == 0) {
            if (!silenceFits)
                continue; // the bound's message, above
            log_error(kTagOsal, "waitForEvent: select timed-out, returning %d.\n", -1);
            return -1;
        }

        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(gChannel.netlinkSock, gChannel.rxBuf, kRxBufLen, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EINTR)
                continue;
            log_error(kTagOsal, "waitForEvent: recvfrom returned %d\n", err);
            return -1;
        }
        if (from.nl_pid != 0) {
            log_error(kTagOsal,
                      "waitForEvent: Msg received from process other than kernel. Ignore - process id = %d\n",
                      static_cast<int>(from.nl_pid));
            continue;
        }

        const int r = processNetlinkPacket(std::span<const uint8_t>(gChannel.rxBuf, static_cast<size_t>(n)));
        if (r == target)
            return r;
        if (target == INNAV_MEAS_COMPLETE && r == INNAV_MEAS_FAILED) {
            log_error(kTagOsal, "waitForEvent: processNetlinkPacket returned INNAV_MEAS_FAILED: %d\n", r);
            return r;
        }
        if (target == INNAV_MEAS_COMPLETE && r == INNAV_MEAS_INVALID_MODE) {
            log_error(kTagOsal, "waitForEvent: processNetlinkPacket returned INNAV_MEAS_INVALID_MODE: %d\n", r);
            return r;
        }
        // Unrelated traffic does not end the wait by itself: only the
        // silence or the bound above do.
        if (r == INNAV_OTHER_CMD || r == INNAV_NO_EVENT) {
            log_error(kTagOsal, "waitForEvent: processNetlinkPacket returned unknown cmd: %d\n", r);
            continue;
        }
        const uint32_t elapsedMs = static_cast<uint32_t>(korvi_time_ms_monotonic() - start);
        if (elapsedMs > limitMs) {
            log_error(kTagOsal, "waitForEvent: processNetlinkPacket time expired and desired event never came: %d\n",
                      r);
            return r;
        }
    }
}

// ---- Ranging ioctls ----------------------------------------------------------------

constexpr uint16_t kInnavReqLen = sizeof(innav_req); // 70

int initiateRtsCtsScan(uint16_t tag, int count, const uint8_t *bssids, const int *channels)
{
    if (!owned(gChannel.ioctlSock)) {
        log_error(kTagOsal, "initiateRtsCtsScan: invalid ioctlSock: %d\n", gChannel.ioctlSock);
        return -1;
    }
    if (count > INNAV_MAX_BSSIDS)
        log_error(kTagOsal, "WipsScan: too many BSSIDs to scan: %d, consider only %d\n", count, INNAV_MAX_BSSIDS);

    // Written field by field in the driver's byte order, as the response is read.
    uint8_t req[kInnavReqLen] = {};
    uint8_t numBSSIDs = 0;
    req[offsetof(innav_req, measPerAP)] = static_cast<uint8_t>(korvi_conf.max_meas_per_ap);
    store_le16(req + offsetof(innav_req, reserved_one), 1);
    store_le16(req + offsetof(innav_req, rtsctsTag), tag);
    log_detail(kTagOsal, "initiateRtsCtsScan: adding bssids..., tag: %d\n", tag);
    for (int i = 0; i < count && i < INNAV_MAX_BSSIDS; i++) {
        uint8_t *ap = req + offsetof(innav_req, ap) + sizeof(innav_req_ap) * static_cast<size_t>(i);
        uint8_t *bssid = ap + offsetof(innav_req_ap, bssid);
        std::memcpy(bssid, bssids + 6 * i, 6);
        const uint16_t channel = static_cast<uint16_t>(channels[i]);
        store_le16(ap + offsetof(innav_req_ap, channel), channel);
        numBSSIDs++;
        log_detail(kTagOsal, "%s, output BSSID to scan %2x:%2x:%2x:%2x:%2x:%2x, chan=%d\n", "initiateRtsCtsScan",
                   bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5], channel);
    }
    req[offsetof(innav_req, numBSSIDs)] = numBSSIDs;

    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    copyIfName(iwr, "initiateRtsCtsScan", __LINE__);
    pointAt(iwr, req, kInnavReqLen, 0);

    const int flushed = flushEvents();
    if (flushed < 0) {
        log_error(kTagOsal, "initiateRtsCtsScan: flushEvents returned %d\n", flushed);
        return flushed;
    }
    log_warning(kTagOsal, "initiateRtsCtsScan: sending SET_INNAV ioctl...\n");
    const int r = ioctl(gChannel.ioctlSock, SET_INNAV, &iwr);
    if (r < 0) {
        log_error(kTagOsal, "initiateRtsCtsScan: ioctl(SET_INNAV) returned %d\n", errno);
        return r;
    }
    return 0;
}

// Reads the response into the receive buffer; rxLen is what the driver
// says it wrote (none of it counts until then).
int readRtsCtsScanResults()
{
    gChannel.rxLen = 0;
    if (!ioctlSockReady("readRtsCtsScanResults"))
        return -1;
    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    copyIfName(iwr, "readRtsCtsScanResults", __LINE__);
    pointAt(iwr, gChannel.rxBuf, static_cast<uint16_t>(kRxBufLen), 0);
    log_detail(kTagOsal, "readRtsCtsScanResults issue ioctl...\n");
    const int r = ioctl(gChannel.ioctlSock, GET_MEASURE, &iwr);
    if (r < 0) {
        log_error(kTagOsal, "readRtsCtsScanResults: ioctl(GET_MEASURE) returned: %d\n", errno);
        return r;
    }
    gChannel.rxLen = std::min<size_t>(iwr.u.data.length, kRxBufLen);
    log_detail(kTagOsal, "readRtsCtsScanResults: the driver wrote %zu bytes\n", gChannel.rxLen);
    return 0;
}

// Size of the response in the receive buffer from its content, or -1 when
// it is not a valid response: shorter than its header, more than 8 APs, an
// AP record with no measurements or more than max_meas_per_ap, or content
// that claims more bytes than the driver wrote.
int countBytesOfMeasurementResults()
{
    ByteView rsp(gChannel.rxBuf, gChannel.rxLen);
    const uint8_t *hdr = rsp.take(kRspHdrLen);
    if (hdr == nullptr) {
        log_error(kTagOsal, "INNAV: the header claims more than the %zu bytes the driver wrote\n", gChannel.rxLen);
        return -1;
    }
    const unsigned numBSSIDs = rsp_num_bssids(hdr);
    int total = 0;
    for (unsigned i = 0; i < numBSSIDs; i++) {
        if (rsp.size() < kRspApLen) {
            log_error(kTagOsal, "INNAV: AP%d: the response claims more than the %zu bytes the driver wrote\n",
                      static_cast<int>(i), gChannel.rxLen);
            return -1;
        }
        const uint8_t *ap = rsp.data();
        const int numMeas = ap[offsetof(innav_rsp_ap, numMeas)];
        if (numBSSIDs > INNAV_MAX_BSSIDS || numMeas < 1 || numMeas > korvi_conf.max_meas_per_ap) {
            log_error(kTagOsal,
                      "INNAV: AP%d: number of measurements is %d, numBSSIDs is %d, BSSID: "
                      "%02x:%02x:%02x:%02x:%02x:%02x \n",
                      static_cast<int>(i), numMeas, static_cast<int>(numBSSIDs), ap[0], ap[1], ap[2], ap[3], ap[4],
                      ap[5]);
            return -1;
        }
        if (!take_ap(rsp)) {
            log_error(kTagOsal, "INNAV: AP%d: the response claims more than the %zu bytes the driver wrote\n",
                      static_cast<int>(i), gChannel.rxLen);
            return -1;
        }
        total += static_cast<int>(kRspApLen + kRspMeasLen * numMeas);
        log_warning(kTagOsal, "INNAV: AP%d: number of measurements %d. Total Bytes %d\n", static_cast<int>(i),
                    numMeas, total);
    }
    const int size = total + static_cast<int>(kRspHdrLen);
    log_warning(kTagOsal, "INNAV: %s: total bytes of measurement result is %d\n", "countBytesOfMeasurementResults",
                size);
    return size;
}

int unpackRtsCtsScanResults(uint8_t *out, uint32_t *outLen)
{
    const int size = countBytesOfMeasurementResults();
    if (size < 0 || static_cast<uint32_t>(size) > *outLen) {
        log_error(kTagOsal, "WipsScan: unpackRtsCtsScanResults() returned %d\n", -1);
        return -1;
    }
    std::memcpy(out, gChannel.rxBuf, static_cast<size_t>(size));
    *outLen = static_cast<uint32_t>(size);
    return 0;
}

// Puts a wait outcome's text into the caller's buffer, cut to fit with its
// NUL, and sets the length to the text written plus 1.
void putOutcomeText(uint8_t *out, uint32_t *outLen, const char *text)
{
    if (*outLen == 0)
        return;
    const size_t n = std::min(std::strlen(text), size_t{*outLen} - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
    *outLen = static_cast<uint32_t>(n + 1);
}

// ---- Wireless-extensions passive scan -----------------------------------------------

constexpr uint16_t kScanReqLen = WIPS_SCAN_REQ_LEN;
constexpr uint16_t kScanThisEssid = IW_SCAN_THIS_ESSID; // 2
constexpr uint16_t kArphrdEther = 1;                   // ARPHRD_ETHER
constexpr int kScanReadAttempts = 10;
constexpr useconds_t kScanRetryDelayUs = 500000;
static_assert(sizeof(iw_scan_req) == WIPS_SCAN_REQ_LEN);
static_assert(offsetof(iw_scan_req, essid_len) == 1);
static_assert(offsetof(iw_scan_req, bssid) == 4);
static_assert(offsetof(iw_scan_req, essid) == 20);
static_assert(offsetof(iw_scan_req, min_channel_time) == 52);
static_assert(offsetof(iw_scan_req, channel_list) == 60);

constexpr uint8_t kCscanCommand[CSCAN_COMMAND_LEN] = CSCAN_COMMAND_BYTES;

// The ESSID scan request: only the ESSID of six 0xFF bytes, from the
// broadcast BSSID, on no particular channel list.
uint16_t essidScanRequest(uint8_t *buf)
{
    iw_scan_req req;
    std::memset(&req, 0, sizeof req);
    req.scan_type = IW_SCAN_TYPE_ACTIVE;
    req.essid_len = 6;
    req.bssid.sa_family = kArphrdEther;
    std::memset(req.bssid.sa_data, 0xFF, 6);
    std::memset(req.essid, 0xFF, 6);
    std::memcpy(buf, &req, sizeof req);
    return kScanReqLen;
}

uint16_t combinedScanCommand(uint8_t *buf)
{
    std::memcpy(buf, kCscanCommand, sizeof kCscanCommand);
    return CSCAN_COMMAND_LEN;
}

using LogFn = void (*)(const char *tag, const char *fmt, ...);

// The two ways to start a scan differ in the request, its payload and how
// loudly a failed flush and a scan already running are reported.
struct ScanStart {
    const char *stage;   // names the messages
    const char *ioctlName;
    unsigned long request;
    uint16_t (*payload)(uint8_t *buf);
    LogFn flushFailed;
    LogFn busy;
};

constexpr ScanStart kEssidScan{"issueSIWSCAN", "SIOCSIWSCAN", SIOCSIWSCAN, essidScanRequest, log_detail, log_detail};
constexpr ScanStart kCombinedScan{"issueSIWPRIV", "SIOCSIWPRIV", SIOCSIWPRIV, combinedScanCommand, log_error,
                                  log_error};

int issueScanStart(const ScanStart &how)
{
    if (!ioctlSockReady(how.stage))
        return -1;
    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    copyIfName(iwr, how.stage, __LINE__);
    uint8_t payload[std::max<size_t>(kScanReqLen, CSCAN_COMMAND_LEN)];
    pointAt(iwr, payload, how.payload(payload), kScanThisEssid);

    const int flushed = flushEvents();
    if (flushed < 0) {
        how.flushFailed(kTagOsal, "%s: flushEvents returned %d\n", how.stage, flushed);
        return flushed;
    }
    log_detail(kTagOsal, "%s: ioctl(%s) for %s\n", how.stage, how.ioctlName, gChannel.ifName);
    const int r = ioctl(gChannel.ioctlSock, how.request, &iwr);
    if (r >= 0)
        return 0;
    const int err = errno;
    // A scan already running ends with the same event: wait for it.
    if (err == EBUSY) {
        how.busy(kTagOsal, "%s: Ignoring EBUSY...\n", how.stage);
        return 0;
    }
    log_error(kTagOsal, "%s: ioctl(%s) returned %d\n", how.stage, how.ioctlName, err);
    return r;
}

int initiatePassiveScan() { return issueScanStart(korvi_conf.use_private_scan != 0 ? kCombinedScan : kEssidScan); }

int readPassiveScanResults()
{
    gChannel.rxLen = 0;
    if (!ioctlSockReady("readPassiveScanResults"))
        return -1;
    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    std::memset(gChannel.rxBuf, 0, sizeof gChannel.rxBuf);
    copyIfName(iwr, "readPassiveScanResults", __LINE__);
    pointAt(iwr, gChannel.rxBuf, static_cast<uint16_t>(kRxBufLen), 0);

    log_detail(kTagOsal, "readPassiveScanResults: ioctl(SIOCGIWSCAN) for %s\n", gChannel.ifName);
    // EAGAIN: the driver has no results ready yet; at most 9 sleeps.
    for (int attempt = 1;; attempt++) {
        const int r = ioctl(gChannel.ioctlSock, SIOCGIWSCAN, &iwr);
        if (r >= 0)
            break;
        const int err = errno;
        if (err != EAGAIN) {
            log_error(kTagOsal, "WipsScan: ioctl(SIOCGIWSCAN) returned %d\n", err);
            return r;
        }
        if (attempt == kScanReadAttempts) {
            log_error(kTagOsal, "readPassiveScanResults: exceeded retry count, returning %d\n", -1);
            return r;
        }
        usleep(kScanRetryDelayUs);
        log_detail(kTagOsal, "readPassiveScanResults: ioctl(SIOCGIWSCAN) for %s\n", gChannel.ifName);
    }

    const unsigned length = iwr.u.data.length;
    log_detail(kTagOsal, "WipsScan: ioctl(SIOCGIWSCAN) data size %u\n", length);
    if (length > kRxBufLen)
        log_error(kTagOsal, "WipsScan: ioctl(SIOCGIWSCAN) data size larger than sizeof(gRxBuf) %u\n", length);
    else
        gChannel.rxLen = length;
    return 0;
}

int unpackPassiveScanResults(uint8_t *dst, uint32_t *dstLen)
{
    const size_t n = std::min(size_t{*dstLen}, gChannel.rxLen);
    log_detail(kTagOsal, "unpackPassiveScanResults: copying %d bytes\n", static_cast<int>(n));
    if (n > 0)
        std::memcpy(dst, gChannel.rxBuf, n);
    *dstLen = static_cast<uint32_t>(n);
    log_detail(kTagOsal, "unpackPassiveScanResults: returning %d bytes\n", static_cast<int>(n));
    gChannel.rxLen = 0;
    return 0;
}

} // namespace

// ---- Exported driver channel ----------------------------------------------------------

extern "C" {

NORWIX_API int WipsOpen(void)
{
    // Read aside: an open without a name keeps the channel as it is, its
    // interface included.
    char ifName[PROPERTY_VALUE_MAX] = {};
    const int len = property_get("wifi.interface", ifName, nullptr);
    if (ifName[0] == '\0') {
        log_detail(kTagOsal, "property_get returned: %d\n", len);
        return 0;
    }
    log_detail(kTagOsal, "wifi.interface is %s\n", ifName);

    // Opening again must not leak what an earlier open left behind.
    gChannel.reset();
    std::memcpy(gChannel.ifName, ifName, sizeof ifName);
    // 0 when the interface is not there yet: its events are then known by name.
    gChannel.ifIndex = if_nametoindex(ifName);

    gChannel.ioctlSock = socket(AF_INET, SOCK_DGRAM, 0);
    if (gChannel.ioctlSock < 0) {
        log_error(kTagOsal, "WipsOpen: socket(ioctlSock) returned: %d\n", errno);
        gChannel.ioctlSock = -1;
        return -1;
    }
    // The ioctl socket of a failed open stays: a read-only scan needs no
    // more. WipsClose or the next open releases it.
    log_detail(kTagOsal, "Creating netlink socket...\n");
    gChannel.netlinkSock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (gChannel.netlinkSock < 0) {
        log_error(kTagOsal, "WipsOpen: socket(netlinkSock) returned: %d\n", errno);
        gChannel.netlinkSock = -1;
        return -1;
    }
    // Port id 0: the kernel chooses. RTMGRP_LINK carries the link messages
    // in which the kernel sends wireless events.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;
    local.nl_groups = RTMGRP_LINK;
    const int bound = bind(gChannel.netlinkSock, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    if (bound < 0) {
        log_error(kTagOsal, "WipsOpen: bind(netlinkSock) returned: %d\n", errno);
        // Unbound, it would receive no event: a request would reach the
        // driver and then wait for what cannot come.
        close(gChannel.netlinkSock);
        gChannel.netlinkSock = -1;
        return bound;
    }
    log_detail(kTagOsal, "WipsOpen: returning... %s\n", gChannel.ifName);
    return 0;
}

NORWIX_API int WipsClose(void)
{
    gChannel.reset();
    return 0;
}

NORWIX_API int WipsIsWlanDriverZyn(void)
{
    char vendor[PROPERTY_VALUE_MAX] = {};
    property_get("wifi.vendor", vendor, nullptr);
    log_warning(kTagOsal, "Configuring Driver for %s\n", vendor);
    return std::strncmp(vendor, "zyn", 3) == 0 ? 1 : 0;
}

NORWIX_API size_t WipsGetMaxDataLength(void) { return kRxBufLen; }

NORWIX_API int WipsScan(uint16_t tag, int count, const uint8_t *bssids, const int *channels, uint8_t *out,
                        uint32_t *outLen)
{
    out[0] = 0;

    const int started = initiateRtsCtsScan(tag, count, bssids, channels);
    if (started != 0) {
        log_error(kTagOsal, "WipsScan: initiateRtsCtsScan() returned %d\n", started);
        return started;
    }

    const int event = waitForEvent(INNAV_MEAS_COMPLETE);
    if (event == INNAV_MEAS_FAILED) {
        putOutcomeText(out, outLen, kFailedText);
        return event;
    }
    if (event == INNAV_MEAS_INVALID_MODE) {
        putOutcomeText(out, outLen, kInvalidModeText);
        return event;
    }
    if (event != INNAV_MEAS_COMPLETE) {
        char text[64];
        std::snprintf(text, sizeof text, "BriselScan: waitForEvent() returned %d\n", event);
        putOutcomeText(out, outLen, text);
        return event;
    }

    const int read = readRtsCtsScanResults();
    if (read != 0) {
        log_error(kTagOsal, "WipsScan: readRtsCtsScanResults() returned %d\n", read);
        return -1;
    }
    return unpackRtsCtsScanResults(out, outLen);
}

NORWIX_API int WipsPassiveScan(uint8_t *dst, uint32_t *dstLen, int readOnly)
{
    if (readOnly == 0) {
        const int started = initiatePassiveScan();
        if (started != 0) {
            log_error(kTagOsal, "WipsPassiveScan: initiatePassiveScan() returned %d\n", started);
            return started;
        }
        const int event = waitForEvent(INNAV_SCAN_COMPLETE);
        if (event != INNAV_SCAN_COMPLETE) {
            log_error(kTagOsal, "WipsPassiveScan: waitForEvent() returned %d\n", event);
            return event;
        }
    }
    const int read = readPassiveScanResults();
    if (read != 0) {
        log_error(kTagOsal, "WipsPassiveScan: readPassiveScanResults() returned %d\n", read);
        // Read-only callers get what the driver could give: nothing, and 0.
        if (readOnly == 0)
            return read;
    }
    return unpackPassiveScanResults(dst, dstLen);
}

} // extern "C"
