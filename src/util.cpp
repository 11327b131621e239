// Utilities of the nl80211 scanner: the frequency tables and the channel
// lookup, and the MAC address and SSID texts.
#include <cstdio>
#include <cstring>

#include "nl80211_scan.h"
#include "wrapping.h"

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

NORWIX_API int GetChanIndex(int freq)
{
    // Channels 1 to 13 lie every 5 MHz from 2412, at the table's first
    // entries: their index is computed, the same as the table's.
    const unsigned from_first = norwix::wrapping_sub(static_cast<unsigned>(freq), 2412u);
    if (from_first <= 60 && from_first % 5 == 0)
        return static_cast<int>(from_first / 5) + 1;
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
