// Faults under the library: the host allocator failing at each of its call
// sites, libnl's allocations failing at every point of a request, storms of
// interrupted and would-block waits and receives, a kernel and a driver that
// never answer, and descriptors closed underneath. Every request must come
// back (within its time limits, in virtual time) with what it promises on
// failure, and leave no descriptor, host block or libnl object behind.
#include <functional>

#include "robustness.h"

namespace robustness {
namespace {

using Capture = testing_support::LogCapture;

class FaultTest : public RobustnessTest, public Capture {
protected:
    void SetUp() override
    {
        RobustnessTest::SetUp();
        start_ = Resources::now();
    }
    // Nothing of the request is left: no simulated socket beyond those the
    // test keeps open, no libnl object, no host block the caller does not hold.
    void expect_nothing_left(int sockets_kept = 0, long blocks_held = 0)
    {
        EXPECT_EQ(sim::open_sockets(), sockets_kept) << "simulated descriptors left open";
        EXPECT_EQ(sim::libnl_live_allocations(), 0) << "libnl objects left allocated";
        EXPECT_EQ(korvi_standin_live_blocks(), start_.korvi_blocks + blocks_held) << "host blocks";
        // A receive that nothing will ever answer must not block for ever
        // (the simulator fails it with EAGAIN and counts it; on a real kernel
        // it would keep the caller, and every later request behind the
        // request mutex, waiting).
        EXPECT_EQ(sim::stats().blocked_forever, 0) << "a receive that would block for ever on a real kernel";
    }
    Resources start_{};
};

// ---- The host allocator at each call site -----------------------------------------

struct MallocRow {
    const char *name;
    std::function<void(FaultTest &)> script;
    std::function<void *()> request;
    int fail_nth; // which korvi_malloc call of the request fails
    std::vector<std::string> errors; // Norwix errors expected, in order
};

void PrintTo(const MallocRow &row, std::ostream *os) { *os << row.name; }

class HostAllocatorFailure : public FaultTest, public ::testing::WithParamInterface<MallocRow> {};

TEST_P(HostAllocatorFailure, GivesNullWithItsMessagesAndLeaksNothing)
{
    const MallocRow &row = GetParam();
    row.script(*this);
    const int sockets_kept = sim::open_sockets();
    korvi_standin_fail_malloc(row.fail_nth);

    void *result = row.request();

    EXPECT_EQ(result, nullptr);
    std::vector<std::string> errors;
    for (const testing_support::LogLine &l : lines())
        if (l.tag == "Norwix" && l.prio == ANDROID_LOG_ERROR)
            errors.push_back(l.text.substr(0, l.text.find(" at line ")));
    EXPECT_EQ(errors, row.errors);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    expect_nothing_left(sockets_kept);
}

const std::string kRecordAllocError = "PASSIVE SCAN::: iwss_proc_iwmm_req_passive_scan_nl, error allocating memory";

INSTANTIATE_TEST_SUITE_P(
    Sites, HostAllocatorFailure,
    ::testing::Values(
        MallocRow{"LiveScanRecord", [](FaultTest &t) { t.script_good_scan(); },
                  [] { return static_cast<void *>(iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0)); }, 1,
                  {kRecordAllocError, "Scan failed: 3\n"}},
        MallocRow{"CachedScanRecord", [](FaultTest &t) { t.script_good_scan(); },
                  [] { return static_cast<void *>(iwss_proc_iwmm_req_passive_scan_with_live_meas(1, 10, 0)); }, 1,
                  {kRecordAllocError, "Scan failed: 2\n"}},
        // The cached result is stale: it is released, and the live scan's
        // record cannot be had.
        MallocRow{"RescanRecord",
                  [](FaultTest &t) { t.kernel().script_dump({.bss = t.aps_of_dump(1, 60000)}); },
                  [] { return static_cast<void *>(iwss_proc_iwmm_req_passive_scan_with_live_meas(1, 10, 0)); }, 2,
                  {kRecordAllocError, "Scan failed: 3\n"}},
        MallocRow{"RangingRawBuffer",
                  [](FaultTest &) {
                      ASSERT_EQ(WipsOpen(), 0);
                      FaultTest::script_good_ranging();
                  },
                  [] { return static_cast<void *>(FaultTest::ranging_request()); }, 1, {}},
        MallocRow{"RangingReport",
                  [](FaultTest &) {
                      ASSERT_EQ(WipsOpen(), 0);
                      FaultTest::script_good_ranging();
                  },
                  [] { return static_cast<void *>(FaultTest::ranging_request()); }, 2,
                  {"IWSS: MALLOC error wips_report_rts_cts_meas", "Parser module returned NULL\n"}}),
    [](const ::testing::TestParamInfo<MallocRow> &info) { return std::string(info.param.name); });

// ---- libnl's allocations, at every point of a request -------------------------------

struct LibnlRow {
    const char *name;
    int cached;
    uint32_t seen_ms_ago; // of the dump's APs
    unsigned max_cache_age_sec;
    uint64_t bound_ms;    // virtual time a request may take, whatever fails
};

void PrintTo(const LibnlRow &row, std::ostream *os) { *os << row.name; }

class LibnlAllocationFailure : public FaultTest, public ::testing::WithParamInterface<LibnlRow> {};

// For k = 1, 2, ... the k-th allocation that libnl makes during the request
// fails, until a request makes fewer than k (it then ran to its end without
// a failure and must give the whole result).
TEST_P(LibnlAllocationFailure, AtEveryPointOfTheRequest)
{
    const LibnlRow &row = GetParam();
    int k = 1;
    for (;; k++) {
        SCOPED_TRACE("libnl allocation " + std::to_string(k) + " fails");
        sim::reset();
        sim::track_libnl_allocations(true);
        kernel().script_dump({.bss = aps_of_dump(static_cast<unsigned>(k), row.seen_ms_ago)});
        clear();
        const uint64_t t0 = sim::now_ms();
        sim::fail_libnl_alloc(k);

        wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(row.cached, row.max_cache_age_sec, 0);

        const bool failed = sim::libnl_allocs_seen() >= k;
        sim::fail_libnl_alloc(0);
        EXPECT_LE(sim::now_ms() - t0, row.bound_ms);
        // libnl failing never costs the caller its record.
        ASSERT_NE(r, nullptr);
        const int serial = check_record(r);
        if (serial != -1) {
            EXPECT_EQ(serial, k);
        }
        if (!failed) {
            EXPECT_EQ(r->hdr.num_aps, 3);
        }
        iwss_free_meas_result(r);
        ptr_to_xchk = nullptr; // a failed scan hands its record back still active
        expect_nothing_left();
        if (!failed || HasFatalFailure() || k > 5000)
            break;
    }
    std::printf("[ figures  ] %s: %d libnl allocations, each failed in turn\n", row.name, k - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LibnlAllocationFailure,
    ::testing::Values(LibnlRow{"Live", 0, 0, 0, kScanBoundMs},
                      // Fresh: one cached dump (a failure in it makes the result unusable, and a
                      // live scan follows). Stale: the cached dump, then a live scan.
                      LibnlRow{"CachedFresh", 1, 0, 10, kScanBoundMs},
                      LibnlRow{"CachedStale", 1, 60000, 10, kScanBoundMs}),
    [](const ::testing::TestParamInfo<LibnlRow> &info) { return std::string(info.param.name); });

// ---- System calls, at every point of a request -----------------------------------------

struct CallRow {
    const char *name;
    sim::Call call;
    int err;
};

void PrintTo(const CallRow &row, std::ostream *os) { *os << row.name; }

const CallRow kCallRows[] = {
    {"Socket", sim::Call::Socket, EMFILE},     {"Bind", sim::Call::Bind, EADDRINUSE},
    {"Getsockname", sim::Call::Getsockname, ENOBUFS}, {"Setsockopt", sim::Call::Setsockopt, ENOMEM},
    {"Send", sim::Call::Send, ENOBUFS},        {"Recv", sim::Call::Recv, ENOBUFS},
    {"Select", sim::Call::Select, ENOMEM},     {"Poll", sim::Call::Poll, ENOMEM},
    {"Ioctl", sim::Call::Ioctl, EIO},
};

class SystemCallFailure : public FaultTest, public ::testing::WithParamInterface<CallRow> {
protected:
    // For k = 1, 2, ...: a fresh kernel set up by prepare(k), then request(k)
    // with the k-th call of the row's kind failing, until a request makes
    // fewer than k (the fault is still armed after it). Returns how many
    // calls there were.
    template <class Prepare, class Request> int at_every_call(Prepare prepare, Request request)
    {
        const CallRow &row = GetParam();
        int k = 1;
        for (;; k++) {
            SCOPED_TRACE(std::string(row.name) + " call " + std::to_string(k) + " fails");
            sim::reset();
            sim::track_libnl_allocations(true);
            prepare(k);
            clear();
            const uint64_t t0 = sim::now_ms();
            sim::fail(row.call, row.err, 1, {}, k - 1);
            request(k);
            const bool fired = sim::armed_faults() == 0;
            EXPECT_LE(sim::now_ms() - t0, kScanBoundMs);
            if (!fired || HasFailure() || k > 500)
                break;
        }
        return k - 1;
    }
    // A passive scan under a failed call: its record holds dump k or
    // nothing, and the request left nothing behind.
    void expect_scan_of_dump(wlan_meas *r, int k)
    {
        ASSERT_NE(r, nullptr);
        const int serial = check_record(r);
        EXPECT_TRUE(serial == -1 || serial == k);
        iwss_free_meas_result(r);
        ptr_to_xchk = nullptr;
        expect_nothing_left();
    }
    void figures(const char *request, int calls)
    {
        std::printf("[ figures  ] %s: %d %s calls, each failed in turn\n", request, calls, GetParam().name);
    }
};

TEST_P(SystemCallFailure, LiveScan)
{
    const int calls = at_every_call([this](int k) { script_good_scan(static_cast<unsigned>(k)); },
                                    [this](int k) {
                                        expect_scan_of_dump(iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0), k);
                                    });
    figures("live scan", calls);
}

TEST_P(SystemCallFailure, CachedScan)
{
    const int calls = at_every_call(
        [this](int k) { kernel().script_dump({.bss = aps_of_dump(static_cast<unsigned>(k), 500)}); },
        [this](int k) { expect_scan_of_dump(iwss_proc_iwmm_req_passive_scan_with_live_meas(1, 10, 0), k); });
    figures("cached scan", calls);
}

TEST_P(SystemCallFailure, OpenRangeAndClose)
{
    const int calls = at_every_call([](int) { script_good_ranging(); },
                                    [this](int) {
                                        const int opened = WipsOpen();
                                        rts_cts_scan_meas *report = opened == 0 ? ranging_request() : nullptr;
                                        if (report != nullptr) {
                                            EXPECT_EQ(report->hdr.num_aps, 2);
                                            iwss_free_meas_result(report);
                                        }
                                        EXPECT_EQ(WipsClose(), 0);
                                        expect_nothing_left();
                                        // A failed open leaves -1 behind; a good open and close clears it.
                                        if (opened != 0) {
                                            ASSERT_EQ(WipsOpen(), 0);
                                            ASSERT_EQ(WipsClose(), 0);
                                        }
                                    });
    figures("open, ranging, close", calls);
}

TEST_P(SystemCallFailure, WirelessExtensionsScan)
{
    const int calls = at_every_call(
        [](int) {
            ASSERT_EQ(WipsOpen(), 0);
            sim::driver::script(sim::driver::kSiocsiwscan, {.events = {{300, sim::driver::scan_done_packet()}}});
            sim::driver::script(sim::driver::kSiocgiwscan, {.data = Bytes(500, 0x33)});
        },
        [this](int) {
            std::vector<uint8_t> dst(1024);
            uint32_t len = static_cast<uint32_t>(dst.size());
            if (WipsPassiveScan(dst.data(), &len, 0) == 0) {
                EXPECT_EQ(len, 500u);
            }
            EXPECT_EQ(WipsClose(), 0);
            expect_nothing_left();
        });
    figures("wireless-extensions scan", calls);
}

INSTANTIATE_TEST_SUITE_P(Calls, SystemCallFailure, ::testing::ValuesIn(kCallRows),
                         [](const ::testing::TestParamInfo<CallRow> &info) { return std::string(info.param.name); });

// ---- Storms of EINTR and EAGAIN ------------------------------------------------------

constexpr int kStorm = 1000;

struct StormRow {
    const char *name;
    sim::Call call;
    int err;
    sim::Match match;
};

void PrintTo(const StormRow &row, std::ostream *os) { *os << row.name; }

class ScanStorm : public FaultTest, public ::testing::WithParamInterface<StormRow> {};

// A storm on the receives and waits of a live scan. libnl retries an
// interrupted receive; a would-block receive fails nl_recvmsgs, which the
// request loops survive a few times in a row; the scan event wait ends at the
// first failed poll. Whatever the storm, the request comes back in bounded
// time with a record of its own dump, and leaves nothing behind.
TEST_P(ScanStorm, LiveScanComesBackWithinItsLimit)
{
    const StormRow &row = GetParam();
    script_good_scan(7);
    sim::fail(row.call, row.err, kStorm, row.match);
    const uint64_t t0 = sim::now_ms();

    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0);

