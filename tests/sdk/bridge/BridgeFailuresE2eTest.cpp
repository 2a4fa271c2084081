// The camera bridge when things go wrong: refused and failed opens, an error
// the camera reports on its own threads, a link that drops, a device that is
// removed, and bad input of every kind.

#include "BridgeTestSupport.h"

#include "SdkLogCapture.h"

#include <TavrinCpp/Descriptions.h>

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>

namespace
{

using namespace BridgeTest;
using namespace Q7::Tavrin;
using TestSupport::SdkLogCapture;

const std::vector<std::string> kCameraEvents{"SdkCameraOpened", "SdkCameraClosed", "CameraDisconnected",
                                             "SdkCameraRemoved"};

// Lines of the log that contain text.
long Containing(const SdkLogCapture& log, const std::string& text)
{
    const std::vector<TestSupport::SdkLogLine> lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const TestSupport::SdkLogLine& line)
                         { return line.text.find(text) != std::string::npos; });
}

// Waits until every connection the camera accepted has ended.
bool AllConnectionsEnded(const SimulatedCamera& camera)
{
    return camera.sim->WaitUntil(
        [](const Q7::Sim::Observations& o) { return o.connectionsEnded == o.connectionsAccepted; }, 10s);
}

// Catches: a failed open that uses up an id, leaves a camera (or its
// connections) open or posts an event; a camera refused at device control
// (after its entry was made) that stays open; and refusals mapped to the
// wrong codes.
TEST(BridgeFailuresE2eTest, FailedOpensLeaveNothingOpenAndUseNoId)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera guarded("SIM-AUTH", [](Q7::Sim::CameraDescription& d)
                                    { d.authenticationCode = "open sesame"; });
            guarded.Listen(Loopback(168));
            SimulatedCamera limited("SIM-LIMIT",
                                    [](Q7::Sim::CameraDescription& d)
                                    {
                                        for (auto& channel : d.channels)
                                        {
                                            if (channel.id == Q7::Sim::ChannelId{2, 0})
                                                channel.maxOpenConnections = 1;
                                        }
                                    });
            limited.Listen(Loopback(169));
            SimulatedCamera refusing("SIM-NO-CH2");
            refusing.sim->Faults().AddOpenFault(
                {.channel = {2, 0}, .action = Q7::Sim::OpenAction::ErrorReply});
            refusing.sim->Faults().AddOpenFault(
                {.channel = {2, 0}, .action = Q7::Sim::OpenAction::DropConnection});
            refusing.Listen(Loopback(182));
            KpxLibTransport& bridge = Bridge();
            Listener listener;
            int id = -5;

            // Nothing listens there.
            EXPECT_EQ(bridge.OpenIpCamera(id, "127.0.0.167", nullptr, 5), CameraConnectionRefused);
            EXPECT_STREQ(Q7::TavrinC::GetErrorMessage(),
                         "Host (camera) actively refused the connection, or intentionally disconnected!");

            // Refused when device control opens, after the entry was made.
            EXPECT_EQ(bridge.OpenIpCamera(id, "127.0.0.168", "wrong", 5), AuthenticationFailed);
            EXPECT_STREQ(Q7::TavrinC::GetErrorMessage(),
                         "Camera rejected connection: Authentication code missing or incorrect.");
            EXPECT_EQ(id, -5) << "no id handed out";
            EXPECT_FALSE(bridge.IsCameraOpen(1));
            EXPECT_TRUE(AllConnectionsEnded(guarded));
            EXPECT_EQ(Only(listener.Rest(), kCameraEvents), std::vector<std::string>{});

            // Channel 2.0 refused, then the link lost as it opens: no camera
            // without its properties, none that is already lost.
            EXPECT_EQ(bridge.OpenIpCamera(id, "127.0.0.182", nullptr, 5), FeatureNotAvailable);
            EXPECT_EQ(bridge.OpenIpCamera(id, "127.0.0.182", nullptr, 5), CameraConnectionRefused);
            EXPECT_TRUE(AllConnectionsEnded(refusing));

            ASSERT_EQ(bridge.OpenIpCamera(id, "127.0.0.168", "open sesame", 5), Success);
            EXPECT_EQ(id, 1) << "the failed opens used no id";

            int first = 0;
            ASSERT_EQ(bridge.OpenIpCamera(first, "127.0.0.169", nullptr, 5), Success);
            EXPECT_EQ(first, 2);
            int second = -5;
            EXPECT_EQ(bridge.OpenIpCamera(second, "127.0.0.169", nullptr, 5), ConnectionLimitReached);
            EXPECT_STREQ(Q7::TavrinC::GetErrorMessage(),
                         "Camera rejected connection: Limit of open connections reached.");
            EXPECT_FALSE(bridge.IsCameraOpen(3));
            EXPECT_EQ(bridge.CloseCamera(first), Success);
            ASSERT_EQ(bridge.OpenIpCamera(second, "127.0.0.169", nullptr, 5), Success);
            EXPECT_EQ(second, 3);
            EXPECT_EQ(Only(listener.Rest(), kCameraEvents),
                      (std::vector<std::string>{"SdkCameraOpened(1,0)", "SdkCameraOpened(2,0)",
                                                "SdkCameraClosed(2,0)", "SdkCameraOpened(3,0)"}));
        });
}

