// Channel 2.0 against a camera that does not keep up: the requests an
// application makes are paced by the camera's answers (never more of them at
// the camera than the agent's window), the ones beyond the send queue's cap
// are refused with kError_CameraBusy, a close drops what waits and is quick,
// and what a camera pushes grows nothing without bound.

#include "DeviceControlE2eSupport.h"

#include "Channel/KPXAgent.h"
#include "Q7UniversalHeldCount.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

namespace
{

using namespace E2e;
using namespace std::chrono_literals;
using Q7::KPX::DeviceControlAgent;
namespace Sim = Q7::Sim;

// A stop is one close of the channel, whose reply the camera sends once it
// read the request: behind at most a window of requests (64 ms at 2 ms a
// message). On a machine at load 30 the handshake alone has taken 250 ms;
// the fault (a close behind everything the application asked for) costs
// seconds. The sanitizers run every step several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kStopBound = 1000ms;
constexpr bool kSanitized = true;
#else
constexpr auto kStopBound = 500ms;
constexpr bool kSanitized = false;
#endif

constexpr int kThreads = 4;
constexpr int kCallsPerThread = 2000;

// Every held count's high water against its cap.
void ExpectNoHeldCountPastItsCap()
{
    for (const Q7::Universal::HeldCountReading& reading : Q7::Universal::ReadHeldCounts())
        EXPECT_LE(reading.highWater, reading.cap) << reading.name;
}

// Stops the agent, within kStopBound.
void ExpectQuickStop(DeviceControlAgent& agent)
{
    const auto start = std::chrono::steady_clock::now();
    agent.Stop();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, kStopBound) << "Stop took "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                   << " ms";
}

// The request an application makes, four threads at a time.
struct PacedCall
{
    const char* name;
    bool earlyPush; // the camera pushes the state as soon as a set arrives
    void (*call)(DeviceControlAgent& agent);
};

class DeviceControlPacingE2e : public DeviceControlE2eFixture,
                               public ::testing::WithParamInterface<std::tuple<E2eTransport, PacedCall>>
{
protected:
    E2eTransport Transport() const override { return std::get<0>(GetParam()); }
};

