// The image-enumeration agent of channel 3.0 against the simulated camera:
// every reply fault ends in a record with its documented status or assembly
// error (or a reopen that refreshes the list and capabilities) and leaves
// every request kind working; gated requests reach the wire one at a time;
// metadata requests ask again for what a reply left; a silent camera leaves
// every wait bounded; a restart after Stop works.

#include "Channel/KPXChannelTransport.h"
#include "DeviceControlE2eSupport.h"
#include "E2eTransport.h"
#include "ImageEnumerationE2eSupport.h"
#include "LogCapture.h"
#include "SimCamera.h"
#include "SimImageEnumerationHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

using namespace E2e;
using Q7::KPX::ImageEnumerationAgent;
using Q7::Sim::ImageEnumerationFault;
using Q7::Sim::ImageEnumerationFaultKind;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kImage = 3;
constexpr std::uint32_t kMessageReadTimeoutMs = 300;

enum class Request
{
    BasicInfo,
    Preview,
    Tile,
    Metadata,
    Capabilities,
};

// A camera with stored images, reached over the suite's transport, with an
// image-enumeration agent on its channel 3.0.
class AgentRig
{
public:
    explicit AgentRig(E2eTransport transport, std::uint32_t imageListWaitMs = 3000,
                      std::uint64_t replyLimit = Ie::kDefaultReplyAllocationLimit,
                      std::uint32_t replyInactivityMs = Ie::kDefaultReplyInactivityMs,
                      std::uint32_t messageReadTimeoutMs = kMessageReadTimeoutMs)
    {
        sim = std::make_unique<Q7::Sim::Camera>(Q7::Sim::CameraDescription::Default());
        sim->SetLogSink({});
        sim->Images().AddGenerated(6);
        sim->Start("127.0.0.1", 0);
        device = OpenSimulatedDevice(transport, *sim);
        channels = std::make_unique<Q7::KPX::ChannelTransport>(*device, Q7::KPX::Transport::kDefaultPipeId);
        EXPECT_EQ(channels->Start(), 0u);
        Q7::KPX::ImageEnumerationTimings timings;
        timings.imageListWaitMs = imageListWaitMs;
        timings.messageReadTimeoutMs = messageReadTimeoutMs;
        timings.replyAllocationLimit = replyLimit;
        timings.replyInactivityMs = replyInactivityMs;
        agent = std::make_unique<ImageEnumerationAgent>(*channels, Q7::KPX::ChannelTimings{}, timings);
        agent->SetClientMajorVersions({1, 1});
        agent->SetNotifyReceiver(records.Receiver());
        agent->SetErrorCallback(errors.Callback());
    }

    ~AgentRig()
    {
        agent.reset();
        channels->Stop();
        channels.reset();
        device->Close();
        device.reset();
        sim->Stop();
    }

    // Starts the agent and waits for the list and the capabilities it asks
    // for on opening.
    void Start()
    {
        agent->Start();
        ASSERT_TRUE(agent->IsRunning());
        ASSERT_TRUE(records.WaitFor(Ie::kImageEnumNotify_ImageListChanged, 1));
        ASSERT_TRUE(records.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady, 1));
    }

    Q7::Sim::ImageEnumerationCounters Counters() const { return sim->ImageEnumeration().Counters(); }

    // Waits until the camera counted `count` requests of `type`.
    bool WaitForRequests(std::uint8_t type, std::size_t count) const
    {
        return sim->ImageEnumeration().WaitUntil([&](const auto& c) { return c.Requests(type) >= count; },
                                                 10s);
    }

    // Returns once every request made before has reached the camera: a
    // GetCapabilities goes out behind them and is answered.
    void Barrier()
    {
        const std::size_t replies = records.Count(Ie::kImageEnumNotify_CapabilitiesReady);
        ASSERT_TRUE(agent->RequestCapabilities());
        ASSERT_TRUE(records.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady, replies + 1));
    }

    std::vector<Ie::ImageListItem> HostList()
    {
        std::vector<Ie::ImageListItem> list;
        agent->WaitForImageList([&](const Ie::ImageList& held) { list.assign(held.begin(), held.end()); });
        return list;
    }

    void ExpectNoViolations() const
    {
        const Q7::Sim::Observations observed = sim->Snapshot();
        EXPECT_TRUE(observed.violations.empty()) << observed.DescribeViolations();
    }

    RecordRecorder records;
    ErrorRecorder errors;
    std::unique_ptr<Q7::Sim::Camera> sim;
    std::unique_ptr<Q7::KPX::Transport::DeviceInterface> device;
    std::unique_ptr<Q7::KPX::ChannelTransport> channels;
    std::unique_ptr<ImageEnumerationAgent> agent;
};

