#pragma once
// The application's own lock that a notification filter of its own takes (in
// its comparison or its destructor) while the application holds it and calls
// the SDK, and what the filters saw: for the tests and the benchmark of the
// calls that must not wait for such a filter.

#include <atomic>
#include <mutex>

namespace TestSupport
{

/// Where the application's filter takes the application's lock.
enum class FilterLockIn
{
    Comparison,
    Destructor,
};

/// The application's calls, made while it holds its lock.
enum class LockedCall
{
    CloseCamera,
    CloseSdk,
    DisableAllNotifications,
    DeregisterListener,
};

struct ApplicationLockState
{
    std::mutex lock;
    std::atomic<bool> armed{false};         // the lock filter takes the lock (once)
    std::atomic<bool> waiting{false};       // the lock filter waits for the lock
    std::atomic<bool> released{false};      // and has it
    std::atomic<int> compared{0};           // comparisons of the slow filters
    std::atomic<bool> libraryThread{false}; // a filter ran on a camera's or the log's thread
    std::atomic<bool> eventsThread{false};  // a filter ran on the application thread
};

/// The process's state. Never destroyed: the application thread may still
/// run a filter at exit.
inline ApplicationLockState& ApplicationLock()
{
    static ApplicationLockState& state = *new ApplicationLockState;
    return state;
}

/// The filter's side: waits for the application's lock and notes it had it.
inline void TakeTheApplicationLock()
{
    ApplicationLockState& state = ApplicationLock();
    state.waiting = true;
    const std::lock_guard<std::mutex> lock(state.lock);
    state.released = true;
}

} // namespace TestSupport
