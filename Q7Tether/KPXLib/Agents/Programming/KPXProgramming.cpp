// The programming agent's life cycle, its two threads, the channel handshake
// between them, its message writers and its waits.
#include "Agents/Programming/KPXProgramming.h"

#include <array>
#include <exception>
#include <initializer_list>
#include <memory>

#include "Channel/KPXChannel.h"
#include "Q7UniversalAssert.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"
#include "Wire/KPXDataTransfer.h"

namespace Q7::KPX
{
namespace
{

using Universal::ModuleError;
using Universal::StdExceptionError;
using Universal::UniversalError;

// Passed to SendNext as the prefix of the send loop's log lines.
constexpr const wchar_t* kLogPrefix = L"KPX ch1 ";
// The time a stopping thread gets before the warning, again and again.
constexpr std::uint32_t kThreadStopWaitMs = 10000;

// Results of WaitForFirst besides the index of the object that ended the wait.
constexpr std::uint32_t kWaitAborted = 0xFFFFFFFD;
// Both sit far above any index of the few objects waited on here, so they never collide with a
// real index.
constexpr std::uint32_t kWaitTimedOut = 0xFFFFFFFE;

// Waits for the first of the caller's abort objects and `others`. Answers the
// index in `others` of the object that ended the wait, kWaitAborted when an
// abort object did, kWaitTimedOut when the time ran out.
std::uint32_t WaitForFirst(const WaitObjectList& abortObjects,
                           std::initializer_list<Platform::BaseWaitObject*> others, std::uint32_t timeoutMs)
{
    // Abort objects come first, so they take indices 0..n-1 and `others` follow from n. With two
    // abort objects, the third of `others` comes back as index 4 and is answered as 2.
    std::vector<Platform::BaseWaitObject*> objects(abortObjects.begin(), abortObjects.end());
    objects.insert(objects.end(), others);
    std::uint32_t index = Platform::kNoSignalledIndex;
    // Any single object ends the wait (waitAll false). A false return is treated as a timeout.
    if (!Platform::WaitForObjects(&index, static_cast<std::uint32_t>(objects.size()), objects.data(), false,
                                  timeoutMs))
        return kWaitTimedOut;
    // A wait that names no signalled object is also answered as an abort, so the caller never
    // takes it for one of `others`.
    if (index < abortObjects.size() || index == Platform::kNoSignalledIndex)
        return kWaitAborted;
    return index - static_cast<std::uint32_t>(abortObjects.size());
}

} // namespace

// BaseAgent on channel 1, sub-channel 0. The send window is sized by uploadWindowBlocks, and
// m_transfer is handed this agent while it is still being built.
ProgrammingAgent::ProgrammingAgent(ChannelTransport& transport, const ChannelTimings& channelTimings,
                                   const ProgrammingTimings& timings)
    : BaseAgent(1, 0, transport, channelTimings), m_timings(timings), m_sendThread(L"KPX ch1 send"),
      m_recvThread(L"KPX ch1 recv"), m_window(SendWindow::Create(timings.uploadWindowBlocks)),
      m_transfer(*this)
{
    // m_closed starts set, so until the first open every wait that includes it sees a closed
    // channel.
    m_channel.Start();
    m_closed.Set();
    // Registers the two client versions the channel can negotiate.
    m_channel.AddClientMajorVersion({1, 0});
    m_channel.AddClientMajorVersion({2, 0});
}

ProgrammingAgent::~ProgrammingAgent()
{
    // Stop's errors are logged so none leaves the destructor.
    try
    {
        Stop();
    }
    catch (const UniversalError& error)
    {
        Universal::LogError(error, L"KPX ch1 stopping the agent");
    }
}

void ProgrammingAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    // The callback reaches the agent's dispatcher and its one channel.
    ErrorDispatcher::SetErrorCallback(callback);
    m_channel.SetErrorCallback(callback);
}

