// A close asked from the application's code that the library runs: a transfer's
// progress event (posted on the application's thread inside the transfer), the
// log handler, the message printer. The camera closes, SdkCameraClosed comes
// once, and the transfer under way ends with the close's error (-10, the camera
// not open), even when its bytes were all sent. Against a simulated camera.

#include "CallbackTestSupport.h"
#include "SdkLog.h"
#include "SimProgrammingHandler.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace CallbackTest;
using namespace BridgeTest;
using namespace Q7::Tavrin;
namespace C = Q7::TavrinC;

constexpr auto kBound = 20s;

// Who asks for the close, and from where.
enum class Asker
{
    TransferFilter, // a filter on the transfer's progress events
    Handler,        // the log handler, on a line logged during the transfer
    Printer,        // the message printer, likewise
};

struct CloseRow
{
    const char* name;
    Asker asker;
    bool firmware;  // UpdateCameraFirmware, else UploadFile
    bool closesSdk; // CloseSdk, else CloseCamera(id)
    int address;
    bool onBegin = false; // the filter closes on the transfer's Begin event, else on a Progress one
    bool thenSdk = false; // closes the camera, then the SDK
};

void PrintTo(const CloseRow& row, std::ostream* out)
{
    *out << row.name;
}

// The close the row asks for, once (the asker may be called many times).
std::atomic<int> g_cameraId{0};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_closesSdk{false};
std::atomic<bool> g_thenSdk{false};
std::atomic<int> g_closeCode{1};
std::atomic<int> g_sdkCloseCode{1};

void CloseOnce()
{
    if (g_armed.exchange(false))
    {
        g_closeCode = g_closesSdk ? C::CloseSdk(true) : C::CloseCamera(g_cameraId);
        if (g_thenSdk)
        {
            g_sdkCloseCode = C::CloseSdk(false);
        }
    }
}

void ClosingPrinter(int, const char*, va_list)
{
    CloseOnce();
}

// Whether the close asked has taken the camera, or the SDK, away.
bool Closed(bool sdk, int id)
{
    if (sdk)
    {
        return !C::IsSdkOpen();
    }
    bool open = true;
    return C::IsCameraOpen(id, open) != Success || !open;
}

// The calling thread's last error text.
std::string LastErrorText()
{
    ErrorCode code = Success;
    char text[256] = {};
    C::GetLastError(code, text, sizeof text);
    return text;
}

class CloseFromCallbacksE2eTest : public ::testing::TestWithParam<CloseRow>
{
};

TEST_P(CloseFromCallbacksE2eTest, TheCameraClosesAndTheTransferEndsWithTheClosesError)
{
    const CloseRow row = GetParam();
    InOwnProcess(
        [&]
        {
            auto store = std::make_shared<Q7::Sim::ProgrammingStore>();
            SimulatedCamera camera;
            camera.sim->SetChannelHandler({1, 0}, Q7::Sim::ProgrammingHandler::Factory(store));
            // The camera never acknowledges the transfer's end: it is under
            // way whenever the close comes.
            Q7::Sim::ProgrammingFault stall;
            stall.kind = Q7::Sim::ProgrammingFaultKind::StallUpload;
            store->AddFault(stall);
            camera.Listen(Loopback(row.address));
            Bridge(); // opens the SDK
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            BridgeTest::Listener listener;
            int id = 0;
            ASSERT_EQ(C::OpenIpCamera(id, Loopback(row.address).c_str(), nullptr, 5), Success);
            ASSERT_NE(listener.WaitFor(SdkEventType::SdkCameraOpened, id), nullptr);
            g_cameraId = id;
            g_closesSdk = row.closesSdk;
            g_thenSdk = row.thenSdk;

            std::uint32_t filtered = 0;
            ASSERT_EQ(C::RegisterListener(filtered), Success);
            const BaseEventType& progress =
                row.onBegin
                    ? (row.firmware ? EventType::FirmwareTransferBegin : EventType::FileTransferBegin)
                    : (row.firmware ? EventType::FirmwareTransferProgress : EventType::FileTransferProgress);
            // The filter runs on the library's application thread while the
            // transfer runs. For the handler and the printer it logs a line
            // there and waits until their close has taken the camera (or the
            // SDK) away.
            std::atomic<bool> lineLogged{false};
            ASSERT_EQ(C::EnableNotification(
                          filtered, std::make_shared<AppFilter>(
                                        BuildNotificationEvent(progress, id, 0),
                                        [&](const INotificationEvent&, const INotificationEvent& e)
                                        {
                                            if (&e.Type() != &progress)
                                            {
                                                return false;
                                            }
                                            if (row.asker == Asker::TransferFilter)
                                            {
                                                CloseOnce();
                                            }
                                            else if (!lineLogged.exchange(true))
                                            {
                                                g_armed = true;
                                                C::SdkLog(2, "transfer under way\n");
                                                const auto end = std::chrono::steady_clock::now() + kBound;
                                                while (!Closed(row.closesSdk, id) &&
                                                       std::chrono::steady_clock::now() < end)
                                                {
                                                    std::this_thread::yield();
                                                }
                                            }
                                            return false;
                                        })),
                      Success);
            if (row.asker == Asker::Handler)
            {
                SetSdkLoggingHandler([](const char*, LogMessageLevel) { CloseOnce(); });
            }
            else if (row.asker == Asker::Printer)
            {
                C::SetMessagePrinter(&ClosingPrinter);
            }
            else
            {
                g_armed = true;
            }
            // Big enough that the close comes while it is sent.
            const std::vector<unsigned char> bytes(8 * 1024 * 1024, 0x5A);
            auto transfer = std::async(std::launch::async,
                                       [&]
                                       {
                                           const ErrorCode code =
                                               row.firmware
                                                   ? C::UpdateCameraFirmware(id, bytes.data(), bytes.size())
                                                   : C::UploadFile(id, UploadFileId::Data, bytes.data(),
                                                                   bytes.size(), "close.bin");
                                           return std::make_pair(code, LastErrorText());
                                       });
            const auto [result, message] = Within(transfer, kBound, "the transfer");
            // The handler and the printer run on the log's thread: their close
            // has returned once the lines before this point are handed on.
            auto drained = std::async(std::launch::async, [] { return C::DrainSdkLog(kBound); });
            EXPECT_TRUE(Within(drained, kBound + 5s, "the log's delivery"));
            EXPECT_FALSE(g_armed) << "the close was never asked";
            EXPECT_EQ(g_closeCode, Success);
            if (row.thenSdk)
            {
                EXPECT_EQ(g_sdkCloseCode, Success);
            }
            // The transfer ends with the close's error.
            EXPECT_EQ(result, CameraNotOpen);
            EXPECT_EQ(message, "The camera was closed during the transfer");
            if (row.closesSdk || row.thenSdk)
            {
                auto closed = std::async(std::launch::async, [] { return C::CloseSdk(false); });
                EXPECT_EQ(Within(closed, kBound, "the SDK's close"), Success);
                EXPECT_FALSE(C::IsSdkOpen());
            }
            else
            {
                EXPECT_NE(listener.WaitFor(SdkEventType::SdkCameraClosed, id, 0, kBound), nullptr);
                int again = 0;
                for (const Event& event : listener.Rest(300ms))
                {
                    again += &event->Type() == &SdkEventType::SdkCameraClosed;
                }
                EXPECT_EQ(again, 0);
                bool open = true;
                EXPECT_EQ(C::IsCameraOpen(id, open), Success);
                EXPECT_FALSE(open);
            }
            // The camera saw its connection end.
            const auto end = std::chrono::steady_clock::now() + kBound;
            while (!camera.sim->Connections().empty() && std::chrono::steady_clock::now() < end)
            {
                std::this_thread::yield();
            }
            EXPECT_TRUE(camera.sim->Connections().empty());
            ClearSdkLoggingHandler();
        });
}

