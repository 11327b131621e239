// The platform stand-ins as a person or a test uses them: the property file,
// the log's stderr lines, and the host OS-API library's configuration,
// allocator and clocks.
#include <gtest/gtest.h>

#include <cutils/properties.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "norwix.h"
#include "unit_support.h"

namespace {

using unit::LogCapture;
using unit::VirtualClock;

// A text file under the temporary directory, removed with the object.
class TempFile {
  public:
    explicit TempFile(const std::string &contents)
    {
        const char *dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/norwix-unit-XXXXXX";
        // mkstemp replaces the six X characters in place, so path_ holds the real file name from
        // here on. That is why it gets the writable path_.data() and not a copy.
        const int fd = mkstemp(path_.data());
        if (fd >= 0) {
            const ssize_t n = write(fd, contents.data(), contents.size());
            (void)n;
            close(fd);
        }
    }
    // The file lives only as long as the object, so a TempFile has to stay in scope until whatever
    // reads path() has finished.
    ~TempFile() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// ---- Properties --------------------------------------------------------------------

const std::string kLongValue = std::string(90, 'v') + "XYZ"; // 93 bytes

class PropertyFileTest : public ::testing::Test {
  protected:
    // googletest builds a new fixture for each test, and file_ is constructed before SetUp runs,
    // so the variable names a file that is already written.
    void SetUp() override { setenv("ANDROID_PROPERTY_FILE", file_.path(), 1); }
    void TearDown() override
    {
        unsetenv("ANDROID_PROPERTY_FILE");
        // In-memory values outlive a test, so they are dropped here. Otherwise the override from
        // InMemoryValuesComeFirst could hide another test's file.
        property_standin_clear();
    }

    // Adjacent literals are joined before + is applied, so this is one literal, plus kLongValue,
    // plus one literal. The lines cover a plain value, a commented-out key, a blank line, an
    // overlong value and an empty one.
    TempFile file_{"# the device's Wi-Fi\n"
                   "wifi.interface=wlan1\n"
                   "#wifi.vendor=commented-out\n"
                   "\n"
                   "wifi.long=" +
                   kLongValue +
                   "\n"
                   "wifi.empty=\n"};
};

TEST_F(PropertyFileTest, ReturnsTheValueAndItsLength)
{
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("wifi.interface", value, "wlan0"), 5);
    EXPECT_STREQ(value, "wlan1");
}

TEST_F(PropertyFileTest, CutsValuesTo91Bytes)
{
    // The eight extra bytes are a guard zone behind the size that property_get may fill.
    char value[PROPERTY_VALUE_MAX + 8];
    std::memset(value, 'X', sizeof value);
    // The 93 bytes are 90 times 'v' and then "XYZ", so the cut keeps the 'v's and the 'X' and
    // drops "YZ". With the NUL at index 91 the result fills 92 bytes, and index 92 is the first
    // guard byte.
    EXPECT_EQ(property_get("wifi.long", value, nullptr), 91);
    EXPECT_EQ(std::string(value), kLongValue.substr(0, 91));
    EXPECT_EQ(value[PROPERTY_VALUE_MAX], 'X') << "wrote past PROPERTY_VALUE_MAX";
}

TEST_F(PropertyFileTest, GivesTheDefaultWhenAbsentCommentedOrEmpty)
{
    struct Row {
        const char *key;
        const char *default_value;
        int length;
        const char *value;
    };
    // length is the expected return value, which is the length of the text put in the buffer even
    // when that text is the default. An empty value counts as absent, and a key has to match
    // whole: "wifi" must not find "wifi.interface".
    const Row rows[] = {
        {"wifi.vendor", "none", 4, "none"},      // only in a comment
        {"wifi.missing", "dflt", 4, "dflt"},     // absent
        {"wifi.empty", "dflt", 4, "dflt"},       // empty value
        {"wifi.missing", nullptr, 0, ""},        // absent, no default
        {"wifi", "dflt", 4, "dflt"},             // only a prefix of a key
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        char value[PROPERTY_VALUE_MAX];
        // Refilled for each row, so the row without a default passes only if property_get itself
        // writes the terminating NUL.
        std::memset(value, 'X', sizeof value);
        EXPECT_EQ(property_get(row.key, value, row.default_value), row.length);
        EXPECT_STREQ(value, row.value);
    }
}

TEST_F(PropertyFileTest, InMemoryValuesComeFirst)
{
    // Both values are five bytes long, so only the text tells whether the answer came from memory
    // or from the file.
    property_standin_set("wifi.interface", "wlan7");
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("wifi.interface", value, nullptr), 5);
    EXPECT_STREQ(value, "wlan7");
    // A null value removes the in-memory entry, after which the file's wlan1 shows through again.
    property_standin_set("wifi.interface", nullptr);
    EXPECT_EQ(property_get("wifi.interface", value, nullptr), 5);
    EXPECT_STREQ(value, "wlan1");
}

