// The driver channel: its state, open and close, the claim of one operation
// at a time, the ready checks and the flush of old events.
#include "driver_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/rtnetlink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "korvi_os_api.h"
#include "log.h"
#include "thread_annotations.h"

namespace norwix {

// Constant-initialised: the channel is closed before any constructor runs.
constinit DriverChannel gChannel;

namespace {

// glibc's <net/if.h> clashes with linux/if.h: this is its declaration.
extern "C" unsigned int if_nametoindex(const char *ifname);

// The sender address of every rtnetlink receive: family, pad, port id, groups.
static_assert(sizeof(sockaddr_nl) == 12);
static_assert(offsetof(sockaddr_nl, nl_pid) == 4);

// Who uses the channel now. gClaimLock guards gRunning; WipsOpen and
// WipsClose hold it while they change the channel, and wait on gIdle until
// the running operation has ended, so a descriptor is never closed (and its
// number handed out again) under a wait that still polls it. (A host that
// closed the channel from inside a running operation, on its thread, would
// wait for itself.)
constinit Mutex gClaimLock;
pthread_cond_t gIdle = PTHREAD_COND_INITIALIZER;
const char *gRunning GUARDED_BY(gClaimLock) = nullptr;
std::atomic<bool> gClosing{false};

void closeIfOpen(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Ends the running operation, if any, and returns the channel to its state
// at load; caller names the messages.
void stopAndReset(const char *caller) REQUIRES(gClaimLock)
{
    if (gRunning != nullptr) {
        gClosing = true;
        if (gChannel.wakeFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = write(gChannel.wakeFd, &one, sizeof one);
        }
        log_detail(kTagOsal, "%s: ending the running %s\n", caller, gRunning);
        while (gRunning != nullptr)
            gClaimLock.wait(gIdle);
        gClosing = false;
    }
    closeIfOpen(gChannel.ioctlSock);
    closeIfOpen(gChannel.netlinkSock);
    closeIfOpen(gChannel.wakeFd);
    gChannel.ifName[0] = '\0';
    gChannel.ifIndex = 0;
    gChannel.measureArgs = {};
    gChannel.scanDataLen = 0;
}

// A driver or a kernel that keeps the socket readable (events arriving as
// fast as they are read, or a receive that keeps failing) must not hold
// the request: the flush gives up after this many rounds or this long, and
// the request goes on.
constexpr int kFlushMaxRounds = 256;
constexpr uint64_t kFlushMaxMs = 200;

// Element sizes of the IW_PRIV_TYPE_* types, by type number (the kernel's
// table): none, byte, char, -, int, iw_freq, sockaddr, -.
constexpr size_t kPrivTypeSize[8] = {0, 1, 1, 0, sizeof(uint32_t), sizeof(iw_freq), sizeof(sockaddr), 0};
static_assert(sizeof(iw_priv_args) == 24);
// Room for a vendor driver's whole list; a longer one is asked again with
// the whole receive buffer.
constexpr uint16_t kPrivArgsFirstAsk = 128;

// How the driver declares the data that private ioctl cmd gets, from its
// SIOCGIWPRIV list (read into the receive buffer: no operation runs while
// the channel opens). A driver without a list, or without cmd in it,
// declares nothing.
PrivateGetArgs askPrivateGetArgs(unsigned cmd) REQUIRES(gClaimLock)
{
    iwreq iwr;
    int r = -1;
    for (const size_t room : {size_t{kPrivArgsFirstAsk}, kRxBufLen / sizeof(iw_priv_args)}) {
        if (!prepareRequest(iwr, "WipsOpen", __LINE__, gChannel.rxBuf, static_cast<uint16_t>(room), 0))
            return {};
        r = ioctl(gChannel.ioctlSock, SIOCGIWPRIV, &iwr);
        if (r >= 0 || errno != E2BIG)
            break;
    }
    if (r < 0) {
        log_detail(kTagOsal, "WipsOpen: ioctl(SIOCGIWPRIV) returned %d: no private ioctl declared\n", errno);
        return {};
    }
    const size_t listed = std::min<size_t>(iwr.u.data.length, kRxBufLen / sizeof(iw_priv_args));
    for (size_t i = 0; i < listed; i++) {
        iw_priv_args args;
        std::memcpy(&args, gChannel.rxBuf + i * sizeof args, sizeof args);
        if (args.cmd != cmd)
            continue;
        PrivateGetArgs declared;
        declared.elementSize = kPrivTypeSize[(args.get_args & IW_PRIV_TYPE_MASK) >> 12];
        declared.maxElements = args.get_args & IW_PRIV_SIZE_MASK;
        declared.fixed = (args.get_args & IW_PRIV_SIZE_FIXED) != 0;
        // A fixed size that fits the request itself travels inside it,
        // which the channel never asks for: as good as undeclared.
        if (declared.fixed && declared.elementSize * declared.maxElements <= IFNAMSIZ)
            declared = {};
        log_detail(kTagOsal, "WipsOpen: ioctl %#x gets %zu elements of %zu bytes%s\n", cmd, declared.maxElements,
                   declared.elementSize, declared.fixed ? ", always all" : "");
        return declared;
    }
    return {};
}

} // namespace

OperationClaim::OperationClaim(const char *name)
{
    MutexLock lock(gClaimLock);
    held_ = gRunning == nullptr && !gClosing;
    if (held_) {
        gRunning = name;
        return;
    }
    if (gRunning != nullptr)
        log_error(kTagOsal, "%s: refused, %s is running on the driver channel\n", name, gRunning);
    else
        log_error(kTagOsal, "%s: refused, the driver channel is closing\n", name);
}

OperationClaim::~OperationClaim()
{
    if (!held_)
        return;
    MutexLock lock(gClaimLock);
    gRunning = nullptr;
    pthread_cond_broadcast(&gIdle);
}

bool channelClosing() { return gClosing.load(std::memory_order_relaxed); }

bool sockOpen(int fd, const char *stage, const char *sockName)
{
    if (fd >= 0)
        return true;
    log_error(kTagOsal, "%s: invalid %s: %d\n", stage, sockName, fd);
    return false;
}

bool prepareRequest(iwreq &iwr, const char *builder, int line, void *data, uint16_t length, uint16_t flags)
{
    if (!sockOpen(gChannel.ioctlSock, builder, "ioctlSock"))
        return false;
    std::memset(&iwr, 0, sizeof iwr);
    const size_t len = strnlen(gChannel.ifName, sizeof gChannel.ifName);
    const size_t n = std::min(len, size_t{IFNAMSIZ - 1});
    std::memcpy(iwr.ifr_ifrn.ifrn_name, gChannel.ifName, n);
    iwr.ifr_ifrn.ifrn_name[n] = '\0';
    if (len >= IFNAMSIZ)
        log_error(kTagOsal, "%s]%d %s was truncated!!", builder, line, gChannel.ifName);
    iwr.u.data.pointer = data;
    iwr.u.data.length = length;
    iwr.u.data.flags = flags;
    return true;
}

// poll, not select, for every readiness test of the channel: a host may
// hold more descriptors than an fd_set has room for.
Readiness waitReadable(int timeoutMs, const char *stage)
{
    pollfd fds[2] = {{gChannel.netlinkSock, POLLIN, 0}, {gChannel.wakeFd, POLLIN, 0}};
    const nfds_t n = gChannel.wakeFd >= 0 ? 2 : 1;
    const int ready = poll(fds, n, timeoutMs);
    const int err = errno;
    if (channelClosing() || (n == 2 && fds[1].revents != 0)) {
        log_error(kTagOsal, "%s: the driver channel is closing, returning %d.\n", stage, -1);
        return Readiness::Closing;
    }
    if (ready == 0)
        return Readiness::TimedOut;
    if (ready < 0 && (err == EAGAIN || err == EINTR))
        return Readiness::Interrupted;
    if (ready < 0 || (fds[0].revents & POLLNVAL) != 0) {
        // The message of the select this test once was; kept, as logs are read by it.
        log_error(kTagOsal, "%s: select returned %d\n", stage, ready < 0 ? err : EBADF);
        return Readiness::Failed;
    }
    return Readiness::Readable;
}

ssize_t receivePacket(sockaddr_nl &from)
{
    from = sockaddr_nl{};
    socklen_t fromLen = sizeof from;
    return recvfrom(gChannel.netlinkSock, gChannel.rxBuf, kRxBufLen, MSG_DONTWAIT,
                    reinterpret_cast<sockaddr *>(&from), &fromLen);
}

int flushEvents()
{
    if (!sockOpen(gChannel.netlinkSock, "flushEvents", "netlinkSock"))
        return -1;
    const uint64_t start = korvi_time_ms_monotonic();
    for (int round = 0;; round++) {
        const uint64_t elapsedMs = korvi_time_ms_monotonic() - start;
        if (round == kFlushMaxRounds || elapsedMs >= kFlushMaxMs) {
            log_error(kTagOsal, "flushEvents: still readable after %d rounds in %u ms, going on\n", round,
                      static_cast<unsigned>(elapsedMs));
            return 0;
        }
        switch (waitReadable(0, "flushEvents")) {
        case Readiness::TimedOut:
            return 0;
        case Readiness::Interrupted:
            continue;
        case Readiness::Closing:
        case Readiness::Failed:
            return -1;
        case Readiness::Readable:
            break;
        }
        sockaddr_nl from;
        const ssize_t n = receivePacket(from);
        log_detail(kTagOsal, "flushEvents: flushed a packet of %d bytes...\n", static_cast<int>(n));
    }
}

bool sleepOnChannel(long us)
{
    timespec left{us / 1000000, (us % 1000000) * 1000};
    while (!channelClosing()) {
        timespec rest{};
        if (nanosleep(&left, &rest) == 0)
            return true;
        if (errno != EINTR)
            return true;
        left = rest;
    }
    return false;
}

} // namespace norwix

// ---- Exported driver channel ----------------------------------------------------------

using namespace norwix;

extern "C" {

NORWIX_API int WipsOpen(void)
{
    // Read aside: an open without a name keeps the channel as it is, its
    // interface included.
    char ifName[PROPERTY_VALUE_MAX] = {};
    const int len = property_get("wifi.interface", ifName, nullptr);
    if (ifName[0] == '\0') {
        log_detail(kTagOsal, "property_get returned: %d\n", len);
        return 0;
    }
    log_detail(kTagOsal, "wifi.interface is %s\n", ifName);

    MutexLock lock(gClaimLock);
    // Opening again must not leak what an earlier open left behind, nor
    // pull the sockets from under an operation that still runs.
    stopAndReset("WipsOpen");
    std::memcpy(gChannel.ifName, ifName, sizeof ifName);
    // 0 when the interface is not there yet: its events are then known by name.
    gChannel.ifIndex = if_nametoindex(ifName);

    gChannel.ioctlSock = socket(AF_INET, SOCK_DGRAM, 0);
    if (gChannel.ioctlSock < 0) {
        log_error(kTagOsal, "WipsOpen: socket(ioctlSock) returned: %d\n", errno);
        gChannel.ioctlSock = -1;
        return -1;
    }
    // The ioctl socket of a failed open stays: a read-only scan needs no
    // more. WipsClose or the next open releases it.
    log_detail(kTagOsal, "Creating netlink socket...\n");
    gChannel.netlinkSock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (gChannel.netlinkSock < 0) {
        log_error(kTagOsal, "WipsOpen: socket(netlinkSock) returned: %d\n", errno);
        gChannel.netlinkSock = -1;
        return -1;
    }
    // Port id 0: the kernel chooses. RTMGRP_LINK carries the link messages
    // in which the kernel sends wireless events.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0;
    local.nl_groups = RTMGRP_LINK;
    const int bound = bind(gChannel.netlinkSock, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    if (bound < 0) {
        log_error(kTagOsal, "WipsOpen: bind(netlinkSock) returned: %d\n", errno);
        // Unbound, it would receive no event: a request would reach the
        // driver and then wait for what cannot come.
        closeIfOpen(gChannel.netlinkSock);
        return bound;
    }
    // Asked once: a driver does not change how it declares its ioctls.
    gChannel.measureArgs = askPrivateGetArgs(GET_MEASURE);
    // Without it a close still ends a wait, at the wait's next wake-up.
    gChannel.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (gChannel.wakeFd < 0)
        log_warning(kTagOsal, "WipsOpen: eventfd returned: %d, a close waits for the next event\n", errno);
    log_detail(kTagOsal, "WipsOpen: returning... %s\n", gChannel.ifName);
    return 0;
}

NORWIX_API int WipsClose(void)
{
    MutexLock lock(gClaimLock);
    stopAndReset("WipsClose");
    return 0;
}

NORWIX_API int WipsIsWlanDriverZyn(void)
{
    char vendor[PROPERTY_VALUE_MAX] = {};
    property_get("wifi.vendor", vendor, nullptr);
    log_warning(kTagOsal, "Configuring Driver for %s\n", vendor);
    return std::strncmp(vendor, "zyn", 3) == 0 ? 1 : 0;
}

NORWIX_API size_t WipsGetMaxDataLength(void) { return kRxBufLen; }

} // extern "C"
