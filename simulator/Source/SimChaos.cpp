/*
 * Holds a catalogue of named faults, each tied to one channel area, that push a simulated camera
 * into misbehaviour. Each entry has an optional arm step, run once, and an optional act step,
 * repeated every period, and both act through a ChaosTarget (the camera's fault plans and
 * controls, and the programming and device-control models). ChaosScenario picks faults from the
 * catalogue by seed or by name. The calls go Prepare (arms flagged to run before channels open),
 * then Start (the other arms, then a thread that runs the acts), then Stop. The random engine,
 * chosen faults, stop and ended flags, mutex and condition variable sit in a shared Shared, which
 * a detached thread keeps alive.
 */
#include "SimChaos.h"
#include "SimLog.h"

#include "SimDataTransfer.h"
#include "SimImageEnumerationHandler.h"
#include "SimImageTransferHandler.h"
#include "SimLiveViewHandler.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace Q7::Sim
{

namespace
{

using std::chrono::milliseconds;
using Random = std::mt19937_64;

// Both bounds are inclusive: Draw(r, 0, 9) yields one of ten values, and Draw(r, 5, 5) always
// yields 5.
std::uint64_t Draw(Random& random, std::uint64_t low, std::uint64_t high) // [low, high]
{
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
}

// How many of `count` a flood sends at the target's pace (at least one).
std::size_t Paced(const ChaosTarget& target, std::size_t count)
{
    // The product is truncated, then raised to at least one. For 200 at pace 0.3 this gives 60; at
    // pace 0.001 it gives 0.2, then 0, then 1.
    return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(count) * target.pace));
}

// Sends `bytes` on `channel` over whichever connection has it open.
void SendOnAny(Camera& camera, ChannelId channel, std::span<const std::uint8_t> bytes)
{
    // Tries connections in the order they were added and stops at the first that takes the bytes.
    // With no connection having `channel` open, nothing is sent.
    for (const std::uint64_t connection : camera.Connections())
    {
        if (camera.SendOnChannel(connection, channel, bytes))
            return;
    }
}

void CloseFromCamera(Camera& camera, ChannelId channel)
{
    for (const std::uint64_t connection : camera.Connections())
    {
        if (camera.SendCloseRequest(connection, channel))
            return;
    }
}

// ---------------------------------------------------------------- 1.0

void Download(ChaosTarget& t, ProgrammingFaultKind kind, std::uint64_t afterBytes, std::uint64_t announced = 0)
{
    t.programming.AddFault({.kind = kind, .afterBytes = afterBytes, .announcedSize = announced});
}

// ---------------------------------------------------------------- 2.0

// The camera's own properties, then 1000 ids it never describes (the same
// 1000 every time, from a range of their own): a camera that lists what it
// does not have, over and over.
std::vector<std::uint8_t> ListWithUndescribed(const DeviceControlModel& model)
{
    // These ids start at kUndescribedBase and never come from the model. Each call yields the same
    // 1000 ids, base to base + 999, after the model's own.
    constexpr std::uint32_t kUndescribedBase = 0x7000000;
    std::vector<std::uint32_t> ids;
    for (const SimProperty& property : model.Properties())
        ids.push_back(property.id);
    for (std::uint32_t i = 0; i < 1000; ++i)
        ids.push_back(kUndescribedBase + i);
    return BuildPropertyListReply(ids);
}

// ---------------------------------------------------------------- 4.x and 5.x

void Image(ChaosTarget& t, ImageTransferFault fault)
{
    t.camera.ImageTransfer().AddFault(fault);
}

void Frame(ChaosTarget& t, LiveViewFault fault)
{
    t.camera.LiveView().AddFault(fault);
}

void Enumeration(ChaosTarget& t, ImageEnumerationFault fault)
{
    t.camera.ImageEnumeration().AddFault(fault);
}

// ---------------------------------------------------------------- link

void DataFaultOn(ChaosTarget& t, ChannelId channel, DataAction action, std::uint64_t afterBytes = 0)
{
    t.camera.Faults().AddDataFault({.channel = channel, .afterBytes = afterBytes, .action = action});
}

