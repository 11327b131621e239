// Core of the simulated kernel: the virtual clock and its scheduler, the table
// of simulated sockets and the protocol registry, the interface table, the
// faults and the per-test reset.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "korvi_standin.h"
#include "sim_internal.h"

namespace sim {
namespace {

// Keeps the simulated world in one State object behind a recursive lock, and lets time pass by
// moving a counter instead of waiting. Work is scheduled as events: run_next_event jumps the clock
// to the earliest one and runs what is due, and advance_us repeats that up to a target time. The
// interposed calls enter through create_socket, find_socket and the fault checks; registered
// factories build the sockets, and deliver queues datagrams in a real socket pair for the owner to
// read. Between tests, reset clears events, faults, sockets and clocks but keeps the registered
// factories and reset hooks.
constexpr uint64_t kStartMonotonicMs = 1000000;
constexpr uint64_t kStartWallMs = 1700000000000;

struct Event {
    std::function<void()> fn;
    EventId id;
};

// An armed failure. Matching calls first use up skip, then times; a spent entry stays in the list
// with times at 0 until reset.
struct Fault {
    Call call;
    int err;
    int times;
    Match match;
    int skip;
};

struct Interrupt {
    Call call;
    uint64_t after_us;
    int times;
};

// domain and protocol must match exactly; a type of -1 accepts every socket type (see
// create_socket).
struct Registration {
    int domain, type, protocol;
    Factory factory;
};

struct State {
    // Recursive, because events, reset hooks and socket hooks run with it held and call back into
    // functions that lock it again.
    std::recursive_mutex mutex;
    // Atomic so that now_us and wall_us can read without the lock; writers hold it.
    std::atomic<uint64_t> mono_us{kStartMonotonicMs * 1000};
    std::atomic<uint64_t> wall_offset_us{(kStartWallMs - kStartMonotonicMs) * 1000};
    // Ordered by (time, order of scheduling).
    std::map<std::pair<uint64_t, EventId>, Event> events;
    // Not restarted by reset, so an id kept from an earlier test cannot cancel a newer event.
    EventId next_id = 1;
    std::map<int, std::unique_ptr<Socket>> sockets; // by the owner's descriptor
    std::vector<Registration> registry;
    std::vector<std::function<void()>> resets;
    std::map<std::string, unsigned> interfaces;
    std::vector<Fault> faults;
    std::vector<Interrupt> interrupts;
    Stats stats;
};

// Never destroyed: interposed calls may come during static destruction.
State &state()
{
    // Built on first use, so static initialisers may register protocols or hooks whatever order
    // they run in.
    static State *s = new State;
    return *s;
}

void default_interfaces(State &s)
{
    s.interfaces.clear();
    s.interfaces["lo"] = 1;
    s.interfaces["wlan0"] = 3;
}

uint64_t korvi_wall_ms() { return wall_ms(); }
uint64_t korvi_monotonic_ms() { return now_ms(); }

// Programs that link the simulator read virtual time from the start.
[[maybe_unused]] const bool clocks_installed = [] {
    default_interfaces(state());
    detail::install_clocks();
    return true;
}();

} // namespace

std::recursive_mutex &lock() { return state().mutex; }

// ---- Clock ----------------------------------------------------------------------

uint64_t now_us() { return state().mono_us.load(); }
uint64_t now_ms() { return now_us() / 1000; }
uint64_t wall_us() { return now_us() + state().wall_offset_us.load(); }
uint64_t wall_ms() { return wall_us() / 1000; }

void set_clock_ms(uint64_t monotonic_ms, uint64_t wall)
{
    std::lock_guard g(lock());
    state().mono_us = monotonic_ms * 1000;
    // Unsigned arithmetic: if wall is smaller than monotonic_ms the offset wraps, and the addition
    // in wall_us wraps it back. Events keep their absolute times, and those now in the past run at
    // the next run_next_event.
    state().wall_offset_us = wall * 1000 - monotonic_ms * 1000;
}

EventId at_us_abs(uint64_t when_us, std::function<void()> fn)
{
    std::lock_guard g(lock());
    State &s = state();
    const EventId id = s.next_id++;
    // The id in the key keeps events for the same time apart and runs them in the order they were
    // scheduled. A time already past is accepted.
    s.events.emplace(std::make_pair(when_us, id), Event{std::move(fn), id});
    return id;
}

EventId at_ms(uint64_t monotonic_ms, std::function<void()> fn) { return at_us_abs(monotonic_ms * 1000, std::move(fn)); }
// Counts from the virtual now: at 1000000 ms, a delay of 5 gives an event at 1000005000 us.
EventId after_ms(uint64_t delay_ms, std::function<void()> fn) { return at_us_abs(now_us() + delay_ms * 1000, std::move(fn)); }
EventId after_us(uint64_t delay_us, std::function<void()> fn) { return at_us_abs(now_us() + delay_us, std::move(fn)); }

// Searches linearly, since the map is sorted by time and not by id. An id that has already run, or
// is running now, is no longer in the map and is ignored.
void cancel(EventId id)
{
    std::lock_guard g(lock());
    auto &ev = state().events;
    for (auto it = ev.begin(); it != ev.end(); ++it)
        if (it->second.id == id) {
            ev.erase(it);
            return;
        }
}

size_t pending_events()
{
    std::lock_guard g(lock());
    return state().events.size();
}

uint64_t next_event_us()
{
    std::lock_guard g(lock());
    auto &ev = state().events;
    // UINT64_MAX stands for no event at all.
    return ev.empty() ? UINT64_MAX : ev.begin()->first.first;
}

// Runs the earliest event if it is due by limit_us, and with it everything due at that time. False
// means nothing ran and the clock did not move; the waits use that to tell that only their
// deadline is left.
bool run_next_event(uint64_t limit_us)
{
    std::lock_guard g(lock());
    State &s = state();
    if (s.events.empty() || s.events.begin()->first.first > limit_us)
        return false;
    const uint64_t when = s.events.begin()->first.first;
    // An overdue event runs at the current time; the clock is not turned back for it.
    if (when > s.mono_us)
        s.mono_us = when;
    // Everything due by now, including what the events schedule for now.
    while (!s.events.empty() && s.events.begin()->first.first <= s.mono_us) {
        // Taken out of the map before it runs, so the function may schedule, cancel or even reset
        // without touching the entry being executed. The loop looks up the first entry afresh each
        // time for the same reason.
        auto node = s.events.extract(s.events.begin());
        node.mapped().fn();
    }
    return true;
}

void advance_us(uint64_t us)
{
    std::lock_guard g(lock());
    // Fixed before any event runs, because the events move the clock themselves.
    const uint64_t target = now_us() + us;
    while (run_next_event(target)) {
    }
    // Covers the stretch after the last event: from 0 to 10 ms with one event at 4 ms, the loop
    // stops at 4 and this adds the other 6. The test is needed because an event may itself have
    // advanced time past the target.
    if (state().mono_us < target)
        state().mono_us = target;
}

void advance_ms(uint64_t ms) { advance_us(ms * 1000); }

// ---- Reset ------------------------------------------------------------------------

void register_reset(std::function<void()> fn)
{
    std::lock_guard g(lock());
    state().resets.push_back(std::move(fn));
}

// Returns to the starting state. The order matters: hooks run while sockets still exist, and
// sockets close before the last clearing of events.
void reset()
{
    std::lock_guard g(lock());
    State &s = state();
    s.events.clear();
    s.faults.clear();
    s.interrupts.clear();
    // Module hooks first: they may still look at their sockets.
    for (auto &fn : s.resets)
        fn();
    // Destroying a socket may schedule nothing; take them out first.
    auto sockets = std::move(s.sockets);
    // A moved-from map has unspecified contents; clearing it makes sure that on_close hooks find
    // no socket in the table.
    s.sockets.clear();
    for (auto &[fd, sock] : sockets)
        sock->on_close();
    sockets.clear();
    // Again, for what the reset hooks and on_close scheduled meanwhile.
    s.events.clear();
    s.stats = Stats{};
    s.mono_us = kStartMonotonicMs * 1000;
    s.wall_offset_us = (kStartWallMs - kStartMonotonicMs) * 1000;
    default_interfaces(s);
    detail::install_clocks();
    // Zero disarms the allocation failure; the next two calls also zero their counters.
    fail_libnl_alloc(0);
    track_libnl_allocations(false);
    count_allocation_origins(false);
}

// ---- Interfaces ----------------------------------------------------------------------

void set_interface(const std::string &name, unsigned index)
{
    std::lock_guard g(lock());
    state().interfaces[name] = index;
}

void remove_interface(const std::string &name)
{
    std::lock_guard g(lock());
    state().interfaces.erase(name);
}

unsigned interface_index(const std::string &name)
{
    std::lock_guard g(lock());
    auto it = state().interfaces.find(name);
    // 0 means unknown, which if_nametoindex turns into ENODEV, so an interface should not be given
    // index 0.
    return it == state().interfaces.end() ? 0 : it->second;
}

std::string interface_name(unsigned index)
{
    std::lock_guard g(lock());
    // When two names share an index, the alphabetically first one is returned.
    for (auto &[name, idx] : state().interfaces)
        if (idx == index)
            return name;
    return {};
}

// ---- Faults ----------------------------------------------------------------------------

void fail(Call call, int err, int times, Match match, int skip)
{
    std::lock_guard g(lock());
    state().faults.push_back(Fault{call, err, times, match, skip});
}

void interrupt(Call call, uint64_t after_us, int times)
{
    std::lock_guard g(lock());
    state().interrupts.push_back(Interrupt{call, after_us, times});
}

namespace detail {

// Only looks, without consuming: the wait compares the result with its own length and calls
// take_interrupt if the signal comes first. Both scan in the same order and so pick the same
// entry.
uint64_t interrupt_after_us(Call call)
{
    std::lock_guard g(lock());
    for (const Interrupt &i : state().interrupts)
        if (i.call == call && i.times > 0)
            return i.after_us;
    return UINT64_MAX;
}

void take_interrupt(Call call)
{
    std::lock_guard g(lock());
    for (Interrupt &i : state().interrupts)
        if (i.call == call && i.times > 0) {
            i.times--;
            state().stats.faults_fired++;
            return;
        }
}

} // namespace detail

// Counts entries, not remaining firings: one fault with times at 3 counts as 1. Interrupts are not
// included.
int armed_faults()
{
    std::lock_guard g(lock());
    int n = 0;
    for (auto &f : state().faults)
        if (f.times > 0)
            n++;
    return n;
}

Stats stats()
{
    std::lock_guard g(lock());
    return state().stats;
}

// ---- Sockets -------------------------------------------------------------------------------

Socket::Socket(int domain, int type, int protocol) : domain_(domain), type_(type), protocol_(protocol)
{
    int sv[2];
    // A datagram pair keeps message boundaries, and the owner's end is a real descriptor, so the
    // real poll reports its readiness. Data for the owner is written to sim_fd_.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
        std::perror("sim: socketpair");
        std::abort();
    }
    app_fd_ = sv[0];
    sim_fd_ = sv[1];
    // Room for a long dump; the owner's SO_RCVBUF is only recorded.
    const int big = 4 << 20;
    detail::real().setsockopt(sim_fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    detail::real().setsockopt(app_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

Socket::~Socket()
{
    detail::real().close(app_fd_);
    detail::real().close(sim_fd_);
}

int Socket::on_bind(const sockaddr *, socklen_t) { return 0; }

int Socket::on_getsockname(sockaddr *, socklen_t *len)
{
    *len = 0;
    return 0;
}

int Socket::on_setsockopt(int level, int name, const void *value, socklen_t len)
{
    // Only recorded, for getsockopt to report: a request for 32768 reads back as 65536.
    if (level == SOL_SOCKET && (name == SO_SNDBUF || name == SO_RCVBUF) && len >= sizeof(int)) {
        int v;
        std::memcpy(&v, value, sizeof v);
        (name == SO_SNDBUF ? sndbuf : rcvbuf) = v * 2; // the kernel doubles it
    }
    if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
        timeval tv;
        if (len < sizeof tv)
            return -EINVAL;
        std::memcpy(&tv, value, sizeof tv);
        if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= 1000000)
            return -EDOM;
        // 2 s and 500000 us become 2500000. Zero means no time-out, and a receive then waits
        // without a deadline.
        rcvtimeo_us = uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
    }
    // Options not handled above are accepted without effect.
    return 0;
}

int Socket::on_getsockopt(int level, int name, void *value, socklen_t *len)
{
    if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
        if (*len < sizeof(timeval))
            return -EINVAL;
        const timeval tv{static_cast<time_t>(rcvtimeo_us / 1000000u), static_cast<suseconds_t>(rcvtimeo_us % 1000000u)};
        std::memcpy(value, &tv, sizeof tv);
        *len = sizeof tv;
        return 0;
    }
    if (level != SOL_SOCKET || *len < sizeof(int))
        return -ENOPROTOOPT;
    int v;
    switch (name) {
    case SO_TYPE: v = type_; break;
    case SO_PROTOCOL: v = protocol_; break;
    case SO_DOMAIN: v = domain_; break;
    case SO_ERROR: v = 0; break;
    case SO_SNDBUF: v = sndbuf; break;
    case SO_RCVBUF: v = rcvbuf; break;
    default: return -ENOPROTOOPT;
    }
    std::memcpy(value, &v, sizeof v);
    *len = sizeof v;
    return 0;
}

