/*
 * Runs the shared machinery of a data agent that works over two sub-channels. It has six named
 * threads. It probes whether the first sub-channel opens before starting them. It closes the
 * sub-channels before stopping and releasing the threads. It also serialises the open and the
 * close of both sub-channels. OpenThreads and StopThreads hold m_agentLock, while OpenSubChannels
 * and CloseSubChannels hold m_cycleLock, so a close never lands between the two opens. The send
 * and receive threads park in WaitForChannelsOpen, and the control thread waits in
 * WaitForPeersParked until all three are parked before it opens. OpenThreads and StopThreads
 * refuse to run on one of the agent's own threads, since such a thread would then wait for itself.
 */
#include "Agents/ImageTransfer/KPXTwoSubChannelAgent.h"

#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"
#include "Wire/KPXDataTransfer.h"

namespace Q7::KPX
{

namespace
{

using Platform::ScopedLock;
using Universal::ModuleError;
using Universal::UniversalError;
using Universal::UniversalString;

// Wait for a stopping thread before each "taking an unexpectedly long time" line.
constexpr std::uint32_t kThreadStopWaitMs = 10000;
// The camera's refusals that the caller must see as they are.
constexpr std::uint32_t kError_ConnectionLimit = 0x15E000F;
// Compared against ModuleError::GetFullCode in OpenThreads. Any other failure of the probe open is
// only logged.
constexpr std::uint32_t kError_Authentication = 0x15E0010;

// Builds a thread name from the channel and a short role: channel 4 with L"rcv1" gives "KPX ch4
// rcv1". The channel is widened to unsigned so the %u gets a matching argument.
UniversalString ThreadName(std::uint8_t channel, const wchar_t* role)
{
    return UniversalString(L"KPX ch%u %ls", static_cast<unsigned>(channel), role);
}

} // namespace

// Each thread name is built from a temporary string. The self-wait text is formatted once here and
// reused by every RefuseOwnThread refusal.
TwoSubChannelAgent::TwoSubChannelAgent(std::uint8_t channel, std::uint8_t firstSubChannel,
                                       std::uint8_t secondSubChannel, ChannelTransport& firstTransport,
                                       ChannelTransport& secondTransport, const ChannelTimings& timings)
    : BaseDataAgent(channel, firstSubChannel, secondSubChannel, firstTransport, secondTransport, timings),
      m_ctrlThread(ThreadName(channel, L"ctrl").c_str()), m_dlvrThread(ThreadName(channel, L"dlvr").c_str()),
      m_ntfyThread(ThreadName(channel, L"ntfy").c_str()), m_sendThread(ThreadName(channel, L"send").c_str()),
      m_rcv1Thread(ThreadName(channel, L"rcv1").c_str()), m_rcv2Thread(ThreadName(channel, L"rcv2").c_str()),
      m_selfWaitText(L"KPX ch%u threads cannot wait for themselves.", static_cast<unsigned>(channel))
{
}

// The dispatcher and both channels get the same callback, so errors raised inside either channel
// reach the same receiver as those the agent dispatches itself.
void TwoSubChannelAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    ErrorDispatcher::SetErrorCallback(callback);
    GetFirstChannel().SetErrorCallback(callback);
    GetSecondChannel().SetErrorCallback(callback);
}

// The same three-way fan-out as the overload above, for a callback given as a std::function.
void TwoSubChannelAgent::SetErrorCallback(const std::function<void(const UniversalError&)>& callback)
{
    ErrorDispatcher::SetErrorCallback(callback);
    GetFirstChannel().SetErrorCallback(callback);
    GetSecondChannel().SetErrorCallback(callback);
}

void TwoSubChannelAgent::ReportTransferError(const UniversalError& error)
{
    DispatchError(error);
}

void TwoSubChannelAgent::SendDataAbort(std::uint32_t dataId)
{
    // Built with the second sub-channel's negotiated version. Queue drops it without an error when
    // the send thread is not running.
    Queue(MakeDataAbortMessage(GetSecondVersion(), dataId), L"DataAbort (id=%u)", dataId);
}

void TwoSubChannelAgent::SendDataError(std::uint32_t dataId, std::uint32_t errorId,
                                       const CommonMessageHeader& received)
{
    // The error id is logged split into its top 8 bits and its low 24 bits: 0x01000005 logs as
    // 1:5.
    Queue(MakeDataErrorMessage(GetFirstVersion(), dataId, errorId, received), L"DataError (error=%u:%u)",
          errorId >> 24, errorId & 0xFFFFFFu);
}

ProtocolVersion TwoSubChannelAgent::GetFirstVersion() const
{
    return m_pFirstChannel->GetNegotiatedVersion();
}

ProtocolVersion TwoSubChannelAgent::GetSecondVersion() const
{
    return m_secondChannel.GetNegotiatedVersion();
}

TwoSubChannelAgent::~TwoSubChannelAgent() = default;

