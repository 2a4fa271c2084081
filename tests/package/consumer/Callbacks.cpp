// An application of the installed TavrinCpp whose own code gets in the
// library's way, against a camera at the address given: a filter whose
// destructor waits for the application's lock while the application, holding
// it, removes its filters and closes the camera; a download whose target
// becomes a fifo while it runs; a filter on an upload's progress that closes
// the camera and then the SDK. Every call must return within its bound (2 s
// here, well above what the library needs, so that a loaded machine does not
// fail it; a call that waited for the application would never return). Prints
// "callbacks: ok" and exits 0 when all holds; otherwise explains on standard
// error and exits 1.

#include "AppFilter.h"

#include <TavrinCpp/Errors.h>
#include <TavrinCpp/EventTypes.h>
#include <TavrinCpp/FileIds.h>
#include <TavrinCpp/NotificationEvent.h>
#include <TavrinCpp/TavrinC.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

namespace Tavrin = Q7::Tavrin;
namespace C = Q7::TavrinC;
using TestSupport::AppFilter;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kCallBound = 2s;

// Ends the process with status 1 through std::_Exit, which runs no destructors, static destructors
// or atexit handlers. The watchdog's own thread can therefore call it without joining itself, and
// no library thread can hold up the exit.
[[noreturn]] void Fail(const std::string& why)
{
    std::cerr << "callbacks: " << why << "\n";
    std::_Exit(1);
}

// Ends the process when a step does not end in time: a hung call never returns
// to report itself.
class Watchdog
{
public:
    // The thread waits for whichever comes first, the current deadline or a re-arm. Until the
    // first Step it allows 60 s under the step name "the start".
    Watchdog()
        : m_thread(
              [this]
              {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  while (!m_stop)
                  {
                      // The predicate form returns false only when the deadline passes with
                      // neither m_stop nor m_rearmed set. For example, Step("x", 30s) at t = 10 s
                      // sets the deadline to 40 s; the thread wakes, clears m_rearmed and waits
                      // again until 40 s.
                      if (m_changed.wait_until(lock, m_deadline, [this] { return m_stop || m_rearmed; }))
                      {
                          m_rearmed = false;
                          continue;
                      }
                      // Reached only on a timeout. Fail exits while m_mutex is still held, so Step
                      // calls from other threads stop mattering.
                      Fail("hung in: " + m_step);
                  }
              })
    {
    }
    // m_stop is set under the mutex so the waiting thread cannot miss it between its predicate
    // check and its sleep.
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    // Each bound counts from this call, not from the previous deadline, so a later, shorter step
    // can bring the deadline forward.
    void Step(std::string step, std::chrono::seconds bound)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_step = std::move(step);
            m_deadline = Clock::now() + bound;
            m_rearmed = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_step = "the start";
    Clock::time_point m_deadline = Clock::now() + 60s;
    bool m_rearmed = false;
    bool m_stop = false;
    // Declared last because members are built in declaration order. The thread's lambda then finds
    // the mutex, condition variable and fields already constructed.
    std::thread m_thread;
};

// Measures the call only after it returns, failing at 2 s or more. A call that never returns is
// left to the Watchdog's deadline instead.
template <typename Call>
void Bounded(const char* what, Call&& call)
{
    const auto start = Clock::now();
    call();
    if (Clock::now() - start >= kCallBound)
    {
        Fail(std::string(what) + " took 2 s or more");
    }
}

// Returns the camera id filled in by OpenIpCamera, or ends the process with the library's error
// message.
int Open(const std::string& address)
{
    int id = 0;
    if (C::OpenIpCamera(id, address.c_str(), nullptr, 20) != Tavrin::Success)
    {
        Fail("cannot open the camera at " + address + ": " + C::GetErrorMessage());
    }
    return id;
}

// The application's lock, and what its filters saw. Never destroyed: the
// library's thread may release a filter while the process ends.
struct AppState
{
    std::mutex lock;
    // Set under the application's lock just before the filters are removed. Until then a
    // LockingRelease destructor does nothing.
    std::atomic<bool> armed{false};
    std::atomic<bool> released{false};
    // Counts comparisons made by the four slow filters, summed over all of them rather than per
    // filter.
    std::atomic<int> compared{0};
};
AppState& State()
{
    // Allocated on the heap and never deleted, so no destructor of the mutex or atomics runs at
    // process exit. Initialising a function-local static is thread-safe.
    static AppState& state = *new AppState;
    return state;
}

// A filter's destructor that takes the application's lock once armed.
struct LockingRelease
{
    ~LockingRelease()
    {
        // exchange(false) lets only the first destructor after arming take the lock. Any later one
        // sees false and returns at once.
        if (State().armed.exchange(false))
        {
            const std::lock_guard<std::mutex> lock(State().lock);
            State().released = true;
        }
    }
};

