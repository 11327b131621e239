// Dump processing against its floor, in one program and one run: a cached
// passive scan request over n realistic BSS messages from the simulated
// kernel, and the least any program must do to read the same messages: open
// a generic netlink socket, ask nl80211 for the dump, receive it with libnl
// and parse every message with nla_parse (the message's attributes, then the
// nested BSS attributes), nothing else.
//
// Both read the very same datagrams from the same simulated kernel, so what
// the kernel side costs (building the messages, the socket pair) is in both;
// the difference is what the request does besides: the connection set-up
// with its controller dump, the record, the BSS parser and the insert, the
// close and the freshness check. Both counters ns_per_bss divide the time of
// one request by n; bench/run-all prints their ratio.
//
// Each benchmark first makes one untimed request and counts its heap
// allocations by the code that called the allocator:
//   own_allocs    made by libnorwix itself or through the host allocator on
//                 its behalf (the record)
//   host_blocks   the part of own_allocs that went through korvi_malloc
//   libnl_allocs  made by libnl
//   libc_allocs   made by the C library (on anyone's behalf)
#include <benchmark/benchmark.h>

#include <android/log.h>

#include <string>
#include <vector>

#include "dump_floor.h"
#include "korvi_os_api.h"
#include "korvi_standin.h"
#include "nl80211.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "office_floor.h"
#include "start_run.h"
#include "sim.h"

namespace {

using bench::Bss;

constexpr unsigned kMaxCacheAgeSec = 30;
constexpr int kMaxMeasAgeSec = 30;

// The allocations of one call of fn, by origin.
template <class Fn> sim::AllocOrigins count_allocations(Fn fn)
{
    sim::count_allocation_origins(true);
    fn();
    const sim::AllocOrigins o = sim::allocation_origins();
    sim::count_allocation_origins(false);
    return o;
}

void report_allocations(benchmark::State &state, const sim::AllocOrigins &o)
{
    state.counters["own_allocs"] = static_cast<double>(o.norwix + o.host);
    state.counters["host_blocks"] = static_cast<double>(o.host);
    state.counters["libnl_allocs"] = static_cast<double>(o.libnl);
    state.counters["libc_allocs"] = static_cast<double>(o.libc);
}

void per_bss(benchmark::State &state, int n)
{
    state.counters["ns_per_bss"] =
        benchmark::Counter(n * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

wlan_meas *request()
{
    return iwss_proc_iwmm_req_passive_scan_with_live_meas(1, kMaxCacheAgeSec, kMaxMeasAgeSec);
}

// The library: a cached request, as the host makes it, and the release of
// its record.
void BM_DumpLibrary(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    bench::start_run(bench::office_floor(n, {}, 1000000000ull));
    // The first request fills the age tables; from the second on each
    // request corrects against the one before, as a host's scans do.
    iwss_free_meas_result(request());
    wlan_meas *counted = nullptr;
    const sim::AllocOrigins o = count_allocations([&] { counted = request(); });
    const int expected = n < NUM_MAX_BSSIDS ? n : NUM_MAX_BSSIDS;
    if (counted == nullptr || counted->hdr.num_aps != expected || ptr_to_xchk != nullptr) {
        iwss_free_meas_result(counted);
        state.SkipWithError("the cached request did not give a closed record of every AP");
        return;
    }
    iwss_free_meas_result(counted);
    report_allocations(state, o);

    for (auto _ : state) {
        wlan_meas *r = request();
        benchmark::DoNotOptimize(r);
        iwss_free_meas_result(r);
    }
    if (sim::stats().sockets_created != int(state.iterations()) + 2 || sim::open_sockets() != 0)
        state.SkipWithError("the requests did not make one connection each");
    per_bss(state, n);
}
BENCHMARK(BM_DumpLibrary)->ArgName("bss")->Arg(1)->Arg(50)->Arg(150)->Arg(500)->Arg(1000);

// The floor.
void run_floor(benchmark::State &state, bool with_controller)
{
    const int n = static_cast<int>(state.range(0));
    bench::start_run(bench::office_floor(n, {}, 1000000000ull));
    // The family id and the interface index are known before: the floor
    // pays for neither lookup.
    const int family = bench::nl80211_family();
    const uint32_t ifindex = sim::interface_index("wlan0");
    int parsed = 0;
    const sim::AllocOrigins o = count_allocations([&] { parsed = bench::floor_dump(family, ifindex, with_controller); });
    if (family < 0 || parsed != n) {
        state.SkipWithError(("the floor parsed " + std::to_string(parsed) + " BSS messages").c_str());
        return;
    }
    report_allocations(state, o);

    for (auto _ : state)
        benchmark::DoNotOptimize(bench::floor_dump(family, ifindex, with_controller));
    per_bss(state, n);
}

void BM_DumpFloor(benchmark::State &state) { run_floor(state, false); }
BENCHMARK(BM_DumpFloor)->ArgName("bss")->Arg(1)->Arg(50)->Arg(150)->Arg(500)->Arg(1000);

// The floor with the controller cache of the scanner's set-up.
void BM_DumpFloorWithController(benchmark::State &state) { run_floor(state, true); }
BENCHMARK(BM_DumpFloorWithController)->ArgName("bss")->Arg(1)->Arg(50)->Arg(150)->Arg(500)->Arg(1000);

} // namespace
