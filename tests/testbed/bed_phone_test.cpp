// Passive scans on a phone's radio, run inside the test-bed guest by
// phone.sh on the phone set (testbed/aps/phone, one more station radio):
// wlan0 associated with norwix-home by wpa_supplicant, which runs P2P
// discovery on the P2P device it added to wlan0's radio; a second station
// on that radio scanning in a loop; other stations scanning all the time on
// radios of their own; another process triggering scans on wlan0 now and
// then; and `iw event -t` writing the kernel's scan events to
// $NORWIX_IW_EVENTS.
//
// The kernel runs one scan per radio: while the P2P device or the second
// station scans, wlan0's trigger is refused, and the library waits for
// that scan's end and triggers again (and every half second meanwhile).
// Every request is held against the kernel's own account of the radio's
// scans: each trigger after the first follows a scan end on wlan0's radio
// at once or the one before by half a second, and the request returns on
// the first scan end of wlan0 after its last trigger, neither on another
// interface's scan end before it nor a time-out after it, with every
// 2.4 GHz BSS that iw then lists, and the associated AP at age -1.
// Requests run right after boot, from a process with more than 1024
// descriptors, from a process that takes a signal every 3 ms, and on a
// wlan0 taken down.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "iw_text.h"
#include "korvi_os_api.h"
#include "log_capture.h"
#include "norwix.h"
#include "wipsFuncs.h"
#include <cutils/properties.h>
#include "record_text.h"

// An fd_set holds descriptors below FD_SETSIZE (1024) only. A fortified C
// library (a phone's, or glibc's with _FORTIFY_SOURCE) stops the process at
// an FD_SET beyond it; this build's glibc writes past the set, and select()
// then reads past it, which may go unnoticed. So that a request among many
// descriptors fails here as it would there, this program's select(), which
// the library's calls reach before the C library's, stops the process too.
extern "C" int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout)
{
    if (nfds > FD_SETSIZE) {
        std::fprintf(stderr, "select(): descriptor %d is not below FD_SETSIZE (%d)\n", nfds - 1, FD_SETSIZE);
        std::abort();
    }
    using Select = int (*)(int, fd_set *, fd_set *, fd_set *, timeval *);
    static const auto next = reinterpret_cast<Select>(dlsym(RTLD_NEXT, "select"));
    return next(nfds, readfds, writefds, exceptfds, timeout);
}

