// The BSS parser alone, one dump message at a time, and the age-correction
// search over full tables. The shared library keeps both hidden, so this
// program is built from the library's objects.
//
//   BM_BssParser     print_bss_handler on realistic messages of a 50-AP dump
//                    (13 elements each), with the age tables rotated and the
//                    record emptied after every 50, as a scan does
//   BM_ParseOnly     what any reader does with the same messages: nla_parse
//                    of the message and of its nested BSS attributes
//   BM_AgeCorrection one search of a 150-entry previous table: /match:1 finds
//                    BSS i at entry i (the same observations as before), /match:0
//                    finds none (every TSF new)
#include <benchmark/benchmark.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstring>

#include <vector>

#include "bss_parser.h"
#include "korvi_os_api.h"
#include "norwix.h"
#include "office_floor.h"

namespace {

using namespace norwix;

constexpr int kDumpBss = 50;

// The messages of one dump as libnl hands them to its callbacks.
struct Messages {
    std::vector<nl_msg *> msgs;
    explicit Messages(int n)
    {
        for (const bench::Bss &b : bench::office_floor(n, {}, 1000000000ull)) {
            sim::nl80211::Bytes bytes = sim::nl80211::bss_message(b, 1, 1);
            msgs.push_back(nlmsg_convert(reinterpret_cast<nlmsghdr *>(bytes.data())));
        }
    }
    ~Messages()
    {
        for (nl_msg *m : msgs)
            nlmsg_free(m);
    }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;
};

void BM_BssParser(benchmark::State &state)
{
    korvi_conf.log_level = 1;
    max_meas_age_sec_x = 30;
    wipsiw_scan_req_time = 0;
    const Messages m(kDumpBss);
    wlan_meas record{};
    record.hdr.rec_type = 30;
    record.hdr.meas_kind = 1;
    ptr_to_xchk = &record;
    BssDumpTarget target{&record};
    size_t i = 0;
    int skipped = 0;
    for (auto _ : state) {
        if (i == m.msgs.size()) {
            i = 0;
            age_tables().rotate();
            record.hdr.num_aps = 0;
        }
        skipped += print_bss_handler(m.msgs[i++], &target) != NL_SKIP;
    }
    ptr_to_xchk = nullptr;
    if (skipped != 0 || record.hdr.num_aps == 0)
        state.SkipWithError("the handler did not take every message");
}
BENCHMARK(BM_BssParser);

// Not inlined: bench/run-all counts its instructions per call under callgrind.
__attribute__((noinline)) int parse_only(nl_msg *msg)
{
    const auto *gnlh = static_cast<const genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr *tb[kNl80211AttrMaxParsed + 1];
    nla_parse(tb, kNl80211AttrMaxParsed, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    nlattr *bss[kBssAttrMax + 1];
    const int r = tb[NL80211_ATTR_BSS] == nullptr ? -1
                                                  : nla_parse_nested(bss, kBssAttrMax, tb[NL80211_ATTR_BSS], bss_policy);
    benchmark::DoNotOptimize(bss);
    return r;
}

void BM_ParseOnly(benchmark::State &state)
{
    const Messages m(kDumpBss);
    size_t i = 0;
    for (auto _ : state) {
        if (i == m.msgs.size())
            i = 0;
        benchmark::DoNotOptimize(parse_only(m.msgs[i++]));
    }
}
BENCHMARK(BM_ParseOnly);

// Full tables: the previous scan recorded 150 observations; the current one
// records 150 more, each after one search of the previous table.
void BM_AgeCorrection(benchmark::State &state)
{
    const bool match = state.range(0) != 0;
    constexpr int kSize = AgeTables::kSize;
    uint8_t bssids[kSize][6];
    for (int i = 0; i < kSize; i++) {
        const uint8_t b[6] = {0x02, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)};
        std::memcpy(bssids[i], b, 6);
    }
    const uint64_t tsf_base = 5000000000ull;
    AgeTables tables;
    for (int i = 0; i < kSize; i++)
        tables.correct(bssids[i], tsf_base + uint64_t(i), 100 + i, [] { return uint64_t{1000}; });
    tables.rotate();
    // Without a match the TSFs are new (the APs beaconed again since).
    const uint64_t tsf = match ? tsf_base : tsf_base + 1000000;
    int i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        if (i == kSize) {
            i = 0;
            tables.clear_current();
        }
        sum += tables.correct(bssids[i], tsf + uint64_t(i), 100 + i, korvi_time_ms_monotonic);
        i++;
    }
    benchmark::DoNotOptimize(sum);
    // The last BSS of the previous table is found there (its age grows by
    // the 1000 ms since): the table was full.
    AgeTables probe = tables;
    probe.clear_current();
    if (probe.correct(bssids[kSize - 1], tsf_base + uint64_t(kSize - 1), 100 + kSize - 1, [] { return uint64_t{2000}; }) != 100 + kSize - 1 + 1000)
        state.SkipWithError("the previous table is not full");
}
BENCHMARK(BM_AgeCorrection)->ArgName("match")->Arg(1)->Arg(0);

} // namespace
