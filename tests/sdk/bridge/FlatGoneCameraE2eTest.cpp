// Calls on a camera that comes and goes: four threads read and set properties
// and read and change the live-view configuration of the camera id while the
// camera is opened, closed, or loses its link, over and over. Every answer is 0 (the
// camera was open) or -10 (it was not: not yet opened, closing, closed, or
// without its link), never what a half-gone camera would give.

#include "BridgeTestSupport.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>

namespace
{

using namespace BridgeTest;
using namespace Q7::Tavrin;
namespace C = Q7::TavrinC;

struct LinkCase
{
    const char* name;
    bool usb;
};

class FlatGoneCameraE2eTest : public ::testing::TestWithParam<LinkCase>
{
};

constexpr unsigned kCallKinds = 14;
// Open and lose-or-close cycles of the race test. Fewer under ThreadSanitizer,
// at its pace (a race shows in any cycle): fifty there outlast the test's
// time limit on a loaded machine.
#if defined(__SANITIZE_THREAD__)
constexpr int kRaceCycles = 15;
#else
constexpr int kRaceCycles = 50;
#endif

// One call of the mix on the camera id, by its number: the property calls,
// then the live-view readers and setters.
ErrorCode Call(unsigned which, int id, const PropertyValue& value)
{
    switch (which % kCallKinds)
    {
    case 0:
        return C::SetPropertyValue(id, kU8Property, value);
    case 1:
    {
        PropertyValue read;
        return C::GetPropertyValue(id, kU8Property, read);
    }
    case 2:
    {
        PropertySpecification specification;
        return C::GetPropertySpecification(id, kU8Property, specification);
    }
    case 3:
    {
        std::vector<unsigned int> ids;
        return C::GetPropertyIds(id, ids);
    }
    case 4:
    {
        bool has = false;
        return C::HasProperty(id, kU8Property, has);
    }
    case 5:
    {
        ValueRect crop;
        return C::GetLiveViewCrop(id, crop);
    }
    case 6:
    {
        float lightness = 0.0F;
        return C::GetLiveViewLightness(id, lightness);
    }
    case 7:
    {
        ImageFormat format = ImageFormat::None;
        return C::GetLiveViewFormat(id, format);
    }
    case 8:
    {
        unsigned int width = 0;
        unsigned int height = 0;
        return C::GetLiveViewFullImageSize(id, &width, &height);
    }
    case 9:
    {
        unsigned int dimension = 0;
        return C::GetLiveViewPreferredMaxDimension(id, dimension);
    }
    case 10:
        return C::SetLiveViewCrop(id, ValueRect{0, 0, 64, 48});
    case 11:
        return C::SetLiveViewLightness(id, 0.5F);
    case 12:
        return C::SetLiveViewPreferredMaxDimension(id, 320);
    default:
        return C::GetLiveViewCapabilities(id).first;
    }
}

// Waits (generously: loaded machines, sanitizers) until done() holds.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Catches: -6, -24, -25, -1 or a time-out's wait from a property or live-view
// call that meets a camera closing, closed, losing its link or not yet opened.
TEST_P(FlatGoneCameraE2eTest, EveryAnswerIsSuccessOrCameraNotOpen)
{
    InOwnProcess(
        [&]
        {
            const bool usb = GetParam().usb;
            SimulatedCamera camera;
            if (usb)
            {
                camera.Plug(InstallVirtualBus(), 3);
            }
            else
            {
                camera.Listen(Loopback(183));
            }
            Bridge();
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            Listener listener;
            const auto open = [&]
            {
                int id = 0;
                // A USB camera plugged again is found once the device list has it.
                EXPECT_TRUE(WaitUntil(
                    [&]
                    {
                        return (usb ? C::OpenUsbCamera(id, nullptr, nullptr)
                                    : C::OpenIpCamera(id, Loopback(183).c_str(), nullptr, 5)) == Success;
                    }))
                    << C::GetErrorMessage();
                return id;
            };
            PropertyValue value;
            {
                const int first = open();
                ASSERT_EQ(C::GetPropertyValue(first, kU8Property, value), Success);
                ASSERT_EQ(C::CloseCamera(first), Success);
            }

            std::atomic<int> target{0};
            // What the camera went through, named in a wrong answer's report.
            enum Phase : int
            {
                Opening,
                Open,
                Closing,
                LosingLink,
                Gone
            };
            static constexpr const char* kPhaseNames[] = {"opening", "open", "closing", "losing its link",
                                                          "gone"};
            std::atomic<int> phase{Gone};
            std::atomic<bool> stop{false};
            std::atomic<unsigned> calls{0};
            std::mutex lock;
            std::map<ErrorCode, unsigned> answers;
            std::vector<std::string> wrong;
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < 4; ++t)
            {
                threads.emplace_back(
                    [&, t]
                    {
                        for (unsigned i = t; !stop; ++i)
                        {
                            const int before = phase;
                            const ErrorCode code = Call(i, target, value);
                            const int after = phase;
                            const std::lock_guard<std::mutex> guard(lock);
                            ++answers[code];
                            // Four threads calling without pause make more
                            // requests than a camera answers (or one whose link
                            // goes takes none): the ones beyond the send
                            // queue's cap are refused as busy while the camera
                            // is there when the call begins.
                            if (code == CameraBusy && before != Gone)
                            {
                                ++calls;
                                continue;
                            }
                            if (code != Success && code != CameraNotOpen && wrong.size() < 10)
                            {
                                wrong.push_back("call " + std::to_string(i % kCallKinds) + ": " +
                                                std::to_string(code) + " \"" + C::GetErrorMessage() +
                                                "\" (camera " + kPhaseNames[before] + ", then " +
                                                kPhaseNames[after] + ")");
                            }
                            ++calls;
                        }
                    });
            }
            const auto someCalls = [&]
            {
                const unsigned before = calls;
                EXPECT_TRUE(WaitUntil([&] { return calls >= before + 2 * kCallKinds; }));
            };
            int next = 2; // ids are never reused
            // Opens the camera under the id the threads already call.
            const auto openNext = [&]
            {
                target = next;
                phase = Opening;
                const int id = open();
                phase = Open;
                EXPECT_EQ(id, next) << "the threads called another id";
                next = id + 1;
                someCalls();
                return id;
            };
            for (int cycle = 0; cycle < kRaceCycles; ++cycle)
            {
                SCOPED_TRACE("cycle " + std::to_string(cycle));
                // Closed by the application.
                const int closed = openNext();
                phase = Closing;
                ASSERT_EQ(C::CloseCamera(closed), Success);
                phase = Gone;
                someCalls();
                // Its link lost.
                const int id = openNext();
                phase = LosingLink;
                if (usb)
                {
                    camera.usb->Unplug();
                }
                else
                {
                    camera.sim->DropAllConnections();
                }
                ASSERT_NE(listener.WaitFor(SdkEventType::SdkCameraClosed, id, 0, 60s), nullptr);
                phase = Gone;
                someCalls();
                if (usb)
                {
                    camera.Plug(InstallVirtualBus(), 3);
                }
            }
            stop = true;
            for (std::thread& thread : threads)
            {
                thread.join();
            }
            EXPECT_EQ(wrong, std::vector<std::string>{});
            EXPECT_GT(answers[Success], 0U) << "no call met an open camera";
            EXPECT_GT(answers[CameraNotOpen], 0U) << "no call met a camera that was not open";
        });
}