// The default refuses to send; a protocol overrides it. Hooks return a negative errno, which the
// interposers turn into errno and -1.
long Socket::on_send(std::span<const uint8_t>, const sockaddr *, socklen_t) { return -EOPNOTSUPP; }

int Socket::on_ioctl(unsigned long, void *) { return -ENOTTY; }

socklen_t Socket::fill_source(uint32_t sender, uint32_t groups, sockaddr *addr, socklen_t cap) const
{
    if (domain_ != AF_NETLINK)
        return 0;
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = sender;
    nl.nl_groups = groups;
    // Copies no more than cap but returns the full size, so the caller can see that the address
    // was cut, as with the kernel's call.
    std::memcpy(addr, &nl, std::min<socklen_t>(cap, sizeof nl));
    return sizeof nl;
}

// Queues one datagram for the owner behind a DatagramHead, which sim_recvmsg strips off: 20 bytes
// of payload travel as 28. An empty payload is still a datagram.
bool Socket::deliver(std::span<const uint8_t> datagram, uint32_t sender, uint32_t groups)
{
    std::lock_guard g(lock());
    std::vector<uint8_t> buf(sizeof(detail::DatagramHead) + datagram.size());
    const detail::DatagramHead head{sender, groups};
    std::memcpy(buf.data(), &head, sizeof head);
    if (!datagram.empty())
        std::memcpy(buf.data() + sizeof head, datagram.data(), datagram.size());
    // Must not block: the lock is held, and the reader needs it to drain the queue. A full buffer
    // therefore loses the datagram.
    if (detail::real().send(sim_fd_, buf.data(), buf.size(), MSG_DONTWAIT) < 0) {
        std::fprintf(stderr, "sim: datagram of %zu bytes dropped: %s\n", datagram.size(), std::strerror(errno));
        return false;
    }
    // Counted only once it is really in the pair, since receives trust queued() to decide whether
    // to wait.
    queued_++;
    return true;
}

