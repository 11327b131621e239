// The host OS-API stand-in reads the file named by KORVI_CONF_FILE when it is
// loaded; ctest starts this executable with data/korvi_at_load.conf.
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvi_os_api.h"
#include "korvi_standin.h"

namespace {

TEST(KorviConfAtLoad, TheFileNamedByTheEnvironmentOverridesTheDefaults)
{
    ASSERT_NE(std::getenv("KORVI_CONF_FILE"), nullptr) << "run through ctest";
    EXPECT_EQ(korvi_conf.log_level, 3);
    EXPECT_EQ(korvi_conf.wlan_enable_1, 0);
    EXPECT_EQ(korvi_conf.wlan_enable_2, 1);
    EXPECT_EQ(korvi_conf.max_meas_per_ap, 5); // commented out in the file: the default
    EXPECT_EQ(korvi_conf.use_private_scan, 1);
}

} // namespace
