// The BSS parser through a cached scan: what one dump message becomes in the
// record, the RSSI conversion, the band limit, the age correction across
// scans and the bounds of the attributes it reads.
#include "scan_fixture.h"

namespace nl80211_test {
namespace {

using sim::nl80211::element;
using sim::nl80211::elements;
using sim::nl80211::ssid_element;

class BssParser : public ScanTest {
protected:
    // One cached scan of these BSSs; the record it returns.
    wlan_meas *scan(std::vector<Bss> bss)
    {
        // The script is queued before the request, because the scan below reads the dump within
        // the same call.
        kernel().script_dump({.bss = std::move(bss)});
        wlan_meas *r = nullptr;
        // Google Test's ASSERT macros need a function returning void, so a failed scan is only
        // recorded here and the test runs on. Tests that index the record therefore mostly assert
        // num_aps first.
        EXPECT_EQ(scan_using_nl(1, &r), 0);
        return r;
    }
    // The age shown by the warning line of the BSS with this BSSID text.
    int logged_age(const std::string &mac)
    {
        // The start value -1000 is returned when no line matches, and it is none of the ages the
        // tests expect, so a missing line fails the comparison.
        int age = -1000;
        // Later lines overwrite earlier ones, so after two scans the result is the age from the
        // newer one. The five skipped characters are " Age " itself, and stoi stops at the space
        // before MSAP. A negative age would be read as well.
        for (const std::string &t : texts_from("BSS " + mac + " "))
            age = std::stoi(t.substr(t.find(" Age ") + 5));
        return age;
    }
};

// The two ways a BSS can report its signal, and the rssi expected in half dB steps. An empty
// optional stands for a value the BSS does not report; with both empty the record holds 0.
struct RssiRow {
    std::optional<int32_t> mbm;
    std::optional<uint8_t> unspec;
    int16_t rssi;
};

// Google Test finds this by argument-dependent lookup, so it has to stay in the namespace of
// RssiRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const RssiRow &r, std::ostream *os)
{
    *os << "mbm " << (r.mbm ? std::to_string(*r.mbm) : "-") << " unspec "
        << (r.unspec ? std::to_string(*r.unspec) : "-") << " rssi " << r.rssi;
}

class RssiConversion : public BssParser, public ::testing::WithParamInterface<RssiRow> {};

TEST_P(RssiConversion, SignalBecomesHalfDbUnits)
{
    Bss b = ap("02:00:00:00:00:01");
    b.signal_mbm = GetParam().mbm;
    b.signal_unspec = GetParam().unspec;

    wlan_meas *r = scan({b});

    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(r->sample[0].rssi, GetParam().rssi);
}

// One unit is 50 mBm, so -6500 gives -130. The rounding rows sit around the half: -6524 / 50 =
// -130.48 gives -130, while -6525 / 50 = -130.5 gives -131 and -6575 / 50 = -131.5 gives -132. A
// half goes to the lower number, which is also why 75 / 50 = 1.5 ends as 1. The wrapped row is
// 20000 - 25600 = -5600, and -5600 / 50 = -112.
INSTANTIATE_TEST_SUITE_P(Rows, RssiConversion,
                         ::testing::Values(RssiRow{-6500, {}, -130}, RssiRow{-6524, {}, -130},
                                           RssiRow{-6525, {}, -131}, RssiRow{-6575, {}, -132},
                                           RssiRow{0, {}, 0}, RssiRow{{}, {}, 0}, RssiRow{{}, 75, 1},
                                           // above 12800 the value wraps: 20000 is -5600
                                           RssiRow{20000, {}, -112},
                                           // the 0 to 100 value replaces the mBm value
                                           RssiRow{-6500, 75, 1}));

// Here the signal keeps its hundredths, -6550 mBm being -65.50 dBm, whereas the record holds half
// dB units. The TSF counts microseconds: 90061 whole seconds are 86400 + 3661, hence one day and
// 01:01:01, with 1000 microseconds left for the .001.
TEST_F(BssParser, SignalOfTheLogLineShowsHundredthsOfDbm)
{
    Bss b = ap("02:00:00:00:00:01", 2437, -6550, "home");
    b.tsf = 90061001000ull; // 1 day, 01:01:01.001
    b.seen_ms_ago = 20;

    scan({b});

    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "OSAL", "\tsignal: -65.50 dBm\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "OSAL",
                       "BSS 02:00:00:00:00:01 (wlan0) Ch 6(2437) TSF 1d, 01:01:01.001 RSSI -65.50 CPL 127 Age 20 "
                       "MSAP 0 SSID home"));
}

