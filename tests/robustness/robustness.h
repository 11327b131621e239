// Shared parts of the robustness tests: a fresh simulated kernel per test
// with the driver channel's interface configured, the resources a request
// may leave behind (descriptors, host allocator blocks, libnl blocks, heap
// bytes), and the scripts of a passive scan and a ranging request that work.
#pragma once

#include <cutils/properties.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver.h"
#include "korvi_os_api.h"
#include "korvi_standin.h"
#include "log_capture.h"
#include "nl80211.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "rtnl.h"
#include "sim.h"
#include "wipsFuncs.h"

// Present when a sanitizer's allocator serves the process (mallinfo2 then
// describes the C library's unused heap, not what is in use).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace robustness {

using sim::nl80211::Bss;
using sim::nl80211::Dump;
using sim::nl80211::DumpEnd;
using sim::nl80211::Trigger;
using Bytes = std::vector<uint8_t>;

// Descriptors open in the process (real ones: every simulated socket is
// backed by a socket pair).
inline int open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

// Bytes of heap in use.
inline size_t heap_in_use()
{
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// What a process has in use; compared before and after many requests.
struct Resources {
    int descriptors;
    long korvi_blocks;
    long libnl_blocks;
    size_t heap_bytes;

    static Resources now()
    {
        return {open_descriptors(), korvi_standin_live_blocks(), sim::libnl_live_allocations(), heap_in_use()};
    }
};

// "02:00:00:<a>:<b>:<c>" as 6 bytes.
inline sim::nl80211::Mac mac(uint8_t a, uint8_t b, uint8_t c) { return {0x02, 0x00, 0x00, a, b, c}; }

inline std::string mac_text(const sim::nl80211::Mac &m)
{
    char buf[18];
    mac_addr_n2a(buf, m.data());
    return buf;
}

// Virtual time a passive scan request may take whatever fails under it. Each
// exchange with the kernel (the set-up's controller queries, the trigger, the
// group lookup, the event wait, each dump attempt) gives up after 10 s
// without an answer; a request makes one or two scan steps of a few of them.
constexpr uint64_t kScanBoundMs = 120000;

class RobustnessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        property_standin_clear();
        property_standin_set("wifi.interface", "wlan0");
        korvi_standin_reset_conf();
        korvi_standin_fail_malloc(0);
        korvi_conf.log_level = 4;
        max_meas_age_sec_x = 0;
        wipsiw_scan_req_time = 0;
        sim::track_libnl_allocations(true);
    }

    void TearDown() override
    {
        WipsClose();
        korvi_standin_fail_malloc(0);
        // A failed scan leaves its record active; the test has released it.
        ptr_to_xchk = nullptr;
        sim::reset();
        property_standin_clear();
        korvi_standin_reset_conf();
    }

