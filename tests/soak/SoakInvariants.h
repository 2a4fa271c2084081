// The five invariants of a soak scenario, one checker each (see docs/soak.md):
// integrity, memory, time, processor and recovery. Each checker gathers what
// it needs while the scenario runs (thread-safe) and reports its failures as
// lines "<invariant>: <what broke>"; a scenario fails when any checker has one.
#pragma once

#include "SimTransferLedger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace Soak
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// The failures of one invariant, thread-safe.
class Failures
{
public:
    explicit Failures(std::string invariant) : m_invariant(std::move(invariant)) {}
    void Add(const std::string& what);
    std::vector<std::string> Lines() const; // "<invariant>: <what>" (how often), the first 20 kinds
    bool Empty() const;
    const std::string& Invariant() const { return m_invariant; }

private:
    const std::string m_invariant;
    mutable std::mutex m_mutex; // guards the two below
    std::vector<std::pair<std::string, std::size_t>> m_lines; // each different failure, how often
    std::size_t m_count = 0;
};

/// 1. Integrity: every object handed to the application is exactly the
/// payload of a serial the camera sent whole, handed over once; every image
/// the host acknowledged whole reaches the application; answers about what
/// the camera has are right (a property it has reads as its value).
class IntegrityChecker
{
public:
    explicit IntegrityChecker(Q7::Sim::TransferLedger& ledger) : m_ledger(ledger) {}
    /// An object of `kind` handed over; `what` names the call or event.
    /// Answers the serial it names (0: none).
    std::uint32_t Delivered(Q7::Sim::ObjectKind kind, std::span<const std::uint8_t> bytes, const std::string& what);
    /// A wrong answer the application saw.
    void Wrong(const std::string& what) { m_failures.Add(what); }
    /// At the end: deliveries judged before their serial completed are judged
    /// again; acknowledged images that never arrived are reported.
    void Finish(const std::vector<std::uint32_t>& acknowledgedImages);
    std::size_t DeliveredCount() const { return m_delivered.load(); }
    Failures& Result() { return m_failures; }

private:
    Q7::Sim::TransferLedger& m_ledger;
    Failures m_failures{"integrity"};
    std::mutex m_mutex; // guards m_pending
    std::vector<std::pair<std::uint32_t, std::string>> m_pending; // serial, what
    std::atomic<std::size_t> m_delivered{0};
};

/// 3. Time: each public call against its bound; the bound of a close is
/// 200 ms (1 s under sanitizers), widened by what an idle close of the same
/// process took (measured in the recovery session), so that a loaded machine
/// does not fail it.
class TimeChecker
{
public:
    explicit TimeChecker(double scale) : m_scale(scale) {}
    /// Times `call` (named `what`) against `bound`.
    template <typename Call>
    auto Timed(const char* what, milliseconds bound, Call&& call)
    {
        const Clock::time_point start = Clock::now();
        struct Record
        {
            TimeChecker& checker;
            const char* what;
            milliseconds bound;
            Clock::time_point start;
            ~Record()
            {
                checker.Took(what, bound, Clock::now() - start);
                if (t_callSlot != nullptr)
                    t_callSlot->store(nullptr);
            }
        } record{*this, what, bound, start};
        if (t_callSlot != nullptr)
            t_callSlot->store(what);
        return call();
    }
    /// Where the calling thread's Timed calls record the call under way.
    static void SetCallSlot(std::atomic<const char*>* slot) { t_callSlot = slot; }
    /// A close (CloseCamera, the Camera destructor, CloseSdk), judged at Finish.
    void Close(const std::string& what, Clock::duration took);
    /// Calls past their bound are judged at the end, once the idle close is known.
    void Took(const char* what, milliseconds bound, Clock::duration took);
    void SetIdleClose(Clock::duration took) { m_idleClose = took; }
    /// The worst lateness of a timed wake-up of this process's own thread
    /// while the faults acted (ProcessMonitor::WorstLateness): how far the
    /// machine's load put off a thread that was ready to run.
    void SetSchedulingDelay(Clock::duration late) { m_schedulingDelay = late; }
    milliseconds CloseBound() const;
    milliseconds LoadRoom() const;
    void Finish();
    Failures& Result() { return m_failures; }
    double Scale() const { return m_scale; }

private:
    static inline thread_local std::atomic<const char*>* t_callSlot = nullptr;
    const double m_scale;
    Failures m_failures{"time"};
    std::mutex m_mutex; // guards the two below
    std::vector<std::pair<std::string, Clock::duration>> m_closes;
    std::vector<std::tuple<std::string, milliseconds, Clock::duration>> m_late;
    Clock::duration m_idleClose{};
    Clock::duration m_schedulingDelay{};
};

/// 2. Memory and 4. processor: a monitor thread ("soak monitor") samples the
/// process's resident memory and every thread's processor time (from
/// /proc/self/task/*/stat, by thread name) every 50 ms.
class ProcessMonitor
{
public:
    ProcessMonitor();
    ~ProcessMonitor();
    /// Starts the window over which the processor is judged, and the memory baseline.
    void BeginWindow();
    void EndWindow();
    /// The library's processor time over the window (its threads: every
    /// thread not named "sim ...", "soak ..." or "USB vbus ..."), in cores on average.
    double LibraryCores() const;
    /// The busiest library threads over the window, for a failure's message.
    std::string BusiestLibraryThreads() const;
    std::size_t PeakResidentGrowth() const;
    /// How late the monitor's own 50 ms wake-ups came at worst over the window
    /// (the time a ready thread waited for a processor, on this machine now).
    Clock::duration WorstLateness() const;
    std::size_t BaselineResident() const;

private:
    struct ThreadTime
    {
        std::string name;
        double seconds = 0; // the latest sample
        double atBegin = -1;
        double atEnd = -1;
    };
    void Run();
    void Sample(); // m_mutex held

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    bool m_stop = false;
    std::map<int, ThreadTime> m_threads;
    bool m_inWindow = false;
    Clock::time_point m_begin{};
    Clock::time_point m_end{};
    std::size_t m_baseline = 0;
    std::size_t m_peak = 0;
    Clock::duration m_worstLateness{};
    std::thread m_thread;
};

/// 2. Memory: the peak growth of resident memory over the baseline, and the
/// library's held counts against their caps.
void CheckMemory(const ProcessMonitor& monitor, std::size_t bound, Failures& failures);
/// 4. Processor: the library's threads under `cores` on average.
void CheckProcessor(const ProcessMonitor& monitor, double cores, Failures& failures);

/// True when a thread of that name belongs to the library (not the
/// simulator's "sim ...", not the soak's own "soak ...").
bool IsLibraryThread(const std::string& name);

} // namespace Soak
