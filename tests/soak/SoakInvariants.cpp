/*
 * Judges a soak scenario's invariants. Failures collects one invariant's failure lines under a
 * lock and folds repeats into counts. IntegrityChecker asks the transfer ledger about each
 * delivered object, and keeps deliveries whose serial has not completed yet until Finish judges
 * them again. TimeChecker stores late calls and every close, and judges them only in Finish, after
 * SetIdleClose and SetSchedulingDelay have given it the load room. ProcessMonitor's thread samples
 * each thread's processor time and the resident memory every 50 ms; BeginWindow and EndWindow
 * bracket the interval that LibraryCores, CheckMemory and CheckProcessor judge.
 */
#include "SoakInvariants.h"

#include "ProcessResources.h"
#include "Q7UniversalHeldCount.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace Soak
{

// ---------------------------------------------------------------- failures

void Failures::Add(const std::string& what)
{
    std::lock_guard lock(m_mutex);
    // m_count counts every failure, including those of kinds beyond the twentieth, so that Lines
    // can report how many were left out.
    ++m_count;
    // The same text only raises its count; the scan stays short because m_lines never holds more
    // than 20 entries.
    for (auto& [line, times] : m_lines)
    {
        if (line == what)
        {
            ++times;
            return;
        }
    }
    // A new kind past the twentieth is dropped but still counted: 25 different failures give 20
    // lines plus "... and 5 more".
    if (m_lines.size() < 20)
        m_lines.emplace_back(what, 1);
}

std::vector<std::string> Failures::Lines() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    std::size_t shown = 0;
    for (const auto& [line, times] : m_lines)
    {
        // A failure seen three times reads, for example, "time: <what> (3 times)".
        lines.push_back(m_invariant + ": " + line + (times > 1 ? " (" + std::to_string(times) + " times)" : ""));
        shown += times;
    }
    // shown sums only the kinds that were kept, so the difference is exactly the failures of
    // dropped kinds.
    if (m_count > shown)
        lines.push_back(m_invariant + ": ... and " + std::to_string(m_count - shown) + " more");
    return lines;
}

// Goes by m_count, not m_lines, so a failure counts even if its line was dropped.
bool Failures::Empty() const
{
    std::lock_guard lock(m_mutex);
    return m_count == 0;
}

// ---------------------------------------------------------------- 1. integrity

std::uint32_t IntegrityChecker::Delivered(Q7::Sim::ObjectKind kind, std::span<const std::uint8_t> bytes,
                                          const std::string& what)
{
    // The atomic counter is raised outside the lock, for failing deliveries too.
    ++m_delivered;
    const Q7::Sim::TransferLedger::Verdict verdict = m_ledger.Deliver(kind, bytes);
    if (verdict.ok)
        return verdict.serial;
    // An incomplete verdict is not yet a failure: the message is built now and kept with its
    // serial so Finish can judge it once the ledger has caught up.
    if (verdict.incomplete)
    {
        // The camera may record a reply's completion just after the host has it.
        std::lock_guard lock(m_mutex);
        m_pending.emplace_back(verdict.serial, what + " (" + Q7::Sim::ObjectKindName(kind) + "): " + verdict.problem);
        return verdict.serial;
    }
    // Any other verdict that is not ok fails at once; the serial is still returned to the caller.
    m_failures.Add(what + " (" + Q7::Sim::ObjectKindName(kind) + "): " + verdict.problem);
    return verdict.serial;
}

void IntegrityChecker::Finish(const std::vector<std::uint32_t>& acknowledgedImages)
{
    std::lock_guard lock(m_mutex);
    for (const auto& [serial, what] : m_pending)
    {
        // A pending delivery passes only if the ledger reports its serial completed by the end;
        // otherwise the message recorded at delivery time is added.
        if (!m_ledger.IsCompleted(serial))
            m_failures.Add(what);
    }
    m_pending.clear();
    // Each serial passed in counts as a failure, so the caller passes only acknowledged images
    // that never arrived.
    for (const std::uint32_t serial : acknowledgedImages)
        m_failures.Add("image serial " + std::to_string(serial) +
                       " was acknowledged whole by the host, yet never reached the application");
}

// ---------------------------------------------------------------- 3. time

void TimeChecker::Took(const char* what, milliseconds bound, Clock::duration took)
{
    // Calls within their bound are dropped here; the late ones are kept and judged in Finish
    // against a wider bound that is only known once the idle close is set.
    if (took <= bound)
        return;
    std::lock_guard lock(m_mutex);
    m_late.emplace_back(what, bound, took);
}

void TimeChecker::Close(const std::string& what, Clock::duration took)
{
    std::lock_guard lock(m_mutex);
    // Every close is kept, however quick, because its bound depends on the idle close and
    // scheduling delay set later.
    m_closes.emplace_back(what, took);
}

