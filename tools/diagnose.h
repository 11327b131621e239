// Turns the library's log messages of a failed request into the one line the
// tool prints: the library reports its failures in its log (the texts are
// fixed), while its entry points only return null or a code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norwix_tool {

struct LogMessage {
    int prio;
    std::string tag;
    std::string text;
};

enum class Job { Scan, Range, WextScan };

// The cause of a failure named by the messages, most basic cause first;
// nothing when no message explains it.
std::optional<std::string> diagnose(Job job, const std::vector<LogMessage> &messages);

} // namespace norwix_tool
