// Wireless-extensions driver channel: the ioctl and rtnetlink sockets to the
// Wi-Fi driver, the wait for its wireless events, the ranging ioctls and the
// wireless-extensions passive scan.
#include "wipsFuncs.h"

#include <cutils/properties.h>
#include <sys/ioctl.h>
#include <sys/select.h>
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

#include "bytes.h"
#include "korvi_os_api.h"
#include "log.h"

using namespace norwix;

namespace {

constexpr size_t kRxBufLen = WIPS_MAX_DATA_LENGTH; // 0xFFFE, the length of every read into gRxBuf

// ---- Process-wide state of the driver channel ---------------------------------
// A descriptor of 0 means "not open" (at load and after WipsClose), -1 "the
// last WipsOpen failed to create it"; only a descriptor above 0 is ours.

// Wi-Fi interface name: written by WipsOpen, read by every request builder.
char gIfName[PROPERTY_VALUE_MAX];
// AF_INET datagram socket for the wireless-extensions ioctls: written by
// WipsOpen and WipsClose, read by the ranging and scan stages.
int ioctlSock = 0;
// rtnetlink socket bound to RTMGRP_LINK, on which wireless events arrive:
// written by WipsOpen and WipsClose, read by flushEvents and the event waiter.
int netlinkSock = 0;
// The one receive buffer: flushed packets, then the awaited event, then the
// driver's result data, each over the one before.
uint8_t gRxBuf[kRxBufLen];
// Valid scan-data bytes in gRxBuf: set by readPassiveScanResults, consumed
// and reset by unpackPassiveScanResults.
size_t gScanDataLen = 0;

bool owned(int fd) { return fd > 0; }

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
    const size_t len = strnlen(gIfName, sizeof gIfName);
    const size_t n = std::min(len, size_t{IFNAMSIZ - 1});
    std::memcpy(iwr.ifr_ifrn.ifrn_name, gIfName, n);
    iwr.ifr_ifrn.ifrn_name[n] = '\0';
    if (len >= IFNAMSIZ)
        log_error(kTagOsal, "%s]%d %s was truncated!!", builder, line, gIfName);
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
    if (owned(ioctlSock))
        return true;
    log_error(kTagOsal, "%s: driver channel not open (ioctlSock %d)\n", stage, ioctlSock);
    return false;
}

// Drains the rtnetlink socket without waiting, so that the event wait after a
// request sees only events that arrive after it.
int flushEvents()
{
    if (!owned(netlinkSock)) {
        log_error(kTagOsal, "%s: driver channel not open (netlinkSock %d)\n", "flushEvents", netlinkSock);
        return -1;
    }
    for (;;) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(netlinkSock, &readSet);
        timeval timeout{0, 0};
        const int ready = select(netlinkSock + 1, &readSet, nullptr, nullptr, &timeout);
        if (ready < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EINTR)
                continue;
            log_error(kTagOsal, "flushEvents: select returned %d\n", err);
            return ready;
        }
        if (ready == 0 || !FD_ISSET(netlinkSock, &readSet))
            return 0;
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(netlinkSock, gRxBuf, kRxBufLen, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &fromLen);
        log_detail(kTagOsal, "flushEvents: flushed a packet of %d bytes...\n", static_cast<int>(n));
    }
}

// ---- Wireless event waiter ---------------------------------------------------------

constexpr uint32_t kMeasLimitMs = 2000;
constexpr uint32_t kScanLimitMs = 5000;
constexpr time_t kSelectTimeoutSec = 5;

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

int walkLinkAttributes(std::span<const uint8_t> attrs)
{
    while (attrs.size() >= kRtaHdrLen) {
        const uint16_t rtaLen = host16(attrs, offsetof(rtattr, rta_len));
        const uint16_t rtaType = host16(attrs, offsetof(rtattr, rta_type));
        if (rtaLen < kRtaHdrLen || rtaLen > attrs.size())
            break;
        if (rtaType == IFLA_WIRELESS)
            return unpackIWEvent(attrs.subspan(kRtaHdrLen, rtaLen - kRtaHdrLen));
        if (rtaType == IFLA_IFNAME)
            log_detail(kTagOsal, "unpackNetlinkMessage: received IFNAME: %d\n", rtaType);
        else
            log_detail(kTagOsal, "unpackNetlinkMessage: ignoring unknown RTA Attribute: %d\n", rtaType);
        attrs = attrs.subspan(std::min(attrs.size(), align4(rtaLen)));
    }
    log_error(kTagOsal, "unpackNetlinkMessage: returning %d, no valid IFLA_WIRELESS messages found\n",
              INNAV_NO_EVENT);
    return INNAV_NO_EVENT;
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
        result = walkLinkAttributes(rest.subspan(kLinkAttrOffset, nlmsgLen - kLinkAttrOffset));
    }
    if (result < 0)
        log_error(kTagOsal, "processNetlinkPacket: unpackNetlinkMessage returned %d\n", result);
    return result;
}

