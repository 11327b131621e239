// Channel lookup, the frequency tables, and the MAC address and SSID texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "nl80211_scan.h"
#include "unit_support.h"

namespace {

using unit::ExactBuffer;

// ---- Frequency tables and channel lookup ------------------------------------------

TEST(FrequencyTables, HoldThe24GhzChannelsThenThe5GhzOnesThenZeros)
{
    // The channels are 5 MHz apart up to 2472, while the last one, 2484, lies 12 MHz further on,
    // so the frequencies can't be computed with one step.
    const std::vector<int> band24 = {2412, 2417, 2422, 2427, 2432, 2437, 2442,
                                     2447, 2452, 2457, 2462, 2467, 2472, 2484};
    const std::vector<int> band5 = {4915, 4920, 4925, 4935, 4940, 4945, 4960, 4980, 5035, 5040, 5045,
                                    5055, 5060, 5080, 5170, 5180, 5190, 5200, 5210, 5220, 5230, 5240,
                                    5260, 5280, 5300, 5320, 5500, 5520, 5540, 5560, 5580, 5600, 5620,
                                    5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825};
    std::vector<int> all = band24;
    all.insert(all.end(), band5.begin(), band5.end());
    // The 14 and 42 frequencies fill 56 slots, and resize adds the 8 zeros that bring the expected
    // table to 64.
    all.resize(64, 0);

    EXPECT_EQ(std::vector<int>(freq_bands24, freq_bands24 + 14), band24);
    EXPECT_EQ(std::vector<int>(freq_bands, freq_bands + 64), all);
    // The comparisons above read fixed counts of elements. The sizeof checks also pin the array
    // bounds, so a table that grew would fail here.
    EXPECT_EQ(sizeof freq_bands24, 14 * sizeof(int));
    EXPECT_EQ(sizeof freq_bands, 64 * sizeof(int));
}

// index is the position in freq_bands counted from 1, or -1 for a frequency that is not in the
// table.
struct ChanRow {
    int freq;
    int index;
};

// googletest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as ChanRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const ChanRow &row, std::ostream *os) { *os << row.freq << " MHz"; }

class GetChanIndexTest : public ::testing::TestWithParam<ChanRow> {};

TEST_P(GetChanIndexTest, IsTheSlotNumberInFreqBands)
{
    EXPECT_EQ(GetChanIndex(GetParam().freq), GetParam().index);
}

// The 14 slots of 2.4 GHz come first, so 4915 is 15, and 5180, the 16th of the 5 GHz entries, is
// 14 + 16 = 30. The lookup also searches the padding, so 0 matches the first zero slot, 56 + 1 =
// 57, and does not give -1.
INSTANTIATE_TEST_SUITE_P(Rows, GetChanIndexTest,
                         ::testing::Values(ChanRow{2412, 1},   // channel 1
                                           ChanRow{2437, 6},   // channel 6
                                           ChanRow{2484, 14},  // channel 14
                                           ChanRow{4915, 15},  // first slot after 2.4 GHz
                                           ChanRow{5180, 30},  // 5 GHz channel 36, only a position
                                           ChanRow{5825, 56},  // last used slot
                                           ChanRow{2400, -1},  // below the band
                                           ChanRow{5000, -1},  // between slots
                                           ChanRow{-2412, -1}, // negative
                                           ChanRow{0, 57}),    // the first zero slot
                         [](const ::testing::TestParamInfo<ChanRow> &info) {
                             // Test names may not contain a minus sign, so -2412 becomes
                             // "minus2412MHz".
                             return (info.param.freq < 0 ? "minus" + std::to_string(-info.param.freq)
                                                         : std::to_string(info.param.freq)) +
                                    "MHz";
                         });

// Every frequency a message can carry near the table's slots, and the ends
// of the int range, gives the position of its first slot in the table.
TEST(GetChanIndex, IsTheFirstSlotOfTheFrequencyForEveryInput)
{
    const auto first_slot = [](int freq) {
        for (int i = 0; i < 64; i++)
            if (freq_bands[i] == freq)
                return i + 1;
        return -1;
    };
    std::vector<int> freqs = {INT_MIN, INT_MIN + 1, -1, INT_MAX - 1, INT_MAX};
    for (int f = -100; f <= 6000; f++)
        freqs.push_back(f);
    for (const int f : freqs)
        ASSERT_EQ(GetChanIndex(f), first_slot(f)) << f << " MHz";
}

// ---- MAC address text --------------------------------------------------------------

TEST(MacAddrN2a, WritesSeventeenLowerCaseCharactersAndANul)
{
    struct Row {
        std::vector<uint8_t> addr;
        const char *text;
    };
    const Row rows[] = {
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00:1a:2b:3c:4d:5e"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ff:ff:ff:ff:ff:ff"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "00:00:00:00:00:00"},
    };
    for (const Row &row : rows) {
        const ExactBuffer addr(row.addr);
        // Six pairs of digits and five colons make 17 characters, plus the NUL. The block has no
        // spare byte, so a longer write is a heap overflow that ASan or valgrind reports.
        ExactBuffer out(std::vector<uint8_t>(18, 'X')); // exactly the 18 bytes asked for
        mac_addr_n2a(reinterpret_cast<char *>(out.data()), addr.data());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data())), row.text);
        EXPECT_EQ(out.data()[17], '\0');
    }
}

