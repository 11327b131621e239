// The simulated Wi-Fi driver: the wireless-extensions ioctls on AF_INET
// datagram sockets.
//
// Every wireless ioctl (SET_INNAV, GET_MEASURE, SIOCSIWSCAN, SIOCSIWPRIV,
// SIOCGIWSCAN and any other in the wireless range) is recorded with the
// interface name, the u.data length and flags and, for the requests that
// carry data to the driver, the bytes it was given. It is answered from a
// script, one queue of replies per request number; a request with nothing
// scripted succeeds without touching its buffer. A reply can schedule the
// event that the real driver would send when its work ends, on the device
// the request named: the link messages of "wlan0" that the packet builders
// make (rtnl::wireless_message) go out under the request's interface name
// and its index in the interface table (0 when it has none); events built
// for another interface (rtnl::wireless_message_of) go out as they are.
//
//     driver::script(SET_INNAV, {.events = {{300, driver::meas_success_packet()}}});
//     driver::script(GET_MEASURE, {.data = response});
//     driver::script(SIOCGIWSCAN, {.err = EAGAIN, .times = 3});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtnl.h"
#include "sim.h"

namespace sim::driver {

using Bytes = std::vector<uint8_t>;

// Ioctl numbers, spelt out (SIOCIWFIRSTPRIV + 17 and + 19 for the private ones).
inline constexpr unsigned long kSetInnav = 0x8BF1;
inline constexpr unsigned long kGetMeasure = 0x8BF3;
inline constexpr unsigned long kSiocsiwscan = 0x8B18;
inline constexpr unsigned long kSiocgiwscan = 0x8B19;
inline constexpr unsigned long kSiocsiwpriv = 0x8B0C;
inline constexpr unsigned long kSiocgiwpriv = 0x8B0D;

// The table SIOCGIWPRIV answers with, as a vendor driver declares its
// private ioctls (struct iw_priv_args: cmd, set_args, get_args, name[16]):
// SET_INNAV sets 70 bytes and gets nothing, GET_MEASURE gets up to 2047
// ints, so the length it writes back counts ints. Script it before the
// channel opens: {.data = vendor_private_args()}. SIOCGIWPRIV counts
// entries, as the kernel does: the caller's length is its room in entries,
// a longer list fails with E2BIG, else the count is written back.
// others: that many further entries of other private ioctls before them.
Bytes vendor_private_args(int others = 0);

// Reply::length of a driver that writes no length back.
inline constexpr int kLengthAsGiven = -2;

// A packet the link group receives after a delay, from a sender port (0: the kernel).
struct Scheduled {
    uint64_t delay_ms;
    Bytes packet;
    uint32_t sender = 0;
};

struct Reply {
    int err = 0;   // 0: success; else the call fails with -1 and this errno
    int times = 1; // calls this reply answers; -1: every call from now on
    int result = 0;                // the ioctl's result on success
    Bytes data;                    // written at u.data.pointer, at most u.data.length bytes
    int length = -1;               // written back into u.data.length on success; -1: a read
                                   // (GET_MEASURE, SIOCGIWSCAN) gets the bytes written, a request keeps its own;
                                   // kLengthAsGiven: left as the caller gave it, as some drivers do
    std::vector<Scheduled> events; // scheduled when this reply is given (each call it answers)
};

// Appends a reply to the queue of request.
void script(unsigned long request, Reply reply);

struct Call {
    unsigned long request;
    std::string ifname;  // the iwreq name field up to its NUL (at most 16 bytes)
    uint16_t length;     // u.data.length as given
    uint16_t flags;      // u.data.flags as given
    Bytes given;         // SET_INNAV, SIOCSIWSCAN, SIOCSIWPRIV: the bytes at u.data.pointer
    uint64_t at_ms;      // monotonic virtual time of the call
    int err;             // 0, or the errno the call failed with
};
// Every wireless ioctl since reset, in order, but the SIOCGIWPRIV that
// each open asks (the operations' own ioctls); or those of one request,
// SIOCGIWPRIV included.
std::vector<Call> calls();
std::vector<Call> calls(unsigned long request);

// Packets of the driver's events.
Bytes meas_success_packet(); // IWEVCUSTOM "TAVO: OEM-DATA-REQ-SUCCESS"
Bytes scan_done_packet();    // SIOCGIWSCAN

class IoctlSocket : public Socket {
public:
    using Socket::Socket;
    int on_ioctl(unsigned long request, void *arg) override;
};

} // namespace sim::driver
