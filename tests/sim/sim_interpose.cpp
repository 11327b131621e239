// The C library calls the simulator replaces. Defined in the executable, they
// come before the C library's in symbol lookup, so libnl (which imports them
// through its PLT) and libnorwix reach these. A descriptor that is not a
// simulated socket goes to the real call.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <dlfcn.h>
#include <linux/futex.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim_internal.h"

// Runs the program's socket, wait, sleep and clock calls against simulated sockets and virtual
// time. A call on a descriptor takes the lock and looks the socket up; for a simulated one it runs
// the events due, lets an armed fault fail the call, then hands over to the socket's hook.
// Datagrams wait in a real descriptor behind a DatagramHead, so real poll and recv can serve them.
// Waits do not block: they poll without a time-out, run the next event and poll again until
// something is ready, a signal comes or the deadline is reached.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

NORWIX_SIM_ANCHOR(norwix_sim_interposers_anchor);

using namespace sim;
using namespace sim::detail;

namespace {

// Sets errno from a hook's -errno result; returns the call's result.
long finish(long rc)
{
    // A hook that returns -19 gives errno 19 and result -1. A result of zero or more passes
    // through and leaves errno alone, so hooks must report failure by value and not through errno.
    if (rc < 0) {
        errno = static_cast<int>(-rc);
        return -1;
    }
    return rc;
}

long fail_with(int err)
{
    errno = err;
    return -1;
}

bool is_nonblocking(const Socket *s, int flags)
{
    if (flags & MSG_DONTWAIT)
        return true;
    // The descriptor is a real one, so O_NONBLOCK is read from the kernel. When F_GETFL fails, the
    // socket counts as blocking.
    const int fl = real().fcntl(s->fd(), F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

// A blocking receive: run events until something is queued. With a receive
// time-out (SO_RCVTIMEO) the wait ends at its deadline, false, as the
// kernel's does. Without one, false when nothing is queued and nothing is
// scheduled: a real program would hang.
// A signal came during the wait in progress (see sim::signal).
bool signalled = false;

bool wait_for_datagram(Socket *s)
{
    // rcvtimeo_us of 0 means no time-out, as with SO_RCVTIMEO. UINT64_MAX then stands for no
    // deadline.
    const uint64_t deadline = s->rcvtimeo_us != 0 ? now_us() + s->rcvtimeo_us : UINT64_MAX;
    // Cleared at the start, so that only a signal raised by an event run in this wait can end it.
    signalled = false;
    while (s->queued() == 0) {
        // The loop condition looks at the queue first: when one event both queues a datagram and
        // signals, the datagram wins.
        if (signalled)
            return false;
        if (!run_next_event(deadline)) {
            if (deadline != UINT64_MAX) {
                // No event is left up to the deadline, so the clock moves straight there. The
                // queue is read once more for the final answer.
                advance_us(deadline - now_us());
                return s->queued() != 0;
            }
            note_blocked_forever();
            return false;
        }
    }
    return true;
}

ssize_t sim_recvmsg(Socket *s, msghdr *msg, int flags)
{
    // Checked before the queue is touched: a receive failed by a fault leaves the queued datagram
    // in place for the next call.
    if (int e = take_fault(Call::Recv, s->domain(), s->protocol()))
        return fail_with(e);
    if (s->queued() == 0) {
        if (is_nonblocking(s, flags))
            return fail_with(EAGAIN);
        if (!wait_for_datagram(s))
            return fail_with(signalled ? EINTR : EAGAIN);
    }
    // Size of the next datagram, then the datagram itself.
    const ssize_t whole = real().recv(s->fd(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    // The cast keeps the comparison signed. Without it, a -1 from the real recv would turn into a
    // huge unsigned value, pass this test and become the size of the buffer below.
    if (whole < static_cast<ssize_t>(sizeof(DatagramHead)))
        return fail_with(EAGAIN);
    std::vector<uint8_t> buf(static_cast<size_t>(whole));
    const bool peek = flags & MSG_PEEK;
    // This second recv removes the datagram from the descriptor, or leaves it there when the
    // caller peeks. The two counting steps that follow a real removal are therefore skipped for a
    // peek.
    const ssize_t got = real().recv(s->fd(), buf.data(), buf.size(), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (got != whole)
        return fail_with(EAGAIN);
    if (!peek)
        s->taken();
    // Adds up the space the caller offers over all its buffers. max_recv_len keeps the largest
    // offer seen, peeks included, whatever the size of the datagram.
    size_t room = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        room += msg->msg_iov[i].iov_len;
    s->max_recv_len = std::max(s->max_recv_len, room);

    DatagramHead head;
    std::memcpy(&head, buf.data(), sizeof head);
    const uint8_t *payload = buf.data() + sizeof head;
    const size_t len = buf.size() - sizeof head;

    // Spreads the payload over the buffers in order. 20 bytes into two buffers of 16 go as 16 and
    // 4; into a single buffer of 16, copied stops at 16, the last 4 are dropped and MSG_TRUNC is
    // set.
    size_t copied = 0;
    for (size_t i = 0; i < msg->msg_iovlen && copied < len; i++) {
        const size_t n = std::min(len - copied, msg->msg_iov[i].iov_len);
        std::memcpy(msg->msg_iov[i].iov_base, payload + copied, n);
        copied += n;
    }
    msg->msg_flags = copied < len ? MSG_TRUNC : 0;
    // fill_source gets the room in the name buffer and returns the length to report. The sender's
    // identity comes from the head, which the caller does not see in the payload.
    if (msg->msg_name != nullptr)
        msg->msg_namelen = s->fill_source(head.sender, head.groups, static_cast<sockaddr *>(msg->msg_name),
                                          msg->msg_namelen);
    else
        msg->msg_namelen = 0;
    msg->msg_controllen = 0;
    // Called last, when the caller's message is already filled in.
    if (!peek)
        s->on_datagram_taken();
    // With MSG_TRUNC the result is the full payload length, as on Linux: 20 for the 20 bytes cut
    // to 16, where it would otherwise be 16. The head is counted in neither.
    return static_cast<ssize_t>((flags & MSG_TRUNC) ? len : copied);
}

ssize_t sim_send(Socket *s, const msghdr *msg)
{
    if (int e = take_fault(Call::Send, s->domain(), s->protocol()))
        return fail_with(e);
    // Joins the buffers into one block, since on_send takes a whole datagram however the caller
    // split it.
    std::vector<uint8_t> data;
    for (size_t i = 0; i < msg->msg_iovlen; i++) {
        const auto *p = static_cast<const uint8_t *>(msg->msg_iov[i].iov_base);
        data.insert(data.end(), p, p + msg->msg_iov[i].iov_len);
    }
    return finish(s->on_send(data, static_cast<const sockaddr *>(msg->msg_name), msg->msg_namelen));
}

// What the kernel does at a time happens at that time, also when nobody
// waits: events due by now run before a call on a simulated socket.
void run_due_events()
{
    // Takes one event per pass and reads the clock anew each time, so an event that schedules
    // another for the present moment has that one run too.
    while (run_next_event(now_us())) {
    }
}

// Readiness of the descriptors of a wait, checked without waiting.
int poll_now(pollfd *fds, nfds_t n) { return real().poll(fds, n, 0); }

// One simulated descriptor makes the whole wait virtual, real descriptors in it included. An empty
// list gives false, so callers must treat a wait on nothing separately.
bool holds_simulated(const pollfd *fds, nfds_t n)
{
    for (nfds_t i = 0; i < n; i++)
        if (find_socket(fds[i].fd) != nullptr)
            return true;
    return false;
}

// The virtual wait of select and poll: ready descriptors now, else run events
// up to the deadline (UINT64_MAX: none). Returns the ready count, 0 at the
// deadline, or -1 with errno.
int virtual_wait_until(pollfd *fds, nfds_t n, uint64_t deadline_us)
{
    signalled = false;
    for (;;) {
        const int ready = poll_now(fds, n);
        // Readiness is tested before the signal and the deadline, so it wins over both. A -1 from
        // the real poll also leaves here, with its errno.
        if (ready != 0)
            return ready;
        if (signalled) {
            errno = EINTR;
            return -1;
        }
        // With a zero time-out the deadline is already reached: the descriptors are polled once
        // and no event is run.
        if (now_us() >= deadline_us)
            return 0;
        if (!run_next_event(deadline_us)) {
            // With no deadline and no event left, nothing could make a descriptor ready. The wait
            // is noted and ended with an error so that the test goes on instead of looping for
            // ever.
            if (deadline_us == UINT64_MAX) {
                note_blocked_forever();
                errno = EINTR;
                return -1;
            }
            advance_us(deadline_us - now_us());
            // One last look, for descriptors that became ready while the clock moved to the
            // deadline.
            return poll_now(fds, n);
        }
    }
}

// The same for a wait of call, which a signal armed with interrupt() may
// cut short with EINTR.
int virtual_wait(Call call, pollfd *fds, nfds_t n, uint64_t deadline_us)
{
    const uint64_t after = interrupt_after_us(call);
    const uint64_t start = now_us();
    // A wait that ends before the signal, or at the same moment, runs in full and leaves the
    // signal armed. With a signal after 2000 us, a wait of 5000 is cut at 2000, while one of 2000
    // simply times out.
    if (after == UINT64_MAX || deadline_us - start <= after)
        return virtual_wait_until(fds, n, deadline_us);
    const int ready = virtual_wait_until(fds, n, start + after);
    // Ready descriptors or an error came before the signal, which stays armed for a later wait.
    if (ready != 0)
        return ready;
    take_interrupt(call);
    errno = EINTR;
    return -1;
}

// A sleep of us microseconds, cut short by a signal armed for it: the
// microseconds not slept.
uint64_t virtual_sleep(uint64_t us)
{
    const uint64_t after = interrupt_after_us(Call::Sleep);
    // A sleep exactly as long as the signal's delay completes. Sleeping 3000000 us with a signal
    // after 1000000 moves the clock by 1000000, uses up the signal and returns 2000000.
    if (after == UINT64_MAX || us <= after) {
        advance_us(us);
        return 0;
    }
    advance_us(after);
    take_interrupt(Call::Sleep);
    return us - after;
}

} // namespace

// The flag is read by the wait loops alone, and each wait clears it when it starts. It therefore
// acts only when raised by an event that runs inside a wait; sleeps do not look at it.
void sim::signal() { signalled = true; }

SIM_EXPORT int socket(int domain, int type, int protocol) noexcept
{
    std::lock_guard g(lock());
    // Tested before any module is asked, so a fault can also fail a socket that would have been a
    // real one.
    if (int e = take_fault(Call::Socket, domain, protocol))
        return static_cast<int>(fail_with(e));
    int err = 0;
    // Three outcomes: a socket gives its descriptor, null with err set fails the call, and null
    // with err still 0 falls through to a real socket.
    if (Socket *s = create_socket(domain, type, protocol, &err))
        return s->fd();
    if (err != 0)
        return static_cast<int>(fail_with(err));
    return real().socket(domain, type, protocol);
}

SIM_EXPORT int bind(int fd, const sockaddr *addr, socklen_t len) noexcept
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().bind(fd, addr, len);
    // Events come before the fault check, so their effects stand even when the call itself is made
    // to fail.
    run_due_events();
    if (int e = take_fault(Call::Bind, s->domain(), s->protocol()))
        return static_cast<int>(fail_with(e));
    return static_cast<int>(finish(s->on_bind(addr, len)));
}

SIM_EXPORT int getsockname(int fd, sockaddr *addr, socklen_t *len) noexcept
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().getsockname(fd, addr, len);
    run_due_events();
    if (int e = take_fault(Call::Getsockname, s->domain(), s->protocol()))
        return static_cast<int>(fail_with(e));
    return static_cast<int>(finish(s->on_getsockname(addr, len)));
}

SIM_EXPORT int setsockopt(int fd, int level, int name, const void *value, socklen_t len) noexcept
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().setsockopt(fd, level, name, value, len);
    run_due_events();
    if (int e = take_fault(Call::Setsockopt, s->domain(), s->protocol()))
        return static_cast<int>(fail_with(e));
    return static_cast<int>(finish(s->on_setsockopt(level, name, value, len)));
}

SIM_EXPORT int getsockopt(int fd, int level, int name, void *value, socklen_t *len) noexcept
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().getsockopt(fd, level, name, value, len);
    run_due_events();
    if (int e = take_fault(Call::Getsockopt, s->domain(), s->protocol()))
        return static_cast<int>(fail_with(e));
    return static_cast<int>(finish(s->on_getsockopt(level, name, value, len)));
}

SIM_EXPORT ssize_t sendmsg(int fd, const msghdr *msg, int flags)
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().sendmsg(fd, msg, flags);
    run_due_events();
    return sim_send(s, msg);
}

