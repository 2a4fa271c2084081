// The application's code that the library calls (log handler, message printer,
// notification filters and their destructors) may take the application's own
// locks and call the library: no call the application makes while it holds
// such a lock hangs. Each case runs its call on a thread of its own, watched:
// a case that does not end fails instead of blocking the run.

#include "CallbackTestSupport.h"
#include "SdkLog.h"

#include <TavrinCpp/Listener.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{

using namespace CallbackTest;
using namespace BridgeTest;
using namespace Q7::Tavrin;
namespace C = Q7::TavrinC;

constexpr auto kBound = 20s;

// The application's own lock, and what its log code does before taking it.
std::mutex g_appMutex;
std::atomic<int> g_waitedForLock{0}; // log calls that found the lock taken
enum class Also
{
    Nothing,
    // Each creates the SDK (or finds it open), possibly while the
    // application's thread is creating it.
    OpenSdk,
    RegisterListener,
    ListenerObject,
    AvailableCameras,
    EnsureOpen,
    // -3 before the SDK opens, logged: possibly while the application's
    // thread is inside the same function.
    RegisterDefaultFactory,
};
std::atomic<Also> g_also{Also::Nothing};

void DoAlso(Also also)
{
    try
    {
        switch (also)
        {
        case Also::OpenSdk:
            C::OpenSdk();
            break;
        case Also::RegisterListener:
        {
            std::uint32_t listener = 0;
            if (C::RegisterListener(listener) == Success)
            {
                C::DeregisterListener(listener);
            }
            break;
        }
        case Also::ListenerObject:
        {
            const Q7::Tavrin::Listener listener;
            break;
        }
        case Also::AvailableCameras:
            Camera::AvailableCameras();
            break;
        case Also::EnsureOpen:
            EnsureOpen();
            break;
        case Also::RegisterDefaultFactory:
            C::RegisterDefaultFactory();
            break;
        case Also::Nothing:
            break;
        }
    }
    catch (const std::exception&)
    {
        // What it throws does not matter here: that it returns does.
    }
}

void TakeAppLock()
{
    // Once, on the first line: what it calls logs again.
    DoAlso(g_also.exchange(Also::Nothing));
    if (!g_appMutex.try_lock())
    {
        ++g_waitedForLock;
        g_appMutex.lock();
    }
    g_appMutex.unlock();
}

void LockingPrinter(int, const char*, va_list)
{
    TakeAppLock();
}

// Waits (bounded) until the log code waits for the application's lock.
bool LogCodeWaits()
{
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (g_waitedForLock == 0 && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::yield();
    }
    return g_waitedForLock > 0;
}

// Runs call on a thread of its own while that thread holds the application's
// lock, and returns how long the call took; ends the process when it does not
// return within kBound. With blockFirst the log code is made to wait for the
// lock before the call begins (a line is logged); with waitSeen the lock is
// kept after the call until the log code waits for it.
template <typename Call>
std::chrono::steady_clock::duration UnderAppLock(const std::string& what, bool blockFirst, bool waitSeen,
                                                 Call&& call)
{
    auto done = std::async(std::launch::async,
                           [&]
                           {
                               const std::lock_guard<std::mutex> lock(g_appMutex);
                               if (blockFirst)
                               {
                                   C::SdkLog(2, "the application holds its lock\n");
                                   EXPECT_TRUE(LogCodeWaits());
                               }
                               const auto start = std::chrono::steady_clock::now();
                               call();
                               const auto took = std::chrono::steady_clock::now() - start;
                               if (waitSeen)
                               {
                                   LogCodeWaits();
                               }
                               return took;
                           });
    return Within(done, kBound + 5s, what);
}

struct LockRow
{
    const char* name;
    bool printer;    // the message printer takes the lock, else the log handler
    bool verbose;    // the utility log routed into the SDK log first
    bool openSdk;    // the SDK opened (with a camera) before the call
    Also also;       // what the log code does before the lock
    bool blockFirst; // the log code waits for the lock before the call
    std::function<void(int& id, std::optional<Camera>& camera)> call;
    int address;
};

void PrintTo(const LockRow& row, std::ostream* out)
{
    *out << row.name;
}

