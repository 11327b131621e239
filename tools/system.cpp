// The system the tool runs on: interface states, privileges, the uptime and
// the terminal, as main() hands them to run().
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cli.h"
#include "kernel_bss.h"

namespace norwix_tool {

namespace {

// A terminal someone watches: not a system console, whose output usually
// ends up in a log (a serial line, a virtual machine's console).
bool interactive_terminal(int fd)
{
    if (isatty(fd) != 1)
        return false;
    const char *name = ttyname(fd);
    if (name == nullptr)
        return false;
    const std::string_view n(name);
    for (const std::string_view console : {"/dev/console", "/dev/ttyS", "/dev/ttyAMA", "/dev/hvc"})
        if (n.substr(0, console.size()) == console)
            return false;
    return true;
}

IfState interface_state(const std::string &name)
{
    if (if_nametoindex(name.c_str()) == 0)
        return errno == ENODEV || errno == ENXIO ? IfState::Absent : IfState::Unknown;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return IfState::Unknown;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int r = ioctl(s, SIOCGIFFLAGS, &ifr);
    close(s);
    if (r != 0)
        return IfState::Unknown;
    return (ifr.ifr_flags & IFF_UP) ? IfState::Up : IfState::Down;
}

// Interfaces of a cfg80211 radio (phy80211) or with wireless extensions,
// and which of them nl80211 has in station mode.
std::vector<WirelessInterface> wireless_interfaces()
{
    std::vector<WirelessInterface> out;
    DIR *dir = opendir("/sys/class/net");
    if (dir == nullptr)
        return out;
    const std::vector<std::string> stations = nl80211_station_interfaces();
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        const std::string base = "/sys/class/net/" + name;
        if (stat((base + "/phy80211").c_str(), &st) == 0 || stat((base + "/wireless").c_str(), &st) == 0)
            out.push_back({name, std::find(stations.begin(), stations.end(), name) != stations.end()});
    }
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    return out;
}

bool can_trigger_scan()
{
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return true; // unknown: the kernel decides
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

long long uptime_ms()
{
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return -1LL;
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void hold_standard_descriptors()
{
    // open() takes the lowest free descriptor: fd, the ones below being held.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDONLY) < 0)
            return;
}

Platform system_platform()
{
    Platform p;
    p.interface_state = interface_state;
    p.wireless_interfaces = wireless_interfaces;
    p.can_trigger_scan = can_trigger_scan;
    p.uptime_ms = uptime_ms;
    p.stderr_is_terminal = interactive_terminal(STDERR_FILENO);
    return p;
}

} // namespace norwix_tool
