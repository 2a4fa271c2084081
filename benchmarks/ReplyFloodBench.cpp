// The host's resident memory under a hostile camera over loopback TCP: the
// camera asks for time-outs without end (primaryTimeout 0xFFFFFFFF), stops
// reading 4.1, and floods 4.2 with DataEnds of a transfer the host refused
// and one-byte DataBlocks of an id it never began, each of which the host
// answers (DataAbort, DataError). The replies the host keeps waiting are
// bounded, the rest dropped, and the pipe the camera takes nothing from ends
// as lost after the write stall limit (10 s).
//
// Usage: reply_flood_bench [flood rounds, default 2000000]
//
// Printed: resident memory (VmRSS) before the flood and its peak until the
// link is lost (sampled every 50 ms), the peak's growth (the goal: under 100
// MB), the seconds until the link was lost, and the replies dropped and the
// most that waited at once on the image-transfer agent's send queue.

#include "BenchSupport.h"
#include "Camera/KPXCamera.h"
#include "SimCamera.h"
#include "SimImageStore.h"
#include "SimImageTransferHandler.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{

using namespace Bench;

// The process's resident memory in KiB.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned long rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000000UL;
    try
    {
        Q7::Sim::Camera sim(Q7::Sim::CameraDescription::Default());
        sim.SetLogSink({});
        sim.Faults().AddOpenFault({.channel = {4, 1}, .count = Q7::Sim::kAlways, .primaryTimeout = 0xFFFFFFFFu});
        sim.Start("127.0.0.1", 0);
        const Q7::KPX::Transport::DeviceMoniker moniker = Bench::LoopbackMoniker(sim.Port());
        auto camera = std::make_unique<Q7::KPX::Camera>(moniker);
        if (camera->Initialize(true) != 0 || camera->InitializeAgents(nullptr) != 0 || !camera->HasImageTransfer())
            throw std::runtime_error("cannot open the simulated camera's image transfer");
        camera->SetImageReceiveCallback([](Q7::KPX::ImageReceivePackage&) {});
        camera->StartTransfer();

        const long before = ResidentKiB();
        sim.Faults().AddDataFault({.channel = {4, 1}, .action = Q7::Sim::DataAction::StopReading});
        sim.ImageTransfer().AddFault({.kind = Q7::Sim::ImageTransferFaultKind::FloodAfterRefusedBegin,
                                      .floodCount = static_cast<std::uint32_t>(rounds)});
        sim.Images().Capture({Q7::Sim::ImageStore::MakeImage(1000)});
        const Clock::time_point start = Clock::now();
        long peak = before;
        bool lost = false;
        while (Clock::now() - start < std::chrono::seconds(120))
        {
            peak = std::max(peak, ResidentKiB());
            if (Q7::Platform::WaitForObject(&camera->GetDisconnectedEvent(), 50))
            {
                lost = true;
                break;
            }
        }
        const double seconds = Seconds(start, Clock::now());
        const Q7::KPX::ReplyCounts counts = camera->GetImageTransferReplyCounts();
        std::printf("resident before the flood: %.1f MB\n", static_cast<double>(before) / 1024.0);
        std::printf("resident peak:             %.1f MB (+%.1f MB; goal under +100 MB)\n",
                    static_cast<double>(peak) / 1024.0, static_cast<double>(peak - before) / 1024.0);
        std::printf("link lost:                 %s after %.1f s\n", lost ? "yes" : "NO", seconds);
        std::printf("replies dropped:           %llu (at most %zu waited at once)\n",
                    static_cast<unsigned long long>(counts.dropped), counts.mostQueued);
        camera.reset();
        sim.Stop();
        return lost && peak - before < 100 * 1024 ? 0 : 1;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "reply_flood_bench: %s\n", error.what());
        return 2;
    }
}
