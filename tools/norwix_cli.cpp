// norwix-cli: runs the library's three jobs from a shell and prints what the
// host would read from the records.
#include "norwix_cli.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nl80211_scan.h"
#include "norwix.h"
#include "wipsFuncs.h"

namespace {

// Takes the stream because requested help goes to stdout, while the usage after a mistake goes to
// stderr.
void usage(FILE *out)
{
    std::fputs("usage:\n"
               "  norwix-cli scan [--cached] [--max-cache-age SEC] [--max-meas-age SEC]\n"
               "      passive scan through nl80211 on wlan0: a fresh 2.4 GHz scan, or with\n"
               "      --cached the kernel's cached results, replaced by a fresh scan when\n"
               "      there is none or the youngest AP is older than --max-cache-age\n"
               "      (default 10 s);\n"
               "      --max-meas-age drops APs seen more than SEC before the last scan\n"
               "      trigger (default 0: keeps all)\n"
               "  norwix-cli rtt [--tag N] MAC@CHANNEL ...\n"
               "      RTS/CTS ranging on up to 8 APs through the driver channel,\n"
               "      e.g. 02:00:00:00:01:00@1 (tag: 0 to 65535, default 1)\n"
               "  norwix-cli wescan [--read-only]\n"
               "      wireless-extensions passive scan; prints the size of the raw scan data\n"
               "      (--read-only: no new scan, only read what the driver holds)\n"
               "  norwix-cli --help\n"
               "\n"
               "rtt and wescan use the interface named by the system property wifi.interface\n"
               "(stand-in: ANDROID_PROPERTY_FILE names a file with the line wifi.interface=wlan0).\n"
               "KORVI_CONF_FILE names a file with log_level=4 to see every message.\n"
               "Exit status: 0 done, 1 failed (scan: also no AP found), 2 bad arguments.\n",
               out);
}

// A bad argument: what is wrong, then the usage; exit status 2.
__attribute__((format(printf, 1, 2))) int bad_usage(const char *fmt, ...)
{
    // The message is written in three pieces around the caller's format. The fixed result of 2
    // lets callers return this call directly.
    std::fputs("norwix-cli: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputs("\n", stderr);
    usage(stderr);
    return 2;
}

// Parses a whole string as a number from 0 to max. On failure *out keeps its value, so a caller's
// default survives.
bool parse_uint(const char *s, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
    const unsigned long v = std::strtoul(s, &end, 0);
    // end == s catches a string with no digits, such as the empty channel in "MAC@"; a character
    // left at end catches "12s".
    if (errno != 0 || end == s || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

// On failure mac may be partly written, so callers must use it only after a true result.
bool parse_mac(const char *s, uint8_t mac[6])
{
    unsigned b[6];
    char tail;
    // The seventh conversion exists to catch trailing text: a clean address converts exactly six
    // fields, while "02:00:00:00:01:00x" converts seven and is refused. Single digits such as
    // "2:0:0:0:1:0" are accepted.
    if (std::sscanf(s, "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++) {
        // %x takes more than two digits, so "100" arrives as 256 and must be refused before the
        // cast would cut it to 0.
        if (b[i] > 0xFF)
            return false;
        mac[i] = static_cast<uint8_t>(b[i]);
    }
    return true;
}

void print_passive(const wlan_meas *m)
{
    std::printf("record: rec_type %u meas_kind %u result_flag %u num_aps %u\n", m->hdr.rec_type, m->hdr.meas_kind,
                m->hdr.result_flag, m->hdr.num_aps);
    std::printf("%-3s %-17s %4s %6s %8s %8s %4s %-32s\n", "#", "bssid", "chan", "dBm", "age_ms", "wpa|open", "msap",
                "ssid");
    // The count comes from the record, so it is also bounded by the array size. Entry i of ap and
    // entry i of sample describe the same AP.
    for (unsigned i = 0; i < m->hdr.num_aps && i < NUM_MAX_BSSIDS; i++) {
        const wlan_meas_ap &ap = m->ap[i];
        const wlan_meas_sample &s = m->sample[i];
        char mac[18];
        // An SSID has at most 32 bytes, plus the NUL.
        char ssid[33];
        mac_addr_n2a(mac, ap.bssid);
        wipsiw_convert_ssid_to_string(ap.ssid, ap.ssid_len, ssid);
        // rssi is in half dBm: -121 prints as -60.5. Dividing by 2.0 rather than 2 keeps the half.
        std::printf("%-3u %-17s %4u %6.1f %8d %8u %4u %-32s\n", i, mac, ap.channel, s.rssi / 2.0, s.age,
                    ap.wpa_or_open, ap.msap_enabled, ssid);
    }
}

// Parses all options before starting the scan, so a bad argument costs no scan. If an option is
// repeated, the last value counts.
int run_scan(int argc, char **argv)
{
    int cached = 0;
    unsigned long max_cache_age = 10;
    unsigned long max_meas_age = 0;
    for (int i = 0; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--cached") {
            cached = 1;
        } else if (a == "--max-cache-age") {
            // The value is read from the next argument, and i moves past it only after the check,
            // so the error message still names the option.
            if (i + 1 >= argc || !parse_uint(argv[i + 1], 0xFFFFFFFFul, &max_cache_age))
                return bad_usage("%s needs a number of seconds, 0 to 4294967295", argv[i]);
            i++;
        } else if (a == "--max-meas-age") {
            // The limit is lower than for the cache age because this value is passed on as an int.
            if (i + 1 >= argc || !parse_uint(argv[i + 1], 0x7FFFFFFFul, &max_meas_age))
                return bad_usage("%s needs a number of seconds, 0 to 2147483647", argv[i]);
            i++;
        } else {
            return bad_usage("scan: unknown argument '%s'", argv[i]);
        }
    }
    wlan_meas *m = iwss_proc_iwmm_req_passive_scan_with_live_meas(cached, static_cast<unsigned>(max_cache_age),
                                                                  static_cast<int>(max_meas_age));
    if (m == nullptr) {
        std::fprintf(stderr, "norwix-cli: passive scan failed (no record)\n");
        return 1;
    }
    print_passive(m);
    // The flag is copied out because the record is freed before the exit status is chosen. A
    // record with the flag at 0 is still printed, but the status is 1.
    const int ok = m->hdr.result_flag;
    iwss_free_meas_result(m);
    if (!ok)
        std::fprintf(stderr, "norwix-cli: the scan found no AP\n");
    return ok ? 0 : 1;
}

// Collects the APs, opens the driver channel, runs one ranging request and prints every
// measurement. Bad arguments return before the channel is opened, so those paths have nothing to
// close.
int run_rtt(int argc, char **argv)
{
    unsigned long tag = 1;
    // The addresses lie end to end, six bytes each, in the same order as channels: AP k starts at
    // macs[6 * k] and has channels[k].
    std::vector<uint8_t> macs;
    std::vector<int> channels;
    for (int i = 0; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--tag") {
            if (i + 1 >= argc || !parse_uint(argv[i + 1], 0xFFFF, &tag))
                return bad_usage("%s needs a number, 0 to 65535", argv[i]);
            i++;
            continue;
        }
        const auto at = a.find('@');
        uint8_t mac[6];
        unsigned long chan = 0;
        // The test for '@' must come first, since the substring and the offset after it rely on a
        // valid position. The temporary string from substr lives until the whole condition is
        // evaluated, long enough for parse_mac.
        if (at == std::string::npos || !parse_mac(a.substr(0, at).c_str(), mac) ||
            !parse_uint(a.c_str() + at + 1, 0xFFFF, &chan))
            return bad_usage("rtt: '%s' is not MAC@CHANNEL, e.g. 02:00:00:00:01:00@1", argv[i]);
        macs.insert(macs.end(), mac, mac + 6);
        channels.push_back(static_cast<int>(chan));
    }
    if (channels.empty())
        return bad_usage("rtt: no AP given (MAC@CHANNEL ...)");
    if (korvi_iwss_wlan_init() != 0) {
        std::fprintf(stderr, "norwix-cli: cannot open the driver channel\n");
        return 1;
    }
    rts_cts_scan_meas *r =
        wips_rts_cts_scan(static_cast<int>(tag), static_cast<int>(channels.size()), macs.data(), channels.data());
    // Failure is the starting assumption; only a returned report changes it. Both outcomes then
    // run on to the single close below.
    int rc = 1;
    if (r != nullptr) {
        std::printf("ranging report: tag %u num_aps %u\n", r->hdr.rtsctsTag, r->hdr.num_aps);
        for (unsigned i = 0; i < r->hdr.num_aps; i++) {
            const wlan_meas_ap &ap = r->hdr.aps[i];
            char mac[18];
            mac_addr_n2a(mac, ap.bssid);
            // An AP with no measurements prints no line, so the report can announce more APs than
            // the lines show.
            for (unsigned j = 0; j < ap.num_meas; j++)
                std::printf("%-17s chan %3u  meas %2u  rssi %6.1f dBm  rtt %5u ns\n", mac, ap.channel, j,
                            ap.meas[j].rssi / 2.0, ap.meas[j].rtt);
        }
        iwss_free_meas_result(r);
        rc = 0;
    } else {
        std::fprintf(stderr, "norwix-cli: ranging failed\n");
    }
    korvi_iwss_wlan_close();
    return rc;
}

int run_wescan(int argc, char **argv)
{
    int read_only = 0;
    for (int i = 0; i < argc; i++) {
        if (std::strcmp(argv[i], "--read-only") == 0)
            read_only = 1;
        else
            return bad_usage("wescan: unknown argument '%s'", argv[i]);
    }
    // As in run_rtt, the channel is opened only once the arguments are accepted, and from here on
    // it is closed on success and failure alike.
    if (korvi_iwss_wlan_init() != 0) {
        std::fprintf(stderr, "norwix-cli: cannot open the driver channel\n");
        return 1;
    }
    std::vector<uint8_t> data(WipsGetMaxDataLength());
    // Passed by address: it carries the buffer's capacity into the call, and after a success it is
    // printed as the size of the data.
    uint32_t len = static_cast<uint32_t>(data.size());
    const int r = WipsPassiveScan(data.data(), &len, read_only);
    if (r == 0)
        std::printf("scan data: %u bytes\n", len);
    else
        std::fprintf(stderr, "norwix-cli: wireless-extensions scan failed: %d\n", r);
    korvi_iwss_wlan_close();
    return r == 0 ? 0 : 1;
}

} // namespace

int norwix_cli_main(int argc, char **argv)
{
    // Without a command the usage counts as an error (stderr, status 2), unlike --help below
    // (stdout, status 0).
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    // The program name and the command are skipped, so each job sees its own arguments from index
    // 0.
    if (cmd == "scan")
        return run_scan(argc - 2, argv + 2);
    if (cmd == "rtt")
        return run_rtt(argc - 2, argv + 2);
    if (cmd == "wescan")
        return run_wescan(argc - 2, argv + 2);
    if (cmd == "-h" || cmd == "--help") {
        usage(stdout);
        return 0;
    }
    return bad_usage("unknown command '%s'", argv[1]);
}
