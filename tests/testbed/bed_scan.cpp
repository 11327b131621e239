// bed-scan: one passive scan request through the library's public entry
// point, its record printed as record_text.h writes it (every field, one
// line per AP), for the test bed's checks and for a look by hand:
//
//   testbed/run -- bed-scan [--cached] [--max-cache-age SEC] [--max-meas-age SEC]
//
// Exit status: 0 when the request returned a record, 1 when it returned
// none, 2 for bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvi_os_api.h"
#include "norwix.h"
#include "record_text.h"

namespace {

bool parse_count(const char *s, long max, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > max)
        return false;
    *out = v;
    return true;
}

int usage()
{
    std::fputs("usage: bed-scan [--cached] [--max-cache-age SEC] [--max-meas-age SEC]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int cached = 0;
    long max_cache_age = 10;
    long max_meas_age = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--cached") == 0) {
            cached = 1;
        } else if (std::strcmp(argv[i], "--max-cache-age") == 0 && i + 1 < argc) {
            if (!parse_count(argv[++i], 4294967295L, &max_cache_age))
                return usage();
        } else if (std::strcmp(argv[i], "--max-meas-age") == 0 && i + 1 < argc) {
            if (!parse_count(argv[++i], 2147483647L, &max_meas_age))
                return usage();
        } else {
            return usage();
        }
    }
    const uint64_t mono_before = korvi_time_ms_monotonic();
    const uint64_t req_before = wipsiw_scan_req_time;
    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, static_cast<unsigned>(max_cache_age),
                                                                  static_cast<int>(max_meas_age));
    const uint64_t mono_after = korvi_time_ms_monotonic();
    std::printf("request cached=%d max_cache_age=%ld max_meas_age=%ld took_ms=%llu rescanned=%d\n", cached,
                max_cache_age, max_meas_age, static_cast<unsigned long long>(mono_after - mono_before),
                wipsiw_scan_req_time != req_before ? 1 : 0);
    if (r == nullptr) {
        std::puts("record null");
        return 1;
    }
    std::fputs(testbed::record_text(r).c_str(), stdout);
    iwss_free_meas_result(r);
    return 0;
}
