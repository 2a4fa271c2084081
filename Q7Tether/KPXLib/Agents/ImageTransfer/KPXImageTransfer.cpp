/*
 * Runs the image-transfer agent of channel 4 as a cycle between its threads. The control thread
 * opens both sub-channels, tells the camera the host's wishes and serves transfers until a stop or
 * a reset, then closes and opens again. The send thread and both readers park until the open
 * events let them run, and leave their loops when `m_channelsReset` is set. CloseChannels clears
 * the open events before setting the reset, and OpenChannels lowers the reset only after the
 * transfer status and send queue are cleared. The deliver thread serves the machine's events and
 * hands each finished image to the receiver.
 */
#include "Agents/ImageTransfer/KPXImageTransfer.h"

#include <array>
#include <cstdint>
#include <exception>
#include <utility>

#include "Agents/ImageTransfer/KPXImageTransferMessages.h"
#include "Agents/Programming/KPXProgrammingTransfer.h"
#include "Channel/KPXMessageReader.h"
#include "Q7UniversalAssert.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"
#include "Wire/KPXDataTransfer.h"

namespace Q7::KPX
{
namespace
{

using namespace ImageTransfer;
using Platform::ScopedLock;
using Universal::LogErrorText;
using Universal::LogInfo;
using Universal::ModuleError;
using Universal::StdExceptionError;
using Universal::UniversalError;

// A close: the most it waits for the send thread's message in flight.
constexpr std::uint32_t kCloseFlushWaitMs = 1000;
// Prefix of the agent's log texts, used by the pool and by the flush and send of the queue.
const wchar_t* const kLogPrefix = L"KPX ch4 ";
// The error of a sub-channel that does not open.
constexpr std::uint32_t kError_SubChannelNotOpen = 0x15E0019;

} // namespace

// ---------------------------------------------------------------------------
// Construction.

ImageTransferAgent::ImageTransferAgent(std::shared_ptr<IAllocator<unsigned char>> allocator,
                                       ChannelTransport& firstTransport, ChannelTransport& secondTransport,
                                       const ChannelTimings& channelTimings,
                                       const ImageTransferTimings& timings)
    : TwoSubChannelAgent(4, 1, 2, firstTransport, secondTransport, channelTimings), m_timings(timings),
      m_pool(allocator ? std::move(allocator) : std::make_shared<Allocator>(), kPoolBuffers,
             kPoolAllocMultiple, kLogPrefix),
      m_machine(*this, m_pool, m_deliveryQueue, *this, ImageTransferVariant::kImageTransfer, timings.transfer)
{
    // The channels start closed, so the reset event starts set, like after any close.
    m_channelsReset.Set();
    // Message protocol 1.0 is declared on both sub-channels before either channel starts.
    GetFirstChannel().AddClientMajorVersion({1, 0});
    GetSecondChannel().AddClientMajorVersion({1, 0});
    GetFirstChannel().Start();
    GetSecondChannel().Start();
}

ImageTransferAgent::~ImageTransferAgent()
{
    // Only a UniversalError is caught here, reported, and kept from leaving the destructor.
    try
    {
        StopThreads();
    }
    catch (const UniversalError& error)
    {
        Q7_REPORT_INTERNAL_ERROR(error, nullptr);
    }
}

// The callback belongs to the machine's transfer provider and runs on "KPX ch4 dlvr".
void ImageTransferAgent::SetProgressCallback(const ProgressFunction& callback)
{
    m_machine.GetTransferProvider().SetProgressCallback(callback);
}

// ---------------------------------------------------------------------------
// Open and StopThreads.

void ImageTransferAgent::Open()
{
    // The lambda starts the threads and waits for the open; anything it raises leaves Open.
    OpenThreads(L"KPX ch4 sub-channel 4.1 did not open.",
                [this]
                {
                    // Reset before the control thread starts, so the wait below sees only this
                    // run's telling of the wishes.
                    m_machine.GetWishesToldEvent().Reset();
                    m_ctrlThread.Start(Platform::ThreadFunctor(this, &ImageTransferAgent::ControlThread),
                                       nullptr, Platform::kInfinite);
                    m_sendThread.Start(Platform::ThreadFunctor(this, &ImageTransferAgent::SendThread),
                                       nullptr, Platform::kInfinite);
                    // The void* parameter carries the sub-channel number (1 or 2); ReceiveThread
                    // turns it back into an integer.
                    m_rcv1Thread.Start(Platform::ThreadFunctor(this, &ImageTransferAgent::ReceiveThread),
                                       reinterpret_cast<void*>(std::uintptr_t{1}), Platform::kInfinite);
                    m_rcv2Thread.Start(Platform::ThreadFunctor(this, &ImageTransferAgent::ReceiveThread),
                                       reinterpret_cast<void*>(std::uintptr_t{2}), Platform::kInfinite);
                    // A close meanwhile ends these waits (it waits for this call).
                    const WaitObjectList stop = StopRequestObjects();
                    // 4.2 is waited for only once 4.1 is open, and each wait may take the full
                    // subChannelOpenWaitMs (1000 ms by default, so up to 2000 ms in all).
                    if (!GetFirstChannel().WaitForOpen(m_timings.subChannelOpenWaitMs, &stop) ||
                        !GetSecondChannel().WaitForOpen(m_timings.subChannelOpenWaitMs, &stop))
                        Universal::ThrowModuleError(
                            ModuleError(kError_SubChannelNotOpen,
                                        L"KPX ch4 One of the ImageTransfer sub-channels could not open!"));
                    // The control thread tells the camera the wishes it holds right after
                    // the open; a switch the caller makes next must go out behind them
                    // (else the status that answers them would pass for the switch's).
                    WaitUnlessStopping(m_machine.GetWishesToldEvent(), m_timings.subChannelOpenWaitMs);
                    // The notify and deliver threads start last: only after both sub-channels
                    // opened and the wishes were told, never when the open raised.
                    m_ntfyThread.Start(Platform::ThreadFunctor(this, &ImageTransferAgent::NotifyThread),
                                       nullptr, Platform::kInfinite);
                    m_dlvrThread.Start(Platform::ThreadFunctor(this, &ImageTransferAgent::DeliverThread),
                                       nullptr, Platform::kInfinite);
                });
}

// The base's close hook; it forwards to CloseChannels.
void ImageTransferAgent::ShutDownChannels(bool stopPeers)
{
    CloseChannels(stopPeers);
}

// Retired transfer tasks are dropped only once no thread of the agent runs.
void ImageTransferAgent::AfterThreadsStopped()
{
    m_machine.DropRetiredTasks();
}

// ---------------------------------------------------------------------------
// The channel cycle.

void ImageTransferAgent::CloseChannels(bool stopPeers)
{
    // The thread bodies pass true when their loop ended for good; the cycle's own closes pass
    // false.
    if (stopPeers)
        StopPeers();
    // The open events are cleared before the reset is set, so a parked thread cannot pass its open
    // wait during the close.
    m_channelsOpen.Reset();
    m_firstOpen.Reset();
    // The readers and the writer let go first: what the camera still sends
    // waits in the sub-channels' own buffers, and nothing is written once a
    // CloseRequest went out.
    m_channelsReset.Set();
    // An image delivered here must be acknowledged to the camera too, before
    // 4.2 closes: none completes from now on, and the acknowledgements of
    // those that did go out; the other commands are dropped. The thread that
    // takes them writes them before it closes, ahead of any other closer.
    m_machine.HoldCompletions();
    // The close's error is captured so that ResetTransferStatus still runs; it is raised again
    // afterwards. The flush writes what the send queue holds on 4.1 within the close deadline of
    // kCloseFlushWaitMs.
    const std::exception_ptr closeError = CloseSubChannels(
        [this]
        {
            FlushForClose(m_sendQueue, GetFirstChannel(),
                          GetFirstChannel().WithinCloseDeadline(kCloseFlushWaitMs), kLogPrefix);
        });
    ResetTransferStatus();
    if (closeError)
        std::rethrow_exception(closeError);
}

void ImageTransferAgent::ResetTransferStatus()
{
    m_machine.ResetTransferStatus();
    // Nothing queued in one cycle is written in the next.
    m_sendQueue.Clear();
}

bool ImageTransferAgent::OpenChannels(Platform::Thread_Posix& thread)
{
    try
    {
        // Starts from the closed state, whatever the last cycle left.
        CloseChannels(false);
        // When the peers do not park (a stop), the cycle closes again and reports failure.
        if (!WaitForPeersParked(thread))
        {
            CloseChannels(false);
            return false;
        }
        // Every peer waits for the open: nothing of the last cycle is left.
        ResetTransferStatus();
        // Lowering the reset lets the readers and the writer start their loops once the open
        // events are set.
        m_channelsReset.Reset();
        // The callback sets `m_firstOpen` as soon as 4.1 is open, so reader 1 runs while 4.2 still
        // opens.
        if (!GetFirstChannel().IsPipeConnected() || !GetSecondChannel().IsPipeConnected() ||
            OpenSubChannels(thread, [this] { m_firstOpen.Set(); }) != SubChannelsOpen::kOpened)
        {
            // 4.1's reader started at once: the camera may talk on 4.1 (its
            // status) while 4.2 opens.
            CloseChannels(false);
            return false;
        }
        // The send thread and reader 2 wait for this event.
        m_channelsOpen.Set();
        return true;
    }
    catch (...)
    {
        // The close's own UniversalError is swallowed so that the open's exception is the one that
        // leaves.
        try
        {
            CloseChannels(false);
        }
        catch (const UniversalError&)
        {
            // The open's error is the one to report.
        }
        throw;
    }
}

// ---------------------------------------------------------------------------
// Threads.

void ImageTransferAgent::ControlThread(Platform::Thread_Posix& thread, void*)
{
    thread.GetReadyEvent().Set();
    // The close that also stops the peers runs only when DispatchedError answers true for the
    // loop.
    if (DispatchedError(*this, [&] { ControlLoop(thread); }))
        DispatchedError(*this, [&] { CloseChannels(true); });
}

void ImageTransferAgent::ControlLoop(Platform::Thread_Posix& thread)
{
    // ServeTransfers returns once the thread is asked to stop or a close sets the reset.
    const WaitObjectList stopObjects{&thread.GetStopEvent(), &m_channelsReset};
    while (!thread.IsStopRequested())
    {
        // Open failed or the peers did not park: the channels close with their peers and the
        // thread ends.
        if (!OpenChannels(thread))
        {
            CloseChannels(true);
            return;
        }
        // The camera learns the host's wishes again after every open.
        DispatchedError(*this,
                        [&]
                        {
                            // Both messages come from the wishes held now, queued as a pair:
                            // EnableTransfer, then SetHostStorageSize.
                            m_machine.WithWishes(
                                [&](bool enabled, std::uint32_t megabytes)
                                {
                                    Queue(MakeEnableTransferMessage(GetFirstVersion(), enabled),
                                          L"EnableTransfer (%u)", enabled ? 1U : 0U);
                                    Queue(MakeSetHostStorageSizeMessage(GetFirstVersion(), megabytes),
                                          L"SetHostStorageSize (%u MB)", megabytes);
                                });
                            // Errors raised here are dispatched inside this lambda, so the close
                            // below always follows.
                            m_machine.ServeTransfers(stopObjects);
                        });
        // Each served cycle ends in a close, and the loop opens again.
        CloseChannels(false);
    }
}

void ImageTransferAgent::SendThread(Platform::Thread_Posix& thread, void*)
{
    thread.GetReadyEvent().Set();
    DispatchedError(*this, [&] { SendLoop(thread); });
    DispatchedError(*this, [&] { CloseChannels(true); });
}

void ImageTransferAgent::SendLoop(Platform::Thread_Posix& thread)
{
    const WaitObjectList waitList{&thread.GetStopEvent(), &m_channelsReset};
    while (!thread.IsStopRequested())
    {
        // WaitForChannelsOpen answers false only when the thread is to stop.
        if (!WaitForChannelsOpen(m_sendParked, m_channelsOpen, thread))
            return;
        // SendNext writes on 4.1 until the stop or the reset in `waitList` ends its wait.
        DispatchedError(*this, [&] { SendNext(m_sendQueue, GetFirstChannel(), waitList, kLogPrefix); });
        // A failed write closes both sub-channels; the control thread opens them again.
        CloseChannels(false);
    }
}

void ImageTransferAgent::ReceiveThread(Platform::Thread_Posix& thread, void* parameter)
{
    // 1 reads 4.1 and 2 reads 4.2 (see Open).
    const auto subChannel = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(parameter));
    Q7_ASSERT((subChannel == 1) || (subChannel == 2));
    thread.GetReadyEvent().Set();
    DispatchedError(*this, [&] { ReceiveLoop(thread, subChannel); });
    DispatchedError(*this, [&] { CloseChannels(true); });
}

