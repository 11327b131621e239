// The wireless event waiter's packet stages on one received rtnetlink
// packet: the input is the packet, which the simulated driver sends to the
// link group as the event of a wireless-extensions scan request, and then
// as the event of a ranging request, so both waits (scan-complete and
// measurement-complete) read it. A packet that is not the awaited event ends
// its wait by the time-out, in virtual time.
#include <cstdint>
#include <vector>

#include "driver.h"
#include "fuzz_support.h"
#include "norwix.h"
#include "wipsFuncs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_support::fresh_process_state();
    if (WipsOpen() != 0)
        return 0;
    const std::vector<uint8_t> packet(data, data + size);

    sim::driver::script(sim::driver::kSiocsiwscan, {.events = {{10, packet}}});
    uint8_t scan_data[256];
    uint32_t scan_len = sizeof scan_data;
    WipsPassiveScan(scan_data, &scan_len, 0);

    sim::driver::script(sim::driver::kSetInnav, {.events = {{10, packet}}});
    const uint8_t bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
    const int channel = 6;
    if (rts_cts_scan_meas *report = wips_rts_cts_scan(1, 1, bssid, &channel))
        iwss_free_meas_result(report);

    WipsClose();
    return 0;
}