SIM_EXPORT ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *dest, socklen_t dest_len)
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().sendto(fd, buf, len, flags, dest, dest_len);
    run_due_events();
    // Wraps the plain buffer as a message of one part so that the send calls share sim_send. The
    // const_casts only satisfy msghdr's types: sim_send reads through these pointers and does not
    // write.
    iovec iov{const_cast<void *>(buf), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr *>(dest);
    msg.msg_namelen = dest_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sim_send(s, &msg);
}

SIM_EXPORT ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().send(fd, buf, len, flags);
    run_due_events();
    iovec iov{const_cast<void *>(buf), len};
    // Zeroed, so the name stays null with length 0 and on_send sees a send without a destination.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return sim_send(s, &msg);
}

SIM_EXPORT ssize_t recvmsg(int fd, msghdr *msg, int flags)
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().recvmsg(fd, msg, flags);
    run_due_events();
    return sim_recvmsg(s, msg, flags);
}

SIM_EXPORT ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *src, socklen_t *src_len)
{
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().recvfrom(fd, buf, len, flags, src, src_len);
    run_due_events();
    iovec iov{buf, len};
    msghdr msg{};
    msg.msg_name = src;
    msg.msg_namelen = (src != nullptr && src_len != nullptr) ? *src_len : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t rc = sim_recvmsg(s, &msg, flags);
    // The caller's length is updated on success only; after a failure it keeps the value passed
    // in.
    if (rc >= 0 && src != nullptr && src_len != nullptr)
        *src_len = msg.msg_namelen;
    return rc;
}