void ImageTransferAgent::ReceiveLoop(Platform::Thread_Posix& thread, std::uint32_t subChannel)
{
    Channel& channel = subChannel == 1 ? GetFirstChannel() : GetSecondChannel();
    Platform::EventCondition_Posix& parked = subChannel == 1 ? m_rcv1Parked : m_rcv2Parked;
    const WaitObjectList waitList{&thread.GetStopEvent(), &m_channelsReset};
    while (!thread.IsStopRequested())
    {
        // Reader 1 needs only 4.1 open; reader 2 waits until both are.
        if (!WaitForChannelsOpen(parked, subChannel == 1 ? m_firstOpen : m_channelsOpen, thread))
            return;
        // A failed read or handler, an error or a reset: both sub-channels
        // close and the control thread opens them again, paced after errors.
        RunPacedCycle(m_reopenPacer, *this, thread, thread,
                        [&]
                        {
                            // Reads messages until a stop or a close; the outer loop then parks
                            // again.
                            while (!thread.IsStopRequested() && !m_channelsReset.IsSet())
                            {
                                std::array<std::uint8_t, kCommonMessageHeaderSize> bytes{};
                                // A message may take any time to begin, but its header must then
                                // be whole within messageReadTimeoutMs; any result but kRead ends
                                // the cycle.
                                if (ReadHeaderBytes(channel, waitList, bytes, Platform::kInfinite,
                                                    m_timings.messageReadTimeoutMs) != HeaderWait::kRead)
                                    return;
                                const CommonMessageHeader header = *DecodeMessageHeader(bytes);
                                // The header's own size and the message size are checked against
                                // their minimums, with these texts for the errors.
                                CheckMessageHeader(header, L"KPX ch4 message header size too small.",
                                                   L"KPX ch4 message size too small.");
                                // The source bounds each read of the body by the read time-out and
                                // kPieceSize.
                                TimedChannelSource source(channel, waitList, m_timings.messageReadTimeoutMs,
                                                          ImageTransferMachine::kPieceSize);
                                // False from the machine means the stream is out of step: the
                                // cycle closes.
                                if (!m_machine.HandleMessage(header, source))
                                    return;
                            }
                        },
                        [&] { CloseChannels(false); }, true);
    }
}