// The line's texts are made only when it is written: at the lowest level
// that writes it they must all be there, and below it the BSS still goes
// into the record.
TEST_F(BssParser, LogLineIsWholeFromLevelTwoAndAbsentBelow)
{
    for (const int level : {1, 2}) {
        SCOPED_TRACE(level);
        korvi_conf.log_level = level;
        Bss b = ap("02:00:00:00:00:0a", 2412, -5000, "lobby");
        b.seen_ms_ago = 7;
        // Counted before the scan because the log may already hold lines for this BSSID. The
        // checks below compare against this number, so each level is judged by what its own scan
        // added.
        const size_t before = texts_from("BSS 02:00:00:00:00:0a ").size();

        wlan_meas *r = scan({b});

        ASSERT_EQ(r->hdr.num_aps, 1);
        EXPECT_EQ(bssid_of(r, 0), "02:00:00:00:00:0a");
        const std::vector<std::string> got = texts_from("BSS 02:00:00:00:00:0a ");
        if (level < 2) {
            // The record was checked above, before this branch, so level 1 proves both halves: the
            // BSS is stored and its line is not written.
            EXPECT_EQ(got.size(), before);
            continue;
        }
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().rfind("BSS 02:00:00:00:00:0a (wlan0) Ch 1(2412) TSF ", 0), 0u) << got.back();
        EXPECT_NE(got.back().find(" RSSI -50.00 CPL 127 Age 7 MSAP 0 SSID lobby"), std::string::npos) << got.back();
    }
}

// The flag names are logged as separate pieces, so their order and the absence of extra ones can
// be proved only from the sequence of log lines. 0x0411 is 0x0001 for ESS, 0x0010 for Privacy and
// 0x0400 for ShortSlotTime.
TEST_F(BssParser, DetailsOfOneBss)
{
    Bss b = ap("02:00:00:00:00:01");
    b.status = 0;
    b.capability = 0x0411; // ESS, Privacy, ShortSlotTime
    b.beacon_interval = 102;
    b.seen_ms_ago = 30;

    scan({b});

    EXPECT_EQ(count(" -- authenticated"), 1);
    EXPECT_EQ(count("\tbeacon interval: 102\n"), 1);
    const std::vector<std::string> capability = {"\tcapability:", " ESS", " Privacy", " ShortSlotTime",
                                                 " (0x0411)\n"};
    std::vector<std::string> got;
    bool in = false;
    for (const LogLine &l : lines()) {
        // The flag is set before the push and cleared after it, so both the opening and the
        // closing piece land in the collected list. A name logged for a bit that is not set would
        // show up between them and break the comparison.
        if (l.text == "\tcapability:")
            in = true;
        if (in)
            got.push_back(l.text);
        if (l.text == " (0x0411)\n")
            in = false;
    }
    EXPECT_EQ(got, capability);
    EXPECT_EQ(count("\tlast seen: 30 ms ago\n"), 1);
}

// An empty freq means the BSS reports no frequency. The channel is compared only for rows that are
// recorded, so the 0 in the other rows is a filler.
struct FrequencyRow {
    std::optional<uint32_t> freq;
    bool recorded;
    uint8_t channel;
};

