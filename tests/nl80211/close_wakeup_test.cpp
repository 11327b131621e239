// The request's wait for a record that is closed on another thread. This
// program takes the library's record close and condition wait over (its
// build of the library reaches both through the symbol table): the dump's
// close is handed to a second thread, which makes
// it only once the request is asleep on the condition variable, so nothing
// but the close's signal can wake the request.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "scan_fixture.h"

namespace {

std::atomic<bool> defer_close{false};
std::atomic<bool> request_asleep{false};
std::thread closer;

template <class F> F next_definition(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" __attribute__((visibility("default"))) int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    static const auto next = next_definition<int (*)(pthread_cond_t *, pthread_mutex_t *)>("pthread_cond_wait");
    // The mutex is held until the wait has begun: a close that takes it
    // after this comes while the request sleeps.
    request_asleep = true;
    return next(cond, mutex);
}

extern "C" __attribute__((visibility("default"))) void iwss_bss_close_record(wlan_meas *record)
{
    static const auto next = next_definition<void (*)(wlan_meas *)>("iwss_bss_close_record");
    if (!defer_close) {
        next(record);
        return;
    }
    closer = std::thread([record] {
        while (!request_asleep)
            std::this_thread::yield();
        next(record);
    });
}

namespace nl80211_test {
namespace {

using CloseWakeup = ScanTest;

TEST_F(CloseWakeup, CloseOnAnotherThreadWakesTheWaitingRequest)
{
    kernel().script_dump({.bss = {ap("02:00:00:00:00:01")}});
    defer_close = true;

    auto request =
        std::async(std::launch::async, [] { return iwss_proc_iwmm_req_passive_scan_with_live_meas(1, 10, 0); });
    // Real time, only as the bound of a request that is never woken.
    if (request.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the request was not woken by the close of its record\n");
        std::_Exit(1);
    }
    wlan_meas *r = keep(request.get());
    closer.join();
    defer_close = false;

    EXPECT_TRUE(request_asleep);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hdr.num_aps, 1);
    EXPECT_EQ(r->hdr.result_flag, 1u);
    EXPECT_EQ(ptr_to_xchk, nullptr);
}

} // namespace
} // namespace nl80211_test
