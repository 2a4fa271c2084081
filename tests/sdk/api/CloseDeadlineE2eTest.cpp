// A close is a deadline: whatever a camera does or fails to do (stops reading
// while it floods, stalls in the middle of a packet, never answers a
// CloseRequest), CloseCamera and the Camera destructor end within a second,
// and so does CloseSdk with eight such cameras open, while a camera that
// behaves still gets its orderly CloseRequest and CloseReply on every channel.
// Over loopback TCP and the virtual USB bus; each case in a process of its
// own (the SDK opens once per process).

#include "CallbackTestSupport.h"
#include "HostileCloseSupport.h"

#include <TavrinCpp/Camera.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using namespace CallbackTest;
using namespace Q7::Tavrin;
namespace C = Q7::TavrinC;
using BridgeTest::InOwnProcess;
using BridgeTest::SimulatedCamera;
using Q7::Sim::ChannelId;
using TestSupport::CloseFault;
using TestSupport::Hostility;
using TestSupport::PrepareHostility;
using TestSupport::Provoked;
using TestSupport::ProvokeHostility;
using Clock = std::chrono::steady_clock;
using Fault = CloseFault;

// CI runs every suite with every processor busy (load 20 and more), and the
// sanitizers run every step several times slower: the bounds hold there, and
// so does the graceful share, which an orderly close must not outrun (tens of
// milliseconds under ThreadSanitizer, a few in the plain build on an idle
// machine, over a hundred on a loaded one). The waits the cases catch last
// two seconds and more; a CloseSdk that gave each of its eight cameras a
// deadline of its own would take eight graceful shares (3.2 s). CloseSdk of
// eight hostile cameras took 1.1 s under ThreadSanitizer at load 38.
constexpr auto kCloseBound = 1000ms;
constexpr auto kCloseSdkBound = 2000ms;
constexpr std::uint32_t kGracefulShareMs = 400;

// The bridge of the case's process, its cameras' closes given the graceful
// share above.
void OpenBridge()
{
    Q7::KPX::CameraTimings timings;
    timings.closeGracefulMs = kGracefulShareMs;
    BridgeTest::Bridge().SetCameraTimings(timings);
}

void Provoke(SimulatedCamera& camera, int id, const Hostility& hostility, Provoked& provoked)
{
    try
    {
        ProvokeHostility(*camera.sim, id, hostility, provoked);
    }
    catch (const std::exception& error)
    {
        FAIL() << error.what();
    }
}

// Closes the SDK when it goes, whatever ended the case: an upload still
// running (a case that failed before its close) then ends too.
struct ClosesTheSdk
{
    ClosesTheSdk() = default;
    ClosesTheSdk(const ClosesTheSdk&) = delete;
    ClosesTheSdk& operator=(const ClosesTheSdk&) = delete;
    ~ClosesTheSdk() { C::CloseSdk(true); }
};

std::string Milliseconds(Clock::duration elapsed)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms";
}

// ---------------------------------------------------------------- one camera

enum class How
{
    CloseCamera, // the flat CloseCamera
    Destructor,  // the Camera object goes
};

struct CloseRow
{
    const char* name;
    Hostility hostility;
    How how;
    int address; // 127.0.0.<address> over TCP
};

void PrintTo(const CloseRow& row, std::ostream* out)
{
    *out << row.name;
}

class CloseDeadlineE2eTest : public ::testing::TestWithParam<std::tuple<CloseRow, Link>>
{
};

// Catches a close that waits on the camera: for a write the camera never
// takes (a pipe's 10 s stall limit, a lock held across it), for the rest of a
// packet (the 2 s mid-packet limit), for CloseReplies that never come (5 s
// each), or behind the 10 s watch; and a close that cuts a camera that
// behaves.
TEST_P(CloseDeadlineE2eTest, TheCloseEndsWithinItsDeadline)
{
    const auto& [row, link] = GetParam();
    InOwnProcess(
        [row, link]
        {
            Rig rig(link, row.address);
            SimulatedCamera& camera = rig.camera;
            PrepareHostility(*camera.sim, row.hostility);
            OpenBridge();
            std::optional<Camera> opened(rig.Open());
            const int id = opened->Id();
            Provoked provoked;
            const ClosesTheSdk closesTheSdk; // before a running upload is waited for
            ASSERT_NO_FATAL_FAILURE(Provoke(camera, id, row.hostility, provoked));

            const Clock::time_point start = Clock::now();
            if (row.how == How::CloseCamera)
                EXPECT_EQ(C::CloseCamera(id), Success) << C::GetErrorMessage();
            else
                opened.reset();
            const Clock::duration elapsed = Clock::now() - start;
            EXPECT_LT(elapsed, kCloseBound) << "the close took " << Milliseconds(elapsed);
            bool open = true;
            EXPECT_EQ(C::IsCameraOpen(id, open), Success);
            EXPECT_FALSE(open);
            if (provoked.upload.valid())
            {
                ASSERT_EQ(provoked.upload.wait_for(kCloseBound), std::future_status::ready)
                    << "the upload outlived the close";
                EXPECT_EQ(provoked.upload.get(), CameraNotOpen);
            }
            EXPECT_EQ(TestSupport::HostilityMissed(*camera.sim, row.hostility), "");
            opened.reset();
        });
}