// The record kind a request is answered with.
std::uint32_t KindOf(Request request)
{
    switch (request)
    {
    case Request::BasicInfo:
        return Ie::kImageEnumNotify_BasicImageInfoReady;
    case Request::Preview:
        return Ie::kImageEnumNotify_PreviewReady;
    case Request::Tile:
        return Ie::kImageEnumNotify_TileReady;
    case Request::Metadata:
        return Ie::kImageEnumNotify_MetadataReady;
    case Request::Capabilities:
        return Ie::kImageEnumNotify_CapabilitiesReady;
    }
    return 0;
}

bool Ask(ImageEnumerationAgent& agent, Request request)
{
    switch (request)
    {
    case Request::BasicInfo:
        return agent.RequestBasicImageInfo(kImage);
    case Request::Preview:
        return agent.RequestPreview(PreviewOf(kImage, Ie::kWireFormat_Rgb24));
    case Request::Tile:
        return agent.RequestTile(TileOf(kImage, Ie::kWireFormat_Rgb24, 8, 4, 20, 10));
    case Request::Metadata:
        return agent.RequestMetadata(kImage);
    case Request::Capabilities:
        return agent.RequestCapabilities();
    }
    return false;
}

// The status blocks of the records of a kind from the `from`th on.
std::vector<Ie::AssembleStatus> StatusesOf(const RecordRecorder& records, std::uint32_t kind,
                                           std::size_t from)
{
    std::vector<Ie::AssembleStatus> statuses;
    switch (kind)
    {
    case Ie::kImageEnumNotify_BasicImageInfoReady:
        for (const auto& r : records.Records<Ie::BasicImageInfo>(kind, from))
            statuses.push_back(r.status);
        break;
    case Ie::kImageEnumNotify_PreviewReady:
    case Ie::kImageEnumNotify_TileReady:
        for (const auto& r : records.Records<Ie::ImageBuffer>(kind, from))
            statuses.push_back(r.status);
        break;
    case Ie::kImageEnumNotify_MetadataReady:
        for (const auto& r : records.Records<Ie::MetadataItems>(kind, from))
            statuses.push_back(r.status);
        break;
    case Ie::kImageEnumNotify_CapabilitiesReady:
        for (const auto& r : records.Records<Ie::Capabilities>(kind, from))
            statuses.push_back(r.status);
        break;
    default:
        break;
    }
    return statuses;
}

// What a record's status block must say.
struct Outcome
{
    std::uint32_t status = Ie::kImageEnumStatus_Success;
    std::uint32_t assemblyError = 0;
    bool complete = false;
};

struct FaultCase
{
    const char* name;
    ImageEnumerationFault fault;
    Request request;
    std::vector<Outcome> outcomes; // the first records the faulted request ends in, in order
    bool reopens;                  // the channel is opened again
    std::size_t records = 0;       // all records the faulted request ends in (0: as many as outcomes)
};

ImageEnumerationFault Fault(ImageEnumerationFaultKind kind, std::uint8_t type,
                            std::uint32_t status = Q7::Sim::kIeStatusIsBusy, std::size_t fragmentBytes = 64)
{
    return {kind, type, status, fragmentBytes};
}

constexpr Outcome kComplete{Ie::kImageEnumStatus_Success, 0, true};