class ApplicationLockE2eTest : public ::testing::TestWithParam<LockRow>
{
};

TEST_P(ApplicationLockE2eTest, TheCallEnds)
{
    const LockRow row = GetParam();
    InOwnProcess(
        [&]
        {
            g_also = row.also;
            if (row.verbose)
            {
                C::EnablePG13(true);
            }
            if (row.printer)
            {
                C::SetMessagePrinter(&LockingPrinter);
            }
            else
            {
                SetSdkLoggingHandler([](const char*, LogMessageLevel) { TakeAppLock(); });
            }
            std::optional<Rig> rig;
            std::optional<Camera> camera;
            int id = 0;
            if (row.openSdk)
            {
                rig.emplace(Link::Tcp, row.address);
                camera.emplace(rig->Open());
                id = camera->Id();
            }
            // Every call ends, and soon, although the log code waits for the
            // lock the caller holds.
            const auto took = UnderAppLock(row.name, row.blockFirst, row.also == Also::Nothing,
                                           [&] { row.call(id, camera); });
            EXPECT_LT(took, 2s);
            // The log code that waited for the lock ends too.
            auto drained = std::async(std::launch::async, [] { return C::DrainSdkLog(kBound); });
            EXPECT_TRUE(Within(drained, kBound + 5s, "the log's delivery"));
            EXPECT_EQ(g_also.load(), Also::Nothing) << "the log code never ran";
            if (row.also == Also::Nothing)
            {
                EXPECT_GE(g_waitedForLock.load(), 1);
            }
            auto closed = std::async(std::launch::async,
                                     [&]
                                     {
                                         camera.reset();
                                         return C::CloseSdk(false);
                                     });
            EXPECT_EQ(Within(closed, kBound, "the close at the end"), Success);
            ClearSdkLoggingHandler();
        });
}

// From the handler, a call that creates the SDK while the application's
// thread creates it in verbose mode.
LockRow CreatedFromTheHandler(const char* name, Also also)
{
    return LockRow{name,
                   false,
                   true,
                   false,
                   also,
                   false,
                   [](int&, std::optional<Camera>&) { EXPECT_EQ(C::OpenSdk(), Success); },
                   0};
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ApplicationLockE2eTest,
    ::testing::Values(
        LockRow{"CloseCamera", false, true, true, Also::Nothing, true,
                [](int& id, std::optional<Camera>&) { EXPECT_EQ(C::CloseCamera(id), Success); }, 157},
        LockRow{"CloseCameraPrinter", true, true, true, Also::Nothing, true,
                [](int& id, std::optional<Camera>&) { EXPECT_EQ(C::CloseCamera(id), Success); }, 158},
        LockRow{"CameraDestructor", false, true, true, Also::Nothing, true,
                [](int&, std::optional<Camera>& camera) { camera.reset(); }, 159},
        LockRow{"CloseSdk", false, true, true, Also::Nothing, true,
                [](int&, std::optional<Camera>& camera)
                {
                    EXPECT_EQ(C::CloseSdk(true), Success);
                    camera.reset();
                },
                47},
        LockRow{"CloseSdkPrinter", true, false, true, Also::Nothing, true,
                [](int&, std::optional<Camera>& camera)
                {
                    EXPECT_EQ(C::CloseSdk(true), Success);
                    camera.reset();
                },
                224},
        LockRow{"EnablePG13Off", false, true, true, Also::Nothing, true,
                [](int&, std::optional<Camera>&) { C::EnablePG13(false); }, 215},
        LockRow{"OpenSdkVerbose", false, true, false, Also::Nothing, true,
                [](int&, std::optional<Camera>&) { EXPECT_EQ(C::OpenSdk(), Success); }, 0},
        CreatedFromTheHandler("OpenSdkFromTheHandler", Also::OpenSdk),
        CreatedFromTheHandler("RegisterListenerFromTheHandler", Also::RegisterListener),
        CreatedFromTheHandler("ListenerFromTheHandler", Also::ListenerObject),
        CreatedFromTheHandler("AvailableCamerasFromTheHandler", Also::AvailableCameras),
        LockRow{"RegisterDefaultFactoryFromThePrinter", true, false, false, Also::RegisterDefaultFactory,
                false,
                [](int&, std::optional<Camera>&) { EXPECT_EQ(C::RegisterDefaultFactory(), SdkNotOpen); }, 0},
        LockRow{"EnsureOpenFromTheHandler", false, false, false, Also::EnsureOpen, false,
                [](int&, std::optional<Camera>&) { EXPECT_EQ(C::RegisterDefaultFactory(), SdkNotOpen); }, 0}),
    [](const ::testing::TestParamInfo<LockRow>& param) { return std::string(param.param.name); });

