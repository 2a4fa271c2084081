// A camera that sends the start of a message header and then nothing more on
// that channel, on every channel a camera object reads: the rest of a header
// begun was waited for without limit (the channel's reader held, a reply's
// reservation with it). It must come within the agent's message read limit;
// then the channel is closed and opened again, and the camera goes on
// working. (Channel 3.0, whose replies fail at their own inactivity limit
// while the header waits, has a test of its own in ImageEnumerationE2eTest;
// channel 1.0, open while its agent runs, in ProgrammingE2eTest.)

#include "Camera/KPXCamera.h"
#include "DeviceControlE2eSupport.h"
#include "E2eTransport.h"
#include "PartialHeaderSupport.h"
#include "SimCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using namespace E2e;
using Q7::KPX::Camera;
using Q7::KPX::CameraTimings;

constexpr std::uint32_t kReadLimitMs = 500;

struct ChannelCase
{
    const char* name;
    Q7::Sim::ChannelId channel;
    // Opens what reads the channel on `camera`.
    std::function<void(Camera& camera)> start;
    // The last channel the host opens: once the camera has it open, the
    // host's opening is done.
    Q7::Sim::ChannelId ready;
    // The channel whose OpenRequests show that it was opened again.
    Q7::Sim::ChannelId reopened;
};

class PartialHeaderE2e : public ::testing::TestWithParam<std::tuple<E2eTransport, ChannelCase>>
{
};

// Catches a reader that waits without limit for the rest of a header begun,
// 1 byte or 15: the channel is opened again once the read limit ran out (not
// before), and the camera answers again.
TEST_P(PartialHeaderE2e, TheChannelIsOpenedAgainOnceItsReadLimitRanOut)
{
    const auto& [transport, c] = GetParam();
    Q7::Sim::Camera sim(Q7::Sim::CameraDescription::Default());
    sim.SetLogSink({});
    sim.Start("127.0.0.1", 0);
    CameraTimings timings;
    timings.channel.messageReadTimeoutMs = kReadLimitMs;
    timings.imageTransfer.messageReadTimeoutMs = kReadLimitMs;
    timings.liveView.messageReadTimeoutMs = kReadLimitMs;
    {
        std::unique_ptr<Camera> camera =
            transport == E2eTransport::Tcp ? std::make_unique<Camera>(TcpMoniker(sim), timings)
                                           : std::make_unique<Camera>(std::make_unique<E2eUsbDevice>(sim), timings);
        camera->SetClientIdentity(nullptr);
        ASSERT_EQ(camera->Initialize(transport == E2eTransport::Tcp), 0u);
        ASSERT_EQ(camera->InitializeAgents(nullptr), 0u);
        ASSERT_NO_THROW(c.start(*camera));
        for (const std::size_t sent : {std::size_t{1}, std::size_t{15}})
        {
            SCOPED_TRACE(sent);
            ASSERT_NO_FATAL_FAILURE(ExpectReopenAfterHeaderStart(sim, c.channel, c.ready, c.reopened, sent, kReadLimitMs));
        }
        camera->Close();
    }
    const Q7::Sim::Observations observed = sim.Snapshot();
    EXPECT_TRUE(observed.violations.empty()) << observed.DescribeViolations();
    sim.Stop();
}

// Starts image transfer and waits until the camera's status told that it is
// enabled: the sub-channels are open, and nothing goes on 4.2 without an image.
void StartTransferQuietly(Camera& camera)
{
    std::promise<void> enabled;
    std::atomic<bool> told{false};
    camera.SetNotifyCallback(
        [&](Camera::EnumNotify id, const Camera::NotifyPayload& payload)
        {
            if (id == Camera::kNotify_TransferStatusChange &&
                static_cast<const Q7::KPX::TransferStatus*>(payload.get())->enabled == 1 && !told.exchange(true))
                enabled.set_value();
        });
    camera.StartTransfer();
    const bool came = enabled.get_future().wait_for(10s) == std::future_status::ready;
    camera.SetNotifyCallback({});
    ASSERT_TRUE(came) << "no status told that transfer is enabled";
}

const ChannelCase kChannels[] = {
    {"DeviceControl", {2, 0}, [](Camera& camera) { camera.StartDeviceControl(); }, {2, 0}, {2, 0}},
    {"ImageTransferSecond", {4, 2}, StartTransferQuietly, {4, 2}, {4, 1}},
};

INSTANTIATE_TEST_SUITE_P(Channels, PartialHeaderE2e,
                         ::testing::Combine(AllTransports(), ::testing::ValuesIn(kChannels)),
                         [](const ::testing::TestParamInfo<std::tuple<E2eTransport, ChannelCase>>& param)
                         {
                             return std::string(std::get<1>(param.param).name) +
                                    (std::get<0>(param.param) == E2eTransport::Tcp ? "Tcp" : "Usb");
                         });

} // namespace
