// The wireless event waiter, seen through its two callers: the ranging
// request waits for the measurement-complete text (201), the passive scan for
// the scan-complete event (202). One table of kernel traffic, run against
// both targets, and the failures of the readiness wait and the receive.
#include <linux/netlink.h>

#include "driver_fixture.h"

using namespace drvtest;
namespace driver = sim::driver;
namespace rtnl = sim::rtnl;

namespace {

using drvtest::PrintTo;

// The waiter finds these markers anywhere in an event's text, so text before or after one does no
// harm. When a text holds both this one and the failed one, success wins even if it stands second,
// as the row SuccessAndFailedInOneText expects.
constexpr const char *kSuccess = "TAVO: OEM-DATA-REQ-SUCCESS";
// This marker ends a measurement wait at once with -201. A scan wait passes over it and goes on to
// its own event.
constexpr const char *kFailed = "TAVO: OEM-DATA-REQ-FAILED";
// This one ends a measurement wait at once with -202, and a scan wait ignores it in the same way.
constexpr const char *kInvalidMode = "TAVO: OEM-DATA-REQ-INVALID-MODE";

// Each of these builders returns a whole packet, ready to be scheduled as it is. Only text() can
// carry the measurement's end and only scan() the scan's; the other three stand for traffic that
// must satisfy neither wait.
Bytes text(const std::string &t) { return rtnl::wireless_packet(rtnl::custom_event(t)); }
Bytes scan() { return driver::scan_done_packet(); }
// The event declares a text length of 0, which the parser reports as a NULL event. That counts as
// -1, not as the -203 of a text it does not know, and the difference decides whether a late packet
// can end a measurement wait.
Bytes empty_text() { return rtnl::wireless_packet(rtnl::custom_event_declared(0, "")); }
Bytes unknown_command() { return rtnl::wireless_packet(rtnl::command_event(rtnl::kSiocgiwap)); }
Bytes link_without_wireless() { return rtnl::packet({rtnl::link_message({rtnl::ifname_attr("wlan0")})}); }

// A text of exactly n bytes that holds the success marker at its end.
std::string text_of(size_t n) { return std::string(n - std::strlen(kSuccess), 'x') + kSuccess; }

// An RTM_NEWLINK whose nlmsg_len claims 8 bytes more than were sent.
Bytes message_longer_than_packet()
{
    // The contents are a valid success event, so a parser that trusted the bytes and not the
    // length would report 201 and the row would fail.
    Bytes m = rtnl::wireless_message(rtnl::custom_event(kSuccess));
    const uint32_t len = static_cast<uint32_t>(m.size() + 8);
    // nlmsg_len is the first field of the netlink header, four bytes at offset 0. The copy goes
    // through memcpy because the buffer is plain bytes with no promise of alignment.
    std::memcpy(m.data(), &len, 4);
    return m;
}

// An RTM_NEWLINK with only its headers: no attribute bytes at all.
Bytes headers_only_link_message() { return rtnl::link_message({}); }

// The IFLA_WIRELESS attribute's rta_len reaches past the end of its message.
Bytes attribute_past_message()
{
    // As above, the payload is a genuine success event, so only the attribute's length check can
    // keep it from ending the wait.
    Bytes m = rtnl::wireless_message(rtnl::custom_event(kSuccess));
    // The wireless attribute follows IFLA_IFNAME ("wlan0\0": 4 + 6, padded to 12).
    const size_t at = 32 + 12;
    uint16_t rta_len;
    // The offset is 16 bytes of nlmsghdr, 16 of ifinfomsg and the 12 of the padded name, 44 in
    // all. rta_len is the first two bytes of an attribute. A different interface name in the
    // builder would move this offset, and the patch would then damage other bytes.
    std::memcpy(&rta_len, &m[at], 2);
    // The length is raised from its real value, not set to a constant, so it stays 8 bytes too
    // long whatever the event's size is. The message length is left correct: the outer check
    // passes and the attribute walk must notice, which gives -204.
    rta_len = static_cast<uint16_t>(rta_len + 8);
    std::memcpy(&m[at], &rta_len, 2);
    return m;
}

// A wireless attribute that holds only the event's len and cmd.
Bytes event_head_only()
{
    // These four bytes are two 16-bit fields, the length and then the command. The length of 4 is
    // true, so nothing is truncated; there is just no text length or text behind the command for
    // the parser to read.
    Bytes head(4, 0);
    const uint16_t len = 4, cmd = rtnl::kIwevcustom;
    std::memcpy(&head[0], &len, 2);
    std::memcpy(&head[2], &cmd, 2);
    return rtnl::packet({rtnl::link_message({rtnl::ifname_attr("wlan0"), rtnl::wireless_attr(head)})});
}

// A driver's own traffic: packet every period_ms from period_ms on, for a minute.
std::vector<driver::Scheduled> every(uint64_t period_ms, const Bytes &packet, uint32_t sender = 0)
{
    // The first event falls at period_ms, not at 0, and the last at or before 60000: a period of
    // 4000 gives 15 events. A minute outlasts both bounds of 12 s and 15 s, so the traffic cannot
    // dry up and let silence end the wait instead. period_ms must be above 0, or the loop never
    // advances.
    std::vector<driver::Scheduled> events;
    for (uint64_t t = period_ms; t <= 60000; t += period_ms)
        events.push_back({t, packet, sender});
    return events;
}

// The driver's second net_device (index 5), whose events are not the channel's.
Bytes p2p0(Bytes event) { return rtnl::wireless_packet_of("p2p0", 5, std::move(event)); }

// One script of traffic with two expected outcomes, because the same packets mean different things
// to the two callers. Times are in milliseconds from the call, and a result is 201 or 202 for
// success or else the caller's negative or unexpected return value.
struct WaitRow {
    const char *name;
    std::vector<driver::Scheduled> events; // after the request
    // This can also be 202: a measurement wait that gives up on a late scan event returns that
    // packet's result, as in ScanCompleteAroundTheMeasurementLimit.
    int meas_result;                       // waiting for 201
    uint64_t meas_ends_ms;
    int scan_result;                       // waiting for 202
    uint64_t scan_ends_ms;
    // A text belongs here only if both waits log it, since both tests check the same list. An
    // empty list checks nothing.
    std::vector<std::string> logs;         // logged in both waits (exact texts)
};

// Most end times follow from the silence rule: a measurement wait ends 5 s after the last packet,
// and ignored packets restart that time too. With link messages up to 4000 it ends at 9000, and
// with another sender's packet at 200 it ends at 5200. The scan wait has no such rule, so without
// its event each row gives it 15000.
std::vector<WaitRow> wait_rows()
{
    // The packet is built before the table because its row needs it twice, as traffic and for the
    // length in the expected log.
    const Bytes longer = message_longer_than_packet();
    uint32_t longer_len;
    // The log names the claimed length, 8 more than the bytes sent, so it is read back from the
    // header and keeps in step with the builder.
    std::memcpy(&longer_len, longer.data(), 4);
    // A second rule ends measurement waits early. After a kernel packet whose result is -1 or the
    // other event, the elapsed time is checked: an empty text at 1900 lets the wait go on, one at
    // 2100 ends it there. Results -203 and -204 skip this check, so an unknown text at 2500 leaves
    // the wait to end by silence at 7500. A packet yields one result, taken from the first link
    // message of the channel's own interface; a success text in a second one is not seen.
    return {
        // A measurement wait ends after 5 s without a packet; a scan wait
        // only at its bound, 15 s: a scan of an associated radio goes
        // quiet for longer.
        {"Silence", {}, -1, 5000, -1, 15000, {}},
        {"ScanCompleteAfterSixQuietSeconds", {{6000, scan()}}, -1, 5000, 202, 6000, {}},
        {"ScanCompleteAt14999", {{14999, scan()}}, -1, 5000, 202, 14999, {}},
        {"MeasurementSuccess",
         {{100, text(kSuccess)}},
         201, 100, -1, 15000,
         {"unpackIWEvent: response: TAVO: OEM-DATA-REQ-SUCCESS\n"}},
        {"ScanComplete", {{100, scan()}}, -1, 5100, 202, 100, {"unpackIWEvent: received SIOCGIWSCAN\n"}},
        {"MeasurementFailed",
         {{500, text(kFailed)}},
         -201, 500, -1, 15000,
         {"Custom driver event:TAVO: OEM-DATA-REQ-FAILED\n", "InNav measurements failed\n"}},
        {"FailedThenScanComplete", {{500, text(kFailed)}, {1000, scan()}}, -201, 500, 202, 1000, {}},
        {"InvalidMode",
         {{100, text(kInvalidMode)}},
         -202, 100, -1, 15000,
         {"Custom driver event:TAVO: OEM-DATA-REQ-INVALID-MODE\n",
          "InNav measurements could not be completed because the driver is in AP|IBSS|BTAMP mode\n"}},
        {"ScanCompleteThenEmptyText", {{1000, scan()}, {2500, empty_text()}}, -1, 2500, 202, 1000, {}},
        {"LinkWithoutWirelessEverySecond",
         {{1000, link_without_wireless()},
          {2000, link_without_wireless()},
          {3000, link_without_wireless()},
          {4000, link_without_wireless()}},
         -1, 9000, -1, 15000,
         {"unpackNetlinkMessage: received IFNAME: 3\n",
          "unpackNetlinkMessage: returning -204, no valid IFLA_WIRELESS messages found\n",
          "processNetlinkPacket: unpackNetlinkMessage returned -204\n",
          "waitForEvent: processNetlinkPacket returned unknown cmd: -204\n"}},
        {"UnknownCommand",
         {{1000, unknown_command()}, {3000, unknown_command()}},
         -1, 8000, -1, 15000,
         {"unpackIWEvent: ignoring unknown command 8b15\n", "unpackNetlinkMessage: unpackIWEvent returned -203\n",
          "waitForEvent: processNetlinkPacket returned unknown cmd: -203\n"}},
        {"UnknownText",
         {{2500, text("CONNECTED")}},
         -1, 7500, -1, 15000,
         {"unpackIWCustom: Skipping unknown event:CONNECTED\n",
          "unpackIWEvent: returning -203, MeasurementComplete message not found\n"}},
        {"LimitIsCheckedOnlyAfterAKernelPacket", {{1900, empty_text()}, {2100, empty_text()}}, -1, 2100, -1, 15000, {}},
        {"SuccessAroundTheScanLimit", {{4900, text(kSuccess)}, {5100, text(kSuccess)}}, 201, 4900, -1, 15000, {}},
        {"FailedAroundTheScanLimit", {{3000, text(kFailed)}, {5500, text(kFailed)}}, -201, 3000, -1, 15000, {}},
        {"InvalidModeAroundTheScanLimit",
         {{3000, text(kInvalidMode)}, {5500, text(kInvalidMode)}},
         -202, 3000, -1, 15000, {}},
        {"ScanCompleteAroundTheMeasurementLimit", {{1000, scan()}, {2500, scan()}}, 202, 2500, 202, 1000, {}},
        {"OtherSender",
         {{100, text(kSuccess), 1234}, {200, scan(), 1234}},
         -1, 5200, -1, 15000,
         {"waitForEvent: Msg received from process other than kernel. Ignore - process id = 1234\n"}},
        {"OtherSenderThenKernel", {{100, text(kSuccess), 1234}, {200, text(kSuccess)}}, 201, 200, -1, 15000, {}},
        {"OtherTypeBeforeTheLinkMessage",
         {{100, rtnl::packet({rtnl::other_message(rtnl::kRtmNewaddr), rtnl::wireless_message(rtnl::custom_event(kSuccess))})}},
         201, 100, -1, 15000,
         {"processNetlinkPacket: ignoring netlink message of type: 20\n"}},
        {"FirstOfTwoLinkMessagesDecides",
         {{100, rtnl::packet({rtnl::wireless_message(rtnl::scan_event()),
                              rtnl::wireless_message(rtnl::custom_event(kSuccess))})}},
         -1, 5100, 202, 100, {}},
        {"SuccessWithTextAround", {{100, text("event: TAVO: OEM-DATA-REQ-SUCCESS id=7")}}, 201, 100, -1, 15000, {}},
        {"SuccessAndFailedInOneText",
         {{100, text("TAVO: OEM-DATA-REQ-FAILED TAVO: OEM-DATA-REQ-SUCCESS")}},
         201, 100, -1, 15000, {}},
        {"Text256", {{100, text(text_of(256))}}, 201, 100, -1, 15000, {}},
        {"Text257",
         {{100, text(text_of(257))}},
         -1, 5100, -1, 15000,
         {"unpackIWEvent: size of event is too large 257", "unpackNetlinkMessage: unpackIWEvent returned -1\n",
          "processNetlinkPacket: unpackNetlinkMessage returned -1\n"}},
        {"EmptyText", {{100, empty_text()}}, -1, 5100, -1, 15000, {"unpackIWEvent: skipping NULL iwEvent 0"}},
        {"DeclaredTextBeyondTheAttribute",
         {{100, rtnl::wireless_packet(rtnl::custom_event_declared(200, kSuccess))}},
         -1, 5100, -1, 15000,
         {"unpackIWEvent: size of event is too large 200"}},
        {"EventHeadOnly", {{100, event_head_only()}}, -1, 5100, -1, 15000, {}},
        {"MessageLongerThanPacket",
         {{100, longer}},
         -1, 5100, -1, 15000,
         {"unpackNetlinkMessage: received truncated message of length: " + std::to_string(longer_len) + "\n"}},
        {"LinkMessageWithoutAttributeBytes",
         {{100, headers_only_link_message()}},
         -1, 5100, -1, 15000,
         {"unpackNetlinkMessage: received truncated message of length: 32\n"}},
        {"AttributePastItsMessage",
         {{1000, attribute_past_message()}},
         -1, 6000, -1, 15000,
         {"unpackNetlinkMessage: returning -204, no valid IFLA_WIRELESS messages found\n"}},
        // Traffic that never ends a wait by itself: the wait ends at its
        // bound, 12 s for a measurement, 15 s for a scan.
        {"TextOfItsOwnEvery4s",
         every(4000, text("RSSI-REPORT rssi=-61")),
         -1, 12000, -1, 15000,
         {"unpackIWCustom: Skipping unknown event:RSSI-REPORT rssi=-61\n"}},
        {"LinkWithoutWirelessEvery4s", every(4000, link_without_wireless()), -1, 12000, -1, 15000, {}},
        {"OtherSenderEvery4s", every(4000, text(kSuccess), 1234), -1, 12000, -1, 15000, {}},
        {"OtherInterfaceEverySecond",
         every(1000, p2p0(rtnl::scan_event())),
         -1, 12000, -1, 15000,
         {"unpackNetlinkMessage: ignoring the wireless event of interface 5 (p2p0), not wlan0's\n"}},
        // Only events of the channel's interface count: its index, or its name.
        {"OtherInterfaceScanComplete",
         {{50, p2p0(rtnl::scan_event())}, {100, p2p0(rtnl::custom_event(kSuccess))}},
         -1, 5100, -1, 15000,
         {"processNetlinkPacket: returning -204, no valid RTM_NEWLINK messages found.\n"}},
        {"OtherInterfaceThenOwnInOnePacket",
         {{100, rtnl::packet({rtnl::wireless_message_of("p2p0", 5, rtnl::scan_event()),
                              rtnl::wireless_message(rtnl::custom_event(kSuccess))})}},
         201, 100, -1, 15000, {}},
        {"OwnIndexWithoutName",
         {{100, rtnl::packet({rtnl::link_message({rtnl::wireless_attr(rtnl::scan_event())})})}},
         -1, 5100, 202, 100, {}},
        {"OwnNameUnderAnotherIndex",
         {{100, rtnl::wireless_packet_of("wlan0", 9, rtnl::scan_event())}},
         -1, 5100, 202, 100, {}},
        {"OtherIndexWithoutName",
         {{100, rtnl::packet({rtnl::link_message({rtnl::wireless_attr(rtnl::scan_event())}, rtnl::kRtmNewlink, 5)})}},
         -1, 5100, -1, 15000, {}},
        {"PacketShorterThanAHeader",
         {{1000, Bytes(8, 0)}},
         -1, 6000, -1, 15000,
         {"processNetlinkPacket: returning -204, no valid RTM_NEWLINK messages found.\n"}},
    };
}

// Every row runs through both tests below, each with a fresh fixture, so a row's two waits cannot
// influence each other.
class Waiter : public DriverTest, public ::testing::WithParamInterface<WaitRow> {
protected:
    void SetUp() override
    {
        // The base fixture must be ready before the channel is opened. clear() comes last so that
        // what it resets includes the traces of the opening, and the log checks see the wait
        // alone.
        DriverTest::SetUp();
        open_channel();
        clear();
    }

