#include "ApplicationThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

namespace Q7::TavrinC
{

namespace
{

constinit thread_local bool t_applicationThread = false;
constinit thread_local int t_applicationCode = 0; // ApplicationCodeScope depth

// The jobs and the one thread that runs them. Never destroyed: library
// threads still post while static destructors run at process exit, and the
// thread is never joined.
class JobPump
{
public:
    void Push(std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // A job that cannot be queued leaves with the exception, after the
            // lock (what it holds may be the application's).
            if (!m_started)
            {
                std::thread(&JobPump::Run, this).detach();
                m_started = true;
            }
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

private:
    void Run() noexcept
    {
        // Named as its own, not after whichever thread posted first.
        pthread_setname_np(pthread_self(), "SDK events");
        t_applicationThread = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_wake.wait(lock, [this] { return !m_jobs.empty(); });
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            {
                const ApplicationCodeScope scope;
                try
                {
                    job();
                }
                catch (...)
                {
                    // The application's code failed: its event is lost, nothing more.
                }
                // What the job held (an event, a filter) goes here, on this thread.
                job = nullptr;
            }
            lock.lock();
        }
    }

    std::mutex m_mutex; // guards every member below
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_started = false;
};

JobPump& ThePump()
{
    static JobPump& pump = *new JobPump;
    return pump;
}

} // namespace

void RunOnApplicationThread(std::function<void()> job)
{
    ThePump().Push(std::move(job));
}

void ReleaseOnApplicationThread(std::shared_ptr<const void> object) noexcept
{
    if (object == nullptr || t_applicationThread)
    {
        return;
    }
    try
    {
        RunOnApplicationThread([held = std::move(object)] {});
    }
    catch (...)
    {
        // Nothing could be queued: the lambda that held the reference is gone
        // already, and with it the reference.
    }
}

bool OnApplicationThread() noexcept
{
    return t_applicationThread;
}

ApplicationCodeScope::ApplicationCodeScope() noexcept
{
    ++t_applicationCode;
}

ApplicationCodeScope::~ApplicationCodeScope()
{
    --t_applicationCode;
}

bool ApplicationCodeScope::Active() noexcept
{
    return t_applicationCode > 0;
}

} // namespace Q7::TavrinC
