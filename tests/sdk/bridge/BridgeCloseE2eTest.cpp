// Closing while the application keeps the camera busy: whatever it queued is
// dropped, and the camera's answers to it do not hold the close up.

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
// ten times), and CI runs them with every processor busy: the bound grows with
// them. The fault (the close working through every answer) costs seconds in
// the plain build, tens under them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kCloseBound = 5000ms;
constexpr auto kSlowCameraCloseBound = 2000ms;
#else
constexpr auto kCloseBound = 500ms;
constexpr auto kSlowCameraCloseBound = 200ms;
#endif

// Property sets return before the camera answers; four threads queue a hundred
// thousand of them, far more than the camera has answered when the close
// begins. Fault caught: CloseSdk working through every answer the camera still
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
            std::atomic<int> failed{0};
            std::vector<std::thread> setters;
            for (int t = 0; t < kThreads; ++t)
            {
                setters.emplace_back(
                    [&]
                    {
                        for (int i = 0; i < kSetsPerThread; ++i)
                            failed += C::SetPropertyValue(id, 0x1001, iso) != Success;
                    });
            }
            for (std::thread& setter : setters)
                setter.join();
            EXPECT_EQ(failed.load(), 0) << C::GetErrorMessage();

            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(C::CloseSdk(true), Success);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_LT(elapsed, kCloseBound)
                << "CloseSdk took " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                << " ms";
        });
}

// A camera that takes 2 ms for each message on channel 2.0, and four threads
// that queue 2,000 sets each: the camera never holds more requests than the
// agent's window, and the close finds no more than that to wait behind.
// Faults caught: answers to sets (and pushes) counted as answers to other
// requests, so that the requests at the camera grow without bound (the close
// then waits its full time-out behind them: 5 s).
TEST(BridgeCloseE2eTest, CloseCameraWhileASlowCameraWorksThroughSetsIsQuick)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.model->SetWorkTime(2ms);
            camera.Listen(Loopback(122));
            Bridge();
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            int id = 0;
            ASSERT_EQ(C::OpenIpCamera(id, Loopback(122).c_str(), nullptr, 5), Success)
                << C::GetErrorMessage();
            PropertyValue iso;
            ASSERT_EQ(C::GetPropertyValue(id, 0x1001, iso), Success) << C::GetErrorMessage();

            std::atomic<int> failed{0};
            std::vector<std::thread> setters;
            for (int t = 0; t < 4; ++t)
            {
                setters.emplace_back(
                    [&]
                    {
                        for (int i = 0; i < 2000; ++i)
                            failed += C::SetPropertyValue(id, 0x1001, iso) != Success;
                    });
            }
            for (std::thread& setter : setters)
                setter.join();
            EXPECT_EQ(failed.load(), 0) << C::GetErrorMessage();
            // The camera has begun on them.
            ASSERT_TRUE(camera.model->WaitUntil(
                [](const Q7::Sim::DeviceControlStats& stats) { return stats.setsApplied >= 50; }, 30s));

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
            EXPECT_LT(stats.setsApplied, 8000u) << "the close waited for every set";
            C::CloseSdk(true);
        });
}

} // namespace