void ImageTransferAgent::NotifyThread(Platform::Thread_Posix& thread, void*)
{
    thread.GetReadyEvent().Set();
    DispatchedError(
        *this,
        [&]
        {
            for (;;)
            {
                std::uint32_t index = Platform::kNoSignalledIndex;
                // Index 0 is the stop event; 1 means the machine's status changed.
                Platform::WaitForAnyOf(&index, 2, &thread.GetStopEvent(), &m_machine.GetStatusChangedEvent());
                if (index == 0)
                    return;
                // Reset before the status is read, so a change during the read sets the event
                // again and is not lost.
                m_machine.GetStatusChangedEvent().Reset();
                TransferStatus status;
                // This call also queues GetStatus.
                GetTransferStatus(status);
                // The receiver runs under its lock, so SetNotifyReceiver waits while it runs.
                ScopedLock lock(m_notifyReceiverLock);
                if (m_notifyReceiver.IsNull())
                    continue;
                // The receiver's errors are logged and do not end this thread.
                Universal::CallAndLogErrors(L"KPX ch4 notify receiver", [&]
                                            { m_notifyReceiver(kNotify_TransferStatusChanged, &status); });
            }
        });
}

void ImageTransferAgent::DeliverThread(Platform::Thread_Posix& thread, void*)
{
    thread.GetReadyEvent().Set();
    DispatchedError(*this,
                    [&]
                    {
                        // A transfer's begin goes first: served after its blocks
                        // or its delivery (a fast transfer, a busy thread), it
                        // would start a task already part-way or done.
                        Platform::BaseWaitObject* const objects[] = {
                            &m_machine.GetBeginEvent(), &m_deliveryQueue.GetEvent(),
                            &m_machine.GetBlockReadEvent(), &m_machine.GetDoneEvent(),
                            &thread.GetStopEvent()};
                        const WaitObjectList stopList{&thread.GetStopEvent()};
                        for (;;)
                        {
                            std::uint32_t index = Platform::kNoSignalledIndex;
                            // Waits on the five objects for any one (waitAll false) with no time
                            // limit.
                            Platform::WaitForObjects(&index, 5, objects, false, Platform::kInfinite);
                            switch (index)
                            {
                            case 0:
                                m_machine.ServeBegin();
                                break;
                            case 1:
                            {
                                // The package takes its buffer from the agent's pool; Pop answers
                                // false when the stop ends its wait.
                                ImageReceivePackage package(m_pool);
                                if (m_deliveryQueue.Pop(package, stopList))
                                    Deliver(package);
                                break;
                            }
                            case 2:
                                m_machine.ServeBlockRead();
                                break;
                            case 3:
                                m_machine.ServeDone();
                                break;
                            // The stop event or no signalled object ends the thread.
                            default:
                                return;
                            }
                        }
                    });
}