// Checks that removing filters and closing the camera return even though a filter's destructor
// needs the lock the calling thread holds.
void FilterReleasedUnderTheApplicationsLock(Watchdog& watchdog, const std::string& address)
{
    watchdog.Step("opening the camera for live view", 60s);
    const int id = Open(address);
    std::uint32_t listener = 0;
    if (C::RegisterListener(listener) != Tavrin::Success)
    {
        Fail("RegisterListener failed");
    }
    const auto frame = [id] { return Tavrin::BuildNotificationEvent(Tavrin::EventType::CameraNewLiveViewImage, id, 0); };
    // Each of these four filters sleeps 40 ms per comparison, keeping the library's thread inside
    // application code while frames arrive.
    for (int i = 0; i < 4; ++i)
    {
        C::EnableNotification(listener, std::make_shared<AppFilter>(
                                            frame(),
                                            [](const Tavrin::INotificationEvent& prototype,
                                               const Tavrin::INotificationEvent& event)
                                            {
                                                ++State().compared;
                                                std::this_thread::sleep_for(40ms);
                                                return prototype == event;
                                            }));
    }
    // The fifth filter owns the LockingRelease, whose destructor runs when the last reference the
    // library keeps to this filter goes away.
    C::EnableNotification(listener, std::make_shared<AppFilter>(
                                        frame(),
                                        [](const Tavrin::INotificationEvent& prototype,
                                           const Tavrin::INotificationEvent& event) { return prototype == event; },
                                        std::make_shared<LockingRelease>()));
    if (C::EnableLiveView(id) != Tavrin::Success)
    {
        Fail(std::string("EnableLiveView failed: ") + C::GetErrorMessage());
    }
    watchdog.Step("waiting for live-view frames", 60s);
    // Four comparisons in total show that frames reach the filters. They do not show that every
    // filter was consulted.
    while (State().compared.load() < 4)
    {
        std::this_thread::sleep_for(5ms);
    }
    watchdog.Step("removing the filters and closing under the application's lock", 30s);
    {
        // The lock is held across both calls, so a destructor run synchronously inside either call
        // would block them. That is exactly what the two Bounded checks would catch.
        const std::lock_guard<std::mutex> lock(State().lock);
        State().armed = true;
        Bounded("DisableAllNotifications", [&] { C::DisableAllNotifications(listener); });
        Bounded("CloseCamera", [&] {
            if (C::CloseCamera(id) != Tavrin::Success)
            {
                Fail(std::string("CloseCamera failed: ") + C::GetErrorMessage());
            }
        });
        // Seeing released here would mean the destructor took the lock while this scope still held
        // it.
        if (State().released.load())
        {
            Fail("the filter's destructor got the lock the application holds");
        }
    }
    watchdog.Step("the filter's destructor once the lock is free", 30s);
    // Once the scope ends the lock is free, and the destructor, on whatever thread runs it, must
    // finish within the 30 s step.
    while (!State().released.load())
    {
        std::this_thread::sleep_for(5ms);
    }
    C::DeregisterListener(listener);
}

void DownloadWhileTheTargetBecomesAFifo(Watchdog& watchdog, const std::string& address,
                                        const std::filesystem::path& folder)
{
    watchdog.Step("opening the camera for downloads", 60s);
    const int id = Open(address);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path target = folder / "camera.log";
    for (int round = 0; round < 5; ++round)
    {
        watchdog.Step("a download whose target becomes a fifo", 30s);
        std::filesystem::remove(target);
        std::atomic<bool> done{false};
        std::thread swapper(
            [&]
            {
                while (!done.load())
                {
                    ::unlink(target.c_str());
                    ::mkfifo(target.c_str(), 0600);
                    std::this_thread::sleep_for(100us);
                }
            });
        // Starts as GeneralError, so a download that leaves code untouched still counts as an
        // accepted answer.
        Tavrin::ErrorCode code = Tavrin::GeneralError;
        Bounded("DownloadFile to a path that becomes a fifo",
                [&] { code = C::DownloadFile(id, Tavrin::DownloadFileId::Log, target); });
        done = true;
        swapper.join();
        // Success and GeneralError are both accepted, because the race decides whether the write
        // lands. Any other code ends the run.
        if (code != Tavrin::Success && code != Tavrin::GeneralError)
        {
            Fail("DownloadFile answered " + std::to_string(code) + ": " + C::GetErrorMessage());
        }
        // After each round the folder may hold only the target itself. Any other entry left by the
        // download fails the run.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
        {
            if (entry.path() != target)
            {
                Fail("the download left " + entry.path().string() + " behind");
            }
        }
    }
    // Once nothing swaps it, the whole log arrives as a regular file.
    std::filesystem::remove(target);
    // With the swapper joined, the same download must now succeed.
    if (C::DownloadFile(id, Tavrin::DownloadFileId::Log, target) != Tavrin::Success)
    {
        Fail(std::string("DownloadFile failed: ") + C::GetErrorMessage());
    }
    if (!std::filesystem::is_regular_file(target) || std::filesystem::file_size(target) == 0)
    {
        Fail("the downloaded log is not a non-empty regular file");
    }
    Bounded("CloseCamera", [&] { C::CloseCamera(id); });
}

