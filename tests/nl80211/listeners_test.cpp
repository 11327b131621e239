// The nl80211 connection set-up and the exported listeners: the multicast
// group lookup and the wait for the scan event, on sockets of the test's own.
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <unistd.h>

#include <memory>

#include "scan_fixture.h"

namespace nl80211_test {
namespace {

using SockPtr = std::unique_ptr<nl_sock, decltype(&nl_socket_free)>;

// Tests of the exported functions use a socket of their own, connected to the simulated generic
// netlink and freed by the pointer's deleter when the test ends.
class Listeners : public ScanTest {
protected:
    SockPtr connect()
    {
        SockPtr s(nl_socket_alloc(), nl_socket_free);
        EXPECT_EQ(genl_connect(s.get()), 0);
        return s;
    }
};

// Each group has a different id, so a lookup that took the wrong entry would return a wrong
// number. Asking for the last group as well shows that the search runs to the end of the list.
TEST_F(Listeners, GroupLookupFindsTheGroupByName)
{
    kernel().groups = {{"config", 11}, {"mlme", 12}, {"scan", 13}, {"vendor", 14}};
    SockPtr s = connect();

    EXPECT_EQ(nl_get_multicast_id(s.get(), "nl80211", "scan"), 13);
    EXPECT_EQ(nl_get_multicast_id(s.get(), "nl80211", "vendor"), 14);
}

// Two ways of not finding a group give the same error: the family lists groups but none of that
// name, and the family reports no group list at all.
TEST_F(Listeners, GroupLookupWithoutSuchGroupIsENOENT)
{
    SockPtr s = connect();
    EXPECT_EQ(nl_get_multicast_id(s.get(), "nl80211", "nosuch"), -ENOENT);
    sim::genl::controller().omit_groups["nl80211"] = true;
    EXPECT_EQ(nl_get_multicast_id(s.get(), "nl80211", "scan"), -ENOENT);
}

// Only a group whose name is exactly the one asked for, with an id of 32
// bits, is taken: not a name that is its prefix, not a short id.
TEST_F(Listeners, GroupLookupChecksTheNameAndTheIdOfEachGroup)
{
    // Builds one nested group attribute by way of a message and then cuts off the netlink header,
    // since just the attribute bytes belong in the raw group list. Name and id are passed as raw
    // spans so that a test can give them a wrong length.
    const auto group = [](uint16_t n, std::span<const uint8_t> name, std::span<const uint8_t> id) {
        sim::nl::Message g(0);
        g.begin_nest(n).put(CTRL_ATTR_MCAST_GRP_NAME, name).put(CTRL_ATTR_MCAST_GRP_ID, id).end_nest();
        const std::vector<uint8_t> bytes = g.bytes();
        return std::vector<uint8_t>(bytes.begin() + NLMSG_HDRLEN, bytes.end());
    };
    const uint8_t sc[] = {'s', 'c'};                   // no NUL: a prefix of "scan"
    const uint8_t scan[] = {'s', 'c', 'a', 'n', '\0'};
    const uint8_t id21[] = {21, 0, 0, 0}, id22[] = {22, 0}, id23[] = {23, 0, 0, 0};
    std::vector<uint8_t> groups;
    // The two flawed groups come before the good one, and each has its own id, so a wrong result
    // tells which check failed: 21 for a name compared only over its own length, 22 for an id of
    // two bytes that was accepted.
    for (const auto &g : {group(1, sc, id21), group(2, scan, id22), group(3, scan, id23)})
        groups.insert(groups.end(), g.begin(), g.end());
    sim::genl::controller().raw_groups["nl80211"] = groups;
    SockPtr s = connect();

    EXPECT_EQ(nl_get_multicast_id(s.get(), "nl80211", "scan"), 23);
}

// The second error differs from the -ENOENT that a missing group gives, which proves that the
// controller's answer is passed on and not replaced by a fixed code.
TEST_F(Listeners, GroupLookupReturnsTheKernelsError)
{
    sim::genl::controller().getfamily_error["nl80211"] = -ENOENT;
    SockPtr s = connect();
    EXPECT_EQ(nl_get_multicast_id(s.get(), "nl80211", "scan"), -ENOENT);
    sim::genl::controller().getfamily_error["nl80211"] = -EPERM;
    EXPECT_EQ(nl_get_multicast_id(s.get(), "nl80211", "scan"), -EPERM);
}

TEST_F(Listeners, GroupLookupOfAFamilyNameThatDoesNotFitIsENOBUFS)
{
    SockPtr s = connect();
    // libnl's messages hold a page at most.
    const std::string huge(static_cast<size_t>(sysconf(_SC_PAGESIZE)) + 904, 'x');
    EXPECT_EQ(nl_get_multicast_id(s.get(), huge.c_str(), "scan"), -ENOBUFS);
}

// The wait blocks, so both events are scheduled beforehand on simulated time. The station event is
// received but does not end the wait and is logged as Cmd 0; the abort, command 35, ends it and is
// the return value.
TEST_F(Listeners, WaitReturnsTheScanEvent)
{
    SockPtr s = connect();
    nl_socket_add_membership(s.get(), kernel().group_id("scan"));
    sim::after_ms(2500, [this] { kernel().send_event({NL80211_CMD_NEW_STATION}); });
    sim::after_ms(9000, [this] { kernel().send_event({NL80211_CMD_SCAN_ABORTED}); });
    wipsiw_nl80211_conn conn{s.get(), nullptr, nullptr, 0};

    EXPECT_EQ(do_listen_events(&conn), NL80211_CMD_SCAN_ABORTED);

    EXPECT_EQ(count("Wait done with Cmd 35"), 1);
    EXPECT_EQ(count("got messages on Netlink. Cmd 0 Err 0"), 1);
    EXPECT_EQ(count("got messages on Netlink. Cmd 35 Err 0"), 1);
}

// The scheduled event makes the socket readable, but the receive that should fetch it fails with
// EBADF. libnl turns that into NLE_BAD_SOCK, and the wait returns this error, not the command of
// the event.
TEST_F(Listeners, ReceiveFailureBeforeTheEventEndsTheWait)
{
    SockPtr s = connect();
    nl_socket_add_membership(s.get(), kernel().group_id("scan"));
    sim::after_ms(100, [this] { kernel().send_event({NL80211_CMD_NEW_SCAN_RESULTS}); });
    sim::fail(sim::Call::Recv, EBADF);
    wipsiw_nl80211_conn conn{s.get(), nullptr, nullptr, 0};

    const int rc = do_listen_events(&conn);

    EXPECT_EQ(rc, -NLE_BAD_SOCK);
    EXPECT_EQ(count("Failed to get Valid messages on Netlink. Err " + std::to_string(rc)), 1);
}

// An overrun of the socket's queue loses events, not the wait: the scan's
// end queued behind it still ends it.
TEST_F(Listeners, QueueOverrunDoesNotEndTheWait)
{
    SockPtr s = connect();
    nl_socket_add_membership(s.get(), kernel().group_id("scan"));
    // The six events come from another interface and report a scan's start, so they do not end the
    // wait themselves. They exist to overflow the queue, which holds four.
    sim::set_interface("wlan1", 9);
    sim::nl::multicast_queue_limit = 4;
    sim::after_ms(100, [this] {
        for (int i = 0; i < 6; i++)
            kernel().send_event_from("wlan1", NL80211_CMD_TRIGGER_SCAN);
    });
    sim::after_ms(200, [this] { kernel().send_event({NL80211_CMD_NEW_SCAN_RESULTS}); });
    wipsiw_nl80211_conn conn{s.get(), nullptr, nullptr, 0};

    EXPECT_EQ(do_listen_events(&conn), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(sim::stats().faults_fired, 1);
    EXPECT_EQ(count("Scan events lost (receive queue overrun), still waiting"), 1);
}

// Ten rounds without a message end the wait with -1. Without such a bound the socket would stay
// readable and the loop would never finish.
TEST_F(Listeners, EmptyDatagramThatStaysQueuedEndsTheWait)
{
    // libnl's receive returns 0 on a datagram of no bytes and leaves it
    // queued: the socket stays readable and no message ever comes out.
    SockPtr s = connect();
    nl_socket_add_membership(s.get(), kernel().group_id("scan"));
    sim::after_ms(100, [this] { sim::genl::multicast(kernel(), "scan", {}); });
    wipsiw_nl80211_conn conn{s.get(), nullptr, nullptr, 0};

    EXPECT_EQ(do_listen_events(&conn), -1);

    EXPECT_EQ(count("got messages on Netlink. Cmd 0 Err 0"), 10);
    EXPECT_EQ(count("Failed to get Valid messages on Netlink. Err -1"), 1);
}

TEST_F(Listeners, WaitWithoutCallbacksIsENOMEM)
{
    SockPtr s = connect();
    wipsiw_nl80211_conn conn{s.get(), nullptr, nullptr, 0};
    // Armed after connect() because connecting allocates too; earlier, the failure would hit the
    // socket and not the callbacks of the wait.
    sim::fail_libnl_alloc(1);

    EXPECT_EQ(do_listen_events(&conn), -ENOMEM);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "failed to allocate netlink callbacks\n"));
}

// ---- Set-up failures, through WipsScanUsingNL --------------------------------------

struct SetUpRow {
    const char *name;
    // Run by the test just before the scan, not when the table is built, so that the fault is
    // armed in the simulation of that one test.
    std::function<void()> arm;
    const char *message;
    int result;
};

void PrintTo(const SetUpRow &r, std::ostream *os) { *os << r.name; }

class SetUpFailure : public ScanTest, public ::testing::WithParamInterface<SetUpRow> {};

// A failed set-up still goes through the closing steps: the result is logged and the "Got Done"
// line appears once, but no request reaches the kernel. The global pointer and the one handed back
// must agree afterwards.
TEST_P(SetUpFailure, EndsTheScanBeforeAnyRequest)
{
    GetParam().arm();
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(0, &r), GetParam().result);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", GetParam().message));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "No dump done. Error " + std::to_string(GetParam().result)));
    EXPECT_EQ(count_prefix("Got Done. Send dump@ "), 1);
    EXPECT_EQ(kernel().requests().size(), 0u);
    EXPECT_EQ(ptr_to_xchk, r);
}

