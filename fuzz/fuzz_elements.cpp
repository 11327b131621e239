// Element lists come straight from the air: the walk must never read beyond
// the list, whatever the lengths say. The input is the element list itself,
// placed at the end of an exact-size heap block so an over-read is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <android/log.h>
#include <cstdlib>

#include "korvi_os_api.h"
#include "nl80211_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every message formatted, none written out.
    if (std::getenv("ANDROID_LOG_STDERR") == nullptr)
        android_log_standin_set_stderr(0);
    korvi_conf.log_level = 4;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    bss_info info{};
    info.cell_power_limit = 127;
    int age = -1;
    print_and_scan_ies(copy.get(), static_cast<int>(size), &info, &age);
    return 0;
}