// Catches: an error the camera reports on its own thread that never reaches
// the application, reaches it twice, or is consumed by the bridge's own
// handling of the property notifications that follow it.
TEST(BridgeFailuresE2eTest, AMalformedReplyFailsTheNextCallOnceWithTheComposedText)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.Listen(Loopback(170));
            KpxLibTransport& bridge = Bridge();
            Listener listener;
            int id = 0;
            ASSERT_EQ(bridge.OpenIpCamera(id, "127.0.0.170", nullptr, 5), Success);
            ASSERT_NE(listener.WaitFor(EventType::CameraPropertyAdded, id, 0x1001), nullptr);

            // The agent reopens channel 2.0 and asks for the state again (the
            // properties stay readable meanwhile): the error was reported
            // before that.
            const auto stateRequests = [&]
            { return camera.model->Stats().CountHandled(Q7::Sim::kDcGetPropState, 0x1001); };
            const std::size_t requests = stateRequests();
            ASSERT_EQ(camera.model->PushMalformed(Q7::Sim::MalformedReply::StateValueSizeInvalid), 1u);
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (stateRequests() == requests && std::chrono::steady_clock::now() < end)
            {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_GT(stateRequests(), requests);
            PropertyValue value;
            EXPECT_EQ(bridge.GetPropertyValue(id, 0x1001, value), GeneralError);
            EXPECT_STREQ(Q7::TavrinC::GetErrorMessage(),
                         "KPX General error #3: The data is invalid. KPX ch2 property.");
            EXPECT_EQ(bridge.GetPropertyValue(id, 0x1001, value), Success);
        });
}

struct LinkCase
{
    const char* name;
    bool usb;
};

class BridgeLinkLossE2eTest : public ::testing::TestWithParam<LinkCase>
{
};