    void expect_logs()
    {
        // At least one occurrence is enough, because repeated traffic logs the same text many
        // times. The message names the missing text, as one row may list several.
        for (const std::string &t : GetParam().logs)
            EXPECT_GE(count(t), 1) << "missing log: " << t;
    }
};

TEST_P(Waiter, MeasurementWait)
{
    driver::script(SET_INNAV, {.events = GetParam().events});
    driver::script(GET_MEASURE, {.data = ranging_response(0, 1, {})});
    Bytes out(100);
    uint32_t outLen = 100;
    const uint64_t start = sim::now_ms();

    const int r = WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen);

    EXPECT_EQ(r == 0 ? INNAV_MEAS_COMPLETE : r, GetParam().meas_result);
    EXPECT_EQ(sim::now_ms() - start, GetParam().meas_ends_ms);
    expect_logs();
}

TEST_P(Waiter, ScanWait)
{
    // The scan takes two requests: the first starts it and carries the row's events, the second
    // reads the results once the wait has seen the completion event.
    driver::script(driver::kSiocsiwscan, {.events = GetParam().events});
    driver::script(driver::kSiocgiwscan, {.data = Bytes(8, 0xEE)});
    Bytes dst(100);
    // The length goes in as the room in dst and comes back, on success, as the number of bytes
    // delivered, 8 for this reply.
    uint32_t dstLen = 100;
    const uint64_t start = sim::now_ms();

    const int r = WipsPassiveScan(dst.data(), &dstLen, 0);

    // As with the measurement, success is returned as 0 and mapped back, here to 202. A failed or
    // invalid-mode measurement text must not show up as a scan result.
    EXPECT_EQ(r == 0 ? INNAV_SCAN_COMPLETE : r, GetParam().scan_result);
    EXPECT_EQ(sim::now_ms() - start, GetParam().scan_ends_ms);
    expect_logs();
}

