// RTS/CTS ranging: the SET_INNAV request byte for byte, the outcomes of
// WipsScan, the size of the driver's response, and the ranging report that
// wips_rts_cts_scan makes of it.
#include "driver_fixture.h"
#include "nl80211.h"

using namespace drvtest;
namespace driver = sim::driver;
namespace rtnl = sim::rtnl;

namespace {

using drvtest::PrintTo;

// A 70-byte request: the 6-byte head, then the given entries, the rest zero.
Bytes request(std::string_view head, std::initializer_list<std::string_view> entries)
{
    Bytes b = hex(head);
    for (std::string_view e : entries) {
        const Bytes entry = hex(e);
        b.insert(b.end(), entry.begin(), entry.end());
    }
    // The request has room for eight entries: 6 + 8 * 8 = 70 bytes. It keeps that length however
    // few entries are used.
    b.resize(70, 0);
    return b;
}

// Reads up to the first zero byte, so out must hold one. RangingOutcome fills out with 0x55, which
// makes this depend on the terminator that WipsScan writes, even for an empty text.
std::string text_of(const Bytes &out) { return reinterpret_cast<const char *>(out.data()); }

class Ranging : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        open_channel();
        clear();
    }
};

// ---- The request ------------------------------------------------------------------

struct RequestRow {
    const char *name;
    int count;
    int max_meas_per_ap;
    uint16_t tag;
    std::vector<int> channels;
    Bytes expected;
};

// BSSID i of the caller's list: a0+i 01 02 03 04 05.
Bytes caller_bssids(size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; i++)
        b.insert(b.end(), {static_cast<uint8_t>(0xA0 + i), 1, 2, 3, 4, 5});
    return b;
}

class RangingRequest : public Ranging, public ::testing::WithParamInterface<RequestRow> {};

TEST_P(RangingRequest, SetInnavCarriesTheSeventyByteRequest)
{
    const RequestRow &row = GetParam();
    korvi_conf.max_meas_per_ap = row.max_meas_per_ap;
    const Bytes bssids = caller_bssids(row.channels.size());
    driver::script(SET_INNAV, {.err = EIO}); // only the request matters here
    Bytes out(100);
    uint32_t outLen = 100;

    WipsScan(row.tag, row.count, bssids.data(), row.channels.data(), out.data(), &outLen);

    const auto calls = driver::calls(SET_INNAV);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ifname, "wlan0");
    EXPECT_EQ(calls[0].length, 70u);
    EXPECT_EQ(calls[0].flags, 0u);
    EXPECT_EQ(calls[0].given, row.expected);
}

