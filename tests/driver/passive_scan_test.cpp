// The wireless-extensions passive scan: both start requests byte for byte,
// both modes, a scan already running, the bounded retries of the read, and
// the copy into the caller's buffer.
#include "driver_fixture.h"
#include "nl80211.h"

using namespace drvtest;
namespace driver = sim::driver;
namespace rtnl = sim::rtnl;

namespace {

using drvtest::PrintTo;

// struct iw_scan_req asking for the ESSID of six 0xFF bytes from the broadcast BSSID.
Bytes essid_scan_request()
{
    Bytes b = hex("00 06 00 00"                              // active scan, essid_len 6, no channels, flags 0
                  "0100 ffffffffffff 0000000000000000"       // bssid: ARPHRD_ETHER, broadcast
                  "ffffffffffff 0000000000000000000000000000000000000000000000000000"); // essid
    // The literal gives 4 + 16 + 32 = 52 bytes: four single-byte fields, a struct sockaddr and the
    // ESSID field. Two 4-byte times and 32 struct iw_freq of 8 bytes add 264, which makes the 316
    // bytes of the whole struct.
    b.resize(316, 0); // channel times and the channel list
    return b;
}

// The driver's combined-scan command: header, SSID, passive dwell, channels 1-11, probe.
const Bytes kCscanCommand = hex("43 53 43 41 4E 20 53  01 00 00 53 00"
                                "4F 02"
                                "43 0B  0100 0200 0300 0400 0500 0600 0700 0800 0900 0A00 0B00"
                                "50 82 82");

// Byte i is (7 * i + 3) mod 256: 3, 10, 17 and so on. As 7 is odd, the values repeat only after
// 256 bytes, so a copy shifted by a few bytes differs from the expected data. The argument n
// changes only the length, so a test can build the same data again to compare.
Bytes scan_data(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

class PassiveScan : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        open_channel();
        // Drops the lines logged while opening, so a message a test finds comes from its own
        // calls.
        clear();
    }

    // Reads the mode when called, so a test has to set use_private_scan before script_start();
    // otherwise the answer is scripted for the other ioctl.
    unsigned long start_request() const { return korvi_conf.use_private_scan ? driver::kSiocsiwpriv : driver::kSiocsiwscan; }

    // The start request answered, the scan-complete event after 300 ms.
    void script_start(driver::Reply reply = {})
    {
        // The delay counts from the start request, which is why the tests expect the first read
        // 300 ms after it. The event is added to whatever reply was passed, so a start refused
        // with EBUSY is still followed by a scan-complete event.
        reply.events.push_back({300, driver::scan_done_packet()});
        driver::script(start_request(), reply);
    }

    // One byte longer than the largest dstLen used here, 65534, so that dst[dstLen] can be read
    // even after a full copy. The 0x55 filler shows whether that byte was written.
    Bytes dst = Bytes(65535, 0x55);
    uint32_t dstLen = 65534;
};

// ---- Start requests and modes -------------------------------------------------------

struct ModeRow {
    const char *name;
    int use_private_scan;
    int read_only;
};

class ScanModes : public PassiveScan, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(ScanModes, DeliverTheDriversScanData)
{
    korvi_conf.use_private_scan = GetParam().use_private_scan;
    const Bytes data = scan_data(3000);
    if (GetParam().read_only == 0)
        script_start();
    driver::script(driver::kSiocgiwscan, {.data = data});
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, GetParam().read_only), 0);

    EXPECT_EQ(dstLen, 3000u);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 3000), data);
    EXPECT_EQ(dst[3000], 0x55);
    const auto calls = driver::calls();
    if (GetParam().read_only != 0) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(sim::now_ms(), start); // no start, no wait
    } else {
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].request, start_request());
        EXPECT_EQ(calls[1].at_ms - calls[0].at_ms, 300u);
    }
    const driver::Call &read = calls.back();
    EXPECT_EQ(read.request, static_cast<unsigned long>(driver::kSiocgiwscan));
    EXPECT_EQ(read.ifname, "wlan0");
    EXPECT_EQ(read.length, 65534u);
    EXPECT_EQ(read.flags, 0u);
    EXPECT_TRUE(osal_detail("WipsScan: ioctl(SIOCGIWSCAN) data size 3000\n"));
    EXPECT_TRUE(osal_detail("unpackPassiveScanResults: copying 3000 bytes\n"));
    EXPECT_TRUE(osal_detail("unpackPassiveScanResults: returning 3000 bytes\n"));
}

