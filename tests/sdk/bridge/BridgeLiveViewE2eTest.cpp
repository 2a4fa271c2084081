// The camera bridge's live view against simulated cameras over loopback TCP:
// starting and stopping with their events, frames as CameraNewLiveViewImage,
// and the configuration round trip through the camera. Each case runs in a
// process of its own.

#include "BridgeTestSupport.h"

#include "SimLiveViewHandler.h"

#include <TavrinCpp/ImageObjects.h>

#include <future>
#include <thread>
#include <vector>

namespace
{

using namespace BridgeTest;
using namespace Q7::Tavrin;
using Camera = KpxLibTransport::Camera;
using Q7::Sim::LiveViewCounters;

// The camera tells live-view state changes while a subscription callback is
// set.
void Subscribe(int id)
{
    // The callback does nothing because these cases read events through the listener; only its
    // being set matters to the camera.
    EXPECT_EQ(Bridge().SetSubscriptionNotificationCallback(
                  id, [](Camera::SubscriptionNotifications, const Camera::SubscriptionPayload&) {}),
              Success);
}

// Waits up to 10 s on the simulator's live-view counters and returns false on time-out, so callers
// wrap it in ASSERT or EXPECT rather than rely on it blocking until the predicate holds.
bool WaitForCamera(SimulatedCamera& camera, const std::function<bool(const LiveViewCounters&)>& predicate)
{
    return camera.sim->LiveView().WaitUntil(predicate, 10s);
}

// Catches: live view that does not start or stop (or without its events),
// frames that do not arrive as events, or arrive as invalid images.
TEST(BridgeLiveViewE2eTest, StartsDeliversFramesAndStops)
{
    // The body runs in a child process and captures nothing, so everything it uses is made inside
    // it.
    InOwnProcess(
        []
        {
            auto [camera, listener, id] = OpenedCamera(235);
            Subscribe(id);
            KpxLibTransport& bridge = Bridge();
            // On failure the SDK's last error text is printed beside the code.
            ASSERT_EQ(bridge.EnableLiveView(id, true), Success) << Q7::TavrinC::GetErrorMessage();
            EXPECT_NE(listener.WaitFor(EventType::CameraLiveViewStarted, id), nullptr);
            // Frames that came first were skipped and hold the agent's two
            // buffers: no frame follows until they are let go.
            listener.ClearSkipped();
            // Three frames in a row are checked, so one frame that happens to be valid does not
            // pass the case.
            for (int frame = 0; frame < 3; ++frame)
            {
                const Event event = listener.WaitFor(EventType::CameraNewLiveViewImage, id);
                ASSERT_NE(event, nullptr);
                // The event's image is null if the event carries no picture, which is why it is
                // asserted before it is used.
                const auto image = event->LiveView();
                ASSERT_NE(image, nullptr);
                EXPECT_EQ(image->Kind(), ImageKind::LiveView);
                EXPECT_EQ(image->Format(), ImageFormat::JPEG);
                EXPECT_TRUE(image->IsJpeg());
                EXPECT_EQ(image->Width(), 640U);
                EXPECT_EQ(image->SourceArea().w, 6000);
                // At least four bytes are needed to hold both markers without reading before the
                // start. With a size of exactly 4, the checks below read indexes 0, 1, 2 and 3.
                ASSERT_GE(image->Size(), 4U);
                const auto data = image->Data();
                // 0xFF 0xD8 is the JPEG start-of-image marker and 0xFF 0xD9 the end-of-image
                // marker, so the data must be a whole JPEG stream.
                EXPECT_EQ(data.get()[0], 0xFF);
                EXPECT_EQ(data.get()[1], 0xD8);
                EXPECT_EQ(data.get()[image->Size() - 2], 0xFF);
                EXPECT_EQ(data.get()[image->Size() - 1], 0xD9);
            }
            // Stopping must also post CameraLiveViewStopped, waited for next.
            ASSERT_EQ(bridge.EnableLiveView(id, false), Success);
            EXPECT_NE(listener.WaitFor(EventType::CameraLiveViewStopped, id), nullptr);
            EXPECT_EQ(bridge.CloseCamera(id), Success);
            // The simulator recorded nothing the bridge sent against its protocol during the whole
            // session.
            EXPECT_TRUE(camera.sim->Violations().empty());
        });
}

// Catches a setter whose change does not reach the camera (or lands in
// another field), a getter that does not read it back, Auto written into
// the configuration, and formats the camera cannot carry accepted.
TEST(BridgeLiveViewE2eTest, ConfigurationRoundTripsThroughTheCamera)
{
    InOwnProcess(
        []
        {
            auto [camera, listener, id] = OpenedCamera(236);
            Subscribe(id);
            KpxLibTransport& bridge = Bridge();
            Q7::Sim::LiveViewControl& sim = camera.sim->LiveView();
            std::size_t writes = 0;
            // Each call raises the expected count and waits until the simulator has handled that
            // many configuration writes. For example, the third call waits for setConfigurations
            // >= 3. It must be called once after each setter that writes. Called after a refused
            // setter, it would wait for a write that never comes and time out.
            const auto written = [&]
            {
                ++writes;
                return WaitForCamera(camera, [&](const LiveViewCounters& c)
                                     { return c.setConfigurations >= writes; });
            };

            // Starting at None means a getter that writes nothing cannot pass by chance.
            ImageFormat format = ImageFormat::None;
            ASSERT_EQ(bridge.SetLiveViewFormat(id, ImageFormat::RGB24), Success)
                << Q7::TavrinC::GetErrorMessage();
            ASSERT_TRUE(written());
            EXPECT_EQ(sim.Configuration().format, Q7::Sim::kLvFormatRgb24);
            EXPECT_EQ(bridge.GetLiveViewFormat(id, format), Success);
            EXPECT_EQ(format, ImageFormat::RGB24);

            EXPECT_EQ(bridge.SetLiveViewFormat(id, ImageFormat::JPEG), Success);
            ASSERT_TRUE(written());
            EXPECT_EQ(sim.Configuration().format, Q7::Sim::kLvFormatJpeg);
            EXPECT_EQ(bridge.GetLiveViewFormat(id, format), Success);
            EXPECT_EQ(format, ImageFormat::JPEG);

            // None, RVF and the out-of-range value 9 are each refused. Because they reach no
            // camera write, written() is not called for them.
            for (const ImageFormat refused :
                 {ImageFormat::None, ImageFormat::RVF, static_cast<ImageFormat>(9)})
            {
                EXPECT_EQ(bridge.SetLiveViewFormat(id, refused), GeneralError);
                EXPECT_STREQ(Q7::TavrinC::GetErrorMessage(),
                             "Subsystem cannot support the chosen LiveView format");
            }

            // The four values are x, y, width and height, as the checks on cropX, cropY, cropWidth
            // and cropHeight show.
            const ValueRect crop{100, 200, 3000, 2000};
            EXPECT_EQ(bridge.SetLiveViewCrop(id, crop), Success);
            ASSERT_TRUE(written());
            const Q7::Sim::LiveViewConfiguration cropped = sim.Configuration();
            EXPECT_EQ(cropped.cropX, 100U);
            EXPECT_EQ(cropped.cropY, 200U);
            EXPECT_EQ(cropped.cropWidth, 3000U);
            EXPECT_EQ(cropped.cropHeight, 2000U);
            ValueRect readCrop;
            EXPECT_EQ(bridge.GetLiveViewCrop(id, readCrop), Success);
            EXPECT_EQ(readCrop, crop);

            // Lightness 0.5 is exactly representable, so comparing floats for equality is exact
            // here.
            EXPECT_EQ(bridge.SetLiveViewLightness(id, 0.5F), Success);
            ASSERT_TRUE(written());
            EXPECT_EQ(sim.Configuration().lightness, 0.5F);
            float lightness = 0;
            EXPECT_EQ(bridge.GetLiveViewLightness(id, lightness), Success);
            EXPECT_EQ(lightness, 0.5F);

            EXPECT_EQ(bridge.SetLiveViewPreferredMaxDimension(id, 800), Success);
            ASSERT_TRUE(written());
            EXPECT_EQ(sim.Configuration().preferredDimension, 800U);
            std::uint32_t dimension = 0;
            EXPECT_EQ(bridge.GetLiveViewPreferredMaxDimension(id, dimension), Success);
            EXPECT_EQ(dimension, 800U);
            // Every change kept the others.
            EXPECT_EQ(sim.Configuration().cropWidth, 3000U);
            // Crop and lightness, set earlier, survived the later format and dimension writes.
            EXPECT_EQ(sim.Configuration().lightness, 0.5F);

            std::uint32_t width = 0;
            std::uint32_t height = 0;
            EXPECT_EQ(bridge.GetLiveViewFullImageSize(id, width, height), Success);
            EXPECT_EQ(width, 6000U);
            EXPECT_EQ(height, 4000U);
            // The result pairs an error code with optional capabilities. After the close below,
            // the code is CameraNotOpen.
            const auto capabilities = bridge.GetLiveViewCapabilities(id);
            EXPECT_EQ(capabilities.first, Success);
            ASSERT_TRUE(capabilities.second.has_value());
            EXPECT_EQ(capabilities.second->maxDimension, 2048U);

            // Auto: the camera's choice, JPEG to begin with.
            EXPECT_EQ(bridge.SetLiveViewFormat(id, ImageFormat::Auto), Success);
            // Auto reads back as Auto, not as the format the camera chose.
            EXPECT_EQ(bridge.GetLiveViewFormat(id, format), Success);
            EXPECT_EQ(format, ImageFormat::Auto);

            EXPECT_EQ(bridge.SetLiveViewWhiteBalancePoint(id, ValuePoint{10, 20}), Success);
            // The default camera offers the white-balance point, so the request must reach the
            // simulator with x 10 and y 20.
            EXPECT_TRUE(WaitForCamera(camera, [](const LiveViewCounters& c)
                                      { return c.whiteBalanceX == 10 && c.whiteBalanceY == 20; }));
            EXPECT_EQ(bridge.CloseCamera(id), Success);
            EXPECT_EQ(bridge.GetLiveViewCapabilities(id).first, CameraNotOpen);
        });
}

// Catches a white-balance point sent to a camera that does not offer it.
TEST(BridgeLiveViewE2eTest, WhiteBalancePointRefusedWithoutTheCapability)
{
    InOwnProcess(
        []
        {
            // prepare runs before the camera listens, so the cleared capabilities are already in
            // place when the bridge opens it. Flags 0 leaves no capability bit set.
            auto [camera, listener, id] = OpenedCamera(237,
                                                       [](SimulatedCamera& sim)
                                                       {
                                                           Q7::Sim::LiveViewCapabilities capabilities;
                                                           capabilities.flags = 0;
                                                           sim.sim->LiveView().SetCapabilities(capabilities);
                                                       });
            Subscribe(id);
            EXPECT_EQ(Bridge().SetLiveViewWhiteBalancePoint(id, ValuePoint{10, 20}), GeneralError);
            EXPECT_STREQ(Q7::TavrinC::GetErrorMessage(),
                         "Setting while balance point is not supported on this camera");
            // No request reached the camera, so the refusal came from the bridge itself.
            EXPECT_EQ(camera.sim->LiveView().Counters().whiteBalanceRequests, 0U);
            EXPECT_EQ(Bridge().CloseCamera(id), Success);
        });
}

// Catches a lost update: two threads that set crop and lightness at once
// must both land, round after round.
TEST(BridgeLiveViewE2eTest, CropAndLightnessSetFromTwoThreadsBothLand)
{
    InOwnProcess(
        []
        {
            auto [camera, listener, id] = OpenedCamera(238);
            Subscribe(id);
            KpxLibTransport& bridge = Bridge();
            for (int round = 1; round <= 10; ++round)
            {
                // Every round uses distinct values. Round 10 gives crop {100, 50, 1010, 810} and
                // lightness 0.5, which the final checks expect.
                const ValueRect crop{round * 10, round * 5, 1000 + round, 800 + round};
                const float lightness = static_cast<float>(round) / 20.0F;
                std::promise<void> go;
                // One shared future releases both threads at once, so the two setters overlap as
                // closely as the scheduler allows.
                std::shared_future<void> start = go.get_future().share();
                // std::launch::async puts each setter on a thread of its own. Both lambdas capture
                // by reference, and each future is waited on within the round.
                auto cropped = std::async(std::launch::async,
                                          [&]
                                          {
                                              start.wait();
                                              return bridge.SetLiveViewCrop(id, crop);
                                          });
                auto lit = std::async(std::launch::async,
                                      [&]
                                      {
                                          start.wait();
                                          return bridge.SetLiveViewLightness(id, lightness);
                                      });
                go.set_value();
                // A setter that hangs fails the case after 10 s instead of blocking it.
                ASSERT_EQ(cropped.wait_for(10s), std::future_status::ready);
                ASSERT_EQ(lit.wait_for(10s), std::future_status::ready);
                EXPECT_EQ(cropped.get(), Success);
                EXPECT_EQ(lit.get(), Success);
                ValueRect readCrop;
                float readLightness = 0;
                EXPECT_EQ(bridge.GetLiveViewCrop(id, readCrop), Success);
                EXPECT_EQ(bridge.GetLiveViewLightness(id, readLightness), Success);
                // A lost update would show as one of the two values left from the previous round.
                EXPECT_EQ(readCrop, crop) << "round " << round;
                EXPECT_EQ(readLightness, lightness) << "round " << round;
            }
            // There are 10 rounds of two setters each, and every setter writes the configuration
            // once, so the camera must see at least 20 writes.
            EXPECT_TRUE(
                WaitForCamera(camera, [](const LiveViewCounters& c) { return c.setConfigurations >= 20; }));
            const Q7::Sim::LiveViewConfiguration last = camera.sim->LiveView().Configuration();
            // The camera's last configuration holds round 10's cropX 100 and lightness 0.5, so
            // neither write of the final round overwrote the other.
            EXPECT_EQ(last.cropX, 100U);
            EXPECT_EQ(last.lightness, 0.5F);
            EXPECT_EQ(bridge.CloseCamera(id), Success);
        });
}

} // namespace