namespace {

using testbed::IwBss;

// The library's wait for a scan's end. A live request lasts about one scan
// of wlan0, which the kernel's events time: a second or two, at times more
// on an emulated CPU.
constexpr double kTimeOutSec = 10;
// On a down wlan0 no scan can start or go on: the request ends at once.
constexpr double kDownLimitSec = 1;
// Between the scan end the library waits for and its "Got Done" there is
// only the reception of the event; a request that returns later than this
// after wlan0's scan end waited for something else.
constexpr double kPromptSec = 1;
// While the radio scans for another device, the library tries its trigger
// again this often.
constexpr double kBusyRetrySec = 0.5;
// iw stamps an event when it reads it, the library when it has read it; iw
// runs at real-time priority (phone.sh) and is at most this late.
constexpr double kStampSlackSec = 0.1;
// The library's overall limit for a scan's end, whatever it waits for.
constexpr double kScanLimitSec = 15;
// The descriptors a request runs among in the process that has many.
constexpr int kManyFds = 1100;

double wall_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double uptime_sec()
{
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    return up;
}

void sleep_sec(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// ---- the kernel's scan events ---------------------------------------------------------

struct ScanEvent {
    double at;          // iw's time stamp (wall clock)
    std::string ifname; // "wdev 0x2" for a device without an interface
    int phy;
    bool aborted;       // an end: finished or aborted
    bool started;       // a start, not an end
};

// "1798125186.546648: wlan0 (phy #0): scan started", "...: scan finished:
// 2412 ...", "... scan aborted!", and a P2P device's "...: wdev 0x2 (phy
// #0): scan finished: ...", in the order iw wrote them.
std::vector<ScanEvent> scan_events()
{
    const char *path = std::getenv("NORWIX_IW_EVENTS");
    std::vector<ScanEvent> out;
    std::ifstream f(path ? path : "/tmp/iw-events.log");
    for (std::string line; std::getline(f, line);) {
        double at = 0;
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%lf: %n", &at, &name_at) != 1 || name_at == 0)
            continue;
        const size_t phy_at = line.find(" (phy #", static_cast<size_t>(name_at));
        if (phy_at == std::string::npos)
            continue;
        int phy = 0;
        char what[16] = "";
        if (std::sscanf(line.c_str() + phy_at, " (phy #%d): scan %15s", &phy, what) != 2)
            continue;
        const std::string w = what;
        if (w.starts_with("finished") || w.starts_with("aborted") || w.starts_with("started"))
            out.push_back({at, line.substr(static_cast<size_t>(name_at), phy_at - static_cast<size_t>(name_at)), phy,
                           w.starts_with("aborted"), w.starts_with("started")});
    }
    return out;
}

// The ends only.
std::vector<ScanEvent> scan_ends()
{
    std::vector<ScanEvent> ends = scan_events();
    std::erase_if(ends, [](const ScanEvent &e) { return e.started; });
    return ends;
}

// Whether the kernel started a scan of wlan0 between a and b.
bool wlan0_scan_started(double a, double b)
{
    for (const ScanEvent &e : scan_events())
        if (e.started && e.ifname == "wlan0" && e.at >= a && e.at <= b)
            return true;
    return false;
}

// Whether a device of radio phy started a scan by t whose end iw has not
// written yet: the scan may have taught the kernel a BSS already. With
// stations_only, the P2P device's scans do not count.
bool radio_scan_unended(int phy, double t, bool stations_only = false)
{
    std::vector<std::string> scanning;
    for (const ScanEvent &e : scan_events()) {
        if (e.phy != phy || e.at > t || (stations_only && e.ifname.starts_with("wdev ")))
            continue;
        if (e.started)
            scanning.push_back(e.ifname);
        else
            std::erase(scanning, e.ifname);
    }
    return !scanning.empty();
}

// Whether wlan0 had a scan running at t: started by then, its end after it.
bool wlan0_scan_unended_at(double t)
{
    bool running = false;
    for (const ScanEvent &e : scan_events())
        if (e.ifname == "wlan0" && e.at <= t)
            running = e.started;
    return running;
}

// The number of wlan0's radio (iw's "phy #N").
int wlan0_phy()
{
    int phy = -1;
    std::ifstream("/sys/class/net/wlan0/phy80211/index") >> phy;
    return phy;
}

// wlan0's first scan end at or after t; waits for it (the scan may still
// run when the request has returned before its end).
std::optional<ScanEvent> wlan0_end_after(double t, double wait_sec)
{
    const double until = wall_now() + wait_sec;
    for (;;) {
        for (const ScanEvent &e : scan_ends())
            if (e.ifname == "wlan0" && e.at >= t)
                return e;
        if (wall_now() > until)
            return std::nullopt;
        sleep_sec(0.1);
    }
}

// Every scan end (any interface) between a and b, for the failure message.
std::string ends_between(double a, double b)
{
    std::string s;
    char line[96];
    for (const ScanEvent &e : scan_ends()) {
        if (e.at < a || e.at > b)
            continue;
        std::snprintf(line, sizeof line, "  %.6f %s (phy #%d) %s\n", e.at, e.ifname.c_str(), e.phy,
                      e.aborted ? "aborted" : "finished");
        s += line;
    }
    return s.empty() ? "  (none)\n" : s;
}

// The scan events of wlan0's radio between a and b as iw wrote them (its
// P2P device's listen periods left out), for the failure message.
std::string radio_events_between(double a, double b)
{
    const char *path = std::getenv("NORWIX_IW_EVENTS");
    std::ifstream f(path ? path : "/tmp/iw-events.log");
    const std::string phy = "(phy #" + std::to_string(wlan0_phy()) + ")";
    std::string s;
    for (std::string line; std::getline(f, line);) {
        const double at = std::atof(line.c_str());
        if (at >= a && at <= b && line.find(phy) != std::string::npos && line.find("remain on") == std::string::npos)
            s += "  " + line.substr(0, 120) + "\n";
    }
    return s.empty() ? "  (none)\n" : s;
}

// ---- what iw says of wlan0 ------------------------------------------------------------

struct Dump {
    double before = 0, after = 0; // iw ran in between
    std::vector<IwBss> bss;       // 2.4 GHz only, in the kernel's order
    const IwBss *find(const std::string &bssid) const
    {
        for (const IwBss &b : bss)
            if (b.bssid == bssid)
                return &b;
        return nullptr;
    }
};

Dump scan_dump()
{
    Dump d;
    d.before = wall_now();
    const std::string text = testbed::run("timeout 30 iw dev wlan0 scan dump 2>&1");
    d.after = wall_now();
    for (const IwBss &b : testbed::parse_iw_dump(text))
        if (b.freq > 0 && b.freq <= 2498)
            d.bss.push_back(b);
    return d;
}

// The BSSID wlan0 is associated with, or "".
std::string linked()
{
    const std::string text = testbed::run("iw dev wlan0 link 2>&1");
    const size_t at = text.find("Connected to ");
    return at == std::string::npos ? "" : text.substr(at + 13, 17);
}

bool wait_linked(double sec)
{
    const double until = wall_now() + sec;
    while (linked().empty()) {
        if (wall_now() > until)
            return false;
        sleep_sec(0.5);
    }
    return true;
}

// ---- requests ---------------------------------------------------------------------------

struct Kind {
    const char *what;
    int cached;
    unsigned max_cache_age_sec;
    int max_meas_age_sec;
};

// What a phone's positioning asks for; each one scans. A stale cached
// result (limit 0) is dumped, then scanned again.
constexpr Kind kKinds[] = {
    {"live", 0, 0, 0},
    {"live, sightings of the last 5 s", 0, 0, 5},
    {"cached but stale", 1, 0, 0},
};

// A request as it went: plain bytes, so that a child process can send it.
struct Outcome {
    static constexpr int kTriggersKept = 32;
    double start = 0, end = 0; // wall clock around the call
    int triggers = 0;          // "Sending NL message Trigger Scan@" lines
    double trigger = -1;       // the last of them
    double trigger_at[kTriggersKept] = {}; // the first ones
    double done = -1;          // "Got Done. Send dump@"
    int signals = 0;           // signals the requesting process took during the call
    int highest_fd = -1;       // of the descriptors opened before the request
    int child_status = 0;      // wait status of a child that did not exit 0
    bool has_record = false;
    wlan_meas rec{};            // a copy: its pointers still point into the original
    uint64_t rec_address = 0;   // of the original

    // The copy with its pointers moved along, as record_text shows them.
    wlan_meas record() const
    {
        wlan_meas r = rec;
        auto moved = [&](auto *p) {
            using T = std::remove_reference_t<decltype(*p)>;
            const uint64_t a = reinterpret_cast<uint64_t>(p);
            return a < rec_address || a >= rec_address + sizeof r
                       ? p
                       : reinterpret_cast<T *>(reinterpret_cast<char *>(&r) + (a - rec_address));
        };
        r.hdr.aps = moved(r.hdr.aps);
        for (wlan_meas_ap &a : r.ap)
            a.meas = moved(a.meas);
        return r;
    }

    // When it returned: the library logs "Got Done" on getting the scan's end.
    double returned() const { return done >= 0 ? done : end; }
    // When its wait began: its last trigger.
    double waited_from() const { return trigger >= 0 ? trigger : start; }
};

double logged_time(const std::string &text, const char *format)
{
    int sec = 0, usec = 0;
    if (std::sscanf(text.c_str(), format, &sec, &usec) != 2)
        return -1;
    return sec + usec / 1e6;
}

Outcome request(const Kind &k, const std::function<void()> &on_trigger = {})
{
    testing_support::LogCapture log;
    if (on_trigger)
        log.on_log = [&on_trigger](const testing_support::LogLine &l) {
            if (l.text.starts_with("Sending NL message Trigger Scan@"))
                on_trigger();
        };
    Outcome o;
    // The trigger lines of every try: those after the first are details.
    const int level = korvi_conf.log_level;
    korvi_conf.log_level = 4;
    o.start = wall_now();
    wlan_meas *r = iwss_proc_iwmm_req_passive_scan_with_live_meas(k.cached, k.max_cache_age_sec, k.max_meas_age_sec);
    o.end = wall_now();
    korvi_conf.log_level = level;
    log.on_log = nullptr;
    for (const testing_support::LogLine &l : log.lines()) {
        if (l.tag != "OSAL")
            continue;
        if (double t = logged_time(l.text, "Sending NL message Trigger Scan@ %d(s).%d(us)"); t >= 0) {
            if (o.triggers < Outcome::kTriggersKept)
                o.trigger_at[o.triggers] = t;
            o.triggers++;
            o.trigger = t;
        } else if (double d = logged_time(l.text, "Got Done. Send dump@ %d(s).%d(us)"); d >= 0) {
            o.done = d;
        }
    }
    if (r != nullptr) {
        o.has_record = true;
        std::memcpy(&o.rec, r, sizeof o.rec);
        o.rec_address = reinterpret_cast<uint64_t>(r);
        iwss_free_meas_result(r);
    }
    return o;
}

// The processes a request is made from, besides the test's own.
enum class Child {
    ManyFds, // raises its descriptor limit and opens kManyFds descriptors first,
             // so that the library's sockets lie above 1024 (FD_SETSIZE)
    Signals, // takes SIGALRM every 3 ms (a profiler's timer), its handler
             // installed without SA_RESTART, so that waits are interrupted
};

std::atomic<int> alarms{0};
void on_alarm(int) { alarms++; }

// The request made by a child process of the kind given. A child that dies
// or hangs says so in child_status.
Outcome request_in_child(const Kind &k, Child kind)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return Outcome{.child_status = -1};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        int highest = -1;
        if (kind == Child::ManyFds) {
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 4096);
            lim.rlim_max = std::max<rlim_t>(lim.rlim_max, lim.rlim_cur);
            setrlimit(RLIMIT_NOFILE, &lim);
            for (int i = 0; i < kManyFds; i++)
                highest = std::max(highest, open("/dev/null", O_RDONLY));
        }
        const itimerval every_3ms{{0, 3000}, {0, 3000}};
        if (kind == Child::Signals) {
            struct sigaction sa{};
            sa.sa_handler = on_alarm;
            sa.sa_flags = 0; // no SA_RESTART
            sigaction(SIGALRM, &sa, nullptr);
            setitimer(ITIMER_REAL, &every_3ms, nullptr);
        }
        Outcome o = request(k);
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        o.highest_fd = highest;
        o.signals = alarms;
        const char *p = reinterpret_cast<const char *>(&o);
        for (size_t n = 0; n < sizeof o;) {
            const ssize_t w = write(pipe_fds[1], p + n, sizeof o - n);
            if (w <= 0)
                _exit(3);
            n += static_cast<size_t>(w);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    Outcome o;
    o.start = wall_now();
    Outcome sent;
    char *p = reinterpret_cast<char *>(&sent);
    size_t got = 0;
    // Far beyond a request's time-outs: only a child stuck for good meets it.
    const double until = o.start + 6 * kTimeOutSec;
    while (pid > 0 && got < sizeof sent && wall_now() < until) {
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0)
            continue;
        const ssize_t r = read(pipe_fds[0], p + got, sizeof sent - got);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    close(pipe_fds[0]);
    if (got == sizeof sent)
        o = sent;
    else
        o.end = wall_now();
    int status = -1;
    if (pid > 0) {
        if (got < sizeof sent && waitpid(pid, &status, WNOHANG) == 0)
            kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    o.child_status = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : status;
    return o;
}

std::string child_text(int status)
{
    if (status == -1)
        return "could not be started";
    if (WIFSIGNALED(status))
        return "died of signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    return "stopped (status " + std::to_string(status) + ")";
}

// ---- figures ----------------------------------------------------------------------------

struct Figures {
    int live = 0;           // live requests on an up wlan0
    int own_end = 0;        // of them, those that returned on wlan0's own scan end
    int associated = 0;     // of them, those made while wlan0 stayed associated
    int busy = 0;           // of them, those that triggered again (the radio was scanning)
    int retriggers = 0;     // the triggers after the first, in all
    int signalled = 0;      // of them, those made by a process taking signals
    int signals = 0;        // the signals it took during them
    double longest_ms = 0;
    int down = 0;           // requests on a down wlan0
    double longest_down_ms = 0;
    int overlong = 0;       // live requests whose wlan0 scan outlasted the library's limit
    int aborted_at_limit = 0; // of them, those whose scan the request aborted as it gave up
    int aged = 0;           // APs with an age in live requests' records that iw listed after them
    int seen_before = 0;    // of them, those last seen more than kPromptSec before their request began
    int most_seen_before = 0; // in one request
    double oldest_before_ms = 0; // the largest age of those
} figures;

class PrintFigures : public ::testing::Environment {
  public:
    void TearDown() override
    {
        std::printf("figures: live requests %d, ended on wlan0's own scan end %d, longest %.0f ms "
                    "(associated during %d)\n",
                    figures.live, figures.own_end, figures.longest_ms, figures.associated);
        std::printf("figures: requests that triggered again %d, triggers again %d; "
                    "requests from a process taking signals %d, signals during them %d\n",
                    figures.busy, figures.retriggers, figures.signalled, figures.signals);
        std::printf("figures: requests on a down wlan0 %d, longest %.0f ms\n", figures.down, figures.longest_down_ms);
        std::printf("figures: requests whose scan of wlan0 the kernel had not ended at the library's limit %d, "
                    "aborted by the request %d\n",
                    figures.overlong, figures.aborted_at_limit);
        std::printf("figures: APs with an age that iw listed around the request %d, of them last seen more "
                    "than 1 s before it began %d (at most %d in one request, the oldest %.0f ms)\n",
                    figures.aged, figures.seen_before, figures.most_seen_before, figures.oldest_before_ms);
    }
};
[[maybe_unused]] ::testing::Environment *const print_figures =
    ::testing::AddGlobalTestEnvironment(new PrintFigures);

// ---- the checks -------------------------------------------------------------------------

std::string request_line(const char *what, const Outcome &o)
{
    char b[256];
    std::snprintf(b, sizeof b, "%s: took %.0f ms, %d trigger(s), last %.6f, done %.6f, %d APs", what,
                  (o.end - o.start) * 1000, o.triggers, o.trigger, o.done, o.has_record ? o.rec.hdr.num_aps : -1);
    return b;
}

// ---- ages ------------------------------------------------------------------------------

// Slack for the kernel's ages, which count in jiffies (4 ms at 250 Hz), and
// for the milliseconds that iw and the record round them to.
constexpr double kAgeSlackSec = 0.02;

// Since when (wall clock) iw has shown each BSS with its present TSF, by the
// dumps after the requests: the library takes a sighting with the BSSID, TSF
// and age of one in its previous scan for that one, and counts its age from
// when it first recorded it (the kernel keeps the TSF of a probe response
// that a later passive scan does not renew, and right after a scan ages are
// small and alike).
std::map<std::string, std::pair<uint64_t, double>> tsf_since;

// The age of each AP in the record is the kernel's own last-seen at the
// library's dump, as iw's dumps around the request bound it: the sighting
// it reports (the dump's time less the age) lies between the kernel's last
// one before the request and its last one after. A passive scan may miss an
// AP's beacon (an emulated CPU on a loaded machine misses whole channels,
// so that most of the APs were last seen before the request): then the
// kernel keeps its older entry, and so does the record, honestly. When no
// other scan of the radio ran after the library's dump (other_scan_after),
// the kernel's sightings after the request are all from before the dump,
// and the dump has them, give or take the kernel's last touch of each
// entry at the scan's end, which may follow the end's event: a record read
// before the request's own scan (one served by someone else's scan) has
// all or most APs older than the kernel has them then.
void expect_kernel_ages(const Outcome &o, const wlan_meas &r, const Dump &pre, const Dump &post,
                        bool other_scan_after)
{
    // The library dumps after "Got Done" and has returned by the end.
    const double dump_lo = o.done >= 0 ? o.done : o.start, dump_hi = o.end;
    int aged = 0, old = 0;
    std::string old_text;
    for (unsigned i = 0; i < r.hdr.num_aps && i < NUM_MAX_BSSIDS; i++) {
        const std::string bssid = testbed::mac_text(r.ap[i].bssid);
        const IwBss *before = pre.find(bssid), *after = post.find(bssid);
        if (r.sample[i].age < 0 || after == nullptr || after->seen_ms_ago < 0)
            continue;
        SCOPED_TRACE(bssid + " at age " + std::to_string(r.sample[i].age) + " ms, iw's ages before and after " +
                     (before ? std::to_string(before->seen_ms_ago) : "(not listed)") + " and " +
                     std::to_string(after->seen_ms_ago) + " ms");
        const double age = r.sample[i].age / 1000.0;
        // The kernel's last sighting after the request, between iw's start and end.
        const double after_lo = post.before - after->seen_ms_ago / 1000.0;
        const double after_hi = post.after - after->seen_ms_ago / 1000.0;
        EXPECT_LE(dump_lo - age, after_hi + kAgeSlackSec) << "a sighting after the kernel's last one";
        // Not earlier than the kernel's last sighting before the request,
        // nor than one after it that the kernel had before the dump; the
        // library may count from a scan that had the same TSF, though.
        std::optional<double> earliest;
        if (before != nullptr && before->seen_ms_ago >= 0)
            earliest = pre.before - before->seen_ms_ago / 1000.0;
        if (after_hi < dump_lo)
            earliest = std::max(earliest.value_or(after_lo), after_lo);
        else if (!other_scan_after)
            earliest = std::max(earliest.value_or(after_lo - kPromptSec), after_lo - kPromptSec);
        const auto kept = tsf_since.find(bssid);
        if (earliest && kept != tsf_since.end() && kept->second.first == after->tsf)
            *earliest -= dump_hi - kept->second.second;
        if (earliest) {
            EXPECT_GE(dump_hi - age, *earliest - kAgeSlackSec) << "a sighting before the kernel's last one";
        }
        aged++;
        if (dump_hi - age < o.start - kPromptSec) {
            old++;
            figures.oldest_before_ms = std::max(figures.oldest_before_ms, age * 1000);
            old_text += " " + bssid + " (" + std::to_string(r.sample[i].age) + " ms)";
        }
    }
    for (const IwBss &b : post.bss) {
        auto it = tsf_since.find(b.bssid);
        if (it == tsf_since.end() || it->second.first != b.tsf)
            tsf_since[b.bssid] = {b.tsf, o.start};
    }
    figures.aged += aged;
    figures.seen_before += old;
    figures.most_seen_before = std::max(figures.most_seen_before, old);
    if (old > 0)
        std::printf("last seen more than 1 s before the request began, by their ages: %d of %d:%s\n", old, aged,
                    old_text.c_str());
}

// A live request on an up wlan0, made between two dumps of iw and two looks
// at the association.
void live_request(const Kind &k, std::optional<Child> child = std::nullopt)
{
    const bool many_fds = child == Child::ManyFds;
    const Dump pre = scan_dump();
    const std::string link_before = linked();
    const Outcome o = child ? request_in_child(k, *child) : request(k);
    const Dump post = scan_dump();
    const std::string link_after = linked();
    const std::string what = std::string(k.what) + (many_fds                    ? ", among " + std::to_string(kManyFds) + " fds"
                                                    : child == Child::Signals ? ", signals every 3 ms"
                                                                              : "");
    SCOPED_TRACE(request_line(what.c_str(), o));
    std::printf("request %d at uptime %.1f s: %s\n", figures.live + 1, uptime_sec(), request_line(what.c_str(), o).c_str());
    const wlan_meas r = o.record();
    if (o.has_record)
        std::fputs(testbed::record_text(&r).c_str(), stdout);
    figures.live++;
    figures.longest_ms = std::max(figures.longest_ms, (o.end - o.start) * 1000);
    figures.busy += o.triggers > 1;
    figures.retriggers += std::max(0, o.triggers - 1);
    // What held the radio during a long request, for whoever reads the
    // figures: its tries and the radio's scans.
    if (o.end - o.start > 5) {
        std::string tries;
        for (int i = 0; i < std::min(o.triggers, Outcome::kTriggersKept); i++) {
            tries += ' ';
            tries += std::to_string(o.trigger_at[i] - o.start).substr(0, 5);
        }
        std::printf("long request: tries at%s s; the radio's events:\n%s", tries.c_str(),
                    radio_events_between(o.start - 0.2, o.end + 0.2).c_str());
    }

    if (child) {
        EXPECT_EQ(o.child_status, 0) << "the requesting process " << child_text(o.child_status);
    }
    if (many_fds && o.child_status == 0) {
        EXPECT_GE(o.highest_fd, 1024) << "the descriptors did not reach beyond FD_SETSIZE";
    }
    if (child == Child::Signals && o.child_status == 0) {
        figures.signalled++;
        figures.signals += o.signals;
        EXPECT_GT(o.signals, 10) << "the process took no signals during the request";
    }
    EXPECT_GE(o.triggers, 1) << "no scan was triggered";

    // It waited only for the scans it had to: each trigger after the first
    // follows at once a scan end on wlan0's radio, or is the library's try
    // again half a second after the one before, while the radio scanned.
    const int phy = wlan0_phy();
    for (int i = 1; i < std::min(o.triggers, Outcome::kTriggersKept); i++) {
        const double prev = o.trigger_at[i - 1], t = o.trigger_at[i];
        bool freed = t - prev <= kBusyRetrySec + kPromptSec;
        for (const ScanEvent &e : scan_ends())
            freed = freed || (e.phy == phy && e.at >= prev - kStampSlackSec && e.at <= t + kStampSlackSec &&
                              t - e.at <= kPromptSec);
        EXPECT_TRUE(freed) << "trigger " << i + 1 << " at " << std::fixed << t << ", " << t - prev
                           << " s after the one before, follows no scan end on the radio; its events meanwhile:\n"
                           << radio_events_between(prev - 0.5, t + 0.5);
    }

    // It returned on wlan0's first scan end after its trigger. The library
    // stamps the trigger before it sends it: when the kernel took it only
    // once a scan of wlan0 then running had ended, that end comes after the
    // stamp, and the request's own scan starts right after it.
    const double ret = o.returned();
    std::optional<ScanEvent> end = wlan0_end_after(o.waited_from(), 2 * kTimeOutSec);
    if (end && end->at < ret - kPromptSec && wlan0_scan_started(end->at, end->at + kStampSlackSec))
        end = wlan0_end_after(end->at + 1e-6, 2 * kTimeOutSec);
    // Unless the kernel took the last trigger and its scan of wlan0 then
    // outlasted the library's limit (seen on an emulated CPU beside the P2P
    // device's listening: 45 s): there is nothing more to wait for, and the
    // request ends at its limit with the record of a failed scan, aborting
    // its scan as it gives up (that end is the abort's, not one to return
    // on; after lost events it leaves the scan running).
    const bool at_limit = o.end - o.start >= kScanLimitSec - kPromptSec;
    const bool aborted_at_limit = end && end->aborted && std::abs(end->at - ret) <= kPromptSec;
    if (wlan0_scan_started(o.waited_from() - kStampSlackSec, o.waited_from() + kPromptSec) && at_limit &&
        (!end || end->at > ret + kPromptSec || aborted_at_limit)) {
        figures.overlong++;
        figures.aborted_at_limit += aborted_at_limit;
        std::printf("wlan0's scan from the trigger at %.6f ended %s: the request ended at its limit\n",
                    o.waited_from(),
                    end ? (std::to_string(end->at - o.waited_from()) + " s later" + (end->aborted ? " (aborted)" : ""))
                              .c_str()
                        : "never");
        EXPECT_LE(o.end - o.start, kScanLimitSec + kPromptSec) << "the request outlasted its limit";
        return;
    }
    const bool own = end && end->at <= ret + kStampSlackSec && ret - end->at <= kPromptSec;
    figures.own_end += own;
    EXPECT_TRUE(own) << "returned at " << std::fixed << ret << ", wlan0's first scan end after the trigger "
                     << (end ? std::to_string(end->at) + (end->aborted ? " (aborted)" : "") : "never came")
                     << "; scan ends meanwhile:\n"
                     << ends_between(o.waited_from() - 0.5, std::max(ret, end ? end->at : ret) + 0.5)
                     << "events of wlan0's radio since the request began:\n"
                     << radio_events_between(o.start - 0.5, std::max(ret, end ? end->at : ret) + 0.5);
    // Nor did it wait out the library's time-out with wlan0's scan over.
    EXPECT_FALSE(ret - o.waited_from() > kTimeOutSec - kPromptSec && end && end->at < ret - kPromptSec)
        << "waited " << ret - o.waited_from() << " s, though wlan0's scan had ended after "
        << end->at - o.waited_from() << " s";

    ASSERT_TRUE(o.has_record) << "no record";
    ASSERT_LE(r.hdr.num_aps, NUM_MAX_BSSIDS);
    std::vector<std::string> in_record;
    for (unsigned i = 0; i < r.hdr.num_aps; i++)
        in_record.push_back(testbed::mac_text(r.ap[i].bssid));
    auto in_rec = [&](const std::string &b) { return std::find(in_record.begin(), in_record.end(), b) != in_record.end(); };

    // Complete: every 2.4 GHz BSS iw lists after the request. The BSS list
    // is the radio's: when a scan of any of its devices other than the
    // request's own (wlan0 for another process, the P2P device, wlan0s)
    // ended after the request's dump (about when it returned) or ran during
    // iw's, the kernel may have learnt a BSS since: then only what it also
    // listed before the request. Such a scan's end is logged a little
    // later, so the ends are read once kPromptSec has passed; a scan
    // started by the end of iw's dump and not ended yet counts too (the
    // second station's full scans outlast that on an emulated CPU). A sighting
    // older than the age limit at the trigger (by iw's ages before it) may
    // be left out.
    if (const double wait = post.after + kPromptSec - wall_now(); wait > 0)
        sleep_sec(wait);
    bool later_scan = radio_scan_unended(phy, post.after);
    for (const ScanEvent &e : scan_ends()) {
        const bool own = end && e.ifname == end->ifname && e.at == end->at;
        later_scan = later_scan || (e.phy == phy && !own && e.at > ret - kStampSlackSec);
    }
    size_t required = 0;
    bool missing = false;
    for (const IwBss &b : post.bss) {
        const IwBss *before = pre.find(b.bssid);
        if (later_scan && before == nullptr)
            continue;
        if (k.max_meas_age_sec > 0 && before != nullptr &&
            o.waited_from() - (pre.before - before->seen_ms_ago / 1000.0) > k.max_meas_age_sec - kStampSlackSec)
            continue;
        if (++required > NUM_MAX_BSSIDS)
            break;
        EXPECT_TRUE(in_rec(b.bssid)) << b.bssid << " (" << testbed::escaped(b.ssid.data(), b.ssid.size())
                                     << ") is in the kernel's list but not in the record";
        missing = missing || !in_rec(b.bssid);
    }
    if (missing)
        std::printf("iw's dumps %.6f-%.6f and %.6f-%.6f; the radio's scan events since the request began:\n%s",
                    pre.before, pre.after, post.before, post.after,
                    radio_events_between(o.start - 0.5, wall_now()).c_str());
    EXPECT_GT(r.hdr.num_aps, 0u);

    // The associated AP has no age; every other AP has one.
    if (!link_before.empty() && link_before == link_after) {
        figures.associated++;
        bool found = false;
        for (unsigned i = 0; i < r.hdr.num_aps; i++) {
            if (in_record[i] == link_before) {
                found = true;
                EXPECT_EQ(r.sample[i].age, -1) << "the associated AP " << link_before;
            } else {
                EXPECT_GE(r.sample[i].age, 0) << in_record[i];
            }
        }
        EXPECT_TRUE(found) << "the associated AP " << link_before << " is not in the record";
    }
    expect_kernel_ages(o, r, pre, post, later_scan);
}

// A request on a down wlan0: it ends within kDownLimitSec of wlan0 going
// down (or of its start, when wlan0 was down before).
void expect_prompt_on_down(const char *what, const Outcome &o, double down_at)
{
    figures.down++;
    figures.longest_down_ms = std::max(figures.longest_down_ms, (o.end - o.start) * 1000);
    std::printf("request on a down wlan0 (%s): %s\n", what, request_line(what, o).c_str());
    const wlan_meas r = o.record();
    if (o.has_record)
        std::fputs(testbed::record_text(&r).c_str(), stdout);
    const double from = std::max(o.start, down_at);
    EXPECT_LT(o.end - from, kDownLimitSec) << what << ": the request went on after wlan0 was down; scan ends:\n"
                                           << ends_between(o.start - 0.5, o.end + 0.5);
    if (o.has_record) {
        EXPECT_LE(o.rec.hdr.num_aps, NUM_MAX_BSSIDS);
    }
}

// ---- the tests, in this order -----------------------------------------------------------

// Within the guest's first 30 s (the kernel's clocks still small).
TEST(Phone, RequestsRightAfterBoot)
{
    if (uptime_sec() > 25)
        GTEST_SKIP() << "the guest has been up for " << uptime_sec() << " s already";
    int made = 0;
    for (const Kind &k : kKinds) {
        if (uptime_sec() > 28)
            break;
        live_request(k);
        made++;
    }
    std::printf("requests right after boot: %d, up to uptime %.1f s\n", made, uptime_sec());
    EXPECT_GT(made, 0);
}

TEST(Phone, RequestsWhileAssociatedAmidOtherScans)
{
    ASSERT_TRUE(wait_linked(60)) << "wlan0 did not join norwix-home";
    const int associated = figures.associated;
    for (int round = 0; round < 3; round++)
        for (const Kind &k : kKinds)
            live_request(k);
    EXPECT_GT(figures.associated, associated) << "no request was made while wlan0 stayed associated";
}

// Wireless-extensions scans of wlan0 while it is associated, beside
// wpa_supplicant's and the P2P device's scans of the same radio: the kernel
// answers SIOCGIWSCAN with EAGAIN while any of the radio's scans runs, and
// one of theirs may start right after ours. Each scan still ends with its
// data; its time and the radio's scan events meanwhile are printed.
TEST(Phone, WirelessExtensionsScansWhileAssociatedDeliverTheirData)
{
    ASSERT_TRUE(wait_linked(60)) << "wlan0 did not join norwix-home";
    property_standin_set("wifi.interface", "wlan0");
    ASSERT_EQ(WipsOpen(), 0);
    constexpr int kScans = 3;
    std::vector<uint8_t> data(WipsGetMaxDataLength());
    for (int i = 1; i <= kScans; i++) {
        uint32_t len = static_cast<uint32_t>(data.size());
        const double start = wall_now();
        const int r = WipsPassiveScan(data.data(), &len, 0);
        const double end = wall_now();
        std::printf("wext scan %d of %d: %d, %u bytes, %.2f s; the radio's scan events meanwhile:\n%s", i, kScans, r,
                    len, end - start, radio_events_between(start - 0.1, end + 0.1).c_str());
        // On an emulated CPU beside a full load the kernel's scan of every
        // band may outlast the library's wait: then it fails, as it must.
        if (r != 0 && wlan0_scan_unended_at(end)) {
            std::printf("wext scan %d: wlan0's scan had not ended when the library gave up\n", i);
            continue;
        }
        EXPECT_EQ(r, 0) << "scan " << i;
        EXPECT_GT(len, 0u) << "scan " << i;
    }
    EXPECT_EQ(WipsClose(), 0);
}

TEST(Phone, RequestsFromAProcessWithMoreThan1024Descriptors)
{
    wait_linked(30);
    for (const Kind &k : {kKinds[0], kKinds[2]})
        live_request(k, Child::ManyFds);
}

TEST(Phone, RequestsFromAProcessThatTakesASignalEveryThreeMilliseconds)
{
    wait_linked(30);
    for (const Kind &k : kKinds)
        live_request(k, Child::Signals);
}

// The P2P device's search scans of the radio that ended between a and b:
// their durations in seconds, from iw's starts and ends.
std::vector<double> p2p_scans_between(int phy, double a, double b)
{
    std::vector<double> out;
    double started = -1; // while none
    for (const ScanEvent &e : scan_events()) {
        if (e.phy != phy || !e.ifname.starts_with("wdev "))
            continue;
        if (e.started) {
            started = e.at;
            continue;
        }
        if (started >= 0 && e.at >= a && e.at <= b)
            out.push_back(e.at - started);
        started = -1;
    }
    return out;
}

// Beside the P2P device's discovery alone (the radio's other scanners
// paused): the P2P device's searches are short, and a request that finds
// the radio searching takes it at that search's end. It waits for at most
// one search before its own scan, whatever the emulated CPU's speed: its
// last trigger comes within one search (and the time to react) of its
// start.
TEST(Phone, RequestsBesideP2pDiscoveryAloneTakeTheRadioAtTheFirstChance)
{
    const char *quiet = std::getenv("NORWIX_P2P_ONLY");
    if (quiet == nullptr)
        GTEST_SKIP() << "NORWIX_P2P_ONLY is not set";
    wait_linked(30);
    const int phy = wlan0_phy();
    std::ofstream(quiet) << "1\n";
    // The paused scanners' scans still running end first (each within 20 s).
    for (double until = wall_now() + 25; wall_now() < until && radio_scan_unended(phy, wall_now(), true);)
        sleep_sec(0.2);
    sleep_sec(kPromptSec);
    std::vector<double> took_ms, waited_ms, searches_ms;
    for (int i = 0; i < 12; i++) {
        const Outcome o = request(kKinds[0]);
        SCOPED_TRACE(request_line("beside P2P discovery", o));
        std::printf("request beside P2P discovery alone %d: %s\n", i + 1, request_line("live", o).c_str());
        ASSERT_GE(o.triggers, 1);
        took_ms.push_back((o.end - o.start) * 1000);
        waited_ms.push_back((o.trigger - o.start) * 1000);
        sleep_sec(kPromptSec);
        const std::vector<double> searches = p2p_scans_between(phy, o.start, o.end + kPromptSec);
        double longest = 0;
        for (double d : searches) {
            longest = std::max(longest, d);
            searches_ms.push_back(d * 1000);
        }
        EXPECT_LE(o.trigger - o.start, longest + kPromptSec)
            << "the last trigger came " << o.trigger - o.start << " s into the request; the P2P device's searches took "
            << longest << " s at most; the radio's events:\n"
            << radio_events_between(o.start - 0.5, o.end + 0.5);
        sleep_sec(0.3 * i / 11.0); // requests at varied moments of the search cycle
    }
    std::remove(quiet);
    const auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char b[160];
        if (v.empty())
            return std::string("none");
        std::snprintf(b, sizeof b, "min %.0f, median %.0f, max %.0f ms (%zu)", v.front(), v[v.size() / 2], v.back(),
                      v.size());
        return std::string(b);
    };
    std::string all;
    for (double t : took_ms) {
        all += ' ';
        all += std::to_string(static_cast<int>(t));
    }
    std::printf("figures: beside P2P discovery alone, requests took%s ms\n", all.c_str());
    std::printf("figures: beside P2P discovery alone, requests %s; waits before the last trigger %s; "
                "P2P searches %s\n",
                spread(took_ms).c_str(), spread(waited_ms).c_str(), spread(searches_ms).c_str());
}

// Last: it takes wlan0 down (and brings it up again at the end).
TEST(Phone, RequestsOnADownWlan0EndAtOnce)
{
    wait_linked(30);
    const double down_at = wall_now();
    ASSERT_EQ(std::system("ip link set wlan0 down"), 0);
    expect_prompt_on_down("down before the request", request(kKinds[0]), down_at);
    ASSERT_EQ(std::system("ip link set wlan0 up"), 0);
    wait_linked(30);

    // Taken down while the request waits for its scan's end: the scan is
    // aborted, and so must the wait be.
    std::promise<void> triggered;
    std::atomic<bool> first{true}, finished{false};
    std::atomic<double> downed{0};
    std::thread downer([&] {
        if (triggered.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready || finished)
            return;
        sleep_sec(0.2);
        if (finished)
            return;
        downed = wall_now();
        if (std::system("ip link set wlan0 down") != 0)
            std::printf("ip link set wlan0 down failed\n");
    });
    const Outcome o = request(kKinds[0], [&] {
        if (first.exchange(false))
            triggered.set_value();
    });
    finished = true;
    if (first.exchange(false))
        triggered.set_value();
    downer.join();
    if (downed == 0)
        std::printf("note: the request ended within 0.2 s of its trigger, before wlan0 went down\n");
    else
        expect_prompt_on_down("down during the request", o, downed);
    EXPECT_EQ(std::system("ip link set wlan0 up"), 0);
}

} // namespace