// The row's name becomes the end of the test's name, for example Driver/Waiter.ScanWait/Silence.
// GoogleTest demands that these names be unique and made only of letters, digits and underscores,
// so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Driver, Waiter, ::testing::ValuesIn(wait_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- How a wait ends, in the messages --------------------------------------------------

using WaiterMessages = DriverTest;

// The scan event at 1000 comes too early for the time check and the wait continues. The empty text
// at 2500 is past it and ends the wait, so the message carries that packet's -1 and not the
// earlier 202.
TEST_F(WaiterMessages, ExpiredMeasurementWaitNamesTheLastPacketsResult)
{
    open_channel();
    driver::script(SET_INNAV, {.events = {{1000, scan()}, {2500, empty_text()}}});
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_TRUE(osal_error("waitForEvent: processNetlinkPacket time expired and desired event never came: -1\n"));
    // The count proves that the check at 1000 stayed silent and that the message is not repeated
    // on the way out.
    EXPECT_EQ(count("waitForEvent: processNetlinkPacket time expired and desired event never came: -1\n"), 1);
}

// The parser logs the first two errors and the waiter the third, so together they show the result
// passing up through both layers.
TEST_F(WaiterMessages, InvalidModeEndsTheMeasurementWaitAtOnce)
{
    open_channel();
    driver::script(SET_INNAV, {.events = {{100, text(kInvalidMode)}}});
    Bytes out(200);
    uint32_t outLen = 200;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), INNAV_MEAS_INVALID_MODE);
    EXPECT_TRUE(osal_error("Custom driver event:TAVO: OEM-DATA-REQ-INVALID-MODE\n"));
    EXPECT_TRUE(osal_error("InNav measurements could not be completed because the driver is in AP|IBSS|BTAMP mode\n"));
    EXPECT_TRUE(osal_error("waitForEvent: processNetlinkPacket returned INNAV_MEAS_INVALID_MODE: -202\n"));
    // A failed wait must not be followed by a fetch, since there is no measurement to read. For
    // the same reason no reply is scripted here.
    EXPECT_TRUE(driver::calls(GET_MEASURE).empty());
}