// Catches: calls on the id of a camera whose open still runs (the id is
// taken before device control starts) answered from a camera without its
// properties (-24) rather than as a camera not open.
TEST(FlatOpeningCameraE2eTest, AnIdWhoseOpenHasNotReturnedIsNotOpen)
{
    InOwnProcess(
        [&]
        {
            SimulatedCamera camera;
            camera.sim->Faults().AddOpenFault({.channel = {2, 0}, .delay = 2s});
            camera.Listen(Loopback(187));
            Bridge();
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            auto opening = std::async(std::launch::async,
                                      [&]
                                      {
                                          int id = 0;
                                          const ErrorCode code =
                                              C::OpenIpCamera(id, Loopback(187).c_str(), nullptr, 5);
                                          return code == Success ? id : -1;
                                      });
            ASSERT_TRUE(camera.sim->WaitUntil(
                [&](const Q7::Sim::Observations& o)
                { return o.CountPackets(Q7::Sim::PacketType::OpenRequest, {2, 0}, true) > 0; },
                10s));
            const int guessed = 1; // the process's first camera id
            bool open = true;
            PropertyValue value;
            std::vector<unsigned int> ids;
            ValueRect crop;
            const ErrorCode answers[] = {C::IsCameraOpen(guessed, open) == Success && !open ? CameraNotOpen
                                                                                          : GeneralError,
                                         C::GetPropertyValue(guessed, kU8Property, value),
                                         C::SetPropertyValue(guessed, kU8Property, value),
                                         C::GetPropertyIds(guessed, ids), C::GetLiveViewCrop(guessed, crop),
                                         C::SetLiveViewLightness(guessed, 0.5F),
                                         C::GetLiveViewCapabilities(guessed).first, C::TriggerCapture(guessed)};
            const bool stillOpening = opening.wait_for(0s) != std::future_status::ready;
            ASSERT_EQ(opening.wait_for(60s), std::future_status::ready);
            EXPECT_EQ(opening.get(), guessed);
            ASSERT_TRUE(stillOpening) << "the open returned before the calls were made";
            for (const ErrorCode answer : answers)
            {
                EXPECT_EQ(answer, CameraNotOpen);
            }
            EXPECT_EQ(C::GetPropertyValue(guessed, kU8Property, value), Success) << "open now";
        });
}

INSTANTIATE_TEST_SUITE_P(Links, FlatGoneCameraE2eTest,
                         ::testing::Values(LinkCase{"Tcp", false}, LinkCase{"Usb", true}),
                         [](const ::testing::TestParamInfo<LinkCase>& param) { return param.param.name; });

} // namespace