void ImageTransferAgent::Deliver(ImageReceivePackage& package)
{
    // An empty image is logged and not handed on, but it is still counted and its buffer released
    // below.
    if (package.buffer.IsEmpty() || package.size == 0)
    {
        LogErrorText(L"KPX ch4 trying to deliver an empty image.");
    }
    else
    {
        LogInfo(L"KPX ch4 delivering image (id=%u, size=%u (%u MB), filename=\"%ls\")", package.imageId,
                package.size, MiBRoundedUp(package.size),
                Universal::FromNarrow(package.fileName.c_str()).c_str());
        // The receiver runs under this lock, so SetImageReceiver cannot swap it mid-call.
        ScopedLock lock(m_imageReceiverLock);
        if (m_imageReceiver)
            Universal::CallAndLogErrors(L"KPX ch4 image receiver", [&] { m_imageReceiver(package); });
        else
            LogErrorText(L"KPX ch4 No image receiver method defined. Image discarded!");
    }
    // Delivered or dropped, the image is no longer pending here.
    m_machine.CountDelivered();
    package.buffer.Release();
}

// ---------------------------------------------------------------------------
// Requests.

void ImageTransferAgent::QueueGetStatus()
{
    // Without the send thread nothing is queued; the status stays the last one known.
    if (m_sendThread.IsRunning())
        Queue(MakeGetStatusMessage(GetFirstVersion()), L"GetStatus");
}