void PrintTo(const FrequencyRow &r, std::ostream *os)
{
    *os << (r.freq ? std::to_string(*r.freq) + " MHz" : "no frequency") << (r.recorded ? " recorded" : " not recorded");
}

class BandLimit : public BssParser, public ::testing::WithParamInterface<FrequencyRow> {};

TEST_P(BandLimit, OnlyTheTwoPointFourGigahertzBandIsRecorded)
{
    Bss b = ap("02:00:00:00:00:01");
    b.frequency = GetParam().freq;

    wlan_meas *r = scan({b});

    ASSERT_EQ(r->hdr.num_aps, GetParam().recorded ? 1 : 0);
    if (GetParam().recorded) {
        EXPECT_EQ(r->ap[0].channel, GetParam().channel);
    }
    // Every BSS is logged, recorded or not.
    EXPECT_EQ(count_prefix("BSS 02:00:00:00:00:01 (wlan0) Ch "), 1);
}

// The limit lies between 2498, still recorded, and 2499, dropped. Being recorded does not require
// a known channel: 2400 and 2498 match none and get 255, while a BSS without a frequency passes
// the limit and gets channel 0.
INSTANTIATE_TEST_SUITE_P(Rows, BandLimit,
                         ::testing::Values(FrequencyRow{2412, true, 1}, FrequencyRow{2484, true, 14},
                                           FrequencyRow{2498, true, 255}, FrequencyRow{2499, false, 0},
                                           FrequencyRow{5180, false, 0}, FrequencyRow{2400, true, 255},
                                           FrequencyRow{{}, true, 0}));

// Both sightings have the same BSSID, TSF and reported age, which is what the correction looks
// for. Had the 5180 MHz sighting been remembered, the second scan would give 100 + 1000 = 1100;
// the expected 100 shows it was not.
TEST_F(BssParser, FiveGigahertzBssLeavesTheAgeTablesAlone)
{
    Bss b = ap("02:00:00:00:00:01", 5180);
    b.seen_ms_ago = 100;
    scan({b});
    EXPECT_EQ(count_prefix("BSS 02:00:00:00:00:01 (wlan0) Ch 30(5180) "), 1);
    sim::advance_ms(1000);
    b.frequency = 2412;
    wlan_meas *r = scan({b});
    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(r->sample[0].age, 100);
}

// Two other sources of an age are present, the 700 ms of the attribute and the age element that
// gives 1500 in the next test. The associated status must override both with -1, while the SSID is
// still taken from the same element list.
TEST_F(BssParser, AssociatedBssHasNoAge)
{
    Bss b = ap("02:00:00:00:00:01");
    b.status = 1;
    b.seen_ms_ago = 700;
    b.ies = elements({ssid_element("home"), element(221, {TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2,
                                                          0x00, 0x01, 0x00, 0x00, 0x96, 0x00, 0x00, 0x00})});

    wlan_meas *r = scan({b});

    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(r->sample[0].age, -1);
    EXPECT_EQ(count(" -- associated"), 1);
    EXPECT_EQ(ssid_of(r, 0), "home");
}

// The last four bytes, low byte first, are 0x96 = 150, in units of 10 ms, which gives 1500. The
// attribute's 700 is set so that a parser ignoring the element would be noticed.
TEST_F(BssParser, AgeElementReplacesTheSeenValue)
{
    Bss b = ap("02:00:00:00:00:01");
    b.seen_ms_ago = 700;
    b.ies = elements({ssid_element("home"), element(221, {TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2,
                                                          0x00, 0x01, 0x00, 0x00, 0x96, 0x00, 0x00, 0x00})});

    wlan_meas *r = scan({b});

    EXPECT_EQ(r->sample[0].age, 1500);
}

