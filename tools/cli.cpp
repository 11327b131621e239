// norwix: runs the library's jobs from a shell and prints what a host reads
// from its records. Built on the library's public headers only.
#include "cli.h"

#include <dlfcn.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "diagnose.h"
#include "format.h"
#include "korvi_os_api.h"
#include "nl80211_scan.h"
#include "norwix.h"
#include "wext.h"
#include "wipsFuncs.h"

#ifndef NORWIX_VERSION
#define NORWIX_VERSION "unknown"
#endif

namespace norwix_tool {

namespace {

// ---- The library's log -----------------------------------------------------------
//
// The tool is the host, so it brings the Android log function: every message
// of the library comes here (libnorwix logs through __android_log_print only).
// The messages are kept to explain a failure, and written to stderr only when
// asked for, so that a failure reads as one line.

std::mutex g_out_mutex;               // stderr lines: the log, the progress line
std::vector<LogMessage> g_messages;   // since the last take_messages()
bool g_show_log = false;              // --verbose or --log-level
bool g_progress_shown = false;        // a progress line is on the terminal

void clear_progress_locked()
{
    if (g_progress_shown) {
        std::fputs("\r\033[K", stderr);
        g_progress_shown = false;
    }
}

std::vector<LogMessage> take_messages()
{
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::vector<LogMessage> out;
    out.swap(g_messages);
    return out;
}

char prio_letter(int prio)
{
    static const char letters[] = "??VDIWEFS";
    return prio >= 0 && prio < static_cast<int>(sizeof letters - 1) ? letters[prio] : '?';
}

} // namespace

} // namespace norwix_tool

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag,
                                                                          const char *fmt, ...)
{
    using namespace norwix_tool;
    char text[1024]; // the device's log cuts long messages as well
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_out_mutex);
    g_messages.push_back({prio, tag ? tag : "", text});
    if (g_show_log) {
        clear_progress_locked();
        size_t n = std::strlen(text);
        while (n > 0 && text[n - 1] == '\n')
            n--;
        std::fprintf(stderr, "%c/%s: %.*s\n", prio_letter(prio), tag ? tag : "", static_cast<int>(n), text);
    }
    return 1;
}

namespace norwix_tool {

namespace {

// ---- Progress line ------------------------------------------------------------------

// A spinner with the elapsed time on stderr while a job blocks, only when
// stderr is a terminal; gone once the job returns.
class Progress {
public:
    Progress(bool terminal, std::string text)
    {
        if (!terminal)
            return;
        text_ = std::move(text);
        thread_ = std::thread([this] { loop(); });
    }
    ~Progress() { stop(); }
    void stop()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        std::lock_guard<std::mutex> lock(g_out_mutex);
        clear_progress_locked();
        std::fflush(stderr);
    }

private:
    void loop()
    {
        static const char frames[] = "|/-\\";
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        for (unsigned i = 0; !done_; i++) {
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            {
                std::lock_guard<std::mutex> out(g_out_mutex);
                std::fprintf(stderr, "\r\033[K%c %s (%.1f s)", frames[i % 4], text_.c_str(), secs);
                std::fflush(stderr);
                g_progress_shown = true;
            }
            cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
        }
    }