void UploadProgressClosesTheCameraThenTheSdk(Watchdog& watchdog, const std::string& address)
{
    watchdog.Step("opening the camera for an upload", 60s);
    const int id = Open(address);
    std::uint32_t listener = 0;
    C::RegisterListener(listener);
    // These are statics because the lambda below captures nothing. asked lets only the first
    // matching event call set_value, since a second call on the promise would throw.
    static std::atomic<bool> asked{false};
    static std::promise<std::pair<Tavrin::ErrorCode, Tavrin::ErrorCode>> closes;
    static int camera = 0;
    camera = id;
    C::EnableNotification(listener, std::make_shared<AppFilter>(
                                        Tavrin::BuildNotificationEvent(Tavrin::EventType::FileTransferProgress, id, 0),
                                        [](const Tavrin::INotificationEvent& prototype,
                                           const Tavrin::INotificationEvent& event)
                                        {
                                            // Runs on the library's thread in the middle of
                                            // UploadFile. It closes the camera and then the SDK
                                            // from inside the callback.
                                            if (prototype.Type() == event.Type() && !asked.exchange(true))
                                            {
                                                const Tavrin::ErrorCode closed = C::CloseCamera(camera);
                                                const Tavrin::ErrorCode sdk = C::CloseSdk(false);
                                                closes.set_value({closed, sdk});
                                            }
                                            return prototype == event;
                                        }));
    watchdog.Step("an upload whose progress filter closes the camera and the SDK", 30s);
    // 64u << 20 is 67,108,864 bytes, each 0x5A, so progress events can arrive while the transfer
    // is still under way.
    const std::vector<unsigned char> data(64u << 20, 0x5A);
    Tavrin::ErrorCode uploaded = Tavrin::Success;
    // The upload runs on its own thread so this thread can wait on the filter's promise, and later
    // on the upload, with separate bounds.
    auto upload = std::async(std::launch::async, [&]
                             { uploaded = C::UploadFile(id, Tavrin::UploadFileId::Data, data.data(), data.size(), "a.bin"); });
    auto answered = closes.get_future();
    // If the closes have not been answered within 20 s, the upload's answer is reported only when
    // it has already finished.
    if (answered.wait_for(20s) != std::future_status::ready)
    {
        const bool ended = upload.wait_for(0s) == std::future_status::ready;
        Fail("the progress filter never ran or its closes never returned" +
             (ended ? "; the upload answered " + std::to_string(uploaded) : std::string()));
    }
    const auto [closed, sdk] = answered.get();
    if (closed != Tavrin::Success || sdk != Tavrin::Success)
    {
        Fail("the filter's CloseCamera and CloseSdk answered " + std::to_string(closed) + " and " +
             std::to_string(sdk));
    }
    // The upload must give way within kCallBound of the closes.
    if (upload.wait_for(kCallBound) != std::future_status::ready)
    {
        Fail("UploadFile did not end within 2 s of the closes");
    }
    upload.get();
    // Only CameraNotOpen is accepted from an upload whose camera was closed under it.
    if (uploaded != Tavrin::CameraNotOpen)
    {
        Fail("the upload closed under it answered " + std::to_string(uploaded));
    }
    watchdog.Step("CloseSdk after the filter's", 30s);
    // The SDK was already closed inside the filter. This second CloseSdk must return within the
    // step's 30 s, and its result is not checked.
    C::CloseSdk(false);
}

} // namespace

int main(int argc, char** argv)
{
    // Wrong usage exits with 2, while every test failure exits with 1 through Fail.
    if (argc != 3)
    {
        std::cerr << "usage: tavrin-callbacks <camera address> <work folder>\n";
        return 2;
    }
    const std::string address = argv[1];
    // Constructed before OpenSdk, so opening the SDK falls under the initial 60 s of "the start".
    Watchdog watchdog;
    if (C::OpenSdk() != Tavrin::Success || C::RegisterDefaultFactory() != Tavrin::Success)
    {
        Fail("OpenSdk or RegisterDefaultFactory failed");
    }
    FilterReleasedUnderTheApplicationsLock(watchdog, address);
    DownloadWhileTheTargetBecomesAFifo(watchdog, address, std::filesystem::path(argv[2]) / "downloads");
    UploadProgressClosesTheCameraThenTheSdk(watchdog, address);
    // Re-arms the watchdog for the print and return; its destructor then stops and joins the
    // thread.
    watchdog.Step("the end", 30s);
    std::cout << "callbacks: ok\n";
    return 0;
}