INSTANTIATE_TEST_SUITE_P(Driver, ScanModes,
                         ::testing::Values(ModeRow{"EssidScan", 0, 0}, ModeRow{"CombinedScan", 1, 0},
                                           ModeRow{"ReadOnly", 0, 1}, ModeRow{"ReadOnlyWithPrivateScan", 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PassiveScan, EssidScanRequestByteForByte)
{
    script_start();
    ASSERT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    const auto calls = driver::calls(driver::kSiocsiwscan);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ifname, "wlan0");
    EXPECT_EQ(calls[0].length, 316u);
    EXPECT_EQ(calls[0].flags, 2u); // IW_SCAN_THIS_ESSID
    EXPECT_EQ(calls[0].given, essid_scan_request());
    EXPECT_TRUE(driver::calls(driver::kSiocsiwpriv).empty());
    EXPECT_TRUE(osal_detail("issueSIWSCAN: ioctl(SIOCSIWSCAN) for wlan0\n"));
}

TEST_F(PassiveScan, CombinedScanCommandByteForByte)
{
    korvi_conf.use_private_scan = 1;
    script_start();
    ASSERT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    const auto calls = driver::calls(driver::kSiocsiwpriv);
    ASSERT_EQ(calls.size(), 1u);
    // Checks the expected literal itself before it is compared: 12 bytes of header and SSID part,
    // 2 of dwell, 2 + 11 * 2 of channels and 3 of probe make 41.
    EXPECT_EQ(kCscanCommand.size(), 41u);
    EXPECT_EQ(calls[0].length, 41u);
    EXPECT_EQ(calls[0].flags, 2u);
    EXPECT_EQ(calls[0].given, kCscanCommand);
    EXPECT_TRUE(driver::calls(driver::kSiocsiwscan).empty());
    EXPECT_TRUE(osal_detail("issueSIWPRIV: ioctl(SIOCSIWPRIV) for wlan0\n"));
}

// ---- A scan already running, and other start failures --------------------------------------

struct BusyRow {
    const char *name;
    int use_private_scan;
    // The two start paths log the same situation at different levels: debug for the ESSID scan,
    // error for the combined scan, though the call succeeds in both.
    int prio; // of the "Ignoring EBUSY" message
    const char *message;
};

class ScanAlreadyRunning : public PassiveScan, public ::testing::WithParamInterface<BusyRow> {};

TEST_P(ScanAlreadyRunning, WaitsForTheRunningScanAndDeliversItsData)
{
    korvi_conf.use_private_scan = GetParam().use_private_scan;
    // The start is refused, yet the scan-complete event still comes 300 ms later, as it would from
    // the scan that is already running. EBUSY therefore has to lead into the wait, not end the
    // call.
    script_start({.err = EBUSY});
    driver::script(driver::kSiocgiwscan, {.data = scan_data(500)});

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    EXPECT_EQ(dstLen, 500u);
    EXPECT_TRUE(logged(GetParam().prio, "OSAL", GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ScanAlreadyRunning,
    ::testing::Values(BusyRow{"EssidScan", 0, ANDROID_LOG_DEBUG, "issueSIWSCAN: Ignoring EBUSY...\n"},
                      BusyRow{"CombinedScan", 1, ANDROID_LOG_ERROR, "issueSIWPRIV: Ignoring EBUSY...\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct StartFailureRow {
    const char *name;
    int use_private_scan;
    // Called from the test body, after SetUp has reset the simulated kernel and opened the
    // channel, so the scripted answer or fault meets the scan and not the opening.
    std::function<void()> arm;
    int result;
    std::vector<std::pair<int, std::string>> logs;
};

class StartFailure : public PassiveScan, public ::testing::WithParamInterface<StartFailureRow> {};

TEST_P(StartFailure, EndsTheCallWithDstUntouched)
{
    korvi_conf.use_private_scan = GetParam().use_private_scan;
    GetParam().arm();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), GetParam().result);
    // A failed start leaves the caller's length as given. It is not set to 0, unlike in a
    // read-only call whose read fails.
    EXPECT_EQ(dstLen, 65534u);
    EXPECT_EQ(dst[0], 0x55);
    EXPECT_TRUE(driver::calls(driver::kSiocgiwscan).empty());
    for (const auto &[prio, text] : GetParam().logs)
        EXPECT_TRUE(logged(prio, "OSAL", text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Driver, StartFailure,
    ::testing::Values(
        StartFailureRow{"EssidScanRefused",
                        0,
                        [] { driver::script(driver::kSiocsiwscan, {.err = EPERM}); },
                        -1,
                        {{ANDROID_LOG_ERROR, "issueSIWSCAN: ioctl(SIOCSIWSCAN) returned 1\n"},
                         {ANDROID_LOG_ERROR, "WipsPassiveScan: initiatePassiveScan() returned -1\n"}}},
        StartFailureRow{"CombinedScanRefused",
                        1,
                        [] { driver::script(driver::kSiocsiwpriv, {.err = EOPNOTSUPP}); },
                        -1,
                        {{ANDROID_LOG_ERROR, "issueSIWPRIV: ioctl(SIOCSIWPRIV) returned 95\n"},
                         {ANDROID_LOG_ERROR, "issueSIWPRIV: the driver of wlan0 has no SIOCSIWPRIV: it needs a driver "
                                             "with private ioctls (wireless-extensions handlers of its own: "
                                             "CONFIG_WIRELESS_EXT, CONFIG_WEXT_PRIV)\n"}}},
        // No wireless extensions: the combined-scan command is the driver's
        // own, with nothing to stand for it in nl80211.
        StartFailureRow{"CombinedScanWithoutWirelessExtensions",
                        1,
                        [] { driver::script(driver::kSiocsiwpriv, {.err = ENOTTY}); },
                        -1,
                        {{ANDROID_LOG_ERROR, "issueSIWPRIV: ioctl(SIOCSIWPRIV) returned 25\n"},
                         {ANDROID_LOG_ERROR, "WipsPassiveScan: initiatePassiveScan() returned -1\n"},
                         {ANDROID_LOG_DEBUG,
                          "WipsPassiveScan: path wireless-extensions on wlan0, result -1, 0 bytes\n"}}},
        StartFailureRow{"EssidScanFlushFails",
                        0,
                        [] { sim::fail(sim::Call::Poll, ENOMEM, 1, {}); },
                        -1,
                        {{ANDROID_LOG_DEBUG, "issueSIWSCAN: flushEvents returned -1\n"},
                         {ANDROID_LOG_ERROR, "flushEvents: select returned 12\n"}}},
        StartFailureRow{"CombinedScanFlushFails",
                        1,
                        [] { sim::fail(sim::Call::Poll, ENOMEM, 1, {}); },
                        -1,
                        {{ANDROID_LOG_ERROR, "issueSIWPRIV: flushEvents returned -1\n"}}},
        StartFailureRow{"NoScanCompleteEvent",
                        0,
                        [] { driver::script(driver::kSiocsiwscan, {}); },
                        -1,
                        {{ANDROID_LOG_ERROR, "waitForEvent: no event 202 within 15000 ms, returning -1.\n"},
                         {ANDROID_LOG_ERROR, "WipsPassiveScan: waitForEvent() returned -1\n"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Reading the scan data -------------------------------------------------------------------

TEST_F(PassiveScan, ResultsNotReadyThreeTimesCostThreeSleeps)
{
    script_start();
    // Answers are used in the order scripted: the first three reads get EAGAIN and the fourth gets
    // the data.
    driver::script(driver::kSiocgiwscan, {.err = EAGAIN, .times = 3});
    driver::script(driver::kSiocgiwscan, {.data = scan_data(100)});

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);

    const auto reads = driver::calls(driver::kSiocgiwscan);
    ASSERT_EQ(reads.size(), 4u);
    for (size_t i = 1; i < reads.size(); i++)
        EXPECT_EQ(reads[i].at_ms - reads[i - 1].at_ms, 500u);
    EXPECT_EQ(dstLen, 100u);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 100), scan_data(100));
    EXPECT_EQ(count("readPassiveScanResults: ioctl(SIOCGIWSCAN) for wlan0\n"), 4);
}

// A signal that cuts a retry's sleep short: the sleep goes on with what is
// left, so the reads stay 500 ms apart. (The sleep waits on the channel's
// descriptors, so that a close ends it.)
TEST_F(PassiveScan, InterruptedSleepsAreSleptToTheirEnd)
{
    script_start();
    driver::script(driver::kSiocgiwscan, {.err = EAGAIN, .times = 3});
    driver::script(driver::kSiocgiwscan, {.data = scan_data(100)});
    // 400 ms into a wait: the scan's event wait ends sooner, each of the
    // three sleeps does not.
    sim::interrupt(sim::Call::Poll, 400000, 3);

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);

    const auto reads = driver::calls(driver::kSiocgiwscan);
    ASSERT_EQ(reads.size(), 4u);
    for (size_t i = 1; i < reads.size(); i++)
        EXPECT_EQ(reads[i].at_ms - reads[i - 1].at_ms, 500u);
    EXPECT_EQ(sim::stats().faults_fired, 3);
    EXPECT_EQ(dstLen, 100u);
}

struct NeverReadyRow {
    const char *name;
    int read_only;
    int result;
    uint32_t dst_len_after;
    size_t reads;
    const char *scanning; // the message that gives up
};

class ResultsNeverReady : public PassiveScan, public ::testing::WithParamInterface<NeverReadyRow> {};

// EAGAIN means the radio still scans (the kernel answers so while any scan
// of the radio runs, another interface's too): the read asks every 500 ms
// until the call has taken its 15 s (a start mode's start and wait
// included), then fails telling so.
TEST_P(ResultsNeverReady, ReadsFor15SecondsThenFailure)
{
    if (GetParam().read_only == 0)
        script_start();
    driver::script(driver::kSiocgiwscan, {.err = EAGAIN, .times = -1});
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, GetParam().read_only), GetParam().result);

    const auto reads = driver::calls(driver::kSiocgiwscan);
    ASSERT_EQ(reads.size(), GetParam().reads);
    EXPECT_EQ(reads.back().at_ms - reads.front().at_ms, 500 * (reads.size() - 1));
    EXPECT_EQ(sim::now_ms() - reads.back().at_ms, 0u);
    EXPECT_LE(sim::now_ms() - start, 15000u);
    EXPECT_GT(sim::now_ms() - start + 500, 15000u);
    EXPECT_EQ(reads.front().at_ms - start, GetParam().read_only ? 0u : 300u);
    EXPECT_EQ(dstLen, GetParam().dst_len_after);
    EXPECT_TRUE(osal_error(GetParam().scanning));
    EXPECT_TRUE(osal_error("readPassiveScanResults: exceeded retry count, returning -1\n"));
    EXPECT_TRUE(osal_error("WipsPassiveScan: readPassiveScanResults() returned -1\n"));
}

INSTANTIATE_TEST_SUITE_P(Driver, ResultsNeverReady,
                         ::testing::Values(NeverReadyRow{"StartMode", 0, -1, 65534, 30,
                                                         "readPassiveScanResults: the radio was still scanning "
                                                         "after 14500 ms\n"},
                                           NeverReadyRow{"ReadOnly", 1, 0, 0, 31,
                                                         "readPassiveScanResults: the radio was still scanning "
                                                         "after 15000 ms\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The pause between two reads is 500 ms even when its event wait fails at
// once (here every readiness wait, then every receive): each read takes
// the kernel's rtnl_lock, and a read 0 ms after the one before only holds
// it from the others.
struct FailingWaitRow {
    const char *name;
    sim::Call call;
};

class FailingPauseWait : public PassiveScan, public ::testing::WithParamInterface<FailingWaitRow> {};

TEST_P(FailingPauseWait, KeepsTheReadsApart)
{
    if (GetParam().call == sim::Call::Recv)
        rtnl::broadcast_every_ms(0, 200, 100, driver::scan_done_packet());
    sim::fail(GetParam().call, ENOMEM, 100, {.domain = AF_NETLINK});
    driver::script(driver::kSiocgiwscan, {.err = EAGAIN, .times = 5});
    driver::script(driver::kSiocgiwscan, {.data = Bytes(30, 1)});

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 1), 0);

    EXPECT_EQ(dstLen, 30u);
    const auto reads = driver::calls(driver::kSiocgiwscan);
    ASSERT_EQ(reads.size(), 6u);
    for (size_t i = 1; i < reads.size(); i++)
        EXPECT_EQ(reads[i].at_ms - reads[i - 1].at_ms, 500u) << "read " << i;
}

INSTANTIATE_TEST_SUITE_P(Driver, FailingPauseWait,
                         ::testing::Values(FailingWaitRow{"Readiness", sim::Call::Poll},
                                           FailingWaitRow{"Receive", sim::Call::Recv}),
                         [](const auto &info) { return std::string(info.param.name); });

// EBUSY means the radio scans, maybe for another of its interfaces (a
// second station, the P2P device), whose end sends no event on ours: the
// start is tried again every 500 ms until the radio takes it.
TEST_F(PassiveScan, StartIsTriedAgainWhileAnotherInterfaceScans)
{
    // Refused for 3 s (7 starts), then taken; the scan ends 300 ms later.
    driver::script(start_request(), {.err = EBUSY, .times = 7});
    script_start();
    driver::script(driver::kSiocgiwscan, {.data = scan_data(100)});
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);

    const auto starts = driver::calls(start_request());
    ASSERT_EQ(starts.size(), 8u);
    for (size_t i = 1; i < starts.size(); i++)
        EXPECT_EQ(starts[i].at_ms - starts[i - 1].at_ms, 500u);
    EXPECT_EQ(sim::now_ms() - start, 3800u);
    EXPECT_EQ(dstLen, 100u);
}

// Another interface's scan end frees the radio: the start is tried again
// at once, before the radio's other users start their next scan.
TEST_F(PassiveScan, StartIsTriedAgainAtAnotherInterfacesScanEnd)
{
    sim::set_interface("wlan0s", 7);
    driver::script(start_request(), {.err = EBUSY});
    script_start();
    driver::script(driver::kSiocgiwscan, {.data = scan_data(100)});
    rtnl::broadcast_after_ms(200, rtnl::wireless_packet_of("wlan0s", 7, rtnl::scan_event()));
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);

    const auto starts = driver::calls(start_request());
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].at_ms - starts[0].at_ms, 200u);
    EXPECT_EQ(sim::now_ms() - start, 500u);
    EXPECT_EQ(dstLen, 100u);
}

// While the read waits out the radio's other scans, another interface's
// scan end sends the next read at once.
TEST_F(PassiveScan, ReadGoesAtOnceWhenAnotherInterfacesScanEnds)
{
    sim::set_interface("wlan0s", 7);
    script_start();
    driver::script(driver::kSiocgiwscan, {.err = EAGAIN});
    driver::script(driver::kSiocgiwscan, {.data = scan_data(100)});
    // The read's first try at 300 ms; wlan0s's scan ends 150 ms later.
    rtnl::broadcast_after_ms(450, rtnl::wireless_packet_of("wlan0s", 7, rtnl::scan_event()));

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);

    const auto reads = driver::calls(driver::kSiocgiwscan);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].at_ms - reads[0].at_ms, 150u);
    EXPECT_EQ(dstLen, 100u);
}