// Takes no lock itself, because recvfrom does.
SIM_EXPORT ssize_t recv(int fd, void *buf, size_t len, int flags) { return recvfrom(fd, buf, len, flags, nullptr, nullptr); }

// Fortified builds call these for recv and recvfrom.
SIM_EXPORT ssize_t __recv_chk(int fd, void *buf, size_t len, size_t, int flags) { return recv(fd, buf, len, flags); }
SIM_EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t, int flags, sockaddr *src, socklen_t *src_len)
{
    return recvfrom(fd, buf, len, flags, src, src_len);
}

SIM_EXPORT int select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *timeout)
{
    // An fd_set holds descriptors below FD_SETSIZE only: a fortified C
    // library (a phone's) stops the process at an FD_SET beyond it, and so
    // does this one, where the set would be read past its end unnoticed.
    if (nfds > FD_SETSIZE) {
        // nfds is the highest descriptor plus one, hence nfds - 1 in the message. nfds equal to
        // FD_SETSIZE is still allowed.
        std::fprintf(stderr, "sim: select() of descriptor %d, not below FD_SETSIZE (%d)\n", nfds - 1, FD_SETSIZE);
        std::abort();
    }
    std::lock_guard g(lock());
    std::vector<pollfd> fds;
    for (int fd = 0; fd < nfds; fd++) {
        // Merges the three sets into one entry per descriptor, so that select can share the wait
        // code of poll. Descriptors in none of the sets are left out.
        short ev = 0;
        if (rd != nullptr && FD_ISSET(fd, rd))
            ev |= POLLIN;
        if (wr != nullptr && FD_ISSET(fd, wr))
            ev |= POLLOUT;
        if (ex != nullptr && FD_ISSET(fd, ex))
            ev |= POLLPRI;
        if (ev != 0)
            fds.push_back(pollfd{fd, ev, 0});
    }
    // A wait on real descriptors only stays real; a wait on nothing is a sleep.
    if (!fds.empty() && !holds_simulated(fds.data(), fds.size()))
        return real().select(nfds, rd, wr, ex, timeout);
    run_due_events();
    if (int e = take_wait_fault(Call::Select, fds))
        return static_cast<int>(fail_with(e));

    const uint64_t start = now_us();
    // A time-out of 2 s and 500000 us gives start + 2500000. A null timeout means no deadline.
    const uint64_t deadline =
        timeout == nullptr ? UINT64_MAX : start + uint64_t(timeout->tv_sec) * 1000000u + uint64_t(timeout->tv_usec);
    const int rc = virtual_wait(Call::Select, fds.data(), fds.size(), deadline);
    // On an error the sets and the timeout stay as the caller passed them; they are rewritten only
    // below this point.
    if (rc < 0)
        return rc;
    // The sets were inputs until now and become results: emptied first, then filled from revents.
    // After a time-out they stay empty and the count is 0.
    if (rd != nullptr)
        FD_ZERO(rd);
    if (wr != nullptr)
        FD_ZERO(wr);
    if (ex != nullptr)
        FD_ZERO(ex);
    int count = 0;
    for (const pollfd &p : fds) {
        // Hang-up and error count as readable, since a read would not block. poll reports both
        // unasked, so the events test keeps out a descriptor watched only for writing. One that is
        // readable and writable adds 2 to the count, as select counts set bits.
        if (rd != nullptr && (p.revents & (POLLIN | POLLHUP | POLLERR)) && (p.events & POLLIN)) {
            FD_SET(p.fd, rd);
            count++;
        }
        if (wr != nullptr && (p.revents & (POLLOUT | POLLERR)) && (p.events & POLLOUT)) {
            FD_SET(p.fd, wr);
            count++;
        }
        // Needs no test of events, because poll reports POLLPRI only when it was asked for.
        if (ex != nullptr && (p.revents & POLLPRI)) {
            FD_SET(p.fd, ex);
            count++;
        }
    }
    // Linux leaves the time not slept in the timeval.
    if (timeout != nullptr) {
        const uint64_t spent = now_us() - start;
        const uint64_t total = uint64_t(timeout->tv_sec) * 1000000u + uint64_t(timeout->tv_usec);
        // Clamped at 0, as the unsigned subtraction would wrap if more time passed than was asked
        // for. Of 2500000 us with 1000000 spent, 1500000 are left: 1 s and 500000 us.
        const uint64_t left = spent >= total ? 0 : total - spent;
        timeout->tv_sec = static_cast<time_t>(left / 1000000u);
        timeout->tv_usec = static_cast<suseconds_t>(left % 1000000u);
    }
    return count;
}