// No measurement reply is scripted here either: the caller gets the waiter's -201 as it is.
TEST_F(WaiterMessages, FailedMeasurementEndsTheWaitAtOnce)
{
    open_channel();
    driver::script(SET_INNAV, {.events = {{100, text(kFailed)}}});
    Bytes out(200);
    uint32_t outLen = 200;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), INNAV_MEAS_FAILED);
    EXPECT_TRUE(osal_error("waitForEvent: processNetlinkPacket returned INNAV_MEAS_FAILED: -201\n"));
}

TEST_F(WaiterMessages, UnrelatedTrafficIsReportedAsUnknownEveryTime)
{
    open_channel();
    std::vector<driver::Scheduled> events;
    // The traffic stops at 4000, so that silence can end the wait 5 s later. The packets at 3000
    // and 4000 are late enough for the time check, yet their result of -204 does not trigger it.
    for (uint64_t t = 1000; t <= 4000; t += 1000)
        events.push_back({t, link_without_wireless()});
    driver::script(SET_INNAV, {.events = events});
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_EQ(count("waitForEvent: processNetlinkPacket returned unknown cmd: -204\n"), 4);
    // Exactly one ending may be logged: the silence message appears once and the time-expired
    // message not at all.
    EXPECT_EQ(count("waitForEvent: select timed-out, returning -1.\n"), 1);
    EXPECT_EQ(count_prefix("waitForEvent: processNetlinkPacket time expired"), 0);
}