TEST(Properties, WithoutAFileOnlyDefaults)
{
    // The variable may be inherited from the shell that started the test, so it is cleared and not
    // assumed to be unset.
    unsetenv("ANDROID_PROPERTY_FILE");
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("wifi.interface", value, "wlan0"), 5);
    EXPECT_STREQ(value, "wlan0");
}

// ---- Log ---------------------------------------------------------------------------

TEST(LogStandin, WritesLogcatBriefLinesOnStderr)
{
    android_log_standin_set_stderr(1);
    // korvi_conf is global, so the defaults are restored first and the library's line does not
    // depend on a log_level set by an earlier test.
    korvi_standin_reset_conf();
    testing::internal::CaptureStderr();
    // With no active record the close below has nothing to close and is expected to log its single
    // error line.
    ptr_to_xchk = nullptr;
    iwss_bss_close_record(nullptr); // "Closed record already" from the library
    __android_log_print(ANDROID_LOG_WARN, "Norwix", "Closing Record\n");
    // The loop relies on the priorities being consecutive, from 2 for verbose to 7 for fatal,
    // which gives the six lines V, D, I, W, E and F.
    for (int prio = ANDROID_LOG_VERBOSE; prio <= ANDROID_LOG_FATAL; prio++)
        __android_log_print(prio, "OSAL", "prio %d", prio);
    const std::string err = testing::internal::GetCapturedStderr();
    android_log_standin_set_stderr(0);

    EXPECT_EQ(err, "E/Norwix: Closed record already\n"
                   "W/Norwix: Closing Record\n" // its newline not doubled
                   "V/OSAL: prio 2\n"
                   "D/OSAL: prio 3\n"
                   "I/OSAL: prio 4\n"
                   "W/OSAL: prio 5\n"
                   "E/OSAL: prio 6\n"
                   "F/OSAL: prio 7\n");
}

TEST(LogStandin, TheSinkGetsPriorityTagAndTextAsFormatted)
{
    LogCapture log;
    __android_log_print(ANDROID_LOG_ERROR, "Norwix", "WipsOpen returned: %d\n", -1);
    const std::vector<unit::LogLine> lines = log.lines();
    // ASSERT stops the test here, because lines[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 6);
    EXPECT_EQ(lines[0].tag, "Norwix");
    // The sink's text keeps its trailing newline and carries no "E/Norwix: " prefix; that form
    // belongs to the stderr output.
    EXPECT_EQ(lines[0].text, "WipsOpen returned: -1\n");
}

// ---- Host OS-API library -------------------------------------------------------------

class KorviConfTest : public ::testing::Test {
  protected:
    // korvi_conf is shared by the whole process, so each test puts the defaults back for the ones
    // after it.
    void TearDown() override { korvi_standin_reset_conf(); }
};

