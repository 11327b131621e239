// bed-events MS: the wireless events (RTM_NEWLINK with IFLA_WIRELESS) that
// rtnetlink sends within MS milliseconds, one line each, as a 64-bit process
// of the guest's architecture receives them: the attribute's payload size,
// the event's len and cmd, and for a pointer event the length and flags read
// at IW_EV_LCP_LEN and the text from IW_EV_POINT_LEN. "ready" on stdout
// once the socket listens.
// net/if.h before the kernel's headers, whose linux/if.h then leaves out
// what the C library's declares.
#include <net/if.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint16_t u16_at(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

long long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void print_event(int ifindex, const uint8_t *ev, size_t size)
{
    char name[IF_NAMESIZE] = "?";
    if (if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr)
        std::strcpy(name, "?");
    if (size < IW_EV_LCP_LEN) {
        std::printf("event if=%s payload=%zu (shorter than an event head)\n", name, size);
        return;
    }
    const unsigned len = u16_at(ev);
    const unsigned cmd = u16_at(ev + 2);
    std::printf("event if=%s payload=%zu len=%u cmd=0x%04x", name, size, len, cmd);
    if ((cmd == IWEVCUSTOM || cmd == SIOCGIWSCAN) && size >= IW_EV_POINT_LEN) {
        const unsigned length = u16_at(ev + IW_EV_LCP_LEN);
        std::printf(" length=%u flags=%u text=\"", length, u16_at(ev + IW_EV_LCP_LEN + 2));
        for (size_t i = IW_EV_POINT_LEN; i < size && i < IW_EV_POINT_LEN + length; i++)
            std::putchar(std::isprint(ev[i]) ? ev[i] : '.');
        std::putchar('"');
    }
    std::putchar('\n');
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bed-events MS\n");
        return 2;
    }
    const long long end = now_ms() + std::atoll(argv[1]);
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        std::perror("bed-events: rtnetlink");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    static uint8_t buf[65536];
    for (long long left; (left = end - now_ms()) > 0;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        // Walked by hand: the kernel headers' NLMSG_OK and RTA_OK compare
        // signed with unsigned lengths.
        const auto size = static_cast<size_t>(n);
        nlmsghdr h{};
        for (size_t at = 0; at + sizeof h <= size; at += NLMSG_ALIGN(h.nlmsg_len)) {
            std::memcpy(&h, buf + at, sizeof h);
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - at)
                break;
            if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            ifinfomsg ifi{};
            std::memcpy(&ifi, buf + at + NLMSG_HDRLEN, sizeof ifi);
            const size_t end = at + h.nlmsg_len;
            rtattr a{};
            for (size_t ra = at + NLMSG_LENGTH(sizeof ifi); ra + sizeof a <= end; ra += RTA_ALIGN(a.rta_len)) {
                std::memcpy(&a, buf + ra, sizeof a);
                if (a.rta_len < sizeof a || a.rta_len > end - ra)
                    break;
                if (a.rta_type == IFLA_WIRELESS)
                    print_event(ifi.ifi_index, buf + ra + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
            }
        }
        std::fflush(stdout);
    }
    close(fd);
    return 0;
}
