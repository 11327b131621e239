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
#include <utility>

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

// Who uses the channel now. gClaimLock guards the claim (gRunning, the
// thread it runs on, a close left to it); WipsOpen and WipsClose hold it
// while they change the channel, and wait on gIdle until the running
// operation has ended, so a descriptor is never closed (and its number
// handed out again) under a wait that still polls it. Nothing is logged
// with it held: a host's logger may call back into the channel.
constinit Mutex gClaimLock;
pthread_cond_t gIdle = PTHREAD_COND_INITIALIZER;
const char *gRunning GUARDED_BY(gClaimLock) = nullptr;
pthread_t gRunningThread GUARDED_BY(gClaimLock) = {};
// A close asked from the running operation's own thread (a signal handler,
// a log hook): it cannot wait for itself, so the operation's end resets
// the channel.
bool gResetWhenIdle GUARDED_BY(gClaimLock) = false;
std::atomic<bool> gClosing{false};
// The thread that holds gClaimLock, for a close that interrupts it there
// (a signal handler): it must not take the lock a second time, so it
// leaves its close to the holder, which does it as it lets go.
std::atomic<pthread_t> gLockOwner{};
std::atomic<bool> gLockHeld{false};
std::atomic<bool> gCloseAsked{false};

void closeAsAsked() REQUIRES(gClaimLock);

// gClaimLock, noting its holder.
class SCOPED_CAPABILITY ClaimLock {
public:
    ClaimLock() ACQUIRE(gClaimLock)
    {
        gClaimLock.lock();
        gLockOwner.store(pthread_self());
        gLockHeld.store(true);
    }
    ~ClaimLock() RELEASE()
    {
        closeAsAsked();
        gLockHeld.store(false);
        gClaimLock.unlock();
    }
    ClaimLock(const ClaimLock &) = delete;
    ClaimLock &operator=(const ClaimLock &) = delete;
    void wait() REQUIRES(gClaimLock)
    {
        gLockHeld.store(false);
        gClaimLock.wait(gIdle);
        gLockOwner.store(pthread_self());
        gLockHeld.store(true);
    }
};

bool heldByThisThread() { return gLockHeld.load() && pthread_equal(gLockOwner.load(), pthread_self()) != 0; }

void closeIfOpen(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Tells the running operation to end: its waits and retries see the flag,
// and a wait that polls is woken at once.
void askToEnd()
{
    gClosing = true;
    if (gChannel.wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = write(gChannel.wakeFd, &one, sizeof one);
    }
}

void resetChannel() REQUIRES(gClaimLock)
{
    closeIfOpen(gChannel.ioctlSock);
    closeIfOpen(gChannel.netlinkSock);
    closeIfOpen(gChannel.wakeFd);
    gChannel.ifName[0] = '\0';
    gChannel.ifIndex = 0;
    gChannel.measureArgs = {};
    gChannel.scanDataLen = 0;
}

// A close that came while this thread held the lock: the running operation
// (this thread's, as the close interrupted it) is told to end and resets
// the channel at its end; without one the channel is reset now.
void closeAsAsked() REQUIRES(gClaimLock)
{
    if (!gCloseAsked.exchange(false))
        return;
    if (gRunning != nullptr) {
        askToEnd();
        gResetWhenIdle = true;
    } else {
        resetChannel();
    }
}

// Ends the running operation, if any, and returns the channel to its state
// at load: true. False when the operation runs on this very thread (the
// caller interrupted it): it is told to end, and its end resets the
// channel. Each round tells the one running to end, also one that began
// while this caller waited (after a re-open on another thread).
bool stopAndReset(ClaimLock &lock) REQUIRES(gClaimLock)
{
    while (gRunning != nullptr) {
        askToEnd();
        if (pthread_equal(gRunningThread, pthread_self()) != 0) {
            gResetWhenIdle = true;
            return false;
        }
        lock.wait();
    }
    gClosing = false;
    resetChannel();
    return true;
}

// A child of fork has no thread of the parent's: no operation runs in it,
// and its copies of the channel's descriptors would share the parent's
// sockets (its event stream included). It gets the channel closed; it opens
// its own if it needs one. gClaimLock is held across the fork, so the child
// never inherits it locked by a thread it does not have.
void beforeFork() NO_THREAD_SAFETY_ANALYSIS { gClaimLock.lock(); }
void afterForkInParent() NO_THREAD_SAFETY_ANALYSIS { gClaimLock.unlock(); }
void afterForkInChild() NO_THREAD_SAFETY_ANALYSIS
{
    gRunning = nullptr;
    gResetWhenIdle = false;
    gClosing = false;
    gCloseAsked = false;
    gLockHeld = false;
    gIdle = PTHREAD_COND_INITIALIZER;
    resetChannel();
    gClaimLock.unlock();
}
pthread_once_t gForkOnce = PTHREAD_ONCE_INIT;
void watchForks() { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); }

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
// the channel opens, and nothing is logged, the lock being held). A driver
// without a list, or without cmd in it, declares nothing.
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
    // EOPNOTSUPP: a driver without a list.
    if (r < 0)
        return {};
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
        return declared;
    }
    return {};
}

} // namespace

