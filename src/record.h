// Internal operations on the measurement record shared by the scan service's
// requests.
#pragma once

#include "norwix.h"

namespace norwix {

// Allocates a zeroed passive record from the host allocator with its header
// set, and makes it the active record. nullptr when the allocation fails
// (nothing logged: the caller names itself in its message).
wlan_meas *create_active_record(const char *file, int line);

} // namespace norwix
