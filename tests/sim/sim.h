// The simulated kernel: a kernel of our own, inside the process, for a machine
// whose kernel has no nl80211 and no Wi-Fi driver.
//
// Linking norwix_sim replaces the socket-level calls of the C library for the
// whole process (ELF interposition from the executable): socket, bind,
// getsockname, setsockopt, getsockopt, sendmsg, sendto, send, recvmsg,
// recvfrom, recv, select, poll, close, ioctl, fcntl, usleep, nanosleep, sleep,
// if_nametoindex, if_indextoname and gettimeofday. A socket whose (domain,
// type, protocol) a protocol module claims becomes a simulated socket; every
// AF_NETLINK socket is simulated (an unclaimed netlink protocol fails with
// EPROTONOSUPPORT, so no test ever talks to the real kernel's netlink); every
// other descriptor goes to the real call.
//
// A simulated socket is backed by a real descriptor (one end of a socketpair)
// so that readiness is real: what the simulated kernel delivers is queued in
// the pair, select/poll see it, recvmsg takes it.
//
// Time is virtual. Waits advance the clock instead of sleeping: a select or
// poll with a time-out, a blocking receive with nothing queued and the sleeps
// run the scripted events in time order until something becomes ready or the
// deadline is reached, so a 10 s time-out costs no wall time. Events due by
// the current time also run at the start of any call on a simulated socket
// (what the kernel does at a time happens then, waiting or not). The monotonic
// and wall clocks of the host OS-API stand-in (korvi_time_ms_monotonic,
// korvi_time_ms) and gettimeofday all read this clock. A blocking receive
// on a socket with a receive time-out (SO_RCVTIMEO) fails with EAGAIN at its
// deadline, as the kernel's does. Without one, a blocking receive with nothing
// queued and no event left would hang a real program: here it fails with
// EAGAIN and is counted in stats().blocked_forever.
//
// Thread safety: every entry point takes one process-wide recursive lock, so
// several threads may call into the simulator; scheduled events run on the
// thread whose wait reached their time.
//
// No test framework is needed: the command-line bed links the same library.
//
// Protocol modules (generic netlink and nl80211 in genl.h / nl80211.h, and
// further ones such as rtnetlink or the driver's ioctls) derive from
// sim::Socket (or sim::nl::NetlinkSocket), register a factory for their
// (domain, protocol) with register_protocol, and a reset hook with
// register_reset. A module registers from a static initialiser in its own
// object file; add its anchor symbol to NORWIX_SIM_ANCHORS in
// tests/sim/CMakeLists.txt so that the linker keeps the object.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// Defines an anchor symbol that tests/sim/CMakeLists.txt names with -u.
#define NORWIX_SIM_ANCHOR(name) extern "C" __attribute__((visibility("default"), used)) const int name = 0

