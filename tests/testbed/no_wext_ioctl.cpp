// A kernel without wireless extensions, for the library only: this
// executable's ioctl, which the library's calls bind to, answers
// SIOCSIWSCAN and SIOCGIWSCAN with ENOTTY as every GKI kernel does
// (sock_ioctl passes the wireless range on only under CONFIG_WEXT_CORE),
// and hands every other request to the kernel. nl80211 stays real. The test
// reads the kernel's own answer with the system call itself
// (kernel_ioctl).
//
// No header that declares ioctl is included here: the definition is the
// C library's signature, written out.
#include <linux/wireless.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == SIOCSIWSCAN || request == SIOCGIWSCAN) {
        errno = ENOTTY;
        return -1;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

int kernel_ioctl(int fd, unsigned long request, void *arg) { return static_cast<int>(syscall(SYS_ioctl, fd, request, arg)); }
