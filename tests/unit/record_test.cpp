// The measurement record operations (reset, insert, close) on an active
// record made by hand the way the passive scan request makes it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "nl80211_scan.h"
#include "norwix.h"
#include "unit_support.h"

namespace {

using unit::LogCapture;
using unit::VirtualClock;

constexpr uint64_t kWallMs = 1'700'000'000'000;
constexpr uint64_t kMonotonicMs = 200'000;

// A BSS descriptor as the BSS parser leaves it: cleared, cell power 127.
bss_info make_info(uint8_t channel, uint8_t ssid_len)
{
    bss_info info;
    std::memset(&info, 0, sizeof info);
    info.cell_power_limit = 127;
    info.channel = channel;
    info.ssid_len = ssid_len;
    return info;
}

class RecordTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        korvi_standin_reset_conf();
        korvi_conf.log_level = 4;
        max_meas_age_sec_x = 0;
        wipsiw_scan_req_time = 0;
        record_ = unit::make_active_record();
        ASSERT_NE(record_, nullptr);
    }
    void TearDown() override
    {
        ptr_to_xchk = nullptr;
        iwss_free_meas_result(record_);
        max_meas_age_sec_x = 0;
        wipsiw_scan_req_time = 0;
        korvi_standin_reset_conf();
    }

    // Inserts an AP whose bssid ends in tag, on channel tag, with SSID "ap<tag>".
    void insert_ap(uint8_t tag, int rssi, int age)
    {
        const uint8_t bssid[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, tag};
        const std::string ssid = "ap" + std::to_string(tag);
        const bss_info info = make_info(tag, static_cast<uint8_t>(ssid.size()));
        iwss_bss_insert_record(record_, bssid, reinterpret_cast<const uint8_t *>(ssid.data()), rssi, age, &info);
    }

    std::vector<uint8_t> bytes() const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(record_);
        return {p, p + sizeof *record_};
    }

    LogCapture log_;
    VirtualClock clock_{kWallMs, kMonotonicMs};
    wlan_meas *record_ = nullptr;
};

// ---- Insert -----------------------------------------------------------------

TEST_F(RecordTest, InsertFillsTheNextEntryAndItsSample)
{
    // Mark the first entry so that bytes the insert must leave alone show.
    std::memset(&record_->ap[0], 0xAA, sizeof record_->ap[0]);

    bss_info info = make_info(6, 4);
    std::memset(info.bssid, 0xEE, sizeof info.bssid);
    std::memset(info.ssid, 0xEE, sizeof info.ssid);
    info.wpa_or_open = 1;
    info.msap_enabled = 1;
    info.msap_byte0 = 0x11;
    info.msap_byte5 = 0x55;
    info.msap_word = 0xA1B2C3D4;
    info.cell_power_limit = -20;
    const uint8_t bssid[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const uint8_t ssid[4] = {'t', 'a', 'v', 'o'};
    const int rssi = 0x3ABCFF6A; // low 16 bits: -150, i.e. -75 dBm

    iwss_bss_insert_record(record_, bssid, ssid, rssi, 250, &info);

    ASSERT_EQ(record_->hdr.num_aps, 1);
    const auto *entry = reinterpret_cast<const uint8_t *>(record_) + 48;
    const wlan_meas_ap &ap = record_->ap[0];
    EXPECT_EQ(0, std::memcmp(ap.bssid, bssid, 6));
    EXPECT_EQ(ap.channel, 6);
    EXPECT_EQ(ap.num_meas, 1);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(ap.meas), reinterpret_cast<const uint8_t *>(record_) + 4048);
    EXPECT_EQ(ap.msap_enabled, 1);
    EXPECT_EQ(ap.wpa_or_open, 1);
    EXPECT_EQ(ap.msap_byte0, 0x11);
    EXPECT_EQ(ap.msap_byte5, 0x55);
    EXPECT_EQ(ap.msap_word, 0xA1B2C3D4u);
    EXPECT_EQ(ap.ssid_len, 4);
    EXPECT_EQ(0, std::memcmp(ap.ssid, ssid, 4));
    // Untouched: the gaps, the SSID bytes past its length and offset 66,
    // where the descriptor's cell_power_limit sits.
    for (int off : {7, 8, 9, 11, 12, 13, 14, 15})
        EXPECT_EQ(entry[off], 0xAA) << "entry byte " << off;
    for (int off = 33 + 4; off < 80; off++)
        EXPECT_EQ(entry[off], 0xAA) << "entry byte " << off;

    const wlan_meas_sample &s = record_->sample[0];
    EXPECT_EQ(s.rssi, -150);
    EXPECT_EQ(s.age, 250);
    EXPECT_EQ(s.time_us, (kWallMs - 250) * 1000);
    EXPECT_EQ(s.rtt, 0);
}