// Head bytes: the number of entries, max_meas_per_ap, two bytes that are 01 00 in every row, and
// the tag with its low byte first, so 0x1234 goes out as 34 12. Values too large for their field
// keep their low bits: channel 65537 is 0x10001 and is sent as 1, and 300 is 0x12c and is sent as
// 0x2c. The count behaves otherwise: it is limited, -3 to 0 and 12 to 8.
INSTANTIATE_TEST_SUITE_P(
    Driver, RangingRequest,
    ::testing::Values(
        RequestRow{"NoAps", 0, 5, 0x1234, {}, request("00 05 0100 3412", {})},
        RequestRow{"NegativeCount", -3, 5, 7, {}, request("00 05 0100 0700", {})},
        RequestRow{"OneAp", 1, 5, 0xBEEF, {6}, request("01 05 0100 efbe", {"a0 01 02 03 04 05 0600"})},
        RequestRow{"ChannelCutTo16Bits", 1, 5, 1, {65537}, request("01 05 0100 0100", {"a0 01 02 03 04 05 0100"})},
        RequestRow{"MaxMeasPerApCutTo8Bits", 1, 300, 1, {11}, request("01 2c 0100 0100", {"a0 01 02 03 04 05 0b00"})},
        RequestRow{"TwelveApsSendTheFirstEight",
                   12,
                   5,
                   9,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                   request("08 05 0100 0900",
                           {"a0 01 02 03 04 05 0100", "a1 01 02 03 04 05 0200", "a2 01 02 03 04 05 0300",
                            "a3 01 02 03 04 05 0400", "a4 01 02 03 04 05 0500", "a5 01 02 03 04 05 0600",
                            "a6 01 02 03 04 05 0700", "a7 01 02 03 04 05 0800"})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ranging, TooManyApsAreReported)
{
    const Bytes bssids = caller_bssids(12);
    const std::vector<int> channels(12, 1);
    driver::script(SET_INNAV, {.err = EIO});
    Bytes out(100);
    uint32_t outLen = 100;
    WipsScan(1, 12, bssids.data(), channels.data(), out.data(), &outLen);
    EXPECT_TRUE(osal_error("WipsScan: too many BSSIDs to scan: 12, consider only 8\n"));
}

// ---- Outcomes of WipsScan -------------------------------------------------------------

const Bytes kTwoAps = ranging_response(2, 1, {ap_with(1, 6, 3), ap_with(2, 11, 5)}); // 260 bytes

struct OutcomeRow {
    const char *name;
    // Run in the test body, after SetUp has reset the simulated kernel; scripted any earlier, the
    // answers would be lost in that reset.
    std::function<void()> script;
    uint32_t out_len;
    int result;
    std::string out_text; // what out holds as a string (success: checked as bytes instead)
    uint32_t out_len_after;
    std::vector<std::string> errors; // OSAL errors expected
};

// Lets SET_INNAV succeed and sends the packet after the delay, so the row decides how the wait in
// WipsScan ends.
void on_set_innav_event(Bytes packet, uint64_t delay = 100)
{
    driver::script(SET_INNAV, {.events = {{delay, std::move(packet)}}});
}
Bytes custom(const char *t) { return rtnl::wireless_packet(rtnl::custom_event(t)); }

const std::string kInvalidModeText =
    "InNav measurements could not be completed because the driver is in AP|IBSS|BTAMP mode\n";

// Failures fall into two groups. When an ioctl or the check of the response fails, out gets an
// empty text and outLen stays as given. When the wait ends without a measurement, out gets a text
// and outLen its size with the terminator: the failure text has 26 characters, so 27, and in a
// buffer of 10 it is cut to nine characters and a zero. A response that does not fit is not cut:
// 260 bytes into 259 is refused.
std::vector<OutcomeRow> outcome_rows()
{
    return {
        {"Success", [] { script_ranging(kTwoAps); }, 65534, 0, "", 260, {}},
        {"ResponseExactlyFits", [] { script_ranging(kTwoAps); }, 260, 0, "", 260, {}},
        {"ResponseOneByteTooLarge",
         [] { script_ranging(kTwoAps); },
         259, -1, "", 259,
         {"WipsScan: unpackRtsCtsScanResults() returned -1\n"}},
        {"SetInnavFails",
         [] { driver::script(SET_INNAV, {.err = EIO}); },
         100, -1, "", 100,
         {"initiateRtsCtsScan: ioctl(SET_INNAV) returned 5\n", "WipsScan: initiateRtsCtsScan() returned -1\n"}},
        {"MeasurementFailed",
         [] { on_set_innav_event(custom("TAVO: OEM-DATA-REQ-FAILED")); },
         200, INNAV_MEAS_FAILED, "InNav measurements failed\n", 27, {}},
        {"MeasurementFailedCutToTen",
         [] { on_set_innav_event(custom("TAVO: OEM-DATA-REQ-FAILED")); },
         10, INNAV_MEAS_FAILED, "InNav mea", 10, {}},
        {"InvalidMode",
         [] { on_set_innav_event(custom("TAVO: OEM-DATA-REQ-INVALID-MODE")); },
         200, INNAV_MEAS_INVALID_MODE, kInvalidModeText, static_cast<uint32_t>(kInvalidModeText.size() + 1), {}},
        {"WaitTimesOut",
         [] { driver::script(SET_INNAV, {}); },
         100, -1, "BriselScan: waitForEvent() returned -1\n", 40, {}},
        {"WaitTimesOutCutToTen", [] { driver::script(SET_INNAV, {}); }, 10, -1, "BriselSca", 10, {}},
        {"ScanEventAfterTheLimit",
         [] {
             driver::script(SET_INNAV, {.events = {{1000, driver::scan_done_packet()},
                                                   {2500, driver::scan_done_packet()}}});
         },
         100, INNAV_SCAN_COMPLETE, "BriselScan: waitForEvent() returned 202\n", 41, {}},
        {"GetMeasureFails",
         [] {
             // The success event only says that results can be fetched; the failure of the fetch
             // that follows is an ioctl error, so no text goes to out.
             on_set_innav_event(driver::meas_success_packet());
             driver::script(GET_MEASURE, {.err = EIO});
         },
         100, -1, "", 100,
         {"readRtsCtsScanResults: ioctl(GET_MEASURE) returned: 5\n", "WipsScan: readRtsCtsScanResults() returned -1\n"}},
    };
}

class RangingOutcome : public Ranging, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(RangingOutcome, ResultOutAndOutLen)
{
    const OutcomeRow &row = GetParam();
    row.script();
    Bytes out(65535, 0x55);
    uint32_t outLen = row.out_len;
    const uint8_t bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 1};
    const int channel = 6;

    EXPECT_EQ(WipsScan(1, 1, bssid, &channel, out.data(), &outLen), row.result);

    EXPECT_EQ(outLen, row.out_len_after);
    if (row.result == 0)
        EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), kTwoAps);
    else
        EXPECT_EQ(text_of(out), row.out_text);
    // Nothing is written past the caller's length.
    EXPECT_EQ(out[row.out_len], 0x55);
    for (const std::string &e : row.errors)
        EXPECT_TRUE(osal_error(e)) << e;
}