// ---- SSID text ---------------------------------------------------------------------

struct SsidRow {
    // Also used as the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::vector<uint8_t> ssid;
    // Kept apart from ssid.size() so that a row can pass a length shorter than its bytes, as 4 of
    // the 8 in "tavo net".
    uint8_t len;
    std::string text;
};

void PrintTo(const SsidRow &row, std::ostream *os) { *os << row.name; }

class SsidToStringTest : public ::testing::TestWithParam<SsidRow> {};

TEST_P(SsidToStringTest, CopiesAtMost32BytesAndReplacesTheUnprintable)
{
    const SsidRow &row = GetParam();
    const ExactBuffer ssid(row.ssid);
    // The longest result needs 33 bytes, 32 characters and the NUL, so at least 7 bytes stay
    // behind it as a guard.
    char out[40];
    std::memset(out, 'X', sizeof out);

    char *result = wipsiw_convert_ssid_to_string(ssid.data(), row.len, out);

    EXPECT_EQ(result, out);
    EXPECT_EQ(std::string(out), row.text);
    // The NUL sits at index text.size(), so the untouched bytes begin one later. For a
    // 32-character text that is 33 to 39.
    for (size_t i = row.text.size() + 1; i < sizeof out; i++)
        EXPECT_EQ(out[i], 'X') << "byte " << i << " written";
}

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// Bytes from 0x20 to 0x7E are kept, so '~' and the space survive, and each other byte becomes one
// '_'. In TabDelAndHighBytes the tab, 0x7F, 0x80, 0xFF and 0x1F are replaced, so nine bytes give
// nine characters. A NUL inside the SSID is replaced too and does not end the text.
INSTANTIATE_TEST_SUITE_P(
    Rows, SsidToStringTest,
    ::testing::Values(SsidRow{"Printable", bytes_of("tavo net"), 8, "tavo net"},
                      SsidRow{"LengthShorterThanTheBytes", bytes_of("tavo net"), 4, "tavo"},
                      SsidRow{"FortyBytesGiveThirtyTwo", bytes_of(std::string(32, 'a') + "bbbbbbbb"), 40,
                              std::string(32, 'a')},
                      SsidRow{"ExactlyThirtyTwo", bytes_of(std::string(32, '~')), 32, std::string(32, '~')},
                      SsidRow{"TabDelAndHighBytes", {'a', '\t', 'b', 0x7F, ' ', 'c', 0x80, 0xFF, 0x1F}, 9,
                              "a_b_ c___"},
                      SsidRow{"EmbeddedNul", {'a', 0x00, 'b'}, 3, "a_b"},
                      SsidRow{"Empty", {}, 0, ""}),
    [](const ::testing::TestParamInfo<SsidRow> &info) { return std::string(info.param.name); });

// The Empty row above still passes a non-null pointer, because ExactBuffer allocates even for zero
// bytes, so the null pointer needs a test of its own.
TEST(SsidToString, LengthZeroDoesNotReadTheSsidPointer)
{
    char out[33];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(wipsiw_convert_ssid_to_string(nullptr, 0, out), out);
    EXPECT_EQ(out[0], '\0');
}

} // namespace
