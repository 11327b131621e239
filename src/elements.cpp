// Element scanner: the walk over a BSS's information elements and the tests
// of the elements it recognises, which fill the BSS descriptor.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>

#include "bytes.h"
#include "log.h"
#include "nl80211_scan.h"

using namespace norwix;

namespace {

// The body of the element at ie, as long as its length byte says. The
// exported element tests get only a pointer, so the length byte is the bound
// of what they may read.
std::span<const uint8_t> body_at(const unsigned char *ie) { return {ie + 2, ie[1]}; }

// Vendor elements are told apart by their first four body bytes, OUI and
// type, read as one little-endian word and compared whole. Each test also
// needs the body length that its reads take; an element shorter than that
// is not that element.
constexpr uint32_t oui_type(uint8_t a, uint8_t b, uint8_t c, uint8_t type)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(type) << 24;
}
constexpr size_t kOuiTypeLen = 4;

// Age: OUI, then subtype 256 as a 32-bit little-endian value at body bytes
// 3-6, then the 32-bit age at 7-10.
constexpr uint32_t kAgeOuiType = oui_type(TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2, 0x00);
constexpr uint32_t kAgeSubtype = 256;
constexpr size_t kAgeBodyLen = 11;
// MSAP: OUI and type, byte0, 32-bit word, byte5.
constexpr uint32_t kMsapOuiType = oui_type(0x00, 0x40, 0x96, 0x18);
constexpr size_t kMsapBodyLen = 10;
// WPA: OUI and type alone.
constexpr uint32_t kWpaOuiType = oui_type(0x00, 0x50, 0xF2, 0x01);
constexpr size_t kWpaBodyLen = kOuiTypeLen;
// Cell power: OUI and type, the limit, one more byte.
constexpr uint32_t kCellPowerOuiType = oui_type(0x00, 0x40, 0x96, 0x00);
constexpr size_t kCellPowerBodyLen = 6;

// The word first: most vendor elements are none of these, and it tells
// them apart before any length is looked at.
bool starts_with(std::span<const uint8_t> body, uint32_t word, size_t min_len)
{
    return span_size(body) >= kOuiTypeLen && load_le32(body.data()) == word && span_size(body) >= min_len;
}

bool is_age_body(std::span<const uint8_t> body)
{
    return starts_with(body, kAgeOuiType, kAgeBodyLen) && load_le32(body.data() + 3) == kAgeSubtype;
}
bool is_msap_body(std::span<const uint8_t> body) { return starts_with(body, kMsapOuiType, kMsapBodyLen); }
bool is_wpa_body(std::span<const uint8_t> body) { return starts_with(body, kWpaOuiType, kWpaBodyLen); }
bool is_cell_power_body(std::span<const uint8_t> body)
{
    return starts_with(body, kCellPowerOuiType, kCellPowerBodyLen);
}

uint32_t age_units(std::span<const uint8_t> body) { return load_le32(body.data() + 7); }

void take_msap(std::span<const uint8_t> body, bss_info *info)
{
    info->msap_enabled = 1;
    info->msap_byte0 = body[4];
    info->msap_word = load_le32(body.data() + 5);
    info->msap_byte5 = body[9];
}

// The age element's value is in units of 10 ms. A value whose milliseconds
// do not fit in the age is the oldest age there is, never a wrapped-around
// young one.
int age_ms_from_units(uint32_t units)
{
    return static_cast<int>(std::min<uint64_t>(uint64_t{units} * 10u, INT32_MAX));
}

// Out of the walk: its stack buffer and call would otherwise cost every
// walk a stack guard and the saving of registers.
[[gnu::noinline, gnu::cold]] void log_cell_power(std::span<const uint8_t> body)
{
    // Body bytes beyond the element are shown as 00, never read.
    uint8_t shown[kCellPowerBodyLen] = {};
    std::memcpy(shown, body.data(), std::min(span_size(body), sizeof shown));
    log_error(kTagOsal, "Found CELL_POWER_INFO_IE %02x %02x %02x %02x %02x %02x %02x",
              static_cast<unsigned>(body.size()), shown[0], shown[1], shown[2], shown[3], shown[4], shown[5]);
}

