// Resident memory of a host whose camera sends channel 3.0 replies that never
// end, over loopback TCP against the simulated camera: a pushed image list
// naming one image again and again (in answer to the list request of the
// open), then metadata items of no data (in answer to a metadata request),
// each `megabytes` on the wire, with the reply limit at 1 MiB. Resident
// memory is sampled while they arrive; the goal is less than 100 MB above the
// start. Each reply must fail with an assembly error: the metadata reply
// once what it keeps reaches the limit (error 64), the pushed list once it
// goes quiet (error 32, logged).
//
// Usage: image_enumeration_memory_bench [megabytes per reply, default 500]
//        image_enumeration_memory_bench pushed [distinct ids, default 5000000]
//        image_enumeration_memory_bench partial [rounds, default 5]
// (the second: see PushedList; the third, a time: see PartialHeader). Exits 1
// when the goal is missed or the agent does not get through.
#include "Agents/ImageEnumeration/KPXImageEnumeration.h"
#include "BenchSupport.h"
#include "Channel/KPXChannelTransport.h"
#include "ProcessResources.h"
#include "Q7UniversalLogMsg.h"
#include "SimCamera.h"
#include "SimImageEnumerationHandler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace Ie = Q7::KPX::ImageEnumeration;

using TestSupport::ResidentBytes;

// Counts the records the agent posts (and lets them go), keeps the assembly
// error of the last metadata record, and counts the log lines of replies that
// went quiet.
class Counter
{
public:
    Counter() { Q7::Universal::LogMsgManager::AddHandler(Handler()); }
    ~Counter() { Q7::Universal::LogMsgManager::RemoveHandler(Handler()); }
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void OnNotify(Ie::ImageEnumNotify kind, Ie::RecordPtr record)
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_counts[kind];
            if (kind == Ie::kImageEnumNotify_MetadataReady && record)
                m_metadataError = static_cast<const Ie::MetadataItems*>(record.get())->status.assemblyError;
        }
        m_changed.notify_all();
    }
    bool WaitFor(Ie::ImageEnumNotify kind, unsigned count, std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_counts[kind] >= count; });
    }
    bool WaitForQuietReply(std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_quietReplies > 0; });
    }
    unsigned Count(Ie::ImageEnumNotify kind)
    {
        std::lock_guard lock(m_mutex);
        return m_counts[kind];
    }
    std::uint32_t MetadataError()
    {
        std::lock_guard lock(m_mutex);
        return m_metadataError;
    }