void ProgrammingAgent::SetErrorCallback(const std::function<void(const Universal::UniversalError&)>& callback)
{
    ErrorDispatcher::SetErrorCallback(callback);
    m_channel.SetErrorCallback(callback);
}

void ProgrammingAgent::CancelTask(std::uint32_t type, std::uint32_t id)
{
    // The cancel goes to the agent's own provider and both progress providers. m_cancelled wakes
    // the waits only when the running task matches both type and id.
    ProgressProvider::CancelTask(type, id);
    m_fileProgress.CancelTask(type, id);
    m_firmwareProgress.CancelTask(type, id);
    // Guards m_runningTask while it is compared.
    Platform::ScopedLock lock(m_cancelLock);
    if (m_runningTask && m_runningTask->type == type && m_runningTask->id == id)
        m_cancelled.Set();
}

void ProgrammingAgent::SetFileProgressCallback(std::function<void(const Universal::ProgressTask&)> callback)
{
    m_fileProgress.SetProgressCallback(callback);
}

void ProgrammingAgent::SetFirmwareProgressCallback(
    std::function<void(const Universal::ProgressTask&)> callback)
{
    m_firmwareProgress.SetProgressCallback(callback);
}

// ---------------------------------------------------------------------------
// Life cycle.

void ProgrammingAgent::Start()
{
    Platform::ScopedLock lock(m_agentLock);
    // Both threads already run, so nothing is done.
    if (IsStarted())
        return;
    try
    {
        // Releases what an earlier run left, so the threads start from stopped.
        Stop();
        // The probe: a camera that does not open the channel leaves the agent
        // stopped without an error.
        if (m_channel.Open() != 0)
            return;
        // The probe's open is undone. The threads open the channel themselves in their handshake.
        m_channel.Close();
        m_sendThread.Start(Platform::ThreadFunctor(this, &ProgrammingAgent::SendThreadBody), nullptr,
                           Platform::kInfinite);
        m_recvThread.Start(Platform::ThreadFunctor(this, &ProgrammingAgent::RecvThreadBody), nullptr,
                           Platform::kInfinite);
        // When either thread failed to come up, this raises, and the catch below stops whatever
        // started.
        if (!IsStarted())
            Universal::ThrowModuleError(
                ModuleError(Universal::kError_InvalidState, L"KPX ch1 failed to start all threads."));
    }
    catch (...)
    {
        // Any exception stops both threads before it is rethrown, so a failed Start leaves the
        // agent stopped.
        Stop();
        throw;
    }
}

void ProgrammingAgent::Stop(const CloseDeadline* deadline)
{
    // The deadline bounds the channel close that CloseChannel performs below.
    if (deadline != nullptr)
        m_channel.SetCloseDeadline(*deadline);
    // Comes before the lock, so a transfer holding m_agentLock is woken and lets go of it.
    RequestStop();
    Platform::ScopedLock lock(m_agentLock);
    // Closes the channel and sets both threads' stop events (wake true) before they are joined.
    CloseChannel(true);
    // The send thread is joined first. Each wait logs a warning every 10 s and never gives up.
    for (Platform::Thread_Posix* thread : {&m_sendThread, &m_recvThread})
    {
        while (!thread->Stop(kThreadStopWaitMs))
            Universal::LogErrorText(L"Thread '%ls' taking an unexpectedly long time to stop.",
                                    thread->GetName());
    }
    // Released so that Start can start them again.
    m_sendThread.Close();
    m_recvThread.Close();
}

void ProgrammingAgent::RequestStop()
{
    // A transfer holds the agent lock for its whole duration and waits on
    // these events: set them first, so that a camera that never answers cannot
    // hold Stop (and the destructor) behind that lock.
    m_opened.Reset();
    m_closed.Set();
    BeginStop({&m_sendThread, &m_recvThread});
}

bool ProgrammingAgent::IsStarted() const
{
    // True only when both run. Start checks this right after starting them.
    return m_sendThread.IsRunning() && m_recvThread.IsRunning();
}

