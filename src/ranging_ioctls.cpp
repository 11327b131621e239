// The ranging ioctls: the request (SET_INNAV), the wait for its end, the
// response read (GET_MEASURE), its size from its content, and the copy.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

#include "bytes.h"
#include "driver_channel.h"
#include "event_waiter.h"
#include "korvi_os_api.h"
#include "log.h"
#include "ranging_response.h"

namespace norwix {
namespace {

constexpr uint16_t kInnavReqLen = sizeof(innav_req); // 70

int initiateRtsCtsScan(uint16_t tag, int count, const uint8_t *bssids, const int *channels)
{
    if (!sockOpen(gChannel.ioctlSock, "initiateRtsCtsScan", "ioctlSock"))
        return gChannel.ioctlSock;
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
    if (!prepareRequest(iwr, "initiateRtsCtsScan", __LINE__, req, kInnavReqLen, 0))
        return -1;

    const int flushed = flushEvents();
    if (flushed < 0) {
        log_error(kTagOsal, "initiateRtsCtsScan: flushEvents returned %d\n", flushed);
        return flushed;
    }
    log_warning(kTagOsal, "initiateRtsCtsScan: sending SET_INNAV ioctl...\n");
    const int r = channelIoctl(SET_INNAV, iwr);
    if (r < 0) {
        const int err = errno;
        log_error(kTagOsal, "initiateRtsCtsScan: ioctl(SET_INNAV) returned %d\n", err);
        logMissingWirelessExtensions("initiateRtsCtsScan", "SET_INNAV", err);
        return r;
    }
    return 0;
}

// How many bytes of the response the driver wrote into cleared (the part of
// the receive buffer the read cleared), from the length it wrote back into
// u.data.length and how GET_MEASURE is declared.
//
// Declared (as vendor drivers declare it, often with int-sized elements),
// the kernel copied that many elements, at most the declared number, or
// all of them for a fixed size: exactly what reached the buffer. Undeclared,
// the driver's handler copied the response itself and writes its size back
// in bytes, or leaves the length as given, or writes 0. The latter two say
// nothing: the response is then bounded by what was cleared, which no
// earlier response can have left, and a 0 with nothing written is nothing.
size_t measureBytesWritten(size_t length, const PrivateGetArgs &args, std::span<const uint8_t> cleared)
{
    if (args.elementSize != 0) {
        const size_t elements = args.fixed ? args.maxElements : std::min(length, args.maxElements);
        return std::min(elements * args.elementSize, span_size(cleared));
    }
    if (length >= kRxBufLen)
        return cleared.size();
    if (length == 0)
        return std::any_of(cleared.begin(), cleared.end(), [](uint8_t b) { return b != 0; }) ? cleared.size() : 0;
    return std::min(length, span_size(cleared));
}

// Reads the response into the receive buffer and tells in written how many
// of its bytes the driver wrote.
int readRtsCtsScanResults(size_t &written)
{
    written = 0;
    iwreq iwr;
    if (!prepareRequest(iwr, "readRtsCtsScanResults", __LINE__, gChannel.rxBuf, static_cast<uint16_t>(kRxBufLen), 0))
        return -1;
    std::memset(gChannel.rxBuf, 0, kRspMaxLen);
    log_detail(kTagOsal, "readRtsCtsScanResults issue ioctl...\n");
    const int r = channelIoctl(GET_MEASURE, iwr);
    if (r < 0) {
        const int err = errno;
        log_error(kTagOsal, "readRtsCtsScanResults: ioctl(GET_MEASURE) returned: %d\n", err);
        logMissingWirelessExtensions("readRtsCtsScanResults", "GET_MEASURE", err);
        return r;
    }
    const size_t length = iwr.u.data.length;
    written = measureBytesWritten(length, gChannel.measureArgs, std::span<const uint8_t>(gChannel.rxBuf, kRspMaxLen));
    log_detail(kTagOsal, "readRtsCtsScanResults: the driver wrote back a length of %zu: %zu bytes count\n", length,
               written);
    return 0;
}

void logInvalidAp(unsigned i, const uint8_t *head, unsigned numBSSIDs)
{
    log_error(kTagOsal,
              "INNAV: AP%d: number of measurements is %d, numBSSIDs is %d, BSSID: "
              "%02x:%02x:%02x:%02x:%02x:%02x \n",
              static_cast<int>(i), head[offsetof(innav_rsp_ap, numMeas)], static_cast<int>(numBSSIDs), head[0],
              head[1], head[2], head[3], head[4], head[5]);
}

// Size of the response in the receive buffer, of which the first written
// bytes count, or -1 when it is not a valid response: shorter than its
// header, more than 8 APs, an AP record with no measurements or more than
// max_meas_per_ap, or content that claims more bytes than counted.
int countBytesOfMeasurementResults(size_t written)
{
    ByteView rsp(gChannel.rxBuf, written);
    const uint8_t *hdr = rsp.take(kRspHdrLen);
    if (hdr == nullptr) {
        log_error(kTagOsal, "INNAV: the header claims more than the %zu bytes the driver wrote\n", written);
        return -1;
    }
    const unsigned numBSSIDs = rsp_num_bssids(hdr);
    // Too many APs: the message names the first record, as for a bad count.
    if (numBSSIDs > INNAV_MAX_BSSIDS && rsp.size() >= kRspApLen) {
        logInvalidAp(0, rsp.data(), numBSSIDs);
        return -1;
    }
    int total = 0;
    const RspWalkEnd end = walk_aps(rsp, numBSSIDs, nullptr, [&](unsigned i, const RspAp<const uint8_t> &ap) {
        const int numMeas = static_cast<int>(ap.numMeas);
        if (numMeas < 1 || numMeas > korvi_conf.max_meas_per_ap) {
            logInvalidAp(i, ap.head, numBSSIDs);
            return false;
        }
        total += static_cast<int>(kRspApLen + kRspMeasLen * ap.numMeas);
        log_warning(kTagOsal, "INNAV: AP%d: number of measurements %d. Total Bytes %d\n", static_cast<int>(i),
                    numMeas, total);
        return true;
    });
    // More than 8 APs with not even the first head in view end here too.
    if (end.cutShort) {
        log_error(kTagOsal, "INNAV: AP%d: the response claims more than the %zu bytes the driver wrote\n",
                  static_cast<int>(end.index), written);
        return -1;
    }
    if (end.index < numBSSIDs)
        return -1;
    const int size = total + static_cast<int>(kRspHdrLen);
    log_warning(kTagOsal, "INNAV: %s: total bytes of measurement result is %d\n", "countBytesOfMeasurementResults",
                size);
    return size;
}

// A driver still measuring may hand out its previous response, and the
// late end event of an earlier request that timed out may come after the
// flush: a response is the request's only when it carries the request's
// tag, on the 16 bits the request has.
bool carriesTag(uint16_t tag)
{
    const uint16_t carried = static_cast<uint16_t>(rsp_tag(gChannel.rxBuf));
    if (carried == tag)
        return true;
    log_error(kTagOsal, "WipsScan: the response carries tag %u, not the request's %u: not delivered\n",
              static_cast<unsigned>(carried), static_cast<unsigned>(tag));
    return false;
}

int unpackRtsCtsScanResults(uint16_t tag, uint8_t *out, uint32_t *outLen, size_t written)
{
    const int size = countBytesOfMeasurementResults(written);
    if (size < 0 || !carriesTag(tag) || static_cast<uint32_t>(size) > *outLen) {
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

// What the wait's outcome event means to the request: 0 to read the
// response (its event came, or may have been lost in an overrun: the driver
// then says whether it holds one), else the request's result, with its
// text in the caller's buffer.
int measurementEnded(int event, uint8_t *out, uint32_t *outLen)
{
    if (event == INNAV_MEAS_COMPLETE)
        return 0;
    if (event == kEventLost) {
        log_warning(kTagOsal, "WipsScan: the measurement's end may have been lost, reading the response\n");
        return 0;
    }
    if (event == INNAV_MEAS_FAILED) {
        putOutcomeText(out, outLen, kFailedText);
    } else if (event == INNAV_MEAS_INVALID_MODE) {
        putOutcomeText(out, outLen, kInvalidModeText);
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "BriselScan: waitForEvent() returned %d\n", event);
        putOutcomeText(out, outLen, text);
    }
    return event;
}

} // namespace
} // namespace norwix

using namespace norwix;

extern "C" NORWIX_API int WipsScan(uint16_t tag, int count, const uint8_t *bssids, const int *channels, uint8_t *out,
                                   uint32_t *outLen)
{
    out[0] = 0;
    const OperationClaim claim("WipsScan");
    if (!claim.held())
        return -1;

    const int started = initiateRtsCtsScan(tag, count, bssids, channels);
    if (started != 0) {
        log_error(kTagOsal, "WipsScan: initiateRtsCtsScan() returned %d\n", started);
        return started;
    }

    const int ended = measurementEnded(waitForEvent(INNAV_MEAS_COMPLETE), out, outLen);
    if (ended != 0)
        return ended;

    size_t written;
    const int read = readRtsCtsScanResults(written);
    if (read != 0) {
        log_error(kTagOsal, "WipsScan: readRtsCtsScanResults() returned %d\n", read);
        return -1;
    }
    return unpackRtsCtsScanResults(tag, out, outLen, written);
}