INSTANTIATE_TEST_SUITE_P(Driver, RangingOutcome, ::testing::ValuesIn(outcome_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- What a refused request says about the kernel and the driver ---------------------

struct RefusalRow {
    const char *name;
    int err;
    std::vector<std::string> errors; // every error of the stage, in order
};

class RangingRefused : public Ranging, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RangingRefused, SaysWhatTheAnswerShows)
{
    driver::script(SET_INNAV, {.err = GetParam().err});
    Bytes out(100);
    uint32_t outLen = 100;
    const uint8_t bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 1};
    const int channel = 6;
    EXPECT_EQ(WipsScan(1, 1, bssid, &channel, out.data(), &outLen), -1);
    std::vector<std::string> errors;
    for (const std::string &text : texts_from("initiateRtsCtsScan: "))
        if (osal_error(text))
            errors.push_back(text);
    EXPECT_EQ(errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, RangingRefused,
    ::testing::Values(
        // A kernel without wireless extensions (every GKI kernel) hands the
        // request to no driver.
        RefusalRow{"KernelWithoutWirelessExtensions",
                   ENOTTY,
                   {"initiateRtsCtsScan: ioctl(SET_INNAV) returned 25\n",
                    "initiateRtsCtsScan: the kernel has no wireless extensions (CONFIG_WEXT_CORE unset, as in every "
                    "GKI kernel): SET_INNAV reaches no driver\n"}},
        // The kernel has them, the device's handlers not this request.
        RefusalRow{"DriverWithoutTheRequest",
                   EOPNOTSUPP,
                   {"initiateRtsCtsScan: ioctl(SET_INNAV) returned 95\n",
                    "initiateRtsCtsScan: the driver of wlan0 has no SET_INNAV: it needs a driver with private ioctls "
                    "(wireless-extensions handlers of its own: CONFIG_WIRELESS_EXT, CONFIG_WEXT_PRIV)\n"}},
        // The driver's own answer: nothing to add.
        RefusalRow{"DriversOwnEinval", EINVAL, {"initiateRtsCtsScan: ioctl(SET_INNAV) returned 22\n"}},
        RefusalRow{"DriversOwnEio", EIO, {"initiateRtsCtsScan: ioctl(SET_INNAV) returned 5\n"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ranging, GetMeasureReadsIntoTheWholeReceiveBuffer)
{
    script_ranging(kTwoAps);
    Bytes out(65534);
    uint32_t outLen = 65534;
    ASSERT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    const auto calls = driver::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request, static_cast<unsigned long>(SET_INNAV));
    EXPECT_EQ(calls[1].request, static_cast<unsigned long>(GET_MEASURE));
    EXPECT_EQ(calls[1].length, 65534u);
    EXPECT_EQ(calls[1].flags, 0u);
    EXPECT_EQ(calls[1].ifname, "wlan0");
    // The read comes when the event has arrived.
    EXPECT_EQ(calls[1].at_ms - calls[0].at_ms, 100u);
    EXPECT_TRUE(osal_warning("initiateRtsCtsScan: sending SET_INNAV ioctl...\n"));
}

// ---- Size of the response ---------------------------------------------------------------

struct SizeRow {
    const char *name;
    int max_meas_per_ap;
    Bytes response;
    int result;
    // Bytes delivered: 20 for the header, then 8 for each AP and 28 for each measurement. Used
    // only when result is 0.
    uint32_t size;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
};

std::vector<SizeRow> size_rows()
{
    // Largest case the limits allow: eight APs, and 255 as the most a one-byte count can hold. 20
    // + 8 * (8 + 28 * 255) = 57204 bytes, which still fits the 65534-byte receive buffer.
    std::vector<RspAp> eight;
    for (uint8_t i = 0; i < 8; i++)
        eight.push_back(ap_with(i, 1, 255));
    RspAp empty_second = ap_with(2, 11, 0);
    // The running totals in the log leave out the header: 8 + 28 * 3 = 92 after AP0, plus 8 + 28 *
    // 5 = 148 makes 240 after AP1, and the 20 header bytes bring the total to 260.
    // MaxMeasPerAp300Accepts255 shows that counts are held against the configured 300, not against
    // the 0x2c that fits into the request. A ninth AP, a count of 0 or a count above the limit
    // refuses the whole response; nothing of the APs before it is delivered.
    return {
        {"NoAps",
         5,
         ranging_response(0, 1, {}),
         0,
         20,
         {"INNAV: countBytesOfMeasurementResults: total bytes of measurement result is 20\n"},
         {}},
        {"ThreeAndFiveMeasurements",
         5,
         kTwoAps,
         0,
         260,
         {"INNAV: AP0: number of measurements 3. Total Bytes 92\n",
          "INNAV: AP1: number of measurements 5. Total Bytes 240\n",
          "INNAV: countBytesOfMeasurementResults: total bytes of measurement result is 260\n"},
         {}},
        {"MaxMeasPerAp300Accepts255", 300, ranging_response(1, 1, {ap_with(1, 1, 255)}), 0, 20 + 8 + 28 * 255, {}, {}},
        {"LargestValidResponse", 255, ranging_response(8, 1, eight), 0, 57204, {}, {}},
        {"NineAps",
         5,
         ranging_response(9, 1, {ap_with(1, 6, 3)}),
         -1,
         0,
         {},
         {"INNAV: AP0: number of measurements is 3, numBSSIDs is 9, BSSID: 00:11:22:33:44:01 \n",
          "WipsScan: unpackRtsCtsScanResults() returned -1\n"}},
        {"ApWithoutMeasurements",
         5,
         ranging_response(2, 1, {ap_with(1, 6, 3), empty_second}),
         -1,
         0,
         {},
         {"INNAV: AP1: number of measurements is 0, numBSSIDs is 2, BSSID: 00:11:22:33:44:02 \n"}},
        {"MoreMeasurementsThanAsked",
         5,
         ranging_response(1, 1, {ap_with(7, 6, 6)}),
         -1,
         0,
         {},
         {"INNAV: AP0: number of measurements is 6, numBSSIDs is 1, BSSID: 00:11:22:33:44:07 \n"}},
    };
}

class ResponseSize : public Ranging, public ::testing::WithParamInterface<SizeRow> {};

TEST_P(ResponseSize, IsComputedFromTheContent)
{
    const SizeRow &row = GetParam();
    korvi_conf.max_meas_per_ap = row.max_meas_per_ap;
    // The driver writes more than the response: only the computed size counts.
    Bytes written = row.response;
    // The extra 0xCC bytes also make the length written back larger than the content, so a size
    // taken from that length would fail the checks below.
    written.resize(row.response.size() + 100, 0xCC);
    script_ranging(written);
    Bytes out(65534, 0x55);
    uint32_t outLen = 65534;

    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), row.result);

    if (row.result == 0) {
        EXPECT_EQ(outLen, row.size);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + row.size), Bytes(written.begin(), written.begin() + row.size));
        EXPECT_EQ(out[row.size], 0x55);
    } else {
        EXPECT_EQ(outLen, 65534u);
        // A refused response leaves an empty string: the terminator is the only byte written, and
        // the length stays as the caller gave it.
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0x55);
    }
    for (const std::string &w : row.warnings)
        EXPECT_TRUE(osal_warning(w)) << w;
    for (const std::string &e : row.errors)
        EXPECT_TRUE(osal_error(e)) << e;
}

