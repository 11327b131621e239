// Netlink in the simulated kernel: the bytes (a message builder laid out as
// the kernel lays out its messages, an attribute reader), and the socket side
// that every netlink protocol shares (binding to a port, group membership,
// requests split into messages, ACKs and errors, dumps handed out as the
// owner reads, multicast to members).
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim.h"

namespace sim::nl {

using Bytes = std::vector<uint8_t>;

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Builds one netlink message: header, optional generic netlink header,
// attributes padded to 4 bytes, nests. bytes() sets nlmsg_len.
class Message {
public:
    Message(uint16_t type, uint16_t flags = 0, uint32_t seq = 0, uint32_t port = 0);
    // Generic netlink header (command, version, reserved 0).
    Message &genl(uint8_t cmd, uint8_t version);
    // Bytes after what is there, padded to 4.
    Message &raw(std::span<const uint8_t> data);
    Message &put(uint16_t type, std::span<const uint8_t> payload);
    Message &put_u8(uint16_t type, uint8_t v);
    Message &put_u16(uint16_t type, uint16_t v);
    Message &put_u32(uint16_t type, uint32_t v);
    Message &put_u64(uint16_t type, uint64_t v);
    Message &put_string(uint16_t type, const std::string &s); // with its NUL
    Message &put_flag(uint16_t type);                          // empty payload
    Message &begin_nest(uint16_t type);
    Message &end_nest();
    Message &set_flags(uint16_t flags);
    uint16_t flags() const;
    Bytes bytes() const;
    size_t size() const { return buf_.size(); }

private:
    Bytes buf_;
    std::vector<size_t> nests_;
};

// One attribute as read from bytes.
struct Attr {
    uint16_t type; // without NLA_F_NESTED / NLA_F_NET_BYTEORDER
    std::span<const uint8_t> data;
    uint32_t u32() const;
    uint16_t u16() const;
    uint8_t u8() const;
    uint64_t u64() const;
    std::string str() const; // up to the first NUL
};
// The attributes in bytes, in order; a truncated tail is ignored.
std::vector<Attr> parse_attrs(std::span<const uint8_t> data);
std::optional<Attr> find_attr(std::span<const uint8_t> data, uint16_t type);

// A request as the simulated kernel received it.
struct Request {
    nlmsghdr hdr{};
    Bytes bytes;                           // the whole message, header included
    std::span<const uint8_t> payload() const; // after the netlink header
    uint64_t at_us = 0;                    // virtual time of arrival
};

// Kernel replies.
// NLMSG_ERROR: error 0 (an ACK) carries the request's header only and the
// flag NLM_F_CAPPED; an error carries the whole request, as the kernel does
// for a socket without NETLINK_CAP_ACK.
Bytes error_message(const Request &req, int error, uint32_t port);
// NLMSG_DONE with its int payload, NLM_F_MULTI.
Bytes done_message(uint32_t seq, uint32_t port, int32_t value = 0, uint16_t extra_flags = 0);

class NetlinkSocket : public Socket {
public:
    NetlinkSocket(int domain, int type, int protocol);

    uint32_t port() const { return port_; }
    bool bound() const { return bound_; }
    // Group numbers joined (bind mask bits and NETLINK_ADD_MEMBERSHIP).
    bool member_of(uint32_t group) const;
    const std::set<uint32_t> &memberships() const { return groups_; }
    const std::vector<Request> &requests() const { return requests_; }

    int on_bind(const sockaddr *addr, socklen_t len) override;
    int on_getsockname(sockaddr *addr, socklen_t *len) override;
    int on_setsockopt(int level, int name, const void *value, socklen_t len) override;
    long on_send(std::span<const uint8_t> data, const sockaddr *dest, socklen_t dest_len) override;
    void on_datagram_taken() override;

    // One message the owner sent to the kernel. Return 0 for an ACK when the
    // request asks for one, a negative errno for an error reply, or
    // kNoAck when the handler answered itself (a dump, a scripted silence).
    static constexpr int kNoAck = 1;
    virtual int on_request(const Request &req) = 0;

    // A unicast reply from the kernel (port 0) in one datagram.
    void reply(std::span<const uint8_t> datagram) { deliver(datagram, 0, 0); }
    // A dump as the kernel's netlink_dump runs it: the first datagram is
    // filled at once, each further one when the owner has taken a datagram,
    // each in an skb of dump_room() bytes at that moment. fill gets the room
    // and the datagram's number (0 first) and returns the datagram; `last`
    // ends the dump (the kernel's cb_running goes off when it puts DONE).
    struct Fill {
        Bytes datagram;
        bool last = false;
    };
    using DumpFill = std::function<Fill(size_t room, size_t index)>;
    void start_dump(DumpFill fill);
    // A dump of datagrams made beforehand, handed out one after the other.
    void start_dump(std::deque<Bytes> datagrams);
    bool dump_running() const { return static_cast<bool>(dump_); }
    // A multicast datagram found the queue full: it is dropped, and the
    // owner's next receive fails with ENOBUFS, once until it has taken a
    // datagram again, as the kernel's netlink_overrun reports it.
    void overrun();

private:
    void fill_next();

    uint32_t port_ = 0;
    bool bound_ = false;
    std::set<uint32_t> groups_;
    std::vector<Request> requests_;
    DumpFill dump_;
    size_t dump_index_ = 0;
    bool overrun_reported_ = false;
};

// How big the kernel makes the skb of a dump for a reader: NLMSG_GOODSIZE,
// or the largest buffer the reader has passed to recvmsg when that is
// larger, capped at SKB_WITH_OVERHEAD(32768) (x86-64 and arm64 sizes).
constexpr size_t kGoodSize = 4096 - 320;
constexpr size_t kMaxDumpAlloc = 32768 - 320;
size_t dump_room(const Socket &reader);

// Packs messages into datagrams of at most max_bytes (0: one message per
// datagram), as the kernel fills an skb until the next message no longer fits.
std::deque<Bytes> pack(const std::vector<Bytes> &messages, size_t max_bytes);

// The dump of a dumpit that lists messages: each datagram as many whole
// messages as fit in the room (or in fixed_bytes when given; 0: one message
// per datagram; a message larger than the room goes alone), then `done` in a
// datagram of its own, as the kernel puts NLMSG_DONE only on the call after
// the one that found nothing more to list.
NetlinkSocket::DumpFill list_dump(std::vector<Bytes> messages, Bytes done,
                                  std::optional<size_t> fixed_bytes = std::nullopt);

// Datagrams a socket's queue holds before a multicast to it overruns (0: as
// many as the socket pair takes); reset() sets 0.
inline size_t multicast_queue_limit = 0;

// Sends a datagram to every socket of the protocol that is a member of group
// (sender port 0, sequence numbers as built). Returns the number reached; a
// socket whose queue is full is not reached and overruns.
int multicast(int protocol, uint32_t group, std::span<const uint8_t> datagram);

// Kernel-assigned port for a socket bound with port 0.
uint32_t next_auto_port();

} // namespace sim::nl
