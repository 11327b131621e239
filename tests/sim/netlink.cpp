// Netlink bytes and the socket side shared by the simulated netlink protocols.
#include "netlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace sim::nl {

// ---- Message builder ---------------------------------------------------------------

Message::Message(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port)
{
    nlmsghdr h{};
    // This length covers the header alone. bytes() writes the real total into the copy it hands
    // out.
    h.nlmsg_len = sizeof h;
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    h.nlmsg_pid = port;
    buf_.resize(sizeof h);
    std::memcpy(buf_.data(), &h, sizeof h);
}

Message &Message::genl(uint8_t cmd, uint8_t version)
{
    // The generic netlink header is the command, the version and two reserved bytes, which are
    // zero.
    const uint8_t g[4] = {cmd, version, 0, 0};
    return raw(g);
}

Message &Message::raw(std::span<const uint8_t> data)
{
    buf_.insert(buf_.end(), data.begin(), data.end());
    // Zero padding lets the next piece start on a 4-byte boundary: 5 bytes added to an aligned
    // buffer are followed by 3 zeros.
    buf_.resize(align4(buf_.size()), 0);
    return *this;
}

Message &Message::put(uint16_t type, std::span<const uint8_t> payload)
{
    nlattr a{};
    // The length counts header and payload but not the padding: a 5-byte payload gives nla_len 9
    // and takes up 12 bytes. The field has 16 bits, so a payload must not exceed 65531 bytes.
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + payload.size());
    a.nla_type = type;
    const size_t at = buf_.size();
    buf_.resize(at + NLA_HDRLEN);
    std::memcpy(buf_.data() + at, &a, sizeof a);
    buf_.insert(buf_.end(), payload.begin(), payload.end());
    buf_.resize(align4(buf_.size()), 0);
    return *this;
}

template <class T> static std::span<const uint8_t> as_bytes_of(const T &v)
{
    return {reinterpret_cast<const uint8_t *>(&v), sizeof v};
}

Message &Message::put_u8(uint16_t type, uint8_t v) { return put(type, as_bytes_of(v)); }
Message &Message::put_u16(uint16_t type, uint16_t v) { return put(type, as_bytes_of(v)); }
Message &Message::put_u32(uint16_t type, uint32_t v) { return put(type, as_bytes_of(v)); }
Message &Message::put_u64(uint16_t type, uint64_t v) { return put(type, as_bytes_of(v)); }

Message &Message::put_string(uint16_t type, const std::string &s)
{
    // The terminating NUL is part of the payload, so "notify" takes 7 bytes.
    return put(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.c_str()), s.size() + 1));
}

Message &Message::put_flag(uint16_t type) { return put(type, {}); }

Message &Message::begin_nest(uint16_t type)
{
    // The start of the nest is remembered and an empty attribute written there. Whatever is put
    // next becomes its content, until end_nest corrects the length.
    nests_.push_back(buf_.size());
    return put(type, {});
}

Message &Message::end_nest()
{
    // Closes the innermost open nest, so each call needs a begin_nest before it. nla_len is the
    // first field of the header, hence the write at the start itself. A nest holding one put_u32
    // gets 4 + 8 = 12.
    const size_t start = nests_.back();
    nests_.pop_back();
    const auto len = static_cast<uint16_t>(buf_.size() - start);
    std::memcpy(buf_.data() + start, &len, sizeof len);
    return *this;
}

Message &Message::set_flags(uint16_t flags)
{
    std::memcpy(buf_.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
    return *this;
}

uint16_t Message::flags() const
{
    uint16_t f;
    std::memcpy(&f, buf_.data() + offsetof(nlmsghdr, nlmsg_flags), sizeof f);
    return f;
}

Bytes Message::bytes() const
{
    // The length goes into a copy, so the builder can be extended afterwards and asked again.
    // nlmsg_len is the first field of the header, so it is written at offset 0.
    Bytes out = buf_;
    const auto len = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &len, sizeof len);
    return out;
}

// ---- Attribute reader ------------------------------------------------------------------

uint32_t Attr::u32() const
{
    // A payload shorter than the type leaves the remaining bytes zero, and a longer one is cut, so
    // an odd attribute never causes a read past its end.
    uint32_t v = 0;
    std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
    return v;
}
uint16_t Attr::u16() const
{
    uint16_t v = 0;
    std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
    return v;
}
uint8_t Attr::u8() const { return data.empty() ? 0 : data[0]; }
uint64_t Attr::u64() const
{
    uint64_t v = 0;
    std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
    return v;
}
std::string Attr::str() const
{
    // The text ends at the first NUL or at the end of the payload, so an unterminated string is
    // read within its bounds.
    const auto *p = reinterpret_cast<const char *>(data.data());
    return std::string(p, strnlen(p, data.size()));
}