    std::string text_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// ---- Help -----------------------------------------------------------------------------

const char kUsage[] =
    "usage: norwix [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "A host of libnorwix on the bench: runs the library's jobs and prints its records.\n"
    "\n"
    "Commands:\n"
    "  scan        passive scan through nl80211 on wlan0 (live, or --cached)\n"
    "  range       RTS/CTS ranging on up to 8 APs through the driver channel\n"
    "  wext-scan   wireless-extensions passive scan through the driver channel\n"
    "  chan        channel index of a frequency\n"
    "  version     the tool's version and the library it runs with\n"
    "  help        this text, or a command's: norwix help COMMAND, norwix COMMAND --help\n"
    "\n"
    "Options, before or after the command, set what the platform stand-ins hand the\n"
    "library, before its first use:\n"
    "  -i, --interface NAME      system property wifi.interface: the interface of the\n"
    "                            driver channel (range, wext-scan)\n"
    "      --log-level N         log_level of the host configuration, 0 to 4, and\n"
    "                            show the library's messages on stderr\n"
    "      --max-meas-per-ap N   max_meas_per_ap, measurements per AP in ranging,\n"
    "                            1 to 255 (stand-in default 5)\n"
    "      --use-private-scan N  use_private_scan, 1: wext-scan starts with the\n"
    "                            driver's combined-scan command (stand-in default 0)\n"
    "  -v, --verbose             show the library's messages on stderr (so does a\n"
    "                            host configuration with log_level above 1)\n"
    "  -h, --help                this text\n"
    "\n"
    "The settings go on top of what ANDROID_PROPERTY_FILE and KORVI_CONF_FILE name;\n"
    "those files are not changed.\n"
    "\n"
    "Exit status: 0 done, 1 failed (one line on stderr says why), 2 bad arguments.\n";

const char kScanUsage[] =
    "usage: norwix scan [--cached [--max-cache-age SEC]] [--max-age SEC] [--json]\n"
    "\n"
    "Passive scan through nl80211 on wlan0 (the library always scans wlan0): a\n"
    "fresh scan of the 14 channels of the 2.4 GHz band, or the kernel's cached\n"
    "results.\n"
    "\n"
    "  --cached             take the kernel's cached results; a fresh scan replaces\n"
    "                       them when there are none or the youngest AP is older\n"
    "                       than --max-cache-age\n"
    "  --max-cache-age SEC  with --cached: 0 to 4294967295 (default 10)\n"
    "  --max-age SEC        leave out APs seen more than SEC before the last scan\n"
    "                       trigger, 0 to 2147483647 (default 0: keep all)\n"
    "  --json               {\"header\":{...},\"aps\":[{...},...]}\n"
    "\n"
    "A fresh scan needs CAP_NET_ADMIN (root); --cached does not while the results\n"
    "are fresh. One line per AP: index, BSSID, channel index and its frequency\n"
    "(MHz), RSSI (dBm, in half-dB steps), age (ms; '-': unknown), security\n"
    "(wpa|open: RSN or WPA element, or no Privacy bit; wep: Privacy without\n"
    "either), MSAP element, SSID (bytes outside printable ASCII shown as '_').\n"
    "Exit status 1 also when the scan found no AP.\n";

const char kRangeUsage[] =
    "usage: norwix range BSSID@CHANNEL... [--tag N] [--json]\n"
    "\n"
    "RTS/CTS ranging on 1 to 8 APs through the driver channel of wifi.interface\n"
    "(-i NAME), e.g. norwix -i wlan0 range 02:00:00:00:01:00@1 02:00:00:00:02:00@6\n"
    "\n"
    "  --tag N  the request's tag, 0 to 65535 (default 1)\n"
    "  --json   {\"header\":{...},\"aps\":[{...,\"meas\":[{...},...]},...]}\n"
    "\n"
    "One line per AP and measurement: BSSID, channel, measurement index, RSSI (dBm),\n"
    "round-trip time (ns), the distance it implies at the speed of light (m), time\n"
    "stamp (UTC). The driver must serve the private ranging ioctls.\n";

const char kWextUsage[] =
    "usage: norwix wext-scan [--read-only] [--raw FILE | --json]\n"
    "\n"
    "Wireless-extensions passive scan through the driver channel of wifi.interface\n"
    "(-i NAME): starts a scan (SIOCSIWSCAN, or the driver's combined-scan command\n"
    "with --use-private-scan 1), waits for its end and reads the scan data. The\n"
    "tool decodes it: per cell BSSID, frequency (MHz), channel, level, encryption,\n"
    "ESSID and the information elements (identifiers; vendor elements with their\n"
    "OUI).\n"
    "\n"
    "  --read-only  start no scan: read what the driver holds\n"
    "  --raw FILE   write the scan data as it came to FILE ('-': stdout) instead\n"
    "  --json       {\"header\":{...},\"cells\":[{...},...]}\n";

const char kChanUsage[] =
    "usage: norwix chan FREQ [--json]\n"
    "\n"
    "The channel index of FREQ (MHz) in the library's frequency table: the channel\n"
    "number in the 2.4 GHz band, the table position in the 5 GHz band (5180 MHz is\n"
    "index 30).\n";

const char kVersionUsage[] =
    "usage: norwix version\n"
    "\n"
    "The tool's version and the file of the libnorwix it runs with.\n";

struct CommandInfo {
    const char *name;
    const char *usage;
};
constexpr CommandInfo kCommands[] = {
    {"scan", kScanUsage}, {"range", kRangeUsage}, {"wext-scan", kWextUsage},
    {"chan", kChanUsage}, {"version", kVersionUsage},
};

const CommandInfo *find_command(const std::string &name)
{
    for (const CommandInfo &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// ---- Arguments ------------------------------------------------------------------------

struct Options {
    bool help = false;
    bool verbose = false;
    std::optional<unsigned long> log_level;
    std::optional<unsigned long> max_meas_per_ap;
    std::optional<unsigned long> use_private_scan;
    std::optional<std::string> interface;
    std::string command;
    std::vector<std::string> args; // the command's own
};

class UsageError {
public:
    explicit UsageError(std::string what) : what_(std::move(what)) {}
    const std::string &what() const { return what_; }

private:
    std::string what_;
};

bool parse_number(const std::string &s, unsigned long min, unsigned long max, unsigned long *out)
{
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Takes the value of an option given as "--opt VALUE" or "--opt=VALUE".
class ArgReader {
public:
    ArgReader(const std::vector<std::string> &args) : args_(args) {}
    bool done() const { return i_ >= args_.size(); }
    const std::string &next() { return args_[i_++]; }
    // When arg is name or name=..., the option's value.
    std::optional<std::string> value_of(const std::string &arg, const char *name)
    {
        const size_t n = std::strlen(name);
        if (arg == name) {
            if (done())
                throw UsageError(std::string(name) + " needs a value");
            return next();
        }
        if (arg.size() > n && arg.compare(0, n, name) == 0 && arg[n] == '=')
            return arg.substr(n + 1);
        return std::nullopt;
    }

private:
    const std::vector<std::string> &args_;
    size_t i_ = 0;
};

unsigned long number_option(const char *name, const std::string &value, unsigned long min, unsigned long max)
{
    unsigned long v = 0;
    if (!parse_number(value, min, max, &v))
        throw UsageError(std::string(name) + " takes a number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + value + "'");
    return v;
}

bool valid_interface_name(const std::string &name)
{
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '/' || c == '=' || c == '#')
            return false;
    }
    return true;
}

Options parse_options(int argc, char **argv)
{
    std::vector<std::string> all(argv + 1, argv + argc);
    ArgReader r(all);
    Options o;
    while (!r.done()) {
        const std::string a = r.next();
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (auto v = r.value_of(a, "--log-level")) {
            o.log_level = number_option("--log-level", *v, 0, 4);
        } else if (auto v = r.value_of(a, "--max-meas-per-ap")) {
            o.max_meas_per_ap = number_option("--max-meas-per-ap", *v, 1, 255);
        } else if (auto v = r.value_of(a, "--use-private-scan")) {
            o.use_private_scan = number_option("--use-private-scan", *v, 0, 1);
        } else if (auto v = a == "-i" ? r.value_of(a, "-i") : r.value_of(a, "--interface")) {
            if (!valid_interface_name(*v))
                throw UsageError("--interface takes an interface name of 1 to 15 characters, not '" + *v + "'");
            o.interface = *v;
        } else if (o.command.empty()) {
            if (!a.empty() && a[0] == '-')
                throw UsageError("unknown option '" + a + "'");
            o.command = a;
        } else {
            o.args.push_back(a);
        }
    }
    return o;
}

// ---- Output and failures -----------------------------------------------------------

int fail(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_out_mutex);
    clear_progress_locked();
    std::fprintf(stderr, "norwix: %s\n", line.c_str());
    return 1;
}

void print(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

struct RecordFree {
    void operator()(void *p) const { iwss_free_meas_result(p); }
};

// ---- What the stand-ins read ---------------------------------------------------------

// The content of the file an environment variable names ("" when it names
// none), ending with a newline so that lines can follow; false when the
// file cannot be read: the settings must not silently lose it.
bool read_named_file(const char *variable, std::string *text, std::string *err)
{
    text->clear();
    const char *path = std::getenv(variable);
    if (path == nullptr || *path == '\0')
        return true;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (in)
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        *err = std::string("cannot read ") + variable + " " + path + ": " +
               std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    if (!text->empty() && text->back() != '\n')
        *text += '\n';
    return true;
}

// A file that lives as long as the process and needs no clean-up, named by
// its /proc path.
std::optional<std::string> memory_file(const char *name, const std::string &content, bool keep_across_exec)
{
    const int fd = static_cast<int>(memfd_create(name, keep_across_exec ? 0 : MFD_CLOEXEC));
    if (fd < 0)
        return std::nullopt;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

// The property stand-in reads ANDROID_PROPERTY_FILE at every lookup, so a
// file of the existing properties plus ours, named before the driver channel
// opens, is enough; a later line wins over an earlier one.
bool set_interface_property(const std::string &name, std::string *err)
{
    std::string content;
    if (!read_named_file("ANDROID_PROPERTY_FILE", &content, err))
        return false;
    content += "wifi.interface=" + name + "\n";
    const auto path = memory_file("norwix-properties", content, false);
    if (!path) {
        *err = std::string("cannot make the property file: ") + std::strerror(errno);
        return false;
    }
    setenv("ANDROID_PROPERTY_FILE", path->c_str(), 1);
    return true;
}

std::string conf_lines(const Options &o)
{
    std::string lines;
    if (o.log_level)
        lines += "log_level=" + std::to_string(*o.log_level) + "\n";
    if (o.max_meas_per_ap)
        lines += "max_meas_per_ap=" + std::to_string(*o.max_meas_per_ap) + "\n";
    if (o.use_private_scan)
        lines += "use_private_scan=" + std::to_string(*o.use_private_scan) + "\n";
    return lines;
}

// ---- Checks before a job ---------------------------------------------------------------

std::optional<std::string> interface_problem(const Platform &p, const std::string &name)
{
    switch (p.interface_state(name)) {
    case IfState::Absent:
        return "there is no interface " + name;
    case IfState::Down:
        return name + " is down";
    default:
        return std::nullopt;
    }
}

// ---- Commands ---------------------------------------------------------------------------

int cmd_scan(const Options &o, const Platform &p)
{
    bool cached = false, json = false;
    std::optional<unsigned long> max_cache_age;
    unsigned long max_age = 0;
    ArgReader r(o.args);
    while (!r.done()) {
        const std::string a = r.next();
        if (a == "--cached")
            cached = true;
        else if (a == "--json")
            json = true;
        else if (auto v = r.value_of(a, "--max-cache-age"))
            max_cache_age = number_option("--max-cache-age", *v, 0, UINT_MAX);
        else if (auto v = r.value_of(a, "--max-age"))
            max_age = number_option("--max-age", *v, 0, INT_MAX);
        else
            throw UsageError("unknown argument '" + a + "'");
    }
    if (max_cache_age && !cached)
        throw UsageError("--max-cache-age applies to --cached");
    if (o.interface)
        throw UsageError("nl80211 scans always use wlan0; --interface applies to range and wext-scan");

    const std::string ifname = "wlan0";
    if (auto problem = interface_problem(p, ifname))
        return fail(*problem);
    const bool may_trigger = p.can_trigger_scan();
    if (!cached && !may_trigger)
        return fail("a live scan needs CAP_NET_ADMIN: run it as root, or read the kernel's results with --cached");

    take_messages();
    Progress progress(p.stderr_is_terminal, cached ? "reading the kernel's scan results on wlan0"
                                                   : "scanning the 2.4 GHz channels on wlan0 (up to 10 s)");
    std::unique_ptr<wlan_meas, RecordFree> m(iwss_proc_iwmm_req_passive_scan_with_live_meas(
        cached ? 1 : 0, static_cast<unsigned>(max_cache_age.value_or(10)), static_cast<int>(max_age)));
    progress.stop();
    const auto messages = take_messages();
    if (!m)
        return fail(diagnose(Job::Scan, messages).value_or("the passive scan failed: no record"));
    if (m->hdr.num_aps == 0) {
        if (auto cause = diagnose(Job::Scan, messages)) {
            if (cached && !may_trigger)
                return fail("the cached results were stale or empty, and the fresh scan that replaces them needs "
                            "CAP_NET_ADMIN (root)");
            return fail(*cause);
        }
    }
    const ScanRequest req{cached, ifname.c_str()};
    print(json ? passive_json(*m, req) : passive_table(*m, req));
    if (m->hdr.num_aps == 0)
        return fail("the scan found no AP");
    return 0;
}

// "xx:xx:xx:xx:xx:xx", hex digits of either case.
bool parse_mac(const std::string &s, uint8_t mac[6])
{
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < s.size(); i++)
        if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(std::stoul(s.substr(3 * i, 2), nullptr, 16));
    return true;
}

// The driver channel for range and wext-scan: opened, or the reason why not.
class DriverChannel {
public:
    std::optional<std::string> open(const Options &o, const Platform &p, Job job)
    {
        // A driver may serve its private requests on an interface that is
        // down, so only a missing one stops the job here.
        if (o.interface && p.interface_state(*o.interface) == IfState::Absent)
            return "there is no interface " + *o.interface;
        take_messages();
        if (korvi_iwss_wlan_init() != 0)
            return diagnose(job, take_messages()).value_or("cannot open the driver channel");
        open_ = true;
        return std::nullopt;
    }
    ~DriverChannel()
    {
        if (open_)
            korvi_iwss_wlan_close();
    }

private:
    bool open_ = false;
};

// A channel that is not open although the interface was named: the host
// configuration leaves the channel closed. A failure on an interface that
// is down says so.
std::string channel_failure(const Options &o, const Platform &p, Job job, const std::vector<LogMessage> &messages,
                            const std::string &fallback)
{
    auto cause = diagnose(job, messages);
    if (cause && o.interface && cause->find("is not open") != std::string::npos)
        return "the driver channel is not open although wifi.interface is set: the host configuration has "
               "wlan_enable_1 and wlan_enable_2 at 0";
    std::string line = cause.value_or(fallback);
    if (o.interface && p.interface_state(*o.interface) == IfState::Down)
        line += "; " + *o.interface + " is down";
    return line;
}

int cmd_range(const Options &o, const Platform &p)
{
    unsigned long tag = 1;
    bool json = false;
    std::vector<uint8_t> macs;
    std::vector<int> channels;
    ArgReader r(o.args);
    while (!r.done()) {
        const std::string a = r.next();
        if (a == "--json") {
            json = true;
            continue;
        }
        if (auto v = r.value_of(a, "--tag")) {
            tag = number_option("--tag", *v, 0, 65535);
            continue;
        }
        const size_t at = a.find('@');
        uint8_t mac[6];
        unsigned long chan = 0;
        if (at == std::string::npos || !parse_mac(a.substr(0, at), mac) ||
            !parse_number(a.substr(at + 1), 0, 65535, &chan))
            throw UsageError("'" + a + "' is not BSSID@CHANNEL, e.g. 02:00:00:00:01:00@1");
        macs.insert(macs.end(), mac, mac + 6);
        channels.push_back(static_cast<int>(chan));
    }
    if (channels.empty())
        throw UsageError("no AP given (BSSID@CHANNEL ...)");
    if (channels.size() > INNAV_MAX_BSSIDS)
        throw UsageError("at most 8 APs, not " + std::to_string(channels.size()));

    DriverChannel channel;
    if (auto problem = channel.open(o, p, Job::Range))
        return fail(*problem);
    Progress progress(p.stderr_is_terminal, "ranging " + std::to_string(channels.size()) + " AP" +
                                                (channels.size() == 1 ? "" : "s") + " (up to 2 s)");
    std::unique_ptr<rts_cts_scan_meas, RecordFree> report(
        wips_rts_cts_scan(static_cast<int>(tag), static_cast<int>(channels.size()), macs.data(), channels.data()));
    progress.stop();
    const auto messages = take_messages();
    if (!report)
        return fail(channel_failure(o, p, Job::Range, messages, "ranging failed"));
    print(json ? ranging_json(*report) : ranging_table(*report));
    return 0;
}

bool write_raw(const std::string &path, std::span<const uint8_t> data, std::string *err)
{
    FILE *f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    const int saved = errno;
    const bool closed = f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
    if (!ok || !closed) {
        *err = "cannot write " + path + ": " + std::strerror(ok ? errno : saved);
        return false;
    }
    return true;
}

int cmd_wext_scan(const Options &o, const Platform &p)
{
    bool read_only = false, json = false;
    std::optional<std::string> raw;
    ArgReader r(o.args);
    while (!r.done()) {
        const std::string a = r.next();
        if (a == "--read-only")
            read_only = true;
        else if (a == "--json")
            json = true;
        else if (auto v = r.value_of(a, "--raw"))
            raw = *v;
        else
            throw UsageError("unknown argument '" + a + "'");
    }
    if (raw && json)
        throw UsageError("--raw and --json exclude each other");
    if (raw && raw->empty())
        throw UsageError("--raw needs a file name ('-': stdout)");

    DriverChannel channel;
    if (auto problem = channel.open(o, p, Job::WextScan))
        return fail(*problem);
    std::vector<uint8_t> data(WipsGetMaxDataLength());
    uint32_t len = static_cast<uint32_t>(data.size());
    Progress progress(p.stderr_is_terminal,
                      read_only ? "reading the driver's scan data" : "wireless-extensions scan (up to 5 s)");
    const int rc = WipsPassiveScan(data.data(), &len, read_only ? 1 : 0);
    progress.stop();
    const auto messages = take_messages();
    if (rc != 0)
        return fail(channel_failure(o, p, Job::WextScan, messages,
                                    "the wireless-extensions scan failed (" + std::to_string(rc) + ")"));
    // A read-only scan returns 0 whatever happened; a failed read delivers nothing.
    if (read_only && len == 0)
        if (auto cause = diagnose(Job::WextScan, messages))
            return fail(channel_failure(o, p, Job::WextScan, messages, *cause));
    data.resize(len);
    if (raw) {
        std::string err;
        if (!write_raw(*raw, data, &err))
            return fail(err);
        if (*raw != "-")
            print("wrote " + std::to_string(len) + " bytes of scan data to " + *raw + "\n");
        return 0;
    }
    const WextScan scan = decode_wext_scan(data);
    print(json ? wext_json(scan) : wext_table(scan));
    return 0;
}

int cmd_chan(const Options &o)
{
    bool json = false;
    std::optional<unsigned long> freq;
    for (const std::string &a : o.args) {
        if (a == "--json")
            json = true;
        else if (unsigned long v = 0; !freq && parse_number(a, 1, 1000000, &v))
            freq = v;
        else
            throw UsageError("unexpected argument '" + a + "' (FREQ is a frequency in MHz)");
    }
    if (!freq)
        throw UsageError("no frequency given (FREQ in MHz)");
    const int index = GetChanIndex(static_cast<int>(*freq));
    if (index < 0)
        return fail(std::to_string(*freq) + " MHz is not in the library's channel table");
    if (json)
        print(JsonObject().add("freq_mhz", static_cast<unsigned long long>(*freq)).add("channel_index", index).str() +
              "\n");
    else
        print(std::to_string(*freq) + " MHz: channel index " + std::to_string(index) + "\n");
    return 0;
}

int cmd_version(const Options &o)
{
    if (!o.args.empty())
        throw UsageError("unexpected argument '" + o.args[0] + "'");
    std::string library = "(unknown)";
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&iwss_free_meas_result), &info) != 0 && info.dli_fname != nullptr) {
        char resolved[PATH_MAX];
        library = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    }
    print(std::string("norwix ") + NORWIX_VERSION + "\nlibnorwix: " + library + "\n");
    return 0;
}

} // namespace

