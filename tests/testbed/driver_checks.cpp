// libnorwix's driver channel against a real kernel: ranging and the
// wireless-extensions scan through the test bed's stand-in Wi-Fi driver
// (testbed/driver/norwix_drv.c, net_device norwix0), inside the test-bed
// guest. The driver's knobs are its module parameters; its ranging response
// and scan data follow fixed rules that the expectations below restate.
//
//   norwix_testbed_driver [gtest options]   a quick driver
//   ... --field [--hold-descriptors N] [--signals]   a driver as drivers are
//        (slow, talkative, a second net_device, fewer measurements than
//        asked, no length written back), optionally with N descriptors held
//        first (run with stdin closed), from a process that takes signals
//   ... --vendor                            a driver that declares its private
//        ioctls as vendor drivers do (GET_MEASURE's length in ints)
//   ... --scan-wlan0 N [--signals]          times N start-mode scans on wlan0
//   ... --leave-work-pending                for the unload check
#include <android/log.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

// linux/wireless.h brings linux/if.h, which clashes with glibc's <net/if.h>.
#include <linux/wireless.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvi_os_api.h"
#include "log_capture.h"
#include "norwix.h"
#include "record_text.h"
#include "wipsFuncs.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char *kIfName = "norwix0";
constexpr const char *kParams = "/sys/module/norwix_drv/parameters/";

// --field: the driver's realistic behaviours are on for every test.
bool gField = false;
// --vendor: the driver's private ioctls are declared in its private_args
// table, so the kernel copies GET_MEASURE's response (at most 8188 bytes)
// and its length counts ints; the tag comes back as given.
bool gVendor = false;
// --hold-descriptors: the highest descriptor held before the channel opened.
int gHeldUpTo = -1;

// --signals: SIGALRM every 50 ms, its handler installed without
// SA_RESTART, so the library's waits and sleeps see EINTR as a host with
// timers makes them.
volatile sig_atomic_t gSignalsTaken = 0;
bool gTakingSignals = false;
void count_signal(int) { gSignalsTaken = gSignalsTaken + 1; }
void take_signals()
{
    gTakingSignals = true;
    struct sigaction sa{};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    const itimerval every50ms{{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every50ms, nullptr);
}

// The longest wait of each kind of request, against its bound (12 s for a
// measurement, 15 s for a scan).
struct WaitFigures {
    const char *what;
    long bound_ms;
    int requests = 0;
    long longest_ms = 0;
};
WaitFigures gRangingWaits{"ranging requests", 12000};
WaitFigures gScanWaits{"start-mode scans", 15000};

// Runs a request, counts it and keeps its time; a request may not outlast
// its bound by more than a loaded guest's scheduling.
template <class Fn> auto timed(WaitFigures &figures, Fn fn)
{
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fn();
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    figures.requests++;
    figures.longest_ms = std::max(figures.longest_ms, ms);
    EXPECT_LT(ms, figures.bound_ms + 1000) << figures.what;
    return r;
}

// ---- The driver's knobs and counters -------------------------------------------

std::string read_param(const std::string &name)
{
    std::ifstream f(kParams + name);
    std::string s;
    std::getline(f, s);
    return s;
}

void write_param(const std::string &name, const std::string &value)
{
    std::ofstream f(kParams + name);
    f << value << std::flush;
    ASSERT_TRUE(f.good()) << "cannot set " << kParams << name << " to " << value;
}

std::map<std::string, unsigned> stats()
{
    std::map<std::string, unsigned> out;
    std::istringstream in(read_param("stats"));
    std::string kv;
    while (in >> kv) {
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            out[kv.substr(0, eq)] = static_cast<unsigned>(std::stoul(kv.substr(eq + 1)));
    }
    return out;
}

// How much each counter grew since the snapshot.
struct StatsDelta {
    std::map<std::string, unsigned> before = stats();
    unsigned operator()(const std::string &key) { return stats()[key] - before[key]; }
};

using testbed::hex;

long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// ---- Direct ioctls on the driver, beside the library's channel ----------------------

// 0, or the errno of the failed call; len_back receives u.data.length after it.
int raw_ioctl(unsigned long request, void *data, uint16_t length, uint16_t flags = 0,
              uint16_t *len_back = nullptr)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return errno;
    iwreq iwr;
    std::memset(&iwr, 0, sizeof iwr);
    std::strncpy(iwr.ifr_name, kIfName, IFNAMSIZ - 1);
    iwr.u.data.pointer = data;
    iwr.u.data.length = length;
    iwr.u.data.flags = flags;
    const int r = ioctl(fd, request, &iwr);
    const int err = r < 0 ? errno : 0;
    close(fd);
    if (len_back != nullptr)
        *len_back = iwr.u.data.length;
    return err;
}

innav_req one_ap_request()
{
    innav_req req;
    std::memset(&req, 0, sizeof req);
    req.numBSSIDs = 1;
    req.measPerAP = 2;
    req.reserved_one = 1;
    req.ap[0] = {{0x02, 0, 0, 0, 0x0a, 0x01}, 1};
    return req;
}

