// The ranging request and report: wips_rts_cts_scan has the driver measure
// through WipsScan, and the report (wips_report_rts_cts_meas) turns the
// driver's raw response into a record of the measurement record's layouts.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "korvi_os_api.h"
#include "log.h"
#include "norwix.h"
#include "ranging_response.h"
#include "wipsFuncs.h"
#include "wrapping.h"

using namespace norwix;

namespace {

constexpr const char *kSourceFile = "src/ranging_report.cpp";

// Monotonic ms at which the running (or last) ranging request started; 0
// before the first. Written by wips_rts_cts_scan once its WipsScan has
// succeeded (a call refused meanwhile does not touch it), read by the
// report for the response time; atomic, as a host may (against the rule)
// range on two threads at once.
std::atomic<uint64_t> rts_cts_req_time{0};

constexpr uint32_t kRawRangingBufLen = 65534; // what WipsScan can deliver at most
constexpr size_t kRspFirstApOffset = kRspHdrLen;
// Counts above this would need more than the report's 16-bit rtt once
// halved and scaled: (5243 x 25) / 2 = 65537.
constexpr uint32_t kRttFieldMax = 0xFFFF;
constexpr unsigned kRttHalvedAbove = 925;
// 108 asterisks and a newline.
constexpr char kBanner[] =
    "************************************************************************************************************\n";
static_assert(sizeof kBanner == 108 + 2);

// One response measurement, read field by field from the raw bytes.
struct RspMeas {
    uint64_t rssi;
    uint16_t rtt;
    uint16_t snr;
    uint64_t timeLo;
    uint64_t timeHi;
};

RspMeas read_rsp_meas(const uint8_t *m)
{
    return {load_le64(m + offsetof(innav_rsp_meas, rssi)), load_le16(m + offsetof(innav_rsp_meas, rtt)),
            load_le16(m + offsetof(innav_rsp_meas, snr)), load_le64(m + offsetof(innav_rsp_meas, timeLo)),
            load_le64(m + offsetof(innav_rsp_meas, timeHi))};
}

// Round-trip time in ns from a driver count; counts above 925 are halved
// (in the response too, by the caller). A time too long for the 16-bit
// field is held at its largest value, not wrapped into a short one.
uint16_t rtt_ns(uint16_t q)
{
    const uint32_t ns = q > kRttHalvedAbove ? (uint32_t{q} * cNanosecsPerSample) / 2 : uint32_t{q} * cNanosecsPerSample;
    return static_cast<uint16_t>(ns > kRttFieldMax ? kRttFieldMax : ns);
}

// Half-dB report value of a raw RSSI: its low 16 bits, signed, less the
// offset, doubled; held at the field's ends rather than wrapped (a raw
// 16484 would otherwise read as -32768).
int16_t half_db_from_raw_rssi(uint64_t raw)
{
    const int32_t v = (static_cast<int16_t>(raw & 0xFFFF) - cRssiOffset) * 2;
    return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

// What the sizing walk found: the leading APs that have measurements and
// are all there (n of them), the report's size and their measurements.
struct ReportSize {
    unsigned n;
    uint32_t bytes;
    uint16_t totalMeas;
};

ReportSize size_report(const BasicByteView<uint8_t> &aps, unsigned numBSSIDs, const uint8_t *firstCount)
{
    ReportSize size{0, sizeof(wlan_meas_hdr), 0};
    const RspWalkEnd end = walk_aps(aps, numBSSIDs, firstCount, [&](unsigned i, const RspAp<uint8_t> &ap) {
        if (ap.numMeas == 0) {
            log_warning(kTagNorwix, "%s, skip ap[%d] with 0 measurement\n", "wips_report_rts_cts_meas",
                        static_cast<int>(i));
            return false;
        }
        size.bytes += static_cast<uint32_t>(sizeof(wlan_meas_ap) + sizeof(wlan_meas_sample) * ap.numMeas);
        size.totalMeas = static_cast<uint16_t>(size.totalMeas + ap.numMeas);
        return true;
    });
    if (end.cutShort)
        log_warning(kTagNorwix, "%s, ap[%d] is cut short\n", "wips_report_rts_cts_meas", static_cast<int>(end.index));
    size.n = end.index;
    return size;
}

// The time stamps of an AP's first and last measurement.
struct ApTimes {
    uint64_t first = 0;
    uint64_t last = 0;
};

// Writes AP record rap as entry, its samples from next on (halving the
// response's large round-trip counts in place), logging each.
ApTimes write_ap(unsigned i, const RspAp<uint8_t> &rap, wlan_meas_ap *entry, wlan_meas_sample *next,
                 uint64_t reportMs)
{
    const uint8_t *bssid = rap.head + offsetof(innav_rsp_ap, bssid);
    const uint8_t numMeas = static_cast<uint8_t>(rap.numMeas);
    const uint8_t channel = rap.head[offsetof(innav_rsp_ap, channel)];
    log_warning(kTagNorwix, "%s", kBanner);
    log_warning(kTagNorwix,
                "INNAV:RTS Record AP Start: BSSID[%02d] MAC:%02x:%02x:%02x:%02x:%02x:%02x NUM:MEAS:%04d "
                "CHAN:%04d\n",
                static_cast<int>(i), bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5], numMeas, channel);

    wlan_meas_ap e{};
    std::memcpy(e.bssid, bssid, sizeof e.bssid);
    e.channel = channel;
    e.num_meas = numMeas;
    e.meas = next;
    std::memcpy(entry, &e, sizeof e);

    ApTimes times;
    for (unsigned j = 0; j < numMeas; j++) {
        uint8_t *m = rap.measurement(j);
        RspMeas meas = read_rsp_meas(m);
        wlan_meas_sample sample{};
        sample.rssi = half_db_from_raw_rssi(meas.rssi);
        sample.rtt = rtt_ns(meas.rtt);
        if (meas.rtt > kRttHalvedAbove) {
            meas.rtt = static_cast<uint16_t>(meas.rtt >> 1);
            store_le16(m + offsetof(innav_rsp_meas, rtt), meas.rtt);
        }
        sample.age = 0;
        sample.time_us = reportMs * 1000u;
        std::memcpy(next++, &sample, sizeof sample);

        log_warning(kTagNorwix,
                    "INNAV:RTS Record AP Meas: MAC_ID:%02x:%02x:%02x:%02x:%02x:%02x DATA[%u] RSSI:%lu "
                    "RTT:%u SNR:%u TIME-LO:%lu TIME-HI:%lu, RSSI:%d\n",
                    bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5], j,
                    static_cast<unsigned long>(meas.rssi), meas.rtt, meas.snr, static_cast<unsigned long>(meas.timeLo),
                    static_cast<unsigned long>(meas.timeHi), sample.rssi);
        if (j == 0)
            times.first = meas.timeLo;
        times.last = meas.timeLo;
    }
    log_warning(kTagNorwix, "INNAV:RTS Record AP Stop: TOTAL-TIME:%lu\n",
                static_cast<unsigned long>(wrapping_sub(times.last, times.first)));
    return times;
}

