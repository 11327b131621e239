// Passive scans requested from several threads at once, for a while: the
// requests run one after the other, and every caller gets a complete record
// of its own. Also run under the thread sanitizer (tests/run-sanitizers).
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "robustness.h"

namespace robustness {
namespace {

constexpr int kThreads = 8;
constexpr int kScansPerThread = 200;

class Concurrency : public RobustnessTest {};

// Each request takes the next scripted dump, and every dump has APs of its
// own serial: a record holding APs of two dumps, or two callers holding the
// same dump, would show here.
TEST_F(Concurrency, EightThreadsOfPassiveScans)
{
    CountingLog log;
    constexpr int kTotal = kThreads * kScansPerThread;
    for (int n = 1; n <= kTotal; n++)
        kernel().script_dump({.bss = aps_of_dump(static_cast<unsigned>(n), 500)});
    const Resources before = Resources::now();

    std::atomic<bool> go{false};
    std::vector<std::vector<wlan_meas *>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kScansPerThread; i++) {
                // Live and cached in turn; every cached result is fresh, so
                // each request makes exactly one dump.
                const int cached = (t + i) % 2;
                got[t].push_back(iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, 10, 0));
            }
        });
    }
    go = true;
    for (std::thread &th : threads)
        th.join();

    std::set<wlan_meas *> records;
    std::set<int> serials;
    for (int t = 0; t < kThreads; t++) {
        ASSERT_EQ(got[t].size(), size_t{kScansPerThread});
        for (wlan_meas *r : got[t]) {
            ASSERT_NE(r, nullptr);
            EXPECT_TRUE(records.insert(r).second) << "two callers got the same record";
            EXPECT_EQ(r->hdr.num_aps, 3);
            const int serial = check_record(r);
            EXPECT_TRUE(serials.insert(serial).second) << "dump " << serial << " in two records";
        }
    }
    EXPECT_EQ(serials.size(), size_t{kTotal});
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(kernel().dumps().size(), size_t{kTotal});
    // One nl80211 connection at a time: the requests never overlapped.
    EXPECT_EQ(sim::stats().peak_open_sockets, 1);
    EXPECT_EQ(sim::open_sockets(), 0);
    EXPECT_EQ(sim::libnl_live_allocations(), 0);
    for (wlan_meas *r : records)
        iwss_free_meas_result(r);
    const Resources after = Resources::now();
    EXPECT_EQ(after.korvi_blocks, before.korvi_blocks);
    EXPECT_EQ(after.descriptors, before.descriptors);
    std::printf("[ figures  ] %d threads x %d passive scans: %zu records, %zu dumps, %ld log lines\n", kThreads,
                kScansPerThread, records.size(), serials.size(), log.lines());
}

// Ranging goes through the driver channel, not nl80211: one thread may range
// while others scan. Neither kind of request may disturb the other.
//
// The virtual clock is the whole process's: while the ranging thread waits
// for its driver event, time passes for the scanning threads as well. Every
// scan ends later than all the ranging waits together, so the scans' waits
// never run into their limits however the host schedules the threads.
TEST_F(Concurrency, RangingWhilePassiveScansRun)
{
    CountingLog log;
    constexpr int kScanThreads = 4;
    constexpr int kScans = 50;
    constexpr int kRangings = 100;
    constexpr uint64_t kRangingEventMs = 20;
    constexpr uint32_t kScanEndMs = 1200 + kRangings * kRangingEventMs;
    static_assert(kScanEndMs > kRangings * kRangingEventMs);
    kernel().script_trigger({.events = {{kScanEndMs, {NL80211_CMD_NEW_SCAN_RESULTS}}}});
    for (int n = 1; n <= kScanThreads * kScans; n++)
        kernel().script_dump({.bss = aps_of_dump(static_cast<unsigned>(n), 500)});
    ASSERT_EQ(WipsOpen(), 0);
    for (int i = 0; i < kRangings; i++)
        script_good_ranging(kRangingEventMs);

    std::atomic<bool> go{false};
    std::vector<std::vector<wlan_meas *>> got(kScanThreads);
    std::vector<rts_cts_scan_meas *> reports;
    std::vector<std::thread> threads;
    for (int t = 0; t < kScanThreads; t++) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kScans; i++)
                got[t].push_back(iwss_proc_iwmm_req_passive_scan_with_live_meas((t + i) % 2, 10, 0));
        });
    }
    threads.emplace_back([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < kRangings; i++)
            reports.push_back(ranging_request());
    });
    go = true;
    for (std::thread &th : threads)
        th.join();

    std::set<int> serials;
    for (const auto &records : got) {
        for (wlan_meas *r : records) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->hdr.num_aps, 3);
            serials.insert(check_record(r));
            iwss_free_meas_result(r);
        }
    }
    EXPECT_EQ(serials.size(), size_t{kScanThreads * kScans});
    for (rts_cts_scan_meas *report : reports) {
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->hdr.meas_kind, WLAN_MEAS_KIND_RTS_CTS);
        EXPECT_EQ(report->hdr.num_aps, 2);
        iwss_free_meas_result(report);
    }
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(WipsClose(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
    EXPECT_EQ(sim::libnl_live_allocations(), 0);
    std::printf("[ figures  ] %d threads x %d passive scans with %d ranging requests beside them: %ld log lines\n",
                kScanThreads, kScans, kRangings, log.lines());
}

// Requests whose scans all fail hand their records back as they are: none
// of them may stay the active record once its caller has it, whichever
// thread's request runs when.
TEST_F(Concurrency, FailingCachedRequestsFromFourThreads)
{
    constexpr int kFailingThreads = 4;
    constexpr int kRequests = 100;
    kernel().set_present(false);

    std::atomic<bool> go{false};
    std::atomic<int> records{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kFailingThreads; t++) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kRequests; i++) {
                // The cached step fails, so does the live one after it.
                wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(1, 10, 0);
                if (r != nullptr) {
                    records += r->hdr.num_aps == 0;
                    iwss_free_meas_result(r);
                }
            }
        });
    }
    go = true;
    for (std::thread &th : threads)
        th.join();

    EXPECT_EQ(records.load(), kFailingThreads * kRequests);
    EXPECT_EQ(ptr_to_xchk, nullptr);
    EXPECT_EQ(korvi_standin_live_blocks(), 0);
}