void ImageTransferAgent::SetTransferEnabled(bool enabled)
{
    // The wish is stored even while the send thread is stopped; the control loop tells it after
    // the next open.
    m_machine.SetTransferEnabledWish(enabled,
                                     [&]
                                     {
                                         if (m_sendThread.IsRunning())
                                             Queue(MakeEnableTransferMessage(GetFirstVersion(), enabled),
                                                   L"EnableTransfer (%u)", enabled ? 1U : 0U);
                                     });
}

bool ImageTransferAgent::IsTransferEnabled() const
{
    // False while any of the six threads is stopped, whatever the wish.
    return m_machine.IsTransferEnabledWish() && AreThreadsRunning();
}

void ImageTransferAgent::SetHostStorageSize(std::uint32_t megabytes)
{
    m_machine.SetHostStorageSizeWish(megabytes,
                                     [&]
                                     {
                                         if (m_sendThread.IsRunning())
                                             Queue(
                                                 MakeSetHostStorageSizeMessage(GetFirstVersion(), megabytes),
                                                 L"SetHostStorageSize (%u MB)", megabytes);
                                     });
}

std::uint32_t ImageTransferAgent::GetHostStorageSize()
{
    // Answers at once with the last reported size; the reply to this GetStatus updates it later.
    QueueGetStatus();
    return m_machine.GetCameraStorageSize();
}

