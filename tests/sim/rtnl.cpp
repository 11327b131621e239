// The simulated kernel's rtnetlink side: see rtnl.h.
#include "rtnl.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim::rtnl {
namespace {

// State shared by all route sockets: on_bind appends to the list, and on_datagram_taken counts and
// reads the cost. The reset hook below clears all three, so one test's slow host or bindings do
// not reach the next.
std::vector<Binding> g_bindings;
int g_taken = 0;
uint64_t g_receive_cost_us = 0;

// Both writers store in host byte order, as netlink headers are, and copy bytes because an offset
// may be unaligned for the type. Neither checks bounds: the buffer must already reach past at.
void put16(Bytes &b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, sizeof v); }
void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, sizeof v); }

// Rounds up to a multiple of 4: 39 becomes 40, and 40 stays 40.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// An event with a point part: head, length and flags, then the data bytes.
Bytes point_event(uint16_t cmd, uint16_t length, std::string_view data)
{
    // The event's own len comes from the bytes really present, while the point part's length is
    // whatever the caller passes. That independence lets custom_event_declared announce more, or
    // less, than it carries.
    Bytes e(kPointTextAt + data.size(), 0);
    put16(e, 0, static_cast<uint16_t>(e.size()));
    put16(e, 2, cmd);
    put16(e, kEventHeadLen, length);
    put16(e, kEventHeadLen + 2, 0); // flags
    if (!data.empty()) // an empty view may hold no pointer at all
        std::memcpy(e.data() + kPointTextAt, data.data(), data.size());
    return e;
}

// The constant exists for its initializer, which registers the socket factory and the reset hook
// during static initialization.
const bool registered = [] {
    register_protocol(AF_NETLINK, NETLINK_ROUTE, [](int domain, int type, int protocol) -> std::unique_ptr<Socket> {
        return std::make_unique<RouteSocket>(domain, type, protocol);
    });
    register_reset([] {
        g_bindings.clear();
        g_taken = 0;
        g_receive_cost_us = 0;
    });
    return true;
}();

} // namespace

NORWIX_SIM_ANCHOR(norwix_sim_rtnl_anchor);

// ---- Events -------------------------------------------------------------------------

Bytes scan_event() { return point_event(kSiocgiwscan, 0, {}); }

Bytes custom_event(std::string_view text)
{
    return point_event(kIwevcustom, static_cast<uint16_t>(text.size()), text);
}

Bytes custom_event_declared(uint16_t declared_length, std::string_view text)
{
    return point_event(kIwevcustom, declared_length, text);
}

Bytes command_event(uint16_t cmd) { return point_event(cmd, 0, {}); }

// ---- Messages -----------------------------------------------------------------------

Attr ifname_attr(std::string_view name)
{
    // The view need not be NUL-terminated; the terminator is added here and counts in the
    // attribute's length.
    Bytes p(name.begin(), name.end());
    p.push_back(0);
    return {kIflaIfname, std::move(p)};
}

Attr wireless_attr(Bytes event) { return {kIflaWireless, std::move(event)}; }

Bytes link_message(std::initializer_list<Attr> attrs, uint16_t type, int32_t ifindex)
{
    // 16 bytes of nlmsghdr and 16 of ifinfomsg; whatever is not written below stays zero.
    Bytes m(32, 0);
    put16(m, 4, type);
    // ifinfomsg: family AF_UNSPEC, pad, type, index at 4, flags, change.
    put32(m, 16 + 4, static_cast<uint32_t>(ifindex));
    for (const Attr &a : attrs) {
        // Padding goes in before an attribute rather than after it, so the last one stays unpadded
        // and no attribute length includes padding. With "wlan0" the name attribute is 4 + 6 = 10
        // bytes at 32, ending at 42, and the next one starts at 44.
        m.resize(align4(m.size()), 0);
        const size_t at = m.size();
        m.resize(at + 4 + a.payload.size(), 0);
        put16(m, at, static_cast<uint16_t>(4 + a.payload.size()));
        put16(m, at + 2, a.type);
        std::memcpy(m.data() + at + 4, a.payload.data(), a.payload.size());
    }
    // Written last because the total is known only once the attributes are in.
    put32(m, 0, static_cast<uint32_t>(m.size()));
    return m;
}

