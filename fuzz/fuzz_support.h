// What every harness does before an input: a fresh simulated kernel (its
// virtual clock back at its start, no socket, no script), the host
// configuration at its defaults with every message formatted, and the log
// kept off stderr (unless ANDROID_LOG_STDERR says otherwise), so an input runs the same whatever ran before it.
#pragma once

#include <android/log.h>
#include <cstdlib>
#include <cutils/properties.h>

#include "korvi_os_api.h"
#include "korvi_standin.h"
#include "sim.h"

namespace fuzz_support {

inline void fresh_process_state()
{
    if (std::getenv("ANDROID_LOG_STDERR") == nullptr)
        android_log_standin_set_stderr(0);
    sim::reset();
    property_standin_clear();
    property_standin_set("wifi.interface", "wlan0");
    korvi_standin_reset_conf();
    korvi_conf.log_level = 4;
}

} // namespace fuzz_support