// The rows follow the order of the set-up, and each fault lets the earlier steps succeed: the
// callbacks are libnl's first allocation and the socket its second. The results are the library's
// own codes, so EMFILE on the socket comes out as -ENOLINK and ENOBUFS on the send as -ENOMEM.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetUpFailure,
    ::testing::Values(
        SetUpRow{"NoCallbacks", [] { sim::fail_libnl_alloc(1); }, "Failed to allocate memory\n", -ENOMEM},
        SetUpRow{"NoSocket", [] { sim::fail_libnl_alloc(2); }, "Failed to allocate netlink socket.\n", -ENOMEM},
        SetUpRow{"NoConnection", [] { sim::fail(sim::Call::Socket, EMFILE, 1, {AF_NETLINK, NETLINK_GENERIC}); },
                 "Failed to connect to generic netlink.\n", -ENOLINK},
        SetUpRow{"NoControllerCache", [] { sim::fail(sim::Call::Send, ENOBUFS); }, "Error in Allocating Cache\n",
                 -ENOMEM},
        SetUpRow{"NoNl80211", [] { sim::nl80211::kernel().set_present(false); }, "nl80211 not found.\n", -ENOENT}),
    [](const ::testing::TestParamInfo<SetUpRow> &info) { return std::string(info.param.name); });

// Level 0 silences just the parser's output, whose warning line needs level 2. The connection's
// messages do not depend on the level. Command 34 is NEW_SCAN_RESULTS, the normal end of a scan.
TEST_F(ScanTest, EveryMessageOfTheConnectionIsWrittenAtLogLevelZero)
{
    korvi_conf.log_level = 0;
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});

    scan_using_nl(0);

    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "OSAL", "NL80211 Init Done.\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "OSAL", "Alloc NL Messages\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "OSAL", "Wait done with Cmd 34"));
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "OSAL", "Marking msg to be Finished"));
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "OSAL", "Cleanup\n"));
    // The BSS parser's details and warning line are gated.
    EXPECT_EQ(count_prefix("BSS 02:00:00:00:00:01 "), 0);
}

} // namespace
} // namespace nl80211_test
