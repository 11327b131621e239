// WipsScanUsingNL: the trigger, the wait for the scan event, the result dump
// with its integrity check and bounded retries, and the failures on the way.
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "scan_fixture.h"

namespace nl80211_test {
namespace {

using ScanDump = ScanTest;

// The request payload after the 16-byte netlink header.
std::vector<uint8_t> payload(const sim::nl::Request &req)
{
    auto p = req.payload();
    return {p.begin(), p.end()};
}

TEST_F(ScanDump, TriggerRequestBytes)
{
    scan_using_nl(0);

    ASSERT_EQ(kernel().triggers().size(), 1u);
    const sim::nl::Request &req = kernel().triggers()[0];
    EXPECT_EQ(req.hdr.nlmsg_len, 152u);
    EXPECT_EQ(req.hdr.nlmsg_type, sim::nl80211::Kernel::kFamilyId);
    EXPECT_EQ(req.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    const std::vector<uint8_t> expected = {
        0x21, 0x00, 0x00, 0x00,                         // NL80211_CMD_TRIGGER_SCAN, version 0
        0x08, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, // NL80211_ATTR_IFINDEX: wlan0 is 3
        0x74, 0x00, 0x2c, 0x00,                         // NL80211_ATTR_SCAN_FREQUENCIES, 116 bytes
        0x08, 0x00, 0x01, 0x00, 0x6c, 0x09, 0x00, 0x00, //   1: 2412
        0x08, 0x00, 0x02, 0x00, 0x71, 0x09, 0x00, 0x00, //   2: 2417
        0x08, 0x00, 0x03, 0x00, 0x76, 0x09, 0x00, 0x00, //   3: 2422
        0x08, 0x00, 0x04, 0x00, 0x7b, 0x09, 0x00, 0x00, //   4: 2427
        0x08, 0x00, 0x05, 0x00, 0x80, 0x09, 0x00, 0x00, //   5: 2432
        0x08, 0x00, 0x06, 0x00, 0x85, 0x09, 0x00, 0x00, //   6: 2437
        0x08, 0x00, 0x07, 0x00, 0x8a, 0x09, 0x00, 0x00, //   7: 2442
        0x08, 0x00, 0x08, 0x00, 0x8f, 0x09, 0x00, 0x00, //   8: 2447
        0x08, 0x00, 0x09, 0x00, 0x94, 0x09, 0x00, 0x00, //   9: 2452
        0x08, 0x00, 0x0a, 0x00, 0x99, 0x09, 0x00, 0x00, //  10: 2457
        0x08, 0x00, 0x0b, 0x00, 0x9e, 0x09, 0x00, 0x00, //  11: 2462
        0x08, 0x00, 0x0c, 0x00, 0xa3, 0x09, 0x00, 0x00, //  12: 2467
        0x08, 0x00, 0x0d, 0x00, 0xa8, 0x09, 0x00, 0x00, //  13: 2472
        0x08, 0x00, 0x0e, 0x00, 0xb4, 0x09, 0x00, 0x00, //  14: 2484
        0x08, 0x00, 0x2d, 0x00,                         // NL80211_ATTR_SCAN_SSIDS, 8 bytes
        0x04, 0x00, 0x01, 0x00,                         //   1: the wildcard SSID, empty
    };
    EXPECT_EQ(payload(req), expected);
}

TEST_F(ScanDump, DumpRequestBytes)
{
    sim::set_interface("wlan0", 7);

    EXPECT_EQ(scan_using_nl(1), 0);

    ASSERT_EQ(kernel().dumps().size(), 1u);
    const sim::nl::Request &req = kernel().dumps()[0];
    EXPECT_EQ(req.hdr.nlmsg_len, 28u);
    EXPECT_EQ(req.hdr.nlmsg_type, sim::nl80211::Kernel::kFamilyId);
    EXPECT_EQ(req.hdr.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
    const std::vector<uint8_t> expected = {
        0x20, 0x00, 0x00, 0x00,                         // NL80211_CMD_GET_SCAN, version 0
        0x08, 0x00, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, // NL80211_ATTR_IFINDEX: 7
    };
    EXPECT_EQ(payload(req), expected);
}

TEST_F(ScanDump, LiveScanStampsTheTriggerTime)
{
    sim::advance_ms(5000);
    const uint64_t t = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(wipsiw_scan_req_time, t);
    EXPECT_EQ(kernel().triggers()[0].at_us, t * 1000);
}

TEST_F(ScanDump, CachedScanSendsNoTriggerAndJoinsNoGroup)
{
    wipsiw_scan_req_time = 1234;
    // The sockets' groups at every message the scan writes.
    int member = 0;
    auto look = [&member] {
        for (auto *s : sim::sockets_of<sim::nl::NetlinkSocket>())
            member += s->memberships().empty() ? 0 : 1;
    };
    on_log = [&](const LogLine &) { look(); };
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}, .events = {{.after_datagram = 0}}});
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    on_log = nullptr;
    EXPECT_EQ(member, 0);
    EXPECT_EQ(kernel().events_delivered(), 0) << "an event of the dump reached a member of the scan group";
    EXPECT_EQ(kernel().triggers().size(), 0u);
    EXPECT_EQ(wipsiw_scan_req_time, 1234u);
    EXPECT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(count("WIPSIW: passive scan cached 1, takes 0 ms, err = 0"), 1);
}

struct EventRow {
    std::vector<sim::nl80211::Event> events;
    int result;
};

void PrintTo(const EventRow &r, std::ostream *os)
{
    for (const auto &e : r.events) {
        *os << "at " << e.after_ms << " ms:";
        for (uint8_t c : e.cmds)
            *os << ' ' << int(c);
        *os << "; ";
    }
    *os << "result " << r.result;
}

class ScanEvent : public ScanTest, public ::testing::WithParamInterface<EventRow> {};

TEST_P(ScanEvent, WaitEndsWithTheAwaitedCommand)
{
    kernel().script_trigger({.error = 0, .events = GetParam().events});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(0, &r), GetParam().result);