std::vector<Attr> parse_attrs(std::span<const uint8_t> data)
{
    std::vector<Attr> out;
    size_t off = 0;
    while (data.size() - off >= NLA_HDRLEN) {
        nlattr a;
        std::memcpy(&a, data.data() + off, sizeof a);
        // A length below the header size would stop the walk from advancing properly, and one
        // beyond the data would read outside it. The attributes found before the bad one are still
        // returned.
        if (a.nla_len < NLA_HDRLEN || a.nla_len > data.size() - off)
            break;
        // The mask removes the nested and byte-order flag bits, so callers can compare plain type
        // numbers.
        out.push_back(Attr{static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK),
                           data.subspan(off + NLA_HDRLEN, a.nla_len - NLA_HDRLEN)});
        off += align4(a.nla_len);
        // The last attribute may come without its padding. With 5 bytes of data and nla_len 5 the
        // offset becomes 8, and the unsigned subtraction in the loop condition would wrap round.
        if (off > data.size())
            break;
    }
    return out;
}

std::optional<Attr> find_attr(std::span<const uint8_t> data, uint16_t type)
{
    for (const Attr &a : parse_attrs(data))
        if (a.type == type)
            return a;
    return std::nullopt;
}

std::span<const uint8_t> Request::payload() const
{
    // The start is limited to the size, since subspan past the end is undefined. A message shorter
    // than its header has an empty payload.
    return std::span<const uint8_t>(bytes).subspan(std::min(bytes.size(), size_t{NLMSG_HDRLEN}));
}

// ---- Replies ---------------------------------------------------------------------------

Bytes error_message(const Request &req, int error, uint32_t port)
{
    // An acknowledgement is error 0 and echoes only the request's header, which NLM_F_CAPPED
    // announces: 16 + 4 + 16 = 36 bytes. An error echoes the whole request.
    const bool ack = error == 0;
    Message m(NLMSG_ERROR, ack ? NLM_F_CAPPED : 0, req.hdr.nlmsg_seq, port);
    const int32_t e = error;
    Bytes body(sizeof e);
    std::memcpy(body.data(), &e, sizeof e);
    if (ack)
        body.insert(body.end(), req.bytes.begin(), req.bytes.begin() + NLMSG_HDRLEN);
    else
        body.insert(body.end(), req.bytes.begin(), req.bytes.end());
    m.raw(body);
    return m.bytes();
}

Bytes done_message(uint32_t seq, uint32_t port, int32_t value, uint16_t extra_flags)
{
    Message m(NLMSG_DONE, NLM_F_MULTI | extra_flags, seq, port);
    m.raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&value), sizeof value));
    return m.bytes();
}

std::deque<Bytes> pack(const std::vector<Bytes> &messages, size_t max_bytes)
{
    std::deque<Bytes> out;
    for (const Bytes &m : messages) {
        // A limit of 0 puts each message in a datagram of its own, and a message larger than the
        // limit also travels alone. With a limit of 100, sizes 40, 50 and 30 give datagrams of 90
        // and 30 bytes.
        if (out.empty() || max_bytes == 0 || out.back().size() + m.size() > max_bytes)
            out.emplace_back();
        out.back().insert(out.back().end(), m.begin(), m.end());
    }
    return out;
}

// ---- Socket ------------------------------------------------------------------------------

namespace {
// Automatic ports start far above any process id, so they do not clash with the ports on_bind
// takes from getpid().
uint32_t g_auto_port = 0x80000000u;
}

uint32_t next_auto_port()
{
    std::lock_guard g(lock());
    return g_auto_port++;
}

NetlinkSocket::NetlinkSocket(int domain, int type, int protocol) : Socket(domain, type, protocol) {}

bool NetlinkSocket::member_of(uint32_t group) const { return groups_.count(group) != 0; }