void start_raw_scan()
{
    iw_scan_req req;
    std::memset(&req, 0, sizeof req);
    ASSERT_EQ(raw_ioctl(SIOCSIWSCAN, &req, sizeof req), 0);
}

// ---- What the driver answers ------------------------------------------------------------

constexpr uint8_t kCscan[CSCAN_COMMAND_LEN] = CSCAN_COMMAND_BYTES;

struct ApIn {
    std::array<uint8_t, 6> bssid;
    int channel;
};

// Ten APs: more than one request carries. 65542 goes out as 6 (its low 16
// bits); 300 goes out whole and comes back as 44 (the driver's 8-bit field).
const std::array<ApIn, 10> kAps = {{
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x01}, 1},
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x02}, 6},
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x03}, 11},
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x04}, 36},
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x05}, 149},
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x06}, 65542},
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x07}, 300},
    {{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54}, 13},
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x09}, 2},
    {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x0a}, 3},
}};

// The request the library must send for the first count APs.
std::string expected_request_hex(int count, int maxMeasPerAp, uint16_t tag)
{
    innav_req req;
    std::memset(&req, 0, sizeof req);
    req.numBSSIDs = static_cast<uint8_t>(std::min(count, 8));
    req.measPerAP = static_cast<uint8_t>(maxMeasPerAp);
    req.reserved_one = 1;
    req.rtsctsTag = tag;
    for (int i = 0; i < req.numBSSIDs; i++) {
        std::memcpy(req.ap[i].bssid, kAps[i].bssid.data(), 6);
        req.ap[i].channel = static_cast<uint16_t>(kAps[i].channel);
    }
    return hex(reinterpret_cast<const uint8_t *>(&req), sizeof req);
}

// The driver's measurement j of AP i, as the report carries it: the raw
// rssi 60 - 4i - j less the offset of 100 in half dB, and the raw rtt
// 895 + 10i + j in units of 25 ns, halved above 925.
int16_t expected_rssi(int i, int j) { return static_cast<int16_t>((60 - 4 * i - j - 100) * 2); }
uint16_t expected_rtt(int i, int j)
{
    const unsigned q = 895 + 10 * i + j;
    return static_cast<uint16_t>(q > 925 ? q * 25 / 2 : q * 25);
}

// The scan data: three BSSs, each an address, an ESSID, a frequency and a
// quality event, in the 64-bit layout (8-byte event head, a pointer event's
// text from +16).
struct BssOut {
    std::array<uint8_t, 6> bssid;
    std::string ssid;
    int32_t freq;
    int8_t level;
};
const std::array<BssOut, 3> kBsses = {{
    {{0x02, 0x4e, 0x57, 0x00, 0x00, 0x01}, "norwix-drv-1", 2412, -41},
    {{0x02, 0x4e, 0x57, 0x00, 0x00, 0x06}, "norwix-drv-6", 2437, -56},
    {{0x02, 0x4e, 0x57, 0x00, 0x00, 0x0b}, "norwix-drv-11", 2462, -71},
}};

static_assert(sizeof(void *) == 8, "the expected stream is the 64-bit layout");

Bytes expected_scan_stream()
{
    Bytes s;
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&s[at], &v, 2); };
    auto event = [&](uint16_t len, uint16_t cmd) {
        const size_t at = s.size();
        s.resize(at + len, 0);
        put16(at, len);
        put16(at + 2, cmd);
        return at;
    };
    for (const BssOut &b : kBsses) {
        size_t at = event(24, SIOCGIWAP);
        put16(at + 8, 1); // ARPHRD_ETHER
        std::memcpy(&s[at + 10], b.bssid.data(), 6);
        at = event(static_cast<uint16_t>(16 + b.ssid.size()), SIOCGIWESSID);
        put16(at + 8, static_cast<uint16_t>(b.ssid.size()));
        put16(at + 10, 1);
        std::memcpy(&s[at + 16], b.ssid.data(), b.ssid.size());
        at = event(16, SIOCGIWFREQ);
        std::memcpy(&s[at + 8], &b.freq, 4);
        put16(at + 12, 6);
        at = event(12, IWEVQUAL);
        s[at + 9] = static_cast<uint8_t>(b.level);
        s[at + 11] = IW_QUAL_LEVEL_UPDATED | IW_QUAL_DBM | IW_QUAL_QUAL_INVALID | IW_QUAL_NOISE_INVALID;
    }
    return s;
}

// ---- Fixture ------------------------------------------------------------------------------

// The channel is opened once, through the service start, on norwix0.
class Channel : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(access(kParams, F_OK), 0) << "norwix_drv is not loaded (no " << kParams << ")";
        // Before the open, which asks the driver how it declares them.
        write_param("vendor_priv", gVendor ? "1" : "0");
        property_standin_set("wifi.interface", kIfName);
        korvi_conf.wlan_enable_1 = 1;
        ASSERT_EQ(korvi_iwss_wlan_init(), 0);
    }
    void TearDown() override { korvi_iwss_wlan_close(); }
};