    EXPECT_LE(sim::now_ms() - t0, kScanBoundMs);
    ASSERT_NE(r, nullptr);
    const int serial = check_record(r);
    EXPECT_TRUE(serial == -1 || serial == 7);
    if (row.call == sim::Call::Recv && row.err == EINTR) {
        EXPECT_EQ(r->hdr.num_aps, 3) << "an interrupted receive is made again";
    }
    iwss_free_meas_result(r);
    ptr_to_xchk = nullptr;
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Storms, ScanStorm,
    ::testing::Values(StormRow{"RecvEintr", sim::Call::Recv, EINTR, {AF_NETLINK, NETLINK_GENERIC}},
                      StormRow{"RecvEagain", sim::Call::Recv, EAGAIN, {AF_NETLINK, NETLINK_GENERIC}},
                      StormRow{"PollEintr", sim::Call::Poll, EINTR, {}},
                      StormRow{"PollEagain", sim::Call::Poll, EAGAIN, {}}),
    [](const ::testing::TestParamInfo<StormRow> &info) { return std::string(info.param.name); });

// The driver channel retries its waits and receives on EINTR and EAGAIN
// without limit: a storm only delays the request, which then succeeds.
class DriverStorm : public FaultTest, public ::testing::WithParamInterface<StormRow> {};