// A radio that stays busy for longer than the scan's bound: -1 at 15 s.
TEST_F(PassiveScan, RadioBusyForTheWholeBoundFails)
{
    driver::script(start_request(), {.err = EBUSY, .times = -1});
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), -1);
    EXPECT_EQ(sim::now_ms() - start, 15000u);
    EXPECT_EQ(dstLen, 65534u);
    EXPECT_TRUE(osal_error("WipsPassiveScan: waitForEvent() returned -1\n"));
}

// After our scan's end the radio's next scan (wpa_supplicant's, the P2P
// device's) may start at once, and the kernel answers EAGAIN until it ends:
// 6 s for an associated full-band scan. The read waits it out.
struct RadioScansRow {
    const char *name;
    int read_only;
};

class RadioScansOn : public PassiveScan, public ::testing::WithParamInterface<RadioScansRow> {};

TEST_P(RadioScansOn, ReadWaitsForTheRadiosNextScan)
{
    if (GetParam().read_only == 0)
        script_start();
    // 13 reads 500 ms apart: 6 s of another scan of the radio.
    driver::script(driver::kSiocgiwscan, {.err = EAGAIN, .times = 13});
    driver::script(driver::kSiocgiwscan, {.data = scan_data(300)});

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, GetParam().read_only), 0);

    const auto reads = driver::calls(driver::kSiocgiwscan);
    ASSERT_EQ(reads.size(), 14u);
    EXPECT_EQ(reads.back().at_ms - reads.front().at_ms, 6500u);
    EXPECT_EQ(dstLen, 300u);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 300), scan_data(300));
}