    // Scan-done or scan-aborted: the dump runs over what the kernel holds.
    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(ptr_to_xchk, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ScanEvent,
    ::testing::Values(EventRow{{{1200, {NL80211_CMD_NEW_SCAN_RESULTS}}}, NL80211_CMD_NEW_SCAN_RESULTS},
                      EventRow{{{800, {NL80211_CMD_SCAN_ABORTED}}}, NL80211_CMD_SCAN_ABORTED},
                      // events of other commands do not end the wait
                      EventRow{{{300, {NL80211_CMD_NEW_STATION}}, {9000, {NL80211_CMD_TRIGGER_SCAN}}, {15000, {NL80211_CMD_NEW_SCAN_RESULTS}}},
                               NL80211_CMD_NEW_SCAN_RESULTS},
                      // one batch of 35 then 34: the last awaited command counts
                      EventRow{{{1200, {NL80211_CMD_SCAN_ABORTED, NL80211_CMD_NEW_SCAN_RESULTS}}},
                               NL80211_CMD_NEW_SCAN_RESULTS}));

TEST_F(ScanDump, TenSecondsOfSilenceEndTheScanWithoutDump)
{
    kernel().script_trigger({.error = 0, .events = {}});
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), -1);

    EXPECT_EQ(sim::now_ms() - t0, 10000u);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "No results from the Scan!! Timeout"));
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "OSAL", "got messages on Netlink. Cmd 0 Err -1"));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "Failed to get Valid messages on Netlink. Err -1"));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "No dump done. Error -1"));
    EXPECT_EQ(kernel().dumps().size(), 0u);
    EXPECT_EQ(ptr_to_xchk, r);
}

TEST_F(ScanDump, FailedPollEndsTheWait)
{
    kernel().script_trigger({.error = 0, .events = {{5000, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
    sim::fail(sim::Call::Poll, ENOMEM);

    EXPECT_EQ(scan_using_nl(0), -1);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "No results from the Scan!! Error 12"));
    EXPECT_EQ(kernel().dumps().size(), 0u);
}

// A process's signals (a profiler's timer, the runtime's) interrupt the
// wait's polls: each is made again with what is left of the limits, which
// the signals neither end nor stretch.
TEST_F(ScanDump, SignalsDoNotEndTheWait)
{
    kernel().script_trigger({.error = 0, .events = {{5000, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    // A signal every 3 ms from the trigger on.
    for (uint64_t t = 3; t < 6000; t += 3)
        sim::after_ms(t, [] { sim::signal(); });
    const uint64_t t0 = sim::now_ms();
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(sim::now_ms() - t0, 5000u);
    EXPECT_EQ(count_prefix("No results from the Scan!!"), 0);
    EXPECT_EQ(r->hdr.num_aps, 1);
}

TEST_F(ScanDump, SignalsDoNotStretchTheSilenceLimit)
{
    kernel().script_trigger({.error = 0, .events = {}});
    for (uint64_t t = 7; t < 20000; t += 7)
        sim::after_ms(t, [] { sim::signal(); });
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), -1);

    EXPECT_EQ(sim::now_ms() - t0, 10000u);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "No results from the Scan!! Timeout"));
}

TEST_F(ScanDump, ScanEndRightAfterTheTriggerIsSeen)
{
    // The kernel's scan ends at once, while the trigger's answer is read:
    // the socket is in the group already.
    kernel().script_trigger({.error = 0, .events = {{0, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(sim::now_ms(), t0);
    EXPECT_EQ(kernel().dumps().size(), 1u);
}

// A library inside someone else's process does not choose its descriptor
// numbers: a host with more than FD_SETSIZE open hands it one beyond.
TEST_F(ScanDump, LiveScanWithItsSocketBeyondFdSetsize)
{
    constexpr int kHighest = FD_SETSIZE + 76;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // As far as the hard limit lets the soft one go.
    rlimit raised = saved;
    raised.rlim_cur = saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur <= rlim_t{kHighest + 16}) {
        setrlimit(RLIMIT_NOFILE, &saved);
        GTEST_SKIP() << "the hard descriptor limit is " << raised.rlim_cur << ", " << kHighest + 16 << " needed";
    }
    std::vector<int> held;
    for (int fd = 0; fd < kHighest; fd = dup(STDERR_FILENO))
        held.push_back(fd);
    held.erase(held.begin());
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01"), ap("02:00:00:00:00:02")}});
    wlan_meas *r = nullptr;

    const int rc = scan_using_nl(0, &r);

    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(rc, NL80211_CMD_NEW_SCAN_RESULTS);
    EXPECT_EQ(r->hdr.num_aps, 2);
}

struct RefusalRow {
    const char *name;
    int error; // the kernel's answer to the trigger
};

void PrintTo(const RefusalRow &r, std::ostream *os) { *os << r.name; }

class RefusedTrigger : public ScanTest, public ::testing::WithParamInterface<RefusalRow> {};

// Nothing will end a scan that the kernel refused: no wait, no dump.
TEST_P(RefusedTrigger, EndsTheScanAtOnceWithTheKernelsError)
{
    kernel().script_trigger({.error = GetParam().error});
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), GetParam().error);

    EXPECT_EQ(sim::now_ms(), t0);
    const std::string e = std::to_string(GetParam().error);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "Trigger Scan refused. Error " + e));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "No dump done. Error " + e));
    EXPECT_EQ(count("wait for netlink message\n"), 0);
    EXPECT_EQ(kernel().dumps().size(), 0u);
    EXPECT_EQ(ptr_to_xchk, r) << "left open, as after a lost scan";
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedTrigger,
                         ::testing::Values(RefusalRow{"WithoutCapNetAdmin", -EPERM}, RefusalRow{"InterfaceDown", -ENETDOWN},
                                           RefusalRow{"NoSuchDevice", -ENODEV}),
                         [](const ::testing::TestParamInfo<RefusalRow> &info) { return std::string(info.param.name); });