std::uint32_t ProgrammingAgent::GetSendErrorId() const
{
    return m_transfer.GetSendErrorId();
}

// ---------------------------------------------------------------------------
// The channel between the two threads.

void ProgrammingAgent::CloseChannel(bool wake)
{
    // Opened is cleared and closed is set before the channel closes, so waiters stop treating the
    // channel as open before its close begins. Queued messages and transfer state are dropped
    // after it.
    m_opened.Reset();
    m_closed.Set();
    m_channel.Close();
    ResetTransfer();
    // Only wake true also stops both threads. The threads' own cycle ends pass false so that their
    // loops can open again.
    if (wake)
    {
        m_sendThread.GetStopEvent().Set();
        m_recvThread.GetStopEvent().Set();
    }
}

void ProgrammingAgent::ResetTransfer()
{
    m_queue.Clear();
    m_transfer.Reset();
}

bool ProgrammingAgent::RequestChannelOpen()
{
    // Asks the send thread's OpenChannelStep for an open, then waits on the receive stop, the send
    // stop, the send thread's end and opened, in that order.
    m_openRequest.Set();
    std::uint32_t index = Platform::kNoSignalledIndex;
    Platform::WaitForAnyOf(&index, 4, &m_recvThread.GetStopEvent(), &m_sendThread.GetStopEvent(),
                           &m_sendThread, &m_opened);
    // The request is withdrawn on every exit. The result is true only for index 3, an opened
    // channel.
    m_openRequest.Reset();
    return index == 3;
}

bool ProgrammingAgent::OpenChannelStep(Platform::BaseEventCondition& stop)
{
    // The shared open handshake: CloseChannel is its close, ResetTransfer its reset, and its last
    // action does nothing.
    return OpenMessageChannel(
        m_channel, m_openStopOrder, stop, m_openRequest, m_opened, m_closed,
        [&](bool wakeUp) { CloseChannel(wakeUp); }, [&] { ResetTransfer(); }, [] {});
}

void ProgrammingAgent::SendThreadBody(Platform::Thread_Posix& thread, void*)
{
    Platform::BaseEventCondition& stop = thread.GetStopEvent();
    // A channel close aborts the send loop's waits just as a stop does.
    const WaitObjectList abortList{&stop, &m_closed};
    // Set before the loop runs.
    thread.GetReadyEvent().Set();
    RunDispatchingErrors(L"KPX ch1 send",
                         [&]
                         {
                             while (!stop.IsSet())
                             {
                                 // A channel that does not open ends both threads.
                                 if (!OpenChannelStep(stop))
                                     break;
                                 // Errors of one send cycle are dispatched, and the loop goes on
                                 // to close and open again.
                                 DispatchingErrors(*this, [&]
                                                   { SendNext(m_queue, m_channel, abortList, kLogPrefix); });
                                 // false: a close between cycles must not stop the threads.
                                 CloseChannel(false);
                             }
                         });
    // On any exit the channel is closed and both threads are woken, so the receive thread does not
    // wait for an open that will not come.
    RunDispatchingErrors(L"KPX ch1 send", [&] { CloseChannel(true); });
}

void ProgrammingAgent::RecvThreadBody(Platform::Thread_Posix& thread, void*)
{
    Platform::BaseEventCondition& stop = thread.GetStopEvent();
    const WaitObjectList abortList{&stop, &m_closed};
    thread.GetReadyEvent().Set();
    RunDispatchingErrors(L"KPX ch1 recv",
                         [&]
                         {
                             while (!stop.IsSet())
                             {
                                 // False when a stop or the send thread's end ended the wait,
                                 // which ends this thread too.
                                 if (!RequestChannelOpen())
                                     break;
                                 // A read failure, a handler's failure or a
                                 // malformed message: close, then open again.
                                 RunPacedCycle(
                                     m_reopenPacer, *this, thread, m_sendThread,
                                     [&] { ReceiveMessages(stop, abortList); }, [&] { CloseChannel(false); });
                             }
                         });
    // The same final close and wake as the send thread.
    RunDispatchingErrors(L"KPX ch1 recv", [&] { CloseChannel(true); });
}

