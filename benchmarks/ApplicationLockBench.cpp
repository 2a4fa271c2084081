// The time of the application's calls while a notification filter of its own
// waits for the lock the application holds: a simulated camera on
// 127.0.0.220:7381 over loopback TCP in live view (120 frames a second of
// 256 KiB), opened through the flat functions, with four filters on its
// frames whose comparisons take 40 ms each and a fifth that takes the
// application's lock, in its comparison or in its destructor. The application,
// holding that lock, calls CloseCamera, CloseSdk, DisableAllNotifications or
// DeregisterListener (two of them in a row where the destructor takes the
// lock: the first releases the filters, the second closes); each call is
// timed. Filters run on the library's application thread, which none of
// these calls waits for, so none of them is to wait for the lock.
//
// Each case and round runs in a child process of its own (the SDK opens once
// a process); a call that has not returned after 5 s counts as hung.
//
// Usage: application_lock_bench [rounds, default 5]
// Goal: every call within 200 ms. Build in Release (or RelWithDebInfo).

#include "AppFilter.h"
#include "ApplicationLock.h"
#include "BenchProcess.h"
#include "HostileCloseSupport.h"
#include "KpxLibTransport.h"
#include "SimCamera.h"
#include "SimLiveViewHandler.h"

#include <TavrinCpp/EventTypes.h>
#include <TavrinCpp/NotificationEvent.h>
#include <TavrinCpp/ObjectFactory.h>
#include <TavrinCpp/TavrinC.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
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
using Q7::Tavrin::Success;

constexpr const char* kAddress = "127.0.0.220";
constexpr auto kSlowComparison = 40ms;
constexpr int kSlowFilters = 4;
constexpr auto kHung = 5s;

using LockIn = TestSupport::FilterLockIn;
using Call = TestSupport::LockedCall;

const char* NameOf(Call call)
{
    switch (call)
    {
    case Call::CloseCamera:
        return "CloseCamera";
    case Call::CloseSdk:
        return "CloseSdk";
    case Call::DisableAllNotifications:
        return "DisableAllNotifications";
    case Call::DeregisterListener:
        return "DeregisterListener";
    }
    return "?";
}

struct Case
{
    const char* name;
    LockIn lockIn;
    std::vector<Call> calls;
};

using TestSupport::TakeTheApplicationLock;

TestSupport::ApplicationLockState& State()
{
    return TestSupport::ApplicationLock();
}

// Held by the lock filter's comparison: takes the lock on release once armed.
struct LockingRelease
{
    ~LockingRelease()
    {
        if (State().armed.exchange(false))
            TakeTheApplicationLock();
    }
};

using TestSupport::Eventually;

void Require(bool holds, const std::string& what)
{
    if (!holds)
        throw std::runtime_error(what);
}

