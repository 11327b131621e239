// norwix: runs the library's jobs from a shell and prints what a host reads
// from its records. Built on the library's public headers only.
#include "cli.h"

#include <dlfcn.h>
#include <fcntl.h>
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
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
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
// Used when the build defines no version; cmd_version() then prints "norwix unknown".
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
// Guarded by g_out_mutex like the two flags below, since the library may log while the spinner
// thread draws. It grows with each message until take_messages() empties it.
std::vector<LogMessage> g_messages;   // since the last take_messages()
bool g_show_log = false;              // --verbose or --log-level
bool g_progress_shown = false;        // a progress line is on the terminal

// The caller holds g_out_mutex; taking it here as well would deadlock, as std::mutex is not
// recursive. "\r" returns to the first column and "\033[K" erases to the end of the line. A second
// call does nothing until loop() draws again.
void clear_progress_locked()
{
    if (g_progress_shown) {
        std::fputs("\r\033[K", stderr);
        g_progress_shown = false;
    }
}

// Hands over the kept messages and leaves the list empty. A job calls it once beforehand, to drop
// what earlier work logged, and once afterwards, so that diagnose() judges by that job's messages.
std::vector<LogMessage> take_messages()
{
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::vector<LogMessage> out;
    out.swap(g_messages);
    return out;
}

// The priority is the index: 4 gives 'I', 6 gives 'E'. sizeof counts the closing NUL, hence the -
// 1: 9 and above, like negative values, give '?'.
char prio_letter(int prio)
{
    static const char letters[] = "??VDIWEFS";
    return prio >= 0 && prio < static_cast<int>(sizeof letters - 1) ? letters[prio] : '?';
}

} // namespace

} // namespace norwix_tool

