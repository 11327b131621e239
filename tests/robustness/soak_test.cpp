// Long runs against the simulated kernel: ten thousand passive scans (live,
// cached, and with faults mixed in) and ten thousand ranging requests. A
// positioning stack calls these for months in one process, so what a run
// holds at its end (descriptors, host blocks, libnl objects, heap bytes) must
// be what it held at its start. The figures are printed.
#include <chrono>
#include <functional>

#include "robustness.h"

namespace robustness {
namespace {

constexpr int kRequests = 10000;

class Soak : public RobustnessTest {
protected:
    // A fresh simulated kernel for the next request, with the clocks going on
    // from where they are (the scanner's age tables live across requests).
    void next_request()
    {
        const uint64_t mono = sim::now_ms();
        const uint64_t wall = sim::wall_ms();
        sim::reset();
        sim::set_clock_ms(mono + 1000, wall + 1000);
        sim::track_libnl_allocations(true);
    }

    static void print(const char *what, const Resources &before, const Resources &after, double wall_ms,
                      uint64_t virtual_ms)
    {
        std::printf("[ figures  ] %s: %d requests in %.0f ms (%.1f virtual hours)\n", what, kRequests, wall_ms,
                    static_cast<double>(virtual_ms) / 3.6e6);
        std::printf("[ figures  ]   descriptors open  before %d, after %d\n", before.descriptors, after.descriptors);
        std::printf("[ figures  ]   host blocks live  before %ld, after %ld\n", before.korvi_blocks, after.korvi_blocks);
        std::printf("[ figures  ]   heap bytes in use before %zu, after %zu (%s)\n", before.heap_bytes, after.heap_bytes,
                    __sanitizer_get_current_allocated_bytes != nullptr ? "sanitizer allocator" : "mallinfo2");
    }

    static void expect_same(const Resources &before, const Resources &after)
    {
        EXPECT_EQ(after.descriptors, before.descriptors);
        EXPECT_EQ(after.korvi_blocks, before.korvi_blocks);
        // Heap: the same to the byte would hold only if nothing outside the
        // library moved; a leak of one block per request would show as
        // hundreds of kilobytes.
        EXPECT_LE(after.heap_bytes, before.heap_bytes + 16384);
    }

    CountingLog log_;
};

// ---- Passive scans -------------------------------------------------------------------

// The kinds of passive scan request of the run, in turn.
enum class Scan {
    Live,
    CachedFresh,
    CachedStale,    // a cached result too old: released, then a live scan
    LibnlFailure,   // one of libnl's allocations fails somewhere in a live scan
    HostFailure,    // the record cannot be allocated
    ReceiveStorm,   // a few would-block receives on the scan socket
    IntegrityRetry, // a dump message without its BSS: the dump is made again
    EventLost,      // the scan event never comes (the wait's time-out)
    kCount
};

TEST_F(Soak, TenThousandPassiveScans)
{
    int kinds[static_cast<int>(Scan::kCount)] = {};
    int nulls = 0, with_aps = 0;
    Resources before{};
    std::chrono::steady_clock::time_point t0;
    uint64_t v0 = 0;
    // One turn of every kind, each libnl failure point included, before the
    // first figures: the simulated kernel keeps the room its largest
    // exchange needed.
    constexpr int kLibnlPoints = 75;
    const int warm_up = kLibnlPoints * static_cast<int>(Scan::kCount);
    for (int i = 0; i < warm_up + kRequests; i++) {
        if (i == warm_up) {
            before = Resources::now();
            t0 = std::chrono::steady_clock::now();
            v0 = sim::now_ms();
        }
        next_request();
        const unsigned serial = static_cast<unsigned>(i % 60000 + 1);
        const auto kind = static_cast<Scan>(i % static_cast<int>(Scan::kCount));
        if (i >= warm_up)
            kinds[static_cast<int>(kind)]++;
        int cached = 0;
        unsigned max_cache_age = 0;
        switch (kind) {
        case Scan::Live: script_good_scan(serial); break;
        case Scan::CachedFresh:
            kernel().script_dump({.bss = aps_of_dump(serial, 500)});
            cached = 1;
            max_cache_age = 10;
            break;
        case Scan::CachedStale:
            kernel().script_dump({.bss = aps_of_dump(serial, 60000)});
            cached = 1;
            max_cache_age = 10;
            break;
        case Scan::LibnlFailure:
            script_good_scan(serial);
            sim::fail_libnl_alloc((i / static_cast<int>(Scan::kCount)) % kLibnlPoints + 1);
            break;
        case Scan::HostFailure:
            script_good_scan(serial);
            korvi_standin_fail_malloc(1);
            break;
        case Scan::ReceiveStorm:
            script_good_scan(serial);
            sim::fail(sim::Call::Recv, EAGAIN, 5, {AF_NETLINK, NETLINK_GENERIC});
            break;
        case Scan::IntegrityRetry: {
            std::vector<Bss> broken = aps_of_dump(serial);
            broken[1].without_bss_attr = true;
            kernel().script_dump({.bss = broken});
            kernel().script_dump({.bss = aps_of_dump(serial)});
            break;
        }
        case Scan::EventLost:
            kernel().script_trigger({.events = {}});
            script_good_scan(serial);
            break;
        case Scan::kCount: break;
        }

        wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, max_cache_age, 0);

        sim::fail_libnl_alloc(0);
        korvi_standin_fail_malloc(0);
        const bool counted = i >= warm_up;
        if (r == nullptr) {
            EXPECT_EQ(kind, Scan::HostFailure) << "request " << i;
            nulls += counted;
        } else {
            const int got = check_record(r);
            if (got != -1) {
                EXPECT_EQ(got, static_cast<int>(serial)) << "request " << i;
                with_aps += counted;
            }
            if (kind != Scan::LibnlFailure && kind != Scan::EventLost && kind != Scan::ReceiveStorm) {
                EXPECT_EQ(r->hdr.num_aps, 3) << "request " << i;
            }
            iwss_free_meas_result(r);
        }
        ptr_to_xchk = nullptr; // a failed scan hands its record back still active
        ASSERT_EQ(sim::open_sockets(), 0) << "request " << i;
        ASSERT_EQ(sim::libnl_live_allocations(), 0) << "request " << i;
        ASSERT_EQ(sim::stats().blocked_forever, 0) << "request " << i << " would block for ever on a real kernel";
        if (HasFailure())
            break;
    }
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const Resources after = Resources::now();

