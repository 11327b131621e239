// norwix range: RTS/CTS ranging through the driver channel, the report as a
// table or JSON with the driver's counts and time stamps beside it.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "commands.h"
#include "diagnose.h"
#include "driver_channel.h"
#include "format.h"
#include "norwix.h"
#include "output.h"
#include "wipsFuncs.h"

namespace norwix_tool {

namespace {

// The library's conversion of a driver count into the report's RTT: count x
// 25 ns, and half of that above this count.
constexpr unsigned kHalvedAbove = 925;

// What the command line asks for, filled and checked by read_request. macs is flat, six bytes per
// AP in the order given, and channels has one entry per AP, so macs.size() is 6 x channels.size();
// cmd_range hands both arrays to WipsScan as they are, and that relation has to hold.
struct Request {
    unsigned long tag = 1;
    bool json = false;
    bool distance = false;
    std::vector<uint8_t> macs;
    std::vector<int> channels;
};

// "xx:xx:xx:xx:xx:xx", hex digits of either case.
bool parse_mac(const std::string &s, uint8_t mac[6])
{
    // Six pairs of digits and five colons make 17. Checking the length first means the loops below
    // can't run past the end and nothing can follow the last pair.
    if (s.size() != 17)
        return false;
    // Colons belong at indexes 2, 5, 8, 11 and 14, the ones with i % 3 == 2. The cast is needed
    // because isxdigit is undefined for a negative char.
    for (size_t i = 0; i < s.size(); i++)
        if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    // Byte i starts at 3 * i: for 02:00:00:00:01:00, i = 4 reads "01" at index 12. stoul can't
    // throw here, since both characters are known to be hex digits. mac is written only once the
    // whole string has passed.
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(std::stoul(s.substr(3 * i, 2), nullptr, 16));
    return true;
}

// Turns the arguments into a Request or throws UsageError. It runs before cmd_range opens the
// driver channel, so a mistyped argument never reaches the driver. On return there is at least one
// AP and no more than INNAV_MAX_BSSIDS.
Request read_request(const Options &o)
{
    Request q;
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        if (r.flag(a, "--json")) {
            q.json = true;
            continue;
        }
        if (r.flag(a, "--distance")) {
            q.distance = true;
            continue;
        }
        // The upper bound is what lets cmd_range narrow the tag to uint16_t without loss.
        if (auto v = r.value_of(a, "--tag")) {
            q.tag = number_option("--tag", *v, 0, 65535);
            continue;
        }
        // What no option has claimed must be an AP. The tests depend on their order: a missing '@'
        // ends the condition before substr and at + 1 use the position, and parse_mac fills mac,
        // which the code below reads only when every test passed. Requiring digits alone after '@'
        // also refuses signs and blanks.
        const size_t at = a.find('@');
        uint8_t mac[6];
        if (at == std::string::npos || !parse_mac(a.substr(0, at), mac) || at + 1 == a.size() ||
            a.find_first_not_of("0123456789", at + 1) != std::string::npos) {
            // Without an '@', an argument that may still be an option is reported as an unknown
            // one; "--foo@1" has an '@' and gets the BSSID@CHANNEL message instead.
            if (r.may_be_option() && at == std::string::npos)
                r.unknown(a);
            throw UsageError("'" + a + "' is not BSSID@CHANNEL, e.g. 02:00:00:00:01:00@1");
        }
        // The driver's response gives the channel back in one byte, and 0
        // names no channel.
        unsigned long chan = 0;
        if (!parse_number(a.substr(at + 1), 1, 255, &chan))
            throw UsageError("'" + a + "': the channel is 1 to 255 (the driver's report holds it in a byte)");
        const std::string bssid = a.substr(0, at);
        // An AP answers for its own address only.
        if (mac[0] & 0x01)
            throw UsageError("'" + a + "': " + bssid + " is a group address, not an AP's");
        if (std::all_of(mac, mac + 6, [](uint8_t b) { return b == 0; }))
            throw UsageError("'" + a + "': " + bssid + " is the zero address, not an AP's");
        // Steps through the flat array one address at a time. The comparison is of bytes, not
        // text, so aa:... and AA:... count as the same BSSID.
        for (size_t i = 0; i < q.macs.size(); i += 6)
            if (std::memcmp(q.macs.data() + i, mac, 6) == 0)
                throw UsageError("'" + a + "': " + bssid + " is given twice (the report has one entry per BSSID)");
        // Both vectors grow together and only after the last check, which keeps address i and
        // channel i of the same AP.
        q.macs.insert(q.macs.end(), mac, mac + 6);
        q.channels.push_back(static_cast<int>(chan));
    }
    if (q.channels.empty())
        throw UsageError("no AP given (BSSID@CHANNEL ...)");
    // Tested after the loop, so that the message can give the full number of APs.
    if (q.channels.size() > INNAV_MAX_BSSIDS)
        throw UsageError("at most 8 APs, not " + std::to_string(q.channels.size()));
    return q;
}

// ---- The driver's response beside the report ------------------------------------------

// What the driver sent for one measurement and the report does not keep.
struct DriverMeas {
    // Kept as the driver sent it, before any halving; a comparison with kHalvedAbove makes sense
    // only on this value.
    uint16_t count = 0; // the RTT count
    uint64_t time_lo = 0;
    uint64_t time_hi = 0;
};

// Copies the bytes in the host's order. memcpy is used because the offset need not be aligned for
// T. There is no bounds check: the caller must know that sizeof(T) bytes follow at.
template <class T> T load_le(const std::vector<uint8_t> &b, size_t at)
{
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The measurements of the response's AP records, AP after AP, as far as
// they lie within it: the report's samples in the same order.
std::vector<std::vector<DriverMeas>> driver_measurements(const std::vector<uint8_t> &rsp)
{
    std::vector<std::vector<DriverMeas>> out;
    // Too short even for the header: no APs, and driver_meas then gives null for every sample.
    if (rsp.size() < sizeof(innav_rsp_hdr))
        return out;
    const unsigned aps = load_le<uint16_t>(rsp, offsetof(innav_rsp_hdr, numBSSIDs));
    size_t at = sizeof(innav_rsp_hdr);
    // The AP count comes from the response itself, so each step also checks that a whole AP record
    // still fits in the bytes received; a cut response gives fewer APs, not a read past its end.
    for (unsigned i = 0; i < aps && at + sizeof(innav_rsp_ap) <= rsp.size(); i++) {
        // Read before at moves on, as the offset counts from the start of the AP record.
        const unsigned n = rsp[at + offsetof(innav_rsp_ap, numMeas)];
        at += sizeof(innav_rsp_ap);
        // Added even when the AP has no measurements, so that index i here stays the report's AP
        // i. The reference holds only until the next emplace_back.
        auto &meas = out.emplace_back();
        // at advances with each measurement taken, so after the last one it stands on the next AP
        // record.
        for (unsigned j = 0; j < n && at + sizeof(innav_rsp_meas) <= rsp.size(); j++, at += sizeof(innav_rsp_meas))
            meas.push_back({load_le<uint16_t>(rsp, at + offsetof(innav_rsp_meas, rtt)),
                            load_le<uint64_t>(rsp, at + offsetof(innav_rsp_meas, timeLo)),
                            load_le<uint64_t>(rsp, at + offsetof(innav_rsp_meas, timeHi))});
    }
    return out;
}

// Null when the response had no such measurement; both output forms then show a placeholder. The
// pointer goes into d and is valid only while d is unchanged.
const DriverMeas *driver_meas(const std::vector<std::vector<DriverMeas>> &d, unsigned ap, unsigned j)
{
    return ap < d.size() && j < d[ap].size() ? &d[ap][j] : nullptr;
}

// Metres that a round-trip time implies at the speed of light, the
// responder's turnaround included.
double raw_distance_m(unsigned rtt_ns)
{
    constexpr double kMetresPerNs = 0.299792458;
    // Halved because the time covers the way there and back: 23125 ns gives about 3466.35 m.
    return rtt_ns * kMetresPerNs / 2.0;
}

// ---- The report ------------------------------------------------------------------------------

std::string ranging_table(const rts_cts_scan_meas &r, const std::vector<std::vector<DriverMeas>> &d, bool distance)
{
    std::string out;
    appendf(out, "ranging report, tag %u: %s", r.hdr.rtsctsTag, count_text(r.hdr.num_aps, "AP", "APs").c_str());
    // Also guards the read of aps[0] below; such a report consists of its first line alone.
    if (r.hdr.num_aps == 0 || r.hdr.aps == nullptr)
        return out + "\n";
    // The report has one time for all its samples.
    appendf(out, "; report time %s UTC\n", utc_text(r.hdr.aps[0].meas[0].time_us).c_str());
    // The widths must match the row format below. The RAW-DIST heading is 13 characters with its
    // blanks, as is "%11.2f  ", and both are passed as strings so that the column vanishes whole
    // without --distance.
    appendf(out, "%-17s  %3s  %4s  %9s  %8s  %5s  %s%s\n", "BSSID", "CH", "MEAS", "RSSI(dBm)", "RTT(ns)", "COUNT",
            distance ? "RAW-DIST(m)  " : "", "DRIVER-TIME");
    bool halved = false;
    for (unsigned i = 0; i < r.hdr.num_aps; i++) {
        const wlan_meas_ap &ap = r.hdr.aps[i];
        for (unsigned j = 0; j < ap.num_meas; j++) {
            const wlan_meas_sample &s = ap.meas[j];
            const DriverMeas *m = driver_meas(d, i, j);
            // Decided from the driver's count because the RTT is ambiguous: 11575 ns results from
            // a count of 463 as well as from 926. Without a driver measurement there is no mark.
            const bool h = m != nullptr && m->count > kHalvedAbove;
            halved = halved || h;
            // The blank stands in for the asterisk, so the digits stay aligned in the
            // right-justified column.
            const std::string rtt = std::to_string(s.rtt) + (h ? "*" : " ");
            std::string dist;
            if (distance)
                appendf(dist, "%11.2f  ", raw_distance_m(s.rtt));
            // RSSI is in half-dB steps: -125 prints as -62.5. j starts again at 0 for each AP.
            appendf(out, "%-17s  %3u  %4u  %9.1f  %8s  %5s  %s%s\n", mac_text(ap.bssid).c_str(), ap.channel, j,
                    s.rssi / 2.0, rtt.c_str(), m ? std::to_string(m->count).c_str() : "-", dist.c_str(),
                    m ? std::to_string(m->time_lo).c_str() : "-");
        }
    }
    if (halved)
        out += "*: a count above 925, which the library halves: RTT = COUNT x 25 / 2 ns (else COUNT x 25)\n";
    if (distance)
        out += "RAW-DIST: RTT x c / 2, the responder's turnaround included: not calibrated, not the AP's distance\n";
    return out;
}

std::string ranging_json(const rts_cts_scan_meas &r, const std::vector<std::vector<DriverMeas>> &d)
{
    JsonObject header;
    header.add("kind", "ranging")
        .add("rec_type", unsigned{r.hdr.rec_type})
        .add("meas_kind", r.hdr.meas_kind)
        .add("result_flag", r.hdr.result_flag)
        .add("num_aps", unsigned{r.hdr.num_aps})
        .add("tag", r.hdr.rtsctsTag)
        .add("distance_note", "distance_m is rtt_ns * c / 2, the responder's turnaround included: not calibrated");
    std::vector<std::string> aps;
    // A null aps gives an empty array, while num_aps in the header stays as the report has it.
    for (unsigned i = 0; r.hdr.aps != nullptr && i < r.hdr.num_aps; i++) {
        const wlan_meas_ap &ap = r.hdr.aps[i];
        std::vector<std::string> meas;
        for (unsigned j = 0; j < ap.num_meas; j++) {
            const wlan_meas_sample &s = ap.meas[j];
            JsonObject o;
            o.add("index", j)
                .add("rssi_half_db", int{s.rssi})
                .add("rssi_dbm", s.rssi / 2.0, 1)
                .add("rtt_ns", unsigned{s.rtt});
            // Absent driver values become null rather than being dropped, so each measurement has
            // the same keys. The lookup is repeated below only to put the driver's times last.
            if (const DriverMeas *m = driver_meas(d, i, j))
                o.add("rtt_count", unsigned{m->count}).add("rtt_halved", m->count > kHalvedAbove);
            else
                o.add_null("rtt_count").add_null("rtt_halved");
            o.add("distance_m", raw_distance_m(s.rtt), 2).add("time_us", static_cast<unsigned long long>(s.time_us));
            if (const DriverMeas *m = driver_meas(d, i, j))
                o.add("driver_time_lo", static_cast<unsigned long long>(m->time_lo))
                    .add("driver_time_hi", static_cast<unsigned long long>(m->time_hi));
            else
                o.add_null("driver_time_lo").add_null("driver_time_hi");
            meas.push_back(o.str());
        }
        aps.push_back(JsonObject()
                          .add("index", i)
                          .add("bssid", mac_text(ap.bssid))
                          .add("channel", unsigned{ap.channel})
                          .add("num_meas", unsigned{ap.num_meas})
                          .add_raw("meas", json_array(meas, false))
                          .str());
    }
    return "{\"header\":" + header.str() + ",\n\"aps\":" + json_array(aps, true) + "}\n";
}

// Lets unique_ptr return the report through the library's own free function, on early returns and
// exceptions too.
struct ReportFree {
    void operator()(void *p) const { iwss_free_meas_result(p); }
};

// Reads the request, opens the channel, runs the ranging, copies the driver's values, converts the
// response to a report and prints it. Failures return fail()'s 1; bad arguments and failed output
// leave as exceptions.
int cmd_range(const Options &o, const Platform &p)
{
    const Request q = read_request(o);
    DriverChannel channel;
    if (auto problem = channel.open(o, p, Job::Range))
        return fail(*problem);
    // Started only once the channel is open, so a failure to open it prints its line without a
    // spinner.
    Progress progress(p.stderr_is_terminal,
                      "ranging " + count_text(q.channels.size(), "AP", "APs") + " (up to 2 s)");
    // The request in the two steps of wips_rts_cts_scan, so that the
    // driver's response stays beside the report: the report converts it (and
    // halves large counts in it).
    take_messages();
    // Sized to the library's maximum. len carries the capacity into WipsScan and is read back
    // afterwards as the length of the response.
    std::vector<uint8_t> rsp(WipsGetMaxDataLength(), 0);
    uint32_t len = static_cast<uint32_t>(rsp.size());
    const int rc = WipsScan(static_cast<uint16_t>(q.tag), static_cast<int>(q.channels.size()), q.macs.data(),
                            q.channels.data(), rsp.data(), &len);
    std::unique_ptr<rts_cts_scan_meas, ReportFree> report;
    std::vector<std::vector<DriverMeas>> driver;
    if (rc == 0) {
        // Keeps the copy within the buffer whatever length came back.
        const size_t n = std::min<size_t>(len, rsp.size());
        // Must come before wips_report_rts_cts_meas, which changes counts in rsp: afterwards a
        // count of 926 would read as half of that and lose its mark.
        driver = driver_measurements(std::vector<uint8_t>(rsp.begin(), rsp.begin() + static_cast<ptrdiff_t>(n)));
        report.reset(wips_report_rts_cts_meas(rsp.data(), rsp.data() + sizeof(innav_rsp_hdr),
                                              rsp.data() + sizeof(innav_rsp_hdr)));
    }
    // Stopped before anything else is written, so the spinner can't mix with the failure line or
    // the report.
    progress.stop();
    const auto messages = take_messages();
    // Tested before the report: after a failed scan the report is null as well, and would be
    // blamed on memory.
    if (rc != 0)
        return fail(channel_failure(o, p, Job::Range, messages, "ranging failed (" + std::to_string(rc) + ")"));
    if (!report)
        return fail(channel_failure(o, p, Job::Range, messages, "no memory for the ranging report"));
    print(p.out, q.json ? ranging_json(*report, driver) : ranging_table(*report, driver, q.distance));
    return 0;
}

} // namespace

// extern is needed: a const at namespace scope is otherwise local to its source file. The limits
// in the help text are plain text and have to be changed together with read_request.
extern const Command kRangeCommand = {
    "range", cmd_range, "RTS/CTS ranging on up to 8 APs through the driver channel",
    "usage: norwix range BSSID@CHANNEL... [--tag N] [--distance] [--json]\n"
    "\n"
    "RTS/CTS ranging on 1 to 8 APs through the driver channel of wifi.interface\n"
    "(-i NAME), e.g. norwix -i wlan0 range 02:00:00:00:01:00@1 02:00:00:00:02:00@6\n"
    "CHANNEL is the AP's channel as the driver takes it, 1 to 255 (the driver's\n"
    "report holds it in a byte). Each BSSID at most once, and an AP's own: not a\n"
    "group (multicast, broadcast) or the zero address.\n"
    "\n"
    "  --tag N     the request's tag, 0 to 65535 (default 1)\n"
    "  --distance  add RAW-DIST(m), RTT x c / 2 (below)\n"
    "  --json      {\"header\":{...},\"aps\":[{...,\"meas\":[{...},...]},...]}\n"
    "\n"
    "One line per AP and measurement: BSSID, channel, measurement index, RSSI (dBm),\n"
    "round-trip time (RTT, ns), the driver's count it came from (COUNT), and the\n"
    "driver's own time stamp of the measurement (DRIVER-TIME: timeLo of its\n"
    "response, in the driver's units). The report itself has one time for all\n"
    "its measurements, the report's: the first line shows it.\n"
    "\n"
    "RTT is COUNT x 25 ns, but the library halves a count above 925: RTT =\n"
    "COUNT x 25 / 2 ns, so 925 gives 23125 ns and 926 gives 11575 ns. Such\n"
    "samples are marked '*' (JSON: rtt_halved). The report alone cannot show it:\n"
    "the tool keeps the driver's response by making the request in the library's\n"
    "two exported steps, WipsScan and wips_report_rts_cts_meas, as\n"
    "wips_rts_cts_scan does.\n"
    "\n"
    "RAW-DIST (JSON: distance_m) is RTT x c / 2 with the responder's turnaround\n"
    "included: not calibrated, and not the distance to the AP (an RTT of 22 us\n"
    "reads as 3.3 km).\n"
    "\n"
    "The driver must serve the private ranging ioctls.\n",
    true};

} // namespace norwix_tool