private:
    Q7::Universal::LogMsgHandler Handler() { return Q7::Universal::LogMsgHandler(this, &Counter::OnLine); }
    void OnLine(Q7::Universal::EnumLogMsgType /*type*/, const wchar_t* text)
    {
        if (text == nullptr || std::wstring(text).find(L"not ended in time") == std::wstring::npos)
            return;
        {
            std::lock_guard lock(m_mutex);
            ++m_quietReplies;
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned m_counts[16] = {};
    std::uint32_t m_metadataError = 0;
    unsigned m_quietReplies = 0;
};

// What a run of the agent against the simulated camera came to.
struct Run
{
    bool through = false;    // the agent got through what the scenario asked of it
    std::uint64_t start = 0; // resident bytes before the agent started
    std::uint64_t peak = 0;  // the most sampled while it ran
    std::uint64_t after = 0; // resident bytes when the scenario was done, the agent still running
};

// Runs `scenario` (answering whether the agent got through it) on an agent
// with `timings` against a simulated camera with six images and `faults`,
// over loopback TCP, sampling resident memory every `sampleMs`.
Run RunAgainst(const std::vector<Q7::Sim::ImageEnumerationFault>& faults,
               const Q7::KPX::ImageEnumerationTimings& timings, std::chrono::milliseconds sample,
               const std::function<bool(Q7::KPX::ImageEnumerationAgent&, Counter&)>& scenario)
{
    Q7::Sim::Camera sim(Q7::Sim::CameraDescription::Default());
    sim.SetLogSink({});
    sim.Images().AddGenerated(6);
    sim.Start("127.0.0.1", 0);
    for (const Q7::Sim::ImageEnumerationFault& fault : faults)
        sim.ImageEnumeration().AddFault(fault);

    Run run;
    const auto device = Bench::OpenCameraDevice(sim.Port());
    Q7::KPX::ChannelTransport channels(*device, Q7::KPX::Transport::kDefaultPipeId);
    if (channels.Start() != 0)
        return run;
    Counter counter;
    run.start = ResidentBytes();
    std::atomic<std::uint64_t> peak{run.start};
    std::atomic<bool> sampling{true};
    std::thread sampler(
        [&]
        {
            while (sampling)
            {
                peak = std::max<std::uint64_t>(peak, ResidentBytes());
                std::this_thread::sleep_for(sample);
            }
        });
    {
        Q7::KPX::ImageEnumerationAgent agent(channels, Q7::KPX::ChannelTimings{}, timings);
        agent.SetClientMajorVersions({1, 1});
        agent.SetNotifyReceiver(Q7::KPX::ImageEnumerationAgent::NotifyReceiver(&counter, &Counter::OnNotify));
        agent.Start();
        run.through = agent.IsRunning() && scenario(agent, counter);
        run.after = ResidentBytes();
        agent.Stop();
    }
    sampling = false;
    sampler.join();
    run.peak = peak;
    channels.Stop();
    device->Close();
    sim.Stop();
    return run;
}

constexpr double kMiB = 1024.0 * 1024.0;

// Two endless replies, `megabytes` each, with the reply limit at 1 MiB (see
// the top of the file).
int EndlessReplies(std::uint64_t megabytes)
{
    Q7::Sim::ImageEnumerationFault fault;
    fault.kind = Q7::Sim::ImageEnumerationFaultKind::EndlessReply;
    fault.fragmentBytes = 64 * 1024;
    fault.endlessBytes = megabytes * 1024 * 1024;
    fault.requestType = Q7::Sim::kIeGetImageList;
    Q7::Sim::ImageEnumerationFault metadata = fault;
    metadata.requestType = Q7::Sim::kIeGetMetadata;
    Q7::KPX::ImageEnumerationTimings timings;
    timings.replyAllocationLimit = 1024 * 1024;
    timings.replyInactivityMs = 2000;
    const Run run = RunAgainst(
        {fault, metadata}, timings, std::chrono::milliseconds(50),
        [&](Q7::KPX::ImageEnumerationAgent& agent, Counter& counter)
        {
            const auto begin = Bench::Clock::now();
            // The capabilities of the open are answered behind the endless
            // list; the metadata reply fails once it reaches the limit, and
            // the capabilities asked next come behind the rest of it.
            const std::chrono::seconds wait(600);
            bool through = counter.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady, 1, wait) &&
                           agent.RequestMetadata(3) &&
                           counter.WaitFor(Ie::kImageEnumNotify_MetadataReady, 1, wait) &&
                           agent.RequestCapabilities() &&
                           counter.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady, 2, wait);
            std::printf("%llu MB of each endless reply taken in %.1f s\n",
                        static_cast<unsigned long long>(megabytes), Bench::Seconds(begin, Bench::Clock::now()));
            // The pushed list went quiet long ago; it fails at its inactivity
            // limit (checked as a header wait runs out).
            const bool listFailed = counter.WaitForQuietReply(std::chrono::seconds(60));
            const std::uint32_t metadataError = counter.MetadataError();
            std::printf("metadata reply: assembly error %u (64 expected); pushed list: %s\n",
                        static_cast<unsigned>(metadataError),
                        listFailed ? "failed when it went quiet" : "NOT FAILED");
            return through && listFailed && metadataError == Ie::kAssemblyError_Exception;
        });
    const double grown = static_cast<double>(run.peak - run.start) / kMiB;
    const bool met = run.through && grown < 100;
    std::printf("resident: %.1f MiB at start, %.1f MiB at peak (+%.1f MiB); goal below +100 MB: %s\n",
                static_cast<double>(run.start) / kMiB, static_cast<double>(run.peak) / kMiB, grown,
                met ? "met" : "MISSED");
    return met ? 0 : 1;
}

