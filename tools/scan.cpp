// norwix scan: the passive scan through nl80211, its record as a table or
// JSON, and what the record left out of the kernel's list.
#include <climits>
#include <ctime>
#include <memory>
#include <optional>

#include "commands.h"
#include "diagnose.h"
#include "format.h"
#include "kernel_bss.h"
#include "korvi_os_api.h"
#include "norwix.h"
#include "output.h"

namespace norwix_tool {

namespace {

// The library always scans this interface.
constexpr const char *kScanInterface = "wlan0";
// s, of --max-cache-age.
constexpr unsigned long kDefaultMaxCacheAge = 10;

// Returns a record to the library's free function. With it, a null Record means that no usable
// record was obtained, and request() relies on that.
struct RecordFree {
    void operator()(void *p) const { iwss_free_meas_result(p); }
};
using Record = std::unique_ptr<wlan_meas, RecordFree>;

// The optional fields tell "not given" from any value: --count 1 still numbers its scan and writes
// JSON on one line, unlike no --count at all. For max_age_at_trigger no such difference is needed,
// as 0 is the same as leaving it out.
struct ScanOptions {
    bool cached = false;
    bool json = false;
    // The default of 10 is filled in by request(), so that read_scan_options can still see whether
    // the option was given.
    std::optional<unsigned long> max_cache_age;
    unsigned long max_age_at_trigger = 0;
    std::optional<unsigned long> count;
    std::optional<unsigned long long> interval_ms;
};

// Parses and cross-checks the options, throwing UsageError before anything is scanned. When an
// option is repeated, the last value counts.
ScanOptions read_scan_options(const Options &o)
{
    ScanOptions s;
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        // The upper limits follow from the later casts: request() passes --max-cache-age as
        // unsigned and --max-age-at-trigger as int, so UINT_MAX and INT_MAX keep both casts exact.
        if (r.flag(a, "--cached"))
            s.cached = true;
        else if (r.flag(a, "--json"))
            s.json = true;
        else if (auto v = r.value_of(a, "--max-cache-age"))
            s.max_cache_age = number_option("--max-cache-age", *v, 0, UINT_MAX);
        else if (auto v = r.value_of(a, "--max-age-at-trigger"))
            s.max_age_at_trigger = number_option("--max-age-at-trigger", *v, 0, INT_MAX);
        else if (auto v = r.value_of(a, "--max-age")) // the name before --max-age-at-trigger
            s.max_age_at_trigger = number_option("--max-age", *v, 0, INT_MAX);
        else if (auto v = r.value_of(a, "--count"))
            s.count = number_option("--count", *v, 1, 1000000);
        else if (auto v = r.value_of(a, "--interval"))
            s.interval_ms = seconds_option("--interval", *v, 86400);
        else
            r.unknown(a);
    }
    // Checks between options wait until all are read, so their order on the command line doesn't
    // matter.
    if (s.max_cache_age && !s.cached)
        throw UsageError("--max-cache-age applies to --cached");
    if (s.interval_ms && !s.count)
        throw UsageError("--interval applies to --count");
    // Refused whatever its value, even wlan0, rather than silently ignored.
    if (o.interface)
        throw UsageError("nl80211 scans always use wlan0; --interface applies to range and wext-scan");
    return s;
}

// ---- What the record left out ---------------------------------------------------------

struct LeftOut {
    std::optional<KernelBssCount> kernel; // nothing: the tool's own dump failed
    unsigned in_band = 0;                 // 2.4 GHz BSSs of the kernel's list not in the record
    const char *by = nullptr;             // why, for JSON; null when none is left out
    std::string why;                      // why, for people
};

// Compares the record with a second dump of the kernel's list and names the likeliest reason for a
// difference. Only numbers are compared, not BSSIDs, so this is an inference; it should run soon
// after the request, before the kernel's list moves on.
LeftOut left_out(const wlan_meas &m, const ScanOptions &s)
{
    LeftOut out;
    out.kernel = count_kernel_bss(kScanInterface);
    if (!out.kernel)
        return out;
    // BSSs above the band are taken out first, as the record can't hold them: with 63 in the
    // kernel's list, 9 of them above, and 50 in the record, 54 are in the band and 4 were left
    // out.
    const unsigned in_band_kernel = out.kernel->total - out.kernel->above_2_4_ghz;
    // The record can be the larger one when entries expired between the dumps. With 12 in the
    // kernel's list and 14 in the record, plain unsigned subtraction would wrap to 4294967294;
    // this gives 0.
    out.in_band = in_band_kernel > m.hdr.num_aps ? in_band_kernel - m.hdr.num_aps : 0;
    if (out.in_band == 0)
        return out;
    // The age filter acts only after a trigger of this process.
    const bool full = m.hdr.num_aps >= NUM_MAX_BSSIDS;
    // Both parts are needed: a limit of 0 turns the filter off, and a zero wipsiw_scan_req_time
    // means there is no trigger to count from.
    const bool age_filter = s.max_age_at_trigger != 0 && wipsiw_scan_req_time != 0;
    const std::string filter =
        "seen more than " + std::to_string(s.max_age_at_trigger) + " s before the last trigger (--max-age-at-trigger)";
    // With a full record and an active filter the numbers can't show which of the two dropped an
    // AP, so both are named. The later branches are reached only when one cause, or neither,
    // applies.
    if (full && age_filter) {
        out.by = "limit_or_age_filter";
        out.why = "it holds at most 50 APs, and leaves out those " + filter;
    } else if (full) {
        out.by = "limit";
        out.why = "it holds at most 50 APs";
    } else if (age_filter) {
        out.by = "age_filter";
        out.why = filter;
    } else {
        out.by = "list_changed";
        out.why = "the kernel's list changed between the library's dump and the tool's";
    }
    return out;
}

// The lines under the table; an empty string when there is nothing to tell. The JSON form takes
// the same facts from LeftOut directly.
std::string left_out_text(const LeftOut &l, const ScanOptions &s)
{
    // Without the kernel's count the other fields hold only their defaults, and printing nothing
    // would look as if nothing had been left out.
    if (!l.kernel)
        return "(the tool's own dump of the kernel's list failed: what the record left out is not known)\n";
    std::string out;
    if (l.kernel->above_2_4_ghz > 0)
        out += count_text(l.kernel->above_2_4_ghz, "BSS", "BSSs") +
               " above 2.4 GHz not in the record (it takes the 2.4 GHz band only)\n";
    if (l.in_band > 0)
        out += count_text(l.in_band, "BSS", "BSSs") + " of the 2.4 GHz band not in the record: " + l.why + "\n";
    // Independent of the counts: it tells the user that the option given had no effect in this
    // process.
    if (s.max_age_at_trigger != 0 && wipsiw_scan_req_time == 0)
        out += "--max-age-at-trigger left out nothing: this process has triggered no scan\n";
    return out;
}

// ---- The record ---------------------------------------------------------------------------

struct Shown {
    bool cached;
    long long uptime_ms; // when the record was printed, -1 when unknown
    unsigned scan = 0;   // of a series, from 1; 0: a single request
    unsigned long long request_time_us = 0;
    bool rescanned = false;          // cached asked for, a live scan served: the cached results were stale
    unsigned long max_cache_age = 0; // s, for a cached request
    bool from_cache() const { return cached && !rescanned; }
};

// The AP that kept a cached result fresh, as the library decides: the first
// entry with the lowest age (the youngest); entries without one (-1, or
// another negative age) do not count. Nothing when none has an age.
std::optional<unsigned> youngest_ap(const wlan_meas &m, unsigned n)
{
    std::optional<unsigned> at;
    for (unsigned i = 0; i < n; i++)
        if (m.sample[i].age >= 0 && (!at || m.sample[i].age < m.sample[*at].age))
            at = i;
    return at;
}

// The APs younger than the cache's limit.
unsigned under_limit(const wlan_meas &m, unsigned n, unsigned long limit_s)
{
    unsigned k = 0;
    for (unsigned i = 0; i < n; i++)
        k += m.sample[i].age >= 0 && static_cast<unsigned long long>(m.sample[i].age) < limit_s * 1000ULL;
    return k;
}

// Which path served a request: the kernel's cached results or a scan.
const char *served_text(const Shown &req)
{
    if (req.from_cache())
        return "cached";
    return req.cached ? "live: the cached results were stale or had no AP with an age" : "live";
}

// Whether an age can only have come from an AP's age element: the kernel
// saw nothing before boot. The record does not say where an age came from,
// so a younger element age is not recognised.
bool age_from_element(int32_t age_ms, long long uptime_ms) { return uptime_ms >= 0 && age_ms > uptime_ms; }

// The 802.11 channel of an AP entry's channel index, 0 when it has none.
int entry_channel(unsigned channel_index)
{
    // A frequency of 0 means the index has none, and it is not passed on to ieee80211_channel.
    const int freq = channel_freq(channel_index);
    return freq ? ieee80211_channel(freq) : 0;
}

// The number of entries to read from ap[] and sample[], held to NUM_MAX_BSSIDS whatever the header
// says. Loops over a record should use this and not num_aps.
unsigned record_aps(const wlan_meas &m) { return m.hdr.num_aps < NUM_MAX_BSSIDS ? m.hdr.num_aps : NUM_MAX_BSSIDS; }

std::string passive_table(const wlan_meas &m, const Shown &req, const std::string &footer)
{
    const unsigned n = record_aps(m);
    std::string out;
    appendf(out, "passive scan (%s) on %s: %s", served_text(req), kScanInterface, count_text(n, "AP", "APs").c_str());
    if (req.scan != 0)
        appendf(out, " (scan %u, %s UTC)", req.scan, utc_text(req.request_time_us).c_str());
    out += "\n";
    if (n > 0)
        appendf(out, "%3s  %-17s  %3s  %3s  %5s  %9s  %9s  %-8s  %-4s  %s\n", "#", "BSSID", "IDX", "CH", "FREQ",
                "RSSI(dBm)", "AGE(ms)", "SECURITY", "MSAP", "SSID");
    bool marked = false;
    for (unsigned i = 0; i < n; i++) {
        const wlan_meas_ap &ap = m.ap[i];
        const wlan_meas_sample &s = m.sample[i];
        const int freq = channel_freq(ap.channel);
        const int chan = entry_channel(ap.channel);
        const std::string freq_text = freq ? std::to_string(freq) : "-";
        const std::string chan_text = chan ? std::to_string(chan) : "-";
        std::string age_text = s.age < 0 ? "-" : std::to_string(s.age);
        const bool element = age_from_element(s.age, req.uptime_ms);
        age_text += element ? '*' : ' ';
        marked = marked || element;
        const uint8_t len = ap.ssid_len < 32 ? ap.ssid_len : 32;
        appendf(out, "%3u  %-17s  %3u  %3s  %5s  %9.1f  %9s  %-8s  %-4s  %s\n", i, mac_text(ap.bssid).c_str(),
                ap.channel, chan_text.c_str(), freq_text.c_str(), s.rssi / 2.0, age_text.c_str(),
                security_text(ap.wpa_or_open), ap.msap_enabled ? "yes" : "no", escaped_ssid(ap.ssid, len).c_str());
    }
    if (marked)
        appendf(out,
                "*: older than the machine's uptime (%lld s), so the AP's own age element, not the kernel's "
                "last-seen time; an age element's age under the uptime has no mark\n",
                req.uptime_ms / 1000);
    // One AP keeps a cached result fresh: the youngest, which may be one
    // whose age element always reads the same.
    if (const auto y = youngest_ap(m, n); req.from_cache() && y) {
        const wlan_meas_ap &ap = m.ap[*y];
        const uint8_t len = ap.ssid_len < 32 ? ap.ssid_len : 32;
        const unsigned under = under_limit(m, n, req.max_cache_age);
        appendf(out, "fresh by its youngest AP, #%u %s (%s), %d ms old, under --max-cache-age %lu s", *y,
                mac_text(ap.bssid).c_str(), escaped_ssid(ap.ssid, len).c_str(), m.sample[*y].age, req.max_cache_age);
        out += under == 1 && n > 1 ? " (the only AP under it)\n" : "\n";
    }
    return out + footer;
}

// One document; on one line for a series (JSON lines).
std::string passive_json(const wlan_meas &m, const Shown &req, const LeftOut &l)
{
    const unsigned n = record_aps(m);
    JsonObject header;
    header.add("kind", "passive")
        .add("request", req.cached ? "cached" : "live")
        .add("served_by", req.from_cache() ? "cached_results" : "live_scan");
    // The AP that kept the cached results fresh.
    if (const auto y = youngest_ap(m, n); req.from_cache() && y)
        header.add_raw("fresh_by", JsonObject()
                                       .add("index", *y)
                                       .add("bssid", mac_text(m.ap[*y].bssid))
                                       .add("age_ms", m.sample[*y].age)
                                       .add("aps_under_limit", under_limit(m, n, req.max_cache_age))
                                       .str());
    else
        header.add_null("fresh_by");
    header.add("interface", kScanInterface)
        .add("rec_type", unsigned{m.hdr.rec_type})
        .add("meas_kind", m.hdr.meas_kind)
        .add("result_flag", m.hdr.result_flag)
        .add("num_aps", unsigned{m.hdr.num_aps});
    if (l.kernel)
        header.add("kernel_bss", l.kernel->total)
            .add("above_2_4_ghz", l.kernel->above_2_4_ghz)
            .add("left_out", l.in_band);
    else
        header.add_null("kernel_bss").add_null("above_2_4_ghz").add_null("left_out");
    if (l.by)
        header.add("left_out_by", l.by);
    else
        header.add_null("left_out_by");
    if (req.scan != 0)
        header.add("scan", req.scan).add("request_time_us", req.request_time_us);
    std::vector<std::string> aps;
    for (unsigned i = 0; i < n; i++) {
        const wlan_meas_ap &ap = m.ap[i];
        const wlan_meas_sample &s = m.sample[i];
        const uint8_t len = ap.ssid_len < 32 ? ap.ssid_len : 32;
        JsonObject o;
        o.add("index", i).add("bssid", mac_text(ap.bssid)).add("channel_index", unsigned{ap.channel});
        if (const int chan = entry_channel(ap.channel))
            o.add("channel", chan);
        else
            o.add_null("channel");
        if (const int freq = channel_freq(ap.channel))
            o.add("freq_mhz", freq);
        else
            o.add_null("freq_mhz");
        o.add("rssi_half_db", int{s.rssi}).add("rssi_dbm", s.rssi / 2.0, 1).add("age_ms", s.age);
        // true only when the age cannot be the kernel's; null: not known.
        if (age_from_element(s.age, req.uptime_ms))
            o.add("age_from_element", true);
        else
            o.add_null("age_from_element");
        o.add("time_us", static_cast<unsigned long long>(s.time_us))
            .add("ssid", std::string_view(reinterpret_cast<const char *>(ap.ssid), len))
            .add("ssid_hex", hex_bytes(ap.ssid, len))
            .add("wpa_or_open", unsigned{ap.wpa_or_open})
            .add("security", security_text(ap.wpa_or_open))
            .add("msap_enabled", unsigned{ap.msap_enabled})
            .add("msap_byte0", unsigned{ap.msap_byte0})
            .add("msap_byte5", unsigned{ap.msap_byte5})
            .add("msap_word", ap.msap_word);
        aps.push_back(o.str());
    }
    if (req.scan != 0)
        return "{\"header\":" + header.str() + ",\"aps\":" + json_array(aps, false) + "}\n";
    return "{\"header\":" + header.str() + ",\n\"aps\":" + json_array(aps, true) + "}\n";
}

// ---- The request ----------------------------------------------------------------------------

std::string missing_wlan0(const Platform &p)
{
    // Only a station of nl80211 can take wlan0's place: the passive scan
    // scans through nl80211, and an AP, a monitor or a device with wireless
    // extensions alone (the test driver's) has no scan of its own there.
    std::vector<std::string> names;
    if (p.wireless_interfaces)
        for (const WirelessInterface &w : p.wireless_interfaces())
            if (w.nl80211_station)
                names.push_back(w.name);
    if (names.empty())
        return "there is no interface wlan0, and no wireless interface to rename to it (the passive scan always "
               "scans wlan0)";
    const std::string &n = names[0];
    return "there is no interface wlan0 (the passive scan always scans wlan0): rename " +
           std::string(names.size() == 1 ? "" : "one of yours, e.g. ") + n + ": sudo ip link set " + n +
           " down && sudo ip link set " + n + " name wlan0 && sudo ip link set wlan0 up";
}

// One request: the record, or the failure's line in *failure.
// *rescanned: a cached request that a live scan served.
Record request(const ScanOptions &s, IfState state, bool may_trigger, const Platform &p, bool *rescanned,
               std::string *failure)
{
    take_messages();
    // The library stamps every trigger: a cached request that triggers
    // found its cached results stale.
    const uint64_t triggered_before = wipsiw_scan_req_time;
    Progress progress(p.stderr_is_terminal, s.cached ? "reading the kernel's scan results on wlan0"
                                                     : "scanning the 2.4 GHz channels on wlan0 (up to 10 s)");
    const auto max_cache_age = static_cast<unsigned>(s.max_cache_age.value_or(kDefaultMaxCacheAge));
    Record m(iwss_proc_iwmm_req_passive_scan_with_live_meas(s.cached ? 1 : 0, max_cache_age,
                                                            static_cast<int>(s.max_age_at_trigger)));
    progress.stop();
    *rescanned = s.cached && wipsiw_scan_req_time != triggered_before;
    const auto messages = take_messages();
    if (!m) {
        *failure = diagnose(Job::Scan, messages).value_or("the passive scan failed: no record");
        return m;
    }
    // An empty record is a scan that found nothing, unless the library
    // logged why the scan failed.
    if (m->hdr.num_aps == 0) {
        if (auto cause = diagnose(Job::Scan, messages)) {
            if (s.cached && !may_trigger)
                *failure = "the cached results were stale or empty, and the fresh scan that replaces them needs "
                           "CAP_NET_ADMIN (root)";
            else if (s.cached && state == IfState::Down)
                *failure = "the cached results were stale or empty, and the fresh scan that replaces them needs "
                           "wlan0 up: wlan0 is down";
            else
                *failure = *cause;
            m.reset();
        }
    }
    return m;
}

// Sleeps until the monotonic time given, in ms of the host's clock.
void sleep_until_ms(uint64_t at_ms)
{
    // A loop, because nanosleep returns early when a signal arrives; the remaining time is then
    // worked out afresh. A moment already past returns at once.
    for (uint64_t now = korvi_time_ms_monotonic(); now < at_ms; now = korvi_time_ms_monotonic()) {
        // Can't wrap, since the loop condition holds now < at_ms.
        const uint64_t left = at_ms - now;
        // 2500 ms become 2 s and 500000000 ns; the remainder keeps the nanoseconds below one
        // second, as nanosleep demands.
        timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

int cmd_scan(const Options &o, const Platform &p)
{
    const ScanOptions s = read_scan_options(o);
    const IfState state = p.interface_state(kScanInterface);
    if (state == IfState::Absent)
        return fail(missing_wlan0(p));
    // The kernel lists the results of a wlan0 that is down; only a scan needs it up.
    if (state == IfState::Down && !s.cached)
        return fail("wlan0 is down: a live scan needs it up (sudo ip link set wlan0 up); --cached reads the "
                    "kernel's results without a scan");
    const bool may_trigger = p.can_trigger_scan();
    if (!s.cached && !may_trigger)
        return fail("a live scan needs CAP_NET_ADMIN: run it as root, or read the kernel's results with --cached");

    const unsigned long count = s.count.value_or(1);
    for (unsigned long k = 1; k <= count; k++) {
        const uint64_t start_ms = korvi_time_ms_monotonic();
        Shown req{s.cached, -1, s.count ? static_cast<unsigned>(k) : 0u, korvi_time_ms() * 1000u};
        req.max_cache_age = s.max_cache_age.value_or(kDefaultMaxCacheAge);
        std::string failure;
        const Record m = request(s, state, may_trigger, p, &req.rescanned, &failure);
        if (!m)
            return fail(s.count ? "scan " + std::to_string(k) + ": " + failure : failure);
        const LeftOut l = left_out(*m, s);
        req.uptime_ms = p.uptime_ms ? p.uptime_ms() : -1;
        std::string text = s.json ? passive_json(*m, req, l) : passive_table(*m, req, left_out_text(l, s));
        if (!s.json && k < count)
            text += "\n";
        print(p.out, text);
        if (k < count)
            sleep_until_ms(start_ms + s.interval_ms.value_or(0));
    }
    return 0;
}

} // namespace

extern const Command kScanCommand = {
    "scan", cmd_scan, "passive scan through nl80211 on wlan0 (live, or --cached)",
    "usage: norwix scan [--cached [--max-cache-age SEC]] [--max-age-at-trigger SEC]\n"
    "                   [--count N [--interval SEC]] [--json]\n"
    "\n"
    "Passive scan through nl80211 on wlan0 (the library always scans wlan0): a\n"
    "fresh scan of the 14 channels of the 2.4 GHz band, or the kernel's cached\n"
    "results.\n"
    "\n"
    "  --cached             take the kernel's cached results (also of a wlan0 that\n"
    "                       is down); a fresh scan replaces them when there are\n"
    "                       none or the youngest AP is older than --max-cache-age.\n"
    "                       The first line says which served, \"(cached)\" or\n"
    "                       \"(live: the cached results were stale ...)\"; under\n"
    "                       cached results, the youngest AP, which kept them fresh\n"
    "                       (JSON: served_by, fresh_by)\n"
    "  --max-cache-age SEC  with --cached: 0 to 4294967295 (default 10)\n"
    "  --max-age-at-trigger SEC\n"
    "                       leave out APs seen more than SEC before the last scan\n"
    "                       trigger of this process, 0 to 2147483647 (default 0:\n"
    "                       keep all); the old name --max-age still works. It\n"
    "                       counts from the trigger, not from now: a cached scan\n"
    "                       long after its trigger keeps APs older than SEC, and\n"
    "                       in a process that triggered no scan it leaves out none.\n"
    "  --count N            N requests in this one process, 1 to 1000000 (default\n"
    "                       1), so that ages are corrected from one to the next;\n"
    "                       with --json one document per line (JSON lines)\n"
    "  --interval SEC       with --count: from the start of one request to the\n"
    "                       start of the next, 0 to 86400, e.g. 2.5 (default 0)\n"
    "  --json               {\"header\":{...},\"aps\":[{...},...]}\n"
    "\n"
    "A fresh scan needs CAP_NET_ADMIN (root) and wlan0 up; --cached does not while\n"
    "the results are fresh. One line per AP: index, BSSID, the library's channel\n"
    "index (IDX) and the 802.11 channel number (CH) of the frequency (MHz), RSSI\n"
    "(dBm, in half-dB steps), age (ms; '-': unknown), security (wpa|open: RSN or\n"
    "WPA element, or no Privacy bit; wep: Privacy without either), MSAP element,\n"
    "SSID (escaped as iw does: \\xNN for bytes outside printable ASCII, a\n"
    "backslash, a leading or trailing space).\n"
    "\n"
    "The record takes BSSs up to 2498 MHz only, and at most 50. The tool counts the\n"
    "kernel's list with a dump of its own right after the library's, and says\n"
    "under the table how many BSSs the record left out and why (JSON: kernel_bss,\n"
    "above_2_4_ghz, left_out, left_out_by).\n"
    "\n"
    "An age is the kernel's last-seen time, or what an AP's age element says; the\n"
    "record does not tell which. An age older than the machine's uptime can only\n"
    "be an age element's and is marked '*'; younger ones cannot be told apart, so\n"
    "an element's 30 s age loses its mark once the machine has been up 30 s.\n"
    "The library advances an unchanged sighting's age (same BSSID, TSF and age)\n"
    "from the scan of its process that first saw it. Each norwix run is a new\n"
    "process: there an age element's age reads as the AP sent it, run after run,\n"
    "while the kernel's ages grow; --count keeps one process.\n"
    "A scan that finds no AP exits 0 with an empty table.\n",
    true};

} // namespace norwix_tool