TEST_P(DriverStorm, RangingSucceedsAfterIt)
{
    const StormRow &row = GetParam();
    ASSERT_EQ(WipsOpen(), 0);
    script_good_ranging();
    sim::fail(row.call, row.err, kStorm, row.match);
    const uint64_t t0 = sim::now_ms();

    rts_cts_scan_meas *report = ranging_request();

    EXPECT_LE(sim::now_ms() - t0, 2000u);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->hdr.num_aps, 2);
    EXPECT_EQ(sim::armed_faults(), 0) << "the whole storm went by";
    iwss_free_meas_result(report);
    expect_nothing_left(2);
}

TEST_P(DriverStorm, WirelessExtensionsScanSucceedsAfterIt)
{
    const StormRow &row = GetParam();
    ASSERT_EQ(WipsOpen(), 0);
    sim::driver::script(sim::driver::kSiocsiwscan, {.events = {{300, sim::driver::scan_done_packet()}}});
    const Bytes data(700, 0x5A);
    sim::driver::script(sim::driver::kSiocgiwscan, {.data = data});
    sim::fail(row.call, row.err, kStorm, row.match);
    const uint64_t t0 = sim::now_ms();

    std::vector<uint8_t> dst(4096);
    uint32_t len = static_cast<uint32_t>(dst.size());
    const int rc = WipsPassiveScan(dst.data(), &len, 0);

    EXPECT_LE(sim::now_ms() - t0, 5000u);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(len, data.size());
    EXPECT_EQ(sim::armed_faults(), 0);
    expect_nothing_left(2);
}