// The BSS keeps reporting 500, so the time since the first sighting has to be added: 500 + 3000 =
// 3500, then 500 + 8000 = 8500. The third scan matters most: adding only the 5000 ms since the
// second would give 5500, and matching the reported 500 against the corrected 3500 would find a
// new observation and give 500.
TEST_F(BssParser, AgeIsCorrectedAcrossThreeScans)
{
    Bss b = ap("02:00:00:00:00:01");
    b.seen_ms_ago = 500;

    // The wall clock is set to its own current value, so the correction cannot come from it; it
    // has to follow the other clock.
    sim::set_clock_ms(1000, sim::wall_ms());
    EXPECT_EQ(scan({b})->sample[0].age, 500);
    sim::set_clock_ms(4000, sim::wall_ms());
    EXPECT_EQ(scan({b})->sample[0].age, 3500);
    sim::set_clock_ms(9000, sim::wall_ms());
    EXPECT_EQ(scan({b})->sample[0].age, 8500);
}

// Thirty days are 2592000000 ms, more than INT32_MAX = 2147483647. A plain 32-bit sum would turn
// negative, so the expected age is the largest value that fits.
TEST_F(BssParser, AgeCorrectedAcrossAMonthSaturatesRatherThanWraps)
{
    Bss b = ap("02:00:00:00:00:01");
    b.seen_ms_ago = 500;
    scan({b});
    sim::advance_ms(30ull * 24 * 3600 * 1000);

    scan({b});

    EXPECT_EQ(logged_age("02:00:00:00:00:01"), INT32_MAX);
}

// The clocks of the simulated kernel, the monotonic one counted.
int monotonic_reads = 0;
uint64_t counted_monotonic_ms()
{
    monotonic_reads++;
    return sim::now_ms();
}
uint64_t wall_ms_uncounted() { return sim::wall_ms(); }

// An observation that the age table does not record (no age, an age above
// 10 s, the associated AP) needs no clock: only the recorded ones read it,
// one read each.
TEST_F(BssParser, OnlyARecordedObservationReadsTheClock)
{
    const auto reads_of_dump = [&](std::vector<Bss> bss) {
        kernel().script_dump({.bss = std::move(bss)});
        monotonic_reads = 0;
        EXPECT_EQ(scan_using_nl(1), 0);
        return monotonic_reads;
    };
    // The simulated kernel's own clocks come back with its reset at the end.
    korvi_standin_set_clocks(wall_ms_uncounted, counted_monotonic_ms);
    const auto untracked = [&](int i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
        Bss b = ap(mac);
        b.seen_ms_ago.reset();
        if (i % 3 == 1)
            b.seen_ms_ago = 10001;
        if (i % 3 == 2) {
            b.seen_ms_ago = 20;
            b.status = 1;
        }
        return b;
    };
    const auto tracked = [&](int i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:02:%02x", i);
        Bss b = ap(mac);
        b.seen_ms_ago = 100;
        return b;
    };

    const int base = reads_of_dump({untracked(0)});
    EXPECT_EQ(reads_of_dump({untracked(0), untracked(1), untracked(2), untracked(3), untracked(4), untracked(5)}), base);
    EXPECT_EQ(reads_of_dump({untracked(0), tracked(0), tracked(1), tracked(2)}), base + 3);
}

struct CorrectionRow {
    const char *name;
    uint64_t tsf_delta;   // TSF of the second sighting minus the first
    uint32_t first_age;
    uint32_t second_age;
    int expected;         // age handed to the record in the second scan
};

void PrintTo(const CorrectionRow &r, std::ostream *os) { *os << r.name; }

class AgeCorrection : public BssParser, public ::testing::WithParamInterface<CorrectionRow> {};

// A sighting is the same observation when its TSF and its reported age both match the earlier one.
// Only then are the 2000 ms between the scans added; otherwise the reported age is taken as it is.
TEST_P(AgeCorrection, OnlyTheSameObservationIsCorrected)
{
    const CorrectionRow &row = GetParam();
    Bss b = ap("02:00:00:00:00:01");
    b.seen_ms_ago = row.first_age;
    scan({b});
    sim::advance_ms(2000);
    *b.tsf += row.tsf_delta;
    b.seen_ms_ago = row.second_age;

    wlan_meas *r = scan({b});

    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(r->sample[0].age, row.expected);
}