SIM_EXPORT int poll(pollfd *fds, nfds_t n, int timeout_ms)
{
    std::lock_guard g(lock());
    // A poll of no descriptors is a plain sleep and stays on virtual time.
    if (n != 0 && !holds_simulated(fds, n))
        return real().poll(fds, n, timeout_ms);
    run_due_events();
    if (int e = take_wait_fault(Call::Poll, std::span<const pollfd>(fds, n)))
        return static_cast<int>(fail_with(e));
    // A negative time-out waits without a deadline; 250 ms becomes now plus 250000 us.
    const uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : now_us() + uint64_t(timeout_ms) * 1000u;
    return virtual_wait(Call::Poll, fds, n, deadline);
}

SIM_EXPORT int close(int fd)
{
    {
        // The inner block releases the lock before the real close is called.
        std::lock_guard g(lock());
        if (find_socket(fd) != nullptr) {
            destroy_socket(fd);
            return 0;
        }
    }
    return real().close(fd);
}

SIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    // Read as a pointer whatever the request, and passed on unchanged to the real call or the
    // hook.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    std::lock_guard g(lock());
    Socket *s = find_socket(fd);
    if (s == nullptr)
        return real().ioctl(fd, request, arg);
    run_due_events();
    // The request goes along so that a fault can be meant for one ioctl request.
    if (int e = take_fault(Call::Ioctl, s->domain(), s->protocol(), request))
        return static_cast<int>(fail_with(e));
    return static_cast<int>(finish(s->on_ioctl(request, arg)));
}