TEST_F(WaiterMessages, BoundedWaitSaysSo)
{
    open_channel();
    // Packets 4 s apart keep restarting the 5 s of silence, so only the overall bound of 12 s can
    // end this wait.
    driver::script(SET_INNAV, {.events = every(4000, text("RSSI-REPORT"))});
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_TRUE(osal_error("waitForEvent: no event 201 within 12000 ms, returning -1.\n"));
    EXPECT_EQ(count_prefix("waitForEvent: select timed-out"), 0);
    // On failure the output buffer holds a text instead of measurement data. Its 39 characters and
    // the terminating zero fit in the 100 bytes given.
    EXPECT_STREQ(reinterpret_cast<const char *>(out.data()), "BriselScan: waitForEvent() returned -1\n");
}

TEST_F(WaiterMessages, ParsingMessagesAreDetailsAndErrorsByLevel)
{
    korvi_conf.log_level = 1;
    open_channel();
    driver::script(SET_INNAV, {.events = {{100, unknown_command()}, {200, text(kSuccess)}}});
    driver::script(GET_MEASURE, {.data = ranging_response(0, 1, {})});
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    EXPECT_EQ(count("unpackIWEvent: ignoring unknown command 8b15\n"), 0);
    EXPECT_EQ(count("unpackIWEvent: response: TAVO: OEM-DATA-REQ-SUCCESS\n"), 0);
    EXPECT_TRUE(osal_error("waitForEvent: processNetlinkPacket returned unknown cmd: -203\n"));
}

