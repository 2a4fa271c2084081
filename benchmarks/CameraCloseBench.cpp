// The time of the flat CloseCamera while the camera is busy: a simulated
// camera on 127.0.0.216:7381 over loopback TCP streams live view (120 frames
// a second of 256 KiB JPEG) and sends an image every 20 ms, with live view and
// image receiving enabled through the flat functions; each close begins once
// the camera has sent a frame and an image since the open. Beside it, in the
// same run, the close of the same camera idle (neither enabled), which is what
// the busy close is to be measured against. Then the camera is made slow
// (2 ms of work for each message on channel 2.0, a buffer of 64 messages) and
// four threads make 2,000 requests each (8,000) of one kind before each close,
// which begins once the camera has worked through some of them: property sets,
// sets that the camera answers with an early push of the state (as soon as the
// set arrives), TriggerCaptures, RefreshProps and RestorePropValues, a phase
// each. Calls the camera cannot keep up with are refused (CameraBusy) and
// counted.
//
// Then the hostile cameras, each close with live view and image receiving on:
// a camera that asks for time-outs without end, floods 4.2 and stops reading
// (the close begins once the host's replies have backed up); one that answers
// the CloseRequest of a channel with half a packet and nothing more (2.0, 3.0,
// 4.1, 4.2, 5.1, 5.2 in turn); one that stalls half-way through a packet
// before the close (2.0 at a property set, 1.0 during an upload, in turn); and
// one that never answers a CloseRequest; the same four, in turn, opened
// through the C++ Camera class and closed by its destructor. Last, CloseSdk
// with eight such cameras open (on 127.0.0.113 to 127.0.0.120): one close a
// round, each in a child process of its own (the SDK opens once a process),
// run before the rest.
//
// Usage: camera_close_bench [closes per phase and round, default 200]
//                           [rounds, default 1]
// Prints, per phase, every round's median, 99th percentile and longest close,
// then the median of the rounds' medians and p99s, and the 99th percentile,
// the longest and the count over 200 ms of all closes; for the slow camera the calls refused and the most requests it ever
// held unanswered; CloseSdk's time in every round and their median.
// Goals: the busy close at most 100 ms at p99, none over 1 s; every other
// close at most 200 ms at p99, CloseSdk of the eight within 500 ms. Build in
// Release (or RelWithDebInfo).

#include "BenchProcess.h"
#include "Channel/KPXAgent.h"
#include "HostileCloseSupport.h"
#include "KpxLibTransport.h"
#include "Q7UniversalError.h"
#include "SimCamera.h"
#include "SimDeviceControlHandler.h"
#include "SimImageTransferHandler.h"
#include "SimLiveViewHandler.h"

#include <TavrinCpp/Camera.h>
#include <TavrinCpp/ObjectFactory.h>
#include <TavrinCpp/TavrinC.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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
constexpr int kCallsPerThread = 2000;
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

// What the application asks of the slow camera, four threads at a time.
enum class SlowCall
{
    Set,
    SetAnsweredWithEarlyPush,
    TriggerCapture,
    RefreshProp,
    RestorePropValue,
};

// What the slow camera's phases found: the calls refused because the camera
// did not keep up, and the most requests the camera held unanswered.
struct SlowFigures
{
    std::size_t refused = 0;
    std::size_t maxUnanswered = 0;
};

// One call of `kind` on the camera `id`: true when it was queued, false when
// refused with CameraBusy; anything else is raised.
bool Call(SlowCall kind, int id, const Q7::Tavrin::PropertyValue& iso)
{
    Q7::Tavrin::ErrorCode code = Q7::Tavrin::Success;
    switch (kind)
    {
    case SlowCall::Set:
    case SlowCall::SetAnsweredWithEarlyPush:
        code = C::SetPropertyValue(id, kIsoId, iso);
        break;
    case SlowCall::TriggerCapture:
        code = C::TriggerCapture(id);
        break;
    case SlowCall::RefreshProp:
    case SlowCall::RestorePropValue:
        try
        {
            const std::shared_ptr<Q7::KPX::Camera> camera = TestSupport::Detail::KpxCamera(id);
            const bool queued = kind == SlowCall::RefreshProp ? camera->RefreshProperty(kIsoId)
                                                               : camera->RestorePropertyValue(kIsoId);
            if (!queued)
                throw std::runtime_error("the request was not made");
        }
        catch (const Q7::Universal::ModuleError& error)
        {
            if (error.GetFullCode() == Q7::KPX::kError_CameraBusy)
                return false;
            throw;
        }
        return true;
    }
    if (code == Q7::Tavrin::CameraBusy)
        return false;
    if (code != Q7::Tavrin::Success)
        throw std::runtime_error(std::string("a call failed: ") + C::GetErrorMessage());
    return true;
}