int NetlinkSocket::on_bind(const sockaddr *addr, socklen_t len)
{
    if (addr == nullptr || len < sizeof(sockaddr_nl))
        return -EINVAL;
    sockaddr_nl nl;
    std::memcpy(&nl, addr, sizeof nl);
    if (nl.nl_family != AF_NETLINK)
        return -EINVAL;
    uint32_t want = nl.nl_pid;
    // A bound socket may bind again with port 0 or its own port, which only adds groups. Its port
    // cannot change.
    if (bound_ && want != 0 && want != port_)
        return -EINVAL;
    if (!bound_) {
        if (want == 0) {
            // The kernel tries the process id first.
            want = static_cast<uint32_t>(getpid());
        }
        bool taken = false;
        // Ports are unique within one protocol, so sockets of two protocols can both hold the
        // process id.
        for (auto *other : sockets_of<NetlinkSocket>())
            if (other != this && other->protocol() == protocol() && other->bound_ && other->port_ == want)
                taken = true;
        if (taken) {
            // A port the caller named must fail when it is in use. If the process id was only the
            // default, the socket gets an automatic port instead, as happens to the second socket
            // of a process on the same protocol.
            if (nl.nl_pid != 0)
                return -EADDRINUSE;
            want = next_auto_port();
        }
        port_ = want;
        bound_ = true;
    }
    // Bit 0 stands for group 1, so a mask of 0x5 joins groups 1 and 3. Clear bits do not leave a
    // group joined earlier.
    for (uint32_t bit = 0; bit < 32; bit++)
        if (nl.nl_groups & (1u << bit))
            groups_.insert(bit + 1);
    return 0;
}

int NetlinkSocket::on_getsockname(sockaddr *addr, socklen_t *len)
{
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = port_;
    // The address has room for groups 1 to 32 only. Higher ones, joined through
    // NETLINK_ADD_MEMBERSHIP, do not show here.
    for (uint32_t g : groups_)
        if (g >= 1 && g <= 32)
            nl.nl_groups |= 1u << (g - 1);
    // At most the caller's length is copied, but the full size is reported, so the caller can tell
    // that the address was cut.
    std::memcpy(addr, &nl, std::min<socklen_t>(*len, sizeof nl));
    *len = sizeof nl;
    return 0;
}

int NetlinkSocket::on_setsockopt(int level, int name, const void *value, socklen_t len)
{
    if (level != SOL_NETLINK)
        return Socket::on_setsockopt(level, name, value, len);
    if (name == NETLINK_ADD_MEMBERSHIP || name == NETLINK_DROP_MEMBERSHIP) {
        if (len < sizeof(uint32_t))
            return -EINVAL;
        uint32_t group;
        std::memcpy(&group, value, sizeof group);
        if (group == 0)
            return -EINVAL;
        if (name == NETLINK_ADD_MEMBERSHIP)
            groups_.insert(group);
        else
            groups_.erase(group);
        return 0;
    }
    // Other netlink options are accepted and have no effect.
    return 0;
}

long NetlinkSocket::on_send(std::span<const uint8_t> data, const sockaddr *dest, socklen_t dest_len)
{
    if (dest != nullptr) {
        if (dest_len < sizeof(sockaddr_nl))
            return -EINVAL;
        sockaddr_nl nl;
        std::memcpy(&nl, dest, sizeof nl);
        if (nl.nl_family != AF_NETLINK)
            return -EINVAL;
        if (nl.nl_pid != 0)
            return -ECONNREFUSED; // no user-space peers in the simulation
    }
    // A socket that sends before it is bound gets a port here, since replies are addressed to it.
    // Unlike on_bind, this does not try the process id first.
    if (!bound_) {
        port_ = next_auto_port();
        bound_ = true;
    }
    size_t off = 0;
    // One send may carry several messages, handled in order. A malformed header ends the loop, yet
    // the whole size is still reported as sent.
    while (data.size() - off >= NLMSG_HDRLEN) {
        Request req;
        std::memcpy(&req.hdr, data.data() + off, sizeof req.hdr);
        if (req.hdr.nlmsg_len < NLMSG_HDRLEN || req.hdr.nlmsg_len > data.size() - off)
            break;
        req.bytes.assign(data.begin() + off, data.begin() + off + req.hdr.nlmsg_len);
        req.at_us = now_us();
        off += NLMSG_ALIGN(req.hdr.nlmsg_len);
        // Recorded before it is handled, so messages that are refused or not passed to on_request
        // are kept too.
        requests_.push_back(req);
        int err = 0;
        // Only requests are handled; control messages are only acknowledged.
        if ((req.hdr.nlmsg_flags & NLM_F_REQUEST) && req.hdr.nlmsg_type >= NLMSG_MIN_TYPE)
            err = on_request(req);
        if (err == kNoAck)
            continue;
        // An error is reported even when no acknowledgement was asked for; success is reported
        // only on request.
        if ((req.hdr.nlmsg_flags & NLM_F_ACK) || err != 0)
            reply(error_message(req, err, port_));
        if (off > data.size())
            break;
    }
    return static_cast<long>(data.size());
}