ChannelId AnyMessageChannel(Random& random)
{
    static const ChannelId kChannels[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {4, 2}, {5, 1}, {5, 2}};
    // Only these seven message channels are drawn, each with equal chance; 0.0 and 255.0 are never
    // targets of a link fault.
    return kChannels[Draw(random, 0, std::size(kChannels) - 1)];
}

// ---------------------------------------------------------------- the table

using P = ProgrammingFaultKind;
using I = ImageTransferFaultKind;
using L = LiveViewFaultKind;
using E = ImageEnumerationFaultKind;
using C = ChaosChannel;

// Each entry lists, in order, a name, channel area, description, arm step, period, act step and,
// optionally, armBeforeOpen. An act with a period of zero never runs, so arm-only entries give
// milliseconds(0) and nullptr. Names must be unique, because FindChaosFault returns the first
// match.
const std::vector<ChaosFault> kCatalogue = {
    // ---- 1.0: downloads (the diagnostics log) and uploads
    {"download-abort", C::Programming, "a DataAbort in the middle of a download", nullptr, milliseconds(300),
     [](ChaosTarget& t, Random& r) { Download(t, P::AbortDownload, Draw(r, 0, 5000)); }},
    {"download-error", C::Programming, "a DataError in the middle of a download", nullptr, milliseconds(300),
     [](ChaosTarget& t, Random& r) { Download(t, P::ErrorInDownload, Draw(r, 0, 5000)); }},
    {"download-block-beyond", C::Programming, "a block ending past the announced size", nullptr,
     milliseconds(300), [](ChaosTarget& t, Random& r) { Download(t, P::BlockOutOfRange, Draw(r, 0, 5000)); }},
    {"download-end-mismatch", C::Programming, "a DataEnd claiming one byte more than was sent", nullptr,
     milliseconds(300), [](ChaosTarget& t, Random&) { Download(t, P::EndSizeMismatch, 0); }},
    {"download-stall", C::Programming, "nothing more after part of a download", nullptr, milliseconds(500),
     [](ChaosTarget& t, Random& r) { Download(t, P::StallDownload, Draw(r, 0, 5000)); }},
    {"download-huge-begin", C::Programming, "a DataBegin announcing more than the limit", nullptr,
     milliseconds(300), [](ChaosTarget& t, Random&) { Download(t, P::AnnounceSize, 0, 0x3E800001ull); }},
    {"download-no-begin", C::Programming, "the log request acknowledged, then no DataBegin", nullptr,
     milliseconds(500), [](ChaosTarget& t, Random&) { Download(t, P::NoDataBegin, 0); }},
    {"download-ignored", C::Programming, "the log request never answered", nullptr, milliseconds(500),
     [](ChaosTarget& t, Random&) { Download(t, P::IgnoreGetLog, 0); }},
    {"upload-stall", C::Programming, "an upload's DataEnd never answered", nullptr, milliseconds(500),
     [](ChaosTarget& t, Random&) { t.programming.AddFault({.kind = P::StallUpload}); }},
    {"upload-abort", C::Programming, "an upload aborted by the camera midway", nullptr, milliseconds(300),
     [](ChaosTarget& t, Random& r)
     { t.programming.AddFault({.kind = P::AbortUpload, .afterBytes = Draw(r, 0, 4096)}); }},

    // ---- 2.0: properties
    {"dc-slow-camera", C::DeviceControl,
     "2 ms of work per message with a 64-message input buffer (the camera stops reading while it is full)",
     [](ChaosTarget& t, Random&) { t.deviceControl.SetWorkTime(std::chrono::microseconds(2000)); },
     milliseconds(0), nullptr, true},
    {"dc-push-on-set", C::DeviceControl,
     "a slow camera that pushes the set property's state as soon as a set arrives, then works through it",
     [](ChaosTarget& t, Random&)
     {
         t.deviceControl.SetWorkTime(std::chrono::microseconds(2000));
         t.deviceControl.SetPushStateOnSetArrival(true);
     },
     milliseconds(0), nullptr, true},
    {"dc-undescribed-lists", C::DeviceControl,
     "pushed property lists naming its properties and the same 1000 ids it never describes, one every 2 ms",
     nullptr, milliseconds(2),
     [](ChaosTarget& t, Random& r)
     {
         // Draw yields one of 1001 values, so at pace 1 a list is pushed on 1000 of 1001 ticks,
         // and at pace 0.5 on 500 of 1001 (draws below 500).
         if (Draw(r, 0, 1000) < static_cast<std::uint64_t>(t.pace * 1000))
             t.deviceControl.PushRaw(ListWithUndescribed(t.deviceControl));
     }},
    {"dc-inconsistent-states", C::DeviceControl,
     "states of every property framed soundly but with a value of another size than their type", [](ChaosTarget& t, Random&)
     {
         // The arm marks every property the model has at Start. Properties added later are not in
         // the set.
         std::set<std::uint32_t> ids;
         for (const SimProperty& p : t.deviceControl.Properties())
             ids.insert(p.id);
         t.deviceControl.SetInconsistentStates(ids);
     },
     milliseconds(500),
     [](ChaosTarget& t, Random& r)
     {
         // Pushes the state of one property drawn at random every 500 ms. A model with no
         // properties pushes nothing.
         const auto properties = t.deviceControl.Properties();
         if (!properties.empty())
             t.deviceControl.PushState(properties[Draw(r, 0, properties.size() - 1)].id);
     }},
    {"dc-malformed-pushes", C::DeviceControl, "malformed records pushed, which make the host reopen 2.0",
     nullptr, milliseconds(400),
     [](ChaosTarget& t, Random& r)
     {
         const auto kinds = AllMalformedReplies();
         // Draws uniformly over every kind that AllMalformedReplies returns, one push every 400
         // ms.
         t.deviceControl.PushMalformed(kinds[Draw(r, 0, kinds.size() - 1)]);
     }},
    {"dc-silent", C::DeviceControl, "answers that never come (for a second at a time)", nullptr,
     milliseconds(1000), [](ChaosTarget& t, Random& r) { t.deviceControl.SetSilent(Draw(r, 0, 1) == 0); }},
    {"dc-camera-closes", C::DeviceControl, "the camera closes 2.0 from its side while the link stays up",
     nullptr, milliseconds(700), [](ChaosTarget& t, Random&) { CloseFromCamera(t.camera, {2, 0}); }},

    // ---- 3.0: lists, previews, tiles, metadata
    {"ie-partial-header", C::ImageEnumeration,
     "a reply's first message, then 1 to 15 bytes of the next message header, then nothing", nullptr,
     milliseconds(400),
     [](ChaosTarget& t, Random& r)
     {
         const std::uint8_t types[] = {kIeGetMetadata, kIeGetImageBuffer, kIeGetImageList};
         // One of the three request types, chosen with equal chance, and between 1 and 15 header
         // bytes, both ends included.
         Enumeration(t, {.kind = E::PartialHeader, .requestType = types[Draw(r, 0, 2)],
                         .headerBytes = static_cast<std::size_t>(Draw(r, 1, 15))});
     }},
    {"ie-silence", C::ImageEnumeration, "a request never answered", nullptr, milliseconds(400),
     [](ChaosTarget& t, Random&) { Enumeration(t, {.kind = E::Silence}); }},
    {"ie-first-fragment-only", C::ImageEnumeration, "a reply's first fragment, then nothing", nullptr,
     milliseconds(400), [](ChaosTarget& t, Random&) { Enumeration(t, {.kind = E::FirstFragmentOnly}); }},
    {"ie-partial-reply", C::ImageEnumeration, "a reply cut halfway through its first message", nullptr,
     milliseconds(400), [](ChaosTarget& t, Random&) { Enumeration(t, {.kind = E::PartialReply}); }},
    {"ie-claims-more", C::ImageEnumeration, "a chunk claiming more data than the reply carries", nullptr,
     milliseconds(400),
     [](ChaosTarget& t, Random& r)
     {
         // Claims between 40,000 and 200,000 bytes, always on image-buffer replies.
         Enumeration(t, {.kind = E::ClaimsMore, .requestType = kIeGetImageBuffer,
                         .claimBytes = static_cast<std::uint32_t>(Draw(r, 40000, 200000))});
     }},
    {"ie-huge-data-size", C::ImageEnumeration, "a chunk announcing 0xFFFFFFFF bytes", nullptr,
     milliseconds(400),
     [](ChaosTarget& t, Random&) { Enumeration(t, {.kind = E::HugeDataSize, .requestType = kIeGetImageBuffer}); }},
    {"ie-restarted-fragments", C::ImageEnumeration,
     "replies restarted, preceded by a stray last fragment, or in tiny fragments", nullptr, milliseconds(200),
     [](ChaosTarget& t, Random& r)
     {
         const E kinds[] = {E::RestartedReply, E::LoneContinuation, E::Fragmented, E::OverrunningChunk};
         // Four kinds chosen with equal chance. The same drawn fragment size of 1 to 300 bytes
         // goes with whichever kind is chosen.
         Enumeration(t, {.kind = kinds[Draw(r, 0, 3)], .fragmentBytes = static_cast<std::size_t>(Draw(r, 1, 300))});
     }},
    {"ie-endless-same-id", C::ImageEnumeration,
     "a pushed image list that never ends, naming one image (the camera closes 3.0 so that the host asks again)",
     nullptr, milliseconds(1500),
     [](ChaosTarget& t, Random&)
     {
         // The list length scales with pace: at pace 0.5, endlessBytes is 4,000,000. Arming a new
         // endless reply every 1.5 s keeps one ready for each reopen.
         Enumeration(t, {.kind = E::EndlessReply, .requestType = kIeGetImageList, .fragmentBytes = 4096,
                         .endlessBytes = static_cast<std::uint64_t>(8e6 * t.pace)});
         CloseFromCamera(t.camera, {3, 0});
     }},
    {"ie-endless-distinct-ids", C::ImageEnumeration,
     "a pushed image list that never ends, 600,000 distinct images at 1 MB/s (the camera closes 3.0 so "
     "that the host asks again)",
     nullptr, milliseconds(4000),
     [](ChaosTarget& t, Random& r)
     {
         // Unlike the same-id case, the 14e6-byte length does not scale with pace; only the
         // message rate does, giving 30 a second at pace 0.5. The first image id is drawn from
         // 0x100000 to 0x7FFFFFFF.
         Enumeration(t, {.kind = E::EndlessReply, .requestType = kIeGetImageList, .fragmentBytes = 16384,
                         .endlessBytes = static_cast<std::uint64_t>(14e6),
                         .endlessImageId = static_cast<std::uint32_t>(Draw(r, 0x100000, 0x7FFFFFFF)),
                         .endlessDistinct = true,
                         // 60 messages a second: the host's work on them is
                         // proportional, about 3 us an entry (0.4 cores at 300 a
                         // second, 0.6-0.7 at load 30; 0.54 at 120 a second
                         // beside a whole test suite; no spin); at 60 it stays
                         // near a quarter of a core at load, and the lists still
                         // reach the 3.0 reply limit (2,048 entries a message,
                         // each charged 112 bytes) within 2.5 s.
                         .endlessPerSecond = static_cast<std::uint32_t>(60 * t.pace)});
         CloseFromCamera(t.camera, {3, 0});
     }},
    {"ie-camera-closes", C::ImageEnumeration, "the camera closes 3.0 again and again (the host reopens it)",
     nullptr, milliseconds(300), [](ChaosTarget& t, Random&) { CloseFromCamera(t.camera, {3, 0}); }},

    // ---- 4.1/4.2: images
    {"it-seek-past-unwritten", C::ImageTransfer,
     "a DataSeek forward past bytes never written, and a DataEnd claiming the whole size", nullptr,
     milliseconds(250),
     [](ChaosTarget& t, Random& r) { Image(t, {.kind = I::SeekMidImage, .afterBytes = 0, .seekTo = Draw(r, 1, 4000)}); }},
    {"it-abort-then-larger-begin", C::ImageTransfer,
     "a DataBegin, its DataAbort, then the same id reused at once for a larger transfer written past a seek",
     nullptr, milliseconds(300),
     [](ChaosTarget& t, Random& r)
     {
         // largerMaxSize is fixed at 20,000. Only the seek target, from 1 to 6,000, is drawn.
         Image(t, {.kind = I::AbortThenLargerBegin, .largerMaxSize = 20000, .seekTo = Draw(r, 1, 6000)});
     }},
    {"it-seek-back-resend", C::ImageTransfer, "a DataSeek back to 0 midway and every block again (sound)",
     nullptr, milliseconds(200),
     [](ChaosTarget& t, Random& r) { Image(t, {.kind = I::SeekBackAndResend, .afterBytes = Draw(r, 0, 4000)}); }},
    {"it-end-size-wrong", C::ImageTransfer,
     "a DataEnd claiming one byte fewer, or a block ending past the announced size", nullptr,
     milliseconds(250),
     [](ChaosTarget& t, Random& r)
     {
         // Either kind with equal chance. afterBytes is drawn only for the block-beyond case; the
         // short DataEnd leaves it at its default.
         Image(t, Draw(r, 0, 1) == 0 ? ImageTransferFault{.kind = I::ShortDataEnd}
                                     : ImageTransferFault{.kind = I::BlockBeyondMaxSize, .afterBytes = Draw(r, 0, 3000)});
     }},
    {"it-blocks-both-sub-channels", C::ImageTransfer,
     "DataBegin and DataEnd on either sub-channel, data on one, the DataEnd beside the last block (sound)",
     [](ChaosTarget& t, Random& r)
     { t.camera.ImageTransfer().SpreadOverBothSubChannels(static_cast<std::uint32_t>(Draw(r, 1, 1u << 30))); },
     milliseconds(300), [](ChaosTarget& t, Random&) { Image(t, {.kind = I::EndBesideLastBlock}); }},
    {"it-failed-block-beside-end", C::ImageTransfer,
     "a block cut short on 4.2 while the rest and the DataEnd go on 4.1", nullptr, milliseconds(300),
     [](ChaosTarget& t, Random& r)
     { Image(t, {.kind = I::FailedBlockBesideEnd, .afterBytes = Draw(r, 1, 1000)}); }},
    {"it-second-begin", C::ImageTransfer, "a second DataBegin of the same id, or of another, midway", nullptr,
     milliseconds(300),
     [](ChaosTarget& t, Random& r)
     {
         Image(t, {.kind = Draw(r, 0, 1) == 0 ? I::SecondBeginSameId : I::SecondBeginOtherId,
                   .afterBytes = Draw(r, 0, 4000)});
     }},
    {"it-abort-error-midway", C::ImageTransfer, "the camera's DataAbort or DataError midway", nullptr,
     milliseconds(250),
     [](ChaosTarget& t, Random& r)
     {
         Image(t, {.kind = Draw(r, 0, 1) == 0 ? I::AbortMidImage : I::DataErrorMidImage,
                   .afterBytes = Draw(r, 0, 4000)});
     }},
    {"it-stall-midway", C::ImageTransfer, "half a block, then silence (or a dropped connection)", nullptr,
     milliseconds(1500),
     [](ChaosTarget& t, Random& r)
     {
         // One draw in four (a zero out of 0 to 3) drops the connection; the other three stall.
         Image(t, {.kind = Draw(r, 0, 3) == 0 ? I::DropMidBlock : I::StallMidImage, .afterBytes = Draw(r, 0, 4000)});
     }},
    {"it-blocks-before-ack", C::ImageTransfer, "blocks and DataEnd without waiting for the DataBeginAck (sound)",
     nullptr, milliseconds(300), [](ChaosTarget& t, Random&) { Image(t, {.kind = I::BlocksBeforeAck}); }},
    {"it-unasked-request-replies", C::ImageTransfer, "unasked ImageRequestReply messages, 200 every 10 ms",
     nullptr, milliseconds(10),
     [](ChaosTarget& t, Random& r)
     {
         std::vector<std::uint8_t> batch;
         // Counts down from Paced(t, 200), so at least one reply is sent every tick. All the
         // replies go in one batch, sent in a single call.
         for (std::size_t i = Paced(t, 200); i > 0; --i)
         {
             const auto reply = BuildImageRequestReply(static_cast<std::uint32_t>(Draw(r, 1, 1u << 30)), 1);
             batch.insert(batch.end(), reply.begin(), reply.end());
         }
         // If no connection has 4.1 open, the batch is dropped; the next tick builds a new one.
         SendOnAny(t.camera, {4, 1}, batch);
     }},
    {"it-flood-then-deaf", C::ImageTransfer,
     "a refused DataBegin, then a flood of DataEnds and stray blocks, while the camera stops reading",
     [](ChaosTarget& t, Random& r)
     {
         // 50,000 pairs fill every buffer between the host and a camera
         // that reads nothing many times over; the host's work on them is
         // proportional (100,000 took 0.44 cores over a scenario on an idle
         // machine).
         Image(t, {.kind = I::FloodAfterRefusedBegin, .floodCount = static_cast<std::uint32_t>(50000 * t.pace)});
         // Armed together with the flood: reading on 4.1 stops after 0 to 200 bytes from the host,
         // so the flood and the deaf camera strike in the same scenario.
         DataFaultOn(t, {4, 1}, DataAction::StopReading, Draw(r, 0, 200));
     },
     milliseconds(0), nullptr},

    // ---- 5.1/5.2: live view
    {"lv-seek-past-unwritten", C::LiveView,
     "a DataSeek forward past bytes never written, and a DataEnd claiming the whole frame", nullptr,
     milliseconds(200),
     [](ChaosTarget& t, Random& r) { Frame(t, {.kind = L::SeekMidFrame, .afterBytes = 0, .seekTo = Draw(r, 160, 2000)}); }},
    {"lv-broken-frames", C::LiveView,
     "frames aborted, cut short, of a wrong size or with a broken LVIM header", nullptr, milliseconds(150),
     [](ChaosTarget& t, Random& r)
     {
         // Six kinds chosen with equal chance. The same afterBytes (1 to 3,000) and check value (2
         // to 16) go with whichever kind is chosen.
         const L kinds[] = {L::AbortMidFrame, L::ShortDataEnd, L::BlockBeyondMaxSize, L::MalformedLvim,
                            L::ZeroSizeFrame, L::FailedBlockBesideEnd};
         Frame(t, {.kind = kinds[Draw(r, 0, 5)], .afterBytes = Draw(r, 1, 3000),
                   .check = static_cast<int>(Draw(r, 2, 16))});
     }},
    {"lv-huge-frame", C::LiveView, "a DataBegin announcing more than the frame limit", nullptr,
     milliseconds(400),
     [](ChaosTarget& t, Random&) { Frame(t, {.kind = L::MaxDataSize, .maxDataSize = 0xFFC00001ull}); }},
    {"lv-both-sub-channels", C::LiveView,
     "DataBegin and DataEnd on either sub-channel, the DataEnd beside the last block (sound)",
     [](ChaosTarget& t, Random& r)
     { t.camera.LiveView().SpreadOverBothSubChannels(static_cast<std::uint32_t>(Draw(r, 1, 1u << 30))); },
     milliseconds(300), [](ChaosTarget& t, Random&) { Frame(t, {.kind = L::EndBesideLastBlock}); }},
    {"lv-stall-midway", C::LiveView, "half a block of a frame, then silence (or a dropped connection)", nullptr,
     milliseconds(1500),
     [](ChaosTarget& t, Random& r)
     {
         Frame(t, {.kind = Draw(r, 0, 3) == 0 ? L::DropMidFrame : L::StallMidFrame, .afterBytes = Draw(r, 0, 3000)});
     }},

    // ---- the link: framing and timing (the first four strike once, on the next data from the host on a
    // channel drawn for the scenario)
    {"link-partial-header", C::Link, "7 bytes of a packet header on a channel, then silence",
     [](ChaosTarget& t, Random& r)
     { DataFaultOn(t, AnyMessageChannel(r), DataAction::StallMidHeader, Draw(r, 0, 400)); },
     milliseconds(0), nullptr},
    {"link-stall-mid-packet", C::Link, "a packet header and part of its payload, then silence",
     [](ChaosTarget& t, Random& r)
     { DataFaultOn(t, AnyMessageChannel(r), DataAction::StallMidPacket, Draw(r, 0, 400)); },
     milliseconds(0), nullptr},
    {"link-stops-reading", C::Link, "the camera stops reading a connection for good while it keeps sending",
     [](ChaosTarget& t, Random& r) { DataFaultOn(t, AnyMessageChannel(r), DataAction::StopReading, Draw(r, 0, 400)); },
     milliseconds(0), nullptr},
    {"link-drop-mid-packet", C::Link, "part of a packet, then an orderly close or a reset",
     [](ChaosTarget& t, Random& r)
     {
         // An orderly close and a reset are equally likely, each after 0 to 400 bytes.
         DataFaultOn(t, AnyMessageChannel(r), Draw(r, 0, 1) == 0 ? DataAction::DropMidPacket : DataAction::ResetMidPacket,
                     Draw(r, 0, 400));
     },
     milliseconds(0), nullptr},
    {"link-camera-closes-channels", C::Link,
     "CloseRequests from the camera on one channel after another while the link stays up", nullptr,
     milliseconds(500), [](ChaosTarget& t, Random& r) { CloseFromCamera(t.camera, AnyMessageChannel(r)); }},
    {"link-malformed-headers", C::Link, "packets with a malformed header", nullptr, milliseconds(800),
     [](ChaosTarget& t, Random& r)
     {
         // Picks a live connection uniformly and one of the first three MalformedHeader values.
         // With no connection, the tick does nothing.
         const auto connections = t.camera.Connections();
         if (!connections.empty())
             t.camera.SendMalformedHeader(connections[Draw(r, 0, connections.size() - 1)],
                                          static_cast<MalformedHeader>(Draw(r, 0, 2)), AnyMessageChannel(r));
     }},
};

} // namespace