OperationClaim::OperationClaim(const char *name)
{
    const char *running = nullptr;
    bool closing = false;
    {
        ClaimLock lock;
        closing = gClosing;
        held_ = gRunning == nullptr && !closing;
        if (held_) {
            gRunning = name;
            gRunningThread = pthread_self();
            return;
        }
        running = gRunning;
    }
    // The names are string literals: valid after the lock.
    if (closing)
        log_error(kTagOsal, "%s: refused, the driver channel is closing\n", name);
    else
        log_error(kTagOsal, "%s: refused, %s is running on the driver channel\n", name, running);
}

OperationClaim::~OperationClaim()
{
    if (!held_)
        return;
    ClaimLock lock;
    gRunning = nullptr;
    if (gResetWhenIdle) {
        gResetWhenIdle = false;
        gClosing = false;
        resetChannel();
    }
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

void logMissingWirelessExtensions(const char *stage, const char *request, int err)
{
    // The private requests: SIOCSIWPRIV and the driver's own numbers.
    const bool isPrivate = std::strcmp(request, "SIOCSIWSCAN") != 0 && std::strcmp(request, "SIOCGIWSCAN") != 0;
    if (err == ENOTTY)
        log_error(kTagOsal, "%s: %s has no wireless extensions: a cfg80211 driver has them only in a kernel with "
                  "CONFIG_CFG80211_WEXT\n", stage, gChannel.ifName);
    else if (err == EINVAL)
        log_error(kTagOsal, "%s: %s: a kernel without wireless extensions (CONFIG_CFG80211_WEXT unset) answers "
                  "every request so\n", stage, request);
    else if (err == EOPNOTSUPP && isPrivate)
        log_error(kTagOsal, "%s: the driver of %s has no %s: it needs private ioctls (a driver that selects "
                  "CONFIG_WEXT_PRIV)\n", stage, gChannel.ifName, request);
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
    const uint64_t end = korvi_time_ms_monotonic() + static_cast<uint64_t>(us / 1000);
    for (;;) {
        if (channelClosing())
            return false;
        const uint64_t now = korvi_time_ms_monotonic();
        if (now >= end)
            return true;
        const int left = static_cast<int>(end - now);
        if (gChannel.wakeFd < 0) {
            // No wake-up to wait on: the close is seen when the sleep ends.
            const timespec ts{left / 1000, (left % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        // The close's wake-up ends the sleep at once. The rtnetlink socket
        // is in the set with no event asked: only its failure (POLLERR,
        // POLLNVAL) shows, and ends the sleep too.
        pollfd fds[2] = {{gChannel.wakeFd, POLLIN, 0}, {gChannel.netlinkSock, 0, 0}};
        const int ready = poll(fds, 2, left);
        if (ready > 0)
            return false;
    }
}

int channelIoctl(unsigned long request, iwreq &iwr)
{
    for (;;) {
        const int r = ioctl(gChannel.ioctlSock, request, &iwr);
        // A signal cut the driver's handler short: nothing was done.
        if (r >= 0 || errno != EINTR || channelClosing())
            return r;
    }
}

namespace {

// The descriptors of an open, made before it takes the lock (with their
// messages), then put in place or released.
struct NewChannel {
    int ioctlSock = -1;
    int netlinkSock = -1;
    int wakeFd = -1;

    // 0, -1 when a socket cannot be made, or bind's result; what was made
    // before a failure stays, as the channel's state after a failed open.
    int open()
    {
        ioctlSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ioctlSock < 0) {
            log_error(kTagOsal, "WipsOpen: socket(ioctlSock) returned: %d\n", errno);
            ioctlSock = -1;
            return -1;
        }
        // The ioctl socket of a failed open stays: a read-only scan needs no
        // more. WipsClose or the next open releases it.
        log_detail(kTagOsal, "Creating netlink socket...\n");
        netlinkSock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (netlinkSock < 0) {
            log_error(kTagOsal, "WipsOpen: socket(netlinkSock) returned: %d\n", errno);
            netlinkSock = -1;
            return -1;
        }
        // Port id 0: the kernel chooses. RTMGRP_LINK carries the link messages
        // in which the kernel sends wireless events.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_pid = 0;
        local.nl_groups = RTMGRP_LINK;
        const int bound = bind(netlinkSock, reinterpret_cast<const sockaddr *>(&local), sizeof local);
        if (bound < 0) {
            log_error(kTagOsal, "WipsOpen: bind(netlinkSock) returned: %d\n", errno);
            // Unbound, it would receive no event: a request would reach the
            // driver and then wait for what cannot come.
            closeIfOpen(netlinkSock);
            return bound;
        }
        // Without it a close still ends a wait, at the wait's next wake-up.
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0)
            log_warning(kTagOsal, "WipsOpen: eventfd returned: %d, a close waits for the next event\n", errno);
        return 0;
    }

    void install() REQUIRES(gClaimLock)
    {
        gChannel.ioctlSock = std::exchange(ioctlSock, -1);
        gChannel.netlinkSock = std::exchange(netlinkSock, -1);
        gChannel.wakeFd = std::exchange(wakeFd, -1);
    }

    void release()
    {
        closeIfOpen(ioctlSock);
        closeIfOpen(netlinkSock);
        closeIfOpen(wakeFd);
    }
};

} // namespace

} // namespace norwix

// ---- Exported driver channel ----------------------------------------------------------

using namespace norwix;

extern "C" {

NORWIX_API int WipsOpen(void)
{
    pthread_once(&gForkOnce, watchForks);
    // Read aside: an open without a name keeps the channel as it is, its
    // interface included.
    char ifName[PROPERTY_VALUE_MAX] = {};
    const int len = property_get("wifi.interface", ifName, nullptr);
    if (ifName[0] == '\0') {
        log_detail(kTagOsal, "property_get returned: %d\n", len);
        return 0;
    }
    log_detail(kTagOsal, "wifi.interface is %s\n", ifName);

    // Made aside too, and put in place under the lock; a process that
    // starts programs must not hand them the channel (close-on-exec).
    NewChannel fresh;
    const int result = fresh.open();
    PrivateGetArgs measureArgs;
    bool installed;
    {
        ClaimLock lock;
        // Opening again must not leak what an earlier open left behind, nor
        // pull the sockets from under an operation that still runs.
        installed = stopAndReset(lock);
        if (installed) {
            std::memcpy(gChannel.ifName, ifName, sizeof ifName);
            // 0 when the interface is not there yet: its events are then known by name.
            gChannel.ifIndex = if_nametoindex(ifName);
            fresh.install();
            // Asked once: a driver does not change how it declares its ioctls.
            if (result == 0)
                measureArgs = gChannel.measureArgs = askPrivateGetArgs(GET_MEASURE);
        }
    }
    if (!installed) {
        fresh.release();
        log_error(kTagOsal, "WipsOpen: refused, called from inside the running operation, which now ends\n");
        return -1;
    }
    if (result != 0)
        return result;
    if (measureArgs.elementSize != 0)
        log_detail(kTagOsal, "WipsOpen: GET_MEASURE gets %zu elements of %zu bytes%s\n", measureArgs.maxElements,
                   measureArgs.elementSize, measureArgs.fixed ? ", always all" : "");
    log_detail(kTagOsal, "WipsOpen: returning... %s\n", ifName);
    return 0;
}

NORWIX_API int WipsClose(void)
{
    // Called from a signal handler that interrupted this thread inside the
    // lock: the running operation is told to end, the rest is left to it
    // and to the next open or close.
    if (heldByThisThread()) {
        gCloseAsked = true;
        return 0;
    }
    ClaimLock lock;
    stopAndReset(lock);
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