INSTANTIATE_TEST_SUITE_P(
    Storms, DriverStorm,
    ::testing::Values(StormRow{"RecvEintr", sim::Call::Recv, EINTR, {AF_NETLINK, NETLINK_ROUTE}},
                      StormRow{"RecvEagain", sim::Call::Recv, EAGAIN, {AF_NETLINK, NETLINK_ROUTE}},
                      StormRow{"PollEintr", sim::Call::Poll, EINTR, {}},
                      StormRow{"PollEagain", sim::Call::Poll, EAGAIN, {}}),
    [](const ::testing::TestParamInfo<StormRow> &info) { return std::string(info.param.name); });

// ---- A kernel that never answers, a driver that never sends its event ---------------

using Silence = FaultTest;

// libnl waits for answers in blocking receives: on the scan's connection
// each gives up after a second, so a silent kernel ends an exchange after
// the request loop's ten failures in a row.
TEST_F(Silence, ScanConnectionReceivesGiveUpAfterASecond)
{
    script_good_scan();
    std::vector<uint64_t> limits;
    on_log = [&limits](const testing_support::LogLine &l) {
        if (l.text == "NL80211 Init Done.\n")
            for (sim::genl::GenlSocket *s : sim::sockets_of<sim::genl::GenlSocket>())
                limits.push_back(s->rcvtimeo_us);
    };

    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0);

    on_log = nullptr;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 3);
    EXPECT_EQ(limits, std::vector<uint64_t>{1000000});
    iwss_free_meas_result(r);
    expect_nothing_left();
}

