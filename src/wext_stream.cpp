// The SIOCGIWSCAN event stream, as Linux 6.1 writes it (net/wireless/scan.c:
// ieee80211_scan_results, ieee80211_bss, ieee80211_scan_add_ies; the event
// writers iwe_stream_add_event, _add_point and _add_value of
// net/wireless/wext-core.c; the layout of include/uapi/linux/wireless.h).
//
// The rules, in the order the kernel follows them:
//
// Layout. Every event starts with its length and command, two 16-bit
// words in the machine's byte order, padded to the alignment of union
// iwreq_data: 8 bytes for a 64-bit process (IW_EV_LCP_LEN), 4 for a
// 32-bit one (the kernel's compat layout is the 32-bit one). A fixed event
// (an address, a frequency, a quality, a mode) has its payload right after
// that head. A point event (ESSID, encode, custom text, generic element)
// has the point's length and flags (16 bits each) right after the head,
// then padding to IW_EV_POINT_LEN (64-bit: 16, 32-bit: 8), then the data.
// Events are not padded at their end: the next one starts right after.
// The padding bytes are zero: the kernel writes into a zeroed buffer and
// never writes them.
//
// Bound. An event is written only when it ends strictly before the end of
// the buffer (stream + len < end); one that does not fit fails the whole
// answer with E2BIG, so SIOCGIWSCAN returns no data at all. Before each BSS
// the list stops with E2BIG when no more than IW_EV_ADDR_LEN bytes are
// left (the kernel's own, 24 on a 64-bit kernel, whatever the process).
//
// One BSS, in this order:
//  1. SIOCGIWAP: sockaddr, family ARPHRD_ETHER (1), the BSSID.
//  2. SIOCGIWFREQ: m = the channel of the centre frequency, e = 0.
//  3. SIOCGIWFREQ: m = the centre frequency in MHz, e = 6.
//  4. IWEVQUAL, unless the radio reports no signal: updated = LEVEL_UPDATED
//     | QUAL_UPDATED | NOISE_INVALID; in mBm (| IW_QUAL_DBM) level = signal
//     / 100 (as an 8-bit value), qual = that dBm clamped to -110..-40, plus
//     110; unspecified: level = qual = the signal (0..100). Noise 0.
//  5. SIOCGIWENCODE, a point of no data: flags IW_ENCODE_ENABLED |
//     IW_ENCODE_NOKEY when the capability has Privacy, else
//     IW_ENCODE_DISABLED.
//  6. The elements, in their order, while one's length fits in what is left
//     (the first that does not ends this walk, not the stream):
//     - SSID (0) and Mesh ID (114): SIOCGIWESSID, flags 1, the body;
//     - Mesh Configuration (113) of exactly 7 bytes: seven IWEVCUSTOM texts
//       ("Mesh Network Path Selection Protocol ID: 0x%02X", ...); any
//       length marks the BSS as a mesh;
//     - Supported Rates (1) and Extended Supported Rates (50): one
//       SIOCGIWRATE event per element whose payload is one iw_param per
//       rate ((byte & 0x7f) * 500000 bit/s), the head written after each
//       rate. An element of no rates still moves the stream on by a head
//       of zero bytes that no event claims.
//  7. SIOCGIWMODE when the capability has ESS or IBSS, or the BSS is a
//     mesh: IW_MODE_MESH, else MASTER for ESS, else ADHOC.
//  8. IWEVCUSTOM "tsf=%016llx" with the elements' TSF.
//  9. IWEVCUSTOM " Last beacon: %ums ago" (with its leading space).
// 10. IWEVGENIE: all the elements as they came, in pieces of less than
//     IW_GENERIC_IE_MAX (1024) bytes cut at element boundaries when they
//     are longer than that.
#include "wext_stream.h"

#include <linux/wireless.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wrapping.h"

