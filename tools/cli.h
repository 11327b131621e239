// The command-line tool `norwix`: a host of libnorwix for the bench. Its body
// is a library so that tests can run it in-process against the simulated
// kernel.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace norwix_tool {

enum class IfState { Up, Down, Absent, Unknown };

struct WirelessInterface {
    std::string name;
    bool nl80211_station = false;
};

// What the tool needs from the system besides the library; tests bring their own.
struct Platform {
    std::function<IfState(const std::string &name)> interface_state;
    // The wireless interfaces there are, each with whether nl80211 has it in
    // station mode (the hint for a missing wlan0 names one of those).
    std::function<std::vector<WirelessInterface>()> wireless_interfaces;
    // Whether the process may trigger a scan (CAP_NET_ADMIN).
    std::function<bool()> can_trigger_scan;
    // Milliseconds since boot, suspend included (CLOCK_BOOTTIME): no age the
    // kernel reports can be older.
    std::function<long long()> uptime_ms;
    bool stderr_is_terminal = false;
    // Where the output goes.
    std::FILE *out = stdout;
};

Platform system_platform();

// Makes sure descriptors 0 to 2 are taken before the library opens any, so
// that none of its sockets becomes stdout: a closed one is held by
// /dev/null opened read-only, where output fails as it would have.
void hold_standard_descriptors();

// Exit status: 0 done, 1 failed (one line on stderr says why), 2 bad arguments.
int run(int argc, char **argv, const Platform &platform);

} // namespace norwix_tool