INSTANTIATE_TEST_SUITE_P(
    Askers, CloseFromCallbacksE2eTest,
    ::testing::Values(CloseRow{"UploadProgressClosesCamera", Asker::TransferFilter, false, false, 39},
                      CloseRow{"FirmwareProgressClosesCamera", Asker::TransferFilter, true, false, 153},
                      CloseRow{"UploadProgressClosesSdk", Asker::TransferFilter, false, true, 154},
                      CloseRow{"FirmwareProgressClosesSdk", Asker::TransferFilter, true, true, 254},
                      CloseRow{"UploadBeginClosesCamera", Asker::TransferFilter, false, false, 250, true},
                      CloseRow{"FirmwareBeginClosesSdk", Asker::TransferFilter, true, true, 230, true},
                      CloseRow{"UploadProgressClosesCameraThenSdk", Asker::TransferFilter, false, false, 220,
                               false, true},
                      CloseRow{"HandlerClosesCamera", Asker::Handler, false, false, 155},
                      CloseRow{"PrinterClosesSdk", Asker::Printer, true, true, 156}),
    [](const ::testing::TestParamInfo<CloseRow>& param) { return std::string(param.param.name); });

// Catches: an open whose camera a filter on its own SdkCameraOpened closes
// reporting -10 with id 0, and SdkCameraClosed for an id never announced.
TEST(OpenClosedByItsEventE2eTest, TheOpenReportsItsIdAndBothEventsCome)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.Listen(Loopback(219));
            Bridge();
            BridgeTest::Listener listener;
            std::uint32_t filtered = 0;
            ASSERT_EQ(C::RegisterListener(filtered), Success);
            std::atomic<int> closeCode{1};
            ASSERT_EQ(
                C::EnableNotification(
                    filtered, std::make_shared<AppFilter>(
                                  BuildNotificationEvent(SdkEventType::SdkCameraOpened, CameraInfo{}, 0),
                                  [&](const INotificationEvent&, const INotificationEvent& e)
                                  {
                                      if (&e.Type() == &SdkEventType::SdkCameraOpened)
                                      {
                                          closeCode = C::CloseCamera(e.CameraId());
                                      }
                                      return false;
                                  })),
                Success);
            int id = 0;
            EXPECT_EQ(C::OpenIpCamera(id, Loopback(219).c_str(), nullptr, 5), Success);
            EXPECT_GT(id, 0);
            // The filter runs on the library's application thread, soon after.
            const auto end = std::chrono::steady_clock::now() + kBound;
            while (closeCode == 1 && std::chrono::steady_clock::now() < end)
            {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_EQ(closeCode, Success);
            std::vector<std::string> names;
            for (const Event& event : listener.Rest(500ms))
            {
                if (&event->Type() == &SdkEventType::SdkCameraOpened ||
                    &event->Type() == &SdkEventType::SdkCameraClosed)
                {
                    names.push_back(Name(event));
                }
            }
            const std::string opened = "SdkCameraOpened(" + std::to_string(id) + ",0)";
            const std::string closed = "SdkCameraClosed(" + std::to_string(id) + ",0)";
            EXPECT_EQ(names, (std::vector<std::string>{opened, closed}));
        });
}

} // namespace
