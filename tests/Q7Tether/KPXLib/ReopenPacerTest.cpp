// The pace of an agent's reopens after failures, on a clock the test drives.

#include "Channel/KPXReopenPacer.h"

#include "Channel/KPXAgent.h"
#include "Q7PlatformThread_Posix.h"
#include "Q7UniversalError.h"
#include "Q7UniversalErrorDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Q7::KPX::ReopenPacer;

// Catches: reopens that never slow down (a camera that sends the same fault
// again and again keeps a processor busy), pauses that pass their cap, an
// error reported at every failure of a run, a run that never ends after the
// channel stays healthy, and a run that ends while the channel is still
// failing quickly.
TEST(ReopenPacerTest, PausesDoubleUpToTheCapAndAGoodSpellStartsAfresh)
{
    ReopenPacer::Clock::time_point now{};
    ReopenPacer pacer(ReopenPacer::Settings{}, [&] { return now; });

    // A channel that fails 1 ms after each open.
    const auto failSoon = [&]
    {
        pacer.Opened();
        now += 1ms;
        const ReopenPacer::Verdict verdict = pacer.Failed();
        now += verdict.pause;
        return verdict;
    };
    std::vector<long long> pauses;
    std::vector<bool> reports;
    for (int i = 0; i < 14; ++i)
    {
        const ReopenPacer::Verdict verdict = failSoon();
        pauses.push_back(verdict.pause.count());
        reports.push_back(verdict.report);
    }
    EXPECT_EQ(pauses, (std::vector<long long>{0, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5000, 5000, 5000,
                                              5000}));
    EXPECT_EQ(reports, (std::vector<bool>{true, false, false, false, false, false, false, false, false, false,
                                          false, false, false, false}));

    // A failure with no open in between (the open itself failed) goes on
    // with the run.
    EXPECT_EQ(pacer.Failed().pause, 5000ms);

    // Open for just under the spell: still the same run.
    pacer.Opened();
    now += 4999ms;
    EXPECT_FALSE(pacer.Failed().report);

    // Open for the spell: a new run, reported, at once, then 10 ms again.
    pacer.Opened();
    now += 5s;
    const ReopenPacer::Verdict fresh = pacer.Failed();
    EXPECT_TRUE(fresh.report);
    EXPECT_EQ(fresh.pause, 0ms);
    EXPECT_EQ(failSoon().pause, 10ms);

    // Settings that tests shorten start afresh.
    pacer.SetSettings({.firstPause = 0ms, .maxPause = 0ms, .goodSpell = 0ms});
    for (int i = 0; i < 3; ++i)
    {
        const ReopenPacer::Verdict verdict = failSoon();
        EXPECT_TRUE(verdict.report);
        EXPECT_EQ(verdict.pause, 0ms);
    }
}

// Catches: a run opened by a failure without an error (a read that failed, a
// channel closed) that uses up the run's report, so that the errors behind it
// never reach the application; an error reported again within its run.
TEST(ReopenPacerTest, TheFirstErrorOfARunIsReportedWhateverFailedBeforeIt)
{
    ReopenPacer::Clock::time_point now{};
    ReopenPacer pacer(ReopenPacer::Settings{}, [&] { return now; });
    const auto fail = [&](bool withError)
    {
        pacer.Opened();
        now += 1ms;
        const ReopenPacer::Verdict verdict = pacer.Failed(withError);
        now += verdict.pause;
        return verdict;
    };
    const ReopenPacer::Verdict quiet = fail(false);
    EXPECT_FALSE(quiet.report);
    EXPECT_EQ(quiet.pause, 0ms);
    EXPECT_FALSE(fail(false).report);
    const ReopenPacer::Verdict first = fail(true);
    EXPECT_TRUE(first.report);
    EXPECT_EQ(first.pause, 20ms) << "the run goes on";
    EXPECT_FALSE(fail(true).report);
    EXPECT_FALSE(fail(false).report);
    EXPECT_FALSE(fail(true).report);

    // A new run reports its first error again.
    pacer.Opened();
    now += 5s;
    EXPECT_TRUE(pacer.Failed(true).report);
}

// Counts what reaches the application.
class CountingDispatcher : public Q7::Universal::ErrorDispatcher
{
public:
    std::atomic<int> errors{0};

protected:
    void OnError(const Q7::Universal::UniversalError& /*error*/) override { ++errors; }
};

void Fail()
{
    throw Q7::Universal::ModuleError(Q7::Universal::kError_InvalidData, L"KPX test message.");
}

// Catches, for the receive cycles of every agent: a channel not closed after
// its failure, an error dispatched at every failure of a run, a reopen that
// does not wait out its pause, a reader of two (image transfer, live view)
// that ended only because the other's failure closed the channels yet counts
// as a failure of its own, and a pause that a stop does not end.
TEST(ReopenPacerTest, AReceiveCycleClosesThenPacesItsFailure)
{
    using Clock = std::chrono::steady_clock;
    ReopenPacer pacer(ReopenPacer::Settings{.firstPause = 20ms, .maxPause = 24h, .goodSpell = 24h});
    CountingDispatcher dispatcher;
    Q7::Platform::Thread_Posix thread(L"KPX test recv");
    Q7::Platform::Thread_Posix other(L"KPX test send");
    // The test's own thread runs the cycles: neither object is asked to stop.
    thread.GetStopEvent().Reset();
    other.GetStopEvent().Reset();
    int closes = 0;
    const auto close = [&] { ++closes; };

    // The first failure: closed, reported, reopened at once.
    Q7::KPX::RunPacedCycle(pacer, dispatcher, thread, other, Fail, close);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(dispatcher.errors, 1);

    // The next: logged only, after its pause.
    auto start = Clock::now();
    Q7::KPX::RunPacedCycle(pacer, dispatcher, thread, other, Fail, close);
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(dispatcher.errors, 1);

    // A reader of two that ended without an error is no failure: the next
    // failure's pause is the one that follows 20 ms.
    Q7::KPX::RunPacedCycle(pacer, dispatcher, thread, other, [] {}, close, true);
    EXPECT_EQ(closes, 3);
    const ReopenPacer::Verdict next = pacer.Failed(true);
    EXPECT_EQ(next.pause, 40ms);
    EXPECT_FALSE(next.report);
    // A reader of two that failed on an error is one.
    start = Clock::now();
    Q7::KPX::RunPacedCycle(pacer, dispatcher, thread, other, Fail, close, true);
    EXPECT_GE(Clock::now() - start, 80ms);
    EXPECT_EQ(closes, 4);
    EXPECT_EQ(dispatcher.errors, 1);

    // A pause as long as a day: the other thread's stop ends it.
    pacer.SetSettings({.firstPause = 24h, .maxPause = 24h, .goodSpell = 24h});
    Q7::KPX::RunPacedCycle(pacer, dispatcher, thread, other, Fail, close);
    EXPECT_EQ(dispatcher.errors, 2) << "settings start afresh";
    auto paused = std::async(std::launch::async, [&]
                             { Q7::KPX::RunPacedCycle(pacer, dispatcher, thread, other, Fail, close); });
    EXPECT_EQ(paused.wait_for(50ms), std::future_status::timeout);
    other.GetStopEvent().Set();
    ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
    paused.get();
    EXPECT_EQ(closes, 6);

    // A cycle that ends because its own thread stops is no failure at all.
    thread.GetStopEvent().Set();
    Q7::KPX::RunPacedCycle(pacer, dispatcher, thread, other, Fail, close);
    EXPECT_EQ(closes, 7);
    EXPECT_EQ(dispatcher.errors, 2);
}

} // namespace
