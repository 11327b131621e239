// Allocation failures inside libnl. libnl is real and unpatched, so the only
// way to make its nlmsg_alloc or nl_cb_alloc fail is to fail the allocation
// it makes: malloc, calloc and realloc are replaced for the process, and when
// a failure is armed the caller's return address tells whether the call comes
// from libnl's code.
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "sim_internal.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}

NORWIX_SIM_ANCHOR(norwix_sim_alloc_anchor);

namespace {

std::atomic<int> g_fail_at{0}; // 0: disarmed; else the allocation number that fails
std::atomic<int> g_seen{0};    // libnl allocations since armed

// Executable segments of libnl-3 and libnl-genl-3, found when a failure is armed.
constexpr int kMaxRanges = 8;
std::pair<uintptr_t, uintptr_t> g_ranges[kMaxRanges];
std::atomic<int> g_range_count{0};

int collect(dl_phdr_info *info, size_t, void *)
{
    const char *name = info->dlpi_name;
    if (name == nullptr || (std::strstr(name, "libnl-3.so") == nullptr && std::strstr(name, "libnl-genl-3.so") == nullptr))
        return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const int n = g_range_count.load();
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && n < kMaxRanges) {
            const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            g_ranges[n] = {start, start + ph.p_memsz};
            g_range_count = n + 1;
        }
    }
    return 0;
}

bool from_libnl(const void *ret)
{
    const auto a = reinterpret_cast<uintptr_t>(ret);
    const int n = g_range_count.load();
    for (int i = 0; i < n; i++)
        if (a >= g_ranges[i].first && a < g_ranges[i].second)
            return true;
    return false;
}

// True when this allocation, made from ret, must fail.
bool must_fail(const void *ret)
{
    const int at = g_fail_at.load(std::memory_order_relaxed);
    if (at == 0 || !from_libnl(ret))
        return false;
    const int n = ++g_seen;
    if (n != at)
        return false;
    g_fail_at = 0;
    return true;
}

} // namespace

namespace sim {

void fail_libnl_alloc(int nth)
{
    if (nth > 0 && g_range_count.load() == 0)
        dl_iterate_phdr(collect, nullptr);
    g_seen = 0;
    g_fail_at = nth;
}

int libnl_allocs_seen() { return g_seen.load(); }

} // namespace sim

extern "C" __attribute__((visibility("default"))) void *malloc(size_t n) noexcept
{
    if (must_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(n);
}

extern "C" __attribute__((visibility("default"))) void *calloc(size_t n, size_t size) noexcept
{
    if (must_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
}

extern "C" __attribute__((visibility("default"))) void *realloc(void *p, size_t n) noexcept
{
    if (must_fail(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, n);
}
