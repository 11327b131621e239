// The command-line tool `norwix`: a host of libnorwix for the bench. Its body
// is a library so that tests can run it in-process against the simulated
// kernel.
#pragma once

#include <functional>
#include <string>

namespace norwix_tool {

enum class IfState { Up, Down, Absent, Unknown };

// What the tool needs from the system besides the library; tests bring their own.
struct Platform {
    std::function<IfState(const std::string &name)> interface_state;
    // Whether the process may trigger a scan (CAP_NET_ADMIN).
    std::function<bool()> can_trigger_scan;
    // Milliseconds since boot, suspend included (CLOCK_BOOTTIME): no age the
    // kernel reports can be older.
    std::function<long long()> uptime_ms;
    bool stderr_is_terminal = false;
};

Platform system_platform();

// Exit status: 0 done, 1 failed (one line on stderr says why), 2 bad arguments.
int run(int argc, char **argv, const Platform &platform);

} // namespace norwix_tool