// The kernel scans one wdev of a radio at a time: while another wdev of
// wlan0's radio scans, wlan0's trigger is refused with -EBUSY. The end of
// that scan frees the radio and wlan0 triggers again at once (and every
// 500 ms meanwhile); the request comes back after the other scan's time and
// its own (1200 ms here), with the results of its own scan. An end of
// wlan0's own scan (another process's) ends the wait as it is when that
// scan covered the 2.4 GHz channels and was not aborted; else it only
// frees the radio.
struct BusyRow {
    const char *name;
    std::vector<sim::nl80211::OtherScan> scans; // started before the request
    uint64_t took_ms;
    size_t triggers;
    int result = NL80211_CMD_NEW_SCAN_RESULTS;
};

void PrintTo(const BusyRow &r, std::ostream *os) { *os << r.name; }

class BusyRadio : public ScanTest, public ::testing::WithParamInterface<BusyRow> {};

TEST_P(BusyRadio, RequestWaitsForTheRadioAndTriggersAgain)
{
    sim::set_interface("wlan0s", 10);
    sim::set_interface("wlan1", 9);
    for (const auto &scan : GetParam().scans)
        kernel().other_scan(scan);
    sim::advance_ms(1);
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), GetParam().result);

    EXPECT_EQ(sim::now_ms() - t0, GetParam().took_ms);
    EXPECT_EQ(kernel().triggers().size(), GetParam().triggers);
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "OSAL", "Trigger Scan busy: waiting for the running scan\n"));
    EXPECT_EQ(count("Wait done with Cmd " + std::to_string(GetParam().result)), 1);
    ASSERT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(kernel().dumps()[0].at_us, sim::now_us()) << "dumped at the end of the wait";
    EXPECT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(ptr_to_xchk, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BusyRadio,
    ::testing::Values(
        // another process's scan of wlan0 itself, 0 to 2000 ms
        BusyRow{"AnotherProcessScansWlan0", {{.interface = "wlan0", .duration_ms = 2000}}, 1999, 4},
        // an aborted one only frees the radio: the request scans after it
        BusyRow{"AnotherProcessScanOfWlan0Aborted",
                {{.interface = "wlan0", .duration_ms = 2000, .aborted = true}}, 1999 + 1200, 5},
        // one of 5 GHz only, or of part of the 2.4 GHz band, too
        BusyRow{"AnotherProcessScansWlan0On5GhzOnly",
                {{.interface = "wlan0", .duration_ms = 2000, .frequencies = {5180, 5200, 5220, 5240}}}, 1999 + 1200, 5},
        BusyRow{"AnotherProcessScansPartOfTheBand",
                {{.interface = "wlan0", .duration_ms = 2000, .frequencies = {2412, 2437, 2462}}}, 1999 + 1200, 5},
        // the P2P device's discovery: social-channel searches every 400 ms
        BusyRow{"P2pDiscovery", {sim::nl80211::p2p_find()}, 119 + 1200, 2},
        BusyRow{"SecondStation", {{.interface = "wlan0s", .duration_ms = 2800}}, 2799 + 1200, 7},
        BusyRow{"SecondStationAborted", {{.interface = "wlan0s", .duration_ms = 2800, .aborted = true}}, 2799 + 1200, 7},
        // another radio's scans end meanwhile: they do not free wlan0's
        BusyRow{"AnotherRadioMeanwhile",
                {{.interface = "wlan0s", .duration_ms = 2800}, {.interface = "wlan1", .duration_ms = 250, .count = 4, .every_ms = 600}},
                2799 + 1200, 7}),
    [](const ::testing::TestParamInfo<BusyRow> &info) { return std::string(info.param.name); });

TEST_F(ScanDump, BusyRadioIsWaitedForWithinTheOverallLimit)
{
    // The second station scans for 20 s: wlan0 never gets the radio.
    sim::set_interface("wlan0s", 10);
    kernel().other_scan({.interface = "wlan0s", .duration_ms = 20000});
    sim::advance_ms(1);
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), -1);

    EXPECT_EQ(sim::now_ms() - t0, 15000u);
    EXPECT_EQ(kernel().triggers().size(), 30u) << "one every 500 ms, the last at 14.5 s";
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "No results from the Scan!! Timeout"));
    EXPECT_EQ(kernel().dumps().size(), 0u);
}

// ---- Whose end serves, when to trigger again, and the limit ---------------------

// cfg80211's scan-done work can run once the trigger's doit has let go of
// the wiphy, before netlink_ack: the end comes before the ACK, after the
// scan's TRIGGER_SCAN event, and is the request's.
TEST_F(ScanDump, ScanEndBeforeTheTriggersAckServesTheRequest)
{
    kernel().script_trigger({.events = {{0, {NL80211_CMD_NEW_SCAN_RESULTS}, true}}});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(sim::now_ms(), t0);
    EXPECT_EQ(kernel().triggers().size(), 1u);
    ASSERT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(r->hdr.num_aps, 1);
}