const char* ChaosChannelName(ChaosChannel channel)
{
    // A value outside the enumerators falls through the switch to "?".
    switch (channel)
    {
    case ChaosChannel::Programming:
        return "1.0";
    case ChaosChannel::DeviceControl:
        return "2.0";
    case ChaosChannel::ImageEnumeration:
        return "3.0";
    case ChaosChannel::ImageTransfer:
        return "4.x";
    case ChaosChannel::LiveView:
        return "5.x";
    case ChaosChannel::Link:
        return "link";
    }
    return "?";
}

const std::vector<ChaosFault>& ChaosCatalogue()
{
    return kCatalogue;
}

const ChaosFault* FindChaosFault(const std::string& name)
{
    // A linear search by exact name. It returns a pointer into kCatalogue, so the pointer stays
    // valid for the whole program.
    for (const ChaosFault& fault : kCatalogue)
    {
        if (name == fault.name)
            return &fault;
    }
    return nullptr;
}

ChaosScenario::ChaosScenario(std::uint64_t seed, ChaosTarget target)
    : m_shared(std::make_shared<Shared>(target, seed))
{
    // One to three faults, each of another channel.
    Random& random = m_shared->random;
    // A draw of 0 to 3 divides to 0, 4 to 7 to 1, and 8 or 9 to 2, so a draw of 6 gives two
    // faults.
    const std::size_t count = 1 + static_cast<std::size_t>(Draw(random, 0, 9) / 4); // 1: 40%, 2: 40%, 3: 20%
    std::set<ChaosChannel> channels;
    // Draws are rejected until `count` faults of distinct areas are found. Because the areas
    // differ, the same fault is never chosen twice.
    while (m_shared->faults.size() < count)
    {
        const ChaosFault& fault = kCatalogue[Draw(random, 0, kCatalogue.size() - 1)];
        // insert(...).second is false for an area already taken, and such a fault is skipped.
        if (channels.insert(fault.channel).second)
            m_shared->faults.push_back(&fault);
    }
}

