// The wireless-extensions driver channel shared by its stages: the state
// WipsOpen fills (interface, sockets, receive buffer), the claim that lets
// one operation at a time use it, and the helpers every stage needs (the
// name copy, the ready checks, the waits, the receive and the flush).
#pragma once

// linux/wireless.h brings linux/if.h, which clashes with glibc's <net/if.h>:
// no file of the channel includes the latter.
#include <cutils/properties.h>
#include <linux/netlink.h>
#include <linux/wireless.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wipsFuncs.h"

namespace norwix {

inline constexpr size_t kRxBufLen = WIPS_MAX_DATA_LENGTH; // 0xFFFE, the length of every read into the receive buffer

// WipsPassiveScan returns within this long of its call, whatever the driver
// and the radio do: whichever way it scans, its start, its wait and its
// reads take from the one deadline the call sets from this.
inline constexpr uint64_t kPassiveScanBoundMs = WIPS_PASSIVE_SCAN_BOUND_MS;

// How the driver declares the data a private ioctl gets, as SIOCGIWPRIV
// lists it. Declared, the kernel copies the data itself: it hands the
// handler a buffer of maxElements elements, and copies back as many
// elements as the handler writes into the length (all of them when the
// size is fixed), so that length counts elements, not bytes. Undeclared
// (elementSize 0), the handler gets the caller's pointer, copies the data
// itself and writes back what it chooses, in bytes by convention.
struct PrivateGetArgs {
    size_t elementSize = 0;
    size_t maxElements = 0;
    bool fixed = false;
};

// Everything the channel holds, in one place: WipsOpen fills it, every
// operation reads it, WipsClose (and a re-open) returns it to its state at
// load. Only WipsOpen and WipsClose write the descriptors and the name, and
// only while they hold the channel, as an operation does while it runs
// (OperationClaim). A descriptor of -1 is "not open": 0 is a descriptor like
// any other, which a host with stdin closed hands out.
struct DriverChannel {
    // Wi-Fi interface name, for every request builder.
    char ifName[PROPERTY_VALUE_MAX] = {};
    // Its index when the open could look it up (0: unknown): the wireless
    // events of other interfaces are told apart by it or by their name.
    unsigned ifIndex = 0;
    // AF_INET datagram socket for the wireless-extensions ioctls.
    int ioctlSock = -1;
    // rtnetlink socket bound to RTMGRP_LINK, on which wireless events arrive.
    int netlinkSock = -1;
    // eventfd that WipsClose signals to end a running wait; -1 without one.
    // Read by a close on any thread (or in a signal handler) while another
    // holds the channel: it is never closed under a close's write.
    std::atomic<int> wakeFd{-1};
    // How GET_MEASURE's data is declared: asked once by WipsOpen.
    PrivateGetArgs measureArgs;
    // Valid bytes of scan data in rxBuf: set by the scan-data read,
    // consumed and reset by its copy.
    size_t scanDataLen = 0;
    // The one receive buffer: flushed packets, then the awaited event, then
    // the driver's result data, each over the one before.
    uint8_t rxBuf[kRxBufLen] = {};
};

extern constinit DriverChannel gChannel;

// The one operation (WipsScan, WipsPassiveScan) that may use the channel
// now. A second one, from any thread, is refused at once: its claim fails
// with the error "<name>: refused, <running> is running on the driver
// channel\n" (or "... the driver channel is closing\n" while WipsClose
// ends the running one), and the caller returns -1 without touching the
// channel. No lock is taken: the claim is one atomic word, so a close from
// a signal handler never waits for the thread it interrupted. A close from
// the operation's own thread (a signal handler, a log hook) tells it to end
// and returns; the claim's end then resets the channel.
class OperationClaim {
public:
    explicit OperationClaim(const char *name);
    ~OperationClaim();
    OperationClaim(const OperationClaim &) = delete;
    OperationClaim &operator=(const OperationClaim &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// True once WipsClose (or a re-open) has asked the running operation to
// end: its waits and retries give up with -1.
bool channelClosing();

// The ready check of every stage: false, with the error
// "<stage>: invalid <sockName>: <fd>\n", when the channel does not hold
// that socket (never opened, closed, or a failed open).
bool sockOpen(int fd, const char *stage, const char *sockName);

// After a failed wireless-extensions request's own error: what the kernel's
// answer says is missing, in words (nothing for other answers). ENOTTY:
// the kernel has no wireless extensions at all (net/socket.c passes the
// requests to them only under CONFIG_WEXT_CORE); EOPNOTSUPP to a private
// request: the device's handlers have none for it
// (net/wireless/wext-core.c, wireless_process_ioctl).
void logMissingWirelessExtensions(const char *stage, const char *request, int err);

// The set-up of every request on the ioctl socket: false, with the error
// of sockOpen, when the channel does not hold the socket; else iwr zeroed,
// carrying the interface name (bounded by IFNAMSIZ with a terminating NUL;
// a longer name is logged with builder's name and line) and pointing at
// length bytes of data with flags.
bool prepareRequest(iwreq &iwr, const char *builder, int line, void *data, uint16_t length, uint16_t flags);

enum class Readiness { Readable, TimedOut, Interrupted, Closing, Failed };
// Waits up to timeoutMs for the rtnetlink socket to be readable, or for
// WipsClose's wake-up. Interrupted: a signal or EAGAIN, to be tried again
// with what is left. Closing and Failed (EBADF for a descriptor that is not
// open) end the stage: the error is logged in stage's name.
Readiness waitReadable(int timeoutMs, const char *stage);

// Receives one packet from the rtnetlink socket into the receive buffer,
// without waiting: recvfrom's result, the sender in from.
ssize_t receivePacket(sockaddr_nl &from);

// Drains the rtnetlink socket without waiting, so that the event wait after
// a request sees only events that arrive after it: 0, or -1 when the socket
// cannot be polled (or the channel is closing).
int flushEvents();

// Sleeps until the monotonic time endMs, the rest again after a signal;
// false, at once, when the channel begins to close.
bool sleepOnChannel(uint64_t endMs);

// ioctl on the ioctl socket. A read (GET_MEASURE, SIOCGIWSCAN) that a
// signal cut short (EINTR) is issued again, unless the channel is closing:
// reading twice changes nothing. A request that starts work (SET_INNAV,
// SIOCSIWSCAN, SIOCSIWPRIV) is not: the driver may have taken it before
// the signal came, and a second one would start the work twice. It fails
// with EINTR, logged by the caller as any failed request, and the work it
// may have started is told apart later (a ranging response by its tag; a
// scan by the EBUSY or the results it leaves).
int channelIoctl(unsigned long request, iwreq &iwr);

} // namespace norwix
