#include "format.h"

#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "nl80211_scan.h"

namespace norwix_tool {

namespace {

// Appends the whole text, however long: a table line is never cut.
__attribute__((format(printf, 2, 3))) void appendf(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// The AP entries and samples of a ranging report, through the pointers the
// report carries, as a host reads them.
const wlan_meas_ap *report_ap(const rts_cts_scan_meas &r, unsigned i) { return r.hdr.aps + i; }

std::string ranging_header_text(const rts_cts_scan_meas &r)
{
    std::string out;
    appendf(out, "ranging report, tag %u: %u AP%s\n", r.hdr.rtsctsTag, r.hdr.num_aps, r.hdr.num_aps == 1 ? "" : "s");
    return out;
}

} // namespace

// ---- JSON ---------------------------------------------------------------------

namespace {

// The length of the valid UTF-8 sequence at the start of s (shortest form,
// no surrogates, at most U+10FFFF), or 0.
size_t utf8_sequence(std::string_view s)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1Fu;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07u;
    else
        return 0;
    if (s.size() < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (b(i) & 0x3Fu);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

} // namespace

std::string json_string(std::string_view s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            i++;
        } else if (const size_t n = c >= 0x80 ? utf8_sequence(s.substr(i)) : 0; n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            appendf(out, "\\u%04x", c);
            i++;
        }
    }
    return out + "\"";
}

std::string escaped_ssid(const uint8_t *ssid, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = ssid[i];
        if (c > 0x20 && c < 0x7F && c != '\\')
            out += static_cast<char>(c);
        else if (c == ' ' && i != 0 && i + 1 != len)
            out += ' ';
        else
            appendf(out, "\\x%02x", c);
    }
    return out;
}

std::string json_array(const std::vector<std::string> &values, bool multiline)
{
    if (values.empty())
        return "[]";
    std::string out = multiline ? "[\n" : "[";
    for (size_t i = 0; i < values.size(); i++) {
        if (multiline)
            out += "  ";
        out += values[i];
        if (i + 1 < values.size())
            out += ",";
        if (multiline)
            out += "\n";
    }
    return out + "]";
}

void JsonObject::key(std::string_view k)
{
    if (body_.size() > 1)
        body_ += ',';
    body_ += json_string(k);
    body_ += ':';
}

JsonObject &JsonObject::add(std::string_view k, long long v)
{
    key(k);
    body_ += std::to_string(v);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, unsigned long long v)
{
    key(k);
    body_ += std::to_string(v);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, double v, int decimals)
{
    key(k);
    appendf(body_, "%.*f", decimals, v);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, std::string_view v)
{
    key(k);
    body_ += json_string(v);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, bool v)
{
    key(k);
    body_ += v ? "true" : "false";
    return *this;
}

JsonObject &JsonObject::add_null(std::string_view k)
{
    key(k);
    body_ += "null";
    return *this;
}

JsonObject &JsonObject::add_raw(std::string_view k, std::string_view json)
{
    key(k);
    body_ += json;
    return *this;
}

// ---- Small conversions -----------------------------------------------------------

std::string hex_bytes(const uint8_t *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        appendf(out, "%02x", p[i]);
    return out;
}

std::string mac_text(const uint8_t mac[6])
{
    char buf[18];
    mac_addr_n2a(buf, mac);
    return buf;
}

std::string utc_text(uint64_t time_us)
{
    const time_t secs = static_cast<time_t>(time_us / 1000000u);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out(buf, n);
    appendf(out, ".%06u", static_cast<unsigned>(time_us % 1000000u));
    return out;
}

int channel_freq(unsigned channel_index)
{
    if (channel_index < 1 || channel_index > NUM_FREQ_BANDS)
        return 0;
    return freq_bands[channel_index - 1];
}

int ieee80211_channel(int freq_mhz)
{
    if (freq_mhz == 2484)
        return 14;
    if (freq_mhz >= 2412 && freq_mhz < 2484)
        return (freq_mhz - 2407) / 5;
    if (freq_mhz >= 4910 && freq_mhz <= 4980)
        return (freq_mhz - 4000) / 5;
    if (freq_mhz == 5935)
        return 2;
    if (freq_mhz >= 5000 && freq_mhz < 5950)
        return (freq_mhz - 5000) / 5;
    if (freq_mhz > 5950 && freq_mhz <= 7125)
        return (freq_mhz - 5950) / 5;
    return 0;
}

bool age_from_element(int32_t age_ms, long long uptime_ms) { return uptime_ms >= 0 && age_ms > uptime_ms; }

