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
    // True when the process already runs with the tool's host configuration
    // (it restarted itself to have the host OS-API library load it).
    bool conf_loaded = false;
    // Restarts the program so that the host OS-API library loads these
    // key=value lines on top of KORVI_CONF_FILE. Returns only on failure,
    // with the reason in err.
    std::function<void(const std::string &conf_lines, std::string *err)> restart_with_conf;
    std::function<IfState(const std::string &name)> interface_state;
    // Whether the process may trigger a scan (CAP_NET_ADMIN).
    std::function<bool()> can_trigger_scan;
    bool stderr_is_terminal = false;
};

Platform system_platform(char **argv);

// Exit status: 0 done, 1 failed (one line on stderr says why), 2 bad arguments.
int run(int argc, char **argv, const Platform &platform);

} // namespace norwix_tool
