// The command-line tool in-process: its output formats, its reading of the
// wireless-extensions scan data, and its commands against the simulated
// kernel, with the system checks (interface state, privileges, uptime)
// answered by the test.
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "diagnose.h"
#include "driver.h"
#include "format.h"
#include "hex.h"
#include "korvi_os_api.h"
#include "korvi_standin.h"
#include "nl80211.h"
#include "norwix.h"
#include "rtnl.h"
#include "sim.h"
#include "wext.h"
#include "wipsFuncs.h"

namespace {

using namespace norwix_tool;
using Bytes = std::vector<uint8_t>;
namespace driver = sim::driver;

// ---- Fixtures ------------------------------------------------------------------------

// The member names of each JSON object on a line of out, in order.
std::vector<std::string> keys_of_line(const std::string &line)
{
    // The match needs a quoted name directly followed by a colon, so string values don't count: in
    // "bssid":"02:00:00:00:01:00", the colons inside the value have no quote before them. The
    // pattern is static, so it is compiled at the first call and reused.
    static const std::regex key("\"([a-z_0-9]+)\":");
    std::vector<std::string> out;
    // The search takes no notice of nesting: a key of an inner object follows the key that holds
    // it, so a line starting {"header":{"kind": gives header, then kind. Group 1 is the name
    // without its quotes.
    for (auto it = std::sregex_iterator(line.begin(), line.end(), key); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// The newline is dropped from each line, and a newline at the end of the text adds no empty last
// line. An empty line in the middle is kept, so "a\n\nb\n" gives three entries; the tests count on
// this when they index lines and check how many there are.
std::vector<std::string> lines_of(const std::string &text)
{
    // An empty text gives an empty vector, so tests check the size, or use at(), before they read
    // a line whose presence is in doubt.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Writes v in the host's byte order at any offset, aligned or not. The caller sizes b first: at +
// sizeof v has to lie within it. T sets how many bytes are written, so callers name it where the
// expression has a wider type than the field.
template <class T> void put(Bytes &b, size_t at, T v) { std::memcpy(b.data() + at, &v, sizeof v); }

// A wireless event in the layout the kernel writes for this build.
Bytes event(uint16_t cmd, const Bytes &body)
{
    // Sized once (as point_event): an insert behind the header makes GCC 12
    // at -O3 see a copy past it (-Warray-bounds).
    Bytes e(kWextHeadLen + body.size(), 0);
    // The first field is the length of the whole event, head included. A reader of the stream gets
    // from one event to the next by it, because nothing separates events.
    put<uint16_t>(e, 0, static_cast<uint16_t>(kWextHeadLen + body.size()));
    put<uint16_t>(e, 2, cmd);
    std::copy(body.begin(), body.end(), e.begin() + kWextHeadLen);
    return e;
}

// An event whose body is a counted block of bytes: its own length and flags stand behind the head,
// and the bytes start at kWextPointPayloadAt. What lies between the flags and the payload stays
// zero. With an empty payload the event ends where the payload would start, which is how two_cells
// states encryption through the flags alone.
Bytes point_event(uint16_t cmd, uint16_t flags, const Bytes &payload)
{
    Bytes e(kWextPointPayloadAt + payload.size(), 0);
    put<uint16_t>(e, 0, static_cast<uint16_t>(kWextPointPayloadAt + payload.size()));
    put<uint16_t>(e, 2, cmd);
    // This length counts the payload alone, while the one at offset 0 counts the whole event. With
    // the ten bytes of "norwix-lab" this field is 10 and the event is kWextPointPayloadAt + 10
    // long.
    put<uint16_t>(e, kWextHeadLen, static_cast<uint16_t>(payload.size()));
    put<uint16_t>(e, kWextHeadLen + 2, flags);
    std::copy(payload.begin(), payload.end(), e.begin() + kWextPointPayloadAt);
    return e;
}

// The event that opens a cell: the decoder's tests get one cell for each of these, and the events
// behind it, up to the next one, describe that cell.
Bytes ap_event(const char *mac)
{
    // The body is a 16-byte socket address: two bytes of family, then the six of the MAC address,
    // and the rest zero. Setting the low byte alone gives family 1 on a little-endian host.
    Bytes sa(16, 0);
    sa[0] = 1; // ARPHRD_ETHER
    const auto m = sim::nl80211::mac(mac);
    std::memcpy(sa.data() + 2, m.data(), 6);
    return event(0x8B15, sa);
}

// The value is m times ten to the power e: (2437, 6) is 2437 MHz, while a small number with
// exponent 0, as (6, 0), is a channel number. One event type thus carries either.
Bytes freq_event(int32_t m, int16_t e)
{
    // Here put takes its width from the parameters, four bytes for m at 0 and two for e at 4. A
    // change of their types would change the layout of the event.
    Bytes f(8, 0);
    put(f, 0, m);
    put(f, 4, e);
    return event(0x8B05, f);
}

// The bytes of the string without a terminating zero, since the payloads they go into carry their
// own length.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given, with nothing between them. The order matters for a scan
// stream: an event belongs to the cell opened before it.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two cells as a cfg80211 driver reports them, the second with an ESSID
// that is not printable.
Bytes two_cells()
{
    // Two entries of eight bytes, each with its rate in the first four: 1,000,000 and 54,000,000
    // bit/s at offsets 0 and 8.
    Bytes rates(16, 0);
    put<int32_t>(rates, 0, 1000000);
    put<int32_t>(rates, 8, 54000000);
    // Nine events for the first cell and five for the second, 14 in all, a number the decoder's
    // test checks. In the level event 0xD8 is -40 as a signed byte, and the 0x08 in the last byte
    // is what makes it dBm; the second cell lacks that bit, so its 0x20 stays a bare 32. The first
    // cell's element block holds three elements, with the IDs 0, 221 and 48.
    return concat({
        ap_event("02:00:00:00:02:00"),
        freq_event(6, 0),                                    // channel 6
        freq_event(2437, 6),                                 // 2437 MHz
        event(0x8C01, {0x00, 0xD8, 0x00, 0x08 | 0x07}),      // level -40 dBm
        point_event(0x8B2B, 0x0000, {}),                     // encryption on
        point_event(0x8B1B, 1, text("norwix-lab")),          // ESSID
        event(0x8B21, rates),                                // two rates in one event
        point_event(0x8C05, 0, testing_support::hex("00 03 6c6162  dd 04 0050f201  30 02 0100")),
        point_event(0x8C02, 0, text("tsf=0000000000001000")),
        ap_event("02:00:00:00:03:00"),
        freq_event(2462, 6),
        event(0x8C01, {0x00, 0x20, 0x00, 0x07}),             // a relative level
        point_event(0x8B2B, 0x8000, {}),                     // encryption off
        point_event(0x8B1B, 1, {'h', 0x01, 'l', 0xFF}),
    });
}

// A raw ranging response: one AP with its measurements (rssi, rtt) at 20 + 8 + 28 j.
Bytes ranging_response(uint64_t tag, const char *mac, uint8_t channel, std::vector<std::pair<uint16_t, uint16_t>> meas)
{
    // The size follows from the measurement count: two measurements make 20 + 8 + 56 = 84 bytes.
    // With none, 28 bytes remain and the count at offset 26 is 0, which the InvalidResponse row
    // uses as a response to be rejected.
    Bytes b(20 + 8 + 28 * meas.size(), 0);
    put<uint16_t>(b, 0, 1);
    // The tests pass the tag that their request carries: 9 along with --tag 9, and 1 where the
    // option is absent, since the tool then prints tag 1.
    put<uint64_t>(b, 12, tag);
    const auto m = sim::nl80211::mac(mac);
    std::memcpy(b.data() + 20, m.data(), 6);
    b[26] = static_cast<uint8_t>(meas.size());
    b[27] = channel;
    for (size_t j = 0; j < meas.size(); j++) {
        // The strength is given as the driver counts it, and the tool reports it 100 lower in dBm:
        // 40 becomes -60.0 dBm (-120 half-dB) and 42 becomes -58.0. It fills eight bytes here, and
        // the round-trip count starts right behind them at offset 8.
        put<uint64_t>(b, 28 + 28 * j, meas[j].first);
        put<uint16_t>(b, 28 + 28 * j + 8, meas[j].second);
        // The driver's time stamps run 5000, 5001 and so on, so that each measurement can be told
        // from its neighbour in the output. Being small, they leave the upper half zero, which the
        // JSON shows as driver_time_hi 0.
        put<uint64_t>(b, 28 + 28 * j + 12, 5000 + j);
    }
    return b;
}

// What one run of the tool gave: the value run() returned, and the text it wrote to standard
// output and standard error.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Fixture of the tests that run whole commands. A test sets the fields below and scripts the
// simulated kernel or driver, then calls tool(), which passes platform to run(). The fields are
// public because the arrange functions of the failure tables are plain lambdas that get the
// fixture by reference.
class Tool : public ::testing::Test {
protected:
    // Puts every source of configuration back to a known state before the test: the simulation,
    // the properties, the host configuration and the environment. The variables are removed
    // because one set in the caller's shell could name an interface or a setting that a test
    // expects to be absent, as NoInterfaceProperty does.
    void SetUp() override
    {
        sim::reset();
        property_standin_clear();
        korvi_standin_reset_conf();
        unsetenv("ANDROID_PROPERTY_FILE");
        unsetenv("KORVI_CONF_FILE");
        // An interface that the test has not listed counts as up, so tests mention just those that
        // are down or absent. The callbacks capture the fixture and read its fields when they are
        // called: a change made after SetUp still takes effect in the next run.
        platform.interface_state = [this](const std::string &name) {
            const auto it = states.find(name);
            return it == states.end() ? IfState::Up : it->second;
        };
        // The answer to whether the process may start a scan comes from the test, so the results
        // are the same whether the suite runs as root or not.
        platform.can_trigger_scan = [this] { return may_trigger; };
        platform.uptime_ms = [this] { return uptime_ms; };
    }

    void TearDown() override
    {
        // Checked before sim::reset(), so that the count is of what the test's own runs left open
        // and not of a simulation that has been put back. It makes each test of this fixture a
        // check for leaked descriptors too.
        EXPECT_EQ(sim::open_sockets(), 0) << "simulated descriptors left open";
        sim::reset();
        property_standin_clear();
        korvi_standin_reset_conf();
        unsetenv("ANDROID_PROPERTY_FILE");
    }

    // Runs one command as main would, in this process. Library state therefore carries over from
    // one call to the next within a test, which several tests rely on and others have to work
    // around with new TSFs.
    Result tool(std::vector<std::string> args)
    {
        // The arguments are taken by value because the program name goes in front, as argv[0]. A
        // caller passes just what follows it.
        args.insert(args.begin(), "norwix");
        std::vector<char *> argv;
        // The pointers refer to the strings in args, so they are taken after the insert above, and
        // args must not grow from here until run() returns: a reallocation would leave argv
        // pointing at freed strings.
        for (std::string &a : args)
            argv.push_back(a.data());
        // The list ends with a null pointer, as main's does, and the count passed to run() leaves
        // it out.
        argv.push_back(nullptr);
        // Both captures start before the run and are ended by the two Get calls behind it.
        // GoogleTest allows one capture of a stream at a time, so a return between start and end
        // would break the next call of tool(). Output that a test sends elsewhere through
        // platform.out does not show up here.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = run(static_cast<int>(args.size()), argv.data(), platform);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return {status, out, err};
    }

public:

    // APs of a dump; each test's TSFs are its own, so the scanner's age
    // correction across scans never joins two tests.
    sim::nl80211::Bss ap(const char *bssid, uint32_t freq, int32_t mbm, const std::string &ssid)
    {
        // Starts from the simulation's own AP and changes the TSF alone. The test then sets what
        // it needs on the copy it gets, such as seen_ms_ago, capability or the elements.
        auto b = sim::nl80211::ap(bssid, freq, mbm, ssid);
        // Raised before use, so the first AP of the process gets 5000001 and no two calls share a
        // value. A test that wants two dumps to be of the same AP scripts the same object again
        // instead of calling ap() twice.
        b.tsf = ++tsf_;
        return b;
    }

    // One object for the whole test, so a member that a test replaces, such as out or
    // wireless_interfaces, holds for all the later runs of that test.
    Platform platform;
    std::map<std::string, IfState> states;
    bool may_trigger = true;
    // One day, 86,400,000 ms: far above the ages the tests use, so none is marked as older than
    // the uptime unless a test lowers this value.
    long long uptime_ms = 24 * 3600 * 1000LL;
    // Static, because the fixture is built anew for each test while the library's memory of
    // earlier scans lasts as long as the process.
    static inline uint64_t tsf_ = 5000000;
};

// ---- Passive scan ------------------------------------------------------------------------

TEST_F(Tool, ScanJsonHasTheHeaderAndOneObjectPerAp)
{
    // The strength is given in hundredths of a dBm. -65.25 dBm would be -130.5 half-dB steps; the
    // record holds whole steps, so -131 and thus -65.5 dBm is expected below.
    auto open_ap = ap("02:00:00:00:01:00", 2412, -6525, "corridor");
    open_ap.seen_ms_ago = 1500;
    auto wpa2 = ap("02:00:00:00:02:00", 2484, -7000, "lab");
    wpa2.capability = 0x0411; // Privacy
    // The element with ID 48 is what turns the security into "wpa|open". The table test has the
    // same capability without this element and gets "wep".
    wpa2.ies = sim::nl80211::elements({sim::nl80211::ssid_element("lab"), sim::nl80211::element(48, {1, 0})});
    sim::nl80211::kernel().script_dump({.bss = {open_ap, wpa2}});

    const Result r = tool({"scan", "--json"});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    // The layout of a single scan in JSON: the header, the opening of the list, one line for each
    // of the two APs, and the closing brackets.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "{\"header\":{\"kind\":\"passive\",\"request\":\"live\",\"served_by\":\"live_scan\","
                        "\"fresh_by\":null,\"interface\":\"wlan0\",\"rec_type\":30,"
                        "\"meas_kind\":1,\"result_flag\":1,\"num_aps\":2,\"kernel_bss\":2,\"above_2_4_ghz\":0,\"left_out\":0,"
                        "\"left_out_by\":null},");
    EXPECT_EQ(lines[1], "\"aps\":[");
    // The complete list in its order, so a key that is added, dropped or moved fails the test.
    // Both APs have to show all of them, whatever their values are.
    const std::vector<std::string> ap_keys = {
        "index",   "bssid", "channel_index", "channel",     "freq_mhz", "rssi_half_db", "rssi_dbm",
        "age_ms",  "age_from_element",       "time_us",     "ssid",     "ssid_hex",     "wpa_or_open",
        "security", "msap_enabled",          "msap_byte0",  "msap_byte5", "msap_word"};
    EXPECT_EQ(keys_of_line(lines[2]), ap_keys);
    EXPECT_EQ(keys_of_line(lines[3]), ap_keys);
    EXPECT_EQ(lines[4], "]}");
    EXPECT_NE(lines[2].find("\"bssid\":\"02:00:00:00:01:00\",\"channel_index\":1,\"channel\":1,\"freq_mhz\":2412,"
                            "\"rssi_half_db\":-131,\"rssi_dbm\":-65.5,\"age_ms\":1500,\"age_from_element\":null,"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[2].find("\"ssid\":\"corridor\",\"ssid_hex\":\"636f727269646f72\",\"wpa_or_open\":1,"),
              std::string::npos);
    // 2484 MHz is the one 2.4 GHz channel off the 5 MHz raster of the others, which makes it the
    // case worth checking for both the index and the number.
    EXPECT_NE(lines[3].find("\"channel_index\":14,\"channel\":14,\"freq_mhz\":2484,"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("\"wpa_or_open\":1,\"security\":\"wpa|open\""), std::string::npos) << lines[3];
}

TEST_F(Tool, ScanTableLinesUpUnderItsHeadings)
{
    auto a = ap("02:00:00:00:01:00", 2412, -6500, "corridor");
    // Four bytes with a tab in the second place. Printed raw, the tab would push the rest of the
    // line out of its column; the table has to show it as \x09.
    auto b = ap("02:00:00:00:0a:00", 2462, -9050, std::string("h\tll", 4));
    b.capability = 0x0411; // Privacy without RSN or WPA
    b.seen_ms_ago = 20;
    sim::nl80211::kernel().script_dump({.bss = {a, b}});

    const Result r = tool({"scan"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // A title, the headings and one line for each AP; no footer, since nothing was left out and no
    // age needs a mark.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "passive scan (live) on wlan0: 2 APs");
    const std::string &head = lines[1];
    for (const char *column : {"BSSID", "IDX", "CH", "SECURITY", "SSID"})
        ASSERT_NE(head.find(column), std::string::npos) << column;
    // Positions are compared rather than whole lines: a column is right when its value starts
    // where its heading starts, whatever the widths are.
    EXPECT_EQ(lines[2].find("02:00:00:00:01:00"), head.find("BSSID"));
    EXPECT_EQ(lines[3].find("wep"), head.find("SECURITY"));
    // The search for the heading starts at MSAP because "SSID" also occurs inside "BSSID", where a
    // search from the start of the line would end.
    EXPECT_EQ(lines[3].find("h\\x09ll"), head.find("SSID", head.find("MSAP")));
    // The heading is seven characters wide, and its last column is kept for the age mark. Ages
    // therefore end one column earlier, and the two digits of 20 begin at offset 4, not 5.
    EXPECT_EQ(lines[3].find("20 "), head.find("AGE(ms)") + 4) << lines[3];
    EXPECT_NE(lines[3].find(" 11   11   2462      -90.5        20   wep"), std::string::npos) << lines[3];
}

TEST_F(Tool, CachedScanNeedsNoTriggerPrivilege)
{
    // With a live scan this setting leads to an error, as the LiveScanWithoutPrivilege row shows.
    // The AP was seen 100 ms ago, well within the five seconds allowed, so the cached results
    // serve and no trigger is sent.
    may_trigger = false;
    auto a = ap("02:00:00:00:01:00", 2412, -6500, "corridor");
    a.seen_ms_ago = 100;
    sim::nl80211::kernel().script_dump({.bss = {a}});

    const Result r = tool({"scan", "--cached", "--max-cache-age", "5"});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out)[0], "passive scan (cached) on wlan0: 1 AP");
    EXPECT_TRUE(sim::nl80211::kernel().triggers().empty());
}

TEST_F(Tool, EmptyScanIsNoFailure)
{
    for (const bool json : {false, true}) {
        // An answer with no entries is still an answer: the result flag is 0 and the status is 0,
        // unlike a dump that the kernel refuses.
        sim::nl80211::kernel().script_dump({.bss = {}});
        std::vector<std::string> args = {"scan"};
        if (json)
            args.push_back("--json");

        const Result r = tool(args);

        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Without APs the JSON has two lines, as the empty list opens and closes on one. The table
        // has its title alone, without headings.
        EXPECT_EQ(r.out, json ? "{\"header\":{\"kind\":\"passive\",\"request\":\"live\",\"served_by\":\"live_scan\","
                                "\"fresh_by\":null,\"interface\":\"wlan0\","
                                "\"rec_type\":30,\"meas_kind\":1,\"result_flag\":0,\"num_aps\":0,\"kernel_bss\":0,"
                                "\"above_2_4_ghz\":0,\"left_out\":0,\"left_out_by\":null},\n\"aps\":[]}\n"
                              : "passive scan (live) on wlan0: 0 APs\n");
    }
}

TEST_F(Tool, ScanKeepsEverySsidByte)
{
    // Eleven bytes: a valid two-byte character (c3 b8), a space, two control bytes, and 0xFF,
    // which cannot occur in UTF-8.
    const std::string ssid("n\xc3\xb8rwix \x01\x7f\xff", 11);
    sim::nl80211::kernel().script_dump({.bss = {ap("02:00:00:00:02:01", 2437, -6000, ssid)}});

    const Result table = tool({"scan"});
    sim::nl80211::kernel().script_dump({.bss = {ap("02:00:00:00:02:01", 2437, -6000, ssid)}});
    const Result json = tool({"scan", "--json"});

    ASSERT_EQ(table.status, 0) << table.err;
    const auto line = lines_of(table.out).at(2);
    // The two spaces in front are the gap before the column. The SSID stands last on the line, so
    // comparing the line's end shows that nothing was cut or added.
    const std::string escaped = "  n\\xc3\\xb8rwix \\x01\\x7f\\xff";
    ASSERT_GT(line.size(), escaped.size());
    EXPECT_EQ(line.substr(line.size() - escaped.size()), escaped) << line;
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"ssid\":\"n\xc3\xb8rwix \\u0001\\u007f\\u00ff\",\"ssid_hex\":\"6ec3b87277697820017fff\""),
              std::string::npos)
        << json.out;
}

TEST_F(Tool, AgesOlderThanTheUptimeAreMarkedAsTheAgeElements)
{
    // The mark depends on this limit: 1500 ms lies under 20 s and gets none, while the 30000 ms
    // that the second AP claims lies above it.
    uptime_ms = 20000;
    auto heard = ap("02:00:00:00:01:00", 2412, -6000, "corridor");
    heard.seen_ms_ago = 1500;
    auto claims = ap("02:00:00:00:01:03", 2412, -6000, "attic");
    claims.seen_ms_ago = 100;
    // The AP's age element: 3000 units of 10 ms.
    claims.ies = sim::nl80211::elements(
        {sim::nl80211::ssid_element("attic"), sim::nl80211::element(221, {0x02, 0x4E, 0x57, 0, 1, 0, 0, 0xB8, 0x0B, 0, 0})});
    sim::nl80211::kernel().script_dump({.bss = {heard, claims}});

    const Result r = tool({"scan"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // The end of the heading is the column of the mark. 1500 therefore ends one place before it
    // with a space in the marked column, and 30000 ends at the same place with the asterisk behind
    // it.
    const size_t age_end = lines[1].find("AGE(ms)") + 7;
    EXPECT_EQ(lines[2].substr(age_end - 5, 6), "1500  ") << lines[2];
    EXPECT_EQ(lines[3].substr(age_end - 6, 7), "30000* ") << lines[3];
    EXPECT_EQ(lines[4], "*: older than the machine's uptime (20 s), so the AP's own age element, not the kernel's "
                        "last-seen time; an age element's age under the uptime has no mark");

    // The same two APs again for the JSON form, which has no footnote: the field is true for the
    // age above the uptime and null for the other, since under the uptime the source is not
    // stated.
    sim::nl80211::kernel().script_dump({.bss = {heard, claims}});
    const Result json = tool({"scan", "--json"});
    const auto objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 5u) << json.out;
    EXPECT_NE(objects[2].find("\"age_from_element\":null,"), std::string::npos) << objects[2];
    EXPECT_NE(objects[3].find("\"age_ms\":30000,\"age_from_element\":true,"), std::string::npos) << objects[3];
}

// What the record leaves out of the kernel's list, counted by the tool's
// own dump: the band above 2.4 GHz, and what the 50-AP limit drops.
TEST_F(Tool, ScanSaysWhatTheRecordLeftOutAndWhy)
{
    // One case: how many BSSs the kernel lists in each band, the exact end of the table, and the
    // end of the JSON header.
    struct Row {
        const char *name;
        unsigned band_24, band_5;
        std::string footer;
        std::string json;
    };
    // In each row the APs in the record, those above 2.4 GHz and those left out add up to the
    // kernel's count. In the last one 50 + 2 + 2 = 54: the two 5 GHz entries are set aside first,
    // and the limit then drops two of the remaining 52.
    const Row rows[] = {
        {"one at 5 GHz", 11, 1,
         "1 BSS above 2.4 GHz not in the record (it takes the 2.4 GHz band only)\n",
         "\"num_aps\":11,\"kernel_bss\":12,\"above_2_4_ghz\":1,\"left_out\":0,\"left_out_by\":null}"},
        {"beyond the limit", 54, 0,
         "4 BSSs of the 2.4 GHz band not in the record: it holds at most 50 APs\n",
         "\"num_aps\":50,\"kernel_bss\":54,\"above_2_4_ghz\":0,\"left_out\":4,\"left_out_by\":\"limit\"}"},
        {"both", 52, 2,
         "2 BSSs above 2.4 GHz not in the record (it takes the 2.4 GHz band only)\n"
         "2 BSSs of the 2.4 GHz band not in the record: it holds at most 50 APs\n",
         "\"num_aps\":50,\"kernel_bss\":54,\"above_2_4_ghz\":2,\"left_out\":2,\"left_out_by\":\"limit\"}"},
    };
    for (const Row &row : rows) {
        std::vector<sim::nl80211::Bss> list;
        char mac[32];
        for (unsigned i = 0; i < row.band_24 + row.band_5; i++) {
            // The index fills the last two octets, so every BSS of the list has an address of its
            // own and none can be merged with another.
            std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
            // The 2.4 GHz entries run over 2412 to 2472 MHz in steps of 5 and start again after
            // 13. The 5 GHz ones come last in the list, at 5180 MHz.
            list.push_back(ap(mac, i < row.band_24 ? 2412 + 5 * (i % 13) : 5180, -6000, "ap"));
        }
        sim::nl80211::kernel().script_dump({.bss = list});
        const Result table = tool({"scan"});
        const Result json = tool({"scan", "--json"});

        ASSERT_EQ(table.status, 0) << row.name << table.err;
        ASSERT_GE(table.out.size(), row.footer.size()) << row.name;
        // The footer has to be the very end of the output, so this also checks the order of the
        // two lines in the last row and that no further line follows.
        EXPECT_EQ(table.out.substr(table.out.size() - row.footer.size()), row.footer) << row.name << table.out;
        ASSERT_EQ(json.status, 0) << row.name << json.err;
        EXPECT_NE(lines_of(json.out).at(0).find(row.json), std::string::npos) << row.name << lines_of(json.out)[0];
    }
}

// The age filter counts from the trigger; either name of its option.
TEST_F(Tool, MaxAgeAtTriggerLeavesOutWhatWasSeenBeforeTheTrigger)
{
    // New TSFs for each run, so that no age is corrected from the run before.
    const auto script = [this] {
        // A scripted scan takes 1.2 s from the trigger to its results, so an AP seen 5 s before
        // the dump was seen 3.8 s before the trigger, which is beyond the limit of 2 s. The other
        // was heard after the trigger and stays.
        auto old_ap = ap("02:00:00:00:01:00", 2412, -6000, "old");
        old_ap.seen_ms_ago = 5000; // 3.8 s before the trigger, 1.2 s before the dump
        auto new_ap = ap("02:00:00:00:02:00", 2437, -6000, "new");
        new_ap.seen_ms_ago = 100;
        sim::nl80211::kernel().script_dump({.bss = {old_ap, new_ap}});
    };

    script();
    const Result r = tool({"scan", "--max-age-at-trigger", "2"});
    script();
    const Result alias = tool({"scan", "--max-age=2"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // Title, headings, the one AP that is left, and the footer with the reason.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[2].find("02:00:00:00:02:00"), std::string::npos);
    EXPECT_EQ(lines[3], "1 BSS of the 2.4 GHz band not in the record: seen more than 2 s before the last trigger "
                        "(--max-age-at-trigger)");
    // The two spellings have to give the same text throughout, so the footer names
    // --max-age-at-trigger even for a run that was given --max-age.
    EXPECT_EQ(alias.out, r.out);

    // A process that triggered no scan has nothing to count from.
    wipsiw_scan_req_time = 0;
    // The runs above triggered scans in this same process, which is why the library's request time
    // is set to zero before this one. The old AP is then listed as well: with no trigger to count
    // from, the filter drops nothing and the output says so.
    script();
    const Result cached = tool({"scan", "--cached", "--max-age-at-trigger", "2"});
    ASSERT_EQ(cached.status, 0) << cached.err;
    EXPECT_EQ(lines_of(cached.out).back(), "--max-age-at-trigger left out nothing: this process has triggered no scan");
    EXPECT_EQ(lines_of(cached.out)[0], "passive scan (cached) on wlan0: 2 APs");
}

// Several requests in one process: the library's age correction carries
// from one to the next, and --json gives one document per line.
TEST_F(Tool, CountKeepsTheAgesOfOneProcess)
{
    // An AP that says its age: 150 units of 10 ms.
    auto claims = ap("02:00:00:00:01:03", 2412, -6000, "attic");
    claims.seen_ms_ago = 100;
    // The element holds 150 in the same place where the uptime test has 3000, so the AP claims
    // 1500 ms although the kernel saw it 100 ms ago. The claimed age is the one that the tool
    // shows.
    claims.ies = sim::nl80211::elements(
        {sim::nl80211::ssid_element("attic"), sim::nl80211::element(221, {0x02, 0x4E, 0x57, 0, 1, 0, 0, 150, 0, 0, 0})});
    sim::nl80211::kernel().script_dump({.bss = {claims}});

    const uint64_t start = sim::now_ms();
    const Result r = tool({"scan", "--count", "3", "--interval", "2.5", "--json"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // The AP and its TSF stay the same, so its age has to grow with the time between the scans:
    // 1500, 4000 and 6500 ms, though its element says 1500 each time.
    for (unsigned k = 0; k < 3; k++) {
        const std::string &line = lines[k];
        // With --count a document takes one line instead of the several of a single scan, so a
        // reader can take the output line by line. The start and the end of each line are checked
        // for that.
        EXPECT_EQ(line.substr(0, 11), "{\"header\":{") << line;
        EXPECT_EQ(line.substr(line.size() - 2), "]}") << line;
        EXPECT_NE(line.find(",\"scan\":" + std::to_string(k + 1) + ",\"request_time_us\":"), std::string::npos)
            << line;
        EXPECT_NE(line.find("\"age_ms\":" + std::to_string(1500 + 2500 * k) + ","), std::string::npos) << line;
    }
    // Start to start: two intervals, then the last scan (1.2 s to its event).
    EXPECT_EQ(sim::now_ms() - start, 2 * 2500u + 1200u);

    // This run gives no interval; what counts here is the layout.
    const Result table = tool({"scan", "--count", "2"});
    ASSERT_EQ(table.status, 0) << table.err;
    const auto tl = lines_of(table.out);
    // Three lines for each scan, namely title, headings and one AP, with an empty line between the
    // two blocks.
    ASSERT_EQ(tl.size(), 7u) << table.out;
    // Searching backwards from position 0 tests for a prefix: the result is 0 if the line starts
    // with the text, and npos if not. The rest of the title is a time and is left open.
    EXPECT_EQ(tl[0].rfind("passive scan (live) on wlan0: 1 AP (scan 1, 2023", 0), 0u) << tl[0];
    EXPECT_EQ(tl[3], "");
    EXPECT_EQ(tl[4].rfind("passive scan (live) on wlan0: 1 AP (scan 2, 2023", 0), 0u) << tl[4];
}

// A cached request says which path served it, and which AP kept the cached
// results fresh: the youngest decides, and one AP whose age element always
// reads 1500 ms keeps a list of old sightings fresh.
TEST_F(Tool, CachedScanSaysWhichPathServedAndWhichApKeptItFresh)
{
    // The kernel's ages are 25, 28 and 26 s, all above the 10 s default. The claimed 1500 ms of
    // the second AP alone lets the cached list pass as fresh.
    auto old_a = ap("02:00:00:00:01:00", 2412, -6500, "corridor");
    old_a.seen_ms_ago = 25000;
    auto claims = ap("02:00:00:00:01:03", 2412, -6000, "attic");
    claims.seen_ms_ago = 28000;
    claims.ies = sim::nl80211::elements(
        {sim::nl80211::ssid_element("attic"), sim::nl80211::element(221, {0x02, 0x4E, 0x57, 0, 1, 0, 0, 150, 0, 0, 0})});
    auto old_b = ap("02:00:00:00:02:00", 2437, -7000, "lab");
    old_b.seen_ms_ago = 26000;
    sim::nl80211::kernel().script_dump({.bss = {old_a, claims, old_b}});

    const Result fresh = tool({"scan", "--cached"});

    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_TRUE(sim::nl80211::kernel().triggers().empty());
    const auto lines = lines_of(fresh.out);
    // Title, headings, three APs, and the line that says which of them decided. It calls the
    // second AP #1, since the index starts at 0.
    ASSERT_EQ(lines.size(), 6u) << fresh.out;
    EXPECT_EQ(lines[0], "passive scan (cached) on wlan0: 3 APs");
    EXPECT_EQ(lines[5], "fresh by its youngest AP, #1 02:00:00:00:01:03 (attic), 1500 ms old, under --max-cache-age "
                        "10 s (the only AP under it)");
    sim::nl80211::kernel().script_dump({.bss = {old_a, claims, old_b}});
    const Result json = tool({"scan", "--cached", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(lines_of(json.out).at(0).rfind("{\"header\":{\"kind\":\"passive\",\"request\":\"cached\","
                                             "\"served_by\":\"cached_results\",\"fresh_by\":{\"index\":1,"
                                             "\"bssid\":\"02:00:00:00:01:03\",\"age_ms\":1500,"
                                             "\"aps_under_limit\":1},\"interface\":\"wlan0\",",
                                             0),
              0u)
        << json.out;

    // Stale: a live scan replaces them, and the output says so.
    auto heard = ap("02:00:00:00:01:00", 2412, -6500, "corridor");
    heard.seen_ms_ago = 200;
    for (const bool as_json : {false, true}) {
        // Two dumps are queued, in the order in which the run reads them: first the cached list,
        // whose APs at 25 and 26 s exceed the limit of 5 s, then the list after the live scan that
        // follows.
        sim::nl80211::kernel().script_dump({.bss = {old_a, old_b}});
        sim::nl80211::kernel().script_dump({.bss = {heard}});
        std::vector<std::string> args = {"scan", "--cached", "--max-cache-age", "5"};
        if (as_json)
            args.push_back("--json");
        const Result r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(sim::nl80211::kernel().triggers().empty());
        const auto out = lines_of(r.out);
        if (as_json) {
            EXPECT_EQ(out.at(0).rfind("{\"header\":{\"kind\":\"passive\",\"request\":\"cached\",\"served_by\":"
                                      "\"live_scan\",\"fresh_by\":null,",
                                      0),
                      0u)
                << r.out;
        } else {
            // The title names the reason for the live scan, and there is no "fresh by" line,
            // because no cached result was used. In JSON the same shows as served_by live_scan and
            // a null fresh_by.
            ASSERT_EQ(out.size(), 3u) << r.out;
            EXPECT_EQ(out[0], "passive scan (live: the cached results were stale or had no AP with an age) on wlan0: "
                              "1 AP");
        }
    }
}

// The kernel lists the results of a wlan0 that is down.
TEST_F(Tool, CachedScanReadsAnInterfaceThatIsDown)
{
    // A live scan fails in this state, as the InterfaceDown row shows. Reading the results needs
    // no scan, so the tool must not refuse the request for the state alone.
    states["wlan0"] = IfState::Down;
    auto a = ap("02:00:00:00:01:00", 2412, -6500, "corridor");
    a.seen_ms_ago = 100;
    sim::nl80211::kernel().script_dump({.bss = {a}});

    const Result r = tool({"scan", "--cached"});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "passive scan (cached) on wlan0: 1 AP");
    EXPECT_TRUE(sim::nl80211::kernel().triggers().empty());
}

// Output that cannot be written is a failure, whatever the command did.
TEST_F(Tool, AnOutputThatCannotBeWrittenFails)
{
    sim::nl80211::kernel().script_dump({.bss = {ap("02:00:00:00:01:00", 2412, -6500, "corridor")}});
    // Writes to this device fail with "no space left". The stream is buffered, so output as short
    // as this meets the error when it is flushed rather than when it is printed: the tool has to
    // look at the flush as well to notice.
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    platform.out = full;
    // One command that scans and one that does not, so the check has to cover both kinds. The
    // status is 1 although the work itself succeeded.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"scan", "--json"}, {"chan", "2412"}}) {
        const Result r = tool(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "norwix: cannot write the output: No space left on device\n") << args[0];
    }
    // Closed after the last run, since platform.out points at it until then.
    std::fclose(full);
}

// What -v shows is the library's log as a host gets it: the messages of a
// failure before the tool's line, and a cell-power element at error level,
// its defined priority, in a scan that succeeds.
TEST_F(Tool, VerboseShowsTheLibrarysOwnPriorities)
{
    sim::nl80211::kernel().set_present(false);
    const Result failed = tool({"-v", "scan"});
    EXPECT_EQ(failed.status, 1);
    const auto err = lines_of(failed.err);
    ASSERT_FALSE(err.empty());
    // The library's messages are looked for anywhere in the output, so others may stand around
    // them. The tool's own line has to be the last.
    EXPECT_NE(std::find(err.begin(), err.end(), "E/OSAL: nl80211 not found."), err.end()) << failed.err;
    EXPECT_NE(std::find(err.begin(), err.end(), "E/OSAL: No dump done. Error -2"), err.end()) << failed.err;
    EXPECT_EQ(err.back(), "norwix: nl80211 is not available on this kernel");

    // The same process goes on with nl80211 back in place, so the failure before must not keep the
    // library from scanning now.
    sim::nl80211::kernel().set_present(true);
    auto cell = ap("02:00:00:00:01:00", 2412, -6500, "cell");
    // The log line prints the element's length and then its body: the six bytes given here appear
    // as 06 00 40 96 00 ec 00. Error level in the log does not make the run fail.
    cell.ies = sim::nl80211::elements({sim::nl80211::ssid_element("cell"),
                                       sim::nl80211::element(150, {0x00, 0x40, 0x96, 0x00, 0xEC, 0x00})});
    sim::nl80211::kernel().script_dump({.bss = {cell}});
    const Result ok = tool({"-v", "scan"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.err.find("E/OSAL: Found CELL_POWER_INFO_IE 06 00 40 96 00 ec 00\n"), std::string::npos) << ok.err;
}

// One way for a command to fail: the name of the case, the arguments, what to set up before the
// run, and the expected message without the "norwix: " in front and the newline at the end.
struct FailureRow {
    const char *name;
    std::vector<std::string> args;
    std::function<void(Tool &)> arrange;
    const char *err;
};

// GoogleTest finds this function by the type's namespace and uses it to show the parameter. A
// failing case is then printed by its name.
void PrintTo(const FailureRow &row, std::ostream *os) { *os << row.name; }

// Takes set-up and tool() from Tool and adds the row as a parameter. A class of its own is needed
// because the tests of one suite have to share one fixture class.
class ScanFailures : public Tool, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ScanFailures, SayWhatWentWrongInOneLine)
{
    // Runs after SetUp, so the row changes the default state and is not overwritten by it. The
    // comparison of the whole of stderr below makes any further line a failure.
    GetParam().arrange(*this);
    const Result r = tool(GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("norwix: ") + GetParam().err + "\n");
}

// The last argument names each case by its row, as in
// Tool/ScanFailures.SayWhatWentWrongInOneLine/NoNl80211. The names therefore have to be unique
// within the table and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Tool, ScanFailures,
    ::testing::Values(
        FailureRow{"NoNl80211", {"scan"}, [](Tool &) { sim::nl80211::kernel().set_present(false); },
                   "nl80211 is not available on this kernel"},
        FailureRow{"InterfaceDown", {"scan"}, [](Tool &t) { t.states["wlan0"] = IfState::Down; },
                   "wlan0 is down: a live scan needs it up (sudo ip link set wlan0 up); --cached reads the kernel's "
                   "results without a scan"},
        FailureRow{"StaleCacheOfAnInterfaceDown", {"scan", "--cached"},
                   [](Tool &t) {
                       // No dump is scripted, and a request with --cached is not refused because
                       // the interface is down. The failure comes when the scan that replaces the
                       // cached results is triggered.
                       t.states["wlan0"] = IfState::Down;
                       sim::nl80211::kernel().script_trigger({.error = -ENETDOWN});
                   },
                   "the cached results were stale or empty, and the fresh scan that replaces them needs wlan0 up: "
                   "wlan0 is down"},
        FailureRow{"NoInterface", {"scan", "--cached"}, [](Tool &t) { t.states["wlan0"] = IfState::Absent; },
                   "there is no interface wlan0, and no wireless interface to rename to it (the passive scan "
                   "always scans wlan0)"},
        FailureRow{"NoInterfaceButAnother", {"scan"},
                   [](Tool &t) {
                       t.states["wlan0"] = IfState::Absent;
                       // The second member tells whether the interface has an nl80211 station. It
                       // is true here, so the message can offer the commands that rename it.
                       t.platform.wireless_interfaces = [] {
                           return std::vector<WirelessInterface>{{"wlp2s0", true}};
                       };
                   },
                   "there is no interface wlan0 (the passive scan always scans wlan0): rename wlp2s0: sudo ip link "
                   "set wlp2s0 down && sudo ip link set wlp2s0 name wlan0 && sudo ip link set wlan0 up"},
        // The test driver's device sorts first and has wireless extensions,
        // but no nl80211 station; a renamed station does.
        FailureRow{"NoInterfaceButTheRenamedStation", {"scan"},
                   [](Tool &t) {
                       t.states["wlan0"] = IfState::Absent;
                       // The order of the list does not decide: the entry without a station is
                       // passed over and the next one is suggested.
                       t.platform.wireless_interfaces = [] {
                           return std::vector<WirelessInterface>{{"norwix0", false}, {"wlx0", true}};
                       };
                   },
                   "there is no interface wlan0 (the passive scan always scans wlan0): rename wlx0: sudo ip link "
                   "set wlx0 down && sudo ip link set wlx0 name wlan0 && sudo ip link set wlan0 up"},
        FailureRow{"NoInterfaceButOneWithoutAStation", {"scan"},
                   [](Tool &t) {
                       t.states["wlan0"] = IfState::Absent;
                       // With no station in the list, the message is the same as when there is no
                       // wireless interface at all, since renaming this one would not help.
                       t.platform.wireless_interfaces = [] {
                           return std::vector<WirelessInterface>{{"norwix0", false}};
                       };
                   },
                   "there is no interface wlan0, and no wireless interface to rename to it (the passive scan "
                   "always scans wlan0)"},
        FailureRow{"LiveScanWithoutPrivilege", {"scan"}, [](Tool &t) { t.may_trigger = false; },
                   "a live scan needs CAP_NET_ADMIN: run it as root, or read the kernel's results with --cached"},
        FailureRow{"TriggerRefused", {"scan"},
                   [](Tool &) { sim::nl80211::kernel().script_trigger({.error = -EOPNOTSUPP}); },
                   "the kernel refused to start the scan: operation not supported"},
        FailureRow{"NoScanEvent", {"scan"},
                   [](Tool &) { sim::nl80211::kernel().script_trigger({.events = {}}); },
                   "the scan did not end: no scan event from nl80211 within 10 s"},
        FailureRow{"NoScanGroup", {"scan"},
                   [](Tool &) {
                       // The end of a scan is announced to this group. Without it a trigger could
                       // not be followed to its end, so the tool names the missing group instead
                       // of reporting a timeout.
                       auto &groups = sim::nl80211::kernel().groups;
                       std::erase_if(groups, [](const auto &g) { return g.name == "scan"; });
                   },
                   "nl80211 has no \"scan\" multicast group: the end of a scan could not be heard"},
        FailureRow{"DumpRefused", {"scan", "--json"},
                   [](Tool &) {
                       // The dump ends in an error instead of a list. The message gives the
                       // kernel's number as it is, where a refused trigger is put into words.
                       sim::nl80211::kernel().script_dump({.end = sim::nl80211::DumpEnd::Error, .error = -16});
                   },
                   "the kernel refused to list its scan results (error -16)"},
        FailureRow{"CachedRescanWithoutPrivilege", {"scan", "--cached"},
                   [](Tool &t) {
                       // Nothing is refused before the cached results have been tried. The refusal
                       // of the trigger is what brings the message about the capability.
                       t.may_trigger = false;
                       sim::nl80211::kernel().script_trigger({.error = -EPERM});
                   },
                   "the cached results were stale or empty, and the fresh scan that replaces them needs "
                   "CAP_NET_ADMIN (root)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Ranging ---------------------------------------------------------------------------------

TEST_F(Tool, RangeReportsEveryMeasurementWithItsDistance)
{
    // The request is answered, and 300 ms later the completion event arrives, upon which the
    // response scripted next is read. The simulated wall clock starts at 1,700,000,000 s, so the
    // report's time is 1700000000300000 µs.
    driver::script(driver::kSetInnav, {.events = {{300, driver::meas_success_packet()}}});
    driver::script(driver::kGetMeasure, {.data = ranging_response(9, "02:00:00:00:01:00", 1, {{40, 100}, {42, 926}})});

    const Result r = tool({"-i", "wlan0", "range", "02:00:00:00:01:00@1", "--tag", "9", "--json"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // The header, the opening of the list, one line for the AP with all its measurements inside,
    // and the closing brackets.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "{\"header\":{\"kind\":\"ranging\",\"rec_type\":30,\"meas_kind\":2,\"result_flag\":1,"
                        "\"num_aps\":1,\"tag\":9,\"distance_note\":\"distance_m is rtt_ns * c / 2, the responder's "
                        "turnaround included: not calibrated\"},");
    // rtt 100 units of 25 ns; 926 units halved: 11575 ns. The driver's
    // count and time stamps come from its response.
    EXPECT_NE(lines[2].find("{\"index\":0,\"bssid\":\"02:00:00:00:01:00\",\"channel\":1,\"num_meas\":2,\"meas\":["
                            "{\"index\":0,\"rssi_half_db\":-120,\"rssi_dbm\":-60.0,\"rtt_ns\":2500,"
                            "\"rtt_count\":100,\"rtt_halved\":false,\"distance_m\":374.74,"
                            "\"time_us\":1700000000300000,\"driver_time_lo\":5000,\"driver_time_hi\":0},"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[2].find("{\"index\":1,\"rssi_half_db\":-116,\"rssi_dbm\":-58.0,\"rtt_ns\":11575,"
                            "\"rtt_count\":926,\"rtt_halved\":true,\"distance_m\":1735.05,"
                            "\"time_us\":1700000000300000,\"driver_time_lo\":5001,"),
              std::string::npos)
        << lines[2];
    // One request for the one AP, on the interface that -i names.
    const auto calls = driver::calls(driver::kSetInnav);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ifname, "wlan0");
    EXPECT_EQ(calls[0].given[4], 9); // the tag
}

TEST_F(Tool, RangeServedOnAnInterfaceThatIsDown)
{
    // The state is not a reason to refuse: a driver that answers while its interface is down is
    // believed, and the run leaves no warning on stderr. The state matters once the driver fails,
    // as in the rows of RangeFailures.
    states["norwix0"] = IfState::Down;
    driver::script(driver::kSetInnav, {.events = {{300, driver::meas_success_packet()}}});
    driver::script(driver::kGetMeasure, {.data = ranging_response(1, "02:00:00:00:01:00", 1, {{40, 100}})});
    const Result r = tool({"-i", "norwix0", "range", "02:00:00:00:01:00@1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(Tool, RangeTableShowsTheReportTimeOnceAndTheDriversTimes)
{
    driver::script(driver::kSetInnav, {.events = {{300, driver::meas_success_packet()}}});
    // Both counts are below the halving: 100 x 25 = 2500 ns and 4 x 25 = 100 ns.
    driver::script(driver::kGetMeasure, {.data = ranging_response(1, "02:00:00:00:01:00", 6, {{40, 100}, {40, 4}})});

    const Result r = tool({"--interface=wlan0", "range", "02:00:00:00:01:00@6"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // The report's one time (the virtual wall clock at the report), and per
    // line the driver's own time stamp; no distance by default.
    EXPECT_EQ(lines[0], "ranging report, tag 1: 1 AP; report time 2023-11-14 22:13:20.300000 UTC");
    EXPECT_EQ(lines[1], "BSSID               CH  MEAS  RSSI(dBm)   RTT(ns)  COUNT  DRIVER-TIME");
    EXPECT_EQ(lines[2], "02:00:00:00:01:00    6     0      -60.0     2500     100  5000");
    EXPECT_EQ(lines[3], "02:00:00:00:01:00    6     1      -60.0      100       4  5001");
}

// Counts on either side of the library's halving, in the table (marked,
// with a line that says why) and with the uncalibrated distance asked for.
TEST_F(Tool, RangeMarksTheHalvedCountsAndLabelsTheDistance)
{
    driver::script(driver::kSetInnav, {.events = {{300, driver::meas_success_packet()}}});
    // The three counts around the limit. 925 x 25 = 23125 ns is kept whole; 926 gives 926 x 25 / 2
    // = 11575; 927 gives 11587.5, which is cut to 11587. The distance follows from the cut value:
    // 11587 ns is 1736.85 m.
    driver::script(driver::kGetMeasure,
                   {.data = ranging_response(1, "02:00:00:00:01:00", 6, {{40, 925}, {40, 926}, {40, 927}})});

    const Result r = tool({"-i", "wlan0", "range", "02:00:00:00:01:00@6", "--distance"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // Title, headings, three measurements, and two notes, one on the mark and one on the distance
    // column that was asked for.
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[1], "BSSID               CH  MEAS  RSSI(dBm)   RTT(ns)  COUNT  RAW-DIST(m)  DRIVER-TIME");
    EXPECT_EQ(lines[2], "02:00:00:00:01:00    6     0      -60.0    23125     925      3466.35  5000");
    EXPECT_EQ(lines[3], "02:00:00:00:01:00    6     1      -60.0    11575*    926      1735.05  5001");
    EXPECT_EQ(lines[4], "02:00:00:00:01:00    6     2      -60.0    11587*    927      1736.85  5002");
    EXPECT_EQ(lines[5], "*: a count above 925, which the library halves: RTT = COUNT x 25 / 2 ns (else COUNT x 25)");
    EXPECT_EQ(lines[6],
              "RAW-DIST: RTT x c / 2, the responder's turnaround included: not calibrated, not the AP's distance");
}

TEST_F(Tool, StandInSettingsTakeEffectInProcess)
{
    driver::script(driver::kSetInnav, {.events = {{300, driver::meas_success_packet()}}});
    driver::script(driver::kGetMeasure, {.data = ranging_response(1, "02:00:00:00:01:00", 1, {{40, 100}})});

    // The interface is written right behind -i, without a space, and must be read the same as with
    // one. The 7 has to reach the driver in the request, which shows that the option is applied
    // before the library builds it.
    const Result r = tool({"--max-meas-per-ap", "7", "-iwlan0", "range", "02:00:00:00:01:00@1"});

    EXPECT_EQ(r.status, 0) << r.err;
    const auto calls = driver::calls(driver::kSetInnav);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ifname, "wlan0");
    EXPECT_EQ(calls[0].given[1], 7); // measPerAP
}

TEST_F(Tool, ConfigurationOptionsSetTheHostConfiguration)
{
    // The result of the command is not looked at: the options are taken over before it runs, and
    // the configuration stays in place afterwards for the checks. TearDown puts it back for the
    // next test.
    tool({"--log-level", "4", "--use-private-scan=1", "--max-meas-per-ap", "3", "wext-scan"});
    EXPECT_EQ(korvi_conf.log_level, 4);
    EXPECT_EQ(korvi_conf.use_private_scan, 1);
    EXPECT_EQ(korvi_conf.max_meas_per_ap, 3);
}

// Like ScanFailures, but the steps are in a method, so that the wireless-extensions suite can
// derive from this class and reuse them.
class RangeFailures : public Tool, public ::testing::WithParamInterface<FailureRow> {
protected:
    // The row's failure: status 1, nothing on stdout, its one line on stderr.
    void expect_the_rows_line()
    {
        GetParam().arrange(*this);
        const Result r = tool(GetParam().args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("norwix: ") + GetParam().err + "\n");
    }
};

// Each suite needs a test of its own name, though both do the same.
TEST_P(RangeFailures, SayWhatWentWrongInOneLine) { expect_the_rows_line(); }

// The text of a row follows from the driver's error number together with the interface's state.
// InterfaceDown scripts no answer and so ends in the timeout; the state is then added to the
// message as a hint.
INSTANTIATE_TEST_SUITE_P(
    Tool, RangeFailures,
    ::testing::Values(
        FailureRow{"NoInterfaceProperty", {"range", "02:00:00:00:01:00@1"}, [](Tool &) {},
                   "the driver channel has no interface: name it with -i NAME (or wifi.interface in "
                   "ANDROID_PROPERTY_FILE)"},
        FailureRow{"ChannelSwitchedOff", {"-i", "wlan0", "range", "02:00:00:00:01:00@1"},
                   [](Tool &) { korvi_conf.wlan_enable_1 = 0; },
                   "the driver channel is not open although wifi.interface is set: the host configuration has "
                   "wlan_enable_1 and wlan_enable_2 at 0"},
        FailureRow{"InterfaceDown", {"-i", "wlan1", "range", "02:00:00:00:01:00@1"},
                   [](Tool &t) { t.states["wlan1"] = IfState::Down; },
                   "the driver sent no measurement-complete event within 2 s; wlan1 is down"},
        // A driver that refuses because the interface is down.
        FailureRow{"RefusedOnAnInterfaceThatIsDown", {"-i", "wlan1", "range", "02:00:00:00:01:00@1"},
                   [](Tool &t) {
                       // This error says that the state is the cause, so the message puts it first
                       // and adds the command that brings the interface up.
                       t.states["wlan1"] = IfState::Down;
                       driver::script(driver::kSetInnav, {.err = ENETDOWN});
                   },
                   "wlan1 is down: the driver refused the ranging request (SET_INNAV: network is down): bring it "
                   "up (sudo ip link set wlan1 up)"},
        FailureRow{"NoSuchInterface", {"-i", "wlan1", "range", "02:00:00:00:01:00@1"},
                   [](Tool &t) { t.states["wlan1"] = IfState::Absent; }, "there is no interface wlan1"},
        FailureRow{"RequestRefused", {"-i", "wlan0", "range", "02:00:00:00:01:00@1"},
                   [](Tool &) { driver::script(driver::kSetInnav, {.err = EOPNOTSUPP}); },
                   "wlan0 has no ranging: the driver refused the ranging request (SET_INNAV: operation not "
                   "supported): ranging needs a driver that serves the private ioctls SET_INNAV and GET_MEASURE "
                   "(wireless extensions with CONFIG_WEXT_PRIV)"},
        FailureRow{"RangingWithoutWirelessExtensions", {"-i", "wlan0", "range", "02:00:00:00:01:00@1"},
                   [](Tool &) { driver::script(driver::kSetInnav, {.err = ENOTTY}); },
                   "the kernel has no wireless extensions: the driver refused the ranging request (SET_INNAV: "
                   "inappropriate ioctl for device): without CONFIG_WEXT_CORE (as in every GKI kernel) no driver "
                   "gets the request"},
        // Bringing it up would change nothing: the line does not suggest it.
        FailureRow{"NoRangingOnAnInterfaceThatIsDown", {"-i", "norwix1", "range", "02:00:00:00:01:00@1"},
                   [](Tool &t) {
                       // The same state with another error: the missing support is reported and
                       // the state is not mentioned.
                       t.states["norwix1"] = IfState::Down;
                       driver::script(driver::kSetInnav, {.err = EOPNOTSUPP});
                   },
                   "norwix1 has no ranging: the driver refused the ranging request (SET_INNAV: operation not "
                   "supported): ranging needs a driver that serves the private ioctls SET_INNAV and GET_MEASURE "
                   "(wireless extensions with CONFIG_WEXT_PRIV)"},
        FailureRow{"NoCompletionEvent", {"-i", "wlan0", "range", "02:00:00:00:01:00@1"}, [](Tool &) {},
                   "the driver sent no measurement-complete event within 2 s"},
        FailureRow{"MeasurementFailed", {"-i", "wlan0", "range", "02:00:00:00:01:00@1"},
                   [](Tool &) {
                       driver::script(driver::kSetInnav,
                                      {.events = {{100, sim::rtnl::wireless_packet(sim::rtnl::custom_event(
                                                            "TAVO: OEM-DATA-REQ-FAILED"))}}});
                   },
                   "the driver reported that the measurement failed"},
        FailureRow{"InvalidResponse", {"-i", "wlan0", "range", "02:00:00:00:01:00@1"},
                   [](Tool &) {
                       // The completion event arrives as in a good run. What fails is the
                       // response, which names an AP but holds no measurement.
                       driver::script(driver::kSetInnav, {.events = {{300, driver::meas_success_packet()}}});
                       driver::script(driver::kGetMeasure,
                                      {.data = ranging_response(1, "02:00:00:00:01:00", 1, {})});
                   },
                   "the driver's ranging response is invalid"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Wireless-extensions scan ------------------------------------------------------------------

class WextScanFailures : public RangeFailures {};

TEST_P(WextScanFailures, SayWhatWentWrongAndTheWayOut) { expect_the_rows_line(); }

// Three kinds of refusal are told apart. ENOTTY and EOPNOTSUPP mean that there are no wireless
// extensions and send the scan through nl80211; ENETDOWN is explained by the interface's state;
// EINVAL is reported as it came.
INSTANTIATE_TEST_SUITE_P(
    Tool, WextScanFailures,
    ::testing::Values(
        FailureRow{"InterfaceDown", {"-i", "wlan0", "wext-scan"},
                   [](Tool &t) {
                       t.states["wlan0"] = IfState::Down;
                       driver::script(driver::kSiocsiwscan, {.err = ENETDOWN});
                   },
                   "wlan0 is down: the driver refused the scan (SIOCSIWSCAN: network is down): bring it up (sudo "
                   "ip link set wlan0 up), or read what the driver holds with --read-only"},
        // --read-only was given: only bringing it up is left.
        FailureRow{"InterfaceDownReadOnly", {"-i", "wlan0", "wext-scan", "--read-only"},
                   [](Tool &t) {
                       t.states["wlan0"] = IfState::Down;
                       driver::script(driver::kSiocgiwscan, {.err = ENETDOWN});
                   },
                   "wlan0 is down: reading the scan data failed (SIOCGIWSCAN: network is down): bring it up "
                   "(sudo ip link set wlan0 up)"},
        // ENOTTY: no wireless extensions, and nl80211 knows no lo either.
        FailureRow{"NoWirelessExtensions", {"-i", "lo", "wext-scan", "--read-only"},
                   [](Tool &) { driver::script(driver::kSiocgiwscan, {.err = ENOTTY}); },
                   "lo has no wireless extensions, and nl80211 knows no such wireless interface: name the Wi-Fi "
                   "interface with -i NAME"},
        // The scan through nl80211 fails as the nl80211 scanner's do.
        FailureRow{"NoWirelessExtensionsAndTheScanRefused", {"-i", "wlan0", "wext-scan"},
                   [](Tool &) {
                       // The first line sends the tool on to nl80211, and the second makes the
                       // trigger fail there. The message has to carry both steps, or the reader
                       // would look for the cause in the wrong place.
                       driver::script(driver::kSiocsiwscan, {.err = EOPNOTSUPP});
                       sim::nl80211::kernel().unprivileged = true;
                   },
                   "wlan0 has no wireless extensions, and the scan through nl80211 failed: the kernel refused to "
                   "start the scan: operation not permitted"},
        // EINVAL is the driver's own answer: nothing is added.
        FailureRow{"DriverAnswersEinval", {"-i", "wlan0", "wext-scan"},
                   [](Tool &) { driver::script(driver::kSiocsiwscan, {.err = EINVAL}); },
                   "the driver refused the scan (SIOCSIWSCAN: invalid argument)"},
        FailureRow{"NoWirelessExtensionsAndNoNl80211", {"-i", "wlan0", "wext-scan"},
                   [](Tool &) {
                       driver::script(driver::kSiocsiwscan, {.err = ENOTTY});
                       sim::nl80211::kernel().set_present(false);
                   },
                   "wlan0 has no wireless extensions, and the scan through nl80211 failed: nl80211 is not "
                   "available on this kernel"},
        // The library's own line, where the nl80211 scanner's say nothing.
        FailureRow{"NoWirelessExtensionsAndTooMuchData", {"-i", "wlan0", "wext-scan"},
                   [](Tool &) {
                       driver::script(driver::kSiocsiwscan, {.err = ENOTTY});
                       std::vector<sim::nl80211::Bss> list;
                       for (int i = 0; i < 300; i++) {
                           char mac[18];
                           std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
                           sim::nl80211::Bss b = sim::nl80211::ap(mac, 2412, -6000, "x");
                           // An element with the largest body, 255 bytes, takes 257 with its ID
                           // and length. 300 of them make 77,100 bytes, more than the 65534 that
                           // the scan data may have, before anything else of the cells is counted.
                           b.ies = sim::nl80211::element(221, Bytes(255, 0x11));
                           list.push_back(b);
                       }
                       sim::nl80211::kernel().script_dump({.bss = list});
                   },
                   "wlan0 has no wireless extensions, and the scan through nl80211 failed: the scan data exceed "
                   "65534 bytes (E2BIG)"}),
    [](const auto &info) { return std::string(info.param.name); });

// The decoder works on bytes alone, so its tests need neither the fixture nor the simulation.
TEST(WextDecoder, ReadsEveryCellOfTheStream)
{
    const WextScan s = decode_wext_scan(two_cells());

    EXPECT_FALSE(s.truncated);
    EXPECT_EQ(s.events, 14u);
    ASSERT_EQ(s.cells.size(), 2u);
    const WextCell &lab = s.cells[0];
    EXPECT_EQ(mac_text(lab.bssid), "02:00:00:00:02:00");
    EXPECT_EQ(lab.channel, 6);
    // The first frequency event set the channel and the second the frequency. Neither may
    // overwrite the other.
    EXPECT_EQ(lab.freq_mhz, 2437.0);
    EXPECT_EQ(lab.level_dbm, -40);
    EXPECT_EQ(lab.encryption, true);
    EXPECT_EQ(lab.essid, "norwix-lab");
    EXPECT_EQ(lab.rates, (std::vector<uint32_t>{1000000, 54000000}));
    // The 17 bytes of the block split by their lengths into 3, 4 and 2 bytes of body. The middle
    // one is checked in full, which fails if the first was skipped by a wrong length.
    ASSERT_EQ(lab.elements.size(), 3u);
    EXPECT_EQ(lab.elements[1].id, 221);
    EXPECT_EQ(lab.elements[1].body, testing_support::hex("0050f201"));
    EXPECT_EQ(lab.custom, std::vector<std::string>{"tsf=0000000000001000"});
    const WextCell &hall = s.cells[1];
    // This cell has a frequency event in MHz alone. The decoder reports what the stream says and
    // leaves the channel unset; the table derives it when it prints.
    EXPECT_FALSE(hall.channel);
    EXPECT_EQ(hall.freq_mhz, 2462.0);
    // A relative level must not pass for dBm, so the dBm field stays empty and the raw value is
    // kept beside it.
    EXPECT_FALSE(hall.level_dbm);
    EXPECT_EQ(hall.level, 0x20);
    EXPECT_EQ(hall.encryption, false);
    EXPECT_EQ(hall.essid, std::string("h\x01l\xFF", 4));
}

TEST(WextDecoder, StopsAtAnEventThatRunsPastTheData)
{
    Bytes data = two_cells();
    const Bytes last = point_event(0x8B1B, 1, text("cut"));
    const size_t whole = data.size();
    // All but the last byte of the event is appended, so its length field promises one byte more
    // than there is.
    data.insert(data.end(), last.begin(), last.end() - 1);
    const WextScan s = decode_wext_scan(data);
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.cells.size(), 2u);
    EXPECT_EQ(s.cells[1].essid, std::string("h\x01l\xFF", 4)) << "the cut event changed the cell";
    // The same bytes without the cut event decode cleanly to their end, so it was the cut event
    // that set the flag above.
    EXPECT_EQ(decode_wext_scan(std::span<const uint8_t>(data).first(whole)).truncated, false);
}

TEST(WextDecoder, AnEventShorterThanItsHeadEndsTheStream)
{
    Bytes data = ap_event("02:00:00:00:02:00");
    // A length smaller than the head cannot lead to a next event: stepping on by it would land
    // inside this one. The decoder has to stop there, and it keeps the cell it already has.
    data.insert(data.end(), {2, 0, 0x05, 0x8B}); // len 2
    const WextScan s = decode_wext_scan(data);
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(s.cells.size(), 1u);
}

TEST_F(Tool, WextScanPrintsTheDecodedCells)
{
    driver::script(driver::kSiocsiwscan, {.events = {{300, driver::scan_done_packet()}}});
    driver::script(driver::kSiocgiwscan, {.data = two_cells()});

    const Result r = tool({"-i", "wlan0", "wext-scan"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // The size is computed from the same data, so the expectation holds when an event is added to
    // two_cells.
    EXPECT_EQ(lines[0], "wireless-extensions scan data: " + std::to_string(two_cells().size()) +
                            " bytes, 2 cells, through wireless extensions");
    EXPECT_NE(lines[2].find("02:00:00:00:02:00     2437    6  -40 dBm   on   norwix-lab"), std::string::npos)
        << lines[2];
    // The list shows each element by its ID. The one with 221 also shows the first three bytes of
    // its body, which tell one vendor's element from another's.
    EXPECT_NE(lines[2].find("  0 221:00-50-f2 48"), std::string::npos) << lines[2];
    // No channel event: the channel of the frequency.
    EXPECT_NE(lines[3].find("02:00:00:00:03:00     2462   11  32        off  h\\x01l\\xff"), std::string::npos)
        << lines[3];
}

TEST_F(Tool, WextScanLinesAreNeverCut)
{
    // A cell whose element list alone is longer than any fixed line buffer.
    Bytes ies;
    // Each element prints as 221:00-10-18, 12 characters and a space, so 45 of them take about
    // 585: more than a buffer of 512 could hold.
    for (int i = 0; i < 45; i++) {
        const Bytes e = {221, 4, 0x00, 0x10, 0x18, static_cast<uint8_t>(i)};
        ies.insert(ies.end(), e.begin(), e.end());
    }
    const Bytes data = concat({ap_event("02:00:00:00:04:00"), freq_event(2412, 6), point_event(0x8C05, 0, ies),
                               ap_event("02:00:00:00:05:00"), freq_event(2437, 6)});
    driver::script(driver::kSiocgiwscan, {.data = data});

    const Result r = tool({"-i", "wlan0", "wext-scan", "--read-only"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_GT(lines[2].size(), 512u);
    // The line has to end with a complete last element. The cell behind it has to start on a line
    // of its own, which would fail if the newline had been lost with the end of a cut line.
    std::string last = "221:00-10-18";
    EXPECT_EQ(lines[2].substr(lines[2].size() - last.size()), last) << lines[2];
    EXPECT_EQ(lines[2].find("02:00:00:00:05:00"), std::string::npos);
    EXPECT_NE(lines[3].find("02:00:00:00:05:00"), std::string::npos);
}

TEST_F(Tool, UnprivilegedWextScanNamesTheCapabilityAndTheReadOnlyScan)
{
    // Both conditions count: the driver refuses with EPERM, and the process is one that may not
    // start a scan. The message names the way that remains, which is reading without a scan.
    may_trigger = false;
    driver::script(driver::kSiocsiwscan, {.err = EPERM});
    const Result r = tool({"-i", "wlan0", "wext-scan"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "norwix: starting a wireless-extensions scan needs CAP_NET_ADMIN: run it as root, or read what "
                     "the driver has with --read-only\n");
}

TEST_F(Tool, WextScanWritesTheRawDataUnchanged)
{
    const Bytes data = two_cells();
    driver::script(driver::kSiocgiwscan, {.data = data});
    const std::string path = ::testing::TempDir() + "norwix-tool-raw";

    // With --raw the data go to the file as they were read, and the output is the one line that
    // says so, without a table.
    const Result r = tool({"-i", "wlan0", "wext-scan", "--read-only", "--raw", path});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + std::to_string(data.size()) + " bytes of scan data to " + path + "\n");
    // Opened as binary and read through to the end, so zero bytes and line ends in the data are
    // compared like all others. The extra parentheses around the first iterator keep the
    // definition from being read as a function declaration.
    std::ifstream in(path, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, data);
    std::remove(path.c_str());
    // --read-only must not start a scan, so the request that starts one was not sent at all.
    EXPECT_TRUE(driver::calls(driver::kSiocsiwscan).empty());
}

TEST_F(Tool, WextScanJsonNamesEveryField)
{
    driver::script(driver::kSiocgiwscan, {.data = two_cells()});

    const Result r = tool({"-i", "wlan0", "wext-scan", "--read-only", "--json"});

    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // "header" comes first because the key search also sees the key that holds the object.
    EXPECT_EQ(keys_of_line(lines[0]),
              (std::vector<std::string>{"header", "kind", "path", "bytes", "events", "num_cells", "truncated"}));
    EXPECT_NE(lines[0].find("\"path\":\"wireless-extensions\""), std::string::npos) << lines[0];
    // The second cell has no channel event, no dBm level and no rates. Its line must show the keys
    // all the same, so that a reader finds the same fields in every cell.
    EXPECT_EQ(keys_of_line(lines[3]),
              (std::vector<std::string>{"index", "bssid", "freq_mhz", "channel", "level_dbm", "level", "essid",
                                        "essid_hex", "encryption", "mode", "rates_bps", "elements", "custom"}));
    EXPECT_NE(lines[3].find("\"essid\":\"h\\u0001l\\u00ff\",\"essid_hex\":\"68016cff\""), std::string::npos)
        << lines[3];
}

// A kernel without wireless extensions (SIOCSIWSCAN and SIOCGIWSCAN answer
// ENOTTY): the tool shows the data made through nl80211 and says so.
TEST_F(Tool, WextScanWithoutWirelessExtensionsNamesThePath)
{
    // Both requests keep failing for as long as the test lasts, since the loop below runs the tool
    // twice.
    driver::script(driver::kSiocsiwscan, {.err = ENOTTY, .times = -1});
    driver::script(driver::kSiocgiwscan, {.err = ENOTTY, .times = -1});
    sim::nl80211::kernel().script_dump({.bss = {sim::nl80211::ap("02:00:00:00:06:00", 2437, -5000, "kiosk")}});

    for (const bool json : {false, true}) {
        const Result r = json ? tool({"-i", "wlan0", "wext-scan", "--json"}) : tool({"-i", "wlan0", "wext-scan"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = lines_of(r.out);
        if (json) {
            EXPECT_NE(lines[0].find("\"path\":\"nl80211\""), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("\"num_cells\":1"), std::string::npos) << lines[0];
            continue;
        }
        ASSERT_EQ(lines.size(), 3u) << r.out;
        // 213 bytes is the size of the stream that the library makes from this one BSS. A change
        // to the events it writes for a BSS changes the number here.
        EXPECT_EQ(lines[0], "wireless-extensions scan data: 213 bytes, 1 cell, through nl80211 (wlan0 has no wireless "
                            "extensions)");
        EXPECT_NE(lines[2].find("02:00:00:00:06:00     2437    6  -50 dBm   off  kiosk"), std::string::npos)
            << lines[2];
    }
}

TEST_F(Tool, ReadOnlyWextScanReportsAFailedRead)
{
    // An error other than those for missing extensions does not lead to nl80211: the failed read
    // is reported with the request's name and the error in words.
    driver::script(driver::kSiocgiwscan, {.err = EIO});
    const Result r = tool({"-i", "wlan0", "wext-scan", "--read-only"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "norwix: reading the scan data failed (SIOCGIWSCAN: input/output error)\n");
}

TEST_F(Tool, PrivateScanOptionStartsTheCombinedScan)
{
    // With this option the scan starts through another request, SIOCSIWPRIV. Refusing that one and
    // finding it named in the message shows that the option changed the path.
    driver::script(driver::kSiocsiwpriv, {.err = EPERM});
    const Result r = tool({"-i", "wlan0", "--use-private-scan", "1", "wext-scan"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "norwix: the driver refused the combined-scan command (SIOCSIWPRIV: operation not permitted)\n");
}

// ---- Text of the records ---------------------------------------------------------------------

struct TextRow {
    std::string in;
    std::string out;
};

TEST(Format, JsonStringsKeepValidUtf8AndEscapeEveryOtherByte)
{
    // The rule is all or nothing for each sequence: one that is not valid UTF-8 has its bytes
    // escaped one by one. In the last row the first c3 has no proper continuation and is escaped
    // alone, and reading resumes at the next byte, where c3 b8 is valid and kept.
    const TextRow rows[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {std::string("n\xc3\xb8rwix \x01\x7f\xff", 11), "\"n\xc3\xb8rwix \\u0001\\u007f\\u00ff\""},
        {"\xe2\x82\xac \xf0\x9f\x93\xb6", "\"\xe2\x82\xac \xf0\x9f\x93\xb6\""},  // 3 and 4 bytes
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},                                    // overlong '/'
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},                         // a surrogate
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},              // beyond U+10FFFF
        {"\xe2\x82", "\"\\u00e2\\u0082\""},                                    // cut short
        {"\xc3\xc3\xb8", "\"\\u00c3\xc3\xb8\""},
    };
    for (const TextRow &row : rows)
        EXPECT_EQ(json_string(row.in), row.out) << testing::PrintToString(row.in);
}

TEST(Format, SsidsAreEscapedAsIwPrintsThem)
{
    // A space is escaped at either end, where it could not be seen, and kept in the middle. The
    // backslash is escaped too, so an SSID that contains the text \x01 cannot look like one with
    // the byte 1. The zero byte needs its length given, as the string would otherwise be empty.
    const TextRow rows[] = {
        {"norwix-lab", "norwix-lab"},
        {std::string("n\xc3\xb8rwix \x01\x7f\xff", 11), "n\\xc3\\xb8rwix \\x01\\x7f\\xff"},
        {"n__rwix ___", "n__rwix ___"},
        {" lead", "\\x20lead"},
        {"trail ", "trail\\x20"},
        {"a\\b", "a\\x5cb"},
        {std::string("\0", 1), "\\x00"},
        {"", ""},
    };
    for (const TextRow &row : rows)
        EXPECT_EQ(escaped_ssid(reinterpret_cast<const uint8_t *>(row.in.data()), row.in.size()), row.out)
            << testing::PrintToString(row.in);
}

TEST(Format, ChannelNumbersOfTheFrequencies)
{
    // Most follow from a base and steps of 5 MHz: 2412 gives 1, 5180 gives 36, and 4915, counted
    // from 4000, gives 183. 2484 and 5935 are exceptions to that. Frequencies without a channel
    // give 0. The numbers repeat between bands, as 1 does for 2412 and 5955, so a number alone
    // does not give the frequency.
    const std::pair<int, int> rows[] = {{2412, 1},   {2472, 13},  {2484, 14},  {4915, 183}, {4980, 196},
                                        {5035, 7},   {5180, 36},  {5825, 165}, {5935, 2},   {5955, 1},
                                        {2400, 0},   {0, 0}};
    for (const auto &[freq, channel] : rows)
        EXPECT_EQ(ieee80211_channel(freq), channel) << freq;
    // Every frequency of the library's table has a channel number.
    for (unsigned index = 1; index <= 56; index++)
        EXPECT_NE(ieee80211_channel(channel_freq(index)), 0) << index;
}

// ---- The log's reading -------------------------------------------------------------------------

TEST(Diagnose, TheMostBasicCauseWins)
{
    // The consequence stands before its cause, so taking the first message that is known would
    // give the wrong answer. One text ends with a newline and the other does not; both forms have
    // to be recognised.
    const std::vector<LogMessage> log = {
        {6, "OSAL", "No dump done. Error -2"},
        {6, "OSAL", "nl80211 not found.\n"},
    };
    EXPECT_EQ(diagnose(Job::Scan, log), "nl80211 is not available on this kernel");
    // The same messages say nothing about a ranging request: what a message means depends on the
    // job. With no known message, or an empty log, the result is empty and it is left to the
    // caller what to say.
    EXPECT_EQ(diagnose(Job::Range, log), std::nullopt);
    EXPECT_EQ(diagnose(Job::Scan, {}), std::nullopt);
}

} // namespace
