// What the tool asks nl80211 itself: the kernel's own list of BSSs on an
// interface, counted by a scan-result dump of the tool's own (what the
// passive scan record leaves out is the difference), and the kernel's
// station interfaces.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norwix_tool {

struct KernelBssCount {
    unsigned total = 0;
    // Above 2498 MHz: the record takes the 2.4 GHz band only.
    unsigned above_2_4_ghz = 0;
};

// Highest frequency of the band the record takes, in MHz.
inline constexpr unsigned kRecordBandTopMhz = 2498;

// Counts the BSSs of an nl80211 scan-result dump on ifname, as the library
// reads them (a message with a BSS and its BSSID); nothing when the dump
// fails.
std::optional<KernelBssCount> count_kernel_bss(const std::string &ifname);

// Names of the interfaces nl80211 has in station mode (an interface dump);
// empty when there is none or nl80211 does not answer.
std::vector<std::string> nl80211_station_interfaces();

} // namespace norwix_tool