// The slow camera's phase: `count` opens, each followed by 8,000 calls of
// `kind` from four threads and a timed close once the camera has worked
// through some of them.
std::vector<double> SlowCameraPhase(Q7::Sim::DeviceControlModel& model, std::size_t count, SlowCall kind,
                                    SlowFigures& figures)
{
    model.SetWorkTime(kSlowWork);
    model.SetPushStateOnSetArrival(kind == SlowCall::SetAnsweredWithEarlyPush);
    std::vector<double> closes;
    for (std::size_t i = 0; i < count; ++i)
    {
        model.ClearStats();
        int id = 0;
        if (C::OpenIpCamera(id, kAddress, nullptr, 5) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("open failed: ") + C::GetErrorMessage());
        Q7::Tavrin::PropertyValue iso;
        if (C::GetPropertyValue(id, kIsoId, iso) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("no ISO: ") + C::GetErrorMessage());
        const std::size_t handled = model.Stats().handled.size();
        std::atomic<std::size_t> refused{0};
        std::vector<std::future<void>> callers;
        for (int t = 0; t < kSetThreads; ++t)
        {
            callers.push_back(std::async(std::launch::async,
                                         [&]
                                         {
                                             for (int n = 0; n < kCallsPerThread; ++n)
                                                 refused += Call(kind, id, iso) ? 0 : 1;
                                         }));
        }
        for (std::future<void>& caller : callers)
            caller.get();
        figures.refused += refused.load();
        if (!model.WaitUntil([&](const Q7::Sim::DeviceControlStats& stats)
                             { return stats.handled.size() >= handled + 50; },
                             10s))
            throw std::runtime_error("the camera worked through none of the requests");
        const Clock::time_point start = Clock::now();
        if (C::CloseCamera(id) != Q7::Tavrin::Success)
            throw std::runtime_error(std::string("close failed: ") + C::GetErrorMessage());
        closes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        figures.maxUnanswered = std::max(figures.maxUnanswered, model.Stats().maxUnanswered);
    }
    model.SetWorkTime(std::chrono::milliseconds(0));
    model.SetPushStateOnSetArrival(false);
    return closes;
}

// How a hostile phase opens and closes its camera.
enum class CloseBy
{
    CloseCamera, // the flat OpenIpCamera and CloseCamera
    Destructor,  // Camera::OpenIpCamera and the Camera's destructor
};

