/*
 * Turns the bytes of a wireless-extensions scan into cells. decode_wext_scan walks the stream
 * event by event: an address event opens a new cell, and each later event goes to apply, which
 * fills in the newest cell. So the order of the stream alone decides which cell a value belongs
 * to. load checks no bounds, so its callers compare sizes before they read.
 */
#include "wext.h"

#include <cmath>
#include <cstring>

namespace norwix_tool {

namespace {

// Command numbers of the events a scan stream carries (linux/wireless.h).
constexpr uint16_t kSiocgiwfreq = 0x8B05;
constexpr uint16_t kSiocgiwmode = 0x8B07;
constexpr uint16_t kSiocgiwap = 0x8B15;
constexpr uint16_t kSiocgiwessid = 0x8B1B;
constexpr uint16_t kSiocgiwrate = 0x8B21;
constexpr uint16_t kSiocgiwencode = 0x8B2B;
constexpr uint16_t kIwevqual = 0x8C01;
constexpr uint16_t kIwevcustom = 0x8C02;
constexpr uint16_t kIwevgenie = 0x8C05;

// Bit of the fourth quality byte: set when the level byte is in dBm, clear when it is relative.
constexpr uint8_t kIwQualDbm = 0x08;
constexpr uint16_t kIwEncodeDisabled = 0x8000;

// Fields are in the host's byte order: the kernel writes the stream for
// this machine.
template <class T> T load(std::span<const uint8_t> b, size_t at)
{
    T v{};
    // Copied, not cast: a value may sit at an offset that does not suit the alignment of T.
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

std::vector<WextElement> split_elements(std::span<const uint8_t> ies)
{
    std::vector<WextElement> out;
    // An element whose length runs past the data ends the walk, and those before it are kept: with
    // 5 bytes left and a length byte of 4, 2 + 4 > 5 stops here.
    while (ies.size() >= 2 && size_t{2} + ies[1] <= ies.size()) {
        const auto body = ies.subspan(2, ies[1]);
        out.push_back({ies[0], {body.begin(), body.end()}});
        ies = ies.subspan(2 + body.size());
    }
    return out;
}

// The payload of a point event: at most what its length field says and what
// the event holds.
std::span<const uint8_t> point_payload(std::span<const uint8_t> event)
{
    if (event.size() < kWextHeadLen + 4 || event.size() < kWextPointPayloadAt)
        return {};
    const size_t declared = load<uint16_t>(event, kWextHeadLen);
    const auto rest = event.subspan(kWextPointPayloadAt);
    // Cuts off padding: 8 bytes after the head fields with a declared length of 5 give 5.
    return rest.first(declared < rest.size() ? declared : rest.size());
}

uint16_t point_flags(std::span<const uint8_t> event)
{
    // An event too short for flags gives 0, which the encryption case reads as "not disabled",
    // that is, on.
    return event.size() >= kWextHeadLen + 4 ? load<uint16_t>(event, kWextHeadLen + 2) : 0;
}

void apply(WextCell &cell, uint16_t cmd, std::span<const uint8_t> event)
{
    const auto body = event.subspan(kWextHeadLen);
    switch (cmd) {
    case kSiocgiwfreq:
        if (body.size() >= 6) {
            // The frequency in Hz is m * 10^e: m = 2412 and e = 6 give 2412 MHz, m = 11 and e = 0
            // give channel 11.
            const int32_t m = load<int32_t>(body, 0);
            const int16_t e = load<int16_t>(body, 4);
            // A value of at most 1000 with exponent 0 is a channel number.
            if (e == 0 && m >= 0 && m <= 1000)
                cell.channel = m;
            else
                cell.freq_mhz = m * std::pow(10.0, e) / 1e6;
        }
        break;
    case kIwevqual:
        if (body.size() >= 4) {
            // A dBm level is a signed value in one byte: 196 becomes 196 - 256 = -60, while 63 and
            // below stay positive.
            const uint8_t level = body[1];
            if (body[3] & kIwQualDbm)
                cell.level_dbm = level >= 64 ? level - 256 : level;
            else
                cell.level = level;
        }
        break;
    case kSiocgiwessid: {
        const auto p = point_payload(event);
        cell.essid = std::string(p.begin(), p.end());
        break;
    }
    case kSiocgiwencode:
        cell.encryption = (point_flags(event) & kIwEncodeDisabled) == 0;
        break;
    case kSiocgiwmode:
        if (body.size() >= 4)
            cell.mode = load<uint32_t>(body, 0);
        break;
    case kSiocgiwrate:
        // One event carries a list of struct iw_param (value, fixed,
        // disabled, flags), 8 bytes each.
        for (size_t at = 0; at + 8 <= body.size(); at += 8)
            cell.rates.push_back(static_cast<uint32_t>(load<int32_t>(body, at)));
        break;
    case kIwevgenie: {
        // Appended, since one cell may get several of these events.
        auto more = split_elements(point_payload(event));
        cell.elements.insert(cell.elements.end(), more.begin(), more.end());
        break;
    }
    case kIwevcustom: {
        const auto p = point_payload(event);
        cell.custom.emplace_back(p.begin(), p.end());
        break;
    }
    default:
        break;
    }
}

} // namespace

WextScan decode_wext_scan(std::span<const uint8_t> data)
{
    WextScan scan;
    scan.bytes = data.size();
    while (!data.empty()) {
        if (data.size() < 4) {
            scan.truncated = true;
            break;
        }
        const uint16_t len = load<uint16_t>(data, 0);
        const uint16_t cmd = load<uint16_t>(data, 2);
        // A length below the head, 0 included, must stop the loop: data would not advance, or
        // apply would cut its body past the event's end.
        if (len < kWextHeadLen || len > data.size()) {
            scan.truncated = true;
            break;
        }
        const auto event = data.first(len);
        // Counts events ahead of the first address event too, although they have no cell to go to
        // and are dropped.
        scan.events++;
        if (cmd == kSiocgiwap) {
            // The cell is opened even when the address is cut short; its bssid then stays all
            // zeros.
            scan.cells.emplace_back();
            // struct sockaddr: family, then the address in sa_data.
            if (event.size() >= kWextHeadLen + 8)
                std::memcpy(scan.cells.back().bssid, event.data() + kWextHeadLen + 2, 6);
        } else if (!scan.cells.empty()) {
            apply(scan.cells.back(), cmd, event);
        }
        data = data.subspan(len);
    }
    return scan;
}

std::string wext_mode_name(uint32_t mode)
{
    static const char *const names[] = {"auto", "ad-hoc", "managed", "master", "repeater", "secondary", "monitor",
                                        "mesh"};
    // The mode is the index: 2 gives "managed", and 8, past the table, gives "mode 8".
    if (mode < sizeof names / sizeof names[0])
        return names[mode];
    return "mode " + std::to_string(mode);
}

} // namespace norwix_tool
