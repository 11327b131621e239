// Passive scans on a phone's radio, in the simulator: the library is not the
// only scanner. A second station interface scans in a loop, the P2P device
// searches, wlan0's scheduled scan reports, another process scans wlan0 now
// and then, and their events also come between the datagrams of a dump.
// Every live request must end on wlan0's own scan end, wait no longer than
// that scan, and return every AP.
#include <algorithm>

#include "robustness.h"

namespace robustness {
namespace {

using Field = RobustnessTest;

TEST_F(Field, LiveScansBesideAPhonesOtherScanners)
{
    constexpr int kRequests = 100;
    constexpr uint32_t kOwnScanMs = 1200;  // the simulated kernel's scan of wlan0
    constexpr uint32_t kOtherScanMs = 2500; // another process's scan of wlan0
    CountingLog log;
    sim::set_interface("wlan1", 5);
    kernel().noise({.interface = "wlan1", .every_ms = 700, .count = 2000});
    kernel().noise({.interface = "p2p-dev-wlan0", .every_ms = 1300, .count = 1000,
                    .cmds = {NL80211_CMD_TRIGGER_SCAN, NL80211_CMD_SCAN_ABORTED}});
    kernel().noise({.interface = "wlan0", .every_ms = 9000, .count = 200, .cmds = {NL80211_CMD_SCHED_SCAN_RESULTS}});
    for (uint32_t k = 0; k < 60; k++)
        kernel().other_scan({.interface = "wlan0", .start_ms = 7000 * k + 300, .duration_ms = kOtherScanMs});
    std::vector<Bss> aps;
    for (unsigned n = 0; n < 7; n++)
        for (Bss &b : aps_of_dump(n + 1))
            aps.push_back(b);
    kernel().script_dump({.bss = aps,
                          .datagram_bytes = 1000,
                          .events = {{.after_datagram = 0}, {.after_datagram = 1, .interface = "p2p-dev-wlan0"}}});

    uint64_t longest = 0;
    int complete = 0;
    int own_end = 0;
    for (int i = 0; i < kRequests; i++) {
        const uint64_t t0 = sim::now_ms();
        const size_t dumps_before = kernel().dumps().size();
        wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0);
        const uint64_t took = sim::now_ms() - t0;
        ASSERT_NE(r, nullptr);
        longest = std::max(longest, took);
        complete += r->hdr.num_aps == aps.size();
        // Dumped once, after wlan0's scan (its own or the one it was busy
        // with) had ended.
        own_end += kernel().dumps().size() == dumps_before + 1 && !kernel().scanning("wlan0");
        EXPECT_LE(took, kOtherScanMs) << "request " << i;
        iwss_free_meas_result(r);
        sim::advance_ms(3000);
    }

    EXPECT_EQ(complete, kRequests);
    EXPECT_EQ(own_end, kRequests);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(sim::open_sockets(), 0);
    std::printf("[ figures  ] %d live requests beside other scanners: %d complete, %d on wlan0's scan end, "
                "longest %llu ms (own scan %u ms), %zu triggers\n",
                kRequests, complete, own_end, static_cast<unsigned long long>(longest), kOwnScanMs,
                kernel().triggers().size());
}

} // namespace
} // namespace robustness