INSTANTIATE_TEST_SUITE_P(Driver, RadioScansOn,
                         ::testing::Values(RadioScansRow{"StartMode", 0}, RadioScansRow{"ReadOnly", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PassiveScan, ReadFailureIsReportedWithErrno)
{
    script_start();
    driver::script(driver::kSiocgiwscan, {.err = EIO});
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), -1);
    // EIO, unlike EAGAIN, is not retried: the call ends at the first read.
    EXPECT_EQ(driver::calls(driver::kSiocgiwscan).size(), 1u);
    EXPECT_TRUE(osal_error("WipsScan: ioctl(SIOCGIWSCAN) returned 5\n"));
    EXPECT_EQ(dstLen, 65534u);
}

struct CopyRow {
    const char *name;
    size_t data;          // bytes the driver writes
    int length;           // length it writes back (-1: data)
    uint32_t dst_len;     // caller's buffer
    uint32_t dst_len_after;
};

class ScanDataCopy : public PassiveScan, public ::testing::WithParamInterface<CopyRow> {};

TEST_P(ScanDataCopy, IsCutToTheCallersBuffer)
{
    const CopyRow &row = GetParam();
    script_start();
    driver::script(driver::kSiocgiwscan, {.data = scan_data(row.data), .length = row.length});
    dstLen = row.dst_len;

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);

    EXPECT_EQ(dstLen, row.dst_len_after);
    const Bytes data = scan_data(row.data);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + dstLen), Bytes(data.begin(), data.begin() + dstLen));
    // The first byte past the copy keeps its filler. In the row cut to 1000, data[1000] is 7003
    // mod 256 = 0x5B, so a copy one byte too long is noticed.
    EXPECT_EQ(dst[dstLen], 0x55);
}

