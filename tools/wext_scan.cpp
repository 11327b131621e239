// norwix wext-scan: the wireless-extensions passive scan through the driver
// channel, the driver's scan data decoded (wext.cpp) or written as it came.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "commands.h"
#include "diagnose.h"
#include "driver_channel.h"
#include "format.h"
#include "nl80211_scan.h"
#include "output.h"
#include "wext.h"
#include "wipsFuncs.h"

namespace norwix_tool {

namespace {


// Identifiers in stream order, separated by spaces: elements 0, 1 and a vendor element starting aa
// bb cc give "0 1 221:aa-bb-cc". A vendor element with fewer than three body bytes shows its
// identifier alone, and a cell without elements shows "-".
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
    // %g drops trailing zeros, so 2412 prints without a decimal point and 2412.5 keeps its
    // fraction.
    appendf(out, "%g", *c.freq_mhz);
    return out;
}

// The unit tells the two kinds of level apart: "-60 dBm" is absolute, a bare "40" is relative. The
// dBm value wins when a cell has both.
std::string level_text(const WextCell &c)
{
    if (c.level_dbm)
        return std::to_string(*c.level_dbm) + " dBm";
    if (c.level)
        return std::to_string(*c.level);
    return "-";
}

// The cell's channel event, or the 802.11 channel of its frequency.
std::optional<int> cell_channel(const WextCell &c)
{
    // What the driver reported goes before anything derived from the frequency.
    if (c.channel)
        return c.channel;
    // The conversion takes whole MHz, so 2412.5 gives no channel instead of that of 2412. A result
    // of 0 counts as no channel.
    if (c.freq_mhz && *c.freq_mhz == std::floor(*c.freq_mhz))
        if (const int ch = ieee80211_channel(static_cast<int>(*c.freq_mhz)))
            return ch;
    return std::nullopt;
}

// The way the library went: the kernel's wireless extensions, or nl80211
// where the interface has none. Its line says so whatever the log level.
enum class Path { WirelessExtensions, Nl80211 };

struct PathTaken {
    Path path = Path::WirelessExtensions;
    std::string ifname = "the interface";
};

// From "WipsPassiveScan: path nl80211 on wlan0 (no wireless extensions), ...".
PathTaken path_taken(const std::vector<LogMessage> &messages)
{
    static constexpr std::string_view kLine = "WipsPassiveScan: path nl80211 on ";
    PathTaken taken;
    for (const LogMessage &m : messages)
        if (m.text.rfind(kLine, 0) == 0) {
            taken.path = Path::Nl80211;
            taken.ifname = m.text.substr(kLine.size(), m.text.find(' ', kLine.size()) - kLine.size());
        }
    return taken;
}

std::string path_text(const PathTaken &taken)
{
    return taken.path == Path::Nl80211 ? "through nl80211 (" + taken.ifname + " has no wireless extensions)"
                                       : "through wireless extensions";
}

std::string wext_table(const WextScan &s, const std::string &path)
{
    std::string out;
    appendf(out, "wireless-extensions scan data: %zu bytes, %zu cell%s, %s%s\n", s.bytes, s.cells.size(),
            s.cells.size() == 1 ? "" : "s", path.c_str(), s.truncated ? " (the data ends inside an event)" : "");
    if (s.cells.empty())
        return out;
    appendf(out, "%3s  %-17s  %7s  %3s  %-8s  %-3s  %-32s  %s\n", "#", "BSSID", "FREQ", "CH", "LEVEL", "ENC", "ESSID",
            "ELEMENTS");
    for (size_t i = 0; i < s.cells.size(); i++) {
        const WextCell &c = s.cells[i];
        const auto channel = cell_channel(c);
        const std::string ch = channel ? std::to_string(*channel) : "-";
        const std::string essid =
            c.essid ? escaped_ssid(reinterpret_cast<const uint8_t *>(c.essid->data()), c.essid->size()) : "-";
        const char *enc = !c.encryption ? "-" : *c.encryption ? "on" : "off";
        appendf(out, "%3zu  %-17s  %7s  %3s  %-8s  %-3s  %-32s  %s\n", i, mac_text(c.bssid).c_str(),
                freq_text(c).c_str(), ch.c_str(), level_text(c).c_str(), enc, essid.c_str(),
                element_list(c.elements).c_str());
    }
    return out;
}

std::string wext_json(const WextScan &s, Path path)
{
    JsonObject header;
    header.add("kind", "wext-scan")
        .add("path", path == Path::Nl80211 ? "nl80211" : "wireless-extensions")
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
        if (const auto channel = cell_channel(c))
            o.add("channel", *channel);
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

bool write_raw(std::FILE *out, const std::string &path, std::span<const uint8_t> data, std::string *err)
{
    // "-" selects the caller's stream, any other path a file that is created or overwritten.
    FILE *f = path == "-" ? out : std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Kept now, because the flush or close below may change errno.
    const int saved = errno;
    // Buffered data may fail to reach the file only at this point, so the result counts as much as
    // that of fwrite. The caller's stream is flushed and left open, since it is not ours to close.
    const bool closed = f == out ? std::fflush(f) == 0 : std::fclose(f) == 0;
    // The first failure is the one reported: the saved errno if the write fell short, otherwise
    // the one from the flush or close.
    if (!ok || !closed) {
        *err = "cannot write " + path + ": " + std::strerror(ok ? errno : saved);
        return false;
    }
    return true;
}

int cmd_wext_scan(const Options &o, const Platform &p)
{
    bool read_only = false, json = false;
    std::optional<std::string> raw;
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        if (r.flag(a, "--read-only"))
            read_only = true;
        else if (r.flag(a, "--json"))
            json = true;
        else if (auto v = r.value_of(a, "--raw"))
            raw = *v;
        else
            r.unknown(a);
    }
    if (raw && json)
        throw UsageError("--raw and --json exclude each other");
    if (raw && raw->empty())
        throw UsageError("--raw needs a file name ('-': stdout)");

    DriverChannel channel;
    if (auto problem = channel.open(o, p, Job::WextScan))
        return fail(*problem);
    std::vector<uint8_t> data(WipsGetMaxDataLength());
    uint32_t len = static_cast<uint32_t>(data.size());
    Progress progress(p.stderr_is_terminal,
                      read_only ? "reading the driver's scan data" : "wireless-extensions scan (up to 5 s)");
    const int rc = WipsPassiveScan(data.data(), &len, read_only ? 1 : 0);
    progress.stop();
    const auto messages = take_messages();
    const PathTaken taken = path_taken(messages);
    // The scan through nl80211 fails as the nl80211 scanner's requests do,
    // with the same lines; a read-only call still returns 0.
    if (taken.path == Path::Nl80211 && (rc != 0 || (read_only && len == 0))) {
        // Its own line ("scanThroughNl80211: WHAT, returning -1") says
        // what failed, after the nl80211 scanner's lines that say why.
        static constexpr std::string_view kOwn = "scanThroughNl80211: ";
        static constexpr int kErrorPrio = 6; // ANDROID_LOG_ERROR
        std::optional<std::string> own;
        for (const LogMessage &m : messages)
            if (m.prio == kErrorPrio && m.text.rfind(kOwn, 0) == 0)
                own = m.text.substr(kOwn.size(), m.text.find(", returning ") - kOwn.size());
        // ENODEV: nl80211 has no such wireless interface either.
        if (own && own->find(" ended with -19") != std::string::npos)
            return fail(taken.ifname + " has no wireless extensions, and nl80211 knows no such wireless "
                        "interface: name the Wi-Fi interface with -i NAME");
        auto cause = diagnose(Job::Scan, messages);
        if (!cause)
            cause = own;
        if (cause || rc != 0)
            return fail(taken.ifname + " has no wireless extensions, and the scan through nl80211 failed: " +
                        cause.value_or("result " + std::to_string(rc)));
    }
    if (rc != 0) {
        // A scan that was started may still read what the driver holds.
        const std::string line =
            channel_failure(o, p, Job::WextScan, messages,
                            "the wireless-extensions scan failed (" + std::to_string(rc) + ")",
                            read_only ? "" : "read what the driver holds with --read-only");
        // Starting a scan is a wireless-extensions set request, which the
        // kernel grants only with CAP_NET_ADMIN; reading the results is not.
        if (!read_only && line.find("operation not permitted") != std::string::npos && !p.can_trigger_scan())
            return fail("starting a wireless-extensions scan needs CAP_NET_ADMIN: run it as root, or read what "
                        "the driver has with --read-only");
        return fail(line);
    }
    // A read-only scan returns 0 whatever happened; a failed read delivers nothing.
    if (read_only && len == 0)
        if (auto cause = diagnose(Job::WextScan, messages))
            return fail(channel_failure(o, p, Job::WextScan, messages, *cause));
    data.resize(len);
    if (raw) {
        std::string err;
        if (!write_raw(p.out, *raw, data, &err))
            return fail(err);
        if (*raw != "-")
            print(p.out, "wrote " + std::to_string(len) + " bytes of scan data to " + *raw + "\n");
        return 0;
    }
    const WextScan scan = decode_wext_scan(data);
    print(p.out, json ? wext_json(scan, taken.path) : wext_table(scan, path_text(taken)));
    return 0;
}

} // namespace

