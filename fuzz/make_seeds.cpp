// Writes the seed corpora of the fuzz targets, each input built from the
// bytes the simulated kernel and driver send:
//     fuzz_make_seeds DIR     (DIR/<target>/<name> for every target)
// The committed corpus (fuzz/corpus) is this program's output.
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nl80211.h"
#include "rtnl.h"
#include "sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace n80 = sim::nl80211;
namespace rt = sim::rtnl;

// Set once by main from its argument before the first write; write puts every target directory
// below it.
std::filesystem::path g_root;

// Stores one seed as DIR/target/name, creating the target's directory on demand. Opening the
// stream truncates a file of the same name, so a second run replaces earlier seeds, while files
// under names no longer written stay behind.
void write(const std::string &target, const std::string &name, const Bytes &b)
{
    const auto dir = g_root / target;
    std::filesystem::create_directories(dir);
    // Binary mode, because the harness must read back exactly these bytes.
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Joins the parts in the order given, with nothing between them; an empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Elements -----------------------------------------------------------------

Bytes age_element(uint32_t age_10ms)
{
    return n80::element(221, {0x02, 0x4E, 0x57, 0x00, 0x01, 0x00, 0x00, uint8_t(age_10ms), uint8_t(age_10ms >> 8),
                              uint8_t(age_10ms >> 16), uint8_t(age_10ms >> 24)});
}
Bytes msap_element() { return n80::element(221, {0x00, 0x40, 0x96, 0x18, 0x07, 0x11, 0x22, 0x33, 0x44, 0x09}); }
// The signed power travels as its two's complement byte, so -3 is sent as 0xFD and 20 as 0x14.
Bytes cell_power_element(int8_t dbm) { return n80::element(150, {0x00, 0x40, 0x96, 0x00, uint8_t(dbm), 0x00}); }
Bytes wpa_element() { return n80::element(221, {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00}); }
Bytes rsn_element() { return n80::element(48, {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04}); }
Bytes rates_element() { return n80::element(1, {0x82, 0x84, 0x8B, 0x96}); }
Bytes ds_element(uint8_t ch) { return n80::element(3, {ch}); }

// Used twice: main writes each list bare for fuzz_elements, and bss_cases wraps the same list in a
// BSS message. A list added here therefore yields a seed for both targets. In truncated_tail the
// last element announces 40 bytes but only two follow, so a walk has to stop on the length check.
std::vector<std::pair<std::string, Bytes>> element_lists()
{
    return {
        {"ssid_rates_ds", cat({n80::ssid_element("lobby"), rates_element(), ds_element(6)})},
        {"rsn", cat({n80::ssid_element("office"), rates_element(), rsn_element()})},
        {"wpa", cat({n80::ssid_element("cafe"), wpa_element()})},
        {"age", cat({n80::ssid_element("net"), age_element(150)})},
        {"msap", cat({n80::ssid_element("msap"), msap_element()})},
        {"cell_power", cat({n80::ssid_element("cell"), cell_power_element(-3)})},
        {"all", cat({n80::ssid_element("all"), rates_element(), ds_element(11), rsn_element(), wpa_element(),
                     age_element(7), msap_element(), cell_power_element(20)})},
        {"hidden_ssid", cat({n80::ssid_element(""), ds_element(1)})},
        {"truncated_tail", cat({n80::ssid_element("cut"), Bytes{221, 40, 0x00, 0x50}})},
    };
}

// ---- BSS messages -------------------------------------------------------------------

constexpr uint32_t kSeq = 1234;
// Sequence number and port only fill the headers here. The dump harness overwrites both with those
// of the live request unless control bit 2 is set, and no seed below sets it.
constexpr uint32_t kPort = 4321;

// One BSS per seed, each varying a different part of the message: element list, association
// status, kind of signal, band, or which attributes are present.
std::vector<std::pair<std::string, n80::Bss>> bss_cases()
{
    std::vector<std::pair<std::string, n80::Bss>> out;
    out.push_back({"ap", n80::ap("02:00:00:00:00:01", 2437, -6000, "net")});
    for (const auto &[name, ies] : element_lists()) {
        n80::Bss b = n80::ap("02:00:00:00:01:01", 2412, -5500, "x");
        // Replaces the elements that ap() was given, so the SSID "x" does not reach the seed.
        b.ies = ies;
        out.push_back({"ies_" + name, b});
    }
    n80::Bss assoc = n80::ap("02:00:00:00:00:02", 2462, -4000, "home");
    assoc.status = 1;
    assoc.capability = 0x0411;
    assoc.seen_ms_ago = 30;
    out.push_back({"associated", assoc});
    n80::Bss unspec = n80::ap("02:00:00:00:00:03", 2484, -7000, "old");
    // The dBm signal is dropped before the unspecified one is set, so the message carries only the
    // latter.
    unspec.signal_mbm.reset();
    unspec.signal_unspec = 75;
    out.push_back({"signal_unspec", unspec});
    out.push_back({"band_5ghz", n80::ap("02:00:00:00:00:04", 5180, -6500, "five")});
    // Starts from a default Bss instead of ap(), leaving the BSSID as the one field set here.
    n80::Bss bare;
    bare.bssid = n80::mac("02:00:00:00:00:05");
    out.push_back({"bssid_only", bare});
    n80::Bss no_bss = n80::ap("02:00:00:00:00:06", 2437, -6000, "none");
    no_bss.without_bss_attr = true;
    out.push_back({"without_bss", no_bss});
    n80::Bss extra = n80::ap("02:00:00:00:00:07", 2437, -6000, "extra");
    extra.extra = {{NL80211_BSS_BEACON_IES, n80::ssid_element("extra")}, {NL80211_BSS_CHAN_WIDTH, {0, 0, 0, 0}}};
    out.push_back({"extra_attrs", extra});
    return out;
}

// ---- Dumps (chunks: control, 16-bit length, message) ------------------------------------

Bytes chunk(const Bytes &m, uint8_t control = 0)
{
    // Sized once: an insert behind the three header bytes makes GCC 12 at
    // -O3 see a copy past them (-Warray-bounds).
    Bytes out(3 + m.size());
    out[0] = control;
    out[1] = uint8_t(m.size());
    out[2] = uint8_t(m.size() >> 8);
    std::copy(m.begin(), m.end(), out.begin() + 3);
    return out;
}

// Chunks every BSS message and then the end message, all with the same control byte. An empty end
// still adds a chunk of three header bytes, which the harness turns into no message at all.
Bytes dump_of(const std::vector<n80::Bss> &bss, const Bytes &end, uint8_t control = 0)
{
    Bytes out;
    for (const n80::Bss &b : bss)
        out = cat({out, chunk(n80::bss_message(b, kSeq, kPort), control)});
    return cat({out, chunk(end, control)});
}

// ---- Ranging responses ------------------------------------------------------------------

Bytes ranging_response(const std::vector<int> &meas_per_ap, uint64_t tag)
{
    Bytes b(20, 0);
    b[0] = uint8_t(meas_per_ap.size());
    for (int i = 0; i < 10; i++)
        b[2 + i] = uint8_t(0xA0 + i);
    // The tag takes bytes 12 to 19, lowest byte first.
    for (int i = 0; i < 8; i++)
        b[12 + i] = uint8_t(tag >> (8 * i));
    for (size_t a = 0; a < meas_per_ap.size(); a++) {
        const size_t at = b.size();
        // Growing with zeros leaves every byte not set below at 0. The offset was taken before,
        // since it is the old end of the reply.
        b.resize(at + 8 + 28 * size_t(meas_per_ap[a]), 0);
        const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, uint8_t(a + 1)};
        std::copy(mac, mac + 6, b.begin() + at);
        b[at + 6] = uint8_t(meas_per_ap[a]);
        // Channels cycle through 1, 6 and 11, the same rule the ranging harness uses for its
        // request.
        b[at + 7] = uint8_t(1 + 5 * (a % 3));
        for (int j = 0; j < meas_per_ap[a]; j++) {
            const size_t m = at + 8 + 28 * size_t(j);
            b[m] = 40;                                     // rssi
            // Even measurements get 1000 and odd ones 100, so an AP with two or more has both
            // kinds.
            const uint16_t rtt = j % 2 ? 100 : 1000;       // below and above the halving limit
            b[m + 8] = uint8_t(rtt);
            b[m + 9] = uint8_t(rtt >> 8);
            b[m + 10] = 30;                                // snr
            const uint64_t t = 1000 + 10 * uint64_t(j);     // timeLo
            for (int k = 0; k < 8; k++)
                b[m + 12 + k] = uint8_t(t >> (8 * k));
            b[m + 20] = 7;                                 // timeHi
        }
    }
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    sim::reset(); // the interface table: wlan0 is 3

    for (const auto &[name, ies] : element_lists())
        write("fuzz_elements", name, ies);

    for (const auto &[name, b] : bss_cases())
        write("fuzz_bss", name, n80::bss_message(b, kSeq, kPort));

    const auto a1 = n80::ap("02:00:00:00:00:01", 2412, -5000, "one");
    const auto a2 = n80::ap("02:00:00:00:00:02", 2437, -6000, "two");
    const auto a3 = n80::ap("02:00:00:00:00:03", 2462, -7000, "three");
    // A copy of the middle AP, so that bss_missing has a valid BSS before and after the message
    // without one.
    n80::Bss missing = a2;
    missing.without_bss_attr = true;
    n80::Bss intr = a1;
    intr.dump_intr = true;
    sim::nl::Request req;
    // Length 20 is the 16-byte netlink header plus the 4-byte generic netlink header; 28 is the
    // family id the dump harness registers.
    req.hdr = {20, 28, NLM_F_REQUEST | NLM_F_DUMP, kSeq, kPort};
    req.bytes.resize(20, 0);
    std::memcpy(req.bytes.data(), &req.hdr, sizeof req.hdr);
    write("fuzz_dump", "three_done", dump_of({a1, a2, a3}, sim::nl::done_message(kSeq, kPort)));
    write("fuzz_dump", "empty_done", dump_of({}, sim::nl::done_message(kSeq, kPort)));
    // In netlink an error message with code 0 is an acknowledgement, so this dump ends with an ACK
    // in place of the done message.
    write("fuzz_dump", "ack_end", dump_of({a1, a2}, sim::nl::error_message(req, 0, kPort)));
    write("fuzz_dump", "error_end", dump_of({a1}, sim::nl::error_message(req, -EBUSY, kPort)));
    write("fuzz_dump", "bss_missing", dump_of({a1, missing, a3}, sim::nl::done_message(kSeq, kPort)));
    write("fuzz_dump", "interrupted", dump_of({intr, a2}, sim::nl::done_message(kSeq, kPort)));
    // Control 4 puts each of the four messages, the done message included, into its own datagram;
    // the seeds with control 0 arrive as a single one.
    write("fuzz_dump", "datagram_each", dump_of({a1, a2, a3}, sim::nl::done_message(kSeq, kPort), 4));
    write("fuzz_dump", "no_end", dump_of({a1}, {}));

    write("fuzz_waiter", "meas_success", rt::wireless_packet(rt::custom_event("TAVO: OEM-DATA-REQ-SUCCESS")));
    write("fuzz_waiter", "meas_failed", rt::wireless_packet(rt::custom_event("TAVO: OEM-DATA-REQ-FAILED")));
    write("fuzz_waiter", "invalid_mode", rt::wireless_packet(rt::custom_event("TAVO: OEM-DATA-REQ-INVALID-MODE")));
    write("fuzz_waiter", "scan_done", rt::wireless_packet(rt::scan_event()));
    write("fuzz_waiter", "other_custom", rt::wireless_packet(rt::custom_event("CUSTOM: something else")));
    write("fuzz_waiter", "declared_beyond", rt::wireless_packet(rt::custom_event_declared(200, "TAVO")));
    write("fuzz_waiter", "other_command", rt::wireless_packet(rt::command_event(0x8B15)));
    // The awaited event comes second in the packet, so it is found only by walking past the
    // unrelated message.
    write("fuzz_waiter", "other_then_link",
          rt::packet({rt::other_message(rt::kRtmNewaddr),
                      rt::wireless_message(rt::custom_event("TAVO: OEM-DATA-REQ-SUCCESS"))}));
    write("fuzz_waiter", "ifname_only", rt::packet({rt::link_message({rt::ifname_attr("wlan0")})}));
    // The same scan event as scan_done, but for p2p0 with index 5 instead of wlan0.
    write("fuzz_waiter", "other_interface", rt::wireless_packet_of("p2p0", 5, rt::scan_event()));

    // Tag 42 equals the first argument of the ranging harness's request; the other ranging seeds
    // carry different tags.
    write("fuzz_ranging", "one_ap", ranging_response({3}, 42));
    write("fuzz_ranging", "eight_aps", ranging_response({5, 1, 2, 3, 4, 5, 1, 2}, 7));
    write("fuzz_ranging", "no_ap", ranging_response({}, 1));
    write("fuzz_ranging", "too_many_meas", ranging_response({6}, 2));
    Bytes zero_meas = ranging_response({2, 1}, 3);
    // Byte 26 is the first AP's measurement count. Its two measurements stay in place, so a reader
    // advancing by the count looks for the second AP at 28, while its head lies at 84.
    zero_meas[20 + 6] = 0;
    write("fuzz_ranging", "zero_meas", zero_meas);
    Bytes nine = ranging_response({1}, 4);
    // The head now claims nine APs, one more than the harness requests, though only one AP block
    // follows.
    nine[0] = 9;
    write("fuzz_ranging", "nine_aps", nine);
    // Two APs claimed, the second cut off after its head: the reply as it is
    // stops there.
    Bytes cut = ranging_response({3, 5}, 5);
    // Keeps 120 of 260 bytes: the head, the first AP with its three measurements, and the 8-byte
    // head of the second, which still claims five.
    cut.resize(20 + 8 + 3 * 28 + 8);
    write("fuzz_ranging", "cut_short", cut);

    std::printf("seeds written to %s\n", argv[1]);
    return 0;
}