// True only when every one of the six runs. OpenThreads treats a partial start as a failure and
// stops them all.
bool TwoSubChannelAgent::AreThreadsRunning() const
{
    return m_ctrlThread.IsRunning() && m_dlvrThread.IsRunning() && m_ntfyThread.IsRunning() &&
           m_sendThread.IsRunning() && m_rcv1Thread.IsRunning() && m_rcv2Thread.IsRunning();
}

bool TwoSubChannelAgent::IsOwnThread() const
{
    return m_ctrlThread.IsCurrentThread() || m_dlvrThread.IsCurrentThread() ||
           m_ntfyThread.IsCurrentThread() || m_sendThread.IsCurrentThread() ||
           m_rcv1Thread.IsCurrentThread() || m_rcv2Thread.IsCurrentThread();
}

// Throws on the first of the six threads that is the caller, naming the operation and that thread,
// and returns quietly on any other thread. StopThread on the caller's own thread would wait for
// itself forever.
void TwoSubChannelAgent::RefuseOwnThread(const wchar_t* what) const
{
    for (const Platform::Thread_Posix* thread :
         {&m_ctrlThread, &m_dlvrThread, &m_ntfyThread, &m_sendThread, &m_rcv1Thread, &m_rcv2Thread})
    {
        if (thread->IsCurrentThread())
            Universal::ThrowModuleError(ModuleError(Universal::kError_InvalidState, m_selfWaitText.c_str()),
                                        L"%ls called on '%ls'", what, thread->GetName());
    }
}

void TwoSubChannelAgent::OpenThreads(const wchar_t* notOpenedText, const std::function<void()>& startThreads)
{
    RefuseOwnThread(L"Open");
    ScopedLock lock(m_agentLock);
    // Already fully running, so a second Open does nothing.
    if (AreThreadsRunning())
        return;
    try
    {
        // Clears whatever an earlier failed or partial start left, so the threads always start
        // from closed.
        StopThreads();
        // The control thread opens the sub-channels itself; this only finds
        // out whether the camera lets the first one open. A camera that
        // refuses leaves the threads stopped, which the caller sees at once.
        std::int32_t result = kChannelResult_NotConnected;
        try
        {
            result = GetFirstChannel().Open();
        }
        catch (const ModuleError& error)
        {
            // Connection-limit and authentication refusals reach the caller, and the outer catch
            // stops the threads. Every other ModuleError is only logged, and result stays
            // kChannelResult_NotConnected.
            if (error.GetFullCode() == kError_ConnectionLimit || error.GetFullCode() == kError_Authentication)
                throw;
            Universal::LogError(error, notOpenedText);
        }
        // Any result but done, a logged failure included, returns with nothing running and no
        // error.
        if (result != kChannelResult_Done)
            return;
        // The probe's open is undone because the control thread opens both sub-channels itself
        // once it runs.
        GetFirstChannel().Close();

        startThreads();
        // If any of the six did not come up, the rest are stopped rather than left half running.
        if (!AreThreadsRunning())
            StopThreads();
    }
    catch (...)
    {
        // Any exception, from the probe or from startThreads, leaves nothing running before it is
        // rethrown.
        StopThreads();
        throw;
    }
}

void TwoSubChannelAgent::StopThreads(const CloseDeadline* deadline)
{
    // Checked before the deadline is applied and before the lock is taken, so a refused call
    // changes nothing.
    RefuseOwnThread(L"StopThreads");
    if (deadline != nullptr)
    {
        // Applied before m_agentLock is taken. It bounds the sub-channel closes done by
        // ShutDownChannels below.
        GetFirstChannel().SetCloseDeadline(*deadline);
        GetSecondChannel().SetCloseDeadline(*deadline);
    }
    ScopedLock lock(m_agentLock);
    try
    {
        // The sub-channels close before any thread is joined. A failure here does not keep the
        // threads from being stopped.
        ShutDownChannels(true);
    }
    catch (const UniversalError&)
    {
        // Logged by the channel; the threads stop all the same.
    }
    // The delivery and notify threads are signalled now but joined last, after the send, receive
    // and control threads have ended.
    m_dlvrThread.GetStopEvent().Set();
    m_ntfyThread.GetStopEvent().Set();
    StopThread(m_sendThread);
    StopThread(m_rcv1Thread);
    StopThread(m_rcv2Thread);
    StopThread(m_ctrlThread);
    StopThread(m_dlvrThread);
    StopThread(m_ntfyThread);
    // Ended threads are released, so that Open can start them again.
    m_sendThread.Close();
    m_rcv1Thread.Close();
    m_rcv2Thread.Close();
    m_ctrlThread.Close();
    m_dlvrThread.Close();
    m_ntfyThread.Close();
    // Runs with m_agentLock still held and every thread released.
    AfterThreadsStopped();
}

