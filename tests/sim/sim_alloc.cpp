// Allocation failures and accounting inside libnl. libnl is real and
// unpatched, so the only way to make its nlmsg_alloc or nl_cb_alloc fail is
// to fail the allocation it makes: malloc, calloc, realloc and free are
// replaced for the process, and the caller's return address tells whether a
// call comes from libnl's code. The same test keeps a table of the blocks
// libnl allocated and has not freed, so a test can see that a request
// released every libnl object it created.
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
void __libc_free(void *);
// A sanitizer runtime (ASan, TSan) brings its own allocator and hands out
// blocks that only it can free; these are its entry points. Weak: absent in a
// build without a sanitizer.
void *__interceptor_malloc(size_t) __attribute__((weak));
void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
void *__interceptor_realloc(void *, size_t) __attribute__((weak));
void __interceptor_free(void *) __attribute__((weak));
}

NORWIX_SIM_ANCHOR(norwix_sim_alloc_anchor);

namespace {

// The allocator underneath: the sanitizer's when one is linked (everything
// else in the process allocates from it too: a block must go back to the
// allocator it came from), else the C library's.
void *next_malloc(size_t n) { return __interceptor_malloc != nullptr ? __interceptor_malloc(n) : __libc_malloc(n); }
void *next_calloc(size_t n, size_t size)
{
    return __interceptor_calloc != nullptr ? __interceptor_calloc(n, size) : __libc_calloc(n, size);
}
void *next_realloc(void *old, size_t n)
{
    return __interceptor_realloc != nullptr ? __interceptor_realloc(old, n) : __libc_realloc(old, n);
}
void next_free(void *p)
{
    if (__interceptor_free != nullptr)
        __interceptor_free(p);
    else
        __libc_free(p);
}

// The state below is read inside malloc, also before a sanitizer runtime has
// set itself up (its start-up allocates): this file is built without
// sanitizer instrumentation, and uses the compiler's atomic built-ins on plain
// variables rather than std::atomic, whose out-of-line members could come
// from an instrumented object.
template <class T> T load(const T &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <class T> void store(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

int g_fail_at = 0; // 0: disarmed; else the allocation number that fails
int g_seen = 0;    // libnl allocations since armed

// Executable segments of libnl-3 and libnl-genl-3, found when a failure is armed.
struct Range {
    uintptr_t start, end;
};
constexpr int kMaxRanges = 8;
Range g_ranges[kMaxRanges];
int g_range_count = 0;

int collect(dl_phdr_info *info, size_t, void *)
{
    const char *name = info->dlpi_name;
    if (name == nullptr || (std::strstr(name, "libnl-3.so") == nullptr && std::strstr(name, "libnl-genl-3.so") == nullptr))
        return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const int n = load(g_range_count);
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && n < kMaxRanges) {
            const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            g_ranges[n].start = start;
            g_ranges[n].end = start + ph.p_memsz;
            __atomic_store_n(&g_range_count, n + 1, __ATOMIC_RELEASE);
        }
    }
    return 0;
}

bool from_libnl(const void *ret)
{
    const auto a = reinterpret_cast<uintptr_t>(ret);
    const int n = __atomic_load_n(&g_range_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (a >= g_ranges[i].start && a < g_ranges[i].end)
            return true;
    return false;
}

// True when this allocation, made from ret, must fail.
bool must_fail(const void *ret)
{
    const int at = load(g_fail_at);
    if (at == 0 || !from_libnl(ret))
        return false;
    const int n = __atomic_add_fetch(&g_seen, 1, __ATOMIC_RELAXED);
    if (n != at)
        return false;
    // Only one thread fails it, even when several reach it at once.
    int expected = at;
    return __atomic_compare_exchange_n(&g_fail_at, &expected, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Blocks libnl allocated while tracking is on: an open-addressing table that
// allocates nothing itself (it runs inside malloc).
constexpr size_t kTableSize = size_t{1} << 16;
void *const kTombstone = reinterpret_cast<void *>(1);
void *g_table[kTableSize];
bool g_tracking = false;
long g_live = 0;
bool g_table_lock = false;
bool g_table_full = false;

struct TableLock {
    TableLock()
    {
        while (__atomic_test_and_set(&g_table_lock, __ATOMIC_ACQUIRE)) {
        }
    }
    ~TableLock() { __atomic_clear(&g_table_lock, __ATOMIC_RELEASE); }
};

size_t slot_of(const void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48; }

void track(void *p)
{
    if (p == nullptr)
        return;
    TableLock l;
    size_t i = slot_of(p);
    for (size_t n = 0; n < kTableSize; n++, i = (i + 1) & (kTableSize - 1)) {
        if (g_table[i] == nullptr || g_table[i] == kTombstone) {
            g_table[i] = p;
            store(g_live, load(g_live) + 1);
            return;
        }
    }
    store(g_table_full, true);
}

void untrack(void *p)
{
    if (p == nullptr)
        return;
    TableLock l;
    size_t i = slot_of(p);
    for (size_t n = 0; n < kTableSize && g_table[i] != nullptr; n++, i = (i + 1) & (kTableSize - 1)) {
        if (g_table[i] == p) {
            g_table[i] = kTombstone;
            store(g_live, load(g_live) - 1);
            return;
        }
    }
}

void find_libnl()
{
    if (__atomic_load_n(&g_range_count, __ATOMIC_ACQUIRE) == 0)
        dl_iterate_phdr(collect, nullptr);
}

// Allocation origins: the executable segments of every loaded object,
// each with the counter its callers count in. Found when counting starts.
enum Origin { kLibnl, kNorwix, kHost, kLibc, kCxx, kProgram, kOther, kOrigins };
constexpr int kMaxOriginRanges = 64;
struct OriginRange {
    uintptr_t start, end;
    Origin origin;
};
OriginRange g_origin_ranges[kMaxOriginRanges];
int g_origin_range_count;
std::atomic<bool> g_counting_origins{false};
std::atomic<long> g_origin_counts[kOrigins];

Origin origin_of_object(const char *name, bool first)
{
    if (first || name == nullptr || *name == '\0')
        return kProgram;
    if (std::strstr(name, "libnl-3.so") != nullptr || std::strstr(name, "libnl-genl-3.so") != nullptr)
        return kLibnl;
    if (std::strstr(name, "libnorwix.so") != nullptr)
        return kNorwix;
    if (std::strstr(name, "libkorvi_os_api.so") != nullptr)
        return kHost;
    if (std::strstr(name, "libc.so") != nullptr)
        return kLibc;
    if (std::strstr(name, "libstdc++.so") != nullptr)
        return kCxx;
    return kOther;
}

int collect_origins(dl_phdr_info *info, size_t, void *data)
{
    bool &first = *static_cast<bool *>(data);
    const Origin origin = origin_of_object(info->dlpi_name, first);
    first = false;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && g_origin_range_count < kMaxOriginRanges) {
            const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            g_origin_ranges[g_origin_range_count++] = {start, start + ph.p_memsz, origin};
        }
    }
    return 0;
}

void count_origin(const void *ret)
{
    if (!g_counting_origins.load(std::memory_order_relaxed))
        return;
    const auto a = reinterpret_cast<uintptr_t>(ret);
    Origin origin = kOther;
    for (int i = 0; i < g_origin_range_count; i++)
        if (a >= g_origin_ranges[i].start && a < g_origin_ranges[i].end) {
            origin = g_origin_ranges[i].origin;
            break;
        }
    g_origin_counts[origin]++;
}

} // namespace

namespace sim {

void track_libnl_allocations(bool on)
{
    find_libnl();
    store(g_tracking, false);
    {
        TableLock l;
        std::memset(g_table, 0, sizeof g_table);
        store(g_live, 0L);
        store(g_table_full, false);
    }
    store(g_tracking, on);
}

long libnl_live_allocations()
{
    TableLock l;
    return load(g_table_full) ? -1 : load(g_live);
}

void fail_libnl_alloc(int nth)
{
    if (nth > 0)
        find_libnl();
    store(g_seen, 0);
    store(g_fail_at, nth);
}

int libnl_allocs_seen() { return load(g_seen); }

void count_allocation_origins(bool on)
{
    g_counting_origins = false;
    if (on) {
        g_origin_range_count = 0;
        bool first = true;
        dl_iterate_phdr(collect_origins, &first);
    }
    for (auto &c : g_origin_counts)
        c = 0;
    g_counting_origins = on;
}

AllocOrigins allocation_origins()
{
    AllocOrigins o;
    o.libnl = g_origin_counts[kLibnl];
    o.norwix = g_origin_counts[kNorwix];
    o.host = g_origin_counts[kHost];
    o.libc = g_origin_counts[kLibc];
    o.cxx = g_origin_counts[kCxx];
    o.program = g_origin_counts[kProgram];
    o.other = g_origin_counts[kOther];
    return o;
}

} // namespace sim

extern "C" __attribute__((visibility("default"))) void *malloc(size_t n) noexcept
{
    const void *ret = __builtin_return_address(0);
    count_origin(ret);
    if (must_fail(ret)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = next_malloc(n);
    if (load(g_tracking) && from_libnl(ret))
        track(p);
    return p;
}

extern "C" __attribute__((visibility("default"))) void *calloc(size_t n, size_t size) noexcept
{
    const void *ret = __builtin_return_address(0);
    count_origin(ret);
    if (must_fail(ret)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = next_calloc(n, size);
    if (load(g_tracking) && from_libnl(ret))
        track(p);
    return p;
}

extern "C" __attribute__((visibility("default"))) void *realloc(void *old, size_t n) noexcept
{
    const void *ret = __builtin_return_address(0);
    count_origin(ret);
    if (must_fail(ret)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = next_realloc(old, n);
    if (load(g_tracking) && p != nullptr) {
        untrack(old);
        if (from_libnl(ret))
            track(p);
    }
    return p;
}

extern "C" __attribute__((visibility("default"))) void free(void *p) noexcept
{
    if (load(g_tracking))
        untrack(p);
    next_free(p);
}