// A copy cut to the caller's buffer still returns 0, and dstLen equal to the room given is the
// only sign in the arguments. A claimed length of 65535 exceeds the 65534-byte receive buffer, so
// nothing of it is delivered: the result is 0 bytes, not 65534.
INSTANTIATE_TEST_SUITE_P(Driver, ScanDataCopy,
                         ::testing::Values(CopyRow{"Whole", 3000, -1, 65534, 3000},
                                           CopyRow{"CutToTheCallersBuffer", 3000, -1, 1000, 1000},
                                           CopyRow{"NoData", 0, 0, 65534, 0},
                                           CopyRow{"FullBuffer", 65534, -1, 65534, 65534},
                                           CopyRow{"LengthLargerThanTheBuffer", 65534, 65535, 65534, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PassiveScan, OversizedLengthIsReported)
{
    script_start();
    driver::script(driver::kSiocgiwscan, {.data = scan_data(100), .length = 65535});
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    EXPECT_EQ(dstLen, 0u);
    EXPECT_TRUE(osal_error("WipsScan: ioctl(SIOCGIWSCAN) data size larger than sizeof(gRxBuf) 65535\n"));
}

TEST_F(PassiveScan, DataIsDeliveredOnce)
{
    script_start();
    driver::script(driver::kSiocgiwscan, {.data = scan_data(100)});
    ASSERT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    // A second read-only call reads again: the driver now has nothing.
    driver::script(driver::kSiocgiwscan, {.err = EIO});
    // Restored because the first call left 100 here, which would be taken as the room in dst.
    dstLen = 65534;
    // The failed read yields success with 0 bytes; the 100 bytes of the earlier scan must not be
    // handed out again.
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 1), 0);
    EXPECT_EQ(dstLen, 0u);
}