public:
    sim::nl80211::Kernel &kernel() { return sim::nl80211::kernel(); }

    // Three APs of one dump, told apart from every other dump by serial:
    // BSSIDs 02:00:00:<serial>:0..2, SSID "dump-<serial>", channels 1, 6, 11.
    // Each has a TSF of its own (the age tables match on BSSID, TSF and age).
    std::vector<Bss> aps_of_dump(unsigned serial, uint32_t seen_ms_ago = 0)
    {
        static constexpr uint32_t kFreqs[] = {2412, 2437, 2462};
        std::vector<Bss> out;
        for (uint8_t i = 0; i < 3; i++) {
            const sim::nl80211::Mac m = mac(static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial), i);
            Bss b = sim::nl80211::ap(mac_text(m).c_str(), kFreqs[i], -6000 - 100 * i, "dump-" + std::to_string(serial));
            b.tsf = ++next_tsf_;
            b.seen_ms_ago = seen_ms_ago;
            out.push_back(b);
        }
        return out;
    }

    // The scan of a working driver: three APs, seen just now.
    void script_good_scan(unsigned serial = 1) { kernel().script_dump({.bss = aps_of_dump(serial)}); }

    // A ranging request that works: the success event after 100 ms, then a
    // response of two APs with 3 and 2 measurements.
    static Bytes ranging_response()
    {
        // Sized once for both APs: growing the vector AP by AP makes GCC 12
        // at -O3 see writes past its old size (-Warray-bounds).
        Bytes b(20 + (8 + 28 * 3) + (8 + 28 * 2), 0);
        b[0] = 2;
        b[12] = 0x2A; // tag
        size_t at = 20;
        auto add_ap = [&](uint8_t last, uint8_t channel, int n) {
            const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
            std::copy(bssid, bssid + 6, b.begin() + at);
            b[at + 6] = static_cast<uint8_t>(n);
            b[at + 7] = channel;
            for (int j = 0; j < n; j++) {
                b[at + 8 + 28 * j] = 40;       // rssi
                b[at + 8 + 28 * j + 8] = 100;  // rtt
                b[at + 8 + 28 * j + 12] = static_cast<uint8_t>(10 * j); // timeLo
            }
            at += 8 + 28 * n;
        };
        add_ap(1, 1, 3);
        add_ap(2, 6, 2);
        return b;
    }
    static void script_good_ranging(uint64_t event_after_ms = 100)
    {
        sim::driver::script(SET_INNAV, {.events = {{event_after_ms, sim::driver::meas_success_packet()}}});
        sim::driver::script(GET_MEASURE, {.data = ranging_response()});
    }
    static rts_cts_scan_meas *ranging_request()
    {
        static const uint8_t bssids[12] = {0x00, 0x11, 0x22, 0x33, 0x44, 1, 0x00, 0x11, 0x22, 0x33, 0x44, 2};
        static const int channels[2] = {1, 6};
        return wips_rts_cts_scan(0x2A, 2, bssids, channels);
    }

private:
    uint64_t next_tsf_ = 5000000000ull;
};

// A record that the library handed out is consistent: its header is that of
// a passive scan, its entries and samples are where the header says, and
// every AP in it belongs to the same dump (the serial in the BSSID and in the
// SSID agree), listed in the dump's order. Returns the dump's serial, or -1
// when the record holds no AP.
inline int check_record(const wlan_meas *r)
{
    EXPECT_EQ(r->hdr.rec_type, WLAN_MEAS_REC_TYPE);
    EXPECT_EQ(r->hdr.meas_kind, WLAN_MEAS_KIND_PASSIVE);
    EXPECT_EQ(r->hdr.aps, r->ap);
    EXPECT_LE(r->hdr.num_aps, 3);
    EXPECT_EQ(r->hdr.result_flag, r->hdr.num_aps > 0 ? 1u : 0u);
    int serial = -1;
    for (unsigned i = 0; i < r->hdr.num_aps && i < NUM_MAX_BSSIDS; i++) {
        const wlan_meas_ap &ap = r->ap[i];
        const int s = (ap.bssid[3] << 8) | ap.bssid[4];
        if (serial == -1)
            serial = s;
        EXPECT_EQ(s, serial) << "AP " << i << " comes from another dump";
        EXPECT_EQ(ap.bssid[5], i) << "AP " << i << " out of order";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ap.ssid), ap.ssid_len), "dump-" + std::to_string(s));
        EXPECT_EQ(ap.meas, &r->sample[i]);
        EXPECT_EQ(ap.num_meas, 1u);
        EXPECT_EQ(r->sample[i].rssi, 2 * (-60 - static_cast<int>(i)));
    }
    return serial;
}

// Counts the library's messages without keeping them, for long runs.
class CountingLog {
public:
    CountingLog()
    {
        android_log_standin_set_stderr(0);
        android_log_standin_set_sink(&CountingLog::sink, this);
    }
    ~CountingLog() { android_log_standin_set_sink(nullptr, nullptr); }
    long lines() const { return __atomic_load_n(&lines_, __ATOMIC_RELAXED); }

private:
    static void sink(int, const char *, const char *, void *ctx)
    {
        __atomic_add_fetch(&static_cast<CountingLog *>(ctx)->lines_, 1, __ATOMIC_RELAXED);
    }
    long lines_ = 0;
};

// The library's eventfd, with which a close wakes a running wait.
inline int wake_descriptor()
{
    int found = -1;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = dir != nullptr ? readdir(dir) : nullptr) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0)
            found = std::atoi(e->d_name);
    }
    if (dir != nullptr)
        closedir(dir);
    return found;
}

} // namespace robustness