// The age limit applies to the reported age and not to the result: 10000 is corrected to 12000,
// which itself lies above the limit. OtherTsf differs by a single tick, so the TSF comparison has
// to be exact.
INSTANTIATE_TEST_SUITE_P(Rows, AgeCorrection,
                         ::testing::Values(CorrectionRow{"Same", 0, 500, 500, 2500},
                                           CorrectionRow{"OtherTsf", 1, 500, 500, 500},
                                           CorrectionRow{"OtherAge", 0, 500, 600, 600},
                                           // 10000 ms is still tracked, 10001 is not
                                           CorrectionRow{"AtTheAgeLimit", 0, 10000, 10000, 12000},
                                           CorrectionRow{"BeyondTheAgeLimit", 0, 10001, 10001, 10001}),
                         [](const ::testing::TestParamInfo<CorrectionRow> &info) { return std::string(info.param.name); });

// The empty scan in the middle must not replace the remembered sightings. The last scan then still
// finds the first one and adds both seconds, 100 + 2000 = 2100; with the table lost it would give
// 100.
TEST_F(BssParser, ScanThatRecordedNothingKeepsTheOlderTable)
{
    Bss b = ap("02:00:00:00:00:01");
    b.seen_ms_ago = 100;
    scan({b});
    sim::advance_ms(1000);
    scan({});
    sim::advance_ms(1000);
    EXPECT_EQ(scan({b})->sample[0].age, 2100);
}

// The age table holds 150 sightings, three times what the record keeps, so BSSs that never reach
// the record are corrected too. Index 149 is 0x95 in the address and index 150 is 0x96. The last
// one found no room in the first scan, so its age stays at the reported 0.
TEST_F(BssParser, TheHundredAndFiftyFirstBssIsNotCorrected)
{
    std::vector<Bss> many;
    for (int i = 0; i < 151; i++) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
        many.push_back(ap(mac));
    }
    scan(many);
    sim::advance_ms(1000);
    lines();

    wlan_meas *r = scan(many);

    // The record keeps the first 50; the log line shows every age.
    EXPECT_EQ(r->hdr.num_aps, 50);
    EXPECT_EQ(r->sample[0].age, 1000);
    EXPECT_EQ(logged_age("02:00:00:00:00:95"), 1000); // the 150th
    EXPECT_EQ(logged_age("02:00:00:00:00:96"), 0);    // the 151st
}

// Guards the reset of the age table when a dump is retried. If the 80 sightings of the broken
// attempt stayed, only 150 - 80 = 70 of the next 100 would fit, and the BSSs from index 70 on
// would be lost. The checked addresses ending in 50 and 63 are indexes 80 and 99, both beyond that
// point.
TEST_F(BssParser, DumpMadeAgainRecordsItsObservationsAfresh)
{
    std::vector<Bss> many;
    for (int i = 0; i < 100; i++) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
        many.push_back(ap(mac));
    }
    // The first attempt breaks off after 80 BSSs; the second reads all 100.
    std::vector<Bss> broken(many.begin(), many.begin() + 80);
    broken.push_back(many[80]);
    broken.back().without_bss_attr = true;
    // Two dumps are queued for one request: this one is read first, and the one that scan() adds
    // answers the retry.
    kernel().script_dump({.bss = broken});
    scan(many);
    ASSERT_EQ(count_prefix("RETRY:"), 1);
    sim::advance_ms(1000);
    lines();

    scan(many);

    // Every BSS of the second attempt was recorded, the last ones too.
    for (const char *mac : {"02:00:00:00:01:00", "02:00:00:00:01:50", "02:00:00:00:01:63"})
        EXPECT_EQ(logged_age(mac), 1000) << mac;
}