milliseconds TimeChecker::CloseBound() const
{
    // With scale 1, an idle close of 30 ms and a scheduling delay of 10 ms, the bound is 200 + 120
    // + 40 = 360 ms.
    return milliseconds(static_cast<long>(200 * m_scale)) + LoadRoom();
}

milliseconds TimeChecker::LoadRoom() const
{
    // Room for a loaded machine, measured in this very process: four times
    // what an idle close took, and four times the worst a ready thread of
    // the process waited for a processor while the faults acted (a close
    // wakes and joins some thirty threads; at load 20 and more each may
    // wait tens of milliseconds). A wait on the camera (a second or more)
    // still fails it.
    return 4 * std::chrono::duration_cast<milliseconds>(m_idleClose) +
           4 * std::chrono::duration_cast<milliseconds>(m_schedulingDelay);
}

void TimeChecker::Finish()
{
    std::lock_guard lock(m_mutex);
    // The bound is computed once, under the lock, and applied to every recorded close.
    const milliseconds closeBound = CloseBound();
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
    for (const auto& [what, took] : m_closes)
    {
        if (took > closeBound)
            m_failures.Add(what + " took " + std::to_string(ms(took)) + " ms (bound " +
                           std::to_string(closeBound.count()) + " ms)");
    }
    for (const auto& [what, bound, took] : m_late)
    {
        // The same room for a loaded machine as a close gets.
        const milliseconds widened = milliseconds(static_cast<long>(bound.count() * m_scale)) + LoadRoom();
        // A 100 ms call bound at scale 2 with 160 ms of load room becomes 360 ms.
        if (took > widened)
            m_failures.Add(what + " took " + std::to_string(ms(took)) + " ms (bound " +
                           std::to_string(widened.count()) + " ms)");
    }
}

// ---------------------------------------------------------------- 2. and 4.

bool IsLibraryThread(const std::string& name)
{
    // The virtual USB bus's thread plays the kernel's USB stack and the
    // device's controller: it moves the bytes a real bus moves outside the
    // process.
    return name.rfind("sim ", 0) != 0 && name.rfind("soak", 0) != 0 && name.rfind("USB vbus", 0) != 0;
}

ProcessMonitor::ProcessMonitor()
{
    // m_thread is the last member declared, so every field the lambda touches is already built
    // when the thread starts.
    m_thread = std::thread(
        [this]
        {
            // The name starts with "soak", so IsLibraryThread leaves the monitor's own processor
            // time out of the library's.
            pthread_setname_np(pthread_self(), "soak monitor");
            Run();
        });
}