const FaultCase kFaultCases[] = {
    {"CameraBusyWithBasicInfo",
     Fault(ImageEnumerationFaultKind::CommonErrorReply, Q7::Sim::kIeBasicImageInfo),
     Request::BasicInfo,
     {{Ie::kImageEnumStatus_IsBusy, 0, false}},
     false},
    {"UnknownMessageErrorForAPreview",
     Fault(ImageEnumerationFaultKind::CommonErrorReply, Q7::Sim::kIeGetImageBuffer, 0x01000001),
     Request::Preview,
     {{0x01000001, 0, false}},
     false},
    {"CameraBusyWithMetadata",
     Fault(ImageEnumerationFaultKind::CommonErrorReply, Q7::Sim::kIeGetMetadata),
     Request::Metadata,
     {{Ie::kImageEnumStatus_IsBusy, 0, false}},
     false},
    {"BasicInfoRestartedMidReply",
     Fault(ImageEnumerationFaultKind::RestartedReply, Q7::Sim::kIeBasicImageInfo),
     Request::BasicInfo,
     {{Ie::kImageEnumStatus_Success, Ie::kAssemblyError_Replaced, false}, kComplete},
     false},
    {"LoneContinuationBeforeATile",
     Fault(ImageEnumerationFaultKind::LoneContinuation, Q7::Sim::kIeGetImageBuffer),
     Request::Tile,
     {kComplete},
     false},
    {"BodyBehindACapabilitiesHeader",
     Fault(ImageEnumerationFaultKind::CapabilitiesWithBody, Q7::Sim::kIeGetCapabilities),
     Request::Capabilities,
     {kComplete},
     false},
    {"ErrorStatusWithABody",
     Fault(ImageEnumerationFaultKind::ErrorStatusWithBody, Q7::Sim::kIeBasicImageInfo,
           Q7::Sim::kIeStatusInvalidImageId),
     Request::BasicInfo,
     {{Ie::kImageEnumStatus_InvalidImageId, 0, false}},
     false},
    {"BasicInfoInManyFragments",
     Fault(ImageEnumerationFaultKind::Fragmented, Q7::Sim::kIeBasicImageInfo, 0, 20),
     Request::BasicInfo,
     {kComplete},
     false},
    {"MetadataInManyFragments",
     Fault(ImageEnumerationFaultKind::Fragmented, Q7::Sim::kIeGetMetadata, 0, 24),
     Request::Metadata,
     {kComplete},
     false,
     6},
    {"TrailingBytesAfterATile",
     Fault(ImageEnumerationFaultKind::TrailingBytes, Q7::Sim::kIeGetImageBuffer),
     Request::Tile,
     {kComplete},
     false},
    {"FourGiBDataSize",
     Fault(ImageEnumerationFaultKind::HugeDataSize, Q7::Sim::kIeGetImageBuffer),
     Request::Preview,
     {{Ie::kImageEnumStatus_Success, Ie::kAssemblyError_Exception, false}},
     false},
    {"BasicInfoStallsMidMessage",
     Fault(ImageEnumerationFaultKind::PartialReply, Q7::Sim::kIeBasicImageInfo),
     Request::BasicInfo,
     {{Ie::kImageEnumStatus_Success, Ie::kAssemblyError_Body, false}},
     true},
    {"CapabilitiesHeaderStalls",
     Fault(ImageEnumerationFaultKind::PartialReply, Q7::Sim::kIeGetCapabilities),
     Request::Capabilities,
     {{0, Ie::kAssemblyError_Header, false}},
     true},
    {"TileChunkOverrunsItsBuffer",
     Fault(ImageEnumerationFaultKind::OverrunningChunk, Q7::Sim::kIeGetImageBuffer),
     Request::Tile,
     {{Ie::kImageEnumStatus_Success, Ie::kAssemblyError_ChunkOffset, false}},
     true},
    {"BasicInfoChunkOverrunsItsRecord",
     Fault(ImageEnumerationFaultKind::OverrunningChunk, Q7::Sim::kIeBasicImageInfo),
     Request::BasicInfo,
     {{Ie::kImageEnumStatus_Success, Ie::kAssemblyError_ChunkOffset, false}},
     true},
    {"ShortChunkHeader",
     Fault(ImageEnumerationFaultKind::ShortChunkHeader, Q7::Sim::kIeGetImageBuffer),
     Request::Preview,
     {{Ie::kImageEnumStatus_Success, Ie::kAssemblyError_ChunkHeader, false}},
     true},
};

class ImageEnumerationFaultE2e : public ::testing::TestWithParam<std::tuple<E2eTransport, FaultCase>>
{
protected:
    TestSupport::LogCapture logs;
};