extern const Command kWextScanCommand = {
    "wext-scan", cmd_wext_scan, "wireless-extensions passive scan through the driver channel",
    "usage: norwix wext-scan [--read-only] [--raw FILE | --json]\n"
    "\n"
    "Wireless-extensions passive scan through the driver channel of wifi.interface\n"
    "(-i NAME): starts a scan (SIOCSIWSCAN, or the driver's combined-scan command\n"
    "with --use-private-scan 1), waits for its end and reads the scan data. The\n"
    "tool decodes it: per cell BSSID, frequency (MHz), 802.11 channel (the\n"
    "driver's channel event, or the channel of the frequency as norwix chan\n"
    "gives it), level, encryption, ESSID (escaped as in scan) and the\n"
    "information elements (identifiers; vendor elements with their OUI).\n"
    "\n"
    "Where the interface has no wireless extensions (ENOTTY, as on every\n"
    "Android generic kernel image, or EOPNOTSUPP), the library scans through\n"
    "nl80211 instead and hands over the same data; the first line (and the\n"
    "JSON header's \"path\") says which way it went.\n"
    "\n"
    "  --read-only  start no scan: read what the driver holds\n"
    "  --raw FILE   write the scan data as it came to FILE ('-': stdout) instead\n"
    "  --json       {\"header\":{...},\"cells\":[{...},...]}\n"
    "\n"
    "Starting a scan needs CAP_NET_ADMIN (root); --read-only does not.\n",
    true};

} // namespace norwix_tool