namespace sim {

// ---- Virtual clock and scheduler -------------------------------------------

// Monotonic time, microsecond resolution. After reset(): 1000000 ms.
uint64_t now_us();
uint64_t now_ms();
// Wall-clock time (gettimeofday, korvi_time_ms). After reset(): 1700000000000 ms.
uint64_t wall_us();
uint64_t wall_ms();
// Sets both clocks (monotonic must not go back while events are pending).
void set_clock_ms(uint64_t monotonic_ms, uint64_t wall_ms);

using EventId = uint64_t;
// Runs fn when virtual time reaches the given monotonic ms (absolute), or
// delay_ms from now. Events due at the same time run in the order scheduled.
EventId at_ms(uint64_t monotonic_ms, std::function<void()> fn);
EventId after_ms(uint64_t delay_ms, std::function<void()> fn);
EventId after_us(uint64_t delay_us, std::function<void()> fn);
void cancel(EventId id);
size_t pending_events();
// Monotonic µs of the next event, or UINT64_MAX.
uint64_t next_event_us();
// Advances the clock to the next event due at or before limit_us and runs
// every event due at that time. False (clock unchanged) when there is none.
bool run_next_event(uint64_t limit_us = UINT64_MAX);
// Advances the clock by the given time, running the events due on the way.
void advance_ms(uint64_t ms);
void advance_us(uint64_t us);

// ---- Reset ------------------------------------------------------------------

// Per-test reset: closes every simulated socket, drops the events, faults and
// statistics, restores the clocks and the interface table, installs the clocks
// into the host OS-API stand-in, and runs every module's reset hook.
void reset();
// Called by reset(), in registration order.
void register_reset(std::function<void()> fn);

// ---- Interfaces (if_nametoindex / if_indextoname) ----------------------------

// After reset(): "lo" 1 and "wlan0" 3. Every lookup is answered from this
// table: a name or index that is not in it fails with ENODEV / ENXIO.
void set_interface(const std::string &name, unsigned index);
void remove_interface(const std::string &name);
unsigned interface_index(const std::string &name); // 0 when absent
std::string interface_name(unsigned index);        // "" when absent

// ---- Fault injection ----------------------------------------------------------

enum class Call {
    Socket,      // socket()
    Bind,        // bind()
    Getsockname, // getsockname()
    Setsockopt,  // setsockopt()
    Getsockopt,  // getsockopt()
    Send,        // sendmsg / sendto / send
    Recv,        // recvmsg / recvfrom / recv (also peeks)
    Select,      // select() on a set holding a simulated descriptor
    Poll,        // poll() on a set holding a simulated descriptor
    Ioctl,       // ioctl() on a simulated descriptor
    Sleep,       // usleep(), nanosleep(), sleep(): only for interrupt()
};

// Which calls a fault applies to; -1 / 0 match anything. For socket() the
// domain and protocol asked are matched, for select() and poll() those of any
// simulated socket in the wait, for the others those of the socket.
struct Match {
    int domain = -1;
    int protocol = -1;
    unsigned long ioctl_request = 0;
};

// The matching calls fail with -1 and errno err: `times` of them, after
// `skip` matching calls that succeed. A call with several armed faults takes
// the earliest armed. Faults are dropped by reset().
void fail(Call call, int err, int times = 1, Match match = {}, int skip = 0);
// A signal that arrives during a wait: the next `times` waits of call
// (Select, Poll, or Sleep: usleep, nanosleep, sleep) that are still waiting
// after_us into their wait are cut short there with EINTR, having waited
// that long (nanosleep leaves the rest in rem, sleep returns the seconds
// left). A wait that ends sooner leaves the signal armed for the next.
// Dropped by reset(); counted in stats().faults_fired.
void interrupt(Call call, uint64_t after_us, int times = 1);

// Number of armed faults that have not yet fired completely.
int armed_faults();

// A signal with a handler installed without SA_RESTART arrives now (call it
// from a scheduled event): the poll, select or blocking receive waiting at
// this moment fails with EINTR, with the time it waited gone. Outside a wait
// it interrupts nothing.
void signal();

// Makes the nth allocation (malloc, calloc, realloc; 1 = the next) that code
// inside libnl-3 or libnl-genl-3 makes from now on fail. libnl's nlmsg_alloc
// makes two allocations (the message, then its buffer; failing either fails
// it), nl_cb_alloc one. 0 disarms. Counting starts when armed.
void fail_libnl_alloc(int nth);
// libnl allocations seen since the last fail_libnl_alloc call (counted while
// a failure is armed).
int libnl_allocs_seen();

// Keeps account of the blocks that libnl allocates from now on (on) and
// that are not yet freed; off stops. Either way the account starts empty.
void track_libnl_allocations(bool on);
// Blocks libnl allocated since tracking began and has not freed (-1 when
// more were live than the account can hold).
long libnl_live_allocations();

// Counts of allocations (malloc, calloc, realloc) by the code that called
// the allocator: for telling a library's own allocations from those of the
// libraries it calls. Only the immediate caller counts: operator new shows
// as the C++ runtime, and what a C library function allocates on a
// caller's behalf as the C library.
struct AllocOrigins {
    long libnl = 0;   // libnl-3 and libnl-genl-3
    long norwix = 0;  // libnorwix
    long host = 0;    // the host OS-API library (korvi_malloc)
    long libc = 0;    // the C library
    long cxx = 0;     // the C++ runtime (operator new, containers)
    long program = 0; // the executable: the simulator, the test or benchmark
    long other = 0;   // any other object
};
// Starts counting afresh (on) or stops (off).
void count_allocation_origins(bool on);
AllocOrigins allocation_origins();

// ---- The library's own waits -----------------------------------------------------

// Runs fn on the calling thread just before each futex wait that code in
// the process starts through syscall() (the driver channel's close and
// open wait so for the operation that holds the channel): a test orders
// threads there. Set it before the threads that wait start and clear it
// (nullptr) once they have ended; not dropped by reset().
void on_futex_wait(void (*fn)(void *ctx), void *ctx);

// ---- Statistics ----------------------------------------------------------------

struct Stats {
    int sockets_created = 0;  // simulated sockets since reset
    int blocked_forever = 0;  // blocking waits with nothing queued and no event left
    int faults_fired = 0;
    int peak_open_sockets = 0; // most simulated sockets open at one time
};
Stats stats();

// ---- Simulated sockets -----------------------------------------------------------

class Socket {
public:
    Socket(int domain, int type, int protocol);
    virtual ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int domain() const { return domain_; }
    int type() const { return type_; }       // without SOCK_CLOEXEC / SOCK_NONBLOCK
    int protocol() const { return protocol_; }
    int fd() const { return app_fd_; }       // the owner's descriptor