// Catches: a fault that leaves a request without its record (or with a wrong
// status or assembly error), a gate or pending metadata request left shut
// after a failed reply, a stray or surplus byte that puts the stream out of
// step (the follow-up would fail), and a failure that closes the channel
// without the reopen refreshing the list and the capabilities.
TEST_P(ImageEnumerationFaultE2e, EndsInItsRecordAndEveryRequestStillGoesOut)
{
    const auto& [transport, fault] = GetParam();
    AgentRig rig(transport);
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    const std::uint32_t kind = KindOf(fault.request);
    const bool capabilities = kind == Ie::kImageEnumNotify_CapabilitiesReady;
    // A metadata request ends in one record per round (six pairs of ids).
    const std::size_t roundsPerRequest = fault.request == Request::Metadata ? 6 : 1;
    const std::size_t before = rig.records.Count(kind);
    const std::size_t capabilitiesBefore = rig.records.Count(Ie::kImageEnumNotify_CapabilitiesReady);
    const std::size_t listsBefore = rig.Counters().Requests(Q7::Sim::kIeGetImageList);
    const std::size_t listRecordsBefore = rig.records.Count(Ie::kImageEnumNotify_ImageListChanged);

    rig.sim->ImageEnumeration().AddFault(fault.fault);
    ASSERT_TRUE(Ask(*rig.agent, fault.request));
    const std::size_t ended = fault.records != 0 ? fault.records : fault.outcomes.size();
    ASSERT_TRUE(rig.records.WaitFor(kind, before + ended));
    const auto statuses = StatusesOf(rig.records, kind, before);
    ASSERT_GE(statuses.size(), fault.outcomes.size());
    for (std::size_t i = 0; i < fault.outcomes.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[i].status, fault.outcomes[i].status);
        EXPECT_EQ(statuses[i].assemblyError, fault.outcomes[i].assemblyError);
        EXPECT_EQ(statuses[i].complete, fault.outcomes[i].complete);
    }

    if (fault.reopens)
    {
        // The reopen asks for the list and the capabilities again.
        ASSERT_TRUE(rig.WaitForRequests(Q7::Sim::kIeGetImageList, listsBefore + 1));
        ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_ImageListChanged, listRecordsBefore + 1));
        ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady,
                                        capabilitiesBefore + 1 + (capabilities ? ended : 0)));
        EXPECT_EQ(rig.HostList(), ExpectedItems(rig.sim->Images().Images()));
    }

    // The same request again: the camera answers it whole.
    const std::size_t followUp = rig.records.Count(kind);
    ASSERT_TRUE(Ask(*rig.agent, fault.request));
    ASSERT_TRUE(rig.records.WaitFor(kind, followUp + roundsPerRequest));
    for (const auto& status : StatusesOf(rig.records, kind, followUp))
    {
        EXPECT_EQ(status.status, Ie::kImageEnumStatus_Success);
        EXPECT_EQ(status.assemblyError, 0u);
        EXPECT_TRUE(status.complete);
    }

    // Nothing more arrived than documented (the barrier adds capabilities).
    rig.Barrier();
    EXPECT_EQ(rig.records.Count(kind), followUp + roundsPerRequest + (capabilities ? 1 : 0));
    if (!fault.reopens)
    {
        EXPECT_EQ(rig.Counters().Requests(Q7::Sim::kIeGetImageList), listsBefore);
    }
    rig.ExpectNoViolations();
}

INSTANTIATE_TEST_SUITE_P(Faults, ImageEnumerationFaultE2e,
                         ::testing::Combine(AllTransports(), ::testing::ValuesIn(kFaultCases)),
                         [](const ::testing::TestParamInfo<std::tuple<E2eTransport, FaultCase>>& p)
                         {
                             return std::string(std::get<0>(p.param) == E2eTransport::Tcp ? "Tcp_" : "Usb_") +
                                    std::get<1>(p.param).name;
                         });

class ImageEnumerationE2e : public ::testing::TestWithParam<E2eTransport>
{
protected:
    TestSupport::LogCapture logs;
};

// Catches: a list body that is not a multiple of 24 read as items (or left in
// the stream) instead of failing the reply; the reopen must bring the whole
// list again.
TEST_P(ImageEnumerationE2e, AListBodyNotAMultipleOf24ReopensAndRefreshesTheList)
{
    AgentRig rig(GetParam());
    rig.sim->ImageEnumeration().AddFault(
        Fault(ImageEnumerationFaultKind::ListNotMultipleOf24, Q7::Sim::kIeGetImageList));
    rig.agent->Start();
    ASSERT_TRUE(rig.WaitForRequests(Q7::Sim::kIeGetImageList, 2));
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_ImageListChanged, 2));
    EXPECT_EQ(rig.HostList(), ExpectedItems(rig.sim->Images().Images()));
    rig.ExpectNoViolations();
}

// Catches: a wait on a silent camera that never ends. The list wait is
// bounded and the callback still sees the (empty) list.
TEST_P(ImageEnumerationE2e, ASilentCameraLeavesTheListWaitBounded)
{
    AgentRig rig(GetParam(), 300);
    rig.sim->ImageEnumeration().AddFault(Fault(ImageEnumerationFaultKind::Silence, Q7::Sim::kIeGetImageList));
    rig.agent->Start();
    ASSERT_TRUE(rig.WaitForRequests(Q7::Sim::kIeGetImageList, 1));
    bool called = false;
    const auto start = Clock::now();
    rig.agent->WaitForImageList(
        [&](const Ie::ImageList& list)
        {
            called = true;
            EXPECT_TRUE(list.empty());
        });
    EXPECT_TRUE(called);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(rig.records.Count(Ie::kImageEnumNotify_ImageListChanged), 0u);
}

