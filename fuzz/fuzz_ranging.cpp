// The ranging path on the driver's GET_MEASURE response: wips_rts_cts_scan
// for eight APs against the simulated driver, which answers SET_INNAV with
// the measurement-complete event and GET_MEASURE with the input, twice: once
// written over the driver's whole 0xFFFE-byte reply (the rest zero), then
// as it is, a reply of the input's length. The second request finds the
// first one's bytes behind the input in the receive buffer: nothing of them
// may reach its report.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver.h"
#include "fuzz_support.h"
#include "norwix.h"
#include "wipsFuncs.h"

namespace {

void range(std::vector<uint8_t> reply)
{
    sim::driver::script(sim::driver::kSetInnav, {.events = {{100, sim::driver::meas_success_packet()}}});
    sim::driver::script(sim::driver::kGetMeasure, {.data = std::move(reply)});

    uint8_t bssids[8 * 6];
    int channels[8];
    for (int i = 0; i < 8; i++) {
        const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(i + 1)};
        std::copy(mac, mac + 6, bssids + 6 * i);
        channels[i] = 1 + 5 * (i % 3);
    }
    if (rts_cts_scan_meas *report = wips_rts_cts_scan(42, 8, bssids, channels))
        iwss_free_meas_result(report);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kReplyLen = 0xFFFE;
    fuzz_support::fresh_process_state();
    if (WipsOpen() != 0)
        return 0;

    const size_t n = std::min(size, kReplyLen);
    std::vector<uint8_t> padded(kReplyLen, 0);
    std::copy(data, data + n, padded.begin());
    range(std::move(padded));
    range(std::vector<uint8_t>(data, data + n));

    WipsClose();
    return 0;
}
