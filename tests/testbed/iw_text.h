// What iw prints, as the test-bed programs read it: `iw dev wlan0 scan dump`
// parsed BSS by BSS, and the commands run in the guest.
#pragma once

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"

namespace testbed {

using Bytes = std::vector<uint8_t>;

inline std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t'))
        b++;
    return s.substr(b);
}

struct IwBss {
    std::string bssid;
    int freq = 0;
    int signal_mbm = 0;
    int seen_ms_ago = -1;
    int64_t seen_boottime_ms = -1; // when the kernel last heard it
    uint64_t tsf = 0;              // of the frame whose elements the kernel keeps
    Bytes ssid;
    bool associated = false;       // "-- associated" after the BSSID
};

inline int64_t boottime_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline std::string run(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// iw writes SSID bytes other than printable ASCII as \xNN.
inline Bytes iw_unescape(const std::string &s)
{
    Bytes out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out.push_back(testing_support::hex(s.substr(i + 2, 2))[0]);
            i += 3;
        } else {
            out.push_back(static_cast<uint8_t>(s[i]));
        }
    }
    return out;
}

inline std::vector<IwBss> parse_iw_dump(const std::string &text)
{
    std::vector<IwBss> out;
    bool ssid_seen = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("BSS ")) {
            out.push_back(IwBss{});
            out.back().bssid = line.substr(4, 17);
            out.back().associated = line.find("-- associated") != std::string::npos;
            ssid_seen = false;
            continue;
        }
        if (out.empty())
            continue;
        IwBss &b = out.back();
        const std::string t = trim(line);
        if (t.starts_with("freq: ")) {
            b.freq = static_cast<int>(std::stod(t.substr(6)));
        } else if (t.starts_with("TSF: ")) {
            b.tsf = std::stoull(t.substr(5));
        } else if (t.starts_with("signal: ")) {
            b.signal_mbm = static_cast<int>(std::lround(std::stod(t.substr(8)) * 100));
        } else if (t.starts_with("last seen: ") && t.ends_with(" ms ago")) {
            b.seen_ms_ago = std::stoi(t.substr(11));
        } else if (t.starts_with("last seen: ") && t.ends_with("s [boottime]")) {
            b.seen_boottime_ms = std::llround(std::stod(t.substr(11)) * 1000);
        } else if (t.starts_with("SSID:") && !ssid_seen) {
            // The first SSID element, as the library takes it; its leading
            // and trailing spaces are written as \x20.
            const std::string raw = line.substr(line.find("SSID:") + 5);
            b.ssid = iw_unescape(raw.empty() ? raw : raw.substr(1));
            ssid_seen = true;
        }
    }
    return out;
}

} // namespace testbed
