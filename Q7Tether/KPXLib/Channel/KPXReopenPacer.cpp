/*
 * Implements the reopen pacing: Opened stamps when the channel opened, and Failed turns that stamp
 * and the run state into a Verdict, all under one lock. PacedErrors::Pace asks for that verdict
 * with whether an error is held, then hands the first error of a run to the dispatcher and only
 * logs later ones. It then sleeps the pause unless either reading thread is told to stop.
 */
#include "Channel/KPXReopenPacer.h"

#include <algorithm>
#include <utility>

#include "Channel/KPXAgent.h"
#include "Q7UniversalLogMsg.h"

namespace Q7::KPX
{

ReopenPacer::ReopenPacer() : ReopenPacer(Settings{}) {}

ReopenPacer::ReopenPacer(Settings settings, std::function<Clock::time_point()> now)
    : m_settings(settings), m_now(now ? std::move(now) : [] { return Clock::now(); })
{
}

void ReopenPacer::SetSettings(Settings settings)
{
    std::lock_guard lock(m_lock);
    m_settings = settings;
    // Clearing the run and the open stamp makes the next failure start a new run with no pause.
    m_openedAt.reset();
    m_inRun = false;
    m_reported = false;
    m_nextPause = Milliseconds{0};
}

void ReopenPacer::Opened()
{
    const Clock::time_point now = m_now();
    std::lock_guard lock(m_lock);
    m_openedAt = now;
}

ReopenPacer::Verdict ReopenPacer::Failed(bool withError)
{
    const Clock::time_point now = m_now();
    std::lock_guard lock(m_lock);
    // Only an Opened since the last failure can count as a good spell, so two failures without a
    // reopen stay in one run.
    const bool goodSpell = m_openedAt && now - *m_openedAt >= m_settings.goodSpell;
    m_openedAt.reset();
    Verdict verdict;
    if (!m_inRun || goodSpell)
    {
        m_inRun = true;
        m_reported = false;
        // With defaults, failures give pauses of 0, 10, 20, 40 ms and so on, doubling until capped
        // at 5000 ms.
        m_nextPause = std::min(m_settings.firstPause, m_settings.maxPause);
    }
    else
    {
        verdict.pause = m_nextPause;
        m_nextPause = std::min(2 * m_nextPause, m_settings.maxPause);
    }
    // The first error of the run, also when a failure without one opened it.
    verdict.report = withError && !m_reported;
    m_reported = m_reported || withError;
    return verdict;
}

} // namespace Q7::KPX

// ---------------------------------------------------------------------------
// The receive cycles of the message agents.

namespace Q7::KPX
{

void PacedErrors::Pace(ReopenPacer& pacer, Universal::ErrorDispatcher& dispatcher,
                       Platform::Thread_Posix& thread, Platform::Thread_Posix& otherThread)
{
    const ReopenPacer::Verdict verdict = pacer.Failed(m_error != nullptr);
    if (m_error)
    {
        // Taking the error out clears it, so the next cycle does not report or log it again.
        const std::exception_ptr error = std::exchange(m_error, nullptr);
        if (verdict.report)
        {
            DispatchingErrors(dispatcher, [&] { std::rethrow_exception(error); });
        }
        else
        {
            try
            {
                std::rethrow_exception(error);
            }
            catch (const Universal::UniversalError& failure)
            {
                Universal::LogError(failure, L"again, reopening in %u ms",
                                    static_cast<unsigned>(verdict.pause.count()));
            }
            catch (const std::exception& failure)
            {
                Universal::LogError(Universal::StdExceptionError(failure), L"again, reopening in %u ms",
                                    static_cast<unsigned>(verdict.pause.count()));
            }
        }
    }
    if (verdict.pause.count() > 0)
    {
        Platform::BaseWaitObject* const stops[] = {&thread.GetStopEvent(), &otherThread.GetStopEvent()};
        // Either stop event ends the pause early, so shutdown need not wait out up to maxPause.
        Platform::WaitForObjects(nullptr, 2, stops, false, static_cast<std::uint32_t>(verdict.pause.count()));
    }
}

} // namespace Q7::KPX
