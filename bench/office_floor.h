// Realistic scan results for the benchmarks that run against the simulated
// kernel: access points of an office floor as nl80211 reports them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "korvi_os_api.h"
#include "nl80211.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "sim.h"

namespace bench {

using sim::nl80211::Bss;
using sim::nl80211::Bytes;

// What a 2.4 GHz access point of an office floor beacons: SSID, rates,
// DS parameter set, TIM, country, ERP, RSN, extended rates, HT capabilities
// and operation, extended capabilities, WMM and WPS; with_cell_power adds a
// cell power element.
inline Bytes beacon_elements(const std::string &ssid, uint8_t channel, bool with_cell_power)
{
    using sim::nl80211::element;
    Bytes ies = sim::nl80211::elements({
        sim::nl80211::ssid_element(ssid),
        element(1, {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}), // supported rates
        element(3, {channel}),                                       // DS parameter set
        element(5, {0x00, 0x01, 0x00, 0x00}),                        // TIM
        element(7, {'D', 'E', ' ', 0x01, 0x0d, 0x14}),               // country
        element(42, {0x00}),                                         // ERP
        element(48, {0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00,
                     0x0f, 0xac, 0x02, 0x0c, 0x00}),             // RSN, CCMP, PSK
        element(50, {0x30, 0x48, 0x60, 0x6c}),                       // extended supported rates
        element(45, std::vector<uint8_t>(26, 0x00)),                 // HT capabilities
        element(61, std::vector<uint8_t>(22, 0x00)),                 // HT operation
        element(127, {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}), // extended capabilities
        element(221, {0x00, 0x50, 0xf2, 0x02, 0x01, 0x01, 0x80, 0x00, 0x03, 0xa4, 0x00, 0x00, 0x27, 0xa4, 0x00,
                      0x00, 0x42, 0x43, 0x5e, 0x00, 0x62, 0x32, 0x2f, 0x00}), // WMM parameters
        element(221, {0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02}), // WPS
    });
    if (with_cell_power) {
        const Bytes cpl = element(150, {0x00, 0x40, 0x96, 0x00, 0xec, 0x00});
        ies.insert(ies.end(), cpl.begin(), cpl.end());
    }
    return ies;
}

struct FloorShape {
    // Only the first BSS message carries a BSSID; the others are passed over
    // by the handler, and the one AP keeps the cached result fresh.
    bool only_first_with_bssid = false;
    bool with_cell_power = false;
};

// n APs spread over the 13 channels, each heard a little longer ago than the
// one before (at most 10 s, so that the scanner tracks every age), with TSFs
// from tsf_base on.
inline std::vector<Bss> office_floor(int n, FloorShape shape, uint64_t tsf_base)
{
    std::vector<Bss> out;
    for (int i = 0; i < n; i++) {
        char mac[24];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", unsigned(i / 256 % 256), unsigned(i % 256));
        const int channel = i % 13 + 1;
        Bss b = sim::nl80211::ap(mac, static_cast<uint32_t>(freq_bands24[channel - 1]), -4000 - 10 * (i % 500), "");
        b.tsf = tsf_base + static_cast<uint64_t>(i);
        b.capability = 0x0411; // ESS, Privacy, ShortSlotTime
        b.seen_ms_ago = static_cast<uint32_t>(10 * (i % 1000));
        char ssid[24];
        std::snprintf(ssid, sizeof ssid, "office-%02d", i);
        b.ies = beacon_elements(ssid, static_cast<uint8_t>(channel), shape.with_cell_power);
        if (shape.only_first_with_bssid && i > 0)
            b.bssid.reset();
        out.push_back(std::move(b));
    }
    return out;
}

} // namespace bench
