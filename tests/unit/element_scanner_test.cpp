// The element scanner: element lists written as hex, one element per line,
// each placed at the very end of a heap block of its exact size, so that a
// read past a list is caught by ASan or valgrind.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nl80211_scan.h"
#include "unit_support.h"

namespace {

using unit::ExactBuffer;
using unit::LogCapture;

// The bytes of a list; "age_oui" stands for the age element's vendor OUI.
std::vector<uint8_t> list_bytes(std::string text)
{
    char oui[16];
    std::snprintf(oui, sizeof oui, " %02x %02x %02x ", TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2);
    for (size_t at; (at = text.find("age_oui")) != std::string::npos;)
        text.replace(at, 7, oui);
    return unit::hex(text);
}

// A descriptor as the BSS parser hands it to the scanner: cleared, cell power 127.
bss_info fresh_info()
{
    bss_info info;
    std::memset(&info, 0, sizeof info);
    info.cell_power_limit = 127;
    return info;
}

struct ScanRow {
    const char *name;
    const char *list;
    int age_in = 42;
    // What the scan leaves; every other byte of the descriptor stays as it was.
    uint8_t wpa_or_open = 0;
    uint8_t msap_enabled = 0;
    uint8_t msap_byte0 = 0;
    uint8_t msap_byte5 = 0;
    uint32_t msap_word = 0;
    int8_t cell_power_limit = 127;
    int age_out = 42;
    std::vector<std::string> logs = {};
};

void PrintTo(const ScanRow &row, std::ostream *os) { *os << row.name; }

class ElementScannerTest : public ::testing::TestWithParam<ScanRow> {
  protected:
    void SetUp() override
    {
        korvi_standin_reset_conf();
        korvi_conf.log_level = 4;
    }
    void TearDown() override { korvi_standin_reset_conf(); }
    LogCapture log_;
};

TEST_P(ElementScannerTest, FillsTheDescriptorAndTheAge)
{
    const ScanRow &row = GetParam();
    const ExactBuffer list(list_bytes(row.list));
    bss_info info = fresh_info();
    int age = row.age_in;

    print_and_scan_ies(list.data(), list.size(), &info, &age);

    bss_info expected = fresh_info();
    expected.wpa_or_open = row.wpa_or_open;
    expected.msap_enabled = row.msap_enabled;
    expected.msap_byte0 = row.msap_byte0;
    expected.msap_byte5 = row.msap_byte5;
    expected.msap_word = row.msap_word;
    expected.cell_power_limit = row.cell_power_limit;
    EXPECT_EQ(info.wpa_or_open, expected.wpa_or_open);
    EXPECT_EQ(info.msap_enabled, expected.msap_enabled);
    EXPECT_EQ(info.msap_byte0, expected.msap_byte0);
    EXPECT_EQ(info.msap_byte5, expected.msap_byte5);
    EXPECT_EQ(info.msap_word, expected.msap_word);
    EXPECT_EQ(info.cell_power_limit, expected.cell_power_limit);
    EXPECT_EQ(0, std::memcmp(&info, &expected, sizeof info)) << "a byte outside the element fields changed";
    EXPECT_EQ(age, row.age_out);
    EXPECT_EQ(log_.brief(), row.logs);
}

const ScanRow kRows[] = {
    {.name = "EmptyList", .list = ""},
    {.name = "OneByteIsNotWalked",
     .list = "30"}, // RSN identifier without its length byte
    {.name = "RsnOfLengthZero",
     .list = "30 00", // RSN, empty body
     .wpa_or_open = 1},
    {.name = "RsnWithItsUsualBody",
     .list = "30 14 0100 000fac04 0100 000fac04 0100 000fac02 0000", // RSN: CCMP, PSK
     .wpa_or_open = 1},
    {.name = "WpaOfLengthFour",
     .list = "dd 04 0050f2 01", // vendor: Microsoft OUI, type 1 (WPA)
     .wpa_or_open = 1},
    {.name = "WpaOfLengthThree",
     .list = "dd 03 0050f2"}, // vendor: Microsoft OUI, no type byte
    {.name = "WpaWithItsUsualBody",
     .list = "dd 16 0050f2 01 0100 0050f204 0100 0050f204 0100 0050f202", // vendor: WPA, CCMP, PSK
     .wpa_or_open = 1},
    {.name = "OtherMicrosoftElementIsNotWpa",
     .list = "dd 07 0050f2 02 00 01 00"}, // vendor: Microsoft OUI, type 2 (WMM)
    {.name = "AgeElementOverridesTheGivenAge",
     .list = "dd 0b age_oui 00010000 96000000", // vendor: age, 150 x 10 ms
     .age_in = 3000,
     .age_out = 1500},
    {.name = "AgeElementWhenTheScannerHasNoAge",
     .list = "dd 0b age_oui 00010000 96000000", // vendor: age, 150 x 10 ms
     .age_in = -1,
     .age_out = 1500},
    {.name = "AgeValueIsThirtyTwoBitLittleEndian",
     .list = "dd 0b age_oui 00010000 10270100", // vendor: age, 75536 x 10 ms
     .age_out = 755360},
    // Ages beyond 2^31 ms are the oldest there is, never wrapped into young
    // (429496730 x 10 wraps to 4 ms in 32 bits) or negative ones.
    {.name = "AgeThatWrapsToFreshSaturates",
     .list = "dd 0b age_oui 00010000 9a999919", // vendor: age, 429496730 x 10 ms
     .age_out = INT32_MAX},
    {.name = "AgeThatWrapsToNegativeSaturates",
     .list = "dd 0b age_oui 00010000 cdcccc0c", // vendor: age, 214748365 x 10 ms
     .age_out = INT32_MAX},
    {.name = "AgeElementWithALongerBody",
     .list = "dd 0c age_oui 00010000 96000000 ff", // vendor: age, 150 x 10 ms, one byte more
     .age_out = 1500},
    {.name = "AgeElementWithOtherSubtype",
     .list = "dd 0b age_oui 00020000 96000000"}, // vendor: age OUI, subtype 512
    {.name = "AgeElementOneByteShort",
     .list = "dd 0a age_oui 00010000 960000"}, // vendor: age, value cut to 3 bytes
    {.name = "AgeElementWithoutValue",
     .list = "dd 07 age_oui 00010000"}, // vendor: age OUI and subtype only
    {.name = "MsapElement",
     .list = "dd 0a 004096 18 a5 78563412 5b", // vendor: MSAP, byte0 a5, word 12345678, byte5 5b
     .msap_enabled = 1,
     .msap_byte0 = 0xa5,
     .msap_byte5 = 0x5b,
     .msap_word = 0x12345678,
     .logs = {"D/OSAL: Found MSAP ENABLED AP"}},
    {.name = "MsapOfLengthFiveIsTooShortForItsFields",
     .list = "dd 05 004096 18 a5"}, // vendor: MSAP header and byte0 only
    {.name = "MsapWithOtherType",
     .list = "dd 0a 004096 19 a5 78563412 5b"}, // vendor: same OUI, type 0x19
    {.name = "VendorOfLengthZero",
     .list = "dd 00"}, // vendor, empty body
    {.name = "VendorOfLengthTwo",
     .list = "dd 02 0050"}, // vendor, two bytes of an OUI
    {.name = "CellPower",
     .list = "96 06 00409600 ec 00", // cell power: -20 dBm
     .cell_power_limit = -20,
     .logs = {"E/OSAL: Found CELL_POWER_INFO_IE 06 00 40 96 00 ec 00"}},
    {.name = "CellPowerPositive",
     .list = "96 06 00409600 14 00", // cell power: 20 dBm
     .cell_power_limit = 20,
     .logs = {"E/OSAL: Found CELL_POWER_INFO_IE 06 00 40 96 00 14 00"}},
    // Logged with the missing body byte shown as 00, never read.
    {.name = "CellPowerOfLengthFiveIsLoggedOnly",
     .list = "96 05 00409600 ec", // cell power, one byte short
     .logs = {"E/OSAL: Found CELL_POWER_INFO_IE 05 00 40 96 00 ec 00"}},
    {.name = "CellPowerOfLengthZeroIsLoggedOnly",
     .list = "96 00", // cell power, empty body
     .logs = {"E/OSAL: Found CELL_POWER_INFO_IE 00 00 00 00 00 00 00"}},
    {.name = "CellPowerWithOtherPrefix",
     .list = "96 06 00409601 ec 00", // cell power, fourth prefix byte 01
     .logs = {"E/OSAL: Found CELL_POWER_INFO_IE 06 00 40 96 01 ec 00"}},
    {.name = "LastAgeElementWins",
     .list = "dd 0b age_oui 00010000 0a000000"  // vendor: age, 10 x 10 ms
             "dd 0b age_oui 00010000 14000000", // vendor: age, 20 x 10 ms
     .age_out = 200},
    {.name = "LastMsapElementWins",
     .list = "dd 0a 004096 18 01 04030201 05"  // vendor: MSAP
             "dd 0a 004096 18 a5 78563412 5b", // vendor: MSAP
     .msap_enabled = 1,
     .msap_byte0 = 0xa5,
     .msap_byte5 = 0x5b,
     .msap_word = 0x12345678,
     .logs = {"D/OSAL: Found MSAP ENABLED AP", "D/OSAL: Found MSAP ENABLED AP"}},
    {.name = "LastCellPowerWins",
     .list = "96 06 00409600 ec 00"  // cell power: -20 dBm
             "96 06 00409600 f6 00", // cell power: -10 dBm
     .cell_power_limit = -10,
     .logs = {"E/OSAL: Found CELL_POWER_INFO_IE 06 00 40 96 00 ec 00",
              "E/OSAL: Found CELL_POWER_INFO_IE 06 00 40 96 00 f6 00"}},
    {.name = "LastElementClaimsMoreThanRemains",
     .list = "dd 04 0050f2 01"    // vendor: WPA, handled
             "96 06 00409600 ec", // cell power claiming 6 bytes, 5 remain: not handled, not logged
     .wpa_or_open = 1},
    {.name = "FirstElementClaimsMoreThanRemains",
     .list = "30 07"              // RSN claiming 7 bytes, 6 remain
             "dd 04 0050f2 01"}, // vendor: WPA, inside the claimed body
    {.name = "TrailingLoneByteIsIgnored",
     .list = "30 00" // RSN
             "96",   // a lone identifier byte
     .wpa_or_open = 1},
    {.name = "ElementsInsideAnSsidAreNotWalked",
     .list = "00 06 dd 04 0050f2 01"}, // SSID whose 6 bytes look like a WPA element
    {.name = "ABeacon",
     .list = "00 04 74 61 76 6f"                                      // SSID "tavo"
             "01 08 82 84 8b 96 0c 12 18 24"                          // supported rates
             "03 01 06"                                               // DS parameter set: channel 6
             "30 14 0100 000fac04 0100 000fac04 0100 000fac02 0000"   // RSN
             "dd 07 0050f2 02 00 01 00"                               // vendor: WMM
             "dd 0a 004096 18 01 efbeadde 02"                         // vendor: MSAP
             "96 06 00409600 f1 00"                                   // cell power: -15 dBm
             "dd 0b age_oui 00010000 2c010000",                       // vendor: age, 300 x 10 ms
     .wpa_or_open = 1,
     .msap_enabled = 1,
     .msap_byte0 = 0x01,
     .msap_byte5 = 0x02,
     .msap_word = 0xdeadbeef,
     .cell_power_limit = -15,
     .age_out = 3000,
     .logs = {"D/OSAL: Found MSAP ENABLED AP", "E/OSAL: Found CELL_POWER_INFO_IE 06 00 40 96 00 f1 00"}},
};

INSTANTIATE_TEST_SUITE_P(Lists, ElementScannerTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ScanRow> &info) { return std::string(info.param.name); });