constexpr ChannelId k10{1, 0};
constexpr ChannelId k20{2, 0};
constexpr ChannelId k30{3, 0};
constexpr ChannelId k41{4, 1};
constexpr ChannelId k42{4, 2};
constexpr ChannelId k51{5, 1};
constexpr ChannelId k52{5, 2};

const CloseRow kCloseRows[] = {
    {"Orderly", {Fault::None}, How::CloseCamera, 139},
    {"OrderlyDestructor", {Fault::None}, How::Destructor, 140},
    {"StopsReadingWhileFlooding", {Fault::StopsReadingWhileFlooding}, How::CloseCamera, 141},
    {"StopsReadingWhileFloodingDestructor", {Fault::StopsReadingWhileFlooding}, How::Destructor, 142},
    {"NeverAnswersClose", {Fault::NeverAnswersClose}, How::CloseCamera, 143},
    {"NeverAnswersCloseDestructor", {Fault::NeverAnswersClose}, How::Destructor, 144},
    {"StallsBeforeClose20", {Fault::StallsBeforeClose, k20}, How::CloseCamera, 145},
    {"StallsDuringUpload10", {Fault::StallsDuringUpload, k10}, How::Destructor, 146},
    {"StallsAtClose20", {Fault::StallsAtClose, k20}, How::CloseCamera, 147},
    {"StallsAtClose30", {Fault::StallsAtClose, k30}, How::Destructor, 148},
    {"StallsAtClose41", {Fault::StallsAtClose, k41}, How::CloseCamera, 149},
    {"StallsAtClose42", {Fault::StallsAtClose, k42}, How::Destructor, 132},
    {"StallsAtClose51", {Fault::StallsAtClose, k51}, How::CloseCamera, 133},
    {"StallsAtClose52", {Fault::StallsAtClose, k52}, How::Destructor, 134},
    {"RefusesLiveView", {Fault::RefusesLiveView}, How::CloseCamera, 135},
};

INSTANTIATE_TEST_SUITE_P(Rows, CloseDeadlineE2eTest,
                         ::testing::Combine(::testing::ValuesIn(kCloseRows),
                                            ::testing::Values(Link::Tcp, Link::Usb)),
                         RowLinkCaseName<CloseRow>);

// ---------------------------------------------------------------- a call waiting on the camera

enum class Waiting
{
    ImageList,   // GetImageEnumeration: a list the camera began and never ended
    StoredImage, // RequestImage: a request the camera never answers
};

struct WaitingRow
{
    const char* name;
    Waiting call;
    int address; // 127.0.0.<address> over TCP
};

void PrintTo(const WaitingRow& row, std::ostream* out)
{
    *out << row.name;
}

class CloseDuringCallE2eTest : public ::testing::TestWithParam<std::tuple<WaitingRow, Link>>
{
};

// Catches a close that waits out another thread's call that waits on the
// camera: the call holds the camera's agent while it waits (the image list up
// to 3 s, a stored image's request reply up to 2 s), and the close, which
// takes the agent, waited for it (closes of 1 to 3 s). The close now ends
// such a wait as it begins; the call then answers at once.
TEST_P(CloseDuringCallE2eTest, TheCloseEndsTheCallsWait)
{
    const auto& [row, link] = GetParam();
    InOwnProcess(
        [row, link]
        {
            Rig rig(link, row.address);
            SimulatedCamera& camera = rig.camera;
            PrepareHostility(*camera.sim, {Fault::None});
            if (row.call == Waiting::ImageList)
            {
                // The list the open asks for: its first message and the start
                // of the next message's header, then nothing.
                camera.sim->ImageEnumeration().AddFault({.kind = Q7::Sim::ImageEnumerationFaultKind::PartialHeader,
                                                         .requestType = Q7::Sim::kIeGetImageList,
                                                         .headerBytes = 5});
            }
            OpenBridge();
            const int id = rig.OpenFlat();
            ASSERT_NE(id, 0);
            const ClosesTheSdk closesTheSdk;
            const std::uint32_t image = camera.sim->Images().Images().front().id;
            const std::uint64_t before = TestSupport::HostBytes(*camera.sim, k41);
            if (row.call == Waiting::StoredImage)
            {
                ASSERT_EQ(C::EnableImageReceiving(id, true), Success) << C::GetErrorMessage();
                // The camera stalls in the middle of a packet as the request
                // arrives: its answer never comes.
                camera.sim->Faults().AddDataFault({.channel = k41, .action = Q7::Sim::DataAction::StallMidPacket});
            }

            std::promise<void> calling;
            std::future<ErrorCode> call = std::async(std::launch::async,
                                                     [&calling, id, image, call = row.call]
                                                     {
                                                         calling.set_value();
                                                         if (call == Waiting::StoredImage)
                                                             return C::RequestImage(id, image);
                                                         std::vector<std::shared_ptr<IStoredImageHandle>> images;
                                                         return C::GetImageEnumeration(id, images);
                                                     });
            calling.get_future().wait();
            if (row.call == Waiting::StoredImage)
            {
                ASSERT_TRUE(TestSupport::Eventually(
                    [&] { return TestSupport::HostBytes(*camera.sim, k41) > before; }, 5s))
                    << "the request did not go out";
            }

            const Clock::time_point start = Clock::now();
            EXPECT_EQ(C::CloseCamera(id), Success) << C::GetErrorMessage();
            const Clock::duration elapsed = Clock::now() - start;
            EXPECT_LT(elapsed, kCloseBound) << "the close took " << Milliseconds(elapsed);
            ASSERT_EQ(call.wait_for(kCloseBound), std::future_status::ready) << "the call outlived the close";
            EXPECT_NE(call.get(), Success);
        });
}