// ---- Readiness wait and receive ---------------------------------------------------------

using WaiterFaults = DriverTest;

TEST_F(WaiterFaults, InterruptedWaitsAndEmptyReceivesAreRetried)
{
    open_channel();
    // The flush makes one readiness test first; the faults hit the wait.
    sim::fail(sim::Call::Poll, EINTR, 2, {}, 1);
    sim::fail(sim::Call::Poll, EAGAIN, 1, {});
    sim::fail(sim::Call::Recv, EAGAIN, 1, {.domain = AF_NETLINK});
    sim::fail(sim::Call::Recv, EINTR, 1, {.domain = AF_NETLINK});
    script_ranging(ranging_response(0, 1, {}), 100);
    Bytes out(100);
    uint32_t outLen = 100;
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    EXPECT_EQ(sim::now_ms() - start, 100u);
    EXPECT_EQ(sim::armed_faults(), 0);
}

TEST_F(WaiterFaults, FailedReadinessWaitEndsTheWait)
{
    open_channel();
    sim::fail(sim::Call::Poll, ENOMEM, 1, {}, 1);
    script_ranging(ranging_response(0, 1, {}), 100);
    Bytes out(100);
    uint32_t outLen = 100;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_TRUE(osal_error("waitForEvent: select returned 12\n"));
    EXPECT_STREQ(reinterpret_cast<const char *>(out.data()), "BriselScan: waitForEvent() returned -1\n");
}