// Tries after a refusal do not move the age filter's reference: a sighting
// made after the request began is this request's.
TEST_F(ScanDump, AgeFilterMeasuresFromTheRequestsFirstTrigger)
{
    sim::set_interface("wlan0s", 10);
    kernel().other_scan({.interface = "wlan0s", .duration_ms = 1600});
    sim::advance_ms(1);
    const uint64_t t0 = sim::now_ms();
    Bss heard = ap("02:00:00:00:00:01");
    heard.seen_ms_ago.reset();
    heard.last_seen_ms = t0 + 100;
    kernel().script_dump({.bss = {heard}});

    wlan_meas *r = live_scan(1);

    ASSERT_NE(r, nullptr);
    EXPECT_GE(kernel().triggers().size(), 4u) << "refused until the second station's end";
    EXPECT_EQ(wipsiw_scan_req_time, t0);
    EXPECT_EQ(r->hdr.num_aps, 1) << "seen 100 ms into the request";
}

// Some phone drivers answer "try again" while they connect or scan for
// themselves: retried as a busy radio is.
TEST_F(ScanDump, TryAgainIsRetriedWithinTheLimit)
{
    kernel().script_trigger({.error = -EAGAIN});
    kernel().script_trigger({.error = -EAGAIN});
    kernel().script_trigger({});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(sim::now_ms() - t0, 500u + 500u + 1200u);
    EXPECT_EQ(kernel().triggers().size(), 3u);
    EXPECT_EQ(r->hdr.num_aps, 1);
}

TEST_F(ScanDump, TryAgainUntilTheLimitEndsTheRequestThere)
{
    kernel().script_trigger({.error = -EAGAIN});
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), -1);

    EXPECT_EQ(sim::now_ms() - t0, 15000u);
    EXPECT_EQ(kernel().triggers().size(), 30u);
    EXPECT_EQ(kernel().dumps().size(), 0u);
}

// A log hook: from the line that tells of lost scan events on, each
// receive of the wait finds one more event of wlan1, queued 100 ms later,
// for at most rounds receives.
struct FloodAfterOverrun {
    int rounds;
    bool lost = false;
    int sent = 0;
    void operator()(const LogLine &l)
    {
        if (l.text.starts_with("Scan events lost"))
            lost = true;
        if (lost && sent < rounds && l.text.starts_with("got messages on Netlink.")) {
            sent++;
            sim::advance_ms(100);
            sim::nl80211::kernel().send_event_from("wlan1", NL80211_CMD_TRIGGER_SCAN);
        }
    }
};

// Events lost near the limit, and more coming all the time: the drain of
// the queue ends at the limit, and no trigger goes out after it.
TEST_F(ScanDump, NoTriggerGoesOutAfterTheLimit)
{
    sim::set_interface("wlan1", 9);
    sim::nl::multicast_queue_limit = 4;
    kernel().script_trigger({.events = {}});
    kernel().noise({.interface = "wlan1", .start_ms = 4000, .every_ms = 4000, .count = 3});
    kernel().noise({.interface = "wlan1", .start_ms = 14800, .every_ms = 0, .count = 6});
    FloodAfterOverrun flood{40};
    on_log = std::ref(flood);
    const uint64_t t0 = sim::now_ms();

    scan_using_nl(0);

    on_log = nullptr;
    ASSERT_TRUE(flood.lost);
    for (const auto &t : kernel().triggers())
        EXPECT_LT(t.at_us, (t0 + 15000) * 1000) << "a trigger " << t.at_us / 1000 - t0 << " ms into the request";
}

// A scan of the request's own that has not ended when the request gives
// up is aborted: it does not hold the radio after the request returned.
TEST_F(ScanDump, OwnScanStillRunningAtTheLimitIsAborted)
{
    kernel().script_trigger({.events = {{20000, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), -1);

    EXPECT_EQ(sim::now_ms() - t0, 10000u);
    EXPECT_EQ(kernel().aborts().size(), 1u);
    EXPECT_FALSE(kernel().scanning("wlan0"));
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL", "Scan of wlan0 still running at the limit: aborting it"));
}

// A trigger's lines are written once per request whatever the log level;
// those of further tries are details.
TEST_F(ScanDump, TriesAfterTheFirstLogTheirTriggerLinesAsDetails)
{
    sim::set_interface("wlan0s", 10);
    kernel().other_scan({.interface = "wlan0s", .duration_ms = 20000});
    sim::advance_ms(1);
    korvi_conf.log_level = 3;

    EXPECT_EQ(scan_using_nl(0), -1);

    EXPECT_EQ(kernel().triggers().size(), 30u);
    EXPECT_EQ(count("Alloc NL Messages\n"), 1);
    EXPECT_EQ(count("Alloc Callbacks\n"), 1);
    EXPECT_EQ(count_prefix("Sending NL message Trigger Scan@"), 1);
}

// Without the "scan" group no end can be heard: the request says so and
// ends at once, with no scan left running.
TEST_F(ScanDump, MissingScanGroupIsNamedAndEndsTheRequestAtOnce)
{
    auto &groups = kernel().groups;
    groups.erase(std::remove_if(groups.begin(), groups.end(), [](const auto &g) { return g.name == "scan"; }),
                 groups.end());
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), -ENOENT);

    EXPECT_EQ(sim::now_ms(), t0);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL",
                       "Cannot join the \"scan\" group of nl80211 (error -2): no scan end could be heard"));
    EXPECT_EQ(kernel().triggers().size(), 0u);
    EXPECT_EQ(kernel().dumps().size(), 0u);
    EXPECT_EQ(ptr_to_xchk, r);
}

