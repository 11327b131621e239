// The wireless-extensions scan on a kernel without wireless extensions,
// against the real kernel of the test bed (testbed/run --aps full): the
// library meets ENOTTY for SIOCSIWSCAN and SIOCGIWSCAN (no_wext_ioctl.cpp)
// and goes through nl80211, which stays real. Its stream must be the one
// the kernel's own SIOCGIWSCAN returns, read by this program just before
// and just after, byte for byte, for every BSS of the full set (its odd
// SSIDs, elements, privacy, signals and two bands).
//
// One number may differ: the "Last beacon: %ums ago" of each BSS, which
// grows with the time between the reads. The kernel's list does not change
// meanwhile (no scan runs, and an idle station takes in no beacons), so
// the library's number lies between the two reads' numbers, and those
// differ by no more than the time that passed between them plus one tick
// of the kernel's clock (jiffies: 10 ms at the coarsest, HZ=100).
#include <gtest/gtest.h>

#include <linux/wireless.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iw_text.h"
#include "korvi_os_api.h"
#include "log_capture.h"
#include "norwix.h"
#include "record_text.h"
#include "wipsFuncs.h"

int kernel_ioctl(int fd, unsigned long request, void *arg);

namespace {

using testbed::Bytes;

constexpr uint64_t kJiffyMs = 10;
constexpr size_t kHeadLen = 8;   // 64-bit layout: len, cmd, padding
constexpr size_t kPointAt = 16;  // a point's data

// The kernel's own answer on wlan0, as the library asks for it (65534
// bytes), EAGAIN waited out (a scan of the radio still finishing).
Bytes kernel_scan_data()
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(sock, 0);
    Bytes buf(WIPS_MAX_DATA_LENGTH, 0);
    for (int tries = 0; tries < 300; tries++) {
        iwreq iwr{};
        std::strncpy(iwr.ifr_ifrn.ifrn_name, "wlan0", IFNAMSIZ - 1);
        iwr.u.data.pointer = buf.data();
        iwr.u.data.length = static_cast<uint16_t>(buf.size());
        if (kernel_ioctl(sock, SIOCGIWSCAN, &iwr) == 0) {
            close(sock);
            buf.resize(iwr.u.data.length);
            return buf;
        }
        if (errno != EAGAIN)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "SIOCGIWSCAN: " << std::strerror(errno);
    close(sock);
    return {};
}

uint16_t u16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A stream cut at its " Last beacon: %ums ago" events: the bytes around
// them and their numbers; and the BSSIDs of its SIOCGIWAP events.
struct Split {
    std::vector<Bytes> parts;
    std::vector<unsigned> last_beacon_ms;
    std::vector<std::string> bssids;
};

Split split(const Bytes &s)
{
    static const std::string kText = " Last beacon: ";
    Split out;
    size_t from = 0, p = 0;
    while (p + kHeadLen <= s.size()) {
        const uint16_t len = u16(s, p), cmd = u16(s, p + 2);
        if (len < kHeadLen || p + len > s.size())
            break;
        if (cmd == SIOCGIWAP && len >= 24)
            out.bssids.push_back(testbed::mac_text(&s[p + 10]));
        if (cmd == IWEVCUSTOM && len >= kPointAt) {
            const std::string text(s.begin() + static_cast<long>(p + kPointAt), s.begin() + static_cast<long>(p + len));
            if (text.rfind(kText, 0) == 0) {
                out.parts.emplace_back(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(p));
                out.last_beacon_ms.push_back(static_cast<unsigned>(std::stoul(text.substr(kText.size()))));
                from = p + len;
            }
        }
        p += len;
    }
    out.parts.emplace_back(s.begin() + static_cast<long>(from), s.end());
    return out;
}

std::string hex_text(const Bytes &b)
{
    std::string out;
    char x[4];
    for (size_t i = 0; i < b.size(); i++) {
        std::snprintf(x, sizeof x, "%02x", b[i]);
        out += x;
        out += (i % 16 == 15) ? '\n' : ' ';
    }
    return out;
}

// Two streams read one after the other: the same bytes, and each "Last
// beacon" number grown by no more than the time the reads spanned (and a
// tick of the kernel's clock).
void expect_same_but_later(const Split &earlier, const Split &later, uint64_t spanned_ms, const char *what)
{
    ASSERT_EQ(earlier.parts.size(), later.parts.size()) << what << ": BSS count";
    for (size_t i = 0; i < earlier.parts.size(); i++)
        EXPECT_EQ(hex_text(earlier.parts[i]), hex_text(later.parts[i])) << what << ", part " << i;
    for (size_t i = 0; i < earlier.last_beacon_ms.size(); i++) {
        EXPECT_LE(earlier.last_beacon_ms[i], later.last_beacon_ms[i]) << what << ": " << earlier.bssids[i];
        EXPECT_LE(later.last_beacon_ms[i] - std::min(later.last_beacon_ms[i], earlier.last_beacon_ms[i]),
                  spanned_ms + kJiffyMs)
            << what << ": " << earlier.bssids[i];
    }
}

// The library's stream against the kernel's reads before it (when given)
// and after it.
void expect_same_stream(const Bytes *before, const Bytes &ours, const Bytes &after, uint64_t spanned_ms)
{
    expect_same_but_later(split(ours), split(after), spanned_ms, "the library's, then the kernel's");
    if (before != nullptr)
        expect_same_but_later(split(*before), split(ours), spanned_ms, "the kernel's, then the library's");
}

struct Call {
    int rc = 0;
    Bytes data;
    bool through_nl80211 = false;
};

Call passive_scan(int read_only)
{
    testing_support::LogCapture log;
    Call c;
    c.data.assign(WIPS_MAX_DATA_LENGTH, 0);
    uint32_t len = static_cast<uint32_t>(c.data.size());
    c.rc = WipsPassiveScan(c.data.data(), &len, read_only);
    c.data.resize(c.rc == 0 ? len : 0);
    // (The capture echoes every line on stderr as well.)
    for (const std::string &l : log.brief())
        c.through_nl80211 = c.through_nl80211 || l.find("WipsPassiveScan: path nl80211 on wlan0") != std::string::npos;
    return c;
}

// The full set: 12 BSSs on channels 1, 6, 11 and 36.
constexpr size_t kFullSet = 12;

class NoWirelessExtensions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(korvi_iwss_wlan_init(), 0);
        hear_full_set();
    }
    void TearDown() override { EXPECT_EQ(korvi_iwss_wlan_close(), 0); }

    // The call's own scans until the kernel lists the whole set: a passive
    // scan may miss an AP whose beacon falls outside its dwell on the
    // channel, and the kernel keeps an entry for 30 s.
    static void hear_full_set()
    {
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(passive_scan(0).rc, 0);
            const size_t listed = split(kernel_scan_data()).bssids.size();
            std::printf("scan %d: the kernel lists %zu BSSs\n", i + 1, listed);
            if (listed >= kFullSet)
                return;
        }
    }
};