// A filter released by the listener's removal runs its destructor on the
// library's application thread: one that calls the library, or owns a camera
// whose close waits for the camera's threads, does not deadlock.
struct FilterRow
{
    const char* name;
    bool ownsCamera; // else its destructor disables another notification
    bool deregister; // DeregisterListener, else DisableAllNotifications
    int address;
};

void PrintTo(const FilterRow& row, std::ostream* out)
{
    *out << row.name;
}

class FilterReleaseE2eTest : public ::testing::TestWithParam<FilterRow>
{
};

TEST_P(FilterReleaseE2eTest, TheRemovalEnds)
{
    const FilterRow row = GetParam();
    InOwnProcess(
        [&]
        {
            Rig rig(Link::Tcp, row.address);
            auto owned = std::make_shared<std::optional<Camera>>(rig.Open());
            const int id = (*owned)->Id();
            BridgeTest::Listener watcher; // sees the camera's close
            std::uint32_t listener = 0;
            ASSERT_EQ(C::RegisterListener(listener), Success);
            std::atomic<int> destroyed{0};
            {
                struct Releaser
                {
                    std::shared_ptr<std::optional<Camera>> camera;
                    std::uint32_t listener;
                    std::atomic<int>& destroyed;
                    ~Releaser()
                    {
                        if (camera)
                        {
                            camera->reset();
                        }
                        else
                        {
                            C::DisableNotification(
                                listener, BuildNotificationEvent(EventType::CameraDisconnected, 0, 0));
                        }
                        ++destroyed;
                    }
                };
                auto releaser = std::make_shared<Releaser>(row.ownsCamera ? std::move(owned) : nullptr,
                                                           listener, destroyed);
                ASSERT_EQ(C::EnableNotification(
                              listener, std::make_shared<AppFilter>(
                                            BuildNotificationEvent(EventType::CameraNewLiveViewImage, id, 0),
                                            [releaser](const INotificationEvent&, const INotificationEvent&)
                                            { return false; })),
                          Success);
            }
            auto removed = std::async(std::launch::async,
                                      [&] {
                                          return row.deregister ? C::DeregisterListener(listener)
                                                                : C::DisableAllNotifications(listener);
                                      });
            EXPECT_EQ(Within(removed, kBound, row.name), Success);
            // Released on the library's application thread, soon after.
            const auto end = std::chrono::steady_clock::now() + kBound;
            while (destroyed.load() == 0 && std::chrono::steady_clock::now() < end)
            {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_EQ(destroyed.load(), 1);
            if (row.ownsCamera)
            {
                bool open = true;
                EXPECT_EQ(C::IsCameraOpen(id, open), Success);
                EXPECT_FALSE(open);
                // The close the destructor asked for was told once.
                EXPECT_NE(watcher.WaitFor(SdkEventType::SdkCameraClosed, id, 0, kBound), nullptr);
                int again = 0;
                for (const Event& event : watcher.Rest(300ms))
                {
                    again += &event->Type() == &SdkEventType::SdkCameraClosed;
                }
                EXPECT_EQ(again, 0);
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Filters, FilterReleaseE2eTest,
                         ::testing::Values(FilterRow{"DestructorCallsTheLibrary", false, true, 216},
                                           FilterRow{"OwnsACameraDeregistered", true, true, 217},
                                           FilterRow{"OwnsACameraDisabled", true, false, 218}),
                         [](const ::testing::TestParamInfo<FilterRow>& param)
                         { return std::string(param.param.name); });

} // namespace