// Writes the n AP entries and their samples; the same records as the
// sizing walk, counted the same way, so exactly the samples that the
// report's size allows are written.
void write_aps(const BasicByteView<uint8_t> &aps, unsigned n, unsigned numBSSIDs, const uint8_t *firstCount,
               uint8_t *report, uint64_t reportMs)
{
    auto *entries = reinterpret_cast<wlan_meas_ap *>(report + sizeof(wlan_meas_hdr));
    auto *next = reinterpret_cast<wlan_meas_sample *>(report + sizeof(wlan_meas_hdr) + sizeof(wlan_meas_ap) * n);
    uint32_t t0 = 0;
    uint32_t tf = 0;
    walk_aps(aps, n, firstCount, [&](unsigned i, const RspAp<uint8_t> &rap) {
        const ApTimes times = write_ap(i, rap, &entries[i], next, reportMs);
        next += rap.numMeas;
        if (i == 0)
            t0 = static_cast<uint32_t>(times.first);
        if (i + 1 == numBSSIDs)
            tf = static_cast<uint32_t>(times.last);
        return true;
    });
    log_warning(kTagNorwix, "INNAV:RTS Record Stop: TOTAL-MEAS-TIME:%u TF:%u T0:%u\n", wrapping_sub(tf, t0), tf, t0);
    log_warning(kTagNorwix, "%s", kBanner);
}