ProcessMonitor::~ProcessMonitor()
{
    {
        std::lock_guard lock(m_mutex);
        // m_stop is set under the lock so Run's wait predicate cannot miss it; the notify then
        // cuts the 50 ms wait short, and join waits for the last Sample.
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ProcessMonitor::Run()
{
    // The lock is held throughout except while waiting, which Sample requires.
    std::unique_lock lock(m_mutex);
    while (!m_stop)
    {
        Sample();
        // due is taken after Sample, so the lateness measures only how long the wake-up came after
        // its due time.
        const Clock::time_point due = Clock::now() + milliseconds(50);
        if (m_changed.wait_until(lock, due, [this] { return m_stop; }))
            break;
        // Woken 12 ms after due, the thread records 12 ms if that is the worst so far; outside the
        // window nothing is recorded.
        if (m_inWindow)
            m_worstLateness = std::max<Clock::duration>(m_worstLateness, Clock::now() - due);
    }
}

void ProcessMonitor::Sample()
{
    // Ticks per second turn the tick counts of stat into seconds: at 100 ticks, 250 ticks are 2.5
    // s.
    static const double kTicks = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code error;
    // With the error_code overload, a directory that cannot be read yields no entries instead of
    // throwing; a thread gone before its stat is read fails getline and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        const int tid = std::atoi(entry.path().filename().c_str());
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "tid (name) state ..." with utime and stime the 14th and 15th fields.
        const std::size_t open = line.find('(');
        // The last ')' is used because a thread's name may itself hold ')' or spaces; the fields
        // after it start two characters on.
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // The stream starts at the state, field 3, so i counts fields from 3, and reading stops at
        // 15, the stime.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
        {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        // A thread seen first gets a default entry with atBegin -1, so it counts in no window
        // until BeginWindow or the check below sets it.
        ThreadTime& t = m_threads[tid];
        const std::string name = line.substr(open + 1, close - open - 1);
        if (t.name != name)
        {
            // A new thread with a reused id, or one that named itself.
            const double before = t.seconds;
            t.name = name;
            // A total smaller than the one recorded means a different thread reuses the id: 3.0 s
            // recorded and 0.1 s read resets the entry; a thread that only renamed itself keeps
            // its start.
            if (before > static_cast<double>(utime + stime) / kTicks)
                t = ThreadTime{name};
        }
        t.seconds = static_cast<double>(utime + stime) / kTicks;
        // A thread first seen during the window starts from zero, so all its time counts.
        if (m_inWindow && t.atBegin < 0)
            t.atBegin = 0; // born in the window
    }
    // The peak is only followed inside the window, against the baseline taken in BeginWindow.
    if (m_inWindow)
        m_peak = std::max(m_peak, TestSupport::ResidentBytes());
}

Clock::duration ProcessMonitor::WorstLateness() const
{
    std::lock_guard lock(m_mutex);
    return m_worstLateness;
}

void ProcessMonitor::BeginWindow()
{
    std::lock_guard lock(m_mutex);
    // A fresh sample first, so each thread's start is its time at this moment; resetting atEnd
    // makes LibraryCores use the latest sample until EndWindow.
    Sample();
    for (auto& [tid, t] : m_threads)
    {
        t.atBegin = t.seconds;
        t.atEnd = -1;
    }
    m_baseline = TestSupport::ResidentBytes();
    m_peak = m_baseline;
    m_worstLateness = {};
    m_begin = Clock::now();
    m_inWindow = true;
    // Held-count high waters restart here, so CheckMemory judges only the window.
    Q7::Universal::ResetHeldCountHighWaters();
}

void ProcessMonitor::EndWindow()
{
    std::lock_guard lock(m_mutex);
    // One last sample before freezing, then each thread's end is its latest seconds.
    Sample();
    m_inWindow = false;
    m_end = Clock::now();
    for (auto& [tid, t] : m_threads)
        t.atEnd = t.seconds; // threads that ended count with their last sample
}

// Adds each thread's time over the window and divides by the wall time: threads using 3 s and 1 s
// over an 8 s window give 0.5 cores.
double ProcessMonitor::LibraryCores() const
{
    std::lock_guard lock(m_mutex);
    double seconds = 0;
    for (const auto& [tid, t] : m_threads)
    {
        if (IsLibraryThread(t.name) && t.atBegin >= 0)
            seconds += std::max(0.0, (t.atEnd >= 0 ? t.atEnd : t.seconds) - t.atBegin);
    }
    const double wall = std::chrono::duration<double>(m_end - m_begin).count();
    // Before EndWindow m_end lies before m_begin, so the wall time is not positive and the answer
    // is 0.
    return wall > 0 ? seconds / wall : 0;
}

std::string ProcessMonitor::BusiestLibraryThreads() const
{
    std::lock_guard lock(m_mutex);
    // Grouping by name makes a pool of threads sharing one name count as a single entry.
    std::map<std::string, double> byName;
    for (const auto& [tid, t] : m_threads)
    {
        if (IsLibraryThread(t.name) && t.atBegin >= 0)
            byName[t.name] += std::max(0.0, (t.atEnd >= 0 ? t.atEnd : t.seconds) - t.atBegin);
    }
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& [name, seconds] : byName)
        sorted.emplace_back(seconds, name);
    // Sorting through reverse iterators orders by seconds, largest first, and four entries are
    // shown, as "\"name\" 1.23 s".
    std::sort(sorted.rbegin(), sorted.rend());
    std::ostringstream text;
    for (std::size_t i = 0; i < sorted.size() && i < 4; ++i)
    {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", sorted[i].first);
        text << (i == 0 ? "" : ", ") << "\"" << sorted[i].second << "\" " << seconds << " s";
    }
    return text.str();
}

std::size_t ProcessMonitor::PeakResidentGrowth() const
{
    std::lock_guard lock(m_mutex);
    // Clamped to zero when memory ended below its baseline, since the values are unsigned.
    return m_peak > m_baseline ? m_peak - m_baseline : 0;
}

std::size_t ProcessMonitor::BaselineResident() const
{
    std::lock_guard lock(m_mutex);
    return m_baseline;
}

void CheckMemory(const ProcessMonitor& monitor, std::size_t bound, Failures& failures)
{
    const std::size_t growth = monitor.PeakResidentGrowth();
    if (growth > bound)
        failures.Add("resident memory grew " + std::to_string(growth >> 20) + " MiB above its start (bound " +
                     std::to_string(bound >> 20) + " MiB)");
    for (const Q7::Universal::HeldCountReading& reading : Q7::Universal::ReadHeldCounts())
    {
        // Each held count is judged by its high water since BeginWindow reset it.
        if (reading.highWater > reading.cap)
            failures.Add(reading.name + ": one holder held " + std::to_string(reading.highWater) + " (cap " +
                         std::to_string(reading.cap) + ")");
    }
}

void CheckProcessor(const ProcessMonitor& monitor, double cores, Failures& failures)
{
    const double used = monitor.LibraryCores();
    if (used > cores)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", used);
        failures.Add(std::string("the library's threads used ") + text + " cores on average (bound " +
                     std::to_string(cores).substr(0, 4) + "); busiest: " + monitor.BusiestLibraryThreads());
    }
}

} // namespace Soak
