// Passive scans against the real kernel of the test bed, run inside the
// guest: mac80211_hwsim radios, the hostapd access points of /testbed/aps
// (testbed/aps/full or testbed/aps/many), and the library scanning on wlan0.
// Every record is printed (record_text.h) and checked field by field against
// the hostapd configurations and against `iw dev wlan0 scan dump` run in the
// same guest. The scans of one test follow each other in this process, so
// the library's age tables carry over from one to the next as on a device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "iw_text.h"
#include "korvi_os_api.h"
#include "log_capture.h"
#include "norwix.h"
#include "record_text.h"
#include "wipsFuncs.h"

namespace {

using testbed::Bytes;
using testbed::boottime_ms;
using testbed::IwBss;
using testbed::parse_iw_dump;
using testbed::run;
using testbed::trim;

std::string aps_dir()
{
    const char *d = std::getenv("NORWIX_TESTBED_APS");
    return d && *d ? d : "/testbed/aps";
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// hostapd's P"..." strings: C escapes, \xNN and octal.
Bytes printf_decode(const std::string &s)
{
    Bytes out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(static_cast<uint8_t>(s[i]));
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'e': out.push_back(0x1b); break;
        case 'x': {
            const Bytes b = testing_support::hex(s.substr(i + 1, 2));
            out.push_back(b.empty() ? 0 : b[0]);
            i += 2;
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                int v = 0, n = 0;
                while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
                    v = v * 8 + (s[i++] - '0');
                    n++;
                }
                i--;
                out.push_back(static_cast<uint8_t>(v));
            } else {
                out.push_back(static_cast<uint8_t>(c));
            }
        }
    }
    return out;
}

// ---- what the hostapd configurations say --------------------------------------------

struct ConfBss {
    std::string conf;    // file name without .conf
    std::string ifname;  // interface= or bss=
    std::string bssid;   // the interface's address in the guest
    int channel = 0;
    int freq = 0;
    Bytes ssid;
    int wpa = 0;         // 1 WPA, 2 RSN, 3 both
    bool wep = false;
    Bytes vendor_elements;

    bool in_24ghz() const { return freq <= 2498; }
    bool privacy() const { return wpa != 0 || wep; }
    // Set by an RSN or WPA element, or by the absence of Privacy.
    int wpa_or_open() const { return wpa != 0 || !privacy() ? 1 : 0; }
};

// One element of vendor_elements.
struct Element {
    uint8_t id;
    Bytes body;
};

std::vector<Element> elements(const Bytes &b)
{
    std::vector<Element> out;
    for (size_t p = 0; p + 2 <= b.size() && p + 2 + b[p + 1] <= b.size(); p += 2 + b[p + 1])
        out.push_back({b[p], Bytes(b.begin() + p + 2, b.begin() + p + 2 + b[p + 1])});
    return out;
}