// The call's own scan (passive, every channel), then the kernel's read.
TEST_F(NoWirelessExtensions, ScanGivesTheKernelsStream)
{
    const uint64_t t0 = korvi_time_ms_monotonic();
    const Call c = passive_scan(0);
    const uint64_t took = korvi_time_ms_monotonic() - t0;
    const Bytes after = kernel_scan_data();
    const uint64_t spanned = korvi_time_ms_monotonic() - t0;
    std::printf("WipsPassiveScan rc=%d len=%zu took_ms=%llu\n", c.rc, c.data.size(),
                static_cast<unsigned long long>(took));
    ASSERT_EQ(c.rc, 0);
    EXPECT_TRUE(c.through_nl80211);
    const Split s = split(c.data);
    EXPECT_GE(s.bssids.size(), kFullSet);
    // What the passive scan heard anew: a "Last beacon" within the call.
    for (size_t i = 0; i < s.bssids.size(); i++)
        std::printf("bss %s last beacon %u ms ago (the call took %llu ms)\n", s.bssids[i].c_str(),
                    s.last_beacon_ms[i], static_cast<unsigned long long>(took));
    expect_same_stream(nullptr, c.data, after, spanned);
}

// Read-only: the kernel's read, the library's, the kernel's again.
TEST_F(NoWirelessExtensions, ReadOnlyGivesTheKernelsStreamBetweenTwoReads)
{
    const uint64_t t0 = korvi_time_ms_monotonic();
    const Bytes before = kernel_scan_data();
    const Call c = passive_scan(1);
    const Bytes after = kernel_scan_data();
    const uint64_t spanned = korvi_time_ms_monotonic() - t0;
    ASSERT_EQ(c.rc, 0);
    EXPECT_TRUE(c.through_nl80211);
    EXPECT_GE(split(c.data).bssids.size(), kFullSet);
    std::printf("read-only: %zu bytes, reads spanned %llu ms\n", c.data.size(),
                static_cast<unsigned long long>(spanned));
    expect_same_stream(&before, c.data, after, spanned);
    // The whole stream, for the record.
    std::printf("stream:\n%s\n", hex_text(c.data).c_str());
}

} // namespace