Bytes wireless_message(Bytes event) { return wireless_message_of("wlan0", 3, std::move(event)); }

Bytes wireless_message_of(std::string_view ifname, int32_t ifindex, Bytes event)
{
    return link_message({ifname_attr(ifname), wireless_attr(std::move(event))}, kRtmNewlink, ifindex);
}

Bytes other_message(uint16_t type)
{
    Bytes m(20, 0);
    put32(m, 0, 20);
    put16(m, 4, type);
    return m;
}

Bytes packet(std::initializer_list<Bytes> messages)
{
    Bytes p;
    for (const Bytes &m : messages) {
        p.resize(align4(p.size()), 0);
        p.insert(p.end(), m.begin(), m.end());
    }
    return p;
}

Bytes moved_to_interface(std::span<const uint8_t> pkt, std::string_view from, std::string_view to, int32_t to_index)
{
    Bytes out;
    size_t at = 0;
    // Stays false when no link message names from; the input is then returned byte for byte.
    bool any_moved = false;
    while (at + 16 <= pkt.size()) {
        uint32_t len;
        uint16_t type;
        std::memcpy(&len, pkt.data() + at, 4);
        std::memcpy(&type, pkt.data() + at + 4, 2);
        // A length below the header size would stall or misplace the walk, and one past the end
        // would read outside pkt. The walk stops with at still on that message, so its bytes are
        // copied through as the tail below.
        if (len < 16 || at + len > pkt.size())
            break;
        const std::span<const uint8_t> m = pkt.subspan(at, len);
        Bytes moved;
        if (type == kRtmNewlink && len >= 32) {
            // The attributes, with the name's replaced; the rest kept.
            std::vector<Attr> attrs;
            bool named_from = false;
            for (size_t a = 32; a + 4 <= len;) {
                uint16_t alen, atype;
                std::memcpy(&alen, m.data() + a, 2);
                std::memcpy(&atype, m.data() + a + 2, 2);
                if (alen < 4 || a + alen > len)
                    break;
                Attr attr{atype, Bytes(m.begin() + static_cast<long>(a) + 4, m.begin() + static_cast<long>(a) + alen)};
                if (atype == kIflaIfname) {
                    // strnlen keeps the read inside the payload when the name has no NUL, and
                    // drops the NUL for the comparison.
                    const std::string_view name(reinterpret_cast<const char *>(attr.payload.data()),
                                                strnlen(reinterpret_cast<const char *>(attr.payload.data()),
                                                        attr.payload.size()));
                    if (name == from) {
                        named_from = true;
                        attr = ifname_attr(to);
                    }
                }
                attrs.push_back(std::move(attr));
                a += align4(alen);
            }
            if (named_from) {
                // The message is built anew, not patched in place, because a new name of another
                // length shifts everything behind it: "wlan0" takes 12 padded bytes,
                // "p2p-dev-wlan0" takes 20.
                moved = link_message({}, type, to_index);
                // Same layout steps as link_message, which takes an initializer_list and so cannot
                // be handed a vector filled at run time.
                for (const Attr &a : attrs) {
                    moved.resize(align4(moved.size()), 0);
                    const size_t p = moved.size();
                    moved.resize(p + 4 + a.payload.size(), 0);
                    put16(moved, p, static_cast<uint16_t>(4 + a.payload.size()));
                    put16(moved, p + 2, a.type);
                    if (!a.payload.empty())
                        std::memcpy(moved.data() + p + 4, a.payload.data(), a.payload.size());
                }
                put32(moved, 0, static_cast<uint32_t>(moved.size()));
                any_moved = true;
            }
        }
        out.resize(align4(out.size()), 0);
        if (moved.empty())
            out.insert(out.end(), m.begin(), m.end());
        else
            out.insert(out.end(), moved.begin(), moved.end());
        // May step past the end when the last message is unpadded: one of 87 bytes moves at to 88.
        // The loop condition and the tail check both allow for that.
        at += align4(len);
    }
    if (!any_moved)
        return Bytes(pkt.begin(), pkt.end());
    // What the walk did not consume, a malformed message or fewer than 16 bytes, follows
    // unchanged.
    if (at < pkt.size()) {
        out.resize(align4(out.size()), 0);
        out.insert(out.end(), pkt.begin() + static_cast<long>(at), pkt.end());
    }
    return out;
}