// The exchange of the trigger waits for its ACK, also while other scanners'
// events keep the socket busy: they are no answer.
TEST_F(Silence, TriggerNeverAnswered)
{
    sim::set_interface("wlan1", 5);
    for (const bool others_talk : {false, true}) {
        if (others_talk)
            kernel().noise({.interface = "wlan1", .every_ms = 300, .count = 100000});
        kernel().script_trigger({.silent = true});
        script_good_scan();
        const uint64_t t0 = sim::now_ms();

        wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0);

        EXPECT_LE(sim::now_ms() - t0, kScanBoundMs) << (others_talk ? "with" : "without") << " other scanners";
        ASSERT_NE(r, nullptr);
        check_record(r);
        iwss_free_meas_result(r);
        expect_nothing_left();
    }
}

TEST_F(Silence, ScanEventNeverSent)
{
    kernel().script_trigger({.events = {}});
    script_good_scan();
    const uint64_t t0 = sim::now_ms();

    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0);

    EXPECT_EQ(sim::now_ms() - t0, 10000u) << "the wait's time-out";
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 0);
    EXPECT_EQ(count("No dump done. Error -1"), 1);
    iwss_free_meas_result(r);
    ptr_to_xchk = nullptr;
    expect_nothing_left();
}

TEST_F(Silence, DumpNeverFinished)
{
    kernel().script_dump({.bss = aps_of_dump(3), .end = DumpEnd::Nothing});
    const uint64_t t0 = sim::now_ms();

    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(1, 10, 0);

    EXPECT_LE(sim::now_ms() - t0, kScanBoundMs);
    ASSERT_NE(r, nullptr);
    const int serial = check_record(r);
    EXPECT_TRUE(serial == -1 || serial == 3);
    EXPECT_EQ(ptr_to_xchk, nullptr) << "the record was closed";
    iwss_free_meas_result(r);
    expect_nothing_left();
}

TEST_F(Silence, DriverNeverSendsTheMeasurementEvent)
{
    ASSERT_EQ(WipsOpen(), 0);
    sim::driver::script(SET_INNAV, {});
    const uint64_t t0 = sim::now_ms();

    rts_cts_scan_meas *report = ranging_request();

    EXPECT_EQ(report, nullptr);
    EXPECT_EQ(sim::now_ms() - t0, 5000u) << "the select time-out";
    EXPECT_EQ(count("WipsScan_native returned: -1\n"), 1);
    expect_nothing_left(2);
}

