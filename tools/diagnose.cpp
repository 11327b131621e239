#include "diagnose.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace norwix_tool {

namespace {

enum class Arg {
    None,  // the line as it stands
    Errno, // the number after the marker is an errno value: its text goes in %s
    Value, // the number after the marker goes in %s as it stands
};

// One row of the table. For Errno and Value the marker must end right where the number starts,
// trailing space included, because parsing begins at the next character. Their line is a printf
// format, so a literal percent sign in it would have to be doubled; with None it is shown
// unformatted.
struct Cause {
    Job job;
    const char *marker; // a part of the library's message
    Arg arg;
    const char *line;   // with one %s when arg is not None
};

// In order of precedence: a row earlier in the table names a cause of what
// later rows describe (no nl80211 family, hence no dump).
constexpr Cause kCauses[] = {
    {Job::Scan, "nl80211 not found.", Arg::None, "nl80211 is not available on this kernel"},
    {Job::Scan, "Failed to connect to generic netlink.", Arg::None, "cannot connect to generic netlink"},
    {Job::Scan, "Failed to allocate netlink socket.", Arg::None, "libnl could not allocate a socket"},
    {Job::Scan, "Failed to allocate memory", Arg::None, "libnl could not allocate its callbacks"},
    {Job::Scan, "Error in Allocating Cache", Arg::None, "cannot read the generic netlink families (controller cache)"},
    {Job::Scan, "Cannot join the \"scan\" group of nl80211", Arg::None,
     "nl80211 has no \"scan\" multicast group: the end of a scan could not be heard"},
    {Job::Scan, "Trigger Scan refused. Error ", Arg::Errno, "the kernel refused to start the scan: %s"},
    {Job::Scan, "No results from the Scan!! Timeout", Arg::None,
     "the scan did not end: no scan event from nl80211 within 10 s"},
    {Job::Scan, "No results from the Scan!! Error ", Arg::Errno, "waiting for the scan's end failed: %s"},
    {Job::Scan, "Failed to get Valid messages on Netlink. Err ", Arg::Value,
     "receiving the scan events failed (libnl error %s)"},
    {Job::Scan, "Dump Error Handler called with error ", Arg::Value,
     "the kernel refused to list its scan results (error %s)"},
    {Job::Scan, "Scan failed: ", Arg::None, "the passive scan failed: no memory for the record"},

    {Job::Range, "invalid ioctlSock", Arg::None, "the driver channel is not open: set wifi.interface"},
    {Job::Range, "WipsOpen: socket(ioctlSock) returned: ", Arg::Errno, "cannot open the driver channel: %s"},
    {Job::Range, "WipsOpen: socket(netlinkSock) returned: ", Arg::Errno, "cannot open the driver channel: %s"},
    {Job::Range, "WipsOpen: bind(netlinkSock) returned: ", Arg::Errno, "cannot open the driver channel: %s"},
    {Job::Range, "initiateRtsCtsScan: flushEvents returned ", Arg::None,
     "cannot read the driver's events (rtnetlink socket)"},
    {Job::Range, "initiateRtsCtsScan: ioctl(SET_INNAV) returned ", Arg::Errno,
     "the driver refused the ranging request (SET_INNAV: %s)"},
    {Job::Range, "returned INNAV_MEAS_FAILED", Arg::None, "the driver reported that the measurement failed"},
    {Job::Range, "returned INNAV_MEAS_INVALID_MODE", Arg::None,
     "the driver is in AP, IBSS or BTAMP mode and cannot range"},
    {Job::Range, "waitForEvent: select timed-out", Arg::None,
     "the driver sent no measurement-complete event within 2 s"},
    {Job::Range, "time expired and desired event never came", Arg::None,
     "the driver sent no measurement-complete event within 2 s"},
    {Job::Range, "waitForEvent: no event 201 within ", Arg::None,
     "the driver sent no measurement-complete event within 12 s, only other traffic"},
    {Job::Range, "waitForEvent: select returned ", Arg::Errno, "waiting for the driver's event failed: %s"},
    {Job::Range, "waitForEvent: recvfrom returned ", Arg::Errno, "waiting for the driver's event failed: %s"},
    {Job::Range, "readRtsCtsScanResults: ioctl(GET_MEASURE) returned: ", Arg::Errno,
     "reading the ranging response failed (GET_MEASURE: %s)"},
    {Job::Range, "number of measurements is ", Arg::None, "the driver's ranging response is invalid"},
    {Job::Range, "bytes the driver wrote", Arg::None, "the driver's ranging response is shorter than it claims"},
    {Job::Range, "WipsScan: unpackRtsCtsScanResults() returned", Arg::None,
     "the driver's ranging response does not fit its buffer"},
    {Job::Range, "IWSS: MALLOC error wips_report_rts_cts_meas", Arg::None, "no memory for the ranging report"},

    {Job::WextScan, "invalid ioctlSock", Arg::None, "the driver channel is not open: set wifi.interface"},
    {Job::WextScan, "WipsOpen: socket(ioctlSock) returned: ", Arg::Errno, "cannot open the driver channel: %s"},
    {Job::WextScan, "WipsOpen: socket(netlinkSock) returned: ", Arg::Errno, "cannot open the driver channel: %s"},
    {Job::WextScan, "WipsOpen: bind(netlinkSock) returned: ", Arg::Errno, "cannot open the driver channel: %s"},
    {Job::WextScan, "flushEvents returned ", Arg::None, "cannot read the driver's events (rtnetlink socket)"},
    {Job::WextScan, "issueSIWSCAN: ioctl(SIOCSIWSCAN) returned ", Arg::Errno,
     "the driver refused the scan (SIOCSIWSCAN: %s)"},
    {Job::WextScan, "issueSIWPRIV: ioctl(SIOCSIWPRIV) returned ", Arg::Errno,
     "the driver refused the combined-scan command (SIOCSIWPRIV: %s)"},
    {Job::WextScan, "waitForEvent: no event 202 within ", Arg::None,
     "the driver sent no scan-complete event within 15 s"},
    {Job::WextScan, "waitForEvent: select returned ", Arg::Errno, "waiting for the driver's event failed: %s"},
    {Job::WextScan, "waitForEvent: recvfrom returned ", Arg::Errno, "waiting for the driver's event failed: %s"},
    {Job::WextScan, "WipsScan: ioctl(SIOCGIWSCAN) returned ", Arg::Errno,
     "reading the scan data failed (SIOCGIWSCAN: %s)"},
    {Job::WextScan, "readPassiveScanResults: exceeded retry count", Arg::None,
     "the driver had no scan data ready after 10 tries"},
    {Job::WextScan, "data size larger than sizeof(gRxBuf)", Arg::None,
     "the driver's scan data is larger than 65534 bytes"},
};

// The text must contain the row's marker, which diagnose() has checked: the position found is used
// without a test for npos.
std::string fill(const Cause &c, std::string_view text)
{
    if (c.arg == Arg::None)
        return c.line;
    // The offset just past the marker's first occurrence. For "Trigger Scan refused. Error -16"
    // the marker is 28 characters long, so at is 28 and the rest is "-16".
    const size_t at = text.find(c.marker) + std::strlen(c.marker);
    // strtol() needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string rest(text.substr(at));
    // Parsing stops at the first character that is not part of the number, so text after it does
    // no harm; if no number follows, v is 0.
    const long v = std::strtol(rest.c_str(), nullptr, 10);
    // Errno values may be logged with either sign, as kernel style -16 or plain 16, and both give
    // the text for 16. Value keeps the sign, so -16 is shown as "-16".
    std::string value = c.arg == Arg::Errno ? std::strerror(static_cast<int>(v < 0 ? -v : v)) : std::to_string(v);
    // The text lands in the middle of a line, so its capital goes: "Device or resource busy"
    // becomes "device or resource busy". The cast to unsigned char is needed because tolower() is
    // undefined for negative values other than EOF.
    if (c.arg == Arg::Errno && !value.empty())
        value[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(value[0])));
    // snprintf() cuts a longer line to 255 characters and still terminates it.
    char buf[256];
    std::snprintf(buf, sizeof buf, c.line, value.c_str());
    return buf;
}

} // namespace

// The table is the outer loop, which is what gives earlier rows precedence. If "Dump Error Handler
// called with error -5" was logged before "nl80211 not found.", the answer is still that nl80211
// is not available. Swapping the loops would report whichever message came first.
std::optional<std::string> diagnose(Job job, const std::vector<LogMessage> &messages)
{
    for (const Cause &c : kCauses) {
        // Some markers, such as "invalid ioctlSock", stand in the rows of two jobs, so the job has
        // to match as well.
        if (c.job != job)
            continue;
        // If several messages contain the same marker, the first in the list supplies the number.
        for (const LogMessage &m : messages)
            if (m.text.find(c.marker) != std::string::npos)
                return fill(c, m.text);
    }
    // No row matched, or there were no messages at all; the caller has to find its own words for
    // the failure.
    return std::nullopt;
}

} // namespace norwix_tool