// wlan0 is taken down while the radio scans for another wdev: nothing on
// the scan group says so, the next try of the trigger does.
TEST_F(ScanDump, Wlan0TakenDownWhileTheRadioIsBusyEndsTheWaitAtTheNextTry)
{
    sim::set_interface("wlan0s", 10);
    kernel().other_scan({.interface = "wlan0s", .duration_ms = 6000});
    sim::after_ms(1200, [this] { kernel().set_up("wlan0", false); });
    sim::advance_ms(1);
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), -ENETDOWN);

    EXPECT_EQ(sim::now_ms() - t0, 1500u);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "Trigger Scan refused. Error -100"));
    EXPECT_EQ(kernel().dumps().size(), 0u);
}

TEST_F(ScanDump, RadioTakenAgainBeforeTheSecondTriggerIsWaitedForAgain)
{
    sim::set_interface("wlan0s", 10);
    kernel().other_scan({.interface = "wlan0s", .duration_ms = 1000});
    // The P2P device's search takes the radio right at the station's end.
    bool taken = false;
    on_log = [&](const LogLine &l) {
        if (!taken && l.text.starts_with("Cmd 34 of wiphy 0 ends the scan that kept it busy")) {
            taken = true;
            kernel().other_scan({.interface = "p2p-dev-wlan0", .duration_ms = 500});
        }
    };
    sim::advance_ms(1);
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), NL80211_CMD_NEW_SCAN_RESULTS);

    on_log = nullptr;
    EXPECT_EQ(sim::now_ms() - t0, 999u + 500u + 1200u);
    // At 0 and 500 ms (refused), at the station's end (refused), at the
    // P2P device's.
    EXPECT_EQ(kernel().triggers().size(), 4u);
    EXPECT_EQ(count("Trigger Scan busy: waiting for the running scan\n"), 3);
}

TEST_F(ScanDump, BusyRadioWhoseWiphyIsUnknownIsTriggeredAfterAnyScanEnd)
{
    // The kernel's answer to GET_INTERFACE does not come through (its send
    // fails: the one after the trigger's): any radio's scan end may be the
    // one that frees wlan0's.
    sim::set_interface("wlan0s", 10);
    sim::set_interface("wlan1", 9);
    bool armed = false;
    on_log = [&](const LogLine &l) {
        if (!armed && l.text.starts_with("Sending NL message Trigger Scan@")) {
            armed = true;
            sim::fail(sim::Call::Send, ENOBUFS, 1, {}, 1);
        }
    };
    kernel().other_scan({.interface = "wlan0s", .duration_ms = 2800});
    kernel().other_scan({.interface = "wlan1", .duration_ms = 250});
    sim::advance_ms(1);
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), NL80211_CMD_NEW_SCAN_RESULTS);

    on_log = nullptr;
    EXPECT_EQ(sim::now_ms() - t0, 2799u + 1200u);
    // The second trigger follows wlan1's end at once.
    ASSERT_GE(kernel().triggers().size(), 2u);
    EXPECT_EQ(kernel().triggers()[1].at_us / 1000 - t0, 249u);
}

// A full queue drops events; wlan0's end may be among them. What is still
// queued is read first; then a trigger tells whether a scan still runs.
TEST_F(ScanDump, ScanEndQueuedBehindAnOverrunEndsTheWait)
{
    sim::set_interface("wlan1", 9);
    sim::nl::multicast_queue_limit = 4;
    // Right behind wlan0's end at 1200 ms, more events than the queue holds.
    when_logged("wait for netlink message\n", [this] {
        sim::after_ms(1200, [this] {
            for (int i = 0; i < 6; i++)
                kernel().send_event_from("wlan1", NL80211_CMD_TRIGGER_SCAN);
        });
    });
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(sim::now_ms() - t0, 1200u);
    EXPECT_EQ(sim::stats().faults_fired, 1) << "the overrun's ENOBUFS";
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL", "Scan events lost (receive queue overrun), still waiting"));
    EXPECT_EQ(kernel().triggers().size(), 1u);
    EXPECT_EQ(r->hdr.num_aps, 1);
}

TEST_F(ScanDump, ScanEndLostInAnOverrunIsCheckedByATrigger)
{
    sim::set_interface("wlan1", 9);
    sim::nl::multicast_queue_limit = 4;
    // At 1200 ms, before wlan0's end, more events than the queue holds:
    // the end is dropped.
    kernel().noise({.interface = "wlan1", .start_ms = 1200, .every_ms = 0, .count = 6});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_NEW_SCAN_RESULTS);

    // The second trigger is taken (the first scan had ended) and its scan
    // ends 1200 ms later.
    EXPECT_EQ(kernel().triggers().size(), 2u);
    EXPECT_EQ(sim::now_ms() - t0, 2400u);
    EXPECT_EQ(count("Wait done with Cmd 34"), 1);
    EXPECT_EQ(r->hdr.num_aps, 1);
}

TEST_F(ScanDump, ScanEndLostInAnOverrunDumpsWhatTheKernelHoldsAtTheLimit)
{
    sim::set_interface("wlan1", 9);
    sim::nl::multicast_queue_limit = 4;
    kernel().noise({.interface = "wlan1", .start_ms = 1200, .every_ms = 0, .count = 6});
    kernel().script_trigger({});
    // The check's scan never ends.
    kernel().script_trigger({.events = {}});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_SCAN_ABORTED);

    EXPECT_EQ(sim::now_ms() - t0, 1200u + 10000u);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL", "Scan end may have been lost: dumping the kernel's results"));
    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(ptr_to_xchk, nullptr);
}