SIM_EXPORT int usleep(useconds_t us)
{
    std::lock_guard g(lock());
    if (virtual_sleep(us) != 0)
        return static_cast<int>(fail_with(EINTR));
    return 0;
}

SIM_EXPORT int nanosleep(const timespec *req, timespec *rem)
{
    // Rejected before the sleep starts, so a bad request neither moves the clock nor uses up an
    // armed signal.
    if (req == nullptr || req->tv_nsec < 0 || req->tv_nsec >= 1000000000)
        return static_cast<int>(fail_with(EINVAL));
    std::lock_guard g(lock());
    // Virtual time counts whole microseconds, so the rest is dropped: 1999 ns sleeps 1 us, and 999
    // ns does not sleep at all.
    const uint64_t left = virtual_sleep(uint64_t(req->tv_sec) * 1000000u + uint64_t(req->tv_nsec) / 1000u);
    // Written after a full sleep too, then as zero. 1500000 us left become 1 s and 500000000 ns.
    if (rem != nullptr)
        *rem = timespec{static_cast<time_t>(left / 1000000u), static_cast<long>(left % 1000000u) * 1000};
    if (left != 0)
        return static_cast<int>(fail_with(EINTR));
    return 0;
}

SIM_EXPORT unsigned sleep(unsigned seconds)
{
    std::lock_guard g(lock());
    const uint64_t left = virtual_sleep(uint64_t(seconds) * 1000000u);
    // Rounded up, so that a sleep that was cut short does not return 0, which means fully slept: 1
    // us left gives 1, and 1200000 give 2.
    return static_cast<unsigned>((left + 999999u) / 1000000u);
}