// The first RTM_NEWLINK message of the packet decides; other types are passed over.
int processNetlinkPacket(std::span<const uint8_t> packet)
{
    while (packet.size() >= kNlmsgHdrLen) {
        const uint32_t nlmsgLen = host32(packet, offsetof(nlmsghdr, nlmsg_len));
        const uint16_t nlmsgType = host16(packet, offsetof(nlmsghdr, nlmsg_type));
        if (nlmsgType == RTM_NEWLINK)
            return unpackNetlinkMessage(packet);
        log_error(kTagOsal, "processNetlinkPacket: ignoring netlink message of type: %d\n", nlmsgType);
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
    if (!owned(netlinkSock)) {
        log_error(kTagOsal, "%s: driver channel not open (netlinkSock %d)\n", "waitForEvent", netlinkSock);
        return -1;
    }
    const uint64_t start = korvi_time_ms_monotonic();

    for (;;) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(netlinkSock, &readSet);
        timeval timeout{kSelectTimeoutSec, 0};
        const int ready = select(netlinkSock + 1, &readSet, nullptr, nullptr, &timeout);
        if (ready < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EINTR)
                continue;
            log_error(kTagOsal, "waitForEvent: select returned %d\n", err);
            return ready;
        }
        if (ready == 0) {
            log_error(kTagOsal, "waitForEvent: select timed-out, returning %d.\n", -1);
            return -1;
        }
        if (!FD_ISSET(netlinkSock, &readSet))
            continue;

        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(netlinkSock, gRxBuf, kRxBufLen, MSG_DONTWAIT,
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

        const int r = processNetlinkPacket(std::span<const uint8_t>(gRxBuf, static_cast<size_t>(n)));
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
        // Unrelated traffic never ends the wait, however long it has lasted.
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
constexpr size_t kRspHdrLen = sizeof(innav_rsp_hdr);
constexpr size_t kRspApLen = sizeof(innav_rsp_ap);
constexpr size_t kRspMeasLen = sizeof(innav_rsp_meas);

int initiateRtsCtsScan(uint16_t tag, int count, const uint8_t *bssids, const int *channels)
{
    if (!owned(ioctlSock)) {
        log_error(kTagOsal, "initiateRtsCtsScan: invalid ioctlSock: %d\n", ioctlSock);
        // 0 means "never opened": that must not read as success.
        return ioctlSock < 0 ? ioctlSock : -1;
    }
    if (count > INNAV_MAX_BSSIDS)
        log_error(kTagOsal, "WipsScan: too many BSSIDs to scan: %d, consider only %d\n", count, INNAV_MAX_BSSIDS);

    innav_req req;
    std::memset(&req, 0, sizeof req);
    req.measPerAP = static_cast<uint8_t>(korvi_conf.max_meas_per_ap);
    req.reserved_one = 1;
    req.rtsctsTag = tag;
    log_detail(kTagOsal, "initiateRtsCtsScan: adding bssids..., tag: %d\n", tag);
    for (int i = 0; i < count && i < INNAV_MAX_BSSIDS; i++) {
        innav_req_ap &ap = req.ap[i];
        std::memcpy(ap.bssid, bssids + 6 * i, sizeof ap.bssid);
        const uint16_t channel = static_cast<uint16_t>(channels[i]);
        ap.channel = channel;
        req.numBSSIDs++;
        log_detail(kTagOsal, "%s, output BSSID to scan %2x:%2x:%2x:%2x:%2x:%2x, chan=%d\n", "initiateRtsCtsScan",
                   ap.bssid[0], ap.bssid[1], ap.bssid[2], ap.bssid[3], ap.bssid[4], ap.bssid[5], channel);
    }

    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    copyIfName(iwr, "initiateRtsCtsScan", __LINE__);
    pointAt(iwr, &req, kInnavReqLen, 0);

    const int flushed = flushEvents();
    if (flushed < 0) {
        log_error(kTagOsal, "initiateRtsCtsScan: flushEvents returned %d\n", flushed);
        return flushed;
    }
    log_warning(kTagOsal, "initiateRtsCtsScan: sending SET_INNAV ioctl...\n");
    const int r = ioctl(ioctlSock, SET_INNAV, &iwr);
    if (r < 0) {
        log_error(kTagOsal, "initiateRtsCtsScan: ioctl(SET_INNAV) returned %d\n", errno);
        return r;
    }
    return 0;
}

int readRtsCtsScanResults()
{
    if (!ioctlSockReady("readRtsCtsScanResults"))
        return -1;
    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    copyIfName(iwr, "readRtsCtsScanResults", __LINE__);
    pointAt(iwr, gRxBuf, static_cast<uint16_t>(kRxBufLen), 0);
    log_detail(kTagOsal, "readRtsCtsScanResults issue ioctl...\n");
    const int r = ioctl(ioctlSock, GET_MEASURE, &iwr);
    if (r < 0) {
        log_error(kTagOsal, "readRtsCtsScanResults: ioctl(GET_MEASURE) returned: %d\n", errno);
        return r;
    }
    return 0;
}

// Size of the response in gRxBuf from its content, or -1 when it is not a
// valid response (more than 8 APs, or an AP record with no measurements or
// more than max_meas_per_ap). A valid response is at most 57204 bytes, so
// every record read here lies inside gRxBuf.
int countBytesOfMeasurementResults()
{
    const std::span<const uint8_t> rsp(gRxBuf, kRxBufLen);
    const unsigned numBSSIDs = load_le16(rsp.data() + offsetof(innav_rsp_hdr, numBSSIDs));
    int total = 0;
    for (unsigned i = 0; i < numBSSIDs; i++) {
        const uint8_t *ap = rsp.data() + kRspHdrLen + total;
        const int numMeas = ap[offsetof(innav_rsp_ap, numMeas)];
        if (numBSSIDs > INNAV_MAX_BSSIDS || numMeas < 1 || numMeas > korvi_conf.max_meas_per_ap) {
            log_error(kTagOsal,
                      "INNAV: AP%d: number of measurements is %d, numBSSIDs is %d, BSSID: "
                      "%02x:%02x:%02x:%02x:%02x:%02x \n",
                      static_cast<int>(i), numMeas, static_cast<int>(numBSSIDs), ap[0], ap[1], ap[2], ap[3], ap[4],
                      ap[5]);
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
    std::memcpy(out, gRxBuf, static_cast<size_t>(size));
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

int issueSIWSCAN()
{
    if (!ioctlSockReady("issueSIWSCAN"))
        return -1;
    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    copyIfName(iwr, "issueSIWSCAN", __LINE__);

    // Only the ESSID of six 0xFF bytes, from the broadcast BSSID, on no
    // particular channel list.
    iw_scan_req req;
    std::memset(&req, 0, sizeof req);
    req.scan_type = IW_SCAN_TYPE_ACTIVE;
    req.essid_len = 6;
    req.bssid.sa_family = kArphrdEther;
    std::memset(req.bssid.sa_data, 0xFF, 6);
    std::memset(req.essid, 0xFF, 6);
    pointAt(iwr, &req, kScanReqLen, kScanThisEssid);

    const int flushed = flushEvents();
    if (flushed < 0) {
        log_detail(kTagOsal, "issueSIWSCAN: flushEvents returned %d\n", flushed);
        return flushed;
    }
    log_detail(kTagOsal, "issueSIWSCAN: ioctl(SIOCSIWSCAN) for %s\n", gIfName);
    const int r = ioctl(ioctlSock, SIOCSIWSCAN, &iwr);
    if (r >= 0)
        return 0;
    const int err = errno;
    // A scan already running ends with the same event: wait for it.
    if (err == EBUSY) {
        log_detail(kTagOsal, "issueSIWSCAN: Ignoring EBUSY...\n");
        return 0;
    }
    log_error(kTagOsal, "issueSIWSCAN: ioctl(SIOCSIWSCAN) returned %d\n", err);
    return r;
}

int issueSIWPRIV()
{
    if (!ioctlSockReady("issueSIWPRIV"))
        return -1;
    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    copyIfName(iwr, "issueSIWPRIV", __LINE__);

    uint8_t command[CSCAN_COMMAND_LEN];
    std::memcpy(command, kCscanCommand, sizeof command);
    pointAt(iwr, command, CSCAN_COMMAND_LEN, kScanThisEssid);

    const int flushed = flushEvents();
    if (flushed < 0) {
        log_error(kTagOsal, "issueSIWPRIV: flushEvents returned %d\n", flushed);
        return flushed;
    }
    log_detail(kTagOsal, "issueSIWPRIV: ioctl(SIOCSIWPRIV) for %s\n", gIfName);
    const int r = ioctl(ioctlSock, SIOCSIWPRIV, &iwr);
    if (r >= 0)
        return 0;
    const int err = errno;
    if (err == EBUSY) {
        log_error(kTagOsal, "issueSIWPRIV: Ignoring EBUSY...\n");
        return 0;
    }
    log_error(kTagOsal, "issueSIWPRIV: ioctl(SIOCSIWPRIV) returned %d\n", err);
    return r;
}

int initiatePassiveScan() { return korvi_conf.use_private_scan != 0 ? issueSIWPRIV() : issueSIWSCAN(); }

int readPassiveScanResults()
{
    gScanDataLen = 0;
    if (!ioctlSockReady("readPassiveScanResults"))
        return -1;
    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    std::memset(gRxBuf, 0, sizeof gRxBuf);
    copyIfName(iwr, "readPassiveScanResults", __LINE__);
    pointAt(iwr, gRxBuf, static_cast<uint16_t>(kRxBufLen), 0);

    log_detail(kTagOsal, "readPassiveScanResults: ioctl(SIOCGIWSCAN) for %s\n", gIfName);
    // EAGAIN: the driver has no results ready yet; at most 9 sleeps.
    for (int attempt = 1;; attempt++) {
        const int r = ioctl(ioctlSock, SIOCGIWSCAN, &iwr);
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
        log_detail(kTagOsal, "readPassiveScanResults: ioctl(SIOCGIWSCAN) for %s\n", gIfName);
    }

    const unsigned length = iwr.u.data.length;
    log_detail(kTagOsal, "WipsScan: ioctl(SIOCGIWSCAN) data size %u\n", length);
    if (length > kRxBufLen)
        log_error(kTagOsal, "WipsScan: ioctl(SIOCGIWSCAN) data size larger than sizeof(gRxBuf) %u\n", length);
    else
        gScanDataLen = length;
    return 0;
}

int unpackPassiveScanResults(uint8_t *dst, uint32_t *dstLen)
{
    const size_t n = std::min(size_t{*dstLen}, gScanDataLen);
    log_detail(kTagOsal, "unpackPassiveScanResults: copying %d bytes\n", static_cast<int>(n));
    if (n > 0)
        std::memcpy(dst, gRxBuf, n);
    *dstLen = static_cast<uint32_t>(n);
    log_detail(kTagOsal, "unpackPassiveScanResults: returning %d bytes\n", static_cast<int>(n));
    gScanDataLen = 0;
    return 0;
}

void closeChannel()
{
    if (ioctlSock > 0) {
        close(ioctlSock);
        ioctlSock = 0;
    }
    if (netlinkSock > 0) {
        close(netlinkSock);
        netlinkSock = 0;
    }
}

} // namespace

// ---- Exported driver channel ----------------------------------------------------------

extern "C" {

NORWIX_API int WipsOpen(void)
{
    const int len = property_get("wifi.interface", gIfName, nullptr);
    if (gIfName[0] == '\0') {
        log_detail(kTagOsal, "property_get returned: %d\n", len);
        return 0;
    }
    log_detail(kTagOsal, "wifi.interface is %s\n", gIfName);

    // Opening again must not leak what an earlier open left behind.
    closeChannel();

    ioctlSock = socket(AF_INET, SOCK_DGRAM, 0);
    if (ioctlSock < 0) {
        log_error(kTagOsal, "WipsOpen: socket(ioctlSock) returned: %d\n", errno);
        return -1;
    }
    log_detail(kTagOsal, "Creating netlink socket...\n");
    netlinkSock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (netlinkSock < 0) {
        log_error(kTagOsal, "WipsOpen: socket(netlinkSock) returned: %d\n", errno);
        return -1;
    }
    // Port id 0: the kernel chooses. RTMGRP_LINK carries the link messages
    // in which the kernel sends wireless events.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;
    local.nl_groups = RTMGRP_LINK;
    const int bound = bind(netlinkSock, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    if (bound < 0) {
        log_error(kTagOsal, "WipsOpen: bind(netlinkSock) returned: %d\n", errno);
        return bound;
    }
    log_detail(kTagOsal, "WipsOpen: returning... %s\n", gIfName);
    return 0;
}

NORWIX_API int WipsClose(void)
{
    closeChannel();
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