void take_cell_power(std::span<const uint8_t> body, bss_info *info)
{
    if (is_cell_power_body(body))
        info->cell_power_limit = static_cast<int8_t>(body[4]);
}

// The identifiers of the elements that the walk looks at.
constexpr std::array<bool, 256> kLookedAt = [] {
    std::array<bool, 256> t{};
    t[WLAN_EID_VENDOR_SPECIFIC] = t[WLAN_EID_RSN] = t[WLAN_EID_CELL_POWER] = true;
    return t;
}();

// The walk over [p, end) in two parts, so that the common walk, which writes
// no line, is a leaf of a few registers with no frame of its own:
// walk_quietly takes every element that it can take without a line and
// stops at the first one that needs a line (a cell power element, an MSAP
// element when details are written); walk_with_lines writes that line,
// takes the element and walks on. The walk ends at the first element that
// does not fit in what remains.
//
// Positions are addresses taken as numbers: an element's length byte can
// point past the end, and no pointer is made there.
//
// The element that needs a line, or null at the end of the walk.
inline const uint8_t *walk_quietly(uintptr_t at, uintptr_t end, bss_info *info, int *age)
{
    // An element header fits up to end - 2 (nowhere when less than 2 bytes
    // remain: addresses are never that small, so this does not wrap).
    const uintptr_t last_header = end - 2;
    while (at <= last_header) {
        const auto *p = reinterpret_cast<const uint8_t *>(at);
        const uintptr_t next = at + 2 + p[1];
        if (next > end)
            break;
        // Most elements of a BSS are none of those looked at: one table
        // look-up steps over them.
        if (kLookedAt[p[0]]) {
            const std::span<const uint8_t> body = body_at(p);
            switch (p[0]) {
            case WLAN_EID_VENDOR_SPECIFIC:
                if (span_size(body) < kOuiTypeLen)
                    break;
                // Tried in this order, the first match winning: an age
                // element is never taken for an MSAP or WPA element, an
                // MSAP element never for a WPA one.
                if (is_age_body(body)) {
                    *age = age_ms_from_units(age_units(body));
                } else if (is_msap_body(body)) {
                    if (details_enabled())
                        return p;
                    take_msap(body, info);
                } else if (is_wpa_body(body)) {
                    info->wpa_or_open = 1;
                }
                break;
            case WLAN_EID_RSN:
                info->wpa_or_open = 1;
                break;
            default: // WLAN_EID_CELL_POWER: its line is written at every level
                return p;
            }
        }
        at = next;
    }
    return nullptr;
}

[[gnu::noinline, gnu::cold]] void walk_with_lines(const uint8_t *element, uintptr_t end, bss_info *info, int *age)
{
    do {
        const std::span<const uint8_t> body = body_at(element);
        if (element[0] == WLAN_EID_CELL_POWER) {
            log_cell_power(body);
            take_cell_power(body, info);
        } else {
            take_msap(body, info);
            log_detail(kTagOsal, "Found MSAP ENABLED AP");
        }
        element = walk_quietly(reinterpret_cast<uintptr_t>(body.data() + body.size()), end, info, age);
    } while (element != nullptr);
}

} // namespace

extern "C" {

NORWIX_API int is_tavo_age_ie(const unsigned char *ie, int *age)
{
    const std::span<const uint8_t> body = body_at(ie);
    if (!is_age_body(body))
        return 0;
    *age = static_cast<int>(age_units(body));
    return 1;
}

NORWIX_API int is_msap_ie(const unsigned char *ie, bss_info *info)
{
    const std::span<const uint8_t> body = body_at(ie);
    if (!is_msap_body(body))
        return 0;
    take_msap(body, info);
    return 1;
}

NORWIX_API void decode_cell_power_ie(const unsigned char *ie, bss_info *info) { take_cell_power(body_at(ie), info); }

NORWIX_API void print_and_scan_ies(const unsigned char *ie, int ielen, bss_info *info, int *age)
{
    if (ie == nullptr || ielen < 2)
        return;
    const auto from = reinterpret_cast<uintptr_t>(ie);
    const uintptr_t end = from + static_cast<size_t>(ielen);
    if (const uint8_t *element = walk_quietly(from, end, info, age))
        walk_with_lines(element, end, info, age);
}

} // extern "C"