// C linkage and default visibility give the function the plain symbol name that the library refers
// to. A null tag or format counts as empty text. Formatting is done before the lock is taken, so
// other threads wait only for the storing and printing.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag,
                                                                          const char *fmt, ...)
{
    using namespace norwix_tool;
    // vsnprintf ends the text inside the buffer, after at most 1023 characters, so both the kept
    // message and the printed line are cut there.
    char text[1024]; // the device's log cuts long messages as well
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_out_mutex);
    // Kept whether or not it is shown, since diagnose() needs it to explain a failure even without
    // --verbose.
    g_messages.push_back({prio, tag ? tag : "", text});
    if (g_show_log) {
        // Without this the message would be written onto the end of the spinner's line. The
        // spinner draws itself again with its next frame.
        clear_progress_locked();
        size_t n = std::strlen(text);
        // The format below adds one newline, so those the message ends with are left out;
        // "done\n\n" would otherwise leave blank lines in the log.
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
    // Without a terminal no thread is started, and stop() then finds nothing to join. text_ is
    // filled before the thread starts because loop() reads it without a lock of its own.
    Progress(bool terminal, std::string text)
    {
        if (!terminal)
            return;
        text_ = std::move(text);
        thread_ = std::thread([this] { loop(); });
    }
    // Covers the paths that leave without calling stop(): destroying a std::thread that is still
    // joinable ends the program.
    ~Progress() { stop(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call returns at once.
    void stop()
    {
        if (!thread_.joinable())
            return;
        {
            // Setting the flag under mutex_ keeps the wake-up from falling between loop()'s test
            // of done_ and its wait. The lock is released before join(), because loop() needs the
            // mutex to wake and finish.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        // Taken after the join, when no further frame can be drawn, so the erased line stays
        // erased.
        std::lock_guard<std::mutex> lock(g_out_mutex);
        clear_progress_locked();
        std::fflush(stderr);
    }

private:
    // Runs on the spinner's thread and holds mutex_ except while it waits. It takes g_out_mutex
    // inside mutex_; stop() holds the two one after the other, so the threads cannot block each
    // other.
    void loop()
    {
        static const char frames[] = "|/-\\";
        // The steady clock keeps the elapsed time right when the system time is set during a job.
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        // Four frames in turn: i = 5 gives 5 % 4 = 1, the '/'.
        for (unsigned i = 0; !done_; i++) {
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            {
                std::lock_guard<std::mutex> out(g_out_mutex);
                std::fprintf(stderr, "\r\033[K%c %s (%.1f s)", frames[i % 4], text_.c_str(), secs);
                std::fflush(stderr);
                g_progress_shown = true;
            }
            // Waits up to 100 ms between frames but returns as soon as done_ is set, so stop()
            // does not have to sit out a frame. The condition also covers spurious wake-ups.
            cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
        }
    }

    std::string text_;
    // Declared before the mutex, the condition variable and the flag that loop() uses, so it is
    // started in the constructor's body, when these exist, and not in an initializer.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// ---- Arguments ------------------------------------------------------------------------

struct Options {
    bool help = false;
    bool version = false;
    bool verbose = false;
    // Optional, here and in the next three fields, because "not given" differs from 0: --log-level
    // 0 replaces the configured level, while no option leaves it alone.
    std::optional<unsigned long> log_level;
    std::optional<unsigned long> max_meas_per_ap;
    std::optional<unsigned long> use_private_scan;
    std::optional<std::string> interface;
    // Empty until a command is found; run() takes an empty one as "no command given" unless help
    // or the version was asked for.
    std::string command;
    std::vector<std::string> args; // the command's own
    // args from this position came after "--": operands, never options.
    size_t operands_from = SIZE_MAX;
};

// Thrown for arguments that make no sense and turned into exit status 2 by run(). It does not
// derive from std::exception, so a handler for that type would not catch it. Failures of a job go
// through fail() and give status 1.
class UsageError {
public:
    explicit UsageError(std::string what) : what_(std::move(what)) {}
    const std::string &what() const { return what_; }

private:
    std::string what_;
};

// Writes *out on success alone, so a caller's default survives a refused value. Both limits are
// part of the range.
bool parse_number(const std::string &s, unsigned long min, unsigned long max, unsigned long *out)
{
    // strtoul itself accepts a sign and turns "-1" into ULONG_MAX, which could pass a large max.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char *end = nullptr;
    // Cleared first because strtoul reports overflow through errno and leaves it untouched on
    // success.
    errno = 0;
    const unsigned long v = std::strtoul(s.c_str(), &end, 10);
    // end points at the first character not converted: for "10s" that is the 's', and for "abc" it
    // is the start, so both are refused.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// A command's arguments: options given as "--opt VALUE" or "--opt=VALUE",
// and operands, which are all that follow "--".
class ArgReader {
public:
    ArgReader(const std::vector<std::string> &args, size_t operands_from) : args_(args), operands_from_(operands_from) {}
    explicit ArgReader(const Options &o) : ArgReader(o.args, o.operands_from) {}
    bool done() const { return i_ >= args_.size(); }
    // Call it only while done() is false, as the index is not checked. It moves the position that
    // may_be_option(), and so value_of(), flag() and unknown(), look back at.
    const std::string &next() { return args_[i_++]; }
    // Whether the argument next() returned last may be an option.
    bool may_be_option() const { return i_ - 1 < operands_from_ && !args_[i_ - 1].empty() && args_[i_ - 1][0] == '-'; }
    // When the last argument is name or name=..., the option's value.
    std::optional<std::string> value_of(const std::string &arg, const char *name)
    {
        // Looks at the word next() returned last and not at arg, so arg has to be that same word.
        // After "--" a word such as "--tag" is an operand and gives no value.
        if (!may_be_option())
            return std::nullopt;
        const size_t n = std::strlen(name);
        if (arg == name) {
            if (done())
                throw UsageError(std::string(name) + " needs a value");
            // The following word is taken as it is, even with a leading dash: "--tag -1" gives
            // "-1", which number_option() then refuses. From here on may_be_option() speaks about
            // the value, so callers do not test the same option again.
            return next();
        }
        // For "--max-age=5" the name has 9 characters, arg[9] is '=' and "5" is returned. "--raw="
        // returns an empty string, which is a value and not nullopt, so callers must check for it
        // where it matters.
        if (arg.size() > n && arg.compare(0, n, name) == 0 && arg[n] == '=')
            return arg.substr(n + 1);
        return std::nullopt;
    }
    bool flag(const std::string &arg, const char *name) const { return may_be_option() && arg == name; }
    [[noreturn]] void unknown(const std::string &arg) const
    {
        // The wording follows the word's position: "--foo" is an unknown option before "--" and an
        // unexpected argument after it.
        throw UsageError((may_be_option() ? "unknown option '" : "unexpected argument '") + arg + "'");
    }

private:
    // A reference, not a copy: the vector must outlive the reader and must not change while it is
    // in use.
    const std::vector<std::string> &args_;
    // Words from this index on are operands. SIZE_MAX stands for "no such place", since every
    // index is below it.
    size_t operands_from_;
    // Index of the next word, so i_ - 1 is the last one returned. Before the first next() that
    // wraps to SIZE_MAX, which is below no operands_from_, and may_be_option() returns false
    // without indexing.
    size_t i_ = 0;
};

// Wraps parse_number() for option values: the result lies within min and max, and anything else
// leaves as a UsageError naming the option, its range and the text given.
unsigned long number_option(const char *name, const std::string &value, unsigned long min, unsigned long max)
{
    unsigned long v = 0;
    if (!parse_number(value, min, max, &v))
        throw UsageError(std::string(name) + " takes a number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + value + "'");
    return v;
}

// Keeps the name fit for the line "wifi.interface=NAME" that set_interface_property() writes: a
// newline inside it would start a second property line.
bool valid_interface_name(const std::string &name)
{
    // IFNAMSIZ is 16 and counts the closing NUL, which leaves 15 characters for the name.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // Refuses control characters, the space, DEL and bytes beyond ASCII, along with the three
        // signs named.
        if (c <= 0x20 || c >= 0x7F || c == '/' || c == '=' || c == '#')
            return false;
    }
    return true;
}

// The tool's own options, anywhere before "--"; the first other word is the
// command, the rest its arguments.
Options parse_options(int argc, char **argv)
{
    // Skips the program's name in argv[0], so argc must be at least 1.
    const std::vector<std::string> all(argv + 1, argv + argc);
    Options o;
    // "--" is looked for here, so the reader takes every argument as a possible option.
    ArgReader r(all, SIZE_MAX);
    bool operands = false;
    while (!r.done()) {
        const std::string a = r.next();
        // After "--" no word is matched against the options. The first one still becomes the
        // command if there was none before; the others are its arguments, a second "--" included.
        if (operands) {
            (o.command.empty() ? o.command : o.args.emplace_back()) = a;
            continue;
        }
        if (a == "--") {
            operands = true;
            // Remembers how many arguments came before "--": in "wext-scan --json -- x" that is 1,
            // so the command's reader treats x, at index 1, as an operand.
            o.operands_from = o.args.size();
        } else if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (auto v = r.value_of(a, "--log-level")) {
            o.log_level = number_option("--log-level", *v, 0, 4);
        } else if (auto v = r.value_of(a, "--max-meas-per-ap")) {
            o.max_meas_per_ap = number_option("--max-meas-per-ap", *v, 1, 255);
        } else if (auto v = a.size() > 2 && a.compare(0, 2, "-i") == 0 ? std::optional<std::string>(a.substr(2))
                            : a == "-i"                              ? r.value_of(a, "-i")
                                                                     : r.value_of(a, "--interface")) {
            // Covers the three spellings. "-iwlan0" gives "wlan0" by cutting two characters;
            // "-i=wlan0" gives "=wlan0", which is refused for its '='.
            if (!valid_interface_name(*v))
                throw UsageError("--interface takes an interface name of 1 to 15 characters, not '" + *v + "'");
            o.interface = *v;
        } else if (auto v = r.value_of(a, "--use-private-scan")) {
            o.use_private_scan = number_option("--use-private-scan", *v, 0, 1);
        } else if (o.command.empty()) {
            // Before the command every dash word must be an option of the tool: "norwix --json
            // scan" stops here. In "norwix scan --json" the command is already set and --json goes
            // to its arguments.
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
    // Shares the lock with the log and the spinner, so the line comes out whole. It returns 1, the
    // exit status of a failed job, so that callers can write "return fail(...)".
    std::lock_guard<std::mutex> lock(g_out_mutex);
    clear_progress_locked();
    std::fprintf(stderr, "norwix: %s\n", line.c_str());
    return 1;
}

// Writes by length, so a '%' in the text has no special meaning. The flush sends it out before
// anything that is later written to stderr.
void print(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Deleter for both record types, the scan's and the ranging report's: a record comes from the
// library and goes back through its own function. unique_ptr does not call it for a null pointer.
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
    // Cleared so that an old error is not blamed for this file; if the stream fails without
    // setting errno, the message falls back on EIO.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (in)
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Two failures count: the file did not open, or reading it broke off. An empty file is neither
    // and gives empty text.
    if (!in.is_open() || in.bad()) {
        *err = std::string("cannot read ") + variable + " " + path + ": " +
               std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    // Without it a last line "a=1" and the line added by the caller would join into
    // "a=1wifi.interface=wlan0".
    if (!text->empty() && text->back() != '\n')
        *text += '\n';
    return true;
}

// A file that lives as long as the process and needs no clean-up, named by
// its /proc path.
std::optional<std::string> memory_file(const char *name, const std::string &content)
{
    const int fd = static_cast<int>(memfd_create(name, MFD_CLOEXEC));
    if (fd < 0)
        return std::nullopt;
    size_t done = 0;
    // write() may take only part of the data, so the loop goes on from what is done. An error or a
    // write of nothing gives up and closes the descriptor.
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    // The descriptor stays open on purpose, as the path works only while it is open, and only
    // within this process. Opening the path starts reading at the beginning, although the writes
    // left this descriptor at the end.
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
    // Appended last because the later line wins: a wifi.interface in the user's file gives way to
    // the option.
    content += "wifi.interface=" + name + "\n";
    const auto path = memory_file("norwix-properties", content);
    if (!path) {
        *err = std::string("cannot make the property file: ") + std::strerror(errno);
        return false;
    }
    // Replaces the variable, so it has to follow the reading of the file it named before. run()
    // does this before the command starts, when no spinner thread exists.
    setenv("ANDROID_PROPERTY_FILE", path->c_str(), 1);
    return true;
}

// The host configuration is the record korvi_conf, which the library reads
// anew at every use: the options go into it, on top of what the stand-in
// loaded from KORVI_CONF_FILE. A file that was named but cannot be read
// stops the tool, so that its settings are never silently left out.
bool apply_host_settings(const Options &o, std::string *err)
{
    // Without one of these options the record is left untouched, and KORVI_CONF_FILE is not tested
    // either.
    if (!o.log_level && !o.max_meas_per_ap && !o.use_private_scan)
        return true;
    if (const char *path = std::getenv("KORVI_CONF_FILE"); path != nullptr && *path != '\0') {
        // Opened only to learn whether it can be read; nothing is read from it here.
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *err = std::string("cannot read KORVI_CONF_FILE ") + path + ": " + std::strerror(errno);
            return false;
        }
        close(fd);
    }
    // Tests whether the option was given, not its value, so that 0 can replace a configured
    // number. parse_options() has limited all three to ranges that fit an int32_t.
    if (o.log_level)
        korvi_conf.log_level = static_cast<int32_t>(*o.log_level);
    if (o.max_meas_per_ap)
        korvi_conf.max_meas_per_ap = static_cast<int32_t>(*o.max_meas_per_ap);
    if (o.use_private_scan)
        korvi_conf.use_private_scan = static_cast<int32_t>(*o.use_private_scan);
    return true;
}

// ---- Checks before a job ---------------------------------------------------------------

std::optional<std::string> interface_problem(const Platform &p, const std::string &name)
{
    // Only a definite answer stops the job. Up and an unknown state both give nullopt, and the
    // job's own result then decides.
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
    // Stays unset when the option is absent: the check after the loop needs to know whether it was
    // given, and the default of 10 is put in at the call.
    std::optional<unsigned long> max_cache_age;
    unsigned long max_age = 0;
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        if (r.flag(a, "--cached"))
            cached = true;
        else if (r.flag(a, "--json"))
            json = true;
        else if (auto v = r.value_of(a, "--max-cache-age"))
            max_cache_age = number_option("--max-cache-age", *v, 0, UINT_MAX);
        else if (auto v = r.value_of(a, "--max-age"))
            max_age = number_option("--max-age", *v, 0, INT_MAX);
        else
            r.unknown(a);
    }
    // Checked after the loop because --cached may come after --max-cache-age.
    if (max_cache_age && !cached)
        throw UsageError("--max-cache-age applies to --cached");
    // Refused instead of ignored, so that nobody takes the results for those of another interface.
    if (o.interface)
        throw UsageError("nl80211 scans always use wlan0; --interface applies to range and wext-scan");

    const std::string ifname = "wlan0";
    if (auto problem = interface_problem(p, ifname))
        return fail(*problem);
    // Asked once and used twice: here to stop a live scan early, and below to explain a cached
    // scan that had to fall back on a fresh one.
    const bool may_trigger = p.can_trigger_scan();
    if (!cached && !may_trigger)
        return fail("a live scan needs CAP_NET_ADMIN: run it as root, or read the kernel's results with --cached");

    take_messages();
    Progress progress(p.stderr_is_terminal, cached ? "reading the kernel's scan results on wlan0"
                                                   : "scanning the 2.4 GHz channels on wlan0 (up to 10 s)");
    // The option limits, UINT_MAX and INT_MAX, are those of the parameter types, so the casts keep
    // the values. The unique_ptr gives the record back on every return below.
    std::unique_ptr<wlan_meas, RecordFree> m(iwss_proc_iwmm_req_passive_scan_with_live_meas(
        cached ? 1 : 0, static_cast<unsigned>(max_cache_age.value_or(10)), static_cast<int>(max_age)));
    // Ends the spinner before any result or error is printed; the destructor would do so only when
    // the function returns.
    progress.stop();
    const auto messages = take_messages();
    if (!m)
        return fail(diagnose(Job::Scan, messages).value_or("the passive scan failed: no record"));
    // An empty record is a scan that found nothing, unless the library
    // logged why the scan failed.
    if (m->hdr.num_aps == 0) {
        // Without a logged cause the code goes on and prints an empty table with status 0.
        if (auto cause = diagnose(Job::Scan, messages)) {
            if (cached && !may_trigger)
                return fail("the cached results were stale or empty, and the fresh scan that replaces them needs "
                            "CAP_NET_ADMIN (root)");
            return fail(*cause);
        }
    }
    // The request keeps a pointer into ifname, which therefore has to live until the printing is
    // done. -1 stands for an unknown uptime, as it does when the clock cannot be read.
    const ScanRequest req{cached, ifname.c_str(), p.uptime_ms ? p.uptime_ms() : -1};
    print(json ? passive_json(*m, req) : passive_table(*m, req));
    return 0;
}

// "xx:xx:xx:xx:xx:xx", hex digits of either case.
bool parse_mac(const std::string &s, uint8_t mac[6])
{
    // Six pairs of digits and five colons make 17 characters. mac is written only after the whole
    // text has passed.
    if (s.size() != 17)
        return false;
    // Positions 2, 5, 8, 11 and 14 must hold colons, every other one a hex digit.
    for (size_t i = 0; i < s.size(); i++)
        if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    // Byte i starts at character 3 * i: in "02:00:00:00:01:00" byte 4 is read at 12 and gives 1.
    // The digits were checked above, so stoul finds a number each time.
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(std::stoul(s.substr(3 * i, 2), nullptr, 16));
    return true;
}

// The driver channel for range and wext-scan: opened, or the reason why not.
class DriverChannel {
public:
    // The result is the problem, not the success: nullopt means the channel is open, and text says
    // why it is not.
    std::optional<std::string> open(const Options &o, const Platform &p, Job job)
    {
        // A driver may serve its private requests on an interface that is
        // down, so only a missing one stops the job here.
        if (o.interface && p.interface_state(*o.interface) == IfState::Absent)
            return "there is no interface " + *o.interface;
        take_messages();
        if (korvi_iwss_wlan_init() != 0)
            return diagnose(job, take_messages()).value_or("cannot open the driver channel");
        // Set only after the library has opened the channel, so the destructor does not close one
        // that was never opened.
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

// A channel that is not open: without -i, the interface was never named;
// with it, the host configuration leaves the channel closed. A failure on
// an interface that is down says so.
std::string channel_failure(const Options &o, const Platform &p, Job job, const std::vector<LogMessage> &messages,
                            const std::string &fallback)
{
    auto cause = diagnose(job, messages);
    // Recognises the case by the words diagnose() uses, so the two texts have to change together.
    // This explanation replaces the cause, since it tells the user what to set.
    if (cause && cause->find("is not open") != std::string::npos)
        return o.interface ? "the driver channel is not open although wifi.interface is set: the host "
                             "configuration has wlan_enable_1 and wlan_enable_2 at 0"
                           : "the driver channel has no interface: name it with -i NAME (or wifi.interface in "
                             "ANDROID_PROPERTY_FILE)";
    std::string line = cause.value_or(fallback);
    // Added to the cause, not put in its place, e.g. "ranging failed; wlan0 is down".
    if (o.interface && p.interface_state(*o.interface) == IfState::Down)
        line += "; " + *o.interface + " is down";
    return line;
}

int cmd_range(const Options &o, const Platform &p)
{
    unsigned long tag = 1;
    bool json = false;
    // Six bytes per AP, one after the other, in the order of channels: AP k has its address at
    // macs[6 * k] and its channel at channels[k].
    std::vector<uint8_t> macs;
    std::vector<int> channels;
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        if (r.flag(a, "--json")) {
            json = true;
            continue;
        }
        if (auto v = r.value_of(a, "--tag")) {
            tag = number_option("--tag", *v, 0, 65535);
            continue;
        }
        const size_t at = a.find('@');
        uint8_t mac[6];
        // The tests run from left to right, each relying on the one before: there is an '@', a
        // full address stands before it, something follows it, and that is digits only.
        // "02:00:00:00:01:00@6" has its '@' at 17 and the channel from 18 on.
        if (at == std::string::npos || !parse_mac(a.substr(0, at), mac) || at + 1 == a.size() ||
            a.find_first_not_of("0123456789", at + 1) != std::string::npos) {
            // A dash word without '@' was most likely meant as an option and is reported as one;
            // other words get the expected form with an example.
            if (r.may_be_option() && at == std::string::npos)
                r.unknown(a);
            throw UsageError("'" + a + "' is not BSSID@CHANNEL, e.g. 02:00:00:00:01:00@1");
        }
        // The driver's response gives the channel back in one byte, and 0
        // names no channel.
        unsigned long chan = 0;
        // Only digits are left by now, so this refuses values out of range, such as 0 or 256, and
        // numbers too long to convert.
        if (!parse_number(a.substr(at + 1), 1, 255, &chan))
            throw UsageError("'" + a + "': the channel is 1 to 255 (the driver's report holds it in a byte)");
        // Steps from address to address; comparing bytes also finds a repeat written in the other
        // case of hex digits.
        for (size_t i = 0; i < macs.size(); i += 6)
            if (std::memcmp(macs.data() + i, mac, 6) == 0)
                throw UsageError("'" + a + "': " + a.substr(0, at) +
                                 " is given twice (the report has one entry per BSSID)");
        macs.insert(macs.end(), mac, mac + 6);
        channels.push_back(static_cast<int>(chan));
    }
    if (channels.empty())
        throw UsageError("no AP given (BSSID@CHANNEL ...)");
    // The text spells the limit out as 8, so it has to change together with the constant.
    if (channels.size() > INNAV_MAX_BSSIDS)
        throw UsageError("at most 8 APs, not " + std::to_string(channels.size()));

    // Declared before the spinner and the report, so it is destroyed after them: the record is
    // given back before the channel closes.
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

// Writes the bytes unchanged to the file, or to stdout for "-". Empty data counts as success and
// leaves an empty file.
bool write_raw(const std::string &path, std::span<const uint8_t> data, std::string *err)
{
    FILE *f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Kept because the flush or close below may overwrite the errno of a failed write.
    const int saved = errno;
    // Buffered data may reach the disk only here, so a full disk can show up at this step although
    // fwrite succeeded. stdout is flushed and left open for the rest of the program.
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
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        if (r.flag(a, "--read-only"))
            read_only = true;
        else if (r.flag(a, "--json"))
            json = true;
        else if (auto v = r.value_of(a, "--raw"))
            raw = *v;
        else
            r.unknown(a);
    }
    // Raw data and JSON are two forms of the same output. Both checks come before the channel is
    // opened, so a wrong call starts no scan.
    if (raw && json)
        throw UsageError("--raw and --json exclude each other");
    if (raw && raw->empty())
        throw UsageError("--raw needs a file name ('-': stdout)");

    DriverChannel channel;
    if (auto problem = channel.open(o, p, Job::WextScan))
        return fail(*problem);
    std::vector<uint8_t> data(WipsGetMaxDataLength());
    // Goes in as the size of the buffer and is read afterwards as the number of bytes delivered.
    uint32_t len = static_cast<uint32_t>(data.size());
    Progress progress(p.stderr_is_terminal,
                      read_only ? "reading the driver's scan data" : "wireless-extensions scan (up to 5 s)");
    const int rc = WipsPassiveScan(data.data(), &len, read_only ? 1 : 0);
    progress.stop();
    const auto messages = take_messages();
    if (rc != 0) {
        // Built before the permission is looked at, because the test below searches this finished
        // line for the kernel's refusal.
        const std::string line = channel_failure(o, p, Job::WextScan, messages,
                                                 "the wireless-extensions scan failed (" + std::to_string(rc) + ")");
        // Starting a scan is a wireless-extensions set request, which the
        // kernel grants only with CAP_NET_ADMIN; reading the results is not.
        if (!read_only && line.find("operation not permitted") != std::string::npos && !p.can_trigger_scan())
            return fail("starting a wireless-extensions scan needs CAP_NET_ADMIN: run it as root, or read what "
                        "the driver has with --read-only");
        return fail(line);
    }
    // A read-only scan returns 0 whatever happened; a failed read delivers nothing.
    if (read_only && len == 0)
        if (auto cause = diagnose(Job::WextScan, messages))
            return fail(channel_failure(o, p, Job::WextScan, messages, *cause));
    // Cuts off the unused rest of the buffer, so that neither the file nor the decoder gets the
    // zero bytes behind the data.
    data.resize(len);
    if (raw) {
        std::string err;
        if (!write_raw(*raw, data, &err))
            return fail(err);
        // With "-" the data itself went to stdout, and this line would end up in the middle of
        // what a reader of the pipe gets.
        if (*raw != "-")
            print("wrote " + std::to_string(len) + " bytes of scan data to " + *raw + "\n");
        return 0;
    }
    const WextScan scan = decode_wext_scan(data);
    print(json ? wext_json(scan) : wext_table(scan));
    return 0;
}

int cmd_chan(const Options &o, const Platform &)
{
    bool json = false;
    std::optional<unsigned long> freq;
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        // A dash before a digit is left to parse_number(), so "-5" is called an invalid frequency
        // and not an unknown option. A lone "-" has no second character; the 'x' put in its place
        // makes it an unknown option.
        if (r.flag(a, "--json"))
            json = true;
        else if (r.may_be_option() && !std::isdigit(static_cast<unsigned char>(a.size() > 1 ? a[1] : 'x')))
            r.unknown(a);
        else if (freq)
            r.unknown(a);
        else if (unsigned long v = 0; parse_number(a, 1, 1000000, &v))
            freq = v;
        else
            throw UsageError("invalid frequency '" + a + "': FREQ is in MHz, 1 to 1000000");
    }
    if (!freq)
        throw UsageError("no frequency given (FREQ in MHz)");
    // The frequency is at most 1000000 here and fits an int. A negative index means that it is not
    // in the table, which is a failure with status 1 and not a usage error.
    const int index = GetChanIndex(static_cast<int>(*freq));
    if (index < 0)
        return fail(std::to_string(*freq) + " MHz is not in the library's channel table");
    const int number = ieee80211_channel(static_cast<int>(*freq));
    if (json)
        print(JsonObject()
                  .add("freq_mhz", static_cast<unsigned long long>(*freq))
                  .add("channel_index", index)
                  .add("channel", number)
                  .str() +
              "\n");
    else
        print(std::to_string(*freq) + " MHz: channel index " + std::to_string(index) + " (802.11 channel " +
              std::to_string(number) + ")\n");
    return 0;
}

int cmd_version(const Options &o, const Platform &)
{
    // The command takes no arguments, so the first one found is refused.
    ArgReader r(o);
    while (!r.done()) {
        const std::string a = r.next();
        r.unknown(a);
    }
    // The shared library the tool runs with, or, in the static tool, the
    // program that holds the library's code.
    std::string library = "(unknown)";
    char resolved[PATH_MAX];
    Dl_info info{};
    // dladdr() names the file that holds a given address, here that of a library function. If the
    // name contains "libnorwix", the code comes from the shared library, and realpath() follows
    // links to the actual file. Otherwise the running program is named as the holder.
    if (dladdr(reinterpret_cast<void *>(&iwss_free_meas_result), &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "libnorwix") != nullptr)
        library = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    else if (realpath("/proc/self/exe", resolved) != nullptr)
        library = std::string("linked into ") + resolved;
    print(std::string("norwix ") + NORWIX_VERSION + "\nlibnorwix: " + library + "\n");
    return 0;
}

// Declared ahead because the table needs its address, while its body searches the table.
int cmd_help(const Options &o, const Platform &);

// ---- The commands: one row each ------------------------------------------------------------

struct Command {
    const char *name;
    // Returns the exit status. It may throw UsageError for bad arguments, which run() reports.
    int (*handler)(const Options &, const Platform &);
    const char *summary; // its line in norwix --help
    const char *usage;   // norwix COMMAND --help
    // false lets chan, version and help work even when a named settings file cannot be read.
    bool uses_library;   // the host settings and the interface property go first
};

// A new command needs its handler and one row here: the search, the list in the tool's help and
// the command's own help all read this table. The rows appear in the help in this order.
constexpr Command kCommands[] = {
    {"scan", cmd_scan, "passive scan through nl80211 on wlan0 (live, or --cached)",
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
     "                       trigger, 0 to 2147483647 (default 0: keep all). The\n"
     "                       library counts from the trigger, not from now: a cached\n"
     "                       scan long after its trigger keeps APs older than SEC.\n"
     "  --json               {\"header\":{...},\"aps\":[{...},...]}\n"
     "\n"
     "A fresh scan needs CAP_NET_ADMIN (root); --cached does not while the results\n"
     "are fresh. One line per AP: index, BSSID, the library's channel index (IDX)\n"
     "and the 802.11 channel number (CH) of the frequency (MHz), RSSI (dBm, in\n"
     "half-dB steps), age (ms; '-': unknown), security (wpa|open: RSN or WPA\n"
     "element, or no Privacy bit; wep: Privacy without either), MSAP element, SSID\n"
     "(escaped as iw does: \\xNN for bytes outside printable ASCII, a backslash, a\n"
     "leading or trailing space).\n"
     "\n"
     "An age is the kernel's last-seen time, or what an AP's age element says; the\n"
     "record does not tell which. An age older than the machine's uptime can only\n"
     "be an age element's and is marked '*'; younger ones cannot be told apart.\n"
     "A scan that finds no AP exits 0 with an empty table.\n",
     true},
    {"range", cmd_range, "RTS/CTS ranging on up to 8 APs through the driver channel",
     "usage: norwix range BSSID@CHANNEL... [--tag N] [--json]\n"
     "\n"
     "RTS/CTS ranging on 1 to 8 APs through the driver channel of wifi.interface\n"
     "(-i NAME), e.g. norwix -i wlan0 range 02:00:00:00:01:00@1 02:00:00:00:02:00@6\n"
     "CHANNEL is the AP's channel as the driver takes it, 1 to 255 (the driver's\n"
     "report holds it in a byte); each BSSID at most once.\n"
     "\n"
     "  --tag N  the request's tag, 0 to 65535 (default 1)\n"
     "  --json   {\"header\":{...},\"aps\":[{...,\"meas\":[{...},...]},...]}\n"
     "\n"
     "One line per AP and measurement: BSSID, channel, measurement index, RSSI (dBm),\n"
     "round-trip time (ns), the distance it implies at the speed of light (m), time\n"
     "stamp (UTC). The driver must serve the private ranging ioctls.\n",
     true},
    {"wext-scan", cmd_wext_scan, "wireless-extensions passive scan through the driver channel",
     "usage: norwix wext-scan [--read-only] [--raw FILE | --json]\n"
     "\n"
     "Wireless-extensions passive scan through the driver channel of wifi.interface\n"
     "(-i NAME): starts a scan (SIOCSIWSCAN, or the driver's combined-scan command\n"
     "with --use-private-scan 1), waits for its end and reads the scan data. The\n"
     "tool decodes it: per cell BSSID, frequency (MHz), 802.11 channel, level,\n"
     "encryption, ESSID (escaped as in scan) and the information elements\n"
     "(identifiers; vendor elements with their OUI).\n"
     "\n"
     "  --read-only  start no scan: read what the driver holds\n"
     "  --raw FILE   write the scan data as it came to FILE ('-': stdout) instead\n"
     "  --json       {\"header\":{...},\"cells\":[{...},...]}\n"
     "\n"
     "Starting a scan needs CAP_NET_ADMIN (root); --read-only does not.\n",
     true},
    {"chan", cmd_chan, "the channel index of a frequency, and its 802.11 channel",
     "usage: norwix chan FREQ [--json]\n"
     "\n"
     "The channel index of FREQ (MHz) in the library's frequency table, which the\n"
     "scan record carries, and the 802.11 channel number of FREQ. In the 2.4 GHz\n"
     "band the two are equal; in the 5 GHz band the index is the table position\n"
     "(5180 MHz is index 30, channel 36).\n",
     false},
    {"version", cmd_version, "the tool's version and the library it runs with",
     "usage: norwix version (or norwix --version, norwix -V)\n"
     "\n"
     "The tool's version and the libnorwix it runs with: the shared library's\n"
     "file, or \"linked into PATH\" when the tool holds the library's code.\n",
     false},
    {"help", cmd_help, "this text, or a command's: norwix help COMMAND, norwix COMMAND --help",
     "usage: norwix help [COMMAND]\n"
     "\n"
     "The tool's help, or a command's (the same as norwix COMMAND --help).\n",
     false},
};

// Matches the full name only. The pointer leads into the static table and stays valid, so run()
// can still use it when it reports an error; nullptr means there is no such command.
const Command *find_command(const std::string &name)
{
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string tool_usage()
{
    std::string out = "usage: norwix [OPTIONS] COMMAND [ARGS]\n"
                      "\n"
                      "A host of libnorwix on the bench: runs the library's jobs and prints its records.\n"
                      "\n"
                      "Commands:\n";
    for (const Command &c : kCommands) {
        std::string name = c.name;
        // Pads the name to 12 columns: "scan" gets 8 spaces, "wext-scan" 3. A name longer than 12
        // characters would be cut, and one of exactly 12 would touch its summary.
        name.resize(12, ' ');
        out += "  " + name + c.summary + "\n";
    }
    // Written by hand, unlike the command list above, so the ranges given here have to follow
    // those in parse_options().
    out += "\n"
           "Options, before or after the command (\"--\" ends them), set what the library\n"
           "reads, before its first use:\n"
           "  -i, --interface NAME      system property wifi.interface: the interface of the\n"
           "                            driver channel (range, wext-scan); also -iNAME\n"
           "      --log-level N         log_level of the host configuration, 0 to 4, and\n"
           "                            show the library's messages on stderr\n"
           "      --max-meas-per-ap N   max_meas_per_ap, measurements per AP in ranging,\n"
           "                            1 to 255 (stand-in default 5)\n"
           "      --use-private-scan N  use_private_scan, 1: wext-scan starts with the\n"
           "                            driver's combined-scan command (stand-in default 0)\n"
           "  -v, --verbose             show the library's messages on stderr (so does a\n"
           "                            host configuration with log_level above 1)\n"
           "  -h, --help                this text\n"
           "  -V, --version             the tool's version (norwix version)\n"
           "\n"
           "The settings go on top of what ANDROID_PROPERTY_FILE and KORVI_CONF_FILE name;\n"
           "those files are not changed.\n"
           "\n"
           "Exit status: 0 done (a scan that found no AP included), 1 failed (one line on\n"
           "stderr says why), 2 bad arguments.\n";
    return out;
}

int cmd_help(const Options &o, const Platform &)
{
    // Without a name it prints the general help. An unknown name is bad input and gives status 2
    // through UsageError, and so does a second word.
    if (o.args.empty()) {
        print(tool_usage());
        return 0;
    }
    const Command *c = find_command(o.args[0]);
    if (c == nullptr)
        throw UsageError("unknown command '" + o.args[0] + "'");
    if (o.args.size() > 1)
        throw UsageError("unexpected argument '" + o.args[1] + "'");
    print(c->usage);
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
    // A terminal whose name cannot be found counts as not watched, so no spinner is drawn there.
    if (name == nullptr)
        return false;
    const std::string_view n(name);
    // Compares beginnings, so "/dev/ttyS" also covers "/dev/ttyS0", while "/dev/pts/0" matches
    // none and passes. substr() stops at the end of a shorter name.
    for (const std::string_view console : {"/dev/console", "/dev/ttyS", "/dev/ttyAMA", "/dev/hvc"})
        if (n.substr(0, console.size()) == console)
            return false;
    return true;
}

} // namespace

// Fills in the real system's answers. The commands ask through this object for interfaces, scan
// rights and uptime, so another Platform given to run() changes what they see.
Platform system_platform()
{
    Platform p;
    p.interface_state = [](const std::string &name) {
        // 0 means failure, and only these two errors say that the interface does not exist. Others
        // give Unknown, which does not stop a job.
        if (if_nametoindex(name.c_str()) == 0)
            return errno == ENODEV || errno == ENXIO ? IfState::Absent : IfState::Unknown;
        // The ioctl needs some socket to be called on; nothing is sent through it.
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return IfState::Unknown;
        ifreq ifr{};
        // ifr starts zeroed and at most 15 characters are copied, so the name stays closed by a
        // NUL.
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        const int r = ioctl(s, SIOCGIFFLAGS, &ifr);
        // Closed before the result is looked at, so that both ways out release it.
        close(s);
        if (r != 0)
            return IfState::Unknown;
        // IFF_UP says that the interface was switched on, not that it has a connection.
        return (ifr.ifr_flags & IFF_UP) ? IfState::Up : IfState::Down;
    };
    p.can_trigger_scan = [] {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface spreads the capability bits over two 32-bit words, so the
        // kernel fills an array and not a single struct.
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &hdr, data) != 0)
            return true; // unknown: the kernel decides
        // Picks the word and the bit: CAP_NET_ADMIN is 12, so word 0 and bit 12. The effective set
        // is the one the kernel checks.
        return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
    };
    p.uptime_ms = [] {
        // CLOCK_BOOTTIME also counts the time the machine was suspended, which CLOCK_MONOTONIC
        // leaves out.
        timespec ts{};
        if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
            return -1LL;
        // Widened before multiplying, so that a 32-bit tv_sec does not overflow. 5 s and 250000000
        // ns give 5250.
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    p.stderr_is_terminal = interactive_terminal(STDERR_FILENO);
    return p;
}

// Takes a command line from parsing to its exit status: find the command, answer help, apply the
// settings, then call the handler. Every UsageError on the way ends in the catch below.
int run(int argc, char **argv, const Platform &platform)
{
    // Declared outside the try block so that the catch can name the command; it is still null when
    // the error came before the command was found.
    const Command *command = nullptr;
    try {
        Options o = parse_options(argc, argv);
        // -V replaces whatever command was given and drops its arguments, which cmd_version()
        // would refuse. --help wins over it.
        if (o.version && !o.help)
            o.command = "version", o.args.clear();
        if (o.command.empty()) {
            if (o.help) {
                print(tool_usage());
                return 0;
            }
            throw UsageError("no command given");
        }
        command = find_command(o.command);
        if (command == nullptr)
            throw UsageError("unknown command '" + o.command + "'");
        // Comes before the settings, so a command's help appears even when a named file cannot be
        // read. The command's arguments are not checked in this case.
        if (o.help) {
            print(command->usage);
            return 0;
        }
        // Both settings must be in place before the handler makes the first library call.
        if (command->uses_library) {
            std::string err;
            if (!apply_host_settings(o, &err))
                return fail(err);
            if (o.interface && !set_interface_property(*o.interface, &err))
                return fail(err);
        }
        {
            // Follows the host settings, so korvi_conf.log_level already holds a level given as an
            // option. --log-level shows the messages even at 0, because it counts as given.
            std::lock_guard<std::mutex> lock(g_out_mutex);
            // A host configuration that asks for more than errors asks to see them.
            g_show_log = o.verbose || o.log_level.has_value() || korvi_conf.log_level > 1;
        }
        return command->handler(o, platform);
    } catch (const UsageError &e) {
        // Errors of the help command point to the general help. Others name their command: "norwix
        // chan" alone prints "norwix: chan: no frequency given (FREQ in MHz) (see norwix chan
        // --help)".
        const bool help = command != nullptr && std::string_view(command->name) == "help";
        const std::string where = command != nullptr && !help ? std::string(command->name) + ": " : "";
        const std::string see =
            command != nullptr && !help ? "norwix " + std::string(command->name) + " --help" : "norwix --help";
        // Written without clearing a progress line: the handlers throw UsageError before they
        // start a spinner.
        std::fprintf(stderr, "norwix: %s%s (see %s)\n", where.c_str(), e.what().c_str(), see.c_str());
        return 2;
    }
}

} // namespace norwix_tool
