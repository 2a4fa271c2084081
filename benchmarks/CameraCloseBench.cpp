// The time of the flat CloseCamera while the camera is busy: a simulated
// camera on 127.0.0.216:7381 over loopback TCP streams live view (120 frames
// a second of 256 KiB JPEG) and sends an image every 20 ms, with live view and
// image receiving enabled through the flat functions; each close begins once
// the camera has sent a frame and an image since the open. Beside it, in the
// same run, the close of the same camera idle (neither enabled), which is what
// the busy close is to be measured against. A third phase makes the camera
// slow (2 ms of work for each message on channel 2.0) and has four threads
// queue 2,000 property sets each (8,000) before each close, which begins once
// the camera has worked through some of them.
//
// Then the hostile cameras, each close with live view and image receiving on:
// a camera that asks for time-outs without end, floods 4.2 and stops reading
// (the close begins once the host's replies have backed up); one that answers
// the CloseRequest of a channel with half a packet and nothing more (2.0, 3.0,
// 4.1, 4.2, 5.1, 5.2 in turn); one that stalls half-way through a packet
// before the close (2.0 at a property set, 1.0 during an upload, in turn); and
// one that never answers a CloseRequest. Last, CloseSdk with eight such
// cameras open (on 127.0.0.113 to 127.0.0.120): one close, as CloseSdk runs
// once a process.
//
// Usage: camera_close_bench [closes per phase, default 200]
// Prints, per phase, the median, the 99th percentile and the longest close,
// and for the slow camera the most requests it ever held unanswered.
// Goals: the busy close at most 100 ms at p99, none over 1 s; every other
// close at most 200 ms at p99, CloseSdk of the eight within 500 ms. Build in
// Release (or RelWithDebInfo).

#include "HostileCloseSupport.h"
#include "KpxLibTransport.h"
#include "SimCamera.h"
#include "SimDeviceControlHandler.h"
#include "SimImageTransferHandler.h"
#include "SimLiveViewHandler.h"

#include <TavrinCpp/ObjectFactory.h>
#include <TavrinCpp/TavrinC.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace C = Q7::TavrinC;

constexpr const char* kAddress = "127.0.0.216";
constexpr std::uint32_t kJpegSize = 256 * 1024;
constexpr std::uint32_t kFrameRate = 120;
constexpr auto kCaptureInterval = 20ms;
constexpr auto kSlowWork = 2ms;
constexpr int kSetThreads = 4;
constexpr int kSetsPerThread = 2000;
constexpr std::uint32_t kIsoId = 0x1001;
constexpr int kSdkCameras = 8;
constexpr int kSdkFirstAddress = 113; // 127.0.0.113 to 127.0.0.120