INSTANTIATE_TEST_SUITE_P(Driver, ResponseSize, ::testing::ValuesIn(size_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Replies shorter than their content -------------------------------------------------------

struct ShortReplyRow {
    const char *name;
    Bytes response;
    size_t written; // bytes the driver writes
    std::string error;
    int length = -1; // written back: -1 the bytes written, or driver::kLengthAsGiven
};

// kTwoAps has its header in bytes 0 to 19, AP0 in 20 to 111 and AP1 in 112 to 259, and each row
// cuts it at or inside one of these parts. The error names the first part that is not wholly
// there: 28 bytes hold AP0's head, but not the three measurements it claims. With the length left
// as given, the missing bytes read as zeros, so the next AP seems to have 0 measurements and is
// refused for that instead.
std::vector<ShortReplyRow> short_reply_rows()
{
    const std::string claims = "the response claims more than the ";
    const std::string no_meas = "number of measurements is 0, numBSSIDs is 2, BSSID: ";
    return {
        {"SecondApMissing", kTwoAps, 112, "INNAV: AP1: " + claims + "112 bytes the driver wrote\n"},
        {"LastMeasurementCut", kTwoAps, 259, "INNAV: AP1: " + claims + "259 bytes the driver wrote\n"},
        {"FirstApHeadOnly", kTwoAps, 28, "INNAV: AP0: " + claims + "28 bytes the driver wrote\n"},
        {"HeaderOnly", kTwoAps, 20, "INNAV: AP0: " + claims + "20 bytes the driver wrote\n"},
        {"ShorterThanAHeader", kTwoAps, 19, "INNAV: the header claims more than the 19 bytes the driver wrote\n"},
        {"Nothing", kTwoAps, 0, "INNAV: the header claims more than the 0 bytes the driver wrote\n"},
        // A driver that writes no length back: the bytes it did not write
        // are as cleared before the read, never the previous response's.
        {"SecondApMissingLengthAsGiven", kTwoAps, 112, "INNAV: AP1: " + no_meas + "00:00:00:00:00:00 \n",
         driver::kLengthAsGiven},
        {"HeaderOnlyLengthAsGiven", kTwoAps, 20, "INNAV: AP0: " + no_meas + "00:00:00:00:00:00 \n",
         driver::kLengthAsGiven},
    };
}

class ShortReply : public Ranging, public ::testing::WithParamInterface<ShortReplyRow> {};

// An earlier full response is still in the receive buffer: none of it may
// make up for what this reply lacks.
TEST_P(ShortReply, IsAnInvalidResponseWhateverCameBefore)
{
    const ShortReplyRow &row = GetParam();
    // Fills the receive buffer with a complete, valid response; the replies below are cut from the
    // same bytes, so a leftover tail would complete them perfectly.
    script_ranging(kTwoAps);
    rts_cts_scan_meas *first = wips_rts_cts_scan(1, 0, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    iwss_free_meas_result(first);
    clear();

    const Bytes reply(row.response.begin(), row.response.begin() + static_cast<long>(row.written));
    driver::script(SET_INNAV, {.events = {{100, driver::meas_success_packet()}}});
    driver::script(GET_MEASURE, {.data = reply, .length = row.length});
    Bytes out(65534, 0x55);
    uint32_t outLen = 65534;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), -1);
    EXPECT_EQ(outLen, 65534u);
    EXPECT_TRUE(osal_error(row.error)) << row.error;
    EXPECT_TRUE(osal_error("WipsScan: unpackRtsCtsScanResults() returned -1\n"));

    // The same short reply again, this time through wips_rts_cts_scan: the refusal has to reach
    // its caller as a null report.
    driver::script(SET_INNAV, {.events = {{100, driver::meas_success_packet()}}});
    driver::script(GET_MEASURE, {.data = reply, .length = row.length});
    EXPECT_EQ(wips_rts_cts_scan(1, 0, nullptr, nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Driver, ShortReply, ::testing::ValuesIn(short_reply_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// What a driver that does not declare GET_MEASURE writes back into
// u.data.length: the bytes it wrote, the length as given, or nothing. None
// of them may get a valid response refused. (A count of ints comes from a
// driver that declares int-sized elements: IntLength.)
struct LengthRow {
    const char *name;
    int length;
};

class WrittenBackLength : public Ranging, public ::testing::WithParamInterface<LengthRow> {};

// The length written back cannot decide alone whether a response is whole: 0 is refused in
// ShortReply's Nothing row, where nothing was written, and accepted here, where all 260 bytes
// were. A change to how the length is used has to keep both tests passing.
TEST_P(WrittenBackLength, NeverGetsAValidResponseRefused)
{
    sim::driver::script(SET_INNAV, {.events = {{100, driver::meas_success_packet()}}});
    sim::driver::script(GET_MEASURE, {.data = kTwoAps, .length = GetParam().length});
    Bytes out(65534, 0x55);
    uint32_t outLen = 65534;
    EXPECT_EQ(WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen), 0);
    ASSERT_EQ(outLen, kTwoAps.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 260), kTwoAps);
}

INSTANTIATE_TEST_SUITE_P(Driver, WrittenBackLength,
                         ::testing::Values(LengthRow{"Bytes", -1}, LengthRow{"AsGiven", driver::kLengthAsGiven},
                                           LengthRow{"Nothing", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Answers matched to their request --------------------------------------------------------

// A response is the request's only when it carries the request's tag (on
// the 16 bits the request has). A driver still measuring after an overrun
// hands out its previous response; the late end event of an earlier
// request that timed out comes after the flush and is taken for this one's.
// Either way the other request's ranges are not delivered.
struct OtherTagRow {
    const char *name;
    bool overrun;      // the end event lost in an overrun: read at the limit
    uint64_t carried;  // the tag the response carries
};

class ResponseOfAnotherRequest : public Ranging, public ::testing::WithParamInterface<OtherTagRow> {};

TEST_P(ResponseOfAnotherRequest, IsNotDelivered)
{
    const OtherTagRow &row = GetParam();
    if (row.overrun) {
        driver::script(SET_INNAV, {.events = {{300, custom("RSSI-REPORT rssi=-58")}}});
        sim::fail(sim::Call::Recv, ENOBUFS, 1, {.domain = AF_NETLINK});
    } else {
        driver::script(SET_INNAV, {.events = {{100, driver::meas_success_packet()}}});
    }
    driver::script(GET_MEASURE, {.data = ranging_response(1, row.carried, {ap_with(1, 6, 2)})});
    Bytes out(1000, 0x55);
    uint32_t outLen = 1000;

    EXPECT_EQ(WipsScan(2, 0, nullptr, nullptr, out.data(), &outLen), -1);

    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0x55);
    EXPECT_EQ(outLen, 1000u);
    EXPECT_TRUE(osal_error("WipsScan: the response carries tag " + std::to_string(row.carried & 0xFFFF) +
                           ", not the request's 2: not delivered\n"));
    EXPECT_TRUE(osal_error("WipsScan: unpackRtsCtsScanResults() returned -1\n"));
}

INSTANTIATE_TEST_SUITE_P(Driver, ResponseOfAnotherRequest,
                         ::testing::Values(OtherTagRow{"PreviousAfterAnOverrun", true, 1},
                                           OtherTagRow{"LateEventOfAnEarlierRequest", false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Lengths in the driver's own unit ------------------------------------------------------

// A driver that declares GET_MEASURE as vendor drivers do, with int-sized
// elements: the kernel copies the length it writes back in ints, and the
// channel learnt so from SIOCGIWPRIV when it opened.
class VendorRanging : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        driver::script(driver::kSiocgiwpriv, {.data = driver::vendor_private_args()});
        open_channel();
        clear();
    }
};

struct IntLengthRow {
    const char *name;
    Bytes reply;     // what the driver wrote
    int length;      // written back, in ints
    int result;
    uint32_t size;   // delivered on success
    std::string error;
};

// 20-byte header of numBSSIDs 0, tag and carried bytes all 0: every byte
// from a quarter of its size on is zero.
const Bytes kEmptyTagZero(20, 0);
const Bytes k255Meas = ranging_response(1, 7, {ap_with(1, 6, 255)}); // 7168 bytes

std::vector<IntLengthRow> int_length_rows()
{
    return {
        {"EmptyReplyWithTagZero", kEmptyTagZero, 5, 0, 20, ""},
        {"TwoAps", kTwoAps, 260 / 4, 0, 260, ""},
        {"LargestInts", k255Meas, 7168 / 4, 0, 7168, ""},
        {"CutShort",
         Bytes(k255Meas.begin(), k255Meas.begin() + 400),
         100,
         -1,
         0,
         "INNAV: AP0: the response claims more than the 400 bytes the driver wrote\n"},
    };
}

class IntLength : public VendorRanging, public ::testing::WithParamInterface<IntLengthRow> {};

TEST_P(IntLength, CountsTheBytesTheKernelCopied)
{
    const IntLengthRow &row = GetParam();
    korvi_conf.max_meas_per_ap = 255;
    sim::driver::script(SET_INNAV, {.events = {{100, driver::meas_success_packet()}}});
    sim::driver::script(GET_MEASURE, {.data = row.reply, .length = row.length});
    Bytes out(65534, 0x55);
    uint32_t outLen = 65534;
    const uint16_t tag = row.reply.size() >= 14 ? static_cast<uint16_t>(row.reply[12] | row.reply[13] << 8) : 0;
    EXPECT_EQ(WipsScan(tag, 0, nullptr, nullptr, out.data(), &outLen), row.result);
    if (row.result == 0) {
        ASSERT_EQ(outLen, row.size);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + row.size), row.reply);
    } else {
        EXPECT_EQ(outLen, 65534u);
        EXPECT_TRUE(osal_error(row.error)) << row.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Driver, IntLength, ::testing::ValuesIn(int_length_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// A request for one AP that the driver could not measure: it lists no AP,
// and with tag 0 the whole reply past its count is zero.
TEST_F(VendorRanging, UnmeasuredApGivesAnEmptyReport)
{
    sim::driver::script(SET_INNAV, {.events = {{100, driver::meas_success_packet()}}});
    sim::driver::script(GET_MEASURE, {.data = kEmptyTagZero, .length = 5});
    const uint8_t bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 1};
    const int channel = 6;
    rts_cts_scan_meas *report = wips_rts_cts_scan(0, 1, bssid, &channel);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->hdr.num_aps, 0);
    EXPECT_EQ(report->hdr.rtsctsTag, 0u);
    iwss_free_meas_result(report);
}

// SIOCGIWPRIV counts entries: a list of 30 fits the first ask, one of 200
// is asked again with room for all; either way GET_MEASURE's declaration
// is found at its end.
class LongPrivateList : public DriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(LongPrivateList, DeclarationIsFound)
{
    const int others = GetParam();
    driver::script(driver::kSiocgiwpriv, {.times = 2, .data = driver::vendor_private_args(others - 2)});
    open_channel();
    EXPECT_TRUE(osal_detail("WipsOpen: GET_MEASURE gets 2047 elements of 4 bytes\n"));
    EXPECT_EQ(driver::calls(driver::kSiocgiwpriv).size(), others > 128 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Driver, LongPrivateList, ::testing::Values(30, 200));

TEST_F(VendorRanging, TheOpenAsksTheDriverOnce)
{
    script_ranging(kTwoAps);
    rts_cts_scan_meas *report = wips_rts_cts_scan(1, 0, nullptr, nullptr);
    ASSERT_NE(report, nullptr);
    iwss_free_meas_result(report);
    const auto asked = driver::calls(driver::kSiocgiwpriv);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].ifname, "wlan0");
    EXPECT_GE(asked[0].length, 2u);
}

// ---- A driver as drivers are ----------------------------------------------------------------

// Hundreds of ms to measure, texts of its own every 700 ms, a second
// net_device (p2p0) whose scan ends and success texts come every 500 ms,
// and fewer measurements than asked: 5 for the first AP, 2 for the second,
// none for the third (left out of the response).
TEST_F(Ranging, FieldDriverRangesAndScans)
{
    sim::set_interface("p2p0", 5);
    // None of these streams may end a wait: the text of wlan0 is no ranging result, and the events
    // of p2p0 look right but belong to another interface.
    rtnl::broadcast_every_ms(700, 700, 100, rtnl::wireless_packet(rtnl::custom_event("RSSI-REPORT rssi=-58")));
    rtnl::broadcast_every_ms(500, 500, 140, rtnl::wireless_packet_of("p2p0", 5, rtnl::scan_event()));
    rtnl::broadcast_every_ms(250, 500, 140,
                             rtnl::wireless_packet_of("p2p0", 5, rtnl::custom_event("TAVO: OEM-DATA-REQ-SUCCESS")));
    const Bytes rsp = ranging_response(2, 3, {ap_with(1, 6, 5), ap_with(2, 11, 2)});
    script_ranging(rsp, 600);
    const uint8_t bssids[18] = {0, 0x11, 0x22, 0x33, 0x44, 1, 0, 0x11, 0x22, 0x33, 0x44, 2, 0, 0x11, 0x22, 0x33, 0x44, 3};
    const int channels[3] = {6, 11, 1};

    uint64_t start = sim::now_ms();
    rts_cts_scan_meas *report = wips_rts_cts_scan(3, 3, bssids, channels);
    ASSERT_NE(report, nullptr);
    // The success text of p2p0 repeats every 500 ms, so one arrives before wlan0's own at 600 ms.
    // Taking it would end the wait early and show as a shorter time.
    EXPECT_EQ(sim::now_ms() - start, 600u);
    ASSERT_EQ(report->hdr.num_aps, 2);
    EXPECT_EQ(report->hdr.aps[0].num_meas, 5);
    EXPECT_EQ(report->hdr.aps[1].num_meas, 2);
    EXPECT_EQ(report->hdr.aps[1].bssid[5], 2);
    iwss_free_meas_result(report);

    driver::script(driver::kSiocsiwscan, {.events = {{3000, driver::scan_done_packet()}}});
    driver::script(driver::kSiocgiwscan, {.data = Bytes(300, 7)});
    Bytes dst(1000);
    uint32_t dstLen = 1000;
    start = sim::now_ms();
    EXPECT_EQ(WipsPassiveScan(dst.data(), &dstLen, 0), 0);
    EXPECT_EQ(sim::now_ms() - start, 3000u);
    EXPECT_EQ(dstLen, 300u);
    EXPECT_GE(count_prefix("unpackNetlinkMessage: ignoring the wireless event of interface 5 (p2p0)"), 6);
}

// ---- The ranging report ---------------------------------------------------------------------

template <class T> T at(const uint8_t *base, size_t off)
{
    T v;
    // Copies instead of casting the pointer, since a field may lie at an offset not aligned for T
    // and a cast would also break the aliasing rules. T has to be trivially copyable.
    std::memcpy(&v, base + off, sizeof v);
    return v;
}

TEST_F(Ranging, ReportLaysOutHeaderEntriesAndSamples)
{
    // The report keeps the low 32 bits of the tag, whose low 16 are the request's.
    const Bytes rsp = ranging_response(2, 0x100002345ull, {ap_with(1, 6, 3, 5000), ap_with(2, 11, 2, 9000)});
    script_ranging(rsp, 300);
    const uint8_t bssids[12] = {0, 0x11, 0x22, 0x33, 0x44, 1, 0, 0x11, 0x22, 0x33, 0x44, 2};
    const int channels[2] = {6, 11};

    rts_cts_scan_meas *report = wips_rts_cts_scan(0x12345, 2, bssids, channels);
    ASSERT_NE(report, nullptr);
    const uint64_t wall_ms = sim::wall_ms();
    const auto *b = reinterpret_cast<const uint8_t *>(report);

    // The request carried the tag's low 16 bits.
    EXPECT_EQ(at<uint16_t>(driver::calls(SET_INNAV).at(0).given.data(), 4), 0x2345);

    const uint32_t size = 48 + (80 + 24 * 3) + (80 + 24 * 2);
    EXPECT_EQ(korvi_standin_last_malloc_size(), size);
    EXPECT_EQ(at<uint16_t>(b, 0), 30);
    EXPECT_EQ(at<uint32_t>(b, 16), 1u);
    EXPECT_EQ(at<uint32_t>(b, 20), 2u);
    EXPECT_EQ(at<uint16_t>(b, 24), 2);
    EXPECT_EQ(at<const uint8_t *>(b, 32), b + 48);
    EXPECT_EQ(at<uint32_t>(b, 40), 0x2345u);

    const uint8_t *samples = b + 48 + 80 * 2;
    const int firsts[2] = {0, 3};
    for (int i = 0; i < 2; i++) {
        const uint8_t *e = b + 48 + 80 * i;
        EXPECT_EQ(Bytes(e, e + 6), Bytes({0, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(i + 1)}));
        EXPECT_EQ(e[6], channels[i]);
        EXPECT_EQ(e[10], i == 0 ? 3 : 2);
        EXPECT_EQ(at<const uint8_t *>(e, 16), samples + 24 * firsts[i]);
        EXPECT_EQ(Bytes(e + 24, e + 80), Bytes(56, 0));
    }
    for (int k = 0; k < 5; k++) {
        const uint8_t *s = samples + 24 * k;
        EXPECT_EQ(at<int16_t>(s, 0), -120); // raw 40: -60 dBm
        EXPECT_EQ(at<int32_t>(s, 4), 0);
        EXPECT_EQ(at<uint64_t>(s, 8), wall_ms * 1000);
        EXPECT_EQ(at<uint16_t>(s, 16), 2500); // raw 100 x 25 ns
    }
    EXPECT_EQ(samples + 24 * 5, b + size);

    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "INNAV RTS/CTS rsp time 300 msec at norwix, rtsctsTag: 9029\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "INNAV:RTS Record Start: NUM:BSSIDS: 2 MEAS:5 TAG:9029"));
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix",
                       "INNAV:RTS Record AP Start: BSSID[01] MAC:00:11:22:33:44:02 NUM:MEAS:0002 CHAN:0011\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "INNAV:RTS Record AP Stop: TOTAL-TIME:20\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "INNAV:RTS Record Stop: TOTAL-MEAS-TIME:4010 TF:9010 T0:5000\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "IWSS: returnning RTS_CTS_SCAN_MEAS 2 APs"));
    EXPECT_EQ(count(std::string(108, '*') + "\n"), 2 + 2 + 1);

    const long live = korvi_standin_live_blocks();
    iwss_free_meas_result(report);
    EXPECT_EQ(korvi_standin_live_blocks(), live - 1);
}

struct ConversionRow {
    const char *name;
    uint64_t rssi;
    uint16_t rtt;
    // Made from the low 16 bits of rssi, read as signed, as (value - 100) * 2 and held to the
    // int16_t range. 0xFFFF is -1 and gives -202; 16483 gives 32766, the last value that fits;
    // 16484 would give 32768 and becomes 32767; 0x8000 is -32768 and ends at the lower limit.
    int16_t sample_rssi;
    // Up to 925 the sample is rtt * 25. In the rows from 926 on, rtt counts half: 926 becomes 463
    // in the response and 463 * 25 = 11575. Saturation goes by the value before halving: 5243 *
    // 12.5 is 65537.5, so the sample is 65535, although the rounded-down 2621 would give 65525.
    uint16_t sample_rtt;
    uint16_t rtt_after; // the response's rtt once the report is made
};

class Conversion : public Ranging, public ::testing::WithParamInterface<ConversionRow> {};

TEST_P(Conversion, RssiAndRtt)
{
    const ConversionRow &row = GetParam();
    RspAp ap{mac(1), 6, {Meas{row.rssi, row.rtt, 30, 100, 0}}};
    // Not const, because making the report may halve the rtt inside the response itself; the test
    // reads it back at 20 + 8 + 8, past the header, the AP head and the rssi.
    Bytes rsp = ranging_response(1, 1, {ap});

    rts_cts_scan_meas *report = wips_report_rts_cts_meas(rsp.data(), rsp.data() + 20, rsp.data() + 20);
    ASSERT_NE(report, nullptr);
    const auto *s = reinterpret_cast<const uint8_t *>(report) + 48 + 80;
    EXPECT_EQ(at<int16_t>(s, 0), row.sample_rssi);
    EXPECT_EQ(at<uint16_t>(s, 16), row.sample_rtt);
    EXPECT_EQ(at<uint16_t>(rsp.data(), 20 + 8 + 8), row.rtt_after);
    EXPECT_EQ(count_prefix("INNAV:RTS Record AP Meas: MAC_ID:00:11:22:33:44:01 DATA[0] RSSI:" +
                           std::to_string(row.rssi) + " RTT:" + std::to_string(row.rtt_after) + " SNR:30 TIME-LO:100 "
                           "TIME-HI:0, RSSI:" + std::to_string(row.sample_rssi) + "\n"),
              1);
    iwss_free_meas_result(report);
}

INSTANTIATE_TEST_SUITE_P(
    Report, Conversion,
    ::testing::Values(ConversionRow{"Rssi40", 40, 0, -120, 0, 0},
                      ConversionRow{"RssiLow16BitsCount", 0xFFFF000000000028ull, 1, -120, 25, 1},
                      ConversionRow{"RssiAtTheOffset", 100, 1, 0, 25, 1},
                      ConversionRow{"RssiNegative", 0xFFFF, 1, -202, 25, 1},
                      ConversionRow{"Rssi16483", 16483, 1, 32766, 25, 1},
                      ConversionRow{"Rssi16484Saturates", 16484, 1, 32767, 25, 1},
                      ConversionRow{"Rssi32767Saturates", 32767, 1, 32767, 25, 1},
                      ConversionRow{"RssiMostNegativeSaturates", 0x8000, 1, -32768, 25, 1},
                      ConversionRow{"Rtt925", 40, 925, -120, 23125, 925},
                      ConversionRow{"Rtt926", 40, 926, -120, 11575, 463},
                      ConversionRow{"Rtt5242", 40, 5242, -120, 65525, 2621},
                      ConversionRow{"Rtt5243Saturates", 40, 5243, -120, 65535, 2621},
                      ConversionRow{"Rtt65535Saturates", 40, 65535, -120, 65535, 32767}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ranging, ApWithoutMeasurementsCutsTheReport)
{
    // WipsScan refuses a response with such an AP, so the report code is called directly here. It
    // does not refuse: it ends the report before the first AP without measurements, which also
    // drops the third AP and its four measurements.
    Bytes rsp = ranging_response(3, 4, {ap_with(1, 6, 2), ap_with(2, 6, 0), ap_with(3, 6, 4)});
    rts_cts_scan_meas *report = wips_report_rts_cts_meas(rsp.data(), rsp.data() + 20, rsp.data() + 20);
    ASSERT_NE(report, nullptr);
    const auto *b = reinterpret_cast<const uint8_t *>(report);
    EXPECT_EQ(korvi_standin_last_malloc_size(), 48u + 80 + 24 * 2);
    EXPECT_EQ(at<uint16_t>(b, 24), 1);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "wips_report_rts_cts_meas, skip ap[1] with 0 measurement\n"));
    // NUM:BSSIDS still names the response's 3, while the report itself has 1 AP. In the stop line
    // below, TF - T0 is 0 - 1000 in unsigned 32-bit arithmetic, 4294967296 - 1000 = 4294966296.
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "INNAV:RTS Record Start: NUM:BSSIDS: 3 MEAS:2 TAG:4"));
    // The walk stopped before the last AP: TF is 0.
    EXPECT_TRUE(
        logged(ANDROID_LOG_WARN, "Norwix", "INNAV:RTS Record Stop: TOTAL-MEAS-TIME:4294966296 TF:0 T0:1000\n"));
    iwss_free_meas_result(report);
}

struct EmptyReportRow {
    const char *name;
    Bytes response;
};

class EmptyReport : public Ranging, public ::testing::WithParamInterface<EmptyReportRow> {};

TEST_P(EmptyReport, IsAHeaderWithoutAps)
{
    Bytes rsp = GetParam().response;
    // The NoAps response ends at byte 20, exactly where the two AP pointers aim; the padding gives
    // them bytes to point at.
    rsp.resize(200, 0);
    rts_cts_scan_meas *report = wips_report_rts_cts_meas(rsp.data(), rsp.data() + 20, rsp.data() + 20);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(korvi_standin_last_malloc_size(), 48u);
    EXPECT_EQ(report->hdr.num_aps, 0);
    EXPECT_EQ(report->hdr.aps, nullptr);
    EXPECT_EQ(report->hdr.rec_type, 30);
    EXPECT_EQ(report->hdr.meas_kind, 2u);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "IWSS: returnning RTS_CTS_SCAN_MEAS 0 APs"));
    EXPECT_EQ(count_prefix("INNAV:RTS Record Stop"), 0);
    iwss_free_meas_result(report);
}

