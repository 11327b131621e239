// What the tool prints: the records as aligned tables for people and as JSON
// for programs. The JSON field names are part of the tool's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norwix.h"
#include "wext.h"

namespace norwix_tool {

// One JSON object, its members added in order: {"a":1,"b":"x"}.
class JsonObject {
public:
    JsonObject &add(std::string_view key, long long v);
    JsonObject &add(std::string_view key, unsigned long long v);
    JsonObject &add(std::string_view key, int v) { return add(key, static_cast<long long>(v)); }
    JsonObject &add(std::string_view key, unsigned v) { return add(key, static_cast<unsigned long long>(v)); }
    JsonObject &add(std::string_view key, double v, int decimals);
    JsonObject &add(std::string_view key, std::string_view v);
    JsonObject &add(std::string_view key, const char *v) { return add(key, std::string_view(v)); }
    JsonObject &add(std::string_view key, bool v);
    JsonObject &add_null(std::string_view key);
    // A value already in JSON (an object or an array).
    JsonObject &add_raw(std::string_view key, std::string_view json);
    std::string str() const { return body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_ = "{";
};

// A JSON string literal: valid UTF-8 as it is; quotes and backslashes
// escaped; control characters, DEL and every byte outside a
// valid UTF-8 sequence as \u00XX (so the text alone does not give the bytes
// back: the JSON carries them in hex beside it).
std::string json_string(std::string_view s);
// An SSID as iw prints it: printable ASCII as it is, a space as it is except
// first or last, every other byte (a backslash included) as \xNN.
std::string escaped_ssid(const uint8_t *ssid, size_t len);
// A JSON array of the given JSON values, one per line when multiline.
std::string json_array(const std::vector<std::string> &values, bool multiline);

std::string hex_bytes(const uint8_t *p, size_t n);
std::string mac_text(const uint8_t mac[6]);
// Wall-clock microseconds as "2026-12-22 17:52:53.123456" (UTC).
std::string utc_text(uint64_t time_us);
// Frequency in MHz of a channel index of the library's table; 0 when the
// index names no frequency (0, 255 for an unknown frequency, empty slots).
int channel_freq(unsigned channel_index);
// The 802.11 channel number of a frequency in MHz (2.4 GHz, 4.9 GHz, 5 GHz
// and 6 GHz bands); 0 when it names none.
int ieee80211_channel(int freq_mhz);
// "wpa|open" or "wep" for the record's wpa_or_open flag.
const char *security_text(uint8_t wpa_or_open);
// Distance in metres that a round-trip time in ns implies at the speed of light.
double rtt_distance_m(unsigned rtt_ns);

struct ScanRequest {
    bool cached = false;
    const char *interface = "wlan0";
    // Milliseconds since boot when the record was printed, -1 when unknown:
    // an age beyond it cannot be the kernel's.
    long long uptime_ms = -1;
};

// Whether an age can only have come from an AP's age element: the kernel
// saw nothing before boot. The record does not say where an age came from,
// so a younger element age is not recognised.
bool age_from_element(int32_t age_ms, long long uptime_ms);

std::string passive_table(const wlan_meas &m, const ScanRequest &req);
std::string passive_json(const wlan_meas &m, const ScanRequest &req);
std::string ranging_table(const rts_cts_scan_meas &r);
std::string ranging_json(const rts_cts_scan_meas &r);
std::string wext_table(const WextScan &s);
std::string wext_json(const WextScan &s);

} // namespace norwix_tool
