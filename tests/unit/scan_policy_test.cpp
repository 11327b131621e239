// The live scan request's decisions, without a socket: each row is an order
// of events (the trigger's answers, the scan group's events, overruns, the
// passing time) and what the request must then do. The simulator tests show
// the wiring; these show the decisions.
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "korvi_os_api.h"
#include "scan_policy.h"

namespace {

using norwix::kTriggerUnanswered;
using norwix::ScanEvent;
using norwix::ScanPolicy;
using norwix::ScanStep;
using Do = ScanStep::Do;

constexpr uint32_t kWlan0 = 7;
constexpr uint32_t kWlan0s = 10;
constexpr uint32_t kOtherRadioDev = 9;
constexpr uint16_t kAll24 = 0x3fff;       // channels 1 to 14
constexpr uint16_t kChannels1To11 = 0x07ff; // under US rules
constexpr uint16_t kSocial = (1u << 0) | (1u << 5) | (1u << 10);

// One thing that happens to the request, at a time from its start.
struct Ev {
    enum Kind { Answer, Event, Overrun } kind;
    uint64_t at_ms;
    int answer = 0;
    ScanEvent e{};
};

Ev answer(uint64_t at, int a) { return {Ev::Answer, at, a}; }
Ev event(uint64_t at, uint8_t cmd, uint32_t ifindex, uint32_t wiphy, std::optional<uint16_t> ch = kAll24)
{
    return {Ev::Event, at, 0, ScanEvent{cmd, ifindex, wiphy, std::nullopt, ch}};
}
Ev start(uint64_t at, uint32_t ifindex, uint32_t wiphy = 0) { return event(at, NL80211_CMD_TRIGGER_SCAN, ifindex, wiphy); }
Ev done(uint64_t at, uint32_t ifindex, uint32_t wiphy = 0, std::optional<uint16_t> ch = kAll24)
{
    return event(at, NL80211_CMD_NEW_SCAN_RESULTS, ifindex, wiphy, ch);
}
Ev aborted(uint64_t at, uint32_t ifindex, uint32_t wiphy = 0) { return event(at, NL80211_CMD_SCAN_ABORTED, ifindex, wiphy); }
Ev p2p_done(uint64_t at) { return event(at, NL80211_CMD_NEW_SCAN_RESULTS, 0, 0, kSocial); }
Ev overrun(uint64_t at) { return {Ev::Overrun, at}; }

struct Row {
    const char *name;
    // Each trigger the policy asks for takes the next answer script: the
    // events between it and the policy's next question. An Answer entry is
    // the trigger's answer; Event entries before it came before the answer.
    std::vector<std::vector<Ev>> tries;
    Do what;         // the last answer out
    int result;      // its result (Dump, GiveUp)
    uint64_t end_ms; // when, from the start
    int triggers;
    uint64_t age_reference_ms = 0;
    bool abort_own = false; // own_scan_running() at the end
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class Policy : public ::testing::TestWithParam<Row> {};

// Runs a row: asks the policy what to do, feeds it the events of the try
// in progress in time order, and lets the time pass to whatever it waits
// for when nothing more is scripted.
TEST_P(Policy, DecidesAsTheRowSays)
{
    const Row &row = GetParam();
    ScanPolicy p(kWlan0, 0);
    p.set_wiphy(0);
    uint64_t now = 0;
    int tries = 0;
    std::vector<Ev> pending;
    ScanStep step{Do::Wait};
    for (int guard = 0; guard < 1000; guard++) {
        step = p.next(now);
        if (step.what == Do::Dump || step.what == Do::GiveUp)
            break;
        if (step.what == Do::Trigger) {
            p.trigger_sent(now);
            pending = tries < static_cast<int>(row.tries.size()) ? row.tries[static_cast<size_t>(tries)]
                                                                  : std::vector<Ev>{answer(now, -EBUSY)};
            tries++;
            const auto answer_at = std::find_if(pending.begin(), pending.end(),
                                                [](const Ev &ev) { return ev.kind == Ev::Answer; });
            if (answer_at == pending.end()) {
                p.trigger_answered(kTriggerUnanswered, now);
                continue;
            }
            std::vector<Ev> before(pending.begin(), answer_at + 1);
            pending.erase(pending.begin(), answer_at + 1);
            for (const Ev &ev : before) {
                now = std::max(now, ev.at_ms);
                if (ev.kind == Ev::Answer)
                    p.trigger_answered(ev.answer, now);
                else if (ev.kind == Ev::Event)
                    p.scan_event(ev.e, now);
                else
                    p.overrun(now);
            }
            continue;
        }
        // Wait: the next scripted event before the time given, else the time.
        if (p.draining()) {
            p.drained();
            continue;
        }
        if (!pending.empty() && pending.front().at_ms < step.until_ms) {
            const Ev ev = pending.front();
            pending.erase(pending.begin());
            now = std::max(now, ev.at_ms);
            if (ev.kind == Ev::Event)
                p.scan_event(ev.e, now);
            else if (ev.kind == Ev::Overrun)
                p.overrun(now);
            continue;
        }
        now = step.until_ms;
    }
    EXPECT_EQ(step.what, row.what);
    EXPECT_EQ(step.result, row.result);
    EXPECT_EQ(now, row.end_ms);
    EXPECT_EQ(tries, row.triggers);
    EXPECT_EQ(p.age_reference_ms(), row.age_reference_ms);
    EXPECT_EQ(p.own_scan_running(), row.abort_own);
}

constexpr int kDone = NL80211_CMD_NEW_SCAN_RESULTS;
constexpr int kAborted = NL80211_CMD_SCAN_ABORTED;

INSTANTIATE_TEST_SUITE_P(
    Orders, Policy,
    ::testing::Values(
        Row{"OwnScanEnds", {{start(0, kWlan0), answer(0, 0), done(1200, kWlan0)}}, Do::Dump, kDone, 1200, 1},
        Row{"OwnScanAborted", {{start(0, kWlan0), answer(0, 0), aborted(800, kWlan0)}}, Do::Dump, kAborted, 800, 1},
        // the end queued before the ACK, after the scan's start
        Row{"EndBeforeTheAck", {{start(0, kWlan0), done(0, kWlan0), answer(0, 0)}}, Do::Dump, kDone, 0, 1},
        // an end before the start belongs to an older scan
        Row{"EndBeforeTheStartIsOlder",
            {{done(0, kWlan0), start(0, kWlan0), answer(0, 0), done(1200, kWlan0)}}, Do::Dump, kDone, 1200, 1},
        Row{"Refused", {{answer(0, -ENETDOWN)}}, Do::GiveUp, -ENETDOWN, 0, 1},
        // nothing came after the trigger: ten seconds of silence, and the
        // own scan, taken and never ended, is to be aborted
        Row{"Silence", {{start(0, kWlan0), answer(0, 0)}}, Do::GiveUp, -1, 10000, 1, 0, true},
        Row{"UnansweredTriggerWaitsForTheEnd", {{done(3000, kWlan0)}}, Do::Dump, kDone, 3000, 1},
        // a busy radio: the other wdev's end frees it, the next try is taken
        Row{"BusyThenFreedByTheSecondStation",
            {{answer(0, -EBUSY), done(300, kWlan0s)}, {start(300, kWlan0), answer(300, 0), done(1500, kWlan0)}},
            Do::Dump, kDone, 1500, 2},
        Row{"BusyThenFreedByTheP2pDevice",
            {{answer(0, -EBUSY), p2p_done(120)}, {start(120, kWlan0), answer(120, 0), done(1320, kWlan0)}},
            Do::Dump, kDone, 1320, 2},
        // the end came between the refusal and its answer
        Row{"FreedBeforeTheBusyAnswer",
            {{done(0, kWlan0s), answer(0, -EBUSY)}, {start(0, kWlan0), answer(0, 0), done(1200, kWlan0)}},
            Do::Dump, kDone, 1200, 2},
        // another radio's end does not free wlan0's
        Row{"AnotherRadiosEndIsNoneOfOurs",
            {{answer(0, -EBUSY), done(200, kOtherRadioDev, 1)}, {start(500, kWlan0), answer(500, 0), done(1700, kWlan0)}},
            Do::Dump, kDone, 1700, 2},
        Row{"BusyRetriedEveryHalfSecond",
            {{answer(0, -EBUSY)}, {answer(500, -EBUSY)}, {start(1000, kWlan0), answer(1000, 0), done(2200, kWlan0)}},
            Do::Dump, kDone, 2200, 3},
        Row{"TryAgainRetriedAsBusy",
            {{answer(0, -EAGAIN)}, {start(500, kWlan0), answer(500, 0), done(1700, kWlan0)}}, Do::Dump, kDone, 1700, 2},
        // busy to the end: 30 tries, none at or after the limit
        Row{"BusyUntilTheLimit", {}, Do::GiveUp, -1, 15000, 30},
        // another process's scan of wlan0 serves when it covered 2.4 GHz
        Row{"ForeignEndOfTheWholeBandServes", {{answer(0, -EBUSY), done(300, kWlan0)}}, Do::Dump, kDone, 300, 1},
        Row{"ForeignEndOfChannels1To11Serves",
            {{answer(0, -EBUSY), done(300, kWlan0, 0, kChannels1To11)}}, Do::Dump, kDone, 300, 1},
        Row{"ForeignEndOfChannels1To10FreesTheRadio",
            {{answer(0, -EBUSY), done(300, kWlan0, 0, 0x03ff)}, {start(300, kWlan0), answer(300, 0), done(1500, kWlan0)}},
            Do::Dump, kDone, 1500, 2},
        Row{"ForeignEndOn5GhzOnlyFreesTheRadio",
            {{answer(0, -EBUSY), done(300, kWlan0, 0, 0)}, {start(300, kWlan0), answer(300, 0), done(1500, kWlan0)}},
            Do::Dump, kDone, 1500, 2},
        Row{"ForeignEndOfSocialChannelsFreesTheRadio",
            {{answer(0, -EBUSY), done(300, kWlan0, 0, kSocial)}, {start(300, kWlan0), answer(300, 0), done(1500, kWlan0)}},
            Do::Dump, kDone, 1500, 2},
        Row{"ForeignEndWithoutFrequenciesFreesTheRadio",
            {{answer(0, -EBUSY), done(300, kWlan0, 0, std::nullopt)},
             {start(300, kWlan0), answer(300, 0), done(1500, kWlan0)}},
            Do::Dump, kDone, 1500, 2},
        Row{"ForeignAbortFreesTheRadio",
            {{answer(0, -EBUSY), aborted(300, kWlan0)}, {start(300, kWlan0), answer(300, 0), done(1500, kWlan0)}},
            Do::Dump, kDone, 1500, 2},
        // the age filter's reference is the first try's, not a later one's
        Row{"AgeReferenceIsTheFirstTry",
            {{answer(100, -EBUSY)}, {answer(600, -EBUSY)}, {answer(1100, -EBUSY)}, {start(1600, kWlan0), answer(1600, 0), done(2800, kWlan0)}},
            Do::Dump, kDone, 2800, 4},
        // events lost: what is queued is read, then a trigger tells
        Row{"OverrunThenTheCheckIsTaken",
            {{start(0, kWlan0), answer(0, 0), overrun(1300)}, {start(1300, kWlan0), answer(1300, 0), done(2500, kWlan0)}},
            Do::Dump, kDone, 2500, 2},
        Row{"OverrunThenTheCheckIsRefusedAndTheEndComes",
            {{start(0, kWlan0), answer(0, 0), overrun(1000)}, {answer(1000, -EBUSY), done(1200, kWlan0)}},
            Do::Dump, kDone, 1200, 2},
        // lost events and the limit: what the kernel holds, no trigger
        // after the limit, and no abort (the end may have been lost)
        Row{"OverrunAtTheLimitDumps",
            {{start(0, kWlan0), answer(0, 0), start(5000, kOtherRadioDev, 1), start(10000, kOtherRadioDev, 1), overrun(14900)}},
            Do::Dump, kAborted, 15000, 2}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// A listener never triggers: lost events change nothing, and the time-out
// gives no result to dump.
TEST(PolicyListener, WaitsThroughAnOverrunAndGivesUpAtTheSilence)
{
    ScanPolicy p = ScanPolicy::listener(kWlan0, 0);
    p.overrun(100);
    ASSERT_TRUE(p.draining());
    p.drained();
    const ScanStep wait = p.next(100);
    EXPECT_EQ(wait.what, Do::Wait);
    EXPECT_EQ(wait.until_ms, ScanPolicy::kSilenceMs);
    const ScanStep end = p.next(ScanPolicy::kSilenceMs);
    EXPECT_EQ(end.what, Do::GiveUp);
    EXPECT_EQ(end.result, -1);
}

// The last end of the interface in one batch counts.
TEST(PolicyListener, LastEndOfABatchCounts)
{
    ScanPolicy p = ScanPolicy::listener(kWlan0, 0);
    p.scan_event(ScanEvent{NL80211_CMD_SCAN_ABORTED, kWlan0, 0u, std::nullopt, kAll24}, 10);
    p.scan_event(ScanEvent{NL80211_CMD_NEW_SCAN_RESULTS, kWlan0, 0u, std::nullopt, kAll24}, 10);
    EXPECT_EQ(p.next(10).result, kDone);
}

} // namespace