const char *security_text(uint8_t wpa_or_open)
{
    // 0: the AP sets Privacy and announces neither RSN nor WPA.
    return wpa_or_open ? "wpa|open" : "wep";
}

double rtt_distance_m(unsigned rtt_ns)
{
    constexpr double kMetresPerNs = 0.299792458;
    return rtt_ns * kMetresPerNs / 2.0;
}

// ---- Passive measurement record ------------------------------------------------------

namespace {

// The 802.11 channel of an AP entry's channel index, 0 when it has none.
int entry_channel(unsigned channel_index)
{
    const int freq = channel_freq(channel_index);
    return freq ? ieee80211_channel(freq) : 0;
}

} // namespace

std::string passive_table(const wlan_meas &m, const ScanRequest &req)
{
    const unsigned n = m.hdr.num_aps < NUM_MAX_BSSIDS ? m.hdr.num_aps : NUM_MAX_BSSIDS;
    std::string out;
    appendf(out, "passive scan (%s) on %s: %u AP%s\n", req.cached ? "cached" : "live", req.interface, n,
            n == 1 ? "" : "s");
    if (n == 0)
        return out;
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
        out += "*: older than the machine's uptime, so the AP's own age element, not the kernel's last-seen time\n";
    return out;
}

std::string passive_json(const wlan_meas &m, const ScanRequest &req)
{
    const unsigned n = m.hdr.num_aps < NUM_MAX_BSSIDS ? m.hdr.num_aps : NUM_MAX_BSSIDS;
    JsonObject header;
    header.add("kind", "passive")
        .add("request", req.cached ? "cached" : "live")
        .add("interface", req.interface)
        .add("rec_type", unsigned{m.hdr.rec_type})
        .add("meas_kind", m.hdr.meas_kind)
        .add("result_flag", m.hdr.result_flag)
        .add("num_aps", unsigned{m.hdr.num_aps});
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
    return "{\"header\":" + header.str() + ",\n\"aps\":" + json_array(aps, true) + "}\n";
}

// ---- Ranging report ----------------------------------------------------------------------

std::string ranging_table(const rts_cts_scan_meas &r)
{
    std::string out = ranging_header_text(r);
    if (r.hdr.num_aps == 0 || r.hdr.aps == nullptr)
        return out;
    appendf(out, "%-17s  %3s  %4s  %9s  %7s  %8s  %s\n", "BSSID", "CH", "MEAS", "RSSI(dBm)", "RTT(ns)", "DIST(m)",
            "TIME (UTC)");
    for (unsigned i = 0; i < r.hdr.num_aps; i++) {
        const wlan_meas_ap &ap = *report_ap(r, i);
        for (unsigned j = 0; j < ap.num_meas; j++) {
            const wlan_meas_sample &s = ap.meas[j];
            appendf(out, "%-17s  %3u  %4u  %9.1f  %7u  %8.2f  %s\n", mac_text(ap.bssid).c_str(), ap.channel, j,
                    s.rssi / 2.0, unsigned{s.rtt}, rtt_distance_m(s.rtt), utc_text(s.time_us).c_str());
        }
    }
    return out;
}