void register_protocol(int domain, int protocol, Factory factory, int type)
{
    std::lock_guard g(lock());
    auto &reg = state().registry;
    // Registering the same domain, protocol and type again replaces the factory in place.
    for (auto &r : reg)
        if (r.domain == domain && r.protocol == protocol && r.type == type) {
            r.factory = std::move(factory);
            return;
        }
    reg.push_back(Registration{domain, type, protocol, std::move(factory)});
}

// The pointer stays owned by the table and is valid until the socket is destroyed, so hold the
// lock while using it.
Socket *find_socket(int fd)
{
    std::lock_guard g(lock());
    auto &socks = state().sockets;
    auto it = socks.find(fd);
    return it == socks.end() ? nullptr : it->second.get();
}

int open_sockets()
{
    std::lock_guard g(lock());
    return static_cast<int>(state().sockets.size());
}

int open_sockets(int domain, int protocol)
{
    std::lock_guard g(lock());
    int n = 0;
    for (auto &[fd, s] : state().sockets)
        if (s->domain() == domain && s->protocol() == protocol)
            n++;
    return n;
}

void for_each_socket(const std::function<void(Socket &)> &fn)
{
    std::lock_guard g(lock());
    // Pointers are copied first so that fn may open sockets, or close the one it was given,
    // without upsetting the iteration. It must not destroy one still to be visited.
    std::vector<Socket *> all;
    for (auto &[fd, s] : state().sockets)
        all.push_back(s.get());
    for (Socket *s : all)
        fn(*s);
}