// Catches: a lost link whose camera is never closed, its events missing, out
// of order or repeated, and a camera closed twice by the helper thread.
TEST_P(BridgeLinkLossE2eTest, ADroppedLinkPostsDisconnectedThenClosedTwiceAndClosesTheId)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            if (GetParam().usb)
            {
                camera.Plug(InstallVirtualBus(), 2);
            }
            else
            {
                camera.Listen(Loopback(166));
            }
            KpxLibTransport& bridge = Bridge();
            Listener listener;
            int id = 0;
            ASSERT_EQ(GetParam().usb ? bridge.OpenUsbCamera(id, nullptr, nullptr)
                                     : bridge.OpenIpCamera(id, "127.0.0.166", nullptr, 5),
                      Success);
            ASSERT_NE(listener.WaitFor(SdkEventType::SdkCameraOpened, id), nullptr);
            if (GetParam().usb)
            {
                camera.usb->Unplug();
            }
            else
            {
                camera.sim->DropAllConnections();
            }
            ASSERT_NE(listener.WaitFor(EventType::CameraDisconnected, id), nullptr);
            ASSERT_NE(listener.WaitFor(SdkEventType::SdkCameraClosed, id), nullptr);
            ASSERT_NE(listener.WaitFor(SdkEventType::SdkCameraClosed, id), nullptr);
            EXPECT_FALSE(bridge.IsCameraOpen(id)) << "closed before the second event";
            EXPECT_EQ(bridge.CloseCamera(id), CameraNotOpen);
            const std::vector<Event> all = listener.Rest();
            EXPECT_EQ(Only(all, {"SdkCameraClosed", "CameraDisconnected"}), std::vector<std::string>{})
                << "nothing more about the camera";
            if (GetParam().usb)
            {
                EXPECT_EQ(Only(all, {"SdkCameraRemoved"}),
                          std::vector<std::string>{"SdkCameraRemoved(-1,0)"});
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Links, BridgeLinkLossE2eTest,
                         ::testing::Values(LinkCase{"Tcp", false}, LinkCase{"Usb", true}),
                         [](const ::testing::TestParamInfo<LinkCase>& param) { return param.param.name; });

// Catches: a removed device's camera closed by the removal (it stays open
// until closed), a removal not marked on the open camera, and found and
// removed events without the device's description.
TEST(BridgeFailuresE2eTest, ARemovedDeviceIsReportedAndItsOpenCameraStaysOpen)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.Listen(Loopback(165));
            KpxLibTransport& bridge = Bridge();
            Listener listener;
            SdkLogCapture log;
            bridge.GetDeviceManager().SetStaticIpConfiguration("Studio (AB123456)|127.0.0.165");
            const Event found = listener.WaitFor(SdkEventType::SdkCameraFound, -1);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->GetCameraInfo().name, "Studio (AB123456)");
            EXPECT_EQ(found->GetCameraInfo().address, "127.0.0.165");
            EXPECT_EQ(found->GetCameraInfo().serialNumber, "AB123456");
            EXPECT_EQ(found->GetCameraInfo().connection, TetherConnection::Tcp);

            int id = 0;
            ASSERT_EQ(bridge.OpenIpCamera(id, "127.0.0.165", nullptr, 5), Success);
            bridge.GetDeviceManager().SetStaticIpConfiguration("");
            const Event removed = listener.WaitFor(SdkEventType::SdkCameraRemoved, -1);
            ASSERT_NE(removed, nullptr);
            EXPECT_EQ(removed->GetCameraInfo().serialNumber, "AB123456");
            EXPECT_EQ(
                log.Count(
                    "KpxLibTransport: DeviceMgrNotif: Successfully marked open camera as removed (1)\n"),
                1);
            EXPECT_TRUE(bridge.IsCameraOpen(id));
            PropertyValue value;
            EXPECT_EQ(bridge.GetPropertyValue(id, 0x1001, value), Success);
            EXPECT_EQ(bridge.CloseCamera(id), Success);
            EXPECT_EQ(Only(listener.Rest(), kCameraEvents),
                      (std::vector<std::string>{"SdkCameraOpened(1,0)", "SdkCameraClosed(1,0)"}));
        });
}

// When each line of the log arrived.
struct TimedLine
{
    std::chrono::steady_clock::time_point at;
    std::string text;
};

std::mutex& TimedMutex()
{
    static std::mutex mutex; // guards TimedLines()
    return mutex;
}

std::vector<TimedLine>& TimedLines()
{
    static std::vector<TimedLine> lines;
    return lines;
}

void TimedPrinter(int, const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    const std::lock_guard<std::mutex> lock(TimedMutex());
    TimedLines().push_back({std::chrono::steady_clock::now(), text});
}

// When the first line containing text arrived, if one did.
std::optional<std::chrono::steady_clock::time_point> Arrival(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(TimedMutex());
    for (const TimedLine& line : TimedLines())
    {
        if (line.text.find(text) != std::string::npos)
        {
            return line.at;
        }
    }
    return std::nullopt;
}