std::uint32_t ImageTransferAgent::GetPendingImageCount()
{
    QueueGetStatus();
    return m_machine.GetTransferStatus().pendingCount;
}

void ImageTransferAgent::GetTransferStatus(TransferStatus& status)
{
    QueueGetStatus();
    status = m_machine.GetTransferStatus();
}

bool ImageTransferAgent::RequestImage(std::uint32_t imageId)
{
    try
    {
        if (!m_sendThread.IsRunning())
            return false;
        Queue(MakeRequestImageMessage(GetFirstVersion(), imageId), L"RequestImage (imageId: %u)", imageId);
        // A close meanwhile ends the wait (it waits for this call).
        return m_machine.TakeImageRequestReply(m_timings.requestImageWaitMs, StopRequestObjects());
    }
    catch (const std::exception& exception)
    {
        // A standard exception is raised again as StdExceptionError.
        Q7_THROW_INTERNAL_ERROR(StdExceptionError(exception), nullptr);
    }
}

void ImageTransferAgent::SetImageReceiver(ImageReceiver receiver)
{
    // Refused on the agent's own threads, since StopThreads waits for them.
    RefuseOwnThread(L"SetImageReceiver");
    ScopedLock lock(m_agentLock);
    StopThreads();
    // The receiver lock is taken only after the threads stopped, so no delivery runs during the
    // swap.
    ScopedLock receiverLock(m_imageReceiverLock);
    m_imageReceiver = std::move(receiver);
}

void ImageTransferAgent::SetNotifyReceiver(const NotifyReceiver& receiver)
{
    ScopedLock lock(m_agentLock);
    ScopedLock receiverLock(m_notifyReceiverLock);
    // Passing the member itself would otherwise be cleared by the Reset below.
    if (&receiver == &m_notifyReceiver)
        return;
    // An empty or unbound receiver leaves the member reset, which removes it.
    m_notifyReceiver.Reset();
    if (!receiver.IsNull())
        m_notifyReceiver = receiver;
}

// ---------------------------------------------------------------------------
// ImageTransferReplies: queued on 4.1 while the send thread runs.

void ImageTransferAgent::SendDataBeginAck(std::uint32_t dataId)
{
    // Built with 4.2's negotiated version but queued on the send queue, so it leaves through 4.1.
    Queue(MakeDataBeginAckMessage(GetSecondVersion(), dataId), L"DataBeginAck (id=%u)", dataId);
}

void ImageTransferAgent::SendDataEndAck(std::uint32_t dataId)
{
    // Without the send thread no acknowledgement is queued.
    if (!m_sendThread.IsRunning())
        return;
    auto command = std::make_unique<SendMessageCommand>(MakeDataEndAckMessage(GetSecondVersion(), dataId),
                                                        kSendNoTimeout, L"DataEndAck (id=%u)", dataId);
    // The image is on its way to the receiver: the camera must not keep it.
    command->SetGoesOutBeforeClose();
    // CloseChannels holds completions and flushes the queue, so this command is written before 4.2
    // closes.
    m_sendQueue.Push(std::move(command));
}

void ImageTransferAgent::SendCommonError(std::uint32_t errorId, const CommonMessageHeader& received)
{
    // The error goes out on 4.1 with 4.1's version, naming the received header.
    if (m_sendThread.IsRunning())
        CommonError(m_sendQueue, errorId, received, GetFirstVersion());
}

} // namespace Q7::KPX
