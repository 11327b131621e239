// Closing the driver channel while an operation runs on another thread: the
// close waits for it and ends it, an operation asked for meanwhile is
// refused, the retry sleeps end at once, a re-open racing the close leaves
// no operation running, and a child forked meanwhile gets the channel
// closed. Also run under the thread sanitizer (tests/run-sanitizers).
//
// The simulated kernel's lock would hold a closer back while the operation's
// thread is inside it, so the closers here act while that thread is in a log
// hook, outside the simulator.
#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "log_capture.h"
#include "robustness.h"

namespace robustness {
namespace {

namespace driver = sim::driver;

class Closing : public RobustnessTest, public testing_support::LogCapture {};

bool signalled_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

constexpr char kReadDetail[] = "readPassiveScanResults: ioctl(SIOCGIWSCAN) for wlan0\n";

// A read-only scan whose read the hook interrupts: the closer runs while the
// operation is inside the library, between its steps.
TEST_F(Closing, CloseWaitsForTheRunningOperation)
{
    ASSERT_EQ(WipsOpen(), 0);
    const int wakeFd = wake_descriptor();
    ASSERT_GE(wakeFd, 0);
    driver::script(driver::kSiocgiwscan, {.data = Bytes(30, 1)});
    std::thread closer;
    std::atomic<int> closed{-1};
    bool returnedUnderTheOperation = false;
    when_logged(kReadDetail, [&] {
        closer = std::thread([&] { closed = WipsClose(); });
        ASSERT_TRUE(signalled_within(wakeFd, 10000)) << "the close did not tell the operation to end";
        // Nothing holds the closer back but the operation: given time, a
        // close that does not wait for it returns.
        for (int i = 0; i < 50 && closed.load() == -1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        returnedUnderTheOperation = closed.load() != -1;
    });
    Bytes dst(100);
    uint32_t len = 100;
    WipsPassiveScan(dst.data(), &len, 1);
    closer.join();
    EXPECT_FALSE(returnedUnderTheOperation) << "the close returned while the operation ran";
    EXPECT_EQ(closed.load(), 0);
    EXPECT_EQ(sim::open_sockets(), 0);
}

// While a close ends the running operation, another one is refused as the
// close's, not let in behind it. (A refused operation touches nothing of
// the simulator: it runs while the waiting thread is inside it.)
TEST_F(Closing, OperationAskedWhileTheChannelClosesIsRefused)
{
    ASSERT_EQ(WipsOpen(), 0);
    const int wakeFd = wake_descriptor();
    ASSERT_GE(wakeFd, 0);
    driver::script(driver::kSiocsiwscan, {.events = {{10000, driver::scan_done_packet()}}});
    std::thread closer;
    std::atomic<int> otherResult{0};
    sim::after_ms(1000, [&] {
        closer = std::thread([] { WipsClose(); });
        ASSERT_TRUE(signalled_within(wakeFd, 10000));
        std::thread other([&] {
            Bytes out(100);
            uint32_t outLen = 100;
            otherResult = WipsScan(1, 0, nullptr, nullptr, out.data(), &outLen);
        });
        other.join();
    });
    Bytes dst(100);
    uint32_t len = 100;
    EXPECT_EQ(WipsPassiveScan(dst.data(), &len, 0), -1);
    closer.join();
    EXPECT_EQ(otherResult.load(), -1);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "OSAL", "WipsScan: refused, the driver channel is closing\n"));
    EXPECT_TRUE(driver::calls(SET_INNAV).empty());
}

// A close during the read's retry sleeps ends the sleep at once, and no
// further read goes out.
TEST_F(Closing, CloseEndsTheReadsRetrySleepAtOnce)
{
    ASSERT_EQ(WipsOpen(), 0);
    const int wakeFd = wake_descriptor();
    ASSERT_GE(wakeFd, 0);
    driver::script(driver::kSiocgiwscan, {.err = EAGAIN, .times = -1});
    std::thread closer;
    // 200 ms into the first sleep, on the sleeping thread.
    sim::after_ms(200, [&] {
        closer = std::thread([] { WipsClose(); });
        ASSERT_TRUE(signalled_within(wakeFd, 10000));
    });
    Bytes dst(100);
    uint32_t len = 100;
    const uint64_t start = sim::now_ms();
    EXPECT_EQ(WipsPassiveScan(dst.data(), &len, 1), 0);
    closer.join();
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(sim::now_ms() - start, 200u);
    EXPECT_EQ(driver::calls(driver::kSiocgiwscan).size(), 1u);
}

// fork() while another thread runs an operation: the child has no such
// thread. It gets the channel closed (its copies of the descriptors
// closed, no operation running), closes and opens it as any process. (The
// child logs nothing: the parent's thread is inside the log when it forks.)
TEST_F(Closing, ChildForkedDuringAnOperationGetsAClosedChannel)
{
    ASSERT_EQ(WipsOpen(), 0);
    driver::script(driver::kSiocgiwscan, {.data = Bytes(30, 1)});
    int status = -1;
    when_logged(kReadDetail, [&] {
        std::thread forker([&] {
            korvi_conf.log_level = 0;
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(10);
                Bytes dst(100);
                uint32_t len = 100;
                // Not open: the read-only scan delivers nothing, refused by nobody.
                if (WipsPassiveScan(dst.data(), &len, 1) != 0 || len != 0)
                    _exit(1);
                if (WipsClose() != 0)
                    _exit(2);
                _exit(WipsOpen() == 0 ? 0 : 3);
            }
            waitpid(pid, &status, 0);
            korvi_conf.log_level = 4;
        });
        forker.join();
    });
    Bytes dst(100);
    uint32_t len = 100;
    EXPECT_EQ(WipsPassiveScan(dst.data(), &len, 1), 0);
    EXPECT_EQ(len, 30u) << "the parent's operation goes on";
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A close and a re-open on two threads while a third runs an operation,
// which starts its next one as soon as the re-open has returned. The close
// is held at its first wait (a hook of the simulated kernel's at the futex
// wait) until that next operation runs: the order in which a close that
// only waits would wait for an operation begun after it. It must end that
// one too, at once.
struct RaceOrder {
    std::atomic<pthread_t> closer{};
    std::atomic<bool> held{false};
    int nextRuns[2] = {-1, -1}; // a pipe: written once the next operation waits
};

void holdTheCloserUntilTheNextOperationRuns(void *ctx)
{
    auto *order = static_cast<RaceOrder *>(ctx);
    if (pthread_equal(pthread_self(), order->closer.load()) == 0 || order->held.exchange(true))
        return;
    // ppoll: the simulated kernel's poll would hold its lock all the while.
    pollfd p{order->nextRuns[0], POLLIN, 0};
    const timespec limit{10, 0};
    ppoll(&p, 1, &limit, nullptr);
}

TEST_F(Closing, CloseRacingAReopenEndsTheOperationBegunAfterIt)
{
    RaceOrder order;
    ASSERT_EQ(pipe(order.nextRuns), 0);
    sim::on_futex_wait(holdTheCloserUntilTheNextOperationRuns, &order);
    ASSERT_EQ(WipsOpen(), 0);
    const int wakeFd = wake_descriptor();
    ASSERT_GE(wakeFd, 0);
    driver::script(driver::kSiocgiwscan, {.data = Bytes(30, 1)});
    std::thread closer;
    std::thread opener;
    std::atomic<bool> closeReturned{false};
    std::atomic<bool> openReturned{false};
    bool fired = false; // the hook runs at every read: the next operation's too
    when_logged(kReadDetail, [&] {
        if (std::exchange(fired, true))
            return;
        closer = std::thread([&] {
            order.closer = pthread_self();
            WipsClose();
            closeReturned = true;
        });
        ASSERT_TRUE(signalled_within(wakeFd, 10000));
        opener = std::thread([&] {
            WipsOpen();
            openReturned = true;
        });
    });
    Bytes dst(100);
    uint32_t len = 100;
    WipsPassiveScan(dst.data(), &len, 1);
    while (!openReturned.load())
        std::this_thread::yield();

    // The next operation: a scan whose end comes 10 s later. 1 s into its
    // wait the close goes on, and is given a few seconds of real time to
    // tell it to end (virtual time runs as fast as the simulator can).
    const int newWakeFd = wake_descriptor();
    ASSERT_GE(newWakeFd, 0);
    driver::script(driver::kSiocsiwscan, {.events = {{10000, driver::scan_done_packet()}}});
    bool toldToEnd = false;
    sim::after_ms(1000, [&] {
        EXPECT_FALSE(closeReturned.load());
        [[maybe_unused]] const ssize_t w = write(order.nextRuns[1], "x", 1);
        toldToEnd = signalled_within(newWakeFd, 3000);
    });
    const int next = WipsPassiveScan(dst.data(), &len, 0);
    closer.join();
    opener.join();
    sim::on_futex_wait(nullptr, nullptr);
    close(order.nextRuns[0]);
    close(order.nextRuns[1]);

    EXPECT_TRUE(order.held.load()) << "the close never waited";
    EXPECT_TRUE(toldToEnd) << "the close waited for the operation begun after it";
    EXPECT_EQ(next, -1);
    EXPECT_TRUE(closeReturned.load());
    EXPECT_EQ(sim::open_sockets(), 0);
}

} // namespace
} // namespace robustness
