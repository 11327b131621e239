// The pieces of what the tool prints: JSON, escaped text, addresses, times
// and channels. Each command's file lays out its tables and JSON (their
// field names are part of the tool's interface).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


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
// printf into out, however long the text.
__attribute__((format(printf, 2, 3))) void appendf(std::string &out, const char *fmt, ...);
// "N thing" or "N things".
std::string count_text(unsigned long long n, const char *one, const char *more);

} // namespace norwix_tool
