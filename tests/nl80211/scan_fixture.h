// Fixture of the nl80211 scanner tests: a fresh simulated kernel per test,
// the log captured, the records a test gets released at its end, and a
// check that no simulated descriptor and no libnl allocation is left behind.
#pragma once

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvi_os_api.h"
#include "log_capture.h"
#include "korvi_standin.h"
#include "nl80211.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "sim.h"

namespace nl80211_test {

using sim::nl80211::Bss;
using sim::nl80211::Dump;
using sim::nl80211::DumpEnd;
using sim::nl80211::Trigger;

using testing_support::LogLine;

class ScanTest : public ::testing::Test, public testing_support::LogCapture {
protected:
    void SetUp() override
    {
        sim::reset();
        korvi_standin_reset_conf();
        korvi_conf.log_level = 4;
        tsf_base_ = ++test_serial_ * 1000000000ull;
        max_meas_age_sec_x = 0;
        wipsiw_scan_req_time = 0;
        sim::track_libnl_allocations(true);
    }

    void TearDown() override
    {
        EXPECT_EQ(sim::open_sockets(), 0) << "simulated descriptors left open";
        EXPECT_EQ(sim::libnl_live_allocations(), 0) << "libnl objects left allocated";
        for (wlan_meas *r : records_)
            iwss_free_meas_result(r);
        records_.clear();
        // A failed scan leaves its record active; it is gone now.
        ptr_to_xchk = nullptr;
        sim::reset();
    }

    // ---- Requests -----------------------------------------------------------------

    wlan_meas *keep(wlan_meas *r)
    {
        if (r != nullptr)
            records_.push_back(r);
        return r;
    }
    wlan_meas *live_scan(int max_meas_age_sec = 0)
    {
        return keep(iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, max_meas_age_sec));
    }
    wlan_meas *cached_scan(unsigned max_cache_age_sec, int max_meas_age_sec = 0)
    {
        return keep(iwss_proc_iwmm_req_passive_scan_with_live_meas(1, max_cache_age_sec, max_meas_age_sec));
    }
    // WipsScanUsingNL on a record made active by hand, as the request makes it.
    int scan_using_nl(int cached, wlan_meas **out = nullptr)
    {
        auto *r = static_cast<wlan_meas *>(korvi_malloc(sizeof(wlan_meas), __FILE__, __LINE__));
        std::memset(r, 0, sizeof *r);
        r->hdr.rec_type = WLAN_MEAS_REC_TYPE;
        r->hdr.meas_kind = WLAN_MEAS_KIND_PASSIVE;
        r->hdr.aps = r->ap;
        ptr_to_xchk = r;
        keep(r);
        if (out != nullptr)
            *out = r;
        return WipsScanUsingNL(r, cached);
    }

    // ---- The simulated kernel -------------------------------------------------------

    sim::nl80211::Kernel &kernel() { return sim::nl80211::kernel(); }

    // An AP whose TSF no other test uses: the age tables of the scanner
    // live for the whole process, and only the same BSSID, TSF and age
    // count as the same observation.
    Bss ap(const char *bssid, uint32_t freq = 2437, int32_t mbm = -6000, const std::string &ssid = "net")
    {
        Bss b = sim::nl80211::ap(bssid, freq, mbm, ssid);
        b.tsf = tsf_base_ + next_tsf_++;
        return b;
    }

private:
    std::vector<wlan_meas *> records_;
    uint64_t tsf_base_ = 0;
    uint64_t next_tsf_ = 0;
    static inline uint64_t test_serial_ = 0;
};

// AP entry i of a record as text "aa:bb:cc:dd:ee:ff".
inline std::string bssid_of(const wlan_meas *r, int i)
{
    char buf[18];
    mac_addr_n2a(buf, r->ap[i].bssid);
    return buf;
}

inline std::string ssid_of(const wlan_meas *r, int i)
{
    return std::string(reinterpret_cast<const char *>(r->ap[i].ssid), r->ap[i].ssid_len);
}

} // namespace nl80211_test
