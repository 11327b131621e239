// The driver channel that range and wext-scan use: opened through the
// library's service start, and the line that says why a job on it failed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "cli.h"
#include "diagnose.h"

namespace norwix_tool {

class DriverChannel {
public:
    DriverChannel() = default;
    DriverChannel(const DriverChannel &) = delete;
    DriverChannel &operator=(const DriverChannel &) = delete;
    // Opened, or the reason why not.
    std::optional<std::string> open(const Options &o, const Platform &p, Job job);
    ~DriverChannel();

private:
    bool open_ = false;
};

// The line for a job on the channel that failed: the library's messages
// explain it (else fallback), with what the interface adds to it; when the
// interface is down, besides bringing it up, down_way_out (if any).
std::string channel_failure(const Options &o, const Platform &p, Job job, const std::vector<LogMessage> &messages,
                            const std::string &fallback, const std::string &down_way_out = "");

} // namespace norwix_tool
