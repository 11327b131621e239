// The passive scan request end to end: live and cached scans, the freshness
// check and the rescan, and requests from several threads.
#include <thread>

#include "scan_fixture.h"

namespace nl80211_test {
namespace {

using PassiveScanRequest = ScanTest;

TEST_F(PassiveScanRequest, LiveScanReturnsTheClosedRecordOfTheDump)
{
    Bss b = ap("02:00:00:00:00:02", 2462, -7000, "second");
    b.seen_ms_ago = 40;
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01", 2412, -5000, "first"), b}});

    wlan_meas *r = live_scan();

    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(r->hdr.result_flag, 1u);
    ASSERT_EQ(r->hdr.num_aps, 2);
    EXPECT_EQ(bssid_of(r, 0), "02:00:00:00:00:01");
    EXPECT_EQ(r->ap[0].channel, 1);
    EXPECT_EQ(ssid_of(r, 0), "first");
    EXPECT_EQ(r->sample[0].rssi, -100);
    EXPECT_EQ(r->sample[0].age, 0);
    EXPECT_EQ(bssid_of(r, 1), "02:00:00:00:00:02");
    EXPECT_EQ(r->ap[1].channel, 11);
    EXPECT_EQ(r->sample[1].age, 40);
    EXPECT_EQ(kernel().triggers().size(), 1u);
    EXPECT_EQ(kernel().dumps().size(), 1u);
    // The scan event came 1200 ms after the trigger; the wait cost no wall time.
    EXPECT_EQ(count("WIPSIW: passive scan cached 0, takes 1200 ms, err = 34"), 1);
}

TEST_F(PassiveScanRequest, LiveScanThatFailsReturnsItsRecordNoLongerActive)
{
    kernel().set_present(false);

    wlan_meas *r = live_scan();

    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 0);
    // The caller may free it at once: the exported pointer must not name it.
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "nl80211 not found.\n"));
    EXPECT_EQ(count("No dump done. Error -2"), 1);
    EXPECT_EQ(count("Scan failed: 3\n"), 0);
}

TEST_F(PassiveScanRequest, RecordAllocationFailureReturnsNull)
{
    for (int cached : {0, 1}) {
        korvi_standin_fail_malloc(1);
        EXPECT_EQ(iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, 10, 0), nullptr);
        const std::string failed = "Scan failed: " + std::to_string(cached ? 2 : 3) + "\n";
        EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Norwix", failed)) << failed;
    }
    EXPECT_EQ(count_prefix("PASSIVE SCAN::: iwss_proc_iwmm_req_passive_scan_nl, error allocating memory at line "), 2);
    // A failed first step of a cached request is not followed by a live scan.
    EXPECT_EQ(kernel().triggers().size(), 0u);
    EXPECT_EQ(sim::stats().sockets_created, 0);
}

TEST_F(PassiveScanRequest, FreshCachedResultIsReturnedWithoutTrigger)
{
    Bss young = ap("02:00:00:00:00:01");
    young.seen_ms_ago = 1500;
    Bss old = ap("02:00:00:00:00:02");
    old.seen_ms_ago = 4000;
    kernel().script_dump({.bss = {old, young}});

    wlan_meas *r = cached_scan(2);

    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 2);
    EXPECT_EQ(kernel().triggers().size(), 0u);
    EXPECT_EQ(kernel().dumps().size(), 1u);
    EXPECT_EQ(count("Cached scan result, age (4000000)\n"), 1);
    EXPECT_EQ(count("Cached scan result, age (1500000)\n"), 1);
    EXPECT_EQ(count("Cached scan result, reset lowest age (1500000)\n"), 1);
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "Norwix", "Cached scan result is still fresh (1500000)\n"));
    EXPECT_EQ(count("Scan again\n"), 0);
}