using TestSupport::CloseFault;
using TestSupport::Hostility;

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Captures an image every kCaptureInterval while it lives.
class Shutter
{
public:
    explicit Shutter(Q7::Sim::Camera& sim)
        : m_thread(
              [this, &sim]
              {
                  while (!m_stop.load())
                  {
                      sim.Images().Capture();
                      std::this_thread::sleep_for(kCaptureInterval);
                  }
              })
    {
    }
    ~Shutter()
    {
        m_stop.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One phase: `count` opens, each followed by a timed close; busy: live view
// and image receiving run when the close begins.
std::vector<double> ClosePhase(Q7::Sim::Camera& sim, std::size_t count, bool busy)
{
    std::vector<double> closes;
    for (std::size_t i = 0; i < count; ++i)
    {
        int id = 0;
        if (C::OpenIpCamera(id, kAddress, nullptr, 5) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("open failed: ") + C::GetErrorMessage());
        if (busy)
        {
            const std::size_t frames = sim.LiveView().Counters().framesBegun;
            const std::size_t images = sim.ImageTransfer().Counters().imagesBegun;
            if (C::EnableImageReceiving(id, true) != Q7::Tavrin::Success ||
                C::EnableLiveView(id) != Q7::Tavrin::Success)
                throw std::runtime_error(std::string("could not start: ") + C::GetErrorMessage());
            if (!sim.LiveView().WaitUntil([&](const auto& c) { return c.framesBegun > frames; }, 10s) ||
                !sim.ImageTransfer().WaitUntil([&](const auto& c) { return c.imagesBegun > images; }, 10s))
                throw std::runtime_error("no frame or image came");
        }
        const Clock::time_point start = Clock::now();
        if (C::CloseCamera(id) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("close failed: ") + C::GetErrorMessage());
        closes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return closes;
}

// The slow camera's phase: `count` opens, each followed by 8,000 queued sets
// and a timed close once the camera has applied some of them.
std::vector<double> SlowCameraPhase(Q7::Sim::DeviceControlModel& model, std::size_t count)
{
    std::vector<double> closes;
    for (std::size_t i = 0; i < count; ++i)
    {
        int id = 0;
        if (C::OpenIpCamera(id, kAddress, nullptr, 5) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("open failed: ") + C::GetErrorMessage());
        Q7::Tavrin::PropertyValue iso;
        if (C::GetPropertyValue(id, kIsoId, iso) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("no ISO: ") + C::GetErrorMessage());
        const std::uint64_t applied = model.Stats().setsApplied;
        std::atomic<int> failed{0};
        std::vector<std::thread> setters;
        for (int t = 0; t < kSetThreads; ++t)
        {
            setters.emplace_back(
                [&]
                {
                    for (int n = 0; n < kSetsPerThread; ++n)
                        failed += C::SetPropertyValue(id, kIsoId, iso) != Q7::Tavrin::Success;
                });
        }
        for (std::thread& setter : setters)
            setter.join();
        if (failed.load() != 0)
            throw std::runtime_error(std::string("a set failed: ") + C::GetErrorMessage());
        if (!model.WaitUntil([&](const Q7::Sim::DeviceControlStats& stats)
                             { return stats.setsApplied >= applied + 50; },
                             10s))
            throw std::runtime_error("the camera applied no sets");
        const Clock::time_point start = Clock::now();
        if (C::CloseCamera(id) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("close failed: ") + C::GetErrorMessage());
        closes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return closes;
}

// One phase of hostile closes: `count` opens, each with live view and image
// receiving on and the camera's fault provoked, followed by a timed close.
std::vector<double> HostilePhase(Q7::Sim::Camera& sim, std::size_t count,
                                 const std::function<Hostility(std::size_t)>& hostilityOf)
{
    std::vector<double> closes;
    for (std::size_t i = 0; i < count; ++i)
    {
        const Hostility hostility = hostilityOf(i);
        sim.Faults().Clear();
        sim.ClearObservations();
        TestSupport::PrepareHostility(sim, hostility);
        int id = 0;
        if (C::OpenIpCamera(id, kAddress, nullptr, 5) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("open failed: ") + C::GetErrorMessage());
        TestSupport::Provoked provoked;
        TestSupport::ProvokeHostility(sim, id, hostility, provoked);
        const Clock::time_point start = Clock::now();
        if (C::CloseCamera(id) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("close failed: ") + C::GetErrorMessage());
        closes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (provoked.upload.valid())
            provoked.upload.wait();
        if (const std::string missed = TestSupport::HostilityMissed(sim, hostility); !missed.empty())
            throw std::runtime_error("the camera's fault did not play: " + missed);
        // What the camera left stalled or unread goes with its connections.
        sim.DropAllConnections();
    }
    sim.Faults().Clear();
    return closes;
}

// CloseSdk with eight hostile cameras open, each with live view and image
// receiving on and its fault provoked: the one close's time.
double CloseSdkPhase()
{
    const Hostility hostilities[kSdkCameras] = {
        {CloseFault::StopsReadingWhileFlooding}, {CloseFault::StopsReadingWhileFlooding},
        {CloseFault::StallsAtClose, {2, 0}},     {CloseFault::StallsAtClose, {4, 2}},
        {CloseFault::StallsAtClose, {5, 1}},     {CloseFault::NeverAnswersClose},
        {CloseFault::StallsDuringUpload},        {CloseFault::StallsBeforeClose, {2, 0}},
    };
    std::vector<std::unique_ptr<Q7::Sim::Camera>> sims;
    std::vector<int> ids;
    for (int n = 0; n < kSdkCameras; ++n)
    {
        auto sim = std::make_unique<Q7::Sim::Camera>(Q7::Sim::CameraDescription::Default());
        sim->SetLogSink({});
        sim->SetChannelHandler(
            {2, 0}, Q7::Sim::DeviceControlHandler::Factory(std::make_shared<Q7::Sim::DeviceControlModel>(
                        Q7::Sim::DeviceControlModel::DefaultProperties())));
        TestSupport::PrepareHostility(*sim, hostilities[n]);
        const std::string address = "127.0.0." + std::to_string(kSdkFirstAddress + n);
        sim->Start(address, Q7::TavrinC::KpxLibTransport::kCameraPort);
        int id = 0;
        if (C::OpenIpCamera(id, address.c_str(), nullptr, 5) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("open failed: ") + C::GetErrorMessage());
        sims.push_back(std::move(sim));
        ids.push_back(id);
    }
    // The stalls that the transport ends by itself after its mid-packet limit
    // (2 s) come last.
    std::vector<TestSupport::Provoked> provoked(kSdkCameras);
    try
    {
        for (int n = 0; n < kSdkCameras; ++n)
            TestSupport::ProvokeHostility(*sims[n], ids[n], hostilities[n], provoked[n]);
    }
    catch (...)
    {
        // An upload under way ends with its camera's close.
        C::CloseSdk(false);
        throw;
    }
    const Clock::time_point start = Clock::now();
    C::CloseSdk(false);
    const double closed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (TestSupport::Provoked& left : provoked)
    {
        if (left.upload.valid())
            left.upload.wait();
    }
    for (auto& sim : sims)
        sim->Stop();
    return closed;
}

// Prints the phase's figures; answers its p99.
double Print(const char* phase, const std::vector<double>& closes)
{
    const double p99 = Percentile(closes, 0.99);
    std::printf("%s: %zu closes, median %.2f ms, p99 %.2f ms, longest %.2f ms\n", phase, closes.size(),
                Percentile(closes, 0.5), p99, *std::max_element(closes.begin(), closes.end()));
    return p99;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    if (count < 1)
    {
        std::fprintf(stderr, "usage: camera_close_bench [closes per phase >= 1]\n");
        return 2;
    }
    try
    {
        auto model =
            std::make_shared<Q7::Sim::DeviceControlModel>(Q7::Sim::DeviceControlModel::DefaultProperties());
        Q7::Sim::Camera sim(Q7::Sim::CameraDescription::Default());
        sim.SetLogSink({});
        sim.SetChannelHandler({2, 0}, Q7::Sim::DeviceControlHandler::Factory(model));
        sim.LiveView().SetJpegSize(kJpegSize);
        sim.LiveView().SetFrameRate(kFrameRate);
        sim.Start(kAddress, Q7::TavrinC::KpxLibTransport::kCameraPort);
        if (C::OpenSdk() != Q7::Tavrin::Success || C::RegisterDefaultFactory() != Q7::Tavrin::Success)
            throw std::runtime_error("the SDK did not open");

        const std::vector<double> idle = ClosePhase(sim, count, false);
        std::vector<double> busy;
        {
            const Shutter shutter(sim);
            busy = ClosePhase(sim, count, true);
        }
        model->SetWorkTime(kSlowWork);
        model->ClearStats();
        const std::vector<double> slow = SlowCameraPhase(*model, count);
        const std::size_t maxUnanswered = model->Stats().maxUnanswered;
        model->SetWorkTime(std::chrono::milliseconds(0));

        const Q7::Sim::ChannelId atClose[] = {{2, 0}, {3, 0}, {4, 1}, {4, 2}, {5, 1}, {5, 2}};
        const std::vector<double> flooding = HostilePhase(
            sim, count, [](std::size_t) { return Hostility{CloseFault::StopsReadingWhileFlooding}; });
        const std::vector<double> stalledAtClose =
            HostilePhase(sim, count,
                         [&](std::size_t i) {
                             return Hostility{CloseFault::StallsAtClose, atClose[i % std::size(atClose)]};
                         });
        const std::vector<double> stalledBefore =
            HostilePhase(sim, count,
                         [](std::size_t i)
                         {
                             return i % 2 == 0 ? Hostility{CloseFault::StallsBeforeClose, {2, 0}}
                                               : Hostility{CloseFault::StallsDuringUpload};
                         });
        const std::vector<double> silent =
            HostilePhase(sim, count, [](std::size_t) { return Hostility{CloseFault::NeverAnswersClose}; });
        const double closeSdk = CloseSdkPhase();

        Print("idle camera", idle);
        const double busyP99 = Print("live view and images flowing", busy);
        double worst = 0;
        for (const auto& [phase, closes] :
             {std::pair<const char*, const std::vector<double>*>{"slow camera, 8,000 sets queued", &slow},
              {"stops reading while it floods", &flooding},
              {"stalled mid-packet at the close (2.0 to 5.2 in turn)", &stalledAtClose},
              {"stalled mid-packet before the close (2.0 at a set, 1.0 in an upload)", &stalledBefore},
              {"never answers a CloseRequest", &silent}})
        {
            worst = std::max(worst, Print(phase, *closes));
        }
        std::printf("slow camera: at most %zu requests held unanswered\n", maxUnanswered);
        std::printf("CloseSdk with %d hostile cameras open: %.2f ms\n", kSdkCameras, closeSdk);
        const double longest = *std::max_element(busy.begin(), busy.end());
        std::printf("goal: p99 <= 100 ms (%s), none over 1 s (%s)\n", busyP99 <= 100 ? "met" : "NOT met",
                    longest <= 1000 ? "met" : "NOT met");
        std::printf("goal, slow and hostile cameras: p99 < 200 ms (%s); CloseSdk < 500 ms (%s)\n",
                    worst < 200 ? "met" : "NOT met", closeSdk < 500 ? "met" : "NOT met");
        sim.Stop();
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "camera_close_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
