// The wireless-extensions passive scan on a kernel without wireless
// extensions: the same scan made through nl80211, its results handed over
// as the SIOCGIWSCAN data the kernel would have written (wext_stream.cpp).
#pragma once

#include <cstdint>

namespace norwix {

// What a wireless-extensions request answers where there are none: ENOTTY
// from a kernel built without them (every GKI kernel: sock_ioctl passes
// SIOCIWFIRST..SIOCIWLAST on only under CONFIG_WEXT_CORE), EOPNOTSUPP from
// a device without their handlers.
bool lacksWirelessExtensions(int err);

// WipsPassiveScan's scan (trigger) or read (!trigger) through nl80211 on
// the channel's interface, the scan ending by the call's deadline
// (monotonic ms): on success the scan data in the receive buffer and its
// length in gChannel.scanDataLen, as readPassiveScanResults leaves them;
// -1, logged, when it failed.
int scanThroughNl80211(bool trigger, uint64_t deadline);

} // namespace norwix