TEST_F(WaiterFaults, FailedReceiveEndsTheWait)
{
    open_channel();
    rtnl::broadcast_after_ms(100, link_without_wireless());
    sim::fail(sim::Call::Recv, ECONNRESET, 1, {.domain = AF_NETLINK});
    script_ranging(ranging_response(0, 1, {}), 300);
    Bytes out(100);
    uint32_t outLen = 100;
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_TRUE(osal_error("waitForEvent: recvfrom returned 104\n"));
    EXPECT_EQ(sim::now_ms() - start, 100u);
}

// An overrun of the socket (ENOBUFS) means events were dropped while the
// process did not read, not that the driver failed: the measurement wait
// goes on to its event, and the scan reads its data once the radio's scan
// has ended (the kernel answers EAGAIN until then).
TEST_F(WaiterFaults, OverrunKeepsTheWaitGoing)
{
    open_channel();
    rtnl::broadcast_after_ms(100, link_without_wireless());
    sim::fail(sim::Call::Recv, ENOBUFS, 1, {.domain = AF_NETLINK});
    script_ranging(ranging_response(0, 1, {}), 300);
    Bytes out(100);
    uint32_t outLen = 100;
    uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    EXPECT_EQ(sim::now_ms() - start, 300u);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL", "waitForEvent: events were lost (ENOBUFS), waiting on\n"));

    rtnl::broadcast_after_ms(100, link_without_wireless());
    sim::fail(sim::Call::Recv, ENOBUFS, 1, {.domain = AF_NETLINK});
    driver::script(driver::kSiocsiwscan, {.events = {{6000, scan()}}});
    // Read at 100 ms, then every 500 ms: EAGAIN up to 5600 ms; the next
    // read goes at the scan's end.
    driver::script(driver::kSiocgiwscan, {.err = EAGAIN, .times = 12});
    driver::script(driver::kSiocgiwscan, {.data = Bytes(8, 0xEE)});
    Bytes dst(100);
    uint32_t dstLen = 100;
    start = sim::now_ms();
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    EXPECT_EQ(sim::now_ms() - start, 6000u);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL", "waitForEvent: events were lost (ENOBUFS), reading the scan data\n"));
    EXPECT_EQ(dstLen, 8u);
    EXPECT_EQ(sim::armed_faults(), 0);
}