INSTANTIATE_TEST_SUITE_P(Report, EmptyReport,
                         ::testing::Values(EmptyReportRow{"NoAps", ranging_response(0, 1, {})},
                                           EmptyReportRow{"FirstApWithoutMeasurements",
                                                          ranging_response(2, 1, {ap_with(1, 6, 0)})}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ranging, FirstApsCountComesFromFirstApForTheSizeAndTheSamplesAlike)
{
    // The response's own head says 3 measurements; the head that first_ap
    // names says 1. The report must hold what its size was made for.
    Bytes rsp = ranging_response(1, 1, {ap_with(1, 6, 3)});
    Bytes head(rsp.begin() + 20, rsp.begin() + 28);
    // Only the copy of the head is changed, so the two counts disagree: a size made for one sample
    // and a loop that copies three would write past the block of 48 + 80 + 24 = 152 bytes.
    head[6] = 1;
    rts_cts_scan_meas *report = wips_report_rts_cts_meas(rsp.data(), head.data(), rsp.data() + 20);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(korvi_standin_last_malloc_size(), 48u + 80 + 24);
    const auto *b = reinterpret_cast<const uint8_t *>(report);
    EXPECT_EQ(b[48 + 10], 1);
    EXPECT_EQ(count_prefix("INNAV:RTS Record AP Meas: "), 1);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix",
                       "INNAV:RTS Record AP Start: BSSID[00] MAC:00:11:22:33:44:01 NUM:MEAS:0001 CHAN:0006\n"));
    iwss_free_meas_result(report);
}

