// The SIOCGIWSCAN stream made from a BSS's fields, against bytes written
// by hand from the kernel's rules (64-bit layout): one BSS whole, then each
// rule that depends on the BSS, then the bound against the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "wext_stream.h"

using namespace norwix;
using Bytes = std::vector<uint8_t>;
using testing_support::hex;

namespace {

static_assert(sizeof(void *) == 8, "the fixtures are of the 64-bit layout");

// A point event of text: head (len, IWEVCUSTOM), length and flags, padding, the text.
Bytes custom(const std::string &text)
{
    Bytes b(16 + text.size(), 0);
    const uint16_t len = static_cast<uint16_t>(b.size());
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(b.data(), &len, 2);
    b[2] = 0x02;
    b[3] = 0x8c;
    std::memcpy(b.data() + 8, &n, 2);
    std::copy(text.begin(), text.end(), b.begin() + 16);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kIes = hex("00 02 6162"  // SSID "ab"
                       "01 02 8284"); // rates 1 and 2 Mbit/s (basic)

WextBss sample()
{
    WextBss b;
    const uint8_t bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
    std::memcpy(b.bssid, bssid, 6);
    b.center_freq = 2412;
    b.signal_type = SignalType::Mbm;
    b.signal = -4500;
    b.capability = 0x0401; // ESS, short slot time
    b.ies = kIes;
    b.tsf = 0x1122334455667788;
    b.seen_ms_ago = 123;
    return b;
}

Bytes stream_of(const std::vector<WextBss> &list, size_t cap = 65534, bool *fits = nullptr)
{
    Bytes buf(cap, 0xAA);
    WextStream s(buf);
    bool ok = true;
    for (const WextBss &b : list)
        ok = ok && s.add(b);
    if (fits != nullptr)
        *fits = ok;
    buf.resize(s.length());
    return buf;
}

// The events of sample() up to and including the encode event.
const Bytes kHeadEvents = hex("1800 158b 00000000  0100 020000000101 0000000000000000" // SIOCGIWAP
                              "1000 058b 00000000  01000000 0000 00 00"                // SIOCGIWFREQ channel 1
                              "1000 058b 00000000  6c090000 0600 00 00"                // SIOCGIWFREQ 2412e6
                              "0c00 018c 00000000  41 d3 00 4b"                        // IWEVQUAL 65, -45 dBm
                              "1000 2b8b 00000000  0000 0080 00000000");               // SIOCGIWENCODE off

TEST(WextStream, OneBssByteForByte)
{
    const Bytes expected =
        cat({kHeadEvents,
             hex("1200 1b8b 00000000  0200 0100 00000000  6162"),                   // SIOCGIWESSID "ab"
             hex("1800 218b 00000000  40420f00 00 00 0000  80841e00 00 00 0000"), // SIOCGIWRATE 1, 2 Mbit/s
             hex("0c00 078b 00000000  03000000"),                                  // SIOCGIWMODE master
             custom("tsf=1122334455667788"), custom(" Last beacon: 123ms ago"),
             hex("1800 058c 00000000  0800 0000 00000000  0002616201028284")}); // IWEVGENIE
    EXPECT_EQ(stream_of({sample()}), expected);
}

// ---- Rules that depend on the BSS ------------------------------------------------

struct RuleRow {
    const char *name;
    void (*change)(WextBss &b, Bytes &ies);
    Bytes expected_tail; // what follows the SIOCGIWAP and SIOCGIWFREQ events, up to the tsf text
};

class WextStreamRules : public ::testing::TestWithParam<RuleRow> {};

TEST_P(WextStreamRules, FollowTheKernel)
{
    WextBss b = sample();
    Bytes ies = kIes;
    GetParam().change(b, ies);
    b.ies = ies;
    const Bytes s = stream_of({b});
    const size_t from = 24 + 16 + 16;
    const std::string tsf = "tsf=";
    const auto at = std::search(s.begin() + from, s.end(), tsf.begin(), tsf.end()) - 16;
    EXPECT_EQ(Bytes(s.begin() + from, at), GetParam().expected_tail);
    // The elements close the BSS whole, whatever the walk read of them.
    EXPECT_TRUE(std::equal(ies.begin(), ies.end(), s.end() - static_cast<long>(ies.size())));
}

const Bytes kEncodeOff = hex("1000 2b8b 00000000  0000 0080 00000000");
const Bytes kEssidAb = hex("1200 1b8b 00000000  0200 0100 00000000  6162");
const Bytes kRates12 = hex("1800 218b 00000000  40420f00 00 00 0000  80841e00 00 00 0000");
const Bytes kMaster = hex("0c00 078b 00000000  03000000");
const Bytes kQual = hex("0c00 018c 00000000  41 d3 00 4b");

INSTANTIATE_TEST_SUITE_P(
    Unit, WextStreamRules,
    ::testing::Values(
        // Unspecified units: level and quality are the signal, no IW_QUAL_DBM.
        RuleRow{"UnspecifiedSignal",
                [](WextBss &b, Bytes &) {
                    b.signal_type = SignalType::Unspec;
                    b.signal = 57;
                },
                cat({hex("0c00 018c 00000000  39 39 00 43"), kEncodeOff, kEssidAb, kRates12, kMaster})},
        RuleRow{"NoSignal", [](WextBss &b, Bytes &) { b.signal_type = SignalType::None; },
                cat({kEncodeOff, kEssidAb, kRates12, kMaster})},
        // The quality is the dBm clamped to -110..-40, plus 110.
        RuleRow{"StrongSignalClamped", [](WextBss &b, Bytes &) { b.signal = -3099; },
                cat({hex("0c00 018c 00000000  46 e2 00 4b"), kEncodeOff, kEssidAb, kRates12, kMaster})},
        RuleRow{"WeakSignalClamped", [](WextBss &b, Bytes &) { b.signal = -12000; },
                cat({hex("0c00 018c 00000000  00 88 00 4b"), kEncodeOff, kEssidAb, kRates12, kMaster})},
        RuleRow{"Privacy", [](WextBss &b, Bytes &) { b.capability = 0x0411; },
                cat({kQual, hex("1000 2b8b 00000000  0000 0008 00000000"), kEssidAb, kRates12, kMaster})},
        RuleRow{"Ibss", [](WextBss &b, Bytes &) { b.capability = 0x0002; },
                cat({kQual, kEncodeOff, kEssidAb, kRates12, hex("0c00 078b 00000000  01000000")})},
        RuleRow{"NeitherEssNorIbss", [](WextBss &b, Bytes &) { b.capability = 0x0000; },
                cat({kQual, kEncodeOff, kEssidAb, kRates12})},
        // A mesh configuration of 7 bytes: seven texts; the mode is mesh.
        RuleRow{"Mesh",
                [](WextBss &, Bytes &ies) {
                    ies = hex("72 02 6d31"                // Mesh ID "m1"
                              "71 07 01 02 03 04 05 06 07"); // mesh configuration
                },
                cat({kQual, kEncodeOff, hex("1200 1b8b 00000000  0200 0100 00000000  6d31"),
                     custom("Mesh Network Path Selection Protocol ID: 0x01"), custom("Path Selection Metric ID: 0x02"),
                     custom("Congestion Control Mode ID: 0x03"), custom("Synchronization ID: 0x04"),
                     custom("Authentication ID: 0x05"), custom("Formation Info: 0x06"),
                     custom("Capabilities: 0x07"), hex("0c00 078b 00000000  07000000")})},
        // Another length still makes it a mesh, without texts.
        RuleRow{"MeshConfigurationOfAnotherLength", [](WextBss &b, Bytes &ies) {
                    b.capability = 0;
                    ies = hex("71 03 010203");
                },
                cat({kQual, kEncodeOff, hex("0c00 078b 00000000  07000000")})},
        // A rates element without rates moves the stream on by a head of zeros.
        RuleRow{"RatesElementWithoutRates", [](WextBss &, Bytes &ies) { ies = hex("00 02 6162  01 00  32 01 8c"); },
                cat({kQual, kEncodeOff, kEssidAb, Bytes(8, 0),
                     hex("1000 218b 00000000  808d5b00 00 00 0000"), // extended rates: 6 Mbit/s
                     kMaster})},
        // The walk stops at an element longer than what is left.
        RuleRow{"TruncatedElementEndsTheWalk", [](WextBss &, Bytes &ies) { ies = hex("01 01 82  00 05 6162"); },
                cat({kQual, kEncodeOff, hex("1000 218b 00000000  40420f00 00 00 0000"), kMaster})},
        // An SSID longer than 32 bytes is passed on as it is.
        RuleRow{"LongSsid", [](WextBss &, Bytes &ies) { ies = cat({hex("00 28"), Bytes(40, 0x41)}); },
                cat({kQual, kEncodeOff, cat({hex("3800 1b8b 00000000  2800 0100 00000000"), Bytes(40, 0x41)}),
                     kMaster})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WextStream, ElementsOfMoreThan1024BytesAreCutAtElementBoundaries)
{
    // Five vendor elements of 255 bytes each (257 with their header): 1285 bytes.
    Bytes ies;
    for (int i = 0; i < 5; i++) {
        ies.push_back(221);
        ies.push_back(255);
        ies.insert(ies.end(), 255, static_cast<uint8_t>(i));
    }
    WextBss b = sample();
    b.ies = ies;
    const Bytes s = stream_of({b});
    // Pieces of fewer than 1024 bytes: three elements (771), then two (514).
    const Bytes second = cat({hex("1202 058c 00000000  0202 0000 00000000"), Bytes(ies.begin() + 771, ies.end())});
    const Bytes first = cat({hex("1303 058c 00000000  0303 0000 00000000"), Bytes(ies.begin(), ies.begin() + 771)});
    ASSERT_GE(s.size(), first.size() + second.size());
    const auto second_at = s.end() - static_cast<long>(second.size());
    EXPECT_EQ(Bytes(second_at, s.end()), second);
    EXPECT_EQ(Bytes(second_at - static_cast<long>(first.size()), second_at), first);
}

TEST(WextStream, ChannelOfFrequencyAsTheKernelComputesIt)
{
    EXPECT_EQ(kernelChannelOfFrequency(2412), 1);
    EXPECT_EQ(kernelChannelOfFrequency(2484), 14);
    EXPECT_EQ(kernelChannelOfFrequency(5180), 36);
    EXPECT_EQ(kernelChannelOfFrequency(4920), 184);
    EXPECT_EQ(kernelChannelOfFrequency(5935), 2);
    EXPECT_EQ(kernelChannelOfFrequency(5955), 1);
    EXPECT_EQ(kernelChannelOfFrequency(60480), 2);
    // Below 2407 MHz the kernel's unsigned difference wraps.
    EXPECT_EQ(kernelChannelOfFrequency(2402), static_cast<int>((0xFFFFFFFFu - 4u) / 5));
    // Between the bands too, below 5000 and 5950 MHz.
    EXPECT_EQ(kernelChannelOfFrequency(4990), static_cast<int>((0xFFFFFFFFu - 9u) / 5));
    EXPECT_EQ(kernelChannelOfFrequency(5930), static_cast<int>((0xFFFFFFFFu - 19u) / 5));
}

// ---- The bound -------------------------------------------------------------------

TEST(WextStream, AnEventMustEndBeforeTheBufferEnds)
{
    const size_t one = stream_of({sample()}).size();
    bool fits = false;
    EXPECT_EQ(stream_of({sample()}, one + 1, &fits).size(), one);
    EXPECT_TRUE(fits);
    stream_of({sample()}, one, &fits);
    EXPECT_FALSE(fits) << "the last event ends exactly at the end: E2BIG";
}

TEST(WextStream, ABssStartsOnlyWithMoreThan24BytesLeft)
{
    const size_t one = stream_of({sample()}).size();
    // 24 bytes left after the first BSS: the list stops with E2BIG, although
    // the address event alone would fit in 25.
    bool fits = true;
    stream_of({sample(), sample()}, one + 24, &fits);
    EXPECT_FALSE(fits);
    // A BSS whose events all fit, but not with room to spare for each one.
    stream_of({sample(), sample()}, 2 * one + 1, &fits);
    EXPECT_TRUE(fits);
}

// Elements of any bytes (lengths that run past the end included) and any
// room: the stream never writes past its buffer, and a BSS that fits ends
// before the buffer's end (the sanitizer builds watch the reads too).
TEST(WextStream, AnyElementsStayWithinTheBuffer)
{
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 3000; round++) {
        Bytes ies(next() % 3000);
        for (uint8_t &b : ies)
            b = static_cast<uint8_t>(next());
        WextBss b = sample();
        b.ies = ies;
        const size_t cap = next() % 5000;
        Bytes buf(cap + 16, 0xEE);
        WextStream stream(std::span<uint8_t>(buf.data(), cap));
        if (stream.add(b)) {
            EXPECT_LT(stream.length(), cap) << "round " << round;
        }
        EXPECT_EQ(Bytes(buf.begin() + static_cast<long>(cap), buf.end()), Bytes(16, 0xEE)) << "round " << round;
    }
}

TEST(WextStream, TheBufferIsZeroedFirst)
{
    Bytes buf(200, 0xAA);
    WextStream s(buf);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(buf, Bytes(200, 0));
}

} // namespace
