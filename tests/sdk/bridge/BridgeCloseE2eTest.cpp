// Closing while the application keeps the camera busy: whatever it queued is
// dropped, and the camera's answers to it do not hold the close up; what the
// camera cannot take is refused at once as CameraBusy.

#include "Agents/DeviceControl/KPXDeviceControl.h"
#include "BridgeTestSupport.h"

#include <TavrinCpp/ObjectFactory.h>

#include <atomic>
#include <thread>

namespace
{

using namespace BridgeTest;
using namespace Q7::Tavrin;
namespace C = Q7::TavrinC;

// The sanitizers run every step several times slower (ThreadSanitizer about
// ten times), and CI runs every suite with every processor busy (load 20 and
// more): the bound grows with them (a slow camera's close took 223 ms at load
// 30 in the plain build). The fault (the close working through every answer)
// costs seconds in the plain build, tens under them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kCloseBound = 5000ms;
constexpr auto kSlowCameraCloseBound = 2000ms;
#else
constexpr auto kCloseBound = 500ms;
constexpr auto kSlowCameraCloseBound = 1000ms;
#endif

// Property sets return before the camera answers; four threads make a
// hundred thousand of them, far more than the camera answers meanwhile: each
// is queued or refused at once as CameraBusy, and the close drops what waits.
// Fault caught: CloseSdk working through every answer the camera still
// sends before the channels' close replies (1 to 7 s).
TEST(BridgeCloseE2eTest, CloseSdkAfterAHundredThousandSetsFromFourThreadsIsQuick)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.Listen(Loopback(121));
            Bridge();
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            int id = 0;
            ASSERT_EQ(C::OpenIpCamera(id, Loopback(121).c_str(), nullptr, 5), Success)
                << C::GetErrorMessage();
            PropertyValue iso;
            ASSERT_EQ(C::GetPropertyValue(id, 0x1001, iso), Success) << C::GetErrorMessage();

            constexpr int kThreads = 4;
            constexpr int kSetsPerThread = 25000;
            std::atomic<int> queued{0};
            std::atomic<int> other{0};
            std::vector<std::thread> setters;
            for (int t = 0; t < kThreads; ++t)
            {
                setters.emplace_back(
                    [&]
                    {
                        for (int i = 0; i < kSetsPerThread; ++i)
                        {
                            const ErrorCode code = C::SetPropertyValue(id, 0x1001, iso);
                            if (code == Success)
                                ++queued;
                            else if (code != CameraBusy)
                                ++other;
                        }
                    });
            }
            for (std::thread& setter : setters)
                setter.join();
            EXPECT_EQ(other.load(), 0) << "only queued or refused as busy";
            EXPECT_GT(queued.load(), 0);

            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(C::CloseSdk(true), Success);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_LT(elapsed, kCloseBound)
                << "CloseSdk took " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                << " ms";
        });
}

// A public call made from four threads, 2,000 times each.
struct SlowCameraCase
{
    const char* name;
    bool earlyPush; // the camera pushes a set property's state as the set arrives
    int address;    // the simulator's 127.0.0.<address>
    ErrorCode (*call)(int cameraId, const PropertyValue& iso);
};

class BridgeSlowCameraE2eTest : public ::testing::TestWithParam<SlowCameraCase>
{
};

// A camera that takes 2 ms for each message on channel 2.0 (a 64-message
// buffer, then it stops reading): every call answers at once, Success or
// CameraBusy (never a hang, never another code); the camera never holds more
// requests than the agent's window, and the close finds no more than that to
// wait behind. Faults caught: captures written past the window, and pushes
// counted as answers, so that the requests at the camera grew without bound
// (the close then waited seconds behind them).
TEST_P(BridgeSlowCameraE2eTest, CloseCameraWhileTheCameraWorksThroughTheCallsIsQuick)
{
    const SlowCameraCase& param = GetParam();
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.model->SetWorkTime(2ms);
            camera.model->SetPushStateOnSetArrival(param.earlyPush);
            camera.Listen(Loopback(param.address));
            Bridge();
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            int id = 0;
            ASSERT_EQ(C::OpenIpCamera(id, Loopback(param.address).c_str(), nullptr, 5), Success)
                << C::GetErrorMessage();
            PropertyValue iso;
            ASSERT_EQ(C::GetPropertyValue(id, 0x1001, iso), Success) << C::GetErrorMessage();
            camera.model->ClearStats();

            std::atomic<int> queued{0};
            std::atomic<int> busy{0};
            std::atomic<int> other{0};
            std::vector<std::thread> callers;
            for (int t = 0; t < 4; ++t)
            {
                callers.emplace_back(
                    [&]
                    {
                        for (int i = 0; i < 2000; ++i)
                        {
                            const ErrorCode code = param.call(id, iso);
                            ++(code == Success ? queued : code == CameraBusy ? busy : other);
                        }
                    });
            }
            for (std::thread& caller : callers)
                caller.join();
            EXPECT_EQ(other.load(), 0) << C::GetErrorMessage();
            EXPECT_GT(queued.load(), 0);
            EXPECT_GT(busy.load(), 0) << "the camera cannot have kept up";
            // The camera has begun on them.
            ASSERT_TRUE(camera.model->WaitUntil(
                [](const Q7::Sim::DeviceControlStats& stats) { return stats.handled.size() >= 40; }, 30s));

            const std::size_t handledBefore = camera.model->Stats().handled.size();
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(C::CloseCamera(id), Success) << C::GetErrorMessage();
            const auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_LT(elapsed, kSlowCameraCloseBound)
                << "CloseCamera took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
            const Q7::Sim::DeviceControlStats stats = camera.model->Stats();
            EXPECT_GT(stats.maxUnanswered, 0u);
            EXPECT_LE(stats.maxUnanswered, Q7::KPX::DeviceControlAgent::kRequestWindow)
                << "requests the camera held unanswered";
            // Once the close began, the camera works through what it already
            // held (the window, and what the host wrote while this case
            // looked), never what waited in the queue.
            EXPECT_LE(stats.handled.size() - handledBefore, 2 * Q7::KPX::DeviceControlAgent::kRequestWindow)
                << "the close sent what waited in the queue";
            C::CloseSdk(true);
        });
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BridgeSlowCameraE2eTest,
    ::testing::Values(SlowCameraCase{"Sets", false, 122,
                                     [](int id, const PropertyValue& iso) { return C::SetPropertyValue(id, 0x1001, iso); }},
                      SlowCameraCase{"SetsAnsweredWithAnEarlyPush", true, 123,
                                     [](int id, const PropertyValue& iso) { return C::SetPropertyValue(id, 0x1001, iso); }},
                      SlowCameraCase{"TriggerCaptures", false, 124,
                                     [](int id, const PropertyValue&) { return C::TriggerCapture(id); }}),
    [](const ::testing::TestParamInfo<SlowCameraCase>& row) { return std::string(row.param.name); });

} // namespace
