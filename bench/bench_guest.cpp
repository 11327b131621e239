// Timing in the test-bed guest: the library's passive scan requests against
// iw on the same kernel and access points, interleaved run by run, so that
// both see the same kernel state and the same load; then the tool against iw,
// both as whole processes; and the cached request against its floor in
// process, on the real kernel.
//
//   bench_guest [--runs N] [--bss N] [cached|live|tool|floor|all]
//
//   cached  a cached request (the kernel's scan results, no trigger) against
//           "iw dev wlan0 scan dump"; the request follows an untimed one, so
//           it is not timed cold, right after a process of iw
//   live    a live request (trigger of the 14 channels of 2.4 GHz, the wait
//           for the scan event, the dump) against
//           "iw dev wlan0 scan freq 2412 ... 2484"
//   tool    the tool's processes against iw's: "norwix scan --cached" against
//           "iw dev wlan0 scan dump", "norwix scan" against the scan of the
//           same 14 frequencies, "norwix version" against "iw --version"
//           (process start alone). The tool is $NORWIX_TESTBED_TOOL (norwix).
//           Beside the last, two empty programs: bench_start_plain (the C
//           library alone) and bench_start_library (linked to libnorwix),
//           the share of the tool's start that is not its own.
//   floor   a cached request against the floor of bench/dump_floor.h (the
//           same reader as bench_dump's against the simulated kernel: libnl's
//           receive and nla_parse of every message) and against the floor
//           with the controller dump of the request's set-up; in process,
//           the three one after the other in an order that changes every
//           run, after an untimed round. First, untimed live scans until the
//           kernel lists --bss N BSSs (8 at most; without --bss, until the
//           count stops growing). Not part of all.
//
// Times are wall-clock (CLOCK_MONOTONIC) from the call to its return: the
// library's request as the host makes it, in process; iw from fork to the
// exit of the process (its output goes to /dev/null). A third figure, the
// same fork and exec of "iw --version", is the part of iw's time that is
// only process start. Last, the controller dump that every request's
// connection set-up makes, alone. Each figure is printed as one line:
//
//   figure NAME library MEDIAN_US peer MEDIAN_US ratio LIB/PEER runs N
//   figure NAME-startup peer MEDIAN_US runs N
//   figure tool-NAME library MEDIAN_US peer MEDIAN_US ratio TOOL/PEER runs N
//   figure start-plain peer MEDIAN_US runs N
//   figure start-library library MEDIAN_US runs N
//   figure controller-dump peer MEDIAN_US families F runs N
//   figure dump-BSS library MEDIAN_US floor MEDIAN_US controller MEDIAN_US
//          bss BSS bss-min MIN bss-max MAX runs N
//
// BSS is the kernel's BSS count of the first run (MIN and MAX those of all
// runs: the kernel forgets a BSS that no scan heard for 30 s).
// Exit status 0, or 1 when a request or iw failed (said on stderr).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <net/if.h>
#include <netlink/cache.h>

#include "dump_floor.h"
#include "norwix.h"

