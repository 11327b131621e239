// Inside the simulator: the real C library calls, the fault check and the
// waits shared by the interposers and the core.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>

#include "sim.h"

namespace sim::detail {

// The C library's own functions (the next definition after the executable's).
struct Real {
    int (*socket)(int, int, int);
    int (*bind)(int, const sockaddr *, socklen_t);
    int (*getsockname)(int, sockaddr *, socklen_t *);
    int (*setsockopt)(int, int, int, const void *, socklen_t);
    int (*getsockopt)(int, int, int, void *, socklen_t *);
    ssize_t (*sendmsg)(int, const msghdr *, int);
    ssize_t (*sendto)(int, const void *, size_t, int, const sockaddr *, socklen_t);
    ssize_t (*send)(int, const void *, size_t, int);
    ssize_t (*recvmsg)(int, msghdr *, int);
    ssize_t (*recvfrom)(int, void *, size_t, int, sockaddr *, socklen_t *);
    ssize_t (*recv)(int, void *, size_t, int);
    int (*select)(int, fd_set *, fd_set *, fd_set *, timeval *);
    int (*poll)(pollfd *, nfds_t, int);
    int (*close)(int);
    int (*ioctl)(int, unsigned long, ...);
    int (*fcntl)(int, int, ...);
    int (*usleep)(useconds_t);
    int (*nanosleep)(const timespec *, timespec *);
    unsigned (*sleep)(unsigned);
    int (*gettimeofday)(timeval *, void *);
};
const Real &real();

// The errno of a fault armed for this call, or 0.
int take_fault(Call call, int domain, int protocol, unsigned long ioctl_request = 0);
// The same for a wait (select, poll) on fds: a fault matches when its domain
// and protocol match those of one of the simulated sockets waited on; one
// that names neither matches every wait, a wait on no socket included.
int take_wait_fault(Call call, std::span<const pollfd> fds);

// Creates the simulated socket for socket(), or returns null when no module
// claims it; *err is set when the call must fail.
Socket *create_socket(int domain, int type, int protocol, int *err);
// Removes and destroys a simulated socket (close()).
void destroy_socket(int fd);

// The signal armed for the next wait of call (sim::interrupt): how far into
// the wait it comes, or UINT64_MAX when none is armed; take_interrupt
// consumes it once it has cut a wait short.
uint64_t interrupt_after_us(Call call);
void take_interrupt(Call call);

void note_blocked_forever();

// Installs the virtual clocks into the host OS-API stand-in.
void install_clocks();

// Header of each datagram in a socket's pair: who sent it.
struct DatagramHead {
    uint32_t sender;
    uint32_t groups;
};

} // namespace sim::detail