// Behind an overrun, other wdevs' events that keep the socket readable
// (a busy phone's group) must not hold the request past its limit.
TEST_F(ScanDump, EventsThatKeepComingAfterAnOverrunDoNotHoldTheWaitPastItsLimit)
{
    sim::set_interface("wlan1", 9);
    sim::nl::multicast_queue_limit = 4;
    kernel().noise({.interface = "wlan1", .start_ms = 1200, .every_ms = 0, .count = 6});
    kernel().script_trigger({});
    kernel().script_trigger({.events = {}});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    // From the overrun on, each receive of the wait finds one more event
    // queued 100 ms later, for 40 s.
    FloodAfterOverrun flood{400};
    on_log = std::ref(flood);
    wlan_meas *r = nullptr;
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_SCAN_ABORTED);

    on_log = nullptr;
    EXPECT_LE(sim::now_ms() - t0, 15000u + 100u);
    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(r->hdr.num_aps, 1);
}

TEST_F(ScanDump, OnlyTheScannedInterfacesScanEndEndsTheWait)
{
    sim::set_interface("wlan1", 9);
    kernel().script_trigger({.events = {{3000, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
    // A second station's scan ends, a P2P device's scan is aborted.
    sim::after_ms(500, [this] { kernel().send_event_from("wlan1", NL80211_CMD_NEW_SCAN_RESULTS); });
    sim::after_ms(800, [this] { kernel().send_event_from("p2p-dev-wlan0", NL80211_CMD_SCAN_ABORTED); });
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(sim::now_ms() - t0, 3000u);
    EXPECT_EQ(count("Wait done with Cmd 34"), 1);
}

TEST_F(ScanDump, WaitEndsAtItsOverallLimitWhateverArrives)
{
    // The scan's end never comes; scheduled-scan results and other
    // interfaces' scans keep the group busy every 9 s.
    sim::set_interface("wlan1", 9);
    kernel().script_trigger({.events = {}});
    kernel().noise({.interface = "wlan0", .start_ms = 9000, .every_ms = 9000, .count = 10,
                    .cmds = {NL80211_CMD_SCHED_SCAN_RESULTS}});
    kernel().noise({.interface = "wlan1", .start_ms = 9000, .every_ms = 9000, .count = 10});
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(scan_using_nl(0), -1);

    EXPECT_EQ(sim::now_ms() - t0, 15000u);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "No results from the Scan!! Timeout"));
    EXPECT_EQ(kernel().dumps().size(), 0u);
}

TEST_F(ScanDump, EventsQueuedBeforeTheDumpDoNotCutItShort)
{
    // Right behind the scan's end, a burst of other scanners' events is
    // queued on the socket before it leaves the group.
    sim::set_interface("wlan1", 9);
    when_logged("Wait done with Cmd 34", [this] {
        for (int i = 0; i < 12; i++)
            kernel().send_event_from("wlan1", i % 2 ? NL80211_CMD_TRIGGER_SCAN : NL80211_CMD_NEW_SCAN_RESULTS);
    });
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01"), ap("02:00:00:00:00:02"), ap("02:00:00:00:00:03")},
                          .datagram_bytes = 0});
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_EQ(r->hdr.num_aps, 3);
    EXPECT_EQ(count_prefix("RETRY:"), 0);
    EXPECT_EQ(kernel().dumps().size(), 1u);
}

TEST_F(ScanDump, MissingBssAttributeRetriesOnAFreshConnectionFromAnEmptyRecord)
{
    Bss broken = ap("02:00:00:00:00:02");
    broken.without_bss_attr = true;
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01"), broken, ap("02:00:00:00:00:03")}});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:04"), ap("02:00:00:00:00:05")}});
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "bss info missing! Msg Size 32"));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "GENL Msg Integrity Check Failed"));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "RETRY: Finish NL Msg err code 1 Num Finish 0 Num Ack 1"));
    EXPECT_EQ(kernel().dumps().size(), 2u);
    EXPECT_EQ(sim::stats().sockets_created, 2);
    ASSERT_EQ(r->hdr.num_aps, 2);
    EXPECT_EQ(bssid_of(r, 0), "02:00:00:00:00:04");
    EXPECT_EQ(bssid_of(r, 1), "02:00:00:00:00:05");
}

TEST_F(ScanDump, AckWithoutFinishRetries)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}, .end = DumpEnd::Ack});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:02")}});
    wlan_meas *r = nullptr;

    scan_using_nl(1, &r);

    EXPECT_EQ(kernel().dumps().size(), 2u);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "RETRY: Finish NL Msg err code 0 Num Finish 0 Num Ack 1"));
    // The ACK is 36 bytes: its 20 payload bytes are logged one by one.
    EXPECT_EQ(count_prefix("Dump Ack Handler Length 36 Type 2 Flags 256 Seq "), 1);
    const auto ack_bytes = texts_from("AckMsg[");
    ASSERT_EQ(ack_bytes.size(), 20u);
    EXPECT_EQ(ack_bytes[0], "AckMsg[0] = 0x0");  // error 0
    EXPECT_EQ(ack_bytes[4], "AckMsg[4] = 0x1c"); // the request's header: its length, 28
    EXPECT_EQ(ack_bytes[10], "AckMsg[10] = 0x5"); // its flags, REQUEST | ACK ...
    EXPECT_EQ(ack_bytes[11], "AckMsg[11] = 0x3"); // ... | DUMP
    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(bssid_of(r, 0), "02:00:00:00:00:02");
}

struct DumpErrorRow {
    const char *name;
    Dump dump;
    int error; // as the error message shows it
};

void PrintTo(const DumpErrorRow &r, std::ostream *os) { *os << r.name; }