// Against a camera that works 2 ms a message with a 64-message buffer (then
// it stops reading), four threads make 8,000 requests of one kind. Each call
// is queued or refused at once with kError_CameraBusy (never anything else,
// never a hang); the camera never holds more requests than the agent's
// window, also when it pushes the state of a set as the set arrives; the
// stop drops what still waits and ends within its bound; no queue passes its
// cap. Faults caught: executes, refreshes and restores written past the
// window, pushes taken as answers (the camera then held thousands, and the
// close waited seconds behind them), a queue that grew with the calls.
TEST_P(DeviceControlPacingE2e, ASlowCameraHoldsAtMostTheWindowAndTheStopIsQuick)
{
    const PacedCall& paced = std::get<1>(GetParam());
    Q7::Universal::ResetHeldCountHighWaters();
    StartCamera();
    model->SetWorkTime(2ms);
    model->SetPushStateOnSetArrival(paced.earlyPush);
    MakeAgent();
    agent->Start();
    ASSERT_TRUE(agent->HasProperty(kSentinelId));
    model->ClearStats();

    std::atomic<int> queued{0};
    std::atomic<int> busy{0};
    std::atomic<int> other{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
    {
        callers.emplace_back(
            [&]
            {
                for (int i = 0; i < kCallsPerThread; ++i)
                {
                    try
                    {
                        paced.call(*agent);
                        ++queued;
                    }
                    catch (const Q7::Universal::ModuleError& error)
                    {
                        ++(error.GetFullCode() == Q7::KPX::kError_CameraBusy ? busy : other);
                    }
                    catch (...)
                    {
                        ++other;
                    }
                }
            });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(busy.load(), 0) << "the camera cannot have kept up with 8,000 requests";
    EXPECT_GE(queued.load(), static_cast<int>(Q7::KPX::kMaxQueuedRequests) / 2);
    // The camera has begun on them; most still wait in the queue.
    ASSERT_TRUE(model->WaitUntil([](const Sim::DeviceControlStats& stats) { return stats.handled.size() >= 40; },
                                 30s));

    const std::size_t handledBefore = model->Stats().handled.size();
    ExpectQuickStop(*agent);
    const Sim::DeviceControlStats stats = model->Stats();
    EXPECT_GT(stats.maxUnanswered, 0u);
    EXPECT_LE(stats.maxUnanswered, DeviceControlAgent::kRequestWindow) << "requests the camera held";
    // Once the stop began, the camera works through what it already held (the
    // window, and what the host wrote while this case looked), never the queue.
    EXPECT_LE(stats.handled.size() - handledBefore, 2 * DeviceControlAgent::kRequestWindow)
        << "the stop sent what waited in the queue";
    ExpectNoHeldCountPastItsCap();
    ExpectNoViolations();
}

const PacedCall kPacedCalls[] = {
    {"TriggerCapture", false, [](DeviceControlAgent& agent) { agent.ShutterRelease(); }},
    {"RefreshProp", false, [](DeviceControlAgent& agent) { ASSERT_TRUE(agent.RefreshProperty(kSentinelId)); }},
    {"RestorePropValue", false,
     [](DeviceControlAgent& agent) { ASSERT_TRUE(agent.RestorePropertyValue(kSentinelId)); }},
    {"SetWithEarlyPush", true,
     [](DeviceControlAgent& agent)
     { ASSERT_TRUE(agent.SetPropertyValue(kSentinelId, ToKpxValue(Sim::SimValue::U32(7)))); }},
};

INSTANTIATE_TEST_SUITE_P(Calls, DeviceControlPacingE2e,
                         ::testing::Combine(AllTransports(), ::testing::ValuesIn(kPacedCalls)),
                         [](const ::testing::TestParamInfo<std::tuple<E2eTransport, PacedCall>>& param)
                         {
                             return std::string(std::get<0>(param.param) == E2eTransport::Tcp ? "Tcp" : "Usb") +
                                    std::get<1>(param.param).name;
                         });

class DeviceControlPushedLists : public DeviceControlE2eFixture,
                                 public ::testing::WithParamInterface<E2eTransport>
{
protected:
    E2eTransport Transport() const override { return GetParam(); }
};

// Resident memory of this process in bytes.
std::size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A camera pushes its property list again and again, each time naming 1,000
// ids it never describes (it ignores every request about them): the host
// asks for each of them once, however often they are listed, holds no queue
// past its cap, stays within 64 MB of resident memory (plain build: the
// sanitizers keep freed memory on purpose) and stops within its bound.
// Fault caught: every merged list asked again for every property still
// incomplete (413 MB for 1,000 lists, and a close of 428 ms behind them).
TEST_P(DeviceControlPushedLists, ListsOfUndescribedIdsAskForEachIdOnce)
{
    constexpr std::uint32_t kIds = 1000;
    constexpr int kLists = 1000;
    Q7::Universal::ResetHeldCountHighWaters();
    StartAll();
    std::vector<std::uint32_t> ids;
    for (const Sim::SimProperty& property : model->Properties())
        ids.push_back(property.id);
    std::set<std::uint32_t> undescribed;
    for (std::uint32_t i = 0; i < kIds; ++i)
    {
        ids.push_back(0x40000000u + i);
        undescribed.insert(0x40000000u + i);
    }
    model->SetIgnoredIds(undescribed);
    model->ClearStats();
    const std::size_t residentBefore = ResidentBytes();

    const std::vector<std::uint8_t> list = Sim::BuildPropertyListReply(ids);
    for (int i = 0; i < kLists; ++i)
        ASSERT_EQ(model->PushRaw(list), 1u);
    // The host has merged them all once it tells of a change pushed behind
    // them (its requests wait for the window, which the ignored ones fill).
    const std::size_t changes = notifications.Count(DeviceControlAgent::kPropertyNotify_StateChanged, kSentinelId);
    ASSERT_TRUE(model->ChangeValue(kSentinelId, Sim::SimValue::U32(0xC0FFEE)));
    ASSERT_TRUE(notifications.WaitFor(DeviceControlAgent::kPropertyNotify_StateChanged, kSentinelId, changes + 1,
                                      60s));
    const std::size_t grown = ResidentBytes() - std::min(ResidentBytes(), residentBefore);
    if (!kSanitized)
    {
        EXPECT_LT(grown, 64u << 20) << "resident memory grew by " << (grown >> 20) << " MB";
    }

    const Sim::DeviceControlStats stats = model->Stats();
    for (const std::uint32_t id : {0x40000000u, 0x40000000u + kIds / 2})
    {
        EXPECT_LE(stats.CountHandled(Sim::kDcGetPropDesc, id), 1u) << id;
        EXPECT_LE(stats.CountHandled(Sim::kDcGetPropState, id), 1u) << id;
    }
    EXPECT_LE(agent->GetSendQueue().GetCount(), 2u * kIds + 64u);

    ExpectQuickStop(*agent);
    ExpectNoHeldCountPastItsCap();
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceControlPushedLists, AllTransports(), TransportName);

} // namespace