TEST_F(RecordTest, EachEntryPointsToTheSampleOfItsIndex)
{
    for (uint8_t i = 0; i < 3; i++)
        insert_ap(i, -100, -1);
    ASSERT_EQ(record_->hdr.num_aps, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(record_->ap[i].meas),
                  reinterpret_cast<const uint8_t *>(record_) + 4048 + 24 * i);
        EXPECT_EQ(record_->ap[i].bssid[5], i);
    }
}

TEST_F(RecordTest, InsertTakesANullSsidWhenItsLengthIsZero)
{
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    const bss_info info = make_info(1, 0);
    iwss_bss_insert_record(record_, bssid, nullptr, -80, -1, &info);
    ASSERT_EQ(record_->hdr.num_aps, 1);
    EXPECT_EQ(record_->ap[0].ssid_len, 0);
}

// The entry holds 32 SSID bytes; a longer length in the descriptor must not
// spill into the rest of the record.
TEST_F(RecordTest, InsertCopiesAtMost32SsidBytes)
{
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    const unit::ExactBuffer ssid(std::vector<uint8_t>(40, 'S'));
    const bss_info info = make_info(1, 40);
    iwss_bss_insert_record(record_, bssid, ssid.data(), -80, -1, &info);

    ASSERT_EQ(record_->hdr.num_aps, 1);
    EXPECT_EQ(record_->ap[0].ssid_len, 32);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record_->ap[0].ssid), 32), std::string(32, 'S'));
    const auto *entry = reinterpret_cast<const uint8_t *>(&record_->ap[0]);
    for (int off = 65; off < 80 + 80; off++) // the rest of entry 0, and entry 1
        EXPECT_EQ(entry[off], 0) << "byte " << off << " of the entries";
}

TEST_F(RecordTest, TheFiftyFirstApIsDropped)
{
    for (uint8_t i = 0; i < 50; i++)
        insert_ap(i, -2 * i, i);
    ASSERT_EQ(record_->hdr.num_aps, 50);
    const wlan_meas_ap entry49 = record_->ap[49];
    const wlan_meas_sample sample49 = record_->sample[49];
    log_.clear();

    insert_ap(200, -10, 7);

    EXPECT_EQ(record_->hdr.num_aps, 50);
    EXPECT_EQ(0, std::memcmp(&record_->ap[49], &entry49, sizeof entry49));
    EXPECT_EQ(0, std::memcmp(&record_->sample[49], &sample49, sizeof sample49));
    EXPECT_EQ(log_.brief(),
              std::vector<std::string>{"D/Norwix: IWSS: exceeds maxium measurement of NUM_MAX_BSSIDS, disgard\n"});
}

// ---- Age filter -------------------------------------------------------------

struct AgeRow {
    const char *name;
    int max_meas_age_sec;
    uint64_t scan_req_time;
    uint64_t monotonic_now;
    int age;
    bool kept;
};

void PrintTo(const AgeRow &row, std::ostream *os) { *os << row.name; }

class AgeFilterTest : public RecordTest, public ::testing::WithParamInterface<AgeRow> {};

TEST_P(AgeFilterTest, KeepsOrDropsBySightingTimePlusLimit)
{
    const AgeRow &row = GetParam();
    max_meas_age_sec_x = row.max_meas_age_sec;
    wipsiw_scan_req_time = row.scan_req_time;
    clock_.set_monotonic(row.monotonic_now);

    insert_ap(1, -100, row.age);

    EXPECT_EQ(record_->hdr.num_aps, row.kept ? 1 : 0);
    if (!row.kept) {
        const wlan_meas_ap untouched{};
        EXPECT_EQ(0, std::memcmp(&record_->ap[0], &untouched, sizeof untouched));
    }
}

