// The log-level gate, seen through messages of the record operations and the
// element scanner, and the ungated bridge log functions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge_log.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "unit_support.h"

namespace {

using unit::ExactBuffer;
using unit::LogCapture;
using unit::VirtualClock;

// ---- Things that log one message of each kind ----------------------------------

void close_with_no_active_record()
{
    // Puts the library in the state it is in after a close, whatever an earlier test left, so that
    // closing null logs the error instead of stopping the process.
    ptr_to_xchk = nullptr;
    iwss_bss_close_record(nullptr);
}

void close_an_empty_record()
{
    wlan_meas *record = unit::make_active_record();
    // Logs both the report, with a count of 0, and the warning, so two rows share this trigger and
    // each picks out its own text.
    iwss_bss_close_record(record);
    iwss_free_meas_result(record);
}

void insert_an_ap_too_old()
{
    // The second value is the monotonic time. An age of 60001 ms puts the sighting at 200000 -
    // 60001 = 139999 ms; with the 10000 ms limit added that is 149999, just short of the request
    // at 150000, so the AP is dropped. The logged delta is 139999 - 150000 = -10001.
    VirtualClock clock(1'700'000'000'000, 200'000);
    wlan_meas *record = unit::make_active_record();
    max_meas_age_sec_x = 10;
    wipsiw_scan_req_time = 150'000;
    const uint8_t bssid[6] = {};
    bss_info info{};
    iwss_bss_insert_record(record, bssid, nullptr, -100, 60'001, &info);
    // The limit and the request time are globals of the library; left set, they would filter
    // inserts in later tests.
    max_meas_age_sec_x = 0;
    wipsiw_scan_req_time = 0;
    // The record was not closed and is still the active one, so the pointer must go before the
    // memory does.
    ptr_to_xchk = nullptr;
    iwss_free_meas_result(record);
}

void scan(const char *hex)
{
    const ExactBuffer list(unit::hex(hex));
    bss_info info{};
    int age = -1;
    print_and_scan_ies(list.data(), list.size(), &info, &age);
}

// from_level is the lowest log_level that lets the message through, and prio is the Android
// priority it carries. The two are independent: the report and the details all have priority 3 but
// start at levels 3 and 4.
struct GateRow {
    const char *name;
    int from_level;
    int prio;
    const char *tag;
    const char *text;
    std::function<void()> trigger;
};

void PrintTo(const GateRow &row, std::ostream *os) { *os << row.name; }

class LogGateTest : public ::testing::TestWithParam<GateRow> {
  protected:
    void TearDown() override { korvi_standin_reset_conf(); }
    LogCapture log_;
};

TEST_P(LogGateTest, WrittenFromItsLevelUpWithItsPriority)
{
    const GateRow &row = GetParam();
    korvi_standin_reset_conf();
    // One process, the level changed between messages: it is read anew each time.
    for (int level : {0, 1, 2, 3, 4, 3, 2, 1, 0}) {
        SCOPED_TRACE("log_level " + std::to_string(level));
        korvi_conf.log_level = level;
        // Drops the lines of the previous level, which would otherwise be counted again.
        log_.clear();
        row.trigger();
        std::vector<unit::LogLine> found;
        // A trigger may log other messages too, so just those with exactly this text count, a
        // final newline included.
        for (const unit::LogLine &l : log_.lines())
            if (l.text == row.text)
                found.push_back(l);
        // For from_level 3 the nine rounds expect 0, 0, 0, 1, 1, 1, 0, 0, 0 matches. The way back
        // down shows that the gate closes again.
        ASSERT_EQ(found.size(), level >= row.from_level ? 1u : 0u);
        if (!found.empty()) {
            EXPECT_EQ(found[0].prio, row.prio);
            EXPECT_EQ(found[0].tag, row.tag);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogGateTest,
    ::testing::Values(GateRow{"ErrorOfTheRecord", 1, 6, "Norwix", "Closed record already", close_with_no_active_record},
                      GateRow{"ErrorOfTheElementScanner", 1, 6, "OSAL",
                              "Found CELL_POWER_INFO_IE 06 00 40 96 00 ec 00",
                              [] { scan("96 06 00409600 ec 00"); }}, // cell power -20 dBm
                      GateRow{"Warning", 2, 5, "Norwix", "Closing Record\n", close_an_empty_record},
                      GateRow{"Report", 3, 3, "Norwix", "********* Reporting 0 PASSIVE SCAN Results *********",
                              close_an_empty_record},
                      GateRow{"DetailOfTheRecord", 4, 3, "Norwix",
                              "IWSS: Filtered out AP 0 age 60001 msec older than 10000 msecs (delta -10001 ms)\n",
                              insert_an_ap_too_old},
                      GateRow{"DetailOfTheElementScanner", 4, 3, "OSAL", "Found MSAP ENABLED AP",
                              [] { scan("dd 0a 004096 18 a5 78563412 5b"); }}), // vendor: MSAP
    [](const ::testing::TestParamInfo<GateRow> &info) { return std::string(info.param.name); });

// ---- Bridge log functions -------------------------------------------------------

class BridgeLogTest : public ::testing::TestWithParam<int> {
  protected:
    void TearDown() override { korvi_standin_reset_conf(); }
    LogCapture log_;
};

TEST_P(BridgeLogTest, WritesOneInfoMessageAtEveryLevelAndReturnsTheValue)
{
    // Level 0 silences the gated messages, yet the same four lines are expected there as at level
    // 4.
    korvi_conf.log_level = GetParam();
    const char *name = "tavo";

    EXPECT_EQ(yelpD("%d", -5), -5);
    EXPECT_EQ(yelpX("%x", 255), 255);
    // Both sides are char pointers, so this compares addresses: the very pointer passed in must
    // come back.
    EXPECT_EQ(yelpS("%s", name), name);
    // The text around the conversion changes the message but not the returned value.
    EXPECT_EQ(yelpD("count %d\n", 7), 7);

    // The full list is compared, so each call must have written exactly one message, in call
    // order.
    EXPECT_EQ(log_.brief(), (std::vector<std::string>{"I/wipsjni: -5", "I/wipsjni: ff", "I/wipsjni: tavo",
                                                      "I/wipsjni: count 7\n"}));
}

INSTANTIATE_TEST_SUITE_P(Levels, BridgeLogTest, ::testing::Values(0, 1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ within the suite; level 3 becomes Level3.
                             return "Level" + std::to_string(info.param);
                         });

} // namespace