namespace {

const std::vector<std::string> kDump = {"iw", "dev", "wlan0", "scan", "dump"};
const std::vector<std::string> kLive = {"iw",   "dev",  "wlan0", "scan", "freq", "2412", "2417", "2422",
                                        "2427", "2432", "2437",  "2442", "2447", "2452", "2457", "2462",
                                        "2467", "2472", "2484"};
const std::vector<std::string> kVersion = {"iw", "--version"};

std::string tool_name()
{
    const char *t = std::getenv("NORWIX_TESTBED_TOOL");
    return t != nullptr && *t != '\0' ? t : "norwix";
}

// A cached result younger than this is used: every AP the kernel holds.
constexpr unsigned kMaxCacheAgeSec = 3600;
// The kernel drops a BSS it has not heard for 30 s: the cached comparison
// scans again (untimed) when the last scan is older than this.
constexpr double kRefreshAfterUs = 10e6;
double g_last_scan_us = 0;

double now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Runs the command with its output to /dev/null; its time in µs, or -1.
double time_command(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const double start = now_us();
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (FILE *null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    const double t = now_us() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_guest: %s exited with status %d\n", argv[0].c_str(), status);
        return -1;
    }
    return t;
}

// One request; its time in µs, or -1 when it gave no AP.
double time_request(int cached)
{
    const double start = now_us();
    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, kMaxCacheAgeSec, 0);
    const double t = now_us() - start;
    if (!cached)
        g_last_scan_us = now_us();
    const int aps = r != nullptr ? r->hdr.num_aps : 0;
    iwss_free_meas_result(r);
    if (aps == 0) {
        std::fprintf(stderr, "bench_guest: the %s request gave no AP\n", cached ? "cached" : "live");
        return -1;
    }
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using Timed = std::function<double()>;

// Ours and the peer one after the other, runs times, each pair followed by
// iw's process start alone when startup is set; false on a failure. With
// keep_fresh, a live request (untimed) first whenever the kernel's results
// might expire.
bool compare(const std::string &name, bool keep_fresh, const Timed &ours, const Timed &peer, int runs,
             bool startup)
{
    std::vector<double> lib, iw, start;
    for (int i = 0; i < runs; i++) {
        if (keep_fresh && now_us() - g_last_scan_us > kRefreshAfterUs && time_request(0) < 0)
            return false;
        // Alternate which goes first, so neither always follows the other.
        double a, b;
        if (i % 2 == 0) {
            a = ours();
            b = peer();
        } else {
            b = peer();
            a = ours();
        }
        const double s = startup ? time_command(kVersion) : 0;
        if (a < 0 || b < 0 || s < 0)
            return false;
        lib.push_back(a);
        iw.push_back(b);
        start.push_back(s);
    }
    const double ml = median(lib), mi = median(iw);
    std::printf("figure %s library %.0f peer %.0f ratio %.3f runs %d\n", name.c_str(), ml, mi, ml / mi, runs);
    if (startup)
        std::printf("figure %s-startup peer %.0f runs %d\n", name.c_str(), median(start), runs);
    std::fflush(stdout);
    return true;
}

bool compare_request(const char *name, int cached, const std::vector<std::string> &peer, int runs)
{
    // A cached request takes milliseconds: one untimed first, so that the
    // timed one does not pay for what the process before it evicted.
    const Timed ours = [cached] { return cached && time_request(cached) < 0 ? -1 : time_request(cached); };
    return compare(name, cached != 0, ours, [&peer] { return time_command(peer); }, runs, true);
}

// The tool's processes against iw's. The cached scan takes results of any
// age, as iw's dump does; a live one scans the same 14 frequencies as the
// peer.
bool compare_tool(int runs)
{
    const std::string tool = tool_name();
    const std::vector<std::string> cached = {tool, "scan", "--cached", "--max-cache-age", "3600"};
    const std::vector<std::string> live = {tool, "scan"};
    const std::vector<std::string> version = {tool, "version"};
    const auto command = [](const std::vector<std::string> &argv) { return [&argv] { return time_command(argv); }; };
    bool ok = compare("tool-startup", false, command(version), command(kVersion), runs, false);
    // The empty programs, one after the other each run.
    const std::vector<std::string> plain = {"bench_start_plain"}, library = {"bench_start_library"};
    std::vector<double> p, l;
    for (int i = 0; ok && i < runs; i++) {
        const double a = time_command(i % 2 ? plain : library), b = time_command(i % 2 ? library : plain);
        ok = a >= 0 && b >= 0;
        p.push_back(i % 2 ? a : b);
        l.push_back(i % 2 ? b : a);
    }
    if (ok) {
        std::printf("figure start-plain peer %.0f runs %d\n", median(p), runs);
        std::printf("figure start-library library %.0f runs %d\n", median(l), runs);
    }
    ok = ok && compare("tool-cached", true, command(cached), command(kDump), runs, false);
    ok = ok && compare("tool-live", false, [&live] {
        const double t = time_command(live);
        g_last_scan_us = now_us();
        return t;
    }, command(kLive), runs, false);
    return ok;
}

// What every request's connection set-up asks of the kernel before its dump:
// a socket and the controller cache (a dump of every generic netlink family
// the kernel has). Its median in µs, or false.
bool time_controller_dump(int runs)
{
    std::vector<double> t;
    int families = 0;
    for (int i = 0; i < runs; i++) {
        const double start = now_us();
        nl_sock *sock = nl_socket_alloc();
        nl_cache *cache = nullptr;
        const bool ok = sock != nullptr && genl_connect(sock) == 0 && genl_ctrl_alloc_cache(sock, &cache) == 0;
        if (cache != nullptr) {
            families = nl_cache_nitems(cache);
            nl_cache_free(cache);
        }
        if (sock != nullptr)
            nl_socket_free(sock);
        if (!ok) {
            std::fprintf(stderr, "bench_guest: the controller dump failed\n");
            return false;
        }
        t.push_back(now_us() - start);
    }
    std::printf("figure controller-dump peer %.0f families %d runs %d\n", median(t), families, runs);
    return true;
}

// The cached request against its floor on this kernel. want is the BSS
// count to wait for (0: until it stops growing).
bool compare_floor(int runs, int want)
{
    const int family = bench::nl80211_family();
    const uint32_t ifindex = if_nametoindex("wlan0");
    if (family < 0 || ifindex == 0) {
        std::fprintf(stderr, "bench_guest: no nl80211 or no wlan0 for the floor\n");
        return false;
    }
    int bss = bench::floor_dump(family, ifindex);
    for (int scans = 0; scans < 8 && bss != want; scans++) {
        // A scan that hears no AP (the radios still busy after others
        // stopped) is tried again.
        time_request(0);
        const int before = bss;
        bss = bench::floor_dump(family, ifindex);
        if (want == 0 && bss == before)
            break;
    }
    if (bss <= 0) {
        std::fprintf(stderr, "bench_guest: the kernel lists no BSS\n");
        return false;
    }
    if (want != 0 && bss != want)
        std::fprintf(stderr, "bench_guest: the kernel lists %d BSSs, not %d\n", bss, want);

    const auto cached = [] {
        wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(1, kMaxCacheAgeSec, 0);
        const bool ok = r != nullptr && r->hdr.num_aps > 0;
        iwss_free_meas_result(r);
        return ok;
    };
    const std::function<int()> sides[3] = {
        [&] { return cached() ? 1 : -1; },
        [&] { return bench::floor_dump(family, ifindex); },
        [&] { return bench::floor_dump(family, ifindex, true); },
    };
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    std::vector<double> t[3];
    int first = -1, lo = bss, hi = bss;
    bool warm = false;
    for (int i = 0; i < runs;) {
        if (now_us() - g_last_scan_us > kRefreshAfterUs) {
            if (time_request(0) < 0)
                return false;
            warm = false;
        }
        double took[3];
        for (int k : kOrders[i % 6]) {
            const double start = now_us();
            const int got = sides[k]();
            took[k] = now_us() - start;
            if (got < 0) {
                std::fprintf(stderr, "bench_guest: the %s failed\n", k == 0 ? "cached request" : "floor's dump");
                return false;
            }
            if (k == 1)
                bss = got;
        }
        // The round after a live scan (or the first) warms up, untimed.
        if (!warm) {
            warm = true;
            continue;
        }
        if (first < 0)
            first = bss;
        lo = std::min(lo, bss);
        hi = std::max(hi, bss);
        for (int k = 0; k < 3; k++)
            t[k].push_back(took[k]);
        i++;
    }
    std::printf("figure dump-%d library %.0f floor %.0f controller %.0f bss %d bss-min %d bss-max %d runs %d\n", first,
                median(t[0]), median(t[1]), median(t[2]), first, lo, hi, runs);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 20, want = 0;
    std::string what = "all";
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--bss") == 0 && i + 1 < argc)
            want = std::atoi(argv[++i]);
        else
            what = argv[i];
    }
    if (runs < 1 || want < 0 ||
        (what != "all" && what != "cached" && what != "live" && what != "tool" && what != "floor")) {
        std::fprintf(stderr, "usage: bench_guest [--runs N] [--bss N] [cached|live|tool|floor|all]\n");
        return 2;
    }
    bool ok = true;
    // The kernel's scan results come from a live scan: one first, untimed,
    // so that the cached requests and iw's dump find every AP.
    if (time_request(0) < 0)
        return 1;
    if (what == "all" || what == "cached")
        ok = compare_request("cached", 1, kDump, runs) && ok;
    if (what == "all" || what == "live")
        ok = compare_request("live", 0, kLive, runs) && ok;
    if (what == "all" || what == "tool")
        ok = compare_tool(runs) && ok;
    if (what == "all")
        ok = time_controller_dump(runs) && ok;
    if (what == "floor")
        ok = compare_floor(runs, want) && ok;
    return ok ? 0 : 1;
}
