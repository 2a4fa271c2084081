// Notification filters are the application's code: their comparisons and
// their destructors run on the library's application thread ("SDK events"),
// which no library call waits for. A filter that takes the application's own
// lock, while the application holds it and closes the camera or the SDK or
// removes the listener, holds up none of those calls. Against a simulated
// camera in live view, four filters of 40 ms each on its frames; each case in
// a process of its own (the SDK closes once per process).

#include "ApplicationLock.h"
#include "CallbackTestSupport.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace CallbackTest;
using namespace Q7::Tavrin;
namespace C = Q7::TavrinC;
using BridgeTest::InOwnProcess;
using Clock = std::chrono::steady_clock;

// Each call's bound: 1 s, which holds with every processor busy (CI runs
// every suite at load 20 and more) and under the sanitizers, which run every
// step several times slower. A call that waited for the filter would not
// return until the test lets go of its lock.
constexpr auto kCallBound = 1000ms;

using LockIn = TestSupport::FilterLockIn;
using Call = TestSupport::LockedCall;

struct LockRow
{
    const char* name;
    LockIn lockIn;
    std::vector<Call> calls;
    int address;
};

void PrintTo(const LockRow& row, std::ostream* out)
{
    *out << row.name;
}

using TestSupport::TakeTheApplicationLock;

TestSupport::ApplicationLockState& State()
{
    return TestSupport::ApplicationLock();
}

void NoteThread()
{
    if (OnCameraThread() || OnLogThread())
    {
        State().libraryThread = true;
    }
    if (OnEventsThread())
    {
        State().eventsThread = true;
    }
}

// A filter whose destructor takes the application's lock once armed.
struct LockingRelease
{
    ~LockingRelease()
    {
        NoteThread();
        if (State().armed.exchange(false))
        {
            TakeTheApplicationLock();
        }
    }
};

template <typename Predicate>
bool Until(Predicate&& predicate, std::chrono::milliseconds bound)
{
    const auto end = Clock::now() + bound;
    while (!predicate())
    {
        if (Clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class FilterUnderApplicationLockE2eTest : public ::testing::TestWithParam<LockRow>
{
};

// Catches a filter's comparison or destructor run on a thread that the close
// waits for (a camera's "KPX ch5 dlvr" thread releasing the filters it
// matched): CloseCamera then never returned while the application held the
// lock the filter waited for.
TEST_P(FilterUnderApplicationLockE2eTest, EveryCallReturnsWithinItsBound)
{
    const LockRow row = GetParam();
    InOwnProcess(
        [&]
        {
            Rig rig(Link::Tcp, row.address);
            const int id = rig.OpenFlat();
            ASSERT_NE(id, 0);
            std::uint32_t listener = 0;
            ASSERT_EQ(C::RegisterListener(listener), Success);
            for (int i = 0; i < 4; ++i)
            {
                ASSERT_EQ(C::EnableNotification(
                              listener, std::make_shared<AppFilter>(
                                            BuildNotificationEvent(EventType::CameraNewLiveViewImage, id, 0),
                                            [](const INotificationEvent& prototype, const INotificationEvent& event)
                                            {
                                                NoteThread();
                                                ++State().compared;
                                                std::this_thread::sleep_for(40ms);
                                                return prototype == event;
                                            })),
                          Success);
            }
            // The filter that takes the lock: in its comparison, or in its
            // destructor (released by the removal of the listener's filters).
            std::shared_ptr<LockingRelease> release;
            if (row.lockIn == LockIn::Destructor)
            {
                release = std::make_shared<LockingRelease>();
            }
            ASSERT_EQ(C::EnableNotification(
                          listener, std::make_shared<AppFilter>(
                                        BuildNotificationEvent(EventType::CameraNewLiveViewImage, id, 0),
                                        [release](const INotificationEvent& prototype, const INotificationEvent& event)
                                        {
                                            if (release == nullptr && State().armed.exchange(false))
                                            {
                                                TakeTheApplicationLock();
                                            }
                                            return prototype == event;
                                        })),
                      Success);
            release.reset();
            ASSERT_EQ(C::EnableLiveView(id), Success);
            ASSERT_TRUE(Until([] { return State().compared.load() >= 4; }, 20s)) << "no frame was matched";

            TestSupport::ApplicationLockState& state = State();
            std::vector<std::pair<Call, Clock::duration>> took;
            std::promise<void> began;
            auto calls = std::async(
                std::launch::async,
                [&]
                {
                    const std::lock_guard<std::mutex> lock(state.lock);
                    state.armed = true;
                    if (row.lockIn == LockIn::Comparison)
                    {
                        // The application thread now waits for this lock.
                        EXPECT_TRUE(Until([&] { return state.waiting.load(); }, 20s));
                    }
                    began.set_value();
                    for (const Call call : row.calls)
                    {
                        const auto start = Clock::now();
                        switch (call)
                        {
                        case Call::CloseCamera:
                            EXPECT_EQ(C::CloseCamera(id), Success);
                            break;
                        case Call::CloseSdk:
                            EXPECT_EQ(C::CloseSdk(true), Success);
                            break;
                        case Call::DisableAllNotifications:
                            EXPECT_EQ(C::DisableAllNotifications(listener), Success);
                            break;
                        case Call::DeregisterListener:
                            EXPECT_EQ(C::DeregisterListener(listener), Success);
                            break;
                        }
                        took.emplace_back(call, Clock::now() - start);
                    }
                    if (row.lockIn == LockIn::Destructor)
                    {
                        // The destructor ran (or runs) elsewhere: it waits for
                        // this lock, or has not begun.
                        EXPECT_FALSE(state.released.load());
                    }
                });
            auto started = began.get_future();
            ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
            Within(calls, 10s, row.name);
            for (const auto& [call, duration] : took)
            {
                EXPECT_LT(duration, kCallBound) << "call " << static_cast<int>(call);
            }
            // Once the application lets go, the filter's code ends too.
            EXPECT_TRUE(Until([&] { return state.released.load(); }, 20s));
            EXPECT_TRUE(state.eventsThread.load());
            EXPECT_FALSE(state.libraryThread.load()) << "a filter ran on a camera's thread";
        });
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FilterUnderApplicationLockE2eTest,
    ::testing::Values(
        LockRow{"ComparisonCloseCamera", LockIn::Comparison, {Call::CloseCamera}, 125},
        LockRow{"ComparisonCloseSdk", LockIn::Comparison, {Call::CloseSdk}, 126},
        LockRow{"ComparisonDisableAllNotifications", LockIn::Comparison, {Call::DisableAllNotifications}, 129},
        LockRow{"ComparisonDeregisterListener", LockIn::Comparison, {Call::DeregisterListener}, 130},
        LockRow{"DestructorDisableAllThenCloseCamera",
                LockIn::Destructor,
                {Call::DisableAllNotifications, Call::CloseCamera},
                136},
        LockRow{"DestructorDeregisterThenCloseSdk",
                LockIn::Destructor,
                {Call::DeregisterListener, Call::CloseSdk},
                188}),
    [](const ::testing::TestParamInfo<LockRow>& param) { return std::string(param.param.name); });

} // namespace
