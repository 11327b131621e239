// The passive scan as the host asks for it, against the simulated kernel:
// a cached request, a live request (trigger, scan event, dump) and what one
// more BSS adds to a dump. The simulator's virtual clock turns the live
// scan's wait for the scan event into no wall time, so what is timed is the
// work of the library, of libnl and of the socket calls the simulator
// answers (every one still a real system call on its socketpair).
//
// Each scan benchmark first makes one untimed scan to check the record and
// to count what a scan costs besides time:
//   libnl_allocs  blocks libnl allocated during one request (all freed
//                 again: the run fails if one is left)
//   korvi_blocks  host-allocator blocks the request hands back (the record)
//   sockets       simulated sockets the request opened
//   aps           APs in the record
#include <benchmark/benchmark.h>

#include <android/log.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "korvi_os_api.h"
#include "korvi_standin.h"
#include "nl80211.h"
#include "office_floor.h"
#include "start_run.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "sim.h"

namespace {

using sim::nl80211::Bss;
using sim::nl80211::Bytes;

// A cached result younger than this is used as it is; every AP of the
// scripted dump is, so a cached request makes exactly one scan step.
constexpr unsigned kMaxCacheAgeSec = 30;
// The insert's age filter stays on, as the host runs it.
constexpr int kMaxMeasAgeSec = 30;

// The age tables of the scanner live for the whole process and match an
// observation by BSSID, TSF and reported age: every run takes TSFs no
// earlier run used, so no run corrects against another run's clock.
uint64_t g_tsf_base = 0;

using bench::FloorShape;

// n APs of an office floor, with TSFs no earlier run used.
std::vector<Bss> office_floor(int n, FloorShape shape)
{
    return bench::office_floor(n, shape, (++g_tsf_base) * 1000000000ull);
}

wlan_meas *request(int cached)
{
    return iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, kMaxCacheAgeSec, kMaxMeasAgeSec);
}

// One request, untimed, after a warm-up one: its record and its costs. False
// (the run is skipped with the reason) when the request misbehaved.
bool count_one_request(benchmark::State &state, int cached, int expected_aps)
{
    iwss_free_meas_result(request(cached)); // first-use costs stay out of the count

    const long korvi_before = korvi_standin_live_blocks();
    const int sockets_before = sim::stats().sockets_created;
    sim::track_libnl_allocations(true);
    // Armed at a count never reached, the failure counter counts libnl's
    // allocations and fails none.
    sim::fail_libnl_alloc(INT_MAX);
    wlan_meas *r = request(cached);
    const int libnl_allocs = sim::libnl_allocs_seen();
    const long libnl_left = sim::libnl_live_allocations();
    sim::fail_libnl_alloc(0);
    sim::track_libnl_allocations(false);
    const long korvi_blocks = korvi_standin_live_blocks() - korvi_before;

    if (r == nullptr) {
        state.SkipWithError("the request returned no record");
        return false;
    }
    const int aps = r->hdr.num_aps;
    const bool closed = ptr_to_xchk == nullptr;
    iwss_free_meas_result(r);
    if (!closed) {
        ptr_to_xchk = nullptr;
        state.SkipWithError("the scan left its record active");
        return false;
    }
    if (aps != expected_aps) {
        state.SkipWithError(("the record holds " + std::to_string(aps) + " APs").c_str());
        return false;
    }
    if (libnl_left != 0) {
        state.SkipWithError("libnl objects left allocated by the request");
        return false;
    }
    if (korvi_standin_live_blocks() != korvi_before) {
        state.SkipWithError("host-allocator blocks left after the release");
        return false;
    }
    state.counters["libnl_allocs"] = libnl_allocs;
    state.counters["korvi_blocks"] = static_cast<double>(korvi_blocks);
    state.counters["sockets"] = sim::stats().sockets_created - sockets_before;
    state.counters["aps"] = aps;
    return true;
}

void timed_requests(benchmark::State &state, int cached)
{
    for (auto _ : state) {
        wlan_meas *r = request(cached);
        benchmark::DoNotOptimize(r);
        iwss_free_meas_result(r);
    }
    if (sim::pending_events() != 0 || sim::open_sockets() != 0)
        state.SkipWithError("the requests left simulated events or sockets behind");
}

void run_scan(benchmark::State &state, int cached, int n, FloorShape shape, int log_level = 1)
{
    bench::start_run(office_floor(n, shape), log_level);
    if (!count_one_request(state, cached, shape.only_first_with_bssid ? 1 : n))
        return;
    timed_requests(state, cached);
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

// A cached request: connection set-up, the dump of n BSSs into a new record,
// the freshness check, the release. The sweep over n gives the cost of one
// more BSS in a dump (items_per_second counts BSSs). It starts at one BSS:
// a cached result without APs has no age and is followed by a live scan.
void BM_CachedScan(benchmark::State &state) { run_scan(state, 1, int(state.range(0)), {}); }
BENCHMARK(BM_CachedScan)->ArgName("bss")->Arg(1)->Arg(10)->Arg(50);

// A live request: set-up, trigger, group lookup and join, the wait for the
// scan event (virtual: 1200 ms that cost no wall time), the dump of n BSSs.
void BM_LiveScan(benchmark::State &state) { run_scan(state, 0, int(state.range(0)), {}); }
BENCHMARK(BM_LiveScan)->ArgName("bss")->Arg(0)->Arg(50);

// The same dump with every BSS message but the first lacking the BSSID:
// libnl receives them and the handler parses them as before, then passes
// them over. Against BM_CachedScan/bss:50 this leaves what the handler does
// with a BSS after its attribute parse: the log texts, the element walk,
// the age correction and the insert.
void BM_CachedScanBssWithoutBssid(benchmark::State &state)
{
    run_scan(state, 1, int(state.range(0)), {.only_first_with_bssid = true});
}
BENCHMARK(BM_CachedScanBssWithoutBssid)->ArgName("bss")->Arg(50);

// Every AP also carries a cell power element, which the element scanner
// reports as an error, so at the host's default level one log message per BSS.
void BM_CachedScanCellPower(benchmark::State &state)
{
    run_scan(state, 1, int(state.range(0)), {.with_cell_power = true});
}
BENCHMARK(BM_CachedScanCellPower)->ArgName("bss")->Arg(50);

// At log level 4 every detail is formatted (and dropped by the log): the
// price of the messages the handler and the record close write.
void BM_CachedScanLogLevel4(benchmark::State &state) { run_scan(state, 1, int(state.range(0)), {}, 4); }
BENCHMARK(BM_CachedScanLogLevel4)->ArgName("bss")->Arg(50);

// The simulated kernel's own share of a dump: building the n BSS messages
// (it also copies the script and the datagrams, not counted here).
void BM_SimBuildsDumpMessages(benchmark::State &state)
{
    const std::vector<Bss> bss = office_floor(int(state.range(0)), {});
    for (auto _ : state) {
        size_t bytes = 0;
        for (const Bss &b : bss)
            bytes += sim::nl80211::bss_message(b, 1, 1).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SimBuildsDumpMessages)->ArgName("bss")->Arg(50);

} // namespace