TEST_F(KorviConfTest, ResetGivesTheDocumentedDefaults)
{
    korvi_conf.log_level = 9;
    korvi_conf.use_private_scan = 3;
    korvi_standin_reset_conf();
    EXPECT_EQ(korvi_conf.log_level, 1);
    EXPECT_EQ(korvi_conf.wlan_enable_1, 1);
    EXPECT_EQ(korvi_conf.wlan_enable_2, 0);
    EXPECT_EQ(korvi_conf.max_meas_per_ap, 5);
    EXPECT_EQ(korvi_conf.use_private_scan, 0);
}

TEST_F(KorviConfTest, AFileOverridesTheFieldsItNames)
{
    // wlan_enable_1 is not named and use_private_scan is named only in a comment, so both keep
    // their defaults of 1 and 0. The unknown field is skipped without making the load fail.
    const TempFile file("# bench setup\n"
                        "log_level=4\n"
                        "#use_private_scan=7\n"
                        "wlan_enable_2=1\n"
                        "max_meas_per_ap=3\n"
                        "no_such_field=8\n");
    ASSERT_EQ(korvi_standin_load_conf(file.path()), 0);
    EXPECT_EQ(korvi_conf.log_level, 4);
    EXPECT_EQ(korvi_conf.wlan_enable_1, 1);
    EXPECT_EQ(korvi_conf.wlan_enable_2, 1);
    EXPECT_EQ(korvi_conf.max_meas_per_ap, 3);
    EXPECT_EQ(korvi_conf.use_private_scan, 0);
}

TEST_F(KorviConfTest, AMissingFileChangesNothing)
{
    EXPECT_EQ(korvi_standin_load_conf("/nonexistent/korvi.conf"), -1);
    EXPECT_EQ(korvi_conf.log_level, 1);
    EXPECT_EQ(korvi_conf.max_meas_per_ap, 5);
}

TEST(KorviClocks, FollowTheVirtualClockAndThenTheSystemAgain)
{
    {
        // The wall value does not fit in 32 bits, so truncation would show, and the two clocks
        // start far apart, so swapping them would show too.
        VirtualClock clock(1'700'000'000'123, 42);
        EXPECT_EQ(korvi_time_ms(), 1'700'000'000'123u);
        EXPECT_EQ(korvi_time_ms_monotonic(), 42u);
        clock.set_monotonic(10'042);
        // The wall clock jumps back while the monotonic one moves forward, which shows that the
        // two are set independently.
        clock.set_wall(5);
        EXPECT_EQ(korvi_time_ms_monotonic(), 10'042u);
        EXPECT_EQ(korvi_time_ms(), 5u);
    }
    // The block's end destroyed the VirtualClock, which uninstalls its functions. If they were
    // still in use, this would read 5, the last wall value set.
    EXPECT_GT(korvi_time_ms(), 1'600'000'000'000u); // a real wall clock again
    const uint64_t a = korvi_time_ms_monotonic();
    // Equality is allowed because both reads can fall in the same millisecond.
    EXPECT_LE(a, korvi_time_ms_monotonic());
}

TEST(KorviMalloc, FailsTheNthCallAndCountsLiveBlocks)
{
    // Blocks may already be live from earlier tests, so the checks compare against this starting
    // count and not against zero.
    const long live = korvi_standin_live_blocks();
    // The count starts with the next korvi_malloc, so 2 means that the first call succeeds and the
    // second returns null. The failure happens once: the third call succeeds again.
    korvi_standin_fail_malloc(2);
    void *first = korvi_malloc(16, __FILE__, __LINE__);
    void *second = korvi_malloc(16, __FILE__, __LINE__);
    void *third = korvi_malloc(5248, __FILE__, __LINE__);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(korvi_standin_last_malloc_size(), 5248u);
    // Three calls add only two blocks, since the failed one is not counted.
    EXPECT_EQ(korvi_standin_live_blocks(), live + 2);
    korvi_free(first, __FILE__, __LINE__);
    korvi_free(third, __FILE__, __LINE__);
    EXPECT_EQ(korvi_standin_live_blocks(), live);
}

} // namespace
