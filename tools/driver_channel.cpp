#include "driver_channel.h"

#include "norwix.h"
#include "output.h"

namespace norwix_tool {

namespace {

// The interface of the test bed's stand-in Wi-Fi driver (testbed/driver).
constexpr const char *kTestDriverInterface = "norwix0";

} // namespace

std::optional<std::string> DriverChannel::open(const Options &o, const Platform &p, Job job)
{
    // A driver may serve its private requests on an interface that is
    // down, so only a missing one stops the job here.
    if (o.interface && p.interface_state(*o.interface) == IfState::Absent)
        return "there is no interface " + *o.interface +
               (*o.interface == kTestDriverInterface
                    ? std::string(": it is the test driver's, which testbed/run loads with --driver")
                    : "");
    take_messages();
    if (korvi_iwss_wlan_init() != 0)
        return diagnose(job, take_messages()).value_or("cannot open the driver channel");
    open_ = true;
    return std::nullopt;
}

DriverChannel::~DriverChannel()
{
    if (open_)
        korvi_iwss_wlan_close();
}

namespace {

// A request that the interface's driver does not have (EOPNOTSUPP):
// bringing the interface up or trying again changes nothing.
struct Unsupported {
    const char *request;
    const char *lacks;
    const char *needs; // what would serve it; nullptr: nothing to add
};
constexpr Unsupported kUnsupported[] = {
    {"SET_INNAV", "has no ranging",
     "ranging needs a driver that serves the private ioctls SET_INNAV and GET_MEASURE (wireless extensions with "
     "CONFIG_WEXT_PRIV)"},
    {"SIOCSIWSCAN", "has no wireless-extensions scan", nullptr},
    {"SIOCSIWPRIV", "has no combined-scan command (--use-private-scan 0 starts the scan without it)", nullptr},
};

// The kernel's answer to every wireless-extensions request when it has
// none (ENOTTY): no interface's driver gets one.
constexpr const char *kNoWirelessExtensions =
    "without CONFIG_WEXT_CORE (as in every GKI kernel) no driver gets the request";

} // namespace

// A channel that is not open: without -i, the interface was never named;
// with it, the host configuration leaves the channel closed.
std::string channel_failure(const Options &o, const Platform &p, Job job, const std::vector<LogMessage> &messages,
                            const std::string &fallback, const std::string &down_way_out)
{
    auto cause = diagnose(job, messages);
    if (cause && cause->find("is not open") != std::string::npos)
        return o.interface ? "the driver channel is not open although wifi.interface is set: the host "
                             "configuration has wlan_enable_1 and wlan_enable_2 at 0"
                           : "the driver channel has no interface: name it with -i NAME (or wifi.interface in "
                             "ANDROID_PROPERTY_FILE)";
    std::string line = cause.value_or(fallback);
    const std::string name = o.interface.value_or("the interface");
    if (line.find(": inappropriate ioctl for device)") != std::string::npos)
        return "the kernel has no wireless extensions: " + line + ": " + kNoWirelessExtensions;
    if (line.find(": operation not supported)") != std::string::npos)
        for (const Unsupported &u : kUnsupported)
            if (line.find(std::string("(") + u.request + ":") != std::string::npos)
                return name + " " + u.lacks + ": " + line + (u.needs != nullptr ? std::string(": ") + u.needs : "");
    // A request the driver refused because the interface is down.
    if (o.interface && line.find(": network is down)") != std::string::npos)
        return *o.interface + " is down: " + line + ": bring it up (sudo ip link set " + *o.interface + " up)" +
               (down_way_out.empty() ? "" : ", or " + down_way_out);
    // Only a driver that stays silent may do so because the interface is down.
    if (o.interface && line.find("event within") != std::string::npos &&
        p.interface_state(*o.interface) == IfState::Down)
        line += "; " + *o.interface + " is down";
    return line;
}

} // namespace norwix_tool
