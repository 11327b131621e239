// The driver channel: its state, open and close, the claim of one operation
// at a time, the ready checks and the flush of old events.
#include "driver_channel.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/futex.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "korvi_os_api.h"
#include "log.h"

namespace norwix {

// Constant-initialised: the channel is closed before any constructor runs.
constinit DriverChannel gChannel;

namespace {

// glibc's <net/if.h> clashes with linux/if.h: this is its declaration.
extern "C" unsigned int if_nametoindex(const char *ifname);

// The sender address of every rtnetlink receive: family, pad, port id, groups.
static_assert(sizeof(sockaddr_nl) == 12);
static_assert(offsetof(sockaddr_nl, nl_pid) == 4);

// Who holds the channel, in one word that every step reads and changes
// atomically: what holds it (nothing, one of the two operations, or an open
// or a close changing it), whether a close has asked the holder to end, and
// the holder's thread id (below the kernel's PID_MAX_LIMIT, 2^22). No lock:
// a close from a signal handler, which may interrupt the holder itself,
// takes only async-signal-safe steps (atomic operations, the eventfd's
// write, futex and close), and nothing waits behind a request to the
// kernel: an open asks the driver before it takes the channel.
enum Held : uint32_t { kFree = 0, kRanging = 1, kPassiveScan = 2, kChanging = 3 };
constexpr uint32_t kHeldMask = 3;
constexpr uint32_t kCloseAsked = 4;
constexpr int kTidShift = 8;
std::atomic<uint32_t> gState{kFree};
// Closes writing to the eventfd now: the reset that closes it waits for
// them, so that none writes to a descriptor number handed out again.
std::atomic<int> gWakeWriters{0};

uint32_t ownTid() { return static_cast<uint32_t>(gettid()); }
uint32_t holderTid(uint32_t state) { return state >> kTidShift; }
Held heldBy(uint32_t state) { return static_cast<Held>(state & kHeldMask); }

// Waits until gState no longer reads seen (or a signal, or for nothing:
// the caller looks again).
void waitForChange(uint32_t seen)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&gState), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void wakeWaiters()
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&gState), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Wakes a running wait at once: its next look at the state sees the close.
// With the thread's signals blocked: a handler's close on this thread that
// resets the channel would otherwise wait for this very write.
void wakeTheWait()
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    gWakeWriters.fetch_add(1);
    const int fd = gChannel.wakeFd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = write(fd, &one, sizeof one);
    }
    gWakeWriters.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Takes the descriptor out of the channel before closing it: a child
// forked meanwhile sees either a descriptor it holds too or none.
void closeIfOpen(int &fd)
{
    const int old = std::exchange(fd, -1);
    if (old >= 0)
        close(old);
}

// Only by the channel's holder.
void resetChannel()
{
    closeIfOpen(gChannel.ioctlSock);
    closeIfOpen(gChannel.netlinkSock);
    const int wake = gChannel.wakeFd.exchange(-1);
    while (gWakeWriters.load() != 0)
        sched_yield();
    if (wake >= 0)
        close(wake);
    gChannel.ifName[0] = '\0';
    gChannel.ifIndex = 0;
    gChannel.measureArgs = {};
    gChannel.scanDataLen = 0;
}

// Lets go of the channel; a close asked while it was held (by a signal
// handler or a log hook on the holder's thread, or by a close on another
// thread that waits) resets it first.
void letGo()
{
    uint32_t state = gState.load();
    for (;;) {
        if ((state & kCloseAsked) != 0)
            resetChannel();
        if (gState.compare_exchange_weak(state, kFree))
            break;
    }
    wakeWaiters();
}

// Takes the channel for an open or a close, once what holds it has ended:
// true. Each round tells the holder of that moment to end, also one that
// began while this caller waited (after a re-open on another thread).
// False when the holder is this very thread (the caller interrupted it: a
// signal handler, a log hook): it has been told to end, and its end resets
// the channel.
bool takeForChange()
{
    const uint32_t me = ownTid();
    uint32_t state = gState.load();
    for (;;) {
        if (heldBy(state) == kFree) {
            if (gState.compare_exchange_weak(state, kChanging | me << kTidShift))
                return true;
            continue;
        }
        if ((state & kCloseAsked) == 0) {
            if (!gState.compare_exchange_weak(state, state | kCloseAsked))
                continue;
            state |= kCloseAsked;
        }
        wakeTheWait();
        if (holderTid(state) == me)
            return false;
        waitForChange(state);
        state = gState.load();
    }
}