// An overrun that swallowed the awaited event: the kernel dropped it, and
// nothing else will come. The driver still holds what the operation asked
// for, and the operation gets it.
TEST_F(WaiterFaults, ScanEndLostInAnOverrunStillDeliversTheData)
{
    open_channel();
    driver::script(driver::kSiocsiwscan, {.events = {{6000, link_without_wireless()}}});
    sim::fail(sim::Call::Recv, ENOBUFS, 1, {.domain = AF_NETLINK});
    driver::script(driver::kSiocgiwscan, {.data = Bytes(300, 0xEE)});
    Bytes dst(1000);
    uint32_t dstLen = 1000;
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    EXPECT_EQ(sim::now_ms() - start, 6000u);
    EXPECT_EQ(dstLen, 300u);
}

TEST_F(WaiterFaults, MeasurementEndLostInAnOverrunReadsTheResponse)
{
    open_channel();
    const Bytes rsp = ranging_response(1, 9, {ap_with(1, 6, 2)});
    driver::script(SET_INNAV, {.events = {{300, link_without_wireless()}}});
    sim::fail(sim::Call::Recv, ENOBUFS, 1, {.domain = AF_NETLINK});
    driver::script(GET_MEASURE, {.data = rsp});
    Bytes out(1000);
    uint32_t outLen = 1000;
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsScan(9, 0, nullptr, nullptr, out.data(), &outLen), 0);
    // The wait ends at the measurement's limit; then GET_MEASURE.
    EXPECT_EQ(sim::now_ms() - start, 2000u);
    ASSERT_EQ(driver::calls(GET_MEASURE).size(), 1u);
    EXPECT_EQ(outLen, rsp.size());
    EXPECT_TRUE(osal_warning("WipsScan: the measurement's end may have been lost, reading the response\n"));
    // No readiness wait timed out, and the waiter's own code stays inside.
    EXPECT_EQ(count_prefix("waitForEvent: select timed-out"), 0);
    EXPECT_TRUE(osal_warning("waitForEvent: no event 201 within 2000 ms after events were lost, asking the driver\n"));
}

// A signal in the middle of a wait ends neither the wait nor its silence:
// the wait goes on with what is left of both.
TEST_F(WaiterFaults, SignalsDuringTheWaitLeaveItsEndsWhereTheyWere)
{
    open_channel();
    // Three signals, 1 s into each readiness wait: without them the
    // measurement wait ends 5 s after its start.
    sim::interrupt(sim::Call::Poll, 1000000, 3);
    driver::script(SET_INNAV, {});
    Bytes out(100);
    uint32_t outLen = 100;
    uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_EQ(sim::now_ms() - start, 5000u);
    EXPECT_EQ(count("waitForEvent: select timed-out, returning -1.\n"), 1);

    sim::interrupt(sim::Call::Poll, 1000000, 3);
    script_ranging(ranging_response(0, 1, {}), 4500);
    start = sim::now_ms();
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    EXPECT_EQ(sim::now_ms() - start, 4500u);

    // A scan wait that signals cut short ends at its bound, not later.
    sim::interrupt(sim::Call::Poll, 4000000, 10);
    driver::script(driver::kSiocsiwscan, {});
    Bytes dst(100);
    uint32_t dstLen = 100;
    start = sim::now_ms();
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), -1);
    EXPECT_EQ(sim::now_ms() - start, 15000u);
}

} // namespace