class DumpError : public ScanTest, public ::testing::WithParamInterface<DumpErrorRow> {};

TEST_P(DumpError, ClosesTheRecordWithoutRetry)
{
    kernel().script_dump(GetParam().dump);
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL",
                       "Dump Error Handler called with error " + std::to_string(GetParam().error) + " . SKIP!!"));
    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(count_prefix("RETRY:"), 0);
    EXPECT_EQ(r->hdr.num_aps, 0);
    EXPECT_EQ(r->hdr.result_flag, 0u);
    EXPECT_EQ(ptr_to_xchk, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DumpError,
    ::testing::Values(DumpErrorRow{"ErrorMessage", Dump{.bss = {}, .end = DumpEnd::Error, .error = -EBUSY}, -EBUSY},
                      // what a failing dump ends with since the kernel's dump errors go into NLMSG_DONE
                      DumpErrorRow{"NegativeDone", Dump{.bss = {}, .end = DumpEnd::Done, .done_value = -ENODEV}, -ENODEV}),
    [](const ::testing::TestParamInfo<DumpErrorRow> &info) { return std::string(info.param.name); });

TEST_F(ScanDump, KernelErrorAfterEntriesKeepsThem)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}, .end = DumpEnd::Error, .error = -ENOBUFS});
    wlan_meas *r = nullptr;

    scan_using_nl(1, &r);

    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(ptr_to_xchk, nullptr);
}

struct EndlessRow {
    const char *name;
    Dump dump;
};

void PrintTo(const EndlessRow &r, std::ostream *os) { *os << r.name; }

class EndlessDump : public ScanTest, public ::testing::WithParamInterface<EndlessRow> {};

// A kernel that never finishes its dump must not hold the caller forever.
TEST_P(EndlessDump, RetriesAreBounded)
{
    kernel().script_dump(GetParam().dump);
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_EQ(kernel().dumps().size(), 10u);
    EXPECT_EQ(count_prefix("RETRY: Finish NL Msg err code "), 9);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "Dump not finished after 10 attempts, giving up"));
    EXPECT_EQ(ptr_to_xchk, nullptr);
    // The record holds what the last attempt left in it.
    EXPECT_EQ(r->hdr.num_aps, 1);
}

Bss without_bss(Bss b)
{
    b.without_bss_attr = true;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EndlessDump,
    ::testing::Values(
        EndlessRow{"AckAlways", Dump{.bss = {sim::nl80211::ap("02:00:00:00:00:01", 2412, -5000, "a")}, .end = DumpEnd::Ack}},
        EndlessRow{"BssMissingAlways", Dump{.bss = {sim::nl80211::ap("02:00:00:00:00:01", 2412, -5000, "a"),
                                                    without_bss(sim::nl80211::ap("02:00:00:00:00:02", 2412, -5000, "b"))}}},
        EndlessRow{"InterruptedAlways", Dump{.bss = {sim::nl80211::ap("02:00:00:00:00:01", 2412, -5000, "a")}, .dump_intr = true}}),
    [](const ::testing::TestParamInfo<EndlessRow> &info) { return std::string(info.param.name); });

TEST_F(ScanDump, InterruptedDumpIsMadeAgain)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01"), ap("02:00:00:00:00:01")}, .dump_intr = true});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01"), ap("02:00:00:00:00:02")}});
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL", "GENL Dump Interrupted"));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "RETRY: Finish NL Msg err code 0 Num Finish 1 Num Ack 0"));
    EXPECT_EQ(kernel().dumps().size(), 2u);
    EXPECT_EQ(sim::stats().sockets_created, 2);
    ASSERT_EQ(r->hdr.num_aps, 2);
    EXPECT_EQ(bssid_of(r, 1), "02:00:00:00:00:02");
}

// The list changes in the middle of a live scan's dump, and other scanners'
// events come between its datagrams: the mark on the one message is not
// lost to the receives that follow it.
TEST_F(ScanDump, InterruptedLiveDumpIsMadeAgainWhateverCameBetweenItsDatagrams)
{
    sim::set_interface("wlan1", 9);
    const std::vector<Bss> aps = {ap("02:00:00:00:00:01"), ap("02:00:00:00:00:02"), ap("02:00:00:00:00:03")};
    kernel().script_dump({.bss = aps,
                          .datagram_bytes = 0,
                          .list_changes_after = {1},
                          .events = {{.after_datagram = 0}, {.after_datagram = 1}, {.after_datagram = 2}}});
    kernel().script_dump({.bss = aps, .datagram_bytes = 0, .events = {{.after_datagram = 0}}});
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(0, &r), NL80211_CMD_NEW_SCAN_RESULTS);

    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL", "GENL Dump Interrupted"));
    EXPECT_EQ(kernel().dumps().size(), 2u);
    EXPECT_EQ(r->hdr.num_aps, 3);
}

// libnl reads an interrupted dump on to its end and reports the mark only
// then, from the same receive: a receive that fails after the marked
// message takes the report with it. The mark is kept for the attempt.
TEST_F(ScanDump, InterruptionIsKeptThroughAReceiveThatFailsAfterIt)
{
    const std::vector<Bss> aps = {ap("02:00:00:00:00:01"), ap("02:00:00:00:00:02"), ap("02:00:00:00:00:03")};
    // The second message carries NLM_F_DUMP_INTR.
    kernel().script_dump({.bss = aps, .datagram_bytes = 0, .list_changes_after = {1}});
    kernel().script_dump({.bss = aps});
    bool armed = false;
    on_log = [&armed](const LogLine &l) {
        if (!armed && l.text.starts_with("BSS 02:00:00:00:00:02")) {
            armed = true;
            sim::fail(sim::Call::Recv, EIO);
        }
    };
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    on_log = nullptr;
    EXPECT_EQ(sim::stats().faults_fired, 1);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL", "GENL Dump Interrupted"));
    EXPECT_EQ(kernel().dumps().size(), 2u);
    EXPECT_EQ(r->hdr.num_aps, 3);
}