ChaosScenario::ChaosScenario(std::uint64_t seed, ChaosTarget target, const std::vector<std::string>& names)
    : m_shared(std::make_shared<Shared>(target, seed))
{
    // Faults run in the order named. Repeats and several faults of one area are accepted as they
    // stand, and the first unknown name throws before any fault is armed.
    for (const std::string& name : names)
    {
        const ChaosFault* fault = FindChaosFault(name);
        if (fault == nullptr)
            throw std::invalid_argument("no chaos fault named \"" + name + "\"");
        m_shared->faults.push_back(fault);
    }
}

ChaosScenario::~ChaosScenario()
{
    Stop();
}

std::string ChaosScenario::Describe() const
{
    std::ostringstream text;
    const auto& faults = m_shared->faults;
    // Each fault is written as "name (area: description)", with ", " between faults.
    for (const ChaosFault* fault : faults)
        text << (fault == faults.front() ? "" : ", ") << fault->name << " (" << ChaosChannelName(fault->channel)
             << ": " << fault->what << ")";
    return text.str();
}

std::string ChaosScenario::Names() const
{
    std::string names;
    // Names are joined with bare commas and no spaces, e.g. "download-abort,dc-silent".
    for (const ChaosFault* fault : m_shared->faults)
        names += (names.empty() ? "" : ",") + std::string(fault->name);
    return names;
}

