// Element scanner: the walk over a BSS's information elements and the tests
// of the elements it recognises, which fill the BSS descriptor.
#include <algorithm>
#include <climits>
#include <cstring>
#include <span>

#include "bytes.h"
#include "log.h"
#include "nl80211_scan.h"

using namespace norwix;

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

// Vendor elements: the OUI and type bytes that start the body, the body
// length the element's test reads, and what a match does. An element shorter
// than its test reads is not that element.
constexpr uint8_t kAgePrefix[] = {TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2, 0x00, 0x01, 0x00, 0x00};
constexpr size_t kAgeBodyLen = 11; // OUI, subtype 256 (little-endian), 32-bit age
constexpr uint8_t kMsapPrefix[] = {0x00, 0x40, 0x96, 0x18};
constexpr size_t kMsapBodyLen = 10; // OUI, type, byte0, 32-bit word, byte5
constexpr uint8_t kWpaPrefix[] = {0x00, 0x50, 0xF2, 0x01};
constexpr size_t kWpaBodyLen = 4;

constexpr uint8_t kCellPowerPrefix[] = {0x00, 0x40, 0x96, 0x00};
constexpr size_t kCellPowerBodyLen = 6; // prefix, limit, one more byte

struct VendorElement {
    std::span<const uint8_t> prefix;
    size_t min_body_len;
    // Called on a match with the element (its identifier byte).
    void (*take)(const unsigned char *ie, bss_info *info, int *age);
};

// The age element's value is in units of 10 ms. A value whose milliseconds
// do not fit in the age is the oldest age there is, never a wrapped-around
// young one.
void take_age(const unsigned char *ie, bss_info *, int *age)
{
    int units = 0;
    is_tavo_age_ie(ie, &units);
    *age = static_cast<int>(std::min<uint64_t>(uint64_t{static_cast<uint32_t>(units)} * 10u, INT32_MAX));
}

void take_msap(const unsigned char *ie, bss_info *info, int *)
{
    is_msap_ie(ie, info);
    if (details_enabled())
        log_detail(kTagOsal, "Found MSAP ENABLED AP");
}

void take_wpa(const unsigned char *, bss_info *info, int *) { info->wpa_or_open = 1; }

// In the order they are tried; the first that matches wins, so an age
// element is never taken for an MSAP or WPA element.
const VendorElement kVendorElements[] = {
    {kAgePrefix, kAgeBodyLen, take_age},
    {kMsapPrefix, kMsapBodyLen, take_msap},
    {kWpaPrefix, kWpaBodyLen, take_wpa},
};

void scan_vendor_element(const unsigned char *ie, bss_info *info, int *age)
{
    const Element e = element_at(ie);
    for (const VendorElement &v : kVendorElements) {
        if (e.body.size() >= v.min_body_len && body_starts_with(e.body, v.prefix)) {
            v.take(ie, info, age);
            return;
        }
    }
}

void log_cell_power(const Element &e)
{
    // Body bytes beyond the element are shown as 00, never read.
    uint8_t shown[kCellPowerBodyLen] = {};
    std::memcpy(shown, e.body.data(), std::min(e.body.size(), sizeof shown));
    log_error(kTagOsal, "Found CELL_POWER_INFO_IE %02x %02x %02x %02x %02x %02x %02x",
              static_cast<unsigned>(e.body.size()), shown[0], shown[1], shown[2], shown[3], shown[4], shown[5]);
}

} // namespace

extern "C" {

NORWIX_API int is_tavo_age_ie(const unsigned char *ie, int *age)
{
    const Element e = element_at(ie);
    if (e.body.size() < kAgeBodyLen || !body_starts_with(e.body, kAgePrefix))
        return 0;
    *age = static_cast<int>(load_le32(e.body.data() + 7));
    return 1;
}

NORWIX_API int is_msap_ie(const unsigned char *ie, bss_info *info)
{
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
            scan_vendor_element(elem, info, age);
            break;
        case WLAN_EID_RSN:
            info->wpa_or_open = 1;
            break;
        case WLAN_EID_CELL_POWER:
            log_cell_power(e);
            decode_cell_power_ie(elem, info);
            break;
        default:
            break;
        }
        rest = rest.subspan(2 + e.body.size());
    }
}

} // extern "C"
