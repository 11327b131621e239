// The kernel's own list of BSSs on an interface, counted by a scan-result
// dump of the tool's own: what the passive scan record leaves out is the
// difference.
#pragma once

#include <optional>
#include <string>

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

} // namespace norwix_tool