TEST_F(Ranging, SamplesOfOneReportShareTheReportTime)
{
    Bytes rsp = ranging_response(2, 1, {ap_with(1, 6, 3), ap_with(2, 6, 4)});
    sim::advance_ms(1234);
    rts_cts_scan_meas *report = wips_report_rts_cts_meas(rsp.data(), rsp.data() + 20, rsp.data() + 20);
    ASSERT_NE(report, nullptr);
    const auto *samples = reinterpret_cast<const uint8_t *>(report) + 48 + 160;
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(at<uint64_t>(samples + 24 * k, 8), sim::wall_ms() * 1000) << k;
    iwss_free_meas_result(report);
}

// A request refused while another runs (here from the running one's thread)
// leaves the running one's start time alone: its report tells the time
// from its own start.
TEST_F(Ranging, RefusedRequestLeavesTheRunningOnesResponseTime)
{
    script_ranging(ranging_response(1, 9, {ap_with(1, 6, 2)}), 1000);
    rts_cts_scan_meas *refused = reinterpret_cast<rts_cts_scan_meas *>(1);
    sim::after_ms(500, [&] { refused = wips_rts_cts_scan(2, 0, nullptr, nullptr); });
    rts_cts_scan_meas *report = wips_rts_cts_scan(9, 0, nullptr, nullptr);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "INNAV RTS/CTS rsp time 1000 msec at norwix, rtsctsTag: 9\n"));
    iwss_free_meas_result(report);
}

