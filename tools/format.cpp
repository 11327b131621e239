/*
 * Turns values into strings for the tool and prints nothing itself. JsonObject keeps an unfinished
 * object in body_: each add writes the separator and name through key(), then the value, and str()
 * returns a copy with the closing brace, so a nested object is built by passing its str() to
 * add_raw. Strings and names pass through json_string, which checks multi-byte characters with
 * utf8_sequence. The free functions share no state, and several of them build their text with
 * appendf.
 */
#include "format.h"

#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "nl80211_scan.h"

namespace norwix_tool {

// Appends the whole text, however long: a table line is never cut.
void appendf(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The measuring call uses up ap, so the writing call needs its own copy of the arguments.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        const size_t at = out.size();
        // vsnprintf also writes a terminating NUL, so the string grows by one extra byte, cut off
        // again afterwards. The resize can move the buffer, so no argument may point into out.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

std::string count_text(unsigned long long n, const char *one, const char *more)
{
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

// ---- JSON ---------------------------------------------------------------------

namespace {

// The length of the valid UTF-8 sequence at the start of s (shortest form,
// no surrogates, at most U+10FFFF), or 0.
size_t utf8_sequence(std::string_view s)
{
    // Reads s[0] unchecked, so s must not be empty.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    size_t n = 0;
    uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, so two-byte sequences need no range check at the
    // end.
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
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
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
            // Only this one byte is consumed, so a valid sequence right after a broken one is
            // still kept.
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
        // The backslash is escaped as \x5c, so a \x in the result can only be an escape. The SSID
        // " a b " becomes "\x20a b\x20".
        if (c > 0x20 && c < 0x7F && c != '\\')
            out += static_cast<char>(c);
        else if (c == ' ' && i != 0 && i + 1 != len)
            out += ' ';
        else
            appendf(out, "\\x%02x", c);
    }
    return out;
}

// The values are inserted unchanged, so strings must already have gone through json_string.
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
    // A length of 1 means that only the opening brace is there, so the first member gets no comma.
    // Repeated names are not detected.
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

// A pointer converts to bool in preference to string_view; the class's const char * overload keeps
// string literals from landing here.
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
    // Six pairs of hex digits, five colons and the NUL make 18 bytes.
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
    // The padding keeps the fraction in place: 1000042 gives second 1 and ".000042".
    appendf(out, ".%06u", static_cast<unsigned>(time_us % 1000000u));
    return out;
}

int channel_freq(unsigned channel_index)
{
    // The index counts from 1, so index 1 reads slot 0.
    if (channel_index < 1 || channel_index > NUM_FREQ_BANDS)
        return 0;
    return freq_bands[channel_index - 1];
}

int ieee80211_channel(int freq_mhz)
{
    // Channel 14 is off the 5 MHz grid: the formula below would give 15.
    if (freq_mhz == 2484)
        return 14;
    if (freq_mhz >= 2412 && freq_mhz < 2484)
        return (freq_mhz - 2407) / 5;
    if (freq_mhz >= 4910 && freq_mhz <= 4980)
        return (freq_mhz - 4000) / 5;
    // Must come before the 5 GHz range, which would turn 5935 into 187.
    if (freq_mhz == 5935)
        return 2;
    if (freq_mhz >= 5000 && freq_mhz < 5950)
        return (freq_mhz - 5000) / 5;
    // 5955 gives channel 1, while 5950 itself falls through to 0.
    if (freq_mhz > 5950 && freq_mhz <= 7125)
        return (freq_mhz - 5950) / 5;
    return 0;
}

const char *security_text(uint8_t wpa_or_open)
{
    // 0: the AP sets Privacy and announces neither RSN nor WPA.
    return wpa_or_open ? "wpa|open" : "wep";
}

} // namespace norwix_tool