// One phase of hostile closes: `count` opens, each with live view and image
// receiving on and the camera's fault provoked, followed by a timed close.
std::vector<double> HostilePhase(Q7::Sim::Camera& sim, std::size_t count,
                                 const std::function<Hostility(std::size_t)>& hostilityOf,
                                 CloseBy closeBy = CloseBy::CloseCamera)
{
    std::vector<double> closes;
    for (std::size_t i = 0; i < count; ++i)
    {
        const Hostility hostility = hostilityOf(i);
        sim.Faults().Clear();
        sim.ClearObservations();
        TestSupport::PrepareHostility(sim, hostility);
        TestSupport::Provoked provoked;
        Clock::time_point start;
        if (closeBy == CloseBy::CloseCamera)
        {
            int id = 0;
            if (C::OpenIpCamera(id, kAddress, nullptr, 5) != Q7::Tavrin::Success)
                throw std::runtime_error(std::string("open failed: ") + C::GetErrorMessage());
            TestSupport::ProvokeHostility(sim, id, hostility, provoked);
            start = Clock::now();
            if (C::CloseCamera(id) != Q7::Tavrin::Success)
                throw std::runtime_error(std::string("close failed: ") + C::GetErrorMessage());
        }
        else
        {
            {
                const Q7::Tavrin::Camera camera = Q7::Tavrin::Camera::OpenIpCamera(kAddress, "", 5);
                TestSupport::ProvokeHostility(sim, camera.Id(), hostility, provoked);
                start = Clock::now();
            }
        }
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

// One phase's closes, round by round.
struct PhaseRecord
{
    const char* name;
    std::vector<std::vector<double>> rounds;
};

// Prints the phase's figures: each round's, then the median of the rounds'
// medians and p99s, and the p99, the longest and the count over 200 ms of all
// closes; answers that median p99.
double Print(const PhaseRecord& phase)
{
    std::vector<double> medians;
    std::vector<double> p99s;
    double longest = 0;
    std::printf("%s:\n", phase.name);
    for (std::size_t r = 0; r < phase.rounds.size(); ++r)
    {
        const std::vector<double>& closes = phase.rounds[r];
        medians.push_back(Percentile(closes, 0.5));
        p99s.push_back(Percentile(closes, 0.99));
        const double roundLongest = *std::max_element(closes.begin(), closes.end());
        longest = std::max(longest, roundLongest);
        std::printf("  round %zu: %zu closes, median %.2f ms, p99 %.2f ms, longest %.2f ms\n", r + 1,
                    closes.size(), medians.back(), p99s.back(), roundLongest);
    }
    std::vector<double> all;
    for (const std::vector<double>& closes : phase.rounds)
        all.insert(all.end(), closes.begin(), closes.end());
    const double p99 = Percentile(p99s, 0.5);
    std::printf("  median of %zu rounds: median %.2f ms, p99 %.2f ms; all %zu closes: p99 %.2f ms, longest %.2f ms, "
                "%zu over 200 ms\n",
                p99s.size(), Percentile(medians, 0.5), p99, all.size(), Percentile(all, 0.99), longest,
                static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](double ms) { return ms > 200; })));
    return p99;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const std::size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
    if (count < 1 || rounds < 1)
    {
        std::fprintf(stderr, "usage: camera_close_bench [closes per phase and round >= 1] [rounds >= 1]\n");
        return 2;
    }
    try
    {
        // CloseSdk first, each round in a child of its own, while this
        // process has no other thread.
        std::vector<double> closeSdk;
        for (std::size_t round = 0; round < rounds; ++round)
        {
            const std::optional<std::vector<double>> closed = Bench::InChild(
                "camera_close_bench, CloseSdk",
                []
                {
                    if (C::OpenSdk() != Q7::Tavrin::Success || C::RegisterDefaultFactory() != Q7::Tavrin::Success)
                        throw std::runtime_error("the SDK did not open");
                    return std::vector<double>{CloseSdkPhase()};
                });
            if (!closed || closed->size() != 1)
                throw std::runtime_error("the CloseSdk phase failed");
            closeSdk.push_back(closed->front());
        }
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

        const Q7::Sim::ChannelId atClose[] = {{2, 0}, {3, 0}, {4, 1}, {4, 2}, {5, 1}, {5, 2}};
        const std::function<Hostility(std::size_t)> flooding = [](std::size_t)
        { return Hostility{CloseFault::StopsReadingWhileFlooding}; };
        const std::function<Hostility(std::size_t)> stalledAtClose = [&](std::size_t i)
        { return Hostility{CloseFault::StallsAtClose, atClose[i % std::size(atClose)]}; };
        const std::function<Hostility(std::size_t)> stalledBefore = [](std::size_t i)
        {
            return i % 2 == 0 ? Hostility{CloseFault::StallsBeforeClose, {2, 0}}
                              : Hostility{CloseFault::StallsDuringUpload};
        };
        const std::function<Hostility(std::size_t)> silent = [](std::size_t)
        { return Hostility{CloseFault::NeverAnswersClose}; };
        const std::function<Hostility(std::size_t)> inTurn = [&](std::size_t i)
        {
            switch (i % 4)
            {
            case 0:
                return flooding(i / 4);
            case 1:
                return stalledAtClose(i / 4);
            case 2:
                return stalledBefore(i / 4);
            default:
                return silent(i / 4);
            }
        };
        const std::pair<const char*, SlowCall> slowCalls[] = {
            {"slow camera, 8,000 sets", SlowCall::Set},
            {"slow camera, 8,000 sets answered with an early push", SlowCall::SetAnsweredWithEarlyPush},
            {"slow camera, 8,000 TriggerCaptures", SlowCall::TriggerCapture},
            {"slow camera, 8,000 RefreshProps", SlowCall::RefreshProp},
            {"slow camera, 8,000 RestorePropValues", SlowCall::RestorePropValue},
        };

        PhaseRecord idle{"idle camera", {}};
        PhaseRecord busy{"live view and images flowing", {}};
        std::vector<PhaseRecord> slow;
        std::vector<SlowFigures> slowFigures(std::size(slowCalls));
        for (const auto& [name, kind] : slowCalls)
            slow.push_back({name, {}});
        std::vector<PhaseRecord> hostile = {
            {"stops reading while it floods", {}},
            {"stalled mid-packet at the close (2.0 to 5.2 in turn)", {}},
            {"stalled mid-packet before the close (2.0 at a set, 1.0 in an upload)", {}},
            {"never answers a CloseRequest", {}},
            {"Camera destructor, the four hostile cameras in turn", {}},
        };
        std::vector<double> loads;
        for (std::size_t round = 0; round < rounds; ++round)
        {
            loads.push_back(Bench::LoadAverage());
            idle.rounds.push_back(ClosePhase(sim, count, false));
            {
                const Shutter shutter(sim);
                busy.rounds.push_back(ClosePhase(sim, count, true));
            }
            for (std::size_t k = 0; k < std::size(slowCalls); ++k)
                slow[k].rounds.push_back(SlowCameraPhase(*model, count, slowCalls[k].second, slowFigures[k]));
            hostile[0].rounds.push_back(HostilePhase(sim, count, flooding));
            hostile[1].rounds.push_back(HostilePhase(sim, count, stalledAtClose));
            hostile[2].rounds.push_back(HostilePhase(sim, count, stalledBefore));
            hostile[3].rounds.push_back(HostilePhase(sim, count, silent));
            hostile[4].rounds.push_back(HostilePhase(sim, count, inTurn, CloseBy::Destructor));
            loads.push_back(Bench::LoadAverage());
        }

        std::printf("load average (1 min) at each round's start and end:");
        for (const double load : loads)
            std::printf(" %.1f", load);
        std::printf("\n");
        Print(idle);
        const double busyP99 = Print(busy);
        double longestBusy = 0;
        for (const std::vector<double>& closes : busy.rounds)
            longestBusy = std::max(longestBusy, *std::max_element(closes.begin(), closes.end()));
        double worst = 0;
        for (std::size_t k = 0; k < slow.size(); ++k)
        {
            worst = std::max(worst, Print(slow[k]));
            std::printf("  calls refused (CameraBusy): %zu of %zu; at most %zu requests held unanswered\n",
                        slowFigures[k].refused,
                        rounds * count * static_cast<std::size_t>(kSetThreads * kCallsPerThread),
                        slowFigures[k].maxUnanswered);
        }
        for (const PhaseRecord& phase : hostile)
            worst = std::max(worst, Print(phase));
        std::printf("CloseSdk with %d hostile cameras open:", kSdkCameras);
        for (const double closed : closeSdk)
            std::printf(" %.2f", closed);
        const double sdkMedian = Percentile(closeSdk, 0.5);
        const double sdkLongest = *std::max_element(closeSdk.begin(), closeSdk.end());
        std::printf(" ms; median %.2f ms, longest %.2f ms\n", sdkMedian, sdkLongest);
        std::printf("goal: p99 <= 100 ms (%s), none over 1 s (%s)\n", busyP99 <= 100 ? "met" : "NOT met",
                    longestBusy <= 1000 ? "met" : "NOT met");
        std::printf("goal, slow and hostile cameras: p99 < 200 ms (%s); CloseSdk < 500 ms (%s)\n",
                    worst < 200 ? "met" : "NOT met", sdkLongest < 500 ? "met" : "NOT met");
        C::CloseSdk(false);
        sim.Stop();
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "camera_close_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