Bytes wireless_packet(Bytes event) { return packet({wireless_message(std::move(event))}); }

Bytes wireless_packet_of(std::string_view ifname, int32_t ifindex, Bytes event)
{
    return packet({wireless_message_of(ifname, ifindex, std::move(event))});
}

// ---- Sockets --------------------------------------------------------------------------

int RouteSocket::on_bind(const sockaddr *addr, socklen_t len)
{
    // The length is recorded as given; for a null or too short address, pid and groups stay 0.
    Binding b{0, 0, len};
    if (addr != nullptr && len >= sizeof(sockaddr_nl)) {
        sockaddr_nl nl;
        std::memcpy(&nl, addr, sizeof nl);
        b.pid = nl.nl_pid;
        b.groups = nl.nl_groups;
    }
    // Recorded before the base class decides, so a bind it refuses is listed too.
    g_bindings.push_back(b);
    return NetlinkSocket::on_bind(addr, len);
}

int RouteSocket::on_request(const nl::Request &) { return -EOPNOTSUPP; }

void RouteSocket::on_datagram_taken()
{
    g_taken++;
    // Counting and the base class's handling come before the clock moves, because events that fall
    // due during the advance may broadcast to this same socket.
    NetlinkSocket::on_datagram_taken();
    if (g_receive_cost_us != 0)
        advance_us(g_receive_cost_us);
}

void set_receive_cost_us(uint64_t us)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    g_receive_cost_us = us;
}

std::vector<Binding> bindings() { return g_bindings; }
int datagrams_taken() { return g_taken; }

int broadcast(std::span<const uint8_t> pkt, uint32_t sender)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    int reached = 0;
    // RTMGRP_LINK is the mask bit of group RTNLGRP_LINK (1).
    for (RouteSocket *s : sockets_of<RouteSocket>()) {
        // member_of takes the group's number and deliver its mask; both are 1 here, since group n
        // has bit n - 1. A member counts as reached only if deliver returns true.
        if (s->member_of(1) && s->deliver(pkt, sender, kRtmgrpLink))
            reached++;
    }
    return reached;
}

void broadcast_after_ms(uint64_t delay_ms, Bytes pkt, uint32_t sender)
{
    // The closure owns the packet, so the caller's buffer need not outlive the delay. Membership
    // is checked when it fires: a socket that joins the group meanwhile is reached.
    after_ms(delay_ms, [pkt = std::move(pkt), sender] { broadcast(pkt, sender); });
}

void broadcast_every_ms(uint64_t first_ms, uint64_t period_ms, int times, Bytes pkt, uint32_t sender)
{
    // Ends the chain of reschedulings below, and makes a count of zero or less send nothing.
    if (times <= 0)
        return;
    // Each firing sends once, then schedules the rest one period later. With first_ms 100,
    // period_ms 50 and times 3, packets go out at 100, 150 and 200 ms. The lambda is mutable so
    // that the packet can be moved on to the next firing, which must come after the broadcast that
    // reads it.
    after_ms(first_ms, [period_ms, times, pkt = std::move(pkt), sender]() mutable {
        broadcast(pkt, sender);
        broadcast_every_ms(period_ms, period_ms, times - 1, std::move(pkt), sender);
    });
}

} // namespace sim::rtnl
