// The element walk and the record insert run once per AP of every scan: both
// must stay a single pass without allocation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "korvi_os_api.h"
#include "nl80211_scan.h"
#include "norwix.h"

namespace {

// A typical beacon's element list: SSID, rates, DS, TIM, country, RSN, HT
// capabilities and operation, a WPS vendor element and a cell power element.
std::vector<uint8_t> typical_elements()
{
    std::vector<uint8_t> ie = {0x00, 0x08, 'c', 'o', 'r', 'r', 'i', 'd', 'o', 'r'};
    const std::vector<uint8_t> rest = {
        0x01, 0x08, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, // supported rates
        0x03, 0x01, 0x06,                                           // DS parameter set
        0x05, 0x04, 0x00, 0x01, 0x00, 0x00,                         // TIM
        0x07, 0x06, 'D', 'E', ' ', 0x01, 0x0d, 0x14,                // country
        0x30, 0x14, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00,
        0x00, 0x0f, 0xac, 0x02, 0x0c, 0x00,                         // RSN
        0xdd, 0x0e, 0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02, // WPS
        0x96, 0x06, 0x00, 0x40, 0x96, 0x00, 0xec, 0x00,             // cell power
    };
    ie.insert(ie.end(), rest.begin(), rest.end());
    std::vector<uint8_t> ht(2 + 26, 0);
    ht[0] = 45;
    ht[1] = 26;
    ie.insert(ie.end(), ht.begin(), ht.end());
    return ie;
}

void BM_PrintAndScanIes(benchmark::State &state)
{
    korvi_conf.log_level = 0; // the walk, not the log
    const std::vector<uint8_t> ie = typical_elements();
    for (auto _ : state) {
        bss_info info{};
        info.cell_power_limit = 127;
        int age = -1;
        print_and_scan_ies(ie.data(), static_cast<int>(ie.size()), &info, &age);
        benchmark::DoNotOptimize(info);
        benchmark::DoNotOptimize(age);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ie.size()));
}
BENCHMARK(BM_PrintAndScanIes);

// Fifty inserts into a fresh record, as a full dump does.
void BM_InsertFiftyAps(benchmark::State &state)
{
    korvi_conf.log_level = 0;
    max_meas_age_sec_x = 30;
    wipsiw_scan_req_time = 1;
    wlan_meas record{};
    bss_info info{};
    info.ssid_len = 8;
    const uint8_t ssid[8] = {'c', 'o', 'r', 'r', 'i', 'd', 'o', 'r'};
    for (auto _ : state) {
        record.hdr.num_aps = 0;
        ptr_to_xchk = &record;
        for (int i = 0; i < NUM_MAX_BSSIDS; i++) {
            const uint8_t bssid[6] = {0x02, 0, 0, 0, 0, uint8_t(i)};
            iwss_bss_insert_record(&record, bssid, ssid, -130, 500, &info);
        }
        benchmark::DoNotOptimize(record.hdr.num_aps);
    }
    ptr_to_xchk = nullptr;
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_MAX_BSSIDS);
}
BENCHMARK(BM_InsertFiftyAps);

} // namespace
