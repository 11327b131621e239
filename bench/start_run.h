// The start of every benchmark run against the simulated kernel: a fresh
// kernel with its dump scripted, the host's configuration and the log as a
// benchmark wants them. Uses the stand-ins' test hooks, so it is for the
// benchmarks alone.
#pragma once

#include <vector>

#include <android/log.h>

#include "korvi_os_api.h"
#include "korvi_standin.h"
#include "nl80211.h"
#include "norwix.h"
#include "sim.h"

namespace bench {

using sim::nl80211::Bss;

// A fresh simulated kernel that answers every dump with bss, at the host's
// log level (1 by default), the log written nowhere.
inline void start_run(const std::vector<Bss> &bss, int log_level = 1)
{
    sim::reset();
    korvi_standin_reset_conf();
    korvi_conf.log_level = log_level;
    android_log_standin_set_stderr(0);
    android_log_standin_set_sink(nullptr, nullptr);
    max_meas_age_sec_x = 0;
    wipsiw_scan_req_time = 0;
    ptr_to_xchk = nullptr;
    sim::nl80211::kernel().script_dump({.bss = bss});
}

} // namespace bench