// The report of a ranging response: rsp is its header; the AP records are
// read from aps, apsLen bytes at most, the first one's count at firstCount.
rts_cts_scan_meas *build_report(const uint8_t *rsp, const uint8_t *firstCount, uint8_t *aps, size_t apsLen)
{
    const uint64_t reportMs = korvi_time_ms();
    const uint64_t nowMono = korvi_time_ms_monotonic();
    const unsigned numBSSIDs = rsp_num_bssids(rsp);
    const uint32_t tag = static_cast<uint32_t>(rsp_tag(rsp));
    const BasicByteView<uint8_t> apView(aps, apsLen);
    const ReportSize size = size_report(apView, numBSSIDs, firstCount);

    log_warning(kTagNorwix, "%s", kBanner);
    log_warning(kTagNorwix, "INNAV:RTS Record Start: NUM:BSSIDS:%2d MEAS:%d TAG:%u", static_cast<int>(numBSSIDs),
                size.totalMeas, tag);
    log_warning(kTagNorwix, "%s", kBanner);

    // The message names the line of the allocation that failed.
    const int allocLine = __LINE__ + 1;
    auto *report = static_cast<uint8_t *>(korvi_malloc(size.bytes, kSourceFile, allocLine));
    if (report == nullptr) {
        log_error(kTagNorwix, "IWSS: MALLOC error %s at line %d", "wips_report_rts_cts_meas", allocLine);
        return nullptr;
    }
    std::memset(report, 0, size.bytes);

    wlan_meas_hdr hdr{};
    hdr.rec_type = WLAN_MEAS_REC_TYPE;
    hdr.result_flag = 1;
    hdr.meas_kind = WLAN_MEAS_KIND_RTS_CTS;
    hdr.num_aps = static_cast<uint16_t>(size.n);
    hdr.aps = size.n == 0 ? nullptr : reinterpret_cast<wlan_meas_ap *>(report + sizeof(wlan_meas_hdr));
    hdr.rtsctsTag = tag;
    std::memcpy(report, &hdr, sizeof hdr);

    log_warning(kTagNorwix, "INNAV RTS/CTS rsp time %u msec at norwix, rtsctsTag: %u\n",
                static_cast<uint32_t>(nowMono - rts_cts_req_time.load()), tag);
    if (size.n > 0)
        write_aps(apView, size.n, numBSSIDs, firstCount, report, reportMs);
    log_warning(kTagNorwix, "IWSS: returnning RTS_CTS_SCAN_MEAS %d APs", static_cast<int>(size.n));
    return reinterpret_cast<rts_cts_scan_meas *>(report);
}

} // namespace

extern "C" {

// A caller's response fills a buffer of WipsGetMaxDataLength() bytes, as
// wips_rts_cts_scan's does: the walk reads no further than that.
NORWIX_API rts_cts_scan_meas *wips_report_rts_cts_meas(uint8_t *rsp, uint8_t *first_ap, uint8_t *walk_start)
{
    return build_report(rsp, first_ap, walk_start, kRawRangingBufLen - kRspFirstApOffset);
}

NORWIX_API rts_cts_scan_meas *wips_rts_cts_scan(int tag, int count, const uint8_t *bssids, const int *channels)
{
    const uint64_t start = korvi_time_ms_monotonic();

    auto *raw = static_cast<uint8_t *>(korvi_malloc(kRawRangingBufLen, kSourceFile, __LINE__));
    if (raw == nullptr)
        return nullptr;
    std::memset(raw, 0, kRawRangingBufLen);

    uint32_t rawLen = kRawRangingBufLen;
    rts_cts_scan_meas *report = nullptr;
    const int r = WipsScan(static_cast<uint16_t>(tag), count, bssids, channels, raw, &rawLen);
    if (r != 0) {
        log_error(kTagNorwix, "WipsScan_native returned: %d\n", r);
    } else {
        // Only a request that ran sets the start time: one refused while
        // another runs must not change the running one's.
        rts_cts_req_time = start;
        // WipsScan delivered a valid response of rawLen bytes: no more is read.
        report = build_report(raw, raw + kRspFirstApOffset, raw + kRspFirstApOffset, rawLen - kRspFirstApOffset);
        if (report == nullptr)
            log_error(kTagNorwix, "Parser module returned NULL\n");
    }
    korvi_free(raw, kSourceFile, __LINE__);
    return report;
}

} // extern "C"