TEST_F(Ranging, RawBufferAllocationFailureGivesNullSilently)
{
    const long live = korvi_standin_live_blocks();
    // The next allocation is the raw buffer, made before anything is sent, so the failure leaves
    // no driver call and no log line.
    korvi_standin_fail_malloc(1);
    EXPECT_EQ(wips_rts_cts_scan(1, 0, nullptr, nullptr), nullptr);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(driver::calls().empty());
    EXPECT_EQ(korvi_standin_live_blocks(), live);
}

TEST_F(Ranging, ReportAllocationFailureGivesNullAndReleasesTheRawBuffer)
{
    script_ranging(kTwoAps);
    const long live = korvi_standin_live_blocks();
    // The first allocation is the raw buffer and the second the report, so the ranging itself
    // succeeds and only its result is lost. The raw buffer still has to be freed on this path.
    korvi_standin_fail_malloc(2);
    EXPECT_EQ(wips_rts_cts_scan(1, 0, nullptr, nullptr), nullptr);
    int malloc_errors = 0;
    for (const LogLine &l : lines())
        malloc_errors += l.prio == ANDROID_LOG_ERROR && l.tag == "Norwix" &&
                         l.text.rfind("IWSS: MALLOC error wips_report_rts_cts_meas at line ", 0) == 0;
    EXPECT_EQ(malloc_errors, 1);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Norwix", "Parser module returned NULL\n"));
    EXPECT_EQ(korvi_standin_live_blocks(), live);
}