// ---- No wireless extensions: the scan through nl80211 ----------------------------------------

namespace nl80211 = sim::nl80211;

// The stream SIOCGIWSCAN returns for nl80211::ap("02:00:00:00:01:01", 2437,
// -5000, "kiosk") on a 64-bit kernel, written out by hand.
const Bytes kKioskStream = hex("1800 158b 00000000  0100 020000000101 0000000000000000" // SIOCGIWAP
                               "1000 058b 00000000  06000000 0000 0000"                 // SIOCGIWFREQ channel 6
                               "1000 058b 00000000  85090000 0600 0000"                 // SIOCGIWFREQ 2437e6
                               "0c00 018c 00000000  3c ce 00 4b"                        // IWEVQUAL 60, -50 dBm
                               "1000 2b8b 00000000  0000 0080 00000000"                 // SIOCGIWENCODE off
                               "1500 1b8b 00000000  0500 0100 00000000  6b696f736b"     // SIOCGIWESSID
                               "0c00 078b 00000000  03000000"                           // SIOCGIWMODE master
                               "2400 028c 00000000  1400 0000 00000000"                 // IWEVCUSTOM, 20 bytes:
                               "7473663d30303030303030303030306634323430"               //   tsf=00000000000f4240
                               "2500 028c 00000000  1500 0000 00000000"                 // IWEVCUSTOM, 21 bytes:
                               "204c61737420626561636f6e3a20306d732061676f"             //   " Last beacon: 0ms ago"
                               "1700 058c 00000000  0700 0000 00000000  00056b696f736b"); // IWEVGENIE

class NoWirelessExtensions : public PassiveScan {
protected:
    void SetUp() override
    {
        PassiveScan::SetUp();
        // Both requests answer as a GKI kernel does.
        driver::script(driver::kSiocsiwscan, {.err = ENOTTY, .times = -1});
        driver::script(driver::kSiocgiwscan, {.err = ENOTTY, .times = -1});
    }

    static void dump_kiosk()
    {
        nl80211::kernel().script_dump({.bss = {nl80211::ap("02:00:00:00:01:01", 2437, -5000, "kiosk")}});
    }

    bool path_line(int result, uint32_t bytes) const
    {
        return osal_detail("WipsPassiveScan: path nl80211 on wlan0 (no wireless extensions), result " +
                           std::to_string(result) + ", " + std::to_string(bytes) + " bytes\n");
    }
};

struct AnswerRow {
    const char *name;
    int err;
    int read_only;
};

class NoWirelessExtensionsAnswers : public NoWirelessExtensions, public ::testing::WithParamInterface<AnswerRow> {};

// ENOTTY (a kernel without them) or EOPNOTSUPP (a device without their
// handlers): the same call scans through nl80211, passively, on every
// channel of the radio (no SSID, no frequency list), and hands over the
// stream the kernel would have written. Read-only mode dumps only.
TEST_P(NoWirelessExtensionsAnswers, GiveTheStreamThroughNl80211)
{
    const AnswerRow &row = GetParam();
    driver::script(row.read_only ? driver::kSiocgiwscan : driver::kSiocsiwscan, {.err = row.err});
    dump_kiosk();
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, row.read_only), 0);

    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + dstLen), kKioskStream);
    EXPECT_EQ(dst[dstLen], 0x55);
    const auto &k = nl80211::kernel();
    if (row.read_only) {
        EXPECT_TRUE(k.triggers().empty());
        EXPECT_EQ(sim::now_ms(), start);
    } else {
        ASSERT_EQ(k.triggers().size(), 1u);
        // NL80211_CMD_TRIGGER_SCAN with wlan0's index and nothing else.
        EXPECT_EQ(Bytes(k.triggers()[0].payload().begin(), k.triggers()[0].payload().end()),
                  hex("21000000  0800 0300 03000000"));
        EXPECT_EQ(sim::now_ms() - start, 1200u); // the simulated scan's end
        EXPECT_TRUE(driver::calls(driver::kSiocgiwscan).empty());
        EXPECT_EQ(wipsiw_scan_req_time, 0u) << "the record's age reference is not the fallback's";
    }
    ASSERT_EQ(k.dumps().size(), 1u);
    EXPECT_TRUE(path_line(0, static_cast<uint32_t>(kKioskStream.size())));
    EXPECT_EQ(count_prefix("WipsPassiveScan: initiatePassiveScan() returned"), 0);
    EXPECT_EQ(count_prefix("WipsPassiveScan: readPassiveScanResults() returned"), 0);
}