// Catches: a reply cut by a dropped connection that is never posted (its
// requester would wait for it for ever): the bytes written before the drop
// arrive and the body read fails. Over TCP only: a camera that drops a USB
// pipe leaves the bus, which fails transfers whose bytes are still on their
// way, so whether any of the reply arrives is not up to the test.
TEST(ImageEnumerationTcpE2e, AConnectionDroppedMidReplyEndsTheReplyWithABodyError)
{
    TestSupport::LogCapture logs;
    AgentRig rig(E2eTransport::Tcp);
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    rig.sim->ImageEnumeration().AddFault(
        Fault(ImageEnumerationFaultKind::PartialReply, Q7::Sim::kIeBasicImageInfo));
    // The opening GetImageList (20 bytes) and GetCapabilities (16), then the
    // BasicImageInfo (20): its half reply is written, then the camera drops.
    rig.sim->Faults().AddDataFault(
        {.channel = {3, 0}, .afterBytes = 56, .action = Q7::Sim::DataAction::DropAfterOutput});
    ASSERT_TRUE(rig.agent->RequestBasicImageInfo(kImage));
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_BasicImageInfoReady, 1));
    const auto status = StatusesOf(rig.records, Ie::kImageEnumNotify_BasicImageInfoReady, 0).front();
    EXPECT_EQ(status.assemblyError, Ie::kAssemblyError_Body);
    EXPECT_FALSE(status.complete);
}

// Fault: a reply that never ends grew under its limit without bound: items
// of no data passed the byte count, and a pushed list naming one image again
// and again kept every copy (1.18 GB and 1.49 GB resident from a reply limit
// of 1 MiB). Now the endless metadata reply fails (assembly error 64) once
// what it keeps reaches the limit, and the rest is read away without a
// reopen; the endless pushed list keeps its image once and fails when it goes
// quiet, taking the image with it. (The resident memory of 500 MB of each:
// image_enumeration_memory_bench.)
TEST_P(ImageEnumerationE2e, EndlessRepliesStayWithinTheReplyLimitAndFail)
{
    constexpr std::uint64_t kLimit = 1024 * 1024;
    ImageEnumerationFault fault = Fault(ImageEnumerationFaultKind::EndlessReply, Q7::Sim::kIeGetMetadata,
                                        Q7::Sim::kIeStatusIsBusy, 64 * 1024);
    fault.endlessBytes = 8 * 1024 * 1024;
    fault.endlessImageId = 4242;
    {
        SCOPED_TRACE("metadata items of no data");
        AgentRig rig(GetParam(), 3000, kLimit);
        ASSERT_NO_FATAL_FAILURE(rig.Start());
        rig.sim->ImageEnumeration().AddFault(fault);
        ASSERT_TRUE(rig.agent->RequestMetadata(kImage));
        // Answered behind the whole endless reply (slow under a sanitizer).
        ASSERT_TRUE(rig.agent->RequestCapabilities());
        ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady, 2, 120s));
        ASSERT_EQ(rig.records.Count(Ie::kImageEnumNotify_MetadataReady), 1u);
        const auto record = rig.records.Records<Ie::MetadataItems>(Ie::kImageEnumNotify_MetadataReady)[0];
        EXPECT_EQ(record.status.assemblyError, Ie::kAssemblyError_Exception);
        EXPECT_LE(record.items.size(), kLimit / Ie::kMetadataItemCost);
        EXPECT_EQ(rig.Counters().Requests(Q7::Sim::kIeGetImageList), 1u) << "no reopen";
    }
    {
        SCOPED_TRACE("a pushed list of one image");
        AgentRig rig(GetParam(), 3000, kLimit, 1000);
        // Some 87,000 entries of one image: it is kept once (charged once), so
        // the reply stays below the limit and fails when it goes quiet.
        fault.requestType = Q7::Sim::kIeGetImageList;
        fault.endlessBytes = 2 * 1024 * 1024;
        rig.sim->ImageEnumeration().AddFault(fault);
        rig.agent->Start();
        // The capabilities are answered behind the endless list (slow under a
        // sanitizer: the list is read item by item).
        ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_CapabilitiesReady, 1, 120s));
        ASSERT_TRUE(logs.WaitFor(L"KPX ch3 reply of type 0x81 not ended in time", 1, 30s));
        // The failed push took the image it added with it: nobody was told of it.
        EXPECT_TRUE(rig.HostList().empty());
        EXPECT_EQ(rig.records.Count(Ie::kImageEnumNotify_ImageAdded), 0u);
        EXPECT_EQ(rig.Counters().Requests(Q7::Sim::kIeGetImageList), 1u) << "no reopen";
    }
}