void ProgrammingAgent::ReceiveMessages(Platform::BaseEventCondition& stop, const WaitObjectList& abortList)
{
    // A message begun that stalls, its header included, ends the cycle in
    // time: the channel is opened again (and a download under way fails).
    const std::uint32_t readLimitMs = m_channel.GetTimings().messageReadTimeoutMs;
    // Message bodies are read with the same abort objects and the same per-message limit.
    TimedChannelSource source(m_channel, abortList, readLimitMs);
    for (;;)
    {
        // Checked before each header, so a stop or a close between messages ends the cycle.
        if (stop.IsSet() || m_closed.IsSet())
            return;
        std::array<std::uint8_t, kCommonMessageHeaderSize> commonHeader{};
        // Waits without limit for a message to begin. Any result but kRead returns without an
        // error.
        if (ReadHeaderBytes(m_channel, abortList, commonHeader, Platform::kInfinite, readLimitMs) !=
            HeaderWait::kRead)
            return;
        const CommonMessageHeader header = *DecodeMessageHeader(commonHeader);
        // A header smaller than the common header, or a message smaller than its own header,
        // throws InvalidData before the handler sees it.
        if (header.messageHeaderSize < kCommonMessageHeaderSize)
            Universal::ThrowModuleError(
                ModuleError(Universal::kError_InvalidData, L"KPX ch1 message header size too small."));
        if (header.messageSize < header.messageHeaderSize)
            Universal::ThrowModuleError(
                ModuleError(Universal::kError_InvalidData, L"KPX ch1 message size too small."));
        // False from the handler ends the cycle without an error.
        if (!m_transfer.HandleMessage(header, source))
            return;
    }
}

// ---------------------------------------------------------------------------
// Waits of the operations.

bool ProgrammingAgent::WaitForOpenedChannel(const WaitObjectList& abortObjects)
{
    // The others in order are: send stop, receive stop, send end, receive end, opened, cancelled.
    // Only index 4, opened, counts as success.
    return WaitForFirst(abortObjects,
                        {&m_sendThread.GetStopEvent(), &m_recvThread.GetStopEvent(), &m_sendThread,
                         &m_recvThread, &m_opened, &m_cancelled},
                        Platform::kInfinite) == 4;
}

std::optional<bool> ProgrammingAgent::WaitForSignal(const WaitObjectList& abortObjects,
                                                    Platform::BaseWaitObject& signal, std::uint32_t timeoutMs)
{
    // A cancel wins over a state change that comes at the same moment.
    const std::uint32_t result = WaitForFirst(abortObjects, {&m_closed, &m_cancelled, &signal}, timeoutMs);
    if (result == kWaitTimedOut)
        return std::nullopt;
    return result == 2;
}

bool ProgrammingAgent::WaitForSendProgress(const WaitObjectList& abortObjects)
{
    // A cancel wins over a change that comes at the same moment.
    const std::uint32_t result = WaitForFirst(
        abortObjects,
        {&m_closed, &m_cancelled, &m_transfer.GetDataStateChangeEvent(), &m_window->GetChangedEvent()},
        Platform::kInfinite);
    // True for a data state change (2) or a window change (3). An abort, a close or a cancel gives
    // false.
    return result == 2 || result == 3;
}

void ProgrammingAgent::WaitForSendQueueDrain(const WaitObjectList& abortObjects,
                                             std::uint32_t timeoutMs) noexcept
{
    // The wait's result is ignored and any exception is swallowed, so a timeout, an abort or an
    // error simply returns.
    try
    {
        // Drained: the send thread has written (or failed, or dropped) the
        // last message queued.
        WaitForFirst(abortObjects,
                     {&m_sendThread.GetStopEvent(), &m_sendThread, &m_closed, &m_queue.GetDrainedEvent()},
                     timeoutMs);
    }
    catch (...)
    {
        // Nothing is reported.
    }
}