// ---- Elements, SSID and the bounds of the attributes ------------------------------

struct SsidRow {
    const char *name;
    // Raw elements: one byte of id, one of length, then the body. They are written out by hand
    // because some rows need a length that does not match the bytes that follow.
    std::vector<uint8_t> ies;
    std::string ssid;
};

void PrintTo(const SsidRow &r, std::ostream *os) { *os << r.name; }

class SsidFromElements : public BssParser, public ::testing::WithParamInterface<SsidRow> {};

TEST_P(SsidFromElements, OnlyAWholeFirstSsidElementCounts)
{
    Bss b = ap("02:00:00:00:00:01");
    b.ies = GetParam().ies;

    wlan_meas *r = scan({b});

    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(ssid_of(r, 0), GetParam().ssid);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SsidFromElements,
    ::testing::Values(
        SsidRow{"First", {0x00, 0x03, 'a', 'b', 'c', 0x30, 0x00}, "abc"},
        // an SSID element behind another element is not read
        SsidRow{"NotFirst", {0x30, 0x00, 0x00, 0x03, 'a', 'b', 'c'}, ""},
        // an element list shorter than one element header
        SsidRow{"OneByte", {0x00}, ""},
        SsidRow{"Empty", {}, ""},
        // an SSID element claiming more bytes than the list holds gives no SSID
        SsidRow{"SsidNotWhole", {0x00, 0x0a, 'a', 'b', 'c', 'd', 'e'}, ""},
        // more than 32 bytes are cut to 32
        SsidRow{"Long",
                {0x00, 0x28, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r',
                 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '-',
                 '*', '/'},
                "abcdefghijklmnopqrstuvwxyz012345"}),
    [](const ::testing::TestParamInfo<SsidRow> &info) { return std::string(info.param.name); });

// Three BSSs in one dump, with a usable one last, show that a missing or four-byte BSSID skips
// just that BSS and does not end the dump. The regular BSSID is removed first so that the short
// one is the only one in the message.
TEST_F(BssParser, ShortBssidIsPassedOverSilently)
{
    Bss b = ap("02:00:00:00:00:01");
    b.bssid.reset();
    b.extra = {{NL80211_BSS_BSSID, {0x02, 0x00, 0x00, 0x00}}};
    Bss no_bssid = ap("02:00:00:00:00:02");
    no_bssid.bssid.reset();

    wlan_meas *r = scan({b, no_bssid, ap("02:00:00:00:00:03")});

    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(bssid_of(r, 0), "02:00:00:00:00:03");
    EXPECT_EQ(count_prefix("BSS "), 1);
}

// The two bytes spell 0x096c = 2412, a valid frequency, so it is the length alone that breaks the
// policy. The whole BSS is dropped with an error, not just the attribute, and the next message is
// still handled.
TEST_F(BssParser, NestedAttributesThatFailThePolicyAreSkipped)
{
    Bss b = ap("02:00:00:00:00:01");
    b.frequency.reset();
    b.extra = {{NL80211_BSS_FREQUENCY, {0x6c, 0x09}}}; // two bytes for a u32

    wlan_meas *r = scan({b, ap("02:00:00:00:00:02")});

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "failed to parse nested attributes!\n"));
    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(bssid_of(r, 0), "02:00:00:00:00:02");
}

// With no index there is no interface name to look up, so the log line shows empty parentheses and
// the BSS is recorded as usual.
TEST_F(BssParser, MessageWithoutInterfaceIndexIsStillHandled)
{
    Bss b = ap("02:00:00:00:00:01");
    b.without_ifindex = true;

    wlan_meas *r = scan({b});

    EXPECT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(count_prefix("BSS 02:00:00:00:00:01 () Ch 6(2437) "), 1);
}

struct OpenRow {
    uint16_t capability;
    std::vector<uint8_t> extra_ie;
    uint8_t wpa_or_open;
};