// Fault: the camera sent the first message of a metadata reply, then 1 (or
// 15) bytes of the next message's header, then nothing: the rest of a header
// begun was waited for without limit, so the request never ended (not after
// 15 s with a 1 s inactivity limit) and the reply held what it had reserved.
// Now the reply fails at its inactivity limit (assembly error 32), within the
// limit plus 100 ms of the request, while the header still waits; the header
// itself fails at the message read limit, and the channel opens again and
// serves the next request.
TEST_P(ImageEnumerationE2e, APartialHeaderThenSilenceFailsTheRequestWithinItsLimit)
{
    constexpr std::uint32_t kInactivityMs = 1000;
    for (const std::size_t headerBytes : {std::size_t{1}, std::size_t{15}})
    {
        SCOPED_TRACE(headerBytes);
        AgentRig rig(GetParam(), 3000, Ie::kDefaultReplyAllocationLimit, kInactivityMs, 1500);
        ASSERT_NO_FATAL_FAILURE(rig.Start());
        ImageEnumerationFault fault = Fault(ImageEnumerationFaultKind::PartialHeader, Q7::Sim::kIeGetMetadata);
        fault.headerBytes = headerBytes;
        rig.sim->ImageEnumeration().AddFault(fault);
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(rig.agent->RequestMetadata(kImage));
        ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_MetadataReady, 1));
        const auto took = Clock::now() - start;
        const auto record = rig.records.Records<Ie::MetadataItems>(Ie::kImageEnumNotify_MetadataReady)[0];
        EXPECT_EQ(record.status.assemblyError, Ie::kAssemblyError_Body);
        EXPECT_GE(took, std::chrono::milliseconds(kInactivityMs));
        EXPECT_LT(took, std::chrono::milliseconds(kInactivityMs + 100));
        // The header's limit ends the stream: the channel is opened again
        // (its open asks for the list), and the next request is answered.
        ASSERT_TRUE(rig.WaitForRequests(Q7::Sim::kIeGetImageList, 2));
        ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_ImageListChanged, 2));
        ASSERT_TRUE(rig.agent->RequestMetadata(kImage));
        ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_MetadataReady, 2));
        EXPECT_TRUE(
            rig.records.Records<Ie::MetadataItems>(Ie::kImageEnumNotify_MetadataReady)[1].status.complete);
        EXPECT_TRUE(logs.WaitFor(L"KPX channel 3.0 message header not completed within 1500 ms."));
    }
}

// Catches: a gate that lets a second GetImageBuffer onto the wire while the
// first is unanswered, or loses a held one: three tiles asked at once go out
// one at a time, in order.
TEST_P(ImageEnumerationE2e, ThreeTilesAskedAtOnceReachTheWireOneAtATime)
{
    AgentRig rig(GetParam());
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    rig.sim->ImageEnumeration().HoldImageBufferReplies(true);
    const std::uint32_t xs[] = {0, 10, 20};
    for (const std::uint32_t x : xs)
        ASSERT_TRUE(rig.agent->RequestTile(TileOf(kImage, Ie::kWireFormat_Rgb24, x, 0, 8, 8)));
    for (std::size_t sent = 1; sent <= 3; ++sent)
    {
        SCOPED_TRACE(sent);
        ASSERT_TRUE(rig.WaitForRequests(Q7::Sim::kIeGetImageBuffer, sent));
        // Everything queued before the barrier has reached the camera: no
        // second tile request among it.
        ASSERT_NO_FATAL_FAILURE(rig.Barrier());
        EXPECT_EQ(rig.Counters().Requests(Q7::Sim::kIeGetImageBuffer), sent);
        ASSERT_TRUE(rig.sim->ImageEnumeration().ReleaseHeldReply());
    }
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_TileReady, 3));
    const auto tiles = rig.records.Records<Ie::ImageBuffer>(Ie::kImageEnumNotify_TileReady);
    const auto image = *rig.sim->Images().Find(kImage);
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(tiles[i].tileX, xs[i]);
        EXPECT_EQ(tiles[i].data, image.TileBytes(Q7::Sim::kImageFormatRgb24, xs[i], 0, 8, 8));
    }
    rig.ExpectNoViolations();
}