// ---- The system --------------------------------------------------------------------------

namespace {

// A terminal someone watches: not a system console, whose output usually
// ends up in a log (a serial line, a virtual machine's console).
bool interactive_terminal(int fd)
{
    if (isatty(fd) != 1)
        return false;
    const char *name = ttyname(fd);
    if (name == nullptr)
        return false;
    const std::string_view n(name);
    for (const std::string_view console : {"/dev/console", "/dev/ttyS", "/dev/ttyAMA", "/dev/hvc"})
        if (n.substr(0, console.size()) == console)
            return false;
    return true;
}

} // namespace

Platform system_platform(char **argv)
{
    Platform p;
    // Set by the restart below: the stand-in has loaded the tool's configuration.
    if (const char *loaded = std::getenv("NORWIX_TOOL_CONF_LOADED"); loaded != nullptr) {
        p.conf_loaded = true;
        unsetenv("NORWIX_TOOL_CONF_LOADED");
    }
    // The host OS-API stand-in reads KORVI_CONF_FILE once, when it is loaded:
    // the settings take effect in a fresh image of this program.
    p.restart_with_conf = [argv](const std::string &lines, std::string *err) {
        std::string content;
        if (!read_named_file("KORVI_CONF_FILE", &content, err))
            return;
        const auto path = memory_file("norwix-conf", content + lines, true);
        if (!path) {
            *err = std::string("cannot make the host configuration file: ") + std::strerror(errno);
            return;
        }
        setenv("KORVI_CONF_FILE", path->c_str(), 1);
        setenv("NORWIX_TOOL_CONF_LOADED", "1", 1);
        std::fflush(nullptr);
        execv("/proc/self/exe", argv);
        *err = std::string("cannot restart with the host configuration: ") + std::strerror(errno);
    };
    p.interface_state = [](const std::string &name) {
        if (if_nametoindex(name.c_str()) == 0)
            return errno == ENODEV || errno == ENXIO ? IfState::Absent : IfState::Unknown;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return IfState::Unknown;
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        const int r = ioctl(s, SIOCGIFFLAGS, &ifr);
        close(s);
        if (r != 0)
            return IfState::Unknown;
        return (ifr.ifr_flags & IFF_UP) ? IfState::Up : IfState::Down;
    };
    p.can_trigger_scan = [] {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &hdr, data) != 0)
            return true; // unknown: the kernel decides
        return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
    };
    p.stderr_is_terminal = interactive_terminal(STDERR_FILENO);
    return p;
}