void ChaosScenario::Prepare()
{
    // Runs only the arms flagged armBeforeOpen, such as the device-control work time, which must
    // be in place before the host opens the channel. Start skips these, so each arm runs once.
    for (const ChaosFault* fault : m_shared->faults)
    {
        if (fault->arm != nullptr && fault->armBeforeOpen)
            fault->arm(m_shared->target, m_shared->random);
    }
}

void ChaosScenario::Start()
{
    // The remaining arms run before the thread starts, so every arm is in place before any act
    // runs, and the random engine is never used from two threads at once.
    for (const ChaosFault* fault : m_shared->faults)
    {
        if (fault->arm != nullptr && !fault->armBeforeOpen)
            fault->arm(m_shared->target, m_shared->random);
    }
    // The thread holds its own copy of the shared state, so a detached thread can still use it
    // after this scenario is destroyed.
    m_thread = std::thread([shared = m_shared] { Run(shared); });
}

void ChaosScenario::Stop()
{
    // stop is set under the mutex, so Run cannot miss it between its check and its wait.
    std::unique_lock lock(m_shared->mutex);
    m_shared->stop = true;
    m_shared->changed.notify_all();
    // Never started, or already stopped: there is no thread to wait for.
    if (!m_thread.joinable())
        return;
    // An action may be blocked on a host that reads nothing (a flood whose
    // send queue is full): it ends with the camera, not here.
    if (m_shared->changed.wait_for(lock, std::chrono::seconds(1), [this] { return m_shared->ended; }))
    {
        // The thread has set `ended` and is leaving Run, so the join returns promptly. The lock is
        // dropped first because Run's exit path needs no lock.
        lock.unlock();
        m_thread.join();
    }
    else
    {
        // Run did not end within one second, most likely blocked in an act. The thread is detached
        // and finishes once that act returns, using its own reference to Shared.
        m_thread.detach();
    }
}

