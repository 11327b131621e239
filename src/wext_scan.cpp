// The wireless-extensions passive scan: the scan starts (SIOCSIWSCAN or the
// driver's combined-scan command), the wait for the scan-complete event,
// the scan-data read (SIOCGIWSCAN) and the copy.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "driver_channel.h"
#include "event_waiter.h"
#include "korvi_os_api.h"
#include "log.h"
#include "wext_scan_fallback.h"

namespace norwix {
namespace {

constexpr uint16_t kScanReqLen = WIPS_SCAN_REQ_LEN;
constexpr uint16_t kScanThisEssid = IW_SCAN_THIS_ESSID; // 2
constexpr uint16_t kArphrdEther = 1;                   // ARPHRD_ETHER
// cfg80211 answers SIOCGIWSCAN with EAGAIN while any scan of the radio
// runs, its other interfaces' included: after ours, wpa_supplicant's or the
// P2P device's next scan (6 s each, associated, full band) may start at
// once. The read keeps asking every 500 ms until the call's deadline.
constexpr uint64_t kScanRetryDelayMs = 500;
// EBUSY from the start means the radio scans, for any of its interfaces:
// cfg80211 keeps one scan per radio. The end of another interface's scan
// sends its event on that interface, not ours, so the start is tried again
// at once when such an end comes (the radio is free then, and other users
// start their next scan within a fraction of a second), else every 500 ms
// (the P2P device has no interface to send on), until it is taken or an
// end of a scan of ours comes, all before the call's deadline.
constexpr uint64_t kBusyRetryMs = 500;
// issueScanStart's result for EBUSY.
constexpr int kRadioBusy = 1;
// The result of a stage whose request found no wireless extensions
// (lacksWirelessExtensions): the call goes on through nl80211.
constexpr int kNoWirelessExtensions = 2;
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

// 0 when the scan started, kRadioBusy when the radio scans already, or a
// negative result. A start tried again (first false) drains no events, as
// its wait must not lose what came meanwhile, and does not report the busy
// radio again.
int issueScanStart(const ScanStart &how, bool first)
{
    uint8_t payload[std::max<size_t>(kScanReqLen, CSCAN_COMMAND_LEN)];
    iwreq iwr;
    if (!prepareRequest(iwr, how.stage, __LINE__, payload, how.payload(payload), kScanThisEssid))
        return -1;

    const int flushed = first ? flushEvents() : 0;
    if (flushed < 0) {
        how.flushFailed(kTagOsal, "%s: flushEvents returned %d\n", how.stage, flushed);
        return flushed;
    }
    log_detail(kTagOsal, "%s: ioctl(%s) for %s\n", how.stage, how.ioctlName, gChannel.ifName);
    const int r = channelIoctl(how.request, iwr);
    if (r >= 0)
        return 0;
    const int err = errno;
    // A scan of ours already running ends with the same event.
    if (err == EBUSY) {
        if (first)
            how.busy(kTagOsal, "%s: Ignoring EBUSY...\n", how.stage);
        return kRadioBusy;
    }
    log_error(kTagOsal, "%s: ioctl(%s) returned %d\n", how.stage, how.ioctlName, err);
    logMissingWirelessExtensions(how.stage, how.ioctlName, err);
    // The driver's combined-scan command has no nl80211 counterpart.
    if (how.request == SIOCSIWSCAN && lacksWirelessExtensions(err))
        return kNoWirelessExtensions;
    return r;
}

int issueSIWSCAN(bool first) { return issueScanStart(kEssidScan, first); }
int issueSIWPRIV(bool first) { return issueScanStart(kCombinedScan, first); }

int initiatePassiveScan(bool first)
{
    return korvi_conf.use_private_scan != 0 ? issueSIWPRIV(first) : issueSIWSCAN(first);
}

// Starts the scan and waits for its end, by deadline: 0 (or its end lost
// in an overrun: the read tells), kNoWirelessExtensions, else the failing
// stage's result, logged.
int startAndWait(uint64_t deadline)
{
    for (bool first = true;; first = false) {
        const int started = initiatePassiveScan(first);
        if (started == kNoWirelessExtensions)
            return started;
        if (started < 0) {
            log_error(kTagOsal, "WipsPassiveScan: initiatePassiveScan() returned %d\n", started);
            return started;
        }
        const uint64_t now = korvi_time_ms_monotonic();
        const bool tryAgain = started == kRadioBusy && now + kBusyRetryMs < deadline;
        int event = waitForEvent(INNAV_SCAN_COMPLETE, tryAgain ? now + kBusyRetryMs : deadline, tryAgain);
        if ((event == kWaitEndReached || event == kOtherScanEnded) && tryAgain)
            continue;
        if (event == kWaitEndReached) {
            log_error(kTagOsal, "waitForEvent: no event %d within %u ms, returning %d.\n", INNAV_SCAN_COMPLETE,
                      static_cast<unsigned>(kPassiveScanBoundMs), -1);
            event = -1;
        }
        if (event == INNAV_SCAN_COMPLETE || event == kEventLost)
            return 0;
        log_error(kTagOsal, "WipsPassiveScan: waitForEvent() returned %d\n", event);
        return event;
    }
}

// The pause between two reads while the radio scans: 500 ms, or until a
// scan of the radio's interfaces ends (its end event, ours or another
// interface's: others start their next scan within a fraction of a second,
// so the read goes at once). A wait that fails (a broken socket, events
// lost) says nothing of the radio, and every read takes the kernel's
// rtnl_lock: the rest of the pause is slept. False when the channel began
// to close.
bool pauseWhileTheRadioScans()
{
    const uint64_t end = korvi_time_ms_monotonic() + kScanRetryDelayMs;
    if (gChannel.netlinkSock >= 0) {
        const int event = waitForEvent(INNAV_SCAN_COMPLETE, end, true);
        if (event == INNAV_SCAN_COMPLETE || event == kOtherScanEnded || event == kWaitEndReached)
            return !channelClosing();
    }
    return sleepOnChannel(end);
}

// Reads the scan data, asking again while the radio scans, until deadline.
int readPassiveScanResults(uint64_t deadline)
{
    gChannel.scanDataLen = 0;
    iwreq iwr;
    if (!prepareRequest(iwr, "readPassiveScanResults", __LINE__, gChannel.rxBuf, static_cast<uint16_t>(kRxBufLen), 0))
        return -1;
    std::memset(gChannel.rxBuf, 0, sizeof gChannel.rxBuf);

    log_detail(kTagOsal, "readPassiveScanResults: ioctl(SIOCGIWSCAN) for %s\n", gChannel.ifName);
    // EAGAIN: the radio still scans (no results is a read of 0 bytes).
    const uint64_t start = korvi_time_ms_monotonic();
    for (;;) {
        const int r = channelIoctl(SIOCGIWSCAN, iwr);
        if (r >= 0)
            break;
        const int err = errno;
        if (err != EAGAIN) {
            // The scan read's messages carry the name of the ranging entry
            // they were first written for; kept, as logs are read by them.
            log_error(kTagOsal, "WipsScan: ioctl(SIOCGIWSCAN) returned %d\n", err);
            logMissingWirelessExtensions("readPassiveScanResults", "SIOCGIWSCAN", err);
            return lacksWirelessExtensions(err) ? kNoWirelessExtensions : r;
        }
        const uint64_t now = korvi_time_ms_monotonic();
        const uint64_t elapsedMs = now - start;
        if (now + kScanRetryDelayMs > deadline) {
            log_error(kTagOsal, "readPassiveScanResults: the radio was still scanning after %u ms\n",
                      static_cast<unsigned>(elapsedMs));
            log_error(kTagOsal, "readPassiveScanResults: exceeded retry count, returning %d\n", -1);
            return r;
        }
        if (!pauseWhileTheRadioScans()) {
            log_error(kTagOsal, "readPassiveScanResults: the driver channel is closing, returning %d\n", -1);
            return -1;
        }
        log_detail(kTagOsal, "readPassiveScanResults: ioctl(SIOCGIWSCAN) for %s\n", gChannel.ifName);
    }

    const unsigned length = iwr.u.data.length;
    log_detail(kTagOsal, "WipsScan: ioctl(SIOCGIWSCAN) data size %u\n", length);
    if (length > kRxBufLen)
        log_error(kTagOsal, "WipsScan: ioctl(SIOCGIWSCAN) data size larger than sizeof(gRxBuf) %u\n", length);
    else
        gChannel.scanDataLen = length;
    return 0;
}

int unpackPassiveScanResults(uint8_t *dst, uint32_t *dstLen)
{
    const size_t n = std::min(size_t{*dstLen}, gChannel.scanDataLen);
    log_detail(kTagOsal, "unpackPassiveScanResults: copying %d bytes\n", static_cast<int>(n));
    if (n > 0)
        std::memcpy(dst, gChannel.rxBuf, n);
    *dstLen = static_cast<uint32_t>(n);
    log_detail(kTagOsal, "unpackPassiveScanResults: returning %d bytes\n", static_cast<int>(n));
    gChannel.scanDataLen = 0;
    return 0;
}

// The start (unless read-only) and the read, through wireless extensions
// or, where the interface has none, through nl80211 (nl80211 set true).
int scanAndRead(int readOnly, uint64_t deadline, bool &nl80211)
{
    if (readOnly == 0) {
        const int ended = startAndWait(deadline);
        nl80211 = ended == kNoWirelessExtensions;
        if (nl80211)
            return scanThroughNl80211(true, deadline);
        if (ended != 0)
            return ended;
    }
    int read = readPassiveScanResults(deadline);
    nl80211 = read == kNoWirelessExtensions;
    if (nl80211)
        read = scanThroughNl80211(false, deadline);
    if (read != 0) {
        log_error(kTagOsal, "WipsPassiveScan: readPassiveScanResults() returned %d\n", read);
        // Read-only callers get what the driver could give: nothing, and 0.
        if (readOnly == 0)
            return read;
    }
    return 0;
}

} // namespace
} // namespace norwix

using namespace norwix;

extern "C" NORWIX_API int WipsPassiveScan(uint8_t *dst, uint32_t *dstLen, int readOnly)
{
    // The one bound of the whole call: the start, the wait and the reads
    // all end by it.
    const uint64_t deadline = korvi_time_ms_monotonic() + kPassiveScanBoundMs;
    const OperationClaim claim("WipsPassiveScan");
    if (!claim.held())
        return -1;
    bool nl80211 = false;
    int result = scanAndRead(readOnly, deadline, nl80211);
    uint32_t delivered = 0;
    if (result == 0) {
        result = unpackPassiveScanResults(dst, dstLen);
        delivered = *dstLen;
    }
    // Which way the call went, whatever the log level: a call on a channel
    // that is not open took none.
    if (gChannel.ioctlSock < 0)
        return result;
    if (nl80211)
        OSAL_DETAIL("WipsPassiveScan: path nl80211 on %s (no wireless extensions), result %d, %u bytes\n",
                    gChannel.ifName, result, static_cast<unsigned>(delivered));
    else
        OSAL_DETAIL("WipsPassiveScan: path wireless-extensions on %s, result %d, %u bytes\n", gChannel.ifName, result,
                    static_cast<unsigned>(delivered));
    return result;
}