void TwoSubChannelAgent::StopThread(Platform::Thread_Posix& thread)
{
    // Loops until the thread has stopped, logging once per 10 s wait. It never gives up, so a
    // thread that never ends blocks StopThreads for good.
    while (!thread.Stop(kThreadStopWaitMs))
        Universal::LogErrorText(L"Thread '%ls' taking an unexpectedly long time to stop.", thread.GetName());
}

bool TwoSubChannelAgent::WaitForChannelsOpen(Platform::EventCondition_Posix& parked,
                                             Platform::BaseWaitObject& open, Platform::Thread_Posix& thread)
{
    // Marks this thread parked and wakes the control thread's WaitForPeersParked before blocking.
    parked.Set();
    m_peerParked.Set();
    std::uint32_t index = Platform::kNoSignalledIndex;
    // The objects in order are: own stop, control stop, control thread end, open. Only index 3
    // means the open came.
    Platform::WaitForAnyOf(&index, 4, &thread.GetStopEvent(), &m_ctrlThread.GetStopEvent(), &m_ctrlThread,
                           &open);
    // Unparked on every exit, so the control thread never counts this thread as parked while it
    // works in a cycle.
    parked.Reset();
    return index == 3;
}

bool TwoSubChannelAgent::WaitForPeersParked(Platform::Thread_Posix& thread)
{
    for (;;)
    {
        // Reset before the look, so that a peer parking after it wakes the wait.
        m_peerParked.Reset();
        // All three peers must be parked. One still busy with the last cycle holds the open back.
        if (m_sendParked.IsSet() && m_rcv1Parked.IsSet() && m_rcv2Parked.IsSet())
            return true;
        std::uint32_t index = Platform::kNoSignalledIndex;
        // Ends on its own stop (index 0) or on a peer parking (index 1). After a park the loop
        // looks again.
        Platform::WaitForAnyOf(&index, 2, &thread.GetStopEvent(), &m_peerParked);
        if (index == 0)
            return false;
    }
}

TwoSubChannelAgent::SubChannelsOpen
TwoSubChannelAgent::OpenSubChannels(Platform::Thread_Posix& thread, const std::function<void()>& afterFirst)
{
    // m_cycleLock is held across both opens and afterFirst, so CloseSubChannels waits until this
    // returns.
    ScopedLock cycle(m_cycleLock);
    // Checked under the lock, so a stop asked before the lock was taken prevents any open.
    if (thread.IsStopRequested())
        return SubChannelsOpen::kStopped;
    if (GetFirstChannel().Open() != kChannelResult_Done)
        return SubChannelsOpen::kRefused;
    // Runs with the first sub-channel open and the lock still held.
    afterFirst();
    if (thread.IsStopRequested())
        return SubChannelsOpen::kStopped;
    // The camera may have closed the first meanwhile: the second opens only
    // beside it.
    if (!GetFirstChannel().IsOpen() || GetSecondChannel().Open() != kChannelResult_Done)
        return SubChannelsOpen::kRefused;
    return SubChannelsOpen::kOpened;
}

std::exception_ptr TwoSubChannelAgent::CloseSubChannels(const std::function<void()>& beforeClose)
{
    // The same lock as OpenSubChannels, so beforeClose and both closes form one step between
    // cycles.
    ScopedLock cycle(m_cycleLock);
    if (beforeClose)
        beforeClose();
    // The readers have let go: what the camera still sends on either
    // sub-channel must not fill its buffers and hold the other's close reply
    // up where both share a pipe.
    GetFirstChannel().DiscardIncomingData();
    GetSecondChannel().DiscardIncomingData();
    std::exception_ptr closeError;
    // The second closes before the first. Each close is tried even when the other threw, and only
    // the first exception is kept. If both fail, the second sub-channel's error is returned.
    for (Channel* channel : {&GetSecondChannel(), &GetFirstChannel()})
    {
        try
        {
            channel->Close();
        }
        catch (...)
        {
            if (!closeError)
                closeError = std::current_exception();
        }
    }
    // Null when both closed without an exception. The caller decides whether to rethrow.
    return closeError;
}

WaitObjectList TwoSubChannelAgent::StopRequestObjects()
{
    // The control thread's stop event, and the thread itself, whose end counts as a stop.
    return {&m_ctrlThread.GetStopEvent(), &m_ctrlThread};
}

bool TwoSubChannelAgent::WaitUnlessStopping(Platform::BaseWaitObject& object, std::uint32_t ms)
{
    return WaitUnlessAborted(object, StopRequestObjects(), ms);
}

void TwoSubChannelAgent::RequestStop()
{
    StopPeers();
}

void TwoSubChannelAgent::StopPeers()
{
    m_ctrlThread.GetStopEvent().Set();
    m_sendThread.GetStopEvent().Set();
    m_rcv1Thread.GetStopEvent().Set();
    m_rcv2Thread.GetStopEvent().Set();
}

} // namespace Q7::KPX