INSTANTIATE_TEST_SUITE_P(Driver, NoWirelessExtensionsAnswers,
                         ::testing::Values(AnswerRow{"KernelWithoutThem", ENOTTY, 0},
                                           AnswerRow{"DeviceWithoutTheirHandlers", EOPNOTSUPP, 0},
                                           AnswerRow{"ReadOnlyKernelWithoutThem", ENOTTY, 1},
                                           AnswerRow{"ReadOnlyDeviceWithoutTheirHandlers", EOPNOTSUPP, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Every way out of the call through nl80211, in both modes: a failure is -1
// with dst untouched in start mode, 0 with nothing delivered in read-only
// mode, as the wireless-extensions read's failures are.
struct FallbackOutRow {
    const char *name;
    void (*arm)();
    int read_only;
    int result;
    uint32_t dst_len_after;
    const char *error; // the fallback's line
};

class FallbackWaysOut : public NoWirelessExtensions, public ::testing::WithParamInterface<FallbackOutRow> {};

TEST_P(FallbackWaysOut, EndAsTheWirelessExtensionsPathDoes)
{
    const FallbackOutRow &row = GetParam();
    row.arm();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, row.read_only), row.result);

    EXPECT_EQ(dstLen, row.dst_len_after);
    EXPECT_EQ(dst[0], 0x55);
    if (row.error[0] != '\0') {
        EXPECT_TRUE(osal_error(row.error)) << row.error;
    }
    EXPECT_TRUE(path_line(row.result, row.result == 0 ? row.dst_len_after : 0));
    EXPECT_EQ(sim::stats().blocked_forever, 0);
}

// 300 BSSs whose elements alone take 257 bytes: more than SIOCGIWSCAN's 65534.
void dump_too_much()
{
    std::vector<nl80211::Bss> list;
    for (int i = 0; i < 300; i++) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
        nl80211::Bss b = nl80211::ap(mac, 2412, -6000, "x");
        b.ies = nl80211::element(221, Bytes(255, 0x11));
        list.push_back(b);
    }
    nl80211::kernel().script_dump({.bss = list});
}

