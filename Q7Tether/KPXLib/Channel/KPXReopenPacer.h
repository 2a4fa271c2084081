// The pace at which an agent opens its channel again after a failure (a
// malformed message, a reply that put the stream out of step, a closed
// channel): the first reopen of a run of failures goes at once, each further
// one waits twice as long as the one before (from 10 ms up to 5 s), and a
// channel that stayed open for a spell (5 s) without failing starts a new run.
// Only the first error of a run is reported to the application; the others
// are logged. A camera that sends the same fault again and again thus costs a
// reopen every few seconds, never a busy processor or a flood of errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace Q7::KPX
{

/// Paces one agent's reopens. Thread-safe (an agent with two reading threads
/// shares one).
class ReopenPacer
{
public:
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::milliseconds;

    struct Settings
    {
        Milliseconds firstPause{10};   // before the second reopen of a run
        Milliseconds maxPause{5000};   // the longest pause
        Milliseconds goodSpell{5000};  // open this long without a failure: the run is over
    };

    /// What follows a failure.
    struct Verdict
    {
        Milliseconds pause{0}; // to wait before the channel opens again
        bool report = false;   // the failure's error goes to the application
    };

    /// The default pacing on the steady clock.
    ReopenPacer();
    /// `now`: the clock read (tests drive their own); empty for the steady clock.
    explicit ReopenPacer(Settings settings, std::function<Clock::time_point()> now = {});

    ReopenPacer(const ReopenPacer&) = delete;
    ReopenPacer& operator=(const ReopenPacer&) = delete;

    /// Replaces the pacing (tests shorten it) and starts afresh.
    void SetSettings(Settings settings);

    /// The channel opened: from now on it counts towards a good spell.
    void Opened();

    /// The channel failed (`withError`: on an error, not a read that failed
    /// or a closed channel): answers the pause before the next open and
    /// whether the failure's error is the first of its run (to be reported).
    Verdict Failed(bool withError = true);

private:
    mutable std::mutex m_lock; // guards everything below
    Settings m_settings;
    std::function<Clock::time_point()> m_now;
    std::optional<Clock::time_point> m_openedAt; // since the last failure
    bool m_inRun = false;                        // a run of failures goes on
    bool m_reported = false;                     // an error of the run was reported
    Milliseconds m_nextPause{0};                 // of the next failure in the run
};

} // namespace Q7::KPX
