// What cached scans of fixed BSS sets leave behind, byte for byte: every
// record entry and every log line, at log level 4, against the output kept
// in data/dump_output.txt. The sets are the benchmarks' office floor (the
// 50 and the 150 APs, with and without cell power elements) and one of the
// unusual cases the parser and the element scanner tell apart. The virtual
// clock makes times and corrected ages repeatable, so they are compared too;
// only the socket numbers that libnl draws are left out.
//
// The file is written anew, from the build under test, with
//   NORWIX_DUMP_OUTPUT_WRITE=path nl80211_tests --gtest_filter='DumpOutput.*'
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "office_floor.h"
#include "scan_fixture.h"

namespace nl80211_test {
namespace {

using sim::nl80211::element;
using sim::nl80211::elements;
using sim::nl80211::ssid_element;

std::string hex(const void *p, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t *>(p)[i]);
        out += b;
    }
    return out;
}

// The record as text: its header, then each AP entry in use with its
// sample. The entry's sample pointer is shown as whether it names the
// sample of the same index (an address differs from run to run).
std::vector<std::string> record_text(const wlan_meas *r)
{
    std::vector<std::string> out;
    std::ostringstream h;
    h << "record rec_type " << r->hdr.rec_type << " result_flag " << r->hdr.result_flag << " meas_kind "
      << r->hdr.meas_kind << " num_aps " << r->hdr.num_aps << " aps " << (r->hdr.aps == r->ap ? "ap[0]" : "other");
    out.push_back(h.str());
    for (unsigned i = 0; i < r->hdr.num_aps; i++) {
        wlan_meas_ap ap = r->ap[i];
        const bool own_sample = ap.meas == &r->sample[i];
        ap.meas = nullptr;
        out.push_back("ap " + std::to_string(i) + " " + hex(&ap, sizeof ap) + (own_sample ? " own sample" : " other"));
        out.push_back("sample " + std::to_string(i) + " " + hex(&r->sample[i], sizeof r->sample[i]));
    }
    return out;
}

// libnl picks a socket's port from the process id and its first sequence
// number from the time of day: the numbers that the finish message's line
// shows change from run to run, and are left out.
std::string without_socket_numbers(std::string line)
{
    for (const char *field : {" Seq ", " Sender "}) {
        const size_t at = line.find(field);
        if (at == std::string::npos)
            continue;
        const size_t from = at + std::strlen(field);
        const size_t to = std::min(line.find_first_not_of("-0123456789", from), line.size());
        line = line.substr(0, from) + "_" + line.substr(to);
    }
    return line;
}