// A child of fork has no thread of the parent's: nothing holds the channel
// in it, and its copies of the channel's descriptors would share the
// parent's sockets (its event stream included). It gets the channel closed;
// it opens its own if it needs one. Nothing is held across the fork, so a
// fork on any thread (a signal handler's included) never waits for the
// channel.
void afterForkInChild()
{
    gWakeWriters = 0;
    resetChannel();
    gState = kFree;
}
pthread_once_t gForkOnce = PTHREAD_ONCE_INIT;
void watchForks() { pthread_atfork(nullptr, nullptr, afterForkInChild); }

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
// SIOCGIWPRIV counts iw_priv_args entries, in u.data.length both ways.
// Room for a vendor driver's whole list on the stack; a longer one (E2BIG)
// is asked again with room for as many as u.data.length can count in the
// receive buffer's size.
constexpr uint16_t kPrivArgsFirstAsk = 128;
constexpr uint16_t kPrivArgsMost = kRxBufLen / sizeof(iw_priv_args);

void fillRequest(iwreq &iwr, const char *ifName, const char *builder, int line, void *data, uint16_t length,
                 uint16_t flags)
{
    std::memset(&iwr, 0, sizeof iwr);
    const size_t len = strnlen(ifName, PROPERTY_VALUE_MAX);
    const size_t n = std::min(len, size_t{IFNAMSIZ - 1});
    std::memcpy(iwr.ifr_ifrn.ifrn_name, ifName, n);
    iwr.ifr_ifrn.ifrn_name[n] = '\0';
    if (len >= IFNAMSIZ)
        log_error(kTagOsal, "%s]%d %s was truncated!!", builder, line, ifName);
    iwr.u.data.pointer = data;
    iwr.u.data.length = length;
    iwr.u.data.flags = flags;
}

bool isRead(unsigned long request)
{
    return request == GET_MEASURE || request == SIOCGIWSCAN || request == SIOCGIWPRIV;
}

int issueIoctl(int sock, unsigned long request, iwreq &iwr)
{
    for (;;) {
        const int r = ioctl(sock, request, &iwr);
        if (r >= 0 || errno != EINTR || !isRead(request) || channelClosing())
            return r;
    }
}

// How the driver of ifName declares the data that private ioctl cmd gets,
// from its SIOCGIWPRIV list, asked on the open's own ioctl socket before
// the open takes the channel: the kernel runs it under its rtnl_lock, which
// others hold for seconds, and nothing of the library waits behind it. A
// driver without a list, or without cmd in it, declares nothing.
PrivateGetArgs askPrivateGetArgs(int sock, const char *ifName, unsigned cmd)
{
    uint8_t firstRoom[kPrivArgsFirstAsk * sizeof(iw_priv_args)];
    std::unique_ptr<uint8_t, decltype(&free)> moreRoom(nullptr, free);
    uint8_t *list = firstRoom;
    iwreq iwr;
    fillRequest(iwr, ifName, "WipsOpen", __LINE__, list, kPrivArgsFirstAsk, 0);
    int r = issueIoctl(sock, SIOCGIWPRIV, iwr);
    if (r < 0 && errno == E2BIG) {
        moreRoom.reset(static_cast<uint8_t *>(malloc(size_t{kPrivArgsMost} * sizeof(iw_priv_args))));
        if (moreRoom == nullptr)
            return {};
        list = moreRoom.get();
        fillRequest(iwr, ifName, "WipsOpen", __LINE__, list, kPrivArgsMost, 0);
        r = issueIoctl(sock, SIOCGIWPRIV, iwr);
    }
    // EOPNOTSUPP: a driver without a list.
    if (r < 0)
        return {};
    const size_t listed = std::min<size_t>(iwr.u.data.length, list == firstRoom ? kPrivArgsFirstAsk : kPrivArgsMost);
    for (size_t i = 0; i < listed; i++) {
        iw_priv_args args;
        std::memcpy(&args, list + i * sizeof args, sizeof args);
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
    const Held want = std::strcmp(name, "WipsScan") == 0 ? kRanging : kPassiveScan;
    const uint32_t me = ownTid();
    uint32_t state = gState.load();
    for (;;) {
        if (heldBy(state) == kFree) {
            if (gState.compare_exchange_weak(state, want | me << kTidShift)) {
                held_ = true;
                return;
            }
            continue;
        }
        // An open or a close on another thread changes the channel: no
        // request to the kernel, only a few stores and closes.
        if (heldBy(state) == kChanging && holderTid(state) != me) {
            waitForChange(state);
            state = gState.load();
            continue;
        }
        break;
    }
    held_ = false;
    if ((state & kCloseAsked) != 0 || heldBy(state) == kChanging)
        log_error(kTagOsal, "%s: refused, the driver channel is closing\n", name);
    else
        log_error(kTagOsal, "%s: refused, %s is running on the driver channel\n", name,
                  heldBy(state) == kRanging ? "WipsScan" : "WipsPassiveScan");
}

OperationClaim::~OperationClaim()
{
    if (held_)
        letGo();
}

bool channelClosing() { return (gState.load(std::memory_order_relaxed) & kCloseAsked) != 0; }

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
        log_error(kTagOsal, "%s: the kernel has no wireless extensions (CONFIG_WEXT_CORE unset, as in every GKI "
                  "kernel): %s reaches no driver\n", stage, request);
    else if (err == EOPNOTSUPP && isPrivate)
        log_error(kTagOsal, "%s: the driver of %s has no %s: it needs a driver with private ioctls "
                  "(wireless-extensions handlers of its own: CONFIG_WIRELESS_EXT, CONFIG_WEXT_PRIV)\n", stage,
                  gChannel.ifName, request);
}