TEST(ElementScanner, ANegativeOrZeroLengthIsNotWalked)
{
    const ExactBuffer list(unit::hex("30 00")); // RSN
    bss_info info = fresh_info();
    int age = 42;
    print_and_scan_ies(list.data(), -1, &info, &age);
    print_and_scan_ies(list.data(), 0, &info, &age);
    print_and_scan_ies(nullptr, 0, &info, &age);
    EXPECT_EQ(info.wpa_or_open, 0);
    EXPECT_EQ(age, 42);
}

// ---- The exported element tests ----------------------------------------------
// They are handed one element by its identifier byte, which they do not look at.

TEST(ElementTests, AgeTestStoresTheValueUnscaled)
{
    const ExactBuffer age_element(list_bytes("00 0b age_oui 00010000 96000000")); // identifier 0, age body
    int age = 7;
    EXPECT_EQ(is_tavo_age_ie(age_element.data(), &age), 1);
    EXPECT_EQ(age, 150);

    const ExactBuffer other(list_bytes("dd 0b age_oui 00010001 96000000")); // subtype 0x01000100
    age = 7;
    EXPECT_EQ(is_tavo_age_ie(other.data(), &age), 0);
    EXPECT_EQ(age, 7);
}

TEST(ElementTests, MsapTestFillsItsFieldsOnlyOnAMatch)
{
    const ExactBuffer msap(unit::hex("00 0a 004096 18 a5 78563412 5b"));
    bss_info info = fresh_info();
    EXPECT_EQ(is_msap_ie(msap.data(), &info), 1);
    EXPECT_EQ(info.msap_enabled, 1);
    EXPECT_EQ(info.msap_byte0, 0xa5);
    EXPECT_EQ(info.msap_word, 0x12345678u);
    EXPECT_EQ(info.msap_byte5, 0x5b);

    const ExactBuffer wpa(unit::hex("dd 04 0050f2 01"));
    bss_info untouched = fresh_info();
    EXPECT_EQ(is_msap_ie(wpa.data(), &untouched), 0);
    const bss_info fresh = fresh_info();
    EXPECT_EQ(0, std::memcmp(&untouched, &fresh, sizeof fresh));
}

TEST(ElementTests, CellPowerNeedsSixBodyBytes)
{
    const ExactBuffer six(unit::hex("00 06 00409600 ec 00"));
    bss_info info = fresh_info();
    decode_cell_power_ie(six.data(), &info);
    EXPECT_EQ(info.cell_power_limit, -20);

    const ExactBuffer five(unit::hex("96 05 00409600 ec"));
    info = fresh_info();
    decode_cell_power_ie(five.data(), &info);
    EXPECT_EQ(info.cell_power_limit, 127);
}

} // namespace