// ---- The driver channel, which serves one operation at a time ---------------------------------

// Counts the refusals of a second operation on the driver channel, from any thread.
class RefusalLog {
public:
    RefusalLog()
    {
        android_log_standin_set_stderr(0);
        android_log_standin_set_sink(&RefusalLog::sink, this);
    }
    ~RefusalLog() { android_log_standin_set_sink(nullptr, nullptr); }
    int refusals() const { return refusals_.load(); }

private:
    static void sink(int, const char *tag, const char *text, void *ctx)
    {
        if (std::strcmp(tag, "OSAL") == 0 && std::strstr(text, " is running on the driver channel\n") != nullptr)
            static_cast<RefusalLog *>(ctx)->refusals_++;
    }
    std::atomic<int> refusals_{0};
};

// A host that ranges on one thread and runs wireless-extensions scans on
// another, against the rule: each call either gets its own complete result
// or is refused with -1, and nothing of one reaches the other.
TEST_F(Concurrency, RangingAndWirelessExtensionsScansFromTwoThreads)
{
    RefusalLog log;
    constexpr int kEach = 200;
    ASSERT_EQ(WipsOpen(), 0);
    const std::vector<uint8_t> scanData(300, 0x5C);
    for (int i = 0; i < kEach; i++) {
        script_good_ranging(20);
        sim::driver::script(sim::driver::kSiocsiwscan, {.events = {{30, sim::driver::scan_done_packet()}}});
        sim::driver::script(sim::driver::kSiocgiwscan, {.data = scanData});
    }

    std::atomic<bool> go{false};
    std::atomic<int> refusedRangings{0}, refusedScans{0}, badScans{0};
    std::vector<rts_cts_scan_meas *> reports;
    std::thread ranging([&] {
        while (!go.load())
            std::this_thread::yield();
        while (reports.size() < kEach) {
            if (rts_cts_scan_meas *r = ranging_request())
                reports.push_back(r);
            else
                refusedRangings++;
            std::this_thread::yield();
        }
    });
    std::thread scanning([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int done = 0; done < kEach;) {
            std::vector<uint8_t> dst(1000, 0);
            uint32_t len = static_cast<uint32_t>(dst.size());
            const int r = WipsPassiveScan(dst.data(), &len, 0);
            if (r == -1 && len == dst.size()) {
                refusedScans++;
            } else {
                badScans += r != 0 || len != scanData.size() ||
                            !std::equal(scanData.begin(), scanData.end(), dst.begin());
                done++;
            }
            std::this_thread::yield();
        }
    });
    go = true;
    ranging.join();
    scanning.join();

    EXPECT_EQ(badScans.load(), 0);
    for (rts_cts_scan_meas *report : reports) {
        EXPECT_EQ(report->hdr.meas_kind, WLAN_MEAS_KIND_RTS_CTS);
        EXPECT_EQ(report->hdr.num_aps, 2);
        iwss_free_meas_result(report);
    }
    EXPECT_EQ(log.refusals(), refusedRangings.load() + refusedScans.load());
    EXPECT_EQ(sim::driver::calls(SET_INNAV).size(), size_t{kEach});
    EXPECT_EQ(sim::driver::calls(sim::driver::kSiocsiwscan).size(), size_t{kEach});
    EXPECT_EQ(WipsClose(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
    std::printf("[ figures  ] %d rangings and %d scans from two threads: %d and %d calls refused\n", kEach, kEach,
                refusedRangings.load(), refusedScans.load());
}

// WipsClose from another thread while a scan waits for its event: the wait
// ends at once, and the descriptors are closed only after it has.
TEST_F(Concurrency, CloseOnAnotherThreadEndsTheWait)
{
    ASSERT_EQ(WipsOpen(), 0);
    const int wakeFd = wake_descriptor();
    ASSERT_GE(wakeFd, 0);
    sim::driver::script(sim::driver::kSiocsiwscan, {.events = {{10000, sim::driver::scan_done_packet()}}});
    std::thread closer;
    std::atomic<int> closed{-1};
    // On the waiting thread, 1 s into its wait: another thread closes the
    // channel; the wait goes on once the close has signalled it.
    sim::after_ms(1000, [&] {
        closer = std::thread([&] { closed = WipsClose(); });
        pollfd p{wakeFd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "the close did not signal the wait";
        EXPECT_EQ(closed.load(), -1) << "the close returned under a running wait";
    });
    std::vector<uint8_t> dst(100, 0xEE);
    uint32_t len = 100;
    const uint64_t start = sim::now_ms();

    EXPECT_EQ(WipsPassiveScan(dst.data(), &len, 0), -1);

    EXPECT_EQ(sim::now_ms() - start, 1000u);
    EXPECT_EQ(len, 100u);
    closer.join();
    EXPECT_EQ(closed.load(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
    EXPECT_EQ(wake_descriptor(), -1);
    // A channel opened again serves as before.
    ASSERT_EQ(WipsOpen(), 0);
    script_good_ranging(20);
    rts_cts_scan_meas *report = ranging_request();
    ASSERT_NE(report, nullptr);
    iwss_free_meas_result(report);
}

} // namespace
} // namespace robustness