// BSSs that exercise every branch of the parser and the element scanner.
std::vector<Bss> unusual_set(uint64_t tsf)
{
    const auto ap = [&](const char *mac, uint32_t freq, int32_t mbm, const char *ssid) {
        Bss b = sim::nl80211::ap(mac, freq, mbm, ssid);
        b.tsf = tsf++;
        b.seen_ms_ago = 40;
        return b;
    };
    const std::vector<uint8_t> age_body = {TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2, 0x00, 0x01,
                                           0x00, 0x00, 0x96, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> msap_body = {0x00, 0x40, 0x96, 0x18, 0xa1, 0x01, 0x02, 0x03, 0x04, 0xb5};
    std::vector<Bss> s;
    Bss b = ap("02:00:00:00:10:01", 2412, -6525, "age");
    b.ies = elements({ssid_element("age"), element(221, age_body)});
    s.push_back(b);
    b = ap("02:00:00:00:10:02", 2417, -7001, "msap");
    b.capability = 0x0011;
    b.ies = elements({ssid_element("msap"), element(221, msap_body), element(221, {0x00, 0x50, 0xf2, 0x01})});
    s.push_back(b);
    b = ap("02:00:00:00:10:03", 2422, -5000, "wpa-short");
    b.capability = 0x0011;
    b.ies = elements({ssid_element("wpa-short"), element(221, {0x00, 0x50, 0xf2}), element(48, {})});
    s.push_back(b);
    b = ap("02:00:00:00:10:04", 2427, -5000, "privacy");
    b.capability = 0x3ff3;
    b.ies = elements({ssid_element("privacy"), element(221, {0x00, 0x50, 0xf2, 0x01, 0x00}), element(221, {0x00})});
    s.push_back(b);
    b = ap("02:00:00:00:10:05", 2432, -4000, "cpl");
    b.ies = elements({ssid_element("cpl"), element(150, {0x00, 0x40, 0x96, 0x00, 0xec, 0x00}),
                      element(150, {0x00, 0x40, 0x96, 0x00, 0x11}), element(221, age_body),
                      element(221, {TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2, 0x00, 0x01, 0x00, 0x00,
                                    0x10, 0x27, 0x00, 0x00})});
    s.push_back(b);
    b = ap("02:00:00:00:10:06", 2437, -6000, "assoc");
    b.status = 1;
    s.push_back(b);
    b = ap("02:00:00:00:10:07", 2442, -6000, "auth");
    b.status = 0;
    s.push_back(b);
    b = ap("02:00:00:00:10:08", 2447, -6000, "joined");
    b.status = 2;
    s.push_back(b);
    b = ap("02:00:00:00:10:09", 2452, -6000, "odd");
    b.status = 7;
    b.seen_ms_ago = 10001;
    s.push_back(b);
    s.push_back(ap("02:00:00:00:10:0a", 5180, -6000, "five"));
    b = ap("02:00:00:00:10:0b", 2400, 20000, "off-band");
    s.push_back(b);
    b = ap("02:00:00:00:10:0c", 2484, -6000, "fourteen");
    b.signal_unspec = 75;
    s.push_back(b);
    b = ap("02:00:00:00:10:0d", 2437, -6000, "");
    b.frequency.reset();
    b.seen_ms_ago.reset();
    b.ies = elements({element(1, {0x82}), ssid_element("late")});
    s.push_back(b);
    b = ap("02:00:00:00:10:0e", 2437, -6000, "");
    b.ies = elements({ssid_element(std::string("t\tab\x7f\x80 sp", 9)), element(221, msap_body)});
    b.ies->push_back(48); // an element cut short: the walk ends there
    b.ies->push_back(4);
    s.push_back(b);
    b = ap("02:00:00:00:10:0f", 2437, -6000, "no-bssid");
    b.bssid.reset();
    s.push_back(b);
    b = ap("02:00:00:00:10:10", 2437, -6000, "no-ifindex");
    b.without_ifindex = true;
    b.ies = elements({ssid_element(std::string(40, 'x'))});
    s.push_back(b);
    return s;
}

class DumpOutput : public ScanTest {
protected:
    // One cached scan of bss: its log lines, then its record.
    void scan(const std::string &name, const std::vector<Bss> &bss, std::vector<std::string> &out)
    {
        kernel().script_dump({.bss = bss});
        clear();
        wlan_meas *r = nullptr;
        const int result = scan_using_nl(1, &r);
        out.push_back("== " + name + ": result " + std::to_string(result));
        for (const std::string &line : brief())
            out.push_back("log " + without_socket_numbers(line));
        for (const std::string &line : record_text(r))
            out.push_back(line);
    }
};

TEST_F(DumpOutput, RecordsAndLogLinesAreThoseKept)
{
    korvi_conf.log_level = 4;
    // TSFs of this test alone: the age tables of earlier tests hold none of
    // them, so the first scan corrects nothing whatever ran before.
    const uint64_t tsf = 0x7e57000000000ull;
    std::vector<std::string> out;
    const std::vector<Bss> floor50 = bench::office_floor(50, {}, tsf);
    scan("office floor, 50", floor50, out);
    sim::advance_ms(2500);
    scan("office floor, 50, again", floor50, out);
    sim::advance_ms(4000);
    scan("office floor, 150, cell power", bench::office_floor(150, {.with_cell_power = true}, tsf + 1000), out);
    sim::advance_ms(1000);
    const std::vector<Bss> unusual = unusual_set(tsf + 2000);
    scan("unusual", unusual, out);
    sim::advance_ms(700);
    scan("unusual, again", unusual, out);
    korvi_conf.log_level = 2;
    sim::advance_ms(300);
    scan("unusual, level 2", unusual, out);

    if (const char *path = std::getenv("NORWIX_DUMP_OUTPUT_WRITE")) {
        std::ofstream f(path);
        for (const std::string &line : out)
            f << line << (line.empty() || line.back() != '\n' ? "\n" : "");
        GTEST_SKIP() << "written to " << path;
    }
    std::ifstream f(NORWIX_DUMP_OUTPUT_FILE);
    ASSERT_TRUE(f) << NORWIX_DUMP_OUTPUT_FILE;
    std::vector<std::string> kept;
    for (std::string line; std::getline(f, line);)
        kept.push_back(line);
    // Lines with a newline of their own were written with it alone.
    std::vector<std::string> got;
    for (const std::string &line : out)
        got.push_back(!line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line);
    ASSERT_EQ(got.size(), kept.size());
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], kept[i]) << "line " << i + 1;
}

} // namespace
} // namespace nl80211_test