INSTANTIATE_TEST_SUITE_P(
    Driver, FallbackWaysOut,
    ::testing::Values(
        FallbackOutRow{"NoBss", [] {}, 0, 0, 0, ""},
        FallbackOutRow{"TriggerRefused", [] { nl80211::kernel().unprivileged = true; }, 0, -1, 65534,
                       "scanThroughNl80211: the scan of wlan0 ended with -1, returning -1\n"},
        FallbackOutRow{"NoNl80211", [] { nl80211::kernel().set_present(false); }, 0, -1, 65534,
                       "scanThroughNl80211: no nl80211 connection (-2), returning -1\n"},
        FallbackOutRow{"ReadOnlyNoNl80211", [] { nl80211::kernel().set_present(false); }, 1, 0, 0,
                       "scanThroughNl80211: no nl80211 connection (-2), returning -1\n"},
        // nl80211 does not know the interface: the trigger is refused, the
        // dump fails.
        FallbackOutRow{"NotAWirelessInterface", [] { nl80211::kernel().wireless_interface = "wlan1"; }, 0, -1, 65534,
                       "scanThroughNl80211: the scan of wlan0 ended with -19, returning -1\n"},
        FallbackOutRow{"ReadOnlyNotAWirelessInterface", [] { nl80211::kernel().wireless_interface = "wlan1"; }, 1, 0,
                       0, "scanThroughNl80211: the result dump of wlan0 ended with -19, returning -1\n"},
        FallbackOutRow{"TooMuchData", dump_too_much, 0, -1, 65534,
                       "scanThroughNl80211: the scan data exceed 65534 bytes (E2BIG), returning -1\n"},
        FallbackOutRow{"ReadOnlyTooMuchData", dump_too_much, 1, 0, 0,
                       "scanThroughNl80211: the scan data exceed 65534 bytes (E2BIG), returning -1\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NoWirelessExtensions, StreamIsCutToTheCallersBuffer)
{
    dump_kiosk();
    dstLen = 100;
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    EXPECT_EQ(dstLen, 100u);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 100), Bytes(kKioskStream.begin(), kKioskStream.begin() + 100));
    EXPECT_EQ(dst[100], 0x55);
}

// The wait is bounded as the nl80211 scanner's is: a scan that never ends
// costs 15 s however busy the group is (another radio's scans every
// second), is aborted, and the call fails; without any message at all it
// counts as lost after 10 s.
struct BoundRow {
    const char *name;
    bool others_scan;
    int busy_starts; // SIOCSIWSCAN answers EBUSY so often, 500 ms apart, before EOPNOTSUPP
    uint64_t after_ms;
    const char *error;
};

class FallbackBound : public NoWirelessExtensions, public ::testing::WithParamInterface<BoundRow> {
protected:
    // The start's answers are the row's.
    void SetUp() override { PassiveScan::SetUp(); }
};

TEST_P(FallbackBound, ScanThatNeverEndsFails)
{
    const BoundRow &row = GetParam();
    if (row.busy_starts > 0)
        driver::script(driver::kSiocsiwscan, {.err = EBUSY, .times = row.busy_starts});
    driver::script(driver::kSiocsiwscan, {.err = EOPNOTSUPP});
    nl80211::kernel().script_trigger({.events = {}});
    if (row.others_scan)
        nl80211::kernel().noise({.interface = "wlan1", .start_ms = 500, .every_ms = 1000, .count = 40});
    dump_kiosk();
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), -1);

    EXPECT_EQ(sim::now_ms() - start, row.after_ms);
    EXPECT_EQ(dstLen, 65534u);
    EXPECT_EQ(dst[0], 0x55);
    EXPECT_EQ(nl80211::kernel().aborts().size(), 1u);
    EXPECT_TRUE(nl80211::kernel().dumps().empty());
    EXPECT_TRUE(osal_error(row.error)) << row.error;
}

INSTANTIATE_TEST_SUITE_P(
    Driver, FallbackBound,
    ::testing::Values(
        BoundRow{"OtherScansKeepComing", true, 0, 15000,
                 "scanThroughNl80211: the scan of wlan0 did not end within the call's 15000 ms, returning -1\n"},
        BoundRow{"Silence", false, 0, 10000, "scanThroughNl80211: the scan of wlan0 ended with -1, returning -1\n"},
        // The call's one bound counts from its start: 2 s of a busy radio
        // before the fallback leave it 13 s.
        BoundRow{"AfterABusyStart", true, 4, 15000,
                 "scanThroughNl80211: the scan of wlan0 did not end within the call's 15000 ms, returning -1\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A close (here from the operation's own thread, as a signal handler's)
// ends the wait within 50 ms, aborts the scan, and the channel closes at
// the call's end.
TEST_F(NoWirelessExtensions, CloseEndsTheScanThroughNl80211)
{
    nl80211::kernel().script_trigger({.events = {{10000, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
    int closed = -1;
    sim::after_ms(1000, [&] { closed = WipsClose(); });
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), -1);

    EXPECT_EQ(closed, 0);
    EXPECT_LE(sim::now_ms() - start, 1050u);
    EXPECT_EQ(nl80211::kernel().aborts().size(), 1u);
    EXPECT_TRUE(nl80211::kernel().dumps().empty());
    EXPECT_EQ(dstLen, 65534u);
    EXPECT_TRUE(osal_error("scanThroughNl80211: the driver channel is closing, returning -1\n"));
    EXPECT_EQ(sim::open_sockets(), 0);
}

// A busy radio is waited out within the same bound, as the scanner does.
TEST_F(NoWirelessExtensions, BusyRadioIsWaitedOut)
{
    nl80211::kernel().other_scan({.interface = "wlan0s", .start_ms = 0, .duration_ms = 2000});
    dump_kiosk();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);

    EXPECT_GE(nl80211::kernel().triggers().size(), 2u);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + dstLen), kKioskStream);
}

// The path line is written whatever the log level.
TEST_F(NoWirelessExtensions, PathLineAtEveryLevel)
{
    korvi_conf.log_level = 0;
    dump_kiosk();
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    EXPECT_TRUE(path_line(0, static_cast<uint32_t>(kKioskStream.size())));
}

TEST_F(PassiveScan, PathLineNamesWirelessExtensions)
{
    korvi_conf.log_level = 0;
    script_start();
    driver::script(driver::kSiocgiwscan, {.data = scan_data(100)});
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    EXPECT_TRUE(osal_detail("WipsPassiveScan: path wireless-extensions on wlan0, result 0, 100 bytes\n"));
    EXPECT_TRUE(nl80211::kernel().triggers().empty());
}

} // namespace