bool starts_with(const Bytes &b, std::initializer_list<uint8_t> prefix)
{
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The age element: vendor OUI 02:4e:57, subtype 256, age in units of 10 ms.
std::optional<int> age_element_ms(const ConfBss &b)
{
    for (const Element &e : elements(b.vendor_elements))
        if (e.id == 221 && e.body.size() >= 11 && starts_with(e.body, {0x02, 0x4e, 0x57, 0x00, 0x01, 0x00, 0x00}))
            return static_cast<int>(le32(&e.body[7]) * 10);
    return std::nullopt;
}

struct Msap {
    uint8_t byte0 = 0, byte5 = 0;
    uint32_t word = 0;
};

std::optional<Msap> msap_element(const ConfBss &b)
{
    for (const Element &e : elements(b.vendor_elements))
        if (e.id == 221 && e.body.size() >= 10 && starts_with(e.body, {0x00, 0x40, 0x96, 0x18}))
            return Msap{e.body[4], e.body[9], le32(&e.body[5])};
    return std::nullopt;
}

std::string iface_address(const std::string &ifname)
{
    return trim(read_file("/sys/class/net/" + ifname + "/address"));
}

// Every BSS of every configuration: lines before the first bss= are the
// radio's first BSS; channel and band carry over to the others.
std::vector<ConfBss> read_confs()
{
    std::vector<std::string> files;
    if (DIR *d = opendir(aps_dir().c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 5 && n.ends_with(".conf"))
                files.push_back(n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::vector<ConfBss> out;
    for (const std::string &file : files) {
        std::ifstream f(aps_dir() + "/" + file);
        std::vector<ConfBss> bss(1);
        bss[0].conf = file.substr(0, file.size() - 5);
        int channel = 0;
        bool five = false;
        std::string conf_bssid;
        std::vector<std::string> explicit_bssid(1);
        for (std::string line; std::getline(f, line);) {
            line = trim(line);
            if (line.empty() || line[0] == '#')
                continue;
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            ConfBss &b = bss.back();
            if (key == "bss") {
                bss.push_back(ConfBss{});
                bss.back().conf = bss[0].conf;
                bss.back().ifname = value;
                explicit_bssid.emplace_back();
            } else if (key == "interface" && bss.size() == 1) {
                b.ifname = value;
            } else if (key == "channel") {
                channel = std::stoi(value);
            } else if (key == "hw_mode") {
                five = value == "a";
            } else if (key == "bssid") {
                explicit_bssid.back() = value;
            } else if (key == "ssid") {
                b.ssid = Bytes(value.begin(), value.end());
            } else if (key == "ssid2") {
                if (value.size() >= 3 && value[0] == 'P' && value[1] == '"')
                    b.ssid = printf_decode(value.substr(2, value.size() - 3));
                else if (!value.empty() && value[0] == '"')
                    b.ssid = Bytes(value.begin() + 1, value.end() - 1);
                else
                    b.ssid = testing_support::hex(value);
            } else if (key == "wpa") {
                b.wpa = std::stoi(value);
            } else if (key.starts_with("wep_key")) {
                b.wep = true;
            } else if (key == "vendor_elements") {
                b.vendor_elements = testing_support::hex(value);
            }
        }
        for (size_t i = 0; i < bss.size(); i++) {
            ConfBss &b = bss[i];
            b.channel = channel;
            b.freq = five ? 5000 + 5 * channel : channel == 14 ? 2484 : 2407 + 5 * channel;
            b.bssid = iface_address(b.ifname);
            EXPECT_FALSE(b.bssid.empty()) << "no interface " << b.ifname << " of " << file;
            if (!explicit_bssid[i].empty()) {
                EXPECT_EQ(b.bssid, explicit_bssid[i]) << "address of " << b.ifname << " (bssid= of " << file << ")";
            }
            out.push_back(b);
        }
    }
    return out;
}

const std::vector<ConfBss> &confs()
{
    static const std::vector<ConfBss> c = read_confs();
    return c;
}

std::vector<ConfBss> confs_24ghz()
{
    std::vector<ConfBss> out;
    for (const ConfBss &b : confs())
        if (b.in_24ghz())
            out.push_back(b);
    return out;
}

const ConfBss *conf_by_bssid(const std::string &bssid)
{
    for (const ConfBss &b : confs())
        if (b.bssid == bssid)
            return &b;
    return nullptr;
}

std::optional<int> age_element_of(const std::string &bssid)
{
    const ConfBss *c = conf_by_bssid(bssid);
    return c ? age_element_ms(*c) : std::nullopt;
}

// ---- what iw says ---------------------------------------------------------------------

struct IwDump {
    std::vector<IwBss> all;
    uint64_t mono_before = 0, mono_after = 0; // iw ran in between

    std::vector<IwBss> in_24ghz() const
    {
        std::vector<IwBss> out;
        for (const IwBss &b : all)
            if (b.freq <= 2498)
                out.push_back(b);
        return out;
    }
    const IwBss *find(const std::string &bssid) const
    {
        for (const IwBss &b : all)
            if (b.bssid == bssid)
                return &b;
        return nullptr;
    }
};

IwDump iw_dump()
{
    IwDump d;
    d.mono_before = korvi_time_ms_monotonic();
    const std::string text = run("timeout 30 iw dev wlan0 scan dump 2>&1");
    d.mono_after = korvi_time_ms_monotonic();
    d.all = parse_iw_dump(text);
    EXPECT_FALSE(d.all.empty()) << "iw dev wlan0 scan dump:\n" << text;
    for (const IwBss &b : d.all)
        std::printf("iw bssid=%s freq=%d signal_mbm=%d seen_ms_ago=%d seen_boottime_ms=%lld tsf=%llu ssid=%s\n",
                    b.bssid.c_str(), b.freq, b.signal_mbm, b.seen_ms_ago, static_cast<long long>(b.seen_boottime_ms),
                    static_cast<unsigned long long>(b.tsf), testbed::escaped(b.ssid.data(), b.ssid.size()).c_str());
    return d;
}

// ---- the library's records ----------------------------------------------------------

struct Entry {
    std::string bssid;
    wlan_meas_ap ap;
    wlan_meas_sample sample;
    Bytes ssid() const { return Bytes(ap.ssid, ap.ssid + std::min<size_t>(ap.ssid_len, sizeof ap.ssid)); }
};

struct Scan {
    wlan_meas_hdr hdr{};
    std::vector<Entry> aps;
    uint64_t mono_before = 0, mono_after = 0, wall_before = 0, wall_after = 0;
    int64_t boot_before = 0, boot_after = 0;
    uint64_t req_before = 0, req_after = 0;
    // iw's dump made right after the request.
    IwDump iw;
    // BSSs whose TSF iw found unchanged since an earlier request: from when
    // (that request's start).
    std::map<std::string, uint64_t> tsf_kept_since;

    bool rescanned() const { return req_after != req_before; }
    const Entry *find(const std::string &bssid) const
    {
        for (const Entry &e : aps)
            if (e.bssid == bssid)
                return &e;
        return nullptr;
    }
    std::vector<std::string> bssids() const
    {
        std::vector<std::string> out;
        for (const Entry &e : aps)
            out.push_back(e.bssid);
        return out;
    }
};

bool all_zero(const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

// The layout every passive record has, whatever it holds.
void expect_record_layout(const wlan_meas *r)
{
    EXPECT_EQ(r->hdr.rec_type, 30);
    EXPECT_EQ(r->hdr.meas_kind, 1u);
    EXPECT_EQ(r->hdr.result_flag, r->hdr.num_aps > 0 ? 1u : 0u);
    EXPECT_LE(r->hdr.num_aps, NUM_MAX_BSSIDS);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(r->hdr.aps), reinterpret_cast<const uint8_t *>(r) + 48);
    EXPECT_EQ(r->hdr.rtsctsTag, 0u);
    EXPECT_TRUE(all_zero(r->hdr.pad_2, sizeof r->hdr.pad_2) && all_zero(r->hdr.pad_26, sizeof r->hdr.pad_26) &&
                all_zero(r->hdr.pad_44, sizeof r->hdr.pad_44));
    for (unsigned i = 0; i < r->hdr.num_aps && i < NUM_MAX_BSSIDS; i++) {
        const wlan_meas_ap &a = r->ap[i];
        EXPECT_EQ(a.num_meas, 1) << "AP " << i;
        EXPECT_EQ(a.meas, &r->sample[i]) << "AP " << i;
        EXPECT_LE(a.ssid_len, 32) << "AP " << i;
        EXPECT_TRUE(all_zero(a.pad_7, sizeof a.pad_7) && all_zero(a.pad_11, sizeof a.pad_11) &&
                    all_zero(a.pad_65, sizeof a.pad_65))
            << "AP " << i;
        EXPECT_EQ(r->sample[i].rtt, 0) << "AP " << i;
        EXPECT_TRUE(all_zero(r->sample[i].pad_2, sizeof r->sample[i].pad_2) &&
                    all_zero(r->sample[i].pad_18, sizeof r->sample[i].pad_18))
            << "AP " << i;
    }
}

Scan request(int cached, unsigned max_cache_age_sec, int max_meas_age_sec)
{
    Scan s;
    s.req_before = wipsiw_scan_req_time;
    s.boot_before = boottime_ms();
    s.mono_before = korvi_time_ms_monotonic();
    s.wall_before = korvi_time_ms();
    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, max_cache_age_sec, max_meas_age_sec);
    s.wall_after = korvi_time_ms();
    s.mono_after = korvi_time_ms_monotonic();
    s.boot_after = boottime_ms();
    s.req_after = wipsiw_scan_req_time;
    std::printf("request cached=%d max_cache_age=%u max_meas_age=%d took_ms=%llu rescanned=%d\n", cached,
                max_cache_age_sec, max_meas_age_sec, static_cast<unsigned long long>(s.mono_after - s.mono_before),
                s.rescanned() ? 1 : 0);
    EXPECT_NE(r, nullptr);
    if (r == nullptr)
        return s;
    std::fputs(testbed::record_text(r).c_str(), stdout);
    std::fflush(stdout);
    expect_record_layout(r);
    s.hdr = r->hdr;
    for (unsigned i = 0; i < r->hdr.num_aps && i < NUM_MAX_BSSIDS; i++)
        s.aps.push_back(Entry{testbed::mac_text(r->ap[i].bssid), r->ap[i], r->sample[i]});
    iwss_free_meas_result(r);
    s.iw = iw_dump();
    // The TSF of each BSS at the last request, and since when it has been so.
    static std::map<std::string, std::pair<uint64_t, uint64_t>> tsf_history;
    for (const IwBss &b : s.iw.all) {
        auto it = tsf_history.find(b.bssid);
        if (it != tsf_history.end() && it->second.first == b.tsf)
            s.tsf_kept_since[b.bssid] = it->second.second;
        else
            tsf_history[b.bssid] = {b.tsf, s.mono_before};
    }
    return s;
}

Scan live(int max_meas_age_sec = 0) { return request(0, 0, max_meas_age_sec); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The channel index of a 2.4 GHz frequency is the channel number.
int channel_of(int freq) { return freq == 2484 ? 14 : (freq - 2407) / 5; }

// Half-dB units, as the library rounds (toward zero, after -0.5).
int rssi_of(int mbm) { return static_cast<int>(std::trunc(mbm / 100.0 * 2 - 0.5)); }

// Slack for the kernel's ages, which count in jiffies (4 ms at 250 Hz).
constexpr int kJiffySlackMs = 8;

// Every entry against its configuration: each configured 2.4 GHz BSS once,
// its fields as hostapd announces them.
void expect_matches_confs(const Scan &s, const std::vector<std::string> &left_out = {})
{
    std::map<std::string, int> seen;
    for (const Entry &e : s.aps) {
        SCOPED_TRACE("BSS " + e.bssid);
        seen[e.bssid]++;
        const ConfBss *c = conf_by_bssid(e.bssid);
        ASSERT_NE(c, nullptr) << "not a configured BSS";
        EXPECT_TRUE(c->in_24ghz()) << "a " << c->freq << " MHz BSS in the record";
        EXPECT_EQ(e.ap.channel, c->channel);
        EXPECT_EQ(e.ssid(), c->ssid);
        EXPECT_EQ(e.ap.wpa_or_open, c->wpa_or_open());
        const std::optional<Msap> m = msap_element(*c);
        EXPECT_EQ(e.ap.msap_enabled, m ? 1 : 0);
        EXPECT_EQ(e.ap.msap_byte0, m ? m->byte0 : 0);
        EXPECT_EQ(e.ap.msap_byte5, m ? m->byte5 : 0);
        EXPECT_EQ(e.ap.msap_word, m ? m->word : 0u);
        // A sighting's wall-clock time is the insert's minus the age.
        const int64_t age = e.sample.age;
        EXPECT_GE(age, 0);
        EXPECT_GE(static_cast<int64_t>(e.sample.time_us), (static_cast<int64_t>(s.wall_before) - age) * 1000);
        EXPECT_LE(static_cast<int64_t>(e.sample.time_us), (static_cast<int64_t>(s.wall_after) - age) * 1000);
    }
    for (const ConfBss &c : confs_24ghz()) {
        if (std::find(left_out.begin(), left_out.end(), c.bssid) != left_out.end()) {
            EXPECT_EQ(seen[c.bssid], 0) << c.bssid << " (" << c.ifname << ") should have been left out";
            continue;
        }
        EXPECT_EQ(seen[c.bssid], 1) << c.bssid << " (" << c.ifname << ") in the record";
    }
}

// The record against iw's dump made just after it: the same 2.4 GHz BSSs in
// the same order (both read the kernel's one list), the same frequencies,
// signals and SSIDs, and ages that fit the kernel's.
//
// The kernel's age of a BSS is the time since its entry was last updated,
// which it does when it hears the AP and, for every AP a scan heard, once
// more when the scan ends, possibly after the scan-done event on which the
// library dumps at once. So between scans iw's age and the library's grow
// alike, and of an AP that a scan heard the library's age is at most the
// time since the kernel heard it (iw's "last seen" boottime).
//
// But for one case: the kernel gives the TSF of the frame whose elements it
// keeps (a probe response rather than a beacon). An AP that a scan hears
// only by its beacon keeps its TSF with a new age, and when that age equals
// the one the previous scan reported (right after a scan all ages are
// alike and small), the library takes it for the same sighting and adds the
// time since it first recorded it. Where iw shows the TSF unchanged since an
// earlier request, the age may be larger by the time since that request.
void expect_matches_iw(const Scan &s, const std::vector<std::string> &left_out = {})
{
    const IwDump &iw = s.iw;
    std::vector<IwBss> expected;
    for (const IwBss &b : iw.in_24ghz())
        if (std::find(left_out.begin(), left_out.end(), b.bssid) == left_out.end())
            expected.push_back(b);
    if (expected.size() > NUM_MAX_BSSIDS)
        expected.resize(NUM_MAX_BSSIDS);
    std::vector<std::string> want;
    for (const IwBss &b : expected)
        want.push_back(b.bssid);
    EXPECT_EQ(s.bssids(), want) << "the record's BSSIDs against iw's 2.4 GHz ones";
    for (const Entry &e : s.aps) {
        SCOPED_TRACE("BSS " + e.bssid);
        const IwBss *b = iw.find(e.bssid);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(e.ap.channel, channel_of(b->freq));
        EXPECT_EQ(e.sample.rssi, rssi_of(b->signal_mbm)) << "iw: " << b->signal_mbm << " mBm";
        EXPECT_EQ(e.ssid(), b->ssid);
        if (age_element_of(e.bssid))
            continue; // its age comes from the element
        ASSERT_GE(b->seen_ms_ago, 0);
        const int64_t age = e.sample.age;
        EXPECT_GE(age, 0);
        const bool heard = s.rescanned() && b->seen_boottime_ms >= s.boot_before;
        if (!heard) {
            // The entry's time (in this clock) from iw's age, and the age the
            // library must then have read in its request.
            const int64_t ts_lo = static_cast<int64_t>(iw.mono_before) - b->seen_ms_ago - kJiffySlackMs;
            const int64_t ts_hi = static_cast<int64_t>(iw.mono_after) - b->seen_ms_ago + kJiffySlackMs;
            EXPECT_GE(age, static_cast<int64_t>(s.mono_before) - ts_hi) << "iw: " << b->seen_ms_ago << " ms";
            EXPECT_LE(age, static_cast<int64_t>(s.mono_after) - ts_lo) << "iw: " << b->seen_ms_ago << " ms";
            continue;
        }
        int64_t hi = s.boot_after - b->seen_boottime_ms + kJiffySlackMs;
        auto kept = s.tsf_kept_since.find(e.bssid);
        if (kept != s.tsf_kept_since.end()) {
            hi += static_cast<int64_t>(s.mono_after - kept->second);
            if (age > s.boot_after - b->seen_boottime_ms + kJiffySlackMs)
                std::printf("note: %s heard without a new TSF, its age %lld counted from an earlier sighting\n",
                            e.bssid.c_str(), static_cast<long long>(age));
        }
        EXPECT_LE(age, hi) << "heard " << s.boot_after - b->seen_boottime_ms << " ms before the request's end";
    }
}

const ConfBss *conf_named(const std::string &ifname)
{
    for (const ConfBss &b : confs())
        if (b.ifname == ifname)
            return &b;
    return nullptr;
}

// The configured BSSs with an age element of this many milliseconds.
std::vector<std::string> with_age_element(bool (*pick)(int))
{
    std::vector<std::string> out;
    for (const ConfBss &c : confs_24ghz())
        if (std::optional<int> a = age_element_ms(c); a && pick(*a))
            out.push_back(c.bssid);
    return out;
}

// A scan hears an AP by its probe response within the radio's short dwell
// on the channel, and may miss it (an emulated CPU on a loaded machine
// misses whole channels); the kernel keeps what it heard for 30 s. Before
// each test, scans until the kernel lists every configured 2.4 GHz BSS as
// heard within the last kFreshForTestMs, so that the test sees every AP
// whatever one scan missed, and none expires during it.
constexpr int kFreshForTestMs = 10000;

void hear_every_ap()
{
    for (int i = 0;; i++) {
        // First what the kernel lists already (after the boot: nothing).
        IwDump iw;
        if (i == 0)
            iw.all = parse_iw_dump(run("timeout 30 iw dev wlan0 scan dump 2>&1"));
        else
            iw = live().iw;
        size_t heard = 0;
        for (const ConfBss &c : confs_24ghz()) {
            const IwBss *b = iw.find(c.bssid);
            heard += b != nullptr && b->seen_ms_ago >= 0 && b->seen_ms_ago < kFreshForTestMs;
        }
        if (i > 0 || heard < confs_24ghz().size())
            std::printf("%s: the kernel lists %zu of %zu configured 2.4 GHz BSSs as heard within %d s\n",
                        i == 0 ? "before the test" : ("scan " + std::to_string(i)).c_str(), heard,
                        confs_24ghz().size(), kFreshForTestMs / 1000);
        if (heard == confs_24ghz().size() || i == 8)
            return;
    }
}

// The earliest time from which the library can count a BSS's sighting in a
// request: the request's start, or, when iw shows the BSS's TSF unchanged
// since an earlier request, that request's start (see expect_matches_iw).
uint64_t sighting_since(const Scan &s, const std::string &bssid)
{
    auto kept = s.tsf_kept_since.find(bssid);
    return kept == s.tsf_kept_since.end() ? s.mono_before : kept->second;
}

// An age element's age in a request that scanned: the element's own, or, for
// a sighting the library takes for an earlier one, up to that plus the time
// since. The age tables leave ages above 10 s alone.
void expect_element_age(const Scan &s, const Entry &e, int element)
{
    if (element > 10000 || !s.tsf_kept_since.count(e.bssid)) {
        EXPECT_EQ(e.sample.age, element) << e.bssid;
        return;
    }
    EXPECT_GE(e.sample.age, element) << e.bssid;
    EXPECT_LE(e.sample.age, element + static_cast<int64_t>(s.mono_after - sighting_since(s, e.bssid))) << e.bssid;
}

// What the age filter of a request with this limit must leave out (drop)
// and what it may (either), worked out from iw's dump after it: the
// library drops a sighting made more than the limit before the scan's
// trigger (the last one, for a cached request). A BSS's sighting is when
// the kernel last heard it (iw's boottime; after the trigger for one the
// request's scan heard), or for an age element the time the library took
// the element's age less that age; in either case earlier by the library's
// correction where iw shows the TSF unchanged (expect_matches_iw). Signed
// milliseconds, so that a sighting older than the guest (an age element
// right after boot) is reckoned like any other.
struct AgeCut {
    std::vector<std::string> drop, either;
};

AgeCut age_cut(const Scan &s, int limit_sec)
{
    AgeCut cut;
    const int64_t limit = int64_t{limit_sec} * 1000;
    const int64_t trigger = static_cast<int64_t>(s.req_after);
    const int64_t boot_to_mono = static_cast<int64_t>(s.mono_before) - s.boot_before;
    const int64_t taken_lo = std::max(static_cast<int64_t>(s.mono_before), trigger);
    const int64_t taken_hi = static_cast<int64_t>(s.mono_after);
    for (const IwBss &b : s.iw.in_24ghz()) {
        const std::optional<int> element = age_element_of(b.bssid);
        const bool corrected = s.tsf_kept_since.count(b.bssid) && (!element || *element <= 10000);
        const int64_t correction = corrected ? static_cast<int64_t>(s.mono_after - sighting_since(s, b.bssid)) : 0;
        int64_t seen_lo, seen_hi;
        if (element) {
            seen_lo = taken_lo - *element - correction;
            seen_hi = taken_hi - *element;
        } else {
            const int64_t heard = b.seen_boottime_ms + boot_to_mono;
            const bool in_this_scan = s.rescanned() && b.seen_boottime_ms >= s.boot_before;
            seen_lo = (in_this_scan ? std::min(heard, trigger) : heard) - kJiffySlackMs - correction;
            seen_hi = heard + kJiffySlackMs;
        }
        if (trigger > seen_hi + limit)
            cut.drop.push_back(b.bssid);
        else if (trigger > seen_lo + limit)
            cut.either.push_back(b.bssid);
    }
    for (const std::string &b : cut.drop)
        std::printf("age limit %d s: %s must be left out\n", limit_sec, b.c_str());
    for (const std::string &b : cut.either)
        std::printf("age limit %d s: %s may be left out\n", limit_sec, b.c_str());
    return cut;
}

// The request's record against the configurations and iw, less what its
// age filter must leave out; returns that.
std::vector<std::string> expect_age_filter(const Scan &s, int limit_sec)
{
    const AgeCut cut = age_cut(s, limit_sec);
    std::vector<std::string> left_out = cut.drop;
    for (const std::string &b : cut.either)
        if (s.find(b) == nullptr)
            left_out.push_back(b);
    expect_matches_confs(s, left_out);
    expect_matches_iw(s, left_out);
    return cut.drop;
}

bool contains(const std::vector<std::string> &v, const std::string &x) { return std::find(v.begin(), v.end(), x) != v.end(); }

class FullSet : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (confs_24ghz().size() < 8 || confs_24ghz().size() > NUM_MAX_BSSIDS)
            GTEST_SKIP() << "needs the full set of access points (testbed/run --aps full)";
        hear_every_ap();
    }
};

TEST_F(FullSet, LiveScanRecordsEvery24GhzBssAsConfigured)
{
    const Scan s = live();
    EXPECT_TRUE(s.rescanned());
    EXPECT_GE(s.req_after, s.mono_before);
    EXPECT_LE(s.req_after, s.mono_after);
    EXPECT_EQ(s.hdr.num_aps, confs_24ghz().size());
    EXPECT_EQ(s.hdr.result_flag, 1u);
    expect_matches_confs(s);
    // An age element gives the age of a new sighting.
    for (const Entry &e : s.aps) {
        if (std::optional<int> a = age_element_of(e.bssid)) {
            expect_element_age(s, e, *a);
        }
    }
}

TEST_F(FullSet, LiveScanAgreesWithIwScanDump)
{
    const Scan s = live();
    expect_matches_iw(s);
}

TEST_F(FullSet, CachedScanLeavesOutThe5GhzBss)
{
    live();
    // A scan of channel 36 puts the 5 GHz AP among the kernel's results. iw
    // waits for the scan's end without a limit of its own.
    for (int i = 0; i < 3; i++) {
        const std::string out = run("timeout 20 iw dev wlan0 scan freq 5180 2>&1");
        if (out.find("freq: 5180") != std::string::npos)
            break;
        std::printf("iw scan of 5180 MHz, try %d: %s\n", i + 1, out.empty() ? "no answer" : out.c_str());
    }
    const Scan s = request(1, 60, 0);
    const IwDump &iw = s.iw;
    bool five = false;
    for (const IwBss &b : iw.all) {
        if (b.freq > 2498) {
            five = true;
            EXPECT_EQ(s.find(b.bssid), nullptr) << b.bssid << " at " << b.freq << " MHz";
        }
    }
    EXPECT_TRUE(five) << "iw lists no 5 GHz BSS";
    EXPECT_FALSE(s.rescanned());
    expect_matches_confs(s);
    expect_matches_iw(s);
}

TEST_F(FullSet, FreshCachedScansKeepTheResultAndItsAgesGrow)
{
    const Scan first = live();
    std::vector<Scan> later;
    for (int i = 0; i < 3; i++) {
        sleep_ms(600);
        later.push_back(request(1, 60, 0));
        const Scan &s = later.back();
        SCOPED_TRACE("cached scan " + std::to_string(i + 1));
        EXPECT_FALSE(s.rescanned()) << "a fresh cached result was scanned again";
        EXPECT_EQ(s.bssids(), first.bssids());
        expect_matches_confs(s);
        // Also: the kernel's ages grow with the time, as iw sees them.
        expect_matches_iw(s);
        for (const Entry &e : s.aps) {
            const std::optional<int> element = age_element_of(e.bssid);
            if (element && *element > 10000) {
                // Too old for the age tables: reported as it is.
                EXPECT_EQ(e.sample.age, *element) << e.bssid;
            } else if (element) {
                // The same sighting again (TSF and age unchanged): aged by
                // the time since the live scan first recorded it.
                EXPECT_GE(e.sample.age, *element + static_cast<int64_t>(s.mono_before - first.mono_after)) << e.bssid;
                EXPECT_LE(e.sample.age, *element + static_cast<int64_t>(s.mono_after - sighting_since(first, e.bssid)))
                    << e.bssid;
            } else if (i > 0) {
                // Grown by the time between the two requests.
                const Scan &prev = later[i - 1];
                const Entry *p = prev.find(e.bssid);
                ASSERT_NE(p, nullptr);
                const int64_t grown = e.sample.age - p->sample.age;
                EXPECT_GE(grown + kJiffySlackMs, static_cast<int64_t>(s.mono_before - prev.mono_after)) << e.bssid;
                EXPECT_LE(grown, static_cast<int64_t>(s.mono_after - prev.mono_before) + kJiffySlackMs) << e.bssid;
            }
        }
    }
}

TEST_F(FullSet, StaleCachedScanIsReplacedByALiveScan)
{
    live();
    sleep_ms(1200);
    // max_cache_age_sec 0: every cached result is stale.
    const int64_t boot_before = boottime_ms();
    const Scan s = request(1, 0, 0);
    const IwDump &iw = s.iw;
    EXPECT_TRUE(s.rescanned());
    EXPECT_GE(s.req_after, s.mono_before);
    EXPECT_EQ(s.hdr.num_aps, confs_24ghz().size());
    // The ages of what the rescan heard (an AP may miss the radio's short
    // dwell on its channel; iw says when the kernel last heard each) are
    // the rescan's: expect_matches_iw checks them.
    expect_matches_confs(s);
    expect_matches_iw(s);
    int heard = 0;
    for (const Entry &e : s.aps) {
        const IwBss *b = iw.find(e.bssid);
        ASSERT_NE(b, nullptr);
        if (b->seen_boottime_ms < boot_before)
            continue;
        heard++;
        if (std::optional<int> element = age_element_of(e.bssid))
            expect_element_age(s, e, *element);
    }
    EXPECT_GT(heard, 0) << "the rescan heard no AP";
}

TEST_F(FullSet, AgeFilterDropsSightingsOlderThanTheLimit)
{
    // 30 s age element against limits of 10 s and 40 s, at any uptime; every
    // other sighting is as young as the last scan that heard it.
    const std::vector<std::string> old = with_age_element([](int ms) { return ms > 10000; });
    ASSERT_FALSE(old.empty()) << "no BSS with an age element of more than 10 s";
    const Scan fresh = live(10);
    const Scan cached = request(1, 60, 10);
    EXPECT_FALSE(cached.rescanned());
    for (const Scan *s : {&fresh, &cached}) {
        SCOPED_TRACE(s == &fresh ? "live scan, limit 10 s" : "cached scan, limit 10 s");
        const std::vector<std::string> dropped = expect_age_filter(*s, 10);
        for (const std::string &b : old)
            EXPECT_TRUE(contains(dropped, b)) << b << ": its 30 s age element is not beyond the limit";
    }
    const Scan wide = live(40);
    EXPECT_EQ(wide.hdr.num_aps, confs_24ghz().size());
    EXPECT_TRUE(expect_age_filter(wide, 40).empty());
    expect_matches_confs(wide);
}

TEST_F(FullSet, WirelessExtensionsScanReportsEvery24GhzBss)
{
    // The stream is cfg80211's whole BSS list; a live scan first makes sure
    // it holds every AP, whatever the wireless-extensions scan (which probes
    // for one odd SSID) hears in its short dwell.
    live();
    ASSERT_EQ(korvi_iwss_wlan_init(), 0);
    std::vector<uint8_t> buf(WIPS_MAX_DATA_LENGTH);
    uint32_t len = static_cast<uint32_t>(buf.size());
    const uint64_t t0 = korvi_time_ms_monotonic();
    const int rc = WipsPassiveScan(buf.data(), &len, 0);
    std::printf("WipsPassiveScan rc=%d len=%u took_ms=%llu\n", rc, len,
                static_cast<unsigned long long>(korvi_time_ms_monotonic() - t0));
    EXPECT_EQ(korvi_iwss_wlan_close(), 0);
    ASSERT_EQ(rc, 0);
    ASSERT_GT(len, 0u);
    // Events of 64-bit wireless extensions: length and command, then the
    // payload at 8; a pointer payload's length at 8 and its bytes at 16.
    std::map<std::string, Bytes> cells;
    std::string cell;
    size_t p = 0;
    while (p + 8 <= len) {
        const uint16_t elen = static_cast<uint16_t>(buf[p] | buf[p + 1] << 8);
        const uint16_t cmd = static_cast<uint16_t>(buf[p + 2] | buf[p + 3] << 8);
        ASSERT_GE(elen, 8) << "event at " << p;
        ASSERT_LE(p + elen, len) << "event at " << p;
        if (cmd == 0x8B15 && elen >= 24) { // SIOCGIWAP: a sockaddr
            cell = testbed::mac_text(&buf[p + 10]);
            cells[cell];
        } else if (cmd == 0x8B1B && elen >= 16 && !cell.empty()) { // SIOCGIWESSID
            const uint16_t n = static_cast<uint16_t>(buf[p + 8] | buf[p + 9] << 8);
            ASSERT_LE(16u + n, elen);
            cells[cell] = Bytes(&buf[p + 16], &buf[p + 16] + n);
        }
        p += elen;
    }
    EXPECT_EQ(p, len) << "the last event runs past the data";
    for (const auto &[bssid, essid] : cells)
        std::printf("we cell bssid=%s essid=%s\n", bssid.c_str(), testbed::escaped(essid.data(), essid.size()).c_str());
    for (const ConfBss &c : confs_24ghz()) {
        ASSERT_TRUE(cells.count(c.bssid)) << c.bssid << " (" << c.ifname << ") not in the stream";
        EXPECT_EQ(cells[c.bssid], c.ssid) << c.bssid;
    }
}

TEST_F(FullSet, RangingFailsOnADriverWithoutThePrivateIoctls)
{
    testing_support::LogCapture log;
    ASSERT_EQ(korvi_iwss_wlan_init(), 0);
    const uint8_t bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    const int channel = 1;
    rts_cts_scan_meas *report = wips_rts_cts_scan(1, 1, bssid, &channel);
    EXPECT_EQ(korvi_iwss_wlan_close(), 0);
    EXPECT_EQ(report, nullptr);
    if (report)
        iwss_free_meas_result(report);
    bool refused = false;
    for (const std::string &l : log.brief())
        refused = refused || l.starts_with("E/OSAL: initiateRtsCtsScan: ioctl(SET_INNAV) returned");
    EXPECT_TRUE(refused) << "cfg80211 has no private ioctls: SET_INNAV must be refused";
}

// Last, as it stops an AP (and starts it again at the end).
TEST_F(FullSet, AgeFilterDropsAnApThatWentAway)
{
    const ConfBss *gone = conf_named("wlan5");
    if (gone == nullptr || gone->conf != "kiosk")
        GTEST_SKIP() << "no AP kiosk on wlan5 to stop";
    live();
    const std::string pidfile = "/run/hostapd-kiosk.pid";
    const int pid = std::atoi(read_file(pidfile).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // hostapd takes its BSS down before it exits; it is gone when its
    // process is (or only a zombie is left of it).
    auto running = [pid] {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    for (int i = 0; i < 600 && running(); i++)
        sleep_ms(50);
    ASSERT_FALSE(running()) << "hostapd kiosk did not stop";
    const uint64_t stopped = korvi_time_ms_monotonic();
    // At least 2 s more, whatever the machine's speed, before the scans below.
    sleep_ms(2200);
    // The kernel keeps the BSS for a while, its age growing: without a
    // filter it is in the record, with a limit of 2 s it is not (nor the
    // BSS whose age element says 30 s).
    const Scan all = live(0);
    const Entry *e = all.find(gone->bssid);
    ASSERT_NE(e, nullptr) << "the kernel no longer lists the stopped AP";
    EXPECT_GE(e->sample.age + kJiffySlackMs, static_cast<int64_t>(all.mono_before - stopped));
    expect_matches_iw(all);
    const Scan filtered = live(2);
    const std::vector<std::string> dropped = expect_age_filter(filtered, 2);
    EXPECT_TRUE(contains(dropped, gone->bssid)) << "the stopped AP is not beyond the limit";
    for (const std::string &b : with_age_element([](int ms) { return ms > 2000; }))
        EXPECT_TRUE(contains(dropped, b)) << b << ": its age element is not beyond the limit";
    EXPECT_EQ(std::system("hostapd -B -t -P /run/hostapd-kiosk.pid -f /tmp/hostapd-kiosk.log "
                          "/testbed/aps/kiosk.conf"),
              0);
}

// ---- more BSSs than a record holds ---------------------------------------------------

class ManyBss : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (confs_24ghz().size() <= NUM_MAX_BSSIDS)
            GTEST_SKIP() << "needs more than 50 BSSs (testbed/run --aps many)";
        hear_every_ap();
    }
};

TEST_F(ManyBss, RecordHoldsTheFirstFiftyOfTheDump)
{
    for (int cached = 0; cached < 2; cached++) {
        SCOPED_TRACE(cached ? "cached scan" : "live scan");
        const Scan s = request(cached, 60, 0);
        const IwDump &iw = s.iw;
        EXPECT_EQ(s.hdr.num_aps, NUM_MAX_BSSIDS);
        // hwsim hears only part of the BSSs per scan and the kernel forgets one
        // unheard for 30 s: under load iw may miss one or two of them. What
        // matters is that the dump held more than a record does.
        EXPECT_GT(iw.in_24ghz().size(), size_t{NUM_MAX_BSSIDS}) << "iw lists more BSSs than a record holds";
        // The first 50 of the kernel's list, in its order.
        expect_matches_iw(s);
        for (const Entry &e : s.aps) {
            const ConfBss *c = conf_by_bssid(e.bssid);
            ASSERT_NE(c, nullptr) << e.bssid;
            EXPECT_EQ(e.ssid(), c->ssid) << e.bssid;
            EXPECT_EQ(e.ap.channel, c->channel) << e.bssid;
        }
    }
}

} // namespace