const WaitingRow kWaitingRows[] = {
    {"ImageList", Waiting::ImageList, 40},
    {"StoredImage", Waiting::StoredImage, 43},
};

INSTANTIATE_TEST_SUITE_P(Calls, CloseDuringCallE2eTest,
                         ::testing::Combine(::testing::ValuesIn(kWaitingRows),
                                            ::testing::Values(Link::Tcp, Link::Usb)),
                         RowLinkCaseName<WaitingRow>);

// ---------------------------------------------------------------- CloseSdk

class CloseSdkDeadlineE2eTest : public ::testing::TestWithParam<Link>
{
};

// Catches a CloseSdk that closes its cameras one after the other, each with
// its own deadline: eight hostile cameras then take eight deadlines.
TEST_P(CloseSdkDeadlineE2eTest, EightHostileCamerasCloseWithinOneDeadline)
{
    const Link link = GetParam();
    InOwnProcess(
        [link]
        {
            // Provoked in this order: the stalls that the transport ends by
            // itself after its mid-packet limit (2 s) come last.
            const Hostility hostilities[] = {
                {Fault::StopsReadingWhileFlooding}, {Fault::StopsReadingWhileFlooding},
                {Fault::StallsAtClose, k20},        {Fault::StallsAtClose, k42},
                {Fault::StallsAtClose, k51},        {Fault::NeverAnswersClose},
                {Fault::StallsDuringUpload, k10},   {Fault::StallsBeforeClose, k20},
            };
            constexpr int kCameras = 8;
            if (link == Link::Usb)
            {
                // Each camera's reads take their share of the bus's transfer
                // memory, as they would of the system's.
                BridgeTest::InstallVirtualBus().SetTransferMemoryLimit(
                    kCameras * Q7::Platform::Usb::VirtualUsbBus::kDefaultTransferMemoryLimit);
            }
            std::vector<std::unique_ptr<SimulatedCamera>> cameras;
            for (int n = 0; n < kCameras; ++n)
            {
                cameras.push_back(std::make_unique<SimulatedCamera>("CLS000000" + std::to_string(n)));
                PrepareHostility(*cameras.back()->sim, hostilities[n]);
                if (link == Link::Tcp)
                    cameras.back()->Listen(BridgeTest::Loopback(81 + n));
                else
                    cameras.back()->Plug(BridgeTest::InstallVirtualBus(), static_cast<std::uint8_t>(1 + n));
            }
            OpenBridge();
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            std::vector<int> ids;
            for (int n = 0; n < kCameras; ++n)
            {
                int id = 0;
                const std::string serial = cameras[n]->sim->Description().serialNumber;
                ASSERT_EQ(link == Link::Tcp
                              ? C::OpenIpCamera(id, BridgeTest::Loopback(81 + n).c_str(), nullptr, 5)
                              : C::OpenUsbCamera(id, serial.c_str(), nullptr),
                          Success)
                    << "camera " << n << ": " << C::GetErrorMessage();
                ids.push_back(id);
            }
            std::vector<Provoked> provoked(kCameras);
            const ClosesTheSdk closesTheSdk; // before a running upload is waited for
            for (int n = 0; n < kCameras; ++n)
                ASSERT_NO_FATAL_FAILURE(Provoke(*cameras[n], ids[n], hostilities[n], provoked[n]));

            const Clock::time_point start = Clock::now();
            EXPECT_EQ(C::CloseSdk(true), Success);
            const Clock::duration elapsed = Clock::now() - start;
            EXPECT_LT(elapsed, kCloseSdkBound) << "CloseSdk took " << Milliseconds(elapsed);
            // The cameras share one graceful share: a close that reaches a
            // faulted channel only after it ran out is cut before it asks the
            // camera anything there, so whether a fault at the close played is
            // not asked here.
            for (int n = 0; n < kCameras; ++n)
            {
                if (provoked[n].upload.valid())
                {
                    EXPECT_EQ(provoked[n].upload.wait_for(kCloseSdkBound), std::future_status::ready)
                        << "an upload outlived CloseSdk";
                }
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Links, CloseSdkDeadlineE2eTest, ::testing::Values(Link::Tcp, Link::Usb),
                         LinkCaseName);

} // namespace
