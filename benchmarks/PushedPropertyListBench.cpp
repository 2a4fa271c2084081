// Resident memory and the close while a camera pushes its property list again
// and again, each time naming ids it never describes (it ignores every request
// about them): a simulated camera on 127.0.0.217:7381 over loopback TCP,
// opened through the flat functions, pushes `lists` PropListReply messages of
// its own properties plus `ids` undescribed ones. The host is to ask for each
// id once however often it is listed, so that nothing the camera sends grows
// its memory. Once the host has merged every list (it tells of a change of
// ISO that the camera pushed behind them), the growth of resident memory since
// the open (its peak, sampled every 5 ms, and at the end) and the camera's
// requests are taken, then CloseCamera is timed. Every round runs in a fresh
// child process (freed memory stays with the allocator).
//
// Usage: pushed_property_list_bench [lists, default 1000] [ids, default 1000]
//                                   [rounds, default 5]
// Goals: resident memory less than 64 MB above the start, the close within
// 200 ms. Build in Release (or RelWithDebInfo).

#include "BenchProcess.h"
#include "KpxLibTransport.h"
#include "ProcessResources.h"
#include "SimCamera.h"
#include "SimDeviceControlHandler.h"

#include <TavrinCpp/ObjectFactory.h>
#include <TavrinCpp/TavrinC.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace C = Q7::TavrinC;
using TestSupport::ResidentBytes;

constexpr const char* kAddress = "127.0.0.217";
constexpr std::uint32_t kIsoId = 0x1001;
constexpr std::uint32_t kFirstUndescribed = 0x40000000;