namespace norwix {

namespace {

constexpr size_t kHeadLen = IW_EV_LCP_LEN;
constexpr size_t kPointLen = IW_EV_POINT_LEN;
constexpr size_t kKernelAddrEventLen = 24; // IW_EV_ADDR_LEN of a 64-bit kernel
static_assert(sizeof(void *) != 8 || (kHeadLen == 8 && kPointLen == 16 && IW_EV_ADDR_LEN == kKernelAddrEventLen));
static_assert(sizeof(void *) != 4 || (kHeadLen == 4 && kPointLen == 8));
static_assert(sizeof(iw_freq) == 8 && sizeof(iw_quality) == 4 && sizeof(iw_param) == 8 && sizeof(sockaddr) == 16);

constexpr uint16_t kArphrdEther = 1;
constexpr uint16_t kCapabilityEss = 1 << 0;
constexpr uint16_t kCapabilityIbss = 1 << 1;
constexpr uint16_t kCapabilityPrivacy = 1 << 4;
constexpr uint8_t kEidSsid = 0;
constexpr uint8_t kEidSupportedRates = 1;
constexpr uint8_t kEidExtSupportedRates = 50;
constexpr uint8_t kEidMeshConfig = 113;
constexpr uint8_t kEidMeshId = 114;
constexpr size_t kMeshConfigLen = 7; // struct ieee80211_meshconf_ie

void put16(uint8_t *at, uint16_t v) { std::memcpy(at, &v, sizeof v); }

} // namespace

int kernelChannelOfFrequency(uint32_t mhz)
{
    if (mhz == 2484)
        return 14;
    // The kernel's u32 differences wrap below 2407, 5000 and 5950 MHz.
    if (mhz < 2484)
        return static_cast<int>(wrapping_sub(mhz, 2407u) / 5);
    if (mhz >= 4910 && mhz <= 4980)
        return static_cast<int>((mhz - 4000) / 5);
    if (mhz < 5925)
        return static_cast<int>(wrapping_sub(mhz, 5000u) / 5);
    if (mhz == 5935)
        return 2;
    if (mhz <= 45000)
        return static_cast<int>(wrapping_sub(mhz, 5950u) / 5);
    if (mhz >= 58320 && mhz <= 70200)
        return static_cast<int>((mhz - 56160) / 2160);
    return 0;
}

WextStream::WextStream(std::span<uint8_t> buf) : buf_(buf.data()), cap_(buf.size()) { std::memset(buf_, 0, cap_); }

bool WextStream::event(uint16_t cmd, const void *payload, size_t payload_len)
{
    const size_t len = kHeadLen + payload_len;
    if (!(pos_ + len < cap_))
        return false;
    uint8_t *at = buf_ + pos_;
    put16(at, static_cast<uint16_t>(len));
    put16(at + 2, cmd);
    std::memcpy(at + kHeadLen, payload, payload_len);
    pos_ += len;
    return true;
}

bool WextStream::point(uint16_t cmd, uint16_t flags, const void *data, uint16_t length)
{
    const size_t len = kPointLen + length;
    if (!(pos_ + len < cap_))
        return false;
    uint8_t *at = buf_ + pos_;
    put16(at, static_cast<uint16_t>(len));
    put16(at + 2, cmd);
    put16(at + kHeadLen, length);
    put16(at + kHeadLen + 2, flags);
    if (length > 0)
        std::memcpy(at + kPointLen, data, length);
    pos_ += len;
    return true;
}

bool WextStream::text(const char *text)
{
    return point(IWEVCUSTOM, 0, text, static_cast<uint16_t>(std::strlen(text)));
}

bool WextStream::rates(std::span<const uint8_t> body)
{
    // The head goes first and is rewritten after every rate; the values
    // follow it, each checked against the end on its own.
    const size_t event = pos_;
    size_t value = event + kHeadLen;
    for (const uint8_t rate : body) {
        iw_param p{};
        p.value = (rate & 0x7f) * 500000;
        if (!(value + sizeof p < cap_))
            return false;
        std::memcpy(buf_ + value, &p, sizeof p);
        value += sizeof p;
        put16(buf_ + event, static_cast<uint16_t>(value - event));
        put16(buf_ + event + 2, SIOCGIWRATE);
    }
    pos_ = value;
    return true;
}

bool WextStream::elements(std::span<const uint8_t> ies)
{
    // Cut at element boundaries into pieces shorter than IW_GENERIC_IE_MAX
    // while more than that is left. Every length read here lies within the
    // first IW_GENERIC_IE_MAX bytes of what is left, so inside the elements.
    const uint8_t *pos = ies.data();
    const uint8_t *const end = pos + ies.size();
    while (end - pos > IW_GENERIC_IE_MAX) {
        const uint8_t *next = pos + 2 + pos[1];
        while (next + 2 + next[1] - pos < IW_GENERIC_IE_MAX)
            next = next + 2 + next[1];
        if (!point(IWEVGENIE, 0, pos, static_cast<uint16_t>(next - pos)))
            return false;
        pos = next;
    }
    if (end > pos)
        return point(IWEVGENIE, 0, pos, static_cast<uint16_t>(end - pos));
    return true;
}

bool WextStream::add(const WextBss &bss)
{
    // (After a BSS that did not fit, the stream may stand past the end.)
    if (pos_ >= cap_ || cap_ - pos_ <= kKernelAddrEventLen)
        return false;

    sockaddr ap{};
    ap.sa_family = kArphrdEther;
    std::memcpy(ap.sa_data, bss.bssid, sizeof bss.bssid);
    if (!event(SIOCGIWAP, &ap, sizeof ap))
        return false;

    iw_freq freq{};
    freq.m = kernelChannelOfFrequency(bss.center_freq);
    if (!event(SIOCGIWFREQ, &freq, sizeof freq))
        return false;
    freq.m = static_cast<int32_t>(bss.center_freq);
    freq.e = 6;
    if (!event(SIOCGIWFREQ, &freq, sizeof freq))
        return false;

    if (bss.signal_type != SignalType::None) {
        iw_quality q{};
        q.updated = IW_QUAL_LEVEL_UPDATED | IW_QUAL_NOISE_INVALID | IW_QUAL_QUAL_UPDATED;
        if (bss.signal_type == SignalType::Mbm) {
            const int dbm = bss.signal / 100;
            q.level = static_cast<uint8_t>(dbm);
            q.updated |= IW_QUAL_DBM;
            q.qual = static_cast<uint8_t>(std::clamp(dbm, -110, -40) + 110);
        } else {
            q.level = static_cast<uint8_t>(bss.signal);
            q.qual = static_cast<uint8_t>(bss.signal);
        }
        if (!event(IWEVQUAL, &q, sizeof q))
            return false;
    }

    const uint16_t encode =
        (bss.capability & kCapabilityPrivacy) != 0 ? IW_ENCODE_ENABLED | IW_ENCODE_NOKEY : IW_ENCODE_DISABLED;
    if (!point(SIOCGIWENCODE, encode, nullptr, 0))
        return false;

    bool mesh = false;
    char line[50];
    std::span<const uint8_t> rest = bss.ies;
    for (size_t left = rest.size(); left >= 2; left = rest.size()) {
        const uint8_t id = rest[0];
        const size_t len = rest[1];
        if (len > left - 2)
            break;
        const std::span<const uint8_t> body = rest.subspan(2, len);
        switch (id) {
        case kEidSsid:
        case kEidMeshId:
            if (!point(SIOCGIWESSID, 1, body.data(), static_cast<uint16_t>(len)))
                return false;
            break;
        case kEidMeshConfig: {
            mesh = true;
            if (len != kMeshConfigLen)
                break;
            static constexpr const char *kMeshTexts[kMeshConfigLen] = {
                "Mesh Network Path Selection Protocol ID: 0x%02X",
                "Path Selection Metric ID: 0x%02X",
                "Congestion Control Mode ID: 0x%02X",
                "Synchronization ID: 0x%02X",
                "Authentication ID: 0x%02X",
                "Formation Info: 0x%02X",
                "Capabilities: 0x%02X",
            };
            for (size_t i = 0; i < kMeshConfigLen; i++) {
                std::snprintf(line, sizeof line, kMeshTexts[i], body[i]);
                if (!text(line))
                    return false;
            }
            break;
        }
        case kEidSupportedRates:
        case kEidExtSupportedRates:
            if (!rates(body))
                return false;
            break;
        default:
            break;
        }
        rest = rest.subspan(2 + len);
    }

    if ((bss.capability & (kCapabilityEss | kCapabilityIbss)) != 0 || mesh) {
        const uint32_t mode = mesh                                      ? IW_MODE_MESH
                              : (bss.capability & kCapabilityEss) != 0 ? IW_MODE_MASTER
                                                                       : IW_MODE_ADHOC;
        if (!event(SIOCGIWMODE, &mode, sizeof mode))
            return false;
    }

    std::snprintf(line, sizeof line, "tsf=%016llx", static_cast<unsigned long long>(bss.tsf));
    if (!text(line))
        return false;
    std::snprintf(line, sizeof line, " Last beacon: %ums ago", bss.seen_ms_ago);
    if (!text(line))
        return false;
    return elements(bss.ies);
}

} // namespace norwix
