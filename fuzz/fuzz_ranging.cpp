// The ranging path on the driver's GET_MEASURE response: wips_rts_cts_scan
// for eight APs against the simulated driver, which answers SET_INNAV with
// the measurement-complete event and GET_MEASURE with the input. The rest of
// the driver's 0xFFFE-byte reply is zero, so what an input reads never
// depends on an earlier one.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver.h"
#include "fuzz_support.h"
#include "norwix.h"
#include "wipsFuncs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kReplyLen = 0xFFFE;
    fuzz_support::fresh_process_state();
    if (WipsOpen() != 0)
        return 0;

    std::vector<uint8_t> reply(kReplyLen, 0);
    std::copy(data, data + std::min(size, kReplyLen), reply.begin());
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

    WipsClose();
    return 0;
}
