// The tool's reading of the wireless-extensions scan stream (SIOCGIWSCAN
// data): the library hands it over unparsed, the tool shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norwix_tool {

struct WextElement {
    uint8_t id = 0;
    std::vector<uint8_t> body;
};

// One BSS of the stream: everything from its SIOCGIWAP event to the next.
struct WextCell {
    uint8_t bssid[6] = {};
    std::optional<int> channel;          // SIOCGIWFREQ carrying a channel number
    std::optional<double> freq_mhz;      // SIOCGIWFREQ carrying a frequency
    std::optional<int> level_dbm;        // IWEVQUAL with IW_QUAL_DBM
    std::optional<int> level;            // IWEVQUAL, a relative level
    std::optional<std::string> essid;    // SIOCGIWESSID, raw bytes
    std::optional<bool> encryption;      // SIOCGIWENCODE: false when disabled
    std::optional<uint32_t> mode;        // SIOCGIWMODE (IW_MODE_*)
    std::vector<uint32_t> rates;         // SIOCGIWRATE, bit/s
    std::vector<WextElement> elements;   // IWEVGENIE bodies, element by element
    std::vector<std::string> custom;     // IWEVCUSTOM texts
};

struct WextScan {
    size_t bytes = 0;
    size_t events = 0;
    std::vector<WextCell> cells;
    // The stream ended inside an event (its length ran past the data, or
    // was shorter than an event head); everything before it is kept.
    bool truncated = false;
};

// Layout of the stream as the kernel writes it for a process of this build's
// word size: the event head (len, cmd) padded to the alignment of union
// iwreq_data, and for point events the length and flags after the head and
// the payload after those, padded likewise (64-bit: head 8, payload at 16).
inline constexpr size_t kWextHeadLen = sizeof(void *) == 8 ? 8 : 4;
inline constexpr size_t kWextPointPayloadAt = sizeof(void *) == 8 ? 16 : 8;

WextScan decode_wext_scan(std::span<const uint8_t> data);

// "managed", "master", ... for SIOCGIWMODE values; "mode N" otherwise.
std::string wext_mode_name(uint32_t mode);

} // namespace norwix_tool