void PrintTo(const OpenRow &r, std::ostream *os)
{
    *os << "capability " << r.capability << " extra element bytes " << r.extra_ie.size() << " -> " << int(r.wpa_or_open);
}

class WpaOrOpen : public BssParser, public ::testing::WithParamInterface<OpenRow> {};

TEST_P(WpaOrOpen, PrivacyWithoutRsnOrWpaIsMarkedZero)
{
    Bss b = ap("02:00:00:00:00:01");
    b.capability = GetParam().capability;
    std::vector<uint8_t> ies = ssid_element("net");
    ies.insert(ies.end(), GetParam().extra_ie.begin(), GetParam().extra_ie.end());
    b.ies = ies;

    wlan_meas *r = scan({b});

    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(r->ap[0].wpa_or_open, GetParam().wpa_or_open);
}

// Bit 0x0010 of the capability is Privacy. Without it the mark is 1; with it the mark is 0 unless
// an RSN element (id 0x30, here even with an empty body) or the WPA vendor element (id 0xdd, 00 50
// f2, type 1) is present.
INSTANTIATE_TEST_SUITE_P(Rows, WpaOrOpen,
                         ::testing::Values(OpenRow{0x0001, {}, 1}, OpenRow{0x0011, {}, 0},
                                           OpenRow{0x0011, {0x30, 0x00}, 1},
                                           OpenRow{0x0011, {0xdd, 0x04, 0x00, 0x50, 0xf2, 0x01}, 1}));

TEST_F(BssParser, DescriptorFieldsReachTheRecord)
{
    Bss b = ap("02:00:00:00:00:01", 2412);
    // MSAP element: 00 40 96 18, byte0 0x11, word 0x44332211... byte5 0x55.
    b.ies = elements({ssid_element("msap"),
                      element(221, {0x00, 0x40, 0x96, 0x18, 0x11, 0x01, 0x02, 0x03, 0x04, 0x55}),
                      element(150, {0x00, 0x40, 0x96, 0x00, 0xEC, 0x00})});

    wlan_meas *r = scan({b});

    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(r->ap[0].msap_enabled, 1);
    EXPECT_EQ(r->ap[0].msap_byte0, 0x11);
    // The four bytes after 0x11 are 01 02 03 04 and are read low byte first, which makes
    // 0x04030201.
    EXPECT_EQ(r->ap[0].msap_word, 0x04030201u);
    EXPECT_EQ(r->ap[0].msap_byte5, 0x55);
    EXPECT_EQ(r->ap[0].ssid_len, 4);
    EXPECT_EQ(count_prefix("BSS 02:00:00:00:00:01 (wlan0) Ch 1(2412) TSF "), 1);
    bool cpl = false;
    // The CPL comes from the byte 0xEC of element 150, read as signed: 236 - 256 = -20. The flag
    // is overwritten on each turn, so the last matching line decides.
    for (const std::string &t : texts_from("BSS 02:00:00:00:00:01 "))
        cpl = t.find(" CPL -20 Age 0 MSAP 1 SSID msap") != std::string::npos;
    EXPECT_TRUE(cpl);
}

// Many BSSs of one TSF: each one's sighting is still found among the others
// in the previous table, the first entry and the last alike.
TEST_F(BssParser, EveryBssOfOneSharedTsfIsCorrected)
{
    std::vector<Bss> many;
    for (int i = 0; i < 150; i++) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:03:%02x", i);
        Bss b = ap(mac);
        b.tsf = 777;
        b.seen_ms_ago = 100;
        many.push_back(b);
    }
    scan(many);
    sim::advance_ms(1000);
    lines();
    // In the other order: the search does not depend on where an entry sits.
    std::reverse(many.begin(), many.end());

    scan(many);

    for (const char *mac : {"02:00:00:00:03:00", "02:00:00:00:03:4a", "02:00:00:00:03:95"})
        EXPECT_EQ(logged_age(mac), 1100) << mac;
}

} // namespace
} // namespace nl80211_test
