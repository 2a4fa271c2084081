// The application's code that the library calls (log handler, message printer,
// notification filters and their destructors) may take the application's own
// locks and call the library: no call the application makes while it holds
// such a lock hangs. Each case runs its call on a thread of its own, watched:
// a case that does not end fails instead of blocking the run.

#include "CallbackTestSupport.h"
#include "SdkLog.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <optional>
#include <string>

namespace
{

using namespace CallbackTest;
using namespace BridgeTest;
using namespace Q7::Tavrin;
namespace C = Q7::TavrinC;

constexpr auto kBound = 20s;

// The application's own lock, and what its log code does besides taking it.
std::mutex g_appMutex;
std::atomic<int> g_waitedForLock{0}; // log calls that found the lock taken
enum class Also
{
    Nothing,
    OpenSdk,                // creates the SDK (or finds it open)
    RegisterDefaultFactory, // -3 before the SDK opens, logged
};
std::atomic<Also> g_also{Also::Nothing};

void TakeAppLock()
{
    if (!g_appMutex.try_lock())
    {
        ++g_waitedForLock;
        g_appMutex.lock();
    }
    g_appMutex.unlock();
    // Once: what it calls logs again.
    switch (g_also.exchange(Also::Nothing))
    {
    case Also::OpenSdk:
        C::OpenSdk();
        break;
    case Also::RegisterDefaultFactory:
        C::RegisterDefaultFactory();
        break;
    case Also::Nothing:
        break;
    }
}

void LockingPrinter(int, const char*, va_list)
{
    TakeAppLock();
}

// Runs call on a thread of its own while that thread holds the application's
// lock; ends the process when it does not return within kBound. With
// waitSeen the lock is kept after the call until the log code waits for it.
template <typename Call>
void UnderAppLock(const std::string& what, bool waitSeen, Call&& call)
{
    auto done =
        std::async(std::launch::async,
                   [&]
                   {
                       const std::lock_guard<std::mutex> lock(g_appMutex);
                       call();
                       const auto end = std::chrono::steady_clock::now() + kBound;
                       while (waitSeen && g_waitedForLock == 0 && std::chrono::steady_clock::now() < end)
                       {
                           std::this_thread::yield();
                       }
                       return true;
                   });
    Within(done, kBound + 5s, what);
}

struct LockRow
{
    const char* name;
    bool printer;  // the message printer takes the lock, else the log handler
    bool verbose;  // the utility log routed into the SDK log first
    bool openSdk;  // the SDK opened (with a camera) before the call
    Also also;     // what the log code does after the lock
    bool waitSeen; // the call logs: the log code must have waited for the lock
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
            UnderAppLock(row.name, row.waitSeen, [&] { row.call(id, camera); });
            // The log code that waited for the lock ends too.
            auto drained = std::async(std::launch::async, [] { return C::DrainSdkLog(kBound); });
            EXPECT_TRUE(Within(drained, kBound + 5s, "the log's delivery"));
            if (row.waitSeen)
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
                214},
        LockRow{"EnablePG13Off", false, true, true, Also::Nothing, false,
                [](int&, std::optional<Camera>&) { C::EnablePG13(false); }, 215},
        LockRow{"OpenSdkVerbose", false, true, false, Also::Nothing, true,
                [](int&, std::optional<Camera>&) { EXPECT_EQ(C::OpenSdk(), Success); }, 0},
        LockRow{"OpenSdkFromTheHandler", false, true, false, Also::OpenSdk, true,
                [](int&, std::optional<Camera>&) { EXPECT_EQ(C::OpenSdk(), Success); }, 0},
        LockRow{"RegisterDefaultFactoryFromThePrinter", true, false, false, Also::RegisterDefaultFactory,
                true,
                [](int&, std::optional<Camera>&) { EXPECT_EQ(C::RegisterDefaultFactory(), SdkNotOpen); }, 0}),
    [](const ::testing::TestParamInfo<LockRow>& param) { return std::string(param.param.name); });

// A filter released by the listener's removal runs its destructor after the
// library's locks: one that calls the library, or owns a camera whose close
// waits for the camera's threads (which match events against the filters),
// does not deadlock.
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
            EXPECT_EQ(destroyed.load(), 1);
            if (row.ownsCamera)
            {
                bool open = true;
                EXPECT_EQ(C::IsCameraOpen(id, open), Success);
                EXPECT_FALSE(open);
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
