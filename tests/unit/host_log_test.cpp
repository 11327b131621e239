// A host that brings its own Android log: this executable defines
// __android_log_print itself, which takes the place of the stand-in's for
// the whole process. Every message of the library must reach it, gated ones
// included, with its priority, tag and text.
#include <gtest/gtest.h>

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_log.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "unit_support.h"

namespace {

// Guards host_log, which the log function appends to and take_host_log empties. A library message
// may be written from a thread other than the test's, so both take this lock.
std::mutex host_log_mutex;
std::vector<std::string> host_log; // "E/Norwix: Closed record already", text as formatted

} // namespace

// Has to stand outside the unnamed namespace and have C linkage. Inside the namespace its linkage
// would be internal, and the library's calls would not resolve to it.
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    // A text of more than 1023 characters is cut, as vsnprintf keeps the last byte for the
    // terminator.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(host_log_mutex);
    // A newline at the end of the message is kept, so the expected lines of some rows end in \n.
    host_log.push_back(std::string(1, unit::prio_letter(prio)) + "/" + tag + ": " + text);
    return 1;
}

namespace {

// Swapping with an empty vector hands over the lines and clears the log in one step under the
// lock, so a second call returns just what was logged in between.
std::vector<std::string> take_host_log()
{
    std::lock_guard<std::mutex> lock(host_log_mutex);
    std::vector<std::string> lines;
    lines.swap(host_log);
    return lines;
}

// The descriptor and the age are thrown away, since these rows look at the messages alone.
void scan(const char *hex)
{
    const unit::ExactBuffer list(unit::hex(hex));
    bss_info info{};
    int age = -1;
    print_and_scan_ies(list.data(), list.size(), &info, &age);
}

struct HostLogRow {
    const char *name;
    std::function<void()> trigger;
    std::vector<std::string> lines;
};

// googletest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const HostLogRow &row, std::ostream *os) { *os << row.name; }

class HostLogTest : public ::testing::TestWithParam<HostLogRow> {
  protected:
    void SetUp() override
    {
        korvi_standin_reset_conf();
        korvi_conf.log_level = 4;
        // The log belongs to the whole process, so lines left by an earlier test or by the set-up
        // are dropped before the trigger runs.
        take_host_log();
    }
    void TearDown() override
    {
        ptr_to_xchk = nullptr;
        korvi_standin_reset_conf();
    }
};

TEST_P(HostLogTest, EveryMessageReachesTheHostsOwnLogFunction)
{
    GetParam().trigger();
    // Compares the whole list, so an additional, missing or reordered message fails the row.
    EXPECT_EQ(take_host_log(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HostLogTest,
    ::testing::Values(
        HostLogRow{"ErrorOfTheRecord",
                   [] {
                       // With no active record a null argument reaches the message; while a record
                       // is active, a different pointer would stop the process.
                       ptr_to_xchk = nullptr;
                       iwss_bss_reset_records(nullptr);
                   },
                   {"E/Norwix: Closed record already"}},
        HostLogRow{"ReportAndWarningOfTheClose",
                   [] {
                       wlan_meas *record = unit::make_active_record();
                       const uint8_t bssid[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
                       bss_info info{};
                       info.channel = 6;
                       iwss_bss_insert_record(record, bssid, nullptr, -150, 250, &info);
                       // Must come before the release, because the close still reads the entries
                       // for its report and makes the record inactive.
                       iwss_bss_close_record(record);
                       iwss_free_meas_result(record);
                   },
                   {"D/Norwix: ********* Reporting 1 PASSIVE SCAN Results *********",
                    "D/Norwix: iwss_bss_close_record, BSSID[0]: MacId: 0:1a:2b:3c:4d:5e, RSSI = -150, age = 250 ms, "
                    "channel = 6",
                    "W/Norwix: Closing Record\n"}},
        HostLogRow{"DetailOfTheRecord",
                   [] {
                       wlan_meas *record = unit::make_active_record();
                       const uint8_t bssid[6] = {};
                       bss_info info{};
                       // The <= makes one insert more than the record holds, and just that last
                       // one logs. Age -1 means unknown, which keeps the age filter out of it.
                       for (int i = 0; i <= NUM_MAX_BSSIDS; i++)
                           iwss_bss_insert_record(record, bssid, nullptr, -100, -1, &info);
                       // This record is never closed, so the active pointer is cleared by hand
                       // before the memory it points to is released.
                       ptr_to_xchk = nullptr;
                       iwss_free_meas_result(record);
                   },
                   {"D/Norwix: IWSS: exceeds maxium measurement of NUM_MAX_BSSIDS, disgard\n"}},
        HostLogRow{"ErrorAndDetailOfTheElementScanner",
                   [] {
                       // The elements are walked in list order, so the cell power line is expected
                       // ahead of the MSAP line.
                       scan("96 06 00409600 ec 00"              // cell power: -20 dBm
                            "dd 0a 004096 18 a5 78563412 5b"); // vendor: MSAP
                   },
                   {"E/OSAL: Found CELL_POWER_INFO_IE 06 00 40 96 00 ec 00", "D/OSAL: Found MSAP ENABLED AP"}},
        HostLogRow{"BridgeLog", [] { yelpD("value %d\n", -5); }, {"I/wipsjni: value -5\n"}}),
    [](const ::testing::TestParamInfo<HostLogRow> &info) { return std::string(info.param.name); });

} // namespace