// Catches: metadata requests that do not ask again for the ids a reply left
// pending, that repeat for ever when a reply removes none (an image without
// item 0x4746), or that leave the request pending afterwards.
TEST_P(ImageEnumerationE2e, MetadataAsksAgainForWhatAReplyLeftAndEndsWhenNoneIsRemoved)
{
    AgentRig rig(GetParam());
    Q7::Sim::SimImage partial = Q7::Sim::ImageStore::MakeImage(50);
    partial.metadata.erase(ImageEnumerationAgent::kMetadataItemA);
    rig.sim->Images().Add({partial});
    ASSERT_NO_FATAL_FAILURE(rig.Start());

    // Both items: each reply removes one of each pair, six rounds in all.
    const auto image = *rig.sim->Images().Find(kImage);
    // (No second call here to show the request is one at a time: on a loaded
    // machine the six rounds may all be over before it comes.)
    ASSERT_TRUE(rig.agent->RequestMetadata(kImage));
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_MetadataReady, 6));
    rig.Barrier();
    EXPECT_EQ(rig.Counters().Requests(Q7::Sim::kIeGetMetadata), 6u);
    for (const auto& record : rig.records.Records<Ie::MetadataItems>(Ie::kImageEnumNotify_MetadataReady))
    {
        ASSERT_EQ(record.items.size(), 2u);
        EXPECT_EQ(record.items[0].itemId, ImageEnumerationAgent::kMetadataItemA);
        EXPECT_EQ(record.items[0].data, image.metadata.at(ImageEnumerationAgent::kMetadataItemA));
        EXPECT_EQ(record.items[1].itemId, ImageEnumerationAgent::kMetadataItemB);
        EXPECT_EQ(record.items[1].data, image.metadata.at(ImageEnumerationAgent::kMetadataItemB));
        EXPECT_TRUE(record.status.complete);
    }

    // Only 0x9000: six rounds remove it, a seventh finds nothing and ends it.
    ASSERT_TRUE(rig.agent->RequestMetadata(50));
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_MetadataReady, 13));
    rig.Barrier();
    EXPECT_EQ(rig.Counters().Requests(Q7::Sim::kIeGetMetadata), 13u);
    EXPECT_TRUE(
        rig.records.Records<Ie::MetadataItems>(Ie::kImageEnumNotify_MetadataReady, 12)[0].items.empty());
    EXPECT_TRUE(rig.agent->RequestMetadata(kImage)); // not left pending
    rig.ExpectNoViolations();
}

// Catches: large items whose data goes on over many messages assembled at the
// wrong place or cut.
TEST_P(ImageEnumerationE2e, LargeMetadataItemsArriveWholeOverManyFragments)
{
    AgentRig rig(GetParam());
    Q7::Sim::SimImage large = Q7::Sim::ImageStore::MakeImage(60);
    for (auto& [id, data] : large.metadata)
    {
        data.resize(200000 + id % 7);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 13 + id);
    }
    rig.sim->Images().Add({large});
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    ASSERT_TRUE(rig.agent->RequestMetadata(60));
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_MetadataReady, 1));
    const auto record = rig.records.Records<Ie::MetadataItems>(Ie::kImageEnumNotify_MetadataReady)[0];
    EXPECT_TRUE(record.status.complete);
    ASSERT_EQ(record.items.size(), 2u);
    EXPECT_EQ(record.items[0].data, large.metadata.at(ImageEnumerationAgent::kMetadataItemA));
    EXPECT_EQ(record.items[1].data, large.metadata.at(ImageEnumerationAgent::kMetadataItemB));
}

// Catches: Stop that leaves its thread objects attached (Start then raises
// 0x65006A) or requests that claim success while stopped.
TEST_P(ImageEnumerationE2e, StartsAgainAfterStop)
{
    AgentRig rig(GetParam());
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    rig.agent->Stop();
    EXPECT_FALSE(rig.agent->IsRunning());
    EXPECT_FALSE(rig.agent->RequestBasicImageInfo(kImage));
    EXPECT_FALSE(rig.agent->RequestTile(TileOf(kImage, Ie::kWireFormat_Jpeg, 0, 0, 4, 4)));
    EXPECT_FALSE(rig.agent->RequestMetadata(kImage));
    EXPECT_FALSE(rig.agent->SetSubscriptions(1, 1, 0));

    rig.agent->Start();
    ASSERT_TRUE(rig.agent->IsRunning());
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_ImageListChanged, 2));
    ASSERT_TRUE(rig.agent->RequestBasicImageInfo(kImage));
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_BasicImageInfoReady, 1));
    EXPECT_TRUE(
        rig.records.Records<Ie::BasicImageInfo>(Ie::kImageEnumNotify_BasicImageInfoReady)[0].status.complete);
    rig.ExpectNoViolations();
}

// A receiver that the test holds: while closed, the agent's notify thread
// waits in it; every record is handed on to `next`.
class HeldReceiver
{
public:
    explicit HeldReceiver(RecordRecorder& next) : m_next(next) {}

    Q7::KPX::ImageEnumerationAgent::NotifyReceiver Receiver()
    {
        return Q7::KPX::ImageEnumerationAgent::NotifyReceiver(this, &HeldReceiver::OnNotify);
    }

    void Close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }

    void Open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = false;
        }
        m_changed.notify_all();
    }

    bool WaitUntilHolding()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_holding; });
    }

private:
    void OnNotify(Ie::ImageEnumNotify kind, Ie::RecordPtr record)
    {
        {
            std::unique_lock lock(m_mutex);
            m_holding = m_closed;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_closed; });
        }
        m_next.Add(kind, std::move(record));
    }

    RecordRecorder& m_next;
    std::mutex m_mutex; // guards the two flags
    std::condition_variable m_changed;
    bool m_closed = false;
    bool m_holding = false;
};

