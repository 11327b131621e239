// The simulated kernel against the real libnl: what libnl relies on works,
// time is virtual and the faults fire.
#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "korvi_os_api.h"
#include "nl80211.h"
#include "sim.h"

namespace {

using SockPtr = std::unique_ptr<nl_sock, decltype(&nl_socket_free)>;

// A failed connect is only recorded by EXPECT_EQ, since an ASSERT macro can't be used in a
// function that returns a value; the caller still gets the socket. The deleter frees it when the
// SockPtr goes out of scope, and the open-socket and allocation counts below depend on that.
SockPtr connected()
{
    SockPtr s(nl_socket_alloc(), nl_socket_free);
    EXPECT_EQ(genl_connect(s.get()), 0);
    return s;
}

// The simulator's state is shared by the whole process, so it is reset on both sides of a test.
// The locals of a test body are destroyed before TearDown, so its SockPtr sockets are already
// closed when the second reset runs.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};

TEST_F(SimTest, ControllerResolvesNl80211AndItsScanGroup)
{
    SockPtr s = connected();
    // The resolver returns either the id or a negative libnl error, so one comparison covers both.
    EXPECT_EQ(genl_ctrl_resolve(s.get(), "nl80211"), sim::nl80211::Kernel::kFamilyId);
    // This is the group number that later tests pass straight to nl_socket_add_membership without
    // resolving it again.
    EXPECT_EQ(genl_ctrl_resolve_grp(s.get(), "nl80211", "scan"), 6);
    EXPECT_EQ(genl_ctrl_resolve(s.get(), "nlctrl"), GENL_ID_CTRL);
}

TEST_F(SimTest, ControllerCacheListsTheFamilies)
{
    SockPtr s = connected();
    nl_cache *cache = nullptr;
    ASSERT_EQ(genl_ctrl_alloc_cache(s.get(), &cache), 0);
    genl_family *f = genl_ctrl_search_by_name(cache, "nl80211");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(genl_family_get_id(f), sim::nl80211::Kernel::kFamilyId);
    // The search took a reference on the family; it is given back before the cache that holds the
    // object is freed.
    genl_family_put(f);
    nl_cache_free(cache);
}

TEST_F(SimTest, KernelWithoutNl80211)
{
    // The family has to be gone before the lookup; the socket itself still connects, because
    // generic netlink and its controller remain.
    sim::nl80211::kernel().set_present(false);
    SockPtr s = connected();
    EXPECT_EQ(genl_ctrl_resolve(s.get(), "nl80211"), -NLE_OBJ_NOTFOUND);
}

TEST_F(SimTest, SocketsAreCountedUntilClosed)
{
    {
        // The inner scope closes the socket, so that the count after it can be 0.
        SockPtr s = connected();
        EXPECT_EQ(sim::open_sockets(), 1);
        // Without arguments the count covers every socket; with a domain and protocol it covers
        // only the matching ones. Both must find the single libnl socket.
        EXPECT_EQ(sim::open_sockets(AF_NETLINK, NETLINK_GENERIC), 1);
    }
    EXPECT_EQ(sim::open_sockets(), 0);
}

TEST_F(SimTest, SelectTimeOutCostsVirtualTimeOnly)
{
    SockPtr s = connected();
    const uint64_t t0 = sim::now_ms();
    // The simulator's clock and the program's own monotonic clock are sampled side by side,
    // because both must move by the same 10000 ms.
    const uint64_t k0 = korvi_time_ms_monotonic();
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(nl_socket_get_fd(s.get()), &rd);
    timeval tv{10, 0};
    EXPECT_EQ(select(nl_socket_get_fd(s.get()) + 1, &rd, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(sim::now_ms() - t0, 10000u);
    EXPECT_EQ(korvi_time_ms_monotonic() - k0, 10000u);
    timeval wall;
    gettimeofday(&wall, nullptr);
    // Exact equality between two separate clock reads works only because virtual time stands still
    // between the calls; microseconds are cut down to whole milliseconds to match.
    EXPECT_EQ(uint64_t(wall.tv_sec) * 1000 + uint64_t(wall.tv_usec) / 1000, korvi_time_ms());
}

TEST_F(SimTest, SelectWakesAtTheScheduledEventWithTheRestLeft)
{
    SockPtr s = connected();
    // Membership has to come before the event fires, as a multicast reaches only sockets already
    // in the group.
    nl_socket_add_membership(s.get(), 6);
    // The callback runs when virtual time reaches 3000 ms from now, which happens inside the
    // select below.
    sim::after_ms(3000, [] { sim::nl80211::kernel().send_event({NL80211_CMD_NEW_SCAN_RESULTS}); });
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(nl_socket_get_fd(s.get()), &rd);
    timeval tv{10, 0};
    EXPECT_EQ(select(nl_socket_get_fd(s.get()) + 1, &rd, nullptr, nullptr, &tv), 1);
    // Linux select writes the unslept time back into its timeout: 10 s less the 3 s waited leaves
    // 7 s.
    EXPECT_EQ(tv.tv_sec, 7);
    EXPECT_EQ(sim::nl80211::kernel().events_delivered(), 1);
}

// A signal armed for a kind of wait cuts the next wait that lasts long
// enough short there; shorter waits leave it armed.
TEST_F(SimTest, InterruptsCutWaitsAndSleepsShort)
{
    SockPtr s = connected();
    pollfd p{nl_socket_get_fd(s.get()), POLLIN, 0};
    // The offset is in microseconds, so the signal comes 2000 ms into a wait. The 1000 ms poll
    // ends before that and leaves it armed; the 5000 ms poll is cut at 2000 ms.
    sim::interrupt(sim::Call::Poll, 2000000);
    uint64_t t0 = sim::now_ms();
    EXPECT_EQ(poll(&p, 1, 1000), 0) << "too short for the signal";
    EXPECT_EQ(poll(&p, 1, 5000), -1);
    EXPECT_EQ(errno, EINTR);
    // 1000 ms for the full first poll and 2000 ms for the cut one.
    EXPECT_EQ(sim::now_ms() - t0, 3000u);
    EXPECT_EQ(poll(&p, 1, 5000), 0) << "the signal came once";

    // The last argument arms two interruptions, each 200 ms into a sleep. The nanosleep takes the
    // first and the usleep the second, as both count as Sleep calls.
    sim::interrupt(sim::Call::Sleep, 200000, 2);
    t0 = sim::now_ms();
    timespec req{0, 500000000}, rem{};
    EXPECT_EQ(nanosleep(&req, &rem), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(rem.tv_sec, 0);
    // Of the 500 ms asked for, 200 ms passed, so nanosleep reports 300 ms as still to sleep.
    EXPECT_EQ(rem.tv_nsec, 300000000);
    EXPECT_EQ(usleep(500000), -1);
    // Two sleeps cut at 200 ms each.
    EXPECT_EQ(sim::now_ms() - t0, 400u);
    EXPECT_EQ(usleep(500000), 0);
    // Armed interruptions count as faults too: one poll and two sleeps.
    EXPECT_EQ(sim::stats().faults_fired, 3);
}

TEST_F(SimTest, FaultsFireOnTheCallsTheyMatch)
{
    // libnl opens its descriptor in genl_connect and not in nl_socket_alloc, so the fault surfaces
    // at the connect. Only a negative result is checked there, since libnl translates errno into
    // its own codes.
    sim::fail(sim::Call::Socket, EMFILE, 1, {AF_NETLINK, NETLINK_GENERIC});
    SockPtr s(nl_socket_alloc(), nl_socket_free);
    EXPECT_LT(genl_connect(s.get()), 0);
    EXPECT_EQ(sim::stats().faults_fired, 1);
    // The Socket fault was armed for one call and is used up, so a second socket connects
    // normally.
    SockPtr t = connected();
    sim::fail(sim::Call::Select, EINTR, 2);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(nl_socket_get_fd(t.get()), &rd);
    timeval tv{1, 0};
    EXPECT_EQ(select(nl_socket_get_fd(t.get()) + 1, &rd, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(errno, EINTR);
}

// A wait fault that names a domain and protocol fires only on a wait that
// holds a socket of them, and counts only those waits for its skips.
TEST_F(SimTest, WaitFaultsMatchTheSocketsWaitedOn)
{
    SockPtr generic = connected();
    const int gfd = nl_socket_get_fd(generic.get());
    // A raw socket on another netlink protocol, owned by no SockPtr and therefore closed by hand
    // at the end.
    const int rfd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    ASSERT_GE(rfd, 0);
    // Selects for reading on the given descriptors with a zero timeout, so no virtual time passes.
    // The result is 0 when nothing is ready and -1 when a fault fires; errno is cleared first so
    // that a later check can't see an older value.
    auto select_on = [](std::initializer_list<int> fds) {
        fd_set rd;
        FD_ZERO(&rd);
        int top = -1;
        for (int fd : fds) {
            FD_SET(fd, &rd);
            // select wants the highest descriptor plus one, whatever order the descriptors are
            // listed in.
            top = std::max(top, fd);
        }
        timeval tv{0, 0};
        errno = 0;
        return select(top + 1, &rd, nullptr, nullptr, &tv);
    };
    auto poll_on = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        errno = 0;
        return poll(&p, 1, 0);
    };

    // Two firings after one skip, for waits that hold a route socket. The four selects below are,
    // in order: no match, the skip, first firing, second firing.
    sim::fail(sim::Call::Select, EINTR, 2, {.domain = AF_NETLINK, .protocol = NETLINK_ROUTE}, 1);
    EXPECT_EQ(select_on({gfd}), 0);       // not a route socket: untouched, no skip used
    EXPECT_EQ(select_on({rfd}), 0);       // the skip
    EXPECT_EQ(select_on({gfd, rfd}), -1); // holds a route socket
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(select_on({rfd}), -1);
    // Both firings are spent, so the fault is no longer armed and can't disturb the poll part.
    EXPECT_EQ(sim::armed_faults(), 0);

    // Only the protocol is named here, so the domain does not narrow the match; the route socket
    // still fails to match and leaves the single firing for the generic one.
    sim::fail(sim::Call::Poll, EAGAIN, 1, {.protocol = NETLINK_GENERIC});
    EXPECT_EQ(poll_on(rfd), 0);
    EXPECT_EQ(poll_on(gfd), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Two from select and one from poll; skipped and unmatched waits are not counted.
    EXPECT_EQ(sim::stats().faults_fired, 3);
    close(rfd);
}

TEST_F(SimTest, LibnlAllocationFailureFailsNlmsgAlloc)
{
    // The number picks which libnl allocation fails. nlmsg_alloc makes two, the message object and
    // then its data buffer, so 1 and 2 exercise both failure paths and 0 turns the failure off.
    sim::fail_libnl_alloc(1);
    EXPECT_EQ(nlmsg_alloc(), nullptr);
    sim::fail_libnl_alloc(2);
    EXPECT_EQ(nlmsg_alloc(), nullptr);
    sim::fail_libnl_alloc(0);
    nl_msg *m = nlmsg_alloc();
    EXPECT_NE(m, nullptr);
    nlmsg_free(m);
}

TEST_F(SimTest, BlockingReceiveWithNothingComingFailsInsteadOfHanging)
{
    SockPtr s = connected();
    uint8_t buf[64];
    // No event is scheduled and no receive timeout is set, so a real kernel would never return.
    // The simulator answers EAGAIN and counts the case in blocked_forever, where a test can notice
    // it.
    EXPECT_EQ(recv(nl_socket_get_fd(s.get()), buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sim::stats().blocked_forever, 1);
}

// With SO_RCVTIMEO a blocking receive ends at its deadline, as the kernel's
// does; what arrives before it is taken at its time.
TEST_F(SimTest, BlockingReceiveEndsAtTheReceiveTimeOut)
{
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    const timeval limit{2, 500000};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    // The limit is read back as well as used, so the option must survive the round trip with its
    // microsecond part.
    timeval got{};
    socklen_t len = sizeof got;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &got, &len), 0);
    EXPECT_EQ(got.tv_sec, 2);
    EXPECT_EQ(got.tv_usec, 500000);

    uint8_t buf[64];
    const uint64_t t0 = sim::now_us();
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    // 2 s and 500000 us make 2500000 us; the comparison is in microseconds so that a rounded
    // deadline would show.
    EXPECT_EQ(sim::now_us() - t0, 2500000u);
    // A wait that ends at its own deadline is not a hang and must not be counted as one.
    EXPECT_EQ(sim::stats().blocked_forever, 0);

    // The simulator's object behind the descriptor lets the test queue raw bytes directly, with no
    // nl80211 request or event involved.
    sim::Socket *sock = sim::find_socket(fd);
    ASSERT_NE(sock, nullptr);
    const uint8_t datagram[20] = {20};
    // The callback keeps the socket pointer and a reference to a local array, so it has to run
    // while both are alive. The recv below carries the clock past 1000 ms and so runs it in time.
    sim::after_ms(1000, [sock, &datagram] { sock->deliver(datagram); });
    const uint64_t t1 = sim::now_us();
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 20);
    // The datagram arrives at 1 s, inside the 2.5 s limit that is still set, and ends the wait
    // there.
    EXPECT_EQ(sim::now_us() - t1, 1000000u);
}

} // namespace

namespace {

TEST_F(SimTest, LibnlAllocationsAreAccountedUntilFreed)
{
    // Tracking is switched on before anything is allocated, so that the count starts from zero and
    // the exact numbers below hold.
    sim::track_libnl_allocations(true);
    nl_msg *m = nlmsg_alloc();
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    // Two allocations for the message, its object and its buffer, and one for the callback set.
    EXPECT_EQ(sim::libnl_live_allocations(), 3);
    nl_cb_put(cb);
    nlmsg_free(m);
    EXPECT_EQ(sim::libnl_live_allocations(), 0);
    {
        SockPtr s = connected();
        // Only a lower bound is asserted, since how many allocations a connected socket holds is
        // libnl's affair; what matters is that the count returns to 0 after the scope.
        EXPECT_GT(sim::libnl_live_allocations(), 0);
    }
    EXPECT_EQ(sim::libnl_live_allocations(), 0);
}

} // namespace

// ---- nl80211 as Linux 6.1 answers ----------------------------------------------------

namespace {

using sim::nl::Bytes;
namespace n80 = sim::nl80211;

// A row of the tables below as gtest prints it, and so in ctest's test
// names: its name, not its bytes (addresses that differ in every build).
template <class Row>
    requires requires(const Row &r) { r.name; }
// gtest finds this by argument-dependent lookup, so it has to live in the namespace of the row
// types. The constraint limits it to types with a name member.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// One netlink message copied out of its datagram, so it stays valid after the datagram's buffer is
// gone.
struct Msg {
    nlmsghdr h;
    Bytes body; // after the netlink header
    // Skips the generic netlink header, so the body must hold at least that header. The span
    // points into body and is valid only as long as this Msg is.
    std::span<const uint8_t> attrs() const { return std::span<const uint8_t>(body).subspan(GENL_HDRLEN); }
    // The command is the first byte of the generic netlink header; an empty body gives 0.
    uint8_t cmd() const { return body.empty() ? 0 : body[0]; }
    // Reads the leading int of a DONE or NLMSG_ERROR body, where the kernel puts 0 or a negative
    // errno. A body shorter than four bytes fills only part of the value and the rest stays zero.
    int32_t int_payload() const
    {
        int32_t v = 0;
        std::memcpy(&v, body.data(), std::min(body.size(), sizeof v));
        return v;
    }
};

// Splits a datagram into its messages in order.
std::vector<Msg> messages_of(const Bytes &d)
{
    std::vector<Msg> out;
    size_t off = 0;
    while (d.size() - off >= NLMSG_HDRLEN) {
        Msg m;
        std::memcpy(&m.h, d.data() + off, sizeof m.h);
        // The length counts the header itself, so a smaller value is malformed; a length of 0
        // would otherwise never advance the loop. A message running past the datagram also ends
        // the split, and those already read are kept.
        if (m.h.nlmsg_len < NLMSG_HDRLEN || m.h.nlmsg_len > d.size() - off)
            break;
        m.body.assign(d.begin() + off + NLMSG_HDRLEN, d.begin() + off + m.h.nlmsg_len);
        out.push_back(std::move(m));
        // The next message starts at a multiple of four: after a length of 21 it is found 24 bytes
        // on.
        off += NLMSG_ALIGN(m.h.nlmsg_len);
    }
    return out;
}

// The next datagram, read with a buffer of the given size; empty when none.
Bytes take(int fd, size_t buffer = 16384)
{
    Bytes b(buffer);
    // MSG_DONTWAIT keeps the clock still and makes an empty queue an error at once. The buffer
    // size matters beyond capacity: it is what tells the kernel how large the reader's later dump
    // datagrams may be.
    const ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
    // An error becomes an empty result, which is what ends the draining loops of the tests.
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
}

// Sends one request with sequence number 77, by which replies can be told from multicast events,
// whose sequence is 0. The default ifindex 3 is wlan0; nullopt leaves the attribute out
// altogether. A failed ASSERT here returns from this helper only, not from the calling test.
void request(int fd, uint8_t cmd, uint16_t flags, std::optional<uint32_t> ifindex = 3)
{
    sim::nl::Message m(n80::Kernel::kFamilyId, static_cast<uint16_t>(NLM_F_REQUEST | flags), 77, 0);
    m.genl(cmd, 0);
    if (ifindex)
        m.put_u32(NL80211_ATTR_IFINDEX, *ifindex);
    const Bytes b = m.bytes();
    ASSERT_EQ(send(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
}

void dump_request(int fd, std::optional<uint32_t> ifindex = 3) { request(fd, NL80211_CMD_GET_SCAN, NLM_F_DUMP, ifindex); }

// The error of the reply to a TRIGGER_SCAN (0: the ACK).
int trigger_error(int fd)
{
    request(fd, NL80211_CMD_TRIGGER_SCAN, NLM_F_ACK);
    // Reads on until the first NLMSG_ERROR, which also carries a plain ACK as error 0. Group
    // events queued before it on the same socket are read and dropped, so a caller that wants them
    // must take them first.
    for (Bytes d = take(fd); !d.empty(); d = take(fd))
        for (const Msg &m : messages_of(d))
            if (m.h.nlmsg_type == NLMSG_ERROR)
                return m.int_payload();
    // Answers are 0 or negative, so a positive value can only mean that no reply came.
    return 1;
}

// Makes n access points that differ in address and SSID. The last two address bytes hold the
// index: 119 gives 00:77 and 300 gives 01:2c.
std::vector<n80::Bss> many_aps(int n)
{
    std::vector<n80::Bss> v;
    for (int i = 0; i < n; i++) {
        char mac[24];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", unsigned(i / 256) & 0xff, unsigned(i % 256));
        n80::Bss b = n80::ap(mac, 2412, -5000, "office-floor-" + std::to_string(i));
        // The extra 180 bytes per entry make 120 of them spill over several datagrams, which the
        // sizing test needs.
        b.ies->resize(b.ies->size() + 180, 0xdd); // vendor-element weight, as real beacons carry
        v.push_back(b);
    }
    return v;
}

// The attribute types in the order they were sent, so comparing the result checks order as well as
// presence.
std::vector<uint16_t> types_of(std::span<const uint8_t> attrs)
{
    std::vector<uint16_t> t;
    for (const sim::nl::Attr &a : sim::nl::parse_attrs(attrs))
        t.push_back(a.type);
    return t;
}

// The kernel sizes each skb of a dump for the reader: a page's worth until
// the reader has shown a larger buffer, then that buffer up to 32 KiB less
// the skb overhead; each holds whole messages, and the DONE comes alone.
struct SizingRow {
    const char *name;
    bool libnl_cache_first; // the socket has read as libnl reads before the dump
    size_t read_buffer;
    // The largest size allowed for the first datagram and for the ones after it. They differ when
    // the reader's buffer becomes known only through its first read of the dump.
    size_t first_room, later_room;
};

// Inheriting from SimTest gives every row its own reset, so the buffer size one row's reader has
// shown can't leak into the next.
class DumpSizing : public SimTest, public ::testing::WithParamInterface<SizingRow> {};

TEST_P(DumpSizing, DatagramsHoldWholeMessagesUpToTheReadersRoom)
{
    const SizingRow &row = GetParam();
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    // Filling the controller cache makes libnl read from this very socket with its large buffer,
    // so the kernel already knows the reader when the dump starts.
    if (row.libnl_cache_first) {
        nl_cache *cache = nullptr;
        ASSERT_EQ(genl_ctrl_alloc_cache(s.get(), &cache), 0);
        nl_cache_free(cache);
    }
    n80::kernel().script_dump({.bss = many_aps(120)});
    dump_request(fd);
    std::vector<Bytes> datagrams;
    for (Bytes d = take(fd, row.read_buffer); !d.empty(); d = take(fd, row.read_buffer))
        datagrams.push_back(d);
    // At least two data datagrams and the DONE are needed for the first-room, later-room and
    // fullness checks to mean anything.
    ASSERT_GE(datagrams.size(), 3u);
    size_t bss_seen = 0;
    // Stops before the last datagram, which holds the DONE and is checked on its own below.
    for (size_t i = 0; i + 1 < datagrams.size(); i++) {
        const size_t room = i == 0 ? row.first_room : row.later_room;
        EXPECT_LE(datagrams[i].size(), room) << "datagram " << i;
        const auto msgs = messages_of(datagrams[i]);
        bss_seen += msgs.size();
        // Full: the next message would not have fitted.
        if (i + 2 < datagrams.size()) {
            // The last data datagram is left out, since it ends because the list ran out and not
            // because it was full.
            EXPECT_GT(datagrams[i].size() + messages_of(datagrams[i + 1])[0].h.nlmsg_len, room) << "datagram " << i;
        }
        for (const Msg &m : msgs)
            EXPECT_EQ(m.h.nlmsg_type, n80::Kernel::kFamilyId);
    }
    EXPECT_EQ(bss_seen, 120u);
    const auto last = messages_of(datagrams.back());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].h.nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(last[0].int_payload(), 0);
}

// libnl reads with four of the machine's pages (16 KiB with 4 KiB pages).
const size_t kLibnlReadBuffer = 4 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
// With 4 KiB pages this is 16384; with 64 KiB pages libnl's buffer would be 262144 and the
// kernel's cap applies instead.
const size_t kLibnlRoom = std::min(kLibnlReadBuffer, sim::nl::kMaxDumpAlloc);

// The second row shows the change of room: its first datagram is held to kGoodSize although the
// read offers 16384, and later ones may fill that buffer. The row names become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Readers, DumpSizing,
    ::testing::Values(SizingRow{"PageReader", false, sim::nl::kGoodSize, sim::nl::kGoodSize, sim::nl::kGoodSize},
                      SizingRow{"FreshLibnlSizedReader", false, 16384, sim::nl::kGoodSize, 16384},
                      SizingRow{"AfterTheControllerCache", true, kLibnlReadBuffer, kLibnlRoom, kLibnlRoom},
                      SizingRow{"HugeReaderIsCapped", false, 65536, sim::nl::kGoodSize, sim::nl::kMaxDumpAlloc}),
    [](const auto &info) { return std::string(info.param.name); });

// A dump the kernel fails puts the errno in the DONE (dump_done_errno); the
// old NLMSG_ERROR answer stays a script's choice. A down interface's dump
// still lists its BSSs.
struct DumpFailureRow {
    const char *name;
    // 3 is wlan0, 9 belongs to no interface in this test, and nullopt sends the request without an
    // ifindex.
    std::optional<uint32_t> ifindex;
    bool as_error;
    bool down;
    uint16_t type;
    int32_t value;
    // How many BSS messages come before the closing one.
    size_t bss;
};

class DumpFailure : public SimTest, public ::testing::WithParamInterface<DumpFailureRow> {};

TEST_P(DumpFailure, EndsAsThe61KernelEndsIt)
{
    const DumpFailureRow &row = GetParam();
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    n80::kernel().script_dump({.bss = many_aps(2), .failure_as_error = row.as_error});
    n80::kernel().set_up("wlan0", !row.down);
    dump_request(fd, row.ifindex);
    std::vector<Msg> all;
    for (Bytes d = take(fd); !d.empty(); d = take(fd))
        for (Msg &m : messages_of(d))
            all.push_back(std::move(m));
    // The exact count shows that a refused dump lists nothing, and that one closing message
    // follows whatever was listed.
    ASSERT_EQ(all.size(), row.bss + 1);
    EXPECT_EQ(all.back().h.nlmsg_type, row.type);
    EXPECT_EQ(all.back().int_payload(), row.value);
    // The closing message must repeat the request's sequence number, even when the dump failed.
    EXPECT_EQ(all.back().h.nlmsg_seq, 77u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpFailure,
    ::testing::Values(DumpFailureRow{"OtherInterface", 9, false, false, NLMSG_DONE, -ENODEV, 0},
                      DumpFailureRow{"NoInterface", std::nullopt, false, false, NLMSG_DONE, -EINVAL, 0},
                      DumpFailureRow{"OldErrorReply", 9, true, false, NLMSG_ERROR, -ENODEV, 0},
                      DumpFailureRow{"DownInterfaceStillDumps", 3, false, true, NLMSG_DONE, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// NLM_F_DUMP_INTR goes on the first message the kernel puts after the BSS
// list changed (the next datagram's first, or the DONE), and the
// generation attribute follows the change.
struct IntrRow {
    const char *name;
    // 0 puts each message in a datagram of its own; nullopt leaves the size to the kernel's usual
    // rule.
    std::optional<size_t> datagram_bytes;
    // Numbers of BSS messages after which the list changes: 2 means between the second and the
    // third.
    std::vector<size_t> changes_after;
    std::vector<bool> intr; // per message, the DONE last
};

class DumpIntr : public SimTest, public ::testing::WithParamInterface<IntrRow> {};

TEST_P(DumpIntr, MarksTheFirstMessageAfterTheChange)
{
    const IntrRow &row = GetParam();
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    n80::kernel().script_dump(
        {.bss = many_aps(4), .datagram_bytes = row.datagram_bytes, .list_changes_after = row.changes_after});
    // Read after the script is installed, so that only the changes made during the dump are
    // counted from here.
    const uint32_t gen0 = n80::kernel().generation();
    dump_request(fd);
    std::vector<bool> intr;
    uint32_t last_gen = gen0;
    for (Bytes d = take(fd); !d.empty(); d = take(fd))
        for (const Msg &m : messages_of(d)) {
            intr.push_back(m.h.nlmsg_flags & NLM_F_DUMP_INTR);
            // The DONE has no generation attribute, so the comparison is limited to the BSS
            // messages; a flag on the DONE is checked through the intr list.
            if (m.h.nlmsg_type == n80::Kernel::kFamilyId) {
                const uint32_t gen = sim::nl::find_attr(m.attrs(), NL80211_ATTR_GENERATION)->u32();
                // The generation must differ from the previous message's exactly when the flag is
                // set, so neither can appear without the other.
                EXPECT_EQ(gen != last_gen, bool(m.h.nlmsg_flags & NLM_F_DUMP_INTR));
                last_gen = gen;
            }
        }
    EXPECT_EQ(intr, row.intr);
    EXPECT_EQ(n80::kernel().generation(), gen0 + row.changes_after.size());
}

// Four BSSs and the DONE make five flags. In TwoChanges the list changes after messages 1 and 3,
// so the second and fourth are marked, and the DONE is clear because nothing changed after the
// fourth.
INSTANTIATE_TEST_SUITE_P(
    Cases, DumpIntr,
    ::testing::Values(IntrRow{"Unchanged", 0, {}, {false, false, false, false, false}},
                      IntrRow{"ChangeAfterTheSecond", 0, {2}, {false, false, true, false, false}},
                      IntrRow{"ChangeAfterTheLast", 0, {4}, {false, false, false, false, true}},
                      IntrRow{"TwoChanges", 0, {1, 3}, {false, true, false, true, false}},
                      // One skb holds all four: the list is locked while it is filled.
                      IntrRow{"ChangeInsideOneDatagram", std::nullopt, {2}, {false, false, false, false, true}}),
    [](const auto &info) { return std::string(info.param.name); });

// Multicast events of other devices, as nl80211_send_scan_msg and
// nl80211_send_sched_scan lay them out.
struct EventRow {
    const char *name;
    const char *device;
    uint8_t cmd;
    uint32_t wiphy;
    // For this and wdev, nullopt means the attribute must be absent, not zero.
    std::optional<uint32_t> ifindex;
    std::optional<uint64_t> wdev;
    bool cookie;
};

class ScanGroupEvent : public SimTest, public ::testing::WithParamInterface<EventRow> {};

TEST_P(ScanGroupEvent, CarriesTheDevice)
{
    const EventRow &row = GetParam();
    // These give the two network interfaces their indexes. The P2P device gets none, as its row
    // expects an event without an ifindex.
    sim::set_interface("wlan1", 5);
    sim::set_interface("p2p0", 6);
    SockPtr s = connected();
    nl_socket_add_membership(s.get(), 6);
    EXPECT_EQ(n80::kernel().send_event_from(row.device, row.cmd), 1);
    const auto msgs = messages_of(take(nl_socket_get_fd(s.get())));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].cmd(), row.cmd);
    EXPECT_EQ(msgs[0].h.nlmsg_seq, 0u);
    const auto a = msgs[0].attrs();
    EXPECT_EQ(sim::nl::find_attr(a, NL80211_ATTR_WIPHY)->u32(), row.wiphy);
    const auto idx = sim::nl::find_attr(a, NL80211_ATTR_IFINDEX);
    // Turning the lookup into an optional value checks presence and content in one comparison.
    EXPECT_EQ(idx ? std::optional<uint32_t>(idx->u32()) : std::nullopt, row.ifindex);
    const auto wdev = sim::nl::find_attr(a, NL80211_ATTR_WDEV);
    EXPECT_EQ(wdev ? std::optional<uint64_t>(wdev->u64()) : std::nullopt, row.wdev);
    EXPECT_EQ(sim::nl::find_attr(a, NL80211_ATTR_COOKIE).has_value(), row.cookie);
}

// The wdev id has the wiphy in its upper 32 bits, so wlan1 on wiphy 1 gives (1 << 32) | 1, while
// devices of wiphy 0 have small numbers. The scheduled scan row has a cookie in place of the wdev.
INSTANTIATE_TEST_SUITE_P(
    Devices, ScanGroupEvent,
    ::testing::Values(EventRow{"OtherWiphy", "wlan1", NL80211_CMD_NEW_SCAN_RESULTS, 1, 5, (1ull << 32) | 1, false},
                      EventRow{"P2pInterface", "p2p0", NL80211_CMD_TRIGGER_SCAN, 0, 6, 2, false},
                      EventRow{"P2pDeviceHasNoInterface", "p2p-dev-wlan0", NL80211_CMD_SCAN_ABORTED, 0,
                               std::nullopt, 3, false},
                      EventRow{"ScheduledScan", "wlan1", NL80211_CMD_SCHED_SCAN_RESULTS, 1, 5, std::nullopt, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Events scripted between a dump's datagrams reach a member of the group in
// between them, each in a datagram of its own.
TEST_F(SimTest, DumpEventsComeBetweenTheDumpsDatagrams)
{
    sim::set_interface("wlan1", 5);
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    nl_socket_add_membership(s.get(), 6);
    // With one message per datagram, datagram 0 is the first BSS and 1 the second, so the later
    // pair of events falls between the second BSS and the DONE. The first event keeps its default
    // command, which arrives as NEW_SCAN_RESULTS.
    n80::kernel().script_dump({.bss = many_aps(2),
                               .datagram_bytes = 0,
                               .events = {{.after_datagram = 0},
                                          {.after_datagram = 1,
                                           .interface = "p2p-dev-wlan0",
                                           .cmds = {NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_SCAN_ABORTED}}}});
    dump_request(fd);
    std::vector<std::pair<uint32_t, uint8_t>> seen; // (seq, cmd or type)
    for (Bytes d = take(fd); !d.empty(); d = take(fd)) {
        const auto msgs = messages_of(d);
        ASSERT_EQ(msgs.size(), 1u);
        // The DONE has no command and is noted as 0; its sequence of 77 still marks it as part of
        // the dump.
        seen.emplace_back(msgs[0].h.nlmsg_seq,
                          msgs[0].h.nlmsg_type == NLMSG_DONE ? uint8_t{0} : msgs[0].cmd());
    }
    const std::vector<std::pair<uint32_t, uint8_t>> want = {
        {77, NL80211_CMD_NEW_SCAN_RESULTS}, {0, NL80211_CMD_NEW_SCAN_RESULTS}, {77, NL80211_CMD_NEW_SCAN_RESULTS},
        {0, NL80211_CMD_TRIGGER_SCAN},      {0, NL80211_CMD_SCAN_ABORTED},     {77, 0}};
    EXPECT_EQ(seen, want);
}

// Periodic noise: the commands in turn, at their times.
TEST_F(SimTest, NoiseComesEveryPeriodFromItsDevice)
{
    sim::set_interface("wlan1", 5);
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    nl_socket_add_membership(s.get(), 6);
    const uint64_t t0 = sim::now_ms();
    n80::kernel().noise({.interface = "wlan1", .start_ms = 100, .every_ms = 500, .count = 3});
    std::vector<std::pair<uint64_t, uint8_t>> seen;
    // One round more than the three events: the fourth poll must time out, and a surplus event
    // would show up as a fourth entry.
    for (int i = 0; i < 4; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            break;
        const auto msgs = messages_of(take(fd));
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(sim::nl::find_attr(msgs[0].attrs(), NL80211_ATTR_IFINDEX)->u32(), 5u);
        seen.emplace_back(sim::now_ms() - t0, msgs[0].cmd());
    }
    // Start 100 and period 500 give 100, 600 and 1100 ms, with the two commands alternating.
    const std::vector<std::pair<uint64_t, uint8_t>> want = {
        {100, NL80211_CMD_TRIGGER_SCAN}, {600, NL80211_CMD_NEW_SCAN_RESULTS}, {1100, NL80211_CMD_TRIGGER_SCAN}};
    EXPECT_EQ(seen, want);
}

// The kernel's refusals of a TRIGGER_SCAN, in its order: permission, the
// interface up, a scan of the wiphy running (another process's or our own).
struct RefusalRow {
    const char *name;
    // Runs after the socket is connected and may itself move the clock.
    std::function<void()> setup;
    int error;
};

class TriggerRefusal : public SimTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(TriggerRefusal, AnswersTheKernelsError)
{
    SockPtr s = connected();
    GetParam().setup();
    // Gives a scan set up by the row time to start, and lets the 5 ms scan of OtherScanEnded
    // finish.
    sim::advance_ms(10);
    EXPECT_EQ(trigger_error(nl_socket_get_fd(s.get())), GetParam().error);
}

// UnprivilegedBeforeDown sets two causes at once to prove which one is reported. For
// P2pDeviceListens the trigger comes at 210 ms, after the first 120 ms search, so the radio is
// free. wlan1 is on another wiphy, so its scan blocks nothing here.
INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerRefusal,
    ::testing::Values(
        RefusalRow{"Accepted", [] {}, 0},
        RefusalRow{"Unprivileged", [] { n80::kernel().unprivileged = true; }, -EPERM},
        RefusalRow{"UnprivilegedBeforeDown",
                   [] {
                       n80::kernel().unprivileged = true;
                       n80::kernel().set_up("wlan0", false);
                   },
                   -EPERM},
        RefusalRow{"Down", [] { n80::kernel().set_up("wlan0", false); }, -ENETDOWN},
        RefusalRow{"OtherProcessScans", [] { n80::kernel().other_scan({}); }, -EBUSY},
        RefusalRow{"OtherProcessScansThroughP2p", [] { n80::kernel().other_scan({.interface = "p2p0"}); }, -EBUSY},
        RefusalRow{"OtherWiphyScans", [] { n80::kernel().other_scan({.interface = "wlan1"}); }, 0},
        RefusalRow{"P2pDeviceSearches", [] { n80::kernel().other_scan(n80::p2p_find()); }, -EBUSY},
        RefusalRow{"SecondStationScans", [] { n80::kernel().other_scan({.interface = "wlan0s"}); }, -EBUSY},
        // the P2P device listens between its 120 ms searches
        RefusalRow{"P2pDeviceListens", [] { n80::kernel().other_scan(n80::p2p_find(0, 2)); sim::advance_ms(200); }, 0},
        RefusalRow{"OtherScanEnded", [] { n80::kernel().other_scan({.duration_ms = 5}); }, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Another process's scan of wlan0: its start and end reach the group, its
// end serves a waiter, and our own trigger is refused until it ends; our
// own scan holds the device the same way.
TEST_F(SimTest, AnotherProcessesScanHoldsTheDeviceUntilItsEnd)
{
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    nl_socket_add_membership(s.get(), 6);
    const uint64_t t0 = sim::now_ms();
    n80::kernel().other_scan({.start_ms = 100, .duration_ms = 2000});
    std::vector<std::pair<uint64_t, uint8_t>> seen;
    for (int i = 0; i < 2; i++) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        const auto msgs = messages_of(take(fd));
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(sim::nl::find_attr(msgs[0].attrs(), NL80211_ATTR_IFINDEX)->u32(), 3u);
        seen.emplace_back(sim::now_ms() - t0, msgs[0].cmd());
        if (i == 0) {
            // The start event has already been taken, so draining the socket for the reply loses
            // nothing, and as no time passes the end event still comes at 2100 ms.
            EXPECT_EQ(trigger_error(fd), -EBUSY);
        }
    }
    const std::vector<std::pair<uint64_t, uint8_t>> want = {{100, NL80211_CMD_TRIGGER_SCAN},
                                                            {2100, NL80211_CMD_NEW_SCAN_RESULTS}};
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(n80::kernel().scanning("wlan0"));

    // Our own scan is scripted to deliver its results 1000 ms after the trigger; until then the
    // device is held.
    n80::kernel().script_trigger({.events = {{1000, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
    EXPECT_EQ(trigger_error(fd), 0);
    EXPECT_EQ(trigger_error(fd), -EBUSY);
    sim::advance_ms(1000);
    // The results event waits in the queue ahead of the reply and is skipped by trigger_error.
    EXPECT_EQ(trigger_error(fd), 0);
}

// The radio's devices: GET_INTERFACE tells a device's wiphy, and the BSS
// list is the wiphy's, whichever of its devices a dump names.
TEST_F(SimTest, DevicesOfARadioShareItsWiphyAndItsBssList)
{
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    sim::set_interface("wlan0s", 10);
    sim::set_interface("wlan1", 9);
    // Gives the wiphy from the NEW_INTERFACE reply, or nullopt when only an error comes back, as
    // for the unknown index 99.
    auto wiphy_of = [fd](uint32_t ifindex) -> std::optional<uint32_t> {
        request(fd, NL80211_CMD_GET_INTERFACE, NLM_F_ACK, ifindex);
        std::optional<uint32_t> wiphy;
        for (Bytes d = take(fd); !d.empty(); d = take(fd))
            for (const Msg &m : messages_of(d))
                if (m.h.nlmsg_type == n80::Kernel::kFamilyId && m.cmd() == NL80211_CMD_NEW_INTERFACE)
                    wiphy = sim::nl::find_attr(m.attrs(), NL80211_ATTR_WIPHY)->u32();
        return wiphy;
    };
    EXPECT_EQ(wiphy_of(3), 0u);
    EXPECT_EQ(wiphy_of(10), 0u);
    EXPECT_EQ(wiphy_of(9), 1u);
    EXPECT_EQ(wiphy_of(99), std::nullopt);

    n80::kernel().script_dump({.bss = {n80::ap("02:00:00:00:00:01", 2412, -5000, "a")}});
    // Counts the BSS messages of a full dump; the DONE has another message type and adds nothing.
    auto bss_count = [fd](uint32_t ifindex) {
        dump_request(fd, ifindex);
        int n = 0;
        for (Bytes d = take(fd); !d.empty(); d = take(fd))
            for (const Msg &m : messages_of(d))
                n += m.h.nlmsg_type == n80::Kernel::kFamilyId;
        return n;
    };
    EXPECT_EQ(bss_count(3), 1);
    EXPECT_EQ(bss_count(10), 1);
    // wlan1 is on the other radio, so the scripted list is not visible through it.
    EXPECT_EQ(bss_count(9), 0);
}

// A signal interrupts the wait in progress only; a full queue drops the
// datagram and fails the next receive once with ENOBUFS.
TEST_F(SimTest, SignalsInterruptWaitsAndAFullQueueOverruns)
{
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    nl_socket_add_membership(s.get(), 6);
    sim::after_ms(100, [] { sim::signal(); });
    pollfd p{fd, POLLIN, 0};
    const uint64_t t0 = sim::now_ms();
    EXPECT_EQ(poll(&p, 1, 1000), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(sim::now_ms() - t0, 100u);
    EXPECT_EQ(poll(&p, 1, 1000), 0) << "the signal was taken";

    // Of the four events two are queued and two dropped. The receives then give ENOBUFS once, the
    // two kept events, and EAGAIN.
    sim::nl::multicast_queue_limit = 2;
    for (int i = 0; i < 4; i++)
        n80::kernel().send_event({NL80211_CMD_TRIGGER_SCAN});
    char buf[4096];
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
    EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
    // Non-blocking, because the queue is now empty and a blocking receive would have nothing to
    // wait for.
    EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// The age of a BSS last heard at a time grows with the clock; a fixed age
// stays. The boottime is when it was heard.
TEST_F(SimTest, SeenAgeCountsFromTheTimeLastHeard)
{
    SockPtr s = connected();
    const int fd = nl_socket_get_fd(s.get());
    n80::Bss heard = n80::ap("02:00:00:00:00:01", 2412, -5000, "a");
    // The fixed age is cleared so that the age is worked out from last_seen_ms instead.
    heard.seen_ms_ago.reset();
    heard.last_seen_ms = sim::now_ms() - 100;
    const n80::Bss fixed = n80::ap("02:00:00:00:00:02", 2412, -5000, "b"); // seen 0 ms ago
    n80::kernel().script_dump({.bss = {heard, fixed}});
    // The first pass sees an age of 100 ms, the second 2100 ms, while the fixed entry reports 0
    // both times.
    for (uint64_t wait : {0u, 2000u}) {
        sim::advance_ms(wait);
        dump_request(fd);
        const auto msgs = messages_of(take(fd));
        // Without this the second pass would read the old DONE in place of its BSS messages.
        take(fd); // the DONE
        ASSERT_EQ(msgs.size(), 2u);
        const uint64_t now = sim::now_ms();
        // The boottime of the first entry stays put while its age grows; that of the fixed entry
        // moves with the clock, being now less an age of 0.
        const std::pair<uint32_t, uint64_t> want[2] = {{static_cast<uint32_t>(100 + wait), *heard.last_seen_ms},
                                                       {0, now}};
        for (int i = 0; i < 2; i++) {
            const auto bss = sim::nl::find_attr(msgs[i].attrs(), NL80211_ATTR_BSS);
            ASSERT_TRUE(bss);
            EXPECT_EQ(sim::nl::find_attr(bss->data, NL80211_BSS_SEEN_MS_AGO)->u32(), want[i].first);
            // The attribute is in nanoseconds, the simulator's clock in milliseconds.
            EXPECT_EQ(sim::nl::find_attr(bss->data, NL80211_BSS_LAST_SEEN_BOOTTIME)->u64(), want[i].second * 1000000u);
        }
    }
}

// ap() gives the attributes 6.1 always sends, in nl80211_send_bss's order;
// a probe response's elements bring PRESP_DATA and no beacon attributes.
TEST_F(SimTest, ApMessageHasThe61Attributes)
{
    const n80::Bss beacon = n80::ap("02:00:00:00:00:01", 5180, -6100, "a");
    n80::Bss probed = beacon;
    // Same BSS, but its elements now come from a probe response. The status is set as well, to
    // bring in the one attribute that follows the common tail.
    probed.from_beacon = false;
    probed.presp_data = true;
    probed.status = NL80211_BSS_STATUS_ASSOCIATED;
    const auto top = messages_of(n80::bss_message(beacon, 1, 2));
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(types_of(top[0].attrs()),
              (std::vector<uint16_t>{NL80211_ATTR_GENERATION, NL80211_ATTR_IFINDEX, NL80211_ATTR_WDEV, NL80211_ATTR_BSS}));
    // What both kinds of entry end with, so the two expected lists differ only in their heads and
    // in the closing status.
    const std::vector<uint16_t> common_tail = {NL80211_BSS_BEACON_INTERVAL, NL80211_BSS_CAPABILITY,
                                               NL80211_BSS_FREQUENCY,       NL80211_BSS_FREQUENCY_OFFSET,
                                               NL80211_BSS_CHAN_WIDTH,      NL80211_BSS_SEEN_MS_AGO,
                                               NL80211_BSS_LAST_SEEN_BOOTTIME, NL80211_BSS_SIGNAL_MBM};
    std::vector<uint16_t> want_beacon = {NL80211_BSS_BSSID, NL80211_BSS_TSF, NL80211_BSS_INFORMATION_ELEMENTS,
                                         NL80211_BSS_BEACON_TSF, NL80211_BSS_BEACON_IES};
    want_beacon.insert(want_beacon.end(), common_tail.begin(), common_tail.end());
    std::vector<uint16_t> want_probed = {NL80211_BSS_BSSID, NL80211_BSS_PRESP_DATA, NL80211_BSS_TSF,
                                         NL80211_BSS_INFORMATION_ELEMENTS};
    want_probed.insert(want_probed.end(), common_tail.begin(), common_tail.end());
    want_probed.push_back(NL80211_BSS_STATUS);
    for (const auto &[bss, want] : {std::pair{beacon, want_beacon}, std::pair{probed, want_probed}}) {
        const auto m = messages_of(n80::bss_message(bss, 1, 2));
        // Whole vectors are compared, so a missing, extra or misplaced attribute fails the test.
        EXPECT_EQ(types_of(sim::nl::find_attr(m[0].attrs(), NL80211_ATTR_BSS)->data), want);
    }
}

} // namespace