// ---------------------------------------------------------------------------
// Writers.

template <typename... Args>
void ProgrammingAgent::Queue(MessageBytes message, const wchar_t* description, Args... args)
{
    // Does not check the send thread. Each Send writer below checks it before calling.
    m_queue.Push(
        std::make_unique<SendMessageCommand>(std::move(message), kSendNoTimeout, description, args...));
}

ProtocolVersion ProgrammingAgent::GetMessageVersion() const
{
    return m_channel.GetNegotiatedVersion();
}

void ProgrammingAgent::SendDataBegin(std::uint32_t dataId, std::uint32_t type, std::uint64_t maxDataSize,
                                     std::uint32_t attributes, const std::string& name)
{
    // Each writer drops its message without an error when the send thread is not running.
    if (!m_sendThread.IsRunning())
        return;
    // Built with the version the channel negotiated at its last open.
    Queue(MakeDataBeginMessage(GetMessageVersion(), type, dataId, maxDataSize, attributes, name),
          L"DataBegin (type=%u,id=%u,maxDataSize=%llu)", type, dataId,
          static_cast<unsigned long long>(maxDataSize));
}

void ProgrammingAgent::SendDataBeginAck(std::uint32_t dataId)
{
    if (!m_sendThread.IsRunning())
        return;
    Queue(MakeDataBeginAckMessage(GetMessageVersion(), dataId), L"DataBeginAck (id=%u)", dataId);
}

void ProgrammingAgent::SendDataBlock(std::uint32_t dataId, SendWindow::Buffer buffer, std::uint32_t size)
{
    // Made in any case, so that the buffer goes back to the window with it.
    std::unique_ptr<SendMessageCommand> command = m_window->MakeCommand(
        std::move(buffer), size, Universal::UniversalString(L"DataBlock (id=%u,size=%u)", dataId, size));
    if (!m_sendThread.IsRunning())
        return;
    m_queue.Push(std::move(command));
}

void ProgrammingAgent::SendDataEnd(std::uint32_t dataId, std::uint64_t totalSize)
{
    if (!m_sendThread.IsRunning())
        return;
    Queue(MakeDataEndMessage(GetMessageVersion(), dataId, totalSize), L"DataEnd (id=%u,totalSize=%llu)",
          dataId, static_cast<unsigned long long>(totalSize));
}

void ProgrammingAgent::SendDataEndAck(std::uint32_t dataId)
{
    if (!m_sendThread.IsRunning())
        return;
    Queue(MakeDataEndAckMessage(GetMessageVersion(), dataId), L"DataEndAck (id=%u)", dataId);
}

void ProgrammingAgent::SendDataAbort(std::uint32_t dataId)
{
    if (!m_sendThread.IsRunning())
        return;
    Queue(MakeDataAbortMessage(GetMessageVersion(), dataId), L"DataAbort (id=%u)", dataId);
}

void ProgrammingAgent::SendDataError(std::uint32_t dataId, std::uint32_t errorId,
                                     const CommonMessageHeader& received)
{
    if (!m_sendThread.IsRunning())
        return;
    // The error id is logged as its top 8 and low 24 bits: 0x02000010 logs as 2:16.
    Queue(MakeDataErrorMessage(GetMessageVersion(), dataId, errorId, received), L"DataError (error=%u:%u)",
          errorId >> 24, errorId & 0xFFFFFFu);
}

void ProgrammingAgent::SendGetLog(std::uint32_t logId)
{
    if (!m_sendThread.IsRunning())
        return;
    Queue(MakeGetLogMessage(GetMessageVersion(), logId), L"GetLog (id=%u)", logId);
}

void ProgrammingAgent::SendCommonError(std::uint32_t errorId, const CommonMessageHeader& received)
{
    if (!m_sendThread.IsRunning())
        return;
    // Handed to CommonError together with the send queue and the negotiated version.
    CommonError(m_queue, errorId, received, GetMessageVersion());
}

} // namespace Q7::KPX