// Monotonic now 200000 ms and the trigger at 150000 ms unless a row says
// otherwise; with a 10 s limit the oldest sighting kept is at 140000 ms.
INSTANTIATE_TEST_SUITE_P(
    Rows, AgeFilterTest,
    ::testing::Values(AgeRow{"SightingPlusLimitEqualsRequestTime", 10, 150'000, 200'000, 60'000, true},
                      AgeRow{"OneMillisecondOlder", 10, 150'000, 200'000, 60'001, false},
                      AgeRow{"SeenAfterTheRequest", 10, 150'000, 200'000, 100, true},
                      AgeRow{"LimitZeroTurnsTheFilterOff", 0, 150'000, 200'000, 60'001, true},
                      // seen at 100001 ms, long before the trigger, but the age is unknown
                      AgeRow{"UnknownAgeIsNeverFiltered", 10, 150'000, 100'000, -1, true},
                      AgeRow{"NoTriggerSentYet", 10, 0, 200'000, 199'999, true},
                      // 4294968 s * 1000 wraps to 704 ms in 32 bits
                      AgeRow{"LimitIsA32BitProduct", 4'294'968, 150'000, 200'000, 50'705, false},
                      // 20 s after boot, an AP seen 30 s ago was seen before boot: far
                      // older than the limit, not wrapped around into the future (an
                      // unsigned sighting time plus the 5 s limit stays near 2^64)
                      AgeRow{"SightingBeforeBoot", 5, 19'000, 20'000, 30'000, false},
                      AgeRow{"YoungSightingJustAfterBoot", 10, 19'000, 20'000, 11'000, true}),
    [](const ::testing::TestParamInfo<AgeRow> &info) { return std::string(info.param.name); });

TEST_F(RecordTest, AFilteredApIsLoggedWithItsIndexAgeLimitAndDelta)
{
    max_meas_age_sec_x = 10;
    wipsiw_scan_req_time = 150'000;
    insert_ap(1, -100, 10);
    insert_ap(2, -100, -1);
    log_.clear();

    insert_ap(3, -100, 60'001); // seen at 139999 ms: 10001 ms before the trigger

    EXPECT_EQ(record_->hdr.num_aps, 2);
    EXPECT_EQ(log_.brief(), std::vector<std::string>{"D/Norwix: IWSS: Filtered out AP 2 age 60001 msec older than "
                                                     "10000 msecs (delta -10001 ms)\n"});
}

// ---- Time stamps --------------------------------------------------------------

struct StampRow {
    const char *name;
    int age;
    uint64_t time_us;
};

void PrintTo(const StampRow &row, std::ostream *os) { *os << row.name; }

class TimeStampTest : public RecordTest, public ::testing::WithParamInterface<StampRow> {};

TEST_P(TimeStampTest, SightingTimeOnTheWallClockInMicroseconds)
{
    clock_.set_monotonic(5); // the stamp must not come from this clock
    insert_ap(1, -100, GetParam().age);
    ASSERT_EQ(record_->hdr.num_aps, 1);
    EXPECT_EQ(record_->sample[0].age, GetParam().age);
    EXPECT_EQ(record_->sample[0].time_us, GetParam().time_us);
}

INSTANTIATE_TEST_SUITE_P(Rows, TimeStampTest,
                         ::testing::Values(StampRow{"AgeIsSubtracted", 250, (kWallMs - 250) * 1000},
                                           StampRow{"AgeZero", 0, kWallMs * 1000},
                                           StampRow{"UnknownAgeGivesTheInsertTime", -1, kWallMs * 1000},
                                           StampRow{"OtherNegativeAgeIsSubtractedToo", -5, (kWallMs + 5) * 1000},
                                           StampRow{"LongAge", 3'600'000, (kWallMs - 3'600'000) * 1000}),
                         [](const ::testing::TestParamInfo<StampRow> &info) { return std::string(info.param.name); });

// A wall clock not yet set after boot can be behind an AP's age: the stamp
// wraps modulo 2^64, as the record has always had it, and a build with the
// integer-overflow sanitizer (Android.bp's) must not stop there.
TEST_F(RecordTest, WallClockBehindTheAgeWrapsTheStamp)
{
    clock_.set_wall(1000);
    insert_ap(1, -100, 5000);
    ASSERT_EQ(record_->hdr.num_aps, 1);
    EXPECT_EQ(record_->sample[0].time_us, (uint64_t{1000} - 5000) * 1000);
}

// ---- Reset --------------------------------------------------------------------

TEST_F(RecordTest, ResetEmptiesTheRecordButKeepsItsBytes)
{
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    const char longer[] = "LongerName";
    const bss_info long_info = make_info(3, 10);
    iwss_bss_insert_record(record_, bssid, reinterpret_cast<const uint8_t *>(longer), -100, 40, &long_info);
    std::vector<uint8_t> before = bytes();

    iwss_bss_reset_records(record_);

    EXPECT_EQ(record_->hdr.num_aps, 0);
    EXPECT_EQ(ptr_to_xchk, record_);
    before[24] = before[25] = 0; // num_aps is all that changes
    EXPECT_EQ(bytes(), before);

    const bss_info short_info = make_info(4, 2);
    iwss_bss_insert_record(record_, bssid, reinterpret_cast<const uint8_t *>("ab"), -90, 10, &short_info);
    ASSERT_EQ(record_->hdr.num_aps, 1);
    EXPECT_EQ(record_->ap[0].ssid_len, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record_->ap[0].ssid), 10), "abngerName");
}

// ---- Close --------------------------------------------------------------------

TEST_F(RecordTest, CloseMarksTheRecordReportsItsApsAndMakesItInactive)
{
    korvi_conf.log_level = 3;
    const uint8_t bssid0[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const uint8_t bssid1[6] = {0xf0, 0x0d, 0xca, 0xfe, 0x01, 0x02};
    const bss_info info0 = make_info(6, 0);
    const bss_info info1 = make_info(11, 0);
    iwss_bss_insert_record(record_, bssid0, nullptr, -150, 250, &info0);
    iwss_bss_insert_record(record_, bssid1, nullptr, -90, -1, &info1);
    log_.clear();

    iwss_bss_close_record(record_);

    EXPECT_EQ(record_->hdr.result_flag, 1u);
    EXPECT_EQ(record_->hdr.num_aps, 2);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(log_.brief(), (std::vector<std::string>{
                                "D/Norwix: ********* Reporting 2 PASSIVE SCAN Results *********",
                                "D/Norwix: iwss_bss_close_record, BSSID[0]: MacId: 0:1a:2b:3c:4d:5e, RSSI = -150, "
                                "age = 250 ms, channel = 6",
                                "D/Norwix: iwss_bss_close_record, BSSID[1]: MacId: f0:d:ca:fe:1:2, RSSI = -90, "
                                "age = -1 ms, channel = 11",
                                "W/Norwix: Closing Record\n",
                            }));
}

TEST_F(RecordTest, ClosingAnEmptyRecordLeavesResultFlagZero)
{
    iwss_bss_close_record(record_);

    EXPECT_EQ(record_->hdr.result_flag, 0u);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(log_.brief(), (std::vector<std::string>{
                                "D/Norwix: ********* Reporting 0 PASSIVE SCAN Results *********",
                                "W/Norwix: Closing Record\n",
                            }));
}

TEST_F(RecordTest, ACloseOrResetAfterCloseOnlyLogs)
{
    insert_ap(1, -100, 20);
    iwss_bss_close_record(record_);
    const std::vector<uint8_t> closed = bytes();

    const std::vector<std::pair<const char *, std::function<void()>>> after_close = {
        {"second close", [&] { iwss_bss_close_record(record_); }},
        {"reset", [&] { iwss_bss_reset_records(record_); }},
    };
    for (const auto &[what, op] : after_close) {
        SCOPED_TRACE(what);
        log_.clear();
        op();
        EXPECT_EQ(log_.brief(), std::vector<std::string>{"E/Norwix: Closed record already"});
        EXPECT_EQ(bytes(), closed);
        EXPECT_EQ(ptr_to_xchk, nullptr);
    }
}

// A waiter on another thread, as the passive scan request waits for its record:
// it keeps looking at ptr_to_xchk until the close makes the record inactive.
// The close is the only way out of its loop, so a close that did not clear the
// pointer would hang the test (ctest's time-out) rather than pass. The
// library's pointer is a plain exported variable that the request reads under
// the library's own mutex; from outside, an atomic view is the closest a test
// gets (a thread sanitizer reports that pair of accesses).
class CloseWakesTest : public RecordTest, public ::testing::WithParamInterface<int> {};

TEST_P(CloseWakesTest, AWaiterOnAnotherThreadSeesTheRecordInactive)
{
    const int aps = GetParam();
    for (int i = 0; i < aps; i++)
        insert_ap(static_cast<uint8_t>(i), -100, 10);

    std::promise<void> waiting;
    std::future<wlan_meas *> released = std::async(std::launch::async, [&] {
        // The compilers' atomic load: libc++ 14 has no std::atomic_ref.
        const auto active = [] { return __atomic_load_n(&ptr_to_xchk, __ATOMIC_ACQUIRE); };
        wlan_meas *const mine = active();
        waiting.set_value();
        while (active() == mine)
            std::this_thread::yield();
        return mine;
    });
    waiting.get_future().wait();

    iwss_bss_close_record(record_);

    EXPECT_EQ(released.get(), record_);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(record_->hdr.result_flag, aps > 0 ? 1u : 0u);
    EXPECT_EQ(record_->hdr.num_aps, aps);
}

INSTANTIATE_TEST_SUITE_P(Rows, CloseWakesTest, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == 0 ? std::string("EmptyRecord") : std::string("RecordWithAps");
                         });

// ---- Release ------------------------------------------------------------------

TEST(FreeMeasResult, ReleasesTheWholeRecordInOneCall)
{
    const long live = korvi_standin_live_blocks();
    wlan_meas *record = unit::make_active_record();
    ASSERT_NE(record, nullptr);
    ptr_to_xchk = nullptr;
    EXPECT_EQ(korvi_standin_live_blocks(), live + 1);
    iwss_free_meas_result(record);
    EXPECT_EQ(korvi_standin_live_blocks(), live);
}

// ---- The wrong record stops the process ----------------------------------------

// The library is built with NDEBUG in release builds, so this holds only if
// the check does not rest on assert().
using RecordDeathTest = RecordTest;

TEST_F(RecordDeathTest, AnyRecordButTheActiveOneStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static wlan_meas other;
    const uint8_t bssid[6] = {};
    const bss_info info = make_info(1, 0);
    struct Row {
        const char *case_name;
        const char *operation;
        std::function<void()> call;
    };
    const std::vector<Row> rows = {
        {"insert of another record", "iwss_bss_insert_record",
         [&] { iwss_bss_insert_record(&other, bssid, nullptr, -100, -1, &info); }},
        {"insert of null while a record is active", "iwss_bss_insert_record",
         [&] { iwss_bss_insert_record(nullptr, bssid, nullptr, -100, -1, &info); }},
        {"insert while no record is active", "iwss_bss_insert_record",
         [&] {
             ptr_to_xchk = nullptr;
             iwss_bss_insert_record(record_, bssid, nullptr, -100, -1, &info);
         }},
        {"insert of null while no record is active", "iwss_bss_insert_record",
         [&] {
             ptr_to_xchk = nullptr;
             iwss_bss_insert_record(nullptr, bssid, nullptr, -100, -1, &info);
         }},
        {"reset of another record", "iwss_bss_reset_records", [&] { iwss_bss_reset_records(&other); }},
        {"close of another record", "iwss_bss_close_record", [&] { iwss_bss_close_record(&other); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.case_name);
        const std::string message =
            std::string("src/norwix.*") + row.operation + ".*p_wlan_meas == ptr_to_xchk";
        EXPECT_EXIT(row.call(), ::testing::KilledBySignal(SIGABRT), message);
    }
}

} // namespace