bool prepareRequest(iwreq &iwr, const char *builder, int line, void *data, uint16_t length, uint16_t flags)
{
    if (!sockOpen(gChannel.ioctlSock, builder, "ioctlSock"))
        return false;
    fillRequest(iwr, gChannel.ifName, builder, line, data, length, flags);
    return true;
}

namespace {

// After a poll that held the wake-up: true when the channel closes. A
// wake-up without a close (one meant for the channel before a re-open) is
// drained and passed over.
bool wokenToClose(const pollfd &wake)
{
    if (wake.fd >= 0 && (wake.revents & POLLIN) != 0) {
        uint64_t count;
        [[maybe_unused]] const ssize_t r = read(wake.fd, &count, sizeof count);
    }
    return channelClosing();
}

} // namespace

// poll, not select, for every readiness test of the channel: a host may
// hold more descriptors than an fd_set has room for.
Readiness waitReadable(int timeoutMs, const char *stage)
{
    pollfd fds[2] = {{gChannel.netlinkSock, POLLIN, 0}, {gChannel.wakeFd.load(), POLLIN, 0}};
    const nfds_t n = fds[1].fd >= 0 ? 2 : 1;
    const int ready = channelClosing() ? 0 : poll(fds, n, timeoutMs);
    const int err = errno;
    if (wokenToClose(fds[1])) {
        log_error(kTagOsal, "%s: the driver channel is closing, returning %d.\n", stage, -1);
        return Readiness::Closing;
    }
    if (ready > 0 && fds[0].revents == 0)
        return Readiness::Interrupted;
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

bool sleepOnChannel(uint64_t endMs)
{
    for (;;) {
        if (channelClosing())
            return false;
        const uint64_t now = korvi_time_ms_monotonic();
        if (now >= endMs)
            return true;
        const int left = static_cast<int>(endMs - now);
        // The close's wake-up ends the sleep at once. The rtnetlink socket
        // is in the set with no event asked, so that a simulated kernel
        // sees the wait; only its failure (POLLERR, POLLNVAL) shows.
        pollfd fds[2] = {{gChannel.wakeFd.load(), POLLIN, 0}, {gChannel.netlinkSock, 0, 0}};
        const bool canWake = fds[0].fd >= 0;
        const int ready = canWake ? poll(fds, 2, left) : -1;
        const bool interrupted = ready < 0 && errno == EINTR;
        if (wokenToClose(fds[0]))
            return false;
        // No wake-up to wait on, or a wait that fails (a broken socket
        // shows at once, every time): slept without one, and the close is
        // seen when the sleep ends.
        if (!canWake || (ready < 0 && !interrupted) || (ready > 0 && fds[1].revents != 0)) {
            const timespec ts{left / 1000, (left % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
}

int channelIoctl(unsigned long request, iwreq &iwr) { return issueIoctl(gChannel.ioctlSock, request, iwr); }

namespace {

// The descriptors of an open, made before it takes the channel (with their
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

    void install()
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

    // Made aside too, the driver asked aside, and put in place once the
    // channel is taken; a process that starts programs must not hand them
    // the channel (close-on-exec).
    NewChannel fresh;
    const int result = fresh.open();
    // Asked once: a driver does not change how it declares its ioctls.
    const PrivateGetArgs measureArgs =
        result == 0 ? askPrivateGetArgs(fresh.ioctlSock, ifName, GET_MEASURE) : PrivateGetArgs{};
    // 0 when the interface is not there yet: its events are then known by name.
    const unsigned ifIndex = if_nametoindex(ifName);
    // Opening again must not leak what an earlier open left behind, nor
    // pull the sockets from under an operation that still runs.
    const bool installed = takeForChange();
    if (installed) {
        resetChannel();
        std::memcpy(gChannel.ifName, ifName, sizeof ifName);
        gChannel.ifIndex = ifIndex;
        gChannel.measureArgs = measureArgs;
        fresh.install();
        letGo();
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
    // Only async-signal-safe steps: a signal handler may call it.
    if (takeForChange()) {
        resetChannel();
        letGo();
    }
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