void ChaosScenario::Run(const std::shared_ptr<Shared>& shared)
{
    NameSimThread("sim chaos");
    using Clock = std::chrono::steady_clock;
    // Every due time starts at now, so each periodic act runs on the first pass.
    std::vector<Clock::time_point> due(shared->faults.size(), Clock::now());
    std::unique_lock lock(shared->mutex);
    while (!shared->stop)
    {
        // The wait never runs longer than one second, even when no act is due sooner or when no
        // fault has an act.
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (std::size_t i = 0; i < shared->faults.size(); ++i)
        {
            const ChaosFault& fault = *shared->faults[i];
            // Arm-only faults and faults with a zero period are skipped and never shorten the
            // wait.
            if (fault.act == nullptr || fault.period.count() == 0)
                continue;
            if (Clock::now() >= due[i])
            {
                // The mutex is released while the act runs, because an act may block on a full
                // send queue, and Stop must still be able to set stop and wait.
                lock.unlock();
                fault.act(shared->target, shared->random);
                lock.lock();
                // The period counts from the end of the act. An act of 300 ms with a period of 500
                // ms therefore starts about every 800 ms.
                due[i] = Clock::now() + fault.period;
            }
            next = std::min(next, due[i]);
        }
        // Sleeps until the earliest due time, but Stop's notify ends the wait early.
        shared->changed.wait_until(lock, next, [&] { return shared->stop; });
    }
    // Set under the mutex and announced, so that Stop's timed wait sees it and joins instead of
    // detaching.
    shared->ended = true;
    shared->changed.notify_all();
}

} // namespace Q7::Sim
