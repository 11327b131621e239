// nl80211 scanner: the generic netlink connection to nl80211 and its
// listeners, the scan trigger and result dump, the BSS parser, and the
// element scanner and utilities that turn one scan result into the fields of
// a measurement.
#include "nl80211_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "bytes.h"
#include "log.h"

using namespace norwix;

// ---- Element scanner and utilities ------------------------------------------

extern "C" {

const int freq_bands24[NUM_FREQ_BANDS24] = {
    2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462, 2467, 2472, 2484,
};

const int freq_bands[NUM_FREQ_BANDS] = {
    // 2.4 GHz, channel index = channel number
    2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462, 2467, 2472, 2484,
    // 4.9 and 5 GHz, index 15 to 56: positions in this table only
    4915, 4920, 4925, 4935, 4940, 4945, 4960, 4980, 5035, 5040, 5045, 5055, 5060, 5080,
    5170, 5180, 5190, 5200, 5210, 5220, 5230, 5240, 5260, 5280, 5300, 5320, 5500, 5520,
    5540, 5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825,
    // 57 to 64: unused, zero
    0, 0, 0, 0, 0, 0, 0, 0,
};

} // extern "C"

namespace {

// One element: identifier, length byte and body, known to lie whole in its list.
struct Element {
    uint8_t id;
    std::span<const uint8_t> body;
};

// The element at the start of ie, whose length byte says how long its body is.
// The exported element tests get only a pointer, so the length byte is the
// bound of what they may read.
Element element_at(const unsigned char *ie) { return {ie[0], std::span<const uint8_t>(ie + 2, ie[1])}; }

bool body_starts_with(std::span<const uint8_t> body, std::span<const uint8_t> prefix)
{
    return body.size() >= prefix.size() && std::memcmp(body.data(), prefix.data(), prefix.size()) == 0;
}

constexpr uint8_t kAgeOui[] = {TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2};
constexpr uint8_t kAgeSubtype[] = {0x00, 0x01, 0x00, 0x00}; // 256, little-endian
constexpr size_t kAgeBodyLen = 11;                           // OUI, subtype, 32-bit age

constexpr uint8_t kMsapPrefix[] = {0x00, 0x40, 0x96, 0x18};
constexpr size_t kMsapBodyLen = 10; // prefix, byte0, 32-bit word, byte5

constexpr uint8_t kCellPowerPrefix[] = {0x00, 0x40, 0x96, 0x00};
constexpr size_t kCellPowerBodyLen = 6; // prefix, limit, one more byte

constexpr uint8_t kWpaPrefix[] = {0x00, 0x50, 0xF2, 0x01};

} // namespace

extern "C" {

NORWIX_API int is_tavo_age_ie(const unsigned char *ie, int *age)
{
    // An element shorter than the 11 body bytes the test reads does not match.
    const Element e = element_at(ie);
    if (e.body.size() < kAgeBodyLen || !body_starts_with(e.body, kAgeOui) ||
        std::memcmp(e.body.data() + 3, kAgeSubtype, sizeof kAgeSubtype) != 0)
        return 0;
    *age = static_cast<int>(load_le32(e.body.data() + 7));
    return 1;
}

NORWIX_API int is_msap_ie(const unsigned char *ie, bss_info *info)
{
    // The test reads body bytes up to 9; a shorter element does not match.
    const Element e = element_at(ie);
    if (e.body.size() < kMsapBodyLen || !body_starts_with(e.body, kMsapPrefix))
        return 0;
    info->msap_enabled = 1;
    info->msap_byte0 = e.body[4];
    info->msap_word = load_le32(e.body.data() + 5);
    info->msap_byte5 = e.body[9];
    return 1;
}

NORWIX_API void decode_cell_power_ie(const unsigned char *ie, bss_info *info)
{
    const Element e = element_at(ie);
    if (e.body.size() >= kCellPowerBodyLen && body_starts_with(e.body, kCellPowerPrefix))
        info->cell_power_limit = static_cast<int8_t>(e.body[4]);
}

NORWIX_API void print_and_scan_ies(const unsigned char *ie, int ielen, bss_info *info, int *age)
{
    if (ie == nullptr || ielen < 2)
        return;
    std::span<const uint8_t> rest(ie, static_cast<size_t>(ielen));
    // The walk ends at the first element that does not fit in what remains.
    while (rest.size() >= 2 && size_t{2} + rest[1] <= rest.size()) {
        const unsigned char *elem = rest.data();
        const Element e = element_at(elem);
        switch (e.id) {
        case WLAN_EID_VENDOR_SPECIFIC:
            // First match wins: an age element is never tried as MSAP or WPA.
            if (is_tavo_age_ie(elem, age)) {
                *age = static_cast<int>(static_cast<uint32_t>(*age) * 10u); // units of 10 ms
            } else if (is_msap_ie(elem, info)) {
                log_detail(kTagOsal, "Found MSAP ENABLED AP");
            } else if (body_starts_with(e.body, kWpaPrefix)) {
                info->wpa_or_open = 1;
            }
            break;
        case WLAN_EID_RSN:
            info->wpa_or_open = 1;
            break;
        case WLAN_EID_CELL_POWER: {
            // Body bytes beyond the element are shown as 00, never read.
            uint8_t shown[kCellPowerBodyLen] = {};
            std::memcpy(shown, e.body.data(), std::min(e.body.size(), sizeof shown));
            log_error(kTagOsal, "Found CELL_POWER_INFO_IE %02x %02x %02x %02x %02x %02x %02x",
                      static_cast<unsigned>(e.body.size()), shown[0], shown[1], shown[2], shown[3], shown[4],
                      shown[5]);
            decode_cell_power_ie(elem, info);
            break;
        }
        default:
            break;
        }
        rest = rest.subspan(2 + e.body.size());
    }
}

NORWIX_API int GetChanIndex(int freq)
{
    for (int i = 0; i < NUM_FREQ_BANDS; i++)
        if (freq_bands[i] == freq)
            return i + 1;
    return -1;
}

NORWIX_API void mac_addr_n2a(char *buf, const unsigned char *addr)
{
    std::snprintf(buf, 18, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

NORWIX_API char *wipsiw_convert_ssid_to_string(const unsigned char *ssid, uint8_t len, char *out)
{
    const size_t n = len > 32 ? 32 : len;
    if (n > 0)
        std::memcpy(out, ssid, n);
    out[n] = '\0';
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c > 0x7E)
            out[i] = '_';
    }
    return out;
}

} // extern "C"
