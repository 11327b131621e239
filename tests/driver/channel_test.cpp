// The driver channel: open and close, service start and stop by switch, the
// small queries, the interface-name copy, the flush before a request, every
// request refused while the channel is not open, a close from inside the
// running operation, the descriptors a started program inherits, and
// ioctls cut short by a signal.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "driver_fixture.h"

using namespace drvtest;
namespace driver = sim::driver;
namespace rtnl = sim::rtnl;

namespace {

using drvtest::PrintTo;

using ChannelTest = DriverTest;

TEST_F(ChannelTest, OpenCreatesAnIoctlSocketAndARouteSocketBoundToTheLinkGroup)
{
    ASSERT_EQ(WipsOpen(), 0);

    EXPECT_EQ(sim::open_sockets(AF_INET, 0), 1);
    EXPECT_EQ(sim::open_sockets(AF_NETLINK, NETLINK_ROUTE), 1);
    // A single recorded bind means the ioctl socket stays unbound. The expected length of 12 is
    // sizeof(sockaddr_nl), and port 0 is asserted because a fixed port could collide with another
    // netlink socket in the same process.
    const auto binds = rtnl::bindings();
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].pid, 0u); // the kernel chooses the port
    EXPECT_EQ(binds[0].groups, 1u); // RTMGRP_LINK
    EXPECT_EQ(binds[0].len, 12u);
    EXPECT_TRUE(osal_detail("wifi.interface is wlan0\n"));
    EXPECT_TRUE(osal_detail("Creating netlink socket...\n"));
    EXPECT_TRUE(osal_detail("WipsOpen: returning... wlan0\n"));

    EXPECT_EQ(WipsClose(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
}

// An unset interface is not an error to the caller: open returns 0 although no channel exists. The
// result alone therefore doesn't prove that sockets are open, so the test checks the creation
// counter as well.
TEST_F(ChannelTest, UnsetInterfaceOpensNothing)
{
    property_standin_set("wifi.interface", nullptr);
    EXPECT_EQ(WipsOpen(), 0);
    EXPECT_EQ(sim::stats().sockets_created, 0);
    EXPECT_TRUE(osal_detail("property_get returned: 0\n"));
}

// Takes the same path as the test above with log level 3, where the message must be absent. The
// return value doesn't depend on the level.
TEST_F(ChannelTest, UnsetInterfaceMessageIsADetail)
{
    property_standin_set("wifi.interface", nullptr);
    korvi_conf.log_level = 3;
    EXPECT_EQ(WipsOpen(), 0);
    EXPECT_EQ(count("property_get returned: 0\n"), 0);
}

// One way for open to fail. The call, domain and err fields choose the fault to inject; the
// remaining fields say what the caller and the log must see afterwards.
struct OpenFailureRow {
    const char *name;
    sim::Call call;
    int domain;
    int err;
    int result;
    const char *message;
    int left_open; // sockets open after the failed open
};

class OpenFailure : public DriverTest, public ::testing::WithParamInterface<OpenFailureRow> {};

TEST_P(OpenFailure, ReturnsTheFailureKeepsWhatWasOpenedAndCloseReleasesIt)
{
    const OpenFailureRow &row = GetParam();
    // The fault is armed for one matching call. The domain filter lets the AF_INET socket succeed
    // in the AF_NETLINK rows, so those rows fail halfway through open and end with one socket
    // left, while the AF_INET row ends with none.
    sim::fail(row.call, row.err, 1, {.domain = row.domain});

    EXPECT_EQ(WipsOpen(), row.result);
    EXPECT_TRUE(osal_error(row.message));
    EXPECT_EQ(sim::open_sockets(), row.left_open);

    EXPECT_EQ(WipsClose(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
    // A second close must also return 0. Close has to forget the descriptors it released, or it
    // could close a number the process has since reused.
    EXPECT_EQ(WipsClose(), 0);
}

// The number at the end of each expected message is the Linux errno value of the injected fault:
// EMFILE gives 24 and EPERM gives 1. A row with another fault needs its message changed to match.
INSTANTIATE_TEST_SUITE_P(
    Channel, OpenFailure,
    ::testing::Values(
        OpenFailureRow{"IoctlSocket", sim::Call::Socket, AF_INET, EMFILE, -1, "WipsOpen: socket(ioctlSock) returned: 24\n", 0},
        OpenFailureRow{"NetlinkSocket", sim::Call::Socket, AF_NETLINK, EMFILE, -1,
                       "WipsOpen: socket(netlinkSock) returned: 24\n", 1},
        // The unbound route socket is closed: it would receive no event.
        OpenFailureRow{"Bind", sim::Call::Bind, AF_NETLINK, EPERM, -1, "WipsOpen: bind(netlinkSock) returned: 1\n", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Each open creates two sockets, so two opens make 4 created. Just 2 remain open, which shows that
// the second open released the first pair instead of overwriting its descriptors.
TEST_F(ChannelTest, SecondOpenClosesTheFirstChannel)
{
    open_channel();
    open_channel();
    EXPECT_EQ(sim::stats().sockets_created, 4);
    EXPECT_EQ(sim::open_sockets(), 2);
    WipsClose();
    EXPECT_EQ(sim::open_sockets(), 0);
}

TEST_F(ChannelTest, CloseOfANeverOpenedChannelTouchesNoDescriptor)
{
    // Descriptor 0 is not ours: it must survive a close of a channel that
    // holds 0 in both places.
    const int before = fcntl(0, F_GETFD);
    EXPECT_EQ(WipsClose(), 0);
    EXPECT_EQ(WipsClose(), 0);
    EXPECT_EQ(fcntl(0, F_GETFD), before);
}

// Callers may ask for the size before opening, for instance to allocate the buffer they will pass
// to a scan. The answer must therefore not depend on channel state.
TEST_F(ChannelTest, MaxDataLengthIsTheReceiveBufferSizeOpenOrNot)
{
    EXPECT_EQ(WipsGetMaxDataLength(), 65534u);
    open_channel();
    EXPECT_EQ(WipsGetMaxDataLength(), 65534u);
}

// ---- Service start and stop -------------------------------------------------------

struct SwitchRow {
    int enable_1;
    int enable_2;
    // True when at least one switch is on: either is enough to open the channel, and having both
    // on still opens it just once.
    bool opens;
};

// Found by GoogleTest through argument-dependent lookup, so a failing row shows its switch values
// instead of a dump of the struct's bytes.
void PrintTo(const SwitchRow &r, std::ostream *os) { *os << "enable_1=" << r.enable_1 << " enable_2=" << r.enable_2; }

class ServiceSwitches : public DriverTest, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(ServiceSwitches, StartAndStopFollowTheSwitches)
{
    korvi_conf.wlan_enable_1 = GetParam().enable_1;
    korvi_conf.wlan_enable_2 = GetParam().enable_2;

    // Start returns 0 in every row, including the one with both switches off, where it creates no
    // socket. Having nothing to do counts as success.
    EXPECT_EQ(korvi_iwss_wlan_init(), 0);
    EXPECT_EQ(sim::stats().sockets_created, GetParam().opens ? 2 : 0);
    EXPECT_EQ(sim::open_sockets(), GetParam().opens ? 2 : 0);

    EXPECT_EQ(korvi_iwss_wlan_close(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceSwitches,
                         ::testing::Values(SwitchRow{0, 0, false}, SwitchRow{1, 0, true}, SwitchRow{0, 1, true},
                                           SwitchRow{1, 1, true}));

// Stop reads the switches when it is called and keeps no memory of what start did. With both
// turned off in between, it returns 0 and leaves the two sockets open.
TEST_F(ChannelTest, StopWithBothSwitchesOffLeavesTheChannelOpen)
{
    ASSERT_EQ(korvi_iwss_wlan_init(), 0);
    korvi_conf.wlan_enable_1 = 0;
    korvi_conf.wlan_enable_2 = 0;
    EXPECT_EQ(korvi_iwss_wlan_close(), 0);
    EXPECT_EQ(sim::open_sockets(), 2);
}

TEST_F(ChannelTest, FailedStartReportsTheOpenResult)
{
    // Failing the route socket leaves the ioctl socket open behind the -1. The stop call at the
    // end must still release it, so stop has work to do even after a start that failed.
    sim::fail(sim::Call::Socket, EMFILE, 1, {.domain = AF_NETLINK});
    EXPECT_EQ(korvi_iwss_wlan_init(), -1);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Norwix", "WipsOpen returned: -1\n"));

    EXPECT_EQ(korvi_iwss_wlan_close(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
}

// Runs a ranging request and a passive scan between start and stop, so that a descriptor opened by
// either operation and not closed would show in the final count.
TEST_F(ChannelTest, NoDescriptorLeftOpenAfterServiceStop)
{
    ASSERT_EQ(korvi_iwss_wlan_init(), 0);
    Bytes out(65534);
    uint32_t outLen = static_cast<uint32_t>(out.size());
    script_ranging(ranging_response(0, 7, {}));
    EXPECT_EQ(WipsScan(7, 0, nullptr, nullptr, out.data(), &outLen), 0);
    // A start-mode scan takes two ioctls: SIOCSIWSCAN triggers it and is followed by the scan-done
    // event, then SIOCGIWSCAN fetches the results, here ten bytes.
    driver::script(driver::kSiocsiwscan, {.events = {{100, driver::scan_done_packet()}}});
    driver::script(driver::kSiocgiwscan, {.data = Bytes(10, 1)});
    uint32_t dstLen = static_cast<uint32_t>(out.size());
    EXPECT_EQ(WipsPassiveScan(out.data(), &dstLen, 0), 0);

    EXPECT_EQ(korvi_iwss_wlan_close(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
}

// ---- Driver family ----------------------------------------------------------------

struct VendorRow {
    const char *value; // nullptr: unset
    int zyn;
};

void PrintTo(const VendorRow &r, std::ostream *os) { *os << (r.value ? r.value : "(unset)"); }

class DriverFamily : public DriverTest, public ::testing::WithParamInterface<VendorRow> {};

// The comparison is case-sensitive and anchored at the start: "zyn-wlan-7" matches because what
// follows the third character is ignored, while "ZYN", "xzyn" and the too short "zy" do not. An
// unset property behaves as an empty string, both in the result and in the logged message.
TEST_P(DriverFamily, ZynIsTheFirstThreeCharactersExactly)
{
    property_standin_set("wifi.vendor", GetParam().value);
    EXPECT_EQ(WipsIsWlanDriverZyn(), GetParam().zyn);
    const std::string shown = GetParam().value ? GetParam().value : "";
    EXPECT_TRUE(osal_warning("Configuring Driver for " + shown + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Channel, DriverFamily,
                         ::testing::Values(VendorRow{"zyn", 1}, VendorRow{"zyn-wlan-7", 1}, VendorRow{"ZYN", 0},
                                           VendorRow{"Zyn", 0}, VendorRow{"zy", 0}, VendorRow{"xzyn", 0},
                                           VendorRow{nullptr, 0}));

// ---- Interface name ---------------------------------------------------------------

TEST_F(ChannelTest, LongInterfaceNameIsCutTo15CharactersAndReportedByEveryBuilder)
{
    // An interface name field in a Linux request holds IFNAMSIZ, 16 bytes, including the
    // terminating zero. Sixteen characters are thus the shortest name that has to be cut, to
    // "wlan0123456789a".
    const std::string name = "wlan0123456789ab"; // 16 characters
    property_standin_set("wifi.interface", name.c_str());
    korvi_conf.log_level = 1;
    open_channel();
    // No interface has the 16-character name: the driver's events name the
    // interface the requests reached, by its 15 characters.
    const std::string cut = name.substr(0, 15);
    const Bytes success = rtnl::wireless_packet_of(cut, 9, rtnl::custom_event("TAVO: OEM-DATA-REQ-SUCCESS"));
    const Bytes scanned = rtnl::wireless_packet_of(cut, 9, rtnl::scan_event());

    Bytes out(65534);
    uint32_t outLen = static_cast<uint32_t>(out.size());
    driver::script(SET_INNAV, {.events = {{100, success}}});
    driver::script(GET_MEASURE, {.data = ranging_response(0, 1, {})});
    ASSERT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    driver::script(driver::kSiocsiwscan, {.events = {{100, scanned}}});
    uint32_t dstLen = 100;
    ASSERT_EQ(WipsPassiveScan(out.data(), &dstLen, 0), 0);
    // With this setting the scan is started through SIOCSIWPRIV instead of SIOCSIWSCAN. The second
    // passive scan is needed to reach issueSIWPRIV, one of the five builders checked below.
    korvi_conf.use_private_scan = 1;
    driver::script(driver::kSiocsiwpriv, {.events = {{100, scanned}}});
    ASSERT_EQ(WipsPassiveScan(out.data(), &dstLen, 0), 0);

    for (const char *builder :
         {"initiateRtsCtsScan", "readRtsCtsScanResults", "issueSIWSCAN", "issueSIWPRIV", "readPassiveScanResults"}) {
        // Counts error lines that start with the builder's name and end with the full, uncut
        // interface name. The text in between is left open. One hit is enough, since a builder may
        // run more than once in this test.
        int found = 0;
        for (const LogLine &l : lines()) {
            const std::string head = std::string(builder) + "]";
            const std::string tail = " " + name + " was truncated!!";
            // The size test must come before the compare: for a line shorter than the tail, the
            // unsigned subtraction would wrap and compare would throw std::out_of_range.
            found += l.prio == ANDROID_LOG_ERROR && l.text.rfind(head, 0) == 0 && l.text.size() > tail.size() &&
                     l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0;
        }
        EXPECT_GE(found, 1) << builder;
    }
    for (const driver::Call &c : driver::calls())
        EXPECT_EQ(c.ifname, name.substr(0, 15));
}

// The boundary case next to the test above: 15 characters and the terminator fill the 16-byte
// field exactly, so nothing is cut and no truncation message may appear.
TEST_F(ChannelTest, FifteenCharacterNameIsSentWhole)
{
    const std::string name = "wlan0123456789a";
    property_standin_set("wifi.interface", name.c_str());
    sim::set_interface(name, 9);
    open_channel();
    Bytes out(100);
    uint32_t outLen = 100;
    driver::script(SET_INNAV,
                   {.events = {{100, rtnl::wireless_packet_of(name, 9, rtnl::custom_event("TAVO: OEM-DATA-REQ-SUCCESS"))}}});
    driver::script(GET_MEASURE, {.data = ranging_response(0, 1, {})});
    ASSERT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    EXPECT_EQ(count_prefix("initiateRtsCtsScan]"), 0);
    EXPECT_EQ(driver::calls(SET_INNAV).at(0).ifname, name);
}

// ---- Flush before a request -----------------------------------------------------------

TEST_F(ChannelTest, FlushDrainsEveryQueuedPacketBeforeTheRequest)
{
    open_channel();
    // Three stale events, among them a success text that must not end the
    // wait for the new request.
    ASSERT_EQ(rtnl::broadcast(driver::meas_success_packet()), 1);
    ASSERT_EQ(rtnl::broadcast(driver::scan_done_packet()), 1);
    ASSERT_EQ(rtnl::broadcast(rtnl::packet({rtnl::other_message(20)})), 1);
    // The ioctl succeeds but no event follows it. The request can then end only by timeout, which
    // makes the 5000 ms and the -1 below proof that the queued success packet was discarded and
    // not taken as the answer.
    driver::script(SET_INNAV, {});

    Bytes out(100);
    uint32_t outLen = 100;
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_EQ(sim::now_ms() - start, 5000u);
    EXPECT_EQ(count_prefix("flushEvents: flushed a packet of "), 3);
    EXPECT_EQ(rtnl::datagrams_taken(), 3);
}

// Arms three transient poll failures, two EINTR and one EAGAIN. The flush must try again after
// each and still remove the one stale packet. The final check that no fault remains armed shows
// that all three were really met.
TEST_F(ChannelTest, FlushRetriesAnInterruptedReadinessTest)
{
    open_channel();
    ASSERT_EQ(rtnl::broadcast(driver::scan_done_packet()), 1);
    sim::fail(sim::Call::Poll, EINTR, 2, {});
    sim::fail(sim::Call::Poll, EAGAIN, 1, {});
    script_ranging(ranging_response(0, 1, {}));
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    EXPECT_EQ(count_prefix("flushEvents: flushed a packet of "), 1);
    EXPECT_EQ(sim::armed_faults(), 0);
}

// An error that is not transient, ENOMEM (12), is passed up through three levels, each logging its
// own line. No ioctl may go out, because stale events could still be queued and be mistaken for
// the answer.
TEST_F(ChannelTest, FlushFailureEndsTheRequestBeforeTheIoctl)
{
    open_channel();
    sim::fail(sim::Call::Poll, ENOMEM, 1, {});
    Bytes out(100, 0x55);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_TRUE(osal_error("flushEvents: select returned 12\n"));
    EXPECT_TRUE(osal_error("initiateRtsCtsScan: flushEvents returned -1\n"));
    EXPECT_TRUE(osal_error("WipsScan: initiateRtsCtsScan() returned -1\n"));
    // On failure the first output byte is cleared from its 0x55 fill, while the length keeps the
    // caller's value. A caller must go by the return value and not by outLen.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(outLen, 100u);
    EXPECT_TRUE(driver::calls().empty());
}

// ---- Requests on a channel that is not open ------------------------------------------------

enum class NotOpen { Never, IoctlSocketFailed, NetlinkSocketFailed, BindFailed, Closed };

struct NotOpenRow {
    const char *name;
    NotOpen state;
};

class RequestOnClosedChannel : public DriverTest, public ::testing::WithParamInterface<NotOpenRow> {
protected:
    // Brings the channel into the state under test before the body runs. GoogleTest skips the body
    // when an ASSERT fails here, so a request is not judged against the wrong state.
    void SetUp() override
    {
        DriverTest::SetUp();
        switch (GetParam().state) {
        case NotOpen::Never:
            break;
        case NotOpen::IoctlSocketFailed:
            sim::fail(sim::Call::Socket, ENFILE, 1, {.domain = AF_INET});
            ASSERT_EQ(WipsOpen(), -1);
            break;
        case NotOpen::NetlinkSocketFailed:
            sim::fail(sim::Call::Socket, ENFILE, 1, {.domain = AF_NETLINK});
            ASSERT_EQ(WipsOpen(), -1);
            break;
        case NotOpen::BindFailed:
            sim::fail(sim::Call::Bind, EADDRINUSE, 1, {.domain = AF_NETLINK});
            ASSERT_EQ(WipsOpen(), -1);
            break;
        case NotOpen::Closed:
            ASSERT_EQ(WipsOpen(), 0);
            WipsClose();
            break;
        }
        clear();
        // Taken last, so that expect_untouched measures just the time spent by the request itself.
        start_ms = sim::now_ms();
    }

    // Nothing reached the driver and no time passed waiting.
    void expect_untouched()
    {
        EXPECT_TRUE(driver::calls().empty());
        EXPECT_EQ(sim::now_ms(), start_ms);
        EXPECT_EQ(sim::stats().blocked_forever, 0);
    }

    uint64_t start_ms = 0;
};

// Ranging needs both sockets, so it fails in all five states. The test asks for a negative value
// without fixing which one, and for exactly one message from WipsScan.
TEST_P(RequestOnClosedChannel, RangingFailsWithANegativeResult)
{
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    const int channel = 6;
    Bytes out(100, 0x55);
    uint32_t outLen = 100;
    const int r = WipsScan(1, 1, bssid, &channel, out.data(), &outLen);
    EXPECT_LT(r, 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(outLen, 100u);
    EXPECT_EQ(count_prefix("WipsScan: initiateRtsCtsScan() returned -"), 1);
    expect_untouched();
}

TEST_P(RequestOnClosedChannel, RangingReportIsNull)
{
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    const int channel = 6;
    // The count of live blocks before the call is compared with the count after it. A null report
    // leaves the caller nothing to free, so anything allocated on the way must already have been
    // released.
    const long blocks = korvi_standin_live_blocks();
    EXPECT_EQ(wips_rts_cts_scan(1, 1, bssid, &channel), nullptr);
    EXPECT_EQ(korvi_standin_live_blocks(), blocks);
    expect_untouched();
}

// Both ways of starting a scan, standard and private, are refused, giving one message for each
// pass of the loop and 2 in total. Unlike ranging, a refused passive scan leaves the first output
// byte at 0x55.
TEST_P(RequestOnClosedChannel, PassiveScanFailsInStartMode)
{
    for (int priv : {0, 1}) {
        korvi_conf.use_private_scan = priv;
        Bytes dst(100, 0x55);
        uint32_t dstLen = 100;
        EXPECT_LT(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
        EXPECT_EQ(dstLen, 100u);
        EXPECT_EQ(dst[0], 0x55);
    }
    EXPECT_EQ(count_prefix("WipsPassiveScan: initiatePassiveScan() returned -"), 2);
    expect_untouched();
}

// A read-only scan needs only the ioctl socket: see ReadOnlyScanNeedsOnlyTheIoctlSocket.
class ReadOnlyScanOnClosedChannel : public RequestOnClosedChannel {};

// The read fails with -1 inside, yet the caller gets 0 and a length of 0. In read-only mode a
// missing ioctl socket therefore looks like an empty result, and only the log tells them apart.
TEST_P(ReadOnlyScanOnClosedChannel, DeliversNothing)
{
    Bytes dst(100, 0x55);
    uint32_t dstLen = 100;
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 1), 0);
    EXPECT_EQ(dstLen, 0u);
    EXPECT_TRUE(osal_error("WipsPassiveScan: readPassiveScanResults() returned -1\n"));
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Channel, RequestOnClosedChannel,
                         ::testing::Values(NotOpenRow{"NeverOpened", NotOpen::Never},
                                           NotOpenRow{"IoctlSocketFailed", NotOpen::IoctlSocketFailed},
                                           NotOpenRow{"NetlinkSocketFailed", NotOpen::NetlinkSocketFailed},
                                           NotOpenRow{"BindFailed", NotOpen::BindFailed},
                                           NotOpenRow{"Closed", NotOpen::Closed}),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Channel, ReadOnlyScanOnClosedChannel,
                         ::testing::Values(NotOpenRow{"NeverOpened", NotOpen::Never},
                                           NotOpenRow{"IoctlSocketFailed", NotOpen::IoctlSocketFailed},
                                           NotOpenRow{"Closed", NotOpen::Closed}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ChannelTest, ReadOnlyScanNeedsOnlyTheIoctlSocket)
{
    // A failed bind leaves the ioctl socket open and no route socket, the half-open state in which
    // the two scan modes behave differently.
    sim::fail(sim::Call::Bind, EADDRINUSE, 1, {.domain = AF_NETLINK});
    ASSERT_EQ(WipsOpen(), -1);
    driver::script(driver::kSiocgiwscan, {.data = Bytes(40, 9)});
    Bytes dst(100);
    uint32_t dstLen = 100;
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 1), 0);
    EXPECT_EQ(dstLen, 40u);
    // Start mode needs the event stream as well.
    dstLen = 100;
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), -1);
    // The one call is the read-only fetch. The start-mode scan was refused before it issued an
    // ioctl, so the driver was not left scanning with nobody listening for the end.
    EXPECT_EQ(driver::calls().size(), 1u);
}

TEST_F(ChannelTest, RangingWithAFailedIoctlSocketNamesTheDescriptor)
{
    sim::fail(sim::Call::Socket, ENFILE, 1, {.domain = AF_INET});
    ASSERT_EQ(WipsOpen(), -1);
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_TRUE(osal_error("initiateRtsCtsScan: invalid ioctlSock: -1\n"));
    EXPECT_TRUE(osal_error("WipsScan: initiateRtsCtsScan() returned -1\n"));
}

// ---- Re-opening -----------------------------------------------------------------------------

// The channel after a re-open serves a ranging request on wlan0 and a scan.
void expect_working_channel()
{
    // Both operations are run because they use different ioctls and wait for different events. The
    // success packet ends the ranging wait, and the scan-done packet ends the passive scan's.
    driver::script(SET_INNAV, {.events = {{100, driver::meas_success_packet()}}});
    driver::script(GET_MEASURE, {.data = ranging_response(0, 1, {})});
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    driver::script(driver::kSiocsiwscan, {.events = {{100, driver::scan_done_packet()}}});
    uint32_t dstLen = 100;
    EXPECT_EQ(WipsPassiveScan(out.data(), &dstLen, 0), 0);
    // Goes through all recorded calls, so a reopen that lost or damaged the stored interface name
    // is caught here.
    for (const driver::Call &c : driver::calls())
        EXPECT_EQ(c.ifname, "wlan0");
}

// Open must look up the interface before it closes the old channel. The creation count stays at 2,
// so the original sockets are still in use, and requests still go out under the earlier name.
TEST_F(ChannelTest, ReopenWithoutAnInterfaceKeepsTheOpenChannel)
{
    open_channel();
    property_standin_set("wifi.interface", nullptr);
    EXPECT_EQ(WipsOpen(), 0);
    EXPECT_EQ(sim::stats().sockets_created, 2);
    EXPECT_EQ(sim::open_sockets(), 2);
    expect_working_channel();
}

struct HalfOpenRow {
    const char *name;
    sim::Call call;
};

class ReopenAfterHalfOpen : public DriverTest, public ::testing::WithParamInterface<HalfOpenRow> {};

TEST_P(ReopenAfterHalfOpen, GivesAWholeChannelAndLeaksNothing)
{
    sim::fail(GetParam().call, EMFILE, 1, {.domain = AF_NETLINK});
    ASSERT_EQ(WipsOpen(), -1);
    ASSERT_EQ(sim::open_sockets(), 1); // the ioctl socket stays for read-only scans

    // The second open has to close the ioctl socket left by the failed one. If it merely overwrote
    // the descriptor, three sockets would be open here instead of two.
    open_channel();
    EXPECT_EQ(sim::open_sockets(), 2);
    EXPECT_EQ(sim::open_sockets(AF_NETLINK, NETLINK_ROUTE), 1);
    expect_working_channel();
    WipsClose();
    EXPECT_EQ(sim::open_sockets(), 0);
}

INSTANTIATE_TEST_SUITE_P(Channel, ReopenAfterHalfOpen,
                         ::testing::Values(HalfOpenRow{"NetlinkSocketFailed", sim::Call::Socket},
                                           HalfOpenRow{"BindFailed", sim::Call::Bind}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A host's descriptors ----------------------------------------------------------------------

// Real descriptors in the test process: a daemon with stdin closed, whose
// first new descriptor is 0, and one that holds more than an fd_set has
// room for (FD_SETSIZE, 1024).
class HostDescriptors : public DriverTest {
protected:
    void TearDown() override
    {
        // The base fixture is torn down first, while the test's descriptors are still in place.
        // Restoring stdin comes last because dup2 silently closes whatever descriptor 0 refers to
        // at that moment.
        DriverTest::TearDown();
        for (int fd : held_)
            close(fd);
        if (saved_stdin_ >= 0) {
            dup2(saved_stdin_, 0);
            close(saved_stdin_);
        }
    }

    void close_stdin()
    {
        // The copy must be made before descriptor 0 is closed, or there would be nothing to
        // restore. The minimum of 3 keeps it clear of the standard descriptors.
        saved_stdin_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved_stdin_, 0);
        ASSERT_EQ(close(0), 0);
    }

    // Takes descriptors until the next one is above 1024.
    void hold_descriptors_past_fd_setsize()
    {
        for (;;) {
            // Each duplicate gets the lowest free number from 3 upwards, so the loop fills every
            // gap. Once it has been given one above 1030, no number between 3 and 1024 is left for
            // a new socket.
            const int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
            ASSERT_GE(fd, 0) << "the descriptor limit is too low for this test";
            held_.push_back(fd);
            if (fd > 1030)
                return;
        }
    }

    std::vector<int> held_;
    int saved_stdin_ = -1;
};

// The system hands out the lowest free descriptor, so the ioctl socket, created first, becomes 0.
// Validity checks must accept 0 as a real descriptor, and close must release it; the EBADF at the
// end proves that it did.
TEST_F(HostDescriptors, StdinClosedGivesTheChannelDescriptorZeroAndCloseReleasesIt)
{
    close_stdin();
    open_channel();
    ASSERT_NE(sim::find_socket(0), nullptr);
    EXPECT_EQ(sim::find_socket(0)->domain(), AF_INET);

    expect_working_channel();
    EXPECT_EQ(count_prefix("initiateRtsCtsScan: invalid ioctlSock"), 0);

    EXPECT_EQ(WipsClose(), 0);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(sim::open_sockets(), 0);
}

TEST_F(HostDescriptors, ChannelAboveFdSetsizeWaitsAndFlushes)
{
    hold_descriptors_past_fd_setsize();
    // Freeing 0 gives the ioctl socket that number, and the route socket then gets the next free
    // one, above 1024. The channel so holds both extremes at once. A wait built on a fixed fd_set
    // would write outside it for such a descriptor.
    close_stdin();
    open_channel();
    int highest = -1;
    sim::for_each_socket([&](sim::Socket &sock) { highest = std::max(highest, sock.fd()); });
    ASSERT_GT(highest, 1024);

    // A stale event to flush, then the request's own.
    ASSERT_EQ(rtnl::broadcast(driver::scan_done_packet()), 1);
    expect_working_channel();
    EXPECT_EQ(count_prefix("flushEvents: flushed a packet of "), 1);
}

// ---- The flush ends --------------------------------------------------------------------------------

struct FlushRow {
    const char *name;
    std::function<void()> traffic; // what keeps the socket readable
    int flushed;                   // packets the flush took
};

class FlushBound : public DriverTest, public ::testing::WithParamInterface<FlushRow> {};

// The flush stops after 256 rounds even if the socket stays readable, and this is not treated as a
// failure: the request is still sent and succeeds.
TEST_P(FlushBound, GivesUpAndTheRequestGoesOn)
{
    open_channel();
    GetParam().traffic();
    script_ranging(ranging_response(0, 1, {}));
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    EXPECT_EQ(count_prefix("flushEvents: flushed a packet of "), 256);
    // Each round logs a line, and a failed receive logs its size as -1. The first row expects 256
    // - 256 = 0 such lines, the second 256 - 0 = 256.
    EXPECT_EQ(count_prefix("flushEvents: flushed a packet of -1"), 256 - GetParam().flushed);
    EXPECT_TRUE(osal_error("flushEvents: still readable after 256 rounds in 0 ms, going on\n"));
    EXPECT_EQ(driver::calls(SET_INNAV).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Channel, FlushBound,
    ::testing::Values(FlushRow{"PacketsKeepComing",
                               [] {
                                   // With 300 packets queued and 256 taken, 44 scan-done events
                                   // are still there when the ranging request starts waiting. It
                                   // must pass over them and find its own success event.
                                   for (int i = 0; i < 300; i++)
                                       ASSERT_EQ(rtnl::broadcast(driver::scan_done_packet()), 1);
                               },
                               256},
                      FlushRow{"ReceiveKeepsFailing",
                               [] {
                                   // The single packet is not taken while receives fail, so the
                                   // socket stays readable throughout. A flush that looped until
                                   // the socket was empty would not end here if the error
                                   // persisted.
                                   ASSERT_EQ(rtnl::broadcast(driver::scan_done_packet()), 1);
                                   sim::fail(sim::Call::Recv, ENOBUFS, 256, {.domain = AF_NETLINK});
                               },
                               0}),
    [](const auto &info) { return std::string(info.param.name); });

// A slow host, whose every receive takes 2 ms while the driver's packets
// come every millisecond: the flush gives up after 200 ms, before its
// round limit, and the request goes out then.
TEST_F(ChannelTest, FlushGivesUpAfter200Ms)
{
    open_channel();
    rtnl::broadcast_every_ms(0, 1, 1000, driver::scan_done_packet());
    sim::advance_ms(0);
    rtnl::set_receive_cost_us(2000);
    script_ranging(ranging_response(0, 1, {}));
    Bytes out(100);
    uint32_t outLen = 100;
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    // At 2 ms a receive, 100 rounds reach 200 ms. That is well below the 256-round limit, so the
    // time limit is what stops the flush.
    EXPECT_TRUE(osal_error("flushEvents: still readable after 100 rounds in 200 ms, going on\n"));
    EXPECT_EQ(count_prefix("flushEvents: flushed a packet of "), 100);
    ASSERT_EQ(driver::calls(SET_INNAV).size(), 1u);
    // The ioctl goes out at the very moment the flush gives up, with no further delay.
    EXPECT_EQ(driver::calls(SET_INNAV)[0].at_ms - start, 200u);
}


// ---- One operation at a time ------------------------------------------------------------------

// A second operation while one waits for its event (here from the waiting
// thread itself, in the middle of the wait) is refused at once with -1 and
// a message naming the one running; the running one ends as it would have.
TEST_F(ChannelTest, SecondOperationIsRefusedAndTheFirstGoesOn)
{
    open_channel();
    const Bytes rsp = ranging_response(1, 9, {ap_with(1, 6, 2)});
    script_ranging(rsp, 300);
    int scanResult = 0, rangingResult = 0;
    uint32_t scanLen = 50, rangingLen = 50;
    Bytes scanDst(50, 0xEE), rangingOut(50, 0xEE);
    sim::after_ms(100, [&] {
        scanResult = WipsPassiveScan(scanDst.data(), &scanLen, 1);
        rangingResult = WipsScan(2, 0, nullptr, nullptr, rangingOut.data(), &rangingLen);
    });
    Bytes out(1000);
    uint32_t outLen = 1000;

    EXPECT_EQ(WipsScan(9, 0, nullptr, nullptr, out.data(), &outLen), 0);

    EXPECT_EQ(outLen, rsp.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(rsp.size())), rsp);
    EXPECT_EQ(scanResult, -1);
    EXPECT_EQ(scanLen, 50u);
    EXPECT_EQ(scanDst, Bytes(50, 0xEE));
    EXPECT_TRUE(osal_error("WipsPassiveScan: refused, WipsScan is running on the driver channel\n"));
    EXPECT_EQ(rangingResult, -1);
    EXPECT_EQ(rangingLen, 50u);
    EXPECT_EQ(rangingOut[0], 0);
    EXPECT_TRUE(osal_error("WipsScan: refused, WipsScan is running on the driver channel\n"));
    EXPECT_EQ(driver::calls().size(), 2u) << "only the first operation's SET_INNAV and GET_MEASURE";

    // Once it has ended, the channel serves the next.
    driver::script(driver::kSiocgiwscan, {.data = Bytes(30, 1)});
    EXPECT_EQ(WipsPassiveScan(scanDst.data(), &scanLen, 1), 0);
    EXPECT_EQ(scanLen, 30u);
}

// ---- A close from inside the running operation -------------------------------------------

// A host's signal handler or log hook may call WipsClose on the thread of
// the operation it interrupted: the close cannot wait for that operation,
// which runs below it. Run in a child with an alarm, so that a close that
// waits for itself fails the test instead of hanging it. The child is
// forked, not started anew: under qemu-user (the arm64 suites) a test
// program cannot exec itself.
template <class Body> void in_child_within_10s(Body body)
{
    EXPECT_EXIT(
        {
            alarm(10);
            _exit(body());
        },
        ::testing::ExitedWithCode(0), "");
}

class CloseFromInside : public ChannelTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        ChannelTest::SetUp();
    }
};

// Exit codes of the children: 0 when all held, else the first that did not.
TEST_F(CloseFromInside, CloseFromTheOperationsThreadEndsItAndReturns)
{
    in_child_within_10s([this] {
        open_channel();
        driver::script(driver::kSiocsiwscan, {.events = {{10000, driver::scan_done_packet()}}});
        int closed = -1;
        sim::after_ms(1000, [&] { closed = WipsClose(); });
        Bytes dst(100, 0xEE);
        uint32_t len = 100;
        const uint64_t start = sim::now_ms();
        if (WipsPassiveScan(dst.data(), &len, 0) != -1)
            return 1;
        if (closed != 0 || sim::now_ms() - start != 1000)
            return 2;
        // The operation's end closed the channel.
        if (sim::open_sockets() != 0 || WipsPassiveScan(dst.data(), &len, 0) >= 0)
            return 3;
        return osal_error("waitForEvent: the driver channel is closing, returning -1.\n") ? 0 : 4;
    });
}

// The refusal of a second operation is logged with no lock held: a logger
// that closes the channel on it neither locks the channel twice nor waits
// for itself.
TEST_F(CloseFromInside, LoggerThatClosesOnARefusalEndsTheRunningOperation)
{
    in_child_within_10s([this] {
        open_channel();
        script_ranging(ranging_response(1, 9, {ap_with(1, 6, 2)}), 3000);
        when_logged("WipsPassiveScan: refused, WipsScan is running on the driver channel\n", [] { WipsClose(); });
        Bytes dst(50, 0xEE);
        uint32_t dstLen = 50;
        int refused = 0;
        sim::after_ms(100, [&] { refused = WipsPassiveScan(dst.data(), &dstLen, 1); });
        Bytes out(1000);
        uint32_t outLen = 1000;
        const uint64_t start = sim::now_ms();
        if (WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen) != -1 || refused != -1)
            return 1;
        if (sim::now_ms() - start != 100)
            return 2;
        return sim::open_sockets() == 0 ? 0 : 3;
    });
}

// ---- Nothing held while the open asks the driver ----------------------------------------

// The open asks the driver how it declares GET_MEASURE (SIOCGIWPRIV),
// which the kernel runs under its rtnl_lock, held by others for seconds.
// The message of a long interface name is written while it asks: a log
// hook there stands for that time, and for a signal handler that
// interrupts the open. Nothing waits for it: an operation or a fork on
// the open's own thread, nor a fork, a close or an operation on another.
struct InsideTheOpenRow {
    const char *name;
    int (*action)(); // 0 when all held, run inside the open
};

// The actions log nothing: the log stand-in holds its lock while the hook
// runs.
int operationOnTheOpensThread()
{
    Bytes dst(100);
    uint32_t len = 100;
    return WipsPassiveScan(dst.data(), &len, 1) == 0 ? 0 : 1;
}

int forkAndWait()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = -1;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}

int forkCloseAndOperateOnAnotherThread()
{
    int done[2];
    if (pipe(done) != 0)
        return 5;
    std::atomic<int> result{-1};
    std::thread other([&] {
        const int forked = forkAndWait();
        const int closed = WipsClose();
        Bytes out(100);
        uint32_t outLen = 100;
        const int ranged = WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen);
        result = forked == 0 && closed == 0 && ranged == -1 ? 0 : 3;
        [[maybe_unused]] const ssize_t w = write(done[1], "x", 1);
    });
    // Seconds of a real kernel's rtnl_lock (real time: the simulator's
    // sleeps are virtual); the other thread needs none of it.
    pollfd p{done[0], POLLIN, 0};
    const int seen = poll(&p, 1, 3000) == 1 ? result.load() : 4;
    other.detach();
    return seen;
}

class InsideTheOpen : public CloseFromInside, public ::testing::WithParamInterface<InsideTheOpenRow> {};

TEST_P(InsideTheOpen, NothingWaitsForTheDriversAnswer)
{
    in_child_within_10s([this] {
        property_standin_set("wifi.interface", "wlan0-of-16-chars");
        driver::script(driver::kSiocgiwpriv, {.data = driver::vendor_private_args()});
        int acted = -1;
        on_log = [&](const LogLine &l) {
            if (acted == -1 && l.text.starts_with("WipsOpen]")) {
                korvi_conf.log_level = 0;
                acted = GetParam().action();
                korvi_conf.log_level = 4;
            }
        };
        const int opened = WipsOpen();
        on_log = nullptr;
        if (acted != 0)
            return 10 + acted;
        return opened == 0 && osal_detail("WipsOpen: GET_MEASURE gets 2047 elements of 4 bytes\n") ? 0 : 20;
    });
}

INSTANTIATE_TEST_SUITE_P(Channel, InsideTheOpen,
                         ::testing::Values(InsideTheOpenRow{"OperationOnItsThread", operationOnTheOpensThread},
                                           InsideTheOpenRow{"ForkOnItsThread", forkAndWait},
                                           InsideTheOpenRow{"ForkCloseAndOperationOnAnotherThread",
                                                            forkCloseAndOperateOnAnotherThread}),
                         [](const auto &info) { return std::string(info.param.name); });

// A close from a signal handler takes only async-signal-safe steps, so it
// works wherever the signal lands, also inside a close on the same thread:
// a storm of signals whose handler closes, on a thread that closes in a
// loop, ends with every close returned.
void closeFromAHandler(int) { WipsClose(); }

TEST_F(CloseFromInside, CloseFromASignalHandlerWhereverItLands)
{
    in_child_within_10s([] {
        struct sigaction sa {};
        sa.sa_handler = closeFromAHandler;
        sigaction(SIGUSR1, &sa, nullptr);
        const pthread_t closer = pthread_self();
        std::atomic<bool> done{false};
        std::thread storm([&] {
            for (int i = 0; i < 20000; i++) {
                pthread_kill(closer, SIGUSR1);
                sched_yield();
            }
            done = true;
        });
        long closes = 0;
        while (!done.load()) {
            WipsClose();
            closes++;
        }
        storm.join();
        return closes > 0 ? 0 : 1;
    });
}

// ---- What a started program inherits -------------------------------------------------------

std::set<int> open_fds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            fds.insert(std::atoi(e->d_name));
    if (d != nullptr)
        closedir(d);
    return fds;
}

// A host that starts programs (a shell, a helper) must not hand them the
// channel's sockets: every descriptor the open makes is close-on-exec.
TEST_F(ChannelTest, EveryDescriptorOfTheChannelIsCloseOnExec)
{
    const std::set<int> before = open_fds();
    open_channel();
    int made = 0;
    for (const int fd : open_fds()) {
        if (before.contains(fd) || fcntl(fd, F_GETFD) < 0)
            continue; // not the channel's, or the listing's own
        made++;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_GE(made, 3) << "the ioctl socket, the rtnetlink socket and the wake-up, at least";
}

// ---- Ioctls cut short by a signal ----------------------------------------------------------

// A driver's handler that sleeps interruptibly returns EINTR when a signal
// without SA_RESTART comes. A read did nothing and goes out again. A
// request that starts work may have been taken before the signal: it is
// not sent again (a second SET_INNAV would start a second measurement),
// and the call fails as for any failed request.
struct EintrRow {
    const char *name;
    unsigned long request;
    int mode; // -1: ranging; else WipsPassiveScan's readOnly, 2: start mode with the combined-scan command
    const char *error; // the failed request's error, or nullptr: issued again
};

class IoctlInterrupted : public ChannelTest, public ::testing::WithParamInterface<EintrRow> {};

TEST_P(IoctlInterrupted, OnlyAReadIsIssuedAgain)
{
    const EintrRow &row = GetParam();
    open_channel();
    driver::script(row.request, {.err = EINTR});
    int r;
    if (row.mode < 0) {
        script_ranging(ranging_response(1, 9, {ap_with(1, 6, 2)}));
        Bytes out(1000);
        uint32_t outLen = 1000;
        r = WipsScan(9, 0, nullptr, nullptr, out.data(), &outLen);
        EXPECT_EQ(outLen, row.error != nullptr ? 1000u : 20u + 8 + 56);
    } else {
        korvi_conf.use_private_scan = row.mode == 2;
        driver::script(row.mode == 2 ? driver::kSiocsiwpriv : driver::kSiocsiwscan,
                       {.events = {{300, driver::scan_done_packet()}}});
        driver::script(driver::kSiocgiwscan, {.data = Bytes(30, 1)});
        Bytes dst(100);
        uint32_t len = 100;
        r = WipsPassiveScan(dst.data(), &len, row.mode == 1);
        EXPECT_EQ(len, row.error != nullptr ? 100u : 30u);
    }
    const auto calls = driver::calls(row.request);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].err, EINTR);
    if (row.error == nullptr) {
        EXPECT_EQ(r, 0);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].err, 0);
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(calls.size(), 1u) << "a request that starts work was sent again";
        EXPECT_TRUE(osal_error(row.error)) << row.error;
        EXPECT_EQ(driver::calls().size(), 1u) << "nothing after the interrupted request";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, IoctlInterrupted,
    ::testing::Values(EintrRow{"SetInnav", SET_INNAV, -1, "initiateRtsCtsScan: ioctl(SET_INNAV) returned 4\n"},
                      EintrRow{"GetMeasure", GET_MEASURE, -1, nullptr},
                      EintrRow{"Siocsiwscan", driver::kSiocsiwscan, 0, "issueSIWSCAN: ioctl(SIOCSIWSCAN) returned 4\n"},
                      EintrRow{"Siocsiwpriv", driver::kSiocsiwpriv, 2, "issueSIWPRIV: ioctl(SIOCSIWPRIV) returned 4\n"},
                      EintrRow{"Siocgiwscan", driver::kSiocgiwscan, 1, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// A close from a signal handler cuts the read short too: a read that a
// closing channel sees interrupted is not issued again, whatever the
// driver answers next.
TEST_F(ChannelTest, ReadInterruptedWhileTheChannelClosesIsNotIssuedAgain)
{
    open_channel();
    driver::script(driver::kSiocgiwscan, {.err = EINTR, .times = 50});
    driver::script(driver::kSiocgiwscan, {.data = Bytes(30, 1)});
    // On the operation's thread, just before the read: a signal handler's close.
    when_logged("readPassiveScanResults: ioctl(SIOCGIWSCAN) for wlan0\n", [] { WipsClose(); });
    Bytes dst(100);
    uint32_t len = 100;
    EXPECT_EQ(WipsPassiveScan(dst.data(), &len, 1), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(driver::calls(driver::kSiocgiwscan).size(), 1u);
    EXPECT_EQ(sim::open_sockets(), 0) << "the operation's end closed the channel";
}

} // namespace