TEST_F(Ranging, FailedRangingGivesNullAndReleasesTheRawBuffer)
{
    driver::script(SET_INNAV, {.events = {{100, custom("TAVO: OEM-DATA-REQ-FAILED")}}});
    const long live = korvi_standin_live_blocks();
    EXPECT_EQ(wips_rts_cts_scan(1, 0, nullptr, nullptr), nullptr);
    // The status of WipsScan goes no further than the log; the caller gets the same null as for a
    // failed allocation.
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Norwix", "WipsScan_native returned: -201\n"));
    EXPECT_EQ(korvi_standin_live_blocks(), live);
}

// A kernel without wireless extensions answers the private ranging request
// with ENOTTY: ranging has no other way, so it fails at once, with no wait
// and nothing asked of nl80211 (the passive scan alone goes that way).
TEST_F(Ranging, NoWirelessExtensionsFailsAtOnce)
{
    driver::script(SET_INNAV, {.err = ENOTTY, .times = -1});
    Bytes out(100, 0x55);
    uint32_t outLen = 100;
    const uint8_t bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 1};
    const int channel = 6;
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsScan(0x55, 1, bssid, &channel, out.data(), &outLen), -1);

    EXPECT_EQ(sim::now_ms(), start);
    EXPECT_EQ(driver::calls(SET_INNAV).size(), 1u);
    EXPECT_TRUE(driver::calls(GET_MEASURE).empty());
    EXPECT_TRUE(sim::nl80211::kernel().requests().empty());
    EXPECT_EQ(outLen, 100u);
    EXPECT_TRUE(osal_error("initiateRtsCtsScan: ioctl(SET_INNAV) returned 25\n"));
    EXPECT_TRUE(osal_error("WipsScan: initiateRtsCtsScan() returned -1\n"));
    EXPECT_EQ(count_prefix("WipsPassiveScan"), 0);
}

} // namespace