// The pushed list of `ids` distinct images (5 million by default, 120 MB on
// the wire) under the default reply limit (256 MiB): the reply fails once
// what it keeps reaches the limit, and takes its new entries with it. The
// goal: the peak growth of resident memory within the limit, and less than
// 64 MB above the start once the reply failed.
int PushedList(std::uint64_t ids)
{
    Q7::Sim::ImageEnumerationFault fault;
    fault.kind = Q7::Sim::ImageEnumerationFaultKind::EndlessReply;
    fault.fragmentBytes = 64 * 1024;
    fault.endlessBytes = ids * Q7::Sim::kIeListItemSize;
    fault.endlessImageId = 1000;
    fault.endlessDistinct = true;
    fault.requestType = Q7::Sim::kIeGetImageList;
    const Q7::KPX::ImageEnumerationTimings timings;
    const Run run = RunAgainst(
        {fault}, timings, std::chrono::milliseconds(20),
        [&](Q7::KPX::ImageEnumerationAgent& agent, Counter& counter)
        {
            const auto begin = Bench::Clock::now();
            // The capabilities of the open are answered behind the whole
            // list: once they are in, the list has failed and the rest was
            // read away.
            const bool through = counter.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady, 1, std::chrono::seconds(600));
            std::size_t listed = 0;
            const bool complete = agent.WaitForImageList([&](const Ie::ImageList& list) { listed = list.size(); });
            std::printf("%llu pushed ids taken in %.1f s; the list holds %zu images (%s) once the reply failed\n",
                        static_cast<unsigned long long>(ids), Bench::Seconds(begin, Bench::Clock::now()), listed,
                        complete ? "complete" : "incomplete");
            return through && counter.Count(Ie::kImageEnumNotify_ImageAdded) == 0 && listed < 100;
        });
    const std::uint64_t limit = timings.replyAllocationLimit;
    const double left = static_cast<double>(run.after > run.start ? run.after - run.start : 0) / kMiB;
    const bool met = run.through && run.peak - run.start <= limit && left < 64;
    std::printf("resident: %.1f MiB at start, +%.1f MiB at peak (the reply limit: %.0f MiB), +%.1f MiB after the "
                "reply failed (goal below +64 MB): %s\n",
                static_cast<double>(run.start) / kMiB, static_cast<double>(run.peak - run.start) / kMiB,
                static_cast<double>(limit) / kMiB, left, met ? "met" : "MISSED");
    return met ? 0 : 1;
}

// A metadata reply's first message, then the first 1 (or 15) bytes of the
// next message's header, then silence, with the reply inactivity limit at
// 1,000 ms and the message read limit at 1,500 ms: the request must fail
// (assembly error 32) within its inactivity limit plus 100 ms. Each round
// times both shapes from the request to the failed record, each against a
// camera of its own; the median and the longest of the rounds are printed.
int PartialHeader(int rounds)
{
    constexpr std::uint32_t kInactivityMs = 1000;
    Q7::KPX::ImageEnumerationTimings timings;
    timings.replyInactivityMs = kInactivityMs;
    timings.messageReadTimeoutMs = 1500;
    std::vector<double> overshoots;
    bool through = true;
    for (int round = 0; round < rounds && through; ++round)
    {
        for (const std::size_t headerBytes : {std::size_t{1}, std::size_t{15}})
        {
            Q7::Sim::ImageEnumerationFault fault;
            fault.kind = Q7::Sim::ImageEnumerationFaultKind::PartialHeader;
            fault.requestType = Q7::Sim::kIeGetMetadata;
            fault.headerBytes = headerBytes;
            double took = 0;
            const Run run = RunAgainst(
                {fault}, timings, std::chrono::milliseconds(50),
                [&](Q7::KPX::ImageEnumerationAgent& agent, Counter& counter)
                {
                    if (!counter.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady, 1, std::chrono::seconds(30)))
                        return false;
                    const auto begin = Bench::Clock::now();
                    const bool failed = agent.RequestMetadata(3) &&
                                        counter.WaitFor(Ie::kImageEnumNotify_MetadataReady, 1, std::chrono::seconds(30));
                    took = 1000.0 * Bench::Seconds(begin, Bench::Clock::now());
                    return failed && counter.MetadataError() == Ie::kAssemblyError_Body;
                });
            through = through && run.through;
            overshoots.push_back(took - kInactivityMs);
            std::printf("round %d, %zu header byte%s: failed after %.1f ms (limit + %.1f ms)%s\n", round + 1,
                        headerBytes, headerBytes == 1 ? "" : "s", took, took - kInactivityMs,
                        run.through ? "" : ", NOT with assembly error 32");
        }
    }
    std::sort(overshoots.begin(), overshoots.end());
    const double median = overshoots[overshoots.size() / 2];
    const bool met = through && overshoots.back() < 100;
    std::printf("a partial header then silence: the request failed at its limit + %.1f ms (median of %zu), "
                "+ %.1f ms at most; goal within + 100 ms: %s\n",
                median, overshoots.size(), overshoots.back(), met ? "met" : "MISSED");
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "partial")
        return PartialHeader(argc > 2 ? std::atoi(argv[2]) : 5);
    if (argc > 1 && std::string(argv[1]) == "pushed")
        return PushedList(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000000);
    return EndlessReplies(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500);
}
