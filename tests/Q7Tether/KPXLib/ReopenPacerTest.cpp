// The pace of an agent's reopens after failures, on a clock the test drives.

#include "Channel/KPXReopenPacer.h"

#include <gtest/gtest.h>

#include <chrono>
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

} // namespace
