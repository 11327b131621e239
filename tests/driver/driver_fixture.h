// Shared fixture of the driver-channel tests: a fresh simulated kernel with
// the interface "wlan0", the host configuration at its defaults with every
// message enabled, and the log captured line by line.
#pragma once

#include <android/log.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driver.h"
#include "hex.h"
#include "log_capture.h"
#include "korvi_os_api.h"
#include "korvi_standin.h"
#include "norwix.h"
#include "rtnl.h"
#include "sim.h"
#include "wipsFuncs.h"

namespace drvtest {

using Bytes = std::vector<uint8_t>;
using testing_support::hex;

// Table rows print as their name in test output.
template <class Row>
    requires requires(const Row &r) { std::string_view(r.name); }
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

using testing_support::LogLine;

class DriverTest : public ::testing::Test, public testing_support::LogCapture {
protected:
    void SetUp() override
    {
        sim::reset();
        property_standin_clear();
        property_standin_set("wifi.interface", "wlan0");
        korvi_standin_reset_conf();
        korvi_conf.log_level = 4;
    }

    void TearDown() override
    {
        // WipsClose returns the whole channel to its state at load, whatever
        // the test left in it (a failed open included).
        WipsClose();
        sim::reset();
        property_standin_clear();
        korvi_standin_reset_conf();
    }

    void open_channel() { ASSERT_EQ(WipsOpen(), 0); }

    bool osal_error(std::string_view text) const { return logged(ANDROID_LOG_ERROR, "OSAL", text); }
    bool osal_detail(std::string_view text) const { return logged(ANDROID_LOG_DEBUG, "OSAL", text); }
    bool osal_warning(std::string_view text) const { return logged(ANDROID_LOG_WARN, "OSAL", text); }
};

// ---- Ranging responses -----------------------------------------------------------

struct Meas {
    uint64_t rssi = 40;
    uint16_t rtt = 100;
    uint16_t snr = 30;
    uint64_t timeLo = 0;
    uint64_t timeHi = 0;
};

struct RspAp {
    std::array<uint8_t, 6> bssid;
    uint8_t channel;
    std::vector<Meas> meas;
    int numMeas = -1; // the head's count; -1: meas.size()
};

inline void put_le(Bytes &b, size_t at, uint64_t v, int width)
{
    for (int i = 0; i < width; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A raw ranging response: header (numBSSIDs, 10 carried bytes 0xA0.., tag),
// then each AP head and its measurements.
inline Bytes ranging_response(uint16_t numBSSIDs, uint64_t tag, const std::vector<RspAp> &aps)
{
    Bytes b(20, 0);
    put_le(b, 0, numBSSIDs, 2);
    for (int i = 0; i < 10; i++)
        b[2 + i] = static_cast<uint8_t>(0xA0 + i);
    put_le(b, 12, tag, 8);
    for (const RspAp &ap : aps) {
        const size_t at = b.size();
        b.resize(at + 8 + 28 * ap.meas.size(), 0);
        std::memcpy(&b[at], ap.bssid.data(), 6);
        b[at + 6] = static_cast<uint8_t>(ap.numMeas >= 0 ? ap.numMeas : static_cast<int>(ap.meas.size()));
        b[at + 7] = ap.channel;
        for (size_t j = 0; j < ap.meas.size(); j++) {
            const size_t m = at + 8 + 28 * j;
            put_le(b, m, ap.meas[j].rssi, 8);
            put_le(b, m + 8, ap.meas[j].rtt, 2);
            put_le(b, m + 10, ap.meas[j].snr, 2);
            put_le(b, m + 12, ap.meas[j].timeLo, 8);
            put_le(b, m + 20, ap.meas[j].timeHi, 8);
        }
    }
    return b;
}

inline std::array<uint8_t, 6> mac(uint8_t last) { return {0x00, 0x11, 0x22, 0x33, 0x44, last}; }

// An AP with n measurements whose timeLo run from t0 in steps of 10.
inline RspAp ap_with(uint8_t last, uint8_t channel, int n, uint64_t t0 = 1000)
{
    RspAp ap{mac(last), channel, {}};
    for (int j = 0; j < n; j++)
        ap.meas.push_back(Meas{40, 100, 30, t0 + 10 * static_cast<uint64_t>(j), 7});
    return ap;
}

// The driver's part of a ranging request that succeeds: SET_INNAV answered
// with the success event after delay_ms, GET_MEASURE with the response.
inline void script_ranging(const Bytes &response, uint64_t delay_ms = 100)
{
    sim::driver::script(SET_INNAV, {.events = {{delay_ms, sim::driver::meas_success_packet()}}});
    sim::driver::script(GET_MEASURE, {.data = response});
}

} // namespace drvtest