    // Hooks of the protocol. Each returns 0 (send: the byte count) or -errno.
    virtual int on_bind(const sockaddr *addr, socklen_t len);
    virtual int on_getsockname(sockaddr *addr, socklen_t *len);
    // SO_SNDBUF, SO_RCVBUF, SO_RCVTIMEO and unknown options are accepted by default.
    virtual int on_setsockopt(int level, int name, const void *value, socklen_t len);
    // SO_TYPE, SO_PROTOCOL, SO_DOMAIN, SO_ERROR, SO_SNDBUF, SO_RCVBUF, SO_RCVTIMEO by default.
    virtual int on_getsockopt(int level, int name, void *value, socklen_t *len);
    // One datagram from the owner (the iovecs gathered); dest as given.
    virtual long on_send(std::span<const uint8_t> data, const sockaddr *dest, socklen_t dest_len);
    virtual int on_ioctl(unsigned long request, void *arg);
    // After the owner has taken a datagram (not after a peek).
    virtual void on_datagram_taken() {}
    virtual void on_close() {}
    // Source address of a datagram as recvmsg/recvfrom show it; returns its
    // length (0: none). Default: a 12-byte sockaddr_nl with the sender's
    // port and the group mask for AF_NETLINK, nothing otherwise.
    virtual socklen_t fill_source(uint32_t sender, uint32_t groups, sockaddr *addr, socklen_t cap) const;

    // Queues a datagram for the owner; sender and groups travel with it to
    // fill_source. False when the queue is full (the datagram is dropped).
    bool deliver(std::span<const uint8_t> datagram, uint32_t sender = 0, uint32_t groups = 0);
    size_t queued() const { return queued_; }

    // Used by the interposers.
    int sim_fd() const { return sim_fd_; }
    void taken() { if (queued_ > 0) queued_--; }
    int sndbuf = 212992;
    int rcvbuf = 212992;
    // SO_RCVTIMEO in µs (0: none): how long a blocking receive waits, in
    // virtual time, before it fails with EAGAIN as the kernel's does.
    uint64_t rcvtimeo_us = 0;
    // The largest buffer (the iovecs' lengths added up) the owner has passed
    // to a receive that took or peeked a datagram: the kernel's netlink sizes
    // the skbs of a dump for the reader by it (max_recvmsg_len).
    size_t max_recv_len = 0;

private:
    int domain_, type_, protocol_;
    int app_fd_ = -1;
    int sim_fd_ = -1;
    size_t queued_ = 0;
};

using Factory = std::function<std::unique_ptr<Socket>(int domain, int type, int protocol)>;
// Claims socket(domain, type, protocol); type -1 claims every type. Later
// registrations of the same key replace earlier ones.
void register_protocol(int domain, int protocol, Factory factory, int type = -1);

// The simulated socket behind a descriptor, or null.
Socket *find_socket(int fd);
// Simulated descriptors open now (all, or of one domain and protocol).
int open_sockets();
int open_sockets(int domain, int protocol);
void for_each_socket(const std::function<void(Socket &)> &fn);
template <class T> std::vector<T *> sockets_of()
{
    std::vector<T *> out;
    for_each_socket([&](Socket &s) {
        if (auto *t = dynamic_cast<T *>(&s))
            out.push_back(t);
    });
    return out;
}

// The process-wide lock of the simulator (recursive).
std::recursive_mutex &lock();

} // namespace sim