    print("passive scans", before, after, wall_ms, sim::now_ms() - v0);
    std::printf("[ figures  ]   kinds: live %d, cached fresh %d, cached stale %d, libnl failure %d, host failure %d, "
                "receive storm %d, integrity retry %d, event lost %d; %d null, %d with APs; %ld log lines\n",
                kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], kinds[5], kinds[6], kinds[7], nulls, with_aps,
                log_.lines());
    expect_same(before, after);
}

// ---- Ranging requests ------------------------------------------------------------------

enum class Ranging {
    Success,
    MeasurementFailed, // the driver's failure text
    EventLost,         // no event: the 5 s select time-out
    ReadFails,         // GET_MEASURE fails
    InvalidResponse,   // more than 8 APs: not copied
    RawBufferFailure,  // korvi_malloc fails for the raw buffer
    ReportFailure,     // korvi_malloc fails for the report
    WaitStorm,         // interrupted and would-block waits and receives, then success
    kCount
};

TEST_F(Soak, TenThousandRangingRequests)
{
    int reports = 0;
    Resources before{};
    std::chrono::steady_clock::time_point t0;
    uint64_t v0 = 0;
    const int warm_up = 2 * static_cast<int>(Ranging::kCount);
    for (int i = 0; i < warm_up + kRequests; i++) {
        // Each request on a channel of its own: the simulated driver keeps a
        // record of every ioctl until it is reset.
        WipsClose();
        next_request();
        if (i == warm_up) {
            before = Resources::now();
            t0 = std::chrono::steady_clock::now();
            v0 = sim::now_ms();
        }
        ASSERT_EQ(WipsOpen(), 0);
        const auto kind = static_cast<Ranging>(i % static_cast<int>(Ranging::kCount));
        switch (kind) {
        case Ranging::Success: script_good_ranging(); break;
        case Ranging::MeasurementFailed:
            sim::driver::script(
                SET_INNAV,
                {.events = {{50, sim::rtnl::wireless_packet(sim::rtnl::custom_event("TAVO: OEM-DATA-REQ-FAILED"))}}});
            break;
        case Ranging::EventLost: sim::driver::script(SET_INNAV, {}); break;
        case Ranging::ReadFails:
            sim::driver::script(SET_INNAV, {.events = {{50, sim::driver::meas_success_packet()}}});
            sim::driver::script(GET_MEASURE, {.err = EIO});
            break;
        case Ranging::InvalidResponse: {
            Bytes rsp = ranging_response();
            rsp[0] = 9;
            sim::driver::script(SET_INNAV, {.events = {{50, sim::driver::meas_success_packet()}}});
            sim::driver::script(GET_MEASURE, {.data = rsp});
            break;
        }
        case Ranging::RawBufferFailure:
            script_good_ranging();
            korvi_standin_fail_malloc(1);
            break;
        case Ranging::ReportFailure:
            script_good_ranging();
            korvi_standin_fail_malloc(2);
            break;
        case Ranging::WaitStorm:
            script_good_ranging();
            sim::fail(sim::Call::Poll, EINTR, 3);
            sim::fail(sim::Call::Recv, EAGAIN, 2, {AF_NETLINK, NETLINK_ROUTE});
            break;
        case Ranging::kCount: break;
        }

        rts_cts_scan_meas *report = ranging_request();

        korvi_standin_fail_malloc(0);
        const bool expect_report = kind == Ranging::Success || kind == Ranging::WaitStorm;
        if (expect_report) {
            EXPECT_NE(report, nullptr) << "request " << i;
        } else {
            EXPECT_EQ(report, nullptr) << "request " << i;
        }
        if (report != nullptr) {
            EXPECT_EQ(report->hdr.meas_kind, WLAN_MEAS_KIND_RTS_CTS);
            EXPECT_EQ(report->hdr.num_aps, 2);
            reports += i >= warm_up;
            iwss_free_meas_result(report);
        }
        // The RawBufferFailure request never reached the driver.
        if (kind != Ranging::RawBufferFailure) {
            EXPECT_EQ(sim::driver::calls(SET_INNAV).size(), 1u) << "request " << i;
        }
        if (HasFailure())
            break;
    }
    const uint64_t virtual_ms = sim::now_ms() - v0;
    WipsClose();
    sim::reset();
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const Resources after = Resources::now();

    print("ranging requests", before, after, wall_ms, virtual_ms);
    std::printf("[ figures  ]   %d reports; %ld log lines\n", reports, log_.lines());
    expect_same(before, after);
}

} // namespace
} // namespace robustness
