#pragma once
// Simulated cameras that do their worst to a close (stop reading while they
// flood, stall in the middle of a packet, never answer a CloseRequest), set up
// through the SDK's flat functions on a camera it opened: for the tests of the
// close's deadline and for camera_close_bench. Failures to set a fault up are
// raised as std::runtime_error.

#include "KpxLibTransport.h"
#include "Sdk.h"
#include "SimCamera.h"
#include "SimProgrammingHandler.h"

#include <TavrinCpp/FileIds.h>
#include <TavrinCpp/TavrinC.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport
{

/// What the camera does to the close.
enum class CloseFault
{
    None,                      ///< nothing: the orderly close
    StopsReadingWhileFlooding, ///< asks for time-outs without end, floods 4.2 and reads nothing more
    StallsAtClose,             ///< answers the channel's CloseRequest with half a packet, then nothing
    StallsBeforeClose,         ///< half a packet on the channel (2.0: at a set), then nothing
    StallsDuringUpload,        ///< half a packet on 1.0 while the host uploads a file, then nothing
    NeverAnswersClose,         ///< takes every CloseRequest and answers none
    RefusesLiveView,           ///< closes 5.1 from its side and refuses every open of it from then on
};

struct Hostility
{
    CloseFault fault = CloseFault::None;
    Q7::Sim::ChannelId channel{}; ///< StallsAtClose, StallsBeforeClose
};

/// What a provoked fault left running: an upload that the close is to end.
struct Provoked
{
    std::vector<unsigned char> bytes;
    std::future<Q7::Tavrin::ErrorCode> upload;
};

/// Whether done() holds within bound; asked every millisecond (for counts
/// that have no event to wait on).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// The bytes the host has sent on the channel since the camera started.
inline std::uint64_t HostBytes(const Q7::Sim::Camera& sim, Q7::Sim::ChannelId channel)
{
    const Q7::Sim::Observations observed = sim.Snapshot();
    const auto found = observed.data.find(channel);
    return found == observed.data.end() ? 0 : found->second.bytesFromHost;
}

/// Before the camera opens: channel 1.0 served, and what the camera must do
/// from its first connection on.
inline void PrepareHostility(Q7::Sim::Camera& sim, const Hostility& hostility)
{
    sim.SetChannelHandler(
        {1, 0}, Q7::Sim::ProgrammingHandler::Factory(std::make_shared<Q7::Sim::ProgrammingStore>()));
    if (hostility.fault == CloseFault::StopsReadingWhileFlooding)
    {
        sim.Faults().AddOpenFault(
            {.channel = {4, 1}, .count = Q7::Sim::kAlways, .primaryTimeout = 0xFFFFFFFFu});
    }
}

namespace Detail
{

inline void Require(bool holds, const std::string& what)
{
    if (!holds)
    {
        throw std::runtime_error(what);
    }
}

inline void Require(Q7::Tavrin::ErrorCode code, const std::string& what)
{
    Require(code == Q7::Tavrin::Success, what + ": " + Q7::TavrinC::GetErrorMessage());
}

// The bridge's camera object behind an id. An error the camera reported (a
// refused transfer of a flood) comes first, once.
inline std::shared_ptr<Q7::KPX::Camera> KpxCamera(int id)
{
    Sdk* sdk = Sdk::GetInstance(false);
    Require(sdk != nullptr, "no SDK");
    std::shared_ptr<Q7::KPX::Camera> camera;
    if (sdk->Transport().GetCamera(id, camera) != Q7::Tavrin::Success)
    {
        Require(sdk->Transport().GetCamera(id, camera), "the camera is gone");
    }
    return camera;
}

} // namespace Detail

/// With the camera open under `id` (prepared with PrepareHostility): image
/// receiving and live view on, then the fault takes effect (or is set to, at
/// the close). Raises std::runtime_error when the camera does not play along.
inline void ProvokeHostility(Q7::Sim::Camera& sim, int id, const Hostility& hostility, Provoked& provoked)
{
    using namespace std::chrono_literals;
    namespace C = Q7::TavrinC;
    using Detail::Require;
    const std::size_t frames = sim.LiveView().Counters().framesBegun;
    Require(C::EnableImageReceiving(id, true), "image receiving");
    Require(C::EnableLiveView(id), "live view");
    Require(sim.LiveView().WaitUntil([&](const auto& c) { return c.framesBegun > frames; }, 10s), "no frame");
    switch (hostility.fault)
    {
    case CloseFault::None:
        break;
    case CloseFault::StopsReadingWhileFlooding:
    {
        // Every DataEnd of the refused transfer is answered on 4.1, which the
        // camera no longer reads: the replies fill the socket, then the send
        // queue's bound. The images still pending go first (one sent after the
        // camera stopped reading would wait for an acknowledgement it never
        // reads, and the flood behind it would never come).
        Require(sim.ImageTransfer().WaitUntil([](const auto& c) { return c.pending == 0; }, 30s),
                "images still pending");
        sim.Faults().AddDataFault({.channel = {4, 1}, .action = Q7::Sim::DataAction::StopReading});
        sim.ImageTransfer().AddFault(
            {.kind = Q7::Sim::ImageTransferFaultKind::FloodAfterRefusedBegin, .floodCount = 2000000});
        sim.Images().Capture();
        const std::shared_ptr<Q7::KPX::Camera> camera = Detail::KpxCamera(id);
        Require(Eventually([&] { return camera->GetImageTransferReplyCounts().dropped > 0; }, 60s),
                "the host's replies never backed up");
        break;
    }
    case CloseFault::StallsAtClose:
        sim.Faults().AddCloseFault(
            {.channel = hostility.channel, .action = Q7::Sim::CloseAction::StallMidPacket});
        break;
    case CloseFault::StallsBeforeClose:
    {
        const std::uint64_t before = HostBytes(sim, hostility.channel);
        sim.Faults().AddDataFault(
            {.channel = hostility.channel, .action = Q7::Sim::DataAction::StallMidPacket});
        Q7::Tavrin::PropertyValue iso;
        constexpr std::uint32_t kIso = 0x1001; // the first property of the default model
        Require(C::GetPropertyValue(id, kIso, iso), "ISO");
        Require(C::SetPropertyValue(id, kIso, iso), "a set");
        Require(Eventually([&] { return HostBytes(sim, hostility.channel) > before; }, 10s),
                "no set went out");
        break;
    }
    case CloseFault::StallsDuringUpload:
    {
        constexpr std::uint64_t kStallAfter = 256 * 1024; // of the channel's open
        const std::uint64_t stallAfter = HostBytes(sim, {1, 0}) + kStallAfter;
        sim.Faults().AddDataFault(
            {.channel = {1, 0}, .afterBytes = kStallAfter, .action = Q7::Sim::DataAction::StallMidPacket});
        provoked.bytes.assign(16 << 20, 0x5A);
        provoked.upload =
            std::async(std::launch::async,
                       [id, &provoked]
                       {
                           return C::UploadFile(id, Q7::Tavrin::UploadFileId::Data, provoked.bytes.data(),
                                                provoked.bytes.size(), "stalled.bin");
                       });
        Require(Eventually(
                    [&] {
                        return HostBytes(sim, {1, 0}) >= stallAfter;
                    },
                    10s),
                "the upload did not start");
        break;
    }
    case CloseFault::RefusesLiveView:
    {
        constexpr Q7::Sim::ChannelId k51{5, 1};
        const std::size_t opens = sim.Snapshot().CountPackets(Q7::Sim::PacketType::OpenRequest, k51, true);
        sim.Faults().AddOpenFault(
            {.channel = k51, .count = Q7::Sim::kAlways, .action = Q7::Sim::OpenAction::ErrorReply});
        bool closed = false;
        for (const std::uint64_t connection : sim.Connections())
        {
            for (const Q7::Sim::ChannelId open : sim.OpenChannels(connection))
            {
                if (open == k51)
                    closed = sim.SendCloseRequest(connection, k51);
            }
        }
        Require(closed, "5.1 was not open");
        Require(sim.WaitUntil([&](const Q7::Sim::Observations& o)
                              { return o.CountPackets(Q7::Sim::PacketType::OpenRequest, k51, true) > opens; },
                              10s),
                "the host did not open 5.1 again");
        break;
    }
    case CloseFault::NeverAnswersClose:
        for (const Q7::Sim::ChannelConfig& channel : sim.Description().channels)
        {
            sim.Faults().AddCloseFault({.channel = channel.id, .action = Q7::Sim::CloseAction::Ignore});
        }
        break;
    }
}

/// After the close: empty when the fault did play (a close that met none
/// proves nothing) and a camera without one had every channel it opened
/// closed in order; else what went otherwise.
inline std::string HostilityMissed(const Q7::Sim::Camera& sim, const Hostility& hostility)
{
    const Q7::Sim::Observations observed = sim.Snapshot();
    switch (hostility.fault)
    {
    case CloseFault::None:
        if (observed.opensAccepted == 0 || observed.closesCompleted != observed.opensAccepted)
        {
            return "of " + std::to_string(observed.opensAccepted) + " channels opened " +
                   std::to_string(observed.closesCompleted) + " were closed in order";
        }
        return {};
    case CloseFault::StallsAtClose:
        if (observed.CountPackets(Q7::Sim::PacketType::CloseRequest, hostility.channel, true) == 0)
        {
            return "the channel was not closed: the camera never stalled";
        }
        return {};
    case CloseFault::NeverAnswersClose:
        if (observed.CountPackets(Q7::Sim::PacketType::CloseRequest, true) == 0)
        {
            return "no CloseRequest came";
        }
        return {};
    case CloseFault::StopsReadingWhileFlooding:
    case CloseFault::StallsBeforeClose:
    case CloseFault::StallsDuringUpload:
    case CloseFault::RefusesLiveView:
        return {};
    }
    return {};
}

} // namespace TestSupport