class DriverBed : public ::testing::Test, public testing_support::LogCapture {
protected:
    void SetUp() override
    {
        write_param("meas_event", "success");
        write_param("event_delay_ms", gField ? "400" : "20");
        write_param("scan_ms", gField ? "1500" : "100");
        write_param("short_meas", gField ? "1" : "0");
        write_param("keep_length", gField ? "1" : "0");
        write_param("chatter_ms", gField ? "700" : "0");
        write_param("unmeasured", "0");
        write_param("innav_wait_ms", "0");
        write_param("other_tag", "0");
        korvi_conf.log_level = 4;
        korvi_conf.max_meas_per_ap = 5;
        korvi_conf.use_private_scan = 0;
        clear();
    }
    void TearDown() override
    {
        if (!HasFailure())
            return;
        const std::vector<std::string> lines = brief();
        constexpr size_t kTail = 60;
        const size_t from = lines.size() > kTail ? lines.size() - kTail : 0;
        std::fprintf(stderr, "  the last %zu of %zu log lines:\n", lines.size() - from, lines.size());
        for (size_t i = from; i < lines.size(); i++)
            std::fprintf(stderr, "  log: %s", lines[i].c_str());
    }
};

// ---- Ranging ------------------------------------------------------------------------------

struct RangingRow {
    const char *name;
    int count;         // APs given
    int maxMeasPerAp;  // host configuration
    int tag;           // as given; the low 16 bits travel
};

void PrintTo(const RangingRow &row, std::ostream *os) { *os << row.name; }

class Ranging : public DriverBed, public ::testing::WithParamInterface<RangingRow> {};

