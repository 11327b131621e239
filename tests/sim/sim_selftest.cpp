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

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <memory>

#include "korvi_os_api.h"
#include "nl80211.h"
#include "sim.h"

namespace {

using SockPtr = std::unique_ptr<nl_sock, decltype(&nl_socket_free)>;

SockPtr connected()
{
    SockPtr s(nl_socket_alloc(), nl_socket_free);
    EXPECT_EQ(genl_connect(s.get()), 0);
    return s;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};

TEST_F(SimTest, ControllerResolvesNl80211AndItsScanGroup)
{
    SockPtr s = connected();
    EXPECT_EQ(genl_ctrl_resolve(s.get(), "nl80211"), sim::nl80211::Kernel::kFamilyId);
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
    genl_family_put(f);
    nl_cache_free(cache);
}

TEST_F(SimTest, KernelWithoutNl80211)
{
    sim::nl80211::kernel().set_present(false);
    SockPtr s = connected();
    EXPECT_EQ(genl_ctrl_resolve(s.get(), "nl80211"), -NLE_OBJ_NOTFOUND);
}

TEST_F(SimTest, SocketsAreCountedUntilClosed)
{
    {
        SockPtr s = connected();
        EXPECT_EQ(sim::open_sockets(), 1);
        EXPECT_EQ(sim::open_sockets(AF_NETLINK, NETLINK_GENERIC), 1);
    }
    EXPECT_EQ(sim::open_sockets(), 0);
}

TEST_F(SimTest, SelectTimeOutCostsVirtualTimeOnly)
{
    SockPtr s = connected();
    const uint64_t t0 = sim::now_ms();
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
    EXPECT_EQ(uint64_t(wall.tv_sec) * 1000 + uint64_t(wall.tv_usec) / 1000, korvi_time_ms());
}

TEST_F(SimTest, SelectWakesAtTheScheduledEventWithTheRestLeft)
{
    SockPtr s = connected();
    nl_socket_add_membership(s.get(), 6);
    sim::after_ms(3000, [] { sim::nl80211::kernel().send_event({NL80211_CMD_NEW_SCAN_RESULTS}); });
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(nl_socket_get_fd(s.get()), &rd);
    timeval tv{10, 0};
    EXPECT_EQ(select(nl_socket_get_fd(s.get()) + 1, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(tv.tv_sec, 7);
    EXPECT_EQ(sim::nl80211::kernel().events_delivered(), 1);
}

TEST_F(SimTest, FaultsFireOnTheCallsTheyMatch)
{
    sim::fail(sim::Call::Socket, EMFILE, 1, {AF_NETLINK, NETLINK_GENERIC});
    SockPtr s(nl_socket_alloc(), nl_socket_free);
    EXPECT_LT(genl_connect(s.get()), 0);
    EXPECT_EQ(sim::stats().faults_fired, 1);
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
    const int rfd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    ASSERT_GE(rfd, 0);
    auto select_on = [](std::initializer_list<int> fds) {
        fd_set rd;
        FD_ZERO(&rd);
        int top = -1;
        for (int fd : fds) {
            FD_SET(fd, &rd);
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

    sim::fail(sim::Call::Select, EINTR, 2, {.domain = AF_NETLINK, .protocol = NETLINK_ROUTE}, 1);
    EXPECT_EQ(select_on({gfd}), 0);       // not a route socket: untouched, no skip used
    EXPECT_EQ(select_on({rfd}), 0);       // the skip
    EXPECT_EQ(select_on({gfd, rfd}), -1); // holds a route socket
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(select_on({rfd}), -1);
    EXPECT_EQ(sim::armed_faults(), 0);

    sim::fail(sim::Call::Poll, EAGAIN, 1, {.protocol = NETLINK_GENERIC});
    EXPECT_EQ(poll_on(rfd), 0);
    EXPECT_EQ(poll_on(gfd), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sim::stats().faults_fired, 3);
    close(rfd);
}

TEST_F(SimTest, LibnlAllocationFailureFailsNlmsgAlloc)
{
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
    timeval got{};
    socklen_t len = sizeof got;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &got, &len), 0);
    EXPECT_EQ(got.tv_sec, 2);
    EXPECT_EQ(got.tv_usec, 500000);

    uint8_t buf[64];
    const uint64_t t0 = sim::now_us();
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sim::now_us() - t0, 2500000u);
    EXPECT_EQ(sim::stats().blocked_forever, 0);

    sim::Socket *sock = sim::find_socket(fd);
    ASSERT_NE(sock, nullptr);
    const uint8_t datagram[20] = {20};
    sim::after_ms(1000, [sock, &datagram] { sock->deliver(datagram); });
    const uint64_t t1 = sim::now_us();
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 20);
    EXPECT_EQ(sim::now_us() - t1, 1000000u);
}

} // namespace

namespace {

TEST_F(SimTest, LibnlAllocationsAreAccountedUntilFreed)
{
    sim::track_libnl_allocations(true);
    nl_msg *m = nlmsg_alloc();
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    EXPECT_EQ(sim::libnl_live_allocations(), 3);
    nl_cb_put(cb);
    nlmsg_free(m);
    EXPECT_EQ(sim::libnl_live_allocations(), 0);
    {
        SockPtr s = connected();
        EXPECT_GT(sim::libnl_live_allocations(), 0);
    }
    EXPECT_EQ(sim::libnl_live_allocations(), 0);
}

} // namespace