TEST_F(Silence, DriverNeverSendsTheScanEvent)
{
    ASSERT_EQ(WipsOpen(), 0);
    sim::driver::script(sim::driver::kSiocsiwscan, {});
    const uint64_t t0 = sim::now_ms();

    std::vector<uint8_t> dst(256, 0xEE);
    uint32_t len = static_cast<uint32_t>(dst.size());
    const int rc = WipsPassiveScan(dst.data(), &len, 0);

    EXPECT_LT(rc, 0);
    EXPECT_EQ(sim::now_ms() - t0, 15000u) << "the scan wait's bound";
    expect_nothing_left(2);
}

// ---- Descriptors closed underneath ----------------------------------------------------

template <class T> int fd_of()
{
    const std::vector<T *> socks = sim::sockets_of<T>();
    return socks.size() == 1 ? socks.front()->fd() : -1;
}

using ClosedUnderneath = FaultTest;

// The rtnetlink descriptor is closed by someone else while the channel is
// open: the request fails at once (the next wait finds a bad descriptor).
TEST_F(ClosedUnderneath, EventSocketBeforeRanging)
{
    ASSERT_EQ(WipsOpen(), 0);
    script_good_ranging();
    const int fd = fd_of<sim::rtnl::RouteSocket>();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(ranging_request(), nullptr);

    EXPECT_EQ(sim::now_ms() - t0, 0u);
    expect_nothing_left(1);
}

TEST_F(ClosedUnderneath, EventSocketDuringTheWait)
{
    ASSERT_EQ(WipsOpen(), 0);
    script_good_ranging(300);
    const int fd = fd_of<sim::rtnl::RouteSocket>();
    ASSERT_GE(fd, 0);
    sim::after_ms(100, [fd] { close(fd); });
    const uint64_t t0 = sim::now_ms();

    EXPECT_EQ(ranging_request(), nullptr);

    EXPECT_LE(sim::now_ms() - t0, 5000u);
    expect_nothing_left(1);
}

TEST_F(ClosedUnderneath, IoctlSocketBeforeRanging)
{
    ASSERT_EQ(WipsOpen(), 0);
    script_good_ranging();
    const int fd = fd_of<sim::driver::IoctlSocket>();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);

    EXPECT_EQ(ranging_request(), nullptr);

    expect_nothing_left(1);
}

// The scan's netlink descriptor is closed while the library waits for the
// scan event, or while it reads the dump.
TEST_F(ClosedUnderneath, ScanSocketDuringTheEventWait)
{
    script_good_scan();
    sim::after_ms(600, [] { close(fd_of<sim::genl::GenlSocket>()); });
    const uint64_t t0 = sim::now_ms();

    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0);

    EXPECT_LE(sim::now_ms() - t0, kScanBoundMs);
    ASSERT_NE(r, nullptr);
    check_record(r);
    iwss_free_meas_result(r);
    ptr_to_xchk = nullptr;
    expect_nothing_left();
}

TEST_F(ClosedUnderneath, ScanSocketDuringTheDump)
{
    // One BSS per datagram: the close comes after the first has been read.
    kernel().script_dump({.bss = aps_of_dump(4), .datagram_bytes = 0});
    int taken = 0;
    on_log = [&taken](const testing_support::LogLine &l) {
        if (l.text.starts_with("BSS ") && ++taken == 1)
            close(fd_of<sim::genl::GenlSocket>());
    };

    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(1, 10, 0);

    on_log = nullptr;
    ASSERT_NE(r, nullptr);
    const int serial = check_record(r);
    EXPECT_TRUE(serial == -1 || serial == 4);
    iwss_free_meas_result(r);
    ptr_to_xchk = nullptr;
    expect_nothing_left();
}

} // namespace
} // namespace robustness