// Catches a notify queue that grows with all a camera pushes while the
// application's receiver is slow, and a list change lost on the way.
TEST_P(ImageEnumerationE2e, ASlowReceiverHoldsABoundedQueueAndLearnsThatTheListChanged)
{
    constexpr std::size_t kPushed = 3 * ImageEnumerationAgent::kMaxQueuedNotifications;
    AgentRig rig(GetParam());
    HeldReceiver held(rig.records);
    rig.agent->SetNotifyReceiver(held.Receiver());
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    const std::size_t listed = rig.HostList().size();
    const std::size_t changesBefore = rig.records.Count(Ie::kImageEnumNotify_ImageListChanged);

    held.Close();
    rig.sim->Images().AddGenerated(1);
    ASSERT_TRUE(held.WaitUntilHolding());
    rig.sim->Images().AddGenerated(kPushed);
    // The agent's own list takes every change while its receiver waits. The
    // receive thread queues what a message brings before it reads the next:
    // once one more image is listed, all the pushes before it are queued.
    const auto listedAtLeast = [&](std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rig.HostList().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return rig.HostList().size() >= count;
    };
    ASSERT_TRUE(listedAtLeast(listed + 1 + kPushed));
    // This last image is listed before it is queued: the receiver may take it
    // while the queue is full (within the one change) or once it has drained.
    const std::uint32_t lastImage = rig.sim->Images().AddGenerated(1).at(0).id;
    ASSERT_TRUE(listedAtLeast(listed + 2 + kPushed));
    held.Open();
    ASSERT_TRUE(rig.records.WaitFor(Ie::kImageEnumNotify_ImageListChanged, changesBefore + 1));
    ASSERT_NO_FATAL_FAILURE(rig.Barrier());

    const std::size_t added = rig.records.Count(Ie::kImageEnumNotify_ImageAdded);
    EXPECT_GT(added, 0u);
    EXPECT_LE(added, ImageEnumerationAgent::kMaxQueuedNotifications + 2);
    // What did not fit is told as a change of the whole list, behind every
    // image that was queued; only the last image may follow it on its own.
    std::size_t addedAfterChange = 0;
    bool changeSeen = false;
    for (std::uint32_t kind : rig.records.Kinds())
    {
        if (kind == Ie::kImageEnumNotify_ImageListChanged)
        {
            changeSeen = true;
            addedAfterChange = 0;
        }
        else if (kind == Ie::kImageEnumNotify_ImageAdded)
        {
            ++addedAfterChange;
        }
    }
    EXPECT_TRUE(changeSeen);
    ASSERT_LE(addedAfterChange, 1u);
    if (addedAfterChange == 1)
    {
        EXPECT_EQ(rig.records.Records<Ie::ImageListItem>(Ie::kImageEnumNotify_ImageAdded).back().imageId, lastImage);
    }
    rig.ExpectNoViolations();
}

// A stop while the send thread stands just before it opens the channel: no
// OpenRequest follows, in any of 200 runs. Catches an open that looks at the
// stop, then opens unordered with the stop's close.
TEST_P(ImageEnumerationE2e, NoOpenRequestFollowsTheBeginningOfAStop)
{
    AgentRig rig(GetParam());
    std::atomic<bool> armed{false};
    std::promise<void> reached;
    rig.agent->SetBeforeOpenHook(
        [&](Q7::Platform::BaseEventCondition& stop)
        {
            if (!armed.exchange(false))
                return;
            reached.set_value();
            // Held until the stop has begun (bounded).
            Q7::Platform::WaitForObject(&stop, 30000);
        });
    const auto opens = [&]
    { return rig.sim->Snapshot().CountPackets(Q7::Sim::PacketType::OpenRequest, Q7::Sim::ChannelId{3, 0}, true); };
    for (int run = 0; run < 200; ++run)
    {
        SCOPED_TRACE(run);
        rig.sim->ClearObservations();
        reached = {};
        std::future<void> atOpen = reached.get_future();
        armed = true;
        // The send thread opens the channel as soon as it runs.
        rig.agent->Start();
        ASSERT_TRUE(rig.agent->IsRunning());
        ASSERT_EQ(atOpen.wait_for(10s), std::future_status::ready);
        const std::size_t before = opens();
        rig.agent->Stop();
        EXPECT_FALSE(rig.agent->IsRunning());
        EXPECT_EQ(opens(), before) << "an OpenRequest after the stop began";
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ImageEnumerationE2e, AllTransports(), TransportName);

} // namespace