TEST_P(Ranging, ReportHoldsWhatTheDriverMeasured)
{
    const RangingRow &row = GetParam();
    if (gVendor && row.count >= 8 && row.maxMeasPerAp == 255)
        GTEST_SKIP() << "more than the 8188 bytes a vendor-style GET_MEASURE declares";
    korvi_conf.max_meas_per_ap = row.maxMeasPerAp;
    std::vector<uint8_t> bssids;
    std::vector<int> channels;
    for (int i = 0; i < row.count; i++) {
        bssids.insert(bssids.end(), kAps[i].bssid.begin(), kAps[i].bssid.end());
        channels.push_back(kAps[i].channel);
    }
    const int asked = std::min(row.count, 8);
    const int perAp = row.maxMeasPerAp & 0xFF;
    const uint16_t tag = static_cast<uint16_t>(row.tag);
    // The field driver leaves the last AP out and halves every third from the second.
    const int n = gField && asked >= 2 ? asked - 1 : asked;
    auto measOf = [&](int i) { return gField && i % 3 == 1 ? std::max(1, perAp / 2) : perAp; };

    StatsDelta delta;
    const uint64_t before = korvi_time_ms();
    rts_cts_scan_meas *report =
        timed(gRangingWaits, [&] { return wips_rts_cts_scan(row.tag, row.count, bssids.data(), channels.data()); });
    const uint64_t after = korvi_time_ms();
    ASSERT_NE(report, nullptr);

    EXPECT_EQ(read_param("last_request"), expected_request_hex(row.count, row.maxMeasPerAp, tag));
    EXPECT_EQ(delta("set_innav"), 1u);
    EXPECT_EQ(delta("events"), 1u);
    EXPECT_EQ(delta("get_measure"), 1u);
    EXPECT_EQ(count("WipsScan: too many BSSIDs to scan: 10, consider only 8\n"), row.count > 8 ? 1 : 0);

    const auto *base = reinterpret_cast<const uint8_t *>(report);
    const wlan_meas_hdr &h = report->hdr;
    EXPECT_EQ(h.rec_type, WLAN_MEAS_REC_TYPE);
    EXPECT_EQ(h.result_flag, 1u);
    EXPECT_EQ(h.meas_kind, static_cast<uint32_t>(WLAN_MEAS_KIND_RTS_CTS));
    ASSERT_EQ(h.num_aps, n);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(h.aps), base + 48);
    EXPECT_EQ(h.rtsctsTag, tag);

    const wlan_meas_sample *firstSample = reinterpret_cast<const wlan_meas_sample *>(base + 48 + 80 * n);
    const uint64_t timeUs = firstSample->time_us;
    EXPECT_GE(timeUs, before * 1000);
    EXPECT_LE(timeUs, after * 1000);
    const uint8_t zeros[56] = {};
    int samplesBefore = 0;
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE("AP " + std::to_string(i));
        const wlan_meas_ap &ap = h.aps[i];
        EXPECT_EQ(hex(ap.bssid, 6), hex(kAps[i].bssid.data(), 6));
        EXPECT_EQ(ap.channel, static_cast<uint8_t>(kAps[i].channel));
        ASSERT_EQ(ap.num_meas, measOf(i));
        EXPECT_EQ(ap.meas, firstSample + samplesBefore);
        samplesBefore += measOf(i);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(&ap) + 24, zeros, sizeof zeros), 0);
        for (int j = 0; j < measOf(i); j++) {
            const wlan_meas_sample &s = ap.meas[j];
            ASSERT_EQ(s.rssi, expected_rssi(i, j)) << "measurement " << j;
            ASSERT_EQ(s.rtt, expected_rtt(i, j)) << "measurement " << j;
            ASSERT_EQ(s.age, 0) << "measurement " << j;
            ASSERT_EQ(s.time_us, timeUs) << "measurement " << j;
        }
    }
    iwss_free_meas_result(report);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheDriver, Ranging,
    ::testing::Values(RangingRow{"one_ap", 1, 5, 0x1234}, RangingRow{"three_aps", 3, 5, 7},
                      RangingRow{"eight_aps", 8, 5, 0xFFFF},
                      RangingRow{"ten_aps_send_eight_and_the_tag_its_low_16_bits", 10, 3, 70000},
                      RangingRow{"eight_aps_of_255_measurements_the_largest_response", 8, 255, 1},
                      RangingRow{"max_meas_per_ap_300_asks_for_44", 2, 300, 2},
                      RangingRow{"one_ap_of_255_measurements", 1, 255, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// Replies whose every byte from a quarter of their size on is zero: no AP
// asked for (tag 0), or none of them measured (tag 0). They are valid, and
// give reports without APs.
struct EmptyRow {
    const char *name;
    int count;
    bool unmeasured;
};

void PrintTo(const EmptyRow &row, std::ostream *os) { *os << row.name; }

class EmptyReply : public DriverBed, public ::testing::WithParamInterface<EmptyRow> {};

TEST_P(EmptyReply, GivesAReportWithoutAps)
{
    const EmptyRow &row = GetParam();
    write_param("unmeasured", row.unmeasured ? "1" : "0");
    StatsDelta delta;
    rts_cts_scan_meas *report = timed(gRangingWaits, [&] {
        return wips_rts_cts_scan(0, row.count, kAps[0].bssid.data(), &kAps[0].channel);
    });
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->hdr.num_aps, 0);
    EXPECT_EQ(report->hdr.aps, nullptr);
    EXPECT_EQ(report->hdr.rtsctsTag, 0u);
    EXPECT_EQ(delta("get_measure"), 1u);
    // 20 bytes: 5 ints from a vendor-style driver, 20 bytes from the other.
    EXPECT_EQ(count(gVendor ? "readRtsCtsScanResults: the driver wrote back a length of 5: 20 bytes count\n"
                    : gField ? "readRtsCtsScanResults: the driver wrote back a length of 65534: 57204 bytes count\n"
                             : "readRtsCtsScanResults: the driver wrote back a length of 20: 20 bytes count\n"),
              1);
    iwss_free_meas_result(report);
}

INSTANTIATE_TEST_SUITE_P(ThroughTheDriver, EmptyReply,
                         ::testing::Values(EmptyRow{"no_ap_tag_0", 0, false},
                                           EmptyRow{"an_ap_with_zero_measurements_tag_0", 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The open asked the driver how it declares GET_MEASURE.
TEST_F(DriverBed, OpenLearnsHowTheDriverCountsTheLength)
{
    korvi_iwss_wlan_close();
    clear();
    ASSERT_EQ(korvi_iwss_wlan_init(), 0);
    EXPECT_EQ(count("WipsOpen: GET_MEASURE gets 2047 elements of 4 bytes\n"), gVendor ? 1 : 0);
}

struct FailureRow {
    const char *name;
    const char *measEvent;
    int maxMeasPerAp;
    uint32_t outLen;
    int result;
    const char *text; // what out holds; nullptr: an empty string and *outLen unchanged
    const char *waiterLog;
};

void PrintTo(const FailureRow &row, std::ostream *os) { *os << row.name; }

class RangingFailure : public DriverBed, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(RangingFailure, ReportsTheDriversOutcome)
{
    const FailureRow &row = GetParam();
    write_param("meas_event", row.measEvent);
    korvi_conf.max_meas_per_ap = row.maxMeasPerAp;
    const uint8_t *bssid = kAps[0].bssid.data();
    const int channel = kAps[0].channel;

    StatsDelta delta;
    std::vector<uint8_t> out(65534, 0xEE);
    uint32_t outLen = row.outLen;
    EXPECT_EQ(timed(gRangingWaits, [&] { return WipsScan(9, 1, bssid, &channel, out.data(), &outLen); }), row.result);
    if (row.text != nullptr) {
        EXPECT_STREQ(reinterpret_cast<const char *>(out.data()), row.text);
        EXPECT_EQ(outLen, std::strlen(row.text) + 1);
    } else {
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(outLen, row.outLen);
    }
    EXPECT_EQ(count(row.waiterLog), 1) << row.waiterLog;
    EXPECT_EQ(delta("get_measure"), 0u);

    // The report request fails the same way and gives no report.
    clear();
    EXPECT_EQ(timed(gRangingWaits, [&] { return wips_rts_cts_scan(9, 1, bssid, &channel); }), nullptr);
    EXPECT_EQ(count("WipsScan_native returned: " + std::to_string(row.result) + "\n"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheDriver, RangingFailure,
    ::testing::Values(
        FailureRow{"failed", "failed", 5, 65534, INNAV_MEAS_FAILED, "InNav measurements failed\n",
                   "Custom driver event:TAVO: OEM-DATA-REQ-FAILED\n"},
        FailureRow{"failed_cut_to_ten_bytes", "failed", 5, 10, INNAV_MEAS_FAILED, "InNav mea",
                   "waitForEvent: processNetlinkPacket returned INNAV_MEAS_FAILED: -201\n"},
        FailureRow{"invalid_mode", "invalid_mode", 5, 65534, INNAV_MEAS_INVALID_MODE,
                   "InNav measurements could not be completed because the driver is in AP|IBSS|BTAMP mode\n",
                   "Custom driver event:TAVO: OEM-DATA-REQ-INVALID-MODE\n"},
        // 256 measurements per AP go out as 0, which the driver refuses.
        FailureRow{"set_innav_refused", "success", 256, 65534, -1, nullptr,
                   "initiateRtsCtsScan: ioctl(SET_INNAV) returned 22\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The one real wait: with no event at all the waiter gives up when its
// readiness wait of 5 s finds nothing, or, when the driver talks of its
// own every 700 ms (field), at the measurement's bound of 12 s.
TEST_F(DriverBed, RangingTimesOutWhenTheDriverSendsNothing)
{
    write_param("meas_event", "none");
    StatsDelta delta;
    std::vector<uint8_t> out(65534, 0xEE);
    uint32_t outLen = 65534;
    const auto start = Clock::now();
    EXPECT_EQ(timed(gRangingWaits,
                    [&] { return WipsScan(3, 1, kAps[0].bssid.data(), &kAps[0].channel, out.data(), &outLen); }),
              -1);
    const long elapsed = ms_since(start);
    std::printf("time-out after %ld ms\n", elapsed);
    if (gField) {
        EXPECT_GE(elapsed, 12000);
        EXPECT_LT(elapsed, 13000);
        EXPECT_EQ(count("waitForEvent: no event 201 within 12000 ms, returning -1.\n"), 1);
        EXPECT_GE(count("unpackIWCustom: Skipping unknown event:RSSI-REPORT rssi=-58\n"), 10);
    } else {
        // Unrelated link messages restart the 5 s; a quiet guest has none.
        EXPECT_GE(elapsed, 5000);
        EXPECT_LT(elapsed, 10000);
        EXPECT_EQ(count("waitForEvent: select timed-out, returning -1.\n"), 1);
    }
    EXPECT_STREQ(reinterpret_cast<const char *>(out.data()), "BriselScan: waitForEvent() returned -1\n");
    EXPECT_EQ(outLen, 40u);
    EXPECT_EQ(delta("set_innav"), 1u);
    EXPECT_EQ(delta("events"), 0u);
    EXPECT_EQ(delta("get_measure"), 0u);
}

// A failure event left over from an earlier request is drained before the
// next request goes out, so it cannot end that request's wait.
TEST_F(DriverBed, RangingDrainsAnEarlierRequestsEvent)
{
    write_param("meas_event", "failed");
    write_param("event_delay_ms", "0");
    innav_req stale = one_ap_request();
    ASSERT_EQ(raw_ioctl(SET_INNAV, &stale, sizeof stale), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_param("meas_event", "success");
    write_param("event_delay_ms", gField ? "400" : "20");

    rts_cts_scan_meas *report =
        timed(gRangingWaits, [&] { return wips_rts_cts_scan(5, 1, kAps[0].bssid.data(), &kAps[0].channel); });
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->hdr.num_aps, 1);
    EXPECT_GE(count_prefix("flushEvents: flushed a packet of "), 1);
    EXPECT_EQ(count("Custom driver event:TAVO: OEM-DATA-REQ-FAILED\n"), 0);
    iwss_free_meas_result(report);
}

// A driver whose SET_INNAV waits for its firmware, interruptibly: a signal
// (here from a handler without SA_RESTART, 100 ms in) cuts it short with
// EINTR after the measurement has started. The library does not send it
// again: one measurement per request. Its late event is drained by the next
// request, which gets its own answer.
TEST_F(DriverBed, InterruptedSetInnavIsNotSentAgain)
{
    write_param("innav_wait_ms", "1000");
    StatsDelta delta;
    if (!gTakingSignals) {
        struct sigaction sa{};
        sa.sa_handler = count_signal;
        sigaction(SIGALRM, &sa, nullptr);
        const itimerval once{{0, 0}, {0, 100000}};
        setitimer(ITIMER_REAL, &once, nullptr);
    }
    std::vector<uint8_t> out(65534, 0xEE);
    uint32_t outLen = 65534;
    EXPECT_EQ(WipsScan(6, 1, kAps[0].bssid.data(), &kAps[0].channel, out.data(), &outLen), -1);
    write_param("innav_wait_ms", "0");
    EXPECT_EQ(count("initiateRtsCtsScan: ioctl(SET_INNAV) returned 4\n"), 1);
    EXPECT_EQ(delta("set_innav"), 1u);
    EXPECT_EQ(delta("set_innav_interrupted"), 1u);
    EXPECT_EQ(delta("get_measure"), 0u);

    std::this_thread::sleep_for(std::chrono::milliseconds(gField ? 600 : 200));
    rts_cts_scan_meas *report =
        timed(gRangingWaits, [&] { return wips_rts_cts_scan(7, 1, kAps[0].bssid.data(), &kAps[0].channel); });
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->hdr.rtsctsTag & 0xFFFF, 7u);
    EXPECT_EQ(delta("set_innav"), 2u);
    iwss_free_meas_result(report);
}

// A response that carries another request's tag (a driver still measuring
// hands out its previous one) is not delivered: -1, and no report.
TEST_F(DriverBed, ResponseOfAnotherRequestIsNotDelivered)
{
    write_param("other_tag", "1");
    StatsDelta delta;
    std::vector<uint8_t> out(65534, 0xEE);
    uint32_t outLen = 65534;
    EXPECT_EQ(timed(gRangingWaits,
                    [&] { return WipsScan(8, 1, kAps[0].bssid.data(), &kAps[0].channel, out.data(), &outLen); }),
              -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(outLen, 65534u);
    EXPECT_EQ(count("WipsScan: the response carries tag 9, not the request's 8: not delivered\n"), 1);
    EXPECT_EQ(delta("get_measure"), 1u);
    EXPECT_EQ(wips_rts_cts_scan(8, 1, kAps[0].bssid.data(), &kAps[0].channel), nullptr);
}

// ---- Wireless-extensions passive scan ------------------------------------------------------

struct ScanRow {
    const char *name;
    int usePrivateScan;
    const char *started;  // the counter of the request that must start the scan
    const char *bypassed; // the one that must not be used
    const char *flagsKey; // its u.data.flags as the driver saw them
    const char *issued;   // the library's detail message
};

void PrintTo(const ScanRow &row, std::ostream *os) { *os << row.name; }

class PassiveScan : public DriverBed, public ::testing::WithParamInterface<ScanRow> {};

TEST_P(PassiveScan, DeliversTheDriversScanData)
{
    const ScanRow &row = GetParam();
    korvi_conf.use_private_scan = row.usePrivateScan;
    StatsDelta delta;
    std::vector<uint8_t> dst(65534, 0xEE);
    uint32_t dstLen = static_cast<uint32_t>(dst.size());
    ASSERT_EQ(timed(gScanWaits, [&] { return WipsPassiveScan(dst.data(), &dstLen, 0); }), 0);
    // The field driver's other net_device ends scans of its own meanwhile.
    if (gField) {
        EXPECT_GE(count_prefix("unpackNetlinkMessage: ignoring the wireless event of interface "), 2);
    }

    const Bytes expected = expected_scan_stream();
    ASSERT_EQ(dstLen, expected.size());
    EXPECT_EQ(hex(dst.data(), dstLen), hex(expected.data(), expected.size()));
    EXPECT_EQ(delta(row.started), 1u);
    EXPECT_EQ(delta(row.bypassed), 0u);
    EXPECT_EQ(delta("cscan_refused"), 0u);
    EXPECT_EQ(stats()[row.flagsKey], static_cast<unsigned>(IW_SCAN_THIS_ESSID));
    if (!row.usePrivateScan) {
        EXPECT_EQ(stats()["siwscan_len"], static_cast<unsigned>(WIPS_SCAN_REQ_LEN));
    }
    EXPECT_EQ(count(row.issued), 1);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheDriver, PassiveScan,
    ::testing::Values(ScanRow{"private_scan_command", 1, "cscan", "siwscan", "cscan_flags",
                              "issueSIWPRIV: ioctl(SIOCSIWPRIV) for norwix0\n"},
                      ScanRow{"standard_scan_request", 0, "siwscan", "cscan", "siwscan_flags",
                              "issueSIWSCAN: ioctl(SIOCSIWSCAN) for norwix0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A scan that goes quiet for longer than a measurement may (a full-band
// scan of an associated radio does) still delivers its data.
TEST_F(DriverBed, PassiveScanOfSixQuietSecondsDeliversItsData)
{
    write_param("scan_ms", "6000");
    write_param("chatter_ms", "0");
    std::vector<uint8_t> dst(65534);
    uint32_t dstLen = static_cast<uint32_t>(dst.size());
    const auto start = Clock::now();
    ASSERT_EQ(timed(gScanWaits, [&] { return WipsPassiveScan(dst.data(), &dstLen, 0); }), 0);
    EXPECT_GE(ms_since(start), 6000);
    EXPECT_EQ(dstLen, expected_scan_stream().size());
    EXPECT_EQ(count("waitForEvent: select timed-out, returning -1.\n"), 0);
}

// A scan already running (EBUSY) is waited for, and its data delivered.
TEST_F(DriverBed, PassiveScanWaitsForTheScanAlreadyRunning)
{
    write_param("scan_ms", "400");
    StatsDelta delta;
    start_raw_scan();
    std::vector<uint8_t> dst(65534);
    uint32_t dstLen = static_cast<uint32_t>(dst.size());
    const auto start = Clock::now();
    ASSERT_EQ(timed(gScanWaits, [&] { return WipsPassiveScan(dst.data(), &dstLen, 0); }), 0);
    const long elapsed = ms_since(start);
    EXPECT_EQ(dstLen, expected_scan_stream().size());
    EXPECT_EQ(delta("scan_busy"), 1u);
    EXPECT_EQ(count("issueSIWSCAN: Ignoring EBUSY...\n"), 1);
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 3000);
}

// Read-only mode while the driver still scans: EAGAIN, sleeps of 0.5 s, then
// the data.
TEST_F(DriverBed, PassiveScanReadRetriesWhileTheDriverScans)
{
    write_param("scan_ms", "700");
    StatsDelta delta;
    start_raw_scan();
    std::vector<uint8_t> dst(65534);
    uint32_t dstLen = static_cast<uint32_t>(dst.size());
    const auto start = Clock::now();
    ASSERT_EQ(WipsPassiveScan(dst.data(), &dstLen, 1), 0);
    const long elapsed = ms_since(start);
    std::printf("read-only scan read after %ld ms\n", elapsed);
    EXPECT_EQ(dstLen, expected_scan_stream().size());
    EXPECT_GE(delta("giwscan_eagain"), 1u);
    EXPECT_LE(delta("giwscan_eagain"), 3u);
    EXPECT_GE(elapsed, 500);
    EXPECT_LT(elapsed, 3000);
}

// ---- The driver refuses what the library never sends ----------------------------------------

TEST_F(DriverBed, DriverChecksRequests)
{
    write_param("meas_event", "none");
    // Long enough that the read below comes while the measurement runs.
    write_param("event_delay_ms", "500");
    innav_req req = one_ap_request();
    EXPECT_EQ(raw_ioctl(SET_INNAV, &req, sizeof req - 1), EINVAL) << "69 bytes";
    innav_req bad = req;
    bad.numBSSIDs = 9;
    EXPECT_EQ(raw_ioctl(SET_INNAV, &bad, sizeof bad), EINVAL) << "9 APs";
    bad = req;
    bad.reserved_one = 0;
    EXPECT_EQ(raw_ioctl(SET_INNAV, &bad, sizeof bad), EINVAL) << "word at offset 2";
    bad = req;
    bad.ap[3].channel = 1;
    EXPECT_EQ(raw_ioctl(SET_INNAV, &bad, sizeof bad), EINVAL) << "an unused entry set";

    ASSERT_EQ(raw_ioctl(SET_INNAV, &req, sizeof req), 0);
    std::vector<uint8_t> rsp(65534);
    uint16_t length = 0;
    // Nothing to read while the measurement runs.
    EXPECT_EQ(raw_ioctl(GET_MEASURE, rsp.data(), 65534), EBUSY);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint16_t size = 20 + 8 + 2 * 28;
    // A vendor-style driver fills the kernel's buffer of its declared size,
    // whatever the caller's length, and counts ints.
    if (!gVendor) {
        EXPECT_EQ(raw_ioctl(GET_MEASURE, rsp.data(), size - 1), E2BIG);
    }
    EXPECT_EQ(raw_ioctl(GET_MEASURE, rsp.data(), 65534, 0, &length), 0);
    // The field driver writes no length back (keep_length).
    EXPECT_EQ(length, gField ? 65534 : gVendor ? size / 4 : size);

    uint8_t cmd[CSCAN_COMMAND_LEN + 1];
    std::memcpy(cmd, kCscan, sizeof kCscan);
    cmd[CSCAN_COMMAND_LEN] = 0;
    EXPECT_EQ(raw_ioctl(SIOCSIWPRIV, cmd, CSCAN_COMMAND_LEN - 1, 2), EINVAL) << "40 bytes";
    EXPECT_EQ(raw_ioctl(SIOCSIWPRIV, cmd, CSCAN_COMMAND_LEN + 1, 2), EINVAL) << "42 bytes";
    cmd[CSCAN_COMMAND_LEN - 1] = 0x00; // "P 0x82 0x00" instead of "P 0x82 0x82"
    EXPECT_EQ(raw_ioctl(SIOCSIWPRIV, cmd, CSCAN_COMMAND_LEN, 2), EINVAL) << "last byte";

    write_param("scan_ms", "400");
    start_raw_scan();
    EXPECT_EQ(raw_ioctl(SIOCGIWSCAN, rsp.data(), 65534), EAGAIN) << "while scanning";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(raw_ioctl(SIOCGIWSCAN, rsp.data(), 16), E2BIG);
    EXPECT_EQ(raw_ioctl(SIOCGIWSCAN, rsp.data(), 65534, 0, &length), 0);
    EXPECT_EQ(length, expected_scan_stream().size());
}

// ---- A host's descriptors ------------------------------------------------------------------

// Run with stdin closed and --hold-descriptors: the channel's ioctl socket
// is descriptor 0 and its route socket lies past FD_SETSIZE; every test
// above ran on them.
TEST(HostDescriptors, ChannelOnDescriptorZeroAndPastFdSetsize)
{
    if (gHeldUpTo < 0)
        GTEST_SKIP() << "run with --hold-descriptors N and stdin closed";
    auto socketAt = [](int fd) {
        char link[64] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        return readlink(path.c_str(), link, sizeof link - 1) > 0 && std::strncmp(link, "socket:", 7) == 0;
    };
    EXPECT_TRUE(socketAt(0)) << "descriptor 0 is not the channel's socket";
    EXPECT_GT(gHeldUpTo + 1, 1024);
    EXPECT_TRUE(socketAt(gHeldUpTo + 1)) << "descriptor " << gHeldUpTo + 1 << " is not the channel's socket";
}

} // namespace

// Start-mode scans on wlan0, timed: mac80211's own scan while associated,
// every band, through its wireless-extensions layer. One line per scan.
int scan_wlan0(int times)
{
    android_log_standin_set_stderr(0);
    property_standin_set("wifi.interface", "wlan0");
    korvi_conf.log_level = 4;
    if (WipsOpen() != 0) {
        std::fprintf(stderr, "cannot open the driver channel on wlan0\n");
        return 1;
    }
    testing_support::LogCapture log;
    int failures = 0;
    long longest = 0;
    for (int i = 0; i < times; i++) {
        log.clear();
        std::vector<uint8_t> dst(65534);
        uint32_t dstLen = static_cast<uint32_t>(dst.size());
        const double wall = static_cast<double>(korvi_time_ms()) / 1000.0; // as iw event -t stamps
        const auto start = Clock::now();
        const int r = WipsPassiveScan(dst.data(), &dstLen, 0);
        const long ms = ms_since(start);
        longest = std::max(longest, ms);
        const char *how = r == 0 ? "scan-complete event"
                          : log.count("waitForEvent: select timed-out, returning -1.\n") > 0 ? "5 s of silence"
                          : log.count_prefix("waitForEvent: no event 202 within") > 0        ? "the 15 s bound"
                                                                                             : "a failure";
        std::printf("wlan0 scan %d at %.3f: %d after %ld ms (%s), %u bytes\n", i + 1, wall, r, ms, how,
                    r == 0 ? dstLen : 0u);
        std::fflush(stdout);
        // An associated radio's scan outlasts 5 s of silence: it must still
        // end with its data, within the 15 s bound.
        failures += r != 0 || dstLen == 0 || ms >= 16000;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    WipsClose();
    std::printf("[ figures  ] %d wlan0 scans, %d with their data, the longest %ld ms (bound 15000 ms)\n", times,
                times - failures, longest);
    return failures == 0 ? 0 : 1;
}

// Leaves a measurement and a scan pending in the driver, for the unload
// check that follows in the guest script.
int leave_work_pending()
{
    write_param("meas_event", "success");
    write_param("event_delay_ms", "2000");
    write_param("scan_ms", "2000");
    innav_req req = one_ap_request();
    iw_scan_req scan;
    std::memset(&scan, 0, sizeof scan);
    if (raw_ioctl(SET_INNAV, &req, sizeof req) != 0 || raw_ioctl(SIOCSIWSCAN, &scan, sizeof scan) != 0) {
        std::fprintf(stderr, "cannot start a measurement and a scan on %s\n", kIfName);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--leave-work-pending") == 0)
        return leave_work_pending();
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--scan-wlan0") == 0) {
        if (argc == 4 && std::strcmp(argv[3], "--signals") == 0)
            take_signals();
        const int rc = scan_wlan0(std::atoi(argv[2]));
        std::printf("[ figures  ] %d signals taken\n", static_cast<int>(gSignalsTaken));
        return rc;
    }
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--field") == 0) {
            gField = true;
        } else if (std::strcmp(argv[i], "--vendor") == 0) {
            gVendor = true;
        } else if (std::strcmp(argv[i], "--signals") == 0) {
            take_signals();
        } else if (std::strcmp(argv[i], "--hold-descriptors") == 0 && i + 1 < argc) {
            // Held from 3 up: descriptor 0, closed by the caller, stays free
            // for the channel.
            const int n = std::atoi(argv[++i]);
            while (gHeldUpTo < n) {
                gHeldUpTo = fcntl(2, F_DUPFD_CLOEXEC, 3);
                if (gHeldUpTo < 0) {
                    std::perror("holding descriptors");
                    return 1;
                }
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Each failing test prints the log it captured; NORWIX_TESTBED_VERBOSE
    // shows every message as it is written.
    if (std::getenv("NORWIX_TESTBED_VERBOSE") == nullptr)
        android_log_standin_set_stderr(0);
    ::testing::AddGlobalTestEnvironment(new Channel);
    const int rc = RUN_ALL_TESTS();
    for (const WaitFigures *f : {&gRangingWaits, &gScanWaits})
        std::printf("[ figures  ] %d %s, the longest %ld ms (bound %ld ms)\n", f->requests, f->what, f->longest_ms,
                    f->bound_ms);
    std::printf("[ figures  ] %d signals taken\n", static_cast<int>(gSignalsTaken));
    // The service stop closed the channel: descriptor 0 with it.
    if (gHeldUpTo >= 0 && fcntl(0, F_GETFD) != -1) {
        std::printf("FAIL: descriptor 0 is still open after the service stop\n");
        return 1;
    }
    return rc;
}