int run(int argc, char **argv, const Platform &platform)
{
    Options o;
    const CommandInfo *command = nullptr;
    try {
        o = parse_options(argc, argv);
        if (o.command == "help") {
            if (o.args.empty()) {
                print(kUsage);
                return 0;
            }
            o.command = o.args[0];
            o.args.clear();
            o.help = true;
            if (find_command(o.command) == nullptr)
                throw UsageError("unknown command '" + o.command + "'");
        }
        if (o.command.empty()) {
            if (o.help) {
                print(kUsage);
                return 0;
            }
            throw UsageError("no command given");
        }
        command = find_command(o.command);
        if (command == nullptr)
            throw UsageError("unknown command '" + o.command + "'");
        if (o.help) {
            print(command->usage);
            return 0;
        }

        // What the stand-ins read, before the library's first use.
        const std::string conf = conf_lines(o);
        if (!conf.empty() && !platform.conf_loaded) {
            std::string err;
            platform.restart_with_conf(conf, &err);
            return fail(err);
        }
        if (o.interface) {
            std::string err;
            if (!set_interface_property(*o.interface, &err))
                return fail(err);
        }
        {
            std::lock_guard<std::mutex> lock(g_out_mutex);
            // A host configuration that asks for more than errors asks to see them.
            g_show_log = o.verbose || o.log_level.has_value() || korvi_conf.log_level > 1;
        }

        if (o.command == "scan")
            return cmd_scan(o, platform);
        if (o.command == "range")
            return cmd_range(o, platform);
        if (o.command == "wext-scan")
            return cmd_wext_scan(o, platform);
        if (o.command == "chan")
            return cmd_chan(o);
        return cmd_version(o);
    } catch (const UsageError &e) {
        const std::string where = command != nullptr ? std::string(command->name) + ": " : "";
        const std::string see = command != nullptr ? "norwix " + std::string(command->name) + " --help" : "norwix --help";
        std::fprintf(stderr, "norwix: %s%s (see %s)\n", where.c_str(), e.what().c_str(), see.c_str());
        return 2;
    }
}

} // namespace norwix_tool
