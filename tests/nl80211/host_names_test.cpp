// A host that defines names the library exports as well: iw's own
// mac_addr_n2a, a positioning stack's GetChanIndex of another table. The
// library's calls must reach its own definitions, so what it records and
// logs is the same as in any other host; the host's calls reach the host's.
#include <atomic>
#include <cstdio>
#include <string>

#include "scan_fixture.h"

namespace {

std::atomic<int> host_mac_calls{0};
std::atomic<int> host_chan_calls{0};

} // namespace

extern "C" __attribute__((visibility("default"))) void mac_addr_n2a(char *buf, const unsigned char *)
{
    host_mac_calls++;
    std::snprintf(buf, 18, "host-mac");
}

extern "C" __attribute__((visibility("default"))) int GetChanIndex(int)
{
    host_chan_calls++;
    return 99;
}

namespace nl80211_test {
namespace {

using HostNames = ScanTest;

TEST_F(HostNames, TheHostsDefinitionsDoNotChangeTheRecordOrTheLog)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:0a", 2437), ap("02:00:00:00:00:0b", 2484)}});
    host_mac_calls = 0;
    host_chan_calls = 0;

    wlan_meas *r = cached_scan(10);

    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->hdr.num_aps, 2);
    EXPECT_EQ(r->ap[0].channel, 6);
    EXPECT_EQ(r->ap[1].channel, 14);
    EXPECT_EQ(host_mac_calls, 0);
    EXPECT_EQ(host_chan_calls, 0);
    bool logged_a = false, logged_b = false;
    for (const LogLine &l : lines()) {
        EXPECT_EQ(l.text.find("host-mac"), std::string::npos) << l.text;
        logged_a = logged_a || l.text.find("BSS 02:00:00:00:00:0a (wlan0) Ch 6(2437)") != std::string::npos;
        logged_b = logged_b || l.text.find("BSS 02:00:00:00:00:0b (wlan0) Ch 14(2484)") != std::string::npos;
    }
    EXPECT_TRUE(logged_a);
    EXPECT_TRUE(logged_b);
}

// The host's own calls still reach the host's definitions.
TEST_F(HostNames, TheHostsCallsReachItsOwnDefinitions)
{
    char buf[18];
    const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
    mac_addr_n2a(buf, mac);
    EXPECT_STREQ(buf, "host-mac");
    EXPECT_EQ(GetChanIndex(2412), 99);
}

} // namespace
} // namespace nl80211_test