SIM_EXPORT unsigned if_nametoindex(const char *name) noexcept
{
    // A null name is treated like an unknown one: index 0 with ENODEV.
    const unsigned idx = name == nullptr ? 0 : interface_index(name);
    if (idx == 0)
        errno = ENODEV;
    return idx;
}

SIM_EXPORT char *if_indextoname(unsigned index, char *buf) noexcept
{
    const std::string name = interface_name(index);
    if (name.empty()) {
        errno = ENXIO;
        return nullptr;
    }
    // buf must have room for IF_NAMESIZE bytes, as strncpy pads with zeros. It adds no terminator
    // to a name that fills the space, hence the explicit one below.
    std::strncpy(buf, name.c_str(), IF_NAMESIZE - 1);
    buf[IF_NAMESIZE - 1] = '\0';
    return buf;
}

// The C library declares tv non-null; callers may pass null all the same.
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wtautological-pointer-compare"
#else
#pragma GCC diagnostic ignored "-Wnonnull-compare"
#endif
SIM_EXPORT int gettimeofday(timeval *tv, void *tz) noexcept
{
    if (tv != nullptr) {
        // Wall time comes from the simulator in microseconds and is split here: 5250000 gives 5 s
        // and 250000 us.
        const uint64_t us = wall_us();
        tv->tv_sec = static_cast<time_t>(us / 1000000u);
        tv->tv_usec = static_cast<suseconds_t>(us % 1000000u);
    }
    if (tz != nullptr)
        std::memset(tz, 0, 2 * sizeof(int)); // struct timezone: no zone
    return 0;
}
#pragma GCC diagnostic pop

// ---- Futex waits -------------------------------------------------------------------------

namespace {
void (*g_futex_wait_hook)(void *) = nullptr;
void *g_futex_wait_ctx = nullptr;
} // namespace

void sim::on_futex_wait(void (*fn)(void *ctx), void *ctx)
{
    __atomic_store_n(&g_futex_wait_ctx, ctx, __ATOMIC_RELAXED);
    __atomic_store_n(&g_futex_wait_hook, fn, __ATOMIC_RELEASE);
}

// Every call passes six arguments on: the kernel reads as many as the
// call has, and the registers or stack slots of the others are harmless.
SIM_EXPORT long syscall(long number, ...) noexcept
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_futex && (a[1] & FUTEX_CMD_MASK) == FUTEX_WAIT) {
        if (void (*hook)(void *) = __atomic_load_n(&g_futex_wait_hook, __ATOMIC_ACQUIRE))
            hook(__atomic_load_n(&g_futex_wait_ctx, __ATOMIC_RELAXED));
    }
    // Looked up without a guarded static: the C++ runtime's guard itself
    // waits with syscall(SYS_futex) (libc++abi), which would come here.
    using Syscall = long (*)(long, ...);
    static Syscall real_syscall = nullptr;
    Syscall real = __atomic_load_n(&real_syscall, __ATOMIC_ACQUIRE);
    if (real == nullptr) {
        real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
        __atomic_store_n(&real_syscall, real, __ATOMIC_RELEASE);
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