// ---- Internal ------------------------------------------------------------------------------

namespace detail {

const Real &real()
{
    // Looked up once, on first use. RTLD_NEXT skips the definitions here and finds the next ones
    // in search order.
    static const Real r = [] {
        Real x{};
#define SIM_REAL(name) x.name = reinterpret_cast<decltype(x.name)>(dlsym(RTLD_NEXT, #name))
        SIM_REAL(socket);
        SIM_REAL(bind);
        SIM_REAL(getsockname);
        SIM_REAL(setsockopt);
        SIM_REAL(getsockopt);
        SIM_REAL(sendmsg);
        SIM_REAL(sendto);
        SIM_REAL(send);
        SIM_REAL(recvmsg);
        SIM_REAL(recvfrom);
        SIM_REAL(recv);
        SIM_REAL(select);
        SIM_REAL(poll);
        SIM_REAL(close);
        SIM_REAL(ioctl);
        SIM_REAL(fcntl);
        SIM_REAL(usleep);
        SIM_REAL(nanosleep);
        SIM_REAL(sleep);
        SIM_REAL(gettimeofday);
#undef SIM_REAL
        return x;
    }();
    return r;
}

namespace {

// -1 in domain or protocol, and 0 in ioctl_request, match anything.
bool fault_matches(const Fault &f, int domain, int protocol, unsigned long ioctl_request)
{
    if (f.match.domain != -1 && f.match.domain != domain)
        return false;
    if (f.match.protocol != -1 && f.match.protocol != protocol)
        return false;
    return f.match.ioctl_request == 0 || f.match.ioctl_request == ioctl_request;
}

// Fires the earliest armed fault of call that matches, after its skips.
template <class Pred> int take_first_fault(Call call, Pred matches)
{
    std::lock_guard g(lock());
    State &s = state();
    for (auto &f : s.faults) {
        if (f.call != call || f.times <= 0 || !matches(f))
            continue;
        // A skipped fault lets later ones in the list still fire on the same call. With skip 2 and
        // times 1, the first two matching calls pass it, the third fails and the fourth passes.
        if (f.skip > 0) {
            f.skip--;
            continue;
        }
        f.times--;
        s.stats.faults_fired++;
        return f.err;
    }
    return 0;
}

} // namespace

int take_fault(Call call, int domain, int protocol, unsigned long ioctl_request)
{
    return take_first_fault(
        call, [&](const Fault &f) { return fault_matches(f, domain, protocol, ioctl_request); });
}

int take_wait_fault(Call call, std::span<const pollfd> fds)
{
    // The pointers are used after find_socket has released its own hold, so the caller must hold
    // the lock, as select and poll do.
    std::vector<const Socket *> waited;
    for (const pollfd &p : fds)
        if (const Socket *sock = find_socket(p.fd))
            waited.push_back(sock);
    // A wait has no ioctl request: only the domain and protocol count.
    return take_first_fault(call, [&](const Fault &f) {
        if (f.match.domain == -1 && f.match.protocol == -1)
            return true;
        // The fault's own request is passed back in, so that comparison holds whatever it names.
        for (const Socket *sock : waited)
            if (fault_matches(f, sock->domain(), sock->protocol(), f.match.ioctl_request))
                return true;
        return false;
    });
}

// Null with *err at 0 tells socket() to make a real socket instead.
Socket *create_socket(int domain, int type, int protocol, int *err)
{
    std::lock_guard g(lock());
    State &s = state();
    *err = 0;
    // The flags share the type argument; they are removed for matching and applied to the
    // descriptor below.
    const int base_type = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
    const Registration *found = nullptr;
    // No early exit: of several matches, the one latest in the registry wins.
    for (auto &r : s.registry)
        if (r.domain == domain && r.protocol == protocol && (r.type == -1 || r.type == base_type))
            found = &r;
    if (found == nullptr) {
        // An unclaimed netlink socket fails here, so it does not reach the real kernel.
        if (domain == AF_NETLINK)
            *err = EPROTONOSUPPORT;
        return nullptr;
    }
    std::unique_ptr<Socket> sock = found->factory(domain, base_type, protocol);
    if (!sock) {
        *err = EPROTONOSUPPORT;
        return nullptr;
    }
    // As the kernel's: inherited by exec unless asked otherwise.
    if (!(type & SOCK_CLOEXEC))
        real().fcntl(sock->fd(), F_SETFD, 0);
    if (type & SOCK_NONBLOCK) {
        // Sets the flag on the real descriptor, where is_nonblocking reads it back on receive.
        const int fl = real().fcntl(sock->fd(), F_GETFL);
        real().fcntl(sock->fd(), F_SETFL, fl | O_NONBLOCK);
    }
    Socket *raw = sock.get();
    s.sockets[raw->fd()] = std::move(sock);
    s.stats.sockets_created++;
    s.stats.peak_open_sockets = std::max(s.stats.peak_open_sockets, static_cast<int>(s.sockets.size()));
    return raw;
}

// The entry leaves the table before on_close runs and before the destructor closes the
// descriptors, so a number the system reuses cannot meet a stale entry. An unknown descriptor is
// ignored.
void destroy_socket(int fd)
{
    std::lock_guard g(lock());
    auto &socks = state().sockets;
    auto it = socks.find(fd);
    if (it == socks.end())
        return;
    std::unique_ptr<Socket> sock = std::move(it->second);
    socks.erase(it);
    sock->on_close();
}

// Counts waits that had no deadline and no event left to end them, where a real program would
// hang.
void note_blocked_forever()
{
    std::lock_guard g(lock());
    state().stats.blocked_forever++;
}

void install_clocks() { korvi_standin_set_clocks(korvi_wall_ms, korvi_monotonic_ms); }

} // namespace detail
} // namespace sim
