// The simulated kernel's rtnetlink side: AF_NETLINK / NETLINK_ROUTE sockets,
// the RTMGRP_LINK multicast group, and builders for the link messages in
// which the kernel carries wireless events.
//
// A script sends packets to every route socket bound to the link group, as
// the kernel does; a socket that was never bound (or bound without the
// group) receives nothing. Packets are built from named parts so that a test
// reads like the traffic it stands for:
//
//     rtnl::broadcast(rtnl::packet({rtnl::wireless_message(rtnl::custom_event("TAVO: OEM-DATA-REQ-SUCCESS"))}));
//
// Wireless events are laid out as a kernel of this build's word size sends
// them to a native process: the event head (len, cmd) padded to the
// alignment of union iwreq_data, so on a 64-bit build an IWEVCUSTOM has its
// length and flags at bytes 8 and 10 and its text from byte 16 (a 23-byte
// text arrives in an event of len 39); on a 32-bit build at 4, 6 and 8.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "netlink.h"
#include "sim.h"

namespace sim::rtnl {

using Bytes = std::vector<uint8_t>;

// Wire numbers, spelt out so the simulator does not share the library's
// reading of the kernel headers.
inline constexpr uint16_t kRtmNewlink = 16;
inline constexpr uint16_t kRtmDellink = 17;
inline constexpr uint16_t kRtmNewaddr = 20;
inline constexpr uint16_t kIflaIfname = 3;
inline constexpr uint16_t kIflaMtu = 4;
inline constexpr uint16_t kIflaWireless = 11;
inline constexpr uint16_t kSiocgiwscan = 0x8B19;
inline constexpr uint16_t kSiocgiwap = 0x8B15;
inline constexpr uint16_t kIwevcustom = 0x8C02;
inline constexpr uint32_t kRtmgrpLink = 1;

// Native event layout (see above).
inline constexpr size_t kEventHeadLen = sizeof(void *) == 8 ? 8 : 4;       // len, cmd, padding
inline constexpr size_t kPointTextAt = sizeof(void *) == 8 ? 16 : 8;       // after length, flags, padding

// ---- Wireless events (the IFLA_WIRELESS payload) ------------------------------

// The scan-complete event: SIOCGIWSCAN with an empty point part.
Bytes scan_event();
// An IWEVCUSTOM event carrying text, its length field set to the text's length.
Bytes custom_event(std::string_view text);
// An IWEVCUSTOM event whose length field says declared_length while only
// text follows (a declared length beyond the attribute, or a text of 0).
Bytes custom_event_declared(uint16_t declared_length, std::string_view text);
// An event of any command with an empty point part.
Bytes command_event(uint16_t cmd);

// ---- Netlink messages and packets ---------------------------------------------------

struct Attr {
    uint16_t type;
    Bytes payload;
};
// A route attribute carrying the interface name with its NUL.
Attr ifname_attr(std::string_view name);
Attr wireless_attr(Bytes event);

// A netlink message: header (type, flags 0, seq 0, pid 0), ifinfomsg
// (AF_UNSPEC, ifindex), then the attributes, each padded to 4 bytes. The
// message's nlmsg_len covers everything; it is not padded at its end.
Bytes link_message(std::initializer_list<Attr> attrs, uint16_t type = kRtmNewlink, int32_t ifindex = 3);
// RTM_NEWLINK for "wlan0" with IFLA_IFNAME, then IFLA_WIRELESS holding event.
Bytes wireless_message(Bytes event);
// The same for another interface (a second net_device of the driver, p2p0).
Bytes wireless_message_of(std::string_view ifname, int32_t ifindex, Bytes event);
// A message of another type: just the netlink header and 4 bytes of body.
Bytes other_message(uint16_t type);
// Messages laid one after the other, each started at a multiple of 4.
Bytes packet(std::initializer_list<Bytes> messages);

// pkt with every RTM_NEWLINK of interface from (its IFLA_IFNAME) moved to
// interface to, index to_index: what a driver sends on the device a request
// named. Other messages, and link messages of other interfaces, stay as
// they are.
Bytes moved_to_interface(std::span<const uint8_t> pkt, std::string_view from, std::string_view to, int32_t to_index);

// Convenience: one packet holding one wireless_message.
Bytes wireless_packet(Bytes event);
Bytes wireless_packet_of(std::string_view ifname, int32_t ifindex, Bytes event);

// ---- Route sockets and delivery ------------------------------------------------------

struct Binding {
    uint32_t pid;
    uint32_t groups;
    socklen_t len;
};

// A route socket: binding, ports and group membership are those of every
// simulated netlink socket. This kernel answers no rtnetlink request.
class RouteSocket : public nl::NetlinkSocket {
public:
    using NetlinkSocket::NetlinkSocket;
    int on_bind(const sockaddr *addr, socklen_t len) override;
    int on_request(const nl::Request &req) override;
    void on_datagram_taken() override;
};

// Every bind() seen on a route socket since reset, in order.
std::vector<Binding> bindings();
// Datagrams taken by owners of route sockets since reset (flushes and waits).
int datagrams_taken();
// A slow host: every datagram taken from a route socket costs this much
// virtual time (0, after reset: none), during which due events run.
void set_receive_cost_us(uint64_t us);

// Sends pkt to every route socket bound to the link group, from the given
// sender port (0: the kernel). Returns the number of sockets reached.
int broadcast(std::span<const uint8_t> pkt, uint32_t sender = 0);
// The same, delay_ms of virtual time from now.
void broadcast_after_ms(uint64_t delay_ms, Bytes pkt, uint32_t sender = 0);
// A driver's traffic of its own: pkt first_ms from now, then every period_ms,
// times packets in all (reset() drops what is still to come).
void broadcast_every_ms(uint64_t first_ms, uint64_t period_ms, int times, Bytes pkt, uint32_t sender = 0);

} // namespace sim::rtnl