// One round of a case in this (child) process: each call's time in ms, or -1
// for a call that had not returned after kHung.
std::vector<double> RunCase(const Case& which)
{
    Q7::Sim::Camera sim(Q7::Sim::CameraDescription::Default());
    sim.SetLogSink({});
    sim.LiveView().SetJpegSize(256 * 1024);
    sim.LiveView().SetFrameRate(120);
    sim.Start(kAddress, Q7::TavrinC::KpxLibTransport::kCameraPort);
    Require(C::OpenSdk() == Success && C::RegisterDefaultFactory() == Success, "the SDK did not open");
    int id = 0;
    Require(C::OpenIpCamera(id, kAddress, nullptr, 5) == Success, std::string("open: ") + C::GetErrorMessage());
    std::uint32_t listener = 0;
    Require(C::RegisterListener(listener) == Success, "listener");
    const auto frame = Q7::Tavrin::BuildNotificationEvent(Q7::Tavrin::EventType::CameraNewLiveViewImage, id, 0);
    for (int i = 0; i < kSlowFilters; ++i)
    {
        Require(C::EnableNotification(listener, std::make_shared<TestSupport::AppFilter>(
                                                    frame,
                                                    [](const Q7::Tavrin::INotificationEvent& prototype,
                                                       const Q7::Tavrin::INotificationEvent& event)
                                                    {
                                                        ++State().compared;
                                                        std::this_thread::sleep_for(kSlowComparison);
                                                        return prototype == event;
                                                    })) == Success,
                "slow filter");
    }
    std::shared_ptr<LockingRelease> release;
    if (which.lockIn == LockIn::Destructor)
        release = std::make_shared<LockingRelease>();
    Require(C::EnableNotification(listener, std::make_shared<TestSupport::AppFilter>(
                                                frame,
                                                [release](const Q7::Tavrin::INotificationEvent& prototype,
                                                          const Q7::Tavrin::INotificationEvent& event)
                                                {
                                                    if (release == nullptr && State().armed.exchange(false))
                                                        TakeTheApplicationLock();
                                                    return prototype == event;
                                                })) == Success,
            "lock filter");
    release.reset();
    Require(C::EnableLiveView(id) == Success, "live view");
    Require(Eventually([] { return State().compared.load() >= kSlowFilters; }, 20s), "no frame was matched");

    TestSupport::ApplicationLockState& state = State();
    std::vector<double> took(which.calls.size(), -1.0);
    std::atomic<std::size_t> done{0};
    std::promise<void> began;
    std::thread caller(
        [&]
        {
            const std::lock_guard<std::mutex> lock(state.lock);
            state.armed = true;
            if (which.lockIn == LockIn::Comparison)
                Eventually([&] { return state.waiting.load(); }, 20s);
            began.set_value();
            for (std::size_t n = 0; n < which.calls.size(); ++n)
            {
                const Clock::time_point start = Clock::now();
                switch (which.calls[n])
                {
                case Call::CloseCamera:
                    C::CloseCamera(id);
                    break;
                case Call::CloseSdk:
                    C::CloseSdk(true);
                    break;
                case Call::DisableAllNotifications:
                    C::DisableAllNotifications(listener);
                    break;
                case Call::DeregisterListener:
                    C::DeregisterListener(listener);
                    break;
                }
                took[n] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                ++done;
            }
        });
    began.get_future().wait();
    if (!Eventually([&] { return done.load() == which.calls.size(); }, kHung))
    {
        // Hung: what returned is reported; the child ends here.
        std::vector<double> partial(which.calls.size(), -1.0);
        for (std::size_t n = 0; n < done.load(); ++n)
            partial[n] = took[n];
        caller.detach();
        return partial;
    }
    caller.join();
    Eventually([&] { return state.released.load(); }, 20s);
    C::CloseSdk(false);
    sim.Stop();
    return took;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1)
    {
        std::fprintf(stderr, "usage: application_lock_bench [rounds >= 1]\n");
        return 2;
    }
    const Case cases[] = {
        {"the comparison takes the lock; CloseCamera", LockIn::Comparison, {Call::CloseCamera}},
        {"the comparison takes the lock; CloseSdk", LockIn::Comparison, {Call::CloseSdk}},
        {"the comparison takes the lock; DisableAllNotifications",
         LockIn::Comparison,
         {Call::DisableAllNotifications}},
        {"the comparison takes the lock; DeregisterListener", LockIn::Comparison, {Call::DeregisterListener}},
        {"the destructor takes the lock; DisableAllNotifications, CloseCamera",
         LockIn::Destructor,
         {Call::DisableAllNotifications, Call::CloseCamera}},
        {"the destructor takes the lock; DeregisterListener, CloseSdk",
         LockIn::Destructor,
         {Call::DeregisterListener, Call::CloseSdk}},
    };
    double longest = 0;
    bool hung = false;
    for (const Case& which : cases)
    {
        std::printf("%s:\n", which.name);
        std::vector<std::vector<double>> perCall(which.calls.size());
        for (int round = 0; round < rounds; ++round)
        {
            const double load = Bench::LoadAverage();
            const std::optional<std::vector<double>> figures =
                Bench::InChild("application_lock_bench", [&] { return RunCase(which); });
            if (!figures || figures->size() != which.calls.size())
            {
                std::fprintf(stderr, "application_lock_bench: the case failed\n");
                return 1;
            }
            const std::vector<double>& took = *figures;
            std::printf("  round %d (load %.1f):", round + 1, load);
            for (std::size_t n = 0; n < took.size(); ++n)
            {
                if (took[n] < 0)
                {
                    std::printf(" %s HUNG (> %lld s)", NameOf(which.calls[n]),
                                static_cast<long long>(kHung.count()));
                    hung = true;
                    continue;
                }
                std::printf(" %s %.2f ms", NameOf(which.calls[n]), took[n]);
                perCall[n].push_back(took[n]);
                longest = std::max(longest, took[n]);
            }
            std::printf("\n");
        }
        for (std::size_t n = 0; n < perCall.size(); ++n)
        {
            std::vector<double>& times = perCall[n];
            if (times.empty())
                continue;
            std::sort(times.begin(), times.end());
            std::printf("  %s: median %.2f ms, longest %.2f ms\n", NameOf(which.calls[n]), times[times.size() / 2],
                        times.back());
        }
    }
    std::printf("goal: every call within 200 ms: %s (longest %.2f ms%s)\n", !hung && longest < 200 ? "met" : "NOT met",
                longest, hung ? ", some hung" : "");
    return 0;
}