double Mib(std::size_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// What one round measured.
struct Round
{
    double startMib = 0;
    double peakGrowthMib = 0;
    double endGrowthMib = 0;
    double mergeSeconds = 0; // from the first push until the change behind them was seen
    double closeMs = 0;
    double descRequests = 0;  // GetPropDesc the camera received, all ids
    double stateRequests = 0; // GetPropState likewise
    double mostPerId = 0;     // the most requests of one kind for one undescribed id
    double load = 0;

    static constexpr std::size_t kFigures = 9;
    std::vector<double> Figures() const
    {
        return {startMib,   peakGrowthMib, endGrowthMib, mergeSeconds, closeMs,
                descRequests, stateRequests, mostPerId,    load};
    }
    static Round From(const std::vector<double>& f)
    {
        return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
    }
};

// The highest resident memory seen while it lives, sampled every 5 ms.
class ResidentSampler
{
public:
    ResidentSampler()
        : m_thread(
              [this]
              {
                  while (!m_stop.load())
                  {
                      m_peak = std::max(m_peak.load(), ResidentBytes());
                      std::this_thread::sleep_for(5ms);
                  }
              })
    {
    }
    ~ResidentSampler() { Stop(); }
    std::size_t Stop()
    {
        if (m_thread.joinable())
        {
            m_stop.store(true);
            m_thread.join();
        }
        return std::max(m_peak.load(), ResidentBytes());
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_peak{0};
    std::thread m_thread;
};

Round RunRound(int lists, std::uint32_t ids)
{
    auto model = std::make_shared<Q7::Sim::DeviceControlModel>(Q7::Sim::DeviceControlModel::DefaultProperties());
    Q7::Sim::Camera sim(Q7::Sim::CameraDescription::Default());
    sim.SetLogSink({});
    sim.SetChannelHandler({2, 0}, Q7::Sim::DeviceControlHandler::Factory(model));
    sim.Start(kAddress, Q7::TavrinC::KpxLibTransport::kCameraPort);
    if (C::OpenSdk() != Q7::Tavrin::Success || C::RegisterDefaultFactory() != Q7::Tavrin::Success)
        throw std::runtime_error("the SDK did not open");
    int id = 0;
    if (C::OpenIpCamera(id, kAddress, nullptr, 5) != Q7::Tavrin::Success)
        throw std::runtime_error(std::string("open failed: ") + C::GetErrorMessage());

    std::vector<std::uint32_t> listed;
    for (const Q7::Sim::SimProperty& property : model->Properties())
        listed.push_back(property.id);
    std::set<std::uint32_t> undescribed;
    for (std::uint32_t i = 0; i < ids; ++i)
    {
        listed.push_back(kFirstUndescribed + i);
        undescribed.insert(kFirstUndescribed + i);
    }
    model->SetIgnoredIds(undescribed);
    model->ClearStats();
    const std::vector<std::uint8_t> list = Q7::Sim::BuildPropertyListReply(listed);

    Round round;
    round.load = Bench::LoadAverage();
    const std::size_t start = ResidentBytes();
    round.startMib = Mib(start);
    ResidentSampler sampler;
    const Clock::time_point pushed = Clock::now();
    for (int i = 0; i < lists; ++i)
    {
        if (model->PushRaw(list) != 1)
            throw std::runtime_error("the list was not pushed");
    }
    // The host has merged every list once it shows the change pushed behind
    // them.
    if (!model->ChangeValue(kIsoId, Q7::Sim::SimValue::U32(1600, "ISO 1600")))
        throw std::runtime_error("ISO did not change");
    const Clock::time_point giveUp = Clock::now() + 120s;
    for (;;)
    {
        Q7::Tavrin::PropertyValue iso;
        if (C::GetPropertyValue(id, kIsoId, iso) == Q7::Tavrin::Success && iso.IntegerAsU32() == 1600)
            break;
        if (Clock::now() > giveUp)
            throw std::runtime_error("the host never showed the change behind the lists");
        std::this_thread::sleep_for(1ms);
    }
    round.mergeSeconds = std::chrono::duration<double>(Clock::now() - pushed).count();
    const std::size_t peak = sampler.Stop();
    const std::size_t end = ResidentBytes();
    round.peakGrowthMib = Mib(peak - std::min(peak, start));
    round.endGrowthMib = Mib(end - std::min(end, start));

    const Q7::Sim::DeviceControlStats stats = model->Stats();
    round.descRequests = static_cast<double>(stats.CountHandled(Q7::Sim::kDcGetPropDesc));
    round.stateRequests = static_cast<double>(stats.CountHandled(Q7::Sim::kDcGetPropState));
    for (const std::uint32_t probe : {kFirstUndescribed, kFirstUndescribed + ids / 2, kFirstUndescribed + ids - 1})
    {
        round.mostPerId = std::max(
            round.mostPerId, static_cast<double>(std::max(stats.CountHandled(Q7::Sim::kDcGetPropDesc, probe),
                                                          stats.CountHandled(Q7::Sim::kDcGetPropState, probe))));
    }

    const Clock::time_point closing = Clock::now();
    if (C::CloseCamera(id) != Q7::Tavrin::Success)
        throw std::runtime_error(std::string("close failed: ") + C::GetErrorMessage());
    round.closeMs = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
    C::CloseSdk(false);
    sim.Stop();
    return round;
}

template <typename Field>
double Median(const std::vector<Round>& rounds, Field field)
{
    std::vector<double> values;
    for (const Round& round : rounds)
        values.push_back(static_cast<double>(round.*field));
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int lists = argc > 1 ? std::atoi(argv[1]) : 1000;
    const long ids = argc > 2 ? std::atol(argv[2]) : 1000;
    const int roundCount = argc > 3 ? std::atoi(argv[3]) : 5;
    if (lists < 1 || ids < 1 || ids > 0x10000000 || roundCount < 1)
    {
        std::fprintf(stderr, "usage: pushed_property_list_bench [lists >= 1] [ids >= 1] [rounds >= 1]\n");
        return 2;
    }
    std::vector<Round> rounds;
    for (int r = 0; r < roundCount; ++r)
    {
        const std::optional<std::vector<double>> figures = Bench::InChild(
            "pushed_property_list_bench",
            [&] { return RunRound(lists, static_cast<std::uint32_t>(ids)).Figures(); });
        if (!figures || figures->size() != Round::kFigures)
            return 1;
        const Round round = Round::From(*figures);
        std::printf("round %d (load %.1f): resident %.1f MiB at the start, peak +%.1f MiB, +%.1f MiB once merged "
                    "(%.2f s); the camera got %llu GetPropDesc and %llu GetPropState, at most %llu of a kind "
                    "for one undescribed id; close %.2f ms\n",
                    r + 1, round.load, round.startMib, round.peakGrowthMib, round.endGrowthMib, round.mergeSeconds,
                    static_cast<unsigned long long>(round.descRequests),
                    static_cast<unsigned long long>(round.stateRequests),
                    static_cast<unsigned long long>(round.mostPerId), round.closeMs);
        rounds.push_back(round);
    }
    const double peak = Median(rounds, &Round::peakGrowthMib);
    std::vector<double> closes;
    for (const Round& round : rounds)
        closes.push_back(round.closeMs);
    const double longestClose = *std::max_element(closes.begin(), closes.end());
    std::printf("%d lists of %ld undescribed ids, median of %d rounds: peak +%.1f MiB, +%.1f MiB once merged, "
                "close %.2f ms (longest %.2f ms)\n",
                lists, ids, roundCount, peak, Median(rounds, &Round::endGrowthMib), Median(rounds, &Round::closeMs),
                longestClose);
    std::printf("goal: resident growth < 64 MB (%s); close < 200 ms (%s)\n", peak < 64.0 * 1e6 / (1 << 20) ? "met" : "NOT met",
                longestClose < 200 ? "met" : "NOT met");
    return 0;
}