TEST_F(PassiveScanRequest, StaleCachedResultIsReplacedByALiveScan)
{
    Bss cachedAp = ap("02:00:00:00:00:01");
    cachedAp.seen_ms_ago = 3000;
    kernel().script_dump({.bss = {cachedAp}});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:07"), ap("02:00:00:00:00:08")}});
    const long blocks_before = korvi_standin_live_blocks();

    wlan_meas *r = cached_scan(3);

    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "Norwix", "Cached scan result is stale (3000000)\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "Scan again\n"));
    EXPECT_EQ(kernel().triggers().size(), 1u);
    EXPECT_EQ(kernel().dumps().size(), 2u);
    ASSERT_EQ(r->hdr.num_aps, 2);
    EXPECT_EQ(bssid_of(r, 0), "02:00:00:00:00:07");
    // The stale record was released: only the returned one is held.
    EXPECT_EQ(korvi_standin_live_blocks(), blocks_before + 1);
}

// Rows: the ages of the cached APs, the limit, and whether the result is fresh.
struct FreshnessRow {
    std::vector<int> seen_ms; // -1: no seen-ms-ago attribute; -2: an age element giving -10 ms
    unsigned max_cache_age_sec;
    bool fresh;
};

void PrintTo(const FreshnessRow &r, std::ostream *os)
{
    *os << "ages";
    for (int a : r.seen_ms)
        *os << ' ' << a;
    *os << " limit " << r.max_cache_age_sec << (r.fresh ? " fresh" : " stale");
}

class CachedResultFreshness : public ScanTest, public ::testing::WithParamInterface<FreshnessRow> {};

TEST_P(CachedResultFreshness, OnlyTheYoungestValidAgeCounts)
{
    const FreshnessRow &row = GetParam();
    Dump d;
    for (size_t i = 0; i < row.seen_ms.size(); i++) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", static_cast<unsigned>(i & 0xff));
        Bss b = ap(mac);
        if (row.seen_ms[i] == -1) {
            b.seen_ms_ago.reset();
        } else if (row.seen_ms[i] == -2) {
            // An age element of 0xFFFFFFFF units of 10 ms: -10 ms.
            b.seen_ms_ago.reset();
            b.ies = sim::nl80211::elements(
                {sim::nl80211::ssid_element("net"),
                 sim::nl80211::element(221, {TAVO_AGE_IE_OUI_0, TAVO_AGE_IE_OUI_1, TAVO_AGE_IE_OUI_2, 0x00, 0x01,
                                             0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})});
        } else {
            b.seen_ms_ago = static_cast<uint32_t>(row.seen_ms[i]);
        }
        d.bss.push_back(b);
    }
    kernel().script_dump(d);
    kernel().script_dump({.bss = {ap("02:00:00:00:00:99")}});

    wlan_meas *r = cached_scan(row.max_cache_age_sec);

    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kernel().triggers().size(), row.fresh ? 0u : 1u);
    EXPECT_EQ(count("Scan again\n"), row.fresh ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, CachedResultFreshness,
                         ::testing::Values(
                             // exactly the limit old: stale; one millisecond younger: fresh
                             FreshnessRow{{2000}, 2, false}, FreshnessRow{{1999}, 2, true},
                             // a limit of 0: always stale
                             FreshnessRow{{0}, 0, false},
                             // only the youngest AP counts
                             FreshnessRow{{9000, 100, 7000}, 1, true},
                             // ages of -1 are passed over; with no other, rescan
                             FreshnessRow{{-1, -1}, 100, false}, FreshnessRow{{-1, 500}, 1, true},
                             // no AP at all: rescan
                             FreshnessRow{{}, 100, false},
                             // an invalid negative age is ignored, the others decide
                             FreshnessRow{{-2, 5000}, 6, true}, FreshnessRow{{-2}, 6, false},
                             // one hour is 3600000000 µs: still fresh under a limit of 3601 s
                             FreshnessRow{{3600000}, 3601, true}));

