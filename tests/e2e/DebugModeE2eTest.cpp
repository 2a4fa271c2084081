// A camera whose OpenReply asks for debug mode switches off the read
// time-outs that wait on its pace, and used to switch off with them the bound
// on a message begun: a camera that sent part of a message held the channel's
// reader for ever. In debug mode the rest of a message begun (its header
// included) must still come within the agent's read limit, or the channel is
// closed and opened again; a close still ends within its deadline; and the
// wait between messages stays without limit.

#include "Camera/KPXCamera.h"
#include "E2eTransport.h"
#include "PartialHeaderSupport.h"
#include "SimCamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <tuple>

namespace
{

using namespace E2e;
using namespace std::chrono_literals;
using Q7::KPX::Camera;
using Q7::KPX::CameraTimings;

constexpr std::uint32_t kReadLimitMs = 500;
constexpr Q7::Sim::ChannelId kDeviceControl{2, 0};

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kCloseBound = 3000ms;
#else
constexpr auto kCloseBound = 1000ms;
#endif

// The default camera with debug mode asked for in every OpenReply.
Q7::Sim::CameraDescription DebugCamera()
{
    Q7::Sim::CameraDescription description = Q7::Sim::CameraDescription::Default();
    for (Q7::Sim::ChannelConfig& channel : description.channels)
        channel.debugMode = true;
    return description;
}

std::unique_ptr<Camera> OpenCamera(E2eTransport transport, Q7::Sim::Camera& sim, CameraTimings timings)
{
    // Device control's start waits for the camera's descriptors to go quiet,
    // which in debug mode takes its whole wait.
    timings.descriptorWaitMs = 500;
    std::unique_ptr<Camera> camera = transport == E2eTransport::Tcp
                                         ? std::make_unique<Camera>(TcpMoniker(sim), timings)
                                         : std::make_unique<Camera>(std::make_unique<E2eUsbDevice>(sim), timings);
    camera->SetClientIdentity(nullptr);
    EXPECT_EQ(camera->Initialize(transport == E2eTransport::Tcp), 0u);
    EXPECT_EQ(camera->InitializeAgents(nullptr), 0u);
    return camera;
}

class DebugModeE2e : public ::testing::TestWithParam<E2eTransport>
{
};

// Catches a bound on a message begun that debug mode lifts: 1 or 15 bytes of
// a header, or a whole header whose message never follows, held device
// control's reader for ever. The channel is opened again once the read limit
// ran out (not before), and the camera answers again after it.
// A camera in debug mode, opened with device control started and the given
// read limit.
struct DebugRig
{
    explicit DebugRig(E2eTransport transport, std::uint32_t readLimitMs = kReadLimitMs) : sim(DebugCamera())
    {
        sim.SetLogSink({});
        sim.Start("127.0.0.1", 0);
        CameraTimings timings;
        timings.channel.messageReadTimeoutMs = readLimitMs;
        camera = OpenCamera(transport, sim, timings);
        EXPECT_NO_THROW(camera->StartDeviceControl());
    }
    ~DebugRig()
    {
        camera->Close();
        camera.reset();
        const Q7::Sim::Observations observed = sim.Snapshot();
        EXPECT_TRUE(observed.violations.empty()) << observed.DescribeViolations();
        sim.Stop();
    }
    DebugRig(const DebugRig&) = delete;
    DebugRig& operator=(const DebugRig&) = delete;

    Q7::Sim::Camera sim;
    std::unique_ptr<Camera> camera;
};

// Catches a bound on a message begun that debug mode lifts: 1 or 15 bytes of
// a header, or a whole header whose message never follows, held device
// control's reader for ever. The channel is opened again once the read limit
// ran out (not before), and the host answers again after it.
TEST_P(DebugModeE2e, AMessageBegunIsHeldToTheReadLimit)
{
    DebugRig rig(GetParam());
    for (const std::size_t sent : {std::size_t{1}, std::size_t{15}, std::size_t{16}})
    {
        SCOPED_TRACE(sent);
        ASSERT_NO_FATAL_FAILURE(
            ExpectReopenAfterHeaderStart(rig.sim, kDeviceControl, kDeviceControl, kDeviceControl, sent, kReadLimitMs));
    }
    const std::optional<std::uint64_t> connection = WaitForOpen(rig.sim, kDeviceControl);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(rig.sim.Ping(*connection, kDeviceControl, 0x5A, 10s)) << "the host does not answer after the reopen";
}

// Catches a debug mode that no longer lets the camera pause between messages:
// with nothing begun, the channel stays open well past the read limit.
TEST_P(DebugModeE2e, TheWaitBetweenMessagesStaysWithoutLimit)
{
    DebugRig rig(GetParam());
    ASSERT_TRUE(WaitForOpen(rig.sim, kDeviceControl));
    const auto opens = rig.sim.Snapshot().CountPackets(Q7::Sim::PacketType::OpenRequest, kDeviceControl, true);
    EXPECT_FALSE(rig.sim.WaitUntil(
        [&](const Q7::Sim::Observations& observed)
        { return observed.CountPackets(Q7::Sim::PacketType::OpenRequest, kDeviceControl, true) > opens; },
        std::chrono::milliseconds(4 * kReadLimitMs)))
        << "an idle channel was opened again";
}

INSTANTIATE_TEST_SUITE_P(Transports, DebugModeE2e, AllTransports(), TransportName);

class DebugModeCloseE2e
    : public ::testing::TestWithParam<std::tuple<E2eTransport, Q7::Sim::CloseAction>>
{
};

// Catches a close that debug mode lets a camera hold: device control's reader
// waits for the rest of a header (with the default read limit of 10 s) and the
// camera never answers the CloseRequest, or answers it with half a packet.
// The close returns within its deadline.
TEST_P(DebugModeCloseE2e, ACloseEndsWithinItsDeadline)
{
    const auto& [transport, action] = GetParam();
    DebugRig rig(transport, CameraTimings{}.channel.messageReadTimeoutMs);
    const std::optional<std::uint64_t> connection = WaitForOpen(rig.sim, kDeviceControl);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(rig.sim.SendOnChannel(*connection, kDeviceControl, HeaderStart(7)));
    rig.sim.Faults().AddCloseFault({.channel = kDeviceControl, .action = action});

    const auto start = std::chrono::steady_clock::now();
    auto close = std::async(std::launch::async, [&] { rig.camera->Close(); });
    ASSERT_EQ(close.wait_for(20s), std::future_status::ready) << "the close hangs";
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, kCloseBound) << "the close took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                    << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Closes, DebugModeCloseE2e,
    ::testing::Combine(AllTransports(),
                       ::testing::Values(Q7::Sim::CloseAction::Ignore, Q7::Sim::CloseAction::StallMidPacket)),
    [](const ::testing::TestParamInfo<std::tuple<E2eTransport, Q7::Sim::CloseAction>>& param)
    {
        return std::string(std::get<1>(param.param) == Q7::Sim::CloseAction::Ignore ? "NeverAnswered"
                                                                                      : "AnsweredWithHalfAPacket") +
               (std::get<0>(param.param) == E2eTransport::Tcp ? "Tcp" : "Usb");
    });

} // namespace
