#pragma once
// The one thread on which the library runs the application's notification
// code: matching events against the listeners' filters, delivering them to
// the listeners' queues, and releasing the filters and callbacks the
// application handed in. No library call ever waits for it, so that code may
// take a lock the application holds while it calls the library (CloseCamera,
// CloseSdk, DeregisterListener...). And the marks by which a close asked from
// the application's code is recognised by its thread.

#include <functional>
#include <memory>

namespace Q7::TavrinC
{

/// Queues job for the application thread ("SDK events"), which runs the jobs
/// one after the other in the order they were queued (a job queued by a job
/// runs after those queued before it). The queue has no bound: nothing that
/// queues ever waits, and what it holds is what the listeners' queues would
/// hold. The thread is started with the first job, let go, and never stopped
/// (the process ends it); no library call joins or waits for it. Logs nothing
/// and runs no application code on the calling thread, so it may be called
/// under any lock. What job throws is dropped. Throws std::bad_alloc (or
/// std::system_error when no thread can start), and then nothing is queued.
void RunOnApplicationThread(std::function<void()> job);

/// Drops the caller's reference to object on the application thread, where
/// the last reference to an object of the application's (a filter, a
/// callback) may go: its destructor may then take the application's locks.
/// At once when called there. When nothing can be queued (no memory), the
/// reference goes here. Never throws.
void ReleaseOnApplicationThread(std::shared_ptr<const void> object) noexcept;

/// Whether the calling thread is the application thread. Never throws.
bool OnApplicationThread() noexcept;

/// Marks, for its scope, that the calling thread runs the application's code
/// for the library (a filter, the log's printer or handler, the subscription
/// callback, a transfer's progress): a close asked meanwhile is recognised by
/// the thread and handed to the library's helper thread, because the thread
/// may be one that the close stops or waits for. Scopes nest. Never throws.
class ApplicationCodeScope
{
public:
    ApplicationCodeScope() noexcept;
    ~ApplicationCodeScope();
    ApplicationCodeScope(const ApplicationCodeScope&) = delete;
    ApplicationCodeScope& operator=(const ApplicationCodeScope&) = delete;

    /// Whether the calling thread is inside such a scope. Never throws.
    static bool Active() noexcept;
};

} // namespace Q7::TavrinC