std::string ranging_json(const rts_cts_scan_meas &r)
{
    JsonObject header;
    header.add("kind", "ranging")
        .add("rec_type", unsigned{r.hdr.rec_type})
        .add("meas_kind", r.hdr.meas_kind)
        .add("result_flag", r.hdr.result_flag)
        .add("num_aps", unsigned{r.hdr.num_aps})
        .add("tag", r.hdr.rtsctsTag);
    std::vector<std::string> aps;
    for (unsigned i = 0; r.hdr.aps != nullptr && i < r.hdr.num_aps; i++) {
        const wlan_meas_ap &ap = *report_ap(r, i);
        std::vector<std::string> meas;
        for (unsigned j = 0; j < ap.num_meas; j++) {
            const wlan_meas_sample &s = ap.meas[j];
            meas.push_back(JsonObject()
                               .add("index", j)
                               .add("rssi_half_db", int{s.rssi})
                               .add("rssi_dbm", s.rssi / 2.0, 1)
                               .add("rtt_ns", unsigned{s.rtt})
                               .add("distance_m", rtt_distance_m(s.rtt), 2)
                               .add("time_us", static_cast<unsigned long long>(s.time_us))
                               .str());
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

// ---- Wireless-extensions scan data ---------------------------------------------------------

namespace {

std::string element_list(const std::vector<WextElement> &elements)
{
    std::string out;
    for (const WextElement &e : elements) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(e.id);
        // Vendor elements are told apart by their OUI.
        if (e.id == WLAN_EID_VENDOR_SPECIFIC && e.body.size() >= 3)
            appendf(out, ":%02x-%02x-%02x", e.body[0], e.body[1], e.body[2]);
    }
    return out.empty() ? "-" : out;
}

std::string freq_text(const WextCell &c)
{
    if (!c.freq_mhz)
        return "-";
    std::string out;
    appendf(out, "%g", *c.freq_mhz);
    return out;
}

std::string level_text(const WextCell &c)
{
    if (c.level_dbm)
        return std::to_string(*c.level_dbm) + " dBm";
    if (c.level)
        return std::to_string(*c.level);
    return "-";
}

} // namespace

std::string wext_table(const WextScan &s)
{
    std::string out;
    appendf(out, "wireless-extensions scan data: %zu bytes, %zu cell%s%s\n", s.bytes, s.cells.size(),
            s.cells.size() == 1 ? "" : "s", s.truncated ? " (the data ends inside an event)" : "");
    if (s.cells.empty())
        return out;
    appendf(out, "%3s  %-17s  %7s  %3s  %-8s  %-3s  %-32s  %s\n", "#", "BSSID", "FREQ", "CH", "LEVEL", "ENC", "ESSID",
            "ELEMENTS");
    for (size_t i = 0; i < s.cells.size(); i++) {
        const WextCell &c = s.cells[i];
        const std::string ch = c.channel ? std::to_string(*c.channel) : "-";
        const std::string essid =
            c.essid ? escaped_ssid(reinterpret_cast<const uint8_t *>(c.essid->data()), c.essid->size()) : "-";
        const char *enc = !c.encryption ? "-" : *c.encryption ? "on" : "off";
        appendf(out, "%3zu  %-17s  %7s  %3s  %-8s  %-3s  %-32s  %s\n", i, mac_text(c.bssid).c_str(),
                freq_text(c).c_str(), ch.c_str(), level_text(c).c_str(), enc, essid.c_str(),
                element_list(c.elements).c_str());
    }
    return out;
}

std::string wext_json(const WextScan &s)
{
    JsonObject header;
    header.add("kind", "wext-scan")
        .add("bytes", static_cast<unsigned long long>(s.bytes))
        .add("events", static_cast<unsigned long long>(s.events))
        .add("num_cells", static_cast<unsigned long long>(s.cells.size()))
        .add("truncated", s.truncated);
    std::vector<std::string> cells;
    for (size_t i = 0; i < s.cells.size(); i++) {
        const WextCell &c = s.cells[i];
        JsonObject o;
        o.add("index", static_cast<unsigned long long>(i)).add("bssid", mac_text(c.bssid));
        if (c.freq_mhz && *c.freq_mhz == std::floor(*c.freq_mhz))
            o.add("freq_mhz", static_cast<long long>(*c.freq_mhz));
        else if (c.freq_mhz)
            o.add("freq_mhz", *c.freq_mhz, 3);
        else
            o.add_null("freq_mhz");
        if (c.channel)
            o.add("channel", *c.channel);
        else
            o.add_null("channel");
        if (c.level_dbm)
            o.add("level_dbm", *c.level_dbm);
        else
            o.add_null("level_dbm");
        if (c.level)
            o.add("level", *c.level);
        else
            o.add_null("level");
        if (c.essid)
            o.add("essid", *c.essid)
                .add("essid_hex", hex_bytes(reinterpret_cast<const uint8_t *>(c.essid->data()), c.essid->size()));
        else
            o.add_null("essid").add_null("essid_hex");
        if (c.encryption)
            o.add("encryption", *c.encryption);
        else
            o.add_null("encryption");
        if (c.mode)
            o.add("mode", wext_mode_name(*c.mode));
        else
            o.add_null("mode");
        std::vector<std::string> rates, elements, custom;
        for (uint32_t r : c.rates)
            rates.push_back(std::to_string(r));
        for (const WextElement &e : c.elements)
            elements.push_back(JsonObject()
                                   .add("id", unsigned{e.id})
                                   .add("len", static_cast<unsigned long long>(e.body.size()))
                                   .add("hex", hex_bytes(e.body.data(), e.body.size()))
                                   .str());
        for (const std::string &t : c.custom)
            custom.push_back(json_string(t));
        o.add_raw("rates_bps", json_array(rates, false))
            .add_raw("elements", json_array(elements, false))
            .add_raw("custom", json_array(custom, false));
        cells.push_back(o.str());
    }
    return "{\"header\":" + header.str() + ",\n\"cells\":" + json_array(cells, true) + "}\n";
}

} // namespace norwix_tool