// Catches the camera's time limits not reaching the cameras the bridge opens:
// a camera that never describes one of its properties holds device control's
// start for the descriptor wait, 5 s by default, 200 ms as set here.
TEST(BridgeFailuresE2eTest, TheBridgesTimingsReachItsCameras)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.model->SetIgnoredIds({0x1002});
            camera.Listen(Loopback(184));
            KpxLibTransport& bridge = Bridge();
            Q7::KPX::CameraTimings timings;
            timings.descriptorWaitMs = 200;
            bridge.SetCameraTimings(timings);
            Listener listener;
            Q7::TavrinC::SetMessagePrinter(&TimedPrinter);
            Q7::TavrinC::EnablePG13(true); // the camera's own log lines
            int id = 0;
            EXPECT_EQ(bridge.OpenIpCamera(id, "127.0.0.184", nullptr, 5), Success);
            // The lines of the open reach the printer on the log's thread.
            EXPECT_TRUE(Q7::TavrinC::DrainSdkLog(20s));
            Q7::TavrinC::SetMessagePrinter(nullptr);
            const auto asked = Arrival("KPX ch2 sending msg: GetPropList");
            const auto gaveUp = Arrival("waiting for all property descriptors");
            ASSERT_TRUE(asked && gaveUp);
            EXPECT_LT(*gaveUp - *asked, 4s) << "device control waited the default 5 s";
            // The others come as the camera describes them.
            ASSERT_NE(listener.WaitFor(EventType::CameraPropertyAdded, id, 0x1001), nullptr);
            PropertyValue value;
            EXPECT_EQ(bridge.GetPropertyValue(id, 0x1001, value), Success);
            EXPECT_EQ(bridge.GetPropertyValue(id, 0x1002, value), PropertyNotOnCamera);
        });
}

// Catches a link loss that the camera finds in its own close (the id already
// closed) being posted as CameraDisconnected after the close's SdkCameraClosed,
// or queued for a second close.
TEST(BridgeFailuresE2eTest, ALinkLostAsTheApplicationClosesIsToldAtMostOnceBeforeTheClose)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.Listen(Loopback(185));
            KpxLibTransport& bridge = Bridge();
            Listener listener;
            SdkLogCapture log;
            for (int round = 0; round < 20; ++round)
            {
                int id = 0;
                ASSERT_EQ(bridge.OpenIpCamera(id, "127.0.0.185", nullptr, 5), Success);
                camera.sim->DropAllConnections();
                const ErrorCode closed = bridge.CloseCamera(id);
                EXPECT_TRUE(closed == Success || closed == CameraNotOpen) << closed;
                const std::string disconnected = "CameraDisconnected(" + std::to_string(id) + ",0)";
                const std::string sdkClosed = "SdkCameraClosed(" + std::to_string(id) + ",0)";
                const std::vector<std::string> closedOnly{sdkClosed};
                const std::vector<std::string> lost{disconnected, sdkClosed, sdkClosed};
                std::vector<std::string> about;
                const auto take = [&](const std::vector<Event>& events)
                {
                    for (const Event& event : events)
                    {
                        const std::string name = event->Type().name;
                        if (event->CameraId() == id && (name == "CameraDisconnected" || name == "SdkCameraClosed"))
                            about.push_back(Name(event));
                    }
                };
                // The helper thread's close, if the loss came first, is the last word.
                take(listener.Rest(500ms));
                // On a loaded machine that close can take longer than the quiet
                // window: a loss told only in part is waited for to its end,
                // then for anything after it.
                while (!about.empty() && about.size() < lost.size() &&
                       std::equal(about.begin(), about.end(), lost.begin()))
                {
                    const Event next = listener.Next(10s);
                    if (!next)
                        break;
                    take({next});
                    if (about.size() == lost.size())
                        take(listener.Rest(500ms));
                }
                EXPECT_TRUE(about == closedOnly || about == lost) << ::testing::PrintToString(about);
                EXPECT_FALSE(bridge.IsCameraOpen(id));
            }
            EXPECT_EQ(Containing(log, "Only one lock may be held by current thread"), 0);
        });
}

} // namespace