TEST_F(PassiveScanRequest, CachedResultWithoutValidAgesWarnsAndScansAgain)
{
    Bss b = ap("02:00:00:00:00:01");
    b.seen_ms_ago.reset();
    kernel().script_dump({.bss = {b}});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:02")}});

    wlan_meas *r = cached_scan(100);

    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(logged(ANDROID_LOG_WARN, "Norwix", "Cached scan result doesn't have valid timestamp\n"));
    ASSERT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(bssid_of(r, 0), "02:00:00:00:00:02");
}

TEST_F(PassiveScanRequest, InvalidCachedAgeIsReportedAndIgnored)
{
    Bss b = ap("02:00:00:00:00:01");
    // A seen-ms-ago value read as a signed age: -100.
    b.seen_ms_ago = 0xFFFFFF9Cu;
    kernel().script_dump({.bss = {b}});

    cached_scan(100);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Norwix", "Cached scan result, AP has invalid age (-100)\n"));
}

TEST_F(PassiveScanRequest, FailedCachedScanIsFollowedByALiveScan)
{
    // The first set-up fails to connect; the live scan finds the kernel.
    sim::fail(sim::Call::Socket, EMFILE, 1, {AF_NETLINK, NETLINK_GENERIC});
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});

    wlan_meas *r = cached_scan(100);

    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "Failed to connect to generic netlink.\n"));
    EXPECT_EQ(count("Cached scan result doesn't have valid timestamp\n"), 1);
    EXPECT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(ptr_to_xchk, nullptr);
}

TEST_F(PassiveScanRequest, FreedCachedRecordIsNoLongerTheActiveOne)
{
    // The cached scan fails and leaves its record active; the live scan
    // cannot get a record.
    sim::fail(sim::Call::Socket, EMFILE, 1, {AF_NETLINK, NETLINK_GENERIC});
    korvi_standin_fail_malloc(2);

    EXPECT_EQ(cached_scan(100), nullptr);

    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Norwix", "Scan failed: 3\n"));
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(korvi_standin_live_blocks(), 0);
}

TEST_F(PassiveScanRequest, RequestMessagesFollowTheLogLevel)
{
    Bss b = ap("02:00:00:00:00:01");
    b.seen_ms_ago = 10;
    kernel().script_dump({.bss = {b}});
    korvi_conf.log_level = 2;

    cached_scan(100);

    // Reports and details are gated away at level 2; the scanner's
    // connection and dump messages are not gated.
    EXPECT_EQ(count("Cached scan result is still fresh (10000)\n"), 0);
    EXPECT_EQ(count("Cached scan result, age (10000)\n"), 0);
    EXPECT_EQ(count("NL80211 Init Done.\n"), 1);
    korvi_conf.log_level = 0;
    cached_scan(100);
    EXPECT_EQ(count("NL80211 Init Done.\n"), 2);
    EXPECT_EQ(count("Closing Record\n"), 1);
}

TEST_F(PassiveScanRequest, ConcurrentRequestsAreSerialisedEachWithItsOwnRecord)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01"), ap("02:00:00:00:00:02")}});
    constexpr int kThreads = 4;
    wlan_meas *got[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&got, i] { got[i] = iwss_proc_iwmm_req_passive_scan_with_live_meas(0, 0, 0); });
    for (auto &t : threads)
        t.join();

    for (int i = 0; i < kThreads; i++) {
        keep(got[i]);
        ASSERT_NE(got[i], nullptr);
        EXPECT_EQ(got[i]->hdr.num_aps, 2);
        EXPECT_EQ(got[i]->hdr.result_flag, 1u);
        for (int j = 0; j < i; j++)
            EXPECT_NE(got[i], got[j]);
    }
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(kernel().triggers().size(), size_t{kThreads});
    // One connection at a time: the scans never overlapped.
    EXPECT_EQ(sim::stats().peak_open_sockets, 1);
}

} // namespace
} // namespace nl80211_test
