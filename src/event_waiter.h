// The wireless event waiter: the wait for the driver's event that ends the
// operation just started, and the texts of its outcomes.
#pragma once

#include <cstdint>

namespace norwix {

// The texts the driver's failure events are reported with, by the waiter
// and in the ranging caller's buffer.
inline constexpr char kInvalidModeText[] =
    "InNav measurements could not be completed because the driver is in AP|IBSS|BTAMP mode\n";
inline constexpr char kFailedText[] = "InNav measurements failed\n";

// The end of a wait during which the socket overran (ENOBUFS) and the
// target's event did not come: it may have been among the events dropped,
// so the caller asks the driver whether its work has ended.
inline constexpr int kEventLost = -205;

// The end of a wait that reached the caller's end (endMs) before any of
// its own: nothing logged, the caller decides.
inline constexpr int kWaitEndReached = -206;

// Waits for target (INNAV_MEAS_COMPLETE or INNAV_SCAN_COMPLETE): the
// target, a failure code of the driver (INNAV_MEAS_FAILED,
// INNAV_MEAS_INVALID_MODE, a measurement wait only), the result of the last
// packet when a measurement wait has passed its limit, kEventLost, or -1.
// The end of a wait asked to end on another interface's scan end, when one
// came: the radio may be free now.
inline constexpr int kOtherScanEnded = -207;

// endMs: a monotonic time at which the wait also ends, with
// kWaitEndReached (0: none); endOnOtherScanEnd: the wait also ends, with
// kOtherScanEnded, when another interface's scan-complete event comes.
int waitForEvent(int target, uint64_t endMs = 0, bool endOnOtherScanEnd = false);

} // namespace norwix