TEST_F(ScanDump, RetryWhoseSetUpFailsEndsWithoutSending)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}, .end = DumpEnd::Ack});
    // The second connection cannot be made.
    sim::fail(sim::Call::Socket, EMFILE, 1, {AF_NETLINK, NETLINK_GENERIC}, 1);
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "Failed to connect to generic netlink.\n"));
    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(count_prefix("RETRY:"), 1);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 0);
}

TEST_F(ScanDump, DumpThatNeverEndsStopsAfterRepeatedReceiveFailures)
{
    // The BSS messages come, then nothing: every further receive fails.
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}, .end = DumpEnd::Nothing});
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 1);
}

TEST_F(ScanDump, DumpLoopEndsWhenReceivesKeepHandingOverNoMessage)
{
    // After the first BSS a datagram of no bytes arrives: libnl's receive
    // returns 0 without taking it, again and again.
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}, .end = DumpEnd::Nothing, .datagram_bytes = 0});
    on_log = [](const LogLine &l) {
        if (l.text.rfind("BSS 02:00:00:00:00:01 ", 0) == 0)
            for (sim::genl::GenlSocket *s : sim::sockets_of<sim::genl::GenlSocket>())
                s->deliver({});
    };
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(count_prefix("RETRY:"), 0);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 1);
}

TEST_F(ScanDump, RequestLoopsEndWhenEveryReceiveFails)
{
    // From the trigger on, the socket fails every receive.
    on_log = [](const LogLine &l) {
        if (l.text.rfind("Sending NL message Trigger Scan@ ", 0) == 0)
            sim::fail(sim::Call::Recv, ENOMEM, 1000000);
    };

    const int rc = scan_using_nl(0);

    // The trigger's loop and the group lookup give up; the wait reports the error.
    EXPECT_LT(rc, 0);
    EXPECT_EQ(count("wait for netlink message\n"), 1);
    EXPECT_EQ(kernel().dumps().size(), 0u);
    EXPECT_EQ(count("No dump done. Error " + std::to_string(rc)), 1);
}

TEST_F(ScanDump, DumpLoopEndsWhenEveryReceiveFails)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    on_log = [](const LogLine &l) {
        if (l.text.rfind("Got Done. Send dump@ ", 0) == 0)
            sim::fail(sim::Call::Recv, ENOMEM, 1000000);
    };
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(count_prefix("RETRY:"), 0);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 0);
}

// ---- Allocation failures -----------------------------------------------------------

struct AllocRow {
    const char *after;   // the log message after which libnl's allocations are counted
    int nth;             // the allocation that fails
    const char *message; // what is logged ("" for the stderr case)
};

void PrintTo(const AllocRow &r, std::ostream *os) { *os << "allocation " << r.nth << " after " << ::testing::PrintToString(std::string(r.after)); }

class TriggerAllocation : public ScanTest, public ::testing::WithParamInterface<AllocRow> {};

TEST_P(TriggerAllocation, NoTriggerIsSentAndTheWaitFollows)
{
    const AllocRow row = GetParam();
    when_logged(row.after, [n = row.nth] { sim::fail_libnl_alloc(n); });
    ::testing::internal::CaptureStderr();

    EXPECT_EQ(scan_using_nl(0), -1);

    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kernel().triggers().size(), 0u);
    EXPECT_EQ(count("wait for netlink message\n"), 1);
    if (*row.message != '\0') {
        EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", row.message));
    } else {
        EXPECT_NE(err.find("failed to allocate freq space\n"), std::string::npos);
    }
}

// nlmsg_alloc makes two allocations (the message, then its buffer), nl_cb_alloc one.
INSTANTIATE_TEST_SUITE_P(Rows, TriggerAllocation,
                         ::testing::Values(AllocRow{"Alloc NL Messages\n", 1, "failed to allocate netlink message\n"},
                                           AllocRow{"Alloc NL Messages\n", 2, "failed to allocate netlink message\n"},
                                           AllocRow{"Alloc NL Messages\n", 3, "failed to allocate ssid space\n"},
                                           AllocRow{"Alloc NL Messages\n", 5, ""},
                                           AllocRow{"Alloc Callbacks\n", 1, "failed to allocate netlink callbacks\n"}));

TEST_F(ScanDump, DumpMessageAllocationFailureClosesTheRecordEmpty)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    on_log = [](const LogLine &l) {
        if (l.text.rfind("Got Done. Send dump@ ", 0) == 0)
            sim::fail_libnl_alloc(1);
    };
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "failed to allocate netlink message\n"));
    EXPECT_EQ(kernel().dumps().size(), 0u);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 0);
}

TEST_F(ScanDump, DumpCallbackAllocationFailureClosesTheRecordWithoutRetry)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    on_log = [](const LogLine &l) {
        if (l.text.rfind("Got Done. Send dump@ ", 0) == 0)
            sim::fail_libnl_alloc(3);
    };
    wlan_meas *r = nullptr;

    EXPECT_EQ(scan_using_nl(1, &r), 0);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "failed to allocate netlink callbacks\n"));
    EXPECT_EQ(kernel().dumps().size(), 0u);
    EXPECT_EQ(ptr_to_xchk, nullptr);
}

} // namespace
} // namespace nl80211_test