void NetlinkSocket::start_dump(DumpFill fill)
{
    // Takes the place of a dump still running on this socket. Only the first datagram is produced
    // now; each later one is made when the reader takes a datagram.
    dump_ = std::move(fill);
    dump_index_ = 0;
    fill_next();
}

void NetlinkSocket::start_dump(std::deque<Bytes> datagrams)
{
    // An empty list must stop here, because the fill below takes the front element without
    // looking.
    if (datagrams.empty())
        return;
    // fill_next copies the fill before calling it, so the remaining datagrams are held through a
    // shared pointer. Otherwise each copy would start again from the first one.
    auto rest = std::make_shared<std::deque<Bytes>>(std::move(datagrams));
    start_dump([rest](size_t, size_t) {
        Fill f{std::move(rest->front()), false};
        rest->pop_front();
        f.last = rest->empty();
        return f;
    });
}

void NetlinkSocket::fill_next()
{
    if (!dump_)
        return;
    // The fill may run scripted kernel work (events to the groups) that
    // starts another dump on this socket: keep the running one alive.
    DumpFill fill = dump_;
    // The index starts at 0 for each dump and tells the fill which datagram is being asked for.
    Fill f = fill(dump_room(*this), dump_index_++);
    if (f.last)
        dump_ = nullptr;
    if (!f.datagram.empty())
        reply(f.datagram);
}

void NetlinkSocket::on_datagram_taken()
{
    // A datagram taken ends the overrun, so the next loss is reported again. This must run for
    // each datagram read, or a dump would stop after its first one.
    overrun_reported_ = false;
    fill_next();
}

void NetlinkSocket::overrun()
{
    // Losses in a row raise one ENOBUFS, however many datagrams were dropped, until the reader
    // takes a datagram.
    if (overrun_reported_)
        return;
    overrun_reported_ = true;
    fail(Call::Recv, ENOBUFS, 1, {domain(), protocol()});
}

// The reader's largest receive so far, capped at kMaxDumpAlloc, and never less than kGoodSize.
size_t dump_room(const Socket &reader) { return std::max(kGoodSize, std::min(reader.max_recv_len, kMaxDumpAlloc)); }

NetlinkSocket::DumpFill list_dump(std::vector<Bytes> messages, Bytes done, std::optional<size_t> fixed_bytes)
{
    struct State {
        std::vector<Bytes> messages;
        Bytes done;
        std::optional<size_t> fixed;
        size_t next = 0;
    };
    // The position lives in shared state for the same reason as in start_dump: copies of the fill
    // must go on from one place.
    auto st = std::make_shared<State>(State{std::move(messages), std::move(done), fixed_bytes});
    return [st](size_t room, size_t) {
        NetlinkSocket::Fill f;
        if (st->fixed)
            room = *st->fixed;
        while (st->next < st->messages.size()) {
            const Bytes &m = st->messages[st->next];
            // The first message goes in whatever its size, so one larger than the room cannot
            // stall the dump. A room of 0 gives one message per datagram.
            if (!f.datagram.empty() && (room == 0 || f.datagram.size() + m.size() > room))
                break;
            f.datagram.insert(f.datagram.end(), m.begin(), m.end());
            st->next++;
        }
        // Nothing was left to add, so the done message goes out in a datagram of its own and ends
        // the dump. An empty list gives just this one.
        if (f.datagram.empty()) {
            f.datagram = st->done;
            f.last = true;
        }
        return f;
    };
}

int multicast(int protocol, uint32_t group, std::span<const uint8_t> datagram)
{
    std::lock_guard g(lock());
    int n = 0;
    // The mask can name groups 1 to 32 only: group 16 gives 0x8000, group 40 gives 0. Membership
    // is tested by number, so members of group 40 are still reached.
    const uint32_t mask = (group >= 1 && group <= 32) ? 1u << (group - 1) : 0;
    for (auto *s : sockets_of<NetlinkSocket>())
        if (s->protocol() == protocol && s->member_of(group)) {
            // A socket whose queue is at the limit, or that refuses the datagram, loses it and is
            // told through overrun(). It is not counted, and the other members still get theirs. A
            // limit of 0 switches the queue check off.
            if ((multicast_queue_limit != 0 && s->queued() >= multicast_queue_limit) || !s->deliver(datagram, 0, mask)) {
                s->overrun();
                continue;
            }
            n++;
        }
    return n;
}

} // namespace sim::nl
